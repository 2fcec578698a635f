# The functions the simulated network replaces: sendpkt and the endpoint
# choice go to the network, events are recorded there, and the one-second
# timer is driven by the simulation instead of SIGALRM. Shared by the
# simulation tests and the discipline benchmark.
set(SIMNET_SEAMS sendpkt findinterface report_event mprintf_event reinit_timer)
