// Until the statistics module is built, peer statistics go nowhere.
// Weak, so that the real one wins as soon as it is in the library.
#include "ntp_select_neighbours.h"

__attribute__((weak)) void record_peer_stats(sockaddr_u *, int, double, double, double, double) {}
