// The association table: records from a free list that only grows, the
// list of all associations, the hashes by remote address and by
// association identifier, creation, removal, the lookups reception uses,
// the preemption score and the choice of local endpoint.
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <syslog.h>

#include "ntp.h"
#include "ntp_assert.h"
#include "ntp_control_server.h"
#include "ntp_crypto.h"
#include "ntp_io.h"
#include "ntp_loopfilter.h"
#include "ntp_malloc.h"
#include "ntp_peer.h"
#include "ntp_proto.h"
#include "ntp_random.h"
#include "ntp_refclock.h"
#include "ntp_restrict.h"
#include "ntp_status.h"
#include "ntp_stdlib.h"
#include "ntp_syslog.h"
#include "ntp_timer.h"
#include "recvbuff.h"

// Row: the association's host mode (0 when none matched); column: the
// packet's mode. The entry is what reception does with the packet.
int AM[AM_MODES][AM_MODES] = {
    //            0        1           2           3           4            5           6
    /* none */ {AM_ERR, AM_NEWPASS, AM_NOMATCH, AM_FXMIT, AM_MANYCAST, AM_NEWBCL, AM_NOMATCH},
    /* 1 */ {AM_ERR, AM_PROCPKT, AM_PROCPKT, AM_NOMATCH, AM_NOMATCH, AM_NOMATCH, AM_NOMATCH},
    /* 2 */ {AM_ERR, AM_PROCPKT, AM_ERR, AM_NOMATCH, AM_NOMATCH, AM_NOMATCH, AM_NOMATCH},
    /* 3 */ {AM_ERR, AM_NOMATCH, AM_NOMATCH, AM_NOMATCH, AM_PROCPKT, AM_NOMATCH, AM_NOMATCH},
    /* 4 */ {AM_ERR, AM_NOMATCH, AM_NOMATCH, AM_NOMATCH, AM_NOMATCH, AM_NOMATCH, AM_NOMATCH},
    /* 5 */ {AM_ERR, AM_NOMATCH, AM_NOMATCH, AM_NOMATCH, AM_NOMATCH, AM_NOMATCH, AM_NOMATCH},
    /* 6 */ {AM_ERR, AM_NOMATCH, AM_NOMATCH, AM_NOMATCH, AM_NOMATCH, AM_PROCPKT, AM_NOMATCH},
};

struct peer *peer_list;
struct peer *peer_hash[NTP_HASH_SIZE];
int peer_hash_count[NTP_HASH_SIZE];
struct peer *assoc_hash[NTP_HASH_SIZE];
int assoc_hash_count[NTP_HASH_SIZE];
struct peer *peer_free;
int peer_free_count;
int total_peer_structs;
int peer_associations;
int peer_preempt;
u_long peer_demobilizations;
u_long peer_allocations;
u_long findpeer_calls;
u_long assocpeer_calls;
u_long peer_timereset;
int peer_clockstep;
associd_t current_association_ID;

namespace {

peer init_peer_alloc[INIT_PEER_ALLOC];

int addr_bucket(const sockaddr_u *addr) { return sock_hash(addr) & NTP_HASH_MASK; }

int assoc_bucket(associd_t assoc) { return assoc & NTP_HASH_MASK; }

// The local address of an endpoint as text, "<null>" for none.
const char *local_text(const endpt *ep) { return ep ? stoa(&ep->sin) : "<null>"; }

// Records come in blocks that are never handed back to the heap: the
// table only grows, which keeps every record address stable for the
// endpoint chains and for callers that hold a pointer across a removal.
void getmorepeermem()
{
    auto *block = static_cast<peer *>(emalloc_zero(INC_PEER_ALLOC * sizeof(peer)));
    for (int i = INC_PEER_ALLOC - 1; i >= 0; --i) {
        block[i].p_link = peer_free;
        peer_free = &block[i];
    }
    total_peer_structs += INC_PEER_ALLOC;
    peer_free_count += INC_PEER_ALLOC;
}

// The association with identifier assoc, without counting a lookup.
peer *assoc_in_use(associd_t assoc)
{
    for (peer *p = assoc_hash[assoc_bucket(assoc)]; p; p = p->aid_link)
        if (p->associd == assoc)
            return p;
    return nullptr;
}

// Hands out the next association identifier. Identifiers advance by one
// and skip 0; once the counter has wrapped, one still held by a long-lived
// association is skipped too, so that no two associations ever share an
// identifier (the control servers address associations by it).
associd_t next_association_ID()
{
    for (int tries = 0; tries < 65536; ++tries) {
        const associd_t id = current_association_ID;
        current_association_ID = static_cast<associd_t>(current_association_ID + 1);
        if (current_association_ID == 0)
            current_association_ID = 1;
        if (id != 0 && assoc_in_use(id) == nullptr)
            return id;
    }
    return 0;  // every identifier is held: cannot happen with 65535 slots
}

// Takes p out of the singly linked list at *head whose next pointer is
// the member `link`; false when p was not on it.
bool unlink_from(peer **head, peer *p, peer *peer::*link)
{
    for (peer **pp = head; *pp; pp = &((*pp)->*link)) {
        if (*pp == p) {
            *pp = p->*link;
            p->*link = nullptr;
            return true;
        }
    }
    return false;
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
    if (IS_IPV6(addr))
        return IN6_IS_ADDR_UNSPECIFIED(PSOCK_ADDR6(addr));
    return AF(addr) == AF_UNSPEC;
}

// The wildcard endpoint of addr's family.
const endpt *wildcard_for(const sockaddr_u *addr)
{
    return IS_IPV4(addr) ? any_interface : any6_interface;
}

// Whether an association about to be made for srcadr on dstadr would
// repeat an existing one.
bool is_duplicate(sockaddr_u *srcadr, const char *hostname, endpt *dstadr, u_char hmode,
                  u_char cast_flags)
{
    peer *p = findexistingpeer(srcadr, hostname, nullptr, hmode, cast_flags);
    if (dstadr == nullptr)
        return p != nullptr;
    for (; p; p = findexistingpeer(srcadr, hostname, p, hmode, cast_flags)) {
        if (p->dstadr == dstadr)
            return true;
        if ((p->cast_flags & MDF_BCLNT) && (cast_flags & MDF_BCLNT))
            return true;
        if (dstadr == wildcard_for(srcadr) && p->dstadr == findinterface(srcadr))
            return true;
    }
    return false;
}

const char *clear_ident(u_char cast_flags)
{
    if (cast_flags & MDF_ACAST)
        return "ACST";
    if (cast_flags & MDF_POOL)
        return "POOL";
    if (cast_flags & MDF_MCAST)
        return "MCST";
    if (cast_flags & MDF_BCAST)
        return "BCST";
    return "INIT";
}

void link_peer(peer *p)
{
    const int hash = addr_bucket(&p->srcadr);
    p->adr_link = peer_hash[hash];
    peer_hash[hash] = p;
    peer_hash_count[hash]++;

    const int ahash = assoc_bucket(p->associd);
    p->aid_link = assoc_hash[ahash];
    assoc_hash[ahash] = p;
    assoc_hash_count[ahash]++;

    p->p_link = peer_list;
    peer_list = p;
}

void enable_casting(peer *p)
{
    if (p->dstadr == nullptr)
        return;
    if (p->cast_flags & MDF_BCAST)
        enable_broadcast(p->dstadr, &p->srcadr);
    if (p->cast_flags & MDF_MCAST)
        enable_multicast_if(p->dstadr, &p->srcadr);
}

// Undoes the counting of a record that is given back before it was ever
// linked into the indexes.
void uncount_unlinked(const peer *p)
{
    peer_associations--;
    if (p->flags & FLAG_PREEMPT)
        peer_preempt--;
    if (mode_clockstep)
        peer_clockstep--;
}

}  // namespace

void init_peer(void)
{
    peer_free = nullptr;
    for (int i = INIT_PEER_ALLOC - 1; i >= 0; --i) {
        init_peer_alloc[i].p_link = peer_free;
        peer_free = &init_peer_alloc[i];
    }
    total_peer_structs = INIT_PEER_ALLOC;
    peer_free_count = INIT_PEER_ALLOC;
    do
        current_association_ID = static_cast<associd_t>(ntp_random() & 0xffff);
    while (current_association_ID == 0);
}

struct peer *findexistingpeer_name(const char *hostname, u_short hname_fam, struct peer *start_peer,
                                   int mode)
{
    peer *p = start_peer ? start_peer->p_link : peer_list;
    for (; p; p = p->p_link) {
        if (p->hostname == nullptr || strcasecmp(p->hostname, hostname) != 0)
            continue;
        if (mode != -1 && mode != p->hmode)
            continue;
        if (hname_fam != AF_UNSPEC && AF(&p->srcadr) != AF_UNSPEC && hname_fam != AF(&p->srcadr))
            continue;
        return p;
    }
    return nullptr;
}

struct peer *findexistingpeer_addr(sockaddr_u *addr, struct peer *start_peer, int mode,
                                   u_char cast_flags)
{
    if (debug > 1)
        mprintf("findexistingpeer_addr(%s, %s, %d, 0x%x)\n", sptoa(addr),
                start_peer ? stoa(&start_peer->srcadr) : "NULL", mode, cast_flags);

    peer *p = start_peer ? start_peer->adr_link : peer_hash[addr_bucket(addr)];
    for (; p; p = p->adr_link) {
        if (debug > 2)
            mprintf("%s %s %d %d 0x%x 0x%x ", sptoa(addr), sptoa(&p->srcadr), mode, p->hmode,
                    cast_flags, p->cast_flags);
        const bool mode_matches = mode == -1 || mode == p->hmode ||
                                  ((p->cast_flags & MDF_BCLNT) && (cast_flags & MDF_BCLNT));
        if (mode_matches && SOCK_EQ(addr, &p->srcadr)) {
            if (debug > 2)
                mprintf("found.\n");
            return p;
        }
        if (debug > 2)
            mprintf("\n");
    }
    return nullptr;
}

struct peer *findexistingpeer(sockaddr_u *addr, const char *hostname, struct peer *start_peer,
                              int mode, u_char cast_flags)
{
    if (hostname != nullptr)
        return findexistingpeer_name(hostname, AF(addr), start_peer, mode);
    return findexistingpeer_addr(addr, start_peer, mode, cast_flags);
}

struct peer *findmanycastpeer(struct recvbuf *rbufp)
{
    l_fp org;
    NTOHL_FP(&rbufp->recv_pkt.org, &org);
    for (peer *p = peer_list; p; p = p->p_link) {
        if ((p->cast_flags & (MDF_POOL | MDF_ACAST)) && p->aorg.l_ui == org.l_ui &&
            p->aorg.l_uf == org.l_uf)
            return p;
    }
    return nullptr;
}

struct peer *findpeer(struct recvbuf *rbufp, int pkt_mode, int *action)
{
    findpeer_calls++;
    const sockaddr_u *srcadr = &rbufp->recv_srcadr;
    // A packet mode outside the matrix (control and private requests never
    // get here) is an error rather than a read past the table.
    if (pkt_mode < 0 || pkt_mode >= AM_MODES) {
        *action = AM_ERR;
        return nullptr;
    }

    peer *p = peer_hash[addr_bucket(srcadr)];
    for (; p; p = p->adr_link) {
        if (!SOCK_EQ(srcadr, &p->srcadr))
            continue;
        *action = (p->hmode < AM_MODES) ? AM[p->hmode][pkt_mode] : AM_ERR;
        if (pkt_mode == MODE_SERVER && *action == AM_PROCPKT) {
            l_fp org;
            NTOHL_FP(&rbufp->recv_pkt.org, &org);
            const bool ours = org.l_ui == p->aorg.l_ui && org.l_uf == p->aorg.l_uf;
            if (!ours && findmanycastpeer(rbufp) != nullptr)
                *action = AM_ERR;
        }
        if (*action == AM_ERR)
            return nullptr;
        if (*action != AM_NOMATCH)
            break;
    }

    if (p == nullptr) {
        *action = AM[0][pkt_mode];
        return nullptr;
    }

    if (p->dstadr != rbufp->dstadr) {
        set_peerdstadr(p, rbufp->dstadr);
        if (p->dstadr == rbufp->dstadr) {
            if (debug)
                mprintf("Changed %s local address to match response\n", stoa(&p->srcadr));
            return findpeer(rbufp, pkt_mode, action);
        }
    }
    return p;
}

struct peer *findpeerbyassoc(associd_t assoc)
{
    assocpeer_calls++;
    return assoc_in_use(assoc);
}

void clear_all(void)
{
    for (peer *p = peer_list; p; p = p->p_link)
        if (!(p->cast_flags & MDF_TXONLY_MASK))
            peer_clear(p, "STEP");
    if (debug)
        mprintf("clear_all: at %lu\n", current_time);
}

int score_all(struct peer *peer)
{
    int temp = 100;
    for (struct peer *p = peer_list; p; p = p->p_link) {
        if (!(p->flags & FLAG_PREEMPT))
            continue;
        const int tamp = score(p);
        if (tamp < temp)
            temp = tamp;
    }
    const int tamp = score(peer);
    if (debug)
        mprintf("score_all: at %lu score %d min %d\n", current_time, tamp, temp);
    return tamp == temp ? temp : 0;
}

int score(struct peer *peer)
{
    int temp = 0;
    if (!(peer->flash & peer_stratum))
        temp++;
    if (!(peer->flash & peer_unreach))
        temp++;
    if (!(peer->flash & peer_loop))
        temp++;
    if (!(peer->flash & peer_dist))
        temp++;
    if (peer->status >= CTL_PST_SEL_OUTLYER)
        temp++;
    if (peer->status != CTL_PST_SEL_BACKUP)
        temp++;
    return temp;
}

void free_peer(struct peer *p, int unlink_peer)
{
    if (unlink_peer) {
        const int hash = addr_bucket(&p->srcadr);
        if (unlink_from(&peer_hash[hash], p, &peer::adr_link))
            peer_hash_count[hash]--;
        else
            msyslog(LOG_ERR, "peer %s not in address table!", stoa(&p->srcadr));

        const int ahash = assoc_bucket(p->associd);
        if (unlink_from(&assoc_hash[ahash], p, &peer::aid_link))
            assoc_hash_count[ahash]--;
        else
            msyslog(LOG_ERR, "peer %s not in association ID table!", stoa(&p->srcadr));

        if (!unlink_from(&peer_list, p, &peer::p_link))
            msyslog(LOG_ERR, "%s not in peer list!", stoa(&p->srcadr));
    }
    std::free(p->hostname);
    std::free(p->ident);
    std::free(p->addrs);
    std::memset(static_cast<void *>(p), 0, sizeof(*p));
    p->p_link = peer_free;
    peer_free = p;
    peer_free_count++;
}

void unpeer(struct peer *peer)
{
    mprintf_event(PEVNT_DEMOBIL, peer, "assoc %u", peer->associd);
    restrict_source(&peer->srcadr, 1, 0);
    set_peerdstadr(peer, nullptr);
    peer_demobilizations++;
    peer_associations--;
    if (peer->flags & FLAG_PREEMPT)
        peer_preempt--;
    if (peer->procptr != nullptr)
        refclock_unpeer(peer);
    // The record goes back to the free list: the system peer must not
    // keep pointing at it until the next selection runs.
    if (sys_peer == peer)
        sys_peer = nullptr;
    // The Autokey state goes with the association: its values, stored
    // request and names are freed, its session keys expire, and its trail's
    // certificate may be freed once nothing else points at it.
    peer_crypto_release(peer);
    free_peer(peer, 1);
}

struct peer *peer_config(sockaddr_u *srcadr, const char *hostname, endpt *dstadr, u_char hmode,
                         u_char version, u_char minpoll, u_char maxpoll, u_int flags, u_int32 ttl,
                         keyid_t key, const char *ident)
{
    u_char cast_flags;
    switch (hmode) {
    case MODE_BROADCAST: cast_flags = is_multicast(srcadr) ? MDF_MCAST : MDF_BCAST; break;
    case MODE_CLIENT:
        if (hostname != nullptr && is_unspecified(srcadr))
            cast_flags = MDF_POOL;
        else if (is_multicast(srcadr))
            cast_flags = MDF_ACAST;
        else
            cast_flags = MDF_UCAST;
        break;
    default: cast_flags = MDF_UCAST; break;
    }

    flags |= FLAG_CONFIG;
    if (mode_clockstep)
        flags |= FLAG_IBURST;
    if (cast_flags & (MDF_ACAST | MDF_POOL))
        flags &= ~FLAG_PREEMPT;
    return newpeer(srcadr, hostname, dstadr, hmode, version, minpoll, maxpoll, flags, cast_flags,
                   ttl, key, ident);
}

void set_peerdstadr(struct peer *p, endpt *dstadr)
{
    if (p->dstadr == dstadr)
        return;
    // A broadcast client still measuring its delay talks unicast; an
    // endpoint that only hears a multicast group cannot carry that.
    if (dstadr != nullptr && (dstadr->flags & ENDPT_MCAST_GROUP) && (p->flags & FLAG_BC_VOL) &&
        p->hmode == MODE_CLIENT)
        return;

    if (p->dstadr != nullptr) {
        p->dstadr->peercnt--;
        unlink_from(&p->dstadr->peers, p, &peer::ilink);
        msyslog(LOG_INFO, "%s local addr %s -> %s", stoa(&p->srcadr), local_text(p->dstadr),
                local_text(dstadr));
    }
    p->dstadr = dstadr;
    if (dstadr != nullptr) {
        p->ilink = dstadr->peers;
        dstadr->peers = p;
        dstadr->peercnt++;
    }
}

void peer_refresh_interface(struct peer *p)
{
    endpt *niface = select_peerinterface(p, &p->srcadr, nullptr);

    if (debug > 3) {
        mprintf(
            "peer_refresh_interface: %s->%s mode %d vers %d poll %d %d flags 0x%x 0x%x ttl %u "
            "key %08x: new interface: ",
            p->dstadr ? stoa(&p->dstadr->sin) : "<null>", stoa(&p->srcadr), p->hmode, p->version,
            p->minpoll, p->maxpoll, p->flags, p->cast_flags, p->ttl, p->keyid);
        if (niface != nullptr) {
            mprintf("fd=%d, bfd=%d, name=%.16s, flags=0x%x, ifindex=%u, sin=%s", niface->fd,
                    niface->bfd, niface->name, niface->flags, niface->ifindex, stoa(&niface->sin));
            if (niface->flags & ENDPT_BROADCAST)
                mprintf(", bcast=%s", stoa(&niface->bcast));
            mprintf(", mask=%s\n", stoa(&niface->mask));
        } else {
            mprintf("<NONE>\n");
        }
    }

    endpt *piface = p->dstadr;
    set_peerdstadr(p, niface);
    if (p->dstadr != nullptr) {
        if (p->dstadr != piface && !(p->cast_flags & MDF_ACAST) && p->pmode != MODE_BROADCAST)
            peer_clear(p, "XFAC");
        enable_casting(p);
    }
}

void refresh_all_peerinterfaces(void)
{
    for (peer *p = peer_list; p; p = p->p_link)
        peer_refresh_interface(p);
}

struct peer *newpeer(sockaddr_u *srcadr, const char *hostname, endpt *dstadr, u_char hmode,
                     u_char version, u_char minpoll, u_char maxpoll, u_int flags, u_char cast_flags,
                     u_int32 ttl, keyid_t key, const char *ident)
{
    // Autokey associations need Autokey; a session key alone is no
    // error worth a log line, an explicit autokey option is.
    if (crypto_flags == 0) {
        if (key > NTP_MAXKEY)
            return nullptr;
        if (flags & FLAG_SKEY) {
            msyslog(LOG_ERR, "Autokey not configured");
            return nullptr;
        }
    }

    REQUIRE(hostname == nullptr || (cast_flags & MDF_POOL));

    if (is_duplicate(srcadr, hostname, dstadr, hmode, cast_flags)) {
        if (debug > 1)
            mprintf("newpeer(%s) found existing association\n", hostname ? hostname : stoa(srcadr));
        return nullptr;
    }

    if (peer_free == nullptr)
        getmorepeermem();
    peer *p = peer_free;
    peer_free = p->p_link;
    p->p_link = nullptr;
    peer_free_count--;
    peer_associations++;
    if (flags & FLAG_PREEMPT)
        peer_preempt++;

    p->associd = next_association_ID();
    p->srcadr = *srcadr;
    if (hostname != nullptr)
        p->hostname = estrdup(hostname);
    p->hmode = hmode;
    p->version = version;
    p->flags = flags;
    p->cast_flags = cast_flags;
    set_peerdstadr(p, select_peerinterface(p, srcadr, dstadr));

    if (debug > 2) {
        if (p->dstadr != nullptr)
            mprintf("newpeer(%s): using fd %d and our addr %s\n", stoa(srcadr), p->dstadr->fd,
                    stoa(&p->dstadr->sin));
        else
            mprintf("newpeer(%s): local interface currently not bound\n", stoa(srcadr));
    }

    p->minpoll = (minpoll == 0) ? NTP_MINDPOLL : (minpoll < NTP_MAXPOLL ? minpoll : NTP_MAXPOLL);
    p->maxpoll = (maxpoll == 0) ? NTP_MAXDPOLL : (maxpoll > NTP_MINPOLL ? maxpoll : NTP_MINPOLL);
    if (p->minpoll > p->maxpoll)
        p->minpoll = p->maxpoll;

    enable_casting(p);

    if (key > NTP_MAXKEY)
        p->flags |= FLAG_SKEY;
    p->ttl = ttl;
    p->keyid = key;
    if (ident != nullptr)
        p->ident = estrdup(ident);
    p->precision = sys_precision;
    p->hpoll = p->minpoll;

    peer_clear(p, clear_ident(p->cast_flags));
    if (mode_clockstep)
        peer_clockstep++;
    p->timereset = current_time;
    p->timereachable = current_time;
    p->timereceived = current_time;

    if (ISREFCLOCKADR(&p->srcadr)) {
        if (maxpoll == 0)
            p->maxpoll = p->minpoll;
        if (!refclock_newpeer(p)) {
            // Given back before it was ever linked: the counts it raised
            // above go back down with it, or the table would report an
            // association that does not exist.
            set_peerdstadr(p, nullptr);
            uncount_unlinked(p);
            free_peer(p, 0);
            return nullptr;
        }
    }

    link_peer(p);
    restrict_source(&p->srcadr, 0, 0);
    mprintf_event(PEVNT_MOBIL, p, "assoc %d", p->associd);
    if (debug)
        mprintf("newpeer: %s->%s mode %u vers %u poll %u %u flags 0x%x 0x%x ttl %u key %08x\n",
                local_text(p->dstadr), stoa(&p->srcadr), p->hmode, p->version, p->minpoll,
                p->maxpoll, p->flags, p->cast_flags, p->ttl, p->keyid);
    return p;
}

void peer_clr_stats(void)
{
    findpeer_calls = 0;
    assocpeer_calls = 0;
    peer_allocations = 0;
    peer_demobilizations = 0;
    peer_timereset = current_time;
}

void peer_reset(struct peer *peer)
{
    if (peer == nullptr)
        return;
    peer->timereset = current_time;
    peer->sent = 0;
    peer->received = 0;
    peer->processed = 0;
    peer->badauth = 0;
    peer->bogusorg = 0;
    peer->oldpkt = 0;
    peer->seldisptoolarge = 0;
    peer->selbroken = 0;
}

void peer_all_reset(void)
{
    for (peer *p = peer_list; p; p = p->p_link)
        peer_reset(p);
}
