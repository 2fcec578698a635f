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
set(PROTO_CAPTURE_LIBS proto_capture simclock_inproc)
set(PROTO_CAPTURE_SEAMS
  _Z7sendpktP10sockaddr_uP9interfaceiP3pkti   # sendpkt(sockaddr_u*, endpt*, int, pkt*, int)
  _Z13findinterfaceP10sockaddr_u              # findinterface(sockaddr_u*)
  _Z12report_eventiP4peerPKc                  # report_event(int, peer*, const char*)
  _Z7msyslogiPKcz                             # msyslog(int, const char*, ...)
  _Z20getaddrinfo_sometimePKcS0_PK8addrinfoiPFviiPvS0_S0_S3_S3_ES4_  # getaddrinfo_sometime(...)
  _Z13io_setbclientv                          # io_setbclient()
  _Z15io_unsetbclientv                        # io_unsetbclient()
  _Z16io_multicast_addP10sockaddr_u           # io_multicast_add(sockaddr_u*)
  _Z16io_multicast_delP10sockaddr_u           # io_multicast_del(sockaddr_u*)
  _Z11select_loopi                            # select_loop(int)
  _Z9mon_starti                               # mon_start(int)
  _Z8mon_stopi                                # mon_stop(int)
  _Z16sysclock_gettimeiP8timespec)            # sysclock_gettime(int, timespec*)
tempus_seam_link(PROTO_CAPTURE_LINK PROTO_CAPTURE_LIBS PROTO_CAPTURE_SEAMS)
