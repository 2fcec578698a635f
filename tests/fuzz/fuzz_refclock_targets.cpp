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
// (TrueTime, Arbiter, Zyfer, dumb clock, Chrono-log, Leitch, HP GPS,
// Jupiter) read ptys of that /dev the same way. The Trimble TSIP receivers
// read ptys too, in blocks of set lengths with polls between them. The
// Heath, Austron 2201A and hopf serial rows take a first octet of fudge
// flags, then readings and polls. The Forum Graphic and the Datum read ptys
// as well; the Conrad clock reads a file of records there. The audio
// decoders (IRIG, CHU audio) read /dev/audio, a FIFO of that /dev, and the
// CHU modem a pty; their input goes in as blocks of samples or characters
// with arrival times that advance with what came before, the one-second
// timer running as the samples (or the gaps) say a second has passed.
// The Oncore cannot start without a PPS source, so its row puts an Oncore
// unit record beside a local clock, in a state, channel count and mode
// chosen by the input's first octet, with a monitoring image in memory,
// and feeds the rest to the Oncore's reader. The WWV/WWVH audio clock
// reads a FIFO as its audio device there: the input is its audio, repeated
// over a few seconds, then each octet one second's data value for the
// minute's program, the first octet choosing the state it runs in.
#include "fuzz_refclock_targets.h"

#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

#include <string>

#include "../support/private_dev.h"
#include "audio.h"
#include "ntp.h"
#include "ntp_refclock.h"
#include "ntp_stdlib.h"
#include "ntp_systime.h"
#include "ntp_timepps.h"
#include "ntp_timer.h"
#include "recvbuff.h"
#include "refclock_neoclock4x.h"
#include "refclock_nmea.h"
#include "refclock_oncore.h"
#include "refclock_wwv.h"

namespace {

// Hands n octets to the clock's receive routine as one reading arriving
// now, as the input handler would.
void hand_to_driver(struct peer *peer, const uint8_t *data, size_t n)
{
    struct refclockproc *pp = peer->procptr;
    recvbuf rb{};
    std::memcpy(rb.recv_space.X_recv_octets, data, n);
    rb.recv_length = static_cast<int>(n);
    rb.recv_peer = peer;
    rb.fd = pp->io.fd;
    get_systime(&rb.recv_time);
    rb.receiver = pp->io.clock_recv;
    pp->io.clock_recv(&rb);
}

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
            privdev::drain(masters[i]);
            return;
        }
        if (made[i].empty()) {
            if (!privdev::enter())
                return;
            masters[i] = privdev::pty(name);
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
        hand_to_driver(peer, data + at, n);
        if (n > 0 && (data[at] & 0x80))
            refclock_transmit(peer);
        at += n;
    }
    refclock_transmit(peer);
}

// A pty as /dev/<name><unit>, made once per unit; the driver's writes drained.
void pty_prepare(const char *name, int unit, int *masters)
{
    if (unit < 0 || unit >= 8 || !privdev::enter())
        return;
    if (masters[unit] < 0)
        masters[unit] = privdev::pty(name + std::to_string(unit));
    else
        privdev::drain(masters[unit]);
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
        hand_to_driver(peer, data + at + 1, take);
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
    if (!privdev::enter())
        return;
    auto it = masters.find(name);
    if (it == masters.end()) {
        const int m = privdev::pty(name);
        if (m < 0)
            return;
        masters.emplace(name, m);
        return;
    }
    privdev::drain(it->second);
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

void palisade_device(int unit) { serial_device(("palisade" + std::to_string(unit)).c_str()); }

// Trimble TSIP: the first octet sets fudge flag2 (bit 0); then blocks,
// each led by an octet giving its length (low 6 bits, plus 1) and whether
// the clock is polled before it (bit 7), go in as device readings.
void palisade_feed(struct peer *peer, const uint8_t *data, size_t size)
{
    struct refclockproc *pp = peer->procptr;
    if (size == 0 || pp == nullptr || pp->io.clock_recv == nullptr)
        return;
    if (data[0] & 1)
        pp->sloppyclockflag |= CLK_FLAG2;
    size_t at = 1;
    while (at < size) {
        const uint8_t lead = data[at++];
        size_t n = 1 + (lead & 0x3f);
        if (n > size - at)
            n = size - at;
        if (lead & 0x80)
            refclock_transmit(peer);
        hand_to_driver(peer, data + at, n);
        at += n;
    }
}

// The Jupiter takes its pulses from its own line, which a pty of the run
// is not: a fake kernel gives a new pulse at each fetch, near the time of
// the fetch.
unsigned long jupiter_seq = 0;

int jupiter_capture(int fd, int *eventfd, bool *owned)
{
    *eventfd = fd;
    *owned = false;
    return 0;
}

int jupiter_event(int, unsigned long *seq, struct timespec *ts)
{
    l_fp now{};
    get_systime(&now);
    *seq = ++jupiter_seq;
    ts->tv_sec = static_cast<time_t>(now.l_ui - 2208988800u) - static_cast<time_t>(jupiter_seq % 3);
    ts->tv_nsec = static_cast<long>((jupiter_seq * 7919u) % 1000000000u);
    return 0;
}

const pps_backend jupiter_pps = {jupiter_capture, jupiter_event};

void jupiter_device(int unit) { serial_device(("gps" + std::to_string(unit)).c_str()); }

// The first octet: bit 0 restarts the clock with the fake pulses, bit 1
// sets fudge time2 -0.3 (the limit), bit 2 flag2 (the mobile platform: a
// new set-up), bit 3 flag3 (the clear edge). Then readings: a length octet
// (its low 6 bits plus 1 octets follow; bit 7 polls the clock after them,
// bit 6 lets a second pass first).
void jupiter_feed(struct peer *peer, const uint8_t *data, size_t size)
{
    if (size == 0)
        return;
    const uint8_t how = data[0];
    if (how & 1) {
        pps_backend_in_use = &jupiter_pps;
        refclock_unpeer(peer);
        const int ok = refclock_newpeer(peer);
        pps_backend_in_use = &pps_linux_backend;
        if (!ok)
            return;
    }
    struct refclockproc *pp = peer->procptr;
    if (pp == nullptr || pp->unitptr == nullptr)
        return;
    if (how & 0x0e) {
        if (how & 2)
            pp->fudgetime2 = -0.3;
        if (how & 4)
            pp->sloppyclockflag |= CLK_FLAG2;
        if (how & 8)
            pp->sloppyclockflag |= CLK_FLAG3;
        refclockstat in{};
        pp->conf->clock_control(peer->refclkunit, &in, nullptr, peer);
    }
    pps_backend_in_use = &jupiter_pps;  // the fetches of the time marks
    size_t at = 1;
    while (at < size && peer->procptr != nullptr) {
        const uint8_t len = data[at++];
        const size_t n = std::min<size_t>((len & 0x3f) + 1u, size - at);
        if (len & 0x40)
            current_time++;
        hand_to_driver(peer, data + at, n);
        if (len & 0x80)
            refclock_transmit(peer);
        at += n;
    }
    pps_backend_in_use = &pps_linux_backend;
}

// The modem clock opens its line at a call: the input runs after a poll,
// as readings ending at newlines; a reading whose first octet has the top
// bit set first lets its low six bits of seconds pass (so that time-outs
// and the redial pause run out), and polls when bit 6 is set as well. The
// dial row has two numbers; the direct row none, so its call reads codes
// at once. The lock flag stays off: the lock directory is the host's.
void acts_phones(bool dial)
{
    static const char first[] = "ATDT5550100", second[] = "ATDT5550199";
    for (auto &p : sys_phone)
        p = nullptr;
    if (dial) {
        sys_phone[0] = first;
        sys_phone[1] = second;
    }
}
void acts_dial_device(int unit)
{
    acts_phones(true);
    serial_device(("acts" + std::to_string(unit)).c_str());
}
void acts_direct_device(int unit)
{
    acts_phones(false);
    serial_device(("acts" + std::to_string(unit)).c_str());
}
void acts_feed(struct peer *peer, const uint8_t *data, size_t size)
{
    refclock_transmit(peer);
    size_t at = 0;
    while (at < size && peer->procptr != nullptr) {
        if (data[at] & 0x80) {
            for (int s = data[at] & 0x3f; s > 0; s--) {
                current_time++;
                refclock_timer(peer);
            }
            if (data[at] & 0x40)
                refclock_transmit(peer);
        }
        size_t n = 0;
        while (at + n < size && n < 200 && data[at + n] != 0x0a)
            n++;
        if (at + n < size && n < 200)
            n++;
        hand_to_driver(peer, data + at, n);
        at += n;
    }
}

void heath_device(int unit) { serial_device(("heath" + std::to_string(unit)).c_str()); }
void as2201_device(int unit) { serial_device(("gps" + std::to_string(unit)).c_str()); }
void hopfser_device(int unit) { serial_device(("hopfclock" + std::to_string(unit)).c_str()); }

// The first octet's low bits are the fudge flags; the rest is split into
// readings at each newline, and a reading whose first octet has its top
// bit set polls the clock after it.
void flagged_feed(struct peer *peer, const uint8_t *data, size_t size)
{
    constexpr size_t kReading = 200;
    if (size == 0)
        return;
    peer->procptr->sloppyclockflag = static_cast<u_char>(data[0] & 0x0f);
    size_t at = 1;
    while (at < size && peer->procptr != nullptr) {
        size_t n = 0;
        while (at + n < size && n < kReading && data[at + n] != 0x0a)
            n++;
        if (at + n < size && n < kReading)
            n++;
        hand_to_driver(peer, data + at, n);
        if (n > 0 && (data[at] & 0x80) && peer->procptr != nullptr) {
            current_time++;
            refclock_transmit(peer);
        }
        at += n;
    }
}

void fg_device(int unit) { serial_device(("fgclock" + std::to_string(unit)).c_str()); }

// A pty refuses the Datum's even parity once it has been set, so every
// input gets a fresh one.
void datum_device(int)
{
    static int master = -1;
    if (!privdev::enter())
        return;
    if (master >= 0)
        close(master);
    master = privdev::pty("datum");
}

// The Conrad clock reads its records from a regular file in place of the
// parallel port's device: the input is the file, read record by record,
// one poll each.
void pcf_device(int unit)
{
    if (!privdev::enter())
        return;
    mkdir("/dev/pcfclocks", 0755);
    const std::string name = "/dev/pcfclocks/" + std::to_string(unit);
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0)
        close(fd);
}

void pcf_feed(struct peer *peer, const uint8_t *data, size_t size)
{
    struct refclockproc *pp = peer->procptr;
    const int fd =
        open(("/dev/pcfclocks/" + std::to_string(peer->refclkunit)).c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0)
        return;
    const bool whole = write(fd, data, size) == static_cast<ssize_t>(size);
    close(fd);
    if (!whole || lseek(pp->io.fd, 0, SEEK_SET) != 0)
        return;
    for (size_t polls = 0; polls <= size / 18 && polls < 64; polls++) {
        current_time++;
        refclock_transmit(peer);
    }
}

// The audio device: a FIFO and an existing control device.
void audio_fifo_device(int)
{
    if (!privdev::enter())
        return;
    struct stat st {};
    if (stat("/dev/audio", &st) != 0)
        mkfifo("/dev/audio", 0600);
    const int fd = open("/dev/audioctl", O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0)
        close(fd);
}

// The CHU modem: no audio device, so the driver opens /dev/chu0.
void chu_modem_device(int)
{
    if (!privdev::enter())
        return;
    unlink("/dev/audio");
    serial_device("chu0");
}

// Hands data to the clock in reads of at most block octets, stamped as if
// each octet took per seconds to arrive; a read whose first octet has the
// top bit set comes after a pause of a second. The timer runs once a
// second of arrival time.
void timed_feed(struct peer *p, const uint8_t *data, size_t size, size_t block, double per)
{
    l_fp now;
    get_systime(&now);
    double since_tick = 0;
    for (size_t at = 0; at < size && p->procptr != nullptr;) {
        struct refclockproc *pp = p->procptr;
        const size_t n = size - at < block ? size - at : block;
        double step = static_cast<double>(n) * per;
        if (data[at] & 0x80)
            step += 1.0;
        l_fp d;
        DTOLFP(step, &d);
        L_ADD(&now, &d);
        recvbuf rb{};
        std::memcpy(rb.recv_space.X_recv_octets, data + at, n);
        rb.recv_length = static_cast<int>(n);
        rb.recv_peer = p;
        rb.fd = pp->io.fd;
        rb.recv_time = now;
        rb.receiver = pp->io.clock_recv;
        pp->io.clock_recv(&rb);
        at += n;
        for (since_tick += step; since_tick >= 1.0 && p->procptr != nullptr; since_tick -= 1.0) {
            current_time++;
            refclock_timer(p);
            if (p->procptr != nullptr)
                refclock_transmit(p);
        }
    }
}

void audio_feed(struct peer *p, const uint8_t *data, size_t size)
{
    // A few times over, so that a short input spans seconds of samples.
    for (int i = 0; i < 8 && p->procptr != nullptr; i++)
        timed_feed(p, data, size, 320, 1.0 / 8000);
}

void chu_modem_feed(struct peer *p, const uint8_t *data, size_t size)
{
    // Blocks of up to 11 characters: a read may carry a whole burst.
    size_t at = 0;
    while (at < size && p->procptr != nullptr) {
        const size_t n = 1 + data[at] % 11;
        const size_t take = size - at < n ? size - at : n;
        timed_feed(p, data + at, take, take, 11.0 / 300);
        at += take;
    }
}

// Octet 0: bits 0-3 the state, 4-5 the channel count, 6 TRAIM in use,
// 7 a monitoring image; octet 1: bits 0-2 the mode, 3-4 the survey state.
// The rest arrives in readings of up to 64 octets.
void oncore_feed(struct peer *peer, const uint8_t *data, size_t size)
{
    if (size < 2)
        return;
    struct refclockproc *pp = peer->procptr;
    struct instance *in = oncore_new_instance(peer->refclkunit, peer);
    if (in == nullptr)
        return;
    static const u_char chans[] = {6, 8, 12, 8};
    in->o_state = static_cast<enum receive_state>((data[0] & 0x0f) % 9);
    in->chan = chans[(data[0] >> 4) & 0x03];
    in->traim = (data[0] & 0x40) ? 1 : 0;
    in->init_type = data[1] & 0x07;
    in->site_survey = static_cast<enum site_survey_state>((data[1] >> 3) & 0x03);
    in->count3 = 1;
    if (data[0] & 0x80) {
        const size_t len = oncore_shmem_layout(in);
        void *map = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (map != MAP_FAILED) {
            in->shmem = static_cast<u_char *>(map);
            in->shmem_length = len;
            oncore_shmem_image(in->shmem, len, nullptr, 0);
        }
    }
    pp->unitptr = in;
    size_t at = 2;
    while (at < size && pp->unitptr == in) {
        const size_t n = size - at < 64 ? size - at : 64;
        recvbuf rb{};
        std::memcpy(rb.recv_space.X_recv_octets, data + at, n);
        rb.recv_length = static_cast<int>(n);
        rb.recv_peer = peer;
        oncore_receive(&rb);
        at += n;
    }
    if (pp->unitptr == in)
        oncore_stop(in);
    pp->unitptr = nullptr;
}

void wwv_prepare(int unit)
{
    audio_codec_reset();
    if (!privdev::enter())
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
    {"palisade", 29, 0, 0, fuzz_feed::custom, palisade_feed, palisade_device},
    {"praecis", 29, 1, 1, fuzz_feed::custom, palisade_feed, palisade_device},
    {"thunderbolt", 29, 2, 2, fuzz_feed::custom, palisade_feed, palisade_device},
    {"acutime", 29, 3, 3, fuzz_feed::custom, palisade_feed, palisade_device},
    {"jupiter", 31, 3, 0, fuzz_feed::custom, jupiter_feed, jupiter_device},
    {"acts_dial", 18, 0, 1, fuzz_feed::custom, acts_feed, acts_dial_device},
    {"acts_direct", 18, 1, 1, fuzz_feed::custom, acts_feed, acts_direct_device},
    {"heath", 19, 0, 0, fuzz_feed::custom, flagged_feed, heath_device},
    {"as2201", 10, 0, 0, fuzz_feed::custom, flagged_feed, as2201_device},
    {"hopfser", 38, 0, 0, fuzz_feed::custom, flagged_feed, hopfser_device},
    {"fg", 37, 0, 0, fuzz_feed::readings, nullptr, fg_device},
    {"datum", 17, 0, 0, fuzz_feed::readings, nullptr, datum_device},
    {"pcf", 35, 0, 0, fuzz_feed::custom, pcf_feed, pcf_device},
    {"irig", 6, 0, 0, fuzz_feed::custom, audio_feed, audio_fifo_device},
    {"chu_audio", 7, 0, 0, fuzz_feed::custom, audio_feed, audio_fifo_device},
    {"chu_modem", 7, 0, 0, fuzz_feed::custom, chu_modem_feed, chu_modem_device},
    {"oncore", 1, 10, 0, fuzz_feed::custom, oncore_feed, nullptr},
    {"wwv", 36, 0, 0, fuzz_feed::custom, wwv_feed, wwv_prepare},
    {"wwv_radio", 36, 1, 0x85, fuzz_feed::custom, wwv_feed, wwv_prepare},
};
const size_t fuzz_refclock_ntargets =
    sizeof(fuzz_refclock_targets) / sizeof(fuzz_refclock_targets[0]);
