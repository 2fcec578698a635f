# Shared build settings and helpers for every target of the tree.

set(TEMPUS_WARNINGS -Wall -Wextra)
add_compile_definitions(OPENSSL_API_COMPAT=30000 OPENSSL_NO_DEPRECATED _GNU_SOURCE)
# Consistency-check reports name source files relative to the tree.
add_compile_options(-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)

if(TEMPUS_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

string(TIMESTAMP TEMPUS_BUILD_DATE "%a %b %d %H:%M:%S UTC %Y" UTC)
string(TIMESTAMP TEMPUS_BUILD_EPOCH "%s" UTC)

# The change-set mark and build number of the version text. A release
# build names them (-DTEMPUS_CHANGESET=..., -DTEMPUS_BUILD_NUMBER=...);
# otherwise the mark is the checked-out commit, or 0 outside a work tree.
if(NOT DEFINED TEMPUS_CHANGESET)
  execute_process(COMMAND git rev-parse --short HEAD
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE TEMPUS_CHANGESET OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE tempus_git_rc ERROR_QUIET)
  if(NOT tempus_git_rc EQUAL 0 OR TEMPUS_CHANGESET STREQUAL "")
    set(TEMPUS_CHANGESET 0)
  endif()
endif()
if(NOT DEFINED TEMPUS_BUILD_NUMBER)
  set(TEMPUS_BUILD_NUMBER 1)
endif()

# tempus_warnings(target): our own code builds warning-free under -Wall -Wextra.
function(tempus_warnings target)
  target_compile_options(${target} PRIVATE ${TEMPUS_WARNINGS})
endfunction()

# tempus_options(target deffile): run autogen on an option definition file and
# compile the generated option table into target. The generated
# <base>.c and <base>.h land in the target's binary directory.
function(tempus_options target deffile)
  get_filename_component(base ${deffile} NAME_WE)
  get_filename_component(abs ${deffile} ABSOLUTE)
  set(outdir ${CMAKE_CURRENT_BINARY_DIR}/opts)
  file(MAKE_DIRECTORY ${outdir})
  add_custom_command(
    OUTPUT ${outdir}/${base}.c ${outdir}/${base}.h
    COMMAND ${CMAKE_COMMAND} -E chdir ${outdir} ${AUTOGEN_EXECUTABLE}
            -L ${CMAKE_CURRENT_SOURCE_DIR} -L ${CMAKE_SOURCE_DIR}/include ${abs}
    COMMAND ${CMAKE_COMMAND} -DHEADER=${outdir}/${base}.h
            -P ${CMAKE_SOURCE_DIR}/cmake/opts_header.cmake
    DEPENDS ${abs} ${CMAKE_SOURCE_DIR}/cmake/opts_header.cmake
    WORKING_DIRECTORY ${outdir}
    COMMENT "Generating option table ${base}"
    VERBATIM)
  target_sources(${target} PRIVATE ${outdir}/${base}.c)
  target_include_directories(${target} PRIVATE ${outdir})
  set_source_files_properties(${outdir}/${base}.c PROPERTIES
    COMPILE_OPTIONS "-Wno-unused-parameter;-Wno-missing-field-initializers;-w")
  target_link_libraries(${target} PRIVATE PkgConfig::AUTOOPTS)
endfunction()

# tempus_library(name sources...): a static library built warning-free.
function(tempus_library name)
  add_library(${name} STATIC ${ARGN})
  tempus_warnings(${name})
endfunction()

# Test seams: the functions a test (or a benchmark) replaces at link
# time. A seam is named by its function's plain name (report_event), in
# one list per module (REFCLOCK_SEAMS in tests/support/seams.cmake,
# PROTO_CAPTURE_SEAMS beside the protocol engine's capture, ...). Calls
# to a seam reach the program's own substitute, written
# TEMPUS_WRAP(report_event) (tests/support/seam.h); the real function stays
# reachable as TEMPUS_REAL(report_event). The build looks each name up
# among the functions the tree's libraries define (cmake/seams.cmake) and
# takes the linker symbol from there, so that no list or test spells one.
# The link fails when a listed function is not defined under that symbol
# (renamed or removed), because such a seam would silently replace
# nothing, when the program supplies no substitute for it, and when no
# TEMPUS_SEAM_OF checked the substitute's type (a check that fails to
# compile when the function's type and the substitute's differ).
set(TEMPUS_SEAM_DIR ${CMAKE_BINARY_DIR}/seams)
# The libraries whose functions may be seams: the daemon's and the support
# libraries. (A program's own library would join them only with names of
# its own: clockstep, for one, has a clock_filter of its own, which would
# make the daemon's ambiguous.)
set(TEMPUS_SEAM_LIBRARIES tempusd_core ntp isc)
file(MAKE_DIRECTORY ${TEMPUS_SEAM_DIR})

# The table of every seam's symbol, made once the libraries are built.
set(tempus_seam_libfiles)
foreach(lib IN LISTS TEMPUS_SEAM_LIBRARIES)
  list(APPEND tempus_seam_libfiles $<TARGET_FILE:${lib}>)
endforeach()
list(JOIN tempus_seam_libfiles "," tempus_seam_libfiles)
add_custom_command(OUTPUT ${TEMPUS_SEAM_DIR}/table.stamp
  BYPRODUCTS ${TEMPUS_SEAM_DIR}/symbols.txt ${TEMPUS_SEAM_DIR}/tempus_seams.h
  COMMAND ${CMAKE_COMMAND} -DMODE=table -DNM=${CMAKE_NM} -DDIR=${TEMPUS_SEAM_DIR}
          -DNAMES_FILE=${TEMPUS_SEAM_DIR}/names.txt -DLIBS=${tempus_seam_libfiles}
          -P ${CMAKE_SOURCE_DIR}/cmake/seams.cmake
  DEPENDS ${TEMPUS_SEAM_LIBRARIES} ${TEMPUS_SEAM_DIR}/names.txt ${CMAKE_SOURCE_DIR}/cmake/seams.cmake
  COMMENT "Finding the symbols of the test seams"
  VERBATIM)
add_custom_target(tempus_seam_table DEPENDS ${TEMPUS_SEAM_DIR}/table.stamp)

# The names of all seams, written when the whole tree is configured.
function(tempus_seam_names_write)
  get_property(names GLOBAL PROPERTY TEMPUS_SEAM_NAMES)
  if(names)
    list(REMOVE_DUPLICATES names)
    list(SORT names)
  endif()
  list(JOIN names "\n" text)
  file(CONFIGURE OUTPUT ${TEMPUS_SEAM_DIR}/names.txt CONTENT "${text}\n" @ONLY)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL tempus_seam_names_write)

# tempus_seam_substitutes(target): target defines substitutes (it includes
# tests/support/seam.h), as the capture libraries that several tests share do.
function(tempus_seam_substitutes target)
  add_dependencies(${target} tempus_seam_table)
  target_include_directories(${target} PRIVATE ${TEMPUS_SEAM_DIR} ${CMAKE_SOURCE_DIR}/tests/support)
endfunction()

# tempus_seams(target name...): the program target replaces the functions
# named (see above).
function(tempus_seams target)
  set(names ${ARGN})
  if(NOT names)
    return()
  endif()
  list(REMOVE_DUPLICATES names)
  foreach(name IN LISTS names)
    if(name MATCHES "^_Z" OR NOT name MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
      message(FATAL_ERROR "${target}: seam \"${name}\": name a seam by its function's "
        "plain name (report_event), not by a linker symbol")
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY TEMPUS_SEAM_NAMES ${names})
  set(ld ${TEMPUS_SEAM_DIR}/${target}.ld)
  list(JOIN names "," joined)
  add_custom_command(OUTPUT ${ld}
    COMMAND ${CMAKE_COMMAND} -DMODE=link -DDIR=${TEMPUS_SEAM_DIR} -DNAMES=${joined} -DOUT=${ld}
            -P ${CMAKE_SOURCE_DIR}/cmake/seams.cmake
    DEPENDS ${TEMPUS_SEAM_DIR}/table.stamp ${CMAKE_SOURCE_DIR}/cmake/seams.cmake
    COMMENT "Seams of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${ld})
  tempus_seam_substitutes(${target})
  target_link_options(${target} PRIVATE "@${ld}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${ld})
endfunction()

# tempus_no_wrap(where item...): link items never carry seams: a seam
# given as "-Wl,--wrap=<symbol>" among a program's libraries would escape
# the checks above.
function(tempus_no_wrap where)
  foreach(item IN LISTS ARGN)
    if(item MATCHES "--wrap")
      message(FATAL_ERROR "${where}: \"${item}\": list seams by name among the "
        "program's seams (tempus_seams in cmake/Tempus.cmake), not as link options")
    endif()
  endforeach()
endfunction()
