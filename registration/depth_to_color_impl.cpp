// The registration engine: its state, the record load and the settings.
// Its other parts each have a file: the parameter text file
// (param_file.cpp), the per-resolution tables (coeff_cache.cpp), the
// registration pass (register_pass.cpp, with gap_fill.h) and the
// point-cloud export (point_cloud_export.cpp).
#include "depth_to_color_impl.h"

#include <omp.h>

#include <limits>
#include <memory>
#include <string>

#include "messages.h"
#include "work_team.h"

using quilm::ReportError;
using quilm::ReportInfo;

// max_val_ starts at the largest float, so until SetDepthRange is called there is in effect no
// upper depth bound.
DepthToColorImpl::DepthToColorImpl()
    : max_val_(std::numeric_limits<float>::max()), team_(std::make_unique<quilm::WorkTeam>()) {
  // Dynamic adjustment is switched off so the OpenMP runtime cannot hand out fewer threads than
  // asked for. The count is then fixed at the maximum.
  omp_set_dynamic(0);
  const int max_thread = omp_get_max_threads();
  omp_set_num_threads(max_thread);
}

DepthToColorImpl::~DepthToColorImpl() { ClearMatrixCache(); }

const char* DepthToColorImpl::GetVersion() {
  static const char* version = "0.3.1";
  return version;
}

bool DepthToColorImpl::LoadParameters(const SW_QUILM* quilm) {
  // Refused like the null path of the file load: nothing to copy, nothing
  // changes.
  if (quilm == nullptr) {
    ReportError("quilm is NULL!");
    return false;
  }
  // Builds a pinhole matrix from {fx, fy, cx, cy}. For example, {500, 510, 320, 240} gives the
  // rows (500, 0, 320), (0, 510, 240), (0, 0, 1).
  const auto intrinsics = [](const float p[4]) {
    Matrix3 K;
    K << p[0], 0.0f, p[2], 0.0f, p[1], p[3], 0.0f, 0.0f, 1.0f;
    return K;
  };
  depth_K_ = intrinsics(quilm->d_intr_p);
  for (int i = 0; i < 9; ++i) ReportInfo("depth K[%d] = %f \n", i, double(depth_K_.data()[i]));
  color_K_ = intrinsics(quilm->c_intr_p);
  for (int i = 0; i < 9; ++i) ReportInfo("color K[%d] = %f\n", i, double(color_K_.data()[i]));
  for (int i = 0; i < 9; ++i) {
    // rot_ is row-major, so quilm_r is taken row by row.
    rot_.data()[i] = quilm->quilm_r[i];
    ReportInfo("rot_[%d] = %f\n", i, double(rot_.data()[i]));
  }
  for (int i = 0; i < 3; ++i) {
    trans_[i] = quilm->quilm_t[i];
    ReportInfo("trans_[%d] = %f\n", i, double(trans_[i]));
  }
  for (int i = 0; i < 5; ++i) {
    depth_distort_[i] = quilm->d_k[i];
    ReportInfo("depth_distort_[%d] = %f\n", i, double(depth_distort_[i]));
  }
  for (int i = 0; i < 5; ++i) {
    color_distort_[i] = quilm->c_k[i];
    ReportInfo("color_distort_[%d] = %f\n", i, double(color_distort_[i]));
  }
  // Nothing here touches the table caches. Tables prepared earlier keep the calibration they were
  // built from until the resolution is prepared again.
  param_loaded_ = true;
  return true;
}

bool DepthToColorImpl::CheckParamValidation(std::string& err_str) const {
  return CheckFocalLengths(depth_K_, color_K_, err_str);
}
bool DepthToColorImpl::EnableDistortion(bool status) {
  distortion_switch_ = status;
  return true;
}

bool DepthToColorImpl::EnableDepthGapFill(bool status) {
  enable_depthFix_ = status;
  return true;
}

bool DepthToColorImpl::SetDepthUnit(float unit_mm) {
  depth_unit_mm_ = unit_mm;
  return true;
}

bool DepthToColorImpl::GetDepthUnit(float& unit_mm) {
  unit_mm = depth_unit_mm_;
  return true;
}

bool DepthToColorImpl::SetDepthRange(float min_value, float max_value) {
  // Written as !(min < max) so that a NaN bound is refused too. On refusal the stored range is
  // left unchanged.
  if (!(min_value < max_value)) return false;
  min_val_ = min_value;
  max_val_ = max_value;
  return true;
}

bool DepthToColorImpl::GetDepthRange(float& min_value, float& max_value) {
  min_value = min_val_;
  max_value = max_val_;
  return true;
}
