// Which local endpoint traffic to an address leaves from: the kernel's own
// source choice mapped back to an endpoint, the nearest endpoint, or the
// wildcard; and the endpoint of an association.
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "ntp.h"
#include "ntp_assert.h"
#include "ntp_io.h"
#include "ntp_io_internal.h"

namespace {

bool is_refclock_addr(const sockaddr_u *a)
{
    return IS_IPV4(a) && (SRCADR(a) & 0xffff0000U) == 0x7f7f0000U;
}

// The result is null when that family's wildcard was not created, so callers must allow for it.
// Every family other than IPv4 is answered with the IPv6 one.
endpt *wildcard_for(const sockaddr_u *addr)
{
    return IS_IPV4(addr) ? any_interface : any6_interface;
}

// Closes the look-up socket however the query ends.
struct scratch_socket {
    int fd;
    explicit scratch_socket(int family) : fd(socket(family, SOCK_DGRAM, 0)) {}
    ~scratch_socket()
    {
        if (fd >= 0)
            close(fd);
    }
    // A copy would close the same descriptor a second time, perhaps after it had been reused
    // elsewhere.
    scratch_socket(const scratch_socket &) = delete;
    scratch_socket &operator=(const scratch_socket &) = delete;
};

// Connecting a datagram socket sends nothing but makes the kernel choose a route and source
// address, which getsockname then reads back. The port in saddr is a temporary one, which is
// harmless because the address list ignores ports. When this returns false, saddr must not be
// read: it may not have been set at all.
bool kernel_source_for(sockaddr_u *addr, int bcast, sockaddr_u *saddr)
{
    scratch_socket s(AF(addr));
    if (s.fd < 0)
        return false;
    // The kernel refuses to connect to a broadcast address unless the socket has this option.
    if (bcast) {
        int on = 1;
        if (setsockopt(s.fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) < 0)
            return false;
    }
    if (connect(s.fd, &addr->sa, SOCKLEN(addr)) < 0)
        return false;
    ZERO_SOCK(saddr);
    socklen_t len = sizeof(*saddr);
    return getsockname(s.fd, &saddr->sa, &len) == 0;
}

// The low four bits of the second byte hold the multicast scope and 2 means link-local, so
// ff02::101 and ff12::1 match but ff05::101 does not.
bool is_multicast6_linklocal_scope(const sockaddr_u *a)
{
    const u_char *b = NSRCADR6(a);
    return b[0] == 0xff && (b[1] & 0x0f) == 2;
}

// The last test findbcastinter applies when the kernel's route gave no endpoint. An endpoint
// qualifies by multicast ability, by its broadcast address or by sharing a network with addr.
bool endpoint_takes_bcast(const endpt *ep, sockaddr_u *addr)
{
    if ((ep->flags & (ENDPT_WILDCARD | ENDPT_LOOPBACK)) || ep->ignore_packets ||
        AF(&ep->sin) != AF(addr))
        return false;
    if (addr_ismulticast(addr) && (ep->flags & ENDPT_MULTICAST)) {
        // Link-local multicast has to leave from a link-local source, so ff02::101 is accepted for
        // an fe80:: endpoint and refused for a global one.
        return !(IS_IPV6(addr) && is_multicast6_linklocal_scope(addr) &&
                 !IN6_IS_ADDR_LINKLOCAL(PSOCK_ADDR6(&ep->sin)));
    }
    if (IS_IPV4(addr)) {
        if (SOCK_EQ(&ep->bcast, addr) ||
            (IS_IPV4(&ep->bcast) && NSRCADR(&ep->bcast) == NSRCADR(addr)))
            return true;
        u_int32 m = NSRCADR(&ep->mask);
        return (NSRCADR(&ep->sin) & m) == (NSRCADR(addr) & m);
    }
    if (IS_IPV6(&ep->bcast) && std::memcmp(NSRCADR6(&ep->bcast), NSRCADR6(addr), 16) == 0 &&
        SCOPE(&ep->bcast) == SCOPE(addr))
        return true;
    sockaddr_u a = *netof(&ep->sin);
    sockaddr_u b = *netof(addr);
    return std::memcmp(NSRCADR6(&a), NSRCADR6(&b), 16) == 0 && SCOPE(&a) == SCOPE(&b);
}

}  // namespace

// Here flags is an exclusion set: an endpoint carrying even one of the bits is reported as null,
// just like an unknown address.
endpt *getinterface(sockaddr_u *addr, u_int32 flags)
{
    endpt *iface = find_addr_in_list(addr);
    if (iface && (iface->flags & flags))
        return nullptr;
    return iface;
}

// Both addresses must be of one family. The IPv6 result is meant for cmp_addr_distance, not for
// arithmetic: bytes are subtracted one by one without a borrow. The leading bytes the addresses
// share stay zero and the first differing byte is nonzero, so a longer common prefix compares as
// nearer.
void calc_addr_distance(sockaddr_u *dist, const sockaddr_u *a1, const sockaddr_u *a2)
{
    REQUIRE(AF(a1) == AF(a2));
    ZERO_SOCK(dist);
    AF(dist) = AF(a1);
    if (IS_IPV4(a1)) {
        u_int32 x = SRCADR(a1), y = SRCADR(a2);
        SET_ADDR4(dist, x > y ? x - y : y - x);
        return;
    }
    const u_char *b1 = NSRCADR6(a1);
    const u_char *b2 = NSRCADR6(a2);
    u_char *d = NSRCADR6(dist);
    size_t i = 0;
    while (i < 16 && b1[i] == b2[i])
        ++i;
    if (i == 16)
        return;
    // The first differing byte settles the direction of subtraction for all later bytes, so
    // swapping a1 and a2 gives the same distance.
    bool first_larger = b1[i] > b2[i];
    for (; i < 16; ++i)
        d[i] = static_cast<u_char>(first_larger ? b1[i] - b2[i] : b2[i] - b1[i]);
}

int cmp_addr_distance(const sockaddr_u *d1, const sockaddr_u *d2)
{
    REQUIRE(AF(d1) == AF(d2));
    if (IS_IPV4(d1)) {
        u_int32 x = SRCADR(d1), y = SRCADR(d2);
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    // Bytes are in network order, most significant first, so memcmp ranks them as numbers would
    // rank.
    int c = std::memcmp(NSRCADR6(d1), NSRCADR6(d2), 16);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Endpoints having a bit of flags, dropping their packets or of another family are passed over,
// which also meets the family precondition of the distance functions. Null means no candidate was
// left.
endpt *findclosestinterface(sockaddr_u *addr, u_int32 flags)
{
    endpt *winner = nullptr;
    sockaddr_u min_dist;
    for (endpt *ep = ep_list; ep; ep = ep->elink) {
        if (ep->ignore_packets || AF(addr) != ep->family || (ep->flags & flags))
            continue;
        sockaddr_u dist;
        calc_addr_distance(&dist, addr, &ep->sin);
        // min_dist has no value until there is a winner, hence the order of the two tests. The
        // strict comparison lets the earlier endpoint in ep_list win a tie.
        if (!winner || cmp_addr_distance(&dist, &min_dist) < 0) {
            winner = ep;
            min_dist = dist;
        }
    }
    if (winner)
        IO_DPRINTF(4, "findclosestinterface(%s) -> %s\n", stoa(addr), stoa(&winner->sin));
    else
        IO_DPRINTF(4, "findclosestinterface(%s) failed\n", stoa(addr));
    return winner;
}

// Asks the kernel which source it would use for addr, then maps that source to an endpoint that
// has none of the flags. Null means either that the kernel query failed or that no endpoint was
// acceptable.
endpt *findlocalinterface(sockaddr_u *addr, u_int32 flags, int bcast)
{
    IO_DPRINTF(4, "Finding interface for addr %s in list of addresses\n", stoa(addr));
    sockaddr_u saddr;
    if (!kernel_source_for(addr, bcast, &saddr))
        return nullptr;
    IO_DPRINTF(4, "findlocalinterface: kernel maps %s to %s\n", stoa(addr), stoa(&saddr));
    endpt *iface = getinterface(&saddr, flags);
    // Nearness is measured from the kernel's source address, not from the destination. Loopback is
    // added to the exclusions because a merely nearby loopback endpoint could not reach other
    // hosts; an exact match may still be loopback if the caller's flags allow it.
    if (!iface || iface->ignore_packets)
        iface = findclosestinterface(&saddr, flags | ENDPT_LOOPBACK);
    return iface;
}

// The search itself excludes wildcards, so a wildcard result tells the caller that no specific
// endpoint was found.
endpt *findinterface(sockaddr_u *addr)
{
    endpt *iface = findlocalinterface(addr, ENDPT_WILDCARD, 0);
    if (iface) {
        IO_DPRINTF(4, "Found interface #%d %s for address %s\n", static_cast<int>(iface->ifnum),
                   iface->name, stoa(addr));
        return iface;
    }
    IO_DPRINTF(4, "Found no interface for address %s - returning wildcard\n", stoa(addr));
    return wildcard_for(addr);
}

// Tries the kernel's route first, then takes the first endpoint in list order that
// endpoint_takes_bcast accepts, and finally falls back to the wildcard.
endpt *findbcastinter(sockaddr_u *addr)
{
    IO_DPRINTF(4, "Finding broadcast/multicast interface for addr %s in list of addresses\n",
               stoa(addr));
    endpt *iface = findlocalinterface(addr, ENDPT_LOOPBACK | ENDPT_WILDCARD, 1);
    if (iface) {
        IO_DPRINTF(4, "Easily found bcast-/mcast- interface index #%d %s\n",
                   static_cast<int>(iface->ifnum), iface->name);
        return iface;
    }
    for (endpt *ep = ep_list; ep; ep = ep->elink) {
        if (endpoint_takes_bcast(ep, addr)) {
            IO_DPRINTF(4, "Found bcast-/mcast- interface index #%d %s\n",
                       static_cast<int>(ep->ifnum), ep->name);
            return ep;
        }
    }
    IO_DPRINTF(4, "No bcast interface found for %s\n", stoa(addr));
    return wildcard_for(addr);
}

// Chooses the endpoint an association is to use: loopback for 127.127.x.y addresses, a broadcast
// or multicast search for the cast modes, otherwise the endpoint the caller supplied. The result
// is null rather than a wildcard, so callers must handle an association without an endpoint.
endpt *select_peerinterface(struct peer *peer, sockaddr_u *srcadr, endpt *dstadr)
{
    endpt *wild = wildcard_for(srcadr);
    endpt *ep;
    if (is_refclock_addr(srcadr)) {
        ep = loopback_interface;
    } else if (peer->cast_flags & (MDF_BCLNT | MDF_ACAST | MDF_MCAST | MDF_BCAST)) {
        ep = findbcastinter(srcadr);
        if (ep)
            IO_DPRINTF(4, "Found *-cast interface %s for address %s\n", stoa(&ep->sin),
                       stoa(srcadr));
        else
            IO_DPRINTF(4, "No *-cast local address found for address %s\n", stoa(srcadr));
    } else {
        ep = dstadr ? dstadr : wild;
    }
    // A wildcard is no usable answer yet, so the kernel's choice is tried once more. With no
    // wildcard created, wild is null and a null ep takes this path too.
    if (ep == wild)
        ep = findinterface(srcadr);
    if (ep && (ep->flags & ENDPT_WILDCARD))
        ep = nullptr;
    return ep;
}
