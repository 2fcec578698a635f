// Names of neighbouring daemon modules that polling and transmission use
// and whose owners have not declared them in a header yet. Each line goes
// once its owner declares it.
#ifndef NTP_PROTO_NEIGHBOURS_H
#define NTP_PROTO_NEIGHBOURS_H

#include "ntp.h"
#include "ntp_net.h"
#include "ntp_types.h"

struct recvbuf;

// Autokey (session keys, key lists, fields, host values) declares its own.
#include "ntp_crypto.h"

#endif
