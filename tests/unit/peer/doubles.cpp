// Test doubles for the association table's neighbours: endpoint choice
// returns the endpoint the caller names, the clock framework refuses every
// clock, and protocol restarts and source restrictions are recorded.
#include "peer_doubles.h"

#include "ntp_control_server.h"
#include "ntp_io.h"
#include "ntp_loopfilter.h"
#include "ntp_proto.h"
#include "ntp_refclock.h"
#include "ntp_restrict.h"
#include "ntp_timer.h"

signed char sys_precision = -20;
int mode_clockstep = 0;
struct peer *sys_peer = nullptr;
endpt *any_interface = nullptr;
endpt *any6_interface = nullptr;

std::vector<std::string> peer_doubles::cleared;
std::vector<std::pair<sockaddr_u, int>> peer_doubles::restricted;

endpt *findinterface(sockaddr_u *) { return nullptr; }

endpt *select_peerinterface(struct peer *, sockaddr_u *, endpt *dstadr) { return dstadr; }

void enable_broadcast(endpt *, sockaddr_u *) {}

void enable_multicast_if(endpt *, sockaddr_u *) {}

void peer_clear(struct peer *, const char *ident) { peer_doubles::cleared.emplace_back(ident); }

void restrict_source(sockaddr_u *addr, int farewell, u_long)
{
    peer_doubles::restricted.emplace_back(*addr, farewell);
}

int refclock_newpeer(struct peer *) { return 0; }

void refclock_unpeer(struct peer *) {}

// Events of the association table go nowhere here.
void report_event(int, struct peer *, const char *) {}

int mprintf_event(int, struct peer *, const char *, ...) { return 0; }

// Autokey state of a dropped association: none in these tests.
void peer_crypto_release(struct peer *) {}
