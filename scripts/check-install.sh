#!/usr/bin/env bash
# Checks the installed files the way users receive them, building and running
# the consumer project against them only (the CMake packages, pkg-config,
# the libraries' symlink chains, the installed tools):
#
#   check-install.sh BUILD_DIR             install into a temporary prefix
#   check-install.sh --packages BUILD_DIR  build the Debian packages, install
#                                          them on this machine with apt-get
#                                          (as root), check them under /usr,
#                                          then purge them again
#
# The installed tools run against virtual cameras: BUILD_DIR's preloadable
# stand-in for libusb with a scene of two cameras.
set -euo pipefail
mode=prefix
if [ "${1:-}" = "--packages" ]; then
  mode=packages
  shift
fi
build="$(cd "${1:?usage: check-install.sh [--packages] BUILD_DIR}" && pwd)"
root="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d)"
packages=()
cleanup() {
  if [ ${#packages[@]} -gt 0 ]; then
    echo "Removing the packages: ${packages[*]}"
    apt-get purge -y -qq "${packages[@]}" >"$work/purge.log" 2>&1 || cat "$work/purge.log" >&2
  fi
  rm -rf "$work"
}
trap cleanup EXIT

if [ -z "$(find "$build" -name 'libquilm.so' -print -quit)" ]; then
  echo "check-install: no registration library (libquilm.so) in $build" >&2
  exit 1
fi

# Runs a program with its output kept aside (the libraries print their
# parameter dump and timing lines); shows its last line, or everything when
# it fails.
run() {
  if "$@" >"$work/run.log" 2>&1; then
    grep -v 'time costs' "$work/run.log" | tail -n 1
  else
    cat "$work/run.log" >&2
    echo "failed: $*" >&2
    exit 1
  fi
}
fail() {
  echo "check-install: $*" >&2
  exit 1
}

# LIBDIR/libNAME.so -> libNAME.so.ABI -> libNAME.so.ABI.PATCH, the SONAME
# being the middle name.
check_symlink_chain() {
  local libdir="$1" name="$2"
  local link="$libdir/lib$name.so"
  [ -L "$link" ] || fail "$link is not a symlink"
  local soname target
  soname="$(readlink "$link")"
  [[ "$soname" =~ ^lib$name\.so\.[0-9]+(\.[0-9]+)?$ ]] || fail "$link points at $soname, not at a versioned name"
  [ -L "$libdir/$soname" ] || fail "$libdir/$soname is not a symlink"
  target="$(readlink "$libdir/$soname")"
  [[ "$target" == "$soname".* ]] && [ -f "$libdir/$target" ] && [ ! -L "$libdir/$target" ] ||
    fail "$libdir/$soname points at $target, not at the library file"
  readelf -d "$libdir/$target" | grep -q "Library soname: \[$soname\]" || fail "$target does not carry the SONAME $soname"
  echo "lib$name.so -> $soname -> $target"
}

# Builds the consumer project against what the environment finds and runs it.
check_consumer() {
  echo "Consumer through find_package(quilm), find_package(dorvakcam)"
  local generator=()
  command -v ninja >/dev/null && generator=(-G Ninja)
  cmake -S "$root/consumer" -B "$work/consumer" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release >"$work/configure.log" ||
    { cat "$work/configure.log" >&2; fail "the consumer project does not configure"; }
  cmake --build "$work/consumer" >"$work/build.log" || { cat "$work/build.log" >&2; fail "the consumer does not build"; }
  run "$work/consumer/consumer"
  run "$work/consumer/consumer_engine" "$work/consumer.ply"
  [ -x "$work/consumer/consumer_camera" ] || fail "the camera SDK's CMake package was not found"
  run env LD_PRELOAD="$preload" VCAM_SCENE="$scene" "$work/consumer/consumer_camera"

  echo "Consumer through pkg-config"
  # shellcheck disable=SC2046  # the flags are meant to split into words
  "${CXX:-c++}" -std=c++17 "$root/consumer/main.cpp" -o "$work/consumer_pc" $(pkg-config --cflags --libs quilm nerrit)
  run "$work/consumer_pc"
  # shellcheck disable=SC2046
  "${CXX:-c++}" -std=c++17 "$root/consumer/engine_main.cpp" -o "$work/consumer_engine_pc" \
    $(pkg-config --cflags --libs quilm-engine)
  run "$work/consumer_engine_pc" "$work/consumer_pc.ply"
  # shellcheck disable=SC2046
  "${CC:-cc}" "$root/consumer/camera_main.c" -o "$work/consumer_camera_pc" $(pkg-config --cflags --libs dorvakcam)
  run env LD_PRELOAD="$preload" VCAM_SCENE="$scene" "$work/consumer_camera_pc"
}

# The installed tools, without LD_LIBRARY_PATH: they find the libraries
# where they were installed.
check_tools() {
  local bindir="$1"
  for tool in quilm-register dorvakctl serialprobe; do
    [ -x "$bindir/$tool" ] || fail "$tool is not installed in $bindir"
  done
  run env -u LD_LIBRARY_PATH "$bindir/quilm-register" --help >/dev/null
  echo "quilm-register --help: exit 0"
  run env -u LD_LIBRARY_PATH LD_PRELOAD="$preload" VCAM_SCENE="$scene" "$bindir/dorvakctl" list
  [ "$(grep -c 'serial DV2024' "$work/run.log")" -eq 2 ] || { cat "$work/run.log" >&2; fail "dorvakctl list did not show both cameras"; }
}

preload="$(find "$build" -name 'libvcam_preload.so' -print -quit)"
scene="$root/vcam/scenes/two-cameras.scene"
[ -n "$preload" ] || fail "no virtual camera (libvcam_preload.so) in $build"

if [ "$mode" = prefix ]; then
  prefix="$work/prefix"
  echo "Installing $build into $prefix"
  cmake --install "$build" --prefix "$prefix" >"$work/install.log"
  libdir="$(dirname "$(find "$prefix" -name 'libquilm.so' -print -quit)")"
  pcdir="$(dirname "$(find "$prefix" -name 'quilm.pc' -print -quit)")"
  [ -d "$libdir" ] && [ -d "$pcdir" ] || fail "libquilm.so or quilm.pc not installed"
  export CMAKE_PREFIX_PATH="$prefix"
  export PKG_CONFIG_PATH="$pcdir"
  export LD_LIBRARY_PATH="$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
  bindir="$prefix/bin"
else
  [ "$(id -u)" -eq 0 ] || fail "--packages installs system packages: run it as root"
  echo "Building the Debian packages"
  rm -f "$build"/*.deb
  cmake --build "$build" --target package >"$work/package.log" 2>&1 || { cat "$work/package.log" >&2; fail "packaging failed"; }
  mapfile -t debs < <(find "$build" -maxdepth 1 -name '*.deb' | sort)
  # The Python modules have a package of their own when they were built.
  expected=3
  [ -z "$(find "$build/python" -name 'quilm.cpython-*.so' -print -quit 2>/dev/null)" ] || expected=4
  [ ${#debs[@]} -eq $expected ] || fail "expected $expected packages, found: ${debs[*]}"
  for deb in "${debs[@]}"; do
    packages+=("$(dpkg-deb -f "$deb" Package)")
    # Deliverables only: no test bed in any package.
    if dpkg-deb -c "$deb" | grep -Eq 'vcam|_test|bench|quilm_demo|fwdemo'; then
      fail "$(basename "$deb") carries a test bed: $(dpkg-deb -c "$deb" | grep -E 'vcam|_test|bench|quilm_demo|fwdemo')"
    fi
  done
  if [ "$expected" -eq 4 ]; then
    depends="$(dpkg-deb -f "$(find "$build" -maxdepth 1 -name 'python3-dorvak_*.deb' -print -quit)" Depends)"
    [[ "$depends" == *"python3 (>= "*"python3 (<< "*"python3-numpy"* ]] ||
      fail "python3-dorvak does not name its interpreter and NumPy: $depends"
  fi
  for package in "${packages[@]}"; do
    ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
      { packages=(); fail "$package is installed already: not touching this machine's copy"; }
  done
  echo "Installing ${packages[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=300 "${debs[@]}" \
    >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get install failed"; }
  libdir="$(dirname "$(dpkg -L "${packages[@]}" | grep '/libquilm\.so$')")"
  [ -f /usr/lib/udev/rules.d/70-dorvak-camera.rules ] || fail "the udev rule is not in /usr/lib/udev/rules.d"
  for page in dorvakctl quilm-register serialprobe; do
    [ -f "/usr/share/man/man1/$page.1.gz" ] || fail "no manual page $page(1)"
  done
  unset CMAKE_PREFIX_PATH PKG_CONFIG_PATH
  bindir=/usr/bin
fi

for name in quilm nerrit dorvakcam; do
  check_symlink_chain "$libdir" "$name"
done
check_consumer
check_tools "$bindir"

# The Python modules are built when pybind11 and NumPy are installed; what
# the build tree has, the installed tree must have too.
if [ -n "$(find "$build/python" -name 'quilm.cpython-*.so' -print -quit 2>/dev/null)" ]; then
  if [ "$mode" = prefix ]; then
    module="$(find "$prefix" -name 'quilm.cpython-*.so' -print -quit)"
  else
    module="$(dpkg -L "${packages[@]}" | grep -m1 '/quilm\.cpython-.*\.so$' || true)"
  fi
  [ -n "$module" ] || fail "the Python module quilm was built but not installed"
  echo "Installed Python modules, without LD_LIBRARY_PATH"
  run env -u LD_LIBRARY_PATH PYTHONPATH="$(dirname "$module")" /usr/bin/python3 -c \
    "import quilm, dorvakcam; print('quilm', quilm.__version__, 'and dorvakcam import')"
fi

if [ "$mode" = packages ]; then
  echo "Purging ${packages[*]}"
  apt-get purge -y -qq "${packages[@]}" >"$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; fail "apt-get purge failed"; }
  left=("${packages[@]}")
  packages=()
  for package in "${left[@]}"; do
    ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
      fail "$package is still installed"
  done
  [ ! -e /usr/lib/udev/rules.d/70-dorvak-camera.rules ] && [ ! -e "$libdir/libquilm.so" ] ||
    fail "files of the packages are left after the purge"
  echo "Package round trip passed"
else
  echo "Install check passed"
fi
