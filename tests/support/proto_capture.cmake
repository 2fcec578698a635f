# Capture of the protocol engine's calls to its neighbours (sending,
# endpoint choice, events, log lines, name lookups, the switches of the
# option setter) and a self-advancing simulated clock, for the protocol
# engine's unit tests: add PROTO_CAPTURE_LINK to the binary's libraries.
add_library(proto_capture OBJECT ${CMAKE_CURRENT_LIST_DIR}/proto_capture.cpp)
target_include_directories(proto_capture PUBLIC ${CMAKE_CURRENT_LIST_DIR}
  ${CMAKE_CURRENT_LIST_DIR}/simclock ${CMAKE_SOURCE_DIR}/include)
tempus_warnings(proto_capture)
set(PROTO_CAPTURE_LINK
  proto_capture
  simclock_inproc
  -Wl,--wrap=_Z7sendpktP10sockaddr_uP9interfaceiP3pkti
  -Wl,--wrap=_Z13findinterfaceP10sockaddr_u
  -Wl,--wrap=_Z12report_eventiP4peerPKc
  -Wl,--wrap=_Z7msyslogiPKcz
  -Wl,--wrap=_Z20getaddrinfo_sometimePKcS0_PK8addrinfoiPFviiPvS0_S0_S3_S3_ES4_
  -Wl,--wrap=_Z13io_setbclientv
  -Wl,--wrap=_Z15io_unsetbclientv
  -Wl,--wrap=_Z16io_multicast_addP10sockaddr_u
  -Wl,--wrap=_Z16io_multicast_delP10sockaddr_u
  -Wl,--wrap=_Z11select_loopi
  -Wl,--wrap=_Z9mon_starti
  -Wl,--wrap=_Z8mon_stopi
  -Wl,--wrap=_Z16sysclock_gettimeiP8timespec)
