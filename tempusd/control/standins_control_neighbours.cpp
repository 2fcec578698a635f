// Until the private-request server keeps it, the key store's counters
// count from start-up. Weak, so that the real one wins as soon as it is in
// the library.
#include "ntp_control_neighbours.h"

__attribute__((weak)) u_long auth_timereset = 0;
