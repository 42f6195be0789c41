// The pieces of capture that need no node: links in sysfs resolved by
// text, the camera's clock frequency in its descriptors, presentation times
// in metadata buffers and their extension past the 32-bit wrap, and the
// choice of a mode among a node's.
#include "live/capture/camera_clock.h"
#include "live/capture/formats.h"
#include "live/capture/mode_choice.h"
#include "live/capture/sysfs.h"

#include <linux/videodev2.h>

#include <gtest/gtest.h>

#include <cstring>

namespace dorvak::live {
namespace {

// Each case joins a link's text onto the directory holding it without touching the filesystem:
// ".." drops one component, "." and doubled slashes vanish, and an absolute link replaces the
// directory. In the first case two ".." take "/sys/class/video4linux" to "/sys" before the rest is
// appended.
TEST(SysfsLinks, ResolvedByText) {
  struct Case {
    const char* dir;
    const char* link;
    const char* want;
  } cases[] = {
      {"/sys/class/video4linux", "../../devices/pci0000:00/usb1/1-2/1-2:1.1/video4linux/video0",
       "/sys/devices/pci0000:00/usb1/1-2/1-2:1.1/video4linux/video0"},
      {"/sys/devices/x/1-2:1.1/video4linux/video0", "../../../1-2:1.1", "/sys/devices/x/1-2:1.1"},
      {"/sys/a", "/abs/./b//c", "/abs/b/c"},
      {"/", "../../x", "/x"},  // never above the root
  };
  for (const Case& c : cases) EXPECT_EQ(sysfs::join_link(c.dir, c.link), c.want) << c.dir << " + " << c.link;
}

TEST(SysfsDescriptors, ClockFrequencyOfTheVideoControlHeader) {
  const std::vector<std::uint8_t> device = {18, 1, 0, 2, 0xEF, 2, 1, 64, 0x7a, 0x4e, 0xc3, 0x91, 0, 1, 1, 2, 3, 1};
  const std::vector<std::uint8_t> config = {9, 2, 0, 0, 2, 1, 0, 0x80, 250};
  const std::vector<std::uint8_t> control = {9, 4, 0, 0, 1, 0x0E, 0x01, 0, 0};
  // This differs from control only in its third and seventh bytes, and the second expectation
  // below turns on that difference alone.
  const std::vector<std::uint8_t> streaming = {9, 4, 1, 0, 1, 0x0E, 0x02, 0, 0};
  // 48 MHz = 0x02DC6C00
  const std::vector<std::uint8_t> header = {13, 0x24, 0x01, 0x10, 0x01, 13, 0, 0x00, 0x6C, 0xDC, 0x02, 1, 1};
  // Joins the parts in the order given, so each call below builds one blob and only which parts
  // appear, and in what order, varies.
  auto cat = [](std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  EXPECT_EQ(sysfs::uvc_clock_frequency(cat({device, config, control, header})), 48000000u);
  // A class header in a streaming interface is not the control header.
  EXPECT_EQ(sysfs::uvc_clock_frequency(cat({device, config, streaming, header})), 0u);
  // A missing header gives 0, the same answer as a misplaced one.
  EXPECT_EQ(sysfs::uvc_clock_frequency(cat({device, config, control})), 0u);
  // A length running past the end stops the walk rather than reading beyond.
  std::vector<std::uint8_t> cut = cat({device, config, control, header});
  // The full blob is 18 + 9 + 9 + 13 = 49 bytes; dropping 3 leaves only 10 of the header's 13
  // bytes in the buffer.
  cut.resize(cut.size() - 3);
  EXPECT_EQ(sysfs::uvc_clock_frequency(cut), 0u);
}

// Builds one metadata block: a zeroed 12-byte prefix whose bytes 10 and 11 carry the header length
// and the flags. Only when flag bit 0x04 is set does it append the PTS, least significant byte
// first, and six zero bytes, giving 22 bytes in all; 0xA1B2C3D4 is stored as D4 C3 B2 A1.
std::vector<std::uint8_t> meta_block(std::uint8_t flags, std::uint32_t pts) {
  std::vector<std::uint8_t> b(12, 0);
  b[10] = (flags & 0x04) ? 12 : 2;  // header length: 2, + 4 PTS + 6 SCR
  b[11] = flags;
  if (flags & 0x04)
    for (int i = 0; i < 10; ++i) b.push_back(static_cast<std::uint8_t>(i < 4 ? pts >> (8 * i) : 0));
  return b;
}

// The buffer is a 12-byte block without a PTS followed by a 22-byte block with one, 34 bytes in
// all, so the value is found only by stepping over the first block.
TEST(Metadata, PresentationTimeOfTheFirstHeaderThatHasOne) {
  std::vector<std::uint8_t> buf = meta_block(0x80, 0);
  const auto with = meta_block(0x8C, 0xA1B2C3D4);
  buf.insert(buf.end(), with.begin(), with.end());
  EXPECT_EQ(presentation_time(buf.data(), buf.size()), 0xA1B2C3D4u);
  EXPECT_EQ(presentation_time(buf.data(), 12), std::nullopt);  // only the header without
  EXPECT_EQ(presentation_time(buf.data(), buf.size() - 1), std::nullopt);  // the second cut short
}

// The clock keeps state between calls, so the steps must run in this order; each expected value is
// the 64-bit tick count times 1000 ns.
TEST(CameraClockTime, ExtendsPastTheWrapAndKeepsLateFramesEarlier) {
  CameraClock clock(1000000);  // 1 MHz: one tick a microsecond
  struct Step {
    std::uint32_t pts;
    std::int64_t ns;
  } steps[] = {
      {0xFFFFFF00u, 0xFFFFFF00ll * 1000},
      {0x00000010u, 0x100000010ll * 1000},  // wrapped
      {0xFFFFFFF0u, 0xFFFFFFF0ll * 1000},   // a late frame from before the wrap
      {0x00000100u, 0x100000100ll * 1000},
  };
  // 0x10 after 0xFFFFFF00 is taken as a wrap and gains 2^32 ticks. 0xFFFFFFF0 arriving after that
  // is placed just before the wrap, not after a second one, and 0x100 lands after the wrap again.
  for (const Step& s : steps) EXPECT_EQ(clock.to_ns(s.pts), s.ns) << std::hex << s.pts;
}

// A node's modes for the choice.
std::vector<v4l2::NodeMode> offered(std::initializer_list<v4l2::NodeMode> modes) { return modes; }

// A request leaves width, height and rate at 0, and the format empty, to mean any. The cases show
// the default size winning over the preferred format (YUYV 1280x720 over MJPEG 640x480). They also
// show that a rate asked alone picks the one mode offering it.
TEST(ModeChoice, RequestsAndDefaults) {
  const auto depth_node = offered({{V4L2_PIX_FMT_Y16, 640, 480, {30}},
                                   {V4L2_PIX_FMT_Z16, 1280, 720, {15}},
                                   {V4L2_PIX_FMT_Z16, 640, 480, {60, 30}}});
  const auto color_node = offered({{V4L2_PIX_FMT_YUYV, 1280, 720, {30, 10}}, {V4L2_PIX_FMT_MJPEG, 1280, 720, {30}}});
  const auto color_node_small_mjpeg =
      offered({{V4L2_PIX_FMT_MJPEG, 640, 480, {30}}, {V4L2_PIX_FMT_YUYV, 1280, 720, {30}}});
  struct Case {
    const char* what;
    const std::vector<v4l2::NodeMode>* node;
    StreamKind kind;
    StreamMode request;
    ChosenMode want;
  } cases[] = {
      {"depth default prefers Z16", &depth_node, StreamKind::depth, {}, {PixelFormat::z16, V4L2_PIX_FMT_Z16, 640, 480, 30}},
      {"Y16 asked", &depth_node, StreamKind::depth, {0, 0, 0, PixelFormat::y16}, {PixelFormat::y16, V4L2_PIX_FMT_Y16, 640, 480, 30}},
      {"colour default size in a format not preferred", &color_node_small_mjpeg, StreamKind::color, {},
       {PixelFormat::yuyv, V4L2_PIX_FMT_YUYV, 1280, 720, 30}},
      {"size and rate asked", &depth_node, StreamKind::depth, {1280, 720, 15, {}}, {PixelFormat::z16, V4L2_PIX_FMT_Z16, 1280, 720, 15}},
      {"rate alone asked", &depth_node, StreamKind::depth, {0, 0, 60, {}}, {PixelFormat::z16, V4L2_PIX_FMT_Z16, 640, 480, 60}},
      {"colour default prefers MJPEG", &color_node, StreamKind::color, {}, {PixelFormat::mjpeg, V4L2_PIX_FMT_MJPEG, 1280, 720, 30}},
      {"YUYV asked", &color_node, StreamKind::color, {1280, 720, 10, PixelFormat::yuyv}, {PixelFormat::yuyv, V4L2_PIX_FMT_YUYV, 1280, 720, 10}},
  };
  for (const Case& c : cases) {
    const ChosenMode m = choose_mode(*c.node, c.kind, c.request, "/dev/video9");
    EXPECT_EQ(m.format, c.want.format) << c.what;
    EXPECT_EQ(m.fourcc, c.want.fourcc) << c.what;
    EXPECT_EQ(m.width, c.want.width) << c.what;
    EXPECT_EQ(m.height, c.want.height) << c.what;
    EXPECT_EQ(m.fps, c.want.fps) << c.what;
  }
}

// Neither offered size is the default, so the first mode is taken. Its rate list holds the default
// 30, which wins over 90 even though 90 is listed first. Asking only for width 424 picks the
// 424x240 mode and its only rate.
TEST(ModeChoice, DefaultTheNodeLacksGivesWayToItsFirstMode) {
  const auto node = offered({{V4L2_PIX_FMT_Z16, 848, 480, {90, 30}}, {V4L2_PIX_FMT_Z16, 424, 240, {90}}});
  const ChosenMode m = choose_mode(node, StreamKind::depth, {}, "/dev/video0");
  EXPECT_EQ(m.width, 848);
  EXPECT_EQ(m.fps, 30);  // the default rate, which it has
  const ChosenMode small = choose_mode(node, StreamKind::depth, {424, 0, 0, {}}, "/dev/video0");
  EXPECT_EQ(small.fps, 90);  // its only rate
}

// Each refusal must throw LiveError whose text holds every listed fragment: the node path, what
// was asked (0 shown as "any"), and the modes on offer with their rates joined by "/". A call that
// returns is recorded as a failure.
TEST(ModeChoice, RefusalsNameTheNodeAndWhatItOffers) {
  const auto depth_node = offered({{V4L2_PIX_FMT_Z16, 640, 480, {30, 15}}});
  const auto grey_node = offered({{V4L2_PIX_FMT_GREY, 640, 480, {30}}});
  struct Case {
    const char* what;
    const std::vector<v4l2::NodeMode>* node;
    StreamKind kind;
    StreamMode request;
    std::vector<const char*> said;
  } cases[] = {
      {"size it lacks", &depth_node, StreamKind::depth, {1280, 720, 30, {}},
       {"/dev/video4", "no mode 1280x720 at 30 fps", "Z16 640x480 at 30/15 fps"}},
      {"rate it lacks", &depth_node, StreamKind::depth, {0, 0, 60, {}}, {"no mode anyxany at 60 fps"}},
      {"format it lacks", &depth_node, StreamKind::depth, {0, 0, 0, PixelFormat::y16},
       {"offers no Y16 depth format", "Z16 640x480"}},
      {"no depth format at all", &grey_node, StreamKind::depth, {},
       {"offers no depth format the live path takes (Z16, Y16)", "GREY 640x480 at 30 fps"}},
      {"colour format for depth", &depth_node, StreamKind::depth, {0, 0, 0, PixelFormat::yuyv},
       {"YUYV is not a depth format", "Z16, Y16"}},
  };
  for (const Case& c : cases) {
    try {
      choose_mode(*c.node, c.kind, c.request, "/dev/video4");
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const LiveError& e) {
      for (const char* s : c.said) EXPECT_NE(std::strstr(e.what(), s), nullptr) << c.what << ": " << e.what();
    }
  }
}

// Each listed format must map to its own table row and survive the round trip through its name;
// "mjpg" is also accepted, while "NV12" maps to nothing.
TEST(Formats, EveryPixelFormatHasItsRowAndItsName) {
  for (PixelFormat f : {PixelFormat::z16, PixelFormat::y16, PixelFormat::yuyv, PixelFormat::mjpeg, PixelFormat::rgb24}) {
    EXPECT_EQ(formats::info(f).format, f);
    EXPECT_EQ(pixel_format_named(pixel_format_name(f)), f);
  }
  EXPECT_EQ(pixel_format_named("mjpg"), PixelFormat::mjpeg);
  EXPECT_EQ(pixel_format_named("NV12"), std::nullopt);
}

}  // namespace
}  // namespace dorvak::live
