// The calibration and depth scenes the benchmarks share: a 640 x 480 depth
// camera some 25 mm beside the colour camera, and synthetic scenes built
// from fixed seeds, so that every benchmark times the same frames.
#ifndef QUILM_BENCH_SCENES_H
#define QUILM_BENCH_SCENES_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "depth_to_color.h"

namespace quilm_bench {

inline constexpr int kDepthW = 640, kDepthH = 480;

struct ColourSize {
  int w, h;
  const char* name;
};
inline const ColourSize kColourSizes[] = {
    {640, 480, "640x480"}, {1280, 720, "1280x720"}, {1920, 1080, "1920x1080"}};

// A 640x480 depth camera some 25 mm beside the colour camera, with small
// lens coefficients (or none, for comparisons with the pinhole model).
inline SW_QUILM SampleCalibration(const ColourSize& c, bool lens, float zoom = 1.0f) {
  SW_QUILM q{};
  const float d[4] = {575.0f, 576.5f, 318.2f, 241.7f};
  const float scale = zoom * float(c.w) / 640.0f;
  const float col[4] = {528.0f * scale, 529.0f * scale, float(c.w) / 2 - 3.1f, float(c.h) / 2 + 2.4f};
  std::memcpy(q.d_intr_p, d, sizeof d);
  std::memcpy(q.c_intr_p, col, sizeof col);
  const float R[9] = {0.99998f, -0.0042f, 0.0049f, 0.0042f, 0.99999f, 0.0011f,
                      -0.0049f, -0.0011f, 0.99998f};
  std::memcpy(q.quilm_r, R, sizeof R);
  q.quilm_t[0] = -25.1f;
  q.quilm_t[1] = 0.21f;
  q.quilm_t[2] = -0.35f;
  if (lens) {
    const float dk[5] = {-0.062f, 0.11f, -0.041f, 0.0008f, -0.0005f};
    const float ck[5] = {0.035f, -0.082f, 0.012f, -0.0006f, 0.0009f};
    std::memcpy(q.d_k, dk, sizeof dk);
    std::memcpy(q.c_k, ck, sizeof ck);
  }
  return q;
}

// Depth scenes of different structure, 640 x 480, in millimetres. Each is
// built once from a fixed seed.
using DepthScene = std::vector<std::uint16_t>;

inline DepthScene Filled(const std::function<double(int u, int v)>& z_of, double noise_mm, double holes,
                  unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> U(0.0, 1.0);
  DepthScene depth(std::size_t(kDepthW) * kDepthH);
  for (int v = 0; v < kDepthH; ++v) {
    for (int u = 0; u < kDepthW; ++u) {
      const double z = z_of(u, v) + noise_mm * (U(rng) - 0.5);
      depth[std::size_t(v * kDepthW + u)] = U(rng) < holes ? 0 : std::uint16_t(z);
    }
  }
  return depth;
}

// Room-like scene: a wall at 2.5-3 m, a floor, three boxes, 5 % holes, and
// sensor noise of +-1.5 mm unless `noise` is false.
inline DepthScene RoomScene(bool noise) {
  return Filled(
      [](int u, int v) {
        double z = 2500 + 500.0 * u / kDepthW;
        if (v > 330) z = std::min(z, 900.0 + 14.0 * (kDepthH - v));
        if (u > 80 && u < 220 && v > 150 && v < 330) z = 1200;
        if (u > 300 && u < 420 && v > 200 && v < 300) z = 1700 + 0.5 * (u - 300);
        if (u > 470 && u < 600 && v > 60 && v < 200) z = 900;
        return z;
      },
      noise ? 3.0 : 0.0, 0.05, 17);
}

// A colour image of the colour size with a pattern in every channel.
inline std::vector<std::uint8_t> SampleColour(const ColourSize& c) {
  std::vector<std::uint8_t> rgb(std::size_t(c.w) * std::size_t(c.h) * 3);
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = std::uint8_t(i * 7 + i / 3);
  return rgb;
}

}  // namespace quilm_bench

#endif  // QUILM_BENCH_SCENES_H
