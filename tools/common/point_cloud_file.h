// The engine's coloured point cloud (DumpColoredPCL) written to a file that
// appears complete or not at all, as the registration programs write it.
#pragma once

#include <string>

#include "depth_to_color_impl.h"
#include "image_io.h"

namespace quilm_tools {

// Writes the point cloud of `registered` (depth on the colour grid) with
// the colours of `color` to `path` through the output-file writer: the
// library writes the writer's temporary, which replaces `path` when
// complete.  Throws std::runtime_error "cannot write 'PATH': REASON", with
// the library's reason naming PATH, not the temporary.  The library's
// messages are appended to *library_text.
void WritePointCloudFile(const DepthToColorImpl& engine, const DepthImage& registered, const ColorImage& color,
                         const std::string& path, std::string* library_text);

}  // namespace quilm_tools
