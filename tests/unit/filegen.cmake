# Rotation reads the time through the clock seam: the simulated clock.
set(UNIT_filegen_LIBS simclock_inproc)
