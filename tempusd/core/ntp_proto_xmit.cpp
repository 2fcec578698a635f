// Poll scheduling and transmission: the per-association poll step, the
// choice of the next poll, protocol restarts, the packets associations
// send, the immediate replies of reception and the upkeep of pool
// associations.
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/bn.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ntp.h"
#include "ntp_control_server.h"
#include "ntp_crypto.h"
#include "ntp_filter.h"
#include "ntp_intres.h"
#include "ntp_io.h"
#include "ntp_keys.h"
#include "ntp_loopfilter.h"
#include "ntp_monitor.h"
#include "ntp_peer.h"
#include "ntp_proto.h"
#include "ntp_random.h"
#include "ntp_restrict.h"
#include "ntp_status.h"
#include "ntp_stdlib.h"
#include "ntp_syslog.h"
#include "ntp_systime.h"
#include "ntp_timer.h"
#include "tempusd.h"
#include "recvbuff.h"

// Decides when associations poll and builds what they send. The poll step, transmit, ages
// reachability, may drop an association, sends through peer_xmit or pool_xmit, and ends in
// poll_update, which derives nextdate from outdate, so outdate must be set first. Each packet
// counted raises throttle, and poll_update reads it to hold back an association that sends too
// often. Autokey state ties the parts together: a change of poll, a restart or an untrusted key
// discards the key list, and the next send makes a new one. Replies built by fast_xmit touch no
// association and work from the received packet alone.
l_fp sys_authdelay{};

namespace {

// The reference-clock poll spacing within a burst, s.
constexpr u_long REFCLOCK_BURST_SPACING = 1;
// log2 of the Autokey refresh interval, s.
constexpr int NTP_REFRESH = 19;
// Lifetime of the restriction entry made for a solicited pool address, s.
constexpr u_long POOL_RESTRICT_LIFETIME = 9;
// Restrictions under which a pool address needs its own host entry:
// ignore, noserve, notrust, version, nopeer, limited.
constexpr u_short POOL_REFUSING_FLAGS =
    RES_IGNORE | RES_NOSERVE | RES_NOTRUST | RES_VERSION | RES_NOPEER | RES_LIMITED;

// The Autokey field words come from ntp_crypto.h.
// Progress bits of an association's Autokey status word.
constexpr u_int32 CRYPTO_FLAG_PROV = 0x0100;   // certificate verified
constexpr u_int32 CRYPTO_FLAG_IDENT = 0x0200;  // identity verified
constexpr u_int32 CRYPTO_FLAG_COOK = 0x0800;   // cookie received
constexpr u_int32 CRYPTO_FLAG_AUTO = 0x1000;   // autokey values received
constexpr u_int32 CRYPTO_FLAG_SIGN = 0x2000;   // this host's certificate signed
constexpr u_int32 CRYPTO_FLAG_LEAP = 0x4000;   // leap-second values received

// A packet under construction. The MAC routine writes its digest after
// the length it is given, so the record carries room for the longest
// digest beyond the 2120 octets a packet may have; the length is checked
// against the record before anything is sent.
struct xmit_area {
    pkt p;
    // Must stay directly behind p, because a digest written at the end of a full-length packet
    // runs on into these octets.
    u_char spare[MAX_MDG_LEN + 4];
};

// Packs up to four characters in memory order, so "RATE" goes out as those four letters without
// any byte swap. Shorter text is padded with zero octets, and a null pointer gives zero.
u_int32 refid_of(const char *ident)
{
    char four[4] = {0, 0, 0, 0};
    for (size_t i = 0; ident != nullptr && i < sizeof four && ident[i] != '\0'; i++)
        four[i] = ident[i];
    u_int32 id;
    std::memcpy(&id, four, sizeof id);
    return id;
}

bool is_refclock(const struct peer *p) { return (p->flags & FLAG_REFCLOCK) != 0; }

// The time-to-live of the association's index, kept inside the table.
int ttl_of(const struct peer *p) { return sys_ttl[std::min<u_int32>(p->ttl, sizeof sys_ttl - 1)]; }

// The header fields that show this host's state to the receiver.
void fill_system_header(pkt *x, u_char version, u_char mode, u_char poll)
{
    x->li_vn_mode = PKT_LI_VN_MODE(sys_leap, version, mode);
    x->stratum = STRATUM_TO_PKT(sys_stratum);
    x->ppoll = poll;
    x->precision = sys_precision;
    x->refid = sys_refid;
    x->rootdelay = pkt_sfp_from_double(sys_rootdelay);
    x->rootdisp = pkt_ufp_from_double(sys_rootdisp);
    HTONL_FP(&sys_reftime, &x->reftime);
}

// Transmit stamps before the send (step one of both sending paths).
void stamp_before_send(struct peer *peer, pkt *x, l_fp *xmt_tx)
{
    // With flip at 0 the packet carries the stamp just taken, and aorg keeps it as the origin to
    // expect back. In the interleaved modes the stamp taken after an earlier send goes out
    // instead: flip 1 sends borg, flip -1 sends aorg. The fresh stamp is still returned, as
    // stamp_after_send measures from it.
    get_systime(xmt_tx);
    if (peer->flip == 0) {
        peer->aorg = *xmt_tx;
        HTONL_FP(xmt_tx, &x->xmt);
    } else if (peer->hmode == MODE_BROADCAST) {
        // An interleaved broadcast keeps its current time in xmt and carries the measured stamp of
        // the previous send in org, a field a broadcast has no other use for.
        HTONL_FP(xmt_tx, &x->xmt);
        if (peer->flip > 0)
            HTONL_FP(&peer->borg, &x->org);
        else
            HTONL_FP(&peer->aorg, &x->org);
    } else {
        if (peer->flip > 0)
            HTONL_FP(&peer->borg, &x->xmt);
        else
            HTONL_FP(&peer->aorg, &x->xmt);
    }
}

// The a-posteriori stamp of the interleaved modes and the time the send took.
void stamp_after_send(struct peer *peer, const l_fp &xmt_tx)
{
    l_fp xmt_ty;
    get_systime(&xmt_ty);
    // Stores into the slot that the next packet will read, then turns flip over. Starting from
    // flip 1, this send fills aorg and leaves -1; the next packet sends aorg, fills borg and
    // returns flip to 1. Changing the order of store and sign change would put the stamp into the
    // wrong slot.
    if (peer->flip != 0) {
        if (peer->flip > 0)
            peer->aorg = xmt_ty;
        else
            peer->borg = xmt_ty;
        peer->flip = -peer->flip;
    }
    // xleave becomes the seconds from the stamp before the send to the one after it. For
    // authenticated packets that includes the time spent on the MAC.
    l_fp diff = xmt_ty;
    L_SUB(&diff, &xmt_tx);
    LFPTOD(&diff, peer->xleave);
}

void count_sent(struct peer *peer)
{
    peer->sent++;
    // Each packet costs almost one minimum poll interval. With minpoll 6 it adds 62, so eight
    // packets with nothing taken off in between reach 496, and poll_update then asks for 496 - 448
    // = 48 s of delay.
    peer->throttle += (1 << peer->minpoll) - 2;
}

// The Autokey message an association sends with its next packet, or none.
struct exten *choose_autokey_message(struct peer *peer)
{
    // Walks the exchange in order and returns the first step whose progress bit is still missing,
    // so a lost message is simply asked for again at a later poll. The caller owns the returned
    // message and frees it.
    const u_int32 crypto = peer->crypto;
    char *host = static_cast<char *>(static_cast<void *>(hostval.ptr));
    const bool synced = sys_leap != LEAP_NOTINSYNC;

    switch (peer->hmode) {
    case MODE_BROADCAST:
        // Broadcast servers make no requests; what they attach are unsolicited responses.
        // key_expire clears FLAG_ASSOC, so without a current key list the association message is
        // the one chosen.
        if (peer->flags & FLAG_ASSOC)
            return crypto_args(peer, CRYPTO_AUTO | CRYPTO_RESP, peer->associd, nullptr);
        return crypto_args(peer, CRYPTO_ASSOC | CRYPTO_RESP, peer->associd, nullptr);

    case MODE_ACTIVE:
    case MODE_PASSIVE:
        if (crypto == 0)
            return crypto_args(peer, CRYPTO_ASSOC, peer->associd, host);
        if (!(crypto & CRYPTO_FLAG_PROV))
            return crypto_args(peer, CRYPTO_CERT, peer->associd, peer->issuer);
        if (!(crypto & CRYPTO_FLAG_IDENT))
            return crypto_args(peer, crypto_ident(peer), peer->associd, nullptr);
        // Between symmetric peers the cookie waits until both sides are synchronized. Until then
        // the test fails and the walk goes on to the autokey values instead of stopping here.
        if (synced && peer->leap != LEAP_NOTINSYNC && !(crypto & CRYPTO_FLAG_COOK))
            return crypto_args(peer, CRYPTO_COOK, peer->associd, nullptr);
        if (!(crypto & CRYPTO_FLAG_AUTO))
            return crypto_args(peer, CRYPTO_AUTO, peer->associd, nullptr);
        if ((peer->flags & FLAG_ASSOC) && (crypto & CRYPTO_FLAG_SIGN))
            return crypto_args(peer, CRYPTO_AUTO | CRYPTO_RESP, peer->assoc, nullptr);
        // Signing and leap-second requests wait until this host has synchronized; before that the
        // packet goes out without a request.
        if (!synced)
            return nullptr;
        if (!(crypto & CRYPTO_FLAG_SIGN))
            return crypto_args(peer, CRYPTO_SIGN, peer->associd, host);
        if (!(crypto & CRYPTO_FLAG_LEAP))
            return crypto_args(peer, CRYPTO_LEAP, peer->associd, nullptr);
        return nullptr;

    case MODE_CLIENT:
        if (crypto == 0)
            return crypto_args(peer, CRYPTO_ASSOC, peer->associd, host);
        if (!(crypto & CRYPTO_FLAG_PROV))
            return crypto_args(peer, CRYPTO_CERT, peer->associd, peer->issuer);
        if (!(crypto & CRYPTO_FLAG_IDENT))
            return crypto_args(peer, crypto_ident(peer), peer->associd, nullptr);
        // Unlike a symmetric peer, a client asks for the cookie whether or not either side is
        // synchronized.
        if (!(crypto & CRYPTO_FLAG_COOK))
            return crypto_args(peer, CRYPTO_COOK, peer->associd, nullptr);
        if (!(crypto & CRYPTO_FLAG_AUTO))
            return crypto_args(peer, CRYPTO_AUTO, peer->assoc, nullptr);
        if (!synced)
            return nullptr;
        if (!(crypto & CRYPTO_FLAG_SIGN))
            return crypto_args(peer, CRYPTO_SIGN, peer->associd, host);
        if (!(crypto & CRYPTO_FLAG_LEAP))
            return crypto_args(peer, CRYPTO_LEAP, peer->associd, nullptr);
        return nullptr;

    default: return nullptr;
    }
}

// Chooses the next trusted session key of the association's list; false
// when no list could be made.
bool next_session_key(struct peer *peer, keyid_t *key)
{
    // Keys are used from the end of the list down to index 0. At index 0 the list is used up and a
    // new one is made. An untrusted key throws the whole list away, which resets keynumber to 0,
    // so the next pass builds a fresh list.
    for (;;) {
        if (peer->keynumber == 0)
            make_keylist(peer, peer->dstadr);
        else
            peer->keynumber--;
        // Checked before indexing, since making a list can leave none behind.
        if (peer->keylist == nullptr)
            return false;
        *key = peer->keylist[peer->keynumber];
        if (authistrusted(*key))
            return true;
        key_expire(peer);
    }
}

// The extension fields of an Autokey association: the owed response
// first, then the request chosen for this poll.
int append_autokey_fields(struct peer *peer, pkt *x, int sendlen)
{
    if (peer->cmmd != nullptr) {
        // The stored request is turned into its own response by setting the response bit. It is
        // then freed and cleared, so it is answered once and poll_update no longer schedules an
        // early packet for it.
        peer->cmmd->opcode |= htonl(CRYPTO_RESP);
        sendlen += crypto_xmit(peer, x, nullptr, sendlen, peer->cmmd, 0);
        std::free(peer->cmmd);
        peer->cmmd = nullptr;
    }
    struct exten *exten = choose_autokey_message(peer);
    if (exten != nullptr) {
        // A message with opcode 0 is not sent, but it still has to be freed.
        if (exten->opcode != 0)
            sendlen += crypto_xmit(peer, x, nullptr, sendlen, exten, 0);
        std::free(exten);
    }
    return sendlen;
}

void end_one_shot_without_servers(void)
{
    msyslog(LOG_NOTICE, "tempusd: no servers found");
    if (!msyslog_term)
        std::printf("tempusd: no servers found\n");
    // The clock was not set: that is a failure, and says so in the status.
    std::exit(1);
}

}  // namespace

// ---- the poll step ----

void transmit(struct peer *peer)
{
    // A working copy, because poll_update compares its argument with the stored hpoll to notice a
    // change. Writing peer->hpoll directly here would hide the change and leave an outdated key
    // list in use.
    u_char hpoll = peer->hpoll;

    if (peer->cast_flags & (MDF_BCAST | MDF_MCAST)) {
        peer->outdate = current_time;
        // An unsynchronized server stays silent but keeps its schedule, so broadcasts begin at a
        // regular poll once the clock is set.
        if (sys_leap != LEAP_NOTINSYNC)
            peer_xmit(peer);
        poll_update(peer, hpoll);
        return;
    }

    if (peer->cast_flags & MDF_ACAST) {
        peer->outdate = current_time;
        // Expanding search: each solicitation moves one step up the time-to-live table until
        // sys_ttlmax. When unreach passes sys_beacon the search starts again at index 0, even if
        // enough servers are already at hand.
        if (peer->unreach > sys_beacon) {
            peer->unreach = 0;
            peer->ttl = 0;
            peer_xmit(peer);
        } else if (sys_survivors < sys_minclock || peer_associations < sys_maxclock) {
            if (peer->ttl < static_cast<u_int32>(sys_ttlmax))
                peer->ttl++;
            peer_xmit(peer);
        }
        peer->unreach++;
        poll_update(peer, hpoll);
        return;
    }

    if (peer->cast_flags & MDF_POOL) {
        peer->outdate = current_time;
        // Solicits while there are too few associations, or too few survivors among them, but
        // stops above twice sys_maxclock. With sys_maxclock 10, 15 associations still solicit if
        // survivors are short, while 21 never do.
        if (peer_associations <= 2 * sys_maxclock &&
            (peer_associations < sys_maxclock || sys_survivors < sys_minclock))
            pool_xmit(peer);
        poll_update(peer, hpoll);
        return;
    }

    if (peer->burst == 0) {
        const u_char oreach = peer->reach;
        peer->outdate = current_time;
        peer->unreach++;
        // Shifts in a 0 for this poll, so the register empties after eight polls in which no bit
        // was set: 0x80 becomes 0x00. The old value is kept so that the loss is reported once, at
        // that transition, and not at every later poll.
        peer->reach = static_cast<u_char>(peer->reach << 1);
        if (peer->reach == 0) {
            // Feeds the filter a sample of maximum dispersion, so old good samples are pushed out
            // while nothing arrives.
            clock_filter(peer, 0.0, 0.0, MAXDISPERSE);
            if (oreach != 0) {
                peer_unfit(peer);
                report_event(PEVNT_UNREACH, peer, nullptr);
            }
            if ((peer->flags & FLAG_IBURST) && peer->retry == 0)
                peer->retry = NTP_RETRY;
        } else {
            hpoll = sys_poll;
            // Preemptible associations keep counting even while reachable, so they too arrive at
            // the timeout below and can be weighed against the others.
            if (!(peer->flags & FLAG_PREEMPT))
                peer->unreach = 0;
            if ((peer->flags & FLAG_BURST) && peer->retry == 0 && !peer_unfit(peer))
                peer->retry = NTP_RETRY;
        }

        if (peer->unreach >= NTP_UNREACH) {
            // Backs off by doubling the interval at each further poll; poll_update caps the result
            // at maxpoll.
            hpoll++;
            const bool ephemeral = !(peer->flags & (FLAG_CONFIG | FLAG_PREEMPT));
            // score_all comes last, so it runs only for a preemptible association when there are
            // more than sys_maxclock of them.
            const bool surplus = (peer->flags & FLAG_PREEMPT) && peer_associations > sys_maxclock &&
                                 score_all(peer) != 0;
            if (ephemeral || surplus) {
                report_event(PEVNT_RESTART, peer, "timeout");
                peer_clear(peer, "TIME");
                unpeer(peer);
                // Leaves without poll_update, because the association has just been removed and
                // must not be touched again.
                return;
            }
        }
    } else {
        peer->burst--;
        if (peer->burst == 0 && mode_clockstep) {
            peer_clockstep--;
            if (peer_clockstep == 0)
                end_one_shot_without_servers();
        }
    }

    if (peer->retry > 0)
        peer->retry--;
    // A broadcast client only listens, yet it still needs its next poll date for the reachability
    // bookkeeping above.
    if (peer->hmode != MODE_BCLIENT)
        peer_xmit(peer);
    poll_update(peer, hpoll);
}

void poll_update(struct peer *peer, u_char mpoll)
{
    // The minimum is applied after the maximum, so minpoll wins if the two limits ever contradict
    // each other.
    u_char hpoll = std::min(mpoll, peer->maxpoll);
    hpoll = std::max(hpoll, peer->minpoll);
    // The key list's lifetimes follow the poll.
    if ((peer->flags & FLAG_SKEY) && hpoll != peer->hpoll)
        key_expire(peer);
    peer->hpoll = hpoll;

    // Delay the throttle demands, signed because it is usually negative. With minpoll 6 the
    // allowance is 7 * 64 = 448: a throttle of 434 gives -14 and falls back to ntp_minpkt, while
    // 496 gives 48 s.
    const long early = std::max(static_cast<long>(peer->throttle) - 7L * (1L << peer->minpoll),
                                static_cast<long>(ntp_minpkt));
    const u_long utemp = current_time + static_cast<u_long>(early);

    if (peer->burst > 0) {
        // A date still ahead is kept, so repeated calls during a burst do not keep pushing the
        // next packet away.
        if (peer->nextdate <= current_time)
            peer->nextdate = is_refclock(peer) ? current_time + REFCLOCK_BURST_SPACING : utemp;
    } else if (peer->cmmd != nullptr) {
        // A waiting response goes at the earliest permitted time. A future date exactly ntp_minpkt
        // short of that time is left alone.
        if (!(peer->nextdate > current_time &&
              peer->nextdate + static_cast<u_long>(ntp_minpkt) == utemp))
            peer->nextdate = utemp;
    } else {
        int exponent;
        // Retries run at minpoll. Otherwise a reachable association uses the shorter of both
        // sides' intervals; ppoll starts at maxpoll after peer_clear, so it does not shorten
        // anything until the other side has announced a value.
        if (peer->retry > 0)
            exponent = peer->minpoll;
        else if (peer->reach == 0)
            exponent = peer->hpoll;
        else
            exponent = std::min(peer->ppoll, peer->hpoll);
        // Reference clocks get the exact power of two. Others get up to about 6 % more, so that
        // hosts do not fall into step: exponent 6 gives 64 to 67 s.
        u_long interval;
        if (is_refclock(peer))
            interval = 1UL << exponent;
        else
            interval = ((0x1000UL | (static_cast<u_long>(ntp_random()) & 0xff)) << exponent) >> 12;
        // Counts from the last poll, not from now, so calling this again between polls does not
        // stretch the interval. The throttle's date still wins when it is later.
        peer->nextdate = std::max(peer->outdate + interval, utemp);
        if (peer->throttle > (1 << peer->minpoll))
            peer->nextdate += static_cast<u_long>(ntp_minpkt);
    }

    if (debug > 1)
        mprintf("poll_update: at %lu %s poll %d burst %d retry %d head %d early %lu next %lu\n",
                current_time, stoa(&peer->srcadr), peer->hpoll, peer->burst, peer->retry,
                peer->throttle, utemp - current_time, peer->nextdate - current_time);
}

void peer_crypto_release(struct peer *peer)
{
    // Each pointer freed here is nulled afterwards, so a second release, or a later test such as
    // the one on cmmd, never sees freed memory.
    key_expire(peer);
    BN_free(peer->iffval);
    peer->iffval = nullptr;
    value_free(&peer->cookval);
    value_free(&peer->recval);
    value_free(&peer->encrypt);
    value_free(&peer->sndval);
    std::free(peer->cmmd);
    peer->cmmd = nullptr;
    std::free(peer->subject);
    peer->subject = nullptr;
    std::free(peer->issuer);
    peer->issuer = nullptr;
    EVP_PKEY_free(peer->pkey);
    peer->pkey = nullptr;
    BN_free(peer->grpkey);
    peer->grpkey = nullptr;
    cert_release(peer->xinfo);
    peer->xinfo = nullptr;
}

void peer_clear(struct peer *peer, const char *ident)
{
    // Has to come before the memset, which would overwrite owned pointers in the cleared region
    // and leak what they refer to.
    peer_crypto_release(peer);

    std::memset(CLEAR_TO_ZERO(peer), 0, static_cast<size_t>(LEN_CLEAR_TO_ZERO(peer)));
    peer->ppoll = peer->maxpoll;
    peer->hpoll = peer->minpoll;
    peer->disp = MAXDISPERSE;
    peer->flash = peer_unfit(peer);
    // The smallest jitter the clock can show: a precision of -20 gives 2^-20, just under a
    // microsecond.
    peer->jitter = std::ldexp(1.0, sys_precision);
    if (peer->flags & FLAG_XLEAVE)
        peer->flip = 1;
    for (int i = 0; i < NTP_SHIFT; i++) {
        peer->filter_order[i] = static_cast<u_char>(i);
        peer->filter_disp[i] = MAXDISPERSE;
    }
    if (!is_refclock(peer)) {
        peer->leap = LEAP_NOTINSYNC;
        peer->stratum = STRATUM_UNSPEC;
        peer->refid = refid_of(ident);
    }

    // The first poll: in creation order during start-up, one per second;
    // a passive peer answers first; others start within minpoll seconds.
    peer->outdate = peer->update = peer->nextdate = current_time;
    // Start-up spreads the first polls by association count. Afterwards minpoll is used here as
    // plain seconds, not as an exponent: 6 gives a delay of 0 to 5 s. Testing it for zero first
    // avoids a modulo by zero.
    if (initializing)
        peer->nextdate += static_cast<u_long>(peer_associations);
    else if (peer->hmode == MODE_PASSIVE)
        peer->nextdate += static_cast<u_long>(ntp_minpkt);
    else if (peer->minpoll > 0)
        peer->nextdate += static_cast<u_long>(ntp_random()) % peer->minpoll;
    // 2^19 s is a little over six days.
    peer->refresh = current_time + (1UL << NTP_REFRESH);

    if (debug)
        mprintf("peer_clear: at %ld next %ld associd %d refid %s\n",
                static_cast<long>(current_time), static_cast<long>(peer->nextdate), peer->associd,
                ident);
}

// ---- packets of associations ----

void peer_xmit(struct peer *peer)
{
    // No local endpoint means nothing is sent, but transmit still schedules the next poll.
    if (peer->dstadr == nullptr)
        return;

    xmit_area area{};
    pkt *x = &area.p;
    fill_system_header(x, peer->version, peer->hmode, peer->hpoll);
    HTONL_FP(&peer->rec, &x->org);
    HTONL_FP(&peer->dst, &x->rec);
    int sendlen = LEN_PKT_NOMAC;
    l_fp xmt_tx;

    // Neither Autokey nor a symmetric key: the bare header goes out without a MAC.
    if (!(peer->flags & FLAG_SKEY) && peer->keyid == 0) {
        stamp_before_send(peer, x, &xmt_tx);
        peer->t21_bytes = sendlen;
        sendpkt(&peer->srcadr, peer->dstadr, ttl_of(peer), x, sendlen);
        count_sent(peer);
        stamp_after_send(peer, xmt_tx);
        if (debug)
            mprintf("transmit: at %ld %s->%s mode %d len %d\n", static_cast<long>(current_time),
                    peer->dstadr ? stoa(&peer->dstadr->sin) : "-", stoa(&peer->srcadr), peer->hmode,
                    sendlen);
        return;
    }

    keyid_t xkeyid = peer->keyid;
    if (peer->flags & FLAG_SKEY) {
        if (!next_session_key(peer, &xkeyid))
            return;
        peer->keyid = xkeyid;
        sendlen = append_autokey_fields(peer, x, sendlen);
        // A packet with extension fields is keyed with cookie 0, since the receiver may not hold
        // the cookie yet while the exchange is running. Packets without fields use the key as made
        // with the list.
        if (sendlen > LEN_PKT_NOMAC)
            session_key(&peer->dstadr->sin, &peer->srcadr, xkeyid, 0, 2);
    }

    // Must precede the MAC, which covers the transmit stamp; stamping afterwards would make the
    // digest wrong.
    stamp_before_send(peer, x, &xmt_tx);
    const int authlen = authencrypt(xkeyid, reinterpret_cast<u_int32 *>(x), sendlen);
    // Without a usable key nothing is sent and the packet is not counted; the failure shows in
    // flash and badauth.
    if (authlen == 0) {
        report_event(PEVNT_AUTH, peer, "no key");
        peer->flash |= pkt_auth;
        peer->badauth++;
        return;
    }
    sendlen += authlen;
    // Identifiers above NTP_MAXKEY are session keys, good for one packet, so trust is withdrawn
    // right after use.
    if (xkeyid > NTP_MAXKEY)
        authtrust(xkeyid, 0);
    if (sendlen > LEN_PKT_MAX) {
        msyslog(LOG_ERR, "proto: buffer overflow %u", static_cast<u_int>(sendlen));
        std::exit(-1);
    }
    peer->t21_bytes = sendlen;
    sendpkt(&peer->srcadr, peer->dstadr, ttl_of(peer), x, sendlen);
    count_sent(peer);
    stamp_after_send(peer, xmt_tx);
    if (debug)
        mprintf("transmit: at %ld %s->%s mode %d keyid %08x len %d index %d\n",
                static_cast<long>(current_time), peer->dstadr ? stoa(&peer->dstadr->sin) : "-",
                stoa(&peer->srcadr), peer->hmode, xkeyid, sendlen, peer->keynumber);
}

// ---- replies without an association ----

void fast_xmit(struct recvbuf *rbufp, int xmode, keyid_t xkeyid, int flags)
{
    endpt *ep = rbufp->dstadr;
    // A request that came in through a joined multicast endpoint is answered from an ordinary
    // interface that leads to the sender.
    if (ep != nullptr && (ep->flags & ENDPT_MCAST_JOINED))
        ep = findinterface(&rbufp->recv_srcadr);
    // Without an endpoint to send from there is nobody to answer with.
    if (ep == nullptr)
        return;

    const pkt *rpkt = &rbufp->recv_pkt;
    const u_char version = static_cast<u_char>(PKT_VERSION(rpkt->li_vn_mode));
    const u_char mode = static_cast<u_char>(xmode);
    xmit_area area{};
    pkt *x = &area.p;

    if (flags & RES_KOD) {
        sys_kodsent++;
        x->li_vn_mode = PKT_LI_VN_MODE(LEAP_NOTINSYNC, version, mode);
        x->stratum = STRATUM_PKT_UNSPEC;
        // The rate kiss repeats the request's own fields. Origin, receive and transmit are all the
        // client's transmit stamp, so the reply carries no time from this host, and leap and
        // stratum mark it as unsynchronized.
        x->ppoll = std::max(rpkt->ppoll, ntp_minpoll);
        x->precision = rpkt->precision;
        x->rootdelay = rpkt->rootdelay;
        x->rootdisp = rpkt->rootdisp;
        x->reftime = rpkt->reftime;
        x->refid = refid_of("RATE");
        x->org = rpkt->xmt;
        x->rec = rpkt->xmt;
        x->xmt = rpkt->xmt;
    } else {
        fill_system_header(x, version, mode, std::max(rpkt->ppoll, ntp_minpoll));
        x->org = rpkt->xmt;
        HTONL_FP(&rbufp->recv_time, &x->rec);
        l_fp xmt_tx;
        get_systime(&xmt_tx);
        HTONL_FP(&xmt_tx, &x->xmt);
    }

    // A request of exactly the header length carried no MAC, so its reply has none either,
    // whatever key identifier was passed in.
    if (rbufp->recv_length == LEN_PKT_NOMAC) {
        sendpkt(&rbufp->recv_srcadr, ep, 0, x, LEN_PKT_NOMAC);
        if (debug)
            mprintf("transmit: at %ld %s->%s mode %d len %d\n", static_cast<long>(current_time),
                    stoa(&ep->sin), stoa(&rbufp->recv_srcadr), xmode, LEN_PKT_NOMAC);
        return;
    }

    int sendlen = LEN_PKT_NOMAC;
    if (xkeyid > NTP_MAXKEY && rbufp->dstadr != nullptr) {
        // The cookie is recomputed from both addresses and sys_private for each request, so no
        // state per client has to be stored.
        const keyid_t cookie =
            session_key(&rbufp->recv_srcadr, &rbufp->dstadr->sin, 0, sys_private, 0);
        // Anything longer than header plus largest MAC must hold an extension field. Its reply is
        // keyed with cookie 0, and the cookie is handed to crypto_xmit for the response; shorter
        // requests are keyed with the cookie itself.
        if (rbufp->recv_length > LEN_PKT_NOMAC + MAX_MAC_LEN) {
            session_key(&rbufp->dstadr->sin, &rbufp->recv_srcadr, xkeyid, 0, 2);
            auto *fld = reinterpret_cast<struct exten *>(rbufp->recv_pkt.exten);
            // Sets the response bit inside the receive buffer itself, so the request's opcode is
            // changed from here on.
            fld->opcode |= htonl(CRYPTO_RESP);
            sendlen += crypto_xmit(nullptr, x, rbufp, sendlen, fld, cookie);
        } else {
            session_key(&rbufp->dstadr->sin, &rbufp->recv_srcadr, xkeyid, cookie, 2);
        }
    }

    l_fp start;
    get_systime(&start);
    sendlen += authencrypt(xkeyid, reinterpret_cast<u_int32 *>(x), sendlen);
    if (xkeyid > NTP_MAXKEY)
        authtrust(xkeyid, 0);
    if (sendlen > LEN_PKT_MAX) {
        msyslog(LOG_ERR, "proto: buffer overflow %u", static_cast<u_int>(sendlen));
        std::exit(-1);
    }
    sendpkt(&rbufp->recv_srcadr, ep, 0, x, sendlen);
    l_fp end;
    get_systime(&end);
    L_SUB(&end, &start);
    // Covers computing the MAC and sending, and is updated only by authenticated replies.
    sys_authdelay = end;
    if (debug)
        mprintf("transmit: at %ld %s->%s mode %d keyid %08x len %d\n",
                static_cast<long>(current_time), stoa(&ep->sin), stoa(&rbufp->recv_srcadr), xmode,
                xkeyid, sendlen);
}

// ---- pool associations ----

void pool_xmit(struct peer *pool)
{
    // No addresses left to try: starts a lookup and returns. The solicitation follows later, when
    // pool_name_resolved stores the list and calls back in here.
    if (pool->ai == nullptr) {
        std::free(pool->addrs);
        pool->addrs = nullptr;
        struct addrinfo hints {};
        hints.ai_family = AF(&pool->srcadr);
        hints.ai_socktype = SOCK_DGRAM;
        hints.ai_protocol = IPPROTO_UDP;
        // Passes the association number instead of the pointer, because the association may be
        // gone by the time the answer arrives.
        void *context = reinterpret_cast<void *>(static_cast<uintptr_t>(pool->associd));
        if (getaddrinfo_sometime(pool->hostname, "ntp", &hints, 0, &pool_name_resolved, context) ==
            0) {
            if (debug)
                mprintf("pool DNS lookup %s started\n", pool->hostname);
        } else {
            msyslog(LOG_ERR, "unable to start pool DNS %s %m", pool->hostname);
        }
        return;
    }

    sockaddr_u addr;
    for (;;) {
        if (pool->ai == nullptr)
            return;  // every address is taken: the next poll resolves again
        std::memset(&addr, 0, sizeof addr);
        std::memcpy(&addr, pool->ai->ai_addr,
                    std::min(static_cast<size_t>(pool->ai->ai_addrlen), sizeof addr));
        // The cursor moves before the address is judged, so each address is taken once per lookup,
        // even if it turns out to be unusable.
        pool->ai = pool->ai->ai_next;
        if (findexistingpeer(&addr, nullptr, nullptr, MODE_CLIENT, 0) == nullptr)
            break;
    }

    if (restrictions(&addr) & POOL_REFUSING_FLAGS)
        restrict_source(&addr, 0, current_time + POOL_RESTRICT_LIFETIME);

    endpt *lcladr = findinterface(&addr);
    if (lcladr == nullptr)
        return;

    xmit_area area{};
    pkt *x = &area.p;
    fill_system_header(x, pool->version, MODE_CLIENT, pool->hpoll);
    // The origin stamp is kept on the pool association, as the solicited address has no
    // association of its own yet.
    get_systime(&pool->aorg);
    HTONL_FP(&pool->aorg, &x->xmt);
    sendpkt(&addr, lcladr, ttl_of(pool), x, LEN_PKT_NOMAC);
    count_sent(pool);
    if (debug)
        mprintf("transmit: at %ld %s->%s pool\n", static_cast<long>(current_time),
                stoa(&lcladr->sin), stoa(&addr));
    msyslog(LOG_INFO, "Soliciting pool server %s", stoa(&addr));
}

void pool_name_resolved(int rescode, int, void *context, const char *name, const char *,
                        const struct addrinfo *, const struct addrinfo *res)
{
    if (rescode != 0) {
        msyslog(LOG_ERR, "error resolving pool %s: %s (%d)", name, gai_strerror(rescode), rescode);
        return;
    }
    const auto assoc = static_cast<associd_t>(reinterpret_cast<uintptr_t>(context));
    struct peer *pool = findpeerbyassoc(assoc);
    if (pool == nullptr) {
        msyslog(LOG_ERR, "Could not find assoc %u for pool DNS %s", static_cast<u_int>(assoc),
                name);
        return;
    }
    if (debug)
        mprintf("pool DNS %s completed\n", name);
    std::free(pool->addrs);
    // pool_xmit releases this list with a single std::free, so the copy has to be one block. The
    // cursor ai points into it and must be reset together with addrs.
    pool->addrs = copy_addrinfo_list(res);
    pool->ai = pool->addrs;
    pool_xmit(pool);
}

// ---- Autokey upkeep and identity ----

int group_test(char *grp, char *ident)
{
    // Works like a comparison: 0 means acceptable, 1 means mismatch. A missing group name passes,
    // a match with this host's own group passes, and otherwise the name must equal ident; a null
    // ident then fails.
    if (grp == nullptr)
        return 0;
    if (sys_groupname != nullptr && std::strcmp(grp, sys_groupname) == 0)
        return 0;
    if (ident == nullptr)
        return 1;
    return std::strcmp(grp, ident) != 0;
}

void key_expire(struct peer *peer)
{
    if (peer->keylist != nullptr) {
        // Keys are spent from the top down, so indexes 0 to keynumber are the current and unused
        // ones. Those above have already lost trust when they were sent.
        for (int i = 0; i <= peer->keynumber; i++)
            authtrust(peer->keylist[i], 0);
        std::free(peer->keylist);
        peer->keylist = nullptr;
    }
    value_free(&peer->sndval);
    // Zero makes next_session_key build a new list at the next send.
    peer->keynumber = 0;
    peer->flags &= ~FLAG_ASSOC;
    if (debug)
        mprintf("key_expire: at %lu associd %d\n", current_time, peer->associd);
}

int local_refid(struct peer *p)
{
    endpt *unicast_ep;
    if (p->dstadr != nullptr && !(p->dstadr->flags & ENDPT_MCAST_GROUP))
        unicast_ep = p->dstadr;
    else
        unicast_ep = findinterface(&p->srcadr);
    // True when the peer names this host's address as its own time source; following it would
    // close a timing loop. A multicast group endpoint has no usable address for this, so the
    // unicast interface toward the peer is looked up instead.
    return unicast_ep != nullptr && p->refid == unicast_ep->addr_refid;
}
