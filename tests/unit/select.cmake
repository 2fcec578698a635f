# Clock selection and the system variable update with their neighbours
# (fitness, events, the discipline, the association table, poll updates,
# the leap-second table, Autokey) captured by the test itself.
set(UNIT_select_LIBS
  -Wl,--wrap=_Z10peer_unfitP4peer
  -Wl,--wrap=_Z12report_eventiP4peerPKc
  -Wl,--wrap=_Z12clock_updateP4peer
  -Wl,--wrap=_Z11local_clockP4peerd
  -Wl,--wrap=_Z9clear_allv
  -Wl,--wrap=_Z11poll_updateP4peerh
  -Wl,--wrap=_Z15leapsec_add_dynijPKl
  -Wl,--wrap=_Z19leapsec_reset_framev
  -Wl,--wrap=_Z13crypto_updatev)
