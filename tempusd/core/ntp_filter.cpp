// The clock filter: eight samples per association, the best of them by
// synchronisation distance passed on to clock selection.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "ntp.h"
#include "ntp_control_server.h"
#include "ntp_filter.h"
#include "ntp_loopfilter.h"
#include "ntp_proto.h"
#include "ntp_select.h"
#include "ntp_status.h"
#include "ntp_syslog.h"
#include "ntp_timer.h"
#include "ntp_util.h"

namespace {

// A sample further from the last one than this many jitters is a spike.
constexpr double CLOCK_SGATE = 3.0;

double pow2(int exponent) { return std::ldexp(1.0, exponent); }

// Steps 1 to 3: the new sample in, the older ones aged, the distances of
// all eight, newest first in ord.
void store_and_age(struct peer *peer, double sample_offset, double sample_delay, double sample_disp,
                   double dst[NTP_SHIFT], int ord[NTP_SHIFT])
{
    int j = peer->filter_nextpt;
    peer->filter_offset[j] = sample_offset;
    peer->filter_delay[j] = sample_delay;
    peer->filter_disp[j] = sample_disp;
    peer->filter_epoch[j] = current_time;
    j = (j + 1) % NTP_SHIFT;
    peer->filter_nextpt = j;

    const double dtemp = clock_phi * static_cast<double>(current_time - peer->update);
    peer->update = current_time;
    const auto allan = static_cast<u_long>(pow2(allan_xpt));
    for (int i = NTP_SHIFT - 1; i >= 0; i--) {
        if (i != 0)
            peer->filter_disp[j] += dtemp;
        if (peer->filter_disp[j] >= MAXDISPERSE) {
            peer->filter_disp[j] = MAXDISPERSE;
            dst[i] = MAXDISPERSE;
        } else if (peer->update - peer->filter_epoch[j] > allan) {
            dst[i] = peer->filter_delay[j] + peer->filter_disp[j];
        } else {
            dst[i] = peer->filter_delay[j];
        }
        ord[i] = j;
        j = (j + 1) % NTP_SHIFT;
    }
}

// Step 4: the exchange sort; equal distances keep their age order at the top.
void sort_by_distance(double dst[NTP_SHIFT], int ord[NTP_SHIFT])
{
    for (int i = 1; i < NTP_SHIFT; i++) {
        for (int j = 0; j < i; j++) {
            if (dst[j] > dst[i]) {
                std::swap(dst[j], dst[i]);
                std::swap(ord[j], ord[i]);
            }
        }
    }
}

}  // namespace

void clock_filter(struct peer *peer, double sample_offset, double sample_delay, double sample_disp)
{
    double dst[NTP_SHIFT];
    int ord[NTP_SHIFT];
    store_and_age(peer, sample_offset, sample_delay, sample_disp, dst, ord);

    // While the discipline trains its frequency the newest sample is wanted,
    // whatever its delay.
    if (freq_cnt == 0)
        sort_by_distance(dst, ord);

    // The best two count whatever their distance below the ceiling.
    int m = 0;
    for (int i = 0; i < NTP_SHIFT; i++) {
        peer->filter_order[i] = static_cast<u_char>(ord[i]);
        if (dst[i] >= MAXDISPERSE || (m >= 2 && dst[i] >= sys_maxdist))
            continue;
        m++;
    }

    peer->disp = 0;
    peer->jitter = 0;
    const int k = ord[0];
    for (int i = NTP_SHIFT - 1; i >= 0; i--) {
        const int j = ord[i];
        peer->disp = 0.5 * (peer->disp + peer->filter_disp[j]);
        if (i < m) {
            const double d = peer->filter_offset[j] - peer->filter_offset[k];
            peer->jitter += d * d;
        }
    }

    if (m == 0) {
        clock_select();
        return;
    }

    const double etemp = std::fabs(peer->offset - peer->filter_offset[k]);
    peer->offset = peer->filter_offset[k];
    peer->delay = peer->filter_delay[k];
    if (m > 1)
        peer->jitter /= m - 1;
    peer->jitter = std::max(std::sqrt(peer->jitter), pow2(sys_precision));

    // A lone spike soon after the last sample used is held back; it still
    // becomes the reference the next sample is measured against.
    if (peer->disp < sys_maxdist && peer->filter_disp[k] < sys_maxdist &&
        etemp > CLOCK_SGATE * peer->jitter &&
        static_cast<double>(peer->filter_epoch[k] - peer->epoch) < 2.0 * pow2(peer->hpoll)) {
        char tbuf[80];
        std::snprintf(tbuf, sizeof tbuf, "%.6f s", etemp);
        report_event(PEVNT_POPCORN, peer, tbuf);
        return;
    }

    if (peer->filter_epoch[k] <= peer->epoch) {
        if (debug > 1)
            mprintf("clock_filter: old sample %lu\n", current_time - peer->filter_epoch[k]);
        return;
    }
    peer->epoch = peer->filter_epoch[k];

    record_peer_stats(&peer->srcadr, ctlpeerstatus(peer), peer->offset, peer->delay, peer->disp,
                      peer->jitter);
    if (debug)
        mprintf("clock_filter: n %d off %.6f del %.6f dsp %.6f jit %.6f\n", m, peer->offset,
                peer->delay, peer->disp, peer->jitter);

    // Within a burst only its last sample is worth a selection, unless the
    // clock has yet to be set.
    if (peer->burst == 0 || sys_leap == LEAP_NOTINSYNC)
        clock_select();
}
