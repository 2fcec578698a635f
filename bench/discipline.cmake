# The discipline benchmark runs the daemon core against the simulated
# network of the keeps-clock simulation, on the in-process simulated clock.
include(${CMAKE_SOURCE_DIR}/tests/sim/keeps_clock/simnet.cmake)
add_library(bench_discipline_net OBJECT ${CMAKE_SOURCE_DIR}/tests/sim/keeps_clock/simnet.cpp)
target_include_directories(bench_discipline_net PUBLIC ${CMAKE_SOURCE_DIR}/tests/sim
  ${CMAKE_SOURCE_DIR}/tests/support ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(bench_discipline_net PUBLIC tempusd_core simclock_inproc)
tempus_warnings(bench_discipline_net)
tempus_seam_substitutes(bench_discipline_net)
set(BENCH_bench_discipline_LIBS bench_discipline_net simclock_inproc)
set(BENCH_bench_discipline_SEAMS ${SIMNET_SEAMS})
