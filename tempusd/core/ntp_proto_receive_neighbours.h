// Names of neighbouring daemon modules that the receive path calls and
// whose owners have not declared them in a header yet. Each line goes once
// its owner declares it.
#ifndef NTP_PROTO_RECEIVE_NEIGHBOURS_H
#define NTP_PROTO_RECEIVE_NEIGHBOURS_H

struct peer;
struct recvbuf;

// Autokey's receive side declares its own.
#include "ntp_crypto.h"

#endif
