# The functions a module's tests replace at link time, one list per module
# whose substitutes several tests share (a capture library's list stands
# beside it: PROTO_CAPTURE_SEAMS, LOOPFILTER_CAPTURE_SEAMS, ...). Seams are
# named by function (tempus_seams in cmake/Tempus.cmake); a test adds its
# module's list to UNIT_<name>_SEAMS and may add seams of its own.

# The clock framework's neighbours in the daemon core (the clock filter,
# events, polls, the association lookup, clock statistics), recorded by
# tests/unit/refclock_fakes.h.
set(REFCLOCK_SEAMS clock_filter report_event poll_update findexistingpeer record_clock_stats)
# The same for a program that keeps the real association lookup (the
# driver fuzz target, the driver benchmarks), whose substitutes are
# tests/support/refclock_sinks.h.
set(REFCLOCK_DRIVER_SEAMS ${REFCLOCK_SEAMS})
list(REMOVE_ITEM REFCLOCK_DRIVER_SEAMS findexistingpeer)

# Autokey's statistics lines, caught by tests/support/crypto_stats_capture.h.
set(CRYPTO_SEAMS record_crypto_stats)

# The mode 6 server's neighbours: its sends, the association lookup, the
# kernel's clock state and the protocol statistics lines, caught by
# tests/support/control_capture.h.
set(CONTROL_CAPTURE_SEAMS sendpkt findpeerbyassoc sysclock_ntp_adjtime record_proto_stats)
