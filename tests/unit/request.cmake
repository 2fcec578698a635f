# The private-request tests catch the server's sends instead of sending.
add_library(request_capture OBJECT ${CMAKE_CURRENT_LIST_DIR}/request_support/request_capture.cpp)
target_include_directories(request_capture PUBLIC ${CMAKE_CURRENT_LIST_DIR}/request_support
  ${CMAKE_SOURCE_DIR}/include
  $<TARGET_PROPERTY:tempusd_core,INTERFACE_INCLUDE_DIRECTORIES>)
target_link_libraries(request_capture PUBLIC OpenSSL::Crypto)
tempus_warnings(request_capture)
tempus_seam_substitutes(request_capture)
set(REQUEST_CAPTURE_SEAMS sendpkt)
# The simulated clock stands behind every clock seam: nothing here may reach
# the host's kernel discipline.
set(UNIT_request_LIBS simclock_inproc request_capture)
set(UNIT_request_SEAMS ${REQUEST_CAPTURE_SEAMS} ctlsettrap sysclock_ntp_adjtime)
set(UNIT_request_reload_LIBS simclock_inproc request_capture)
set(UNIT_request_reload_SEAMS ${REQUEST_CAPTURE_SEAMS})

# The fuzz target over process_private (scripts/test.d/fuzz_request.sh
# builds it with clang, libFuzzer and the sanitizers in a build tree of its
# own and runs it for a bounded time).
if(TEMPUS_FUZZ)
  add_executable(fuzz_request ${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz_request.cpp)
  target_link_libraries(fuzz_request PRIVATE simclock_inproc request_capture tempusd_core ntp)
  tempus_seams(fuzz_request ${REQUEST_CAPTURE_SEAMS})
  target_include_directories(fuzz_request PRIVATE ${CMAKE_SOURCE_DIR}/tempusd/control)
  target_compile_options(fuzz_request PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_request PRIVATE -fsanitize=fuzzer)
  tempus_warnings(fuzz_request)
endif()
