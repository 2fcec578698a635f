// Clock type 28: samples another process writes into a System V shared
// memory segment, one segment per unit. The segment is outside input: its
// size is checked before it is used and every sample is checked before it
// becomes an offset.
#include <errno.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <syslog.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ntp.h"
#include "ntp_calendar.h"
#include "ntp_fp.h"
#include "ntp_io.h"
#include "ntp_malloc.h"
#include "ntp_refclock.h"
#include "ntp_refclock_driver.h"
#include "ntp_status.h"
#include "ntp_stdlib.h"
#include "ntp_syslog.h"
#include "ntp_syslog_limit.h"
#include "ntp_util.h"

namespace {

// The segment as writers lay it out (native order and alignment).
struct shmTime {
    int mode;  // 0: valid is set last; 1: count is bumped around the write
    volatile int count;
    time_t clockTimeStampSec;
    int clockTimeStampUSec;
    time_t receiveTimeStampSec;
    int receiveTimeStampUSec;
    int leap;
    int precision;
    int nsamples;
    volatile int valid;
    unsigned clockTimeStampNSec;
    unsigned receiveTimeStampNSec;
    int dummy[8];
};

// Writers of other programs rely on this exact layout.
static_assert(sizeof(time_t) == 8, "the segment layout assumes a 64-bit time_t");
static_assert(offsetof(shmTime, count) == 4);
static_assert(offsetof(shmTime, clockTimeStampSec) == 8);
static_assert(offsetof(shmTime, clockTimeStampUSec) == 16);
static_assert(offsetof(shmTime, receiveTimeStampSec) == 24);
static_assert(offsetof(shmTime, receiveTimeStampUSec) == 32);
static_assert(offsetof(shmTime, leap) == 36);
static_assert(offsetof(shmTime, precision) == 40);
static_assert(offsetof(shmTime, nsamples) == 44);
static_assert(offsetof(shmTime, valid) == 48);
static_assert(offsetof(shmTime, clockTimeStampNSec) == 52);
static_assert(offsetof(shmTime, receiveTimeStampNSec) == 56);
static_assert(offsetof(shmTime, dummy) == 60);
static_assert(sizeof(shmTime) == 96, "the segment is 96 bytes");

constexpr key_t kKeyBase = 0x4E545030;  // "NTP0"
constexpr const char kRefid[] = "SHM";
constexpr const char kDescription[] = "SHM/Shared memory interface";
constexpr int kMinPrecision = -30;  // about a nanosecond
constexpr int kMaxPrecision = 0;

struct shmunit {
    shmTime *shm;
    int ticks;     // seconds looked
    int good;      // samples taken
    int notready;  // seconds without a valid sample
    int bad;       // samples refused
    int clash;     // samples torn by a concurrent write
};

// A consistent copy of one sample.
struct shm_sample {
    time_t clock_sec, rec_sec;
    long clock_nsec, rec_nsec;
    int clock_usec, rec_usec;
    int leap, precision;
};

// Creates or finds the unit's segment and attaches it; none on failure.
// An existing segment of another size (a writer with another layout) is
// refused: reading past its end or a shorter view would corrupt samples.
shmTime *getShmTime(int unit)
{
    const key_t key = kKeyBase + unit;
    const int perms = unit < 2 ? 0600 : 0666;
    int shmid = shmget(key, 0, 0);
    if (shmid >= 0) {
        struct shmid_ds ds {};
        if (shmctl(shmid, IPC_STAT, &ds) == 0 && ds.shm_segsz != sizeof(shmTime)) {
            msyslog(LOG_ERR, "SHM: segment of unit %d (key 0x%08x) has %lu bytes, not %lu: refused",
                    unit, static_cast<unsigned>(key), static_cast<unsigned long>(ds.shm_segsz),
                    static_cast<unsigned long>(sizeof(shmTime)));
            return nullptr;
        }
    } else {
        shmid = shmget(key, sizeof(shmTime), IPC_CREAT | perms);
    }
    if (shmid < 0) {
        msyslog(LOG_ERR, "SHM shmget (unit %d): %m", unit);
        return nullptr;
    }
    void *p = shmat(shmid, nullptr, 0);
    if (p == reinterpret_cast<void *>(-1)) {
        msyslog(LOG_ERR, "SHM shmat (unit %d): %m", unit);
        return nullptr;
    }
    return static_cast<shmTime *>(p);
}

shmunit *unit_of(struct peer *peer) { return static_cast<shmunit *>(peer->procptr->unitptr); }

// Reads the fields of a sample; the writer may be changing them meanwhile.
shm_sample read_fields(const volatile shmTime *shm)
{
    shm_sample s{};
    s.rec_sec = shm->receiveTimeStampSec;
    s.rec_usec = shm->receiveTimeStampUSec;
    const unsigned rec_ns = shm->receiveTimeStampNSec;
    s.clock_sec = shm->clockTimeStampSec;
    s.clock_usec = shm->clockTimeStampUSec;
    const unsigned clock_ns = shm->clockTimeStampNSec;
    s.leap = shm->leap;
    s.precision = shm->precision;
    // Use the nanosecond fields only when both refine their microseconds:
    // a writer that fills only the microseconds leaves them 0.
    const unsigned clock_us_ns = static_cast<unsigned>(s.clock_usec) * 1000u;
    const unsigned rec_us_ns = static_cast<unsigned>(s.rec_usec) * 1000u;
    if (clock_ns - clock_us_ns < 1000u && rec_ns - rec_us_ns < 1000u) {
        s.clock_nsec = static_cast<long>(clock_ns);
        s.rec_nsec = static_cast<long>(rec_ns);
    } else {
        s.clock_nsec = static_cast<long>(s.clock_usec) * 1000;
        s.rec_nsec = static_cast<long>(s.rec_usec) * 1000;
    }
    return s;
}

bool sample_in_range(const shm_sample &s)
{
    return s.clock_usec >= 0 && s.clock_usec < 1000000 && s.rec_usec >= 0 && s.rec_usec < 1000000 &&
           s.clock_nsec >= 0 && s.clock_nsec < 1000000000L && s.rec_nsec >= 0 &&
           s.rec_nsec < 1000000000L && s.leap >= 0 && s.leap <= 3;
}

l_fp unix_to_lfp(time_t sec, long nsec)
{
    l_fp r{};
    r.l_ui = static_cast<u_int32>(static_cast<u_int64>(sec) + JAN_1970);
    r.l_uf = static_cast<u_int32>((static_cast<u_int64>(nsec) << 32) / 1000000000u);
    return r;
}

void shm_clockstats(int, struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    shmunit *up = unit_of(peer);
    if (!(pp->sloppyclockflag & CLK_FLAG4))
        return;
    char text[80];
    std::snprintf(text, sizeof(text), "%3d %3d %3d %3d %3d", up->ticks, up->good, up->notready,
                  up->bad, up->clash);
    record_clock_stats(&peer->srcadr, text);
    up->ticks = up->good = up->notready = up->bad = up->clash = 0;
}

// Refuses the sample: event 6, counted as bad.
int refuse_sample(struct peer *peer, shmunit *up)
{
    refclock_report(peer, CEVNT_BADTIME);
    up->bad++;
    return 0;
}

int shm_peek(int unit, struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    shmunit *up = unit_of(peer);
    up->ticks++;
    if (up->shm == nullptr) {
        up->shm = getShmTime(unit);
        if (up->shm == nullptr) {
            refclock_report(peer, CEVNT_FAULT);
            return 0;
        }
    }
    volatile shmTime *shm = up->shm;
    if (!shm->valid) {
        refclock_report(peer, CEVNT_TIMEOUT);
        up->notready++;
        return 0;
    }
    shm_sample s{};
    bool torn = false;
    const int mode = shm->mode;
    switch (mode) {
    case 0:
        std::atomic_thread_fence(std::memory_order_acquire);
        s = read_fields(shm);
        break;
    case 1: {
        const int cnt = shm->count;
        std::atomic_thread_fence(std::memory_order_acquire);
        s = read_fields(shm);
        std::atomic_thread_fence(std::memory_order_acquire);
        torn = shm->count != cnt;
        break;
    }
    default: {
        static msyslog_limit site = MSYSLOG_LIMIT("shm_bad_mode");
        msyslog_limited(&site, LOG_ERR, "SHM: bad mode found in shared memory: %d", mode);
        return 0;
    }
    }

    // The text and the decoded fields come from gmtime; a time it cannot
    // convert or values out of range are refused below.
    struct tm tmbuf {};
    const bool converted = gmtime_r(&s.clock_sec, &tmbuf) != nullptr;
    pp->lencode = 0;
    if (converted) {
        char stamp[64];
        const size_t c = std::strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H:%M:%S", &tmbuf);
        if (c > 0 && c <= 19) {
            const int n = std::snprintf(pp->a_lastcode, sizeof(pp->a_lastcode), "%s.%09ldZ", stamp,
                                        sample_in_range(s) ? s.clock_nsec : 0L);
            pp->lencode = (n > 0 && n < static_cast<int>(sizeof(pp->a_lastcode))) ? n : 0;
        }
    }
    shm->valid = 0;

    if (torn) {
        refclock_report(peer, CEVNT_FAULT);
        static msyslog_limit site = MSYSLOG_LIMIT("shm_clash");
        msyslog_limited(&site, LOG_NOTICE, "SHM: access clash in shared memory");
        up->clash++;
        return 0;
    }
    if (!converted || !sample_in_range(s))
        return refuse_sample(peer, up);

    pp->lastrec = unix_to_lfp(s.rec_sec, s.rec_nsec);
    pp->polls++;
    pp->day = tmbuf.tm_yday + 1;
    pp->hour = tmbuf.tm_hour;
    pp->minute = tmbuf.tm_min;
    pp->second = tmbuf.tm_sec;
    pp->nsec = s.clock_nsec;
    int precision = s.precision;
    if (precision < kMinPrecision)
        precision = kMinPrecision;
    if (precision > kMaxPrecision)
        precision = kMaxPrecision;
    peer->precision = static_cast<s_char>(precision);
    pp->leap = static_cast<u_char>(s.leap);
    if (!refclock_process(pp))
        return refuse_sample(peer, up);
    up->good++;
    return 1;
}

int shm_start(int unit, struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    pp->io.clock_recv = nullptr;
    pp->io.srcclock = peer;
    pp->io.datalen = 0;
    pp->io.fd = -1;
    refclock_unit<shmunit> held = refclock_unit_new<shmunit>();
    std::memcpy(&pp->refid, kRefid, 4);
    held->shm = getShmTime(unit);
    if (held->shm == nullptr)
        return 0;
    shmunit *up = refclock_unit_give(pp, std::move(held));
    up->shm->precision = -1;
    peer->precision = -1;
    up->shm->valid = 0;
    up->shm->nsamples = 3;
    pp->clockdesc = kDescription;
    return 1;
}

void shm_shutdown(int, struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    refclock_unit<shmunit> up = pp ? refclock_unit_take<shmunit>(pp) : nullptr;
    if (up != nullptr && up->shm != nullptr)
        (void)shmdt(up->shm);
}

void shm_timer(int unit, struct peer *peer) { (void)shm_peek(unit, peer); }

void shm_poll(int unit, struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    if (pp->coderecv == pp->codeproc) {
        refclock_report(peer, CEVNT_TIMEOUT);
    } else {
        pp->lastref = pp->lastrec;
        refclock_receive(peer);
    }
    shm_clockstats(unit, peer);
}

}  // namespace

extern const struct refclock refclock_shm;
const struct refclock refclock_shm = {
    shm_start, shm_shutdown, shm_poll, nullptr, nullptr, nullptr, shm_timer,
};
