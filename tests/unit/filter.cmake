# The clock filter's neighbours (selection, the event sink, the peer
# statistics) are captured by the test itself.
set(UNIT_filter_SEAMS
  _Z12clock_selectv                           # clock_select()
  _Z12report_eventiP4peerPKc                  # report_event(int, peer*, const char*)
  _Z17record_peer_statsP10sockaddr_uidddd)    # record_peer_stats(sockaddr_u*, int, double, double, double, double)
