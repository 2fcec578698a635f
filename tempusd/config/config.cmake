# The configuration language: the token list keyword-list.txt gives both
# the grammar's token declarations and the scanner's keyword table; bison
# turns the completed grammar into the parser. Everything generated goes
# into the build tree.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_program(BISON_EXECUTABLE bison REQUIRED)

set(TEMPUS_CONFIG_GEN ${CMAKE_CURRENT_BINARY_DIR}/config-gen)
file(MAKE_DIRECTORY ${TEMPUS_CONFIG_GEN})

add_custom_command(
  OUTPUT ${TEMPUS_CONFIG_GEN}/ntp_parser.y ${TEMPUS_CONFIG_GEN}/ntp_keyword.h
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/gen_keywords.py
          ${CMAKE_CURRENT_LIST_DIR}/keyword-list.txt
          ${CMAKE_CURRENT_LIST_DIR}/ntp_parser.y
          ${TEMPUS_CONFIG_GEN}/ntp_parser.y
          ${TEMPUS_CONFIG_GEN}/ntp_keyword.h
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/gen_keywords.py
          ${CMAKE_CURRENT_LIST_DIR}/keyword-list.txt
          ${CMAKE_CURRENT_LIST_DIR}/ntp_parser.y
  COMMENT "Generating the configuration tokens and keyword table"
  VERBATIM)

# Any conflict in the grammar is an error: it must stay LALR(1) as written.
add_custom_command(
  OUTPUT ${TEMPUS_CONFIG_GEN}/ntp_parser.cpp ${TEMPUS_CONFIG_GEN}/ntp_parser.h
  COMMAND ${BISON_EXECUTABLE} -Wall -Werror -Wno-yacc -Wno-other
          --header=${TEMPUS_CONFIG_GEN}/ntp_parser.h
          -o ${TEMPUS_CONFIG_GEN}/ntp_parser.cpp
          ${TEMPUS_CONFIG_GEN}/ntp_parser.y
  DEPENDS ${TEMPUS_CONFIG_GEN}/ntp_parser.y
  COMMENT "Generating the configuration parser"
  VERBATIM)

target_sources(tempusd_core PRIVATE
  ${TEMPUS_CONFIG_GEN}/ntp_parser.cpp ${TEMPUS_CONFIG_GEN}/ntp_keyword.h)
target_include_directories(tempusd_core PUBLIC ${TEMPUS_CONFIG_GEN})

# The fuzz target over the scanner and the grammar (scripts/test.d/fuzz_config.sh
# builds it with clang in a build tree of its own).
if(TEMPUS_FUZZ)
  add_executable(fuzz_config ${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz_config.cpp)
  target_link_libraries(fuzz_config PRIVATE tempusd_core ntp)
  target_compile_options(fuzz_config PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_config PRIVATE -fsanitize=fuzzer)
  tempus_warnings(fuzz_config)
endif()
