# The WWV/WWVH benchmark feeds the driver directly; the daemon core's
# neighbours of the clock framework are wrapped away.
set(BENCH_bench_wwv_LIBS
  -Wl,--wrap=_Z12clock_filterP4peerddd
  -Wl,--wrap=_Z12report_eventiP4peerPKc
  -Wl,--wrap=_Z11poll_updateP4peerh
  -Wl,--wrap=_Z18record_clock_statsP10sockaddr_uPKc)
