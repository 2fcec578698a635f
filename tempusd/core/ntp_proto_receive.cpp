// Reception of NTP datagrams: the fixed order of admission tests, the
// hand-over of control and private requests to their servers, the
// stateless replies, the associations a packet may create, and the
// association-level checks that come before the on-wire arithmetic.
//
// Every packet dropped at system level is counted in exactly one of the
// system counters; refusals at association level count in the
// association. Nothing here writes to the log, only debug output.
#include <algorithm>
#include <cstring>

#include "ntp.h"
#include "ntp_crypto.h"
#include "ntp_io.h"
#include "ntp_keys.h"
#include "ntp_monitor.h"
#include "ntp_peer.h"
#include "ntp_proto.h"
#include "ntp_control_server.h"
#include "ntp_random.h"
#include "ntp_request_server.h"
#include "ntp_restrict.h"
#include "ntp_status.h"
#include "ntp_stdlib.h"
#include "ntp_syslog.h"
#include "ntp_timer.h"
#include "recvbuff.h"

char *sys_ident = nullptr;

namespace {

// Authentication state of one packet ("auth %d" in debug output).
enum auth_state : int {
    AUTH_NONE = 0,    // no MAC
    AUTH_OK = 1,      // MAC verified
    AUTH_ERROR = 2,   // MAC wrong, or its key unknown or untrusted
    AUTH_CRYPTO = 3,  // a bare key identifier: crypto-NAK
};

// The nine packet test bits of flash, cleared before each packet.
constexpr int PKT_TEST_MASK = 0x01ff;

// Autokey extension field words.
constexpr u_int32 EXTEN_CODE_MASK = 0x3fff0000u;   // without response, error and length
constexpr u_int32 EXTEN_ASSOC = 0x02010000u;       // association message, version 2
constexpr u_int32 EXTEN_TYPE_MASK = 0xffff0000u;   // with response and error bits
constexpr u_int32 EXTEN_ASSOC_RESP = 0x82010000u;  // association response
constexpr int EXTEN_HEAD = 20;                     // words up to the value length
constexpr u_int32 EXTEN_MAX_VALUE = 256;           // longest host name text accepted

// Bits of an association's Autokey status word.
constexpr u_int32 CRYPTO_FLAG_VRFY = 0x0400;  // the server's values signed and verified
constexpr u_int32 CRYPTO_FLAG_AUTO = 0x1000;  // autokey values received, key list verified
constexpr int CRYPTO_DONE = 256;              // crypto_recv: every field accepted
constexpr int CRYPTO_PROTO_ERROR = 271;       // crypto_recv: protocol error

// Kiss code a rate-limiting server sends.
constexpr char KISS_RATE[4] = {'R', 'A', 'T', 'E'};

// One packet on its way through the admission tests.
struct rx {
    recvbuf *rbufp = nullptr;
    pkt *p = nullptr;
    sockaddr_u *src = nullptr;
    sockaddr_u *local = nullptr;  // local address of Autokey session keys
    u_short restrict_mask = 0;
    int version = 0;
    int leap = 0;
    int mode = 0;
    int stratum = 0;
    u_char poll = 0;  // the packet's poll, within the daemon's poll limits
    l_fp org{};
    l_fp rec{};
    l_fp xmt{};
    int authlen = LEN_PKT_NOMAC;  // octets the MAC covers
    int has_mac = 0;              // octets of the MAC, 0 none
    keyid_t skeyid = 0;           // the MAC's key identifier
    u_int32 opcode = 0;           // type word of the last extension field
    char hostname[EXTEN_MAX_VALUE + 1] = {};
    char *groupname = nullptr;  // the group the packet named, or none
    keyid_t pkeyid = 0;         // private value of the session keys
    keyid_t tkeyid = 0;         // the expected next session key
    int auth = AUTH_NONE;
    struct peer *peer = nullptr;
    int action = AM_NOMATCH;
};

bool autokey_on(const rx &r) { return crypto_flags != 0 && r.skeyid > NTP_MAXKEY; }

// Adequate authentication: under a requirement only a verified MAC
// passes; without one a packet without MAC passes too.
bool adequate(int auth, bool required)
{
    return auth == AUTH_OK || (!required && auth == AUTH_NONE);
}

bool lfp_eq(const l_fp &a, const l_fp &b) { return a.l_ui == b.l_ui && a.l_uf == b.l_uf; }

bool is_zero_addr(const sockaddr_u *a)
{
    return AF(a) != AF_INET && AF(a) != AF_INET6 ? true : is_wildcard_addr(a) != 0;
}

// The server's leap indicator and stratum accepted for a new association.
bool stratum_refused(const rx &r)
{
    return r.leap != LEAP_NOTINSYNC && (r.stratum < sys_floor || r.stratum >= sys_ceiling);
}

void drop_count(u_long &counter) { counter++; }

// ---- admission at system level ----

// The header fields and time stamps, copied out before anything uses them.
void take_header(rx &r)
{
    const pkt *p = r.p;
    r.version = PKT_VERSION(p->li_vn_mode);
    r.leap = PKT_LEAP(p->li_vn_mode);
    r.mode = PKT_MODE(p->li_vn_mode);
    r.stratum = PKT_TO_STRATUM(p->stratum);
    // The poll is a shift count wherever it is used: keep it in range.
    r.poll = std::clamp<u_char>(p->ppoll, NTP_MINPOLL, NTP_MAXPOLL);
    NTOHL_FP(&p->org, &r.org);
    NTOHL_FP(&p->rec, &r.rec);
    NTOHL_FP(&p->xmt, &r.xmt);
}

// The Autokey association message names the sender and, after '@', its
// group. False drops the packet (counted).
bool take_assoc_message(rx &r, int at, int len)
{
    if (len < EXTEN_HEAD) {
        drop_count(sys_badlength);
        return false;
    }
    const u_int32 vallen = pkt_get_u32(r.p, static_cast<size_t>(at) + 16);
    if (vallen > EXTEN_MAX_VALUE || vallen > static_cast<u_int32>(len - EXTEN_HEAD)) {
        drop_count(sys_badlength);
        return false;
    }
    std::memcpy(r.hostname, pkt_octets(r.p) + at + EXTEN_HEAD, vallen);
    r.hostname[vallen] = '\0';
    char *at_sign = std::strchr(r.hostname, '@');
    if (at_sign == nullptr) {
        drop_count(sys_declined);
        return false;
    }
    r.groupname = at_sign + 1;
    return true;
}

// Walks extension fields up to the MAC. False drops the packet (counted).
bool walk_length(rx &r)
{
    const int rlen = r.rbufp->recv_length;
    if (rlen < LEN_PKT_NOMAC) {
        drop_count(sys_badlength);
        return false;
    }
    int remainder = rlen - LEN_PKT_NOMAC;
    r.authlen = LEN_PKT_NOMAC;
    while (remainder > 0) {
        if (remainder % 4 != 0 || remainder < 4) {
            drop_count(sys_badlength);
            return false;
        }
        if (remainder <= MAX_MAC_LEN) {
            r.has_mac = remainder;
            r.skeyid = pkt_keyid_at(r.p, static_cast<size_t>(r.authlen));
            break;
        }
        const u_int32 type = pkt_get_u32(r.p, static_cast<size_t>(r.authlen));
        const int len = static_cast<int>(type & 0xffffu);
        if (len % 4 != 0 || len < 4 || len > rlen - r.authlen) {
            drop_count(sys_badlength);
            return false;
        }
        if ((type & EXTEN_CODE_MASK) == EXTEN_ASSOC && sys_groupname != nullptr &&
            !take_assoc_message(r, r.authlen, len))
            return false;
        r.opcode = type;
        r.authlen += len;
        remainder -= len;
    }
    return true;
}

// Steps 5 to 11: restrictions, the mode 6/7 servers, version and mode 0.
// False: the packet is gone (dropped and counted, or handed over).
bool admit_header(rx &r)
{
    const u_short mask = r.restrict_mask;
    if (mask & RES_IGNORE) {
        drop_count(sys_restricted);
        return false;
    }
    if (r.mode == MODE_PRIVATE) {
        if (!ntp_mode7 || (mask & RES_NOQUERY))
            drop_count(sys_restricted);
        else
            process_private(r.rbufp, !(mask & RES_NOMODIFY));
        return false;
    }
    if (r.mode == MODE_CONTROL) {
        if (mask & RES_NOQUERY)
            drop_count(sys_restricted);
        else
            process_control(r.rbufp, mask);
        return false;
    }
    if (mask & RES_NOSERVE) {
        drop_count(sys_restricted);
        return false;
    }
    if ((mask & RES_FLAKE) && static_cast<double>(ntp_random()) / 2147483647.0 < 0.1) {
        drop_count(sys_restricted);
        return false;
    }
    if (r.version == NTP_VERSION) {
        sys_newversion++;
    } else if (!(mask & RES_VERSION) && r.version >= NTP_OLDVERSION) {
        sys_oldversion++;
    } else {
        drop_count(sys_badlength);
        return false;
    }
    if (r.mode == MODE_UNSPEC) {
        if (r.version != NTP_OLDVERSION) {
            drop_count(sys_badlength);
            return false;
        }
        r.mode = MODE_CLIENT;
    }
    return true;
}

// Steps 14 to 16: the recently-seen list and its rate limit.
bool admit_rate(rx &r)
{
    r.restrict_mask = ntp_monitor(r.rbufp, r.restrict_mask);
    if (r.restrict_mask & RES_LIMITED) {
        sys_limitrejected++;
        if (!(r.restrict_mask & RES_KOD) || r.mode == MODE_BROADCAST || r.mode == MODE_SERVER) {
            if (r.mode == MODE_SERVER && debug >= 1)
                mprintf("Possibly self-induced rate limiting of MODE_SERVER from %s\n",
                        stoa(r.src));
            return false;
        }
        fast_xmit(r.rbufp, r.mode == MODE_CLIENT ? MODE_SERVER : MODE_ACTIVE, r.skeyid,
                  r.restrict_mask);
        return false;
    }
    r.restrict_mask = static_cast<u_short>(r.restrict_mask & ~RES_KOD);
    return true;
}

// Steps 18 to 21: the MAC. False drops the packet (counted).
bool authenticate(rx &r)
{
    endpt *ep = r.rbufp->dstadr;
    if (r.has_mac == 0) {
        r.auth = AUTH_NONE;
        if (debug >= 1)
            mprintf("receive: at %ld %s<-%s mode %d len %d\n", static_cast<long>(current_time),
                    localaddrtoa(ep), stoa(r.src), r.mode, r.authlen);
        return true;
    }
    if (r.has_mac == MIN_MAC_LEN) {
        r.auth = AUTH_CRYPTO;
    } else {
        if (autokey_on(r)) {
            if (r.has_mac < MAX_MD5_LEN) {
                drop_count(sys_badauth);
                return false;
            }
            if (r.mode == MODE_BROADCAST) {
                if (ep != nullptr && ((IS_IPV4(r.src) && ep == any_interface) ||
                                      (!IS_IPV4(r.src) && ep == any6_interface))) {
                    drop_count(sys_restricted);
                    return false;
                }
                r.pkeyid = 0;
                if (ep != nullptr && !is_zero_addr(&ep->bcast))
                    r.local = &ep->bcast;
            } else if (r.peer == nullptr) {
                r.pkeyid = session_key(r.src, r.local, 0, sys_private, 0);
            } else {
                r.pkeyid = r.peer->pcookie;
            }
            if (r.authlen > LEN_PKT_NOMAC && r.pkeyid != 0) {
                session_key(r.src, r.local, r.skeyid, 0, 2);
                r.tkeyid = session_key(r.src, r.local, r.skeyid, r.pkeyid, 0);
            } else {
                r.tkeyid = session_key(r.src, r.local, r.skeyid, r.pkeyid, 2);
            }
        }
        r.auth = authdecrypt(r.skeyid, reinterpret_cast<u_int32 *>(r.p), r.authlen, r.has_mac)
                     ? AUTH_OK
                     : AUTH_ERROR;
        // A session key serves one packet only.
        if (autokey_on(r))
            authtrust(r.skeyid, 0);
    }
    if (debug >= 1)
        mprintf("receive: at %ld %s<-%s mode %d keyid %08x len %d auth %d\n",
                static_cast<long>(current_time), localaddrtoa(ep), stoa(r.src), r.mode, r.skeyid,
                r.authlen + r.has_mac, r.auth);
    return true;
}

// ---- the actions without an association ----

bool joined_multicast(const endpt *ep) { return ep != nullptr && (ep->flags & ENDPT_MCAST_JOINED); }

void fast_reply(rx &r)
{
    endpt *ep = r.rbufp->dstadr;
    const bool notrust = r.restrict_mask & RES_NOTRUST;
    if (!joined_multicast(ep)) {
        if (adequate(r.auth, notrust)) {
            fast_xmit(r.rbufp, MODE_SERVER, r.skeyid, r.restrict_mask);
        } else if (r.auth == AUTH_ERROR) {
            fast_xmit(r.rbufp, MODE_SERVER, 0, r.restrict_mask);
            sys_badauth++;
        } else {
            sys_restricted++;
        }
        return;
    }
    // A manycast solicitation.
    if (!sys_manycastserver) {
        drop_count(sys_restricted);
        return;
    }
    if (group_test(r.groupname, nullptr)) {
        drop_count(sys_declined);
        return;
    }
    if (sys_leap == LEAP_NOTINSYNC || sys_stratum >= r.stratum ||
        (!sys_cohort && sys_stratum == r.stratum + 1) || ep->addr_refid == r.p->refid) {
        drop_count(sys_declined);
        return;
    }
    if (adequate(r.auth, notrust))
        fast_xmit(r.rbufp, MODE_SERVER, r.skeyid, r.restrict_mask);
}

void manycast_response(rx &r)
{
    if (group_test(r.groupname, nullptr)) {
        drop_count(sys_declined);
        return;
    }
    struct peer *mpeer = findmanycastpeer(r.rbufp);
    if (mpeer == nullptr) {
        drop_count(sys_restricted);
        return;
    }
    const bool required = (sys_authenticate && !(mpeer->cast_flags & MDF_POOL)) ||
                          (r.restrict_mask & (RES_NOPEER | RES_NOTRUST));
    if (!adequate(r.auth, required)) {
        drop_count(sys_restricted);
        return;
    }
    if (stratum_refused(r)) {
        drop_count(sys_declined);
        return;
    }
    struct peer *p =
        newpeer(r.src, nullptr, r.rbufp->dstadr, MODE_CLIENT, static_cast<u_char>(r.version),
                mpeer->minpoll, mpeer->maxpoll, FLAG_PREEMPT | (mpeer->flags & FLAG_IBURST),
                MDF_UCAST | MDF_UCLNT, 0, r.skeyid, sys_ident);
    if (p == nullptr) {
        drop_count(sys_declined);
        return;
    }
    // A pool solicits its next server at once.
    if (mpeer->cast_flags & MDF_POOL)
        mpeer->nextdate = current_time + 1;
}

// True: processing continues with the new passive association in r.peer.
bool new_passive(rx &r)
{
    if (group_test(r.groupname, sys_ident)) {
        drop_count(sys_declined);
        return false;
    }
    const bool notrust = r.restrict_mask & RES_NOTRUST;
    const bool required = sys_authenticate || (r.restrict_mask & (RES_NOPEER | RES_NOTRUST));
    if (!adequate(r.auth, required)) {
        // Only the missing right to a new association stood in the way:
        // a stateless passive reply.
        if (adequate(r.auth, notrust)) {
            fast_xmit(r.rbufp, MODE_PASSIVE, r.skeyid, r.restrict_mask);
            return false;
        }
        if (r.auth == AUTH_ERROR)
            fast_xmit(r.rbufp, MODE_ACTIVE, 0, r.restrict_mask);
        drop_count(sys_restricted);
        return false;
    }
    if (stratum_refused(r)) {
        drop_count(sys_declined);
        return false;
    }
    r.peer = newpeer(r.src, nullptr, r.rbufp->dstadr, MODE_PASSIVE, static_cast<u_char>(r.version),
                     r.poll, NTP_MAXDPOLL, 0, MDF_UCAST, 0, r.skeyid, sys_ident);
    if (r.peer == nullptr) {
        drop_count(sys_declined);
        return false;
    }
    return true;
}

// True: processing continues with the new broadcast client in r.peer.
bool new_broadcast_client(rx &r)
{
    if (group_test(r.groupname, sys_ident)) {
        drop_count(sys_declined);
        return false;
    }
    if (!sys_bclient) {
        drop_count(sys_restricted);
        return false;
    }
    const bool required = sys_authenticate || (r.restrict_mask & (RES_NOPEER | RES_NOTRUST));
    if (!adequate(r.auth, required)) {
        drop_count(sys_restricted);
        return false;
    }
    if (stratum_refused(r)) {
        drop_count(sys_declined);
        return false;
    }
    if (autokey_on(r) && (r.opcode & EXTEN_TYPE_MASK) != EXTEN_ASSOC_RESP) {
        drop_count(sys_declined);
        return false;
    }
    endpt *ep = joined_multicast(r.rbufp->dstadr) ? nullptr : r.rbufp->dstadr;
    if (sys_bdelay != 0.0) {
        if (autokey_on(r)) {
            drop_count(sys_restricted);
            return false;
        }
        r.peer = newpeer(r.src, nullptr, ep, MODE_BCLIENT, static_cast<u_char>(r.version), r.poll,
                         r.poll, FLAG_PREEMPT, MDF_BCLNT, 0, r.skeyid, sys_ident);
        if (r.peer == nullptr) {
            drop_count(sys_restricted);
            return false;
        }
        r.peer->delay = sys_bdelay;
        return true;
    }
    // The new client first measures the delay with client/server exchanges.
    struct peer *p =
        newpeer(r.src, nullptr, ep, MODE_CLIENT, static_cast<u_char>(r.version), r.poll, r.poll,
                FLAG_BC_VOL | FLAG_IBURST | FLAG_PREEMPT, MDF_BCLNT, 0, r.skeyid, sys_ident);
    if (p == nullptr) {
        drop_count(sys_restricted);
        return false;
    }
    if (autokey_on(r))
        crypto_recv(p, r.rbufp);
    return false;
}

// ---- processing for an association ----

// Demobilises an ephemeral association or resets one with Autokey state.
void auth_teardown(struct peer *peer)
{
    if (peer->flags & FLAG_PREEMPT)
        unpeer(peer);
    else if (peer->crypto != 0)
        peer_clear(peer, "AUTH");
}

// Step 25. Returns false for a packet that goes no further; *origin_ok
// tells whether the packet answers what this host sent, the condition for
// anything in it to tear down or silence the association.
bool check_timestamps(rx &r, bool *origin_ok)
{
    struct peer *peer = r.peer;
    *origin_ok = false;
    if (L_ISZERO(&r.xmt)) {
        peer->flash |= pkt_unsync;
    } else if (lfp_eq(r.xmt, peer->xmt)) {
        peer->flash |= pkt_dup;
        peer->oldpkt++;
        return false;
    } else if (r.mode == MODE_BROADCAST) {
        if (!L_ISZERO(&r.org) && !(peer->flags & FLAG_XB)) {
            peer->flags |= FLAG_XB;
            peer->aorg = r.xmt;
            peer->borg = r.rbufp->recv_time;
            report_event(PEVNT_XLEAVE, peer, nullptr);
            return false;
        }
    } else if (peer->flip == 0) {
        if (!lfp_eq(r.org, peer->aorg)) {
            peer->bogusorg++;
            peer->flash |= pkt_bogus;
            if (!L_ISZERO(&peer->dst) && lfp_eq(r.org, peer->dst)) {
                peer->flip = 1;
                report_event(PEVNT_XLEAVE, peer, nullptr);
            }
        } else {
            // A zero origin matching a cleared aorg answers nothing, and
            // without both stamps of this side the on-wire arithmetic
            // would take the missing ones for time 0.
            *origin_ok = !L_ISZERO(&r.org);
            if (L_ISZERO(&r.org) || L_ISZERO(&r.rec))
                peer->flash |= pkt_unsync;
            peer->aorg = l_fp{};
        }
    } else if (L_ISZERO(&r.org) || L_ISZERO(&r.rec) || L_ISZERO(&peer->dst)) {
        peer->flash |= pkt_unsync;
    } else if (!lfp_eq(r.org, peer->dst)) {
        peer->bogusorg++;
        peer->flags |= FLAG_XBOGUS;
        peer->flash |= pkt_bogus;
    } else {
        *origin_ok = true;
    }
    return true;
}

// Step 32: Autokey. False drops the packet.
bool check_autokey(rx &r)
{
    struct peer *peer = r.peer;
    auto *ap = static_cast<struct autokey *>(static_cast<void *>(peer->recval.ptr));
    if (ap != nullptr && ap->seq > 0)
        ap->seq--;
    peer->flash |= pkt_autokey;
    const int rval = crypto_recv(peer, r.rbufp);
    if (rval == CRYPTO_DONE) {
        peer->unreach = 0;
    } else {
        if (rval == CRYPTO_PROTO_ERROR) {
            report_event(PEVNT_RESTART, peer, "crypto error");
            peer_clear(peer, "CRYP");
            peer->flash |= pkt_crypto;
            if (peer->flags & FLAG_PREEMPT)
                unpeer(peer);
        }
        return false;
    }
    if (r.mode == MODE_SERVER && r.skeyid == peer->keyid) {
        peer->flash &= ~pkt_autokey;
    } else if (!(peer->flash & pkt_autokey)) {
        peer->pkeyid = r.skeyid;
    } else if (ap != nullptr) {
        for (int i = 0;; i++) {
            if (r.tkeyid == peer->pkeyid || r.tkeyid == ap->key) {
                peer->flash &= ~pkt_autokey;
                peer->pkeyid = r.skeyid;
                ap->seq -= i;
                break;
            }
            if (i > ap->seq) {
                peer->crypto &= ~CRYPTO_FLAG_AUTO;
                break;
            }
            r.tkeyid = session_key(r.src, r.local, r.tkeyid, r.pkeyid, 0);
        }
        if (peer->flash & pkt_autokey)
            report_event(PEVNT_AUTH, peer, "keylist");
    }
    if (!(peer->crypto & CRYPTO_FLAG_VRFY))
        peer->flash |= pkt_autokey;
    if (current_time > peer->refresh) {
        report_event(PEVNT_RESTART, peer, "crypto refresh");
        peer_clear(peer, "TIME");
        return false;
    }
    return true;
}

// Steps 22 to 34 for the association in r.peer.
void process_for_peer(rx &r)
{
    struct peer *peer = r.peer;
    if (r.auth != AUTH_CRYPTO) {
        const bool skey = peer->flags & FLAG_SKEY;
        if ((skey && r.skeyid <= NTP_MAXKEY) || (!skey && r.skeyid > NTP_MAXKEY)) {
            drop_count(sys_badauth);
            return;
        }
    }
    peer->received++;
    peer->flash &= ~PKT_TEST_MASK;
    if (peer->flags & FLAG_XBOGUS) {
        peer->flags &= ~FLAG_XBOGUS;
        peer->flash |= pkt_unsync;
    }

    bool origin_ok = false;
    if (!check_timestamps(r, &origin_ok))
        return;
    if (peer->flip == 0) {
        if (r.mode != MODE_BROADCAST)
            peer->rec = r.xmt;
        peer->dst = r.rbufp->recv_time;
    }
    peer->xmt = r.xmt;

    // Anyone can forge a crypto-NAK, a bad MAC or a kiss: only one that
    // answers what this host sent may tear down or silence the association.
    if (r.auth == AUTH_CRYPTO) {
        report_event(PEVNT_AUTH, peer, "crypto_NAK");
        peer->flash |= pkt_auth;
        peer->badauth++;
        if (origin_ok)
            auth_teardown(peer);
        return;
    }
    const bool required = r.has_mac != 0 || (r.restrict_mask & RES_NOTRUST);
    if (!adequate(r.auth, required)) {
        report_event(PEVNT_AUTH, peer, "digest");
        peer->flash |= pkt_auth;
        peer->badauth++;
        if (r.mode == MODE_ACTIVE || r.mode == MODE_PASSIVE)
            fast_xmit(r.rbufp, MODE_ACTIVE, 0, r.restrict_mask);
        if (origin_ok)
            auth_teardown(peer);
        return;
    }

    peer->ppoll = std::max(peer->minpoll, r.poll);
    if (r.mode == MODE_SERVER && r.leap == LEAP_NOTINSYNC && r.stratum == STRATUM_UNSPEC &&
        std::memcmp(&r.p->refid, KISS_RATE, sizeof KISS_RATE) == 0) {
        if (!origin_ok)
            return;
        peer->selbroken++;
        report_event(PEVNT_RATE, peer, nullptr);
        if (r.poll > peer->minpoll)
            peer->minpoll = peer->ppoll;
        peer->burst = 0;
        peer->retry = 0;
        peer->throttle = 9 * (1 << peer->minpoll);
        poll_update(peer, r.poll);
        return;
    }

    peer->timereceived = current_time;
    if (r.auth == AUTH_OK)
        peer->flags |= FLAG_AUTHENTIC;
    else
        peer->flags &= ~FLAG_AUTHENTIC;

    if ((peer->flags & FLAG_SKEY) && !check_autokey(r))
        return;

    process_packet(peer, r.p, static_cast<u_int>(r.rbufp->recv_length));

    // Interleaved symmetric mode keeps the time stamps of this packet for
    // the next, and keeps the two sides' polls from locking in step.
    if (peer->flip != 0) {
        peer->rec = r.rec;
        peer->dst = r.rbufp->recv_time;
        const int p = std::min(peer->ppoll, peer->hpoll);
        if (peer->nextdate - current_time < (1UL << p) / 2)
            peer->nextdate++;
        else
            peer->nextdate--;
    }
}

}  // namespace

void receive(struct recvbuf *rbufp)
{
    rx r;
    r.rbufp = rbufp;
    r.p = &rbufp->recv_pkt;
    r.src = &rbufp->recv_srcadr;

    sys_received++;
    // A length the buffer cannot hold is as malformed as port 0.
    if (SRCPORT(r.src) == 0 || rbufp->recv_length < 0 || rbufp->recv_length > RX_BUFF_SIZE) {
        drop_count(sys_badlength);
        return;
    }
    r.restrict_mask = restrictions(r.src);
    if (debug >= 2)
        mprintf("receive: at %ld %s<-%s flags %x restrict %03x\n", static_cast<long>(current_time),
                localaddrtoa(rbufp->dstadr), stoa(r.src),
                rbufp->dstadr != nullptr ? rbufp->dstadr->flags : 0U, r.restrict_mask);
    take_header(r);
    if (!admit_header(r) || !walk_length(r))
        return;
    if ((r.restrict_mask & RES_NOTRUST) && r.has_mac == 0) {
        drop_count(sys_restricted);
        return;
    }
    if (!admit_rate(r))
        return;

    r.peer = findpeer(rbufp, r.mode, &r.action);
    r.local = rbufp->dstadr != nullptr ? &rbufp->dstadr->sin : nullptr;
    if (!authenticate(r))
        return;

    switch (r.action) {
    case AM_PROCPKT:
        if (r.peer == nullptr || group_test(r.groupname, r.peer->ident)) {
            drop_count(sys_declined);
            return;
        }
        break;
    case AM_FXMIT: fast_reply(r); return;
    case AM_MANYCAST: manycast_response(r); return;
    case AM_NEWPASS:
        if (!new_passive(r))
            return;
        break;
    case AM_NEWBCL:
        if (!new_broadcast_client(r))
            return;
        break;
    default:  // AM_ERR, AM_NOMATCH and anything else
        drop_count(sys_declined);
        return;
    }
    process_for_peer(r);
}
