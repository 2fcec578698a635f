// The registered driver targets. The shared-memory clock has no device
// readings: its input is the segment another process writes, so the fuzz
// input is written over the segment, then the clock looks and is polled.
#include "fuzz_refclock_targets.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstring>

#include <unistd.h>

#include <string>

#include "../support/refclock_devfs.h"
#include "ntp.h"
#include "ntp_refclock.h"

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

// The serial clocks read a pty of a /dev of the run's own, made once per
// device name; what the drivers write to it is thrown away.
void pty_device(const char *name)
{
    static std::string made[4];
    static int masters[4] = {-1, -1, -1, -1};
    for (int i = 0; i < 4; i++) {
        if (made[i] == name) {
            devfs::drain(masters[i]);
            return;
        }
        if (made[i].empty()) {
            if (!devfs::ready())
                return;
            masters[i] = devfs::pty_as(name);
            made[i] = name;
            return;
        }
    }
}

void wwvb_device(int) { pty_device("wwvb0"); }
void wwv_device(int) { pty_device("wwv0"); }

}  // namespace

const fuzz_refclock_target fuzz_refclock_targets[] = {
    {"shm", 28, 2, 0, fuzz_feed::custom, shm_feed, nullptr},
    {"spectracom", 4, 0, 0, fuzz_feed::readings, nullptr, wwvb_device},
    {"ultralink", 34, 0, 0, fuzz_feed::readings, nullptr, wwvb_device},
    {"psti", 3, 0, 0, fuzz_feed::readings, nullptr, wwv_device},
};
const size_t fuzz_refclock_ntargets = sizeof(fuzz_refclock_targets) / sizeof(fuzz_refclock_targets[0]);
