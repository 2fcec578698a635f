# Capture of the receive path's calls to its neighbours (sending, events,
# clock-filter samples, raw statistics, control hand-overs, random draws)
# for the unit tests of receive and process_packet.
add_library(rx_capture OBJECT ${CMAKE_CURRENT_LIST_DIR}/rx_support/rx_capture.cpp)
target_include_directories(rx_capture PUBLIC ${CMAKE_CURRENT_LIST_DIR}/rx_support
  ${CMAKE_SOURCE_DIR}/include)
tempus_warnings(rx_capture)
set(RX_CAPTURE_LINK
  rx_capture
  -Wl,--wrap=_Z7sendpktP10sockaddr_uP9interfaceiP3pkti
  -Wl,--wrap=_Z12report_eventiP4peerPKc
  -Wl,--wrap=_Z12clock_filterP4peerddd
  -Wl,--wrap=_Z16record_raw_statsP10sockaddr_uS0_P4l_fpS2_S2_S2_iiiiiiddj
  -Wl,--wrap=_Z15process_controlP7recvbufi
  -Wl,--wrap=_Z15process_privateP7recvbufi
  -Wl,--wrap=_Z10ntp_randomv)
set(UNIT_receive_LIBS ${RX_CAPTURE_LINK})
set(UNIT_process_packet_LIBS ${RX_CAPTURE_LINK})
