// Until the control server is built no trap can be set and no control key
// or save directory is read by anyone.
#include "ntp_config_neighbours.h"

keyid_t ctl_auth_keyid = 0;
char *saveconfigdir = nullptr;

int ctlsettrap(sockaddr_u *, endpt *, int, int) { return 0; }
void ctl_clr_stats(void) {}
