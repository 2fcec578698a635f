// Until the reference clock framework is built: a device reading is
// always queued for the main loop.
#include "ntp_refclock.h"
#include "tempusd.h"
#include "recvbuff.h"

int indicate_refclock_packet(struct refclockio *rio, struct recvbuf *rb) {
    (void)rio;
    add_full_recv_buffer(rb);
    return 0;
}

// Until the framework is built there are no clock drivers: a clock
// association is refused and nothing is polled.
void init_refclock(void) {}

void refclock_timer(struct peer *) {}

void refclock_transmit(struct peer *) {}

int refclock_newpeer(struct peer *)
{
    return 0;
}

void refclock_unpeer(struct peer *) {}
