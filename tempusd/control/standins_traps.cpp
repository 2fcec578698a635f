// Until the mode 6 server keeps traps and counters of its own there are no
// traps and the counters stay 0. Weak, so that the real ones win as soon as
// they are in the library.
#include "ntp_request_neighbours.h"

__attribute__((weak)) struct ctl_trap ctl_traps[CTL_MAXTRAPS];
__attribute__((weak)) int num_ctl_traps = 0;

__attribute__((weak)) int ctlclrtrap(sockaddr_u *, endpt *, int)
{
    return 0;
}

// Nothing builds a clock's variable list yet.
__attribute__((weak)) void free_varlist(struct ctl_var *) {}

__attribute__((weak)) u_long numctlreq, numctlbadpkts, numctlresponses, numctlfrags,
    numctlerrors, numctltooshort, numctlinputresp, numctlinputfrag, numctlinputerr,
    numctlbadoffset, numctlbadversion, numctldatatooshort, numctlbadop, numasyncmsgs,
    ctltimereset;
