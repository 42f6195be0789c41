/*
 * Runs the engine's point-cloud dump inside CaptureLibraryOutput and points it at the AtomicFile's
 * temporary path. Only a zero result commits the file. On failure, the thrown message uses the
 * captured text with the temporary path renamed to the user's path.
 */
#include "point_cloud_file.h"

#include <stdexcept>

#include "atomic_file.h"
#include "library_output.h"

namespace quilm_tools {

void WritePointCloudFile(const DepthToColorImpl& engine, const DepthImage& registered, const ColorImage& color,
                         const std::string& path, std::string* library_text) {
  dorvak_files::AtomicFile ply(path);
  int result = 0;
  const std::string text = CaptureLibraryOutput([&] {
    result = engine.DumpColoredPCL(registered.pixels.data(), color.rgb.data(), registered.width, registered.height,
                                   ply.WritePath().c_str());
  });
  if (library_text != nullptr) *library_text += text;
  if (result != 0) {
    throw std::runtime_error("cannot write '" + path + "': " + NamePathAs(OneLine(text), ply.WritePath(), path));
  }
  // Reached only after a zero result, so a failed dump never replaces an existing file at path.
  ply.Commit();
}

}  // namespace quilm_tools
