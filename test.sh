#!/usr/bin/env bash
# Sets up the machine, builds everything in the release preset and runs the
# whole test suite.  Usage: ./test.sh [preset]   (release, debug or asan)
set -euo pipefail
cd "$(dirname "$0")"
preset="${1:-release}"
./scripts/setup-deps.sh
# The Python and GStreamer packages are installed above: modules, the
# plugin or test suites left out would be a silent loss, so the configure
# fails instead.
cmake --preset "$preset" -DDORVAK_REQUIRE_PYTHON=ON -DDORVAK_REQUIRE_GSTREAMER=ON >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset" -j "$(nproc)"
