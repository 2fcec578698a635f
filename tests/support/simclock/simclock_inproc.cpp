// The clock seam answered by the simulation, in process. True time is a
// counter the test advances; the monotonic clocks follow it too, so that
// a daemon core driven here sees one consistent world.
#include "simclock.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <unistd.h>

#include "ntp_sysclock.h"

namespace sm = simclock_model;

namespace {

// Built on first use, so a test that never calls reset() still gets a working clock. The region is
// one per process, and the seam and the control functions below share it.
sm::Region &region()
{
    static std::unique_ptr<sm::Region> r;
    if (!r) {
        r = std::make_unique<sm::Region>();
        sm::region_init(r.get(), simclock::kDefaultStart, 0.0, 0.0);
        // region_init zeroes the whole region, so these two fields have to be written after it.
        r->manual_time = 1;
        r->manual_true_ns = simclock::kDefaultStart;
    }
    return *r;
}

// Where the log stood at the last clear_calls().
uint64_t g_log_mark = 0;
// True time at the last reset: monotonic time counts from there.
int64_t g_mono_base = simclock::kDefaultStart;

int64_t now() { return region().manual_true_ns; }

// Advances a copy of the stored state to the current true time, so the fields read from one result
// belong to the same instant.
sm::ModelState state_now()
{
    sm::ModelState m;
    sm::snapshot(&region(), now(), &m);
    return m;
}

// The model reports failure through err; errno is touched only then. Results of zero or more pass
// through, since ntp_adjtime returns the clock state there.
int result(int rc, int err)
{
    if (rc < 0)
        errno = err;
    return rc;
}

bool is_realtime(clockid_t clk) { return clk == CLOCK_REALTIME || clk == CLOCK_REALTIME_COARSE; }

bool is_monotonic(clockid_t clk)
{
    return clk == CLOCK_MONOTONIC || clk == CLOCK_MONOTONIC_RAW || clk == CLOCK_MONOTONIC_COARSE ||
           clk == CLOCK_BOOTTIME;
}

timespec to_timespec(int64_t ns)
{
    timespec ts;
    ts.tv_sec = ns / sm::kNsPerSec;
    ts.tv_nsec = ns % sm::kNsPerSec;
    // Division truncates toward zero, so a negative time needs a borrow: -1 ns gives 0 s and -1
    // ns, which becomes -1 s and 999999999 ns.
    if (ts.tv_nsec < 0) {
        ts.tv_nsec += sm::kNsPerSec;
        --ts.tv_sec;
    }
    return ts;
}

// The kernel interface may be made to look absent.
bool kernel_missing()
{
    unsigned f = state_now().faults;
    // Tested first, so SIGSYS wins when both fault bits are set. If a handler returns from it, the
    // call still fails with ENOSYS.
    if (f & sm::kFaultNoKernelSigsys) {
        raise(SIGSYS);
        errno = ENOSYS;
        return true;
    }
    if (f & sm::kFaultNoKernel) {
        errno = ENOSYS;
        return true;
    }
    return false;
}

}  // namespace

// ---- the seam ----

int sysclock_gettime(clockid_t clk, struct timespec *ts)
{
    if (!ts) {
        errno = EFAULT;
        return -1;
    }
    if (is_realtime(clk)) {
        *ts = to_timespec(sm::read_sim_ns(&region(), now()));
        return 0;
    }
    // The clock reads 1000 s right after a reset and 1002.5 s after advance(2.5), whatever the
    // oscillator error or clock steps.
    if (is_monotonic(clk)) {
        // Monotonic time counts true time from the start of the simulation.
        *ts = to_timespec(now() - g_mono_base + 1000 * sm::kNsPerSec);
        return 0;
    }
    errno = EINVAL;
    return -1;
}

// A wrong clock id is refused here and leaves no log entry; a null ts goes on to the model, which
// logs the call with EFAULT.
int sysclock_settime(clockid_t clk, const struct timespec *ts)
{
    if (clk != CLOCK_REALTIME) {
        errno = EINVAL;
        return -1;
    }
    int err = 0;
    int rc = sm::do_settime(&region(), now(), getpid(), sm::kCallClockSettime, clk, ts, &err);
    return result(rc, err);
}

int sysclock_settimeofday(const struct timeval *tv)
{
    int err = 0;
    if (!tv) {
        errno = EINVAL;
        return -1;
    }
    if (tv->tv_usec < 0 || tv->tv_usec >= 1000000) {
        errno = EINVAL;
        return -1;
    }
    timespec ts{tv->tv_sec, tv->tv_usec * 1000};
    int rc = sm::do_settime(&region(), now(), getpid(), sm::kCallSettimeofday, CLOCK_REALTIME, &ts,
                            &err);
    return result(rc, err);
}

// Either pointer may be null: without delta the outstanding slew is only read, without old it is
// not handed back.
int sysclock_adjtime(const struct timeval *delta, struct timeval *old)
{
    int err = 0;
    int rc = sm::do_adjtime(&region(), now(), getpid(), delta, old, &err);
    return result(rc, err);
}

int sysclock_ntp_adjtime(struct timex *tx)
{
    if (!tx) {
        errno = EFAULT;
        return -1;
    }
    if (kernel_missing())
        return -1;
    int err = 0;
    int rc =
        sm::do_adjtimex(&region(), now(), getpid(), sm::kCallNtpAdjtime, CLOCK_REALTIME, tx, &err);
    return result(rc, err);
}

// Works on a copy of the state and records no call. The fraction in time is in nanoseconds while
// STA_NANO is set, otherwise in microseconds.
int sysclock_ntp_gettime(struct ntptimeval *ntv)
{
    if (!ntv) {
        errno = EFAULT;
        return -1;
    }
    if (kernel_missing())
        return -1;
    timex tx;
    int rc = sm::do_ntp_gettime(&region(), now(), &tx);
    std::memset(ntv, 0, sizeof *ntv);
    ntv->time = tx.time;
    ntv->maxerror = tx.maxerror;
    ntv->esterror = tx.esterror;
    ntv->tai = tx.tai;
    return rc;
}

// ---- control ----

namespace simclock {

// The setters at the end open a model session at now(), so the manual time must be in place before
// they run. The log mark returns to 0 because region_init also empties the log.
void reset(const Config &cfg)
{
    sm::Region &r = region();
    sm::region_init(&r, cfg.true_start_ns, cfg.offset_s, cfg.freq_ppm);
    r.manual_time = 1;
    r.manual_true_ns = cfg.true_start_ns;
    g_log_mark = 0;
    g_mono_base = cfg.true_start_ns;
    if (cfg.wander_ppm > 0.0)
        set_wander(cfg.wander_ppm, cfg.wander_seed);
    if (cfg.quantum_ns)
        set_quantum(cfg.quantum_ns);
    if (cfg.faults)
        set_faults(cfg.faults);
}

void set_offset(double seconds) { sm::set_param(&region(), now(), sm::Param::Offset, seconds, 0); }
void set_frequency_error(double ppm) { sm::set_param(&region(), now(), sm::Param::Freq, ppm, 0); }
void set_wander(double sigma_ppm, uint64_t seed)
{
    sm::set_param(&region(), now(), sm::Param::Wander, sigma_ppm, seed);
}
// The value travels in the integer argument, which keeps it exact; a negative quantum counts as 0.
void set_quantum(int64_t ns)
{
    sm::set_param(&region(), now(), sm::Param::Quantum, 0.0,
                  static_cast<uint64_t>(ns < 0 ? 0 : ns));
}
void set_faults(unsigned faults)
{
    sm::set_param(&region(), now(), sm::Param::Faults, 0.0, faults);
}

void advance(double seconds)
{
    // The cast truncates, so half a nanosecond is added first: 2.9 ns becomes 3.4 and then 3.
    advance_ns(static_cast<int64_t>(seconds * 1e9 + (seconds < 0 ? -0.5 : 0.5)));
}

void advance_ns(int64_t ns)
{
    // True time never runs backwards here; zero and negative steps do nothing.
    if (ns <= 0)
        return;
    sm::Region &r = region();
    r.manual_true_ns += ns;
    // Stores the state advanced to the new time, so later reads need not replay the gap.
    sm::settle(&r, r.manual_true_ns);
}

int64_t true_ns() { return now(); }

int64_t sim_ns() { return state_now().sim_ns; }

// Subtracts as integers first: nanoseconds since 1970 are too large for a double to hold exactly.
double true_offset() { return static_cast<double>(sim_ns() - now()) * 1e-9; }

double frequency_error_ppm()
{
    sm::ModelState m = state_now();
    return m.freq_ppm + m.wander_ppm;
}

Kernel kernel() { return state_now().k; }

std::vector<Call> calls()
{
    std::vector<Call> all(sm::kLogEntries);
    uint64_t total = 0;
    uint64_t n = sm::log_copy(&region(), all.data(), all.size(), &total);
    all.resize(n);
    uint64_t first = total - n;  // seq - 1 of all[0]
    // With 10 calls recorded, all 10 kept and the mark at 7, first is 0 and the oldest 7 go,
    // leaving 3. Once the ring has overwritten everything before the mark, nothing needs dropping.
    if (g_log_mark > first)
        all.erase(all.begin(),
                  all.begin() + static_cast<long>(std::min<uint64_t>(g_log_mark - first, n)));
    return all;
}

void clear_calls()
{
    uint64_t total = 0;
    sm::LogEntry none;
    // A maximum of 0 copies no entries and only fetches the total. The log itself stays, so
    // sequence numbers keep counting.
    sm::log_copy(&region(), &none, 0, &total);
    g_log_mark = total;
}

std::string call_name(int kind)
{
    switch (kind) {
    case sm::kCallClockSettime: return "clock_settime";
    case sm::kCallSettimeofday: return "settimeofday";
    case sm::kCallAdjtime: return "adjtime";
    case sm::kCallNtpAdjtime: return "ntp_adjtime";
    case sm::kCallAdjtimex: return "adjtimex";
    case sm::kCallClockAdjtime: return "clock_adjtime";
    default: return "unknown";
    }
}

}  // namespace simclock
