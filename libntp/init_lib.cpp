// The support library's one-time initialisation.
#include "isc/net.h"
#include "isc/result.h"
#include "lib_strbuf.h"
#include "ntp_stdlib.h"
#include "ntp_systime.h"

void init_lib(void)
{
    // Each program calls this at start-up and the digest set-up calls it
    // again; only the first call does the work.
    if (lib_inited)
        return;
    ipv4_works = isc_net_probeipv4() == ISC_R_SUCCESS;
    ipv6_works = isc_net_probeipv6() == ISC_R_SUCCESS;
    init_systime();
    lib_inited = 1;
}
