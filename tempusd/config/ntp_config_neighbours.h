// Names of neighbouring daemon modules that applying a configuration uses
// and whose owners have not declared them in a header yet. Each line goes
// once its owner declares it.
#ifndef NTP_CONFIG_NEIGHBOURS_H
#define NTP_CONFIG_NEIGHBOURS_H

#include "ntp_filegen.h"
#include "ntp_io.h"
#include "ntp_net.h"
#include "ntp_refclock.h"
#include "ntp_types.h"

// Autokey (settings, set-up, the keys directory) declares its own.
#include "ntp_crypto.h"


#endif
