# cmake -DREADELF=... -DNM=... -DCXXFILT=... -DFILE=libx.so.1.2.3 -DSONAME=libx.so.1
#       -DHEADERS=a.h;b.h [-DAPI_MACRO=X_API] -P check_library_interface.cmake
#
# What a distribution needs of a shared library, read from the built file:
#
#   - its SONAME (readelf -d) is SONAME: the name with the ABI version;
#   - its dynamic symbols (nm -D) are its installed headers' interface:
#     members of the classes the headers declare and the functions they
#     declare, nothing else; with API_MACRO, every function the headers
#     declare with that macro is exported, and the functions without it
#     do not count as declared.
# The expected interface is read from the headers, so a new entry point
# needs no second list to keep in step.
cmake_minimum_required(VERSION 3.25)
set(problems "")

# ------------------------------------------------------------------ SONAME
execute_process(COMMAND ${READELF} -d ${FILE} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${READELF} -d ${FILE} failed")
endif()
if(dynamic MATCHES "\\(SONAME\\)[^\n]*\\[([^]\n]+)\\]")
  set(soname "${CMAKE_MATCH_1}")
else()
  set(soname "(none)")
endif()
if(NOT soname STREQUAL SONAME)
  string(APPEND problems "\n  SONAME is ${soname}, expected ${SONAME}")
endif()
if(NOT soname MATCHES "\\.so\\.[0-9]+(\\.[0-9]+)*$")
  string(APPEND problems "\n  SONAME ${soname} carries no version")
endif()

# ------------------------------------------------- interface of the headers
set(declared_functions "")
set(declared_classes "")
foreach(header IN LISTS HEADERS)
  file(READ ${header} text)
  # Preprocessor lines out of the way: the export macro's definition is no
  # declaration.
  string(REGEX REPLACE "(^|\n)[ \t]*#[^\n]*" "\\1" text "${text}")
  # Comments out of the way: their prose has parentheses too.
  string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" "" text "${text}")
  string(REGEX REPLACE "//[^\n]*" "" text "${text}")
  if(API_MACRO)
    string(REGEX MATCHALL "${API_MACRO}[^;(){}]*[ \t\n*&]([A-Za-z_][A-Za-z0-9_]*)[ \t\n]*\\(" hits "${text}")
  else()
    string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*[ \t\n*&]+([A-Za-z_][A-Za-z0-9_]*)[ \t\n]*\\(" hits "${text}")
  endif()
  string(REGEX MATCHALL "(class|struct)[ \t\n]+([A-Za-z_][A-Za-z0-9_]*[ \t\n]+)*[A-Za-z_][A-Za-z0-9_]*[ \t\n]*[{:]"
         class_hits "${text}")
  foreach(hit IN LISTS class_hits)
    string(REGEX MATCH "([A-Za-z_][A-Za-z0-9_]*)[ \t\n]*[{:]$" _ "${hit}")
    list(APPEND declared_classes "${CMAKE_MATCH_1}")
  endforeach()
  foreach(hit IN LISTS hits)
    string(REGEX MATCH "([A-Za-z_][A-Za-z0-9_]*)[ \t\n]*\\($" _ "${hit}")
    list(APPEND declared_functions "${CMAKE_MATCH_1}")
  endforeach()
endforeach()
list(REMOVE_DUPLICATES declared_functions)
list(REMOVE_DUPLICATES declared_classes)
if(API_MACRO AND NOT declared_functions)
  message(FATAL_ERROR "no function declared with ${API_MACRO} in ${HEADERS}")
endif()

# ------------------------------------------------------- dynamic symbols
execute_process(COMMAND ${NM} -D --defined-only ${FILE} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} -D ${FILE} failed")
endif()
string(REGEX MATCHALL "[ \t][A-Za-z][ \t]+[^ \t\n]+" rows "${out}")
set(exported "")
foreach(row IN LISTS rows)
  string(REGEX REPLACE "^[ \t][A-Za-z][ \t]+" "" name "${row}")
  # Symbol versions of the linker script (name@@VERSION) are not part of the name.
  string(REGEX REPLACE "@.*$" "" name "${name}")
  list(APPEND exported "${name}")
endforeach()

# Readable names, one c++filt run for all.
set(plain_names "")
if(exported)
  execute_process(COMMAND ${CXXFILT} ${exported} OUTPUT_VARIABLE plain OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REPLACE ";" "\\;" plain "${plain}")
  string(REPLACE "\n" ";" plain_names "${plain}")
endif()

set(index 0)
foreach(name IN LISTS exported)
  list(GET plain_names ${index} plain)
  math(EXPR index "${index} + 1")
  set(ok FALSE)
  if(name IN_LIST declared_functions)
    set(ok TRUE)
  endif()
  foreach(class IN LISTS declared_classes)
    if(plain MATCHES "^((typeinfo|typeinfo name|vtable) for )?${class}(::|$)")
      set(ok TRUE)
    endif()
  endforeach()
  if(NOT ok)
    string(APPEND problems "\n  exports ${plain}, which no installed header declares")
  endif()
endforeach()
if(API_MACRO)
  # Declared with the macro: exported as a function, or as a member of a class.
  foreach(name IN LISTS declared_functions)
    set(found FALSE)
    if(name IN_LIST exported)
      set(found TRUE)
    endif()
    foreach(plain IN LISTS plain_names)
      if(plain MATCHES "::${name}\\(")
        set(found TRUE)
      endif()
    endforeach()
    if(NOT found)
      string(APPEND problems "\n  does not export ${name}, declared with ${API_MACRO}")
    endif()
  endforeach()
endif()

list(LENGTH exported count)
if(problems)
  message(FATAL_ERROR "${FILE}:${problems}")
endif()
message(STATUS "${FILE}: SONAME ${soname}, ${count} exported symbols, all of the installed headers")
