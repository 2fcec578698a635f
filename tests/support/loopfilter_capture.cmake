# Capture of the clock discipline's calls to its neighbours (event sink,
# loop statistics, poll update, timer re-arm, tick setting) for the
# discipline's unit and simulation tests: link the object library and add
# LOOPFILTER_CAPTURE_LINK to the binary's libraries.
add_library(loopfilter_capture OBJECT ${CMAKE_CURRENT_LIST_DIR}/loopfilter_capture.cpp ${CMAKE_CURRENT_LIST_DIR}/loopfilter_neighbours.cpp)
target_include_directories(loopfilter_capture PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_SOURCE_DIR}/include)
tempus_warnings(loopfilter_capture)
set(LOOPFILTER_CAPTURE_LINK
  loopfilter_capture
  -Wl,--wrap=_Z12report_eventiP4peerPKc
  -Wl,--wrap=_Z13mprintf_eventiP4peerPKcz
  -Wl,--wrap=_Z17record_loop_statsddddi
  -Wl,--wrap=_Z11poll_updateP4peerh
  -Wl,--wrap=_Z12reinit_timerv
  -Wl,--wrap=_Z22set_sys_tick_precisiond)
