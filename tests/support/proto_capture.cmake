# Capture of the protocol engine's calls to its neighbours (sending,
# endpoint choice, events, log lines, name lookups, the switches of the
# option setter) and a self-advancing simulated clock, for the protocol
# engine's unit tests: add PROTO_CAPTURE_LIBS to the binary's libraries and
# PROTO_CAPTURE_SEAMS to its seams.
add_library(proto_capture OBJECT ${CMAKE_CURRENT_LIST_DIR}/proto_capture.cpp)
target_include_directories(proto_capture PUBLIC ${CMAKE_CURRENT_LIST_DIR}
  ${CMAKE_CURRENT_LIST_DIR}/simclock ${CMAKE_SOURCE_DIR}/include
  $<TARGET_PROPERTY:tempusd_core,INTERFACE_INCLUDE_DIRECTORIES>)
tempus_warnings(proto_capture)
tempus_seam_substitutes(proto_capture)
set(PROTO_CAPTURE_LIBS proto_capture simclock_inproc)
set(PROTO_CAPTURE_SEAMS sendpkt findinterface report_event msyslog getaddrinfo_sometime
  io_setbclient io_unsetbclient io_multicast_add io_multicast_del select_loop
  mon_start mon_stop sysclock_gettime)
