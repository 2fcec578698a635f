// The preloaded shim: real programs at real speed on a simulated clock.
//
// Loaded with LD_PRELOAD, it answers the C library's realtime reads,
// setters, adjtime and the kernel-discipline calls from the model kept in
// the file named by SIMCLOCK_STATE, mapped shared: every process of a test
// (and a parent and its forked child) sees the one clock, and the test
// reads its true error from the same file. The monotonic clocks stay real.
//
// True time is the host's CLOCK_REALTIME read directly (the C library's
// own reader, found at load, or the system call), never changed by
// anything here: a fake server answering from the real wall clock thus
// agrees with the error the test reads from the model.
//
// Nothing here ever calls a real setter. A process that loaded the shim
// but cannot map the state ends at once rather than run on the real clock.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "simclock_model.h"

namespace sm = simclock_model;

namespace {

using clock_gettime_fn = int (*)(clockid_t, timespec *);

std::atomic<sm::Region *> g_region{nullptr};
std::atomic<clock_gettime_fn> g_real_gettime{nullptr};
std::atomic<int> g_init_state{0};  // 0 not yet, 1 in progress, 2 done

void say(const char *a, const char *b)
{
    auto put = [](const char *s) {
        if (s) {
            ssize_t rc = write(2, s, std::strlen(s));
            (void)rc;
        }
    };
    put("simclock: ");
    put(a);
    put(b);
    put("\n");
}

[[noreturn]] void die(const char *what, const char *detail)
{
    say(what, detail);
    _exit(127);
}

int64_t true_ns()
{
    timespec ts;
    clock_gettime_fn real = g_real_gettime.load(std::memory_order_acquire);
    if (!real || real(CLOCK_REALTIME, &ts) != 0)
        syscall(SYS_clock_gettime, CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * sm::kNsPerSec + ts.tv_nsec;
}

void register_self()
{
    char comm[24] = {};
    prctl(PR_GET_NAME, comm, 0, 0, 0);
    sm::register_client(g_region.load(), getpid(), comm);
}

void after_fork_child() { register_self(); }

void map_state()
{
    const char *path = std::getenv("SIMCLOCK_STATE");
    if (!path || !*path)
        die("SIMCLOCK_STATE is not set; refusing to run on the real clock", "");
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        die("cannot open the clock state ", path);
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(sm::Region)))
        die("clock state too small: ", path);
    void *p = mmap(nullptr, sizeof(sm::Region), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED)
        die("cannot map the clock state ", path);
    auto *r = static_cast<sm::Region *>(p);
    if (!sm::region_valid(r, static_cast<uint64_t>(st.st_size)))
        die("not a clock state of this version: ", path);
    g_region.store(r, std::memory_order_release);
}

void init()
{
    int expected = 0;
    if (!g_init_state.compare_exchange_strong(expected, 1)) {
        // Someone else is initialising (another thread, or a signal handler
        // interrupted it): wait without blocking anything signal-unsafe.
        while (g_init_state.load(std::memory_order_acquire) != 2)
            sched_yield();
        return;
    }
    int saved = errno;
    auto real = reinterpret_cast<clock_gettime_fn>(dlsym(RTLD_NEXT, "clock_gettime"));
    g_real_gettime.store(real, std::memory_order_release);
    map_state();
    register_self();
    pthread_atfork(nullptr, nullptr, after_fork_child);
    g_init_state.store(2, std::memory_order_release);
    errno = saved;
}

__attribute__((constructor)) void on_load() { init(); }

sm::Region *region()
{
    if (g_init_state.load(std::memory_order_acquire) != 2)
        init();
    return g_region.load(std::memory_order_acquire);
}

bool is_realtime(clockid_t clk) { return clk == CLOCK_REALTIME || clk == CLOCK_REALTIME_COARSE; }

int sys_clock_gettime(clockid_t clk, timespec *ts)
{
    clock_gettime_fn real = g_real_gettime.load(std::memory_order_acquire);
    if (real)
        return real(clk, ts);
    long rc = syscall(SYS_clock_gettime, clk, ts);
    return rc == 0 ? 0 : -1;
}

int64_t sim_now() { return sm::read_sim_ns(region(), true_ns()); }

void split(int64_t ns, timespec *ts)
{
    int64_t s = ns / sm::kNsPerSec, r = ns % sm::kNsPerSec;
    if (r < 0) {
        r += sm::kNsPerSec;
        --s;
    }
    ts->tv_sec = s;
    ts->tv_nsec = r;
}

int finish(int rc, int err, int saved)
{
    errno = rc < 0 ? err : saved;
    return rc;
}

bool kernel_missing()
{
    sm::ModelState m;
    sm::snapshot(region(), true_ns(), &m);
    if (m.faults & sm::kFaultNoKernelSigsys) {
        raise(SIGSYS);
        errno = ENOSYS;
        return true;
    }
    if (m.faults & sm::kFaultNoKernel) {
        errno = ENOSYS;
        return true;
    }
    return false;
}

int discipline(int kind, clockid_t clk, timex *tx)
{
    int saved = errno;
    if (!tx) {
        errno = EFAULT;
        return -1;
    }
    if (kernel_missing())
        return -1;
    int err = 0;
    int rc = sm::do_adjtimex(region(), true_ns(), getpid(), kind, clk, tx, &err);
    return finish(rc, err, saved);
}

}  // namespace

// The interposers carry their C library names only as symbols, so that
// they cannot clash with the library's own declarations.
#define SHIM(ret, name, args)                                                              \
    extern "C" __attribute__((visibility("default"))) ret shim_##name args __asm__(#name); \
    extern "C" ret shim_##name args

SHIM(int, clock_gettime, (clockid_t clk, timespec *ts))
{
    if (!is_realtime(clk))
        return sys_clock_gettime(clk, ts);
    if (!ts) {
        errno = EFAULT;
        return -1;
    }
    int saved = errno;
    split(sim_now(), ts);
    errno = saved;
    return 0;
}

SHIM(int, gettimeofday, (struct timeval * tv, void *tz))
{
    int saved = errno;
    if (tv) {
        timespec ts;
        split(sim_now(), &ts);
        tv->tv_sec = ts.tv_sec;
        tv->tv_usec = ts.tv_nsec / 1000;
    }
    if (tz)
        std::memset(tz, 0, 2 * sizeof(int));  // the kernel's zone is always UTC here
    errno = saved;
    return 0;
}

SHIM(time_t, time, (time_t * out))
{
    int saved = errno;
    timespec ts;
    split(sim_now(), &ts);
    if (out)
        *out = ts.tv_sec;
    errno = saved;
    return ts.tv_sec;
}

SHIM(int, clock_settime, (clockid_t clk, const timespec *ts))
{
    int saved = errno;
    if (clk != CLOCK_REALTIME) {
        // Other clocks are not simulated, and the real ones are never set.
        errno = EINVAL;
        return -1;
    }
    int err = 0;
    int rc = sm::do_settime(region(), true_ns(), getpid(), sm::kCallClockSettime, clk, ts, &err);
    return finish(rc, err, saved);
}

SHIM(int, settimeofday, (const struct timeval *tv, const void *tz))
{
    int saved = errno;
    if (!tv) {
        // Only the obsolete kernel time zone would change: nothing to simulate.
        (void)tz;
        return 0;
    }
    if (tv->tv_usec < 0 || tv->tv_usec >= 1000000) {
        errno = EINVAL;
        return -1;
    }
    timespec ts{tv->tv_sec, tv->tv_usec * 1000};
    int err = 0;
    int rc = sm::do_settime(region(), true_ns(), getpid(), sm::kCallSettimeofday, CLOCK_REALTIME,
                            &ts, &err);
    return finish(rc, err, saved);
}

SHIM(int, adjtime, (const struct timeval *delta, struct timeval *old))
{
    int saved = errno;
    int err = 0;
    int rc = sm::do_adjtime(region(), true_ns(), getpid(), delta, old, &err);
    return finish(rc, err, saved);
}

SHIM(int, ntp_adjtime, (struct timex * tx))
{
    return discipline(sm::kCallNtpAdjtime, CLOCK_REALTIME, tx);
}

SHIM(int, adjtimex, (struct timex * tx))
{
    return discipline(sm::kCallAdjtimex, CLOCK_REALTIME, tx);
}

SHIM(int, __adjtimex, (struct timex * tx))
{
    return discipline(sm::kCallAdjtimex, CLOCK_REALTIME, tx);
}

SHIM(int, clock_adjtime, (clockid_t clk, struct timex *tx))
{
    if (clk != CLOCK_REALTIME) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return discipline(sm::kCallClockAdjtime, clk, tx);
}

namespace {
// The C library's ntp_gettime: the discipline read without changing anything.
int gettime_common(timex *tx)
{
    int saved = errno;
    if (kernel_missing())
        return -1;
    int rc = sm::do_ntp_gettime(region(), true_ns(), tx);
    errno = saved;
    return rc;
}
}  // namespace

// The old entry point fills only time, maxerror and esterror.
struct old_ntptimeval {
    struct timeval time;
    long maxerror;
    long esterror;
};

SHIM(int, ntp_gettime, (struct old_ntptimeval * ntv))
{
    timex tx;
    int rc = gettime_common(&tx);
    if (rc < 0)
        return rc;
    ntv->time = tx.time;
    ntv->maxerror = tx.maxerror;
    ntv->esterror = tx.esterror;
    return rc;
}

SHIM(int, ntp_gettimex, (struct ntptimeval * ntv))
{
    timex tx;
    int rc = gettime_common(&tx);
    if (rc < 0)
        return rc;
    std::memset(ntv, 0, sizeof *ntv);
    ntv->time = tx.time;
    ntv->maxerror = tx.maxerror;
    ntv->esterror = tx.esterror;
    ntv->tai = tx.tai;
    return rc;
}
