// The pulse-per-second interface of RFC 2783 as the clock drivers see it.
//
// Modes, offsets and the time-stamp formats are kept here in user space;
// the kernel is asked for two things only, through a small backend: switch
// assert capture on for a descriptor, and the last assert event. On Linux
// the backend speaks linux/pps.h: a descriptor that is itself a PPS source
// (/dev/ppsN) is used as it is; a serial line that is not gets the kernel's
// PPS line discipline, and the /dev/ppsN whose sysfs entry names that line
// is opened for the events. The kernel's own parameters are left as the
// source set them, and the kernel PPS binding is never available.
#ifndef NTP_TIMEPPS_H
#define NTP_TIMEPPS_H

#include <dirent.h>
#include <fcntl.h>
#include <linux/pps.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ntp_fp.h"

#ifndef N_PPS
#define N_PPS 18
#endif

// ---- RFC 2783 types ----

typedef unsigned long pps_handle_t;  // the address of a pps_unit_t; 0: none
typedef unsigned long pps_seq_t;

struct ntp_fp_t {
    unsigned int integral;    // seconds since 1900
    unsigned int fractional;  // binary fraction of a second
};

union pps_timeu_t {
    struct timespec tspec;
    ntp_fp_t ntpfp;
    unsigned long longpad[3];
};

struct pps_info_t {
    pps_seq_t assert_sequence;
    pps_seq_t clear_sequence;
    pps_timeu_t assert_tu;
    pps_timeu_t clear_tu;
    int current_mode;
};

struct pps_params_t {
    int api_version;  // must be 1
    int mode;
    pps_timeu_t assert_off_tu;
    pps_timeu_t clear_off_tu;
};

#define assert_timestamp assert_tu.tspec
#define clear_timestamp clear_tu.tspec
#define assert_offset assert_off_tu.tspec
#define clear_offset clear_off_tu.tspec

// The mode bits come from linux/pps.h (the RFC's values); the interface's
// own constants:
#define TEMPUS_PPS_API_VERS 1
#define TEMPUS_PPS_CAPS (PPS_CAPTUREASSERT | PPS_OFFSETASSERT | PPS_TSFMT_TSPEC | PPS_TSFMT_NTPFP)
#define TEMPUS_PPS_RO (PPS_CANWAIT | PPS_CANPOLL)

// ---- the kernel side ----

// What the interface asks of the platform. Each returns 0, or -1 with errno.
struct pps_backend {
    // Switches assert capture on for the line on descriptor filedes; the
    // descriptor events are read from, and whether it was opened here.
    int (*capture_on)(int filedes, int *eventfd, bool *owned);
    // The last assert event: serial number and time stamp, never waiting.
    int (*last_event)(int eventfd, unsigned long *seq, struct timespec *ts);
};

struct pps_unit_t {
    int filedes;          // the descriptor the handle was made on
    pps_params_t params;  // modes and offsets, kept here
    int eventfd;          // where events are read
    bool owned;           // eventfd was opened for this handle
};

namespace pps_linux {

// A kernel PPS source answers PPS_GETCAP.
inline bool is_source(int fd, int *caps) { return ioctl(fd, PPS_GETCAP, caps) == 0; }

// The /dev/ppsN whose sysfs entry (/sys/class/pps/ppsN/path) names the
// terminal "/dev/<tty>"; its descriptor or -1 (errno ENOENT when none does).
inline int source_of_tty(const char *tty)
{
    DIR *d = opendir("/sys/class/pps");
    if (d == nullptr) {
        errno = ENOENT;
        return -1;
    }
    int found = -1;
    while (struct dirent *e = readdir(d)) {
        if (std::strncmp(e->d_name, "pps", 3) != 0 || std::strlen(e->d_name) > 16)
            continue;
        char path[96];
        std::snprintf(path, sizeof(path), "/sys/class/pps/%s/path", e->d_name);
        FILE *f = std::fopen(path, "r");
        if (f == nullptr)
            continue;
        char line[128] = {};
        const bool got = std::fgets(line, sizeof(line), f) != nullptr;
        std::fclose(f);
        if (!got)
            continue;
        line[std::strcspn(line, "\n")] = '\0';
        if (std::strcmp(line, tty) == 0) {
            char dev[64];
            std::snprintf(dev, sizeof(dev), "/dev/%s", e->d_name);
            found = open(dev, O_RDWR | O_NOCTTY);
            break;
        }
    }
    const int saved = errno;
    closedir(d);
    if (found < 0)
        errno = saved != 0 ? saved : ENOENT;
    return found;
}

inline int capture_on(int filedes, int *eventfd, bool *owned)
{
    int caps = 0;
    if (is_source(filedes, &caps)) {
        if (!(caps & PPS_CAPTUREASSERT)) {
            errno = EOPNOTSUPP;
            return -1;
        }
        *eventfd = filedes;
        *owned = false;
        return 0;
    }
    const int not_source = errno;
    if (!isatty(filedes)) {
        errno = not_source;
        return -1;
    }
    // A serial line: the kernel's PPS line discipline makes its DCD edges
    // a PPS source of its own.
    int ldisc = N_PPS;
    if (ioctl(filedes, TIOCSETD, &ldisc) < 0)
        return -1;
    char tty[128];
    if (ttyname_r(filedes, tty, sizeof(tty)) != 0)
        return -1;
    const int fd = source_of_tty(tty);
    if (fd < 0)
        return -1;
    if (!is_source(fd, &caps) || !(caps & PPS_CAPTUREASSERT)) {
        close(fd);
        errno = EOPNOTSUPP;
        return -1;
    }
    *eventfd = fd;
    *owned = true;
    return 0;
}

inline int last_event(int eventfd, unsigned long *seq, struct timespec *ts)
{
    struct pps_fdata fd {};
    fd.timeout.sec = 0;  // never wait
    fd.timeout.nsec = 0;
    fd.timeout.flags = 0;
    if (ioctl(eventfd, PPS_FETCH, &fd) < 0)
        return -1;
    *seq = fd.info.assert_sequence;
    ts->tv_sec = static_cast<time_t>(fd.info.assert_tu.sec);
    ts->tv_nsec = fd.info.assert_tu.nsec;
    return 0;
}

}  // namespace pps_linux

inline const pps_backend pps_linux_backend = {pps_linux::capture_on, pps_linux::last_event};

// The backend in use; the unit tests put a fake of their own here.
inline const pps_backend *pps_backend_in_use = &pps_linux_backend;

// ---- the interface ----

namespace pps_detail {

inline pps_unit_t *unit_of(pps_handle_t handle) { return reinterpret_cast<pps_unit_t *>(handle); }

inline int fail(int err)
{
    errno = err;
    return -1;
}

inline void normalize(struct timespec *ts)
{
    while (ts->tv_nsec >= 1000000000L) {
        ts->tv_nsec -= 1000000000L;
        ts->tv_sec++;
    }
    while (ts->tv_nsec < 0) {
        ts->tv_nsec += 1000000000L;
        ts->tv_sec--;
    }
}

// Seconds and nanoseconds as 32.32 fixed point since 1900.
inline uint64_t to_ntpfp(const struct timespec &ts)
{
    const uint64_t secs =
        static_cast<uint64_t>(static_cast<int64_t>(ts.tv_sec) + static_cast<int64_t>(JAN_1970));
    const uint64_t frac = (static_cast<uint64_t>(ts.tv_nsec) << 32) / 1000000000ULL;
    return (secs << 32) + frac;  // a fraction reaching 2^32 carries
}

// An offset (possibly negative) as 32.32 fixed point, two's complement.
inline uint64_t offset_ntpfp(const struct timespec &off)
{
    const int64_t ns = static_cast<int64_t>(off.tv_sec) * 1000000000LL + off.tv_nsec;
    const __int128 fp = (static_cast<__int128>(ns) << 32) / 1000000000LL;
    return static_cast<uint64_t>(static_cast<int64_t>(fp));
}

}  // namespace pps_detail

inline int time_pps_create(int filedes, pps_handle_t *handle)
{
    if (handle == nullptr)
        return pps_detail::fail(EFAULT);
    int eventfd = -1;
    bool owned = false;
    if (pps_backend_in_use->capture_on(filedes, &eventfd, &owned) < 0) {
        const int err = errno;
        std::fprintf(stderr, "refclock_ioctl: TIOCSPPS failed: %s\n", std::strerror(err));
        return pps_detail::fail(err);
    }
    auto *unit = static_cast<pps_unit_t *>(std::calloc(1, sizeof(pps_unit_t)));
    if (unit == nullptr) {
        if (owned)
            close(eventfd);
        return pps_detail::fail(ENOMEM);
    }
    unit->filedes = filedes;
    unit->eventfd = eventfd;
    unit->owned = owned;
    unit->params.api_version = TEMPUS_PPS_API_VERS;
    unit->params.mode = PPS_CAPTUREASSERT | PPS_TSFMT_TSPEC;
    *handle = reinterpret_cast<pps_handle_t>(unit);
    return 0;
}

// Releases the handle; capture on the line stays on.
inline int time_pps_destroy(pps_handle_t handle)
{
    if (handle == 0)
        return pps_detail::fail(EBADF);
    pps_unit_t *unit = pps_detail::unit_of(handle);
    if (unit->owned && unit->eventfd >= 0)
        close(unit->eventfd);
    std::free(unit);
    return 0;
}

inline int time_pps_setparams(pps_handle_t handle, const pps_params_t *params)
{
    if (handle == 0)
        return pps_detail::fail(EBADF);
    if (params == nullptr)
        return pps_detail::fail(EFAULT);
    if (params->api_version != TEMPUS_PPS_API_VERS)
        return pps_detail::fail(EINVAL);
    pps_unit_t *unit = pps_detail::unit_of(handle);
    int m = params->mode;
    const int both = PPS_TSFMT_TSPEC | PPS_TSFMT_NTPFP;
    if ((m & both) == both) {
        const struct timespec &off = unit->params.assert_off_tu.tspec;
        if (off.tv_sec != 0 || off.tv_nsec != 0)
            return pps_detail::fail(EINVAL);
        m &= ~PPS_TSFMT_NTPFP;
    }
    m &= ~TEMPUS_PPS_RO;
    if (m & ~TEMPUS_PPS_CAPS)
        return pps_detail::fail(EOPNOTSUPP);
    const int before = unit->params.mode;
    unit->params = *params;
    unit->params.api_version = TEMPUS_PPS_API_VERS;
    unit->params.mode = before | m;  // bits accumulate
    return 0;
}

inline int time_pps_getparams(pps_handle_t handle, pps_params_t *params)
{
    if (handle == 0)
        return pps_detail::fail(EBADF);
    if (params == nullptr)
        return pps_detail::fail(EFAULT);
    *params = pps_detail::unit_of(handle)->params;
    return 0;
}

inline int time_pps_getcap(pps_handle_t handle, int *mode)
{
    if (handle == 0)
        return pps_detail::fail(EBADF);
    if (mode == nullptr)
        return pps_detail::fail(EFAULT);
    *mode = TEMPUS_PPS_CAPS;
    return 0;
}

// The timeout is ignored: a fetch never waits.
inline int time_pps_fetch(pps_handle_t handle, int tsformat, pps_info_t *info,
                          const struct timespec *timeout)
{
    (void)timeout;
    if (handle == 0)
        return pps_detail::fail(EBADF);
    if (info == nullptr)
        return pps_detail::fail(EFAULT);
    const pps_unit_t *unit = pps_detail::unit_of(handle);
    pps_info_t out{};
    if (unit->params.mode == 0) {
        *info = out;
        return 0;
    }
    unsigned long seq = 0;
    struct timespec ts {};
    if (pps_backend_in_use->last_event(unit->eventfd, &seq, &ts) < 0) {
        std::fprintf(stderr, "time_pps_fetch: %s\n", std::strerror(errno));
        return pps_detail::fail(EOPNOTSUPP);
    }
    out.assert_sequence = seq;
    const bool offset = (unit->params.mode & PPS_OFFSETASSERT) != 0;
    const struct timespec &off = unit->params.assert_off_tu.tspec;
    if (tsformat == PPS_TSFMT_TSPEC) {
        if (offset) {
            ts.tv_sec += off.tv_sec;
            ts.tv_nsec += off.tv_nsec;
        }
        pps_detail::normalize(&ts);
        out.assert_tu.tspec = ts;
    } else if (tsformat == PPS_TSFMT_NTPFP) {
        pps_detail::normalize(&ts);
        uint64_t fp = pps_detail::to_ntpfp(ts);
        if (offset)
            fp += pps_detail::offset_ntpfp(off);
        out.assert_tu.ntpfp.integral = static_cast<unsigned int>(fp >> 32);
        out.assert_tu.ntpfp.fractional = static_cast<unsigned int>(fp & 0xffffffffu);
    } else {
        return pps_detail::fail(EINVAL);
    }
    out.current_mode = unit->params.mode;
    *info = out;
    return 0;
}

// Never available: EPERM for a user other than the super-user, else
// EOPNOTSUPP.
inline int time_pps_kcbind(pps_handle_t handle, int kernel_consumer, int edge, int tsformat)
{
    (void)kernel_consumer;
    (void)edge;
    (void)tsformat;
    if (handle == 0)
        return pps_detail::fail(EBADF);
    return pps_detail::fail(geteuid() != 0 ? EPERM : EOPNOTSUPP);
}

// ---- the framework's helpers ----

struct peer;

// The PPS state a driver keeps in its unit record.
struct refclock_atom {
    pps_handle_t handle;
    pps_params_t pps_params;
    struct timespec ts;  // the last pulse stamp taken
};

// Makes sure ap has a handle on fddev; 1, or 0 when none can be made.
int refclock_ppsapi(int fddev, struct refclock_atom *ap);
// Sets the edge (fudge flag2: clear) and the kernel binding (flag3) from
// the fudge flags mode; 1 or 0.
int refclock_params(int mode, struct refclock_atom *ap);
// The newest pulse as a sample of the clock's ring; 1 when one was taken.
int refclock_pps(struct peer *peer, struct refclock_atom *ap, int mode);

#endif
