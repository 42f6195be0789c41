// The bed's video driver: cameras with their nodes, each node's format and
// buffer queue, frames produced on time from the real monotonic clock, and
// the sysfs tree that tells where the nodes are.
#include "kernel.h"

#include <vcam/v4l2_bed.h>

#include <linux/usb/video.h>
#include <linux/uvcvideo.h>
#include <linux/videodev2.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <jpeglib.h>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vcam::v4l2 {

namespace {

// Paths under these two sysfs prefixes are redirected into g_root; paths starting with kDevPrefix
// are matched against the bed's nodes by open_node.
constexpr char kClassDir[] = "/sys/class/video4linux";
constexpr char kDevicesDir[] = "/sys/devices/vcam";
constexpr char kDevPrefix[] = "/dev/video";
// Reported as buffersize by G_FMT on metadata nodes and, page-rounded, the size of each metadata
// buffer.
constexpr std::size_t kMetaBufferSize = 10240;
// REQBUFS clamps the count into [2, kMaxBuffers].
constexpr std::uint32_t kMaxBuffers = 32;

// The same monotonic clock that buffer timestamps are flagged with
// (V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC).
std::int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// E.g. with 4096-byte pages, 10240 becomes 12288, while 614400 (640x480 at 2 bytes) is already a
// multiple and stays.
std::size_t page_rounded(std::size_t n) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}

// A number in [-1, 1) from k, the same in every run.
double spread(std::uint32_t k, std::uint32_t salt) {
  // The salt differs between depth (1) and colour (2), so the two streams jitter differently at
  // the same k; the result moves in steps of 0.001.
  std::uint32_t x = k * 2654435761u ^ salt * 40503u;
  x ^= x >> 15;
  x *= 2246822519u;
  x ^= x >> 13;
  return static_cast<double>(x % 2001u) / 1000.0 - 1.0;
}

// idle after REQBUFS or STREAMOFF, queued by QBUF, done once advance fills it, dequeued by DQBUF;
// QBUF accepts only idle or dequeued buffers.
enum class BufState { idle, queued, done, dequeued };

struct Buf {
  BufState state = BufState::idle;
  std::uint32_t sequence = 0;
  std::int64_t timestamp_ns = 0;
  std::uint32_t bytesused = 0;
  bool error = false;  // handed out marked V4L2_BUF_FLAG_ERROR
};

struct Camera;

// One /dev/videoN: a stream's video node, or that stream's metadata node. The format fields matter
// only for video nodes, and only the file in owner may queue, dequeue or stream.
struct Node {
  Camera* camera = nullptr;
  bool depth = true;      // which stream
  bool meta = false;      // the metadata node of the stream
  std::string name;       // "video3"
  // Format.
  std::uint32_t fourcc = 0;
  int width = 0, height = 0, fps = 0;
  // Queue.
  int owner = -1;          // the file that holds the buffers
  // All buffers lie back to back in this memfd; buffer i starts at i * buflen, which is also the
  // mmap offset QUERYBUF reports.
  int memfd = -1;
  std::size_t buflen = 0;  // one buffer, page-rounded
  std::vector<Buf> bufs;
  // Indices in the order they completed; DQBUF takes the front one.
  std::deque<std::uint32_t> done;
  bool streaming = false;
  // Counts every DQBUF call that passes the type and owner checks; the count is matched against
  // the scene's eagain_at.
  std::uint64_t dequeues = 0;
  std::vector<std::uint32_t> lost;  // frame numbers the driver lost (scene or no buffer)
  std::uint8_t* view = nullptr;  // the bed's own mapping of memfd
  std::size_t view_length = 0;
  std::vector<std::uint8_t> jpeg;  // MJPEG: the image every frame carries, after its number

  // RGB24 uses 3 bytes a pixel and every other format 2, MJPEG included, where this sizes the
  // buffer that holds the JPEG; e.g. YUYV 640x480 gives 614400.
  std::size_t image_size() const {
    switch (fourcc) {
      case V4L2_PIX_FMT_RGB24:
        return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3;
      default:
        return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 2;
    }
  }
  // 0 for compressed MJPEG.
  std::size_t bytes_per_line() const {
    if (fourcc == V4L2_PIX_FMT_MJPEG) return 0;
    return static_cast<std::size_t>(width) * (fourcc == V4L2_PIX_FMT_RGB24 ? 3 : 2);
  }
};

struct Camera {
  CameraSetup setup;
  std::string dir;           // its USB device's directory under the bed's root
  std::vector<std::string> class_links;
  std::vector<std::string> class_targets;  // what each class link points to
  bool unplugged = false;
  bool detached = false;      // the driver is not bound: the nodes are gone
  unsigned binding = 0;       // how often the driver was bound again; files of an earlier binding are dead
  // Set by the first video STREAMON; frame k of either stream is taken at start_ns + k/fps, so
  // both streams share one time origin.
  bool started = false;
  std::int64_t start_ns = 0;  // when frame 0 was taken
  // Index 0 is depth and 1 colour, as in video[] and metadata[].
  std::uint32_t next_frame[2] = {0, 0};  // depth, colour
  Node* video[2] = {nullptr, nullptr};
  Node* metadata[2] = {nullptr, nullptr};
  const StreamSetup& stream(bool depth) const { return depth ? setup.depth : setup.color; }
};

struct Bed {
  // Recursive because work under the lock calls ::close and ::mmap, which come back through the
  // interposed functions into close_node and mmap_node, which lock it again.
  std::recursive_mutex mutex;
  std::vector<std::unique_ptr<Camera>> cameras;
  std::vector<std::unique_ptr<Node>> nodes;
  // Keys are eventfds made by open_node: real descriptors, so closing and polling them reach the
  // kernel.
  std::map<int, Node*> files;           // the bed's open files
  std::map<int, unsigned> binding_of;   // each file's camera binding when it was opened
  std::set<int> blocking;               // those opened without O_NONBLOCK
  // Mapping address to length; munmap removes its entry through forget_mapping.
  std::map<void*, std::size_t> mapped;  // what programs mapped of its buffers
  // Keeps counting across cameras and reset, so node names never repeat within a process.
  int next_node = 0;
};

// The bed's root directory and whether it runs: set once, read without the
// lock (path redirection must not wait for a poll in progress).
std::atomic<bool> g_active{false};
char g_root[64];

// Built on first use and kept for the whole process.
Bed& bed() {
  static Bed* b = new Bed;  // never destroyed: files may close after main
  return *b;
}

// Failures to open or write are ignored.
void write_file(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t n = ::write(fd, text.data(), text.size());
  ::close(fd);
}

// Makes every prefix at each '/', ignoring errors such as EEXIST: "/tmp/a/b" gives "/", "/tmp",
// "/tmp/a", then "/tmp/a/b".
void make_dirs(const std::string& path) {
  for (std::size_t at = 1; at != std::string::npos; at = path.find('/', at + 1))
    ::mkdir(path.substr(0, at).c_str(), 0755);
  ::mkdir(path.c_str(), 0755);
}

// Runs at most once (under the bed's lock from add_camera); g_active is set only after both trees
// exist, so redirect never sees a half-built root.
void start_bed() {
  if (g_active.load()) return;
  std::snprintf(g_root, sizeof g_root, "/tmp/vcam-v4l2-XXXXXX");
  if (::mkdtemp(g_root) == nullptr) std::abort();
  make_dirs(std::string(g_root) + kClassDir);
  make_dirs(std::string(g_root) + kDevicesDir);
  g_active.store(true);
}

// Device descriptor, then a configuration with a video-control interface
// whose class header carries the clock frequency.
std::string descriptors(const CameraSetup& s) {
  std::vector<std::uint8_t> d = {18, 1, 0x00, 0x02, 0xEF, 0x02, 0x01, 64,
                                 static_cast<std::uint8_t>(s.vid), static_cast<std::uint8_t>(s.vid >> 8),
                                 static_cast<std::uint8_t>(s.pid), static_cast<std::uint8_t>(s.pid >> 8),
                                 0, 1, 1, 2, 3, 1};
  const std::vector<std::uint8_t> config = {9, 2, 0, 0, 4, 1, 0, 0x80, 250};
  d.insert(d.end(), config.begin(), config.end());
  const std::vector<std::uint8_t> interface = {9, 4, 0, 0, 1, 0x0E, 0x01, 0x00, 0};
  d.insert(d.end(), interface.begin(), interface.end());
  if (s.clock_hz != 0) {
    const std::uint32_t f = s.clock_hz;
    const std::vector<std::uint8_t> header = {13, 0x24, 0x01, 0x10, 0x01, 13, 0,
                                              static_cast<std::uint8_t>(f), static_cast<std::uint8_t>(f >> 8),
                                              static_cast<std::uint8_t>(f >> 16), static_cast<std::uint8_t>(f >> 24),
                                              1, 1};
    d.insert(d.end(), header.begin(), header.end());
  }
  return std::string(d.begin(), d.end());
}

// Lays out <dir>/<usb_path>:1.<interface>/video4linux/videoN with name, index (0 video, 1
// metadata) and a device link up to the interface, plus a class link pointing back to it. A
// stream's video and metadata nodes share one interface directory. A video node starts in the
// stream's first mode at that mode's first rate.
Node* add_node(Bed& b, Camera& cam, bool depth, bool meta, int interface) {
  auto n = std::make_unique<Node>();
  n->camera = &cam;
  n->depth = depth;
  n->meta = meta;
  n->name = "video" + std::to_string(b.next_node++);
  const std::string usb = cam.setup.usb_path;
  // E.g. usb_path "1-2" and interface 3 give "1-2:1.3".
  const std::string iface_name = usb + ":1." + std::to_string(interface);
  const std::string iface_dir = cam.dir + "/" + iface_name;
  make_dirs(iface_dir + "/video4linux/" + n->name);
  char hex[8];
  std::snprintf(hex, sizeof hex, "%02x\n", interface);
  write_file(iface_dir + "/bInterfaceNumber", hex);
  const std::string node_dir = iface_dir + "/video4linux/" + n->name;
  write_file(node_dir + "/name", "vcam\n");
  write_file(node_dir + "/index", meta ? "1\n" : "0\n");
  [[maybe_unused]] int r = ::symlink(("../../../" + iface_name).c_str(), (node_dir + "/device").c_str());
  const std::string link = std::string(g_root) + kClassDir + "/" + n->name;
  // Relative to the class directory; the 14 skipped characters are "/devices/vcam/". E.g. a camera
  // under usb1/1-2 gives "../../devices/vcam/usb1/1-2/1-2:1.3/video4linux/video5".
  const std::string target = "../../devices/vcam/" + cam.dir.substr(cam.dir.find("/devices/vcam/") + 14) + "/" +
                             iface_name + "/video4linux/" + n->name;
  r = ::symlink(target.c_str(), link.c_str());
  cam.class_links.push_back(link);
  cam.class_targets.push_back(target);
  if (!meta) {
    // add_camera makes a video node only for a stream with at least one mode.
    const Mode& first = cam.stream(depth).modes.front();
    n->fourcc = first.fourcc;
    n->width = first.width;
    n->height = first.height;
    n->fps = first.fps.front();
  } else {
    n->fourcc = V4L2_META_FMT_UVC;
  }
  Node* raw = n.get();
  b.nodes.push_back(std::move(n));
  return raw;
}

// A colour slope of the node's size as a baseline JPEG, made once per
// mode: frames differ only in the number written before it.
std::vector<std::uint8_t> encoded_slope(int width, int height) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = static_cast<JDIMENSION>(width);
  c.image_height = static_cast<JDIMENSION>(height);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 75, TRUE);
  jpeg_start_compress(&c, TRUE);
  std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * 3);
  while (c.next_scanline < c.image_height) {
    for (int x = 0; x < width; ++x) {
      // max(1, width - 1) keeps a one-pixel-wide image from dividing by zero.
      row[static_cast<std::size_t>(x) * 3] = static_cast<std::uint8_t>(x * 255 / std::max(1, width - 1));
      row[static_cast<std::size_t>(x) * 3 + 1] = static_cast<std::uint8_t>(c.next_scanline * 255 / c.image_height);
      row[static_cast<std::size_t>(x) * 3 + 2] = 128;
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&c, rows, 1);
  }
  jpeg_finish_compress(&c);
  std::vector<std::uint8_t> jpeg(out, out + size);
  jpeg_destroy_compress(&c);
  std::free(out);
  return jpeg;
}

// Frame k of one stream: its number in the first bytes, a slope after.
std::uint32_t fill_frame(std::uint8_t* p, const Node& n, std::uint32_t k) {
  if (n.fourcc == V4L2_PIX_FMT_MJPEG) {
    // SOI, a comment segment with the frame number, then the image after
    // its own SOI: a JPEG any decoder reads.
    const std::uint8_t head[] = {0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x06, static_cast<std::uint8_t>(k),
                                 static_cast<std::uint8_t>(k >> 8), static_cast<std::uint8_t>(k >> 16),
                                 static_cast<std::uint8_t>(k >> 24)};
    std::memcpy(p, head, sizeof head);
    std::memcpy(p + sizeof head, n.jpeg.data() + 2, n.jpeg.size() - 2);
    return static_cast<std::uint32_t>(sizeof head + n.jpeg.size() - 2);
  }
  const std::size_t size = n.image_size();
  if (n.fourcc == V4L2_PIX_FMT_Z16 || n.fourcc == V4L2_PIX_FMT_Y16) {
    auto* px = reinterpret_cast<std::uint16_t*>(p);
    const int w = n.width;
    for (int y = 0; y < n.height; ++y)
      for (int x = 0; x < w; ++x)
        px[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)] =
            static_cast<std::uint16_t>(500 + (x + y + static_cast<int>(k % 1000)) % 1000);
  } else {
    for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>((i + k) & 0xFF);
  }
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(k >> (8 * i));
  return static_cast<std::uint32_t>(size);
}

// Computed in 64 bits before dividing; e.g. fps 30, k 45 gives start_ns + 1.5 s.
std::int64_t taken_ns(const Camera& cam, int fps, std::uint32_t k) {
  return cam.start_ns + static_cast<std::int64_t>(k) * 1000000000 / fps;
}

// When frame k of a stream reaches the host (and is stamped): when it was
// taken, plus the stream's lateness and jitter.
std::int64_t arrives_ns(const Camera& cam, bool depth, std::uint32_t k) {
  const StreamSetup& s = cam.stream(depth);
  const Node* v = cam.video[depth ? 0 : 1];
  return taken_ns(cam, v->fps, k) + static_cast<std::int64_t>(s.late_us) * 1000 +
         static_cast<std::int64_t>(std::llround(spread(k, depth ? 1 : 2) * s.jitter_us * 1000.0));
}

// Picks the lowest queued index, not the one queued first.
bool take_queued(Node& n, std::uint32_t* index) {
  for (std::uint32_t i = 0; i < n.bufs.size(); ++i)
    if (n.bufs[i].state == BufState::queued) {
      *index = i;
      return true;
    }
  return false;
}

// Makes the buffer dequeueable; error comes back as V4L2_BUF_FLAG_ERROR.
void complete(Node& n, std::uint32_t index, std::uint32_t k, std::int64_t stamp, std::uint32_t used,
              bool error = false) {
  Buf& b = n.bufs[index];
  b.error = error;
  b.state = BufState::done;
  b.sequence = k;
  b.timestamp_ns = stamp;
  b.bytesused = used;
  n.done.push_back(index);
}

// Skipped, without recording a loss, when the metadata node is not streaming or has no queued
// buffer. The uvc_meta_buf header carries the arrival stamp and, as sof, the stamp's milliseconds
// modulo 2048; then PTS (4 bytes), STC (4) and sof (2), 10 bytes counted in bytesused.
void write_metadata(Node& meta, const Camera& cam, bool depth, std::uint32_t k, std::int64_t stamp) {
  std::uint32_t index;
  if (!meta.streaming || !take_queued(meta, &index)) return;
  const int fps = cam.video[depth ? 0 : 1]->fps;
  const auto pts = static_cast<std::uint32_t>(presentation_ticks(cam.setup, fps, k));
  std::uint8_t* p = meta.view + static_cast<std::size_t>(index) * meta.buflen;
  uvc_meta_buf head{};
  head.ns = static_cast<std::uint64_t>(stamp);
  head.sof = static_cast<std::uint16_t>((stamp / 1000000) & 0x7FF);
  head.length = 12;
  head.flags = 0x80 | 0x08 | 0x04 | static_cast<std::uint8_t>(k & 1);  // EOH, SCR, PTS, FID
  std::memcpy(p, &head, sizeof head);
  std::uint8_t* h = p + sizeof head;
  // E.g. clock_hz 1,000,000 adds 1000 ticks to the PTS.
  const std::uint32_t stc = pts + static_cast<std::uint32_t>(cam.setup.clock_hz / 1000);  // read 1 ms later
  for (int i = 0; i < 4; ++i) h[i] = static_cast<std::uint8_t>(pts >> (8 * i));
  for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<std::uint8_t>(stc >> (8 * i));
  h[8] = static_cast<std::uint8_t>(head.sof);
  h[9] = static_cast<std::uint8_t>(head.sof >> 8);
  complete(meta, index, k, stamp, static_cast<std::uint32_t>(sizeof head + 10));
}

// Brings one camera up to `now`: every frame due by then is delivered into
// a queued buffer, lost (by the scene or for want of a buffer), or the
// camera leaves the bus.
void advance(Camera& cam, std::int64_t now) {
  // Nothing happens before the first STREAMON, after an unplug or while the driver is unbound.
  // Each streaming stream takes every frame whose arrival is not after now.
  if (!cam.started || cam.unplugged || cam.detached) return;
  for (int s = 0; s < 2; ++s) {
    Node* v = cam.video[s];
    if (!v || !v->streaming) continue;
    const bool depth = s == 0;
    for (;;) {
      const std::uint32_t k = cam.next_frame[s];
      const std::int64_t at = arrives_ns(cam, depth, k);
      if (at > now) break;
      // Only the depth stream checks unplug_at, so a camera whose depth stream is not running
      // never unplugs; the return stops the colour stream too.
      if (depth && cam.setup.unplug_at && k >= *cam.setup.unplug_at) {
        cam.unplugged = true;
        for (const std::string& link : cam.class_links) ::unlink(link.c_str());
        return;
      }
      // The counter moves on even for a lost frame, so queuing late never brings back old frames;
      // a frame the scene loses uses up no buffer.
      cam.next_frame[s] = k + 1;
      std::uint32_t index;
      if (cam.stream(depth).lost.count(k) || !take_queued(*v, &index)) {  // no buffer: the driver drops it
        v->lost.push_back(k);
        continue;
      }
      const std::uint32_t used = fill_frame(v->view + static_cast<std::size_t>(index) * v->buflen, *v, k);
      // The metadata gets the video frame's arrival stamp, so the pair match.
      if (Node* m = cam.metadata[s]) write_metadata(*m, cam, depth, k, at);
      const bool damaged = cam.stream(depth).damaged.count(k) != 0;
      // A damaged frame is delivered with the error flag and also counted as lost.
      if (damaged) v->lost.push_back(k);
      complete(*v, index, k, at, used, damaged);
    }
  }
}

// When the next frame of any streaming node is due; INT64_MAX for none.
std::int64_t next_due(const Camera& cam) {
  std::int64_t due = INT64_MAX;
  if (!cam.started || cam.unplugged || cam.detached) return due;
  for (int s = 0; s < 2; ++s)
    if (cam.video[s] && cam.video[s]->streaming) due = std::min(due, arrives_ns(cam, s == 0, cam.next_frame[s]));
  return due;
}

Node* node_of(Bed& b, int fd) {
  const auto it = b.files.find(fd);
  return it == b.files.end() ? nullptr : it->second;
}

// Exact match on format and size; nullptr when none.
const Mode* mode_of(const StreamSetup& s, std::uint32_t fourcc, int w, int h) {
  for (const Mode& m : s.modes)
    if (m.fourcc == fourcc && m.width == w && m.height == h) return &m;
  return nullptr;
}

// Unmaps only the bed's own view and closes the memfd; format, rate and the lost list stay as they
// were.
void release_queue(Node& n) {
  if (n.view) ::munmap(n.view, n.view_length);
  if (n.memfd >= 0) ::close(n.memfd);
  n.view = nullptr;
  n.memfd = -1;
  n.bufs.clear();
  n.done.clear();
  n.streaming = false;
  n.owner = -1;
}

int fail(int error) {
  errno = error;
  return -1;
}

// Brings the camera's nodes in line with its driver: unbound, they leave
// sysfs and their streams end; bound again, they are back for new opens
// with empty queues (what the files of the old binding held is gone).
void follow_driver(Camera& cam) {
  if (!cam.setup.driver_bound || cam.unplugged) return;
  const bool bound = cam.setup.driver_bound();
  if (!bound && !cam.detached) {
    cam.detached = true;
    for (const std::string& link : cam.class_links) ::unlink(link.c_str());
  } else if (bound && cam.detached) {
    cam.detached = false;
    ++cam.binding;
    for (std::size_t i = 0; i < cam.class_links.size(); ++i)
      [[maybe_unused]] const int r = ::symlink(cam.class_targets[i].c_str(), cam.class_links[i].c_str());
    for (Node* n : {cam.video[0], cam.metadata[0], cam.video[1], cam.metadata[1]})
      if (n) release_queue(*n);
    cam.started = false;
    cam.next_frame[0] = cam.next_frame[1] = 0;
  }
}

// Whether file `fd` of `cam` still reaches a device: not after an unplug,
// nor while the driver is unbound, nor when it was opened before a rebind.
bool gone(const Bed& b, int fd, const Camera& cam) {
  // A file with no binding_of entry fails only on unplug or detach.
  if (cam.unplugged || cam.detached) return true;
  const auto it = b.binding_of.find(fd);
  return it != b.binding_of.end() && it->second != cam.binding;
}

// UVCIOC_CTRL_QUERY: GET_CUR and SET_CUR reach the camera's extension unit.
int extension_query(const Node& n, uvc_xu_control_query* q) {
  if (n.meta) return fail(ENOTTY);  // the metadata nodes do not take it
  if (q->query != UVC_GET_CUR && q->query != UVC_SET_CUR) return fail(EINVAL);
  if (q->size > 0 && q->data == nullptr) return fail(EFAULT);
  const auto& unit = n.camera->setup.extension_unit;
  if (!unit) return fail(ENOENT);
  // The unit returns 0 or -errno; e.g. -EIO becomes -1 with errno EIO.
  const int r = unit(q->query == UVC_GET_CUR, q->unit, q->selector, q->data, q->size);
  return r < 0 ? fail(-r) : 0;
}

// A setting that needs the queue: refused while another file holds it.
bool busy_for(const Node& n, int fd) {
  // The scene's busy flag refuses every such setting, even for the owner.
  return n.camera->stream(n.depth).busy || (n.owner >= 0 && n.owner != fd);
}

// Lists distinct formats in mode order: the default colour stream gives MJPEG at 0, YUYV at 1,
// RGB24 at 2 and EINVAL at 3.
int enum_fmt(const Node& n, v4l2_fmtdesc* f) {
  if (n.meta) {
    if (f->type != V4L2_BUF_TYPE_META_CAPTURE || f->index != 0) return fail(EINVAL);
    f->pixelformat = V4L2_META_FMT_UVC;
    return 0;
  }
  if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
  std::vector<std::uint32_t> seen;
  for (const Mode& m : n.camera->stream(n.depth).modes)
    if (std::find(seen.begin(), seen.end(), m.fourcc) == seen.end()) seen.push_back(m.fourcc);
  if (f->index >= seen.size()) return fail(EINVAL);
  f->pixelformat = seen[f->index];
  f->flags = f->pixelformat == V4L2_PIX_FMT_MJPEG ? V4L2_FMT_FLAG_COMPRESSED : 0;
  std::snprintf(reinterpret_cast<char*>(f->description), sizeof f->description, "vcam format");
  return 0;
}

// f->index counts only modes of the asked format; for the default depth stream, Z16 at index 1 is
// 320x240.
int enum_sizes(const Node& n, v4l2_frmsizeenum* f) {
  std::uint32_t i = 0;
  for (const Mode& m : n.camera->stream(n.depth).modes) {
    if (m.fourcc != f->pixel_format) continue;
    if (i++ == f->index) {
      f->type = V4L2_FRMSIZE_TYPE_DISCRETE;
      f->discrete.width = static_cast<std::uint32_t>(m.width);
      f->discrete.height = static_cast<std::uint32_t>(m.height);
      return 0;
    }
  }
  return fail(EINVAL);
}

// One discrete interval per rate, written as 1/fps.
int enum_intervals(const Node& n, v4l2_frmivalenum* f) {
  const Mode* m = mode_of(n.camera->stream(n.depth), f->pixel_format, static_cast<int>(f->width),
                          static_cast<int>(f->height));
  if (!m || f->index >= m->fps.size()) return fail(EINVAL);
  f->type = V4L2_FRMIVAL_TYPE_DISCRETE;
  f->discrete = {1, static_cast<std::uint32_t>(m->fps[f->index])};
  return 0;
}

void describe_format(const Node& n, v4l2_format* f) {
  if (n.meta) {
    f->fmt.meta.dataformat = V4L2_META_FMT_UVC;
    f->fmt.meta.buffersize = static_cast<std::uint32_t>(kMetaBufferSize);
    return;
  }
  f->fmt.pix.pixelformat = n.fourcc;
  f->fmt.pix.width = static_cast<std::uint32_t>(n.width);
  f->fmt.pix.height = static_cast<std::uint32_t>(n.height);
  f->fmt.pix.field = V4L2_FIELD_NONE;
  f->fmt.pix.bytesperline = static_cast<std::uint32_t>(n.bytes_per_line());
  f->fmt.pix.sizeimage = static_cast<std::uint32_t>(n.image_size());
}

// Without an exact match it takes the first mode with the asked format, or the stream's first mode
// when no mode has it. The current rate is kept when the new mode offers it, else the mode's first
// rate. E.g. YUYV 800x600 on the default colour stream gives YUYV 1280x720.
int set_format(Node& n, int fd, v4l2_format* f) {
  if (f->type != (n.meta ? V4L2_BUF_TYPE_META_CAPTURE : V4L2_BUF_TYPE_VIDEO_CAPTURE)) return fail(EINVAL);
  if (busy_for(n, fd) || n.streaming) return fail(EBUSY);
  if (!n.meta) {
    // As a driver does: the nearest mode it has, the asked one if it has it.
    const StreamSetup& s = n.camera->stream(n.depth);
    const Mode* m = mode_of(s, f->fmt.pix.pixelformat, static_cast<int>(f->fmt.pix.width),
                            static_cast<int>(f->fmt.pix.height));
    if (!m) {
      m = &s.modes.front();
      for (const Mode& c : s.modes)
        if (c.fourcc == f->fmt.pix.pixelformat) {
          m = &c;
          break;
        }
    }
    n.fourcc = m->fourcc;
    n.width = m->width;
    n.height = m->height;
    if (std::find(m->fps.begin(), m->fps.end(), n.fps) == m->fps.end()) n.fps = m->fps.front();
  }
  describe_format(n, f);
  return 0;
}

int set_parm(Node& n, int fd, v4l2_streamparm* p) {
  if (n.meta || p->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
  if (busy_for(n, fd) || n.streaming) return fail(EBUSY);
  // Always found: set_format and add_node leave the node's format on one of the stream's modes.
  const Mode* m = mode_of(n.camera->stream(n.depth), n.fourcc, n.width, n.height);
  const v4l2_fract want = p->parm.capture.timeperframe;
  // A zero numerator counts as 0 fps, which picks the lowest rate.
  const double fps = want.numerator ? static_cast<double>(want.denominator) / want.numerator : 0;
  int best = m->fps.front();
  // Nearest rate wins, ties keep the earlier; asking 1/25 of {30, 15} gives 30.
  for (int f : m->fps)
    if (std::fabs(f - fps) < std::fabs(best - fps)) best = f;
  n.fps = best;
  p->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
  p->parm.capture.timeperframe = {1, static_cast<std::uint32_t>(best)};
  return 0;
}

// A count of 0 only frees the queue; otherwise 1 becomes 2 and 64 becomes 32, the memfd holds
// count * buflen bytes, and this file becomes the owner. A failure after release_queue leaves the
// node with no queue.
int request_buffers(Node& n, int fd, v4l2_requestbuffers* r) {
  if (r->memory != V4L2_MEMORY_MMAP) return fail(EINVAL);
  if (busy_for(n, fd)) return fail(EBUSY);
  if (n.streaming) return fail(EBUSY);
  release_queue(n);
  if (r->count == 0) return 0;
  r->count = std::min(std::max(r->count, 2u), kMaxBuffers);
  n.buflen = page_rounded(n.meta ? kMetaBufferSize : n.image_size());
  n.memfd = ::memfd_create(("vcam-" + n.name).c_str(), MFD_CLOEXEC);
  n.view_length = n.buflen * r->count;
  if (n.memfd < 0 || ::ftruncate(n.memfd, static_cast<off_t>(n.view_length)) < 0) return fail(ENOMEM);
  void* view = ::mmap(nullptr, n.view_length, PROT_READ | PROT_WRITE, MAP_SHARED, n.memfd, 0);
  if (view == MAP_FAILED) return fail(ENOMEM);
  n.view = static_cast<std::uint8_t*>(view);
  n.bufs.assign(r->count, Buf{});
  n.owner = fd;
  // The MJPEG image is encoded here, once per REQBUFS, for the size just set.
  if (n.fourcc == V4L2_PIX_FMT_MJPEG) n.jpeg = encoded_slope(n.width, n.height);
  return 0;
}

void describe_buffer(const Node& n, std::uint32_t index, v4l2_buffer* b) {
  const Buf& buf = n.bufs[index];
  b->index = index;
  b->length = static_cast<std::uint32_t>(n.buflen);
  b->m.offset = static_cast<std::uint32_t>(index * n.buflen);
  b->bytesused = buf.bytesused;
  b->sequence = buf.sequence;
  b->field = V4L2_FIELD_NONE;
  // E.g. 5,123,456,789 ns gives 5 s and 123456 µs.
  b->timestamp.tv_sec = buf.timestamp_ns / 1000000000;
  b->timestamp.tv_usec = (buf.timestamp_ns % 1000000000) / 1000;
  b->flags = V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | V4L2_BUF_FLAG_TSTAMP_SRC_SOE;
  if (buf.state == BufState::queued) b->flags |= V4L2_BUF_FLAG_QUEUED;
  if (buf.state == BufState::done) b->flags |= V4L2_BUF_FLAG_DONE;
  if (buf.error) b->flags |= V4L2_BUF_FLAG_ERROR;
}

bool type_fits(const Node& n, std::uint32_t type) {
  return type == (n.meta ? V4L2_BUF_TYPE_META_CAPTURE : V4L2_BUF_TYPE_VIDEO_CAPTURE);
}

// A scene-listed DQBUF count fails once with EAGAIN on video nodes. While nothing is done, a
// blocking file sleeps until the next frame is due with the lock released so other threads can use
// the bed, then catches up; EIO when no stream of the camera will ever deliver.
int dequeue(Node& n, int fd, v4l2_buffer* b, bool blocking) {
  if (!type_fits(n, b->type) || n.owner != fd) return fail(EINVAL);
  ++n.dequeues;
  if (n.camera->stream(n.depth).eagain_at.count(static_cast<std::uint32_t>(n.dequeues)) && !n.meta)
    return fail(EAGAIN);
  while (n.done.empty()) {
    if (!n.streaming) return fail(EINVAL);
    if (!blocking) return fail(EAGAIN);
    follow_driver(*n.camera);
    if (gone(bed(), fd, *n.camera)) return fail(ENODEV);
    const std::int64_t due = next_due(*n.camera);
    if (due == INT64_MAX) return fail(EIO);
    const std::int64_t wait = std::max<std::int64_t>(0, due - now_ns());
    const timespec ts{static_cast<time_t>(wait / 1000000000), static_cast<long>(wait % 1000000000)};
    auto& mutex = bed().mutex;
    mutex.unlock();
    nanosleep(&ts, nullptr);
    mutex.lock();
    follow_driver(*n.camera);
    advance(*n.camera, now_ns());
    if (gone(bed(), fd, *n.camera)) return fail(ENODEV);
  }
  const std::uint32_t index = n.done.front();
  n.done.pop_front();
  n.bufs[index].state = BufState::dequeued;
  describe_buffer(n, index, b);
  return 0;
}

// Each ioctl first follows the driver and brings the camera up to now, so queues and loss are
// current; files that are gone fail with ENODEV.
int do_ioctl(Node& n, int fd, unsigned long request, void* arg, bool blocking) {
  Camera& cam = *n.camera;
  follow_driver(cam);
  advance(cam, now_ns());
  if (gone(bed(), fd, cam)) return fail(ENODEV);
  switch (request) {
    case VIDIOC_QUERYCAP: {
      auto* c = static_cast<v4l2_capability*>(arg);
      *c = {};
      std::snprintf(reinterpret_cast<char*>(c->driver), sizeof c->driver, "uvcvideo");
      std::snprintf(reinterpret_cast<char*>(c->card), sizeof c->card, "vcam %s", n.depth ? "depth" : "colour");
      std::snprintf(reinterpret_cast<char*>(c->bus_info), sizeof c->bus_info, "usb-vcam-%s",
                    cam.setup.usb_path.c_str());
      c->device_caps = (n.meta ? V4L2_CAP_META_CAPTURE : V4L2_CAP_VIDEO_CAPTURE) | V4L2_CAP_STREAMING;
      // capabilities covers the whole device, device_caps only this node.
      c->capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_DEVICE_CAPS;
      return 0;
    }
    case VIDIOC_ENUM_FMT:
      return enum_fmt(n, static_cast<v4l2_fmtdesc*>(arg));
    case VIDIOC_ENUM_FRAMESIZES:
      return n.meta ? fail(ENOTTY) : enum_sizes(n, static_cast<v4l2_frmsizeenum*>(arg));
    case VIDIOC_ENUM_FRAMEINTERVALS:
      return n.meta ? fail(ENOTTY) : enum_intervals(n, static_cast<v4l2_frmivalenum*>(arg));
    case VIDIOC_G_FMT: {
      auto* f = static_cast<v4l2_format*>(arg);
      if (!type_fits(n, f->type)) return fail(EINVAL);
      describe_format(n, f);
      return 0;
    }
    case VIDIOC_S_FMT:
      return set_format(n, fd, static_cast<v4l2_format*>(arg));
    case VIDIOC_S_PARM:
      return set_parm(n, fd, static_cast<v4l2_streamparm*>(arg));
    case VIDIOC_REQBUFS:
      return request_buffers(n, fd, static_cast<v4l2_requestbuffers*>(arg));
    case VIDIOC_QUERYBUF: {
      auto* b = static_cast<v4l2_buffer*>(arg);
      if (!type_fits(n, b->type) || b->index >= n.bufs.size()) return fail(EINVAL);
      describe_buffer(n, b->index, b);
      return 0;
    }
    case VIDIOC_QBUF: {
      auto* b = static_cast<v4l2_buffer*>(arg);
      if (!type_fits(n, b->type) || n.owner != fd || b->index >= n.bufs.size()) return fail(EINVAL);
      Buf& buf = n.bufs[b->index];
      if (buf.state == BufState::queued || buf.state == BufState::done) return fail(EINVAL);
      buf.state = BufState::queued;
      describe_buffer(n, b->index, b);
      return 0;
    }
    case VIDIOC_DQBUF:
      return dequeue(n, fd, static_cast<v4l2_buffer*>(arg), blocking);
    case UVCIOC_CTRL_QUERY:
      return extension_query(n, static_cast<uvc_xu_control_query*>(arg));
    case VIDIOC_STREAMON: {
      // Needs this file's buffers; only the first video STREAMON starts the camera's clock, a
      // metadata STREAMON never does.
      if (n.owner != fd || n.bufs.empty()) return fail(EINVAL);
      n.streaming = true;
      if (!n.meta && !cam.started) {
        cam.started = true;
        cam.start_ns = now_ns();
      }
      return 0;
    }
    // Done buffers are dropped and every buffer goes idle; the camera stays started, so frames
    // keep counting from its start time.
    case VIDIOC_STREAMOFF: {
      if (n.owner != fd) return fail(EINVAL);
      n.streaming = false;
      n.done.clear();
      for (Buf& b : n.bufs) b.state = BufState::idle;
      return 0;
    }
    default:
      return fail(ENOTTY);
  }
}

bool under(const char* path, const char* prefix) {
  const std::size_t n = std::strlen(prefix);
  // Matches only at a component boundary: "/sys/class/video4linux2" is not under
  // "/sys/class/video4linux".
  return std::strncmp(path, prefix, n) == 0 && (path[n] == '\0' || path[n] == '/');
}

}  // namespace

CameraSetup default_camera() {
  CameraSetup s;
  s.depth.modes = {{V4L2_PIX_FMT_Z16, 640, 480, {30, 15}}, {V4L2_PIX_FMT_Z16, 320, 240, {60, 30}},
                   {V4L2_PIX_FMT_Y16, 640, 480, {30}}};
  s.color.modes = {{V4L2_PIX_FMT_MJPEG, 1280, 720, {30, 15}}, {V4L2_PIX_FMT_MJPEG, 640, 480, {60, 30}},
                   {V4L2_PIX_FMT_YUYV, 1280, 720, {30, 15}}, {V4L2_PIX_FMT_YUYV, 640, 480, {30}},
                   {V4L2_PIX_FMT_RGB24, 640, 480, {30}}};
  return s;
}

Nodes add_camera(const CameraSetup& setup) {
  Bed& b = bed();
  std::lock_guard<std::recursive_mutex> lock(b.mutex);
  start_bed();
  auto cam = std::make_unique<Camera>();
  cam->setup = setup;
  // The bus is the part of usb_path before '-': "1-2" gives bus "1" and a directory .../usb1/1-2.
  const std::string bus = setup.usb_path.substr(0, setup.usb_path.find('-'));
  cam->dir = std::string(g_root) + kDevicesDir + "/usb" + bus + "/" + setup.usb_path;
  make_dirs(cam->dir);
  write_file(cam->dir + "/serial", setup.serial + "\n");
  char ids[8];
  std::snprintf(ids, sizeof ids, "%04x\n", setup.vid);
  write_file(cam->dir + "/idVendor", ids);
  std::snprintf(ids, sizeof ids, "%04x\n", setup.pid);
  write_file(cam->dir + "/idProduct", ids);
  write_file(cam->dir + "/busnum", bus + "\n");
  // Without a set devnum, cameras are numbered 2, 3, ... in the order added.
  const int devnum = setup.devnum != 0 ? setup.devnum : 2 + static_cast<int>(b.cameras.size());
  write_file(cam->dir + "/devnum", std::to_string(devnum) + "\n");
  write_file(cam->dir + "/descriptors", descriptors(setup));
  Nodes out;
  Camera& c = *cam;
  for (int s = 0; s < 2; ++s) {
    const bool depth = s == 0;
    const StreamSetup& st = c.stream(depth);
    if (st.modes.empty()) continue;
    // Depth nodes sit on interface 1 and colour on 3; a stream without modes gets no node and its
    // path stays unset in the result.
    c.video[s] = add_node(b, c, depth, false, depth ? 1 : 3);
    (depth ? out.depth : out.color) = "/dev/" + c.video[s]->name;
    if (st.metadata) {
      c.metadata[s] = add_node(b, c, depth, true, depth ? 1 : 3);
      (depth ? out.depth_meta : out.color_meta) = "/dev/" + c.metadata[s]->name;
    }
  }
  b.cameras.push_back(std::move(cam));
  return out;
}

void reset() {
  Bed& b = bed();
  std::lock_guard<std::recursive_mutex> lock(b.mutex);
  for (auto& c : b.cameras) {
    c->unplugged = true;
    for (const std::string& link : c->class_links) ::unlink(link.c_str());
  }
  // Nodes and cameras stay allocated while files may refer to them; a
  // fresh list hides them from new opens.
  for (auto& c : b.cameras) c.release();
  b.cameras.clear();
}

std::vector<std::uint32_t> lost_frames(const std::string& device) {
  Bed& b = bed();
  std::lock_guard<std::recursive_mutex> lock(b.mutex);
  for (const auto& n : b.nodes)
    if ("/dev/" + n->name == device) return n->lost;
  return {};
}

std::size_t open_files() {
  std::lock_guard<std::recursive_mutex> lock(bed().mutex);
  return bed().files.size();
}

std::size_t mappings() {
  std::lock_guard<std::recursive_mutex> lock(bed().mutex);
  return bed().mapped.size();
}

std::uint32_t frame_number(const std::uint8_t* data, std::size_t size, std::uint32_t fourcc) {
  // The number is at offset 6 in MJPEG frames, 0 otherwise, little-endian; UINT32_MAX when the
  // data is too short.
  const std::size_t at = fourcc == V4L2_PIX_FMT_MJPEG ? 6 : 0;
  if (size < at + 4) return UINT32_MAX;
  return static_cast<std::uint32_t>(data[at]) | static_cast<std::uint32_t>(data[at + 1]) << 8 |
         static_cast<std::uint32_t>(data[at + 2]) << 16 | static_cast<std::uint32_t>(data[at + 3]) << 24;
}

std::uint64_t presentation_ticks(const CameraSetup& setup, int fps, std::uint32_t k) {
  const long double seconds = static_cast<long double>(k) / fps;
  // E.g. fps 30, k 30, clock_hz 1,000,000 and drift_ppm 100 give clock_start + 1,000,100.
  const long double ticks = seconds * setup.clock_hz * (1.0L + static_cast<long double>(setup.drift_ppm) * 1e-6L);
  return setup.clock_start + static_cast<std::uint64_t>(std::llround(ticks));
}

namespace kernel {

namespace {

// VCAM_V4L2_SCENE, read at the first call the bed sees (never while
// libraries load).  Reading it opens a file, which comes back here: the
// state tells the inner call to pass.
void load_scene_from_environment() {
  static std::atomic<int> state{0};  // 0 not yet, 1 loading, 2 done
  int expected = 0;
  // Only the first caller loads; a concurrent or nested caller returns at once, so active() can
  // report false until loading ends.
  if (!state.compare_exchange_strong(expected, 1)) return;
  const char* path = std::getenv("VCAM_V4L2_SCENE");
  if (path != nullptr && *path != '\0') {
    std::string text;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    char chunk[4096];
    ssize_t n = 0;
    while (fd >= 0 && (n = ::read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(n));
    if (fd < 0 || n < 0) {
      std::fprintf(stderr, "vcam: cannot read video scene file %s\n", path);
      std::exit(2);
    }
    ::close(fd);
    std::string error;
    if (!load_scene(text, &error)) {
      std::fprintf(stderr, "vcam: %s: %s\n", path, error.c_str());
      std::exit(2);
    }
  }
  state.store(2);
}

}  // namespace

bool active() {
  // True only once start_bed has run, which scene loading may cause.
  if (!g_active.load(std::memory_order_acquire)) load_scene_from_environment();
  return g_active.load(std::memory_order_acquire);
}

bool redirect(const char* path, std::string* redirected) {
  if (!active() || path == nullptr) return false;
  if (under(path, kClassDir) || under(path, kDevicesDir)) {
    *redirected = std::string(g_root) + path;
    return true;
  }
  return false;
}

int open_node(const char* path, int flags) {
  // -2 means not a video node path, and the caller passes the call on.
  if (!active() || path == nullptr || std::strncmp(path, kDevPrefix, sizeof kDevPrefix - 1) != 0) return -2;
  Bed& b = bed();
  std::lock_guard<std::recursive_mutex> lock(b.mutex);
  for (Camera* cam : [&] {
         std::vector<Camera*> v;
         for (auto& c : b.cameras) v.push_back(c.get());
         return v;
       }()) {
    follow_driver(*cam);
    advance(*cam, now_ns());
    for (Node* n : {cam->video[0], cam->metadata[0], cam->video[1], cam->metadata[1]}) {
      if (!n || "/dev/" + n->name != path) continue;
      if (cam->unplugged || cam->detached) return fail(ENOENT);
      // An eventfd gives a real, unique descriptor that close and poll accept.
      const int fd = ::eventfd(0, EFD_CLOEXEC);
      if (fd < 0) return -1;
      b.files[fd] = n;
      b.binding_of[fd] = cam->binding;
      // Blocking is fixed at open; DQBUF on this file waits only if it was opened without
      // O_NONBLOCK.
      if (!(flags & O_NONBLOCK)) b.blocking.insert(fd);
      return fd;
    }
  }
  return fail(ENOENT);  // the bed hides the system's video nodes
}

bool owns_fd(int fd) {
  if (!active()) return false;
  std::lock_guard<std::recursive_mutex> lock(bed().mutex);
  return bed().files.count(fd) != 0;
}

int close_node(int fd) {
  // -2 for files that are not the bed's; the caller closes the descriptor itself either way.
  if (!active()) return -2;
  Bed& b = bed();
  std::lock_guard<std::recursive_mutex> lock(b.mutex);
  Node* n = node_of(b, fd);
  if (!n) return -2;
  if (n->owner == fd) {
    // The queue goes with its file, but a program's mappings keep the
    // buffers' memory (the memfd) alive on their own.
    release_queue(*n);
  }
  b.files.erase(fd);
  b.binding_of.erase(fd);
  b.blocking.erase(fd);
  return 0;
}

int ioctl_node(int fd, unsigned long request, void* arg) {
  Bed& b = bed();
  std::lock_guard<std::recursive_mutex> lock(b.mutex);
  Node* n = node_of(b, fd);
  if (!n) return fail(EBADF);
  return do_ioctl(*n, fd, request, arg, b.blocking.count(fd) != 0);
}

void* mmap_node(void* addr, std::size_t length, int prot, int flags, int fd, off_t offset, bool* handled) {
  *handled = false;
  if (!active()) return nullptr;
  Bed& b = bed();
  std::lock_guard<std::recursive_mutex> lock(b.mutex);
  Node* n = node_of(b, fd);
  if (!n) return nullptr;
  *handled = true;
  follow_driver(*n->camera);
  if (gone(b, fd, *n->camera)) {
    errno = ENODEV;
    return MAP_FAILED;
  }
  // The offset has to be a buffer's start as QUERYBUF gives it, and the range has to stay inside
  // the queue; mapping the memfd shows the program the same pages the bed writes.
  if (n->memfd < 0 || offset < 0 || static_cast<std::size_t>(offset) % n->buflen != 0 ||
      static_cast<std::size_t>(offset) + length > n->view_length) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  void* p = ::mmap(addr, length, prot, flags, n->memfd, offset);
  if (p != MAP_FAILED) b.mapped[p] = length;
  return p;
}

void forget_mapping(void* addr) {
  if (!active()) return;
  std::lock_guard<std::recursive_mutex> lock(bed().mutex);
  bed().mapped.erase(addr);
}

// Splits fds into the bed's files, judged under the lock, and the others, which the system poll
// waits on. Bed files report POLLERR|POLLHUP when gone, POLLERR when not streaming, and the asked
// POLLIN bits when a buffer is done. Loops until something is ready or the deadline passes.
int poll_files(pollfd* fds, nfds_t n, int timeout_ms) {
  Bed& b = bed();
  const std::int64_t deadline = timeout_ms < 0 ? INT64_MAX : now_ns() + static_cast<std::int64_t>(timeout_ms) * 1000000;
  std::vector<pollfd> others;
  std::vector<nfds_t> other_at;
  for (;;) {
    int ready = 0;
    std::int64_t due = INT64_MAX;
    others.clear();
    other_at.clear();
    {
      std::lock_guard<std::recursive_mutex> lock(b.mutex);
      for (nfds_t i = 0; i < n; ++i) {
        fds[i].revents = 0;
        Node* node = node_of(b, fds[i].fd);
        if (!node) {
          others.push_back(fds[i]);
          other_at.push_back(i);
          continue;
        }
        Camera& cam = *node->camera;
        follow_driver(cam);
        advance(cam, now_ns());
        if (gone(b, fds[i].fd, cam)) fds[i].revents = POLLERR | POLLHUP;
        else if (!node->streaming) fds[i].revents = POLLERR;
        else if (!node->done.empty()) fds[i].revents = static_cast<short>(fds[i].events & (POLLIN | POLLRDNORM));
        else due = std::min(due, next_due(cam));
        if (fds[i].revents) ++ready;
      }
    }
    const std::int64_t now = now_ns();
    // Waits until the earliest due frame or the deadline, and not at all when something is ready.
    std::int64_t wait_ns = ready ? 0 : std::max<std::int64_t>(0, std::min(due, deadline) - now);
    // E.g. 300 µs rounds up to 1 ms.
    if (wait_ns > 0 && wait_ns < 1000000) wait_ns = 1000000;  // poll counts whole milliseconds
    // Capped at 1000 ms so state is checked again at least every second; with neither a due frame
    // nor a deadline the wait is -1.
    const int wait_ms = wait_ns == INT64_MAX - now ? -1 : static_cast<int>(std::min<std::int64_t>(wait_ns / 1000000, 1000));
    int r = 0;
    if (!others.empty()) {
      // Goes through the interposed poll, which passes straight on because none of these
      // descriptors are the bed's.
      r = ::poll(others.data(), others.size(), wait_ms);
      if (r < 0) return r;
      for (std::size_t j = 0; j < others.size(); ++j) fds[other_at[j]].revents = others[j].revents;
    } else if (wait_ms != 0) {
      // With only bed files and no bound on the wait, it sleeps one second and checks again.
      const std::int64_t w = wait_ms < 0 ? 1000000000 : static_cast<std::int64_t>(wait_ms) * 1000000;
      const timespec ts{static_cast<time_t>(w / 1000000000), static_cast<long>(w % 1000000000)};
      nanosleep(&ts, nullptr);
    }
    if (ready + r > 0) return ready + r;
    if (now_ns() >= deadline) return 0;
  }
}

}  // namespace kernel

}  // namespace vcam::v4l2
