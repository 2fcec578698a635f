// The control library the Python test support (simclock.py) loads: it
// creates clock state files and reads and steers the simulation in them
// with the very model the shim runs, at true time = the host's real clock.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "simclock_model.h"

namespace sm = simclock_model;

namespace {

int64_t real_now()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * sm::kNsPerSec + ts.tv_nsec;
}

sm::Region *map_file(int fd)
{
    void *p = mmap(nullptr, sizeof(sm::Region), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : static_cast<sm::Region *>(p);
}

}  // namespace

#define CTL extern "C" __attribute__((visibility("default")))

// Creates (or replaces) a clock state file: phase error offset_s, frequency
// error freq_ppm, a fresh kernel discipline. 0 or -errno.
CTL int simclock_ctl_create(const char *path, double offset_s, double freq_ppm, int mode)
{
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0)
        return -errno;
    if (ftruncate(fd, sizeof(sm::Region)) != 0) {
        int e = errno;
        close(fd);
        return -e;
    }
    sm::Region *r = map_file(fd);
    close(fd);
    if (!r)
        return -ENOMEM;
    sm::region_init(r, real_now(), offset_s, freq_ppm);
    munmap(r, sizeof(sm::Region));
    return 0;
}

// Maps a clock state file; null when it is missing or not a valid state.
CTL void *simclock_ctl_open(const char *path)
{
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    sm::Region *r = nullptr;
    if (fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(sizeof(sm::Region)))
        r = map_file(fd);
    close(fd);
    if (r && !sm::region_valid(r, static_cast<uint64_t>(st.st_size))) {
        munmap(r, sizeof(sm::Region));
        r = nullptr;
    }
    return r;
}

// Unmaps a state opened with simclock_ctl_open.
CTL void simclock_ctl_close(void *h)
{
    if (h)
        munmap(h, sizeof(sm::Region));
}

// True and simulated time now, in ns since 1970.
CTL void simclock_ctl_read(void *h, int64_t *true_ns, int64_t *sim_ns)
{
    auto *r = static_cast<sm::Region *>(h);
    int64_t t = real_now();
    sm::ModelState m;
    sm::snapshot(r, t, &m);
    *true_ns = t;
    *sim_ns = m.sim_ns;
}

// The model advanced to now (oscillator, parameters and kernel state).
CTL void simclock_ctl_state(void *h, sm::ModelState *out)
{
    sm::snapshot(static_cast<sm::Region *>(h), real_now(), out);
}

// What ntp_adjtime with no mode bits would answer now; the clock state.
CTL int simclock_ctl_query(void *h, timex *tx)
{
    return sm::do_ntp_gettime(static_cast<sm::Region *>(h), real_now(), tx);
}

// Changes a parameter of the simulation: 0 offset (s), 1 frequency error
// (ppm), 2 wander (ppm, seed), 3 quantum (ns), 4 faults (mask).
CTL int simclock_ctl_set(void *h, int param, double value, uint64_t extra)
{
    if (param < 0 || param > 4)
        return -EINVAL;
    sm::set_param(static_cast<sm::Region *>(h), real_now(), static_cast<sm::Param>(param), value,
                  extra);
    return 0;
}

// Copies up to max of the last logged calls, oldest first; *total gets the
// number recorded so far.
CTL uint64_t simclock_ctl_log(void *h, sm::LogEntry *out, uint64_t max, uint64_t *total)
{
    return sm::log_copy(static_cast<sm::Region *>(h), out, max, total);
}

// Copies up to max registered clients; returns the number registered.
CTL uint32_t simclock_ctl_clients(void *h, sm::ClientSlot *out, uint32_t max)
{
    auto *r = static_cast<sm::Region *>(h);
    uint32_t n = __atomic_load_n(&r->nclients, __ATOMIC_ACQUIRE);
    uint32_t kept = n < static_cast<uint32_t>(sm::kClientSlots) ? n : sm::kClientSlots;
    for (uint32_t i = 0; i < kept && i < max; ++i) {
        out[i].pid = __atomic_load_n(&r->clients[i].pid, __ATOMIC_ACQUIRE);
        out[i].flags = r->clients[i].flags;
        std::memcpy(out[i].comm, r->clients[i].comm, sizeof out[i].comm);
    }
    return n;
}

// The sizes of the shared records, so that the caller can check its layout.
CTL void simclock_ctl_sizes(uint64_t *region, uint64_t *entry, uint64_t *state, uint64_t *client)
{
    *region = sizeof(sm::Region);
    *entry = sizeof(sm::LogEntry);
    *state = sizeof(sm::ModelState);
    *client = sizeof(sm::ClientSlot);
}
