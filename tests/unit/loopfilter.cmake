set(UNIT_loopfilter_LIBS simclock_inproc ${LOOPFILTER_CAPTURE_LIBS})
set(UNIT_loopfilter_SEAMS ${LOOPFILTER_CAPTURE_SEAMS})
