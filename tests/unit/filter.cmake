# The clock filter's neighbours (selection, the event sink, the peer
# statistics) are captured by the test itself.
set(UNIT_filter_LIBS
  -Wl,--wrap=_Z12clock_selectv
  -Wl,--wrap=_Z12report_eventiP4peerPKc
  -Wl,--wrap=_Z17record_peer_statsP10sockaddr_uidddd)
