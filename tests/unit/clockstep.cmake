# clockstep's functions, slewing the in-process simulated clock.
set(UNIT_clockstep_LIBS clockstep_core simclock_inproc)
