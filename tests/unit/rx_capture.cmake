# Capture of the receive path's calls to its neighbours (sending, events,
# clock-filter samples, raw statistics, control hand-overs, random draws)
# for the unit tests of receive and process_packet.
add_library(rx_capture OBJECT ${CMAKE_CURRENT_LIST_DIR}/rx_support/rx_capture.cpp)
target_include_directories(rx_capture PUBLIC ${CMAKE_CURRENT_LIST_DIR}/rx_support ${CMAKE_SOURCE_DIR}/tests/support
  ${CMAKE_SOURCE_DIR}/include
  $<TARGET_PROPERTY:tempusd_core,INTERFACE_INCLUDE_DIRECTORIES>)
tempus_warnings(rx_capture)
tempus_seam_substitutes(rx_capture)
target_link_libraries(rx_capture PRIVATE tempusd_core)
set(RX_CAPTURE_LIBS rx_capture)
set(RX_CAPTURE_SEAMS sendpkt report_event clock_filter record_raw_stats
  process_control process_private ntp_random)
set(UNIT_receive_LIBS ${RX_CAPTURE_LIBS})
set(UNIT_receive_SEAMS ${RX_CAPTURE_SEAMS})
set(UNIT_process_packet_LIBS ${RX_CAPTURE_LIBS})
set(UNIT_process_packet_SEAMS ${RX_CAPTURE_SEAMS})
