/*
 * Wraps one V4L2 device node. It opens the node non-blocking, queries its capabilities and modes,
 * sets a format and rate, and streams through memory-mapped buffers that are lent out without
 * copying. All per-node data lives in a State held by shared_ptr, shared by the Node and every
 * lent Buffer's owner, so the file and mappings close only when the last of them goes. The calls
 * run in this order: open, then set_video_format or set_meta_format, then start, then repeated
 * dequeue after a poll on fd(), then stop. A mutex in State serializes the streaming flag against
 * requeues arriving from other threads.
 */
#include "live/capture/v4l2_node.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace dorvak::live::v4l2 {

namespace {

// An ioctl, again when a signal interrupted it.
int xioctl(int fd, unsigned long request, void* arg) {
  int r;
  do {
    r = ::ioctl(fd, request, arg);
  } while (r < 0 && errno == EINTR);
  return r;
}

std::string errno_text(int error) { return std::strerror(error); }

[[noreturn]] void fail(const std::string& path, const std::string& doing, int error) {
  // Every failure message has the form "path: what was being done: reason".
  throw LiveError(path + ": " + doing + ": " + reason_of(error));
}

std::int64_t timeval_ns(const timeval& tv) {
  // Converts seconds and microseconds to nanoseconds in 64 bits: {2 s, 500 µs} becomes 2000500000.
  return static_cast<std::int64_t>(tv.tv_sec) * 1000000000 + static_cast<std::int64_t>(tv.tv_usec) * 1000;
}

}  // namespace

// Adds a hint for the errnos a node commonly meets and keeps the system's own text in brackets;
// any other errno gives just that text.
std::string reason_of(int error) {
  switch (error) {
    case ENODEV:
      return "the camera was unplugged (" + errno_text(error) + ")";
    case EBUSY:
      return "the node is busy: another program streams from it (" + errno_text(error) + ")";
    case ENOENT:
      return "no such node (" + errno_text(error) + ")";
    case EACCES:
    case EPERM:
      return "access refused; is the user in the video group? (" + errno_text(error) + ")";
    case ENOTTY:
      return "not a V4L2 node (" + errno_text(error) + ")";
    default:
      return errno_text(error);
  }
}

std::string fourcc_text(std::uint32_t fourcc) {
  // Reads the code low byte first, as V4L2 packs fourcc codes, and turns unprintable bytes into
  // '?'. A three-letter code padded with a space, such as Z16, keeps its trailing space.
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>((fourcc >> (8 * i)) & 0xFF);
    s[static_cast<std::size_t>(i)] = (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return s;
}

struct Node::State {
  struct Mapped {
    // MAP_FAILED marks a slot that was never mapped, so the destructor skips it when start failed
    // part-way.
    void* addr = MAP_FAILED;
    std::size_t length = 0;
  };

  std::string path;
  std::string card;
  std::string bus_info;
  std::uint32_t caps = 0;
  int fd = -1;
  // open switches this to META_CAPTURE for metadata nodes, and start, dequeue, requeue and stop
  // all use it.
  std::uint32_t buf_type = V4L2_BUF_TYPE_VIDEO_CAPTURE;

  // Guards `streaming` and the queueing of buffers: a Frame may be released
  // on another thread while the capture thread dequeues.
  mutable std::mutex mutex;
  bool streaming = false;
  std::vector<Mapped> buffers;

  // Runs only once the Node and every lent buffer are gone. Streaming is stopped first, then the
  // mappings are removed, then the file is closed.
  ~State() {
    stop_streaming();
    for (const Mapped& m : buffers)
      if (m.addr != MAP_FAILED) ::munmap(m.addr, m.length);
    if (fd >= 0) ::close(fd);
  }

  void stop_streaming() noexcept {
    std::lock_guard<std::mutex> lock(mutex);
    // A second stop, or the destructor after a stop, does nothing. STREAMOFF's result is ignored,
    // which keeps this noexcept.
    if (!streaming) return;
    streaming = false;
    int type = static_cast<int>(buf_type);
    xioctl(fd, VIDIOC_STREAMOFF, &type);
  }

  // A lent buffer comes back: queue it to the driver while it streams.  A
  // failure (the camera gone) leaves it out; the next dequeue reports why.
  void requeue(std::uint32_t index) noexcept {
    std::lock_guard<std::mutex> lock(mutex);
    // Once streaming is off, a returning buffer is simply dropped; its mapping stays until the
    // State goes.
    if (!streaming) return;
    v4l2_buffer b{};
    b.type = buf_type;
    b.memory = V4L2_MEMORY_MMAP;
    b.index = index;
    xioctl(fd, VIDIOC_QBUF, &b);
  }
};

Node::Node(std::shared_ptr<State> state) : state_(std::move(state)) {}

// Stops the stream now, even while lent buffers keep the State alive.
Node::~Node() { stop(); }

std::unique_ptr<Node> Node::open(const std::string& path) {
  auto state = std::make_shared<State>();
  state->path = path;
  // Opened non-blocking, so a dequeue with no filled buffer returns EAGAIN instead of waiting.
  state->fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (state->fd < 0) fail(path, "cannot open", errno);
  v4l2_capability cap{};
  if (xioctl(state->fd, VIDIOC_QUERYCAP, &cap) < 0) fail(path, "cannot ask its capabilities", errno);
  state->card = reinterpret_cast<const char*>(cap.card);
  state->bus_info = reinterpret_cast<const char*>(cap.bus_info);
  // device_caps describes this node alone and is used when the driver fills it, which
  // V4L2_CAP_DEVICE_CAPS signals; otherwise the caps of the whole device are used.
  state->caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
  // A node that advertises metadata capture streams metadata buffers from here on, whatever else
  // it advertises.
  if (state->caps & V4L2_CAP_META_CAPTURE) state->buf_type = V4L2_BUF_TYPE_META_CAPTURE;
  // Uses new rather than make_unique, because the constructor is private.
  return std::unique_ptr<Node>(new Node(std::move(state)));
}

const std::string& Node::path() const noexcept { return state_->path; }
const std::string& Node::card() const noexcept { return state_->card; }
const std::string& Node::bus_info() const noexcept { return state_->bus_info; }
bool Node::captures_video() const noexcept { return (state_->caps & V4L2_CAP_VIDEO_CAPTURE) != 0; }
bool Node::captures_metadata() const noexcept { return (state_->caps & V4L2_CAP_META_CAPTURE) != 0; }
int Node::fd() const noexcept { return state_->fd; }
bool Node::streaming() const noexcept {
  // The flag is read under the mutex because start and stop write it under the same lock.
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->streaming;
}

namespace {

std::vector<double> rates_of(int fd, std::uint32_t fourcc, int width, int height) {
  std::vector<double> fps;
  v4l2_frmivalenum iv{};
  iv.pixel_format = fourcc;
  iv.width = static_cast<std::uint32_t>(width);
  iv.height = static_cast<std::uint32_t>(height);
  for (iv.index = 0; xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &iv) == 0; ++iv.index) {
    // A range is listed by its shortest interval, the highest rate.
    const v4l2_fract f = iv.type == V4L2_FRMIVAL_TYPE_DISCRETE ? iv.discrete : iv.stepwise.min;
    // An interval is seconds per frame, so the rate is the denominator over the numerator: 1/30
    // gives 30, and 1001/30000 gives 29.97. A zero numerator is skipped.
    if (f.numerator != 0) fps.push_back(static_cast<double>(f.denominator) / f.numerator);
    // A stepwise or continuous range has a single entry, so the walk stops after it.
    if (iv.type != V4L2_FRMIVAL_TYPE_DISCRETE) break;
  }
  // Sorting through reverse iterators orders the rates descending, highest first.
  std::sort(fps.rbegin(), fps.rend());
  return fps;
}

}  // namespace

std::vector<NodeMode> Node::modes() const {
  std::vector<NodeMode> out;
  const int fd = state_->fd;
  v4l2_fmtdesc fmt{};
  // Lists only video capture formats; meta_formats lists metadata formats.
  fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  for (fmt.index = 0; xioctl(fd, VIDIOC_ENUM_FMT, &fmt) == 0; ++fmt.index) {
    v4l2_frmsizeenum size{};
    size.pixel_format = fmt.pixelformat;
    for (size.index = 0; xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) == 0; ++size.index) {
      NodeMode m;
      m.fourcc = fmt.pixelformat;
      const bool discrete = size.type == V4L2_FRMSIZE_TYPE_DISCRETE;
      // For a size range, only its largest size enters the list.
      m.width = static_cast<int>(discrete ? size.discrete.width : size.stepwise.max_width);
      m.height = static_cast<int>(discrete ? size.discrete.height : size.stepwise.max_height);
      m.fps = rates_of(fd, m.fourcc, m.width, m.height);
      out.push_back(std::move(m));
      if (!discrete) break;
    }
  }
  // Every enumeration ends when its ioctl fails, so errno now holds the failure of the last
  // ENUM_FMT. ENODEV there means the camera went away mid-listing; any other errno is the normal
  // end of the list.
  if (errno == ENODEV) fail(state_->path, "cannot list its modes", ENODEV);
  return out;
}

std::vector<std::uint32_t> Node::meta_formats() const {
  std::vector<std::uint32_t> out;
  v4l2_fmtdesc fmt{};
  fmt.type = V4L2_BUF_TYPE_META_CAPTURE;
  for (fmt.index = 0; xioctl(state_->fd, VIDIOC_ENUM_FMT, &fmt) == 0; ++fmt.index) out.push_back(fmt.pixelformat);
  return out;
}

Node::SetFormat Node::set_video_format(std::uint32_t fourcc, int width, int height, int fps) {
  const std::string& path = state_->path;
  v4l2_format f{};
  f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  f.fmt.pix.pixelformat = fourcc;
  f.fmt.pix.width = static_cast<std::uint32_t>(width);
  f.fmt.pix.height = static_cast<std::uint32_t>(height);
  f.fmt.pix.field = V4L2_FIELD_NONE;
  // The driver adjusts f in place to the mode it actually picked.
  if (xioctl(state_->fd, VIDIOC_S_FMT, &f) < 0) fail(path, "cannot set the format", errno);
  // The driver answers with the nearest mode it has: anything else than
  // what was asked means the node lacks it.
  if (f.fmt.pix.pixelformat != fourcc || f.fmt.pix.width != static_cast<std::uint32_t>(width) ||
      f.fmt.pix.height != static_cast<std::uint32_t>(height))
    throw LiveError(path + ": the node has no mode " + fourcc_text(fourcc) + " " + std::to_string(width) + "x" +
                    std::to_string(height) + " (the driver chose " + fourcc_text(f.fmt.pix.pixelformat) + " " +
                    std::to_string(f.fmt.pix.width) + "x" + std::to_string(f.fmt.pix.height) + ")");
  v4l2_streamparm parm{};
  parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  parm.parm.capture.timeperframe.numerator = 1;
  // The frame period asked for is 1/fps seconds.
  parm.parm.capture.timeperframe.denominator = static_cast<std::uint32_t>(fps);
  if (xioctl(state_->fd, VIDIOC_S_PARM, &parm) < 0) fail(path, "cannot set the frame rate", errno);
  const v4l2_fract got = parm.parm.capture.timeperframe;
  // The driver writes back the period it chose, and that period is accepted when its rate rounds
  // to the asked one, so 1001/30000 passes for 30 fps.
  if (got.numerator == 0 || std::lround(static_cast<double>(got.denominator) / got.numerator) != fps)
    throw LiveError(path + ": the node has no rate of " + std::to_string(fps) + " fps for " + fourcc_text(fourcc) +
                    " " + std::to_string(width) + "x" + std::to_string(height));
  // The stride and image size come from the driver's answer to S_FMT, which may pad rows beyond
  // the width times bytes per pixel.
  return {f.fmt.pix.bytesperline, f.fmt.pix.sizeimage};
}

void Node::set_meta_format(std::uint32_t fourcc) {
  v4l2_format f{};
  f.type = V4L2_BUF_TYPE_META_CAPTURE;
  f.fmt.meta.dataformat = fourcc;
  if (xioctl(state_->fd, VIDIOC_S_FMT, &f) < 0) fail(state_->path, "cannot set the metadata format", errno);
  if (f.fmt.meta.dataformat != fourcc)
    throw LiveError(state_->path + ": the node has no metadata format " + fourcc_text(fourcc));
}

void Node::start(unsigned count) {
  State& s = *state_;
  v4l2_requestbuffers req{};
  // The driver may grant a different count than was asked. req.count then holds what it actually
  // gave, and that count sizes the buffer table.
  req.count = count;
  req.type = s.buf_type;
  req.memory = V4L2_MEMORY_MMAP;
  if (xioctl(s.fd, VIDIOC_REQBUFS, &req) < 0) fail(s.path, "cannot get buffers", errno);
  if (req.count == 0) throw LiveError(s.path + ": the driver gave no buffers");
  s.buffers.resize(req.count);
  for (std::uint32_t i = 0; i < req.count; ++i) {
    v4l2_buffer b{};
    b.type = s.buf_type;
    b.memory = V4L2_MEMORY_MMAP;
    b.index = i;
    if (xioctl(s.fd, VIDIOC_QUERYBUF, &b) < 0) fail(s.path, "cannot ask buffer " + std::to_string(i), errno);
    // b.m.offset is the driver's key for mapping this particular buffer.
    void* addr = ::mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, s.fd, b.m.offset);
    if (addr == MAP_FAILED) fail(s.path, "cannot map buffer " + std::to_string(i), errno);
    s.buffers[i] = {addr, b.length};
    // Each buffer is queued right after it is mapped, so all of them are with the driver before
    // STREAMON. If a step throws, the buffers mapped so far stay recorded in State and are
    // unmapped when it goes.
    if (xioctl(s.fd, VIDIOC_QBUF, &b) < 0) fail(s.path, "cannot queue buffer " + std::to_string(i), errno);
  }
  int type = static_cast<int>(s.buf_type);
  if (xioctl(s.fd, VIDIOC_STREAMON, &type) < 0) fail(s.path, "cannot start streaming", errno);
  // The flag is set only after STREAMON succeeds, so requeue never queues to a node that failed to
  // start.
  std::lock_guard<std::mutex> lock(s.mutex);
  s.streaming = true;
}

Dequeued Node::dequeue(Buffer* out) {
  State& s = *state_;
  v4l2_buffer b{};
  b.type = s.buf_type;
  b.memory = V4L2_MEMORY_MMAP;
  if (xioctl(s.fd, VIDIOC_DQBUF, &b) < 0) {
    // EAGAIN comes from the non-blocking open and means no buffer is filled yet.
    if (errno == EAGAIN) return Dequeued::nothing;
    fail(s.path, "cannot take a frame", errno);
  }
  // Guards the index into buffers against a driver answer outside the table.
  if (b.index >= s.buffers.size()) throw LiveError(s.path + ": the driver returned an unknown buffer");
  if (b.flags & V4L2_BUF_FLAG_ERROR) {
    // A damaged buffer goes straight back to the driver and is never lent out.
    s.requeue(b.index);
    return Dequeued::damaged;
  }
  const State::Mapped& m = s.buffers[b.index];
  out->data = static_cast<const std::uint8_t*>(m.addr);
  // bytesused is capped by the mapping's length, so data plus size stays inside the mapping.
  out->size = std::min<std::size_t>(b.bytesused, m.length);
  out->sequence = b.sequence;
  out->timestamp_ns = timeval_ns(b.timestamp);
  // Only the timestamp source bits are compared, and any clock other than the monotonic one leaves
  // this false.
  out->monotonic = (b.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) == V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
  // The owner keeps the whole node (its mapping and file) alive and queues
  // the buffer again when the last copy of it goes.
  std::shared_ptr<State> keep = state_;
  const std::uint32_t index = b.index;
  // Uses shared_ptr's aliasing form. The stored pointer is the mapping, and the deleter does not
  // free it but requeues the index through the captured State, which the lambda keeps alive.
  // Copies of owner share one count, so the requeue happens once, on the last release.
  out->owner = std::shared_ptr<const void>(m.addr, [keep, index](const void*) { keep->requeue(index); });
  return Dequeued::frame;
}

// Leaves the buffers and the file to the State's destructor, so lent buffers stay readable.
void Node::stop() noexcept { state_->stop_streaming(); }

}  // namespace dorvak::live::v4l2
