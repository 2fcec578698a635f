# The fuzz target over Autokey's receive and answer paths
# (scripts/test.d/fuzz_autokey.sh builds it with clang, libFuzzer and the
# sanitizers in a build tree of its own and runs it for a bounded time).
if(TEMPUS_FUZZ)
  add_executable(fuzz_autokey ${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz_autokey.cpp)
  target_link_libraries(fuzz_autokey PRIVATE tempusd_core ntp)
  target_compile_options(fuzz_autokey PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_autokey PRIVATE -fsanitize=fuzzer)
  tempus_warnings(fuzz_autokey)
endif()
