set(SIM_loopfilter_closed_LIBS simclock_inproc ${LOOPFILTER_CAPTURE_LIBS})
set(SIM_loopfilter_closed_SEAMS ${LOOPFILTER_CAPTURE_SEAMS})
