# Clock selection and the system variable update with their neighbours
# (fitness, events, the discipline, the association table, poll updates,
# the leap-second table, Autokey) captured by the test itself.
set(UNIT_select_SEAMS peer_unfit report_event clock_update local_clock
  clear_all poll_update leapsec_add_dyn leapsec_reset_frame crypto_update)
