// QuilmRegistration: registration with resolutions prepared on first use,
// the colour image on the depth grid, point clouds in memory, single points
// and PLY files.
#include "quilm_registration.h"

#include <omp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <new>
#include <stdexcept>

#include "atomic_file.h"
#include "color_on_depth_pass.h"
#include "depth_to_color_impl.h"
#include "fork_guard.h"
#include "frame_kernels.h"
#include "frame_steps.h"
#include "messages.h"
#include "surface_fill_pass.h"
#include "visibility_pass.h"

namespace {

using namespace quilm::kernels;

// The channel count CheckColorOnDepth takes for a call that reads no
// colour image.
constexpr int kNoColorImage = 0;
using quilm::ReportError;
using quilm::passes::ColorOnDepthFrame;
using quilm::passes::ColorSpan;
using quilm::passes::SurfaceFillFrame;
using quilm::passes::SurfaceFrame;
using quilm::passes::SurfaceMaxSide;
using quilm::passes::SurfaceScratch;
using quilm::passes::ScanFor;
using quilm::passes::VisibilityFrame;
using quilm::passes::VisibilityFrameRun;
using quilm::passes::VisibilityScan;
using quilm::passes::VisibilityScratch;

// ---------------------------------------------------------------------------
// Single points.

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// The ray of depth pixel (u, v) that the distorted table holds: the depth
// lens removed, rotated into the colour camera's frame.
void DistortedRay(const DistortedTableParams& p, float u, float v, float& e0, float& e1,
                  float& e2) {
  // The normalised coordinates (u - cx_d) / fx_d and (v - cy_d) / fy_d enter the batch lens
  // routine as whole vectors. Only lane 0 of the undistorted result is rotated, so a single point
  // goes through the same lens code as a batch.
  F8 xu, yu;
  RemoveDistortionBatch(p.lens, Splat((u - p.cx_d) / p.fx_d), Splat((v - p.cy_d) / p.fy_d), xu, yu);
  p.R.Apply(xu[0], yu[0], e0, e1, e2);
}

// The ray without a lens model: R (x, y, 1).
void PlainRay(const DistortedTableParams& p, float u, float v, float& e0, float& e1, float& e2) {
  // Example: with cx_d = 320 and fx_d = 500, u = 570 gives x = 0.5. R is applied to (x, y) with no
  // lens correction.
  p.R.Apply((u - p.cx_d) / p.fx_d, (v - p.cy_d) / p.fy_d, e0, e1, e2);
}

// Colour pixel of one depth pixel, as the pass forms it before rounding.
template <class Projection>
void ImageOf(const Projection& projection, float d, float e0, float e1, float e2, float& uc,
             float& vc) {
  F8 X, Y, Z, u, v;
  projection.Point(Splat(d), Splat(e0), Splat(e1), Splat(e2), X, Y, Z);
  // The test is written as a negated >= so that a NaN Z also takes this branch and yields NaN
  // coordinates; a plain Z < kMinAbsZ test would be false for NaN.
  if (!(Abs(Z)[0] >= kMinAbsZ)) {
    uc = vc = kNaN;
    return;
  }
  projection.Image(X, Y, Z, u, v);
  uc = u[0];
  vc = v[0];
}

// Points per row of a cloud, then where each row's points start.
std::vector<std::size_t> RowOffsets(const std::uint16_t* depth, int width, int height,
                                    const DepthWindow& window) {
  // There are height + 1 entries. Entry v + 1 first holds the count of row v. After the prefix
  // sum, entry v is where row v starts and the last entry is the total. Example: rows holding 2, 0
  // and 3 points give {0, 2, 0, 3}, then {0, 2, 2, 5}.
  std::vector<std::size_t> offsets(static_cast<std::size_t>(height) + 1, 0);
#pragma omp parallel for schedule(static) if (!quilm::ForkedChild())
  for (int v = 0; v < height; ++v) {
    const std::uint16_t* row = depth + static_cast<std::size_t>(v) * static_cast<std::size_t>(width);
    std::size_t n = 0;
    for (int u = 0; u < width; ++u) {
      // A pixel counts when it is non-zero and within [min_depth, max_depth], both ends inclusive.
      // This test must match the one in PointCloudChecked's fill loop exactly, or a row would
      // write past its slice or leave a gap in it.
      n += row[u] != 0 && row[u] >= window.min_depth && row[u] <= window.max_depth;
    }
    offsets[static_cast<std::size_t>(v) + 1] = n;
  }
  // The serial prefix sum runs after the parallel counts, turning per-row counts into start
  // offsets.
  for (std::size_t v = 1; v < offsets.size(); ++v) offsets[v] += offsets[v - 1];
  return offsets;
}

// PointCloud copies the first three bytes of each pixel in both cases, so a fourth channel is
// skipped.
bool ValidChannels(int channels) { return channels == 3 || channels == 4; }

// Runs the body of an entry point. A size the checks let through but memory
// cannot hold ends the call with `failed` and a message naming `operation`:
// no exception leaves the class.
template <class Result, class Body>
Result Guarded(const char* operation, Result failed, Body&& body) {
  // bad_alloc and length_error are the two failures reported; std::vector throws length_error for
  // a size beyond max_size. Both give the same message.
  try {
    return body();
  } catch (const std::bad_alloc&) {
    ReportError("%s: out of memory!", operation);
  } catch (const std::length_error&) {
    ReportError("%s: out of memory!", operation);
  }
  // This is reached only after a caught exception, and it returns the caller's failure value (-1
  // or false).
  return failed;
}

// ---------------------------------------------------------------------------
// PLY files.

const char* FormatLine(QuilmPlyFormat format) {
  // This is the second header line, written right after "ply".
  return format == QuilmPlyFormat::kAscii ? "format ascii 1.0\n"
                                          : "format binary_little_endian 1.0\n";
}

// Little-endian bytes of a float, whatever the host's order.
void PutFloatLE(float f, unsigned char* out) {
  // memcpy reads the float's bit pattern without pointer punning. Shifting by 8 * b takes byte b
  // from the least significant end, so 1.0f (bits 0x3F800000) becomes 00 00 80 3F on any host.
  std::uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  for (int b = 0; b < 4; ++b) out[b] = static_cast<unsigned char>(bits >> (8 * b));
}

bool WriteVertices(std::FILE* file, const float* xyz, const std::uint8_t* rgb, std::size_t count,
                   QuilmPlyFormat format) {
  // In ASCII form each vertex is written with its own fprintf. The loop stops at the first
  // negative return so that the caller can report errno.
  if (format == QuilmPlyFormat::kAscii) {
    for (std::size_t i = 0; i < count; ++i) {
      const float* p = xyz + 3 * i;
      const std::uint8_t* c = rgb + 3 * i;
      if (std::fprintf(file, "%f %f %f %d %d %d\n", double(p[0]), double(p[1]), double(p[2]), c[0],
                       c[1], c[2]) < 0) {
        return false;
      }
    }
    return true;
  }
  // Each vertex takes 15 bytes without padding: three 4-byte floats, then three colour bytes, in
  // header order. Vertices are encoded 4096 at a time into one 61,440-byte buffer reused for every
  // chunk, so memory does not grow with count.
  constexpr std::size_t kVertexBytes = 15;
  constexpr std::size_t kChunk = 4096;
  std::vector<unsigned char> buffer(kChunk * kVertexBytes);
  for (std::size_t first = 0; first < count; first += kChunk) {
    // Only the last chunk is shorter: 10,000 points give chunks of 4096, 4096 and 1808.
    const std::size_t n = std::min(kChunk, count - first);
    for (std::size_t k = 0; k < n; ++k) {
      unsigned char* out = buffer.data() + k * kVertexBytes;
      for (int a = 0; a < 3; ++a) PutFloatLE(xyz[3 * (first + k) + a], out + 4 * a);
      std::memcpy(out + 12, rgb + 3 * (first + k), 3);
    }
    // fwrite returns the number of whole vertices written, so any shortfall fails the call.
    if (std::fwrite(buffer.data(), kVertexBytes, n, file) != n) return false;
  }
  return true;
}

std::string SystemReason(int error) { return std::strerror(error); }

// Builds one message and either hands it to the caller or prints it. It always returns false, so
// callers can write return Refuse(...).
bool Refuse(const char* path, const std::string& why, std::string* reason) {
  const std::string message = std::string("Write file \"") + path + "\" failed: " + why;
  if (reason != nullptr) {
    *reason = message;
  } else {
    ReportError("%s", message.c_str());
  }
  return false;
}

// ---------------------------------------------------------------------------
// Fill and visibility.

// The sign of the area that the triangles of a surface seen from its front
// by both cameras have on the colour grid (the depth image's triangles turn
// the positive way): the colour camera keeps that turn unless its axes, the
// depth camera's or the rotation mirror the image. 0 for a calibration that
// flattens it.
int FrontFacing(const DepthToColorImpl& e) {
  const auto& d = e.DepthIntrinsics();
  const auto& c = e.ColorIntrinsics();
  const auto& r = e.Rotation();
  const auto at = [&r](int i, int j) { return static_cast<double>(r(i, j)); };
  // The determinant of the rotation is found by cofactor expansion along the first row, in double.
  const double det = at(0, 0) * (at(1, 1) * at(2, 2) - at(1, 2) * at(2, 1)) -
                     at(0, 1) * (at(1, 0) * at(2, 2) - at(1, 2) * at(2, 0)) +
                     at(0, 2) * (at(1, 0) * at(2, 1) - at(1, 1) * at(2, 0));
  // Each negative factor among fx_d, fy_d, fx_c, fy_c and det(R) flips the turn. Positive focal
  // lengths with a proper rotation (det 1) give 1; a negative fx_c alone gives -1; a zero factor
  // gives 0.
  const double mirror = static_cast<double>(d(0, 0)) * d(1, 1) * c(0, 0) * c(1, 1) * det;
  return mirror > 0.0 ? 1 : mirror < 0.0 ? -1 : 0;
}

// Runs the visibility test over a frame whose checks have passed.
void RunVisibility(DepthToColorImpl& engine, float jump, const VisibilityFrame& frame,
                   VisibilityScratch& scratch) {
  // The scan is derived once per call from the engine and the depth jump. Both projection branches
  // share the same frame and scratch.
  const VisibilityScan scan = ScanFor(engine, jump);
  if (engine.DistortionEnabled()) {
    VisibilityFrameRun(engine.Team(), DistortedProjectionOf(engine), scan, frame, scratch);
  } else {
    VisibilityFrameRun(engine.Team(), LinearProjectionOf(engine), scan, frame, scratch);
  }
}

}  // namespace

// ===========================================================================

// The passes' working memory, reused from frame to frame.
struct QuilmRegistration::Scratch {
  SurfaceScratch surface;
  VisibilityScratch visibility;
};

// The engine and the scratch are each owned through a unique_ptr.
QuilmRegistration::QuilmRegistration() : engine_(new DepthToColorImpl), scratch_(new Scratch) {}
// The destructor is defaulted here, where Scratch is complete, because a unique_ptr cannot delete
// an incomplete type.
QuilmRegistration::~QuilmRegistration() = default;

bool QuilmRegistration::LoadParameters(const SW_QUILM* record) {
  // A null record is refused before the engine is touched, so the kept sizes and their tables stay
  // as they were.
  if (record == nullptr) {
    ReportError("LoadParameters: the record is NULL!");
    return false;
  }
  engine_->LoadParameters(record);
  // The record load keeps tables computed from the old calibration.
  for (const auto& key : prepared_) engine_->DiscardDepthResolution(key.first, key.second);
  prepared_.clear();
  return true;
}

bool QuilmRegistration::LoadParameters(const char* param_ini) {
  // prepared_ is cleared only when the file load succeeds.
  if (!engine_->LoadParameters(param_ini)) return false;
  prepared_.clear();  // a file load empties the engine's cache
  return true;
}

bool QuilmRegistration::Loaded() const { return engine_->ParamLoaded(); }

bool QuilmRegistration::ReadParameterFile(const char* path, SW_QUILM& record,
                                          std::string& reason) {
  if (path == nullptr) {
    reason = "no file name";
    return false;
  }
  // errno is cleared first so that a value left by an earlier call is not reported for this open.
  errno = 0;
  std::ifstream file(path);
  if (!file.is_open()) {
    reason = std::string("Open file \"") + path + "\" failed: " + SystemReason(errno);
    return false;
  }
  DepthToColorImpl::Calibration read;
  std::string why;
  if (!DepthToColorImpl::ReadParameterStream(file, read, why)) {
    reason = std::string("Read file \"") + path + "\" failed: " + why;
    return false;
  }
  // The record argument is untouched on every failure path: r is built locally and assigned only
  // once every check has passed.
  if (!DepthToColorImpl::CheckFocalLengths(read.depth_K, read.color_K, why)) {
    reason = "Invalid Parameters: " + why;
    return false;
  }
  // Value initialisation zeroes every field that is not set below.
  SW_QUILM r{};
  // The order is fx, fy, cx, cy, taken from K(0,0), K(1,1), K(0,2) and K(1,2). The skew and the
  // bottom row are dropped.
  const auto intrinsics = [](const DepthToColorImpl::Matrix3& K, float out[4]) {
    out[0] = K(0, 0);
    out[1] = K(1, 1);
    out[2] = K(0, 2);
    out[3] = K(1, 2);
  };
  intrinsics(read.depth_K, r.d_intr_p);
  intrinsics(read.color_K, r.c_intr_p);
  // Nine rotation values are copied in the order of rot's storage.
  for (int i = 0; i < 9; ++i) r.quilm_r[i] = read.rot.data()[i];
  for (int i = 0; i < 3; ++i) r.quilm_t[i] = read.trans[i];
  // Five distortion coefficients are copied per camera.
  for (int i = 0; i < 5; ++i) {
    r.d_k[i] = read.depth_distort[i];
    r.c_k[i] = read.color_distort[i];
  }
  record = r;
  return true;
}

void QuilmRegistration::EnableDistortion(bool on) { engine_->EnableDistortion(on); }
bool QuilmRegistration::DistortionEnabled() const { return engine_->DistortionEnabled(); }
void QuilmRegistration::EnableDepthGapFill(bool on) {
  // Gap fill is routed through SetFill so that the two switches never disagree.
  SetFill(on ? QuilmFill::kGap : QuilmFill::kNone);
}
bool QuilmRegistration::DepthGapFillEnabled() const { return Fill() == QuilmFill::kGap; }
void QuilmRegistration::SetFill(QuilmFill fill) {
  // Surface fill is held in this class and gap fill in the engine. kSurface and kNone clear the
  // engine's flag, so at most one is set, and Fill() checks surface first.
  surface_fill_ = fill == QuilmFill::kSurface;
  engine_->EnableDepthGapFill(fill == QuilmFill::kGap);
}
QuilmFill QuilmRegistration::Fill() const {
  if (surface_fill_) return QuilmFill::kSurface;
  return engine_->DepthGapFillEnabled() ? QuilmFill::kGap : QuilmFill::kNone;
}
bool QuilmRegistration::SetDepthJump(float relative) {
  // A negative relative is refused, and so is NaN, since NaN >= 0 is false. Infinity is accepted.
  if (!AcceptsDepthJump(relative)) return false;
  depth_jump_ = relative;
  return true;
}
float QuilmRegistration::DepthJump() const { return depth_jump_; }
void QuilmRegistration::SetDepthUnit(float unit_mm) { engine_->SetDepthUnit(unit_mm); }
float QuilmRegistration::DepthUnit() const { return engine_->DepthUnit(); }
bool QuilmRegistration::SetDepthRange(float min_mm, float max_mm) {
  return engine_->SetDepthRange(min_mm, max_mm);
}
void QuilmRegistration::ClearDepthRange() {
  // The range 0 to the largest float lets every non-zero depth value through.
  engine_->SetDepthRange(0.0f, std::numeric_limits<float>::max());
}
void QuilmRegistration::GetDepthRange(float& min_mm, float& max_mm) const {
  min_mm = engine_->MinDepth();
  max_mm = engine_->MaxDepth();
}

// The size's tables, kept or prepared now; the size becomes the one used
// last, and beyond kKeptDepthResolutions sizes the one used longest ago is
// released. Sizes have been checked.
bool QuilmRegistration::Prepare(int width, int height) {
  // The list holds at most kKeptDepthResolutions entries, the most recently used first.
  const std::pair<int, int> key{width, height};
  const auto kept = std::find(prepared_.begin(), prepared_.end(), key);
  if (kept != prepared_.end()) {
    // The rotate moves only the found size to the front and keeps the others in order: using C in
    // [A, B, C, D] gives [C, A, B, D].
    std::rotate(prepared_.begin(), kept, kept + 1);
    return true;
  }
  if (prepared_.size() >= kKeptDepthResolutions) {
    // Released before the new tables are made: the peak stays at the bound.
    engine_->DiscardDepthResolution(prepared_.back().first, prepared_.back().second);
    prepared_.pop_back();
  }
  // On failure nothing is inserted. A size evicted just before stays released, leaving the list
  // one entry shorter.
  if (!engine_->PrepareDepthResolution(width, height)) return false;
  // The new size goes to the front as the one used last.
  prepared_.insert(prepared_.begin(), key);
  return true;
}

bool QuilmRegistration::CheckSizes(const char* operation, int depth_width, int depth_height,
                                   int color_width, int color_height, int channels) {
  // Negative sizes are refused first, with their own message.
  if (depth_width < 0 || depth_height < 0 || color_width < 0 || color_height < 0) {
    ReportError("%s: negative image size!", operation);
    return false;
  }
  // A depth pixel has three table values; a colour pixel `channels` bytes.
  const int depth_values = std::max(channels, 3);
  // Channels 0 counts one value per colour pixel, so Register still bounds the colour grid.
  const int color_values = std::max(channels, 1);
  if (!IndexableSize(depth_width, depth_height, depth_values)) {
    ReportError("%s: a depth image of %d x %d pixels is too large!", operation, depth_width,
                depth_height);
    return false;
  }
  if (!IndexableSize(color_width, color_height, color_values)) {
    ReportError("%s: a colour image of %d x %d pixels is too large!", operation, color_width,
                color_height);
    return false;
  }
  return true;
}

bool QuilmRegistration::PrepareDepthResolution(int width, int height) {
  // CheckSizes runs outside Guarded because it allocates nothing. A 0 x 0 colour size always
  // passes.
  return CheckSizes("PrepareDepthResolution", width, height, 0, 0, kNoColorImage) &&
         Guarded("PrepareDepthResolution", false, [&] { return Prepare(width, height); });
}

void QuilmRegistration::DiscardDepthResolution(int width, int height) {
  // The engine is asked to discard even a size not in the list. The erase-remove removes every
  // match.
  engine_->DiscardDepthResolution(width, height);
  prepared_.erase(std::remove(prepared_.begin(), prepared_.end(), std::make_pair(width, height)),
                  prepared_.end());
}

std::vector<std::pair<int, int>> QuilmRegistration::PreparedDepthResolutions() const {
  return prepared_;
}

int QuilmRegistration::Register(const std::uint16_t* depth, int depth_width, int depth_height,
                                std::uint16_t* out_depth, int color_width, int color_height) {
  // Not loaded: the frame is refused with the engine's own message.
  if (engine_->ParamLoaded() &&
      !CheckSizes("Register", depth_width, depth_height, color_width, color_height, kNoColorImage)) {
    return -1;
  }
  return Guarded("Register", -1, [&] {
    if (engine_->ParamLoaded() && !Prepare(depth_width, depth_height)) return -1;
    // Surface fill does not go through the engine's QUILM, only through its tables and projection.
    if (surface_fill_) {
      return RegisterSurface(depth, depth_width, depth_height, out_depth, color_width, color_height);
    }
    return engine_->QUILM(depth, depth_width, depth_height, out_depth, color_width, color_height);
  });
}

int QuilmRegistration::RegisterSurface(const std::uint16_t* depth, int depth_width,
                                       int depth_height, std::uint16_t* out_depth,
                                       int color_width, int color_height) {
  const quilm::FrameTimer timer;
  const bool distortion = engine_->DistortionEnabled();
  // Without a calibration the frame is refused before its size is looked
  // at, as every other pass refuses it (a negative size must not throw).
  const bool loaded = engine_->ParamLoaded();
  // The table is looked up before CheckFrame and is null without a calibration.
  const float* coeff = !loaded     ? nullptr
                       : distortion ? engine_->DistortedTable(depth_width, depth_height)
                                    : engine_->LinearTable(depth_width, depth_height);
  int result = -1;
  // The table requirement is waived when no calibration is loaded and when the depth image has
  // zero pixels.
  if (quilm::CheckFrame(loaded, !loaded || coeff != nullptr || ElementCount(depth_width, depth_height, 1) == 0,
                        depth, out_depth)) {
    const auto& d = engine_->DepthIntrinsics();
    const auto& c = engine_->ColorIntrinsics();
    const SurfaceFrame frame{depth,
                             coeff,
                             depth_width,
                             depth_height,
                             DepthWindowOf(*engine_),
                             color_width,
                             color_height,
                             out_depth,
                             depth_jump_,
                             SurfaceMaxSide(c(0, 0) / d(0, 0), c(1, 1) / d(1, 1)),
                             FrontFacing(*engine_)};
    if (distortion) {
      SurfaceFillFrame(engine_->Team(), DistortedProjectionOf(*engine_), frame, scratch_->surface);
    } else {
      SurfaceFillFrame(engine_->Team(), LinearProjectionOf(*engine_), frame,
                       scratch_->surface);
    }
    result = 0;
  }
  // The timing line is reported whether or not the frame was accepted, formatted by the distortion
  // switch.
  timer.Report(quilm::TimingFormat(distortion));
  return result;
}

bool QuilmRegistration::CheckColorOnDepth(const char* operation, const std::uint16_t* depth,
                                          int depth_width, int depth_height, int color_width,
                                          int color_height, int channels, bool images_given) {
  // The order of the checks fixes which message a caller sees: calibration, null pointers,
  // channels, sizes, and only then Prepare.
  if (!engine_->ParamLoaded()) {
    ReportError("Make sure LoadParameters() success before %s!", operation);
    return false;
  }
  if (depth == nullptr || !images_given) {
    ReportError("%s: an image is NULL!", operation);
    return false;
  }
  // Visible passes kNoColorImage, which skips the channel test.
  if (channels != kNoColorImage && !ValidChannels(channels)) {
    ReportError("%s: %d channels, expected 3 or 4!", operation, channels);
    return false;
  }
  if (!CheckSizes(operation, depth_width, depth_height, color_width, color_height, channels)) {
    return false;
  }
  // Prepare may throw; both callers run this inside Guarded.
  return Prepare(depth_width, depth_height);
}

int QuilmRegistration::ColorOnDepth(const std::uint16_t* depth, int depth_width, int depth_height,
                                    const std::uint8_t* color, int color_width, int color_height,
                                    int channels, std::uint8_t* out) {
  // Without an occlusion argument, occluded points keep their colour (kIgnore).
  return ColorOnDepth(depth, depth_width, depth_height, color, color_width, color_height, channels,
                      out, QuilmOcclusion::kIgnore);
}

int QuilmRegistration::ColorOnDepth(const std::uint16_t* depth, int depth_width, int depth_height,
                                    const std::uint8_t* color, int color_width, int color_height,
                                    int channels, std::uint8_t* out, QuilmOcclusion occlusion) {
  return Guarded("ColorOnDepth", -1, [&] {
    return ColorOnDepthChecked(depth, depth_width, depth_height, color, color_width, color_height,
                               channels, out, occlusion);
  });
}

int QuilmRegistration::ColorOnDepthChecked(const std::uint16_t* depth, int depth_width,
                                           int depth_height, const std::uint8_t* color,
                                           int color_width, int color_height, int channels,
                                           std::uint8_t* out, QuilmOcclusion occlusion) {
  if (!CheckColorOnDepth("ColorOnDepth", depth, depth_width, depth_height, color_width,
                         color_height, channels, color != nullptr && out != nullptr)) {
    return -1;
  }
  // Sizes have been checked, so the product fits.
  const std::size_t depth_pixels = ElementCount(depth_width, depth_height, 1);
  if (color_width < 2 || color_height < 2) {
    // No point is kept (the last row and column never are): all black, and
    // the gather, which reads four bytes at pixel 0, is not run.
    std::memset(out, 0, depth_pixels * static_cast<std::size_t>(channels));
    return 0;
  }
  const bool distortion = engine_->DistortionEnabled();
  const float* coeff = distortion ? engine_->DistortedTable(depth_width, depth_height)
                                  : engine_->LinearTable(depth_width, depth_height);
  // A single span covers pixels 0 to depth_pixels, the whole image.
  const ColorSpan frame{depth, coeff, 0, depth_pixels, DepthWindowOf(*engine_),
                        color, color_width, color_height, out};
  if (occlusion == QuilmOcclusion::kHide) {
    // With kHide the visibility pass writes the colours itself: the colour image and out are
    // given, and the mask is null.
    const VisibilityFrame hiding{depth,       coeff,        depth_width, depth_height,
                                 frame.window, color,       color_width, color_height,
                                 channels,    nullptr,      out};
    RunVisibility(*engine_, depth_jump_, hiding, scratch_->visibility);
  } else if (distortion) {
    ColorOnDepthFrame(engine_->Team(), DistortedProjectionOf(*engine_), frame, channels);
  } else {
    ColorOnDepthFrame(engine_->Team(), LinearProjectionOf(*engine_), frame, channels);
  }
  return 0;
}

int QuilmRegistration::Visible(const std::uint16_t* depth, int depth_width, int depth_height,
                               int color_width, int color_height, std::uint8_t* visible) {
  return Guarded("Visible", -1, [&] {
    return VisibleChecked(depth, depth_width, depth_height, color_width, color_height, visible);
  });
}

int QuilmRegistration::VisibleChecked(const std::uint16_t* depth, int depth_width,
                                      int depth_height, int color_width, int color_height,
                                      std::uint8_t* visible) {
  if (!CheckColorOnDepth("Visible", depth, depth_width, depth_height, color_width, color_height,
                         kNoColorImage, visible != nullptr)) {
    return -1;
  }
  const std::size_t depth_pixels = ElementCount(depth_width, depth_height, 1);
  if (color_width < 2 || color_height < 2) {
    // Visible clears one byte per depth pixel.
    std::memset(visible, 0, depth_pixels);  // no point is kept
    return 0;
  }
  const float* coeff = engine_->DistortionEnabled()
                           ? engine_->DistortedTable(depth_width, depth_height)
                           : engine_->LinearTable(depth_width, depth_height);
  // The mask is written with channels 0, no colour image and no colour output, the mirror of the
  // kHide frame.
  const VisibilityFrame frame{depth,       coeff,       depth_width, depth_height,
                              DepthWindowOf(*engine_), nullptr, color_width, color_height,
                              0,           visible,     nullptr};
  RunVisibility(*engine_, depth_jump_, frame, scratch_->visibility);
  return 0;
}

int QuilmRegistration::PointCloud(const std::uint16_t* depth, const std::uint8_t* color, int width,
                                  int height, int channels, QuilmPointCloud& cloud) const {
  return Guarded("PointCloud", -1, [&] { return PointCloudChecked(depth, color, width, height, channels, cloud); });
}

int QuilmRegistration::PointCloudChecked(const std::uint16_t* depth, const std::uint8_t* color,
                                         int width, int height, int channels,
                                         QuilmPointCloud& cloud) const {
  // These checks stand apart from CheckColorOnDepth because PointCloud is const, prepares no
  // tables and converts each pixel with CloudVertex.
  if (!engine_->ParamLoaded()) {
    ReportError("Make sure LoadParameters() success before PointCloud!");
    return -1;
  }
  if (depth == nullptr || color == nullptr) {
    ReportError("PointCloud: an image is NULL!");
    return -1;
  }
  // Negative sizes get this combined message before CheckSizes is reached.
  if (!ValidChannels(channels) || width < 0 || height < 0) {
    ReportError("PointCloud: %d x %d pixels of %d channels, expected 3 or 4 channels!", width,
                height, channels);
    return -1;
  }
  // Depth and colour share width x height, so both are bounded by this one colour-size check.
  if (!CheckSizes("PointCloud", 0, 0, width, height, channels)) return -1;
  // RowOffsets gives each row its own slice of the output, so threads fill rows without overlap.
  // Dynamic scheduling in blocks of 16 rows evens out rows with few points.
  const std::vector<std::size_t> offsets = RowOffsets(depth, width, height, DepthWindowOf(*engine_));
  const std::size_t count = offsets.back();
  QuilmPointCloud result;
  // Both arrays are sized once to the total, before the parallel fill.
  result.xyz.resize(3 * count);
  result.rgb.resize(3 * count);
  // The window is read from the same engine as in RowOffsets, so both passes keep the same pixels.
  const DepthWindow window = DepthWindowOf(*engine_);
  const DepthToColorImpl& engine = *engine_;
#pragma omp parallel for schedule(dynamic, 16) if (!quilm::ForkedChild())
  for (int v = 0; v < height; ++v) {
    std::size_t k = offsets[static_cast<std::size_t>(v)];
    for (int u = 0; u < width; ++u) {
      const std::size_t i = static_cast<std::size_t>(v) * static_cast<std::size_t>(width) +
                            static_cast<std::size_t>(u);
      const std::uint16_t d = depth[i];
      if (d == 0 || d < window.min_depth || d > window.max_depth) continue;
      CloudVertex(engine, u, v, d, &result.xyz[3 * k]);
      // The first three bytes of the pixel are copied at the pixel's stride of channels bytes.
      std::memcpy(&result.rgb[3 * k], color + i * static_cast<std::size_t>(channels), 3);
      ++k;
    }
  }
  // cloud is replaced only on success. On a failure or a caught exception it keeps its old
  // contents.
  cloud = std::move(result);
  return 0;
}

bool QuilmRegistration::ProjectToColor(float u, float v, float d, float& uc, float& vc) const {
  return ProjectToColor(&u, &v, &d, 1, &uc, &vc);
}

bool QuilmRegistration::ProjectToColor(const float* u, const float* v, const float* d,
                                       std::size_t n, float* uc, float* vc) const {
  if (!engine_->ParamLoaded()) return false;
  // The count is converted to a signed type for the OpenMP loop. Threads are used only above 4096
  // points.
  const long long count = static_cast<long long>(n);
  if (engine_->DistortionEnabled()) {
    const DistortedTableParams table = DistortedTableParamsOf(*engine_);
    const DistortedProjection projection = DistortedProjectionOf(*engine_);
#pragma omp parallel for schedule(static) if (count > 4096 && !quilm::ForkedChild())
    for (long long i = 0; i < count; ++i) {
      float e0, e1, e2;
      DistortedRay(table, u[i], v[i], e0, e1, e2);
      ImageOf(projection, d[i], e0, e1, e2, uc[i], vc[i]);
    }
  } else {
    const LinearTableParams table = LinearTableParamsOf(*engine_);
    const LinearProjection projection = LinearProjectionOf(TransCoeffOf(*engine_), engine_->DepthUnit());
#pragma omp parallel for schedule(static) if (count > 4096 && !quilm::ForkedChild())
    for (long long i = 0; i < count; ++i) {
      float e0, e1, e2;
      // Without lens correction, the linear table's Triple gives the ray from the normalised
      // coordinates.
      table.Triple((u[i] - table.cx_d) / table.fx_d, (v[i] - table.cy_d) / table.fy_d, e0, e1, e2);
      ImageOf(projection, d[i], e0, e1, e2, uc[i], vc[i]);
    }
  }
  return true;
}

bool QuilmRegistration::ProjectToPoint(float u, float v, float d, float& X, float& Y,
                                       float& Z) const {
  float xyz[3];
  if (!ProjectToPoint(&u, &v, &d, 1, xyz)) return false;
  X = xyz[0];
  Y = xyz[1];
  Z = xyz[2];
  return true;
}

// The point as the distorted pass forms it (ray times depth plus the
// translation in depth units), then in millimetres. Without distortion the
// ray is R (x, y, 1) of the plain normalised coordinates.
bool QuilmRegistration::ProjectToPoint(const float* u, const float* v, const float* d,
                                       std::size_t n, float* xyz) const {
  if (!engine_->ParamLoaded()) return false;
  const long long count = static_cast<long long>(n);
  // The distorted parameters and projection are used in both branches. PlainRay needs only their R
  // and intrinsics.
  const DistortedTableParams table = DistortedTableParamsOf(*engine_);
  const DistortedProjection projection = DistortedProjectionOf(*engine_);
  const bool distortion = engine_->DistortionEnabled();
  const float unit = engine_->DepthUnit();
#pragma omp parallel for schedule(static) if (count > 4096 && !quilm::ForkedChild())
  for (long long i = 0; i < count; ++i) {
    float e0, e1, e2;
    if (distortion) {
      DistortedRay(table, u[i], v[i], e0, e1, e2);
    } else {
      PlainRay(table, u[i], v[i], e0, e1, e2);
    }
    F8 X, Y, Z;
    projection.Point(Splat(d[i]), Splat(e0), Splat(e1), Splat(e2), X, Y, Z);
    // Example: with a unit of 1 mm, d = 1000, ray (0, 0, 1) and zero translation, the point is (0,
    // 0, 1000) mm.
    xyz[3 * i + 0] = X[0] * unit;
    xyz[3 * i + 1] = Y[0] * unit;
    xyz[3 * i + 2] = Z[0] * unit;
  }
  return true;
}

bool QuilmRegistration::WritePly(const char* path, const float* xyz, const std::uint8_t* rgb, std::size_t count,
                   QuilmPlyFormat format, std::string* reason) {
  // A missing or empty path is reported with an empty file name.
  if (path == nullptr || *path == '\0') return Refuse("", "no file name", reason);
  if (count > 0 && (xyz == nullptr || rgb == nullptr)) return Refuse(path, "no points", reason);
  // The header prints the count through %d as an int, so larger counts are refused before any file
  // is opened.
  if (count > static_cast<std::size_t>(INT32_MAX)) {
    return Refuse(path, "more than 2147483647 points", reason);
  }
  try {
    // Errors from opening or committing arrive as AtomicFileError and become the reason.
    dorvak_files::AtomicFile file(path);
    std::FILE* out = file.Stream();
    // errno is cleared so that a failed write reports its own error. When the failure set none,
    // EIO is reported.
    errno = 0;
    // The && skips the vertices when the header write fails.
    const bool written = std::fprintf(out,
                                      "ply\n%selement vertex %d\nproperty float x\nproperty float y\n"
                                      "property float z\nproperty uchar red\nproperty uchar green\n"
                                      "property uchar blue\nend_header\n",
                                      FormatLine(format), static_cast<int>(count)) > 0 &&
                         WriteVertices(out, xyz, rgb, count, format);
    if (!written) return Refuse(path, SystemReason(errno != 0 ? errno : EIO), reason);
    // Commit is reached only after the header and every vertex were written.
    file.Commit();
    return true;
  } catch (const dorvak_files::AtomicFileError& e) {
    return Refuse(path, e.Reason(), reason);
  }
}

bool QuilmRegistration::WritePly(const char* path, const QuilmPointCloud& cloud, QuilmPlyFormat format,
                   std::string* reason) {
  // The count is rgb.size() / 3, and xyz must hold three floats per point.
  return WritePly(path, cloud.xyz.data(), cloud.rgb.data(), cloud.size(), format, reason);
}
