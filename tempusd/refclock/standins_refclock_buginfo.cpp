// Until the reference-clock framework is built a clock has no debug values.
#include "ntp_request_neighbours.h"

void refclock_buginfo(sockaddr_u *, struct refclockbug *) {}
