// The daemon's globals and the functions its modules offer one another.
// One section per module; each global is defined by the module that owns it.
#ifndef NTPD_H
#define NTPD_H

#include "ntp_types.h"
#include "ntp_fp.h"
#include "ntp_net.h"

struct peer;
struct pkt;
struct recvbuf;
struct interface;
typedef struct interface endpt;

// ---- ntpd (start-up, signals and main loop) ----

// ---- ntp_timer (one-second timer) ----

// ---- ntp_peer (association table) ----

// ---- ntp_proto (protocol engine: poll, transmit, receive, options) ----

// ---- ntp_io (local endpoints, sockets, packet input and output) ----

// ---- ntp_restrict (restriction lists) ----

// ---- ntp_monitor (recently-seen list) ----

// ---- ntp_loopfilter (clock discipline) ----

// ---- ntp_config (configuration) ----

// ---- ntp_control (mode 6 server) ----

// ---- ntp_request (mode 7 server) ----

// ---- ntp_refclock (reference clock framework) ----

// ---- ntp_crypto (Autokey) ----

// ---- ntp_util (statistics, drift and pid files) ----

// ---- ntp_leapsec (leap-second table) ----

#endif
