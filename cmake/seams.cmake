# Finds the linker symbols of the test seams (tempus_seams in
# cmake/Tempus.cmake); run by the build with cmake -P.
#
# MODE=table: reads the names of every seam of the tree (NAMES_FILE, one a
# line), looks each up among the functions the libraries LIBS
# (comma-separated) define, and writes DIR/symbols.txt ("name symbol" a
# line) and DIR/tempus_seams.h (TEMPUS_SEAM_SYMBOL_<name> for each, which
# tests/support/seam.h turns into TEMPUS_WRAP and TEMPUS_REAL). Either is
# rewritten only when its text changes, so that a library built again
# with the same functions rebuilds no test.
# MODE=link: writes OUT, the compiler driver's link options (a response
# file, which gcc and clang both read) for the seams NAMES
# (comma-separated) of one program, from DIR/symbols.txt: each symbol is
# wrapped, and must be defined, as must the program's substitute and the
# mark that TEMPUS_SEAM_OF checked the substitute's type.
#
# A function of the global namespace, not a template, is found under its
# C++ symbol (_Z, the length of the name, the name, the parameter types);
# a name defined under more than one symbol (overloads) is refused. A name
# no library of the tree defines is taken as a C function of the system
# (ioctl); the link then checks that it exists.

function(write_if_changed path text)
  if(EXISTS ${path})
    file(READ ${path} old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE ${path} "${text}")
endfunction()

if(MODE STREQUAL "table")
  file(STRINGS ${NAMES_FILE} names)
  string(REPLACE "," ";" libs "${LIBS}")
  set(syms)
  foreach(lib IN LISTS libs)
    execute_process(COMMAND ${NM} -P -g --defined-only ${lib}
      OUTPUT_VARIABLE out RESULT_VARIABLE rc ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "seams: ${NM} ${lib} failed: ${err}")
    endif()
    string(REGEX MATCHALL "(^|\n)_Z[0-9]+[A-Za-z_][A-Za-z0-9_]* [TW]" found "${out}")
    list(APPEND syms ${found})
  endforeach()
  # Index the C++ symbols by the function name they encode.
  foreach(entry IN LISTS syms)
    string(STRIP "${entry}" entry)
    string(REGEX REPLACE " [TW]$" "" sym "${entry}")
    string(REGEX MATCH "^_Z([0-9]+)" digits "${sym}")
    set(len ${CMAKE_MATCH_1})
    string(LENGTH "_Z${len}" skip)
    string(SUBSTRING "${sym}" ${skip} ${len} name)
    math(EXPR after "${skip} + ${len}")
    string(SUBSTRING "${sym}" ${after} 1 next)
    if(next STREQUAL "I")
      continue()  # a template's instance
    endif()
    list(APPEND cxx_${name} ${sym})
  endforeach()
  set(table "")
  set(header "// Written by the build (cmake/seams.cmake): the linker symbol of each\n// test seam, for tests/support/seam.h.\n")
  foreach(name IN LISTS names)
    if(DEFINED cxx_${name})
      list(REMOVE_DUPLICATES cxx_${name})
      list(LENGTH cxx_${name} n)
      if(n GREATER 1)
        message(FATAL_ERROR "seams: ${name} names more than one function (${cxx_${name}}); a seam must name exactly one")
      endif()
      set(sym ${cxx_${name}})
    else()
      set(sym ${name})
    endif()
    string(APPEND table "${name} ${sym}\n")
    string(APPEND header "#define TEMPUS_SEAM_SYMBOL_${name} ${sym}\n")
  endforeach()
  write_if_changed(${DIR}/symbols.txt "${table}")
  write_if_changed(${DIR}/tempus_seams.h "${header}")
  file(TOUCH ${DIR}/table.stamp)
elseif(MODE STREQUAL "link")
  file(STRINGS ${DIR}/symbols.txt table)
  foreach(line IN LISTS table)
    string(REPLACE " " ";" pair "${line}")
    list(GET pair 0 name)
    list(GET pair 1 sym_${name})
  endforeach()
  string(REPLACE "," ";" names "${NAMES}")
  set(text "")
  foreach(name IN LISTS names)
    if(NOT DEFINED sym_${name})
      message(FATAL_ERROR "seams: ${name} is missing from ${DIR}/symbols.txt; run cmake again")
    endif()
    set(sym ${sym_${name}})
    string(APPEND text "-Wl,--wrap=${sym}\n-Wl,--require-defined=${sym}\n"
      "-Wl,--require-defined=__wrap_${sym}\n-Wl,--require-defined=tempus_seam_checked_${sym}\n")
  endforeach()
  file(WRITE ${OUT} "${text}")
else()
  message(FATAL_ERROR "seams: MODE=table or MODE=link")
endif()
