# The fuzz target over privctl's reply assembly and displays
# (scripts/test.d/fuzz_privctl_reply.sh builds it with clang, libFuzzer and
# the sanitizers in a build tree of its own and runs it for a bounded time).
if(TEMPUS_FUZZ)
  add_executable(fuzz_privctl_reply ${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz_privctl_reply.cpp)
  target_link_libraries(fuzz_privctl_reply PRIVATE privctl_lib ntp)
  target_compile_options(fuzz_privctl_reply PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_privctl_reply PRIVATE -fsanitize=fuzzer)
  tempus_warnings(fuzz_privctl_reply)
endif()
