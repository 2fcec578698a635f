// Until the mode 6 server keeps traps there are none, and none can be
// removed. Weak, so that the real ones win as soon as they are in the
// library.
#include "ntp_request_neighbours.h"

__attribute__((weak)) struct ctl_trap ctl_traps[CTL_MAXTRAPS];
__attribute__((weak)) int num_ctl_traps = 0;

__attribute__((weak)) int ctlclrtrap(sockaddr_u *, endpt *, int)
{
    return 0;
}
