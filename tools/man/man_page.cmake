# cmake -DTOOL=program -DHELP2MAN=... -DGZIP=... -DVERSION=x.y.z -DNAME="one line"
#       -DOUTPUT=dir/program.1.gz -P man_page.cmake
# The manual page of a program, written by help2man from its --help. For a
# program with subcommands a COMMANDS section holds the help of each one,
# so that the page describes every command's arguments and options as the
# program does (without repeating the common closing paragraph).
cmake_minimum_required(VERSION 3.25)
function(help out)
  execute_process(COMMAND ${TOOL} ${ARGN} --help OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${TOOL} ${ARGN} --help failed")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

help(main)
get_filename_component(program ${TOOL} NAME)
string(REGEX REPLACE "\\.gz$" "" page "${OUTPUT}")
set(include ${page}.commands)

set(commands "")
if(main MATCHES "\nSubcommands:\n(([ \t]+[^\n]*\n)*)")
  string(REGEX MATCHALL "(^|\n)  [a-z][a-z0-9-]*" names "${CMAKE_MATCH_1}")
  foreach(name IN LISTS names)
    string(STRIP "${name}" name)
    list(APPEND commands ${name})
  endforeach()
endif()
# The last paragraph of the main help, which every command's help repeats.
string(REGEX MATCH "\n\n([^\n]+\n)+$" closing "${main}")

set(args "")
if(commands)
  set(text "[COMMANDS]\n")
  foreach(command IN LISTS commands)
    help(sub ${command})
    if(closing)
      string(REPLACE "${closing}" "\n" sub "${sub}")
    endif()
    # Plain text in roff: backslashes escaped, no line read as a request.
    string(REPLACE "\\" "\\e" sub "${sub}")
    string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" sub "${sub}")
    string(APPEND text ".SS \"${program} ${command}\"\n.nf\n${sub}.fi\n")
  endforeach()
  file(WRITE ${include} "${text}")
  set(args --include=${include})
endif()

execute_process(
  COMMAND ${HELP2MAN} --no-info --no-discard-stderr --version-string=${VERSION} --name=${NAME}
          ${args} --output=${page} ${TOOL}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "help2man failed for ${TOOL}")
endif()
# -n: no time stamp, so that rebuilt packages are identical.
execute_process(COMMAND ${GZIP} -9nf ${page} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip ${page} failed")
endif()
