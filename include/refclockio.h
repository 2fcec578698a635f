// One reference-clock device's input: the record the daemon registers for
// signal-driven input, which the support library arms (init_clock_sig).
#ifndef REFCLOCKIO_H
#define REFCLOCKIO_H

#include "ntp_types.h"

struct peer;
struct recvbuf;

// One clock device's input.
struct refclockio {
    struct refclockio *next;               // the daemon's device list
    void (*clock_recv)(struct recvbuf *);  // consumer of a reading
    int (*io_input)(struct recvbuf *);     // optional pre-filter; 0 consumed the reading
    struct peer *srcclock;                 // the reference-clock association
    int datalen;                           // bytes per reading; 0: a whole buffer
    int fd;                                // device descriptor; -1 once closed
    u_long recvcount;                      // readings queued
    int active;                            // registered with the daemon
};

#endif
