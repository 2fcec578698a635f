// Until the clock filter and clock selection are built: samples go
// nowhere and every association is at distance 0.
#include "ntp_proto_neighbours.h"

void clock_filter(struct peer *, double, double, double) {}

double root_distance(struct peer *) { return 0.0; }
