#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need.
# Safe to run again: packages already present are not fetched twice.
set -euo pipefail

# --cross [armv7|aarch64|windows ...]: the cross toolchains, emulators and
# target libraries as well (see scripts/setup-cross.sh).
if [ "${1:-}" = "--cross" ]; then
  shift
  exec "$(dirname "$0")/setup-cross.sh" "$@"
fi

# --packaging: also what building and checking the Debian packages needs
# (debhelper, lintian, a manual-page reader; scripts/check-install.sh
# --packages).
packaging=()
if [ "${1:-}" = "--packaging" ]; then
  shift
  packaging=(debhelper dh-python dpkg-dev fakeroot lintian man-db)
fi

packages=(
  build-essential cmake ninja-build pkg-config
  libeigen3-dev libusb-1.0-0-dev libpng-dev
  libgtest-dev libgmock-dev libbenchmark-dev libboost-dev
  libjpeg-dev libcli11-dev nlohmann-json3-dev python3-open3d
  help2man
  umockdev libumockdev-dev libumockdev0
  # The Python modules, their tests and the Dask example.
  pybind11-dev python3-dev python3-numpy python3-pytest python3-distributed
  # The modules' type stubs checked against the built modules (stubtest),
  # and the tools' bash completions tested where bash-completion looks.
  python3-mypy bash-completion
  # The GStreamer plugin and its tests: gst-check's harness, gst-launch-1.0
  # and gst-inspect-1.0, and the base plugins the README's pipelines use
  # (multifilesrc/multifilesink, pngdec/pngenc, videoconvert, videotestsrc).
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-tools
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good
)
packages+=("${packaging[@]}" "$@")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
