// One packet of clockprobe: request, reply checks, offset, result line and
// the one adjustment of the clock.
#include "networking.h"

#include <sys/socket.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clockprobe.h"
#include "clockprobe_crypto.h"
#include "kod_management.h"
#include "ntp_stdlib.h"
#include "ntp_sysclock.h"
#include "ntp_syslog.h"
#include "ntp_syslog_limit.h"
#include "ntp_systime.h"
#include "timevalops.h"
#include "utilities.h"

// Builds one client request, checks a reply against it, works out the clock offset, logs it and,
// when asked to, steps or slews the clock. The request must be kept unchanged after sending,
// because process_pkt compares its transmit stamp with the reply's origin. The result of
// process_pkt, a length or a negative code, goes to handle_pkt, which runs offset_calculation and
// then set_time. Once time_adjusted is set, further replies are still measured and logged but
// leave the clock alone.
clockprobe_settings probe_settings;
// Set as soon as a reply has given an offset, whether or not the clock is then changed.
int time_derived;
// Set only after a successful step or slew, so a failed attempt leaves a later reply free to try
// again.
int time_adjusted;

namespace {

// Octet views of the received datagram; callers keep off + n within it.
u_int32 get_u32(const u_char *data, int off)
{
    // Copied rather than read through a cast pointer, since data + off need not be aligned for a
    // 32-bit load.
    u_int32 n;
    std::memcpy(&n, data + off, sizeof n);
    return ntohl(n);
}

l_fp get_lfp(const u_char *data, int off)
{
    // Both halves end up in host order, so the results can go straight into L_SUB or be compared
    // word by word.
    l_fp v{};
    v.l_ui = get_u32(data, off);
    v.l_uf = get_u32(data, off + 4);
    return v;
}

// Header field offsets on the wire.
constexpr int kOffLiVnMode = 0;
constexpr int kOffStratum = 1;
constexpr int kOffPrecision = 3;
constexpr int kOffRootDelay = 4;
constexpr int kOffRootDisp = 8;
constexpr int kOffRefid = 12;
constexpr int kOffReftime = 16;
constexpr int kOffOrg = 24;
constexpr int kOffRec = 32;
constexpr int kOffXmt = 40;

// A server may send any number of bad replies: their lines are limited.
msyslog_limit lim_length = MSYSLOG_LIMIT("Incredible packet length");
msyslog_limit lim_version = MSYSLOG_LIMIT("Packet shows wrong version");
msyslog_limit lim_mode = MSYSLOG_LIMIT("mode stratum");
msyslog_limit lim_sync = MSYSLOG_LIMIT("not in sync");
msyslog_limit lim_org = MSYSLOG_LIMIT("response org expected to match sent xmt");
msyslog_limit lim_kod = MSYSLOG_LIMIT("KOD code");

void log_org_mismatch(const sockaddr_u *sender, const l_fp &resp_org, const l_fp &sent_xmt)
{
    // The three lines of one mismatch share a single limiter, so they draw on the same allowance.
    msyslog_limited(&lim_org, LOG_ERR, "%s response org expected to match sent xmt", stoa(sender));
    msyslog_limited(&lim_org, LOG_ERR, "resp org: %s", prettydate(&resp_org));
    msyslog_limited(&lim_org, LOG_ERR, "sent xmt: %s", prettydate(&sent_xmt));
}

void log_bad_length(const char *func_name, int pkt_len)
{
    msyslog_limited(&lim_length, LOG_ERR, "%s: Incredible packet length: %d.  Discarding.",
                    func_name, pkt_len);
}

// The environment's pretend time, when set and nonzero.
bool pretend_seconds(const char *text, long long *secs)
{
    // A leading number is enough: "12abc" gives 12. Text without a number, or a value of 0,
    // returns false and leaves *secs untouched.
    char *end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text, &end, 10);
    if (end == text || v == 0)
        return false;
    *secs = v;
    return true;
}

}  // namespace

int gettimeofday_cached(struct event_base *b, struct timeval *tv)
{
    // The loop's own cached wall time follows a step of the clock only up to
    // five seconds late, and reads the clock past the clock seam: replies
    // after a step would be timed by the old clock. The seam is read instead.
    (void)b;
    struct timespec ts;
    if (sysclock_gettime(CLOCK_REALTIME, &ts) != 0)
        return -1;
    tv->tv_sec = ts.tv_sec;
    // Division cuts the nanoseconds instead of rounding: 999999999 becomes 999999, so tv_usec
    // stays below a million and no carry into the seconds is needed.
    tv->tv_usec = ts.tv_nsec / 1000;
    return 0;
}

void set_li_vn_mode(pkt *spkt, int leap, int version, int mode)
{
    if (leap > 3) {
        msyslog(LOG_DEBUG, "set_li_vn_mode: leap > 3, using max. 3");
        leap = 3;
    }
    if (version < 0 || version > 7) {
        msyslog(LOG_DEBUG, "set_li_vn_mode: version < 0 or > 7, using 4");
        version = 4;
    }
    if (mode > 7) {
        msyslog(LOG_DEBUG, "set_li_vn_mode: mode > 7, using client mode 3");
        mode = 3;
    }
    // Two bits of leap, three of version, three of mode, from the top down. Leap 3, version 4 and
    // mode 3 give 192 + 32 + 3 = 227, or 0xe3.
    spkt->li_vn_mode = static_cast<u_char>(leap * 64 + version * 8 + mode);
}

int generate_pkt(pkt *x_pkt, const struct timeval *tv_xmt, int key_id, const struct key *pkt_key)
{
    // Clears CP_REQ_MAX octets whatever the final length, so x_pkt must have room for the key
    // identifier and digest even when no key is given.
    std::memset(x_pkt, 0, CP_REQ_MAX);
    l_fp xmt{};
    // The cast keeps the low 32 bits, which is how a time stamp's seconds wrap on the wire.
    xmt.l_ui = static_cast<u_int32>(tv_xmt->tv_sec);
    xmt.l_uf = timeops::units_to_frac<struct timeval>(tv_xmt->tv_usec);
    HTONL_FP(&xmt, &x_pkt->xmt);
    x_pkt->stratum = STRATUM_TO_PKT(STRATUM_UNSPEC);
    x_pkt->ppoll = 8;
    set_li_vn_mode(x_pkt, LEAP_NOTINSYNC, ntpver, MODE_CLIENT);
    int pkt_len = LEN_PKT_NOMAC;
    if (pkt_key != nullptr) {
        pkt_set_keyid_at(x_pkt, LEN_PKT_NOMAC, static_cast<keyid_t>(key_id));
        // The digest is taken over the header, so every header field has to be filled in before
        // this call. It is written four octets past the header, behind the key identifier; a
        // 16-octet digest makes the request 48 + 4 + 16 = 68 octets.
        const int mac_size = make_mac(x_pkt, LEN_PKT_NOMAC, CP_MAX_MAC_LEN, pkt_key,
                                      pkt_octets(x_pkt) + LEN_PKT_NOMAC + 4);
        if (mac_size > 0)
            pkt_len += 4 + mac_size;
    }
    return pkt_len;
}

// The order of the checks decides which code the caller sees: length and trailer first, then
// authentication, and only then the header's version, mode, kiss code, leap and origin. A positive
// result is pkt_len itself, so it can't be mistaken for one of the negative codes.
int process_pkt(const pkt *rpkt, const sockaddr_u *sender, int pkt_len, int mode, const pkt *spkt,
                const char *func_name)
{
    const u_char *data = pkt_octets(rpkt);
    // -1: not required; 0: required (or attempted) and not proven; 1: proven.
    int is_authentic = probe_settings.authenticate ? 0 : -1;

    // Everything below relies on this: the fixed header offsets lie inside the datagram, and what
    // follows the header is a whole number of 32-bit words.
    if (pkt_len < LEN_PKT_NOMAC || (pkt_len & 3) != 0) {
        log_bad_length(func_name, pkt_len);
        return RC_PACKET_UNUSABLE;
    }

    // Walk the extension fields; what is left is the MAC trailer.
    int exten_words = (pkt_len - LEN_PKT_NOMAC) / 4;
    int exten_at = 0;
    // The longest trailer accepted is six words, a key identifier and a 20-octet digest, so
    // anything longer must start with an extension field.
    while (exten_words > 6) {
        const u_int32 word = get_u32(data, LEN_PKT_NOMAC + 4 * exten_at);
        // The low half of the first word holds the field's length. A value of 16 gives (16 + 7) /
        // 4 = 5 words, the least accepted. The two bounds below keep exten_words from going
        // negative and make each pass move forward.
        const int exten_len = static_cast<int>(((word & 0xffff) + 7) / 4);
        if (exten_len > exten_words || exten_len < 5) {
            log_bad_length(func_name, pkt_len);
            return RC_PACKET_UNUSABLE;
        }
        exten_words -= exten_len;
        exten_at += exten_len;
    }

    // One word is a bare key identifier, five add a 16-octet digest and six a 20-octet one. Two,
    // three or four words fit no trailer and are refused.
    switch (exten_words) {
    case 0: break;
    case 1: {
        const u_int32 key_id = get_u32(data, LEN_PKT_NOMAC + 4 * exten_at);
        // is_authentic keeps its starting value here and for an unknown key: the packet is refused
        // when authentication is required and otherwise goes on to the header checks.
        std::printf("Crypto NAK = 0x%08x\n", key_id);
        break;
    }
    case 5:
    case 6: {
        const u_int32 key_id = get_u32(data, LEN_PKT_NOMAC + 4 * exten_at);
        struct key *pkt_key = nullptr;
        get_key(static_cast<int>(key_id), &pkt_key);
        if (pkt_key == nullptr) {
            std::printf("unrecognized key ID = 0x%08x\n", key_id);
            break;
        }
        // The digest covers all octets ahead of the trailer, extension fields included. For 68
        // octets with five words left, mac_at is 68 - 20 = 48 and the digest is 16 octets long.
        const int mac_at = pkt_len - 4 * exten_words;
        if (!auth_md5(data, mac_at, 4 * exten_words - 4, pkt_key)) {
            // A digest that doesn't match is refused even when authentication was not asked for.
            is_authentic = 0;
        } else {
            is_authentic = 1;
            if (debug > 0)
                std::printf("clockprobe %s: packet from %s authenticated using key id %d.\n",
                            func_name, stoa(sender), static_cast<int>(key_id));
        }
        break;
    }
    default: log_bad_length(func_name, pkt_len); return RC_PACKET_UNUSABLE;
    }

    if (is_authentic == 0)
        return RC_AUTH_FAILED;

    const u_char li_vn_mode = data[kOffLiVnMode];
    const int version = PKT_VERSION(li_vn_mode);
    if (version < NTP_OLDVERSION || version > NTP_VERSION) {
        msyslog_limited(&lim_version, LOG_ERR, "%s: Packet shows wrong version (%d)", func_name,
                        version);
        return RC_SERVER_UNUSABLE;
    }
    const int stratum = data[kOffStratum];
    const int pmode = PKT_MODE(li_vn_mode);
    if (pmode != mode && pmode != MODE_PASSIVE) {
        msyslog_limited(&lim_mode, LOG_ERR, "%s: mode %d stratum %d", func_name, pmode, stratum);
        return RC_SERVER_UNUSABLE;
    }

    const l_fp resp_org = get_lfp(data, kOffOrg);
    l_fp sent_xmt;
    // The kept request is in network order and get_lfp returns host order, so the stamp is
    // converted before the two are compared. Both the kiss branch and the last check use the
    // result.
    NTOHL_FP(&spkt->xmt, &sent_xmt);
    const bool org_matches = resp_org.l_ui == sent_xmt.l_ui && resp_org.l_uf == sent_xmt.l_uf;

    // Kiss codes are looked at before the leap bits because such packets commonly carry the
    // unsynchronised leap value and would otherwise be reported as not in sync.
    if (stratum == STRATUM_PKT_UNSPEC) {
        const u_char *refid = data + kOffRefid;
        if (debug > 0) {
            std::printf("%s: Stratum unspecified, going to check for KOD (stratum: %d)\n",
                        func_name, stratum);
            std::printf("%s: Packet refid: %c%c%c%c\n", func_name, refid[0], refid[1], refid[2],
                        refid[3]);
        }
        // A code other than DENY, RSTR or RATE leaves this at 0, and the packet goes on through
        // the remaining checks.
        int kod = 0;
        if (refid[0] != 'X') {
            if (std::memcmp(refid, "DENY", 4) == 0 || std::memcmp(refid, "RSTR", 4) == 0)
                kod = RC_KOD_DENY;
            else if (std::memcmp(refid, "RATE", 4) == 0)
                kod = RC_KOD_RATE;
        }
        // A kiss counts only from the server that saw our request: one
        // whose origin is not our transmit stamp could come from anyone.
        if (kod != 0) {
            if (!org_matches) {
                log_org_mismatch(sender, resp_org, sent_xmt);
                return RC_PACKET_UNUSABLE;
            }
            return kod;
        }
    }

    if (PKT_LEAP(li_vn_mode) == LEAP_NOTINSYNC) {
        msyslog_limited(&lim_sync, LOG_ERR, "%s: %s not in sync, skipping this server", func_name,
                        stoa(sender));
        return RC_SERVER_UNUSABLE;
    }

    if (!org_matches) {
        log_org_mismatch(sender, resp_org, sent_xmt);
        return RC_PACKET_UNUSABLE;
    }
    return pkt_len;
}

void offset_calculation(const pkt *rpkt, int rpktl, const struct timeval *tv_dst, double *offset,
                        double *precision, double *synch_distance)
{
    // The precision octet is a signed power of two, hence the cast to s_char: 0xec must read as
    // -20, about a microsecond, and not as 236.
    const u_char *data = pkt_octets(rpkt);
    *precision = std::ldexp(1.0, static_cast<s_char>(data[kOffPrecision]));

    const l_fp p_ref = get_lfp(data, kOffReftime);
    const l_fp p_org = get_lfp(data, kOffOrg);
    const l_fp p_rec = get_lfp(data, kOffRec);
    const l_fp p_xmt = get_lfp(data, kOffXmt);

    l_fp dst{};
    // Moves Unix time to the 1900 epoch of the packet's stamps; the unsigned sum wraps as they do.
    dst.l_ui = static_cast<u_int32>(tv_dst->tv_sec) + JAN_1970;
    dst.l_uf = timeops::units_to_frac<struct timeval>(tv_dst->tv_usec);

    // Stamps are subtracted in fixed point and only the difference becomes a double, which has too
    // few bits for a whole 64-bit stamp. With org 100.0, rec 105.1, xmt 105.2 and dst 100.3, t21
    // is 5.1 and t34 is 4.9, so the offset is 5.0: positive means the local clock is behind.
    l_fp tmp = p_rec;
    L_SUB(&tmp, &p_org);
    double t21;
    LFPTOD(&tmp, t21);
    tmp = p_xmt;
    L_SUB(&tmp, &dst);
    double t34;
    LFPTOD(&tmp, t34);

    *offset = (t21 + t34) / 2.0;
    // The round trip without the server's holding time, 0.2 in the same example; only the debug
    // output uses it.
    const double delta = t21 - t34;
    // Root delay and dispersion are 16.16 fixed point: 0x00008000 is half a second.
    const double p_sdly = get_u32(data, kOffRootDelay) / 65536.0;
    const double p_sdsp = get_u32(data, kOffRootDisp) / 65536.0;
    *synch_distance = (std::fabs(t21 + t34) + p_sdly) / 3.0 + p_sdsp + 1.5e-5;

    if (debug > 2) {
        std::printf("offset_calculation: LOGTOD(rpkt->precision): %f\n", *precision);
        std::printf(
            "clockprobe offset_calculation:\trec - org t21: %.6f\n"
            "\txmt - dst t34: %.6f\tdelta: %.6f\toffset: %.6f\n",
            t21, t34, delta, *offset);
    }
    if (debug > 3) {
        std::printf("clockprobe rootdelay: %f\n", p_sdly);
        std::printf("clockprobe rootdisp: %f\n", p_sdsp);
        std::printf("clockprobe syncdist: %f\n", *synch_distance);
        pkt_output(data, rpktl, stdout);
        std::printf("clockprobe offset_calculation: rpkt->reftime:\n");
        l_fp_output(&p_ref, stdout);
        std::printf("clockprobe offset_calculation: rpkt->org:\n");
        l_fp_output(&p_org, stdout);
        std::printf("clockprobe offset_calculation: rpkt->rec:\n");
        l_fp_output(&p_rec, stdout);
        std::printf("clockprobe offset_calculation: rpkt->xmt:\n");
        l_fp_output(&p_xmt, stdout);
    }
}

int set_time(double offset)
{
    if (time_adjusted)
        return 0;
    // With step alone every offset is stepped; with both settings only one beyond steplimit is
    // stepped and smaller ones are slewed; without step the clock is slewed whatever the size.
    if (probe_settings.step && (!probe_settings.slew || std::fabs(offset) > steplimit)) {
        // step_systime and adj_systime are tested for 1 as success, the opposite sense of this
        // function's own result.
        if (step_systime(offset) != 1)
            return 1;
    } else {
        if (adj_systime(offset) != 1)
            return 1;
    }
    time_adjusted = 1;
    return 0;
}

int handle_pkt(int rpktl, const pkt *rpkt, const sockaddr_u *host, const char *hname)
{
    const int length = rpktl;
    // All positive lengths fold into 1 so that one case covers every usable reply; the debug line
    // below still needs the real length.
    if (rpktl > 0)
        rpktl = 1;
    switch (rpktl) {
    case 1: break;
    case RC_KOD_DENY: {
        const u_char *refid = pkt_octets(rpkt) + kOffRefid;
        // The four code octets carry no terminator on the wire, so they are copied and ended here
        // before add_entry gets them as a string.
        char code[5];
        std::memcpy(code, refid, 4);
        code[4] = '\0';
        char *addrtxt = ss_to_str(host);
        add_entry(addrtxt, code);
        msyslog_limited(&lim_kod, LOG_WARNING, "KOD code %c%c%c%c from %s %s", code[0], code[1],
                        code[2], code[3], addrtxt, hname);
        std::free(addrtxt);
        return 1;
    }
    case RC_SERVER_UNUSABLE: return -1;
    default:  // RATE, authentication, unusable packet, anything else
        return 1;
    }

    if (debug >= 3)
        std::printf("handle_pkt: %d bytes from %s %s\n", length, stoa(host), hname);

    struct timeval tv_dst;
    // This reading serves as the arrival time, so any delay between the datagram's arrival and
    // this call enters the offset.
    if (gettimeofday_cached(base, &tv_dst) != 0) {
        msyslog(LOG_ERR, "handle_pkt: cannot read the clock: %m");
        return 1;
    }
    const char *pretend = std::getenv("CLOCKPROBE_PRETEND_TIME");
    long long pretend_secs;
    // Only the seconds are replaced; the microseconds still come from the clock.
    if (pretend != nullptr && pretend_seconds(pretend, &pretend_secs))
        tv_dst.tv_sec = static_cast<time_t>(pretend_secs);

    double offset, precision, synch_distance;
    offset_calculation(rpkt, rpktl, &tv_dst, &offset, &precision, &synch_distance);
    time_derived = 1;

    int digits = 0;
    // Chooses the decimals of the logged offset from the server's precision, at most six. For
    // 2^-10, about 0.00098, the value starts at 0.0098 and passes 1 after three rounds, giving 3
    // digits; 0.125 starts at 1.25 and gives none.
    for (precision *= 10.0; precision < 1.0 && digits < 6; precision *= 10.0)
        digits++;

    int stratum = pkt_octets(rpkt)[kOffStratum];
    if (stratum == STRATUM_PKT_UNSPEC)
        stratum = STRATUM_UNSPEC;

    char disptxt[32];
    disptxt[0] = '\0';
    if (synch_distance > 0.0) {
        const int cc = std::snprintf(disptxt, sizeof disptxt, " +/- %f", synch_distance);
        if (cc < 0 || static_cast<size_t>(cc) >= sizeof disptxt)
            std::snprintf(disptxt, sizeof disptxt, "ERROR %d >= %d", cc,
                          static_cast<int>(sizeof disptxt));
    }

    char *ts_str = tv_to_str(&tv_dst);
    // " [excess]" marks a result that came after the clock had already been set.
    msyslog(LOG_INFO, "%s %+.*f%s %s s%d%s", ts_str, digits, offset, disptxt,
            hostnameaddr(hname, host), stratum, time_adjusted ? " [excess]" : "");
    std::free(ts_str);

    // Any value of the variable, even 0 or text that isn't a number, keeps the clock from being
    // changed.
    if (pretend != nullptr)
        return 0;
    if (!time_adjusted && (probe_settings.step || probe_settings.slew))
        return set_time(offset);
    return 0;
}

int sendpkt(int rsock, const sockaddr_u *dest, const pkt *pkt_data, int len)
{
    if (debug > 2) {
        std::printf("clockprobe sendpkt: Packet data:\n");
        pkt_output(pkt_data, len, stdout);
    }
    if (debug > 0)
        std::printf("clockprobe sendpkt: Sending packet to %s ...\n", sptoa(dest));
    const ssize_t cc =
        sendto(rsock, pkt_data, static_cast<size_t>(len), 0, &dest->sa, SOCKLEN(dest));
    if (cc == -1) {
        msyslog(LOG_ERR, "Send to %s failed, %m", sptoa(dest));
        return 0;
    }
    if (debug > 0)
        std::printf("Packet sent.\n");
    return 1;
}

int recvdata(int rsock, sockaddr_u *sender, void *rdata, int rdata_len)
{
    socklen_t slen = sizeof(*sender);
    // recvfrom fills in only as much as the address family needs; the rest of the union stays
    // zero.
    std::memset(sender, 0, sizeof(*sender));
    const ssize_t recvc =
        recvfrom(rsock, rdata, static_cast<size_t>(rdata_len), 0, &sender->sa, &slen);
    // A failure returns before any debug output. An empty datagram returns 0, which process_pkt
    // refuses as too short.
    if (recvc < 0)
        return static_cast<int>(recvc);
    if (debug > 2) {
        std::printf("Received %d bytes from %s:\n", static_cast<int>(recvc), sptoa(sender));
        pkt_output(rdata, static_cast<int>(recvc), stdout);
    }
    return static_cast<int>(recvc);
}
