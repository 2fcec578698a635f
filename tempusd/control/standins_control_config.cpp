// Until the traps and the saved configuration are built no trap can be set
// and no save directory is read by anyone.
#include "ntp_config_neighbours.h"

char *saveconfigdir = nullptr;

int ctlsettrap(sockaddr_u *, endpt *, int, int) { return 0; }
