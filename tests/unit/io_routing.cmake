# The routing listener's requests for a rescan are recorded by the test on
# their way to the one-second timer.
set(UNIT_io_routing_SEAMS timer_interfacetimeout)
