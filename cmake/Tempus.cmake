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

# tempus_seams(target symbol...): the functions a test (or a benchmark)
# replaces at link time, named by their linker symbols (a comment beside
# each gives its C++ declaration). Calls to a seam reach the program's own
# __wrap_<symbol>; the real function stays reachable as __real_<symbol>.
# The link fails when a listed function no longer exists under its symbol
# (its signature changed, or it was renamed or removed), because such a
# seam would silently replace nothing, and when the program supplies no
# substitute for it.
function(tempus_seams target)
  set(seams ${ARGN})
  list(REMOVE_DUPLICATES seams)
  foreach(seam IN LISTS seams)
    target_link_options(${target} PRIVATE
      "LINKER:--wrap=${seam}"
      "LINKER:--require-defined=${seam}"
      "LINKER:--require-defined=__wrap_${seam}")
  endforeach()
endfunction()

# tempus_split_seams(libs_var seams_var item...): sorts a program's link
# items into libraries and seams. An item "-Wl,--wrap=<symbol>" (the form
# fragments written before the seam lists use) is taken as a seam, so that
# it gets the same checks.
function(tempus_split_seams libs_var seams_var)
  set(libs)
  set(seams)
  foreach(item IN LISTS ARGN)
    if(item MATCHES "^-Wl,--wrap=(.+)$")
      list(APPEND seams ${CMAKE_MATCH_1})
    else()
      list(APPEND libs ${item})
    endif()
  endforeach()
  set(${libs_var} ${libs} PARENT_SCOPE)
  set(${seams_var} ${seams} PARENT_SCOPE)
endfunction()

# tempus_seam_link(out libs_var seams_var): one list of a capture's
# libraries and its seams in the "-Wl,--wrap=" form, for a fragment that
# names everything among its libraries; tempus_split_seams sorts it again.
function(tempus_seam_link out libs_var seams_var)
  set(link ${${libs_var}})
  foreach(seam IN LISTS ${seams_var})
    list(APPEND link "-Wl,--wrap=${seam}")
  endforeach()
  set(${out} ${link} PARENT_SCOPE)
endfunction()
