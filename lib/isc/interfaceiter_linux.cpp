// Interface enumeration on Linux: the C library's list of interface
// addresses. (The classic list request knows IPv4 only and reports wrong
// masks for secondary addresses, so it is not used here.)
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "interfaceiter_platform.h"
#include "isc/error.h"
#include "isc/msgcat.h"
#include "isc/strerror.h"

namespace isc_ifiter {

namespace {

constexpr int msgset_ifiter = 7;
constexpr int msg_getifconfig = 502;

// Copies a socket address of the given family, or leaves the target as
// "none" (AF_UNSPEC) when the platform gave nothing usable.
void copy_sockaddr(struct sockaddr_storage &dst, const struct sockaddr *src, int family)
{
    std::memset(&dst, 0, sizeof(dst));
    if (src == nullptr || src->sa_family != family)
        return;
    const size_t len =
        family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
    std::memcpy(&dst, src, len);
}

raw_entry make_entry(const struct ifaddrs *ifa, int family)
{
    raw_entry e{};
    e.name = ifa->ifa_name != nullptr ? ifa->ifa_name : "";
    e.kflags = ifa->ifa_flags;
    copy_sockaddr(e.addr, ifa->ifa_addr, family);
    copy_sockaddr(e.netmask, ifa->ifa_netmask, family);
    // The C library keeps the broadcast and the peer address in one slot;
    // the flags tell which one it is.
    if ((ifa->ifa_flags & IFF_POINTOPOINT) != 0) {
        copy_sockaddr(e.dstaddr, ifa->ifa_dstaddr, family);
    } else if ((ifa->ifa_flags & IFF_BROADCAST) != 0) {
        copy_sockaddr(e.broadcast, ifa->ifa_broadaddr, family);
        // An IPv4 address configured without a broadcast address comes
        // back with its own address in that slot; the kernel's broadcast
        // address for it is none.
        if (family == AF_INET && e.broadcast.ss_family == AF_INET &&
            reinterpret_cast<const struct sockaddr_in *>(&e.broadcast)->sin_addr.s_addr ==
                reinterpret_cast<const struct sockaddr_in *>(&e.addr)->sin_addr.s_addr)
            std::memset(&e.broadcast, 0, sizeof(e.broadcast));
    }
    return e;
}

}  // namespace

isc_result_t read_lists(bool want_ipv6, std::vector<raw_entry> &v6, std::vector<raw_entry> &v4)
{
    struct ifaddrs *ifap = nullptr;
    if (getifaddrs(&ifap) < 0) {
        char strbuf[ISC_STRERRORSIZE];
        isc__strerror(errno, strbuf, sizeof(strbuf));
        UNEXPECTED_ERROR(__FILE__, __LINE__,
                         isc_msgcat_get(isc_msgcat, msgset_ifiter, msg_getifconfig,
                                        "get interface configuration: %s"),
                         strbuf);
        return ISC_R_UNEXPECTED;
    }
    for (const struct ifaddrs *ifa = ifap; ifa != nullptr; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr == nullptr)
            continue;
        const int family = ifa->ifa_addr->sa_family;
        if (family == AF_INET6 && want_ipv6)
            v6.push_back(make_entry(ifa, AF_INET6));
        else if (family == AF_INET)
            v4.push_back(make_entry(ifa, AF_INET));
    }
    freeifaddrs(ifap);
    return ISC_R_SUCCESS;
}

}  // namespace isc_ifiter
