# cmake -DTOOL=program -DHELP2MAN=... -DGZIP=... -DPYTHON=... -DVERSION=x.y.z
#       -DNAME="one line" -DOUTPUT=dir/program.1.gz -P man_page.cmake
# The manual page of a program, written by help2man from its --help. For a
# program with commands, a COMMANDS section (commands.py) holds what each
# command's help says, so that the page describes every command's
# arguments and options as the program does.
cmake_minimum_required(VERSION 3.25)
string(REGEX REPLACE "\\.gz$" "" page "${OUTPUT}")
set(include ${page}.commands)
get_filename_component(here ${CMAKE_SCRIPT_MODE_FILE} DIRECTORY)

execute_process(COMMAND ${PYTHON} ${here}/commands.py ${TOOL} ${include} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the commands of ${TOOL} could not be read from its help")
endif()

file(SIZE ${include} include_size)
set(args "")
if(include_size GREATER 0)
  set(args --include=${include})
endif()

# help2man makes sections of the headings it knows (Options:, Environment:)
# and subsections of the others. Through this stand-in of the same name,
# it reads "Exit status:" and "Commands:" as the custom sections
# "*Exit status*" and "*Commands*": EXIT STATUS and COMMANDS.
get_filename_component(program ${TOOL} NAME)
set(stand_in_dir ${page}.help)
file(MAKE_DIRECTORY ${stand_in_dir})
file(WRITE ${stand_in_dir}/${program}
  "#!/bin/sh\n\"${TOOL}\" \"$@\" | sed -e 's/^Exit status:$/*Exit status*/' -e 's/^Commands:$/*Commands*/'\n")
file(CHMOD ${stand_in_dir}/${program} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)

execute_process(
  COMMAND ${HELP2MAN} --no-info --no-discard-stderr --version-string=${VERSION} --name=${NAME}
          ${args} --output=${page} ${stand_in_dir}/${program}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "help2man failed for ${TOOL}")
endif()
# -n: no time stamp, so that rebuilt packages are identical.
execute_process(COMMAND ${GZIP} -9nf ${page} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip ${page} failed")
endif()
