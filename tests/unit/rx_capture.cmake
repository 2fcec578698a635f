# Capture of the receive path's calls to its neighbours (sending, events,
# clock-filter samples, raw statistics, control hand-overs, random draws)
# for the unit tests of receive and process_packet.
add_library(rx_capture OBJECT ${CMAKE_CURRENT_LIST_DIR}/rx_support/rx_capture.cpp)
target_include_directories(rx_capture PUBLIC ${CMAKE_CURRENT_LIST_DIR}/rx_support ${CMAKE_SOURCE_DIR}/tests/support
  ${CMAKE_SOURCE_DIR}/include
  $<TARGET_PROPERTY:tempusd_core,INTERFACE_INCLUDE_DIRECTORIES>)
tempus_warnings(rx_capture)
set(RX_CAPTURE_LIBS rx_capture)
set(RX_CAPTURE_SEAMS
  _Z7sendpktP10sockaddr_uP9interfaceiP3pkti   # sendpkt(sockaddr_u*, endpt*, int, pkt*, int)
  _Z12report_eventiP4peerPKc                  # report_event(int, peer*, const char*)
  _Z12clock_filterP4peerddd                   # clock_filter(peer*, double, double, double)
  _Z16record_raw_statsP10sockaddr_uS0_P4l_fpS2_S2_S2_iiiiiiddj  # record_raw_stats(...)
  _Z15process_controlP7recvbufi               # process_control(recvbuf*, int)
  _Z15process_privateP7recvbufi               # process_private(recvbuf*, int)
  _Z10ntp_randomv)                            # ntp_random()
tempus_seam_link(RX_CAPTURE_LINK RX_CAPTURE_LIBS RX_CAPTURE_SEAMS)
set(UNIT_receive_LIBS ${RX_CAPTURE_LIBS})
set(UNIT_receive_SEAMS ${RX_CAPTURE_SEAMS})
set(UNIT_process_packet_LIBS ${RX_CAPTURE_LIBS})
set(UNIT_process_packet_SEAMS ${RX_CAPTURE_SEAMS})
