# The framework's neighbours in the daemon core (the clock filter, polls,
# events, the association lookup and clock statistics) are recorded by the
# test itself; device requests pass through the test, which plays the
# hopf board and, when asked, a line with working modem controls.
set(UNIT_refclock_wwv_gps_hopf_SEAMS ${REFCLOCK_SEAMS} ioctl)
