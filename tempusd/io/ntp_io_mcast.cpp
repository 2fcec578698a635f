// Broadcast and multicast at the socket level: broadcast sends, the
// loopback of our own multicast, the broadcast client's sockets and the
// multicast client's group endpoints.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ntp_assert.h"
#include "ntp_io.h"
#include "ntp_io_internal.h"

// Manages broadcast and multicast reception on the endpoints linked from ep_list. The broadcast
// client gives an IPv4 endpoint a second socket, bfd, bound to its broadcast address, with
// ENDPT_BCAST_RECV marking it open; broadcast_client_enabled records whether the last request left
// at least one such socket listening. A multicast group normally gets an endpoint of its own,
// bound to the group address, and falls back to the wildcard endpoint when that bind fails.
// ENDPT_MCAST_JOINED and num_mcast track the joined groups, and the address list maps a group back
// to the endpoint that took it.
int broadcast_client_enabled;

namespace {

// Linux lets two sockets with address reuse bind one broadcast address,
// and each would then receive every broadcast: the second endpoint of a
// network is refused here as the bind would refuse it elsewhere.
bool bcast_address_taken(const endpt *self)
{
    // Address and port are compared in network order, which is enough for equality. An endpoint
    // counts only while its flag and its descriptor both say that the socket is open, so a closed
    // one frees the address for another.
    for (const endpt *ep = ep_list; ep; ep = ep->elink) {
        if (ep != self && (ep->flags & ENDPT_BCAST_RECV) && ep->bfd != INVALID_SOCKET &&
            ep->family == AF_INET && NSRCADR(&ep->bcast) == NSRCADR(&self->bcast) &&
            NSRCPORT(&ep->bcast) == NSRCPORT(&self->bcast))
            return true;
    }
    return false;
}

// Opens the broadcast socket of one endpoint and adds one to nif if the endpoint ends up
// listening. A duplicate address or a failed open leaves the count and the endpoint's receive flag
// alone.
void open_bcast_socket(endpt *ep, int *nif)
{
    REQUIRE(AF(&ep->sin) == AF_INET);
    // An endpoint already listening still counts, so a repeated io_setbclient keeps its sockets
    // and does not report that none is available.
    if (ep->flags & ENDPT_BCAST_RECV) {
        ++*nif;
        return;
    }
    ep->family = AF_INET;
    if (bcast_address_taken(ep))
        return;
    // The arguments ask for broadcast permission and for address reuse left on. open_socket also
    // registers the descriptor for input, so only the endpoint's own fields remain to be set here.
    SOCKET fd = open_socket(&ep->bcast, 1, 0, ep);
    if (fd == INVALID_SOCKET) {
        // This test relies on open_socket restoring errno after it closes a socket whose bind
        // failed. An address in use adds no second message.
        if (errno != EADDRINUSE)
            msyslog(LOG_INFO, "failed to listen for broadcasts to %s on interface #%d %s",
                    stoa(&ep->bcast), static_cast<int>(ep->ifnum), ep->name);
        return;
    }
    ep->bfd = fd;
    ep->flags |= ENDPT_BCAST_RECV;
    msyslog(LOG_INFO, "Listen for broadcasts to %s on interface #%d %s", stoa(&ep->bcast),
            static_cast<int>(ep->ifnum), ep->name);
    ++*nif;
}

// Expects an open bfd. The endpoint forgets the descriptor before it is closed, so it never refers
// to a number the system may hand out again; the list call both closes it and takes it out of the
// select set.
void close_bcast_socket(endpt *ep)
{
    msyslog(LOG_INFO, "stop listening for broadcasts to %s on interface #%d %s", stoa(&ep->bcast),
            static_cast<int>(ep->ifnum), ep->name);
    ep->flags &= ~ENDPT_BCAST_RECV;
    SOCKET fd = ep->bfd;
    ep->bfd = INVALID_SOCKET;
    close_and_delete_fd_from_list(fd);
}

u_int32 hostorder(const sockaddr_u *a) { return SRCADR(a); }

}  // namespace

// The descriptor is passed apart from the endpoint because open_socket calls this before the new
// socket has been stored in fd or bfd. iface may be null, and then no flag is recorded.
int socket_broadcast_enable(endpt *iface, SOCKET fd, sockaddr_u *baddr)
{
    if (IS_IPV4(baddr)) {
        int on = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) < 0)
            msyslog(LOG_ERR, "setsockopt(SO_BROADCAST) enable failure on address %s: %m",
                    stoa(baddr));
        else
            IO_DPRINTF(2, "Broadcast enabled on socket %d for address %s\n", fd, stoa(baddr));
    }
    if (iface)
        iface->flags |= ENDPT_BCAST_SEND;
    return 1;
}

void enable_broadcast(endpt *iface, sockaddr_u *baddr)
{
    socket_broadcast_enable(iface, iface->fd, baddr);
}

// Turns off the loopback of multicast sent from this endpoint's socket, so that the host does not
// hear its own packets. The group must be of the endpoint's family, since the option level follows
// from it.
void enable_multicast_if(endpt *iface, sockaddr_u *maddr)
{
    REQUIRE(AF(maddr) == AF(&iface->sin));
    if (IS_IPV4(maddr)) {
        u_char off = 0;
        if (setsockopt(iface->fd, IPPROTO_IP, IP_MULTICAST_LOOP, &off, sizeof(off)) < 0)
            msyslog(LOG_ERR,
                    "setsockopt IP_MULTICAST_LOOP failed: %m on socket %d, addr %s for multicast "
                    "address %s",
                    iface->fd, stoa(&iface->sin), stoa(maddr));
        return;
    }
    // The IPv6 option takes a full integer; Linux rejects the single octet that suffices for IPv4.
    u_int off = 0;
    if (setsockopt(iface->fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &off, sizeof(off)) < 0)
        msyslog(LOG_ERR,
                "setsockopt IPV6_MULTICAST_LOOP failed: %m on socket %d, addr %s for multicast "
                "address %s",
                iface->fd, stoa(&iface->sin), stoa(maddr));
}

int addr_ismulticast(sockaddr_u *addr)
{
    bool is = false;
    if (IS_IPV4(addr))
        is = (SRCADR(addr) & 0xf0000000U) == 0xe0000000U;
    else if (IS_IPV6(addr))
        is = NSRCADR6(addr)[0] == 0xff;
    if (!is)
        IO_DPRINTF(4, "address %s is not multicast\n", stoa(addr));
    return is;
}

// Joins the group on the endpoint's main socket, fd. Returns 1 on success and 0 on failure, and
// the flag and the count change only after the kernel has accepted the membership.
int socket_multicast_enable(endpt *iface, sockaddr_u *maddr)
{
    if (IS_IPV4(maddr)) {
        ip_mreq mreq{};
        mreq.imr_multiaddr = maddr->sa4.sin_addr;
        // With no interface named, the kernel chooses one itself. The leave must make the same
        // selection to find this membership.
        mreq.imr_interface.s_addr = htonl(INADDR_ANY);
        if (setsockopt(iface->fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) < 0) {
            msyslog(LOG_ERR,
                    "setsockopt IP_ADD_MEMBERSHIP failed: %m on socket %d, addr %s for %x / %x "
                    "(%s)",
                    iface->fd, stoa(&iface->sin), hostorder(maddr), 0U, stoa(maddr));
            return 0;
        }
        IO_DPRINTF(4, "Added IPv4 multicast membership on socket %d, addr %s for %x / %x (%s)\n",
                   iface->fd, stoa(&iface->sin), hostorder(maddr), 0U, stoa(maddr));
    } else {
        ipv6_mreq mreq6{};
        mreq6.ipv6mr_multiaddr = SOCK_ADDR6(maddr);
        // IPv6 selects the interface by index, and 0 leaves the choice to the kernel.
        mreq6.ipv6mr_interface = iface->ifindex;
        if (setsockopt(iface->fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &mreq6, sizeof(mreq6)) < 0) {
            msyslog(LOG_ERR,
                    "setsockopt IPV6_JOIN_GROUP failed: %m on socket %d, addr %s for interface "
                    "%u (%s)",
                    iface->fd, stoa(&iface->sin), iface->ifindex, stoa(maddr));
            return 0;
        }
        IO_DPRINTF(4, "Added IPv6 multicast group on socket %d, addr %s for interface %u (%s)\n",
                   iface->fd, stoa(&iface->sin), iface->ifindex, stoa(maddr));
    }
    iface->flags |= ENDPT_MCAST_JOINED;
    iface->num_mcast++;
    return 1;
}

int socket_multicast_disable(endpt *iface, sockaddr_u *maddr)
{
    // A group that is not in the address list has nothing to leave, which counts as success and
    // must not lower num_mcast.
    if (!find_addr_in_list(maddr)) {
        IO_DPRINTF(4, "socket_multicast_disable(%s): not found\n", stoa(maddr));
        return 1;
    }
    if (IS_IPV4(maddr)) {
        // Left through the same interface selection it was joined with
        // (any): naming the endpoint's own address instead would miss the
        // membership of a group endpoint, whose address is the group.
        ip_mreq mreq{};
        mreq.imr_multiaddr = maddr->sa4.sin_addr;
        mreq.imr_interface.s_addr = htonl(INADDR_ANY);
        if (setsockopt(iface->fd, IPPROTO_IP, IP_DROP_MEMBERSHIP, &mreq, sizeof(mreq)) < 0) {
            msyslog(LOG_ERR,
                    "setsockopt IP_DROP_MEMBERSHIP failed: %m on socket %d, addr %s for %x / %x "
                    "(%s)",
                    iface->fd, stoa(&iface->sin), hostorder(maddr), 0U, stoa(maddr));
            return 0;
        }
    } else {
        ipv6_mreq mreq6{};
        mreq6.ipv6mr_multiaddr = SOCK_ADDR6(maddr);
        mreq6.ipv6mr_interface = iface->ifindex;
        if (setsockopt(iface->fd, IPPROTO_IPV6, IPV6_LEAVE_GROUP, &mreq6, sizeof(mreq6)) < 0) {
            msyslog(LOG_ERR,
                    "setsockopt IPV6_LEAVE_GROUP failure: %m on socket %d, addr %s for %d (%s)",
                    iface->fd, stoa(&iface->sin), static_cast<int>(iface->ifindex), stoa(maddr));
            return 0;
        }
    }
    // One endpoint can hold several groups, as the wildcard does when it stands in for them. With
    // two joined, the first leave brings the count to 1 and keeps the flag; the second brings it
    // to 0 and clears it.
    if (--iface->num_mcast <= 0) {
        iface->num_mcast = 0;
        iface->flags &= ~ENDPT_MCAST_JOINED;
    }
    return 1;
}

// Opens a broadcast socket on each eligible endpoint: not wildcard, not loopback, not ignored, and
// capable of broadcast. Two interfaces that share a broadcast address yield one socket, so nif is
// then 1.
void io_setbclient(void)
{
    // Linux shares a port between overlapping binds only if the sockets involved allow reuse, so
    // the open endpoint sockets are switched on for the time of the opens and off again
    // afterwards.
    set_reuseaddr(1);
    int nif = 0;
    for (endpt *ep = ep_list; ep; ep = ep->elink) {
        if ((ep->flags & (ENDPT_WILDCARD | ENDPT_LOOPBACK)) || ep->ignore_packets ||
            !(ep->flags & ENDPT_BROADCAST))
            continue;
        open_bcast_socket(ep, &nif);
    }
    set_reuseaddr(0);
    if (nif > 0) {
        broadcast_client_enabled = 1;
        IO_DPRINTF(1, "io_setbclient: listening to %d broadcast addresses\n", nif);
        return;
    }
    broadcast_client_enabled = 0;
    msyslog(LOG_ERR, "Unable to listen for broadcasts, no broadcast interfaces available");
}

// Closes just the broadcast sockets; the endpoints stay in the list with their main sockets, so
// io_setbclient can open them again.
void io_unsetbclient(void)
{
    for (endpt *ep = ep_list; ep; ep = ep->elink) {
        if (!(ep->flags & ENDPT_WILDCARD) && (ep->flags & ENDPT_BCAST_RECV) &&
            ep->bfd != INVALID_SOCKET)
            close_bcast_socket(ep);
    }
    broadcast_client_enabled = 0;
}

void io_multicast_add(sockaddr_u *addr)
{
    if (!addr_ismulticast(addr))
        return;
    // Only a joined group counts as a duplicate. An address whose earlier join failed does not
    // stop a new attempt, unless its endpoint carries the flag for another group.
    if (find_flagged_addr_in_list(addr, ENDPT_MCAST_JOINED)) {
        msyslog(LOG_INFO, "Duplicate request found for multicast address %s", stoa(addr));
        return;
    }
    endpt *ep = new_interface(nullptr);
    ep->sin = *addr;
    // The socket is bound to the NTP port, whatever port the given address carries.
    SET_PORT(&ep->sin, DEF_NTP_PORT);
    ep->family = AF(addr);
    // An all-ones mask makes the endpoint's network exactly the one group address.
    ZERO_SOCK(&ep->mask);
    AF(&ep->mask) = AF(addr);
    if (IS_IPV4(addr))
        NSRCADR(&ep->mask) = 0xffffffffU;
    else
        std::memset(NSRCADR6(&ep->mask), 0xff, 16);
    set_reuseaddr(1);
    ep->bfd = INVALID_SOCKET;
    ep->fd = open_socket(&ep->sin, 0, 0, ep);
    if (ep->fd != INVALID_SOCKET) {
        ep->ignore_packets = 0;
        ep->flags |= ENDPT_MCAST_GROUP;
        std::snprintf(ep->name, sizeof(ep->name), "%s", "multicast");
        if (debug >= 2)
            print_interface(ep, "multicast add ", "\n");
        add_interface(ep);
        log_listen_address(ep);
    } else {
        // The unused endpoint was never added to the list, so it is simply deleted. The wildcard
        // endpoint of the same family then takes the group; without one, nothing is joined or
        // recorded.
        delete_interface(ep);
        ep = IS_IPV4(addr) ? any_interface : any6_interface;
        if (!ep) {
            msyslog(LOG_ERR, "No multicast socket available to use for address %s", stoa(addr));
            return;
        }
        ep->bcast = *addr;
        msyslog(LOG_ERR, "multicast address %s using wildcard interface #%d %s", stoa(addr),
                static_cast<int>(ep->ifnum), ep->name);
    }
    // Binding to the group is not enough to hear it: open_socket turns off delivery of groups the
    // socket has not joined itself, so the membership is needed on a group endpoint too.
    if (socket_multicast_enable(ep, addr))
        msyslog(LOG_INFO, "Joined %s socket to multicast group %s", stoa(&ep->sin), stoa(addr));
    else
        msyslog(LOG_ERR, "Failed to join %s socket to multicast group %s", stoa(&ep->sin),
                stoa(addr));
    add_addr_to_list(addr, ep);
}

void io_multicast_del(sockaddr_u *addr)
{
    if (!addr_ismulticast(addr)) {
        msyslog(LOG_ERR, "invalid multicast address %s", stoa(addr));
        return;
    }
    endpt *ep = find_flagged_addr_in_list(addr, ENDPT_MCAST_JOINED);
    if (ep)
        socket_multicast_disable(ep, addr);
    // The address must go last, because socket_multicast_disable looks it up and would otherwise
    // return without leaving the group.
    delete_addr_from_list(addr);
}
