// Socket addresses of either family.
#ifndef NTP_NET_H
#define NTP_NET_H

#include <netinet/in.h>
#include <sys/socket.h>

#include "ntp_types.h"

// One socket address: IPv4, or IPv6 with scope. Port and IPv4 address
// are in network byte order, the IPv6 scope identifier in host order.
union sockaddr_u {
    struct sockaddr sa;
    struct sockaddr_in sa4;
    struct sockaddr_in6 sa6;
};

#endif
