# Debian packages, one per install component:
#
#   libdorvak<ABI>   runtime: libquilm, libnerrit, libdorvakcam
#   libdorvak-dev    development: headers, link names, CMake packages,
#                    pkg-config files, Osrel.o
#   dorvak-tools     dorvakctl, serialprobe, quilm-register, the udev rule
#                    and the manual pages
#   python3-dorvak   the Python modules quilm and dorvakcam, when built
#
# The test beds (virtual camera, tests, benchmarks, examples) install
# nothing and are in no package.  The packages install under /usr whatever
# prefix the build was configured with.
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux" OR CMAKE_CROSSCOMPILING)
  return()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dorvak)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Dorvak host software <host-software@dorvak.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Host software of the Dorvak RGB-D camera")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development tools)
if(DORVAK_PYTHON_MINOR_VERSION)
  list(APPEND CPACK_COMPONENTS_ALL python)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

# Dependencies on Debian's libraries (libusb, libgomp, libpng, libjpeg, the
# C++ runtime) as dpkg-shlibdeps finds them in the installed binaries.  The
# runtime package declares its own libraries (shlibs), so that the tools'
# dependency on it is found the same way; our own library folder is where
# dpkg-shlibdeps looks for them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  ${PROJECT_BINARY_DIR}/registration ${PROJECT_BINARY_DIR}/blob_reader ${PROJECT_BINARY_DIR}/camera_sdk)

set(runtime_package libdorvak${DORVAK_SOVERSION})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${runtime_package})
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "Host software of the Dorvak RGB-D camera: shared libraries
 libquilm registers depth images onto the colour camera's grid, libnerrit
 reads the calibration image, libdorvakcam is the camera SDK over libusb.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libdorvak-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
# The engine header includes Eigen's; dorvakcam.pc names libusb.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
  "${runtime_package} (= ${PROJECT_VERSION}), libeigen3-dev, libusb-1.0-0-dev")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "Host software of the Dorvak RGB-D camera: development files
 Headers, link names, CMake packages (quilm, dorvakcam), pkg-config files
 (quilm, quilm-engine, nerrit, dorvakcam) and the relocatable object Osrel.o.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME dorvak-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${runtime_package} (= ${PROJECT_VERSION})")
# The udev rule applies at once, also to a camera already plugged in.
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/tools/udev/postinst)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
  "Host software of the Dorvak RGB-D camera: command-line tools
 dorvakctl (camera SDK from a shell), serialprobe (serial numbers of the
 attached cameras), quilm-register (registration of recorded frames), and
 the udev rule that lets the seated user open the camera without root.")

# The modules carry the ABI tag of one interpreter version (cpython-3XY):
# the package holds them to that version, NumPy included, since the
# modules hand out NumPy arrays.
if(DORVAK_PYTHON_MINOR_VERSION)
  string(REPLACE "." ";" python_version_parts ${DORVAK_PYTHON_MINOR_VERSION})
  list(GET python_version_parts 0 python_major)
  list(GET python_version_parts 1 python_minor)
  math(EXPR python_next_minor "${python_minor} + 1")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-dorvak)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
    "${runtime_package} (= ${PROJECT_VERSION}), python3 (>= ${DORVAK_PYTHON_MINOR_VERSION}), python3 (<< ${python_major}.${python_next_minor}), python3-numpy")
  set(CPACK_COMPONENT_PYTHON_DESCRIPTION
    "Host software of the Dorvak RGB-D camera: Python modules
 quilm registers depth images and writes point clouds from NumPy arrays;
 dorvakcam lists, reads and updates cameras through the camera SDK.")
endif()

include(CPack)
