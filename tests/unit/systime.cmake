# The clock-access tests read, slew and step the in-process simulated clock.
set(UNIT_systime_LIBS simclock_inproc)
