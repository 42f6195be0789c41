// The camera chosen among the video nodes, its nodes told apart, and the
// frame source that streams from them.
#include "live/capture/camera_clock.h"
#include "live/capture/capture.h"
#include "live/capture/formats.h"
#include "live/capture/mode_choice.h"
#include "live/capture/sysfs.h"
#include "live/capture/v4l2_node.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace dorvak::live {

namespace {

std::int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A node ready this many times in a row without a frame is out of order.
constexpr unsigned kMostEmptyDequeues = 1000;

struct Ids {
  std::uint16_t vid = 0, pid = 0;
};

Ids parse_vidpid(const std::string& text) {
  bool ok = text.size() == 8;
  for (char c : text) ok = ok && std::isxdigit(static_cast<unsigned char>(c));
  if (!ok) throw LiveError("camera identifier '" + text + "': expected 8 hexadecimal digits, vendor then product");
  const unsigned long v = std::strtoul(text.c_str(), nullptr, 16);
  return {static_cast<std::uint16_t>(v >> 16), static_cast<std::uint16_t>(v & 0xFFFF)};
}

std::string ids_text(Ids ids) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04x:%04x", ids.vid, ids.pid);
  return buf;
}

std::vector<sysfs::UsbDeviceEntry> cameras_of(Ids ids) {
  std::vector<sysfs::UsbDeviceEntry> out;
  for (sysfs::UsbDeviceEntry& d : sysfs::usb_devices_with_video())
    if (d.vid == ids.vid && d.pid == ids.pid) out.push_back(std::move(d));
  return out;
}

std::string listing(const std::vector<sysfs::UsbDeviceEntry>& cams) {
  std::string out;
  for (std::size_t i = 0; i < cams.size(); ++i)
    out += "\n  " + std::to_string(i) + ": USB path " + cams[i].usb_path + ", serial " +
           (cams[i].serial.empty() ? std::string("(none)") : cams[i].serial);
  return out;
}

// The camera the request names among the attached ones of its identifier.
sysfs::UsbDeviceEntry choose_camera(const CameraRequest& r) {
  const Ids ids = parse_vidpid(r.vidpid);
  std::vector<sysfs::UsbDeviceEntry> cams = cameras_of(ids);
  const std::string what = "camera " + ids_text(ids);
  if (cams.empty()) throw LiveError("no " + what + " with video nodes found");
  if (r.index) {
    if (*r.index >= cams.size())
      throw LiveError("there is no " + what + " " + std::to_string(*r.index) + ": " + std::to_string(cams.size()) +
                      " found" + listing(cams));
    cams = {cams[*r.index]};
  }
  std::vector<sysfs::UsbDeviceEntry> matching;
  for (sysfs::UsbDeviceEntry& c : cams)
    if ((!r.serial || c.serial == *r.serial) && (!r.usb_path || c.usb_path == *r.usb_path))
      matching.push_back(std::move(c));
  if (matching.empty()) throw LiveError("no " + what + " matches the selection; the cameras are:" + listing(cams));
  if (matching.size() > 1)
    throw LiveError(std::to_string(matching.size()) + " cameras " + ids_text(ids) +
                    " are attached; choose one by serial, USB path or index:" + listing(matching));
  return std::move(matching.front());
}

// One of the two streams: its video node, its metadata node when it has
// one, and what it has counted.
struct Stream {
  StreamKind kind = StreamKind::depth;
  std::unique_ptr<v4l2::Node> video;
  std::unique_ptr<v4l2::Node> meta;
  ChosenMode mode;
  std::size_t stride = 0;
  std::optional<std::uint32_t> last_sequence;
  std::atomic<std::uint64_t> lost{0};
  std::map<std::uint32_t, std::uint32_t> pts_by_sequence;  // metadata taken, not yet matched
  unsigned empty_in_a_row = 0;  // times the node was ready and gave nothing (EAGAIN)
};

class CameraStreams final : public FrameSource {
 public:
  CameraStreams(std::unique_ptr<Stream> depth, std::unique_ptr<Stream> color, std::uint32_t clock_hz)
      : clock_(clock_hz), use_clock_(clock_hz != 0) {
    streams_[0] = std::move(depth);
    streams_[1] = std::move(color);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) throw LiveError("cannot make an event to stop the capture: " + v4l2::reason_of(errno));
  }
  ~CameraStreams() override {
    for (auto& s : streams_)
      if (s) {
        if (s->meta) s->meta->stop();
        s->video->stop();
      }
    ::close(wake_);
  }

  std::optional<Frame> next(std::chrono::milliseconds timeout) override;
  void stop() noexcept override {
    stopped_ = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
  }
  std::uint64_t lost_by_driver(StreamKind stream) const noexcept override {
    const auto& s = streams_[stream == StreamKind::depth ? 0 : 1];
    return s ? s->lost.load() : 0;
  }

 private:
  void take_metadata(Stream& s);
  Frame frame_of(Stream& s, v4l2::Buffer&& b);

  std::unique_ptr<Stream> streams_[2];
  CameraClock clock_;
  bool use_clock_;
  int wake_ = -1;
  std::atomic<bool> stopped_{false};
  std::size_t turn_ = 0;  // which stream is asked first, in turn
};

void CameraStreams::take_metadata(Stream& s) {
  if (!s.meta) return;
  v4l2::Buffer b;
  for (v4l2::Dequeued d; (d = s.meta->dequeue(&b)) != v4l2::Dequeued::nothing;) {
    if (d == v4l2::Dequeued::damaged) continue;
    if (const auto pts = presentation_time(b.data, b.size)) s.pts_by_sequence[b.sequence] = *pts;
    b.owner.reset();  // back to the driver at once
    // A metadata buffer whose frame never comes must not pile up.
    while (s.pts_by_sequence.size() > 64) s.pts_by_sequence.erase(s.pts_by_sequence.begin());
  }
}

Frame CameraStreams::frame_of(Stream& s, v4l2::Buffer&& b) {
  // The driver counts from 0 at the start of streaming: a first frame
  // numbered n follows n lost ones.
  const std::uint32_t expected = s.last_sequence ? *s.last_sequence + 1 : 0;
  if (b.sequence > expected) s.lost += b.sequence - expected;
  s.last_sequence = b.sequence;
  Frame f;
  f.stream = s.kind;
  f.format = s.mode.format;
  f.width = s.mode.width;
  f.height = s.mode.height;
  f.stride = s.mode.format == PixelFormat::mjpeg ? 0 : s.stride;
  f.data = b.data;
  f.size = b.size;
  f.sequence = b.sequence;
  f.arrival_ns = monotonic_ns();
  f.owner = std::move(b.owner);
  f.time_ns = b.monotonic ? b.timestamp_ns : f.arrival_ns;
  f.time_source = TimeSource::host_monotonic;
  if (use_clock_) {
    take_metadata(s);  // the driver completes a frame's metadata with the frame
    const auto found = s.pts_by_sequence.find(b.sequence);
    if (found != s.pts_by_sequence.end()) {
      f.time_ns = clock_.to_ns(found->second);
      f.time_source = TimeSource::camera_clock;
      s.pts_by_sequence.erase(s.pts_by_sequence.begin(), std::next(found));
    }
  }
  return f;
}

std::optional<Frame> CameraStreams::next(std::chrono::milliseconds timeout) {
  const std::int64_t deadline = monotonic_ns() + static_cast<std::int64_t>(timeout.count()) * 1000000;
  for (;;) {
    if (stopped_) return std::nullopt;
    pollfd fds[5];
    Stream* owner[5] = {};
    bool is_meta[5] = {};
    nfds_t n = 0;
    fds[n++] = {wake_, POLLIN, 0};
    for (std::size_t i = 0; i < 2; ++i) {
      Stream* s = streams_[(turn_ + i) % 2].get();
      if (!s) continue;
      owner[n] = s;
      fds[n++] = {s->video->fd(), POLLIN, 0};
      if (s->meta && use_clock_) {
        owner[n] = s;
        is_meta[n] = true;
        fds[n++] = {s->meta->fd(), POLLIN, 0};
      }
    }
    const std::int64_t left_ms = std::max<std::int64_t>(0, (deadline - monotonic_ns() + 999999) / 1000000);
    const int r = ::poll(fds, n, static_cast<int>(std::min<std::int64_t>(left_ms, 60000)));
    if (r < 0 && errno != EINTR) throw LiveError("cannot wait for frames: " + v4l2::reason_of(errno));
    if (stopped_) return std::nullopt;
    for (nfds_t i = 1; i < n; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLERR | POLLHUP))) continue;
      Stream& s = *owner[i];
      if (is_meta[i]) {
        take_metadata(s);
        continue;
      }
      v4l2::Buffer b;
      const v4l2::Dequeued got = s.video->dequeue(&b);
      if (got == v4l2::Dequeued::damaged) {
        s.empty_in_a_row = 0;
        continue;
      }
      if (got == v4l2::Dequeued::nothing) {
        // Ready, yet nothing to take (EAGAIN): wait again, as drivers may
        // say so now and then.  A node that keeps saying so, or is in
        // error, would make this loop spin.
        if (fds[i].revents & (POLLERR | POLLHUP))
          throw LiveError(s.video->path() + ": the driver reports an error on the node");
        if (++s.empty_in_a_row >= kMostEmptyDequeues)
          throw LiveError(s.video->path() + ": the driver keeps saying a frame is ready and gives none (" +
                          v4l2::reason_of(EAGAIN) + ", " + std::to_string(s.empty_in_a_row) + " times in a row)");
        continue;
      }
      s.empty_in_a_row = 0;
      turn_ = (turn_ + 1) % 2;
      return frame_of(s, std::move(b));
    }
    if (monotonic_ns() >= deadline) return std::nullopt;
  }
}

// The nodes of one camera, opened and told apart.
struct OpenedNodes {
  std::vector<std::pair<sysfs::VideoNodeEntry, std::unique_ptr<v4l2::Node>>> nodes;
};

NodeInfo::Role role_of(const v4l2::Node& node, const std::vector<v4l2::NodeMode>& modes) {
  if (node.captures_metadata()) return NodeInfo::Role::metadata;
  if (!node.captures_video()) return NodeInfo::Role::other;
  for (StreamKind kind : {StreamKind::depth, StreamKind::color})
    for (const v4l2::NodeMode& m : modes)
      if (const formats::FormatInfo* f = formats::by_fourcc(m.fourcc); f && f->stream == kind)
        return kind == StreamKind::depth ? NodeInfo::Role::depth : NodeInfo::Role::color;
  return NodeInfo::Role::other;
}

std::unique_ptr<Stream> start_stream(StreamKind kind, std::unique_ptr<v4l2::Node> video,
                                     std::unique_ptr<v4l2::Node> meta, const StreamMode& request, unsigned buffers,
                                     bool camera_clock) {
  auto s = std::make_unique<Stream>();
  s->kind = kind;
  s->mode = choose_mode(video->modes(), kind, request, video->path());
  s->stride = video->set_video_format(s->mode.fourcc, s->mode.width, s->mode.height, s->mode.fps).stride;
  if (meta && camera_clock) {
    meta->set_meta_format(V4L2_META_FMT_UVC);
    meta->start(buffers);
    s->meta = std::move(meta);
  }
  video->start(buffers);
  s->video = std::move(video);
  return s;
}

// The metadata node of the same USB interface as `video` among `nodes`.
const sysfs::VideoNodeEntry* meta_beside(const std::vector<sysfs::VideoNodeEntry>& nodes, const std::string& video) {
  const sysfs::VideoNodeEntry* v = nullptr;
  for (const auto& n : nodes)
    if (n.device == video) v = &n;
  if (!v || v->interface < 0) return nullptr;
  for (const auto& n : nodes)
    if (&n != v && n.interface == v->interface) return &n;
  return nullptr;
}

// The USB device one of whose nodes is `device`; nullptr when none is.
const sysfs::UsbDeviceEntry* device_holding(const std::vector<sysfs::UsbDeviceEntry>& all, const std::string& device) {
  for (const auto& d : all)
    for (const auto& n : d.nodes)
      if (n.device == device) return &d;
  return nullptr;
}

}  // namespace

std::vector<CameraNodes> list_cameras(const std::string& vidpid) {
  std::vector<CameraNodes> out;
  for (const sysfs::UsbDeviceEntry& d : cameras_of(parse_vidpid(vidpid))) {
    CameraNodes c{d.serial, d.usb_path, d.bus, d.address, d.vid, d.pid, d.clock_hz, {}};
    for (const sysfs::VideoNodeEntry& e : d.nodes) {
      NodeInfo info;
      info.device = e.device;
      info.interface = e.interface;
      try {
        const auto node = v4l2::Node::open(e.device);
        const auto modes = node->captures_video() ? node->modes() : std::vector<v4l2::NodeMode>{};
        info.role = role_of(*node, modes);
        for (const v4l2::NodeMode& m : modes) {
          const formats::FormatInfo* f = formats::by_fourcc(m.fourcc);
          info.modes.push_back({v4l2::fourcc_text(m.fourcc), f ? std::optional<PixelFormat>(f->format) : std::nullopt,
                                m.width, m.height, m.fps});
        }
      } catch (const LiveError& e2) {
        info.error = e2.what();
      }
      c.nodes.push_back(std::move(info));
    }
    out.push_back(std::move(c));
  }
  return out;
}

namespace {

// The camera's video nodes for a request, opened, with the metadata nodes
// beside them and the camera's clock frequency where sysfs tells them.
struct ChosenNodes {
  std::unique_ptr<v4l2::Node> depth, color;
  std::string depth_meta, color_meta;
  std::uint32_t clock_hz = 0;
};

// The metadata nodes and clock of `camera` (when known) for the chosen
// video nodes, unless the request names the metadata nodes itself.
void add_metadata(ChosenNodes& n, const sysfs::UsbDeviceEntry* camera, const CameraRequest& r) {
  n.depth_meta = r.depth_meta_device;
  n.color_meta = r.color_meta_device;
  if (!camera) return;
  n.clock_hz = camera->clock_hz;
  if (n.depth_meta.empty())
    if (const auto* m = meta_beside(camera->nodes, n.depth->path())) n.depth_meta = m->device;
  if (n.color_meta.empty() && n.color)
    if (const auto* m = meta_beside(camera->nodes, n.color->path())) n.color_meta = m->device;
}

// The nodes the request names (--video-device style).
ChosenNodes nodes_named(const CameraRequest& r) {
  if (r.want_color && r.color_device.empty())
    throw LiveError("a depth node given without a colour node: give both, or ask for depth alone");
  ChosenNodes n;
  n.depth = v4l2::Node::open(r.depth_device);
  if (r.want_color) n.color = v4l2::Node::open(r.color_device);
  const auto all = sysfs::usb_devices_with_video();
  add_metadata(n, device_holding(all, r.depth_device), r);
  return n;
}

// The nodes of the camera the request selects, told apart by their formats.
ChosenNodes nodes_found(const CameraRequest& r) {
  const sysfs::UsbDeviceEntry camera = choose_camera(r);
  ChosenNodes n;
  for (const sysfs::VideoNodeEntry& e : camera.nodes) {
    auto node = v4l2::Node::open(e.device);
    if (!node->captures_video()) continue;
    const NodeInfo::Role role = role_of(*node, node->modes());
    if (role == NodeInfo::Role::depth && !n.depth) n.depth = std::move(node);
    else if (role == NodeInfo::Role::color && !n.color && r.want_color) n.color = std::move(node);
  }
  const std::string where = "camera at USB path " + camera.usb_path;
  if (!n.depth) throw LiveError(where + ": no video node offers depth (" + formats::accepted_names(StreamKind::depth) + ")");
  if (r.want_color && !n.color)
    throw LiveError(where + ": no video node offers colour (" + formats::accepted_names(StreamKind::color) + ")");
  add_metadata(n, &camera, r);
  return n;
}

// A metadata node that gives UVC payload headers; nullptr otherwise.
std::unique_ptr<v4l2::Node> open_metadata(const std::string& path) {
  if (path.empty()) return nullptr;
  auto node = v4l2::Node::open(path);
  if (!node->captures_metadata()) return nullptr;
  for (std::uint32_t f : node->meta_formats())
    if (f == V4L2_META_FMT_UVC) return node;
  return nullptr;
}

}  // namespace

std::unique_ptr<FrameSource> open_camera_streams(const CameraRequest& r) {
  ChosenNodes n = r.depth_device.empty() ? nodes_found(r) : nodes_named(r);
  // Without the clock's frequency presentation times mean nothing.
  const bool timed = r.camera_clock && n.clock_hz != 0;
  auto depth = start_stream(StreamKind::depth, std::move(n.depth), timed ? open_metadata(n.depth_meta) : nullptr,
                            r.depth, r.buffers, timed);
  std::unique_ptr<Stream> color;
  if (n.color)
    color = start_stream(StreamKind::color, std::move(n.color), timed ? open_metadata(n.color_meta) : nullptr, r.color,
                         r.buffers, timed);
  // Camera time only when both streams have it: pairing compares the two.
  const bool both_timed = depth->meta && (!color || color->meta);
  return std::make_unique<CameraStreams>(std::move(depth), std::move(color), both_timed ? n.clock_hz : 0);
}

}  // namespace dorvak::live
