// Capture against the virtual camera's video nodes: the bed plays the
// kernel's driver and sysfs below the V4L2 calls, so every call here goes
// through the capture's own V4L2 layer.  Frames carry their number k, and
// depth frame k and colour frame k of streams at one rate belong together.
#include "live/capture/capture.h"

#include <vcam/v4l2_bed.h>

#include <linux/videodev2.h>

#include <gtest/gtest.h>

#include <cstdio>
// after cstdio: jpeglib.h needs FILE
#include <jpeglib.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <thread>

namespace dorvak::live {
namespace {

using std::chrono::milliseconds;
namespace bed = vcam::v4l2;

// The rate of every fast mode: at 100 fps frames are 10 ms apart, the step the timing tests below
// check camera time against.
constexpr int kFastFps = 100;

// Small images at 100 fps: tests take tenths of a second.
bed::CameraSetup fast_camera() {
  bed::CameraSetup s;
  s.depth.modes = {{V4L2_PIX_FMT_Z16, 64, 48, {kFastFps, 30}}};
  // Colour offers YUYV at 100 or 30 fps and MJPEG only at 100. ModeTheNodeLacksNamesWhatItOffers
  // expects this list back in its error text.
  s.color.modes = {{V4L2_PIX_FMT_YUYV, 64, 48, {kFastFps, 30}}, {V4L2_PIX_FMT_MJPEG, 64, 48, {kFastFps}}};
  return s;
}

CameraRequest fast_request() {
  CameraRequest r;
  r.buffers = 16;  // a test process stalled by a busy machine loses no frame
  r.depth = {64, 48, kFastFps, {}};
  // Colour asks for YUYV by name, so the MJPEG mode of the same size and rate is not the one
  // opened.
  r.color = {64, 48, kFastFps, PixelFormat::yuyv};
  return r;
}

// Maps the capture's pixel formats back to V4L2 fourccs so the bed can read the frame number out
// of the bytes. A value outside the enum gives 0.
std::uint32_t fourcc_of(PixelFormat f) {
  switch (f) {
    case PixelFormat::z16: return V4L2_PIX_FMT_Z16;
    case PixelFormat::y16: return V4L2_PIX_FMT_Y16;
    case PixelFormat::yuyv: return V4L2_PIX_FMT_YUYV;
    case PixelFormat::mjpeg: return V4L2_PIX_FMT_MJPEG;
    case PixelFormat::rgb24: return V4L2_PIX_FMT_RGB24;
  }
  return 0;
}

// Reads k from the frame's own pixels, so the frame's data must still be there. A frame that take
// has already given back has null data and must not be passed here.
std::uint32_t number_of(const Frame& f) { return bed::frame_number(f.data, f.size, fourcc_of(f.format)); }

// Frames as they come until `count` of `stream` have come (the others
// too), each checked to carry the frame the driver says it is.  With
// `hold` they keep their buffers; else each goes back to the driver at
// once and only its description is kept (data null).
std::vector<Frame> take(FrameSource& source, StreamKind stream, int count, bool hold = false) {
  std::vector<Frame> out;
  int seen = 0;
  while (seen < count) {
    // A 2 s wait is far more than any 100 fps test needs, so hitting it means the stream stalled.
    auto f = source.next(milliseconds(2000));
    if (!f) {
      ADD_FAILURE() << "no frame within 2 s";
      break;
    }
    // This check comes before the release below because number_of reads the buffer's pixels.
    EXPECT_EQ(number_of(*f), f->sequence);
    if (f->stream == stream) ++seen;
    if (!hold) {
      f->owner.reset();
      f->data = nullptr;
    }
    // A released frame is still pushed, so callers can still count it and check its sequence,
    // stream and timing.
    out.push_back(std::move(*f));
  }
  return out;
}

// Returns pointers into `frames`, which stay valid only while that vector lives and is not
// changed.
std::vector<const Frame*> of(const std::vector<Frame>& frames, StreamKind stream) {
  std::vector<const Frame*> out;
  for (const Frame& f : frames)
    if (f.stream == stream) out.push_back(&f);
  return out;
}

// Only LiveError is caught, so any other exception still ends the test. The sentinel string is
// what the checks compare against when the call succeeds.
std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const LiveError& e) {
    return e.what();
  }
  return "(no error)";
}

class Capture : public ::testing::Test {
 protected:
  // Each test starts with an empty bed: no cameras, and open-file and mapping counts at zero.
  void SetUp() override { bed::reset(); }
  // The test body's sources and frames are destroyed before TearDown runs, so these counts reflect
  // everything released.
  void TearDown() override {
    // Nothing of the bed stays open or mapped once sources and frames go.
    EXPECT_EQ(bed::open_files(), 0u);
    EXPECT_EQ(bed::mappings(), 0u);
  }
};

TEST_F(Capture, DefaultModesOnTheCamerasClock) {
  bed::add_camera(bed::default_camera());
  // An empty request takes the camera's default modes: Z16 640x480 depth and MJPEG 1280x720
  // colour, as checked below.
  const auto source = open_camera_streams(CameraRequest{});
  // The frames are held so that color[0]->data can still be read for the JPEG header below.
  const auto frames = take(*source, StreamKind::depth, 3, true);
  const auto depth = of(frames, StreamKind::depth);
  const auto color = of(frames, StreamKind::color);
  ASSERT_FALSE(color.empty());
  EXPECT_EQ(depth[0]->format, PixelFormat::z16);
  EXPECT_EQ(depth[0]->width, 640);
  EXPECT_EQ(depth[0]->height, 480);
  // Z16 has 2 bytes a pixel, so a row is 640 × 2 = 1280 bytes and a frame is 640 × 480 × 2 =
  // 614,400 bytes.
  EXPECT_EQ(depth[0]->stride, 1280u);
  EXPECT_EQ(depth[0]->size, 640u * 480u * 2u);
  EXPECT_EQ(color[0]->format, PixelFormat::mjpeg);
  EXPECT_EQ(color[0]->width, 1280);
  // Compressed colour has no fixed row length, so its stride is 0.
  EXPECT_EQ(color[0]->stride, 0u);
  // What the camera sent, whole: a JPEG of the mode's size.
  jpeg_decompress_struct jpeg{};
  jpeg_error_mgr err{};
  jpeg.err = jpeg_std_error(&err);
  jpeg_create_decompress(&jpeg);
  // libjpeg parses the frame straight from the driver's buffer, which is still held.
  jpeg_mem_src(&jpeg, color[0]->data, static_cast<unsigned long>(color[0]->size));
  EXPECT_EQ(jpeg_read_header(&jpeg, TRUE), JPEG_HEADER_OK);
  EXPECT_EQ(jpeg.image_width, 1280u);
  EXPECT_EQ(jpeg.image_height, 720u);
  jpeg_destroy_decompress(&jpeg);
  // Maps each depth sequence number to that frame's time, for matching with colour frames of the
  // same k.
  std::map<std::uint32_t, std::int64_t> depth_time;
  for (const Frame* f : depth) {
    EXPECT_EQ(f->time_source, TimeSource::camera_clock);
    depth_time[f->sequence] = f->time_ns;
  }
  // Taken together, stamped together: the camera's time of a pair is one.
  for (const Frame* f : color)
    if (depth_time.count(f->sequence)) {
      EXPECT_EQ(f->time_ns, depth_time[f->sequence]);
    }
}

TEST_F(Capture, CameraChosenBySerialUsbPathOrIndex) {
  bed::CameraSetup a = fast_camera();
  a.serial = "AAA";
  a.usb_path = "1-2";
  bed::CameraSetup b = fast_camera();
  b.serial = "BBB";
  b.usb_path = "1-3";
  // Camera B differs from A only in its 32x24 depth mode, so the width of the frame received tells
  // which camera opened.
  b.depth.modes = {{V4L2_PIX_FMT_Z16, 32, 24, {kFastFps}}};
  bed::CameraSetup other = fast_camera();
  // This camera has another vendor id, so it is not counted among the default identifier's
  // cameras. That is why the refusal below speaks of 2 cameras.
  other.vid = 0x1234;
  other.usb_path = "2-1";
  bed::add_camera(a);
  bed::add_camera(b);
  bed::add_camera(other);
  // Builds a request whose depth sets only the rate, so either camera's depth size fits. `set`
  // then adds the selection under test.
  auto request = [](auto set) {
    CameraRequest r = fast_request();
    r.depth = {};
    r.depth.fps = kFastFps;
    set(r);
    return r;
  };
  struct Case {
    const char* what;
    CameraRequest request;
    int depth_width;  // 64: camera A, 32: camera B
  } cases[] = {
      {"serial", request([](CameraRequest& r) { r.serial = "BBB"; }), 32},
      {"USB path", request([](CameraRequest& r) { r.usb_path = "1-2"; }), 64},
      // The camera SDK's order: descending sysfs path, 1-3 before 1-2.
      {"index 0", request([](CameraRequest& r) { r.index = 0; }), 32},
      {"index 1", request([](CameraRequest& r) { r.index = 1; }), 64},
      {"the only camera of another identifier", request([](CameraRequest& r) { r.vidpid = "123491c3"; }), 64},
  };
  // Each case's source is destroyed at the end of its iteration, which frees the nodes for the
  // next case.
  for (const Case& c : cases) {
    try {
      const auto source = open_camera_streams(c.request);
      const auto frames = take(*source, StreamKind::depth, 1);
      EXPECT_EQ(of(frames, StreamKind::depth)[0]->width, c.depth_width) << c.what;
    } catch (const LiveError& e) {
      ADD_FAILURE() << c.what << ": " << e.what();
    }
  }
  struct Refusal {
    const char* what;
    CameraRequest request;
    const char* said;
  } refusals[] = {
      {"two cameras, none chosen", request([](CameraRequest&) {}),
       "2 cameras 4e7a:91c3 are attached; choose one by serial, USB path or index"},
      {"unknown serial", request([](CameraRequest& r) { r.serial = "CCC"; }), "no camera 4e7a:91c3 matches"},
      {"index past the end", request([](CameraRequest& r) { r.index = 2; }), "there is no camera 4e7a:91c3 2"},
      {"serial and path of two cameras", request([](CameraRequest& r) {
         // Every criterion given must hold for one camera: AAA is at 1-2, not 1-3.
         r.serial = "AAA";
         r.usb_path = "1-3";
       }),
       "no camera 4e7a:91c3 matches"},
      {"no camera of the identifier", request([](CameraRequest& r) { r.vidpid = "00000001"; }),
       "no camera 0000:0001 with video nodes found"},
      {"malformed identifier", request([](CameraRequest& r) { r.vidpid = "4e7a"; }), "expected 8 hexadecimal digits"},
  };
  // If the open succeeds, error_of returns "(no error)" and the find below fails the check.
  for (const Refusal& c : refusals) {
    const std::string e = error_of([&] { open_camera_streams(c.request); });
    EXPECT_NE(e.find(c.said), std::string::npos) << c.what << ": " << e;
  }
}

TEST_F(Capture, ListsEachNodeWithItsRoleAndModes) {
  // The returned device paths let nodes be looked up by role below.
  const bed::Nodes nodes = bed::add_camera(bed::default_camera());
  const auto cameras = list_cameras();
  ASSERT_EQ(cameras.size(), 1u);
  const CameraNodes& c = cameras[0];
  EXPECT_EQ(c.serial, "VCAM0001");
  EXPECT_EQ(c.usb_path, "1-2");
  EXPECT_EQ(c.bus, 1);
  EXPECT_EQ(c.clock_hz, 48000000u);
  std::map<std::string, const NodeInfo*> by_device;
  for (const NodeInfo& n : c.nodes) by_device[n.device] = &n;
  // The default camera has four nodes. Three of them are checked by role below.
  ASSERT_EQ(by_device.size(), 4u);
  EXPECT_EQ(by_device[nodes.depth]->role, NodeInfo::Role::depth);
  EXPECT_EQ(by_device[nodes.color]->role, NodeInfo::Role::color);
  EXPECT_EQ(by_device[nodes.depth_meta]->role, NodeInfo::Role::metadata);
  // The metadata node is tied to the depth node by sharing its interface.
  EXPECT_EQ(by_device[nodes.depth_meta]->interface, by_device[nodes.depth]->interface);
  const auto& modes = by_device[nodes.depth]->modes;
  ASSERT_EQ(modes.size(), 3u);
  // The fourcc is shown as four characters, padded with a space.
  EXPECT_EQ(modes[0].fourcc, "Z16 ");
  EXPECT_EQ(modes[0].format, PixelFormat::z16);
  EXPECT_EQ(modes[0].width, 640);
  EXPECT_EQ(modes[0].fps, (std::vector<double>{30, 15}));
}

TEST_F(Capture, ExplicitNodesStreamWithTheirMetadata) {
  bed::CameraSetup a = fast_camera();
  a.usb_path = "1-2";
  bed::CameraSetup b = fast_camera();
  b.usb_path = "1-3";
  bed::add_camera(a);
  const bed::Nodes nodes = bed::add_camera(b);
  CameraRequest r = fast_request();
  // Naming both nodes skips the choice between two attached cameras, which would otherwise be
  // refused as "two cameras, none chosen".
  r.depth_device = nodes.depth;
  r.color_device = nodes.color;
  const auto source = open_camera_streams(r);
  // Camera time holds here too. Since depth without metadata falls back to host time, the metadata
  // node must still be found for explicit nodes.
  for (const Frame& f : take(*source, StreamKind::depth, 2)) EXPECT_EQ(f.time_source, TimeSource::camera_clock);

  CameraRequest half = fast_request();
  half.depth_device = nodes.depth;
  // A depth node alone is refused.
  EXPECT_NE(error_of([&] { open_camera_streams(half); }).find("without a colour node"), std::string::npos);
}

TEST_F(Capture, HostTimeWhereTheCameraClockIsNotGiven) {
  struct Case {
    const char* what;
    std::uint32_t clock_hz;
    bool depth_metadata;
    bool ask_camera_clock;
  } cases[] = {
      {"no clock frequency in the descriptors", 0, true, true},
      {"depth without a metadata node", 48000000, false, true},
      {"caller asks for host time", 48000000, true, false},
  };
  for (const Case& c : cases) {
    // The fixture resets only once per test, so each case needs its own fresh bed. The previous
    // case's source is already gone at the end of its iteration.
    bed::reset();
    bed::CameraSetup s = fast_camera();
    s.clock_hz = c.clock_hz;
    s.depth.metadata = c.depth_metadata;
    bed::add_camera(s);
    CameraRequest r = fast_request();
    r.camera_clock = c.ask_camera_clock;
    const auto source = open_camera_streams(r);
    const auto frames = take(*source, StreamKind::depth, 3);
    for (const Frame& f : frames) {
      EXPECT_EQ(f.time_source, TimeSource::host_monotonic) << c.what;
      // A host stamp is never later than arrival and lies within one second before it.
      EXPECT_LE(f.time_ns, f.arrival_ns) << c.what;
      EXPECT_GT(f.time_ns, f.arrival_ns - 1000000000) << c.what;
    }
  }
}

// --- Failures: each a LiveError that names the node and the reason, and
// what was delivered stays intact.

TEST_F(Capture, UnpluggedMidStreamKeepsWhatWasDelivered) {
  bed::CameraSetup s = fast_camera();
  // The camera leaves after frame 20 of its stream.
  s.unplug_at = 20;
  const bed::Nodes nodes = bed::add_camera(s);
  CameraRequest r = fast_request();
  r.buffers = 32;  // room for every frame held below
  auto source = open_camera_streams(r);
  std::vector<Frame> held;
  std::string error;
  try {
    // 100 tries is far more than the 20 frames, so the loop ends by the LiveError and not by its
    // count.
    for (int i = 0; i < 100; ++i)
      if (auto f = source->next(milliseconds(2000))) held.push_back(std::move(*f));
  } catch (const LiveError& e) {
    error = e.what();
  }
  EXPECT_NE(error.find("the camera was unplugged"), std::string::npos) << error;
  // Either stream's node may be the first to report the loss.
  EXPECT_TRUE(error.find(nodes.depth) != std::string::npos || error.find(nodes.color) != std::string::npos) << error;
  std::vector<std::uint32_t> depth_seen;
  for (const Frame& f : held) {
    EXPECT_EQ(number_of(f), f.sequence);  // still readable, still whole
    if (f.stream == StreamKind::depth) depth_seen.push_back(f.sequence);
  }
  // Frames up to the unplugging, none after: those the driver had filled
  // but not handed out when the camera left are gone with it.
  ASSERT_FALSE(depth_seen.empty());
  EXPECT_LE(depth_seen.size(), 20u);
  // The depth frames must run 0, 1, 2 … with no gap before the unplugging.
  for (std::size_t i = 0; i < depth_seen.size(); ++i) EXPECT_EQ(depth_seen[i], i);
  // The error is not a one-off: later calls to next fail too.
  EXPECT_NE(error_of([&] { source->next(milliseconds(10)); }), "(no error)");
  source.reset();
  EXPECT_GT(bed::mappings(), 0u);  // the held frames keep their buffers
  // Dropping the held frames releases the last mappings, so TearDown sees zero.
  held.clear();
  // The unplugged camera no longer appears, so a new open finds none.
  EXPECT_NE(error_of([&] { open_camera_streams(fast_request()); }).find("no camera"), std::string::npos);
}

TEST_F(Capture, BusyNodeIsRefusedByName) {
  {
    bed::CameraSetup s = fast_camera();
    s.color.busy = true;  // another program streams colour
    const bed::Nodes nodes = bed::add_camera(s);
    const std::string e = error_of([] { open_camera_streams(fast_request()); });
    // The node path is followed by ": " and then the reason.
    EXPECT_NE(e.find(nodes.color + ": "), std::string::npos) << e;
    EXPECT_NE(e.find("busy"), std::string::npos) << e;
  }
  // A fresh bed with a free camera, for the case of a second open of one already streaming.
  bed::reset();
  const bed::Nodes nodes = bed::add_camera(fast_camera());
  // `first` keeps both nodes open while the second open is tried.
  const auto first = open_camera_streams(fast_request());
  const std::string e = error_of([] { open_camera_streams(fast_request()); });
  // The second open fails at the depth node, which it reaches before colour.
  EXPECT_NE(e.find(nodes.depth + ": "), std::string::npos) << e;
  EXPECT_NE(e.find("busy"), std::string::npos) << e;
  take(*first, StreamKind::depth, 2);  // the first goes on
}

TEST_F(Capture, ModeTheNodeLacksNamesWhatItOffers) {
  const bed::Nodes nodes = bed::add_camera(fast_camera());
  CameraRequest r = fast_request();
  r.color = {1920, 1080, 30, {}};
  const std::string e = error_of([&] { open_camera_streams(r); });
  EXPECT_NE(e.find(nodes.color + ": no mode 1920x1080 at 30 fps; it offers YUYV 64x48 at 100/30 fps, MJPG 64x48"),
            std::string::npos)
      << e;
}

TEST_F(Capture, EagainIsWaitedThrough) {
  bed::CameraSetup s = fast_camera();
  // Frames 2, 3 and 5 each make the driver report EAGAIN before it yields them.
  s.depth.eagain_at = {2, 3, 5};
  bed::add_camera(s);
  const auto source = open_camera_streams(fast_request());
  std::vector<std::uint32_t> seq;
  const auto frames = take(*source, StreamKind::depth, 8);
  for (const Frame* f : of(frames, StreamKind::depth)) seq.push_back(f->sequence);
  // Waiting through EAGAIN loses no frame and skips none.
  EXPECT_EQ(seq, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(source->lost_by_driver(StreamKind::depth), 0u);
}

TEST_F(Capture, EagainWithoutEndIsAnError) {
  bed::CameraSetup s = fast_camera();
  // EAGAIN on every frame from 2 to 4999, far beyond the limit of 1000 in a row the error names.
  for (std::uint32_t n = 2; n < 5000; ++n) s.depth.eagain_at.insert(n);
  const bed::Nodes nodes = bed::add_camera(s);
  CameraRequest r = fast_request();
  r.want_color = false;
  const auto source = open_camera_streams(r);
  // The frames before 2 still arrive normally.
  const auto first = take(*source, StreamKind::depth, 1);
  const std::string e = error_of([&] {
    // The loop ends only by a throw. If next returns empty instead, error_of gives "(no error)"
    // and both finds fail.
    while (source->next(milliseconds(2000))) {
    }
  });
  EXPECT_NE(e.find(nodes.depth + ": the driver keeps saying a frame is ready and gives none"), std::string::npos) << e;
  EXPECT_NE(e.find("1000 times in a row"), std::string::npos) << e;
}

// --- The bed's faults, checked against its truth.

TEST_F(Capture, FramesLostByTheDriverAreCounted) {
  bed::CameraSetup s = fast_camera();
  s.depth.lost = {3, 7, 8};
  s.color.lost = {0, 5};
  bed::add_camera(s);
  const auto source = open_camera_streams(fast_request());
  const auto frames = take(*source, StreamKind::depth, 9);
  std::vector<std::uint32_t> seq;
  for (const Frame* f : of(frames, StreamKind::depth)) seq.push_back(f->sequence);
  // Depth frames 3, 7 and 8 are missing. Nine frames are seen, so take reads on up to 11.
  EXPECT_EQ(seq, (std::vector<std::uint32_t>{0, 1, 2, 4, 5, 6, 9, 10, 11}));
  EXPECT_EQ(source->lost_by_driver(StreamKind::depth), 3u);
  // Colour frame 0 lost before the first: counted too.
  const auto color = of(frames, StreamKind::color);
  // Seven colour frames run 1, 2, 3, 4, 6, 7, 8, which reaches past colour frame 5.
  ASSERT_GE(color.size(), 7u);
  EXPECT_EQ(color[0]->sequence, 1u);
  // Colour frames 0 and 5 are both counted as lost.
  EXPECT_EQ(source->lost_by_driver(StreamKind::color), 2u);
}

TEST_F(Capture, DamagedFramesAreNotHandedOnAndCountAsLost) {
  bed::CameraSetup s = fast_camera();
  s.depth.damaged = {2, 4, 5};
  bed::add_camera(s);
  CameraRequest r = fast_request();
  r.want_color = false;
  const auto source = open_camera_streams(r);
  const auto frames = take(*source, StreamKind::depth, 5);
  std::vector<std::uint32_t> seq;
  for (const Frame& f : frames) seq.push_back(f.sequence);
  // Damaged frames 2, 4 and 5 are dropped, not delivered.
  EXPECT_EQ(seq, (std::vector<std::uint32_t>{0, 1, 3, 6, 7}));
  // Damaged frames go into the same counter as frames the driver lost.
  EXPECT_EQ(source->lost_by_driver(StreamKind::depth), 3u);
}

TEST_F(Capture, BuffersHeldTooLongLoseFramesAndSaySo) {
  const bed::Nodes nodes = bed::add_camera(fast_camera());
  CameraRequest r = fast_request();
  // With two buffers, holding both leaves the driver nowhere to put new frames.
  r.buffers = 2;
  r.want_color = false;
  const auto source = open_camera_streams(r);
  {
    const auto held = take(*source, StreamKind::depth, 2, true);  // both buffers out
    std::this_thread::sleep_for(milliseconds(100));       // about ten frames due meanwhile
  }
  // The held frames went back when the block above ended.
  const auto later = take(*source, StreamKind::depth, 3);
  // Frames due while both buffers were out are lost. The first seen is at least 5, so at least
  // three were lost.
  EXPECT_GE(later[0].sequence, 5u);
  // Every frame not seen up to the last one seen was counted (two held,
  // three after).
  EXPECT_EQ(source->lost_by_driver(StreamKind::depth), later.back().sequence + 1 - 5);
  // ... and they are the ones the driver lost.
  std::uint64_t truth = 0;
  // The bool adds 1 for each frame the bed lost before the last one seen.
  for (std::uint32_t k : bed::lost_frames(nodes.depth)) truth += k < later.back().sequence;
  EXPECT_EQ(source->lost_by_driver(StreamKind::depth), truth);
}

// Camera-time steps between successive depth frames.
std::vector<std::int64_t> steps(const std::vector<const Frame*>& frames, bool camera) {
  std::vector<std::int64_t> out;
  for (std::size_t i = 1; i < frames.size(); ++i)
    out.push_back(camera ? frames[i]->time_ns - frames[i - 1]->time_ns
                         : frames[i]->arrival_ns - frames[i - 1]->arrival_ns);
  return out;
}

TEST_F(Capture, CameraTimeIgnoresHostJitterAndFollowsDrift) {
  struct Case {
    const char* what;
    int jitter_us;
    double drift_ppm;
    std::int64_t step_ns;  // camera time between frames
  } cases[] = {
      {"jitter", 3000, 0, 10000000},
      {"a clock 0.1 % fast", 0, 1000, 10010000},
  };
  for (const Case& c : cases) {
    bed::reset();
    bed::CameraSetup s = fast_camera();
    s.depth.jitter_us = c.jitter_us;
    s.drift_ppm = c.drift_ppm;
    bed::add_camera(s);
    CameraRequest r = fast_request();
    r.want_color = false;
    const auto source = open_camera_streams(r);
    const auto frames = take(*source, StreamKind::depth, 12);
    // Each step must be within 100 ns of the expected one.
    for (std::int64_t step : steps(of(frames, StreamKind::depth), true)) EXPECT_LE(std::llabs(step - c.step_ns), 100) << c.what;
    if (c.jitter_us) {
      const auto host = steps(of(frames, StreamKind::depth), false);
      // Host steps spread by over 1 ms, so the jitter did reach the host stamps that the camera
      // steps above ignore.
      EXPECT_GT(*std::max_element(host.begin(), host.end()) - *std::min_element(host.begin(), host.end()), 1000000)
          << "host arrival should jitter";
    }
  }
}

TEST_F(Capture, LateColourKeepsItsCameraTime) {
  bed::CameraSetup s = fast_camera();
  s.color.late_us = 25000;  // two and a half frames: colour k comes after depth k+2
  // The host's stamps are 25 ms apart for a pair, the camera's are one.
  for (const bool camera_clock : {true, false}) {
    // `s` is reused, so the bed is reset and the camera re-added for each clock mode.
    bed::reset();
    bed::add_camera(s);
    CameraRequest r = fast_request();
    r.camera_clock = camera_clock;
    const auto source = open_camera_streams(r);
    // The take runs until 6 colour frames are seen. Since colour k comes after depth k+2, depth k
    // is already among the frames.
    const auto frames = take(*source, StreamKind::color, 6);
    std::map<std::uint32_t, std::int64_t> depth_time;
    for (const Frame* f : of(frames, StreamKind::depth)) depth_time[f->sequence] = f->time_ns;
    int pairs = 0;
    for (const Frame* f : of(frames, StreamKind::color)) {
      // Colour frames whose depth partner came before this source's first frame have no entry and
      // are skipped.
      if (!depth_time.count(f->sequence)) continue;
      ++pairs;
      EXPECT_EQ(f->time_ns - depth_time[f->sequence], camera_clock ? 0 : 25000000) << f->sequence;
    }
    // Six colour frames must yield at least 5 pairs.
    EXPECT_GE(pairs, 5);
  }
}

TEST_F(Capture, CameraTimeRunsOnPastTheWrap) {
  bed::CameraSetup s = fast_camera();
  // 48,000,000 / 20 = 2,400,000 ticks, which is 50 ms of the 48 MHz clock before the 32-bit count
  // wraps. At 10 ms a frame, that wrap falls between frames 4 and 5.
  s.clock_start = 0xFFFFFFFFu - 48000000u / 20;  // wraps between frames 4 and 5
  bed::add_camera(s);
  const auto source = open_camera_streams(fast_request());
  const auto frames = take(*source, StreamKind::depth, 10);
  // Steps stay at 10 ms across the wrap, with no jump of a whole 2^32-tick period.
  for (std::int64_t step : steps(of(frames, StreamKind::depth), true)) EXPECT_LE(std::llabs(step - 10000000), 100);
}

TEST_F(Capture, StopWakesAWaitingNext) {
  bed::CameraSetup s = fast_camera();
  // At 1 fps, frame 1 comes a full second after frame 0, which leaves a long wait for stop to
  // interrupt.
  s.depth.modes = {{V4L2_PIX_FMT_Z16, 64, 48, {1}}};
  s.color.modes = {{V4L2_PIX_FMT_YUYV, 64, 48, {1}}};
  bed::add_camera(s);
  CameraRequest r;
  r.depth.fps = 1;
  r.color.fps = 1;
  const auto source = open_camera_streams(r);
  take(*source, StreamKind::depth, 1);  // frame 0 at once; the next a second later
  std::thread stopper([&] {
    std::this_thread::sleep_for(milliseconds(50));
    source->stop();
  });
  const auto begin = std::chrono::steady_clock::now();
  std::optional<Frame> f;
  // Colour frame 0 may also arrive, so frames numbered 0 are skipped until a later frame or an
  // empty result comes.
  do f = source->next(milliseconds(5000));
  while (f && f->sequence == 0);
  stopper.join();
  EXPECT_FALSE(f);
  // This is well under the second the next frame takes, so stop woke the wait, not a frame or the
  // 5 s timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, milliseconds(900));
  EXPECT_FALSE(source->next(milliseconds(1000)));  // at once after stop
}

TEST_F(Capture, FramesGoBackToTheDriverFromAnyThread) {
  bed::add_camera(fast_camera());
  CameraRequest r = fast_request();
  // Only two buffers, so delivery goes on only while released frames keep returning theirs.
  r.buffers = 2;
  const auto source = open_camera_streams(r);
  std::vector<Frame> batch = take(*source, StreamKind::depth, 1, true);
  for (int round = 0; round < 10; ++round) {
    // The batch is moved into the thread and cleared there, which returns its buffers from that
    // thread while the main thread takes the next batch.
    std::thread releaser([moved = std::move(batch)]() mutable { moved.clear(); });
    batch = take(*source, StreamKind::depth, 1, true);
    releaser.join();
  }
  // The test passes if no take reported a 2 s stall over the ten rounds.
  SUCCEED();
}

}  // namespace
}  // namespace dorvak::live
