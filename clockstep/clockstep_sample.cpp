// clockstep's measuring half: the request, the checks of a reply and its
// sample, the per-server filter, the selection of one server and the one
// step or slew of the clock with its report.
#include "clockstep.h"

#include <sys/time.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ntp_keys.h"
#include "ntp_shortfp.h"
#include "ntp_stdlib.h"
#include "ntp_sysclock.h"
#include "ntp_syslog.h"
#include "ntp_syslog_limit.h"
#include "ntp_systime.h"

namespace {

// The signed 64-bit value of an l_fp interval.
int64_t lfp_i64(const l_fp &v) { return static_cast<int64_t>(lfp_to_u64(v)); }

// a - b as a signed interval, modulo 2^64.
int64_t lfp_sub(const l_fp &a, const l_fp &b)
{
    // The subtraction runs on unsigned values, where wrapping is defined; read as signed, the
    // result is right as long as the two stamps lie less than 2^31 s apart, even across an era
    // rollover.
    return static_cast<int64_t>(lfp_to_u64(a) - lfp_to_u64(b));
}

// Arithmetic right shift (C++20 defines it on negative values).
int64_t asr(int64_t v, int n) { return v >> n; }

// Saturates at both ends instead of wrapping: a negative value gives 0, anything above 0xffffffff
// gives 0xffffffff.
u_fp clamp_ufp(int64_t v)
{
    return v > static_cast<int64_t>(0xffffffffu) ? 0xffffffffu : static_cast<u_fp>(v < 0 ? 0 : v);
}

// Callers pass differences of 32-bit values, so the negation cannot overflow.
int64_t abs64(int64_t v) { return v < 0 ? -v : v; }

// The request's fixed header: leap 3, mode 3, the version in bits 5-3.
void build_request(pkt *xpkt)
{
    // Clears the header alone; the room for the MAC is left as it is. The transmit stamp stays
    // zero until transmit fills it in.
    std::memset(xpkt, 0, LEN_PKT_NOMAC);
    xpkt->li_vn_mode = PKT_LI_VN_MODE(LEAP_NOTINSYNC, sys_version, MODE_CLIENT);
    xpkt->stratum = STRATUM_TO_PKT(STRATUM_UNSPEC);
    xpkt->ppoll = NTP_MINPOLL;
    xpkt->precision = -6;
    // 1.0 in 16.16 form, that is 1 s, in network order; the dispersion below is the same.
    xpkt->rootdelay = static_cast<s_fp>(htonl(0x00010000));
    xpkt->rootdisp = htonl(0x00010000);
    xpkt->refid = 0;
}

// Exact match of both halves, with no tolerance: an echoed stamp has to come back bit for bit.
bool l_fp_equal(const l_fp &a, const l_fp &b) { return a.l_ui == b.l_ui && a.l_uf == b.l_uf; }

}  // namespace

// One step of a record's sampling: books a missing answer, then either completes the record or
// sends the next request. With sys_samples 4 and a silent server, calls one to four send, calls
// two to five each store an empty sample, and the fifth completes the record.
void transmit(struct server *server)
{
    if (debug)
        std::printf("transmit(%s)\n", socktoa(&server->srcadr));

    // Fewer samples than requests means that the last request brought no sample, either because no
    // reply passed the checks of receive or because its time stamps were unusable.
    if (server->filter_nextpt < server->xmtcnt) {
        l_fp ts{};
        // The last request went unanswered: it counts as an empty sample.
        server_data(server, 0, &ts, 0);
    }

    // Empty samples count too, so a server that never answers still reaches the limit and cannot
    // hold up the run.
    if (static_cast<int>(server->filter_nextpt) >= sys_samples) {
        server_complete(server);
        return;
    }

    pkt xpkt;
    build_request(&xpkt);
    int len = LEN_PKT_NOMAC;
    if (!sys_authenticate) {
        // The stamp is taken as late as possible and kept in host order in the record, because
        // receive compares the echoed origin with it.
        get_systime(&server->xmt);
        HTONL_FP(&server->xmt, &xpkt.xmt);
        if (debug > 1)
            std::printf("transmit to %s\n", socktoa(&server->srcadr));
    } else {
        get_systime(&server->xmt);
        l_fp delay{};
        delay.l_uf = static_cast<u_int32>(sys_authdelay);
        // The allowance has to go in before the MAC is computed, since the MAC covers the transmit
        // stamp. It goes into the record's copy as well, so that the echoed origin still matches.
        L_ADD(&server->xmt, &delay);
        HTONL_FP(&server->xmt, &xpkt.xmt);
        const int maclen =
            authencrypt(sys_authkey, reinterpret_cast<u_int32 *>(&xpkt), LEN_PKT_NOMAC);
        len = LEN_PKT_NOMAC + maclen;
        if (debug > 1)
            std::printf("transmit auth to %s\n", socktoa(&server->srcadr));
    }
    sendpkt(&server->srcadr, &xpkt, len);

    // If no reply moves this tick, the timer's next call for this record comes after the time-out
    // and finds the request unanswered.
    server->event_time = current_time + sys_timeout;
    ++server->xmtcnt;
}

// Checks run from the packet alone to the record: length, version, mode and stratum, then sender
// and origin. An existing record's reply fields and samples are left alone until the origin has
// matched; after that come authentication, the rate limit answer, the copied fields and the
// sample.
void receive(struct recvbuf *rbuf)
{
    if (debug)
        std::printf("receive(%s)\n", socktoa(&rbuf->recv_srcadr));

    const int len = rbuf->recv_length;
    // A shorter datagram does not hold all header fields that are read below.
    if (len < LEN_PKT_NOMAC) {
        if (debug)
            std::printf("receive: packet length %d\n", len);
        return;
    }
    const bool has_mac = len > LEN_PKT_NOMAC;
    const pkt *rpkt = &rbuf->recv_pkt;

    const int version = PKT_VERSION(rpkt->li_vn_mode);
    if (version == 0 || version > NTP_VERSION)
        return;

    const int mode = PKT_MODE(rpkt->li_vn_mode);
    // Stratum 0 passes here: it may be a rate limit answer, and otherwise it is stored as 16,
    // which clock_select drops.
    if ((mode != MODE_SERVER && mode != MODE_PASSIVE) || rpkt->stratum >= STRATUM_UNSPEC) {
        if (debug)
            std::printf("receive: mode %d stratum %d\n", mode, rpkt->stratum);
        return;
    }

    l_fp org;
    NTOHL_FP(&rpkt->org, &org);
    // The origin goes along because a responder to a multicast query is not known by its address
    // yet. Its first reply yields null here and so gives no sample.
    struct server *server = findserver(&rbuf->recv_srcadr, &org);
    if (server == nullptr) {
        if (debug)
            std::printf("receive: server not found\n");
        return;
    }

    // Only an echo of the latest request counts. A late reply to an earlier one would pair the
    // stamps of two different exchanges and is dropped.
    if (!l_fp_equal(org, server->xmt)) {
        if (debug)
            std::printf("receive: pkt.org and peer.xmt differ\n");
        return;
    }

    // Without -a each reply counts as authentic, so the trust bits stay 0.
    bool trusted = true;
    if (sys_authenticate) {
        trusted = false;
        if (has_mac) {
            // The key identifier is the first word after the header. Under any key but our own,
            // decrypted stays 0 and the reply counts as not authentic.
            const keyid_t keyid = pkt_keyid_at(rpkt, LEN_PKT_NOMAC);
            int decrypted = 0;
            if (keyid == sys_authkey) {
                // authdecrypt works on the buffer; a copy keeps the
                // received octets as they came.
                pkt copy;
                std::memcpy(&copy, rpkt, static_cast<size_t>(len));
                decrypted = authdecrypt(keyid, reinterpret_cast<u_int32 *>(&copy), LEN_PKT_NOMAC,
                                        len - LEN_PKT_NOMAC);
            }
            if (debug > 3)
                std::printf("receive: rpkt keyid=%ld sys_authkey=%ld decrypt=%ld\n",
                            static_cast<long>(keyid), static_cast<long>(sys_authkey),
                            static_cast<long>(decrypted));
            trusted = decrypted != 0;
        }
        if (debug)
            std::printf("receive: authentication %s\n", trusted ? "passed" : "failed");
    }
    // The newest reply takes the lowest bit. A failure followed by two good replies gives 1, 2, 4:
    // still nonzero, so clock_select drops the server. Only eight later replies push a failure
    // out.
    server->trust = static_cast<u_char>(server->trust << 1);
    if (!trusted)
        server->trust |= 1;

    // Left in network order, so that its four octets compare as text here and print as text in
    // printserver.
    const u_int32 refid = rpkt->refid;
    if (PKT_LEAP(rpkt->li_vn_mode) == LEAP_NOTINSYNC && rpkt->stratum == 0 &&
        std::memcmp(&refid, "RATE", 4) == 0) {
        // A copy of the kiss, replayed, would log again each time.
        static msyslog_limit rate_kiss = MSYSLOG_LIMIT("rate limit response");
        msyslog_limited(&rate_kiss, LOG_ERR, "%s rate limit response from server.",
                        socktoa(&rbuf->recv_srcadr));
        // No further requests go to a server that asks for fewer; samples stored earlier remain
        // and still take part in the filter.
        server_complete(server);
        return;
    }

    // These fields are overwritten by each accepted reply, even one that gives no sample.
    // clock_select therefore judges a server by its latest reply, while offset and delay may come
    // from an earlier one.
    server->leap = static_cast<u_char>(PKT_LEAP(rpkt->li_vn_mode));
    server->stratum = PKT_TO_STRATUM(rpkt->stratum);
    server->precision = rpkt->precision;
    server->rootdelay = ntohl(static_cast<u_int32>(rpkt->rootdelay));
    server->rootdisp = ntohl(rpkt->rootdisp);
    server->refid = refid;
    NTOHL_FP(&rpkt->reftime, &server->reftime);
    NTOHL_FP(&rpkt->xmt, &server->org);

    l_fp t1 = org;
    l_fp t2;
    NTOHL_FP(&rpkt->rec, &t2);
    l_fp t3 = server->org;
    l_fp t4 = rbuf->recv_time;

    // A missing receive stamp, or one later than the server's transmit stamp, gives no sample; the
    // next transmit then stores an empty one in its place.
    if (!L_ISZERO(&t2) && !L_ISGTU(&t2, &t3)) {
        // Differences of time stamps wrap modulo 2^64, as l_fp arithmetic does.
        const int64_t t10 = lfp_sub(t3, t4);
        const int64_t t23 = lfp_sub(t2, t1);
        // Half of (t2 - t1) + (t3 - t4). Each term is halved before the addition so that the sum
        // cannot overflow. With t1 = 10.0, t2 = 15.1, t3 = 15.2 and t4 = 10.3 the terms are 5.1
        // and 4.9, the offset 5.0 s.
        l_fp offset =
            lfp_from_u64(static_cast<u_int64>(asr(t10, 1)) + static_cast<u_int64>(asr(t23, 1)));
        // The round trip less the server's holding time: in the same example 5.1 - 4.9 = 0.2 s,
        // which is 0.3 s of waiting minus 0.1 s in the server.
        l_fp dl = lfp_from_u64(static_cast<u_int64>(t23) - static_cast<u_int64>(t10));
        int64_t delay = lfp_to_sfp(&dl);
        if (debug > 3)
            std::printf("offset: %s, delay %s\n", lfptoa(&offset, 6),
                        fptoa(static_cast<s_fp>(delay), 5));
        // Widens the delay by the reading error of both clocks: a server precision of -6 adds 1024
        // + 1679 = 2703 units, about 0.04 s. The sum is 64 bits wide and is cut to the 16.16
        // maximum afterwards.
        delay += static_cast<int64_t>(precision_fp(server->precision)) + CS_PRECISION;
        if (delay > 0x7fffffff)
            delay = 0x7fffffff;
        // Delay 0 marks an empty slot, so a result of zero or less is stored as one. A small
        // positive result is raised instead: a raw delay of -1000 with 1679 added gives 679, which
        // becomes 1311.
        if (delay <= 0) {
            offset = l_fp{};
            delay = 0;
        } else if (delay < CS_MINDELAY) {
            delay = CS_MINDELAY;
        }
        server_data(server, static_cast<s_fp>(delay), &offset, 0);
        // Completes the record as soon as the last sample is in, without waiting for another tick.
        if (static_cast<int>(server->filter_nextpt) >= sys_samples) {
            server_complete(server);
            return;
        }
    }

    // The next request waits the full time-out even after a prompt reply.
    if (server->event_time != 0)
        server->event_time = current_time + sys_timeout;
}

void server_data(struct server *server, s_fp delay, const l_fp *offset, u_fp dispersion)
{
    if (server->filter_nextpt >= NTP_SHIFT_CLOCKSTEP)
        return;
    const int i = server->filter_nextpt;
    server->filter_delay[i] = delay;
    server->filter_offset[i] = *offset;
    // The short form serves the comparisons in the filter, the selection and the step decision. It
    // saturates near 32768 s, so the clock itself is set from the full offset.
    server->filter_soffset[i] = lfp_to_sfp(offset);
    server->filter_error[i] = dispersion;
    ++server->filter_nextpt;
}

// Takes the offset and delay of the sample with the smallest delay, whose offset has the least
// room for path asymmetry, and derives the dispersion from how far the other samples stray from
// it.
void clock_filter(struct server *server)
{
    int n = sys_samples;
    if (n > NTP_SHIFT_CLOCKSTEP)
        n = NTP_SHIFT_CLOCKSTEP;
    // Sorts slot numbers, not samples, so the record keeps its samples in order of arrival.
    int ord[NTP_SHIFT_CLOCKSTEP] = {};
    for (int i = 0; i < n; ++i)
        ord[i] = i;
    // Ascending delay, empty slots (delay 0) last.
    for (int i = 0; i < n - 1; ++i) {
        for (int j = i + 1; j < n; ++j) {
            const s_fp dj = server->filter_delay[ord[j]];
            const s_fp di = server->filter_delay[ord[i]];
            // Zero must not win as the smallest delay. Delays 0, 3000, 2000 give the slot order 2,
            // 1, 0.
            if (dj != 0 && (di == 0 || di > dj)) {
                const int t = ord[i];
                ord[i] = ord[j];
                ord[j] = t;
            }
        }
    }

    const int best = ord[0];
    // An empty slot in front means that all are empty. The delay of 0 set here is what
    // clock_select reads as "no data".
    if (n == 0 || server->filter_delay[best] == 0) {
        server->delay = 0;
        server->offset = l_fp{};
        server->soffset = 0;
        server->dispersion = CS_MAXDISPERSE;
        return;
    }
    server->delay = static_cast<u_fp>(server->filter_delay[best]);
    server->offset = server->filter_offset[best];
    server->soffset = server->filter_soffset[best];
    int64_t disp = 0;
    for (int i = 1; i < n; ++i) {
        int64_t d;
        if (server->filter_delay[ord[i]] == 0) {
            d = CS_MAXDISPERSE;
        } else {
            d = abs64(static_cast<int64_t>(server->filter_soffset[ord[i]]) - server->soffset);
            if (d > CS_MAXDISPERSE)
                d = CS_MAXDISPERSE;
        }
        // The weight halves with each place in the delay order. With three samples, an offset
        // difference of 8000 in second place adds 4000 and an empty third slot adds 0x400000 / 4,
        // or 16 s. The total stays below 64 s.
        disp += d >> i;
    }
    server->dispersion = clamp_ufp(disp);
}

// Relies on clock_filter having run on each record. Drops unusable servers, ranks up to five by
// stratum and dispersion, keeps the two lowest strata, orders each by delay and then removes
// outliers. The head of what remains is the choice.
struct server *clock_select(void)
{
    struct server *list[CS_NCANDIDATES];
    u_fp badness[CS_NCANDIDATES];
    int nlist = 0;

    for (struct server *server = sys_servers; server != nullptr; server = server->next_server) {
        const char *why = nullptr;
        if (server->delay == 0)
            why = "no data";
        else if (server->stratum >= STRATUM_UNSPEC)
            why = "strata too high";
        else if (server->delay > CS_MAXDELAY)
            why = "server too far away";
        else if (server->leap == LEAP_NOTINSYNC)
            why = "Leap not in sync";
        else if (L_ISGTU(&server->reftime, &server->org))
            why = "server is very broken";
        else if (server->org.l_ui - server->reftime.l_ui >= CS_MAXAGE)
            why = "Server has gone too long without sync";
        else if (server->trust != 0)
            why = "Server is untrusted";
        // The first test that fails names the reason. The test for data has to be among them, as a
        // zero-filled record would pass all the others. The age is an unsigned difference, valid
        // because a reference time after the transmit time is caught before it.
        if (why != nullptr) {
            if (debug)
                std::printf("%s: Server dropped: %s\n", socktoa(&server->srcadr), why);
            continue;
        }

        const u_fp bad = clamp_ufp(2 * static_cast<int64_t>(server->dispersion));
        // Finds the place by stratum, then by badness; on a tie the server added earlier stays
        // ahead. Into strata 1, 2, 2 with badness 50, 10, 30, a stratum 2 server of badness 20
        // goes at index 2.
        int i = 0;
        while (i < nlist && list[i]->stratum < server->stratum)
            ++i;
        while (i < nlist && list[i]->stratum == server->stratum && badness[i] <= bad)
            ++i;
        if (i >= CS_NCANDIDATES)
            continue;
        // In a full list the shift overwrites the last entry, so the worst candidate falls out.
        const int last = nlist < CS_NCANDIDATES ? nlist : CS_NCANDIDATES - 1;
        for (int j = last; j > i; --j) {
            list[j] = list[j - 1];
            badness[j] = badness[j - 1];
        }
        list[i] = server;
        badness[i] = bad;
        if (nlist < CS_NCANDIDATES)
            ++nlist;
    }

    // Only the two lowest strata stay.
    int rises = 0;
    // Strata 1, 1, 2, 3, 3 rise at index 2 and again at index 3, which leaves the first three.
    for (int i = 1; i < nlist; ++i) {
        if (list[i]->stratum > list[i - 1]->stratum && ++rises == 2) {
            nlist = i;
            break;
        }
    }

    if (nlist == 0)
        return nullptr;
    if (nlist == 1)
        return list[0];

    // Within each stratum, ascending delay.
    for (int i = 0; i < nlist - 1; ++i) {
        // Stops at the stratum border, so a near server never passes one of lower stratum. Badness
        // is not moved along and no longer matches the list from here on.
        for (int j = i + 1; j < nlist && list[j]->stratum == list[i]->stratum; ++j) {
            if (list[i]->delay >= list[j]->delay) {
                struct server *t = list[i];
                list[i] = list[j];
                list[j] = t;
            }
        }
    }

    // Drop the candidate farthest from the others until they agree within
    // the poorest precision among them.
    while (nlist > 1) {
        // Sums are never negative, so -1 lets the first candidate set the mark.
        int64_t maxdisp = -1;
        int worst = 0;
        int minprec = list[0]->precision;
        for (int k = 0; k < nlist; ++k) {
            int64_t sdisp = 0;
            for (int j = 0; j < nlist; ++j) {
                if (j == k)
                    continue;
                int64_t d = abs64(static_cast<int64_t>(list[j]->soffset) - list[k]->soffset);
                // Takes three quarters of the difference once per place, so the front of the list
                // weighs most: a difference of 1600 counts 1600 against index 0, 1200 against
                // index 1 and 900 against index 2.
                for (int m = 0; m < j; ++m)
                    d = asr(d, 1) + asr(d, 2);
                sdisp += d;
            }
            // On equal sums the later candidate is taken as the worst, which favours the one with
            // the better rank.
            if (sdisp >= maxdisp) {
                maxdisp = sdisp;
                worst = k;
            }
            if (list[k]->precision < minprec)
                minprec = list[k]->precision;
        }
        if (maxdisp < static_cast<int64_t>(CS_PRECISION) + precision_fp(minprec))
            break;
        // Closes the gap without reordering, since the weights and the final choice depend on the
        // order.
        for (int j = worst; j < nlist - 1; ++j)
            list[j] = list[j + 1];
        --nlist;
    }
    return list[0];
}

// Each record has to be filtered before the selection, which compares the filtered values across
// all of them.
int clock_adjust(void)
{
    for (struct server *sp = sys_servers; sp != nullptr; sp = sp->next_server)
        clock_filter(sp);
    struct server *server = clock_select();

    // Printed ahead of the failure exit, so the records can be seen even when none is suitable.
    if (debug || simple_query) {
        for (struct server *sp = sys_servers; sp != nullptr; sp = sp->next_server)
            printserver(sp, stdout);
    }

    if (server == nullptr) {
        msyslog(LOG_ERR, "no server suitable for synchronization found");
        return 1;
    }

    // -b wins over -B when both are set. Otherwise the threshold belongs to the step: 32767 units
    // slew, 32768 units (0.5 s) step, in either direction.
    bool dostep;
    if (always_step)
        dostep = true;
    else if (never_step)
        dostep = false;
    else
        dostep = server->soffset >= CS_STEP_THRESHOLD || server->soffset <= -CS_STEP_THRESHOLD;

    if (dostep) {
        if (!simple_query && !debug) {
            // A step the platform refused has not set the clock: say so
            // through the status, as a refused slew does.
            if (!l_step_systime(&server->offset))
                return 1;
        }
        msyslog(LOG_NOTICE, "step time server %s offset %s sec", socktoa(&server->srcadr),
                lfptoa(&server->offset, 6));
    } else {
        // The result needs no test, as a refused slew ends the run inside the call.
        if (!simple_query)
            l_adj_systime(&server->offset);
        msyslog(LOG_NOTICE, "adjust time server %s offset %s sec", socktoa(&server->srcadr),
                lfptoa(&server->offset, 6));
    }
    return 0;
}

int l_adj_systime(const l_fp *offset)
{
    int64_t v = lfp_i64(*offset);
    const bool neg = v < 0;
    // Negating in unsigned arithmetic is defined even for the most negative value.
    u_int64 mag = neg ? 0u - static_cast<u_int64>(v) : static_cast<u_int64>(v);
    // The overshoot is half the offset, at most 2^-4 s: 0.1 s becomes 0.15 s, while 0.4 s becomes
    // 0.4625 s.
    u_int64 overshoot = mag >> 1;
    if (overshoot > 0x10000000u)
        overshoot = 0x10000000u;
    mag += overshoot;

    long secs = static_cast<long>(mag >> 32);
    // Rounds to the nearest microsecond: a fraction of 0x80000000 gives 500000. A fraction just
    // under one second can round up to 1000000, which the next step carries into the seconds.
    long usecs = static_cast<long>(((mag & 0xffffffffu) * 1000000u + 0x80000000u) >> 32);
    if (usecs >= 1000000) {
        usecs -= 1000000;
        ++secs;
    }
    // Both parts take the sign, because zero seconds cannot carry it: -0.15 s is 0 s and -150000
    // us.
    if (neg) {
        secs = -secs;
        usecs = -usecs;
    }

    // A slew of whole seconds is a slew all the same.
    if ((secs != 0 || usecs != 0) && debug == 0) {
        struct timeval adjtv;
        adjtv.tv_sec = secs;
        adjtv.tv_usec = usecs;
        struct timeval oadjtv;
        if (sysclock_adjtime(&adjtv, &oadjtv) < 0) {
            msyslog(LOG_ERR, "Can't adjust the time of day: %m");
            std::exit(1);
        }
    }
    return 1;
}

int l_step_systime(const l_fp *offset)
{
    // Reported as success, so a debugging caller goes on as if the step had been made.
    if (debug)
        return 1;
    return step_systime(lfp_to_double(*offset));
}

void printserver(const struct server *pp, FILE *fp)
{
    if (!debug) {
        std::fprintf(fp, "server %s, stratum %d, offset %s, delay %s\n", socktoa(&pp->srcadr),
                     pp->stratum, lfptoa(&pp->offset, 6), fptoa(static_cast<s_fp>(pp->delay), 5));
        return;
    }

    std::fprintf(fp, "server %s, port %d\n", socktoa(&pp->srcadr), SRCPORT(&pp->srcadr));
    // The leap indicator appears as two binary digits, the trust bits in octal.
    std::fprintf(fp, "stratum %d, precision %d, leap %c%c, trust %03o\n", pp->stratum,
                 pp->precision, (pp->leap & 0x2) ? '1' : '0', (pp->leap & 0x1) ? '1' : '0',
                 pp->trust);

    char refid[5];
    const char *str;
    // At stratum 1 the identifier is four characters without a terminator, hence the fifth octet.
    if (pp->stratum == 1) {
        std::memcpy(refid, &pp->refid, 4);
        refid[4] = '\0';
        str = refid;
    } else {
        str = socktoa(&pp->srcadr);
    }
    std::fprintf(fp, "refid [%s], delay %s, dispersion %s\n", str,
                 fptoa(static_cast<s_fp>(pp->delay), 5), dofptoa(pp->dispersion, 0, 5, 0));
    std::fprintf(fp, "transmitted %d, in filter %d\n", pp->xmtcnt, pp->filter_nextpt);
    std::fprintf(fp, "reference time:    %s\n", prettydate(&pp->reftime));
    std::fprintf(fp, "originate timestamp: %s\n", prettydate(&pp->org));
    std::fprintf(fp, "transmit timestamp:  %s\n", prettydate(&pp->xmt));

    std::fprintf(fp, "filter delay: ");
    // Prints all eight slots whatever sys_samples is; unused ones show as zero. Each value is
    // padded or cut to eight characters, four to a line.
    for (int i = 0; i < NTP_SHIFT_CLOCKSTEP; ++i) {
        std::fprintf(fp, " %-8.8s", fptoa(pp->filter_delay[i], 5));
        if (i == NTP_SHIFT_CLOCKSTEP / 2 - 1)
            std::fprintf(fp, "\n        ");
    }
    std::fprintf(fp, "\n");

    std::fprintf(fp, "filter offset:");
    for (int i = 0; i < NTP_SHIFT_CLOCKSTEP; ++i) {
        std::fprintf(fp, " %-8.8s", lfptoa(&pp->filter_offset[i], 6));
        if (i == NTP_SHIFT_CLOCKSTEP / 2 - 1)
            std::fprintf(fp, "\n        ");
    }
    std::fprintf(fp, "\n");

    std::fprintf(fp, "delay %s, dispersion %s\n", fptoa(static_cast<s_fp>(pp->delay), 5),
                 dofptoa(pp->dispersion, 0, 5, 0));
    std::fprintf(fp, "offset %s\n\n", lfptoa(&pp->offset, 6));
}
