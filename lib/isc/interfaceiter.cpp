// The interface iterator: walks the IPv6 address list, then the IPv4 list,
// handing out one entry per usable address.
#include "isc/interfaceiter.h"

#include <net/if.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "interfaceiter_platform.h"
#include "isc/assertions.h"
#include "isc/net.h"

using isc_ifiter::raw_entry;

namespace {

constexpr u_int32 IFITER_MAGIC = 0x49464954U;  // "IFIT"

}  // namespace

struct isc_interfaceiter {
    u_int32 magic = 0;
    isc_mem_t *mctx = nullptr;
    int mode = 4;  // 6 when the IPv6 list is walked too
    std::vector<raw_entry> list6;
    std::vector<raw_entry> list4;
    bool in6 = false;  // the walk is still in the IPv6 list
    size_t pos6 = 0;
    size_t pos = 0;
    isc_interface_t current{};
    isc_result_t result = ISC_R_FAILURE;
};

namespace {

bool valid(const isc_interfaceiter_t *iter)
{
    return iter != nullptr && iter->magic == IFITER_MAGIC;
}

isc_uint32_t map_flags(unsigned int kflags)
{
    isc_uint32_t f = 0;
    if ((kflags & IFF_UP) != 0)
        f |= INTERFACE_F_UP;
    if ((kflags & IFF_POINTOPOINT) != 0)
        f |= INTERFACE_F_POINTTOPOINT;
    if ((kflags & IFF_LOOPBACK) != 0)
        f |= INTERFACE_F_LOOPBACK;
    if ((kflags & IFF_BROADCAST) != 0)
        f |= INTERFACE_F_BROADCAST;
    if ((kflags & IFF_MULTICAST) != 0)
        f |= INTERFACE_F_MULTICAST;
    return f;
}

bool is_linklocal6(const struct in6_addr &a)
{
    return a.s6_addr[0] == 0xFE && (a.s6_addr[1] & 0xC0) == 0x80;
}

// Converts a socket address of the family into dst. An IPv6 link-local
// address without a scope takes its zone from the index some systems embed
// in bytes 2 and 3, or else from the named interface.
void get_addr(unsigned int family, isc_netaddr_t *dst, const struct sockaddr_storage &src,
              const char *ifname)
{
    std::memset(dst, 0, sizeof(*dst));
    dst->family = family;
    switch (family) {
    case AF_INET: {
        const auto *sin = reinterpret_cast<const struct sockaddr_in *>(&src);
        std::memcpy(&dst->type.in, &sin->sin_addr, sizeof(dst->type.in));
        break;
    }
    case AF_INET6: {
        const auto *sin6 = reinterpret_cast<const struct sockaddr_in6 *>(&src);
        std::memcpy(&dst->type.in6, &sin6->sin6_addr, sizeof(dst->type.in6));
        if (sin6->sin6_scope_id != 0) {
            isc_netaddr_setzone(dst, sin6->sin6_scope_id);
        } else if (is_linklocal6(dst->type.in6)) {
            const isc_uint32_t embedded =
                (static_cast<isc_uint32_t>(dst->type.in6.s6_addr[2]) << 8) |
                dst->type.in6.s6_addr[3];
            if (embedded != 0) {
                isc_netaddr_setzone(dst, embedded);
                dst->type.in6.s6_addr[2] = 0;
                dst->type.in6.s6_addr[3] = 0;
            } else if (ifname != nullptr) {
                const unsigned int idx = if_nametoindex(ifname);
                if (idx != 0)
                    isc_netaddr_setzone(dst, idx);
            }
        }
        break;
    }
    default: INSIST(0);
    }
}

// A netmask carries no zone, whatever the socket address says.
void get_mask(unsigned int family, isc_netaddr_t *dst, const struct sockaddr_storage &src)
{
    get_addr(family, dst, src, nullptr);
    dst->zone = 0;
}

bool is_zero(const isc_netaddr_t &a)
{
    static const unsigned char zeros[16] = {};
    const size_t len = a.family == AF_INET6 ? 16 : 4;
    return std::memcmp(&a.type, zeros, len) == 0;
}

// Fills iter->current from one list entry: ISC_R_SUCCESS, or ISC_R_IGNORE
// when the entry is not one to hand out.
isc_result_t read_entry(isc_interfaceiter_t *iter, const raw_entry &e, bool from_v6_list)
{
    const int family = e.addr.ss_family;
    if (family != AF_INET && family != AF_INET6)
        return ISC_R_IGNORE;

    isc_interface_t &cur = iter->current;
    std::memset(&cur, 0, sizeof(cur));
    cur.af = static_cast<unsigned int>(family);
    std::strncpy(cur.name, e.name.c_str(), sizeof(cur.name) - 1);
    get_addr(cur.af, &cur.address, e.addr, cur.name);

    if (from_v6_list) {
        cur.ifindex = if_nametoindex(cur.name);
        if (cur.ifindex != 0 && isc_netaddr_islinklocal(&cur.address))
            isc_netaddr_setzone(&cur.address, cur.ifindex);
    }

    // An address of all zeros is an unconfigured logical interface.
    if (is_zero(cur.address))
        return ISC_R_IGNORE;

    cur.flags = map_flags(e.kflags);
    if ((cur.flags & INTERFACE_F_POINTTOPOINT) != 0 && e.dstaddr.ss_family == family)
        get_addr(cur.af, &cur.dstaddress, e.dstaddr, cur.name);
    if ((cur.flags & INTERFACE_F_BROADCAST) != 0 && e.broadcast.ss_family == family)
        get_addr(cur.af, &cur.broadcast, e.broadcast, cur.name);
    if (e.netmask.ss_family == family)
        get_mask(cur.af, &cur.netmask, e.netmask);
    else
        cur.netmask.family = cur.af;
    return ISC_R_SUCCESS;
}

// From the walk position on, finds the next entry that reads: positions
// past an entry to skip, crosses from the IPv6 list to the IPv4 list.
isc_result_t settle(isc_interfaceiter_t *iter)
{
    for (;;) {
        if (iter->in6 && iter->pos6 >= iter->list6.size())
            iter->in6 = false;
        isc_result_t r;
        if (iter->in6) {
            r = read_entry(iter, iter->list6[iter->pos6], true);
            if (r == ISC_R_IGNORE) {
                iter->pos6++;
                continue;
            }
        } else {
            if (iter->pos >= iter->list4.size())
                return ISC_R_NOMORE;
            r = read_entry(iter, iter->list4[iter->pos], false);
            if (r == ISC_R_IGNORE) {
                iter->pos++;
                continue;
            }
        }
        return r;
    }
}

}  // namespace

isc_result_t isc_interfaceiter_create(isc_mem_t *mctx, isc_interfaceiter_t **iterp)
{
    REQUIRE(mctx != nullptr);
    REQUIRE(iterp != nullptr);
    REQUIRE(*iterp == nullptr);

    auto *iter = new isc_interfaceiter;
    iter->mctx = mctx;
    const bool want6 = isc_net_probeipv6() == ISC_R_SUCCESS;
    const isc_result_t r = isc_ifiter::read_lists(want6, iter->list6, iter->list4);
    if (r != ISC_R_SUCCESS) {
        delete iter;
        return r;
    }
    if (!iter->list6.empty())
        iter->mode = 6;
    iter->result = ISC_R_FAILURE;  // no current entry before first
    iter->magic = IFITER_MAGIC;
    *iterp = iter;
    return ISC_R_SUCCESS;
}

isc_result_t isc_interfaceiter_first(isc_interfaceiter_t *iter)
{
    REQUIRE(valid(iter));
    iter->in6 = iter->mode == 6;
    iter->pos6 = 0;
    iter->pos = 0;
    iter->result = settle(iter);
    return iter->result;
}

isc_result_t isc_interfaceiter_next(isc_interfaceiter_t *iter)
{
    REQUIRE(valid(iter));
    REQUIRE(iter->result == ISC_R_SUCCESS);
    if (iter->in6)
        iter->pos6++;
    else
        iter->pos++;
    iter->result = settle(iter);
    return iter->result;
}

isc_result_t isc_interfaceiter_current(isc_interfaceiter_t *iter, isc_interface_t *ifdata)
{
    REQUIRE(valid(iter));
    REQUIRE(iter->result == ISC_R_SUCCESS);
    std::memcpy(ifdata, &iter->current, sizeof(*ifdata));
    return ISC_R_SUCCESS;
}

void isc_interfaceiter_destroy(isc_interfaceiter_t **iterp)
{
    REQUIRE(iterp != nullptr);
    REQUIRE(valid(*iterp));
    isc_interfaceiter_t *iter = *iterp;
    iter->magic = 0;
    delete iter;
    *iterp = nullptr;
}

int isc_ioctl(int fd, int request, char *arg)
{
    int ret = -1;
    for (int tries = 0; tries < 3; tries++) {
        ret = ioctl(fd, static_cast<unsigned long>(request), arg);
        if (ret != -1 || errno != EINTR)
            break;
    }
    return ret;
}
