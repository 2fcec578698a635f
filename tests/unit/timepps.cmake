# The framework's neighbours in the daemon core (the clock filter, polls,
# events, the association lookup and clock statistics) are recorded by the
# test itself.
set(UNIT_timepps_SEAMS ${REFCLOCK_SEAMS})
