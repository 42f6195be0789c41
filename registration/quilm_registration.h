// Registration with the resolutions prepared on first use, and the other
// direction: the colour image on the depth grid, point clouds in memory,
// single points, and PLY files in ASCII or binary form.
//
//   QuilmRegistration reg;
//   reg.LoadParameters(&record);
//   reg.EnableDistortion(true);
//   reg.SetFill(QuilmFill::kSurface);                                 // no holes, edges kept
//   reg.Register(depth, 640, 480, registered, 1280, 720);           // depth on the colour grid
//   reg.ColorOnDepth(depth, 640, 480, rgb, 1280, 720, 3, on_depth,   // colour on the depth grid,
//                    QuilmOcclusion::kHide);                         // hidden points black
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

// How Register covers the colour grid.
enum class QuilmFill {
  // Each depth point on the one colour pixel it lands on; the later of two
  // points on one pixel stays. Holes where the colour image is finer than
  // the depth image. (QUILM with gap fill off.)
  kNone,
  // Each point on the 2 x 2 block at and after that pixel, the nearer point
  // winning (QUILM with gap fill on): one-pixel holes closed, edges widened
  // by a pixel, shadows partly filled.
  kGap,
  // Neighbouring depth pixels form triangles, two per 2 x 2 quad, drawn onto
  // the colour grid with a depth test (the nearer surface wins): no holes at
  // any colour size. A triangle whose corners' depth values differ by more
  // than the depth jump (SetDepthJump) is not drawn, so that no surface
  // bridges an edge between two objects and the shadows beside them stay
  // empty; nor is one that the colour camera would see from behind. A
  // covered pixel gets the depth of the triangle's plane at its centre,
  // interpolated over the colour grid, within the corners' depths and
  // truncated like every other mode's; the last row and column are covered
  // too.
  kSurface,
};

// Whether ColorOnDepth gives a colour to depth pixels whose point a nearer
// surface hides from the colour camera.
enum class QuilmOcclusion {
  kIgnore,  // every point placed on the colour image takes the colour there
  kHide,    // hidden points get 0, as Visible tells them
};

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
  // EnableDepthGapFill(true) is SetFill(kGap), false SetFill(kNone).
  void EnableDepthGapFill(bool on);
  bool DepthGapFillEnabled() const;  // Fill() == kGap
  void SetFill(QuilmFill fill);
  QuilmFill Fill() const;
  // The depth jump: neighbouring depth values that differ by more than
  // `relative` times the smaller one belong to different surfaces. Surface
  // fill draws no triangle across such a jump, and the visibility test
  // starts a new surface there (default kDefaultDepthJump: 5 %; infinity
  // joins everything). False, and nothing changes, unless relative >= 0.
  bool SetDepthJump(float relative);
  float DepthJump() const;
  // The depth jumps SetDepthJump takes, for callers that check theirs first.
  static bool AcceptsDepthJump(float relative) { return relative >= 0.0f; }
  static constexpr float kDefaultDepthJump = 0.05f;
  void SetDepthUnit(float unit_mm);
  float DepthUnit() const;
  // false, and nothing changes, unless min_mm < max_mm.
  bool SetDepthRange(float min_mm, float max_mm);
  // Back to the default range: every non-zero depth value.
  void ClearDepthRange();
  void GetDepthRange(float& min_mm, float& max_mm) const;

  // The tables of a depth resolution (some 7 MB for 640 x 480): prepared
  // now rather than on first use (false with a message when the size is
  // negative or too large, or memory runs out), or released (a later frame
  // of that size prepares them again). The tables of the
  // kKeptDepthResolutions sizes used last are kept; using another size
  // releases those of the size used longest ago, so that a caller fed many
  // sizes holds the tables of a few.
  bool PrepareDepthResolution(int width, int height);
  void DiscardDepthResolution(int width, int height);
  static constexpr std::size_t kKeptDepthResolutions = 4;
  // The sizes (width, height) whose tables are kept, the one used last
  // first.
  std::vector<std::pair<int, int>> PreparedDepthResolutions() const;

  // Depth on the colour grid, in the fill mode of SetFill (kNone and kGap:
  // QUILM, with the same checks, messages and timing line); the depth
  // resolution is prepared on first use and kept. 0 on success, -1 with a
  // message when the calibration is not loaded, a pointer is null, a size
  // is negative or too large (more than 2147483647 values in an image or
  // its tables) or memory runs out.
  int Register(const std::uint16_t* depth, int depth_width, int depth_height,
               std::uint16_t* out_depth, int color_width, int color_height);

  // The colour image on the depth grid: for every depth pixel that QUILM
  // would place on colour pixel (uc, vc), the colour image's pixel (uc, vc);
  // every other pixel 0. `channels` (3 or 4) bytes per pixel in both images,
  // row-major without padding; `out` holds depth_width x depth_height
  // pixels. 0 on success, -1 with a message when the calibration is not
  // loaded, a pointer is null, a size or the channel count is wrong (as
  // for Register) or memory runs out. No call of this class lets an
  // exception out.
  int ColorOnDepth(const std::uint16_t* depth, int depth_width, int depth_height,
                   const std::uint8_t* color, int color_width, int color_height, int channels,
                   std::uint8_t* out);
  // The same, with the visibility test of Visible when `occlusion` is
  // kHide: a depth pixel whose point the colour camera does not see gets 0.
  int ColorOnDepth(const std::uint16_t* depth, int depth_width, int depth_height,
                   const std::uint8_t* color, int color_width, int color_height, int channels,
                   std::uint8_t* out, QuilmOcclusion occlusion);

  // Which depth pixels' points the colour camera sees: `visible` (one byte
  // per depth pixel) gets 1 where ColorOnDepth places the pixel on the
  // colour image and no nearer surface hides it, 0 elsewhere. The test
  // walks the depth image's epipolar lines (rows for a colour camera beside
  // the depth camera, columns above or below it, sheared rows or columns
  // between; they depend only on where the colour camera sits, not on its
  // roll or image layout) from the end whose points the disparity shifts
  // over the others: along them the points of a surface both cameras see
  // keep their order on the colour image, taken along the disparity. For a
  // colour camera before or behind the depth camera, whose lines fan out
  // from the epipole in the image or less than five image sides beside it,
  // the test walks from the epipole instead (rings of pixels around it,
  // outward for a camera in front, inward for one behind), by the same
  // rule along each direction from it. A point is hidden when it lands within the surface of the
  // point that reached furthest before it (from beyond that point back to
  // where its surface began after a depth jump) and is farther than that
  // point by more than kOcclusionTolerance of its depth. Where the surface
  // ends at a depth jump its silhouette may lie anywhere up to the next
  // depth pixel: there it reaches a whole depth pixel beyond its outer
  // points, elsewhere half of one. Nearer points also shift a little
  // across the lines where the cameras are not exactly side by side or the
  // lenses bend the lines: a point is also hidden by the same rule by the
  // neighbouring line on the side they shift from, where the two land
  // less than a depth pixel apart across the lines (half a pixel unless
  // the point lies beyond a depth jump).
  // Nothing is hidden without a baseline. 0 on success, -1 with a message
  // as for ColorOnDepth.
  int Visible(const std::uint16_t* depth, int depth_width, int depth_height, int color_width,
              int color_height, std::uint8_t* visible);
  static constexpr float kOcclusionTolerance = 0.02f;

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
  struct Scratch;  // the passes' working memory, kept from frame to frame
  bool Prepare(int width, int height);
  // Sizes every pass can index: false with a message naming `operation`.
  static bool CheckSizes(const char* operation, int depth_width, int depth_height, int color_width,
                         int color_height, int channels);
  // Checks shared by ColorOnDepth and Visible: false with a message naming
  // `operation`. `channels` 0: no colour image is read (Visible).
  bool CheckColorOnDepth(const char* operation, const std::uint16_t* depth, int depth_width,
                         int depth_height, int color_width, int color_height, int channels,
                         bool images_given);
  // The entry points' bodies, run by them so that no exception leaves.
  int ColorOnDepthChecked(const std::uint16_t* depth, int depth_width, int depth_height,
                          const std::uint8_t* color, int color_width, int color_height,
                          int channels, std::uint8_t* out, QuilmOcclusion occlusion);
  int VisibleChecked(const std::uint16_t* depth, int depth_width, int depth_height,
                     int color_width, int color_height, std::uint8_t* visible);
  int PointCloudChecked(const std::uint16_t* depth, const std::uint8_t* color, int width,
                        int height, int channels, QuilmPointCloud& cloud) const;
  int RegisterSurface(const std::uint16_t* depth, int depth_width, int depth_height,
                      std::uint16_t* out_depth, int color_width, int color_height);
  std::unique_ptr<DepthToColorImpl> engine_;
  std::vector<std::pair<int, int>> prepared_;  // the size used last first
  std::unique_ptr<Scratch> scratch_;
  bool surface_fill_ = false;
  float depth_jump_ = kDefaultDepthJump;
};

#endif  // QUILM_REGISTRATION_H
