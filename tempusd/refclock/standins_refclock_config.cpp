// Until the reference-clock framework is built fudge values reach no clock
// and the phone numbers are only kept.
#include "ntp_config_neighbours.h"

const char *sys_phone[10] = {};

void refclock_control(sockaddr_u *, const struct refclockstat *, struct refclockstat *) {}
