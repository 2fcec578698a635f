set(SIM_loopfilter_closed_LIBS simclock_inproc ${LOOPFILTER_CAPTURE_LINK})
