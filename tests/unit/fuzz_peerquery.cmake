# The fuzz target over the query program's reply path
# (scripts/test.d/fuzz_peerquery.sh builds it with clang, libFuzzer and the
# sanitizers in a build tree of its own and runs it for a bounded time).
if(TEMPUS_FUZZ)
  add_executable(fuzz_peerquery ${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz_peerquery.cpp)
  target_link_libraries(fuzz_peerquery PRIVATE peerquery_core ntp)
  target_compile_options(fuzz_peerquery PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_peerquery PRIVATE -fsanitize=fuzzer)
  tempus_warnings(fuzz_peerquery)
endif()
