# Capture of the clock discipline's calls to its neighbours (event sink,
# loop statistics, poll update, timer re-arm, tick setting) for the
# discipline's unit and simulation tests: add LOOPFILTER_CAPTURE_LIBS to
# the binary's libraries and LOOPFILTER_CAPTURE_SEAMS to its seams.
add_library(loopfilter_capture OBJECT ${CMAKE_CURRENT_LIST_DIR}/loopfilter_capture.cpp)
target_include_directories(loopfilter_capture PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_SOURCE_DIR}/include
  $<TARGET_PROPERTY:tempusd_core,INTERFACE_INCLUDE_DIRECTORIES>)
tempus_warnings(loopfilter_capture)
tempus_seam_substitutes(loopfilter_capture)
set(LOOPFILTER_CAPTURE_LIBS loopfilter_capture)
set(LOOPFILTER_CAPTURE_SEAMS report_event mprintf_event record_loop_stats
  poll_update reinit_timer set_sys_tick_precision)
