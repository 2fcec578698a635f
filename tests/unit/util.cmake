# The statistics lines carry the simulated clock's time.
set(UNIT_util_LIBS simclock_inproc)
