# The daemon core against a simulated network and the in-process simulated
# clock (tests/sim/keeps_clock/).
include(${CMAKE_CURRENT_LIST_DIR}/keeps_clock/simnet.cmake)
set(SIM_keeps_clock_LIBS simclock_inproc)
set(SIM_keeps_clock_SEAMS ${SIMNET_SEAMS})
