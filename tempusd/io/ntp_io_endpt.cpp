// Local endpoints: the record and its lists, the interface rules, the
// local address list, and the rescan that follows the host's addresses.
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "iosignal.h"
#include "isc/interfaceiter.h"
#include "isc/net.h"
#include "isc/netaddr.h"
#include "ntp.h"
#include "ntp_assert.h"
#include "ntp_io.h"
#include "ntp_io_internal.h"
#include "ntp_keys.h"
#include "ntp_malloc.h"
#include "ntp_monitor.h"
#include "ntp_peer.h"
#include "ntp_restrict.h"
#include "ntp_timer.h"
#include "ntp_worker.h"

// This list owns the endpoints, chained by elink in order of creation. The multicast lists chain
// the same records by mclink, and the address list points to them, so a record must leave all of
// these before it is freed.
endpt *ep_list;
endpt *mc4_list;
endpt *mc6_list;
endpt *any_interface;
endpt *any6_interface;
// The first IPv4 loopback endpoint created while this was null. sweep_gone clears it when that
// endpoint goes.
endpt *loopback_interface;
int ninterfaces;
// The number the next endpoint gets. It is taken before the socket is opened, so a failed creation
// leaves a gap in the numbering.
u_int sys_ifnum;
// Flips between 0 and 1 at each rescan. An endpoint whose phase differs after the enumeration was
// not found on the host this time.
u_short sys_interphase;
int listen_to_virtual_ips = 1;
// Newest rule first; interface_action stops at the first match, so a later rule overrides an
// earlier one.
nic_rule *nic_rule_list;
// Called from remove_interface once the endpoint is off the lists and its sockets are closed,
// while its memory is still valid.
void (*io_endpoint_gone_hook)(endpt *ep) = nullptr;

namespace {

// While a hold is on, endpoints a rescan deletes are kept allocated (out of
// every list, sockets closed) so that a caller still holding one, such as
// a reply in progress, never touches freed memory.
int endpoint_hold;
std::vector<endpt *> held_endpoints;

endpt *wildipv4;
endpt *wildipv6;

// Maps one local address to the endpoint bound to it. The entry does not own ep, so it has to be
// removed before ep is freed or look-ups would return a dangling pointer.
struct remaddr {
    remaddr *link;
    sockaddr_u addr;
    endpt *ep;
};
remaddr *remoteaddr_list;

// ---- address helpers ----

// Family, address and, for IPv6, scope; never the port.
bool same_address(const sockaddr_u *a, const sockaddr_u *b)
{
    if (AF(a) != AF(b))
        return false;
    if (IS_IPV4(a))
        return NSRCADR(a) == NSRCADR(b);
    // The scope counts because the same link-local address, such as fe80::1, can exist on several
    // links.
    if (IS_IPV6(a))
        return std::memcmp(NSRCADR6(a), NSRCADR6(b), 16) == 0 && SCOPE(a) == SCOPE(b);
    // Addresses of an unset or other family are equal to nothing, not even to themselves.
    return false;
}

// A mask of this kind covers exactly one address. Every family but AF_INET is filled in as IPv6.
void set_all_ones_mask(sockaddr_u *mask, u_short family)
{
    ZERO_SOCK(mask);
    AF(mask) = family;
    if (family == AF_INET)
        NSRCADR(mask) = 0xffffffffU;
    else
        std::memset(NSRCADR6(mask), 0xff, 16);
}

bool is_loopback_address(const sockaddr_u *addr)
{
    if (IS_IPV4(addr))
        return (SRCADR(addr) & 0xff000000U) == 0x7f000000U;
    return IN6_IS_ADDR_LOOPBACK(PSOCK_ADDR6(addr));
}

// ---- IPv6 properties for the multicast sending list ----

u_int32 first_word6(const endpt *ep)
{
    // Built byte by byte so that the value does not depend on the host's byte order: fe80::1 gives
    // 0xfe800000.
    const u_char *b = NSRCADR6(&ep->sin);
    return (u_int32(b[0]) << 24) | (u_int32(b[1]) << 16) | (u_int32(b[2]) << 8) | b[3];
}

// True for link-local fe80::/10 and site-local fec0::/10. The mask keeps the top ten bits, so
// febf:: also reduces to 0xfe800000 and matches.
bool is_local6(const endpt *ep)
{
    if (ep->family != AF_INET6)
        return false;
    u_int32 w = first_word6(ep) & 0xffc00000U;
    return w == 0xfe800000U || w == 0xfec00000U;
}

bool is_universal6(const endpt *ep)
{
    if (ep->family != AF_INET6)
        return false;
    // Byte 8 starts the interface identifier, and this is its universal/local bit. An identifier
    // formed from the hardware address 00:11:22:33:44:55 starts with 0x02, so it counts as
    // universal.
    return (NSRCADR6(&ep->sin)[8] & 0x02) != 0;
}

bool is_privacy6(const endpt *ep) { return ep->family == AF_INET6 && (ep->flags & ENDPT_PRIVACY); }

endpt **mc_list_of(u_short family) { return family == AF_INET ? &mc4_list : &mc6_list; }

// Walks the link fields rather than the records, so removing the head needs no special case. A
// false result means ep was not on the list, which callers accept.
bool unlink_from_mc_list(endpt *ep)
{
    for (endpt **pp = mc_list_of(ep->family); *pp; pp = &(*pp)->mclink) {
        if (*pp == ep) {
            *pp = ep->mclink;
            ep->mclink = nullptr;
            return true;
        }
    }
    return false;
}

// Whether the new endpoint ep must stay out of the list because of scan.
bool loses_to(const endpt *ep, const endpt *scan, bool same_subnet)
{
    // For IPv4 every property is false, so nothing is ever excluded.
    return (is_local6(ep) && !is_local6(scan)) ||
           (same_subnet && ((is_privacy6(ep) && !is_privacy6(scan)) ||
                            (!is_universal6(ep) && is_universal6(scan))));
}

void name_multicast_source(endpt *ep)
{
    if (ep->fd == INVALID_SOCKET)
        return;
    // IPv4 names the outgoing interface by its local address, IPv6 by its index.
    if (ep->family == AF_INET) {
        in_addr a = ep->sin.sa4.sin_addr;
        if (setsockopt(ep->fd, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof(a)) < 0)
            msyslog(LOG_ERR, "setsockopt IP_MULTICAST_IF %s fails: %m", stoa(&ep->sin));
    } else {
        u_int idx = ep->ifindex;
        // A failure is not logged when the address's own scope already is that interface index,
        // since the bound address then determines the link.
        if (setsockopt(ep->fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &idx, sizeof(idx)) < 0 &&
            idx != SCOPE(&ep->sin))
            msyslog(LOG_ERR, "setsockopt IPV6_MULTICAST_IF %u for %s fails: %m", idx,
                    stoa(&ep->sin));
    }
}

// Keeps the list from which multicasts are sent. Among IPv6 addresses on one interface the
// preferred kind displaces the others: when 2001:db8::1 arrives on eth0 after fe80::1, the latter
// is taken off, and in the reverse order fe80::1 is not added.
void add_to_mc_list(endpt *ep)
{
    if (ep->ignore_packets || !(ep->flags & ENDPT_MULTICAST) || (ep->flags & ENDPT_LOOPBACK))
        return;
    endpt **list = mc_list_of(ep->family);
    for (endpt *scan = *list; scan;) {
        // Saved first, because unlinking scan clears its mclink.
        endpt *next = scan->mclink;
        if (scan->family == ep->family && std::strcmp(scan->name, ep->name) == 0) {
            bool same_subnet = addr_samesubnet(&ep->sin, &ep->mask, &scan->sin, &scan->mask) != 0;
            if (loses_to(ep, scan, same_subnet)) {
                IO_DPRINTF(4,
                           "did not add %s to %s of IPv6 multicast-capable list which already "
                           "has %s\n",
                           stoa(&ep->sin), ep->name, stoa(&scan->sin));
                return;
            }
            if (loses_to(scan, ep, same_subnet)) {
                bool removed = unlink_from_mc_list(scan);
                IO_DPRINTF(4, "%s %s from IPv6 multicast-capable list to add %s\n",
                           removed ? "removed" : "Failed to remove", stoa(&scan->sin),
                           stoa(&ep->sin));
            }
        }
        scan = next;
    }
    // Local addresses go behind all others, so a walk of the list meets the wider-reaching sources
    // first.
    bool tail = is_local6(ep);
    if (tail) {
        endpt **pp = list;
        while (*pp)
            pp = &(*pp)->mclink;
        ep->mclink = nullptr;
        *pp = ep;
    } else {
        ep->mclink = *list;
        *list = ep;
    }
    IO_DPRINTF(4, "added %s to %s of IPv%s multicast-capable unicast local address list\n",
               stoa(&ep->sin), tail ? "tail" : "head", ep->family == AF_INET ? "4" : "6");
    // Sets an option on ep->fd, which is why endpoints must have their socket open before they are
    // added.
    name_multicast_source(ep);
}

// ---- iterator entries ----

void netaddr_to_sock(sockaddr_u *dst, const isc_netaddr_t *na, u_short family, u_short port)
{
    ZERO_SOCK(dst);
    AF(dst) = family;
    SET_PORT(dst, port);
    if (family == AF_INET)
        dst->sa4.sin_addr = na->type.in;
    else
        dst->sa6.sin6_addr = na->type.in6;
}

// Translates an iterator entry into an endpoint record. The record must have been through
// init_interface, since the flags are only ORed in and stale bits would survive.
void convert_isc_if(const isc_interface_t *isc_if, endpt *itf, u_short port)
{
    std::snprintf(itf->name, sizeof(itf->name), "%s", isc_if->name);
    itf->ifindex = isc_if->ifindex;
    itf->family = static_cast<u_short>(isc_if->af);
    netaddr_to_sock(&itf->sin, &isc_if->address, itf->family, port);
    netaddr_to_sock(&itf->mask, &isc_if->netmask, itf->family, port);
    // Family and port are set even without a broadcast address, so bcast can still be compared and
    // then simply holds the zero address.
    ZERO_SOCK(&itf->bcast);
    AF(&itf->bcast) = itf->family;
    SET_PORT(&itf->bcast, port);
    if (itf->family == AF_INET) {
        // Linux marks every address of a broadcast-capable link, also one
        // configured without a broadcast address; a broadcast socket bound
        // to 0.0.0.0 would then double the wildcard.
        if ((isc_if->flags & INTERFACE_F_BROADCAST) && isc_if->broadcast.type.in.s_addr != 0) {
            itf->flags |= ENDPT_BROADCAST;
            itf->bcast.sa4.sin_addr = isc_if->broadcast.type.in;
        }
    } else {
        // Without the zone, equal link-local addresses on two links would look like one endpoint
        // to same_address.
        SET_SCOPE(&itf->sin, isc_if->address.zone);
    }
    if (isc_if->flags & INTERFACE_F_UP)
        itf->flags |= ENDPT_UP;
    if (isc_if->flags & INTERFACE_F_POINTTOPOINT)
        itf->flags |= ENDPT_POINT_TO_POINT;
    if (isc_if->flags & INTERFACE_F_LOOPBACK)
        itf->flags |= ENDPT_LOOPBACK;
    if (isc_if->flags & INTERFACE_F_MULTICAST)
        itf->flags |= ENDPT_MULTICAST;
    // The iterator reports no privacy flag (32), so ENDPT_PRIVACY stays clear.
    if ((itf->flags & ENDPT_LOOPBACK) && !is_loopback_address(&itf->sin))
        itf->flags &= ~ENDPT_LOOPBACK;
}

// Adds or removes the entry that ignores packets coming from this endpoint's own address and the
// NTP port. Creation and removal share this function so that address, mask and match flags are
// identical, as the removal has to name the same entry.
void own_address_restriction(endpt *ep, int op)
{
    sockaddr_u mask;
    set_all_ones_mask(&mask, AF(&ep->sin));
    hack_restrict(op, &ep->sin, &mask, RESM_INTERFACE | RESM_NTPPORT, RES_IGNORE, 0);
}

// Returns null when the rules say to ignore the wildcard; a failed bind ends the process instead.
endpt *create_wildcard(u_short family, u_short port)
{
    sockaddr_u addr;
    ZERO_SOCK(&addr);
    AF(&addr) = family;
    SET_PORT(&addr, port);
    // With no name and no flags, name rules cannot match and the loopback default does not apply.
    nic_rule_action action = interface_action(nullptr, &addr, 0);
    if (action == ACTION_IGNORE)
        return nullptr;
    endpt *ep = new_interface(nullptr);
    std::snprintf(ep->name, sizeof(ep->name), "%s",
                  family == AF_INET ? "v4wildcard" : "v6wildcard");
    ep->sin = addr;
    ep->family = family;
    set_all_ones_mask(&ep->mask, family);
    ep->flags = ENDPT_UP | ENDPT_WILDCARD | (family == AF_INET ? ENDPT_BROADCAST : 0);
    // Drop is the default for a wildcard. The socket is opened all the same, so the port is held
    // even though its packets are discarded.
    ep->ignore_packets = action == ACTION_DROP;
    if (family == AF_INET) {
        ZERO_SOCK(&ep->bcast);
        AF(&ep->bcast) = AF_INET;
        SET_PORT(&ep->bcast, port);
    }
    ep->fd = open_socket(&ep->sin, 0, 1, ep);
    if (ep->fd == INVALID_SOCKET) {
        msyslog(LOG_ERR,
                "unable to bind to wildcard address %s - another process may be running - "
                "EXITING",
                stoa(&ep->sin));
        exit(1);
    }
    // The wildcard was bound without address reuse, which is how a second
    // daemon on this host is noticed. Linux lets the per-address sockets
    // share port 123 with it only when both sides allow reuse, so allow it
    // on the wildcard now that it holds the port.
    int on = 1;
    if (setsockopt(ep->fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0)
        msyslog(LOG_ERR, "setsockopt SO_REUSEADDR %s fails for address %s: %m", "on",
                stoa(&ep->sin));
    return ep;
}

// Publishes the wildcard only after create_wildcard has opened its socket. It enters the address
// list too, which is why look-ups for specific endpoints exclude ENDPT_WILDCARD.
void finish_wildcard(endpt *ep, endpt **slot, endpt **module_copy)
{
    *slot = ep;
    *module_copy = ep;
    add_addr_to_list(&ep->sin, ep);
    add_interface(ep);
    log_listen_address(ep);
    if (debug >= 2 && debug <= 4)
        print_interface(ep, "created ", "\n");
}

// info lives on this stack frame, so a receiver must not keep the pointer after it returns. The
// receiver may be null, as it is at start-up.
void call_receiver(interface_receiver_t receiver, void *data, endpt *ep, u_char action)
{
    if (!receiver)
        return;
    interface_info_t info{ep, action};
    receiver(data, &info);
}

// A refresh of an endpoint found again in this rescan (step f).
void refresh_found(endpt *ep, const endpt *enumep, interface_receiver_t receiver, void *data)
{
    // A differing phase means this is the first sighting in the current rescan, so the name and
    // drop state are taken afresh. A second sighting means that another interface has the same
    // address, and one name no longer fits.
    if (ep->phase != sys_interphase) {
        std::memcpy(ep->name, enumep->name, sizeof(ep->name));
        ep->ignore_packets = enumep->ignore_packets;
    } else {
        std::snprintf(ep->name, sizeof(ep->name), "%s", "*multiple*");
    }
    // The states can differ only on a repeated sighting, as the first one has just copied the
    // value. Dropping wins: if eth0 listens and eth1 drops on one address, the endpoint is
    // disabled.
    if (ep->ignore_packets != enumep->ignore_packets) {
        msyslog(LOG_ERR,
                "WARNING: conflicting enable configuration for interfaces %s and %s for address "
                "%s - unsupported configuration - address DISABLED",
                enumep->name, ep->name, stoa(&enumep->sin));
        ep->ignore_packets = 1;
    }
    // The stamp that makes sweep_gone keep this endpoint.
    ep->phase = sys_interphase;
    call_receiver(receiver, data, ep, IFS_EXISTS);
}

// Fills enumep and tells whether its address should have an endpoint. A false result has a second
// effect: an existing endpoint for the address is not stamped in this rescan, so sweep_gone
// deletes it. That is how a link going down or a new ignore rule takes effect.
bool examine_entry(const isc_interface_t *isc_if, u_short port, endpt *enumep)
{
    if (isc_if->af != AF_INET && isc_if->af != AF_INET6)
        return false;
    if ((isc_if->af == AF_INET && !ipv4_works) || (isc_if->af == AF_INET6 && !ipv6_works))
        return false;
    init_interface(enumep);
    convert_isc_if(isc_if, enumep, port);
    if (debug >= 4)
        print_interface(enumep, "examining ", "\n");
    switch (interface_action(enumep->name, &enumep->sin, enumep->flags)) {
    case ACTION_IGNORE:
        IO_DPRINTF(4, "ignoring interface %s (%s) - by nic rules\n", enumep->name,
                   stoa(&enumep->sin));
        return false;
    case ACTION_LISTEN:
        IO_DPRINTF(4, "listen interface %s (%s) - by nic rules\n", enumep->name,
                   stoa(&enumep->sin));
        enumep->ignore_packets = 0;
        break;
    case ACTION_DROP:
        IO_DPRINTF(4, "drop on interface %s (%s) - by nic rules\n", enumep->name,
                   stoa(&enumep->sin));
        enumep->ignore_packets = 1;
        break;
    }
    if (!(enumep->flags & ENDPT_UP)) {
        IO_DPRINTF(4, "skipping interface %s (%s) - DOWN\n", enumep->name, stoa(&enumep->sin));
        return false;
    }
    // Wildcards are made by create_wildcards, so an unspecified address in the enumeration must
    // not create another.
    return !is_wildcard_addr(&enumep->sin);
}

// Deletes the endpoints that the finished enumeration did not stamp. It must run after the whole
// iteration, since until then unstamped only means not yet seen.
void sweep_gone(interface_receiver_t receiver, void *data)
{
    for (endpt *ep = ep_list; ep;) {
        // Saved now because remove_interface clears elink and the record may be freed below.
        endpt *next = ep->elink;
        // Wildcards and multicast group endpoints do not come from the enumeration, so a missing
        // stamp says nothing about them.
        if (!(ep->flags & (ENDPT_WILDCARD | ENDPT_MCAST_GROUP)) && ep->phase != sys_interphase) {
            if (debug >= 3 && debug <= 4)
                print_interface(ep, "updating ", " GONE - deleting\n");
            // The receiver is told after this, so it sees an endpoint that is off the lists and
            // has no open sockets but whose memory is still valid.
            remove_interface(ep);
            call_receiver(receiver, data, ep, IFS_DELETED);
            // The loop relies on each call taking the head association off ep->peers. The detached
            // associations get another chance at an endpoint in refresh_all_peerinterfaces.
            while (ep->peers)
                set_peerdstadr(ep->peers, nullptr);
            if (loopback_interface == ep)
                loopback_interface = nullptr;
            if (endpoint_hold > 0)
                held_endpoints.push_back(ep);
            else
                delete_interface(ep);
        }
        ep = next;
    }
}

// The result is used as a format string, so each text must keep exactly one %s, for the action.
const char *rule_match_text(const nic_rule *rule)
{
    switch (rule->match_type) {
    case MATCH_ALL: return "nic all %s\n";
    case MATCH_IPV4: return "nic ipv4 %s\n";
    case MATCH_IPV6: return "nic ipv6 %s\n";
    case MATCH_WILDCARD: return "nic wildcard %s\n";
    case MATCH_IFNAME: return "interface name match - %s\n";
    case MATCH_IFADDR:
        return rule->prefixlen == -1 ? "address match - %s\n" : "subnet address match - %s\n";
    }
    return "%s\n";
}

bool rule_matches(const nic_rule *rule, const char *if_name, sockaddr_u *addr, u_int32 flags,
                  bool wildcard)
{
    switch (rule->match_type) {
    // An "all" rule leaves out loopback and wildcard, so ignoring all interfaces does not by
    // itself silence those two. The two family rules below have no such exception.
    case MATCH_ALL: return !(flags & ENDPT_LOOPBACK) && !wildcard;
    case MATCH_IPV4: return IS_IPV4(addr);
    case MATCH_IPV6: return IS_IPV6(addr);
    case MATCH_WILDCARD: return wildcard;
    // Case is ignored. Wildcards are checked with a null name and so cannot match here.
    case MATCH_IFNAME: return if_name && strcasecmp(if_name, rule->if_name) == 0;
    case MATCH_IFADDR:
        // A prefix length of -1 stands for the whole address, including the IPv6 scope.
        if (rule->prefixlen == -1)
            return same_address(addr, &rule->addr);
        return SAME_AF(addr, &rule->addr) && addr_eqprefix(addr, &rule->addr, rule->prefixlen);
    }
    return false;
}

void print_sock_hex(const char *label, const sockaddr_u *s)
{
    mprintf("  %s:", label);
    const auto *b = reinterpret_cast<const u_char *>(s);
    for (size_t i = 0; i < 32 && i < sizeof(*s); ++i)
        mprintf(" %02x", b[i]);
    mprintf("\n");
}

}  // namespace

// ---- the record ----

void init_interface(endpt *ep)
{
    std::memset(ep, 0, sizeof(*ep));
    // Zero is a valid descriptor, so the cleared record must be marked as having no sockets.
    ep->fd = INVALID_SOCKET;
    ep->bfd = INVALID_SOCKET;
    // A new record counts as seen in the current rescan; otherwise the sweep that follows would
    // delete it at once.
    ep->phase = sys_interphase;
}

// Returns a record the caller owns, not yet on a list. A prototype is copied whole, including its
// phase, and then gets its own number and start time.
endpt *new_interface(const endpt *protot)
{
    auto *ep = static_cast<endpt *>(emalloc(sizeof(endpt)));
    if (protot)
        std::memcpy(ep, protot, sizeof(*ep));
    else
        init_interface(ep);
    ep->ifnum = sys_ifnum++;
    ep->starttime = current_time;
    return ep;
}

// Frees the memory and nothing else. The endpoint must have gone through remove_interface first,
// or have never been added, as when its socket could not be opened.
void delete_interface(endpt *ep) { free(ep); }

// Appends at the tail, so ep_list stays in order of creation and the wildcards made at start-up
// come first. The socket must already be open, because joining the multicast list sets an option
// on it.
void add_interface(endpt *ep)
{
    ep->addr_refid = addr2refid(&ep->sin);
    ep->elink = nullptr;
    endpt **pp = &ep_list;
    while (*pp)
        pp = &(*pp)->elink;
    *pp = ep;
    ++ninterfaces;
    ep->mclink = nullptr;
    add_to_mc_list(ep);
}

// Undoes add_interface and closes the sockets, but leaves the memory and the associations to the
// caller. It must be given an endpoint that was added, since the count is lowered unconditionally.
void remove_interface(endpt *ep)
{
    for (endpt **pp = &ep_list; *pp; pp = &(*pp)->elink) {
        if (*pp == ep) {
            *pp = ep->elink;
            break;
        }
    }
    ep->elink = nullptr;
    // Unlinked whenever it is on its list, not only when its flags say it
    // was admitted: a rule edit may have changed ignore_packets since, and
    // a freed endpoint must never stay reachable from the sending list.
    bool eligible = !ep->ignore_packets && (ep->flags & ENDPT_MULTICAST);
    bool found = unlink_from_mc_list(ep);
    if (eligible || found)
        IO_DPRINTF(4, "%s %s IPv%s multicast-capable unicast local address list\n",
                   found ? "removed from" : "not found on", stoa(&ep->sin),
                   ep->family == AF_INET ? "4" : "6");
    // Done while ep is still valid, so that no later look-up by address can return it.
    delete_interface_from_list(ep);
    if (ep->fd != INVALID_SOCKET) {
        msyslog(LOG_INFO,
                "Deleting interface #%d %s, %s#%d, interface stats: received=%ld, sent=%ld, "
                "dropped=%ld, active_time=%ld secs",
                static_cast<int>(ep->ifnum), ep->name, stoa(&ep->sin), SRCPORT(&ep->sin),
                static_cast<long>(ep->received), ep->sent, ep->notsent,
                static_cast<long>(current_time - ep->starttime));
        close_and_delete_fd_from_list(ep->fd);
        ep->fd = INVALID_SOCKET;
    }
    if (ep->bfd != INVALID_SOCKET) {
        msyslog(LOG_INFO, "stop listening for broadcasts to %s on interface #%d %s",
                stoa(&ep->bcast), static_cast<int>(ep->ifnum), ep->name);
        close_and_delete_fd_from_list(ep->bfd);
        ep->bfd = INVALID_SOCKET;
        // The flag goes together with the broadcast socket, so it does not claim reception that
        // has ended.
        ep->flags &= ~ENDPT_BCAST_RECV;
    }
    --ninterfaces;
    mon_clearinterface(ep);
    if (io_endpoint_gone_hook != nullptr)
        io_endpoint_gone_hook(ep);
    own_address_restriction(ep, RESOP_REMOVE_IFACE);
}

// ---- rules ----

void add_nic_rule(nic_rule_match match_type, const char *if_name, int prefixlen,
                  nic_rule_action action)
{
    auto *rule = static_cast<nic_rule *>(emalloc_zero(sizeof(nic_rule)));
    rule->match_type = match_type;
    rule->prefixlen = prefixlen;
    rule->action = action;
    if (match_type == MATCH_IFNAME) {
        REQUIRE(if_name != nullptr);
        // The rule owns this copy and io_endpt_reset frees it. For an address rule the text is
        // parsed into addr and not kept; for the remaining types a name is a caller error.
        rule->if_name = estrdup(if_name);
    } else if (match_type == MATCH_IFADDR) {
        REQUIRE(if_name != nullptr);
        int is_ip = is_ip_address(if_name, AF_UNSPEC, &rule->addr);
        REQUIRE(is_ip);
    } else {
        REQUIRE(if_name == nullptr);
    }
    // Put in front so that the newest rule is tested first.
    rule->next = nic_rule_list;
    nic_rule_list = rule;
}

const char *action_text(nic_rule_action action)
{
    switch (action) {
    case ACTION_LISTEN: return "listen";
    case ACTION_IGNORE: return "ignore";
    case ACTION_DROP: return "drop";
    }
    INSIST(!"action_text: unknown action");
    return nullptr;
}

// The first matching rule decides; without a match the defaults below apply in order. With a
// single rule to listen on eth0, eth0 is used, eth1 is ignored, loopback listens and the wildcard
// drops.
nic_rule_action interface_action(const char *if_name, sockaddr_u *addr, u_int32 flags)
{
    bool wildcard = is_wildcard_addr(addr) != 0;
    IO_DPRINTF(4, "interface_action: interface %s ", if_name ? if_name : "wildcard");
    for (const nic_rule *rule = nic_rule_list; rule; rule = rule->next) {
        if (rule_matches(rule, if_name, addr, flags, wildcard)) {
            IO_DPRINTF(4, rule_match_text(rule), action_text(rule->action));
            return rule->action;
        }
    }
    if (flags & ENDPT_LOOPBACK) {
        IO_DPRINTF(4, "default loopback listen\n");
        return ACTION_LISTEN;
    }
    if (wildcard) {
        IO_DPRINTF(4, "default wildcard drop\n");
        return ACTION_DROP;
    }
    // A colon in the name marks an alias such as eth0:1.
    if (!listen_to_virtual_ips && if_name && std::strchr(if_name, ':')) {
        IO_DPRINTF(4, "virtual ip - ignore\n");
        return ACTION_IGNORE;
    }
    // Having even one rule turns the default for unmatched interfaces from listen to ignore.
    if (!nic_rule_list) {
        IO_DPRINTF(4, "default listen\n");
        return ACTION_LISTEN;
    }
    IO_DPRINTF(4, "implicit ignore\n");
    return ACTION_IGNORE;
}

// ---- address predicates ----

int is_wildcard_addr(const sockaddr_u *addr)
{
    // Port and scope play no part; the address alone decides. The constant is swapped to network
    // order to match NSRCADR.
    if (IS_IPV4(addr))
        return NSRCADR(addr) == htonl(INADDR_ANY);
    if (IS_IPV6(addr))
        return IN6_IS_ADDR_UNSPECIFIED(PSOCK_ADDR6(addr));
    return 0;
}

// Accepts numeric addresses and does not look up names, so it cannot block on a resolver. On
// success the port is left at zero; on failure addr has been zeroed, so a caller's earlier value
// is lost.
int is_ip_address(const char *host, u_short af, sockaddr_u *addr)
{
    REQUIRE(host != nullptr);
    REQUIRE(addr != nullptr);
    ZERO_SOCK(addr);
    in_addr a4{};
    if ((af == AF_UNSPEC || af == AF_INET) && inet_pton(AF_INET, host, &a4) == 1) {
        AF(addr) = AF_INET;
        addr->sa4.sin_addr = a4;
        return 1;
    }
    if (af != AF_UNSPEC && af != AF_INET6)
        return 0;
    size_t len = std::strlen(host);
    // Text that would not fit in tmp is refused, because a truncated string might parse as a
    // different address.
    if (len > 127)
        return 0;
    char tmp[128];
    // Strips the brackets and whatever follows them: "[fe80::1%eth0]:123" becomes "fe80::1%eth0".
    const char *start = host[0] == '[' ? host + 1 : host;
    std::snprintf(tmp, sizeof(tmp), "%s", start);
    if (char *close = std::strchr(tmp, ']'))
        *close = '\0';
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    // Limits getaddrinfo to numeric text. It is used here because it also understands a zone
    // suffix such as %eth0 and returns it as the scope.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo *result = nullptr;
    if (getaddrinfo(tmp, nullptr, &hints, &result) != 0 || !result)
        return 0;
    const auto *s6 = reinterpret_cast<const sockaddr_in6 *>(result->ai_addr);
    AF(addr) = AF_INET6;
    addr->sa6.sin6_addr = s6->sin6_addr;
    SET_SCOPE(addr, s6->sin6_scope_id);
    freeaddrinfo(result);
    return 1;
}

// A negative length is treated as 0. In rule_matches the value -1 is handled before this call, so
// it does not arrive here as an empty prefix.
int addr_eqprefix(const sockaddr_u *a, const sockaddr_u *b, int prefixlen)
{
    isc_netaddr_t na, nb;
    isc_netaddr_fromsockaddr(&na, a);
    isc_netaddr_fromsockaddr(&nb, b);
    return isc_netaddr_eqprefix(&na, &nb, static_cast<unsigned int>(prefixlen < 0 ? 0 : prefixlen));
}

int addr_samesubnet(const sockaddr_u *a, const sockaddr_u *a_mask, const sockaddr_u *b,
                    const sockaddr_u *b_mask)
{
    REQUIRE(AF(a) == AF(a_mask));
    REQUIRE(AF(b) == AF(b_mask));
    if (!same_address(a_mask, b_mask))
        return 0;
    if (AF(a) != AF(b))
        return 0;
    // The words stay in network order; masking and testing for equality work bit by bit, so no
    // conversion is needed.
    u_int32 wa[4], wb[4], wm[4];
    size_t n = IS_IPV4(a) ? 1 : 4;
    const void *pa = IS_IPV4(a) ? static_cast<const void *>(&a->sa4.sin_addr) : NSRCADR6(a);
    const void *pb = IS_IPV4(b) ? static_cast<const void *>(&b->sa4.sin_addr) : NSRCADR6(b);
    const void *pm =
        IS_IPV4(a_mask) ? static_cast<const void *>(&a_mask->sa4.sin_addr) : NSRCADR6(a_mask);
    std::memcpy(wa, pa, n * 4);
    std::memcpy(wb, pb, n * 4);
    std::memcpy(wm, pm, n * 4);
    for (size_t i = 0; i < n; ++i)
        if ((wa[i] & wm[i]) != (wb[i] & wm[i]))
            return 0;
    return 1;
}

// ---- the local address list ----

void add_addr_to_list(sockaddr_u *addr, endpt *ep)
{
    // The existing entry wins and the address keeps pointing to its first endpoint. This keeps
    // addresses unique, which lets removal by address stop at the first match.
    if (find_addr_in_list(addr)) {
        IO_DPRINTF(4, "WARNING: Attempt to add duplicate addr %s to address list\n", stoa(addr));
        return;
    }
    auto *entry = static_cast<remaddr *>(emalloc_zero(sizeof(remaddr)));
    entry->addr = *addr;
    entry->ep = ep;
    entry->link = remoteaddr_list;
    remoteaddr_list = entry;
    IO_DPRINTF(4, "Added addr %s to list of addresses\n", stoa(addr));
}

void delete_addr_from_list(sockaddr_u *addr)
{
    for (remaddr **pp = &remoteaddr_list; *pp; pp = &(*pp)->link) {
        if (same_address(&(*pp)->addr, addr)) {
            remaddr *gone = *pp;
            *pp = gone->link;
            IO_DPRINTF(4, "Deleted addr %s from list of addresses\n", stoa(addr));
            free(gone);
            return;
        }
    }
}

// Removes every entry that points to ep, whatever its address.
void delete_interface_from_list(endpt *ep)
{
    for (remaddr **pp = &remoteaddr_list; *pp;) {
        if ((*pp)->ep == ep) {
            remaddr *gone = *pp;
            *pp = gone->link;
            IO_DPRINTF(4, "Deleted addr %s for interface #%d %s from list of addresses\n",
                       stoa(&gone->addr), static_cast<int>(ep->ifnum), ep->name);
            free(gone);
        } else {
            // Advances only past an entry that stays; after a removal the link already holds the
            // next one.
            pp = &(*pp)->link;
        }
    }
}

// Ports are not compared, so a source address reported by the kernel with a temporary port still
// finds its endpoint.
endpt *find_addr_in_list(sockaddr_u *addr)
{
    for (remaddr *e = remoteaddr_list; e; e = e->link)
        if (same_address(&e->addr, addr))
            return e->ep;
    return nullptr;
}

// All the bits in flags must be set, unlike getinterface, where a single one excludes the
// endpoint. With flags 0 it behaves like find_addr_in_list.
endpt *find_flagged_addr_in_list(sockaddr_u *addr, u_int32 flags)
{
    for (remaddr *e = remoteaddr_list; e; e = e->link)
        if (same_address(&e->addr, addr) && (e->ep->flags & flags) == flags)
            return e->ep;
    return nullptr;
}

// Accepts null, so log calls can pass an association's endpoint unchecked.
const char *localaddrtoa(endpt *ep) { return ep ? stoa(&ep->sin) : "<null>"; }

// ---- log and debug lines ----

void log_listen_address(endpt *ep)
{
    msyslog(LOG_INFO, "%s on %d %s %s", ep->ignore_packets ? "Listen and drop" : "Listen normally",
            static_cast<int>(ep->ifnum), ep->name, sptoa(&ep->sin));
}

void print_interface(const endpt *ep, const char *pfx, const char *sfx)
{
    mprintf("%sinterface #%d: fd=%d, bfd=%d, name=%s, flags=0x%x, ifindex=%u, sin=%s", pfx,
            static_cast<int>(ep->ifnum), ep->fd, ep->bfd, ep->name, ep->flags, ep->ifindex,
            stoa(&ep->sin));
    if (AF(&ep->sin) == AF_INET) {
        if (ep->flags & ENDPT_BROADCAST)
            mprintf(", bcast=%s", stoa(&ep->bcast));
        mprintf(", mask=%s", stoa(&ep->mask));
    }
    mprintf(", %s:%s", ep->ignore_packets ? "Disabled" : "Enabled", sfx);
    // The raw dump appears only above level 4, and callers in the creation and rescan paths stop
    // at level 4.
    if (debug > 4) {
        print_sock_hex("sin", &ep->sin);
        print_sock_hex("bcast", &ep->bcast);
        print_sock_hex("mask", &ep->mask);
        mprintf(
            "  family=%u phase=%u last_ttl=%d num_mcast=%d received=%ld sent=%ld "
            "notsent=%ld peercnt=%u\n",
            ep->family, ep->phase, ep->last_ttl, ep->num_mcast, static_cast<long>(ep->received),
            ep->sent, ep->notsent, ep->peercnt);
    }
}

// ---- creation and rescans ----

int create_wildcards(u_short port)
{
    // Returns from create_wildcard may be null under an ignore rule, and the global pointer then
    // keeps its null value.
    if (ipv6_works) {
        if (endpt *ep = create_wildcard(AF_INET6, port))
            finish_wildcard(ep, &any6_interface, &wildipv6);
    }
    if (ipv4_works) {
        if (endpt *ep = create_wildcard(AF_INET, port))
            finish_wildcard(ep, &any_interface, &wildipv4);
    }
    return ninterfaces;
}

// Start-up order matters: the wildcards are bound first, so another daemon holding the port is
// noticed before any per-address socket is opened. The first rescan then creates the per-address
// endpoints, with no receiver to notify.
int create_sockets(u_short port)
{
    io_clear_activefds();
    IO_DPRINTF(2, "create_sockets(%d)\n", port);
    create_wildcards(port);
    update_interfaces(port, nullptr, nullptr);
    set_reuseaddr(0);
    IO_DPRINTF(2, "create_sockets: Total interfaces = %d\n", ninterfaces);
    return ninterfaces;
}

// Builds a listed endpoint from a prototype the caller keeps. The port argument serves the log
// lines; the port actually bound is the one in protot->sin. On failure the new record is freed
// without having been on a list, and the result is null.
endpt *create_interface(u_short port, endpt *protot)
{
    IO_DPRINTF(2, "create_interface(%s#%d)\n", stoa(&protot->sin), port);
    endpt *ep = new_interface(protot);
    ep->fd = open_socket(&ep->sin, 0, 0, ep);
    if (ep->fd == INVALID_SOCKET) {
        msyslog(LOG_ERR, "unable to create socket on %s (%d) for %s#%d", ep->name,
                static_cast<int>(ep->ifnum), stoa(&ep->sin), port);
        delete_interface(ep);
        return nullptr;
    }
    log_listen_address(ep);
    // Paired with the removal in remove_interface.
    own_address_restriction(ep, RESOP_ADD_FLAGS);
    if (!loopback_interface && ep->family == AF_INET && (ep->flags & ENDPT_LOOPBACK))
        loopback_interface = ep;
    add_addr_to_list(&ep->sin, ep);
    // Comes after open_socket because add_interface may set multicast options on the descriptor.
    add_interface(ep);
    if (debug >= 2 && debug <= 4)
        print_interface(ep, "created ", "\n");
    return ep;
}

// Brings the endpoints in line with the host's addresses by mark and sweep: flip the phase, stamp
// or create an endpoint for each wanted address, then delete what has no stamp. The result is
// nonzero only if an endpoint was created; deletions do not show in it. If the iterator cannot be
// created, nothing changes.
int update_interfaces(u_short port, interface_receiver_t receiver, void *data)
{
    IO_DPRINTF(3, "update_interfaces(%d)\n", port);
    static char mctx_token;
    isc_interfaceiter_t *iter = nullptr;
    if (isc_interfaceiter_create(reinterpret_cast<isc_mem_t *>(&mctx_token), &iter) !=
        ISC_R_SUCCESS)
        return 0;
    // From here on every endpoint from the previous rescan counts as unseen until refresh_found
    // stamps it.
    sys_interphase ^= 1;
    bool new_interface_found = false;
    for (isc_result_t r = isc_interfaceiter_first(iter); r == ISC_R_SUCCESS;
         r = isc_interfaceiter_next(iter)) {
        isc_interface_t isc_if;
        if (isc_interfaceiter_current(iter, &isc_if) != ISC_R_SUCCESS)
            break;
        endpt enumep;
        if (!examine_entry(&isc_if, port, &enumep))
            continue;
        // Wildcards are excluded so that one cannot stand in for a specific address.
        endpt *ep = getinterface(&enumep.sin, ENDPT_WILDCARD);
        if (ep && ep->fd != INVALID_SOCKET) {
            refresh_found(ep, &enumep, receiver, data);
            continue;
        }
        ep = create_interface(port, &enumep);
        if (ep) {
            call_receiver(receiver, data, ep, IFS_CREATED);
            new_interface_found = true;
            if (debug >= 3 && debug <= 4)
                print_interface(ep, "updating ", " new - created\n");
        } else {
            msyslog(LOG_INFO, "failed to init interface for address %s", stoa(&enumep.sin));
        }
    }
    isc_interfaceiter_destroy(&iter);
    sweep_gone(receiver, data);
    // Runs after the sweep, so associations that lost their endpoint can be given a current one.
    refresh_all_peerinterfaces();
    // Endpoints created in this rescan have no broadcast reception yet, so it is set up again.
    if (broadcast_client_enabled)
        io_setbclient();
    return new_interface_found;
}

// Signal-driven input is blocked during the rescan so that a handler does not walk the lists while
// they change. It is unblocked before the early return, so the two calls stay paired.
void interface_update(interface_receiver_t receiver, void *data)
{
    block_sigio();
    int new_found = update_interfaces(DEF_NTP_PORT, receiver, data);
    unblock_sigio();
    if (!new_found)
        return;
    msyslog(LOG_DEBUG, "new interface(s) found: waking up resolver");
    // New addresses may make name look-ups work that failed before, so the worker need not sleep
    // out its delay.
    interrupt_worker_sleep();
}

// Holds nest: each call needs its own release.
void io_hold_deleted_endpoints(void) { ++endpoint_hold; }

// Only the last release frees the held endpoints. After two holds the first release lowers the
// count to 1 and returns, and the second reaches 0 and frees them.
void io_release_deleted_endpoints(void)
{
    if (endpoint_hold > 0 && --endpoint_hold > 0)
        return;
    for (endpt *ep : held_endpoints)
        delete_interface(ep);
    held_endpoints.clear();
}

// The receiver must not delete the endpoint it is given, since its elink is read after the call.
void interface_enumerate(interface_receiver_t receiver, void *data)
{
    for (endpt *ep = ep_list; ep; ep = ep->elink)
        call_receiver(receiver, data, ep, IFS_EXISTS);
}

// Returns the module to its initial state without the bookkeeping of remove_interface: no hook is
// called, nothing is logged and restrictions are left alone.
void io_endpt_reset(void)
{
    while (ep_list) {
        endpt *ep = ep_list;
        ep_list = ep->elink;
        if (ep->fd != INVALID_SOCKET)
            close_and_delete_fd_from_list(ep->fd);
        if (ep->bfd != INVALID_SOCKET)
            close_and_delete_fd_from_list(ep->bfd);
        delete_interface(ep);
    }
    while (remoteaddr_list) {
        remaddr *e = remoteaddr_list;
        remoteaddr_list = e->link;
        free(e);
    }
    while (nic_rule_list) {
        nic_rule *r = nic_rule_list;
        nic_rule_list = r->next;
        free(r->if_name);
        free(r);
    }
    // These lists shared the records just freed, so clearing the heads is all that is left to do.
    mc4_list = mc6_list = nullptr;
    any_interface = any6_interface = loopback_interface = nullptr;
    wildipv4 = wildipv6 = nullptr;
    ninterfaces = 0;
    sys_ifnum = 0;
    sys_interphase = 0;
    listen_to_virtual_ips = 1;
    broadcast_client_enabled = 0;
}
