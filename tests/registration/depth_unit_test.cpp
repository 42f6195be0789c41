// The depth unit: one scene given in millimetres, half millimetres and
// tenths of a millimetre lands on the same colour pixels in every mode, with
// the lens models on and off.
#include <functional>

#include "quilm_registration.h"
#include "test_support.h"

namespace {

constexpr int kDw = 48, kDh = 36, kCw = 96, kCh = 72;
constexpr float kUnits[] = {1.0f, 0.5f, 0.1f};

// A colour camera 40 mm beside and 6 mm above the depth camera, twice its
// resolution, slightly turned, with small lens coefficients.
SW_QUILM Rig() {
  SW_QUILM c{};
  const float depth_k[4] = {40.0f, 40.5f, 23.7f, 17.2f};
  const float color_k[4] = {82.0f, 81.0f, 48.3f, 35.9f};
  const float R[9] = {0.9998f, -0.0100f, 0.0175f, 0.0102f, 0.9999f, -0.0087f, -0.0174f, 0.0089f, 0.9998f};
  const float t[3] = {-40.0f, 6.0f, 2.0f};
  const float depth_lens[5] = {0.05f, -0.02f, 0.0f, 0.001f, -0.001f};
  const float color_lens[5] = {-0.04f, 0.01f, 0.0f, -0.0005f, 0.0008f};
  std::copy(std::begin(depth_k), std::end(depth_k), c.d_intr_p);
  std::copy(std::begin(color_k), std::end(color_k), c.c_intr_p);
  std::copy(std::begin(R), std::end(R), c.quilm_r);
  std::copy(std::begin(t), std::end(t), c.quilm_t);
  std::copy(std::begin(depth_lens), std::end(depth_lens), c.d_k);
  std::copy(std::begin(color_lens), std::end(color_lens), c.c_k);
  return c;
}

// Millimetres per depth pixel: a wall at 1500 mm with a box at 500 mm in
// front of it (the box hides part of the wall from the colour camera), or
// the lone point (17, 13) at 500 mm.
std::vector<float> WallAndBox() {
  std::vector<float> mm(std::size_t(kDw) * kDh, 1500.0f);
  for (int v = 12; v < 24; ++v)
    for (int u = 16; u < 30; ++u) mm[std::size_t(v) * kDw + std::size_t(u)] = 500.0f;
  return mm;
}

std::vector<float> LonePoint() {
  std::vector<float> mm(std::size_t(kDw) * kDh, 0.0f);
  mm[13 * kDw + 17] = 500.0f;
  return mm;
}

std::vector<std::uint16_t> InUnits(const std::vector<float>& mm, float unit) {
  std::vector<std::uint16_t> d(mm.size());
  for (std::size_t i = 0; i < mm.size(); ++i) d[i] = std::uint16_t(std::lround(mm[i] / unit));
  return d;
}

// A colour image whose every pixel tells where it is.
std::vector<std::uint8_t> Coordinates() {
  std::vector<std::uint8_t> rgb(std::size_t(kCw) * kCh * 3);
  for (int v = 0; v < kCh; ++v) {
    for (int u = 0; u < kCw; ++u) {
      std::uint8_t* p = &rgb[(std::size_t(v) * kCw + std::size_t(u)) * 3];
      p[0] = std::uint8_t(u);
      p[1] = std::uint8_t(v);
      p[2] = 200;
    }
  }
  return rgb;
}

// What a mode gives for a scene: where (an index per covered pixel or
// point) and how far, in millimetres.
struct Outcome {
  std::vector<std::size_t> where;
  std::vector<float> millimetres;
};

Outcome Registered(QuilmRegistration& reg, QuilmFill fill, const std::vector<std::uint16_t>& depth,
                   float unit) {
  reg.SetFill(fill);
  std::vector<std::uint16_t> out(std::size_t(kCw) * kCh, 0);
  EXPECT_EQ(reg.Register(depth.data(), kDw, kDh, out.data(), kCw, kCh), 0);
  Outcome o;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == 0) continue;
    o.where.push_back(i);
    o.millimetres.push_back(float(out[i]) * unit);
  }
  return o;
}

Outcome ColoursOnDepth(QuilmRegistration& reg, QuilmOcclusion occlusion,
                       const std::vector<std::uint16_t>& depth) {
  const auto color = Coordinates();
  std::vector<std::uint8_t> out(std::size_t(kDw) * kDh * 3, 0);
  EXPECT_EQ(reg.ColorOnDepth(depth.data(), kDw, kDh, color.data(), kCw, kCh, 3, out.data(), occlusion), 0);
  Outcome o;
  for (std::size_t i = 0; i < out.size(); i += 3) {
    if (out[i + 2] != 0) o.where.push_back(i / 3 * kCw * kCh + std::size_t(out[i + 1]) * kCw + out[i]);
  }
  return o;
}

Outcome Seen(QuilmRegistration& reg, const std::vector<std::uint16_t>& depth) {
  std::vector<std::uint8_t> visible(std::size_t(kDw) * kDh, 0);
  EXPECT_EQ(reg.Visible(depth.data(), kDw, kDh, kCw, kCh, visible.data()), 0);
  Outcome o;
  for (std::size_t i = 0; i < visible.size(); ++i) {
    if (visible[i] != 0) o.where.push_back(i);
  }
  return o;
}

Outcome Cloud(QuilmRegistration& reg, const std::vector<std::uint16_t>& depth) {
  reg.SetFill(QuilmFill::kNone);
  std::vector<std::uint16_t> registered(std::size_t(kCw) * kCh, 0);
  EXPECT_EQ(reg.Register(depth.data(), kDw, kDh, registered.data(), kCw, kCh), 0);
  QuilmPointCloud cloud;
  EXPECT_EQ(reg.PointCloud(registered.data(), Coordinates().data(), kCw, kCh, 3, cloud), 0);
  Outcome o;
  for (std::size_t k = 0; k < cloud.size(); ++k) {
    o.where.push_back(std::size_t(cloud.rgb[3 * k + 1]) * kCw + cloud.rgb[3 * k]);
    for (int a = 0; a < 3; ++a) o.millimetres.push_back(cloud.xyz[3 * k + std::size_t(a)]);
  }
  return o;
}

struct ModeCase {
  const char* name;
  bool lone_point;  // else the wall and box
  std::function<Outcome(QuilmRegistration&, const std::vector<std::uint16_t>&, float)> run;
};

const ModeCase kModes[] = {
    {"plain", true, [](QuilmRegistration& r, const auto& d, float u) { return Registered(r, QuilmFill::kNone, d, u); }},
    {"gap", true, [](QuilmRegistration& r, const auto& d, float u) { return Registered(r, QuilmFill::kGap, d, u); }},
    {"surface", false,
     [](QuilmRegistration& r, const auto& d, float u) { return Registered(r, QuilmFill::kSurface, d, u); }},
    {"colour_on_depth", true,
     [](QuilmRegistration& r, const auto& d, float) { return ColoursOnDepth(r, QuilmOcclusion::kIgnore, d); }},
    {"colour_on_depth_hidden_black", false,
     [](QuilmRegistration& r, const auto& d, float) { return ColoursOnDepth(r, QuilmOcclusion::kHide, d); }},
    {"visibility", false, [](QuilmRegistration& r, const auto& d, float) { return Seen(r, d); }},
    {"point_cloud", true, [](QuilmRegistration& r, const auto& d, float) { return Cloud(r, d); }},
};

struct UnitCase {
  ModeCase mode;
  bool distortion;
};
void PrintTo(const UnitCase& c, std::ostream* os) {
  *os << c.mode.name << (c.distortion ? "_lens_on" : "_lens_off");
}

class OneSceneInThreeUnits : public testing::TestWithParam<UnitCase> {};

// Depth values truncate to whole units, so a depth in millimetres may lie up
// to one unit below the same depth given in a finer unit.
TEST_P(OneSceneInThreeUnits, LandsOnTheSameColourPixels) {
  const UnitCase c = GetParam();
  const SW_QUILM rig = Rig();
  const std::vector<float> mm = c.mode.lone_point ? LonePoint() : WallAndBox();
  Outcome first;
  for (const float unit : kUnits) {
    QuilmRegistration reg;
    qt::CaptureStdoutOf([&] { reg.LoadParameters(&rig); });
    reg.EnableDistortion(c.distortion);
    reg.SetDepthUnit(unit);
    Outcome o;
    qt::CaptureStderrOf([&] { o = c.mode.run(reg, InUnits(mm, unit), unit); });
    if (unit == kUnits[0]) {
      ASSERT_FALSE(o.where.empty()) << "the scene must reach the colour image";
      first = o;
      continue;
    }
    EXPECT_EQ(o.where, first.where) << "unit " << unit;
    ASSERT_EQ(o.millimetres.size(), first.millimetres.size()) << "unit " << unit;
    for (std::size_t k = 0; k < o.millimetres.size(); ++k) {
      EXPECT_NEAR(o.millimetres[k], first.millimetres[k], 1.0f) << "unit " << unit << " value " << k;
    }
  }
}

std::vector<UnitCase> AllUnitCases() {
  std::vector<UnitCase> cases;
  for (const ModeCase& m : kModes) {
    for (bool distortion : {false, true}) cases.push_back({m, distortion});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Modes, OneSceneInThreeUnits, testing::ValuesIn(AllUnitCases()),
                         [](const testing::TestParamInfo<UnitCase>& p) {
                           return std::string(p.param.mode.name) +
                                  (p.param.distortion ? "_lens_on" : "_lens_off");
                         });

// A unit of 1 leaves the linear path's translation exactly as it was: the
// engine's frame equals the one computed with the term added as it stands.
TEST(DepthUnitOfOne, LeavesTheLinearPathBitIdentical) {
  std::mt19937 rng(606);
  const SW_QUILM c = qt::RandomCalibration(rng, 64, 48, 128, 96, false);
  const auto depth = qt::RandomScene(rng, 64, 48);
  auto engine = qt::LoadedEngine(c, 64, 48);
  const auto table = ref::LinearTable(c, 64, 48);
  const std::array<float, 3> t = ref::TransCoeff(c);
  std::vector<std::uint16_t> expected(128 * 96, 0);
  for (std::size_t i = 0; i < depth.size(); ++i) {
    if (depth[i] == 0) continue;
    const float d = float(depth[i]);
    const float X = t[0] + d * table[3 * i], Y = t[1] + d * table[3 * i + 1], Z = t[2] + d * table[3 * i + 2];
    if (std::fabs(double(Z)) < 1e-6) continue;
    const long uc = std::lround(double(X / Z)), vc = std::lround(double(Y / Z));
    if (uc < 0 || uc >= 127 || vc < 0 || vc >= 95 || Z <= -1.0f || Z >= 65536.0f) continue;
    expected[std::size_t(vc) * 128 + std::size_t(uc)] = std::uint16_t(Z);
  }
  EXPECT_EQ(qt::RunFrame(*engine, depth, 64, 48, 128, 96, 1), expected);
}

}  // namespace
