// QuilmRegistration: colour on the depth grid, point clouds in memory,
// single points and PLY files, against the scalar reference bit for bit.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "quilm_registration.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// Keeps the calibration beside the registration, because the reference functions need the very
// record the registration was loaded with.
struct Loaded {
  SW_QUILM calibration;
  std::unique_ptr<QuilmRegistration> reg;
};

// A registration with a random calibration and the settings of a case.
Loaded MakeRegistration(std::mt19937& rng, const qt::Scene& s, bool distortion,
                        const qt::SettingsCase& set) {
  Loaded l{qt::RandomCalibration(rng, s.dw, s.dh, s.cw, s.ch), std::make_unique<QuilmRegistration>()};
  // The load dumps the record to stdout; capturing it keeps the test output quiet.
  qt::CaptureStdoutOf([&] { l.reg->LoadParameters(&l.calibration); });
  l.reg->EnableDistortion(distortion);
  l.reg->SetDepthUnit(set.unit);
  l.reg->SetDepthRange(set.lo, set.hi);
  return l;
}

// Gives the reference the same path, unit and limits as the registration, so both filter and place
// points alike.
ref::Settings RefSettings(bool distortion, const qt::SettingsCase& set) {
  ref::Settings rs;
  rs.distortion = distortion;
  rs.unit = set.unit;
  rs.min_mm = set.lo;
  rs.max_mm = set.hi;
  return rs;
}

// Every byte is random, so a wrong pixel or channel shows up as a mismatch; the size is computed
// in size_t.
std::vector<std::uint8_t> RandomColor(std::mt19937& rng, int w, int h, int channels) {
  std::vector<std::uint8_t> c(std::size_t(w) * std::size_t(h) * std::size_t(channels));
  for (auto& b : c) b = std::uint8_t(rng());
  return c;
}

// ---------------------------------------------------------------------------
// Colour on the depth grid.

struct GridCase {
  bool distortion;
  int channels;
  qt::Scene scene;
};
// Parameter name for gtest: path, channel count, then the scene sizes.
void PrintTo(const GridCase& c, std::ostream* os) {
  *os << (c.distortion ? "distorted_" : "linear_") << c.channels << "ch_";
  qt::PrintTo(c.scene, os);
}

class ColorOnDepthGrid : public testing::TestWithParam<GridCase> {};

// Every settings case, on one thread and on several: each depth pixel is
// written by its own thread, so the result never depends on the schedule.
TEST_P(ColorOnDepthGrid, EqualsTheReferenceBitForBit) {
  const GridCase g = GetParam();
  const qt::Scene& s = g.scene;
  // A fixed seed, so a failing round can be repeated exactly.
  std::mt19937 rng(1701);
  for (int round = 0; round < 6; ++round) {
    // Rounds 0 to 5 go through the first three settings cases twice, each time with a new
    // calibration and scene.
    const qt::SettingsCase& set = qt::kSettings[round % 3];
    Loaded l = MakeRegistration(rng, s, g.distortion, set);
    const auto depth = qt::RandomScene(rng, s.dw, s.dh);
    const auto color = RandomColor(rng, s.cw, s.ch, g.channels);
    // The reference table must match the path, since the distorted and linear placements differ.
    const auto table = g.distortion ? ref::DistortedTable(l.calibration, s.dw, s.dh)
                                    : ref::LinearTable(l.calibration, s.dw, s.dh);
    const auto expected = ref::ColorOnDepth(l.calibration, RefSettings(g.distortion, set), table,
                                            {depth.data(), s.dw, s.dh, s.cw, s.ch}, color.data(),
                                            g.channels);
    for (int threads : {1, 2, 3}) {
      // Filled with 0xA5 each time, so a pixel with no point must be written as 0 rather than left
      // alone.
      std::vector<std::uint8_t> out(expected.size(), 0xA5);  // stale bytes must be cleared
      // The thread count applies only to this call and is restored before the checks, so an ASSERT
      // failure does not leave it set.
      const int saved = omp_get_max_threads();
      omp_set_num_threads(threads);
      const int result = l.reg->ColorOnDepth(depth.data(), s.dw, s.dh, color.data(), s.cw, s.ch,
                                             g.channels, out.data());
      omp_set_num_threads(saved);
      ASSERT_EQ(result, 0);
      // One, two and three threads must all give the reference's bytes.
      ASSERT_EQ(out, expected) << "round " << round << ", " << threads << " threads";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, ColorOnDepthGrid,
    testing::Values(GridCase{false, 3, {64, 48, 64, 48}}, GridCase{true, 3, {64, 48, 64, 48}},
                    GridCase{false, 4, {64, 48, 128, 72}}, GridCase{true, 4, {64, 48, 128, 72}},
                    GridCase{false, 3, {37, 23, 50, 31}}, GridCase{true, 4, {37, 23, 50, 31}}));

// Where the pass keeps a point, colour-on-depth takes exactly that colour
// pixel: with identical cameras and no rotation, pixel (u, v) takes (u, v),
// except the last row and column, which the pass never reaches.
TEST(ColorOnDepth, IdentityCamerasTakeTheSamePixel) {
  const int w = 9, h = 5;
  const SW_QUILM c = qt::IdentityCalibration(100.0f, 4.0f, 2.0f);
  QuilmRegistration reg;
  qt::CaptureStdoutOf([&] { reg.LoadParameters(&c); });
  std::vector<std::uint16_t> depth(w * h, 1000);
  // Pixel (3, 0) has no depth, so its colour must be black.
  depth[3] = 0;  // no depth: black
  std::vector<std::uint8_t> color(w * h * 3);
  // The 9 x 5 x 3 = 135 bytes get values 1 to 135: all distinct and non-zero, so a wrong pixel or
  // channel differs and no kept colour looks like black.
  for (std::size_t i = 0; i < color.size(); ++i) color[i] = std::uint8_t(i + 1);
  // 0xFF marks bytes the call did not write.
  std::vector<std::uint8_t> out(color.size(), 0xFF);
  ASSERT_EQ(reg.ColorOnDepth(depth.data(), w, h, color.data(), w, h, 3, out.data()), 0);
  for (int v = 0; v < h; ++v) {
    for (int u = 0; u < w; ++u) {
      const std::size_t i = std::size_t(v * w + u);
      // Kept only with a depth and outside the last row and column: on the 9 x 5 image, u up to 7
      // and v up to 3.
      const bool kept = depth[i] != 0 && u < w - 1 && v < h - 1;
      for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(out[3 * i + k], kept ? color[3 * i + k] : 0) << u << "," << v;
      }
    }
  }
}

// A colour image one pixel wide or high receives no point: every depth pixel
// is black (and nothing is read beyond the tiny image).
TEST(ColorOnDepth, ColourImageOfOnePixelRowOrColumnGivesBlack) {
  const SW_QUILM c = qt::IdentityCalibration(100.0f, 4.0f, 2.0f);
  QuilmRegistration reg;
  qt::CaptureStdoutOf([&] { reg.LoadParameters(&c); });
  const std::vector<std::uint16_t> depth(9 * 5, 1000);
  // Colour images of 1 x 5, 9 x 1 and 1 x 1 pixels, against a 9 x 5 depth image.
  for (const auto& size : {std::pair<int, int>{1, 5}, {9, 1}, {1, 1}}) {
    const std::vector<std::uint8_t> color(std::size_t(size.first * size.second) * 3, 200);
    // Starts at 0xA5 and must end all zero: the whole output is cleared even when no point lands.
    std::vector<std::uint8_t> out(depth.size() * 3, 0xA5);
    ASSERT_EQ(reg.ColorOnDepth(depth.data(), 9, 5, color.data(), size.first, size.second, 3, out.data()), 0);
    EXPECT_EQ(out, std::vector<std::uint8_t>(out.size(), 0));
  }
}

// Each case breaks one precondition of ColorOnDepth; message is a part of the text expected on
// stderr.
struct RefusalCase {
  const char* name;
  bool load;
  int channels;
  bool null_color;
  int depth_width;
  const char* message;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class ColorOnDepthRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(ColorOnDepthRefusal, LeavesTheOutputAndSaysWhy) {
  const RefusalCase r = GetParam();
  const SW_QUILM c = qt::IdentityCalibration(100.0f, 4.0f, 2.0f);
  QuilmRegistration reg;
  if (r.load) qt::CaptureStdoutOf([&] { reg.LoadParameters(&c); });
  std::vector<std::uint16_t> depth(16 * 8, 1000);
  std::vector<std::uint8_t> color(16 * 8 * 4, 7), out(16 * 8 * 4, 0xA5);
  int result = 0;
  const std::string err = qt::CaptureStderrOf([&] {
    // depth_width may be negative; the colour image stays 16 x 8.
    result = reg.ColorOnDepth(depth.data(), r.depth_width, 8, r.null_color ? nullptr : color.data(),
                              16, 8, r.channels, out.data());
  });
  EXPECT_EQ(result, -1);
  // Only a substring is required, so other text may surround the reason.
  EXPECT_NE(err.find(r.message), std::string::npos) << err;
  // A refused call leaves every byte at 0xA5, unlike a successful one, which clears the output.
  EXPECT_EQ(out, std::vector<std::uint8_t>(out.size(), 0xA5));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ColorOnDepthRefusal,
    testing::Values(
        RefusalCase{"not_loaded", false, 3, false, 16, "Make sure LoadParameters() success before ColorOnDepth!"},
        RefusalCase{"two_channels", true, 2, false, 16, "2 channels, expected 3 or 4"},
        RefusalCase{"null_colour", true, 3, true, 16, "an image is NULL"},
        RefusalCase{"negative_width", true, 3, false, -16, "negative image size"}));

// ---------------------------------------------------------------------------
// Point clouds.

class CloudInMemory : public testing::TestWithParam<bool> {};

// The cloud in memory holds what DumpColoredPCL writes: written as ASCII
// PLY it is the same file byte for byte; its values are the reference's.
TEST_P(CloudInMemory, IsWhatTheExportWrites) {
  const bool distortion = GetParam();
  const qt::Scene s{40, 30, 48, 36};
  std::mt19937 rng(77);
  for (const qt::SettingsCase& set : qt::kSettings) {
    Loaded l = MakeRegistration(rng, s, distortion, set);
    // PointCloud takes a depth image already on the colour grid, so it is sized cw x ch.
    const auto depth = qt::RandomScene(rng, s.cw, s.ch);  // on the colour grid
    const auto color = RandomColor(rng, s.cw, s.ch, 3);
    QuilmPointCloud cloud;
    ASSERT_EQ(l.reg->PointCloud(depth.data(), color.data(), s.cw, s.ch, 3, cloud), 0);

    const ref::Settings rs = RefSettings(distortion, set);
    // The limits are turned into depth units as the registration does; a pixel is left out when it
    // is 0 or outside [lo, hi].
    const int lo = ref::LimitInUnits(set.lo, set.unit), hi = ref::LimitInUnits(set.hi, set.unit);
    // k walks the kept pixels in raster order; the cloud must list them in that order, with no
    // gaps and no extras.
    std::size_t k = 0;
    for (int v = 0; v < s.ch; ++v) {
      for (int u = 0; u < s.cw; ++u) {
        const std::size_t i = std::size_t(v * s.cw + u);
        if (depth[i] == 0 || depth[i] < lo || depth[i] > hi) continue;
        ASSERT_LT(k, cloud.size());
        float expected[3];
        ref::CloudVertex(l.calibration, rs, u, v, depth[i], expected);
        // memcmp compares bits, so even a different sign of zero fails.
        ASSERT_EQ(std::memcmp(expected, &cloud.xyz[3 * k], sizeof expected), 0) << u << "," << v;
        ASSERT_EQ(std::memcmp(&color[3 * i], &cloud.rgb[3 * k], 3), 0);
        ++k;
      }
    }
    EXPECT_EQ(k, cloud.size());

    // The same frame goes through DumpColoredPCL and through WritePly of the in-memory cloud; both
    // files must match byte for byte.
    qt::TempFile dumped("dump"), written("written");
    int result = 0;
    qt::CaptureStderrOf([&] {
      result = l.reg->Engine().DumpColoredPCL(depth.data(), color.data(), s.cw, s.ch, dumped.c_str());
    });
    ASSERT_EQ(result, 0);
    ASSERT_TRUE(QuilmRegistration::WritePly(written.c_str(), cloud, QuilmPlyFormat::kAscii));
    EXPECT_EQ(written.Read(), dumped.Read());
  }
}

// Names the two instances after the path instead of 0 and 1.
INSTANTIATE_TEST_SUITE_P(Paths, CloudInMemory, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) {
                           return i.param ? "distorted" : "linear";
                         });

// A 2 x 1 image: the first pixel has depth 0 and is skipped, the second gives one point with
// colour 5, 6, 7, alpha 8 dropped, and identity cameras make Z the depth, 500.
TEST(CloudInMemory, FourChannelColourKeepsRedGreenBlue) {
  const SW_QUILM c = qt::IdentityCalibration(100.0f, 1.0f, 1.0f);
  QuilmRegistration reg;
  qt::CaptureStdoutOf([&] { reg.LoadParameters(&c); });
  const std::uint16_t depth[2] = {0, 500};
  const std::uint8_t rgba[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  QuilmPointCloud cloud;
  ASSERT_EQ(reg.PointCloud(depth, rgba, 2, 1, 4, cloud), 0);
  ASSERT_EQ(cloud.size(), 1u);
  EXPECT_EQ(cloud.rgb, (std::vector<std::uint8_t>{5, 6, 7}));
  EXPECT_EQ(cloud.xyz[2], 500.0f);
}

// ---------------------------------------------------------------------------
// PLY files.

// Binary PLY: the ASCII header with the binary format line, then 15 bytes
// per vertex, little-endian floats.
TEST(PlyFile, BinaryHoldsTheSameValuesBitForBit) {
  // The largest float, a negative zero and a tiny value: any rounding or text conversion would
  // change their bits.
  const float xyz[6] = {1.5f, -2.25f, 1000.0f, 3.4028235e38f, -0.0f, 1e-30f};
  const std::uint8_t rgb[6] = {255, 0, 17, 1, 2, 3};
  qt::TempFile file("binary");
  ASSERT_TRUE(QuilmRegistration::WritePly(file.c_str(), xyz, rgb, 2, QuilmPlyFormat::kBinaryLittleEndian));
  const std::string text = file.Read();
  const std::string header =
      "ply\nformat binary_little_endian 1.0\nelement vertex 2\nproperty float x\n"
      "property float y\nproperty float z\nproperty uchar red\nproperty uchar green\n"
      "property uchar blue\nend_header\n";
  ASSERT_EQ(text.substr(0, header.size()), header);
  // Each vertex is three 4-byte floats and three bytes of colour, 15 bytes, so two vertices add 30
  // bytes after the header.
  ASSERT_EQ(text.size(), header.size() + 2 * 15);
  for (int v = 0; v < 2; ++v) {
    const unsigned char* rec = reinterpret_cast<const unsigned char*>(text.data()) + header.size() + 15 * v;
    for (int a = 0; a < 3; ++a) {
      std::uint32_t bits = 0;
      // The float is assembled from little-endian bytes by hand, so the check holds on a host of
      // either byte order.
      for (int b = 0; b < 4; ++b) bits |= std::uint32_t(rec[4 * a + b]) << (8 * b);
      float f;
      std::memcpy(&f, &bits, 4);
      // memcmp rather than EXPECT_EQ, which would take -0.0 and 0.0 as equal.
      EXPECT_EQ(std::memcmp(&f, &xyz[3 * v + a], 4), 0);
    }
    EXPECT_EQ(std::memcmp(rec + 12, &rgb[3 * v], 3), 0);
  }
}

// A scratch folder with one previous file in it.
class PlyTarget : public testing::Test {
 protected:
  void SetUp() override {
    // The process id in the folder name keeps test processes running at once from sharing a
    // folder.
    dir_ = fs::path(testing::TempDir()) / ("quilm_ply_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    previous_ = (dir_ / "previous.ply").string();
    std::ofstream(previous_) << "old contents";
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Sorted, since directory_iterator gives no fixed order.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  fs::path dir_;
  std::string previous_;
  const float xyz_[3] = {1, 2, 3};
  const std::uint8_t rgb_[3] = {4, 5, 6};
};

// As every output of the project: a link is followed and stays a link, a
// FIFO gets the bytes in place, a folder is refused.
TEST_F(PlyTarget, FollowsLinksWritesFifosInPlaceAndRefusesFolders) {
  const fs::path link = dir_ / "link.ply", fifo = dir_ / "fifo.ply", folder = dir_ / "folder.ply";
  // The link points at previous.ply, so writing through it must change that file.
  fs::create_symlink(previous_, link);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(folder);
  const std::string vertex = "1.000000 2.000000 3.000000 4 5 6\n";

  ASSERT_TRUE(QuilmRegistration::WritePly(link.c_str(), xyz_, rgb_, 1, QuilmPlyFormat::kAscii));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_NE(qt::TempFile::ReadPath(previous_).find(vertex), std::string::npos);

  std::string through_pipe;
  // Opening a FIFO for writing blocks until a reader opens it, so the reader runs on its own
  // thread before the write.
  std::thread reader([&] { through_pipe = qt::TempFile::ReadPath(fifo.string()); });
  EXPECT_TRUE(QuilmRegistration::WritePly(fifo.c_str(), xyz_, rgb_, 1, QuilmPlyFormat::kAscii));
  reader.join();
  // The bytes through the pipe equal the file written through the link, as both hold the same
  // single vertex.
  EXPECT_EQ(through_pipe, qt::TempFile::ReadPath(previous_));
  EXPECT_TRUE(fs::is_fifo(fifo));

  std::string reason;
  EXPECT_FALSE(QuilmRegistration::WritePly(folder.c_str(), xyz_, rgb_, 1, QuilmPlyFormat::kAscii, &reason));
  EXPECT_EQ(reason, "Write file \"" + folder.string() + "\" failed: it is a directory");
  // Only the four names made here remain: no temporary file is left beside any target.
  EXPECT_EQ(Names(), (std::vector<std::string>{"fifo.ply", "folder.ply", "link.ply", "previous.ply"}));
}

TEST_F(PlyTarget, ReplacesARegularFileWhole) {
  // Writing to an existing regular file replaces it; no other file appears in the folder.
  ASSERT_TRUE(QuilmRegistration::WritePly(previous_.c_str(), xyz_, rgb_, 1, QuilmPlyFormat::kAscii));
  EXPECT_NE(qt::TempFile::ReadPath(previous_).find("1.000000 2.000000 3.000000 4 5 6\n"), std::string::npos);
  EXPECT_EQ(Names(), std::vector<std::string>{"previous.ply"});
}

// A write that fails half-way (here: the file size limit) leaves the
// previous file as it was and no partial file beside it.
TEST_F(PlyTarget, FailureLeavesThePreviousFileAndNoPartialFile) {
  // 100000 vertices in binary take about 1.5 MB, far above the 4096-byte file size limit set
  // below.
  const std::size_t n = 100000;
  std::vector<float> xyz(3 * n, 1.0f);
  std::vector<std::uint8_t> rgb(3 * n, 9);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Exceeding RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process; ignoring it
  // makes the write fail with EFBIG instead.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string reason;
  const bool written = QuilmRegistration::WritePly(previous_.c_str(), xyz.data(), rgb.data(), n,
                                     QuilmPlyFormat::kBinaryLittleEndian, &reason);
  // Limit and handler are restored right after the call, before any check, so later tests can
  // write freely.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(written);
  EXPECT_NE(reason.find(previous_), std::string::npos) << reason;
  EXPECT_NE(reason.find(std::strerror(EFBIG)), std::string::npos) << reason;
  // The failed write must not have touched the previous contents.
  EXPECT_EQ(qt::TempFile::ReadPath(previous_), "old contents");
  EXPECT_EQ(Names(), std::vector<std::string>{"previous.ply"});
}

TEST_F(PlyTarget, MissingFolderIsNamedWithTheReason) {
  // The folder missing lies between dir_ and the file, so the open fails with ENOENT.
  const std::string path = (dir_ / "missing" / "cloud.ply").string();
  std::string reason;
  EXPECT_FALSE(QuilmRegistration::WritePly(path.c_str(), xyz_, rgb_, 1, QuilmPlyFormat::kBinaryLittleEndian, &reason));
  EXPECT_NE(reason.find(path), std::string::npos);
  EXPECT_NE(reason.find(std::strerror(ENOENT)), std::string::npos) << reason;
}

// ---------------------------------------------------------------------------
// Single points.

class SinglePoints : public testing::TestWithParam<bool> {};

// The same bits, or both not a number (where the lens iteration diverges,
// the sign of the NaN is not meaningful).
bool Same(float a, float b) {
  // Two NaNs count as equal whatever their bits; otherwise the floats must match bit for bit, so
  // 0.0 and -0.0 differ.
  return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

// Pixel centres and points between them, scalar and batch forms, against the
// reference; at whole pixels the rounded colour pixel is where the pass puts
// the point.
TEST_P(SinglePoints, EqualTheReferenceAndThePass) {
  const bool distortion = GetParam();
  // The colour image is larger than the depth image, so projections spread beyond the depth grid.
  const qt::Scene s{48, 36, 64, 48};
  std::mt19937 rng(5);
  for (const qt::SettingsCase& set : qt::kSettings) {
    Loaded l = MakeRegistration(rng, s, distortion, set);
    const ref::Settings rs = RefSettings(distortion, set);
    std::vector<float> u, v, d;
    std::uniform_real_distribution<float> frac(0.0f, 1.0f);
    for (int i = 0; i < 300; ++i) {
      // Even indices are whole pixels and odd ones lie between pixels; the placement check below
      // steps by 2 over the whole ones.
      const bool whole = i % 2 == 0;
      u.push_back(float(rng() % unsigned(s.dw)) + (whole ? 0.0f : frac(rng)));
      v.push_back(float(rng() % unsigned(s.dh)) + (whole ? 0.0f : frac(rng)));
      // Depths from 300 to 4299.
      d.push_back(float(300 + rng() % 4000));
    }
    std::vector<float> uc(u.size()), vc(u.size()), xyz(3 * u.size());
    // The batch forms run first; the scalar forms of each point must then give the batch's bits.
    ASSERT_TRUE(l.reg->ProjectToColor(u.data(), v.data(), d.data(), u.size(), uc.data(), vc.data()));
    ASSERT_TRUE(l.reg->ProjectToPoint(u.data(), v.data(), d.data(), u.size(), xyz.data()));
    for (std::size_t i = 0; i < u.size(); ++i) {
      float eu, ev, ep[3], su, sv, sp[3];
      ref::ProjectToColor(l.calibration, rs, u[i], v[i], d[i], eu, ev);
      ref::ProjectToPoint(l.calibration, rs, u[i], v[i], d[i], ep);
      ASSERT_TRUE(Same(eu, uc[i])) << i << ": " << eu << " " << uc[i];
      ASSERT_TRUE(Same(ev, vc[i])) << i << ": " << ev << " " << vc[i];
      for (int a = 0; a < 3; ++a) ASSERT_TRUE(Same(ep[a], xyz[3 * i + a])) << i;
      ASSERT_TRUE(l.reg->ProjectToColor(u[i], v[i], d[i], su, sv));
      ASSERT_TRUE(l.reg->ProjectToPoint(u[i], v[i], d[i], sp[0], sp[1], sp[2]));
      ASSERT_TRUE(Same(su, uc[i]) && Same(sv, vc[i]));
      for (int a = 0; a < 3; ++a) ASSERT_TRUE(Same(sp[a], xyz[3 * i + a]));
    }
    // Whole pixels: the rounded projection is the pass's placement.
    const auto table = distortion ? ref::DistortedTable(l.calibration, s.dw, s.dh)
                                  : ref::LinearTable(l.calibration, s.dw, s.dh);
    // A depth image with one point at a time, so the reference pass places exactly that point.
    std::vector<std::uint16_t> one(std::size_t(s.dw) * std::size_t(s.dh), 0);
    for (std::size_t i = 0; i < u.size(); i += 2) {
      // u[i] and v[i] are whole here, so the casts give the pixel itself.
      const std::size_t pixel = std::size_t(v[i]) * std::size_t(s.dw) + std::size_t(u[i]);
      one[pixel] = std::uint16_t(d[i]);
      ref::Placed placed;
      // Compared only where the pass keeps the point; an out-of-range or filtered point is not
      // placed.
      if (ref::Place(l.calibration, rs, table, one.data(), pixel, s.cw, s.ch, placed)) {
        EXPECT_EQ(std::lround(uc[i]), placed.uc);
        EXPECT_EQ(std::lround(vc[i]), placed.vc);
      }
      // Cleared again, so the next point is placed on its own.
      one[pixel] = 0;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, SinglePoints, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) {
                           return i.param ? "distorted" : "linear";
                         });

TEST(SinglePoints, PointOnTheColourCamerasPlaneHasNoPixel) {
  // Identity cameras, so Z is the depth itself.
  const SW_QUILM c = qt::IdentityCalibration(100.0f, 4.0f, 2.0f);
  QuilmRegistration reg;
  float uc = 0, vc = 0;
  // Before a load the call refuses and returns false.
  EXPECT_FALSE(reg.ProjectToColor(1, 1, 1000, uc, vc));  // not loaded
  qt::CaptureStdoutOf([&] { reg.LoadParameters(&c); });
  // A depth of 0 puts the point on the colour camera's plane: the call succeeds but both
  // coordinates are NaN.
  ASSERT_TRUE(reg.ProjectToColor(1, 1, 0, uc, vc));
  EXPECT_TRUE(std::isnan(uc) && std::isnan(vc));
  // With identity cameras, pixel (1, 1) at depth 1000 lands on colour pixel (1, 1).
  ASSERT_TRUE(reg.ProjectToColor(1, 1, 1000, uc, vc));
  EXPECT_EQ(uc, 1.0f);
  EXPECT_EQ(vc, 1.0f);
}

// ---------------------------------------------------------------------------
// Registration with resolutions prepared on first use.

TEST(PreparedOnFirstUse, FollowsEveryNewCalibration) {
  // Register is called without preparing the resolution; after the second load it must not reuse
  // tables built for the first calibration.
  const qt::Scene s{40, 30, 48, 36};
  std::mt19937 rng(9);
  const SW_QUILM first = qt::RandomCalibration(rng, s.dw, s.dh, s.cw, s.ch);
  const SW_QUILM second = qt::RandomCalibration(rng, s.dw, s.dh, s.cw, s.ch);
  const auto depth = qt::RandomScene(rng, s.dw, s.dh);
  QuilmRegistration reg;
  std::vector<std::uint16_t> out(std::size_t(s.cw) * std::size_t(s.ch));
  for (const SW_QUILM* c : {&first, &second}) {
    qt::CaptureStdoutOf([&] { reg.LoadParameters(c); });
    int result = -1;
    qt::CaptureStderrOf([&] { result = reg.Register(depth.data(), s.dw, s.dh, out.data(), s.cw, s.ch); });
    ASSERT_EQ(result, 0);
    auto engine = qt::LoadedEngine(*c, s.dw, s.dh);
    // A fresh engine loaded with the same calibration gives the expected frame, on as many threads
    // as Register uses by default.
    EXPECT_EQ(out, qt::RunFrame(*engine, depth, s.dw, s.dh, s.cw, s.ch, omp_get_max_threads()));
  }
}

TEST(PreparedOnFirstUse, ParameterFileReadsIntoARecord) {
  qt::TempFile file("params");
  file.Write("depth\n500 0 320\n0 510 240\n0 0 1\ncolor\n600 0 330\n0 610 250\n0 0 1\nrot\n"
             "1 0 0\n0 1 0\n0 0 1\ntrans\n-25 0 1\ndepth k\n0.1 0.01 0 0 0\ncolor k\n0 0 0 0.001 0\n");
  SW_QUILM record{};
  std::string reason;
  ASSERT_TRUE(QuilmRegistration::ReadParameterFile(file.c_str(), record, reason)) << reason;
  EXPECT_EQ(record.d_intr_p[0], 500.0f);
  EXPECT_EQ(record.d_intr_p[3], 240.0f);
  EXPECT_EQ(record.c_intr_p[1], 610.0f);
  EXPECT_EQ(record.quilm_t[0], -25.0f);
  EXPECT_EQ(record.d_k[1], 0.01f);
  EXPECT_EQ(record.c_k[3], 0.001f);

  // Same file with a depth focal length of 0: refused with that reason.
  file.Write("depth\n0 0 320\n0 510 240\n0 0 1\ncolor\n600 0 330\n0 610 250\n0 0 1\nrot\n"
             "1 0 0\n0 1 0\n0 0 1\ntrans\n-25 0 1\ndepth k\n0 0 0 0 0\ncolor k\n0 0 0 0 0\n");
  EXPECT_FALSE(QuilmRegistration::ReadParameterFile(file.c_str(), record, reason));
  EXPECT_EQ(reason, "Invalid Parameters: Too small depth focal length");
  // A refused file leaves the record as the previous read filled it.
  EXPECT_EQ(record.d_intr_p[0], 500.0f);  // untouched
  // A missing file is refused and the reason names its path.
  EXPECT_FALSE(QuilmRegistration::ReadParameterFile("/nonexistent/params.txt", record, reason));
  EXPECT_NE(reason.find("/nonexistent/params.txt"), std::string::npos);
}


// One registration fed more depth sizes than it keeps: the tables of the
// sizes used last stay, the others are released, and a size used again is
// prepared again and registered as before.
TEST(PreparedOnFirstUse, KeepsTheTablesOfTheSizesUsedLast) {
  std::mt19937 rng(31);
  const SW_QUILM c = qt::RandomCalibration(rng, 40, 30, 48, 36);
  QuilmRegistration reg;
  qt::CaptureStdoutOf([&] { reg.LoadParameters(&c); });
  // kKeptDepthResolutions plus six sizes, so at least six get released on the way.
  const std::size_t kept = QuilmRegistration::kKeptDepthResolutions;
  const int sizes = int(kept) + 6;
  std::vector<std::vector<std::uint16_t>> firsts;
  const auto frame_of = [&](int k) {
    // Size k is (20 + k) x (15 + k), so every k gives a different depth size.
    const int w = 20 + k, h = 15 + k;
    const auto depth = qt::RandomScene(rng, w, h);
    std::vector<std::uint16_t> out(48 * 36);
    int result = -1;
    qt::CaptureStderrOf([&] { result = reg.Register(depth.data(), w, h, out.data(), 48, 36); });
    EXPECT_EQ(result, 0);
    return std::make_pair(depth, out);
  };
  std::vector<std::vector<std::uint16_t>> depths;
  for (int k = 0; k < sizes; ++k) {
    auto [depth, out] = frame_of(k);
    depths.push_back(depth);
    firsts.push_back(out);
    // At no time may more than kept sizes hold tables.
    EXPECT_LE(reg.Engine().PreparedCount(), kept) << "after size " << k;
  }
  std::vector<std::pair<int, int>> last;
  // Most recent first: if kept were 4, sizes is 10 and the list runs from 29 x 24 down to 26 x 21.
  for (int k = sizes - 1; k >= sizes - int(kept); --k) last.emplace_back(20 + k, 15 + k);
  EXPECT_EQ(reg.PreparedDepthResolutions(), last);
  // The first size used, 20 x 15, has lost both its linear and its distorted table.
  EXPECT_EQ(reg.Engine().LinearTable(20, 15), nullptr);
  EXPECT_EQ(reg.Engine().DistortedTable(20, 15), nullptr);

  // A kept size is used without preparing it again, and becomes the last.
  const int w = 20 + sizes - int(kept), h = 15 + sizes - int(kept);
  const float* table = reg.Engine().LinearTable(w, h);
  std::vector<std::uint16_t> out(48 * 36);
  qt::CaptureStderrOf([&] { reg.Register(depths[std::size_t(sizes) - kept].data(), w, h, out.data(), 48, 36); });
  // The same table pointer shows it was used as it was, not built again.
  EXPECT_EQ(reg.Engine().LinearTable(w, h), table);
  // Using it moves it to the front of the list.
  EXPECT_EQ(reg.PreparedDepthResolutions().front(), std::make_pair(w, h));
  // A released size comes back with the same frame.
  qt::CaptureStderrOf([&] { reg.Register(depths[0].data(), 20, 15, out.data(), 48, 36); });
  EXPECT_EQ(out, firsts[0]);
  // Bringing it back released another size, so the count stays at kept.
  EXPECT_EQ(reg.PreparedDepthResolutions().size(), kept);

  // Discarding a size drops it from the registration's list and from the engine's tables alike.
  reg.DiscardDepthResolution(20, 15);
  EXPECT_EQ(reg.PreparedDepthResolutions().size(), kept - 1);
  EXPECT_EQ(reg.Engine().PreparedCount(), kept - 1);
}

// ---------------------------------------------------------------------------
// Sizes no image may have: every entry point gives its failure and a
// message, never an exception, and leaves the caller's buffers alone.

struct SizeCase {
  const char* name;
  int dw, dh, cw, ch;
  const char* message;
};
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

struct EntryPoint {
  const char* name;
  // Every entry point in one form: 0 on success, -1 on failure.
  std::function<int(QuilmRegistration&, const SizeCase&, std::uint16_t*, std::uint8_t*)> call;
};

const EntryPoint kEntryPoints[] = {
    {"Register", [](QuilmRegistration& r, const SizeCase& c, std::uint16_t* d, std::uint8_t*) {
       // The depth buffer doubles as the output; since the sizes are refused, it must stay all
       // 1000.
       return r.Register(d, c.dw, c.dh, d, c.cw, c.ch);
     }},
    {"ColorOnDepth", [](QuilmRegistration& r, const SizeCase& c, std::uint16_t* d, std::uint8_t* b) {
       // Three and four channels, with occlusion ignored and hidden.
       return r.ColorOnDepth(d, c.dw, c.dh, b, c.cw, c.ch, 3, b, QuilmOcclusion::kIgnore);
     }},
    {"ColorOnDepth", [](QuilmRegistration& r, const SizeCase& c, std::uint16_t* d, std::uint8_t* b) {
       return r.ColorOnDepth(d, c.dw, c.dh, b, c.cw, c.ch, 4, b, QuilmOcclusion::kHide);
     }},
    {"Visible", [](QuilmRegistration& r, const SizeCase& c, std::uint16_t* d, std::uint8_t* b) {
       return r.Visible(d, c.dw, c.dh, c.cw, c.ch, b);
     }},
    {"PrepareDepthResolution", [](QuilmRegistration& r, const SizeCase& c, std::uint16_t*, std::uint8_t*) {
       // Its bool result is turned into 0 or -1 like the others.
       return r.PrepareDepthResolution(c.dw, c.dh) ? 0 : -1;
     }},
};

class SizesNoImageMayHave : public testing::TestWithParam<SizeCase> {};

TEST_P(SizesNoImageMayHave, AreRefusedWithAMessage) {
  const SizeCase c = GetParam();
  const SW_QUILM calibration = qt::IdentityCalibration(100.0f, 4.0f, 2.0f);
  // Every fill mode, so no mode reaches a size check later than the others.
  for (const QuilmFill fill : {QuilmFill::kNone, QuilmFill::kGap, QuilmFill::kSurface}) {
    for (const EntryPoint& entry : kEntryPoints) {
      // These cases have a usable 16 x 8 depth size, so preparing it succeeds and is not a
      // refusal.
      if (std::string(entry.name) == "PrepareDepthResolution" && c.dw == 16) continue;  // a usable depth size
      QuilmRegistration reg;
      qt::CaptureStdoutOf([&] { reg.LoadParameters(&calibration); });
      reg.SetFill(fill);
      std::vector<std::uint16_t> depth(16 * 8, 1000);
      std::vector<std::uint8_t> bytes(16 * 8 * 4, 0xA5);
      int result = 0;
      std::string err;
      // Sizes like these must give -1 and a message, not a bad_alloc or other exception.
      EXPECT_NO_THROW(err = qt::CaptureStderrOf([&] { result = entry.call(reg, c, depth.data(), bytes.data()); }))
          << entry.name;
      EXPECT_EQ(result, -1) << entry.name;
      // The message starts with the entry point's name and ": ".
      EXPECT_NE(err.find(std::string(entry.name) + ": " + c.message), std::string::npos) << err;
      // Neither buffer may be touched by a refused call.
      EXPECT_EQ(depth, std::vector<std::uint16_t>(depth.size(), 1000)) << entry.name;
      EXPECT_EQ(bytes, std::vector<std::uint8_t>(bytes.size(), 0xA5)) << entry.name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SizesNoImageMayHave,
    testing::Values(SizeCase{"colour_70000_square", 16, 8, 70000, 70000, "a colour image of 70000 x 70000 pixels is too large"},
                    SizeCase{"colour_width_int_max", 16, 8, INT32_MAX, 2, "a colour image of 2147483647 x 2 pixels is too large"},
                    SizeCase{"depth_30000_square", 30000, 30000, 16, 8, "a depth image of 30000 x 30000 pixels is too large"},
                    SizeCase{"negative_colour_height", 16, 8, 16, -8, "negative image size"},
                    SizeCase{"negative_depth_width", -16, 8, 16, 8, "negative image size"}));

TEST(PointCloudSizes, ColourImageTooLargeIsRefusedWithAMessage) {
  const SW_QUILM calibration = qt::IdentityCalibration(100.0f, 4.0f, 2.0f);
  QuilmRegistration reg;
  qt::CaptureStdoutOf([&] { reg.LoadParameters(&calibration); });
  std::vector<std::uint16_t> depth(16, 1000);
  std::vector<std::uint8_t> color(16 * 3, 7);
  QuilmPointCloud cloud;
  int result = 0;
  const std::string err = qt::CaptureStderrOf([&] {
    // The colour buffer holds only 16 pixels, so the size must be refused before anything is read.
    EXPECT_NO_THROW(result = reg.PointCloud(depth.data(), color.data(), 70000, 70000, 3, cloud));
  });
  EXPECT_EQ(result, -1);
  EXPECT_NE(err.find("PointCloud: a colour image of 70000 x 70000 pixels is too large"), std::string::npos) << err;
}

}  // namespace
