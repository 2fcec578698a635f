# The discipline benchmark runs the daemon core against the simulated
# network of the keeps-clock simulation, on the in-process simulated clock.
add_library(bench_discipline_net OBJECT ${CMAKE_SOURCE_DIR}/tests/sim/keeps_clock/simnet.cpp)
target_include_directories(bench_discipline_net PUBLIC ${CMAKE_SOURCE_DIR}/tests/sim
  ${CMAKE_SOURCE_DIR}/tests/support ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(bench_discipline_net PUBLIC tempusd_core simclock_inproc)
tempus_warnings(bench_discipline_net)
set(BENCH_bench_discipline_LIBS
  bench_discipline_net
  simclock_inproc
  -Wl,--wrap=_Z7sendpktP10sockaddr_uP9interfaceiP3pkti
  -Wl,--wrap=_Z13findinterfaceP10sockaddr_u
  -Wl,--wrap=_Z12report_eventiP4peerPKc
  -Wl,--wrap=_Z13mprintf_eventiP4peerPKcz
  -Wl,--wrap=_Z12reinit_timerv)
