# The fuzz target over the receive path (scripts/test.d/fuzz_receive.sh
# builds it with clang, libFuzzer and the sanitizers in a build tree of
# its own and runs it for a bounded time).
if(TEMPUS_FUZZ)
  add_executable(fuzz_receive ${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz_receive.cpp)
  target_link_libraries(fuzz_receive PRIVATE tempusd_core ntp)
  target_compile_options(fuzz_receive PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_receive PRIVATE -fsanitize=fuzzer)
  tempus_warnings(fuzz_receive)
endif()
