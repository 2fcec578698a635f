# clockprobe's modules: the packet checks, the kiss-of-death file and the
# key reader, linked from clockprobe_core on the in-process simulated clock
# (its steps and slews land in the simulation's call log). The sources sit
# in tests/unit/clockprobe/; the program's modules are not the daemon's, so
# the binary links them without tempusd_core.
file(GLOB CLOCKPROBE_UNIT_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/clockprobe/*.cpp)
tempus_gtest(unit_clockprobe ${CLOCKPROBE_UNIT_SOURCES} LIBS clockprobe_core simclock_inproc ntp)

# The fuzz target over the reply check (scripts/test.d/fuzz_clockprobe.sh
# builds it with clang, libFuzzer and the sanitizers in a build tree of its
# own and runs it for a bounded time).
if(TEMPUS_FUZZ)
  add_executable(fuzz_clockprobe ${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz_clockprobe.cpp)
  target_link_libraries(fuzz_clockprobe PRIVATE clockprobe_core ntp)
  target_compile_options(fuzz_clockprobe PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_clockprobe PRIVATE -fsanitize=fuzzer)
  tempus_warnings(fuzz_clockprobe)
endif()
