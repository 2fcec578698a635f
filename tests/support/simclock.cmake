# The simulated clock: the model, its in-process back-end, the preloaded
# shim for real processes, the control library the Python side loads, and
# the small probe program the end-to-end tests of the clock run.
set(SIMCLOCK_SRC ${CMAKE_CURRENT_LIST_DIR}/simclock)
set(SIMCLOCK_OUT ${CMAKE_BINARY_DIR}/tests/support/simclock)

add_library(simclock_inproc OBJECT
  ${SIMCLOCK_SRC}/simclock_model.cpp ${SIMCLOCK_SRC}/simclock_inproc.cpp)
target_include_directories(simclock_inproc PUBLIC ${SIMCLOCK_SRC} ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(simclock_inproc PUBLIC m)
tempus_warnings(simclock_inproc)

add_library(simclock_preload SHARED
  ${SIMCLOCK_SRC}/simclock_model.cpp ${SIMCLOCK_SRC}/simclock_preload.cpp)
target_link_libraries(simclock_preload PRIVATE m ${CMAKE_DL_LIBS} Threads::Threads)
set_target_properties(simclock_preload PROPERTIES
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
  LIBRARY_OUTPUT_DIRECTORY ${SIMCLOCK_OUT})
tempus_warnings(simclock_preload)

add_library(simclock_ctl SHARED
  ${SIMCLOCK_SRC}/simclock_model.cpp ${SIMCLOCK_SRC}/simclock_ctl.cpp)
target_link_libraries(simclock_ctl PRIVATE m)
set_target_properties(simclock_ctl PROPERTIES
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
  LIBRARY_OUTPUT_DIRECTORY ${SIMCLOCK_OUT})
tempus_warnings(simclock_ctl)

# The probe calls the C library's clock functions directly, so that the
# shim (or, without it, the kernel) answers. It refuses to run while it
# could really set the host's clock.
add_executable(simclock_probe ${CMAKE_CURRENT_LIST_DIR}/simclock_probe.cpp)
set_target_properties(simclock_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/support)
tempus_warnings(simclock_probe)
