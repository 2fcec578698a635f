# The daemon core against a simulated network and the in-process simulated
# clock: sendpkt and the endpoint choice go to the network of
# tests/sim/keeps_clock/, events are recorded there, and the one-second
# timer is driven by the simulation instead of SIGALRM.
set(KEEPS_CLOCK_WRAPS
  -Wl,--wrap=_Z7sendpktP10sockaddr_uP9interfaceiP3pkti
  -Wl,--wrap=_Z13findinterfaceP10sockaddr_u
  -Wl,--wrap=_Z12report_eventiP4peerPKc
  -Wl,--wrap=_Z13mprintf_eventiP4peerPKcz
  -Wl,--wrap=_Z12reinit_timerv)
set(SIM_keeps_clock_LIBS simclock_inproc ${KEEPS_CLOCK_WRAPS})
