// The registered driver targets. The shared-memory clock has no device
// readings: its input is the segment another process writes, so the fuzz
// input is written over the segment, then the clock looks and is polled.
// The JJY receivers read a pty named as their device in a /dev of the fuzz
// process's own (a private mount namespace); what the driver writes back is
// drained and dropped. The NeoClock4X cannot start without the modem lines
// that power it (and its start waits seconds for the firmware), so its
// row runs the time-code decoder and the firmware check over the input
// beside a local clock. The Arcron reads a pty as well; its input comes in
// small blocks between runs of its timed action. The other serial drivers
// (TrueTime, Arbiter, Zyfer, dumb clock, Chrono-log, Leitch, HP GPS) read
// ptys of that /dev the same way. The WWV/WWVH audio clock reads a FIFO
// as its audio device there: the input is its audio, repeated over a few
// seconds, then each octet one second's data value for the minute's
// program, the first octet choosing the state it runs in.
#include "fuzz_refclock_targets.h"

#include <sys/ipc.h>
#include <fcntl.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include <string>

#include "../support/refclock_devfs.h"
#include "audio.h"
#include "ntp.h"
#include "ntp_refclock.h"
#include "ntp_stdlib.h"
#include "ntp_systime.h"
#include "recvbuff.h"
#include "refclock_neoclock4x.h"
#include "refclock_nmea.h"
#include "refclock_wwv.h"
#include "tempusd.h"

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

void nmea_device(int) { pty_device("gps5"); }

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

// A pty as /dev/<name><unit>, made once per unit; the driver's writes drained.
void pty_prepare(const char *name, int unit, int *masters)
{
    if (unit < 0 || unit >= 8 || !devfs::ready())
        return;
    if (masters[unit] < 0)
        masters[unit] = devfs::pty_as(name + std::to_string(unit));
    else
        devfs::drain(masters[unit]);
}

void jjy_prepare(int unit)
{
    static int masters[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
    pty_prepare("jjy", unit, masters);
}

void arc_prepare(int unit)
{
    static int masters[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
    pty_prepare("arc", unit, masters);
}

// Arcron: the input in blocks of up to 7 octets (as the line delivers
// them), the timed action run between them, a poll now and then.
void arc_feed(struct peer *peer, const uint8_t *data, size_t size)
{
    struct refclockproc *pp = peer->procptr;
    size_t at = 0;
    while (at < size && peer->procptr != nullptr && pp->io.clock_recv != nullptr) {
        const size_t n = 1 + (data[at] & 0x07);
        const size_t take = at + 1 + n <= size ? n : size - at - 1;
        if (data[at] & 0x80)
            refclock_transmit(peer);
        current_time += (data[at] >> 4) & 0x07;
        refclock_timer(peer);
        recvbuf rb{};
        std::memcpy(rb.recv_space.X_recv_octets, data + at + 1, take);
        rb.recv_length = static_cast<int>(take);
        rb.recv_peer = peer;
        rb.fd = pp->io.fd;
        get_systime(&rb.recv_time);
        rb.receiver = pp->io.clock_recv;
        pp->io.clock_recv(&rb);
        at += 1 + take;
    }
}

void neoclock4x_feed(struct peer *, const uint8_t *data, size_t size)
{
    char text[128];
    const size_t n = size < sizeof(text) - 1 ? size : sizeof(text) - 1;
    std::memcpy(text, data, n);
    text[n] = '\0';
    for (unsigned flags = 0; flags < 16; flags++) {
        neol_code c{};
        neol_decode(text, static_cast<int>(n), flags, &c);
    }
    char tag = 0;
    neol_check_firmware(0, text, &tag);
}

// /dev/<name> leads to a pty whose master is kept (and emptied of what
// the driver wrote before).
void serial_device(const char *name)
{
    static std::map<std::string, int> masters;
    if (!devfs::ready())
        return;
    auto it = masters.find(name);
    if (it == masters.end()) {
        const int m = devfs::pty_as(name);
        if (m < 0)
            return;
        masters.emplace(name, m);
        return;
    }
    devfs::drain(it->second);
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

void wwv_prepare(int unit)
{
    audio_codec_reset();
    if (!devfs::ready())
        return;
    static bool made = false;
    if (!made) {
        mkfifo("/dev/audio", 0600);
        const int fd = open("/dev/audioctl", O_CREAT | O_WRONLY, 0600);
        if (fd >= 0)
            close(fd);
        made = true;
    }
    if (unit == 1)
        serial_device("icom");
}

void wwv_feed(struct peer *peer, const uint8_t *data, size_t size)
{
    if (size == 0)
        return;
    constexpr long kSamples = 3 * 8000;
    size_t at = 0;
    for (long fed = 0; fed < kSamples; fed += 320) {
        recvbuf rb{};
        for (int i = 0; i < 320; i++) {
            rb.recv_space.X_recv_octets[i] = static_cast<char>(data[at]);
            at = (at + 1) % size;
        }
        rb.recv_length = 320;
        rb.recv_peer = peer;
        get_systime(&rb.recv_time);
        peer->procptr->io.clock_recv(&rb);
        if (peer->procptr == nullptr)
            return;
    }
    auto *up = static_cast<wwv::wwvunit *>(peer->procptr->unitptr);
    up->status |= wwv::MSYNC | (data[0] & 0x7e) | ((data[0] & 0x80) ? wwv::LEPSEC : 0);
    up->rsec = data[0] % 61;
    for (int rep = 0; rep < 4; rep++) {
        for (size_t i = 1; i < size; i++) {
            wwv::wwv_rsec(peer, (data[i] - 128) * 80.0);
            if (peer->procptr == nullptr)
                return;
        }
    }
}

}  // namespace

const fuzz_refclock_target fuzz_refclock_targets[] = {
    {"shm", 28, 2, 0, fuzz_feed::custom, shm_feed, nullptr},
    {"spectracom", 4, 0, 0, fuzz_feed::readings, nullptr, wwvb_device},
    {"ultralink", 34, 0, 0, fuzz_feed::readings, nullptr, wwvb_device},
    {"psti", 3, 0, 0, fuzz_feed::readings, nullptr, wwv_device},
    {"nmea", 20, 5, 0, fuzz_feed::custom, nmea_feed, nmea_device},
    // Delay lines, the tally line, RMC and GGA only, trusted dates.
    {"nmea_modes", 20, 5, 0x2010083, fuzz_feed::custom, nmea_feed, nmea_device},
    {"jjy01", 40, 1, 1, fuzz_feed::readings, nullptr, jjy_prepare},
    {"jst2000", 40, 2, 2, fuzz_feed::readings, nullptr, jjy_prepare},
    {"lt2000", 40, 3, 3, fuzz_feed::readings, nullptr, jjy_prepare},
    {"jjy200", 40, 4, 4, fuzz_feed::readings, nullptr, jjy_prepare},
    {"gpsclock01", 40, 5, 5, fuzz_feed::readings, nullptr, jjy_prepare},
    {"neoclock4x", 1, 9, 0, fuzz_feed::custom, neoclock4x_feed, nullptr},
    {"arc_msfa", 27, 1, 0, fuzz_feed::custom, arc_feed, arc_prepare},
    {"arc_dcf", 27, 2, 2, fuzz_feed::custom, arc_feed, arc_prepare},
    {"true", 5, 0, 0, fuzz_feed::readings, nullptr, true_device},
    {"arbiter_b", 11, 0, 0, fuzz_feed::readings, nullptr, arbiter_device},
    {"arbiter_o", 11, 1, 1, fuzz_feed::readings, nullptr, arbiter_device},
    {"zyfer", 42, 0, 0, fuzz_feed::readings, nullptr, zyfer_device},
    {"dumbclock", 33, 0, 0, fuzz_feed::readings, nullptr, dumb_device},
    {"chronolog", 32, 0, 0, fuzz_feed::readings, nullptr, chronolog_device},
    {"leitch", 13, 0, 0, fuzz_feed::readings, nullptr, leitch_device},
    {"hpgps", 26, 0, 0, fuzz_feed::readings, nullptr, hpgps_device},
    {"wwv", 36, 0, 0, fuzz_feed::custom, wwv_feed, wwv_prepare},
    {"wwv_radio", 36, 1, 0x85, fuzz_feed::custom, wwv_feed, wwv_prepare},
};
const size_t fuzz_refclock_ntargets = sizeof(fuzz_refclock_targets) / sizeof(fuzz_refclock_targets[0]);
