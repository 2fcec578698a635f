# The leap second is inserted into the in-process simulated clock.
set(SIM_leap_insert_LIBS simclock_inproc)
