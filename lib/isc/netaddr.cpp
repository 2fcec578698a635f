// Network addresses without a port.
#include "isc/netaddr.h"

#include <cstring>

#include "isc/assertions.h"
#include "ntp_net.h"

namespace {

// The address bytes and their count for the two families; null otherwise.
const unsigned char *addr_bytes(const isc_netaddr_t *na, unsigned int *count)
{
    switch (na->family) {
    case AF_INET: *count = 4; return reinterpret_cast<const unsigned char *>(&na->type.in);
    case AF_INET6: *count = 16; return na->type.in6.s6_addr;
    default: *count = 0; return nullptr;
    }
}

}  // namespace

void isc_netaddr_fromsockaddr(isc_netaddr_t *netaddr, const sockaddr_u *source)
{
    // Clearing first leaves whatever the chosen family does not fill at zero.
    std::memset(netaddr, 0, sizeof(*netaddr));
    netaddr->family = source->sa.sa_family;
    switch (source->sa.sa_family) {
    case AF_INET:
        netaddr->type.in = source->sa4.sin_addr;
        netaddr->zone = 0;
        break;
    case AF_INET6:
        netaddr->type.in6 = source->sa6.sin6_addr;
        netaddr->zone = source->sa6.sin6_scope_id;
        break;
    default: INSIST(0);
    }
}

// The zone test is not symmetric: only a zone of 0 in b is a wildcard, so a subnet configured
// without a zone has to be passed as b.
bool isc_netaddr_eqprefix(const isc_netaddr_t *a, const isc_netaddr_t *b, unsigned int prefixlen)
{
    REQUIRE(a != nullptr && b != nullptr);

    if (a->family != b->family)
        return false;
    // An address without a zone matches any zone; that lets a configured
    // subnet (no zone) cover link-local addresses of every link.
    if (a->zone != b->zone && b->zone != 0)
        return false;

    unsigned int width = 0;
    const unsigned char *pa = addr_bytes(a, &width);
    const unsigned char *pb = addr_bytes(b, &width);
    if (pa == nullptr || pb == nullptr)
        return false;

    // A longer prefix counts as the full address (40 becomes 32 for IPv4), which keeps the reads
    // below inside the address bytes.
    if (prefixlen > width * 8)
        prefixlen = width * 8;
    const unsigned int nbytes = prefixlen / 8;
    const unsigned int nbits = prefixlen % 8;
    if (nbytes > 0 && std::memcmp(pa, pb, nbytes) != 0)
        return false;
    if (nbits > 0) {
        // A /20 compares 2 whole bytes, then 4 bits of the third under mask 0xF0. After the clamp,
        // leftover bits imply nbytes < width, so that byte exists.
        const unsigned int mask = (0xFFu << (8 - nbits)) & 0xFFu;
        if ((pa[nbytes] & mask) != (pb[nbytes] & mask))
            return false;
    }
    return true;
}

isc_result_t isc_netaddr_masktoprefixlen(const isc_netaddr_t *s, unsigned int *lenp)
{
    unsigned int width = 0;
    const unsigned char *p = addr_bytes(s, &width);
    if (p == nullptr)
        return ISC_R_NOTIMPLEMENTED;

    unsigned int i = 0;
    while (i < width && p[i] == 0xFF)
        i++;
    unsigned int nbits = 0;
    if (i < width) {
        unsigned int byte = p[i];
        while ((byte & 0x80u) != 0) {
            nbits++;
            byte = (byte << 1) & 0xFFu;
        }
        // Ones left after the leading run mean a gap: 0xF0 shifts out to 0, while 0xF4 leaves 0x40
        // and is refused.
        if (byte != 0)
            return ISC_R_MASKNONCONTIG;
        for (unsigned int j = i + 1; j < width; j++)
            if (p[j] != 0)
                return ISC_R_MASKNONCONTIG;
    }
    *lenp = i * 8 + nbits;
    return ISC_R_SUCCESS;
}

void isc_netaddr_setzone(isc_netaddr_t *netaddr, isc_uint32_t zone)
{
    REQUIRE(netaddr->family == AF_INET6);
    netaddr->zone = zone;
}

bool isc_netaddr_islinklocal(const isc_netaddr_t *na)
{
    if (na->family != AF_INET6)
        return false;
    // Tests the ten bits of fe80::/10, so second bytes 0x80 to 0xBF pass.
    return na->type.in6.s6_addr[0] == 0xFE && (na->type.in6.s6_addr[1] & 0xC0) == 0x80;
}
