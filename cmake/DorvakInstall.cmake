# Versions and installed metadata of the project's shared libraries: one
# place for the ABI version every library carries, and for pkg-config files
# that are right for any prefix and libdir.

# ABI version in the SONAME.  Before 1.0 a minor release may change the
# binary interface, so the SONAME carries major and minor
# (libquilm.so.0.3 -> libquilm.so.0.3.1); from 1.0 on the major alone.
# The CMake packages' version compatibility follows the same rule
# (dorvak_package_compatibility below), so find_package never accepts a
# library that the dynamic linker would refuse, and the reverse.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(DORVAK_SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
  set(DORVAK_PACKAGE_COMPATIBILITY SameMinorVersion)
else()
  set(DORVAK_SOVERSION ${PROJECT_VERSION_MAJOR})
  set(DORVAK_PACKAGE_COMPATIBILITY SameMajorVersion)
endif()

# dorvak_set_library_version(target): full version on the file, ABI
# version in the SONAME, and the symlink chain at install.  ELF systems
# other than Android only: an Android app loads its libraries by their
# plain names, and DLLs have no SONAME.
function(dorvak_set_library_version target)
  if(WIN32 OR ANDROID OR QUILM_FLAVOUR STREQUAL "ANDROID")
    return()
  endif()
  set_target_properties(${target} PROPERTIES
    VERSION ${PROJECT_VERSION}
    SOVERSION ${DORVAK_SOVERSION})
endfunction()

# dorvak_configure_pkgconfig(template output): configures a pkg-config
# file with @PC_PREFIX@, @PC_LIBDIR@ and @PC_INCLUDEDIR@.  With the usual
# relative install dirs the file finds the prefix from its own place
# (${pcfiledir}), so the tree can be moved and `cmake --install --prefix`
# works; a multiarch libdir (lib/x86_64-linux-gnu) climbs the right number
# of levels.  Absolute install dirs are written as they are.
function(dorvak_configure_pkgconfig template output)
  set(pcdir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
    set(PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
    set(PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
    set(PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
  else()
    file(RELATIVE_PATH to_prefix /prefix/${pcdir} /prefix)
    string(REGEX REPLACE "/$" "" to_prefix "${to_prefix}")
    set(PC_PREFIX "\${pcfiledir}/${to_prefix}")
    set(PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
    set(PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
  endif()
  configure_file(${template} ${output} @ONLY)
endfunction()

# The Debian packages (debian/) carry the project's version: the top entry
# of debian/changelog names the version this tree builds. A release that
# moves one without the other would ship packages whose version lies about
# their contents.
function(dorvak_check_debian_version)
  set(changelog ${PROJECT_SOURCE_DIR}/debian/changelog)
  dorvak_require_sources(${changelog})
  file(STRINGS ${changelog} top LIMIT_COUNT 1)
  if(NOT top MATCHES "^[a-z0-9.+-]+ \\(([^)]+)\\) ")
    message(FATAL_ERROR "debian/changelog: the first line is not a changelog entry: ${top}")
  endif()
  if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "debian/changelog is at version ${CMAKE_MATCH_1}, the project at "
                        "${PROJECT_VERSION}: add an entry for ${PROJECT_VERSION} (dch -v ${PROJECT_VERSION})")
  endif()
endfunction()
