#!/usr/bin/env bash
# How right registration is, against an analytic ground truth: sets up the
# machine (with Debian's OpenCV, whose registerDepth is measured beside the
# library), builds the release preset's quilm_groundtruth and runs it.
#
#   bench/groundtruth.sh                      # every configuration (seconds)
#   bench/groundtruth.sh --filter on/1280     # lens models on, 1280 x 720 only
#   bench/groundtruth.sh --frames 0           # no timing
#
# Prints one markdown table per configuration and the library's targets,
# each met or missed. A missed target is a measurement: the exit status is 0
# whenever the benchmark ran. BUILD_DIR (default build/release) names an
# existing build tree to use as it is, without setting up or configuring.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${BUILD_DIR:-}" ]; then
  BUILD_DIR=build/release
  ./scripts/setup-deps.sh libopencv-dev libopencv-contrib-dev
  cmake --preset release >/dev/null
fi
cmake --build "$BUILD_DIR" --target quilm_groundtruth >/dev/null
exec "$BUILD_DIR/bench/groundtruth/quilm_groundtruth" "$@"
