# cmake -DSOURCE_DIR=... -DWORK_DIR=... -DPKG_CONFIG=... -DVERSION=x.y.z -P check_pkgconfig.cmake
#
# The pkg-config files as the project writes them, for the install layouts a
# distribution or a user chooses: each layout's files are placed in a tree
# of that shape under WORK_DIR, and pkg-config must name the tree's own
# include and library folders (a multiarch libdir is one level deeper than
# lib/, and used to send includedir to lib/include).
cmake_minimum_required(VERSION 3.25)
include(${SOURCE_DIR}/cmake/DorvakInstall.cmake)
string(REPLACE "." ";" parts "${VERSION}")
list(GET parts 0 PROJECT_VERSION_MAJOR)
set(PROJECT_VERSION ${VERSION})

set(templates
  registration/cmake/quilm.pc.in
  registration/cmake/quilm-engine.pc.in
  blob_reader/cmake/nerrit.pc.in
  camera_sdk/cmake/dorvakcam.pc.in)

# prefix | libdir | includedir, relative to the tree (absolute dirs name
# their place inside it through @ROOT@).
set(layouts
  "/usr|lib/x86_64-linux-gnu|include"
  "/usr|lib|include"
  "/opt/dorvak|lib64|include"
  "/opt/dorvak|@ROOT@/opt/dorvak/lib/custom|@ROOT@/opt/dorvak/inc")

set(problems "")
set(index 0)
foreach(layout IN LISTS layouts)
  math(EXPR index "${index} + 1")
  set(root ${WORK_DIR}/layout${index})
  file(REMOVE_RECURSE ${root})
  string(REPLACE "@ROOT@" "${root}" layout "${layout}")
  string(REPLACE "|" ";" layout "${layout}")
  list(GET layout 0 prefix)
  list(GET layout 1 CMAKE_INSTALL_LIBDIR)
  list(GET layout 2 CMAKE_INSTALL_INCLUDEDIR)
  # As GNUInstallDirs would set them for an install into the tree.
  set(CMAKE_INSTALL_PREFIX ${root}${prefix})
  foreach(dir LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
      set(CMAKE_INSTALL_FULL_${dir} ${CMAKE_INSTALL_${dir}})
    else()
      set(CMAKE_INSTALL_FULL_${dir} ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_${dir}})
    endif()
  endforeach()
  set(pcdir ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig)
  foreach(template IN LISTS templates)
    get_filename_component(name ${template} NAME_WE)
    dorvak_configure_pkgconfig(${SOURCE_DIR}/${template} ${pcdir}/${name}.pc)
  endforeach()

  # pkg-config leaves ${pcfiledir}/../.. as it is: compare real paths.
  set(ENV{PKG_CONFIG_PATH} ${pcdir})
  foreach(check "quilm|includedir|${CMAKE_INSTALL_FULL_INCLUDEDIR}/quilm"
                "quilm|libdir|${CMAKE_INSTALL_FULL_LIBDIR}"
                "nerrit|includedir|${CMAKE_INSTALL_FULL_INCLUDEDIR}/quilm"
                "dorvakcam|includedir|${CMAKE_INSTALL_FULL_INCLUDEDIR}"
                "dorvakcam|libdir|${CMAKE_INSTALL_FULL_LIBDIR}")
    string(REPLACE "|" ";" check "${check}")
    list(GET check 0 package)
    list(GET check 1 variable)
    list(GET check 2 expected)
    file(MAKE_DIRECTORY ${expected})
    execute_process(COMMAND ${PKG_CONFIG} --variable=${variable} ${package}
      OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
    file(REAL_PATH "${value}" real BASE_DIRECTORY /)
    if(NOT rc EQUAL 0 OR NOT real STREQUAL expected)
      string(APPEND problems "\n  ${package} ${variable} with prefix ${prefix}, libdir ${CMAKE_INSTALL_LIBDIR}: "
                             "'${value}', expected ${expected}")
    endif()
  endforeach()

  # The engine header includes Eigen's: its flags come with it.
  execute_process(COMMAND ${PKG_CONFIG} --cflags quilm-engine
    OUTPUT_VARIABLE cflags RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT cflags MATCHES "eigen3")
    string(APPEND problems "\n  quilm-engine's flags lack Eigen: '${cflags}' ${err}")
  endif()
endforeach()

if(problems)
  message(FATAL_ERROR "pkg-config files:${problems}")
endif()
message(STATUS "pkg-config files right for ${index} install layouts")
