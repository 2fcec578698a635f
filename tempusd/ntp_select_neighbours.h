// Names of neighbouring daemon modules that the clock filter, selection and
// the system variable update use and whose owners have not declared them in
// a header yet. Each line goes once its owner declares it.
#ifndef NTP_SELECT_NEIGHBOURS_H
#define NTP_SELECT_NEIGHBOURS_H

#include <ctime>

#include "ntp_net.h"
#include "ntp_types.h"

struct peer;

// ntp_control: the association's status word.
u_short ctlpeerstatus(struct peer *p);
// ntp_util: one peer statistics line: address, status word, offset, delay, dispersion, jitter.
void record_peer_stats(sockaddr_u *addr, int status, double offset, double delay,
                       double dispersion, double jitter);
// ntp_leapsec: a leap the servers announce for the end of ntpnow's month; insert 0 deletes a second.
bool leapsec_add_dyn(int insert, u_int32 ntpnow, const time_t *pivot);

#endif
