// Until the reference clock framework is built: a device reading is
// always queued for the main loop.
#include "ntp_refclock.h"
#include "recvbuff.h"

int indicate_refclock_packet(struct refclockio *rio, struct recvbuf *rb) {
    (void)rio;
    add_full_recv_buffer(rb);
    return 0;
}
