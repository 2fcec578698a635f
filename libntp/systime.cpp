// Reading, slewing and stepping the system clock.
#include "ntp_systime.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "ntp_assert.h"
#include "ntp_calendar.h"
#include "ntp_random.h"
#include "ntp_sysclock.h"
#include "ntp_syslog.h"
#include "timespecops.h"
#include "timevalops.h"

double sys_tick = 0.0;
double sys_fuzz = 0.0;
long sys_fuzz_nsec = 0;
double sys_residual = 0.0;
int trunc_os_clock = 0;
int using_sigio = 0;
time_stepped_callback step_callback = nullptr;

namespace {

constexpr double fraction_scale = 4294967296.0;  // 2^32
constexpr long backward_jump_ns = 50000000;      // a clock going back by more is a jump, not jitter
constexpr long nsec_per_sec = 1000000000;
constexpr double max_slew = 1e15;  // seconds; far beyond any slew a platform takes

int systime_init_done = 0;

// Shared with the input signal handler, which reads the clock while the
// main loop may be doing the same; lock-free atomics keep each value whole.
// The last raw reading is held as nanoseconds so that it is one word.
std::atomic<int64_t> ts_last_ns{0};
std::atomic<int> lamport_violated{0};
static_assert(std::atomic<int64_t>::is_always_lock_free);

// Touched only while signal-driven input is off, i.e. from the main loop alone.
struct timespec ts_prev;
l_fp lfp_prev;
double dfuzz_prev;

// A reading as one nanosecond count. Far beyond any time the clock can be
// stepped to the count saturates, which only keeps the jump test quiet.
int64_t tspec_to_ns(const struct timespec &ts)
{
    constexpr int64_t limit = INT64_MAX / nsec_per_sec - 1;
    int64_t sec = ts.tv_sec;
    if (sec > limit)
        sec = limit;
    else if (sec < -limit)
        sec = -limit;
    return sec * nsec_per_sec + ts.tv_nsec;
}

double tspec_to_seconds(const struct timespec &ts)
{
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// The pivot of the window a step may land in: the 2^32 seconds that begin
// ten years before the build date, or at 1970 when that date is not known.
time_t step_pivot()
{
    time_t pivot = 0x80000000;
    struct calendar jd;
    if (ntpcal_get_build_date(&jd)) {
        jd.year -= 10;
        pivot += static_cast<time_t>(ntpcal_date_to_time(&jd));
    } else {
        msyslog(LOG_ERR, "step-systime: assume 1970-01-01 as build date");
    }
    return pivot;
}

void log_not_later(const struct timespec &old_prev, const struct timespec &ts_min,
                   const struct timespec &ts, double dfuzz, const l_fp &result)
{
    l_fp lfpdelta = lfp_prev;
    L_SUB(&lfpdelta, &result);
    double ddelta;
    LFPTOD(&lfpdelta, ddelta);
    msyslog(LOG_ERR, "ts_prev %s ts_min %s", tspectoa(old_prev), tspectoa(ts_min));
    msyslog(LOG_ERR, "ts %s", tspectoa(ts));
    msyslog(LOG_ERR, "sys_fuzz %ld nsec, prior fuzz %.9f", sys_fuzz_nsec, dfuzz_prev);
    msyslog(LOG_ERR, "this fuzz %.9f", dfuzz);
    msyslog(LOG_ERR, "prev get_systime 0x%x.%08x is %.9f later than 0x%x.%08x", lfp_prev.l_ui,
            lfp_prev.l_uf, ddelta, result.l_ui, result.l_uf);
}

}  // namespace

void init_systime(void) { systime_init_done = 1; }

void set_sys_fuzz(double fuzz)
{
    sys_fuzz = fuzz;
    INSIST(sys_fuzz >= 0);
    INSIST(sys_fuzz <= 1.0);
    sys_fuzz_nsec = static_cast<long>(fuzz * 1e9 + 0.5);
}

void get_ostime(struct timespec *ts)
{
    if (sysclock_gettime(CLOCK_REALTIME, ts) < 0) {
        msyslog(LOG_ERR, "read system clock failed: %m (%d)", errno);
        exit(1);
    }
    if (trunc_os_clock && sys_tick > 0.0) {
        const long ticks = static_cast<long>(static_cast<double>(ts->tv_nsec) * 1e-9 / sys_tick);
        ts->tv_nsec = static_cast<long>(static_cast<double>(ticks) * 1e9 * sys_tick);
    }
}

void get_systime(l_fp *now)
{
    struct timespec ts;
    get_ostime(&ts);
    REQUIRE(systime_init_done);

    const int64_t ts_ns = tspec_to_ns(ts);
    if (ts_ns + backward_jump_ns < ts_last_ns.load(std::memory_order_relaxed))
        lamport_violated.store(1, std::memory_order_relaxed);
    ts_last_ns.store(ts_ns, std::memory_order_relaxed);

    struct timespec old_prev = ts_prev;
    struct timespec ts_min = ts_prev;
    if (!using_sigio) {
        ts_min = add_tspec_ns(ts_prev, sys_fuzz_nsec);
        if (cmp_tspec(ts, ts_min) < 0) {
            const struct timespec advance = sub_tspec(ts_min, ts);
            const bool violated = lamport_violated.load(std::memory_order_relaxed) != 0;
            if (advance.tv_sec > 0 && !violated) {
                msyslog(LOG_ERR, "get_systime Lamport advance exceeds one second (%.9f)",
                        tspec_to_seconds(advance));
                exit(1);
            }
            if (!violated)
                ts = ts_min;
        }
        ts_prev = ts;
    }

    l_fp result = tspec_stamp_to_lfp(ts);

    const double dfuzz = static_cast<double>(ntp_random()) * 2.0 / fraction_scale * sys_fuzz;
    l_fp lfpfuzz;
    DTOLFP(dfuzz, &lfpfuzz);
    L_ADD(&result, &lfpfuzz);

    if (!using_sigio) {
        if (!L_ISZERO(&lfp_prev) && !lamport_violated.load(std::memory_order_relaxed) &&
            sys_fuzz > 0.0 && !L_ISGTU(&result, &lfp_prev))
            log_not_later(old_prev, ts_min, ts, dfuzz, result);
        lfp_prev = result;
        dfuzz_prev = dfuzz;
        lamport_violated.store(0, std::memory_order_relaxed);
    }
    *now = result;
}

int adj_systime(double offset)
{
    if (offset == 0.0)
        return 1;

    double dtemp = offset + sys_residual;
    const bool negative = dtemp < 0.0;
    if (negative)
        dtemp = -dtemp;
    // No platform slews by this much, and a value beyond the integer range
    // (or not a number at all) has no whole seconds to hand over; refuse it
    // as the platform would, and keep the residual as it was.
    if (!(dtemp < max_slew)) {
        errno = EINVAL;
        msyslog(LOG_ERR, "adj_systime: %m");
        return 0;
    }

    long secs = static_cast<long>(dtemp);
    const double frac = dtemp - static_cast<double>(secs);
    const double quantum = sys_tick > sys_fuzz ? sys_tick : 1e-6;
    // Kept in this order of operations: the product is truncated, so a
    // value a hair below a whole microsecond count gives the count below.
    const long ticks = static_cast<long>(frac / quantum + 0.5);
    long usecs = static_cast<long>(static_cast<double>(ticks) * quantum * 1e6);
    sys_residual = frac - static_cast<double>(usecs) / 1e6;
    if (negative) {
        secs = -secs;
        usecs = -usecs;
        sys_residual = -sys_residual;
    }

    if (secs != 0 || usecs != 0) {
        struct timeval adjtv;
        adjtv.tv_sec = secs;
        adjtv.tv_usec = usecs;
        struct timeval oadjtv;
        if (sysclock_adjtime(&adjtv, &oadjtv) < 0) {
            msyslog(LOG_ERR, "adj_systime: %m");
            return 0;
        }
    }
    return 1;
}

int step_systime(double step)
{
    // A step that is not a number (or endless) would come out as a step
    // by the residual alone and be reported as done.
    if (!std::isfinite(step)) {
        errno = EINVAL;
        msyslog(LOG_ERR, "step-systime: %m");
        return 0;
    }
    const time_t pivot = step_pivot();

    l_fp fp_ofs;
    l_fp fp_res;
    DTOLFP(step, &fp_ofs);
    DTOLFP(sys_residual, &fp_res);
    L_ADD(&fp_ofs, &fp_res);

    struct timespec raw;
    get_ostime(&raw);
    l_fp fp_sys = tspec_stamp_to_lfp(raw);
    L_ADD(&fp_sys, &fp_ofs);

    struct timeval timetv = lfp_stamp_to_tval(fp_sys, &pivot);
    if (ntp_set_tod(&timetv, nullptr) != 0) {
        msyslog(LOG_ERR, "step-systime: %m");
        return 0;
    }

    sys_residual = 0.0;
    lamport_violated.store(step < 0, std::memory_order_relaxed);
    if (step_callback)
        (*step_callback)();
    return 1;
}
