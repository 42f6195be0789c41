/*
 * Builds the fixtures the live tests share: the sample calibration written out as a parameter text
 * file, and synthetic stream options whose depth and colour sizes match that calibration.
 */
#include "live_support.h"

#include "calibration_files.h"

namespace live_test {

std::string WriteSampleCalibration(const e2e::TempDir& dir) {
  const std::string path = dir / "sample_calibration.txt";
  quilm_tools::WriteParameterText(path, e2e::TestCalibration());
  return path;
}

dorvak::live::SyntheticOptions SampleStream(std::int64_t frames, dorvak::live::PixelFormat color) {
  dorvak::live::SyntheticOptions o;
  o.depth_width = 64;
  o.depth_height = 48;
  o.color_width = 80;
  o.color_height = 60;
  o.color_format = color;
  o.frames = frames;
  return o;
}

}  // namespace live_test
