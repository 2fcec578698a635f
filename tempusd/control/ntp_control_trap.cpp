// Traps: up to three registrations of an address and endpoint that want
// an asynchronous mode 6 message for every event the sink reports, made
// by mode 6 (priority or not), by the configuration and by mode 7.
#include <cstring>

#include "ntp.h"
#include "ntp_control_internal.h"
#include "ntp_io.h"
#include "ntp_proto.h"
#include "ntp_refclock.h"
#include "ntp_restrict.h"
#include "ntp_timer.h"
#include "recvbuff.h"

ctl_trap ctl_traps[CTL_MAXTRAPS];
// Equals the number of slots with TRAP_INUSE set, so the flag and this count must change together.
// At 0 ctl_report_to_traps returns before building a message.
int num_ctl_traps;

namespace {

bool same_address(const sockaddr_u *a, const sockaddr_u *b)
{
    // The port belongs to the identity: two programs on one host, on different ports, hold
    // separate traps.
    if (AF(a) != AF(b) || NSRCPORT(a) != NSRCPORT(b))
        return false;
    if (IS_IPV4(a))
        return a->sa4.sin_addr.s_addr == b->sa4.sin_addr.s_addr;
    // The scope id is compared too, because the same link-local address on two links means two
    // different hosts.
    if (IS_IPV6(a))
        return std::memcmp(&a->sa6.sin6_addr, &b->sa6.sin6_addr, sizeof a->sa6.sin6_addr) == 0 &&
               a->sa6.sin6_scope_id == b->sa6.sin6_scope_id;
    return false;
}

void free_slot(ctl_trap *tp)
{
    // Call only for a slot in use, or the count drops too far. The other fields may stay, since
    // lookups skip a slot without TRAP_INUSE and ctlsettrap refills it.
    tp->tr_flags = 0;
    num_ctl_traps--;
}

// Step 2d of a new registration: whether slot tp (in use, not configured)
// should replace the candidate for a trap of traptype.
bool better_candidate(const ctl_trap *cand, const ctl_trap *tp, int traptype)
{
    // A free slot is never given up for one that someone holds.
    if (cand != nullptr && !(cand->tr_flags & TRAP_INUSE))
        return false;
    switch (traptype) {
    case TRAP_TYPE_CONFIG:
        if (cand == nullptr)
            return true;
        // A configured trap displaces a non-priority holder before a priority one, whichever order
        // the slots are visited in.
        if ((cand->tr_flags & TRAP_NONPRIO) && !(tp->tr_flags & TRAP_NONPRIO))
            return false;
        if (!(cand->tr_flags & TRAP_NONPRIO) && (tp->tr_flags & TRAP_NONPRIO))
            return true;
        // Between equals the later arrival gives way: with the candidate taken at 100 and tp at
        // 500, tp becomes the candidate and the older holder stays.
        return cand->tr_origtime < tp->tr_origtime;
    case TRAP_TYPE_PRIO:
        // A priority trap may displace non-priority holders only; if every slot is held by
        // priority or configured traps, the registration fails.
        if (!(tp->tr_flags & TRAP_NONPRIO))
            return false;
        return cand == nullptr || cand->tr_origtime < tp->tr_origtime;
    default:  // a non-priority trap takes no slot anyone holds
        return false;
    }
}

}  // namespace

void ctl_clear_traps(void)
{
    num_ctl_traps = 0;
    for (ctl_trap &t : ctl_traps)
        t = ctl_trap{};
}

ctl_trap *ctlfindtrap(sockaddr_u *raddr, endpt *linter)
{
    // The endpoint is compared by pointer, so the same sender registering through another local
    // endpoint gets a second slot.
    for (ctl_trap &t : ctl_traps)
        if ((t.tr_flags & TRAP_INUSE) && same_address(raddr, &t.tr_addr) &&
            linter == t.tr_localaddr)
            return &t;
    return nullptr;
}

int ctlsettrap(sockaddr_u *raddr, endpt *linter, int traptype, int version)
{
    ctl_trap *tp = ctlfindtrap(raddr, linter);
    // A refresh keeps tr_sequence and tr_origtime, so the holder's numbering runs on and its
    // seniority in better_candidate is not lost.
    if (tp != nullptr) {
        switch (traptype) {
        case TRAP_TYPE_CONFIG: tp->tr_flags = TRAP_INUSE | TRAP_CONFIGURED; break;
        case TRAP_TYPE_PRIO:
            // A network request from the same address succeeds but changes nothing, so it cannot
            // turn a configured trap into one that expires.
            if (tp->tr_flags & TRAP_CONFIGURED)
                return 1;
            tp->tr_flags = TRAP_INUSE;
            break;
        default:
            if (tp->tr_flags & TRAP_CONFIGURED)
                return 1;
            tp->tr_flags = TRAP_INUSE | TRAP_NONPRIO;
            break;
        }
        tp->tr_settime = current_time;
        tp->tr_resets++;
        return 1;
    }

    ctl_trap *cand = nullptr;
    for (ctl_trap &t : ctl_traps) {
        // Expired slots are reclaimed while looking for room, before the candidates are compared.
        // One last refreshed at 1000 can go from 4600 on; configured ones never do.
        if ((t.tr_flags & TRAP_INUSE) && !(t.tr_flags & TRAP_CONFIGURED) &&
            current_time - t.tr_settime >= CTL_TRAPTIME)
            free_slot(&t);
        // A free slot always becomes the candidate, and better_candidate then refuses to trade it
        // for a held one.
        if (!(t.tr_flags & TRAP_INUSE))
            cand = &t;
        else if (!(t.tr_flags & TRAP_CONFIGURED) && better_candidate(cand, &t, traptype))
            cand = &t;
    }
    if (cand == nullptr)
        return 0;
    // A slot taken over from another holder is already counted; only a free one adds to the number
    // in use.
    if (!(cand->tr_flags & TRAP_INUSE))
        num_ctl_traps++;
    cand->tr_settime = cand->tr_origtime = current_time;
    cand->tr_count = cand->tr_resets = 0;
    cand->tr_sequence = 1;
    cand->tr_addr = *raddr;
    cand->tr_localaddr = linter;
    cand->tr_version = static_cast<u_char>(version);
    // Plain assignment, so that the previous holder's TRAP_NONPRIO does not survive a takeover.
    cand->tr_flags = TRAP_INUSE;
    if (traptype == TRAP_TYPE_CONFIG)
        cand->tr_flags |= TRAP_CONFIGURED;
    else if (traptype == TRAP_TYPE_NONPRIO)
        cand->tr_flags |= TRAP_NONPRIO;
    return 1;
}

int ctlclrtrap(sockaddr_u *raddr, endpt *linter, int traptype)
{
    ctl_trap *tp = ctlfindtrap(raddr, linter);
    if (tp == nullptr)
        return 0;
    // Only the configured type is protected; priority and non-priority requests can each remove a
    // trap of the other kind.
    if ((tp->tr_flags & TRAP_CONFIGURED) && traptype != TRAP_TYPE_CONFIG)
        return 0;
    free_slot(tp);
    return 1;
}

void ctl_endpoint_gone(endpt *ep)
{
    for (ctl_trap &t : ctl_traps) {
        if (!(t.tr_flags & TRAP_INUSE) || t.tr_localaddr != ep)
            continue;
        // A configured trap stays, sent from the family's wildcard from
        // now on; one registered over the network goes with its endpoint.
        endpt *wild = IS_IPV6(&t.tr_addr) ? any6_interface : any_interface;
        // If the wildcard does not exist or is itself the endpoint going, there is nowhere to move
        // to and even a configured trap is freed.
        if ((t.tr_flags & TRAP_CONFIGURED) && wild != nullptr && wild != ep)
            t.tr_localaddr = wild;
        else
            free_slot(&t);
    }
}

void set_trap(struct recvbuf *rbufp, int restrict_mask)
{
    if (restrict_mask & RES_NOTRAP) {
        ctl_error(CERR_PERMISSION);
        return;
    }
    // The restriction decides the priority, not the request: a sender under RES_LPTRAP gets a trap
    // that others may displace.
    const int traptype = (restrict_mask & RES_LPTRAP) ? TRAP_TYPE_NONPRIO : TRAP_TYPE_PRIO;
    if (!ctlsettrap(&rbufp->recv_srcadr, rbufp->dstadr, traptype, ctl_ctx->res_version)) {
        ctl_error(CERR_PERMISSION);
        return;
    }
    // Nothing was appended, so this sends a bare header with count 0 as the acknowledgement.
    ctl_flushpkt(0);
}

void unset_trap(struct recvbuf *rbufp, int restrict_mask)
{
    const int traptype = (restrict_mask & RES_LPTRAP) ? TRAP_TYPE_NONPRIO : TRAP_TYPE_PRIO;
    // The type is never TRAP_TYPE_CONFIG here, so a configured trap is refused with the same error
    // as one that does not exist.
    if (!ctlclrtrap(&rbufp->recv_srcadr, rbufp->dstadr, traptype)) {
        ctl_error(CERR_BADASSOC);
        return;
    }
    ctl_flushpkt(0);
}

void ctl_send_async(ctl_response &c, size_t sendlen, u_char more)
{
    ntp_control *msg = &c.rpkt;
    for (ctl_trap &t : ctl_traps) {
        if (!(t.tr_flags & TRAP_INUSE))
            continue;
        // All holders get the same body; only version and sequence are rewritten in place for each
        // before sending.
        msg->li_vn_mode = PKT_LI_VN_MODE(sys_leap, t.tr_version, MODE_CONTROL);
        msg->sequence = ctl_put16(t.tr_sequence);
        if (t.tr_localaddr != nullptr)
            sendpkt(&t.tr_addr, t.tr_localaddr, -4, reinterpret_cast<struct pkt *>(msg),
                    static_cast<int>(sendlen));
        // Fragments of one message share a sequence number and are joined by offset, so the number
        // advances only after the last one.
        if (!more)
            t.tr_sequence++;
        numasyncmsgs++;
    }
}

void ctl_report_to_traps(int err, struct peer *peer)
{
    if (num_ctl_traps <= 0)
        return;
    // The event message has an exchange of its own: an event raised while
    // a reply is being built (a configuration that mobilises an
    // association) leaves that reply as it was.
    static ctl_response async_ctx;
    ctl_context_scope scope(&async_ctx);
    ctl_response &c = async_ctx;
    std::memset(c.words, 0, sizeof c.words);
    c.rmt_addr = nullptr;
    c.lcl_inter = nullptr;
    c.res_version = NTP_VERSION;
    c.res_opcode = CTL_OP_ASYNCMSG;
    c.res_associd = 0;
    c.res_offset = 0;
    c.res_frags = 1;
    // Makes ctl_flushpkt hand each fragment to ctl_send_async, which takes the addresses from the
    // traps; that is why rmt_addr and lcl_inter can be null. It also bypasses the MAC branch.
    c.res_async = true;
    c.res_authenticate = false;
    c.res_authokay = false;
    c.res_keyid = 0;
    c.datanotbinflag = false;
    c.datalinelen = 0;
    c.res_done = false;
    c.reqpt = c.reqend = nullptr;
    c.start_data();

    if (err & PEER_EVENT) {
        // An association event without its association is dropped before anything has been sent.
        if (peer == nullptr)
            return;
        c.res_associd = peer->associd;
        c.rpkt.associd = ctl_put16(peer->associd);
        c.rpkt.status = ctl_put16(ctlpeerstatus(peer));
        for (int i = 1; i <= CP_MAXCODE_ASYNC; i++)
            ctl_putpeer(i, peer);
        if (err == PEVNT_CLOCK) {
            refclockstat cs{};
            cs.kv_list = nullptr;
            refclock_control(&peer->srcadr, nullptr, &cs);
            ctl_puthex("refclockstatus", ctlclkstatus(&cs));
            for (int i = 1; i <= CC_MAXCODE; i++)
                ctl_putclock(i, &cs, 0);
            // Of the driver's own variables only those flagged DEF are reported; the list ends at
            // its EOV row.
            for (const ctl_var *k = cs.kv_list; k != nullptr && !(k->flags & EOV); k++)
                if (k->text != nullptr && (k->flags & DEF))
                    ctl_putdata(k->text, static_cast<unsigned>(std::strlen(k->text)), 0);
            // The list filled in for this call is released here, which is possible because
            // ctl_putdata has copied the texts into the fragment.
            free_varlist(cs.kv_list);
        }
    } else {
        // The association id stays 0 from the clearing above, which marks the message as a system
        // event.
        c.rpkt.status = ctl_put16(ctlsysstatus());
        for (int i = 1; i <= CS_MAXCODE_ASYNC; i++)
            ctl_putsys(i);
    }
    // Sends the last fragment; earlier ones went out from ctl_putdata whenever the next item did
    // not fit.
    ctl_flushpkt(0);
}
