// The registered driver targets. The shared-memory clock has no device
// readings: its input is the segment another process writes, so the fuzz
// input is written over the segment, then the clock looks and is polled.
// The serial drivers open their device under /dev: the run gets a mount
// namespace with a private /dev, where each device name leads to a pty
// whose master end the run holds and drains.
#include "fuzz_refclock_targets.h"

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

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

bool private_dev()
{
    static const bool ok = [] {
        if (unshare(CLONE_NEWNS) != 0)
            return false;
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return false;
        if (mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0)
            return false;
        mkdir("/dev/pts", 0755);
        if (mount("devpts", "/dev/pts", "devpts", 0, "newinstance,ptmxmode=0666") != 0)
            return false;
        return symlink("pts/ptmx", "/dev/ptmx") == 0;
    }();
    return ok;
}

// /dev/<name> leads to a pty whose master is kept (and emptied of what
// the driver wrote before).
void serial_device(const char *name)
{
    static std::map<std::string, int> masters;
    if (!private_dev())
        return;
    auto it = masters.find(name);
    if (it == masters.end()) {
        const int m = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0)
            return;
        const std::string link = std::string("/dev/") + name;
        if (symlink(ptsname(m), link.c_str()) != 0)
            return;
        it = masters.emplace(name, m).first;
    }
    char trash[4096];
    while (read(it->second, trash, sizeof(trash)) > 0) {
    }
}

void true_device(int unit) { serial_device(("true" + std::to_string(unit)).c_str()); }
void arbiter_device(int unit) { serial_device(("gps" + std::to_string(unit)).c_str()); }
void zyfer_device(int unit) { serial_device(("zyfer" + std::to_string(unit)).c_str()); }
void dumb_device(int unit) { serial_device(("dumbclock" + std::to_string(unit)).c_str()); }
void chronolog_device(int unit) { serial_device(("chronolog" + std::to_string(unit)).c_str()); }
void hpgps_device(int unit) { serial_device(("hpgps" + std::to_string(unit)).c_str()); }
void leitch_device(int unit)
{
    serial_device(("leitch" + std::to_string(unit)).c_str());
    // The driver keeps its unit marked in use after a shutdown; its
    // initialiser clears the mark for the next input.
    refclock_conf[13]->clock_init();
}

}  // namespace

const fuzz_refclock_target fuzz_refclock_targets[] = {
    {"shm", 28, 2, 0, fuzz_feed::custom, shm_feed, nullptr},
    {"true", 5, 0, 0, fuzz_feed::readings, nullptr, true_device},
    {"arbiter_b", 11, 0, 0, fuzz_feed::readings, nullptr, arbiter_device},
    {"arbiter_o", 11, 1, 1, fuzz_feed::readings, nullptr, arbiter_device},
    {"zyfer", 42, 0, 0, fuzz_feed::readings, nullptr, zyfer_device},
    {"dumbclock", 33, 0, 0, fuzz_feed::readings, nullptr, dumb_device},
    {"chronolog", 32, 0, 0, fuzz_feed::readings, nullptr, chronolog_device},
    {"leitch", 13, 0, 0, fuzz_feed::readings, nullptr, leitch_device},
    {"hpgps", 26, 0, 0, fuzz_feed::readings, nullptr, hpgps_device},
};
const size_t fuzz_refclock_ntargets = sizeof(fuzz_refclock_targets) / sizeof(fuzz_refclock_targets[0]);
