// The mode 7 requests that change the running daemon. The dispatcher calls
// them only for a source that may modify and a request carrying a MAC of
// the request key that verifies. Every handler checks its items before it
// changes anything; the association and restriction handlers check all
// items first, so that a bad one leaves the daemon as it was.
#include <cstring>

#include "ntp.h"
#include "ntp_io.h"
#include "ntp_keys.h"
#include "ntp_peer.h"
#include "ntp_proto.h"
#include "ntp_proto_codes.h"
#include "ntp_refclock.h"
#include "ntp_control_server.h"
#include "ntp_request_internal.h"
#include "ntp_request_server.h"
#include "ntp_restrict.h"
#include "ntp_timer.h"
#include "ntp_util.h"

// The handlers here turn the items of a mode 7 request into calls on the daemon's association,
// protocol, restriction, key, trap, clock and interface modules. They answer with a bare code
// through req_ack; only the interface reload returns records. System flags, restrictions, trusted
// keys, key numbers and traps each have thin entry points that pass an operation or a target to
// one shared routine. Removing or resetting associations and changing restrictions walk the items
// twice, first to check and then to act, so a new check belongs in the first loop. Except for
// traps, the choice between IPv4 and IPv6 item forms rests on client_v6_capable, which must match
// the requesting client while a handler runs.
void reset_auth_stats(void)
{
    authkeylookups = 0;
    authkeynotfound = 0;
    authencryptions = 0;
    authdecryptions = 0;
    authkeyuncached = 0;
    // The counters restart together with their time base; get_auth_info reports the seconds since
    // this moment beside them, so a rate worked out from both stays meaningful.
    auth_timereset = current_time;
}

// Pairs each flag bit with the function that clears its group. reset_stats walks the rows until a
// zero flag, so the end row must stay last and a real row must never have flag 0.
const reset_entry reset_entries[] = {
    {RESET_FLAG_ALLPEERS, peer_all_reset}, {RESET_FLAG_IO, io_clr_stats},
    {RESET_FLAG_SYS, proto_clr_stats},     {RESET_FLAG_MEM, peer_clr_stats},
    {RESET_FLAG_TIMER, timer_clr_stats},   {RESET_FLAG_AUTH, reset_auth_stats},
    {RESET_FLAG_CTL, ctl_clr_stats},       {0, nullptr},
};

namespace {

// The address an item with IPv6 variants names (port 123).
sockaddr_u item_addr(u_int32 addr, u_int32 v6_flag, const u_char *addr6)
{
    // The condition groups as (client_v6_capable && v6_flag), so the flag of an item from an
    // IPv4-only client is ignored and its IPv4 field is used.
    return client_v6_capable && v6_flag ? req_addr6(addr6) : req_addr4(addr);
}

// 127.0.0.0/8 other than 127.0.0.1 and the reference clocks' 127.127/16.
bool bad_loopback(const sockaddr_u *a)
{
    if (!IS_IPV4(a))
        return false;
    const u_int32 v = SRCADR(a);
    return (v & 0xff000000u) == 0x7f000000u && v != 0x7f000001u && (v & 0xffff0000u) != 0x7f7f0000u;
}

// What peer_config can be given safely: the mode indexes a 7 x 7 table
// and the polls are shift counts.
bool conf_peer_sane(const conf_peer &cp)
{
    // Only these three modes can be configured; the other association modes are refused even
    // though they are valid numbers in a packet.
    if (cp.hmode != MODE_ACTIVE && cp.hmode != MODE_CLIENT && cp.hmode != MODE_BROADCAST)
        return false;
    if (cp.version < NTP_OLDVERSION || cp.version > NTP_VERSION)
        return false;
    // The chain bounds both polls at once: since minpoll is at most maxpoll, the two outer
    // comparisons are enough to keep each inside the allowed range.
    return NTP_MINPOLL <= cp.minpoll && cp.minpoll <= cp.maxpoll && cp.maxpoll <= NTP_MAXPOLL;
}

// Translates the request's flag bits one by one into the daemon's own, because the two sets are
// numbered separately. A bit without a test here is dropped, not passed on to peer_config.
u_int conf_flags(u_int8 f)
{
    u_int fl = 0;
    if (f & CONF_FLAG_PREFER)
        fl |= FLAG_PREFER;
    if (f & CONF_FLAG_BURST)
        fl |= FLAG_BURST;
    if (f & CONF_FLAG_IBURST)
        fl |= FLAG_IBURST;
    if (f & CONF_FLAG_SKEY)
        fl |= FLAG_SKEY;
    return fl;
}

// The configured association with that address (any mode), or none.
struct peer *configured_peer(sockaddr_u *addr)
{
    struct peer *p = findexistingpeer(addr, nullptr, nullptr, -1, 0);
    // Several associations can share an address, and one that was not configured may be found
    // first. Passing p back resumes the search after it, until a configured one turns up or the
    // search ends with none.
    while (p && !(p->flags & FLAG_CONFIG))
        p = findexistingpeer(addr, nullptr, p, -1, 0);
    return p;
}

// Both passes of do_unconf and reset_peer decode their items here, so the address that was checked
// is also the one acted on.
sockaddr_u unpeer_addr(const req_in *in, int i)
{
    const conf_unpeer cu = in->item<conf_unpeer>(i);
    return item_addr(cu.peeraddr, cu.v6_flag, cu.peeraddr6);
}

}  // namespace

// ---- associations ----

void do_conf(sockaddr_u *srcadr, endpt *inter, const req_in *in)
{
    // Only an item larger than the record is refused. A shorter one, as an older client sends, is
    // accepted, and its absent fields decode as zeros.
    if (in->itemsize > static_cast<int>(wire_size<conf_peer>())) {
        req_ack(srcadr, inter, &in->hdr, INFO_ERR_FMT);
        return;
    }
    for (int i = 0; i < in->nitems; i++) {
        const conf_peer cp = in->item<conf_peer>(i);
        sockaddr_u addr = item_addr(cp.peeraddr, cp.v6_flag, cp.peeraddr6);
        if (bad_loopback(&addr) || !conf_peer_sane(cp)) {
            req_ack(srcadr, inter, &in->hdr, INFO_ERR_FMT);
            return;
        }
        REQ_DPRINTF(1, "do_conf: peer %s\n", stoa(&addr));
        if (!peer_config(&addr, nullptr, nullptr, cp.hmode, cp.version, cp.minpoll, cp.maxpoll,
                         conf_flags(cp.flags), cp.ttl, cp.keyid, nullptr)) {
            req_ack(srcadr, inter, &in->hdr, INFO_ERR_NODATA);
            return;
        }
    }
    req_ack(srcadr, inter, &in->hdr, INFO_OKAY);
}

void do_unconf(sockaddr_u *srcadr, endpt *inter, const req_in *in)
{
    if (in->itemsize > static_cast<int>(wire_size<conf_unpeer>())) {
        req_ack(srcadr, inter, &in->hdr, INFO_ERR_FMT);
        return;
    }
    // This pass only looks: one address without a configured association ends the request before
    // anything has been removed.
    for (int i = 0; i < in->nitems; i++) {
        sockaddr_u addr = unpeer_addr(in, i);
        REQ_DPRINTF(1, "searching for %s\n", stoa(&addr));
        if (!configured_peer(&addr)) {
            req_ack(srcadr, inter, &in->hdr, INFO_ERR_NODATA);
            return;
        }
    }
    for (int i = 0; i < in->nitems; i++) {
        sockaddr_u addr = unpeer_addr(in, i);
        // The lookup is repeated instead of keeping pointers from the first pass, because unpeer
        // may already have removed the association for an earlier item with the same address.
        struct peer *p = configured_peer(&addr);
        if (!p)
            continue;  // named twice: already gone
        // The association's state is cleared while it still exists; p must not be used after
        // unpeer.
        peer_clear(p, "GONE");
        unpeer(p);
    }
    req_ack(srcadr, inter, &in->hdr, INFO_OKAY);
}

void reset_peer(sockaddr_u *srcadr, endpt *inter, const req_in *in)
{
    if (in->itemsize > static_cast<int>(wire_size<conf_unpeer>())) {
        req_ack(srcadr, inter, &in->hdr, INFO_ERR_FMT);
        return;
    }
    for (int i = 0; i < in->nitems; i++) {
        sockaddr_u addr = unpeer_addr(in, i);
        // Any association with the address will do here, configured or not, in contrast to
        // do_unconf.
        if (!findexistingpeer(&addr, nullptr, nullptr, -1, 0)) {
            req_ack(srcadr, inter, &in->hdr, INFO_ERR_NODATA);
            return;
        }
    }
    for (int i = 0; i < in->nitems; i++) {
        sockaddr_u addr = unpeer_addr(in, i);
        // Resets every association with the address, not just the first. The next search starts
        // from p, so this loop relies on peer_reset leaving p in place.
        for (struct peer *p = findexistingpeer(&addr, nullptr, nullptr, -1, 0); p;
             p = findexistingpeer(&addr, nullptr, p, -1, 0))
            peer_reset(p);
    }
    req_ack(srcadr, inter, &in->hdr, INFO_OKAY);
}

// ---- system options ----

namespace {

// Shared by the set and clear requests; set is 1 or 0 and becomes the new value of each named
// option.
void setclr_flags(sockaddr_u *srcadr, endpt *inter, const req_in *in, u_long set)
{
    if (in->nitems > 1) {
        msyslog(LOG_ERR, "setclr_flags: err_nitems > 1");
        req_ack(srcadr, inter, &in->hdr, INFO_ERR_FMT);
        return;
    }
    // A request without items reads as zero flags here, so it changes no option and is still
    // acknowledged.
    const u_int32 flags = in->first<conf_sys_flags>().flags;
    // Only the low eight bits may be used. With 0x101 the remainder is 0x100, so the whole request
    // is refused and the valid bit 0x01 is not applied either.
    if (flags & ~0xffu) {
        msyslog(LOG_ERR, "setclr_flags: extra flags: %#x", flags & ~0xffu);
        req_ack(srcadr, inter, &in->hdr, INFO_ERR_FMT);
        return;
    }
    static const struct {
        u_int32 bit;
        int option;
    } options[] = {
        {SYS_FLAG_BCLIENT, PROTOOPT_BCLIENT},
        {SYS_FLAG_PPS, PROTOOPT_PPS_ENABLE},
        {SYS_FLAG_NTP, PROTOOPT_NTP_ENABLE},
        {SYS_FLAG_KERNEL, PROTOOPT_KERNEL_ENABLE},
        {SYS_FLAG_MONITOR, PROTOOPT_MONITOR_ENABLE},
        {SYS_FLAG_FILEGEN, PROTOOPT_STATS_ENABLE},
        {SYS_FLAG_AUTH, PROTOOPT_AUTH},
        {SYS_FLAG_CAL, PROTOOPT_CALIBRATE},
    };
    // A bit that is not set leaves its option as it is, so clearing means naming the options to
    // turn off, not sending the wanted final state.
    for (const auto &o : options)
        if (flags & o.bit)
            proto_config(o.option, set, 0.0, nullptr);
    req_ack(srcadr, inter, &in->hdr, INFO_OKAY);
}

}  // namespace

void set_sys_flag(sockaddr_u *srcadr, endpt *inter, const req_in *in)
{
    setclr_flags(srcadr, inter, in, 1);
}

void clr_sys_flag(sockaddr_u *srcadr, endpt *inter, const req_in *in)
{
    setclr_flags(srcadr, inter, in, 0);
}

// ---- restrictions ----

namespace {

// The error mask of a restriction item; 0 when it may be applied.
int restrict_item_errors(const conf_restrict &cr)
{
    // The bits add up, so one log line shows all the reasons: a bad match flag together with a bad
    // restriction flag gives 0x3.
    int bad = 0;
    if (cr.mflags & ~RESM_NTPPORT)
        bad |= 0x1;
    // The low fourteen bits are accepted; 0x4000 is the first value refused.
    if (cr.flags & ~0x3fffu)
        bad |= 0x2;
    if (cr.mask != 0) {
        static const u_char zero6[16] = {};
        const bool v6 = client_v6_capable && cr.v6_flag;
        if (v6 && std::memcmp(cr.addr6, zero6, 16) == 0)
            bad |= 0x4;
        if (!v6 && cr.addr == 0)
            bad |= 0x8;
    }
    return bad;
}

void do_restrict(sockaddr_u *srcadr, endpt *inter, const req_in *in, int op)
{
    if (in->itemsize > static_cast<int>(wire_size<conf_restrict>())) {
        req_ack(srcadr, inter, &in->hdr, INFO_ERR_FMT);
        return;
    }
    for (int i = 0; i < in->nitems; i++) {
        const int bad = restrict_item_errors(in->item<conf_restrict>(i));
        if (bad) {
            msyslog(LOG_ERR, "do_restrict: bad = %#x", static_cast<u_int>(bad));
            req_ack(srcadr, inter, &in->hdr, INFO_ERR_FMT);
            return;
        }
    }
    // Reached only when every item has passed, so hack_restrict never sees part of a request that
    // is then refused.
    for (int i = 0; i < in->nitems; i++) {
        const conf_restrict cr = in->item<conf_restrict>(i);
        sockaddr_u addr;
        sockaddr_u mask;
        if (client_v6_capable && cr.v6_flag) {
            addr = req_addr6(cr.addr6);
            mask = req_addr6(cr.mask6);
        } else {
            addr = req_addr4(cr.addr);
            mask = req_addr4(cr.mask);
        }
        hack_restrict(op, &addr, &mask, cr.mflags, cr.flags, 0);
    }
    req_ack(srcadr, inter, &in->hdr, INFO_OKAY);
}

}  // namespace

void do_resaddflags(sockaddr_u *srcadr, endpt *inter, const req_in *in)
{
    do_restrict(srcadr, inter, in, RESOP_ADD_FLAGS);
}

void do_ressubflags(sockaddr_u *srcadr, endpt *inter, const req_in *in)
{
    do_restrict(srcadr, inter, in, RESOP_CLEAR_FLAGS);
}

void do_unrestrict(sockaddr_u *srcadr, endpt *inter, const req_in *in)
{
    do_restrict(srcadr, inter, in, RESOP_REMOVE);
}

// ---- statistics ----

void reset_stats(sockaddr_u *srcadr, endpt *inter, const req_in *in)
{
    if (in->nitems > 1) {
        msyslog(LOG_ERR, "reset_stats: err_nitems > 1");
        req_ack(srcadr, inter, &in->hdr, INFO_ERR_FMT);
        return;
    }
    const u_int32 flags = in->first<reset_flags>().flags;
    if (flags & ~RESET_ALLFLAGS) {
        msyslog(LOG_ERR, "reset_stats: reset leaves %#lx",
                static_cast<u_long>(flags & ~RESET_ALLFLAGS));
        req_ack(srcadr, inter, &in->hdr, INFO_ERR_FMT);
        return;
    }
    // More than one bit may be set, and the groups are cleared in table order whatever the order
    // of the bits. No bits at all clears nothing and is acknowledged.
    for (const reset_entry *r = reset_entries; r->flag != 0; r++)
        if (flags & r->flag)
            (r->handler)();
    req_ack(srcadr, inter, &in->hdr, INFO_OKAY);
}

// ---- keys ----

void do_key_reread(sockaddr_u *srcadr, endpt *inter, const req_in *in)
{
    // No result is taken from the reread, so the acknowledgement tells the client only that it was
    // run.
    rereadkeys();
    req_ack(srcadr, inter, &in->hdr, INFO_OKAY);
}

namespace {

void do_trustkey(sockaddr_u *srcadr, endpt *inter, const req_in *in, u_long trust)
{
    // The low 32 bits of the item's number name the key; trust is 1 to trust it and 0 to withdraw
    // that.
    for (int i = 0; i < in->nitems; i++)
        authtrust(static_cast<keyid_t>(in->item<key_item>(i).keyid & 0xffffffffu), trust);
    req_ack(srcadr, inter, &in->hdr, INFO_OKAY);
}

// Stores the key number through which, so the request and control keys share one routine; name
// only marks the log line. A request without items stores 0.
void set_keyid(sockaddr_u *srcadr, endpt *inter, const req_in *in, keyid_t *which, const char *name)
{
    if (in->nitems > 1) {
        msyslog(LOG_ERR, "%s: err_nitems > 1", name);
        req_ack(srcadr, inter, &in->hdr, INFO_ERR_FMT);
        return;
    }
    *which = in->first<keyid_item>().keyid;
    req_ack(srcadr, inter, &in->hdr, INFO_OKAY);
}

}  // namespace

void trust_key(sockaddr_u *srcadr, endpt *inter, const req_in *in)
{
    do_trustkey(srcadr, inter, in, 1);
}

void untrust_key(sockaddr_u *srcadr, endpt *inter, const req_in *in)
{
    do_trustkey(srcadr, inter, in, 0);
}

void set_request_keyid(sockaddr_u *srcadr, endpt *inter, const req_in *in)
{
    set_keyid(srcadr, inter, in, &info_auth_keyid, "set_request_keyid");
}

void set_control_keyid(sockaddr_u *srcadr, endpt *inter, const req_in *in)
{
    set_keyid(srcadr, inter, in, &ctl_auth_keyid, "set_control_keyid");
}

// ---- traps ----

namespace {

void do_setclr_trap(sockaddr_u *srcadr, endpt *inter, const req_in *in, bool set)
{
    if (in->nitems > 1) {
        msyslog(LOG_ERR, "do_setclr_trap: err_nitems > 1");
        req_ack(srcadr, inter, &in->hdr, INFO_ERR_FMT);
        return;
    }
    const conf_trap ct = in->first<conf_trap>();
    // The addresses take the family of the request's source.
    const bool v6 = IS_IPV6(srcadr);
    // Without a local address in the request the trap is tied to any_interface.
    endpt *linter = any_interface;
    if (ct.local_address != 0) {
        sockaddr_u laddr = v6 ? req_addr6(ct.local_address6) : req_addr4(ct.local_address);
        linter = findinterface(&laddr);
        // A local address that belongs to no endpoint ends the request here, before the trap table
        // is touched.
        if (!linter) {
            req_ack(srcadr, inter, &in->hdr, INFO_ERR_NODATA);
            return;
        }
    }
    sockaddr_u taddr = v6 ? req_addr6(ct.trap_address6) : req_addr4(ct.trap_address);
    // A zero port selects TRAPPORT; this also replaces port 123, which the address helpers put in.
    SET_PORT(&taddr, ct.trap_port != 0 ? ct.trap_port : TRAPPORT);
    // The version from the request header is handed on when a trap is set. Both calls return zero
    // on failure, which the client sees as INFO_ERR_NODATA.
    const int res = set ? ctlsettrap(&taddr, linter, 0, INFO_VERSION(in->hdr.rm_vn_mode))
                        : ctlclrtrap(&taddr, linter, 0);
    req_ack(srcadr, inter, &in->hdr, res ? INFO_OKAY : INFO_ERR_NODATA);
}

}  // namespace

void req_set_trap(sockaddr_u *srcadr, endpt *inter, const req_in *in)
{
    do_setclr_trap(srcadr, inter, in, true);
}

void req_clr_trap(sockaddr_u *srcadr, endpt *inter, const req_in *in)
{
    do_setclr_trap(srcadr, inter, in, false);
}

// ---- reference clocks ----

void set_clock_fudge(sockaddr_u *srcadr, endpt *inter, const req_in *in)
{
    struct refclockstat clock_stat;
    std::memset(&clock_stat, 0, sizeof clock_stat);
    for (int i = 0; i < in->nitems; i++) {
        const conf_fudge cf = in->item<conf_fudge>(i);
        sockaddr_u addr = req_addr4(cf.clockadr);
        // The address must be in the reference clock range and also have an association, since
        // refclock_control needs a running clock to act on.
        if (!ISREFCLOCKADR(&addr) || !findexistingpeer(&addr, nullptr, nullptr, -1, 0)) {
            req_ack(srcadr, inter, &in->hdr, INFO_ERR_NODATA);
            return;
        }
        switch (cf.which) {
        case FUDGE_TIME1:
            clock_stat.fudgetime1 = lfp_to_double(cf.fudgetime);
            // haveflags is assigned, not or-ed, in each case. clock_stat is cleared once for the
            // whole request, so a value from an earlier item may still be in it, and only the flag
            // tells which field counts now.
            clock_stat.haveflags = CLK_HAVETIME1;
            break;
        case FUDGE_TIME2:
            clock_stat.fudgetime2 = lfp_to_double(cf.fudgetime);
            clock_stat.haveflags = CLK_HAVETIME2;
            break;
        case FUDGE_VAL1:
            clock_stat.fudgeval1 = static_cast<int32>(cf.fudgeval_flags);
            clock_stat.haveflags = CLK_HAVEVAL1;
            break;
        case FUDGE_VAL2:
            // The first character came in the first octet; it is held
            // in that order, as the configured and the driver's ids are.
            clock_stat.fudgeval2 = htonl(cf.fudgeval_flags);
            clock_stat.haveflags = CLK_HAVEVAL2;
            break;
        case FUDGE_FLAGS:
            // The four flags are replaced as a group: all four are marked as present, so a zero
            // bit turns its flag off instead of leaving it alone.
            clock_stat.flags = static_cast<u_char>(cf.fudgeval_flags & 0xf);
            clock_stat.haveflags = CLK_HAVEFLAG1 | CLK_HAVEFLAG2 | CLK_HAVEFLAG3 | CLK_HAVEFLAG4;
            break;
        default:
            msyslog(LOG_ERR, "set_clock_fudge: default!");
            req_ack(srcadr, inter, &in->hdr, INFO_ERR_FMT);
            return;
        }
        refclock_control(&addr, &clock_stat, nullptr);
    }
    req_ack(srcadr, inter, &in->hdr, INFO_OKAY);
}

// ---- interfaces ----

namespace {

// The rescan reports every endpoint it finds; the reply carries only those
// it created or deleted.
void fill_if_change(void *data, interface_info_t *info)
{
    // Endpoints that are skipped leave the slot where it is, so the next reported one fills it and
    // the reply has no gaps.
    if (info->action == IFS_CREATED || info->action == IFS_DELETED)
        fill_info_if_stats(data, info);
}

}  // namespace

// The rescan may delete the endpoint the request came in on, and the reply
// goes out on it: deleted endpoints are freed only after the reply is sent.
void do_if_reload(sockaddr_u *srcadr, endpt *inter, const req_in *in)
{
    u_char *slot =
        prepare_pkt(srcadr, inter, &in->hdr, wire_size_for<info_if_stats>(client_v6_capable != 0));
    // The hold must begin before the rescan and end after flush_pkt, because the response builder
    // still refers to inter until the last datagram has gone out.
    io_hold_deleted_endpoints();
    // The callback moves slot forward through its address. If nothing was created or deleted, no
    // item is counted and flush_pkt answers with an error instead.
    interface_update(fill_if_change, &slot);
    flush_pkt();
    io_release_deleted_endpoints();
}
