// Shared pieces of the live path's tests: the small sample calibration as a
// file, and synthetic streams of the sample's sizes.
#pragma once

#include <string>

#include "e2e_support.h"
#include "synthetic_source.h"

namespace live_test {

// Writes the sample calibration (64 x 48 depth, 80 x 60 colour) as a
// parameter text file into `dir`; returns its path.
std::string WriteSampleCalibration(const e2e::TempDir& dir);

// A synthetic stream of the sample's sizes, `frames` depth frames long.
dorvak::live::SyntheticOptions SampleStream(std::int64_t frames,
                                            dorvak::live::PixelFormat color = dorvak::live::PixelFormat::yuyv);

}  // namespace live_test
