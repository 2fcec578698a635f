# The WWV/WWVH benchmark feeds the driver directly; the daemon core's
# neighbours of the clock framework are wrapped away.
include(${CMAKE_SOURCE_DIR}/tests/support/seams.cmake)
set(BENCH_bench_wwv_SEAMS ${REFCLOCK_DRIVER_SEAMS})
