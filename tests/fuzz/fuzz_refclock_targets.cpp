// The registered driver targets. The shared-memory clock has no device
// readings: its input is the segment another process writes, so the fuzz
// input is written over the segment, then the clock looks and is polled.
#include "fuzz_refclock_targets.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstring>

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

}  // namespace

const fuzz_refclock_target fuzz_refclock_targets[] = {
    {"shm", 28, 2, 0, fuzz_feed::custom, shm_feed, nullptr},
};
const size_t fuzz_refclock_ntargets = sizeof(fuzz_refclock_targets) / sizeof(fuzz_refclock_targets[0]);
