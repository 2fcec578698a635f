// Names of neighbouring daemon modules that the mode 6 server reports and
// whose owners have not declared them in a header yet. Each line goes once
// its owner declares it.
#ifndef NTP_CONTROL_NEIGHBOURS_H
#define NTP_CONTROL_NEIGHBOURS_H

#include "ntp_net.h"
#include "ntp_proto_neighbours.h"
#include "ntp_types.h"

struct refclockstat;

// ntp_refclock: applies (in) or reports (out) a reference clock's settings.
void refclock_control(sockaddr_u *srcadr, const struct refclockstat *in,
                      struct refclockstat *out);

// ntp_crypto: one certificate this host holds.
struct cert_info {
    struct cert_info *link;  // next in cinfo
    u_int32 flags;           // certificate flags
    u_int32 last;            // expiry, NTP seconds
    char *subject;
    char *issuer;
};
// ntp_crypto: every certificate held, newest first.
extern struct cert_info *cinfo;
// ntp_crypto: the digest of session keys and of this host.
extern int crypto_nid;

#endif
