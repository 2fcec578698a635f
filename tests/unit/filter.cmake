# The clock filter's neighbours (selection, the event sink, the peer
# statistics) are captured by the test itself.
set(UNIT_filter_SEAMS clock_select report_event record_peer_stats)
