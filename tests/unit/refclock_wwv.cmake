# The framework's neighbours in the daemon core (the clock filter, polls,
# events, the association lookup and clock statistics) are recorded by the
# test itself.
set(UNIT_refclock_wwv_LIBS
  -Wl,--wrap=_Z12clock_filterP4peerddd
  -Wl,--wrap=_Z12report_eventiP4peerPKc
  -Wl,--wrap=_Z11poll_updateP4peerh
  -Wl,--wrap=_Z16findexistingpeerP10sockaddr_uPKcP4peerih
  -Wl,--wrap=_Z18record_clock_statsP10sockaddr_uPKc)
