// A clock's sample ring, the trimmed-mean filter over it and the poll
// cycle: transmit, receive (with calibration against a PPS system peer)
// and the once-a-second timer.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "ntp.h"
#include "ntp_calendar.h"
#include "ntp_control_server.h"
#include "ntp_filter.h"
#include "ntp_fp.h"
#include "ntp_loopfilter.h"
#include "ntp_proto.h"
#include "ntp_refclock.h"
#include "ntp_status.h"
#include "ntp_stdlib.h"
#include "ntp_syslog.h"
#include "ntp_systime.h"
#include "ntp_timer.h"

namespace {

// Turns a clock's decoded times into offsets from the local clock, queues them in the ring in
// refclockproc and reduces them to one offset and jitter for clock_filter. coderecv indexes the
// newest sample and codeproc the last one consumed, so equal indices mean an empty ring, and at
// most MAXSTAGE - 1 samples wait. lastrec must hold the arrival time before refclock_process runs;
// refclock_receive later drains the ring. Transmit shifts the reach register that receive marks,
// so silence shows up as zero bits.
constexpr int kPpsType = 22;

int next_slot(int i) { return (i + 1) % MAXSTAGE; }

// Subtracts in fixed point before converting, since a double cannot hold all 64 bits of a full
// time stamp.
double lfp_diff(l_fp a, l_fp b)
{
    l_fp d = a;
    L_SUB(&d, &b);
    double r;
    LFPTOD(&d, r);
    return r;
}

}  // namespace

// A positive sample means the clock is ahead of the local arrival stamp: code time 100.000,
// arrival 99.990 and fudge 0.002 store 0.012.
void refclock_process_offset(struct refclockproc *pp, l_fp lasttim, l_fp lastrec, double fudge)
{
    pp->lastrec = lastrec;
    const double d = lfp_diff(lasttim, lastrec);
    pp->coderecv = next_slot(pp->coderecv);
    pp->filter[pp->coderecv] = d + fudge;
    // The ring is full, so the oldest unread sample is given up; otherwise the equal indices would
    // read as empty.
    if (pp->coderecv == pp->codeproc)
        pp->codeproc = next_slot(pp->codeproc);
}

int refclock_process_f(struct refclockproc *pp, double fudge)
{
    // Only values clocktime can take: a driver's decoder may leave anything.
    if (pp->day < 1 || pp->day > 366 || pp->hour < 0 || pp->hour > 23 || pp->minute < 0 ||
        pp->minute > 59 || pp->second < 0 || pp->second > 60 || pp->nsec < 0 ||
        pp->nsec >= 1000000000L)
        return 0;
    // clocktime refuses a result more than 4 hours from the arrival.
    u_int32 secs = 0;
    if (!clocktime(pp->day, pp->hour, pp->minute, pp->second, 0, pp->lastrec.l_ui, &pp->yearstart,
                   &secs))
        return 0;
    l_fp lastref{};
    lastref.l_ui = secs;
    // nsec is below one second here, so the scaled fraction stays below 2^32; 500000000 gives
    // 2^31.
    lastref.l_uf = static_cast<u_int32>(std::ldexp(static_cast<double>(pp->nsec) / 1e9, 32));
    refclock_process_offset(pp, lastref, pp->lastrec, fudge);
    return 1;
}

int refclock_process(struct refclockproc *pp) { return refclock_process_f(pp, pp->fudgetime1); }

// Empties the ring even though outliers are then discarded; returns the count before trimming, or
// 0 with offset and jitter untouched.
int refclock_sample(struct refclockproc *pp)
{
    double off[MAXSTAGE];
    int n = 0;
    while (pp->codeproc != pp->coderecv) {
        pp->codeproc = next_slot(pp->codeproc);
        off[n++] = pp->filter[pp->codeproc];
    }
    if (n == 0)
        return 0;
    if (n > 1)
        std::sort(off, off + n);
    // Integer division sets how many samples survive: 10 keep 6, 3 keep 2, and 1 or 2 keep all.
    const int m = n - (4 * n) / 10;
    int i = 0;
    int j = n;
    // Drops whichever end lies farther from the middle sample, which is picked again each round; a
    // tie drops the high end.
    while (j - i > m) {
        const double med = off[(i + j) / 2];
        if (off[j - 1] - med < med - off[i])
            i++;
        else
            j--;
    }
    double sum = 0.0;
    for (int k = i; k < j; k++)
        sum += off[k];
    pp->offset = sum / m;
    // Jitter comes from the gaps between neighbouring survivors in sorted order, so a single
    // sample gives 0 and takes the precision floor below.
    double s = 0.0;
    for (int k = i + 1; k < j; k++) {
        const double dk = off[k] - off[k - 1];
        s += dk * dk;
    }
    pp->jitter = std::sqrt(s / m);
    const double floor_jitter = std::ldexp(1.0, sys_precision);
    if (!(pp->jitter > floor_jitter))
        pp->jitter = floor_jitter;
    if (debug)
        std::printf("refclock_sample: n %d offset %.6f disp %.6f jitter %.6f\n", n, pp->offset,
                    pp->disp, pp->jitter);
    return n;
}

void refclock_receive(struct peer *peer)
{
    if (debug)
        std::printf("refclock_receive: at %lu %s\n", current_time, stoa(&peer->srcadr));
    struct refclockproc *pp = peer->procptr;
    peer->leap = pp->leap;
    // Returning here leaves reach unmarked and the queued samples unread.
    if (peer->leap == LEAP_NOTINSYNC)
        return;

    peer->received++;
    peer->timereceived = current_time;
    if (!peer->reach) {
        report_event(PEVNT_REACH, peer, nullptr);
        peer->timereachable = current_time;
    }
    // Marks this poll as answered even if the ring turns out to be empty.
    peer->reach |= 1;
    peer->reftime = pp->lastref;
    peer->aorg = pp->lastrec;
    peer->rootdisp = pp->disp;
    get_systime(&peer->dst);
    if (!refclock_sample(pp))
        return;

    clock_filter(peer, pp->offset, 0.0, pp->jitter);
    // With a PPS system peer and a small system offset, this clock's own offset is taken as fudge
    // error: a positive offset lowers fudgetime1, pulling later samples toward zero.
    if (cal_enable && std::fabs(last_offset) < sys_mindisp && sys_peer != nullptr &&
        sys_peer->refclktype == kPpsType && peer->refclktype != kPpsType)
        pp->fudgetime1 -= pp->offset * REFCLOCK_CAL_GAIN;
}

void refclock_transmit(struct peer *peer)
{
    peer->sent++;
    get_systime(&peer->xmt);

    if (peer->burst > 0) {
        peer->burst--;
    } else {
        if (debug)
            std::printf("refclock_transmit: at %ld %s\n", static_cast<long>(current_time),
                        stoa(&peer->srcadr));
        const int oreach = peer->reach & 0xfe;
        peer->reach = static_cast<u_char>(peer->reach << 1);
        // Four shifts without a reply, as from 0x01 to 0x10, clear the low bits and feed the
        // filter a no-reply entry.
        if (!(peer->reach & 0x0f))
            clock_filter(peer, 0.0, 0.0, REFCLOCK_NOREPLY_DISP);
        peer->outdate = current_time;
        if (!peer->reach) {
            // oreach is nonzero only on the shift that loses the last bit, so the event is
            // reported once per outage.
            if (oreach) {
                report_event(PEVNT_UNREACH, peer, nullptr);
                peer->timereachable = current_time;
            }
        } else if (peer->flags & FLAG_BURST) {
            peer->burst = NSTAGE_BURST;
        }
    }
    const struct refclock *row = peer->procptr ? peer->procptr->conf : nullptr;
    if (row != nullptr && row->clock_poll != nullptr)
        row->clock_poll(peer->refclkunit, peer);
    poll_update(peer, peer->hpoll);
}

void refclock_timer(struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    if (pp == nullptr)
        return;
    if (pp->conf != nullptr && pp->conf->clock_timer != nullptr)
        pp->conf->clock_timer(peer->refclkunit, peer);
    // The driver's timer may have shut the clock down.
    pp = peer->procptr;
    // Neither field is cleared here, so a due action runs on every call until one of them changes.
    if (pp != nullptr && pp->action != nullptr && pp->nextaction <= current_time)
        pp->action(peer);
}
