// The per-resolution coefficient cache and the preparation of its two
// tables: the linear table (each depth pixel's ray, already multiplied by
// the colour intrinsics) and the distorted table (the depth lens removed,
// then the ray rotated).
#include <algorithm>
#include <cstring>
#include <memory>

#include "depth_to_color_impl.h"
#include "frame_kernels.h"
#include "work_team.h"

namespace {

using namespace quilm::kernels;

QUILM_CLONES void FillLinearRow(const LinearTableParams& p, int width, int v, float* row) {
  const F8 y = Splat((static_cast<float>(v) - p.cy_d) / p.fy_d);
  F8 lane;
  for (int l = 0; l < kLanes; ++l) lane[l] = static_cast<float>(l);
  int u = 0;
  for (; u + kLanes <= width; u += kLanes) {
    const F8 x = (static_cast<float>(u) + lane - p.cx_d) / p.fx_d;
    F8 e0, e1, e2;
    p.Triple(x, y, e0, e1, e2);
    StoreInterleaved(row + 3 * u, e0, e1, e2);
  }
  for (; u < width; ++u) {
    const float x = (static_cast<float>(u) - p.cx_d) / p.fx_d;
    p.Triple(x, y[0], row[3 * u + 0], row[3 * u + 1], row[3 * u + 2]);
  }
}

// Eight pixels going through the inverse lens model together. Each lane
// follows its own pixel's iteration; a finished lane keeps its result.
struct UndistortBatch {
  F8 xd, yd, xu, yu;
  I8 n, live;

  // One evaluation of the forward model: correct the lanes whose residual
  // is still above epsilon, retire the others.
  QUILM_INLINE void Step(const LensScalars& lens) {
    F8 dx, dy;
    ForwardDistortion(lens, xu, yu, dx, dy);
    const I8 more = live & (n < static_cast<std::int32_t>(iterMax)) &
                    ResidualAboveEpsilon(Abs(xu + dx - xd), Abs(yu + dy - yd));
    xu = Select(more, xd - dx, xu);
    yu = Select(more, yd - dy, yu);
    n -= more;
    live = more;
  }
};

// A pixel set aside after the quick steps, with its iteration state.
struct SlowPixel {
  float* out;
  float xd, yd, xu, yu;
  std::int32_t n;
};

// Finishes up to eight set-aside pixels, eight lanes at a time.
QUILM_INLINE void FinishSlowPixels(const DistortedTableParams& p, const SlowPixel* slow, int count) {
  float xd[kLanes] = {}, yd[kLanes] = {}, xu[kLanes] = {}, yu[kLanes] = {};
  std::int32_t n[kLanes] = {}, live[kLanes] = {};
  for (int l = 0; l < count; ++l) {
    xd[l] = slow[l].xd;
    yd[l] = slow[l].yd;
    xu[l] = slow[l].xu;
    yu[l] = slow[l].yu;
    n[l] = slow[l].n;
    live[l] = -1;
  }
  UndistortBatch b;
  std::memcpy(&b.xd, xd, sizeof xd);
  std::memcpy(&b.yd, yd, sizeof yd);
  std::memcpy(&b.xu, xu, sizeof xu);
  std::memcpy(&b.yu, yu, sizeof yu);
  std::memcpy(&b.n, n, sizeof n);
  std::memcpy(&b.live, live, sizeof live);
  while (AnyLane(b.live)) b.Step(p.lens);
  for (int l = 0; l < count; ++l) p.R.Apply(b.xu[l], b.yu[l], slow[l].out[0], slow[l].out[1], slow[l].out[2]);
}

// Undistorts the pixels of rows [v_begin, v_end) and writes their rotated
// rays. Most pixels settle within a few corrections; four batches run side
// by side for a few steps so that the processor overlaps their dependency
// chains, and the rare pixels still unsettled are set aside and finished
// eight at a time, so that they hold no batch back.
QUILM_CLONES void FillDistortedRows(const DistortedTableParams& p, int width, int v_begin,
                                    int v_end, float* table) {
  constexpr int kGroup = 4;
  constexpr int kQuickSteps = 12;
  SlowPixel slow[kLanes];
  int slow_count = 0;
  F8 lane;
  for (int l = 0; l < kLanes; ++l) lane[l] = static_cast<float>(l);
  for (int v = v_begin; v < v_end; ++v) {
    const F8 yd = Splat((static_cast<float>(v) - p.cy_d) / p.fy_d);
    float* const row = table + 3 * static_cast<std::size_t>(v) * static_cast<std::size_t>(width);
    for (int u0 = 0; u0 < width; u0 += kGroup * kLanes) {
      UndistortBatch b[kGroup];
      for (int g = 0; g < kGroup; ++g) {
        const int first = u0 + g * kLanes;
        const F8 xd = (static_cast<float>(first) + lane - p.cx_d) / p.fx_d;
        b[g] = {xd, yd, xd, yd, SplatI(0), lane < static_cast<float>(width - first)};
      }
      for (int step = 0; step < kQuickSteps; ++step) {
        I8 any = SplatI(0);
        for (int g = 0; g < kGroup; ++g) {
          b[g].Step(p.lens);
          any |= b[g].live;
        }
        if (!AnyLane(any)) break;
      }
      for (int g = 0; g < kGroup; ++g) {
        F8 e0, e1, e2;
        p.R.Apply(b[g].xu, b[g].yu, e0, e1, e2);
        const int lanes = std::min(kLanes, width - (u0 + g * kLanes));
        for (int l = 0; l < lanes; ++l) {
          float* out = row + 3 * static_cast<std::size_t>(u0 + g * kLanes + l);
          if (b[g].live[l]) {
            slow[slow_count++] = {out, b[g].xd[l], b[g].yd[l], b[g].xu[l], b[g].yu[l], b[g].n[l]};
            if (slow_count == kLanes) {
              FinishSlowPixels(p, slow, slow_count);
              slow_count = 0;
            }
            continue;
          }
          out[0] = e0[l];
          out[1] = e1[l];
          out[2] = e2[l];
        }
      }
    }
  }
  FinishSlowPixels(p, slow, slow_count);
}

}  // namespace

bool DepthToColorImpl::PrepareDepthResolution(int width, int height) {
  if (!PrepareDepthResLinear(width, height)) return false;
  return PrepareDepthResDistort(width, height);
}

// Releases both tables of the resolution; preparing it again rebuilds them.
bool DepthToColorImpl::DiscardDepthResolution(int width, int height) {
  linear_rot_coeff_ht.erase({width, height});
  disto_rot_coeff_ht.erase({width, height});
  return true;
}

void DepthToColorImpl::StoreTable(CoeffCache& cache, int width, int height,
                                  std::unique_ptr<float[]> table) {
  cache[{width, height}] = std::move(table);  // releases a table stored before
}

bool DepthToColorImpl::PrepareDepthResLinear(int width, int height) {
  std::unique_ptr<float[]> table(new float[ElementCount(width, height, 3)]);
  const LinearTableParams params = LinearTableParamsOf(*this);
  float* const rows = table.get();
  const int parts = quilm::WorkTeam::Parts();
  team_->Run(parts, [&](int part) {
    const Block own = StaticBlock(static_cast<std::size_t>(std::max(height, 0)), parts, part);
    for (int v = static_cast<int>(own.begin); v < static_cast<int>(own.end); ++v) {
      FillLinearRow(params, width, v, rows + static_cast<std::size_t>(v) * 3 * static_cast<std::size_t>(width));
    }
  });
  StoreTable(linear_rot_coeff_ht, width, height, std::move(table));
  trans_coeff_ = TransCoeffOf(*this);
  return true;
}

bool DepthToColorImpl::PrepareDepthResDistort(int width, int height) {
  std::unique_ptr<float[]> table(new float[ElementCount(width, height, 3)]);
  const DistortedTableParams params = DistortedTableParamsOf(*this);
  float* const rows = table.get();
  // One contiguous block of rows a part.
  const int parts = quilm::WorkTeam::Parts();
  team_->Run(parts, [&](int part) {
    const Block own = StaticBlock(static_cast<std::size_t>(std::max(height, 0)), parts, part);
    FillDistortedRows(params, width, static_cast<int>(own.begin), static_cast<int>(own.end), rows);
  });
  StoreTable(disto_rot_coeff_ht, width, height, std::move(table));
  return true;
}

void DepthToColorImpl::ClearMatrixCache() {
  for (auto& entry : linear_rot_coeff_ht) entry.second.reset();
  trans_coeff_.setZero();
  for (auto& entry : disto_rot_coeff_ht) entry.second.reset();
  linear_rot_coeff_ht.clear();
  disto_rot_coeff_ht.clear();
}

const float* DepthToColorImpl::LinearTable(int width, int height) const {
  const auto found = linear_rot_coeff_ht.find({width, height});
  return found == linear_rot_coeff_ht.end() ? nullptr : found->second.get();
}

const float* DepthToColorImpl::DistortedTable(int width, int height) const {
  const auto found = disto_rot_coeff_ht.find({width, height});
  return found == disto_rot_coeff_ht.end() ? nullptr : found->second.get();
}
