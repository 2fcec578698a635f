// Names of neighbouring daemon modules that the mode 6 server reports and
// whose owners have not declared them in a header yet. Each line goes once
// its owner declares it.
#ifndef NTP_CONTROL_NEIGHBOURS_H
#define NTP_CONTROL_NEIGHBOURS_H

#include "ntp_net.h"
#include "ntp_proto_neighbours.h"
#include "ntp_types.h"

// Autokey (certificates held, its digest) declares its own.
#include "ntp_crypto.h"

// The reference-clock framework declares its own.
#include "ntp_refclock.h"


#endif
