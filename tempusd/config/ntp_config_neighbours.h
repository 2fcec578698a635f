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

// ntp_refclock: applies (in) or reports (out) a reference clock's settings.
void refclock_control(sockaddr_u *srcadr, const struct refclockstat *in,
                      struct refclockstat *out);
// ntp_refclock: the modem service's numbers, the entry after the last empty.
extern const char *sys_phone[10];

#endif
