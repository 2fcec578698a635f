# The timer's work slews the clock through the discipline: the simulated clock.
set(UNIT_timer_LIBS simclock_inproc)
