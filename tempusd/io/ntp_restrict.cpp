// Restriction lists: access control by source address. One sorted list per
// address family, each ending with an all-matching default entry; the
// first entry that matches a source decides its access flags.
#include <cstring>

#include "ntp.h"
#include "ntp_assert.h"
#include "ntp_malloc.h"
#include "ntp_monitor.h"
#include "ntp_restrict.h"
#include "ntp_syslog.h"
#include "ntp_timer.h"

restrict_u *restrictlist4;
restrict_u *restrictlist6;
int restrict_source_enabled;
u_short restrict_source_flags;
u_short restrict_source_mflags;
u_long res_limited_refcnt;

namespace {

// The defaults live for the whole process and are never unlinked.
restrict_u restrict_def4;
restrict_u restrict_def6;

restrict_u *resfree4;
restrict_u *resfree6;

// Entries are fetched a block at a time, each block about a kibibyte on
// the platforms the numbers were chosen for.
constexpr int kIncResList4 = 31;
constexpr int kIncResList6 = 18;

restrict_u *&list_of(bool v6) { return v6 ? restrictlist6 : restrictlist4; }
restrict_u *&free_of(bool v6) { return v6 ? resfree6 : resfree4; }

bool is_default(const restrict_u *res) { return res == &restrict_def4 || res == &restrict_def6; }

// A new zeroed entry of the family. Blocks are never returned to the heap.
restrict_u *alloc_res(bool v6)
{
    restrict_u *&freelist = free_of(v6);
    if (freelist == nullptr) {
        const int count = v6 ? kIncResList6 : kIncResList4;
        auto *block = static_cast<restrict_u *>(emalloc_zero(count * sizeof(restrict_u)));
        // The first of the block is handed out, the rest go on the free list.
        for (int i = count - 1; i >= 1; --i) {
            block[i].link = freelist;
            freelist = &block[i];
        }
        return &block[0];
    }
    restrict_u *res = freelist;
    freelist = res->link;
    res->link = nullptr;
    return res;
}

void count_limited_up()
{
    if (res_limited_refcnt == 0)
        mon_start(MON_RESTRICT);
    res_limited_refcnt++;
}

void count_limited_down()
{
    INSIST(res_limited_refcnt > 0);
    res_limited_refcnt--;
    if (res_limited_refcnt == 0)
        mon_stop(MON_RESTRICT);
}

// Unlinks an entry from its list, zeroes it and puts it on the free list.
void free_res(restrict_u *res, bool v6)
{
    INSIST(!is_default(res));
    if (res->flags & RES_LIMITED)
        count_limited_down();

    restrict_u **pp = &list_of(v6);
    while (*pp != nullptr && *pp != res)
        pp = &(*pp)->link;
    INSIST(*pp == res);
    *pp = res->link;

    std::memset(res, 0, sizeof(*res));
    restrict_u *&freelist = free_of(v6);
    res->link = freelist;
    freelist = res;
}

bool expired(const restrict_u *res) { return res->expire != 0 && current_time >= res->expire; }

bool port_fits(const restrict_u *res, u_short port)
{
    return !(res->mflags & RESM_NTPPORT) || port == NTP_PORT;
}

bool match6(const restrict_u *res, const in6_addr &addr)
{
    for (size_t i = 0; i < sizeof(addr.s6_addr); ++i)
        if ((addr.s6_addr[i] & res->u.v6.mask.s6_addr[i]) != res->u.v6.addr.s6_addr[i])
            return false;
    return true;
}

// The first entry matching a source; entries past their expiry that the
// walk meets are released on the way.
restrict_u *match_restrict4_addr(u_int32 addr, u_short port)
{
    restrict_u *res = restrictlist4;
    while (res != nullptr) {
        restrict_u *next = res->link;
        if (expired(res))
            free_res(res, false);
        else if ((addr & res->u.v4.mask) == res->u.v4.addr && port_fits(res, port))
            return res;
        res = next;
    }
    return nullptr;
}

restrict_u *match_restrict6_addr(const in6_addr &addr, u_short port)
{
    restrict_u *res = restrictlist6;
    while (res != nullptr) {
        restrict_u *next = res->link;
        INSIST(next != res);
        if (expired(res))
            free_res(res, true);
        else if (match6(res, addr) && port_fits(res, port))
            return res;
        res = next;
    }
    return nullptr;
}

// The entry that decides for a unicast source, or none.
restrict_u *match_restrict(const sockaddr_u *addr)
{
    if (IS_IPV4(addr))
        return match_restrict4_addr(SRCADR(addr), SRCPORT(addr));
    return match_restrict6_addr(SOCK_ADDR6(addr), SRCPORT(addr));
}

// The exact entry of a list: same address, mask and match flags.
restrict_u *match_restrict_entry(const restrict_u *probe, bool v6)
{
    for (restrict_u *res = list_of(v6); res != nullptr; res = res->link) {
        if (res->mflags != probe->mflags)
            continue;
        if (v6 ? std::memcmp(&res->u.v6, &probe->u.v6, sizeof(res->u.v6)) == 0
               : res->u.v4.addr == probe->u.v4.addr && res->u.v4.mask == probe->u.v4.mask)
            return res;
    }
    return nullptr;
}

// Whether r1 comes before r2: greater address, then greater mask, then
// greater match flags. Contained ranges thus precede their containers.
bool sorts_before4(const restrict_u *r1, const restrict_u *r2)
{
    if (r1->u.v4.addr != r2->u.v4.addr)
        return r1->u.v4.addr > r2->u.v4.addr;
    if (r1->u.v4.mask != r2->u.v4.mask)
        return r1->u.v4.mask > r2->u.v4.mask;
    return r1->mflags > r2->mflags;
}

bool sorts_before6(const restrict_u *r1, const restrict_u *r2)
{
    int cmp = std::memcmp(&r1->u.v6.addr, &r2->u.v6.addr, sizeof(r1->u.v6.addr));
    if (cmp != 0)
        return cmp > 0;
    cmp = std::memcmp(&r1->u.v6.mask, &r2->u.v6.mask, sizeof(r1->u.v6.mask));
    if (cmp != 0)
        return cmp > 0;
    return r1->mflags > r2->mflags;
}

void link_sorted(restrict_u *res, bool v6)
{
    restrict_u **pp = &list_of(v6);
    while (*pp != nullptr && !(v6 ? sorts_before6(res, *pp) : sorts_before4(res, *pp)))
        pp = &(*pp)->link;
    res->link = *pp;
    *pp = res;
}

bool is_multicast(const sockaddr_u *addr)
{
    if (IS_IPV4(addr))
        return (SRCADR(addr) & 0xf0000000u) == 0xe0000000u;
    if (IS_IPV6(addr))
        return NSRCADR6(addr)[0] == 0xff;
    return false;
}

bool is_unspecified(const sockaddr_u *addr)
{
    if (IS_IPV4(addr))
        return NSRCADR(addr) == 0;
    static const in6_addr any6 = IN6ADDR_ANY_INIT;
    return std::memcmp(PSOCK_ADDR6(addr), &any6, sizeof(any6)) == 0;
}

bool is_host_mask(const restrict_u *res, bool v6)
{
    if (!v6)
        return res->u.v4.mask == 0xffffffffu;
    for (u_char octet : res->u.v6.mask.s6_addr)
        if (octet != 0xff)
            return false;
    return true;
}

// The all-ones mask of the address's family.
sockaddr_u host_mask_of(const sockaddr_u *addr)
{
    sockaddr_u mask{};
    AF(&mask) = AF(addr);
    if (IS_IPV4(addr))
        NSRCADR(&mask) = 0xffffffffu;
    else
        std::memset(PSOCK_ADDR6(&mask), 0xff, sizeof(SOCK_ADDR6(&mask)));
    return mask;
}

}  // namespace

void init_restrict(void)
{
    restrictlist4 = &restrict_def4;
    restrictlist6 = &restrict_def6;
}

u_short restrictions(sockaddr_u *srcadr)
{
    if (!IS_IPV4(srcadr) && !IS_IPV6(srcadr))
        return 0;
    if (is_multicast(srcadr))
        return RES_IGNORE;
    restrict_u *match = match_restrict(srcadr);
    INSIST(match != nullptr);  // the default entry matches everything
    match->count++;
    return match->flags;
}

void hack_restrict(int op, sockaddr_u *resaddr, sockaddr_u *resmask, u_short mflags, u_short flags,
                   u_long expire)
{
    if (debug >= 1)
        mprintf("restrict: op %d addr %s mask %s mflags %08x flags %08x\n", op, stoa(resaddr),
                stoa(resmask), mflags, flags);

    if (resaddr == nullptr) {
        REQUIRE(resmask == nullptr);
        REQUIRE(op == RESOP_ADD_FLAGS);
        restrict_source_flags = flags;
        restrict_source_mflags = mflags;
        restrict_source_enabled = 1;
        return;
    }

    REQUIRE(resmask != nullptr);
    REQUIRE(IS_IPV4(resaddr) || IS_IPV6(resaddr));
    REQUIRE(SAME_AF(resaddr, resmask));
    const bool v6 = IS_IPV6(resaddr);

    restrict_u probe{};
    if (!v6) {
        probe.u.v4.mask = SRCADR(resmask);
        probe.u.v4.addr = SRCADR(resaddr) & probe.u.v4.mask;
    } else {
        probe.u.v6.mask = SOCK_ADDR6(resmask);
        for (size_t i = 0; i < sizeof(probe.u.v6.addr.s6_addr); ++i)
            probe.u.v6.addr.s6_addr[i] = NSRCADR6(resaddr)[i] & probe.u.v6.mask.s6_addr[i];
    }
    probe.flags = flags;
    probe.mflags = mflags;
    probe.expire = expire;

    INSIST(op >= RESOP_ADD_FLAGS && op <= RESOP_REMOVE_IFACE);
    restrict_u *res = match_restrict_entry(&probe, v6);

    switch (op) {
    case RESOP_ADD_FLAGS:
        if (res == nullptr) {
            res = alloc_res(v6);
            *res = probe;
            link_sorted(res, v6);
            if (flags & RES_LIMITED)
                count_limited_up();
        } else {
            if ((flags & RES_LIMITED) && !(res->flags & RES_LIMITED))
                count_limited_up();
            res->flags |= flags;
        }
        break;

    case RESOP_CLEAR_FLAGS:
        if (res != nullptr) {
            if ((res->flags & RES_LIMITED) && (flags & RES_LIMITED))
                count_limited_down();
            res->flags &= static_cast<u_short>(~flags);
        }
        break;

    case RESOP_REMOVE:
    case RESOP_REMOVE_IFACE:
        if (res != nullptr && !is_default(res) &&
            (op == RESOP_REMOVE_IFACE || !(res->mflags & RESM_INTERFACE)))
            free_res(res, v6);
        break;
    }
}

void restrict_source(sockaddr_u *addr, int farewell, u_long expire)
{
    if (!restrict_source_enabled)
        return;
    REQUIRE(IS_IPV4(addr) || IS_IPV6(addr));
    if (is_unspecified(addr) || is_multicast(addr) || ISREFCLOCKADR(addr))
        return;
    const bool v6 = IS_IPV6(addr);
    sockaddr_u onesmask = host_mask_of(addr);

    if (farewell) {
        hack_restrict(RESOP_REMOVE, addr, &onesmask, restrict_source_mflags, 0, 0);
        if (debug >= 1)
            mprintf("restrict_source: %s removed", stoa(addr));
        return;
    }

    // A lookup without a hit: the source's traffic has not been seen yet.
    restrict_u *res = match_restrict(addr);
    INSIST(res != nullptr);
    if (is_host_mask(res, v6)) {
        // A pool solicitation's passing entry gives way to an
        // association's permanent one; any other host entry stays.
        if (expire == 0 && res->expire != 0)
            free_res(res, v6);
        else
            return;
    }
    hack_restrict(RESOP_ADD_FLAGS, addr, &onesmask, restrict_source_mflags, restrict_source_flags,
                  expire);
    if (debug >= 1)
        mprintf("restrict_source: %s host restriction added\n", stoa(addr));
}
