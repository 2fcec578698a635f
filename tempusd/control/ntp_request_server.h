// The mode 7 private-request server as the rest of the daemon sees it:
// start-up, the entry from the receive path, its key and the key store's
// counters it clears. (The wire layout is include/ntp_request.h.)
#ifndef NTP_REQUEST_SERVER_H
#define NTP_REQUEST_SERVER_H

#include "ntp_types.h"

struct recvbuf;

extern keyid_t info_auth_keyid;  // the key authenticated mode 7 requests must use; 0 none
extern u_long auth_timereset;    // current_time when the key store counters were cleared
// Clears the private-request server's state and counters.
void init_request(void);
// Validates, authenticates and answers one mode 7 request; mod_okay allows changes.
void process_private(struct recvbuf *rbufp, int mod_okay);
// Clears the key store's counters and stamps when they were cleared.
void reset_auth_stats(void);

#endif
