// Network capability probes: can this host make IPv4 and IPv6 sockets,
// and can an IPv6 socket be restricted to IPv6 only. Each probe runs once
// per process; later calls read the stored answer from any thread.
#ifndef ISC_NET_H
#define ISC_NET_H

#include "isc/result.h"

// Set by the support library's initialisation from the probes below:
// nonzero when a socket of that family can be made on the host.
extern int ipv4_works;
extern int ipv6_works;

// ISC_R_SUCCESS when IPv4 works, ISC_R_NOTFOUND when the system lacks it,
// ISC_R_UNEXPECTED after an unexpected socket failure.
isc_result_t isc_net_probeipv4(void);
// The same for IPv6 (also ISC_R_NOTFOUND when an IPv6 socket cannot report
// its own address).
isc_result_t isc_net_probeipv6(void);
// ISC_R_SUCCESS when IPV6_V6ONLY can be set on IPv6 stream and datagram
// sockets; otherwise the IPv6 result, ISC_R_NOTFOUND or ISC_R_UNEXPECTED.
isc_result_t isc_net_probe_ipv6only(void);

#endif
