// The protocol engine's system variables and options, their start-up
// values, the option setter, the packet counters, the measurement of the
// clock's granularity and the fitness test of an association.
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ntp.h"
#include "ntp_io.h"
#include "ntp_loopfilter.h"
#include "ntp_monitor.h"
#include "ntp_proto.h"
#include "ntp_proto_codes.h"
#include "ntp_select.h"
#include "ntp_stdlib.h"
#include "ntp_syslog.h"
#include "ntp_systime.h"
#include "ntp_timer.h"

// ---- system variables ----
struct peer *sys_peer = nullptr;
u_long sys_epoch = 0;
u_char sys_leap = LEAP_NOTINSYNC;
u_char sys_stratum = STRATUM_UNSPEC;
u_char sys_poll = NTP_MINPOLL;
u_int32 sys_refid = 0;
double sys_offset = 0.0;
double sys_jitter = 0.0;
double sys_rootdelay = 0.0;
double sys_rootdisp = 0.0;
l_fp sys_reftime{};
int sys_survivors = 0;

// ---- options ----
int sys_minclock = 3;
int sys_maxclock = 10;
int sys_minsane = 1;
int sys_floor = 0;
int sys_ceiling = 15;
int sys_cohort = 0;
// Starts one above STRATUM_UNSPEC, so it lies outside the strata a server can announce until
// PROTOOPT_ORPHAN sets a real one.
int sys_orphan = STRATUM_UNSPEC + 1;
int sys_orphwait = 300;
int sys_beacon = 7200;
double sys_mindisp = MINDISPERSE;
double sys_maxdist = MAXDISTANCE;
double sys_bdelay = 0.0;
int sys_authenticate = 1;
int sys_bclient = 0;
int sys_manycastserver = 0;
int ntp_mode7 = 0;
int cal_enable = 0;
int stats_control = 1;
u_char sys_ttl[8] = {0, 32, 64, 96, 128, 160, 192, 224};
int sys_ttlmax = 7;
// An absolute time on the scale of current_time, unlike sys_orphwait, which is a length in
// seconds. init_proto adds the two.
u_long orphwait = 300;

// ---- the clock as measured ----
signed char sys_precision = 0;
// Written by measure_precision and read by set_sys_tick_precision as the smallest tick it accepts.
double measured_tick = 0.0;

// ---- counters ----
u_long sys_stattime = 0;
u_long sys_received = 0;
u_long sys_processed = 0;
u_long sys_newversion = 0;
u_long sys_oldversion = 0;
u_long sys_declined = 0;
u_long sys_restricted = 0;
u_long sys_badlength = 0;
u_long sys_badauth = 0;
u_long sys_limitrejected = 0;
u_long sys_kodsent = 0;

namespace {

// Two readings closer than this count as the same value.
constexpr double MINSTEP = 2e-8;
// Differing readings needed before the tick is trusted.
constexpr int MINCHANGES = 12;
// Readings at most: enough for 1 s of clock at MINSTEP.
constexpr long MAXLOOPS = static_cast<long>(1 / MINSTEP);

// Copies the four characters in memory order without a byte swap, so they go out on the wire in
// reading order on any host.
u_int32 text_refid(const char *four)
{
    u_int32 id;
    std::memcpy(&id, four, sizeof id);
    return id;
}

// a > b as l_fp: signed seconds first, then the unsigned fraction.
bool lfp_signed_gt(const l_fp &a, const l_fp &b)
{
    // The cast makes a backward step negative. A difference of -0.5 s is held as l_ui 0xffffffff
    // and l_uf 0x80000000; unsigned it would look like a huge advance, signed it is -1 plus a
    // half.
    const auto sa = static_cast<int32>(a.l_ui);
    const auto sb = static_cast<int32>(b.l_ui);
    return sa > sb || (sa == sb && a.l_uf > b.l_uf);
}

// Truncated toward zero, as the configuration's double options are meant.
// The callers refuse values beyond an int; should one slip through, it is
// held at the nearest int rather than converted with undefined behaviour.
int truncated(double d)
{
    // The negated comparison also catches NaN, which fails every ordering test and becomes 0. The
    // extra 1.0 lets -2147483648.5 through, since it truncates to INT_MIN.
    if (!(d > static_cast<double>(INT_MIN) - 1.0))
        return std::isnan(d) ? 0 : INT_MIN;
    if (!(d < static_cast<double>(INT_MAX) + 1.0))
        return INT_MAX;
    return static_cast<int>(d);
}

}  // namespace

// Counters and their start time are reset together, so a rate worked out from sys_stattime covers
// just the packets counted since.
void proto_clr_stats(void)
{
    sys_stattime = current_time;
    sys_received = 0;
    sys_processed = 0;
    sys_newversion = 0;
    sys_oldversion = 0;
    sys_declined = 0;
    sys_restricted = 0;
    sys_badlength = 0;
    sys_badauth = 0;
    sys_limitrejected = 0;
    sys_kodsent = 0;
}

// Resets the system variables and some of the options. Those not assigned here, such as
// sys_minclock, sys_maxdist or ntp_mode7, keep the values they already have.
void init_proto(void)
{
    sys_leap = LEAP_NOTINSYNC;
    sys_stratum = STRATUM_UNSPEC;
    sys_refid = text_refid("INIT");
    sys_peer = nullptr;
    sys_rootdelay = 0.0;
    sys_rootdisp = 0.0;
    sys_reftime = l_fp{};
    sys_jitter = 0.0;
    measure_precision();
    l_fp dummy;
    get_systime(&dummy);
    sys_survivors = 0;
    sys_manycastserver = 0;
    sys_bclient = 0;
    sys_bdelay = 0.0;
    sys_authenticate = 1;
    sys_stattime = current_time;
    // Uses the wait as it stands now; a later PROTOOPT_ORPHWAIT shifts this time instead of
    // starting the wait again.
    orphwait = current_time + static_cast<u_long>(sys_orphwait);
    proto_clr_stats();
    // Gives 0, 32, 64 up to 224. The last index must match sys_ttlmax, and a ninth step would be
    // 256, which no longer fits a u_char.
    for (int i = 0; i < 8; i++)
        sys_ttl[i] = static_cast<u_char>(32 * i);
    sys_ttlmax = 7;
    pps_enable = 0;
    stats_control = 1;
}

// The item decides which argument is read: value for switches, dvalue for numbers and times,
// svalue for multicast addresses. The others are ignored. Ranges are not checked here.
void proto_config(int item, u_long value, double dvalue, sockaddr_u *svalue)
{
    if (debug > 1)
        mprintf("proto_config: code %d value %lu dvalue %lf\n", item, value, dvalue);

    const int ivalue = static_cast<int>(value);
    switch (item) {
    case PROTOOPT_BCLIENT:
        sys_bclient = ivalue;
        if (sys_bclient == 0)
            io_unsetbclient();
        else
            io_setbclient();
        break;
    case PROTOOPT_AUTH: sys_authenticate = ivalue; break;
    case PROTOOPT_BDELAY: sys_bdelay = dvalue; break;
    case PROTOOPT_MCAST_ADD:
        // Without an address no group is joined, but the broadcast client is still switched on.
        if (svalue != nullptr)
            io_multicast_add(svalue);
        sys_bclient = 1;
        break;
    case PROTOOPT_MCAST_DEL:
        if (svalue != nullptr)
            io_multicast_del(svalue);
        break;
    case PROTOOPT_NTP_ENABLE: ntp_enable = ivalue; break;
    case PROTOOPT_KERNEL_ENABLE: select_loop(ivalue); break;
    case PROTOOPT_MONITOR_ENABLE:
        if (value)
            mon_start(1);
        else
            mon_stop(1);
        break;
    case PROTOOPT_STATS_ENABLE: stats_control = ivalue; break;
    case PROTOOPT_PPS_ENABLE: pps_enable = ivalue; break;
    case PROTOOPT_CALIBRATE: cal_enable = ivalue; break;
    case PROTOOPT_MINCLOCK: sys_minclock = truncated(dvalue); break;
    case PROTOOPT_MAXCLOCK: sys_maxclock = truncated(dvalue); break;
    case PROTOOPT_MINSANE: sys_minsane = truncated(dvalue); break;
    case PROTOOPT_FLOOR: sys_floor = truncated(dvalue); break;
    case PROTOOPT_CEILING: sys_ceiling = truncated(dvalue); break;
    case PROTOOPT_COHORT: sys_cohort = truncated(dvalue); break;
    case PROTOOPT_NOOP: break;
    case PROTOOPT_MINDISP: sys_mindisp = dvalue; break;
    case PROTOOPT_MAXDIST: sys_maxdist = dvalue; break;
    case PROTOOPT_BEACON: sys_beacon = truncated(dvalue); break;
    case PROTOOPT_ORPHAN: sys_orphan = truncated(dvalue); break;
    case PROTOOPT_ORPHWAIT: {
        // The pending start moves with the wait: the old wait comes off,
        // the new one goes on.
        const int old_wait = sys_orphwait;
        sys_orphwait = truncated(dvalue);
        // With start-up at 1000 and a wait of 300, orphwait is 1300; a new wait of 600 moves it to
        // 1600. Going through long sign-extends a negative wait, so the unsigned sum still wraps
        // to the right result.
        orphwait = orphwait - static_cast<u_long>(static_cast<long>(old_wait)) +
                   static_cast<u_long>(static_cast<long>(sys_orphwait));
        break;
    }
    case PROTOOPT_MODE7: ntp_mode7 = ivalue; break;
    default: msyslog(LOG_NOTICE, "proto: unsupported option %d", item); break;
    }
}

// Reads the clock in a tight loop and takes the smallest step between neighbouring readings as the
// tick. It also sets the fuzz from the longest run of equal readings, and ends the process if the
// clock changes too seldom.
double measure_tick_fuzz(void)
{
    l_fp minstep;
    DTOLFP(MINSTEP, &minstep);

    double tick = 1.0;
    long repeats = 0;
    long max_repeats = 0;
    int changes = 0;
    l_fp last;
    get_systime(&last);
    for (long i = 0; i < MAXLOOPS && changes < MINCHANGES; i++) {
        l_fp val;
        get_systime(&val);
        l_fp ldiff = val;
        L_SUB(&ldiff, &last);
        // Moves on after equal readings too, so each difference spans one pair of neighbouring
        // readings and not the time since the last change.
        last = val;
        if (lfp_signed_gt(ldiff, minstep)) {
            // A run counts only once a change ends it.
            if (repeats > max_repeats)
                max_repeats = repeats;
            repeats = 0;
            changes++;
            double diff;
            LFPTOD(&ldiff, diff);
            if (diff < tick)
                tick = diff;
        } else {
            repeats++;
        }
    }
    if (changes < MINCHANGES) {
        msyslog(LOG_ERR, "Fatal error: precision could not be measured (MINSTEP too large?)");
        exit(1);
    }
    // The tick is shared out over the readings that fit into it: 1 us with at most 4 repeats gives
    // a fuzz of 0.25 us. With no repeats the whole tick is used, which also avoids dividing by
    // zero.
    if (max_repeats == 0)
        set_sys_fuzz(tick);
    else
        set_sys_fuzz(tick / static_cast<double>(max_repeats));
    return tick;
}

void measure_precision(void)
{
    // The readings of the measurement itself must be the clock's own.
    set_sys_fuzz(0.0);
    // Truncation left from an earlier, coarser tick would otherwise be measured in place of the
    // clock's own step.
    trunc_os_clock = 0;
    const double tick = measure_tick_fuzz();
    // Must be stored before the next call, which compares against it. The two are then equal, so
    // the tick is accepted without truncation.
    measured_tick = tick;
    set_sys_tick_precision(tick);
    msyslog(LOG_INFO, "proto: precision = %.3f usec (%d)", sys_tick * 1e6, sys_precision);
    if (sys_fuzz < sys_tick)
        msyslog(LOG_NOTICE, "proto: fuzz beneath %.3f usec", sys_fuzz * 1e6);
}

// Accepts a tick from measured_tick up to 1 s and derives sys_precision from it. A refused tick
// leaves sys_tick and sys_precision unchanged.
void set_sys_tick_precision(double tick)
{
    if (tick > 1.0) {
        msyslog(LOG_ERR, "unsupported tick %.3f > 1s ignored", tick);
        return;
    }
    if (tick < measured_tick) {
        msyslog(LOG_ERR, "proto: tick %.3f less than measured tick %.3f, ignored", tick,
                measured_tick);
        return;
    }
    if (tick > measured_tick) {
        trunc_os_clock = 1;
        msyslog(LOG_NOTICE, "proto: truncating system clock to multiples of %.9f", tick);
    }
    sys_tick = tick;

    // log2 of the tick, rounded to the nearer power of two.
    int i = 0;
    double t = tick;
    // Zero would never double past 1, so the loop must not start with it.
    if (t > 0.0) {
        // Leaves t above 1 and at most 2. For 1e-6, 20 doublings give 1.049 and i = -20.
        for (; t <= 1.0; i--)
            t *= 2;
        // True once t passes 4/3. A tick of 1.9e-6 ends at t = 1.99 and goes from -20 to -19; a
        // tick of exactly 1 ends at t = 2 and goes from -1 to 0.
        if (t - 1.0 > 1.0 - t / 2)
            i++;
    }
    sys_precision = static_cast<signed char>(i);
}

// Returns 0 for a fit association, otherwise the bits of the tests that failed. All four run each
// time, so the result names every reason; process_packet looks at peer_dist alone.
int peer_unfit(struct peer *peer)
{
    int rval = 0;

    // The floor is inclusive and the ceiling exclusive: with the defaults 0 and 15, stratum 14
    // passes and 15 fails.
    if (peer->leap == LEAP_NOTINSYNC || peer->stratum < sys_floor || peer->stratum >= sys_ceiling)
        rval |= peer_stratum;

    // The threshold grows by the drift clock_phi allows over one poll interval, 1024 s at hpoll
    // 10, so slow polling alone does not disqualify a server. Reference clocks are exempt.
    if (!(peer->flags & FLAG_REFCLOCK) &&
        root_distance(peer) >= sys_maxdist + clock_phi * std::ldexp(1.0, peer->hpoll))
        rval |= peer_dist;

    // At stratum 1 the refid names a time source and not an upstream server, so comparing it with
    // local addresses would mean nothing.
    if (peer->stratum > 1 && local_refid(peer))
        rval |= peer_loop;

    if (peer->reach == 0 || (peer->flags & FLAG_NOSELECT))
        rval |= peer_unreach;

    // Old results of these four tests are cleared first, so a recovered association loses its
    // bits. The packet test bits in flash stay as they are.
    peer->flash &= ~(peer_stratum | peer_dist | peer_loop | peer_unreach);
    peer->flash |= rval;
    return rval;
}
