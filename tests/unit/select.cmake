# Clock selection and the system variable update with their neighbours
# (fitness, events, the discipline, the association table, poll updates,
# the leap-second table, Autokey) captured by the test itself.
set(UNIT_select_SEAMS
  _Z10peer_unfitP4peer                        # peer_unfit(peer*)
  _Z12report_eventiP4peerPKc                  # report_event(int, peer*, const char*)
  _Z12clock_updateP4peer                      # clock_update(peer*)
  _Z11local_clockP4peerd                      # local_clock(peer*, double)
  _Z9clear_allv                               # clear_all()
  _Z11poll_updateP4peerh                      # poll_update(peer*, u_char)
  _Z15leapsec_add_dynijPKl                    # leapsec_add_dyn(int, u_int32, const time_t*)
  _Z19leapsec_reset_framev                    # leapsec_reset_frame()
  _Z13crypto_updatev)                         # crypto_update()
