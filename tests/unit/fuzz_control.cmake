# The fuzz target over the mode 6 server (scripts/test.d/fuzz_control.sh
# builds it with clang, libFuzzer and the sanitizers in a build tree of
# its own and runs it for a bounded time); its sends are captured.
if(TEMPUS_FUZZ)
  add_executable(fuzz_control ${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz_control.cpp)
  target_link_libraries(fuzz_control PRIVATE tempusd_core ntp)
  tempus_seams(fuzz_control sendpkt)
  target_compile_options(fuzz_control PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_control PRIVATE -fsanitize=fuzzer)
  tempus_warnings(fuzz_control)
endif()
