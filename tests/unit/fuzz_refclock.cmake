# The fuzz target over the reference clock drivers' input
# (scripts/test.d/fuzz_refclock.sh builds it with clang, libFuzzer and the
# sanitizers in a build tree of its own and runs it for a bounded time).
if(TEMPUS_FUZZ)
  add_executable(fuzz_refclock ${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz_refclock.cpp
                 ${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz_refclock_targets.cpp)
  target_link_libraries(fuzz_refclock PRIVATE tempusd_core ntp)
  tempus_seams(fuzz_refclock ${REFCLOCK_DRIVER_SEAMS})
  target_include_directories(fuzz_refclock PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  target_compile_options(fuzz_refclock PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_refclock PRIVATE -fsanitize=fuzzer)
  tempus_warnings(fuzz_refclock)
endif()
