// The device shim (test-only, LD_PRELOAD, after the clock shim): makes the
// devices of a device namespace look like the hardware a program expects.
// Each kind is configured by an environment variable naming devices:
//   DEVSHIM_SERIAL=/dev/gps0:...   the pty is reported by stat and fstat as
//       a serial port (major 4): receiver daemons treat a pty as a test
//       feed and do not export its time.
//   DEVSHIM_PPS=/dev/pps0[,phase_ns[,jitter_ns[,drop_every]]]:...   a
//       regular file of the namespace answers the linux/pps.h requests:
//       one assert pulse per true second plus the phase, stamped by the
//       simulated clock, with uniform jitter and every n-th pulse dropped.
//       A pty named here answers them as well, beside its own requests
//       (a receiver whose pulse comes on its data line).
//   DEVSHIM_MODEM=/dev/gps0:...  with DEVSHIM_MODEM_SOCKET=/path  the pty's
//       modem lines (TIOCMGET, TIOCMSET, TIOCMBIS, TIOCMBIC) are kept by the
//       shim, DSR and CD up at first; each change is sent to the Unix
//       datagram socket as "<true s.ns> <sim s.ns> <device> 0x<lines>".
//   DEVSHIM_HOPF=/dev/hopf6039[,status]   a regular file answers request
//       0x20000 with a HOPFTIME record of the true UTC time (status 0xC0
//       unless given).
//   DEVSHIM_PCF=/dev/pcfclocks/0[,status]   a regular file returns on each
//       read() the 18-byte record of the parallel-port clock for the true
//       local time (status byte 0 unless given).
// True time is the kernel's clock, read past the clock shim; stamps are
// the simulated clock, read through it.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/pps.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#define SHIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr int kMaxDevices = 8;
constexpr unsigned kSerialMajor = 4;
constexpr unsigned kSerialMinorBase = 64;  // ttyS0

struct Mapped {
    dev_t from;
};

Mapped mapped[kMaxDevices];
int nmapped = -1;

using stat_fn = int (*)(const char *, struct stat *);
using fstat_fn = int (*)(int, struct stat *);
using fstatat_fn = int (*)(int, const char *, struct stat *, int);

template <typename F>
F next(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void load()
{
    if (nmapped >= 0)
        return;
    nmapped = 0;
    const char *list = std::getenv("DEVSHIM_SERIAL");
    if (list == nullptr)
        return;
    static stat_fn real_stat = next<stat_fn>("stat");
    char buf[512];
    std::strncpy(buf, list, sizeof(buf) - 1);
    buf[sizeof(buf) - 1] = '\0';
    for (char *save = nullptr, *p = strtok_r(buf, ":", &save); p && nmapped < kMaxDevices;
         p = strtok_r(nullptr, ":", &save)) {
        struct stat st {};
        if (real_stat && real_stat(p, &st) == 0 && S_ISCHR(st.st_mode))
            mapped[nmapped++].from = st.st_rdev;
    }
}

void rewrite(int rc, struct stat *st)
{
    if (rc != 0 || st == nullptr || !S_ISCHR(st->st_mode))
        return;
    load();
    for (int i = 0; i < nmapped; i++) {
        if (st->st_rdev == mapped[i].from) {
            st->st_rdev = makedev(kSerialMajor, kSerialMinorBase + static_cast<unsigned>(i));
            return;
        }
    }
}

}  // namespace

namespace {

// ---- pulse-per-second sources ----

struct PpsSource {
    char path[128];
    long phase_ns, jitter_ns;
    long drop_every;
    int mode;
    // A pulse is stamped once, as a kernel would: later fetches of the same
    // pulse return the same stamp while the simulated clock is slewed.
    long long last_pulse;
    long long last_stamp;
};

PpsSource pps[kMaxDevices];
int npps = -1;

void load_pps()
{
    if (npps >= 0)
        return;
    npps = 0;
    const char *list = std::getenv("DEVSHIM_PPS");
    if (list == nullptr)
        return;
    char buf[512];
    std::strncpy(buf, list, sizeof(buf) - 1);
    buf[sizeof(buf) - 1] = '\0';
    for (char *save = nullptr, *p = strtok_r(buf, ":", &save); p && npps < kMaxDevices;
         p = strtok_r(nullptr, ":", &save)) {
        PpsSource &src = pps[npps];
        src = {};
        src.mode = PPS_CAPTUREASSERT;
        char *fields[4] = {};
        int n = 0;
        for (char *s2 = nullptr, *f = strtok_r(p, ",", &s2); f && n < 4;
             f = strtok_r(nullptr, ",", &s2))
            fields[n++] = f;
        if (n == 0 || fields[0] == nullptr)
            continue;
        std::snprintf(src.path, sizeof(src.path), "%s", fields[0]);
        src.phase_ns = n > 1 ? std::atol(fields[1]) : 0;
        src.jitter_ns = n > 2 ? std::atol(fields[2]) : 0;
        src.drop_every = n > 3 ? std::atol(fields[3]) : 0;
        npps++;
    }
}

bool fd_path(int fd, char *out, size_t room)
{
    char link[64];
    std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, out, room - 1);
    if (n <= 0)
        return false;
    out[n] = '\0';
    return true;
}

PpsSource *pps_of(int fd)
{
    load_pps();
    if (npps == 0)
        return nullptr;
    char path[256];
    if (!fd_path(fd, path, sizeof(path)))
        return nullptr;
    for (int i = 0; i < npps; i++) {
        char real[256];
        if (realpath(pps[i].path, real) != nullptr && std::strcmp(real, path) == 0)
            return &pps[i];
    }
    return nullptr;
}

long long ns_of(const struct timespec &t)
{
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

struct timespec true_now()
{
    struct timespec t {};
    syscall(SYS_clock_gettime, CLOCK_REALTIME, &t);
    return t;
}

struct timespec sim_now()
{
    struct timespec t {};
    clock_gettime(CLOCK_REALTIME, &t);
    return t;
}

// A reproducible jitter in [-j, j] for pulse number k.
long jitter_of(long long k, long j)
{
    if (j <= 0)
        return 0;
    unsigned long long x =
        static_cast<unsigned long long>(k) * 6364136223846793005ULL + 1442695040888963407ULL;
    x ^= x >> 33;
    return static_cast<long>(x % static_cast<unsigned long long>(2 * j + 1)) - j;
}

// The true and the simulated time of one instant: the simulated clock
// read between two reads of the true one, the closest such pair of a few
// (a loaded host may preempt between the reads, which would make a stamp
// late by as much).
void now_pair(long long *tnow, long long *snow)
{
    long long best = -1;
    for (int i = 0; i < 8; i++) {
        const long long t1 = ns_of(true_now());
        const long long s = ns_of(sim_now());
        const long long t2 = ns_of(true_now());
        if (best < 0 || t2 - t1 < best) {
            best = t2 - t1;
            *tnow = t1 + (t2 - t1) / 2;
            *snow = s;
        }
        if (best < 2000)
            break;
    }
}

int pps_fetch(PpsSource *src, struct pps_fdata *fd)
{
    long long tnow = 0;
    long long snow = 0;
    now_pair(&tnow, &snow);
    long long k = (tnow - src->phase_ns) / 1000000000LL;  // the latest pulse
    if (src->drop_every > 0 && k % src->drop_every == 0)
        k--;  // that pulse was lost: the one before is the latest
    const long long pulse_true = k * 1000000000LL + src->phase_ns + jitter_of(k, src->jitter_ns);
    if (k != src->last_pulse || src->last_stamp == 0) {
        src->last_pulse = k;
        src->last_stamp = snow - (tnow - pulse_true);
    }
    const long long stamp = src->last_stamp;
    std::memset(&fd->info, 0, sizeof(fd->info));
    long long seq = k;
    if (src->drop_every > 0)
        seq -= k / src->drop_every;
    fd->info.assert_sequence = static_cast<__u32>(seq);
    fd->info.assert_tu.sec = stamp / 1000000000LL;
    fd->info.assert_tu.nsec = static_cast<__s32>(stamp % 1000000000LL);
    fd->info.current_mode = src->mode;
    return 0;
}

int pps_ioctl(PpsSource *src, unsigned long request, void *arg)
{
    switch (request) {
    case PPS_GETCAP:
        *static_cast<int *>(arg) =
            PPS_CAPTUREASSERT | PPS_OFFSETASSERT | PPS_CANWAIT | PPS_TSFMT_TSPEC;
        return 0;
    case PPS_GETPARAMS: {
        auto *kp = static_cast<struct pps_kparams *>(arg);
        std::memset(kp, 0, sizeof(*kp));
        kp->api_version = PPS_API_VERS;
        kp->mode = src->mode;
        return 0;
    }
    case PPS_SETPARAMS: src->mode = static_cast<struct pps_kparams *>(arg)->mode; return 0;
    case PPS_FETCH: return pps_fetch(src, static_cast<struct pps_fdata *>(arg));
    case PPS_KC_BIND: errno = EOPNOTSUPP; return -1;
    default: errno = ENOTTY; return -1;
    }
}

bool is_pps_request(unsigned long request)
{
    return request == PPS_GETCAP || request == PPS_GETPARAMS || request == PPS_SETPARAMS ||
           request == PPS_FETCH || request == PPS_KC_BIND;
}

// ---- modem lines ----

struct Modem {
    dev_t rdev;
    char name[128];
    int lines;
};

Modem modems[kMaxDevices];
int nmodems = -1;

void load_modems()
{
    if (nmodems >= 0)
        return;
    nmodems = 0;
    const char *list = std::getenv("DEVSHIM_MODEM");
    if (list == nullptr)
        return;
    static stat_fn real_stat = next<stat_fn>("stat");
    char buf[512];
    std::strncpy(buf, list, sizeof(buf) - 1);
    buf[sizeof(buf) - 1] = '\0';
    for (char *save = nullptr, *p = strtok_r(buf, ":", &save); p && nmodems < kMaxDevices;
         p = strtok_r(nullptr, ":", &save)) {
        struct stat st {};
        if (real_stat && real_stat(p, &st) == 0 && S_ISCHR(st.st_mode)) {
            Modem &m = modems[nmodems++];
            m.rdev = st.st_rdev;
            std::snprintf(m.name, sizeof(m.name), "%s", p);
            m.lines = TIOCM_DSR | TIOCM_CD;
        }
    }
}

Modem *modem_of(int fd)
{
    load_modems();
    if (nmodems == 0)
        return nullptr;
    static fstat_fn real_fstat = next<fstat_fn>("fstat");
    struct stat st {};
    if (!real_fstat || real_fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return nullptr;
    for (int i = 0; i < nmodems; i++) {
        if (modems[i].rdev == st.st_rdev)
            return &modems[i];
    }
    return nullptr;
}

void report_lines(const Modem &m)
{
    const char *path = std::getenv("DEVSHIM_MODEM_SOCKET");
    if (path == nullptr)
        return;
    const int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return;
    struct sockaddr_un sun {};
    sun.sun_family = AF_UNIX;
    std::snprintf(sun.sun_path, sizeof(sun.sun_path), "%s", path);
    const struct timespec t = true_now(), sim = sim_now();
    char msg[256];
    const int n = std::snprintf(msg, sizeof(msg), "%lld.%09ld %lld.%09ld %s 0x%x",
                                static_cast<long long>(t.tv_sec), t.tv_nsec,
                                static_cast<long long>(sim.tv_sec), sim.tv_nsec, m.name,
                                static_cast<unsigned>(m.lines));
    (void)sendto(s, msg, static_cast<size_t>(n), 0, reinterpret_cast<struct sockaddr *>(&sun),
                 sizeof(sun));
    close(s);
}

int modem_ioctl(Modem *m, unsigned long request, void *arg, bool *handled)
{
    *handled = true;
    const int before = m->lines;
    switch (request) {
    case TIOCMGET: *static_cast<int *>(arg) = m->lines; return 0;
    case TIOCMSET: m->lines = *static_cast<int *>(arg); break;
    case TIOCMBIS: m->lines |= *static_cast<int *>(arg); break;
    case TIOCMBIC: m->lines &= ~*static_cast<int *>(arg); break;
    default: *handled = false; return 0;
    }
    if (m->lines != before)
        report_lines(*m);
    return 0;
}

// ---- directly read clocks ----

struct Direct {
    char path[128];
    unsigned status;
};

struct DirectList {
    const char *env;
    unsigned default_status;
    Direct dev[kMaxDevices];
    int n = -1;
};

DirectList hopf{"DEVSHIM_HOPF", 0xC0, {}, -1};
DirectList pcf{"DEVSHIM_PCF", 0, {}, -1};

void load_direct(DirectList &l)
{
    if (l.n >= 0)
        return;
    l.n = 0;
    const char *list = std::getenv(l.env);
    if (list == nullptr)
        return;
    char buf[512];
    std::strncpy(buf, list, sizeof(buf) - 1);
    buf[sizeof(buf) - 1] = '\0';
    for (char *save = nullptr, *p = strtok_r(buf, ":", &save); p && l.n < kMaxDevices;
         p = strtok_r(nullptr, ":", &save)) {
        Direct &d = l.dev[l.n++];
        char *comma = std::strchr(p, ',');
        d.status = l.default_status;
        if (comma != nullptr) {
            *comma = '\0';
            d.status = static_cast<unsigned>(std::strtoul(comma + 1, nullptr, 0));
        }
        std::snprintf(d.path, sizeof(d.path), "%s", p);
    }
}

Direct *direct_of(DirectList &l, int fd)
{
    load_direct(l);
    if (l.n == 0)
        return nullptr;
    char path[256];
    if (!fd_path(fd, path, sizeof(path)))
        return nullptr;
    for (int i = 0; i < l.n; i++) {
        char real[256];
        if (realpath(l.dev[i].path, real) != nullptr && std::strcmp(real, path) == 0)
            return &l.dev[i];
    }
    return nullptr;
}

constexpr unsigned long kHopfGetUtc = 0x20000;

struct HopfTime {
    unsigned wYear, wMonth, wDayOfWeek, wDay, wHour, wMinute, wSecond, wMilliseconds, wStatus;
};

int hopf_ioctl(const Direct &d, unsigned long request, void *arg)
{
    if (request != kHopfGetUtc) {
        errno = ENOTTY;
        return -1;
    }
    const struct timespec t = true_now();
    struct tm tm {};
    gmtime_r(&t.tv_sec, &tm);
    HopfTime h{};
    h.wYear = static_cast<unsigned>(tm.tm_year + 1900);
    h.wMonth = static_cast<unsigned>(tm.tm_mon + 1);
    h.wDayOfWeek = static_cast<unsigned>(tm.tm_wday);
    h.wDay = static_cast<unsigned>(tm.tm_mday);
    h.wHour = static_cast<unsigned>(tm.tm_hour);
    h.wMinute = static_cast<unsigned>(tm.tm_min);
    h.wSecond = static_cast<unsigned>(tm.tm_sec);
    h.wMilliseconds = static_cast<unsigned>(t.tv_nsec / 1000000);
    h.wStatus = d.status;
    std::memcpy(arg, &h, sizeof(h));
    return 0;
}

ssize_t pcf_record(const Direct &d, void *buf, size_t n)
{
    const struct timespec t = true_now();
    struct tm tm {};
    localtime_r(&t.tv_sec, &tm);
    unsigned char r[18] = {};
    auto digits = [&](int at, int v) {
        r[at] = static_cast<unsigned char>(v % 10);
        r[at + 1] = static_cast<unsigned char>(v / 10 % 10);
    };
    r[0] = 9;
    r[1] = static_cast<unsigned char>(d.status);
    digits(2, tm.tm_sec);
    digits(4, tm.tm_min);
    digits(6, tm.tm_hour);
    r[8] = tm.tm_isdst > 0 ? 0x01 : tm.tm_isdst == 0 ? 0x02 : 0;
    digits(10, tm.tm_mday);
    digits(12, tm.tm_mon + 1);
    digits(14, tm.tm_year % 100);
    const long frac32 = t.tv_nsec / 31250000;  // 1/32 s
    r[16] = static_cast<unsigned char>(frac32 % 16);
    r[17] = frac32 >= 16 ? 0x01 : 0;
    const size_t k = n < sizeof(r) ? n : sizeof(r);
    std::memcpy(buf, r, k);
    return static_cast<ssize_t>(k);
}

using ioctl_fn = int (*)(int, unsigned long, ...);
using read_fn = ssize_t (*)(int, void *, size_t);

}  // namespace

SHIM_EXPORT ssize_t read(int fd, void *buf, size_t n)
{
    static read_fn real = next<read_fn>("read");
    if (const Direct *d = direct_of(pcf, fd))
        return pcf_record(*d, buf, n);
    return real(fd, buf, n);
}

SHIM_EXPORT int ioctl(int fd, unsigned long request, ...)
{
    static ioctl_fn real = next<ioctl_fn>("ioctl");
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (is_pps_request(request)) {
        if (PpsSource *src = pps_of(fd))
            return pps_ioctl(src, request, arg);
    }
    if (const Direct *d = direct_of(hopf, fd))
        return hopf_ioctl(*d, request, arg);
    if (Modem *m = modem_of(fd)) {
        bool handled = false;
        const int rc = modem_ioctl(m, request, arg, &handled);
        if (handled)
            return rc;
    }
    return real(fd, request, arg);
}

SHIM_EXPORT int stat(const char *path, struct stat *st)
{
    static stat_fn real = next<stat_fn>("stat");
    const int rc = real(path, st);
    rewrite(rc, st);
    return rc;
}

SHIM_EXPORT int fstat(int fd, struct stat *st)
{
    static fstat_fn real = next<fstat_fn>("fstat");
    const int rc = real(fd, st);
    rewrite(rc, st);
    return rc;
}

SHIM_EXPORT int fstatat(int dirfd, const char *path, struct stat *st, int flags)
{
    static fstatat_fn real = next<fstatat_fn>("fstatat");
    const int rc = real(dirfd, path, st, flags);
    rewrite(rc, st);
    return rc;
}

// Programs built with 64-bit file offsets call the 64 names; on this
// platform their record is the same.
static_assert(sizeof(struct stat) == sizeof(struct stat64));

SHIM_EXPORT int stat64(const char *path, struct stat64 *st)
{
    return stat(path, reinterpret_cast<struct stat *>(st));
}

SHIM_EXPORT int fstat64(int fd, struct stat64 *st)
{
    return fstat(fd, reinterpret_cast<struct stat *>(st));
}

SHIM_EXPORT int fstatat64(int dirfd, const char *path, struct stat64 *st, int flags)
{
    return fstatat(dirfd, path, reinterpret_cast<struct stat *>(st), flags);
}

SHIM_EXPORT int statx(int dirfd, const char *path, int flags, unsigned int mask, struct statx *stx)
{
    using statx_fn = int (*)(int, const char *, int, unsigned int, struct statx *);
    static statx_fn real = next<statx_fn>("statx");
    const int rc = real(dirfd, path, flags, mask, stx);
    if (rc == 0 && S_ISCHR(stx->stx_mode)) {
        struct stat st {};
        st.st_mode = stx->stx_mode;
        st.st_rdev = makedev(stx->stx_rdev_major, stx->stx_rdev_minor);
        rewrite(0, &st);
        stx->stx_rdev_major = major(st.st_rdev);
        stx->stx_rdev_minor = minor(st.st_rdev);
    }
    return rc;
}
