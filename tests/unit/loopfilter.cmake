set(UNIT_loopfilter_LIBS simclock_inproc ${LOOPFILTER_CAPTURE_LINK})
