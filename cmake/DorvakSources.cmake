# dorvak_require_sources(path...): parts of the source tree that the build
# refers to by path only (scenes, corpora, scripts, projects built outside
# this one).  One that is missing fails the configure, naming it, rather
# than leaving a test or a CI stage with less to do.
function(dorvak_require_sources)
  foreach(path IN LISTS ARGN)
    if(NOT EXISTS ${path})
      file(RELATIVE_PATH shown ${PROJECT_SOURCE_DIR} ${path})
      message(FATAL_ERROR "${shown} is missing: the source tree is incomplete")
    endif()
  endforeach()
endfunction()
