# Capture of the clock discipline's calls to its neighbours (event sink,
# loop statistics, poll update, timer re-arm, tick setting) for the
# discipline's unit and simulation tests: add LOOPFILTER_CAPTURE_LIBS to
# the binary's libraries and LOOPFILTER_CAPTURE_SEAMS to its seams.
add_library(loopfilter_capture OBJECT ${CMAKE_CURRENT_LIST_DIR}/loopfilter_capture.cpp)
target_include_directories(loopfilter_capture PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_SOURCE_DIR}/include
  $<TARGET_PROPERTY:tempusd_core,INTERFACE_INCLUDE_DIRECTORIES>)
tempus_warnings(loopfilter_capture)
set(LOOPFILTER_CAPTURE_LIBS loopfilter_capture)
set(LOOPFILTER_CAPTURE_SEAMS
  _Z12report_eventiP4peerPKc                  # report_event(int, peer*, const char*)
  _Z13mprintf_eventiP4peerPKcz                # mprintf_event(int, peer*, const char*, ...)
  _Z17record_loop_statsddddi                  # record_loop_stats(double, double, double, double, int)
  _Z11poll_updateP4peerh                      # poll_update(peer*, u_char)
  _Z12reinit_timerv                           # reinit_timer()
  _Z22set_sys_tick_precisiond)                # set_sys_tick_precision(double)
tempus_seam_link(LOOPFILTER_CAPTURE_LINK LOOPFILTER_CAPTURE_LIBS LOOPFILTER_CAPTURE_SEAMS)
