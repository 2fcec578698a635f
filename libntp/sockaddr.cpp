// Hashing socket addresses and netmask prefix lengths.
#include <cstring>

#include "isc/netaddr.h"
#include "ntp_net.h"

u_short sock_hash(const sockaddr_u *addr)
{
    u_int32 hashVal = 0;
    auto mix = [&hashVal](const unsigned char *p, size_t n) {
        for (size_t i = 0; i < n; i++)
            hashVal = 37 * hashVal + p[i];
    };

    // The family field as stored, byte by byte: the hash never leaves the
    // process, so the host's byte order does not matter.
    unsigned char fam[sizeof(addr->sa.sa_family)];
    std::memcpy(fam, &addr->sa.sa_family, sizeof(fam));
    mix(fam, sizeof(fam));

    switch (AF(addr)) {
    case AF_INET:
        mix(reinterpret_cast<const unsigned char *>(&addr->sa4.sin_addr),
            sizeof(addr->sa4.sin_addr));
        break;
    case AF_INET6: mix(addr->sa6.sin6_addr.s6_addr, sizeof(addr->sa6.sin6_addr.s6_addr)); break;
    default: break;
    }
    return static_cast<u_short>(hashVal & 0xFFFF);
}

int sockaddr_masktoprefixlen(const sockaddr_u *psa)
{
    isc_netaddr_t isc_na;
    isc_netaddr_fromsockaddr(&isc_na, psa);
    unsigned int pfxlen = 0;
    if (isc_netaddr_masktoprefixlen(&isc_na, &pfxlen) != ISC_R_SUCCESS)
        return -1;
    return static_cast<int>(pfxlen);
}
