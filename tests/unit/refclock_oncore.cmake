# The framework's neighbours in the daemon core (the clock filter, polls,
# events, the association lookup and clock statistics, here the driver's
# formatted lines) are recorded by the test itself, and so are the
# descriptors the driver closes.
set(UNIT_refclock_oncore_LIBS
  -Wl,--wrap=_Z12clock_filterP4peerddd
  -Wl,--wrap=_Z12report_eventiP4peerPKc
  -Wl,--wrap=_Z11poll_updateP4peerh
  -Wl,--wrap=_Z16findexistingpeerP10sockaddr_uPKcP4peerih
  -Wl,--wrap=_Z18record_clock_statsP10sockaddr_uPKc
  -Wl,--wrap=_Z19mprintf_clock_statsP10sockaddr_uPKcz
  -Wl,--wrap=close)
