# The framework's neighbours in the daemon core (the clock filter, polls,
# events, the association lookup and clock statistics, here the driver's
# formatted lines) are recorded by the test itself, and so are the
# descriptors the driver closes.
set(UNIT_refclock_oncore_SEAMS ${REFCLOCK_SEAMS} mprintf_clock_stats close)
