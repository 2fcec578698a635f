// Applying the association statements: the command-line servers, server,
// pool, peer, broadcast and manycastclient statements (names through the
// asynchronous resolver), unpeer statements, and the broadcast and
// multicast roles of the daemon itself.
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "isc/net.h"
#include "ntp.h"
#include "ntp_assert.h"
#include "ntp_config.h"
#include "ntp_config_apply.h"
#include "ntp_intres.h"
#include "ntp_io.h"
#include "ntp_malloc.h"
#include "ntp_parser.h"
#include "ntp_peer.h"
#include "ntp_proto.h"
#include "ntp_proto_codes.h"
#include "ntp_stdlib.h"
#include "ntp_syslog.h"

// The count and the cursor move together: config_cmdline_servers lowers one and advances the other
// for each name, so after the first tree both are used up and later trees add no command-line
// servers again. Whoever fills them must make the pointer address at least that many strings.
int cmdline_server_count = 0;
char **cmdline_servers = nullptr;

namespace {

constexpr int FIRST_RETRY = 2;          // seconds before a configuration lookup is retried
constexpr u_int32 SYSINFO_CLASS = 0x1;  // log class of system information

// What an association statement still needs once its name is resolved.
struct peer_resolved_ctx {
    // The context comes from emalloc_zero and goes back through std::free, so no constructor or
    // destructor runs and the members must stay plain data. Fields a caller leaves unset read as
    // zero.
    int flags;
    // Kept beside hmode because the address check needs the token: T_Server and T_Manycastclient
    // both map to MODE_CLIENT, yet have opposite multicast rules.
    int host_mode;  // statement token
    u_short family;
    keyid_t keyid;
    u_char hmode;
    u_char version;
    u_char minpoll;
    u_char maxpoll;
    u_int32 ttl;
    // Only the pointer is stored, so the tree's text has to outlive the lookup, and freeing the
    // context leaves the text alone.
    const char *group;  // owned by the tree
};

// The association mode of a statement; 0 for anything else.
u_char get_correct_host_mode(int token)
{
    // config_peer_node asserts that the result is not 0, so a new statement token needs a case
    // here before it can be applied.
    switch (token) {
    case T_Server:
    case T_Pool:
    case T_Manycastclient: return MODE_CLIENT;
    case T_Peer: return MODE_ACTIVE;
    case T_Broadcast: return MODE_BROADCAST;
    default: return 0;
    }
}

// The association flags of a statement's flag words.
int peerflag_bits(const peer_node *pn)
{
    // The bits are ORed together, so a repeated flag counts once and an empty list gives 0.
    int peerflags = 0;
    for (attr_val *option = first_node(pn->peerflags); option != nullptr; option = option->link) {
        INSIST(option->attr == T_Flag);
        switch (option->value.i) {
        case T_Autokey: peerflags |= FLAG_SKEY; break;
        case T_Burst: peerflags |= FLAG_BURST; break;
        case T_Iburst: peerflags |= FLAG_IBURST; break;
        case T_Noselect: peerflags |= FLAG_NOSELECT; break;
        case T_Preempt: peerflags |= FLAG_PREEMPT; break;
        case T_Prefer: peerflags |= FLAG_PREFER; break;
        case T_True: peerflags |= FLAG_TRUE; break;
        case T_Xleave: peerflags |= FLAG_XLEAVE; break;
        // A string literal is never null, so its negation is false and the assertion fails while
        // naming the cause.
        default: INSIST(!"unexpected association flag");
        }
    }
    return peerflags;
}

addrinfo lookup_hints(int family)
{
    // Value initialisation clears the remaining fields, which getaddrinfo requires of hints.
    // Asking for UDP datagrams keeps each address from coming back once per socket type.
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    return hints;
}

// Queues the lookup of an association's name; the context goes with it.
void resolve_peer_name(const char *name, peer_resolved_ctx *ctx)
{
    const addrinfo hints = lookup_hints(ctx->family);
    // A nonzero result means nothing was queued, so the context is freed here; otherwise
    // peer_name_resolved frees it. Either way the caller must not touch ctx afterwards.
    if (getaddrinfo_sometime(name, "ntp", &hints, FIRST_RETRY, peer_name_resolved, ctx) != 0) {
        std::free(ctx);
    }
}

const char *family_mark(int family)
{
    // The trailing blank belongs to the mark: "DNS %s %s-> %s" reads "DNS host (A) -> ..." for
    // AF_INET and "DNS host -> ..." when the family was left open.
    return family == AF_INET6 ? "(AAAA) " : family == AF_INET ? "(A) " : "";
}

void remove_association(struct peer *p, const char *shown)
{
    // The text is logged before the peer is torn down, since it may describe that very peer. The
    // caller must not use p after unpeer.
    msyslog(LOG_NOTICE, "unpeered %s", shown);
    peer_clear(p, "GONE");
    unpeer(p);
}

// The command-line servers, consumed by the first tree applied.
void config_cmdline_servers()
{
    while (cmdline_server_count > 0) {
        // The name is taken off the list before it is handled, so both the continue below and the
        // queued lookup leave the cursor on the next one.
        const char *name = *cmdline_servers;
        cmdline_server_count--;
        cmdline_servers++;

        sockaddr_u peeraddr{};
        // A result of 1 means the text was a numeric address. One that fails the check is dropped
        // and is not tried as a name.
        if (getnetnum(name, &peeraddr, 1, AF_UNSPEC) == 1) {
            if (is_sane_resolved_address(&peeraddr, T_Server)) {
                // The zeros for poll limits, ttl and key equal what emalloc_zero leaves in the
                // context below, so numeric and named servers get the same settings.
                peer_config(&peeraddr, nullptr, nullptr, MODE_CLIENT, NTP_VERSION, 0, 0,
                            FLAG_IBURST, 0, 0, nullptr);
            }
            continue;
        }
        auto *ctx = static_cast<peer_resolved_ctx *>(emalloc_zero(sizeof(peer_resolved_ctx)));
        ctx->family = AF_UNSPEC;
        ctx->host_mode = T_Server;
        ctx->hmode = MODE_CLIENT;
        ctx->version = NTP_VERSION;
        ctx->flags = FLAG_IBURST;
        resolve_peer_name(name, ctx);
    }
}

void config_peer_node(peer_node *curr_peer)
{
    const u_char hmode = get_correct_host_mode(curr_peer->host_mode);
    INSIST(hmode != 0);
    const int peerflags = peerflag_bits(curr_peer);
    const u_short family = curr_peer->addr->type;

    if (curr_peer->host_mode == T_Pool) {
        // The pool logic resolves the name when it first polls.
        sockaddr_u peeraddr{};
        // No address is known yet, so the family is the only part of peeraddr that is set; the
        // name travels as the second argument instead.
        AF(&peeraddr) = family;
        peer_config(&peeraddr, curr_peer->addr->address, nullptr, hmode, curr_peer->peerversion,
                    curr_peer->minpoll, curr_peer->maxpoll, static_cast<u_int>(peerflags),
                    curr_peer->ttl, curr_peer->peerkey, curr_peer->group);
        return;
    }

    sockaddr_u peeraddr{};
    if (getnetnum(curr_peer->addr->address, &peeraddr, 0, family) == 1) {
        if (is_sane_resolved_address(&peeraddr, curr_peer->host_mode)) {
            peer_config(&peeraddr, nullptr, nullptr, hmode, curr_peer->peerversion,
                        curr_peer->minpoll, curr_peer->maxpoll, static_cast<u_int>(peerflags),
                        curr_peer->ttl, curr_peer->peerkey, curr_peer->group);
        }
        return;
    }

    // The text is a name. The callback runs later with nothing but this context, so each setting
    // that the numeric path passes to peer_config is copied into it.
    auto *ctx = static_cast<peer_resolved_ctx *>(emalloc_zero(sizeof(peer_resolved_ctx)));
    ctx->family = family;
    ctx->host_mode = curr_peer->host_mode;
    ctx->hmode = hmode;
    ctx->version = curr_peer->peerversion;
    ctx->minpoll = curr_peer->minpoll;
    ctx->maxpoll = curr_peer->maxpoll;
    ctx->flags = peerflags;
    ctx->ttl = curr_peer->ttl;
    ctx->keyid = curr_peer->peerkey;
    ctx->group = curr_peer->group;
    resolve_peer_name(curr_peer->addr->address, ctx);
}

void config_unpeer_node(unpeer_node *curr_unpeer)
{
    // A nonzero association ID decides alone: the address is not looked at, and an ID that matches
    // nothing is passed over silently.
    if (curr_unpeer->assocID != 0) {
        struct peer *p = findpeerbyassoc(curr_unpeer->assocID);
        if (p != nullptr) {
            remove_association(p, stoa(&p->srcadr));
        }
        return;
    }

    const char *text = curr_unpeer->addr->address;
    sockaddr_u peeraddr{};
    if (getnetnum(text, &peeraddr, 0, curr_unpeer->addr->type) == 1) {
        if (debug >= 1) {
            mprintf("unpeer: searching for %s\n", stoa(&peeraddr));
        }
        struct peer *p = findexistingpeer(&peeraddr, nullptr, nullptr, -1, 0);
        if (p != nullptr) {
            remove_association(p, stoa(&peeraddr));
        }
        return;
    }

    // An association held under the name itself goes at once. The lookup is queued whether or not
    // one was found, so that unpeer_name_resolved can also remove associations known by address.
    struct peer *p = findexistingpeer_name(text, AF_UNSPEC, nullptr, -1);
    if (p != nullptr) {
        remove_association(p, text);
    }
    const addrinfo hints = lookup_hints(curr_unpeer->addr->type);
    // With a null context there is nothing to free if queuing fails.
    getaddrinfo_sometime(text, "ntp", &hints, FIRST_RETRY, unpeer_name_resolved, nullptr);
}

// Reads one role address; true with *addr set when it is usable.
bool role_address(const address_node *addr_node, sockaddr_u *addr)
{
    // Names are not looked up for roles; text that is not a numeric address gives false and the
    // caller skips it.
    return getnetnum(addr_node->address, addr, 1, addr_node->type) == 1;
}

}  // namespace

// Despite its name, hmode takes the statement token, such as T_Server, and not a MODE_ value.
// Tokens that neither multicast test names, such as T_Broadcast, pass with either kind of address.
bool is_sane_resolved_address(sockaddr_u *peeraddr, int hmode)
{
    if (IS_IPV4(peeraddr)) {
        const u_int32 a = SRCADR(peeraddr);
        const bool loopback_net = (a & 0xff000000u) == 0x7f000000u;
        const bool refclock = (a & 0xffff0000u) == 0x7f7f0000u;
        if (loopback_net && a != 0x7f000001u && !refclock) {
            msyslog(LOG_ERR, "attempt to configure invalid address %s", stoa(peeraddr));
            return false;
        }
    }
    const bool multicast = addr_ismulticast(peeraddr) != 0;
    if ((hmode == T_Server || hmode == T_Peer || hmode == T_Pool) && multicast) {
        msyslog(LOG_ERR, "attempt to configure invalid address %s", stoa(peeraddr));
        return false;
    }
    if (hmode == T_Manycastclient && !multicast) {
        msyslog(LOG_ERR, "attempt to configure invalid address %s", stoa(peeraddr));
        return false;
    }
    // Refused without a message. In peer_name_resolved this moves on to the next result, so a host
    // with both address families can still be reached over IPv4.
    if (IS_IPV6(peeraddr) && !ipv6_works) {
        return false;
    }
    return true;
}

void config_other_modes(config_tree *ptree)
{
    // This can only switch the role on; a tree without the statement leaves the present setting
    // alone.
    if (ptree->broadcastclient) {
        proto_config(PROTOOPT_BCLIENT, 1, 0., nullptr);
    }

    for (address_node *addr_node = first_node(ptree->manycastserver); addr_node != nullptr;
         addr_node = addr_node->link) {
        sockaddr_u addr_sock{};
        if (role_address(addr_node, &addr_sock)) {
            proto_config(PROTOOPT_MCAST_ADD, 0, 0., &addr_sock);
            // Set only once an address proved usable, so a list of unusable ones does not turn the
            // role on.
            sys_manycastserver = 1;
        }
    }

    address_node *first_mcast = first_node(ptree->multicastclient);
    for (address_node *addr_node = first_mcast; addr_node != nullptr; addr_node = addr_node->link) {
        sockaddr_u addr_sock{};
        if (role_address(addr_node, &addr_sock)) {
            proto_config(PROTOOPT_MCAST_ADD, 0, 0., &addr_sock);
        }
    }
    // Sent once after the addresses, with value 1 and no address. It depends on the list having an
    // entry, not on one being usable.
    if (first_mcast != nullptr) {
        proto_config(PROTOOPT_MCAST_ADD, 1, 0., nullptr);
    }
}

void config_peers(config_tree *ptree)
{
    config_cmdline_servers();
    for (peer_node *curr_peer = first_node(ptree->peers); curr_peer != nullptr;
         curr_peer = curr_peer->link) {
        config_peer_node(curr_peer);
    }
}

void config_unpeers(config_tree *ptree)
{
    for (unpeer_node *curr_unpeer = first_node(ptree->unpeers); curr_unpeer != nullptr;
         curr_unpeer = curr_unpeer->link) {
        config_unpeer_node(curr_unpeer);
    }
}

// Second half of resolve_peer_name. It owns the context and frees it on both ways out, after the
// last use of its fields.
void peer_name_resolved(int rescode, int, void *context, const char *name, const char *,
                        const struct addrinfo *, const struct addrinfo *res)
{
    auto *ctx = static_cast<peer_resolved_ctx *>(context);
    if (debug >= 1) {
        mprintf("peer_name_resolved(%s) rescode %d\n", name, rescode);
    }
    if (rescode != 0) {
        std::free(ctx);
        msyslog(LOG_ERR, "giving up resolving host %s: %s (%d)", name, gai_strerror(rescode),
                rescode);
        return;
    }

    for (const addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
        // The length check keeps the copy below inside the sockaddr_u.
        if (ai->ai_addr == nullptr || ai->ai_addrlen > sizeof(sockaddr_u)) {
            continue;
        }
        sockaddr_u peeraddr{};
        std::memcpy(&peeraddr, ai->ai_addr, ai->ai_addrlen);
        if (!is_sane_resolved_address(&peeraddr, ctx->host_mode)) {
            continue;
        }
        if (ntp_syslogmask & SYSINFO_CLASS) {
            msyslog(LOG_INFO, "DNS %s %s-> %s", name, family_mark(ctx->family), stoa(&peeraddr));
        }
        peer_config(&peeraddr, nullptr, nullptr, ctx->hmode, ctx->version, ctx->minpoll,
                    ctx->maxpoll, static_cast<u_int>(ctx->flags), ctx->ttl, ctx->keyid, ctx->group);
        // One statement makes at most one association: the first acceptable address wins, and the
        // loop goes on only past rejected ones.
        break;
    }
    std::free(ctx);
}

void unpeer_name_resolved(int rescode, int, void *, const char *name, const char *,
                          const struct addrinfo *, const struct addrinfo *res)
{
    if (debug >= 1) {
        mprintf("unpeer_name_resolved(%s) rescode %d\n", name, rescode);
    }
    if (rescode != 0) {
        msyslog(LOG_ERR, "giving up resolving unpeer %s: %s (%d)", name, gai_strerror(rescode),
                rescode);
        return;
    }
    // There is no break in this loop: the association may sit on any address of the name, so each
    // result is searched and several peers can go.
    for (const addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_addr == nullptr || ai->ai_addrlen > sizeof(sockaddr_u)) {
            continue;
        }
        sockaddr_u peeraddr{};
        std::memcpy(&peeraddr, ai->ai_addr, ai->ai_addrlen);
        if (debug >= 1) {
            mprintf("unpeer: searching for peer %s\n", stoa(&peeraddr));
        }
        struct peer *p = findexistingpeer(&peeraddr, nullptr, nullptr, -1, 0);
        if (p != nullptr) {
            // The mark comes from the address found, not from the family that was asked for.
            msyslog(LOG_NOTICE, "unpeered %s %s-> %s", name, family_mark(AF(&peeraddr)),
                    stoa(&peeraddr));
            peer_clear(p, "GONE");
            unpeer(p);
        }
    }
}
