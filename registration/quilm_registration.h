// Registration with the resolutions prepared on first use, and the other
// direction: the colour image on the depth grid, point clouds in memory,
// single points, and PLY files in ASCII or binary form.
//
//   QuilmRegistration reg;
//   reg.LoadParameters(&record);
//   reg.EnableDistortion(true);
//   reg.Register(depth, 640, 480, registered, 1280, 720);           // depth on the colour grid
//   reg.ColorOnDepth(depth, 640, 480, rgb, 1280, 720, 3, on_depth);  // colour on the depth grid
//   QuilmPointCloud cloud;
//   reg.PointCloud(registered, rgb, 1280, 720, 3, cloud);
//   QuilmRegistration::WritePly("cloud.ply", cloud, QuilmPlyFormat::kBinaryLittleEndian);
//
// Every pixel goes through the same projection, depth range, rounding and
// bounds as QUILM, so a depth pixel that QUILM places on colour pixel
// (uc, vc) takes its colour from (uc, vc) here, whatever the switches.
#ifndef QUILM_REGISTRATION_H
#define QUILM_REGISTRATION_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "depth_to_color.h"

class DepthToColorImpl;

// Points in the colour camera's frame and their colours.
struct QuilmPointCloud {
  std::vector<float> xyz;         // X, Y, Z per point, millimetres
  std::vector<std::uint8_t> rgb;  // red, green, blue per point
  std::size_t size() const { return rgb.size() / 3; }
};

enum class QuilmPlyFormat { kAscii, kBinaryLittleEndian };

class QUILM_ENGINE_API QuilmRegistration {
 public:
  QuilmRegistration();
  ~QuilmRegistration();
  QuilmRegistration(const QuilmRegistration&) = delete;
  QuilmRegistration& operator=(const QuilmRegistration&) = delete;

  // Calibration from a record (the engine prints its parameter dump) or a
  // parameter text file. Resolutions prepared before are prepared again on
  // their next use.
  bool LoadParameters(const SW_QUILM* record);
  bool LoadParameters(const char* param_ini);
  bool Loaded() const;

  // Reads a parameter text file into a record without loading it; false
  // with the reason when the file cannot be read or its focal lengths are
  // unusable. Only fx, fy, cx, cy of the intrinsic matrices are kept, the
  // only entries the library computes with.
  static bool ReadParameterFile(const char* path, SW_QUILM& record, std::string& reason);

  void EnableDistortion(bool on);
  bool DistortionEnabled() const;
  void EnableDepthGapFill(bool on);
  bool DepthGapFillEnabled() const;
  void SetDepthUnit(float unit_mm);
  float DepthUnit() const;
  // false, and nothing changes, unless min_mm < max_mm.
  bool SetDepthRange(float min_mm, float max_mm);
  // Back to the default range: every non-zero depth value.
  void ClearDepthRange();
  void GetDepthRange(float& min_mm, float& max_mm) const;

  // QUILM; the depth resolution is prepared on first use and kept.
  int Register(const std::uint16_t* depth, int depth_width, int depth_height,
               std::uint16_t* out_depth, int color_width, int color_height);

  // The colour image on the depth grid: for every depth pixel that QUILM
  // would place on colour pixel (uc, vc), the colour image's pixel (uc, vc);
  // every other pixel 0. `channels` (3 or 4) bytes per pixel in both images,
  // row-major without padding; `out` holds depth_width x depth_height
  // pixels. 0 on success, -1 with a message when the calibration is not
  // loaded, a pointer is null or a size or the channel count is wrong.
  int ColorOnDepth(const std::uint16_t* depth, int depth_width, int depth_height,
                   const std::uint8_t* color, int color_width, int color_height, int channels,
                   std::uint8_t* out);

  // The points and colours DumpColoredPCL writes for a depth image on the
  // colour grid (as Register produces it) and the colour image of the same
  // size with `channels` (3 or 4) bytes per pixel, in row-major order of the
  // pixels. 0 on success, -1 with a message as for ColorOnDepth.
  int PointCloud(const std::uint16_t* depth, const std::uint8_t* color, int width, int height,
                 int channels, QuilmPointCloud& cloud) const;

  // Single points and their batch forms. Depth pixel (u, v) with depth d
  // (depth units) goes to the colour pixel (uc, vc), unrounded, exactly as
  // the pass computes it before rounding, and to the point (X, Y, Z) in the
  // colour camera's frame in millimetres. Points the pass drops for their Z
  // (|Z| < 1e-6) give NaN coordinates; depth range and image bounds are not
  // applied. False when the calibration is not loaded.
  bool ProjectToColor(float u, float v, float d, float& uc, float& vc) const;
  bool ProjectToColor(const float* u, const float* v, const float* d, std::size_t n, float* uc,
                      float* vc) const;
  bool ProjectToPoint(float u, float v, float d, float& X, float& Y, float& Z) const;
  bool ProjectToPoint(const float* u, const float* v, const float* d, std::size_t n,
                      float* xyz) const;

  // Writes a point cloud as PLY: the ASCII form of DumpColoredPCL, or
  // binary little-endian with the same header (float x, y, z; uchar red,
  // green, blue). A regular file is written beside its final name and
  // renamed over it when complete: a failure leaves no partial file and the
  // previous file intact. A symbolic link is followed (the link stays, its
  // target is replaced), a device or FIFO is written in place, a folder or a
  // socket is refused. Returns false with the reason in `reason`, or with
  // the reason on the error channel when `reason` is null.
  static bool WritePly(const char* path, const float* xyz, const std::uint8_t* rgb,
                       std::size_t count, QuilmPlyFormat format, std::string* reason = nullptr);
  static bool WritePly(const char* path, const QuilmPointCloud& cloud, QuilmPlyFormat format,
                       std::string* reason = nullptr);

  // The engine, for DumpColoredPCL and the rest of its interface.
  DepthToColorImpl& Engine() { return *engine_; }
  const DepthToColorImpl& Engine() const { return *engine_; }

 private:
  bool Prepare(int width, int height);
  std::unique_ptr<DepthToColorImpl> engine_;
  std::set<std::pair<int, int>> prepared_;
};

#endif  // QUILM_REGISTRATION_H
