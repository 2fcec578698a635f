// One admitted packet of an association becomes one clock-filter sample:
// the raw time stamps are recorded, the server's header values copied,
// the header tests run, and offset, delay and dispersion computed by the
// rules of the association's mode.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "ntp.h"
#include "ntp_control_server.h"
#include "ntp_filter.h"
#include "ntp_io.h"
#include "ntp_loopfilter.h"
#include "ntp_proto.h"
#include "ntp_status.h"
#include "ntp_syslog.h"
#include "ntp_timer.h"
#include "ntp_util.h"

namespace {

// The nine packet test bits of flash.
constexpr int PKT_TEST_MASK = 0x01ff;
// Every Autokey step done: certificate, identity, values, cookie, autokey,
// signature and leap-second values.
constexpr u_int32 CRYPTO_ALL_DONE = 0x7f00;
// Root delay / 2 + root dispersion at which a server is too far away, s.
constexpr double HEADER_MAXDIST = 16.0;
// Longest text of an interleave_error event.
constexpr size_t XERR_TEXT = 256;

// a - b as a signed 32.32 value in seconds.
double lfp_diff(const l_fp &a, const l_fp &b)
{
    l_fp d = a;
    L_SUB(&d, &b);
    return lfp_to_double(d);
}

void interleave_error(struct peer *peer, const char *fmt, double a, double b)
{
    char text[XERR_TEXT];
    std::snprintf(text, sizeof text, fmt, a, b);
    report_event(PEVNT_XERR, peer, text);
}

// Step 5: a reply to a retried poll starts a burst.
void burst_after_retry(struct peer *peer)
{
    if (peer->retry > 0) {
        peer->retry = 0;
        if (peer->reach) {
            const int span = std::clamp(peer->hpoll - peer->minpoll, 0, 3);
            peer->burst = std::min(1 << span, NTP_BURST) - 1;
        } else {
            peer->burst = 5;
        }
        if (peer->burst > 0)
            peer->nextdate = current_time;
    }
    poll_update(peer, peer->hpoll);
}

}  // namespace

void process_packet(struct peer *peer, struct pkt *pkt, u_int)
{
    sys_processed++;
    peer->processed++;

    const double p_del = pkt_sfp_to_double(pkt->rootdelay);
    const double p_disp = pkt_ufp_to_double(pkt->rootdisp);
    const int pmode = PKT_MODE(pkt->li_vn_mode);
    const int pleap = PKT_LEAP(pkt->li_vn_mode);
    const int pversion = PKT_VERSION(pkt->li_vn_mode);
    const int pstratum = PKT_TO_STRATUM(pkt->stratum);

    l_fp p_org, p_rec, p_xmt, p_reftime;
    NTOHL_FP(&pkt->org, &p_org);
    NTOHL_FP(&pkt->rec, &p_rec);
    NTOHL_FP(&pkt->xmt, &p_xmt);
    NTOHL_FP(&pkt->reftime, &p_reftime);

    record_raw_stats(&peer->srcadr, peer->dstadr != nullptr ? &peer->dstadr->sin : nullptr, &p_org,
                     &p_rec, &p_xmt, &peer->dst, pleap, pversion, pmode, pstratum, pkt->ppoll,
                     pkt->precision, p_del, p_disp, pkt->refid);

    peer->leap = static_cast<u_char>(pleap);
    peer->stratum = static_cast<u_char>(std::min(pstratum, NTP_MAXSTRATUM));
    peer->pmode = static_cast<u_char>(pmode);
    peer->precision = pkt->precision;
    peer->rootdelay = p_del;
    peer->rootdisp = p_disp;
    peer->refid = pkt->refid;
    peer->reftime = p_reftime;

    burst_after_retry(peer);

    if (pleap == LEAP_NOTINSYNC || pstratum < sys_floor || pstratum >= sys_ceiling)
        peer->flash |= pkt_stratum;
    if (p_del / 2 + p_disp >= HEADER_MAXDIST)
        peer->flash |= pkt_header;
    if (peer->flash & PKT_TEST_MASK) {
        peer->seldisptoolarge++;
        if (debug >= 1)
            mprintf("packet: flash header %04x\n", static_cast<u_int>(peer->flash));
        return;
    }

    if (peer->reach == 0) {
        report_event(PEVNT_REACH, peer, nullptr);
        peer->timereachable = current_time;
    }
    peer->reach |= 1;

    double offset;
    double delay;
    if (peer->flip != 0) {
        // Interleaved symmetric: this packet's receive stamp belongs to the
        // exchange before the last.
        const double t34 = lfp_diff(p_xmt, peer->dst);
        const double t21 = lfp_diff(p_rec, peer->flip > 0 ? peer->borg : peer->aorg);
        delay = t21 - t34;
        offset = (t21 + t34) / 2.0;
        if (delay < 0.0 || delay > 1.0) {
            interleave_error(peer, "t21 %.6f t34 %.6f", t21, t34);
            return;
        }
    } else if (pmode == MODE_BROADCAST) {
        if (peer->flags & FLAG_XB) {
            const double t34 = lfp_diff(p_org, peer->aorg);
            const double t21 = lfp_diff(p_org, peer->borg);
            peer->aorg = p_xmt;
            peer->borg = peer->dst;
            if (t34 < 0.0 || t34 > 1.0) {
                interleave_error(peer, "offset %.6f delay %.6f", t21, t34);
                return;
            }
            offset = t21;
            peer->xleave = t34;
        } else {
            offset = lfp_diff(p_xmt, peer->dst);
        }
        // The first broadcast after the client/server volley: the delay is
        // what the two ways of measuring the offset disagree by.
        if (peer->flags & FLAG_BC_VOL) {
            peer->flags &= ~FLAG_BC_VOL;
            peer->delay = 2.0 * std::fabs(peer->offset - offset);
        }
        delay = peer->delay;
        offset += delay / 2.0;
    } else {
        const double t34 = lfp_diff(p_xmt, peer->dst);
        const double t21 = lfp_diff(p_rec, p_org);
        delay = std::fabs(t21 - t34);
        offset = (t21 + t34) / 2.0;
    }

    const double precision = std::ldexp(1.0, sys_precision);
    delay = std::max(delay, precision);
    const double dispersion = precision + std::ldexp(1.0, peer->precision) + clock_phi * delay;
    clock_filter(peer, offset + peer->bias, delay, dispersion);

    // A broadcast client that has measured its delay starts listening.
    if ((peer->flags & FLAG_BC_VOL) && peer->hmode == MODE_CLIENT &&
        !(peer_unfit(peer) & peer_dist)) {
        if (peer->flags & FLAG_SKEY) {
            if ((peer->crypto & CRYPTO_ALL_DONE) == CRYPTO_ALL_DONE)
                peer->hmode = MODE_BCLIENT;
        } else {
            peer->hmode = MODE_BCLIENT;
        }
    }
}
