#!/usr/bin/env bash
# Checks the installed files the way users receive them, building and running
# the consumer project against them only (the CMake packages, pkg-config,
# the libraries' symlink chains, the installed tools):
#
#   check-install.sh BUILD_DIR             install into a temporary prefix
#   check-install.sh --packages BUILD_DIR  build the Debian packages from a
#                                          clean copy of the tree
#                                          (dpkg-buildpackage), check them
#                                          with lintian, install them on this
#                                          machine with apt-get (as root),
#                                          use them from /usr as a user, then
#                                          purge them again
#
# The GStreamer plugin, where the build has it, is found by gst-inspect-1.0
# in GStreamer's plugin folder (the package) or in the prefix's.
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
packages=()   # installed by this script: purged again on exit
built=()
debs=()
install_debs=()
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

# What to do when the libraries' exported symbols and debian/*.symbols part.
symbols_hint() {
  grep -q 'dpkg-gensymbols' "$work/package.log" || return 0
  sed -n '/dpkg-gensymbols: /,/^[^ +@-]/p' "$work/package.log" | head -n 80 >&2
  cat >&2 <<'HINT'
The libraries' exported symbols differ from debian/*.symbols (diff above:
+ exported but not listed, - listed but gone).
  A new symbol: build the libraries (cmake --build --preset release), run
    debian/update-symbols build/release
  and commit the changed debian/*.symbols with the new function.
  A symbol gone breaks every program built against the library: keep it, or
  raise the ABI version (before 1.0 the minor version, which the SONAME and
  the packages' names carry).
HINT
}

# The packages, built by debhelper from a copy of the tree's files (what git
# tracks or would track: no build folders), as from a clean checkout. Any
# lintian error or warning fails.
build_packages() {
  echo "Building the Debian packages (dpkg-buildpackage -us -uc -b)"
  mkdir "$work/src"
  (cd "$root" && git ls-files -z --cached --others --exclude-standard |
    tar --null --ignore-failed-read -T - -cf -) | tar -xf - -C "$work/src"
  if ! (cd "$work/src" && dpkg-buildpackage -us -uc -b) >"$work/package.log" 2>&1; then
    tail -n 40 "$work/package.log" >&2
    symbols_hint
    fail "dpkg-buildpackage failed"
  fi
  if grep -q 'dpkg-gensymbols: warning: some new symbols appeared' "$work/package.log"; then
    symbols_hint
    fail "a library exports symbols that its symbols file does not list"
  fi
  grep -E '^\[==========\] [0-9]+ tests? from .* ran' "$work/package.log" | awk '{n += $2} END {print n " registration tests passed on the hardened build"}'
  mapfile -t debs < <(find "$work" -maxdepth 1 -name '*.deb' | sort)
  echo "lintian -I -E --pedantic on ${#debs[@]} packages"
  if ! lintian -I -E --pedantic --fail-on error,warning "$work"/*.changes >"$work/lintian.log" 2>&1; then
    cat "$work/lintian.log" >&2
    fail "lintian reports errors or warnings"
  fi
  grep -E '^[EWIPX]: ' "$work/lintian.log" || echo "lintian: no tag"
}

# Every package of debian/control was built (and its debug symbols), no test
# bed is in any, no installed file carries a RUNPATH.
check_packages_contents() {
  local expected deb package
  mapfile -t expected < <(sed -n 's/^Package: //p' "$root/debian/control")
  for package in "${expected[@]}"; do
    [ -n "$(find "$work" -maxdepth 1 -name "${package}_*.deb")" ] || fail "no package $package"
  done
  for deb in "${debs[@]}"; do
    package="$(dpkg-deb -f "$deb" Package)"
    if dpkg-deb -c "$deb" | grep -Eq 'vcam|_test|bench|quilm_demo|fwdemo'; then
      fail "$package carries a test bed: $(dpkg-deb -c "$deb" | grep -E 'vcam|_test|bench|quilm_demo|fwdemo')"
    fi
    [[ "$package" == *-dbgsym ]] && continue
    built+=("$package")
    install_debs+=("$deb")
    dpkg-deb -x "$deb" "$work/contents"
  done
  for package in libquilm0.3 libnerrit0.3 libdorvakcam0.3 dorvak-tools python3-dorvak gstreamer1.0-dorvak; do
    [ -n "$(find "$work" -maxdepth 1 -name "${package}-dbgsym_*.deb")" ] || fail "no debug symbols of $package"
  done
  while IFS= read -r -d '' file; do
    if readelf -d "$file" 2>/dev/null | grep -Eq '\((RUNPATH|RPATH)\)'; then
      fail "${file#"$work/contents"} carries a RUNPATH"
    fi
  done < <(find "$work/contents" -type f \( -name '*.so*' -o -perm -u+x \) -print0)
  local depends relation
  depends="$(dpkg-deb -f "$(find "$work" -maxdepth 1 -name 'python3-dorvak_*.deb' -print -quit)" Depends)"
  for relation in "python3 (>= " "python3 (<< " "python3-numpy"; do
    [[ "$depends" == *"$relation"* ]] || fail "python3-dorvak does not depend on $relation...: $depends"
  done
  echo "Packages: ${built[*]} (and their -dbgsym)"
}

install_packages() {
  local package
  for package in "${built[@]}"; do
    ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
      fail "$package is installed already: not touching this machine's copy"
  done
  packages=("${built[@]}")
  echo "Installing ${packages[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=300 "${install_debs[@]}" \
    >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get install failed"; }
  dpkg -L "${packages[@]}" | sort -u >"$work/installed.list"
  libdir="$(dirname "$(grep '/libquilm\.so$' "$work/installed.list")")"
  [ "$libdir" = "/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)" ] || fail "the libraries are in $libdir"
  [ -f /usr/lib/udev/rules.d/70-dorvak-camera.rules ] || fail "the udev rule is not in /usr/lib/udev/rules.d"
  for page in dorvakctl quilm-register serialprobe; do
    [ -f "/usr/share/man/man1/$page.1.gz" ] || fail "no manual page $page(1)"
  done
  local pluginsdir
  pluginsdir="$(pkg-config --variable=pluginsdir gstreamer-1.0)"
  [ -f "$pluginsdir/libgstdorvak.so" ] || fail "the GStreamer plugin is not in GStreamer's plugin folder $pluginsdir"
}

# What a user without root does first: the version, the manual page, the
# Python modules.
check_as_user() {
  as_user() { (cd / && runuser -u nobody -- env -i PATH=/usr/bin:/bin HOME=/nonexistent LANG=C.UTF-8 "$@"); }
  run as_user dorvakctl --version
  local page
  for page in dorvakctl quilm-register; do
    as_user env MANWIDTH=80 man -P cat "$page" >"$work/man-$page.txt" 2>"$work/man.log" ||
      { cat "$work/man.log" >&2; fail "man $page failed"; }
    [ "$(awk 'length > 80' "$work/man-$page.txt" | wc -l)" -eq 0 ] ||
      fail "man $page has lines wider than 80 columns: $(awk 'length > 80' "$work/man-$page.txt")"
    grep -q '^EXIT STATUS' "$work/man-$page.txt" || fail "man $page has no EXIT STATUS section"
  done
  grep -q '^ENVIRONMENT' "$work/man-dorvakctl.txt" || fail "man dorvakctl has no ENVIRONMENT section"
  echo "man dorvakctl, man quilm-register: 80 columns, EXIT STATUS, ENVIRONMENT"
  run as_user python3 -c "import quilm, dorvakcam; print('quilm', quilm.__version__, 'and dorvakcam', dorvakcam.__version__, 'import')"
  # GStreamer keeps its plugin registry in the user's cache folder: a
  # fresh one for nobody.
  local gst_cache
  gst_cache="$(mktemp -d)"
  chown nobody "$gst_cache"
  run as_user env XDG_CACHE_HOME="$gst_cache" gst-inspect-1.0 dorvakregister
  grep -q 'calibration' "$work/run.log" || { cat "$work/run.log" >&2; fail "gst-inspect-1.0 dorvakregister shows no calibration property"; }
  echo "gst-inspect-1.0 dorvakregister: found as a user"
  rm -rf "$gst_cache"
  # The completions where bash-completion finds them, in a user's bash.
  cp "$root/tests/tools/completions/completion_test.sh" "$work/completion_test.sh"
  chmod 755 "$work" "$work/completion_test.sh"
  run as_user bash "$work/completion_test.sh" /usr/share/bash-completion/completions
}

# Nothing of the packages is left after a purge: no package, no file.
check_purged() {
  local package file
  for package in "${packages[@]}"; do
    ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
      fail "$package is still installed"
  done
  while IFS= read -r file; do
    [ -d "$file" ] || [ ! -e "$file" ] || fail "$file is left after the purge"
  done <"$work/installed.list"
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
  build_packages
  check_packages_contents
  install_packages
  check_as_user
  unset CMAKE_PREFIX_PATH PKG_CONFIG_PATH
  bindir=/usr/bin
fi

for name in quilm nerrit dorvakcam; do
  check_symlink_chain "$libdir" "$name"
done
check_consumer
check_tools "$bindir"

# The GStreamer plugin, when the build has it: installed where GStreamer
# looks (the prefix's copy of the plugin folder) and found there.
if [ -n "$(find "$build" -name 'libgstdorvak.so' -print -quit)" ]; then
  if [ "$mode" = prefix ]; then
    plugin="$(find "$prefix" -name 'libgstdorvak.so' -print -quit)"
    [ "$(dirname "$plugin")" = "$libdir/gstreamer-1.0" ] || fail "the GStreamer plugin is at '$plugin', not in $libdir/gstreamer-1.0"
    run env -u LD_LIBRARY_PATH GST_PLUGIN_PATH="$(dirname "$plugin")" GST_REGISTRY="$work/gst-registry.bin" \
      gst-inspect-1.0 dorvakregister
    echo "gst-inspect-1.0 dorvakregister: found in the prefix"
  fi
fi

# The Python modules are built when pybind11 and NumPy are installed; what
# the build tree has, the installed tree must have too: each module a
# package folder with its stubs and py.typed.
if [ -n "$(find "$build/python" -path '*/quilm/__init__.cpython-*.so' -print -quit 2>/dev/null)" ]; then
  if [ "$mode" = prefix ]; then
    module="$(find "$prefix" -path '*/quilm/__init__.cpython-*.so' -print -quit)"
  else
    module="$(dpkg -L "${packages[@]}" | grep -m1 '/quilm/__init__\.cpython-.*\.so$' || true)"
  fi
  [ -n "$module" ] || fail "the Python module quilm was built but not installed"
  site="$(dirname "$(dirname "$module")")"
  for typing in quilm/__init__.pyi quilm/io.pyi quilm/py.typed dorvakcam/__init__.pyi dorvakcam/py.typed; do
    [ -f "$site/$typing" ] || fail "$typing is not installed beside the modules"
  done
  echo "Installed Python modules, without LD_LIBRARY_PATH"
  run env -u LD_LIBRARY_PATH PYTHONPATH="$site" /usr/bin/python3 -c \
    "import quilm, dorvakcam; print('quilm', quilm.__version__, 'and dorvakcam import')"
fi

if [ "$mode" = packages ]; then
  echo "Purging ${packages[*]}"
  apt-get purge -y -qq "${packages[@]}" >"$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; fail "apt-get purge failed"; }
  check_purged
  packages=()
  echo "Package round trip passed"
else
  echo "Install check passed"
fi
