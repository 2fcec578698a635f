# The framework's neighbours in the daemon core (the clock filter, polls,
# events, the association lookup and clock statistics) are recorded by the
# test itself; device requests pass through the test, which plays the
# hopf board and, when asked, a line with working modem controls.
set(UNIT_refclock_wwv_gps_hopf_LIBS
  -Wl,--wrap=_Z12clock_filterP4peerddd
  -Wl,--wrap=_Z12report_eventiP4peerPKc
  -Wl,--wrap=_Z11poll_updateP4peerh
  -Wl,--wrap=_Z16findexistingpeerP10sockaddr_uPKcP4peerih
  -Wl,--wrap=_Z18record_clock_statsP10sockaddr_uPKc
  -Wl,--wrap=ioctl)
