// Names of neighbouring daemon modules that the receive path calls and
// whose owners have not declared them in a header yet. Each line goes once
// its owner declares it.
#ifndef NTP_PROTO_RECEIVE_NEIGHBOURS_H
#define NTP_PROTO_RECEIVE_NEIGHBOURS_H

struct peer;
struct recvbuf;

// ntp_request: validates and answers one mode 7 request; mod_okay allows changes.
void process_private(struct recvbuf *rbufp, int mod_okay);
// Autokey's receive side declares its own.
#include "ntp_crypto.h"

#endif
