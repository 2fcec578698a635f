# The functions the simulated network replaces: sendpkt and the endpoint
# choice go to the network, events are recorded there, and the one-second
# timer is driven by the simulation instead of SIGALRM. Shared by the
# simulation tests and the discipline benchmark.
set(SIMNET_SEAMS
  _Z7sendpktP10sockaddr_uP9interfaceiP3pkti   # sendpkt(sockaddr_u*, endpt*, int, pkt*, int)
  _Z13findinterfaceP10sockaddr_u              # findinterface(sockaddr_u*)
  _Z12report_eventiP4peerPKc                  # report_event(int, peer*, const char*)
  _Z13mprintf_eventiP4peerPKcz                # mprintf_event(int, peer*, const char*, ...)
  _Z12reinit_timerv)                          # reinit_timer()
