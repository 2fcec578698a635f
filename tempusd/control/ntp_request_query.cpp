// The mode 7 requests that only read: associations, system variables and
// counters, restrictions, traps, the kernel discipline, reference clocks and
// local endpoints.
#include <sys/timex.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include "ntp.h"
#include "ntp_io.h"
#include "ntp_keys.h"
#include "ntp_loopfilter.h"
#include "ntp_monitor.h"
#include "ntp_peer.h"
#include "ntp_proto.h"
#include "ntp_refclock.h"
#include "ntp_control_server.h"
#include "ntp_request_internal.h"
#include "ntp_request_server.h"
#include "ntp_restrict.h"
#include "ntp_status.h"
#include "ntp_sysclock.h"
#include "ntp_syslog_limit.h"
#include "ntp_timer.h"
#include "recvbuff.h"

// ---- shared by the association records ----

sockaddr_u req_addr4(u_int32 addr)
{
    sockaddr_u a;
    // The whole union is cleared first, so octets that the IPv4 form does not set hold zeros and
    // not leftovers from the stack.
    ZERO_SOCK(&a);
    AF(&a) = AF_INET;
    SET_ADDR4(&a, addr);
    SET_PORT(&a, NTP_PORT);
    return a;
}

sockaddr_u req_addr6(const u_char *addr6)
{
    sockaddr_u a;
    // Clearing also sets the IPv6 scope to zero, since the sixteen octets copied below carry none.
    ZERO_SOCK(&a);
    AF(&a) = AF_INET6;
    std::memcpy(NSRCADR6(&a), addr6, 16);
    SET_PORT(&a, NTP_PORT);
    return a;
}

namespace {

// Gives 0 for an address of another family, which the records use to mean that there is no IPv4
// address.
u_int32 v4_of(const sockaddr_u *a) { return IS_IPV4(a) ? SRCADR(a) : 0; }

// Writes all sixteen octets in either case, so the caller's buffer needs no clearing beforehand;
// an address that is not IPv6 comes out as zeros.
void v6_of(const sockaddr_u *a, u_char *out)
{
    if (IS_IPV6(a))
        std::memcpy(out, NSRCADR6(a), 16);
    else
        std::memset(out, 0, 16);
}

}  // namespace

u_int32 peer_local_addr4(const struct peer *p)
{
    const endpt *ep = p->dstadr;
    // An association may have no endpoint yet; it is then reported with local address 0.
    if (!ep)
        return 0;
    // Until a packet has been processed the endpoint's own address is reported, even for a
    // broadcast association.
    if (p->processed == 0)
        return v4_of(&ep->sin);
    if (p->cast_flags & MDF_BCAST)
        return v4_of(&ep->bcast);
    const u_int32 own = v4_of(&ep->sin);
    // For other associations the broadcast address stands in only when the endpoint's own one is 0
    // or not IPv4.
    return own != 0 ? own : v4_of(&ep->bcast);
}

void peer_local_addr6(const struct peer *p, u_char *out)
{
    const endpt *ep = p->dstadr;
    if (!ep)
        std::memset(out, 0, 16);
    else if (p->cast_flags & MDF_BCAST)
        v6_of(&ep->bcast, out);
    else
        v6_of(&ep->sin, out);
}

// Builds the flag word that the association records share, from the association's own flags, its
// selection status and whether it is the system peer. The result has sixteen bits; callers with an
// eight-bit field pass false for with_iburst, because 0x100 would not fit.
u_int16 peer_record_flags(const struct peer *p, bool with_iburst)
{
    u_int16 f = 0;
    if (p->flags & FLAG_CONFIG)
        f |= INFO_FLAG_CONFIG;
    if (p == sys_peer)
        f |= INFO_FLAG_SYSPEER;
    if (p->flags & FLAG_BURST)
        f |= INFO_FLAG_BURST;
    if (p->flags & FLAG_REFCLOCK)
        f |= INFO_FLAG_REFCLOCK;
    if (p->flags & FLAG_PREFER)
        f |= INFO_FLAG_PREFER;
    if (p->status == CTL_PST_SEL_CANDIDATE)
        f |= INFO_FLAG_SEL_CANDIDATE;
    // The shortlist test is a comparison, not an equality, so it relies on the status codes being
    // ordered by rank: every status above the backup rank sets the bit.
    if (p->status > CTL_PST_SEL_BACKUP)
        f |= INFO_FLAG_SHORTLIST;
    if (with_iburst && (p->flags & FLAG_IBURST))
        f |= INFO_FLAG_IBURST;
    return f;
}

namespace {

template <class R>
size_t reply_size()
{
    // The size of a record on the wire depends on the client, since an IPv4-only client gets the
    // shorter form. prepare_pkt and put must agree on it, so both take it from here.
    return wire_size_for<R>(client_v6_capable != 0);
}

template <class R>
void put(const R &r, u_char *slot)
{
    encode(r, slot, reply_size<R>());
}

// Sends one record as the whole reply.
template <class R>
void reply_one(sockaddr_u *srcadr, endpt *inter, const req_in *in, const R &r)
{
    // The order matters: more_pkt counts the item that put has just written, and without that
    // count flush_pkt would treat the reply as empty and send an error.
    u_char *slot = prepare_pkt(srcadr, inter, &in->hdr, reply_size<R>());
    put(r, slot);
    more_pkt();
    flush_pkt();
}

// The association an item of requests 2 and 3 names, or none.
struct peer *named_peer(const info_peer_list &it)
{
    sockaddr_u addr;
    if (client_v6_capable && it.v6_flag)
        addr = req_addr6(it.addr6);
    else
        addr = req_addr4(it.addr);
    // The address helpers fill in port 123; the port the client named replaces it, so that an
    // association on another port can be found.
    SET_PORT(&addr, it.port);
    return findexistingpeer(&addr, nullptr, nullptr, -1, 0);
}

// Limits a value to the signed 32-bit range before it is narrowed. Where long has 64 bits,
// 3000000000 becomes 2147483647; a plain cast would make it negative.
u_int32 clamp32(long v)
{
    if (v > INT_MAX)
        return static_cast<u_int32>(INT_MAX);
    if (v < INT_MIN)
        return static_cast<u_int32>(INT_MIN);
    return static_cast<u_int32>(static_cast<int32>(v));
}

// Seconds elapsed since an earlier reading of current_time, cut to 32 bits. The counter runs from
// the daemon's start, not from a calendar date.
u_int32 since(u_long then) { return static_cast<u_int32>(current_time - then); }

}  // namespace

// ---- associations ----

void list_peers(sockaddr_u *srcadr, endpt *inter, const req_in *in)
{
    u_char *slot = prepare_pkt(srcadr, inter, &in->hdr, reply_size<info_peer_list>());
    // slot becomes null when the reply has reached its last permitted datagram, which ends the
    // walk; flush_pkt still follows to finish the reply.
    for (struct peer *pp = peer_list; pp && slot; pp = pp->p_link) {
        info_peer_list r{};
        if (IS_IPV6(&pp->srcadr)) {
            if (!client_v6_capable)
                break;  // a legacy client gets what precedes the first IPv6 association
            v6_of(&pp->srcadr, r.addr6);
            r.v6_flag = 1;
        } else {
            r.addr = SRCADR(&pp->srcadr);
        }
        r.port = SRCPORT(&pp->srcadr);
        r.hmode = pp->hmode;
        // This record reports just four of the flags. The mask is applied before the cast, so
        // bursts, reference clocks and preferred associations are not shown here.
        r.flags = static_cast<u_int8>(
            peer_record_flags(pp, false) &
            (INFO_FLAG_CONFIG | INFO_FLAG_SYSPEER | INFO_FLAG_SEL_CANDIDATE | INFO_FLAG_SHORTLIST));
        put(r, slot);
        slot = more_pkt();
    }
    flush_pkt();
}

void list_peers_sum(sockaddr_u *srcadr, endpt *inter, const req_in *in)
{
    u_char *slot = prepare_pkt(srcadr, inter, &in->hdr, reply_size<info_peer_summary>());
    for (struct peer *pp = peer_list; pp && slot; pp = pp->p_link) {
        info_peer_summary r{};
        if (IS_IPV6(&pp->srcadr)) {
            if (!client_v6_capable)
                break;
            r.v6_flag = 1;
            // For an IPv6 association without an endpoint, the local address stays at the zeros
            // that r was created with.
            if (pp->dstadr)
                v6_of(&pp->dstadr->sin, r.dstadr6);
            v6_of(&pp->srcadr, r.srcadr6);
        } else {
            r.dstadr = peer_local_addr4(pp);
            r.srcadr = SRCADR(&pp->srcadr);
        }
        r.srcport = SRCPORT(&pp->srcadr);
        r.stratum = pp->stratum;
        r.hpoll = static_cast<int8>(pp->hpoll);
        r.ppoll = static_cast<int8>(pp->ppoll);
        r.reach = pp->reach;
        r.flags = static_cast<u_int8>(peer_record_flags(pp, false));
        r.hmode = pp->hmode;
        r.delay = req_sfp(pp->delay);
        r.offset = req_lfp(pp->offset);
        // The root is taken because disp is held squared, while the record wants seconds. A NaN,
        // as the root of a negative value would be, becomes 0 in req_ufp.
        r.dispersion = req_ufp(std::sqrt(pp->disp));
        put(r, slot);
        slot = more_pkt();
    }
    flush_pkt();
}

namespace {

// Builds the full record of one association for peer_info. Everything is taken from the
// association as it stands; fields that are not assigned keep the zeros from the initializer.
info_peer peer_record(const struct peer *pp)
{
    info_peer r{};
    if (IS_IPV6(&pp->srcadr)) {
        r.v6_flag = 1;
        peer_local_addr6(pp, r.dstadr6);
        v6_of(&pp->srcadr, r.srcadr6);
    } else {
        r.dstadr = peer_local_addr4(pp);
        r.srcadr = SRCADR(&pp->srcadr);
    }
    r.srcport = SRCPORT(&pp->srcadr);
    r.flags = static_cast<u_int8>(peer_record_flags(pp, false));
    r.leap = pp->leap;
    r.hmode = pp->hmode;
    r.pmode = pp->pmode;
    r.stratum = pp->stratum;
    r.ppoll = pp->ppoll;
    r.hpoll = pp->hpoll;
    r.precision = pp->precision;
    r.version = pp->version;
    r.reach = pp->reach;
    r.unreach = static_cast<u_int8>(pp->unreach);
    r.flash = static_cast<u_int8>(pp->flash);
    r.ttl = static_cast<u_int8>(pp->ttl);
    // The test bits go out twice: flash above keeps only the low eight, and this field carries
    // sixteen for clients that know it.
    r.flash2 = static_cast<u_int16>(pp->flash);
    r.associd = pp->associd;
    r.keyid = pp->keyid;
    r.pkeyid = pp->pkeyid;
    // The identifier is held in network order. ntohl makes its first octet the most significant,
    // so a text identifier keeps its characters in reading order within the number.
    r.refid = ntohl(pp->refid);
    r.rootdelay = req_sfp(pp->rootdelay);
    r.rootdispersion = req_ufp(pp->rootdisp);
    r.reftime = pp->reftime;
    r.org = pp->aorg;
    r.rec = pp->rec;
    r.xmt = pp->xmt;
    // Newest sample first: the slot before the next one, going back.
    int j = pp->filter_nextpt - 1;
    for (int i = 0; i < NTP_SHIFT; i++, j--) {
        // The filter is a ring. With filter_nextpt 3 the slots are read as 2, 1, 0, 7, 6, 5, 4, 3;
        // with 0 the walk starts at -1 and wraps to 7 at once.
        if (j < 0)
            j = NTP_SHIFT - 1;
        r.filtdelay[i] = req_sfp(pp->filter_delay[j]);
        r.filtoffset[i] = req_lfp(pp->filter_offset[j]);
        // Ring positions are turned into columns of the reordered arrays above. With filter_nextpt
        // 3, entry 2 gives 3 + 7 - 2 = 8, which wraps to 0, the newest sample; entry 7 gives
        // column 3.
        r.order[i] = filter_order_column(pp->filter_nextpt, pp->filter_order[i]);
    }
    r.delay = req_sfp(pp->delay);
    r.dispersion = req_ufp(std::sqrt(pp->disp));
    r.offset = req_lfp(pp->offset);
    r.selectdisp = req_ufp(std::sqrt(pp->jitter));
    r.estbdelay = req_sfp(pp->delay);
    return r;
}

// Builds the counters record for peer_stats. Its flags field is sixteen bits wide, so it is the
// one association record here that can report iburst.
info_peer_stats peer_stats_record(const struct peer *pp)
{
    info_peer_stats r{};
    if (IS_IPV6(&pp->srcadr)) {
        r.v6_flag = 1;
        peer_local_addr6(pp, r.dstadr6);
        v6_of(&pp->srcadr, r.srcadr6);
    } else {
        r.dstadr = peer_local_addr4(pp);
        r.srcadr = SRCADR(&pp->srcadr);
    }
    r.srcport = SRCPORT(&pp->srcadr);
    r.flags = peer_record_flags(pp, true);
    r.timereceived = since(pp->timereceived);
    // For a poll that is already overdue the difference is negative and wraps: ten seconds late is
    // sent as 4294967286, which a client reading it as signed sees as -10.
    r.timetosend = static_cast<u_int32>(pp->nextdate - current_time);
    r.timereachable = since(pp->timereachable);
    r.sent = static_cast<u_int32>(pp->sent);
    r.processed = static_cast<u_int32>(pp->processed);
    r.badauth = static_cast<u_int32>(pp->badauth);
    r.bogusorg = static_cast<u_int32>(pp->bogusorg);
    r.oldpkt = static_cast<u_int32>(pp->oldpkt);
    r.seldisp = static_cast<u_int32>(pp->seldisptoolarge);
    r.selbroken = static_cast<u_int32>(pp->selbroken);
    r.candidate = pp->status;
    return r;
}

// Requests 2 and 3: one record per named association found.
template <class R, R (*make)(const struct peer *)>
void named_peers(sockaddr_u *srcadr, endpt *inter, const req_in *in)
{
    // The item size must match exactly; unlike the requests that change associations, a shorter
    // item is not accepted and padded with zeros.
    if (in->itemsize != static_cast<int>(wire_size<info_peer_list>())) {
        req_ack(srcadr, inter, &in->hdr, INFO_ERR_FMT);
        return;
    }
    u_char *slot = prepare_pkt(srcadr, inter, &in->hdr, reply_size<R>());
    for (int i = 0; i < in->nitems && slot; i++) {
        const struct peer *pp = named_peer(in->item<info_peer_list>(i));
        // An address without an association is left out and the rest are still answered. If none
        // is found, no item is counted and flush_pkt sends the error reply.
        if (!pp)
            continue;
        put(make(pp), slot);
        slot = more_pkt();
    }
    flush_pkt();
}

}  // namespace

void peer_info(sockaddr_u *srcadr, endpt *inter, const req_in *in)
{
    // The record type and the function that builds it are template arguments, so the reply size
    // and the record written always belong together.
    named_peers<info_peer, peer_record>(srcadr, inter, in);
}

void peer_stats(sockaddr_u *srcadr, endpt *inter, const req_in *in)
{
    named_peers<info_peer_stats, peer_stats_record>(srcadr, inter, in);
}

// ---- system ----

void sys_info(sockaddr_u *srcadr, endpt *inter, const req_in *in)
{
    info_sys r{};
    // While no system peer is selected, the peer address and mode stay zero and the remaining
    // system variables are still reported.
    if (sys_peer) {
        if (IS_IPV4(&sys_peer->srcadr)) {
            r.peer = SRCADR(&sys_peer->srcadr);
        } else if (client_v6_capable) {
            // An IPv4-only client gets address 0 for an IPv6 system peer, but still learns the
            // peer's mode.
            v6_of(&sys_peer->srcadr, r.peer6);
            r.v6_flag = 1;
        }
        r.peer_mode = sys_peer->hmode;
    }
    r.leap = sys_leap;
    r.stratum = sys_stratum;
    r.precision = sys_precision;
    r.rootdelay = req_sfp(sys_rootdelay);
    r.rootdispersion = req_ufp(sys_rootdisp);
    r.refid = ntohl(sys_refid);
    r.reftime = sys_reftime;
    r.poll = sys_poll;
    if (sys_bclient)
        r.flags |= INFO_FLAG_BCLIENT;
    if (sys_authenticate)
        r.flags |= INFO_FLAG_AUTHENTICATE;
    if (ntp_enable)
        r.flags |= INFO_FLAG_NTP;
    if (kern_enable)
        r.flags |= INFO_FLAG_KERNEL;
    if (cal_enable)
        r.flags |= INFO_FLAG_CAL;
    if (pps_enable)
        r.flags |= INFO_FLAG_PPS_SYNC;
    if (mon_enabled != MON_OFF)
        r.flags |= INFO_FLAG_MONITOR;
    if (stats_control)
        r.flags |= INFO_FLAG_FILEGEN;
    r.bdelay = req_sfp(sys_bdelay);
    r.frequency = req_sfp(sys_jitter);
    r.authdelay.l_ui = 0;
    // Only the fraction of the authentication delay is sent; the whole seconds are set to zero
    // above.
    r.authdelay.l_uf = sys_authdelay.l_uf;
    // The factor turns a frequency ratio into parts per million: a stability of 0.0000005 becomes
    // 0.5, which is 32768 in unsigned 16.16.
    r.stability = req_ufp(clock_stability * 1e6);
    reply_one(srcadr, inter, in, r);
}

void sys_stats(sockaddr_u *srcadr, endpt *inter, const req_in *in)
{
    info_sys_stats r{};
    r.timeup = static_cast<u_int32>(current_time);
    // timeup counts from the daemon's start and timereset from the last clearing of these
    // counters, so rates must be worked out with the latter.
    r.timereset = since(sys_stattime);
    r.denied = static_cast<u_int32>(sys_restricted);
    r.oldversionpkt = static_cast<u_int32>(sys_oldversion);
    r.newversionpkt = static_cast<u_int32>(sys_newversion);
    r.unknownversion = static_cast<u_int32>(sys_declined);
    r.badlength = static_cast<u_int32>(sys_badlength);
    r.processed = static_cast<u_int32>(sys_processed);
    r.badauth = static_cast<u_int32>(sys_badauth);
    r.received = static_cast<u_int32>(sys_received);
    r.limitrejected = static_cast<u_int32>(sys_limitrejected);
    reply_one(srcadr, inter, in, r);
}

void io_stats(sockaddr_u *srcadr, endpt *inter, const req_in *in)
{
    info_io_stats r{};
    r.timereset = since(io_timereset);
    // These buffer figures have sixteen-bit fields and are cut, not limited: 65536 would be
    // reported as 0.
    r.totalrecvbufs = static_cast<u_int16>(total_recvbuffs());
    r.freerecvbufs = static_cast<u_int16>(free_recvbuffs());
    r.fullrecvbufs = static_cast<u_int16>(full_recvbuffs());
    r.lowwater = static_cast<u_int16>(lowater_additions());
    r.dropped = static_cast<u_int32>(packets_dropped);
    r.ignored = static_cast<u_int32>(packets_ignored);
    r.received = static_cast<u_int32>(packets_received);
    r.sent = static_cast<u_int32>(packets_sent);
    r.notsent = static_cast<u_int32>(packets_notsent);
    r.interrupts = static_cast<u_int32>(handler_calls);
    r.int_received = static_cast<u_int32>(handler_pkts);
    reply_one(srcadr, inter, in, r);
}

void mem_stats(sockaddr_u *srcadr, endpt *inter, const req_in *in)
{
    info_mem_stats r{};
    r.timereset = since(peer_timereset);
    r.totalpeermem = static_cast<u_int16>(total_peer_structs);
    r.freepeermem = static_cast<u_int16>(peer_free_count);
    r.findpeer_calls = static_cast<u_int32>(findpeer_calls);
    r.allocations = static_cast<u_int32>(peer_allocations);
    r.demobilizations = static_cast<u_int32>(peer_demobilizations);
    for (int i = 0; i < REQ_HASH_SIZE; i++) {
        // A bucket count is limited to one octet instead of wrapping, so 300 associations in a
        // bucket show as 255, not 44.
        const int n = peer_hash_count[i];
        r.hashcount[i] = static_cast<u_int8>(n > 255 ? 255 : (n < 0 ? 0 : n));
    }
    reply_one(srcadr, inter, in, r);
}

void loop_info(sockaddr_u *srcadr, endpt *inter, const req_in *in)
{
    info_loop r{};
    r.last_offset = req_lfp(last_offset);
    // The frequency correction is sent in parts per million, as the stability is in sys_info, but
    // in the wider l_fp form that keeps more of the fraction.
    r.drift_comp = req_lfp(drift_comp * 1e6);
    r.compliance = static_cast<u_int32>(tc_counter);
    r.watchdog_timer = since(sys_epoch);
    reply_one(srcadr, inter, in, r);
}

void timer_stats(sockaddr_u *srcadr, endpt *inter, const req_in *in)
{
    info_timer_stats r{};
    r.timereset = since(timer_timereset);
    r.alarms = r.timereset;
    r.overflows = static_cast<u_int32>(alarm_overflow);
    r.xmtcalls = static_cast<u_int32>(timer_xmtcalls);
    reply_one(srcadr, inter, in, r);
}

// ---- restrictions ----

void list_restrict(sockaddr_u *srcadr, endpt *inter, const req_in *in)
{
    u_char *slot = prepare_pkt(srcadr, inter, &in->hdr, reply_size<info_restrict>());
    // Each list is reported from its last entry (the default) to its first.
    std::vector<const restrict_u *> entries;
    // The list is linked in one direction only, so its entries are gathered first and then read
    // backwards. The pointers are used only within this call, while the list stays unchanged.
    for (const restrict_u *r = restrictlist4; r; r = r->link)
        entries.push_back(r);
    for (auto it = entries.rbegin(); it != entries.rend() && slot; ++it) {
        info_restrict rec{};
        // Address and mask are copied as the list holds them, without a byte swap; the IPv6
        // entries below are copied as sixteen octets each.
        rec.addr = (*it)->u.v4.addr;
        rec.mask = (*it)->u.v4.mask;
        rec.count = (*it)->count;
        rec.flags = (*it)->flags;
        rec.mflags = (*it)->mflags;
        put(rec, slot);
        slot = more_pkt();
    }
    if (client_v6_capable) {
        entries.clear();
        for (const restrict_u *r = restrictlist6; r; r = r->link)
            entries.push_back(r);
        // slot is carried over from the IPv4 part: if the reply was cut there, this loop sends
        // nothing more.
        for (auto it = entries.rbegin(); it != entries.rend() && slot; ++it) {
            info_restrict rec{};
            std::memcpy(rec.addr6, &(*it)->u.v6.addr, 16);
            std::memcpy(rec.mask6, &(*it)->u.v6.mask, 16);
            rec.v6_flag = 1;
            rec.count = (*it)->count;
            rec.flags = (*it)->flags;
            rec.mflags = (*it)->mflags;
            put(rec, slot);
            slot = more_pkt();
        }
    }
    flush_pkt();
}

// The recently-seen list is served by mode 6 only.
void mon_getlist(sockaddr_u *srcadr, endpt *inter, const req_in *in)
{
    req_ack(srcadr, inter, &in->hdr, INFO_ERR_NODATA);
}

// ---- keys, traps, mode 6 counters ----

void get_auth_info(sockaddr_u *srcadr, endpt *inter, const req_in *in)
{
    info_auth r{};
    r.timereset = since(auth_timereset);
    r.numkeys = static_cast<u_int32>(authnumkeys);
    r.numfreekeys = static_cast<u_int32>(authnumfreekeys);
    r.keylookups = static_cast<u_int32>(authkeylookups);
    r.keynotfound = static_cast<u_int32>(authkeynotfound);
    r.encryptions = static_cast<u_int32>(authencryptions);
    r.decryptions = static_cast<u_int32>(authdecryptions);
    r.expired = static_cast<u_int32>(authkeyexpired);
    r.keyuncached = static_cast<u_int32>(authkeyuncached);
    reply_one(srcadr, inter, in, r);
}

void req_get_traps(sockaddr_u *srcadr, endpt *inter, const req_in *in)
{
    // Answers at once when no trap is set, so the table is scanned only if at least one row is in
    // use.
    if (num_ctl_traps == 0) {
        req_ack(srcadr, inter, &in->hdr, INFO_ERR_NODATA);
        return;
    }
    u_char *slot = prepare_pkt(srcadr, inter, &in->hdr, reply_size<info_trap>());
    for (int i = 0; i < CTL_MAXTRAPS && slot; i++) {
        const ctl_trap &tr = ctl_traps[i];
        // Rows are reused in place, so used and free ones are mixed; the scan has to pass over the
        // free rows and cannot stop at the first.
        if (!(tr.tr_flags & TRAP_INUSE))
            continue;
        info_trap r{};
        if (IS_IPV4(&tr.tr_addr)) {
            // A trap tied to any_interface is reported with local address 0, the same value that
            // do_setclr_trap takes to mean that no address was given.
            r.local_address = (tr.tr_localaddr == any_interface || !tr.tr_localaddr)
                                  ? 0
                                  : v4_of(&tr.tr_localaddr->sin);
            r.trap_address = SRCADR(&tr.tr_addr);
        } else {
            // An IPv4-only client cannot be shown this trap. If all the traps are IPv6 ones, no
            // item is counted and the client gets the error reply.
            if (!client_v6_capable)
                continue;
            if (tr.tr_localaddr)
                v6_of(&tr.tr_localaddr->sin, r.local_address6);
            v6_of(&tr.tr_addr, r.trap_address6);
            r.v6_flag = 1;
        }
        r.trap_port = SRCPORT(&tr.tr_addr);
        r.sequence = tr.tr_sequence;
        // The table holds times as readings of current_time; the reply gives them as ages in
        // seconds, which a client can use without knowing when the daemon started.
        r.settime = since(tr.tr_settime);
        r.origtime = since(tr.tr_origtime);
        r.resets = static_cast<u_int32>(tr.tr_resets);
        r.flags = tr.tr_flags;
        put(r, slot);
        slot = more_pkt();
    }
    flush_pkt();
}

void get_ctl_stats(sockaddr_u *srcadr, endpt *inter, const req_in *in)
{
    info_control r{};
    // The time base goes with the counters below it, which count from the last ctl_clr_stats.
    r.ctltimereset = since(ctltimereset);
    r.numctlreq = static_cast<u_int32>(numctlreq);
    r.numctlbadpkts = static_cast<u_int32>(numctlbadpkts);
    r.numctlresponses = static_cast<u_int32>(numctlresponses);
    r.numctlfrags = static_cast<u_int32>(numctlfrags);
    r.numctlerrors = static_cast<u_int32>(numctlerrors);
    r.numctltooshort = static_cast<u_int32>(numctltooshort);
    r.numctlinputresp = static_cast<u_int32>(numctlinputresp);
    r.numctlinputfrag = static_cast<u_int32>(numctlinputfrag);
    r.numctlinputerr = static_cast<u_int32>(numctlinputerr);
    r.numctlbadoffset = static_cast<u_int32>(numctlbadoffset);
    r.numctlbadversion = static_cast<u_int32>(numctlbadversion);
    r.numctldatatooshort = static_cast<u_int32>(numctldatatooshort);
    r.numctlbadop = static_cast<u_int32>(numctlbadop);
    r.numasyncmsgs = static_cast<u_int32>(numasyncmsgs);
    reply_one(srcadr, inter, in, r);
}

// ---- kernel discipline ----

namespace {

info_kernel kernel_record(const struct timex &tx)
{
    info_kernel r{};
    // The record is in microseconds; a kernel in nanosecond mode reports
    // offset and jitter in nanoseconds.
    const long scale = (tx.status & STA_NANO) ? 1000 : 1;
    // In nanosecond mode an offset of 1500000 is divided by 1000 and sent as 1500 microseconds;
    // otherwise scale is 1. The division drops any part below a microsecond, and what remains is
    // limited to 32 bits.
    r.offset = static_cast<int32>(clamp32(tx.offset / scale));
    r.freq = static_cast<int32>(clamp32(tx.freq));
    r.maxerror = static_cast<int32>(clamp32(tx.maxerror));
    r.esterror = static_cast<int32>(clamp32(tx.esterror));
    r.status = static_cast<u_int16>(tx.status);
    r.shift = static_cast<u_int16>(tx.shift);
    r.constant = static_cast<int32>(clamp32(tx.constant));
    r.precision = static_cast<int32>(clamp32(tx.precision));
    r.tolerance = static_cast<int32>(clamp32(tx.tolerance));
    r.ppsfreq = static_cast<int32>(clamp32(tx.ppsfreq));
    r.jitter = static_cast<int32>(clamp32(tx.jitter / scale));
    r.stabil = static_cast<int32>(clamp32(tx.stabil));
    r.jitcnt = static_cast<int32>(clamp32(tx.jitcnt));
    r.calcnt = static_cast<int32>(clamp32(tx.calcnt));
    r.errcnt = static_cast<int32>(clamp32(tx.errcnt));
    r.stbcnt = static_cast<int32>(clamp32(tx.stbcnt));
    return r;
}

}  // namespace

void get_kernel_info(sockaddr_u *srcadr, endpt *inter, const req_in *in)
{
    // It is static so that the limiter remembers earlier failures across requests; a client that
    // keeps asking cannot fill the log with the same message.
    static msyslog_limit failed = MSYSLOG_LIMIT("get_kernel_info: ntp_adjtime() failed");
    // Without kernel control of the clock there are no values worth reporting, so the client gets
    // INFO_ERR_NODATA and the kernel is not asked.
    if (!pll_control) {
        req_ack(srcadr, inter, &in->hdr, INFO_ERR_NODATA);
        return;
    }
    struct timex tx;
    // A zero modes field makes the call a pure read, so this clearing is what keeps the request
    // from changing the kernel clock.
    std::memset(&tx, 0, sizeof tx);
    if (sysclock_ntp_adjtime(&tx) < 0) {
        msyslog_limited(&failed, LOG_ERR, "get_kernel_info: ntp_adjtime() failed: %m");
        // Whatever a failed call left behind is wiped, and the client gets a record of zeros, not
        // an error.
        std::memset(&tx, 0, sizeof tx);
    }
    reply_one(srcadr, inter, in, kernel_record(tx));
}

// ---- reference clocks ----

namespace {

// The clock association an item names, or none (the reply is then error 4).
bool clock_item_addr(const req_in *in, int i, sockaddr_u *addr)
{
    *addr = req_addr4(in->item<clock_item>(i).clockadr);
    // The range test comes first, so an ordinary host address is turned away without a search. The
    // address is written to addr even when the answer is false.
    return ISREFCLOCKADR(addr) && findexistingpeer(addr, nullptr, nullptr, -1, 0) != nullptr;
}

}  // namespace

void get_clock_info(sockaddr_u *srcadr, endpt *inter, const req_in *in)
{
    u_char *slot = prepare_pkt(srcadr, inter, &in->hdr, reply_size<info_clock>());
    for (int i = 0; i < in->nitems && slot; i++) {
        sockaddr_u addr;
        // An item that names no clock is not passed over, as peer_info does with unknown
        // associations; it ends the request with an error.
        if (!clock_item_addr(in, i, &addr)) {
            req_ack(srcadr, inter, &in->hdr, INFO_ERR_NODATA);
            return;
        }
        struct refclockstat cs;
        std::memset(&cs, 0, sizeof cs);
        // The null second argument means that nothing is to be set; the call only fills cs with
        // the clock's present state.
        refclock_control(&addr, nullptr, &cs);
        info_clock r{};
        r.clockadr = SRCADR(&addr);
        r.type = cs.type;
        r.flags = cs.flags;
        r.lastevent = cs.lastevent;
        r.currentstatus = cs.currentstatus;
        r.polls = cs.polls;
        r.noresponse = cs.noresponse;
        r.badformat = cs.badformat;
        r.baddata = cs.baddata;
        r.timestarted = cs.timereset;
        r.fudgetime1 = req_lfp(cs.fudgetime1);
        r.fudgetime2 = req_lfp(cs.fudgetime2);
        r.fudgeval1 = cs.fudgeval1;
        // The id is held as its characters in order; the record carries
        // it as the peer record does, the first character first.
        r.fudgeval2 = ntohl(cs.fudgeval2);
        // The driver's list of name and value rows has no place in this record. It is handed over
        // with cs, so it must be released for each item or it would leak.
        free_varlist(cs.kv_list);
        put(r, slot);
        slot = more_pkt();
    }
    flush_pkt();
}

void get_clkbug_info(sockaddr_u *srcadr, endpt *inter, const req_in *in)
{
    u_char *slot = prepare_pkt(srcadr, inter, &in->hdr, reply_size<info_clkbug>());
    for (int i = 0; i < in->nitems && slot; i++) {
        sockaddr_u addr;
        if (!clock_item_addr(in, i, &addr)) {
            req_ack(srcadr, inter, &in->hdr, INFO_ERR_NODATA);
            return;
        }
        struct refclockbug bug;
        std::memset(&bug, 0, sizeof bug);
        refclock_buginfo(&addr, &bug);
        // A clock that returns neither values nor times has nothing to report, and the request
        // ends with INFO_ERR_NODATA.
        if (bug.nvalues == 0 && bug.ntimes == 0) {
            req_ack(srcadr, inter, &in->hdr, INFO_ERR_NODATA);
            return;
        }
        info_clkbug r{};
        r.clockadr = SRCADR(&addr);
        // The counts come from the clock's driver and are limited to the size of the arrays,
        // because they bound the copy loops below.
        const int nv = bug.nvalues > NTP_MAXCLKBUGVALUES ? NTP_MAXCLKBUGVALUES : bug.nvalues;
        const int nt = bug.ntimes > NTP_MAXCLKBUGTIMES ? NTP_MAXCLKBUGTIMES : bug.ntimes;
        r.nvalues = static_cast<u_int8>(nv);
        r.ntimes = static_cast<u_int8>(nt);
        // Keeps one sign bit for each value sent: with nv 3 the mask is (1 << 3) - 1 = 7, and with
        // nv 0 it is 0, so bits for values that were cut off do not go out.
        r.svalues = static_cast<u_int16>(bug.svalues & ((1u << nv) - 1u));
        r.stimes = bug.stimes;
        for (int k = 0; k < nv; k++)
            r.values[k] = bug.values[k];
        for (int k = 0; k < nt; k++)
            r.times[k] = bug.times[k];
        put(r, slot);
        slot = more_pkt();
    }
    flush_pkt();
}

// ---- local endpoints ----

void fill_info_if_stats(void *data, interface_info_t *info)
{
    u_char **slot = static_cast<u_char **>(data);
    // Once the reply has been cut the slot is null. The walk goes on regardless, so the remaining
    // calls must return without writing.
    if (!*slot)
        return;
    const endpt *ep = info->ep;
    const bool v6 = ep->family == AF_INET6;
    if (v6 && !client_v6_capable)
        return;  // the slot is reused for the next endpoint
    info_if_stats r{};
    if (v6) {
        v6_of(&ep->sin, r.unaddr);
        v6_of(&ep->bcast, r.unbcast);
        v6_of(&ep->mask, r.unmask);
        r.v6_flag = 1;
    } else {
        // IPv4 addresses fill the first four of the field's sixteen octets in network order. Each
        // family is tested, as an endpoint may lack a broadcast address or mask, and the field
        // then stays zero.
        if (IS_IPV4(&ep->sin))
            std::memcpy(r.unaddr, &ep->sin.sa4.sin_addr, 4);
        if (IS_IPV4(&ep->bcast))
            std::memcpy(r.unbcast, &ep->bcast.sa4.sin_addr, 4);
        if (IS_IPV4(&ep->mask))
            std::memcpy(r.unmask, &ep->mask.sa4.sin_addr, 4);
    }
    // NUL-terminated, cut to 31 characters.
    std::memcpy(r.name, ep->name, strnlen(ep->name, IF_STATS_NAME_SIZE - 1));
    r.flags = static_cast<int32>(ep->flags);
    r.last_ttl = ep->last_ttl;
    r.num_mcast = ep->num_mcast;
    r.received = static_cast<int32>(ep->received);
    r.sent = static_cast<int32>(ep->sent);
    r.notsent = static_cast<int32>(ep->notsent);
    r.uptime = static_cast<int32>(current_time - ep->starttime);
    r.scopeid = ep->ifindex;
    r.ifindex = ep->ifindex;
    r.ifnum = ep->ifnum;
    r.peercnt = ep->peercnt;
    r.family = ep->family;
    // The comparison reduces the setting to 0 or 1 before it is narrowed; a plain cast would turn
    // a value such as 256 into 0.
    r.ignore_packets = static_cast<u_int8>(ep->ignore_packets != 0);
    r.action = info->action;
    put(r, *slot);
    *slot = more_pkt();
}

void get_if_stats(sockaddr_u *srcadr, endpt *inter, const req_in *in)
{
    u_char *slot = prepare_pkt(srcadr, inter, &in->hdr, reply_size<info_if_stats>());
    // The walk calls fill_info_if_stats once per endpoint and passes the address of slot, so that
    // each call leaves the next free position behind for the one after it.
    interface_enumerate(fill_info_if_stats, &slot);
    flush_pkt();
}
