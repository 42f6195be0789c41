// The coloured point-cloud export: a depth image on the colour grid and its
// colour image as an ASCII PLY file.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "depth_to_color_impl.h"
#include "frame_kernels.h"
#include "messages.h"

using quilm::ReportError;
using quilm::kernels::CloudVertex;
using quilm::kernels::DepthWindow;
using quilm::kernels::DepthWindowOf;

// Returns 0 on success and -1 on any refusal or failure, each reported through ReportError.
int DepthToColorImpl::DumpColoredPCL(const std::uint16_t* pDepth, const std::uint8_t* pColor,
                                     int width, int height, const char* ply_fname) const {
  if (!param_loaded_) {
    ReportError("Make sure LoadParameters() success before DumpColoredPCL!");
    return -1;
  }
  if (pDepth == nullptr) {
    ReportError("depth is NULL!");
    return -1;
  }
  if (pColor == nullptr) {
    ReportError("pColor is NULL!");
    return -1;
  }
  const char* const path = ply_fname ? ply_fname : "";
  // A null file name is not opened; it is reported with an empty path and EINVAL.
  std::FILE* file = ply_fname ? std::fopen(ply_fname, "w") : nullptr;
  if (file == nullptr) {
    ReportError("Open file \"%s\" failed: %s", path, std::strerror(ply_fname ? errno : EINVAL));
    return -1;
  }

  const DepthWindow window = DepthWindowOf(*this);
  // Depth 0 is dropped, as is any depth outside the engine's window.
  const auto valid = [&window](std::uint16_t d) {
    return d != 0 && d >= window.min_depth && d <= window.max_depth;
  };
  // A non-positive width or height gives zero pixels, so the file still gets a header with 0
  // vertices and the loops below write nothing.
  const std::size_t pixels = (width > 0 && height > 0)
                                 ? static_cast<std::size_t>(width) * static_cast<std::size_t>(height)
                                 : 0;
  // The PLY header states the vertex count before the vertices, so the valid pixels are counted in
  // a first pass using the same predicate as the writing pass.
  int valid_count = 0;
  for (std::size_t i = 0; i < pixels; ++i) valid_count += valid(pDepth[i]) ? 1 : 0;

  std::fprintf(file,
               "ply\nformat ascii 1.0\nelement vertex %d\nproperty float x\nproperty float y\n"
               "property float z\nproperty uchar red\nproperty uchar green\n"
               "property uchar blue\nend_header\n",
               valid_count);
  for (int v = 0; v < height; ++v) {
    for (int u = 0; u < width; ++u) {
      const std::size_t i = static_cast<std::size_t>(v) * static_cast<std::size_t>(width) +
                            static_cast<std::size_t>(u);
      if (!valid(pDepth[i])) continue;
      float src[3];
      CloudVertex(*this, u, v, pDepth[i], src);
      // Colour is three bytes per pixel at the same index as the depth, written in the header's
      // red, green, blue order.
      const std::uint8_t* pcolor = pColor + 3 * i;
      std::fprintf(file, "%f %f %f %d %d %d\n", double(src[0]), double(src[1]), double(src[2]),
                   pcolor[0], pcolor[1], pcolor[2]);
    }
  }
  // A file that could not be written completely is not reported as written.
  const bool write_failed = std::ferror(file) != 0;
  // errno is saved before fclose, which may overwrite it.
  const int write_errno = errno;
  // fclose flushes buffered output, so a failure there also means the file is incomplete.
  if (std::fclose(file) != 0 || write_failed) {
    ReportError("Write file \"%s\" failed: %s", path, std::strerror(write_failed ? write_errno : errno));
    return -1;
  }
  return 0;
}

