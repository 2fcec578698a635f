# The audio decoders' benchmark: the daemon core beyond the reference
# clock framework is left out, as in the driver fuzz target.
set(BENCH_bench_audio_LIBS
  -Wl,--wrap=_Z12clock_filterP4peerddd
  -Wl,--wrap=_Z12report_eventiP4peerPKc
  -Wl,--wrap=_Z11poll_updateP4peerh
  -Wl,--wrap=_Z18record_clock_statsP10sockaddr_uPKc)
