// The registered driver targets. The shared-memory clock has no device
// readings: its input is the segment another process writes, so the fuzz
// input is written over the segment, then the clock looks and is polled.
// The NMEA clock opens /dev/gps5: in a mount namespace of the fuzz run's
// own, /dev is a small tmpfs where that name leads to a pty opened before.
#include "fuzz_refclock_targets.h"

#include <pty.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "ntp.h"
#include "ntp_refclock.h"
#include "ntp_stdlib.h"
#include "ntp_systime.h"
#include "recvbuff.h"
#include "refclock_nmea.h"

namespace {

constexpr key_t kShmKey = 0x4E545030;
constexpr size_t kShmSize = 96;

void shm_feed(struct peer *peer, const uint8_t *data, size_t size)
{
    const int id = shmget(kShmKey + peer->refclkunit, kShmSize, 0);
    if (id < 0)
        return;
    void *seg = shmat(id, nullptr, 0);
    if (seg == reinterpret_cast<void *>(-1))
        return;
    std::memcpy(seg, data, size < kShmSize ? size : kShmSize);
    shmdt(seg);
    refclock_timer(peer);
    refclock_transmit(peer);
}

void nmea_prepare(int unit)
{
    static bool done = false;
    if (done)
        return;
    done = true;
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        return;
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "size=64k,mode=755") != 0)
        return;
    char target[64], name[32];
    std::snprintf(target, sizeof target, "/proc/self/fd/%d", slave);
    std::snprintf(name, sizeof name, "/dev/gps%d", unit);
    (void)symlink(target, name);
    // master and slave stay open for the run: the line never hangs up.
}

// The first octet chooses the source (bit 0: a TCP stream, whose reads are
// not lines) and fudge flag4 (bit 1); the rest goes in as device readings
// of up to 200 octets, cut after each 0x0a. An octet with its top bit
// set at the start of a reading polls the clock after it.
void nmea_feed(struct peer *peer, const uint8_t *data, size_t size)
{
    struct refclockproc *pp = peer->procptr;
    if (size == 0 || pp == nullptr || pp->unitptr == nullptr || pp->io.clock_recv == nullptr)
        return;
    auto *up = static_cast<nmea::nmeaunit *>(pp->unitptr);
    up->stream = (data[0] & 1) != 0;
    if (data[0] & 2)
        pp->sloppyclockflag |= CLK_FLAG4;
    size_t at = 1;
    while (at < size) {
        size_t n = 0;
        while (at + n < size && n < 200 && data[at + n] != 0x0a)
            n++;
        if (at + n < size && n < 200)
            n++;
        recvbuf rb{};
        std::memcpy(rb.recv_space.X_recv_octets, data + at, n);
        rb.recv_length = static_cast<int>(n);
        rb.recv_peer = peer;
        rb.fd = pp->io.fd;
        get_systime(&rb.recv_time);
        rb.receiver = pp->io.clock_recv;
        pp->io.clock_recv(&rb);
        if (n > 0 && (data[at] & 0x80))
            refclock_transmit(peer);
        at += n;
    }
    refclock_transmit(peer);
}

}  // namespace

const fuzz_refclock_target fuzz_refclock_targets[] = {
    {"shm", 28, 2, 0, fuzz_feed::custom, shm_feed, nullptr},
    {"nmea", 20, 5, 0, fuzz_feed::custom, nmea_feed, nmea_prepare},
    // Delay lines, the tally line, RMC and GGA only, trusted dates.
    {"nmea_modes", 20, 5, 0x2010083, fuzz_feed::custom, nmea_feed, nmea_prepare},
};
const size_t fuzz_refclock_ntargets = sizeof(fuzz_refclock_targets) / sizeof(fuzz_refclock_targets[0]);
