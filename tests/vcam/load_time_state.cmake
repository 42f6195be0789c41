# Fails when an object of the virtual camera constructs something at load
# time (a namespace-scope object with a dynamic initialiser or destructor).
# The preload reads its scene from a constructor of its own at load time,
# and whether that runs before or after another object's initialisers
# follows the link order, which differs between build generators: a table
# built at load time was still empty under Unix Makefiles, and every flash
# identified as unknown.  Sanitizer runtimes' own constructors (prioritised:
# _GLOBAL__sub_I_00099_...) do not count.
#   cmake -DNM=nm -DOBJECTS="a.o|b.o" -P load_time_state.cmake
string(REPLACE "|" ";" objects "${OBJECTS}")
set(found "")
foreach(object IN LISTS objects)
  execute_process(COMMAND "${NM}" "${object}" OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} could not read ${object}")
  endif()
  string(REGEX MATCHALL "_GLOBAL__sub_I_[^0-9\n][^\n]*" initialisers "${symbols}")
  foreach(symbol IN LISTS initialisers)
    get_filename_component(name "${object}" NAME)
    string(APPEND found "\n  ${name}: ${symbol}")
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "objects of the virtual camera construct state at load time:${found}")
endif()
list(LENGTH objects count)
message(STATUS "${count} objects, none constructs state at load time")
