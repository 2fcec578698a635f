// Clock type 37: the Forum Graphic GPS dating station. At each poll the
// driver writes a 26-byte date request; the station answers with a block
// whose fields follow its first DLE byte in packed BCD. A station that has
// lost its date reports the year 94 and is initialised again. Some
// stations were seen to send a spurious 10:10 and then shift their fields
// by one byte; the driver counts such codes and, after more than ten,
// reads a shifted layout when the hour position says so.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ntp.h"
#include "ntp_fp.h"
#include "ntp_io.h"
#include "ntp_refclock.h"
#include "ntp_refclock_driver.h"
#include "ntp_status.h"
#include "ntp_stdlib.h"
#include "ntp_syslog.h"
#include "ntp_util.h"
#include "recvbuff.h"

namespace {

constexpr int kPrecision = -10;
constexpr u_int kSpeed = 9600;
constexpr char kDescription[] = "Forum Graphic GPS dating station";
constexpr int kRequest = 26;
constexpr int kMinBlock = 24;  // a block of 23 bytes or fewer is no reply
constexpr u_char kDle = 0x10;
constexpr int kY2kSeen = 10;  // 10:10 codes before the shifted layout is tried
constexpr double kDispersion = 0.00001;

// The initialisation and date requests, NUL-padded to 26 bytes.
constexpr char kInit[kRequest] = {0x10, 'H', 0x10, 0x0D};
constexpr char kDate[kRequest] = {0x10, 'D', 0x10, 0x0D};

struct fgunit {
    int pollnum;  // 0 until the first reply after start has been dropped
    int status;
    int y2kwarn;  // 10:10 codes seen
};

fgunit *unit_of(struct peer *peer) { return static_cast<fgunit *>(peer->procptr->unitptr); }

int bcd(u_char b) { return (b >> 4) * 10 + (b & 0x0F); }

int hi(u_char b) { return b >> 4; }

// Writes the initialisation request; 1 when all of it went out.
int fg_init(int fd) { return write(fd, kInit, kRequest) == kRequest ? 1 : 0; }

// The fields of a reply, from the bytes after its DLE; false when the
// block is too short for the layout in use.
struct fg_fields {
    int year, day, hour, minute, second;
    long nsec;
};

bool decode(const u_char *b, int avail, int y2kwarn, fg_fields *f)
{
    // b[0] is the DLE; avail counts it and what follows.
    if (avail < 10)
        return false;
    f->year = bcd(b[2]);
    f->day = (b[3] & 0x0F) * 100 + bcd(b[4]);
    int at = 5;
    if (y2kwarn > kY2kSeen && bcd(b[6]) == 10)
        at = 6;
    if (at + 4 >= avail)
        return false;
    f->hour = bcd(b[at]);
    f->minute = bcd(b[at + 1]);
    f->second = bcd(b[at + 2]);
    f->nsec = bcd(b[at + 3]) * 1000000L + hi(b[at + 4]) * 1000L;
    return true;
}

void fg_receive(struct recvbuf *rbufp)
{
    struct peer *peer = rbufp->recv_peer;
    struct refclockproc *pp = peer->procptr;
    fgunit *up = unit_of(peer);

    if (up->pollnum == 0) {
        // The answer to the initialisation, or a stale reply: not a date.
        up->pollnum = 1;
        return;
    }
    const int len = rbufp->recv_length < 0              ? 0
                    : rbufp->recv_length > RX_BUFF_SIZE ? RX_BUFF_SIZE
                                                        : rbufp->recv_length;
    const u_char *block = rbufp->recv_space.X_recv_octets;
    if (len < kMinBlock) {
        refclock_report(peer, CEVNT_BADREPLY);
        return;
    }
    const void *dle = std::memchr(block, kDle, static_cast<size_t>(len));
    fg_fields f{};
    if (dle == nullptr) {
        refclock_report(peer, CEVNT_BADREPLY);
        return;
    }
    const u_char *b = static_cast<const u_char *>(dle);
    if (!decode(b, static_cast<int>(block + len - b), up->y2kwarn, &f)) {
        refclock_report(peer, CEVNT_BADREPLY);
        return;
    }
    if (f.hour == 10 && f.minute == 10)
        up->y2kwarn++;
    if (f.year == 94) {
        // The station forgot its date: initialise it again.
        refclock_report(peer, CEVNT_BADREPLY);
        if (!fg_init(pp->io.fd))
            refclock_report(peer, CEVNT_FAULT);
        return;
    }
    pp->year = f.year < 99 ? 2000 + f.year : 1900 + f.year;
    pp->day = f.day;
    pp->hour = f.hour;
    pp->minute = f.minute;
    pp->second = f.second;
    pp->nsec = f.nsec;
    pp->lencode = std::snprintf(pp->a_lastcode, sizeof(pp->a_lastcode), "%d %d %d %d %d", pp->year,
                                pp->day, pp->hour, pp->minute, pp->second);
    pp->disp = kDispersion;
    pp->lastrec = rbufp->recv_time;
    if (debug)
        std::printf("fg: time is %04d/%03d %02d:%02d:%02d UTC\n", pp->year, pp->day, pp->hour,
                    pp->minute, pp->second);
    if (!refclock_process(pp)) {
        refclock_report(peer, CEVNT_BADTIME);
        return;
    }
    pp->lastref = pp->lastrec;
    refclock_receive(peer);
}

int fg_start(int unit, struct peer *peer)
{
    char device[20];
    std::snprintf(device, sizeof(device), "/dev/fgclock%d", unit);
    if (!refclock_open_attach(peer, device, kSpeed, LINE_CLOCK, fg_receive))
        return 0;
    struct refclockproc *pp = peer->procptr;
    refclock_unit_give(pp, refclock_unit_new<fgunit>());
    peer->precision = kPrecision;
    pp->clockdesc = kDescription;
    std::memcpy(&pp->refid, "GPS\0", 4);
    if (!fg_init(pp->io.fd))
        refclock_report(peer, CEVNT_FAULT);
    return 1;
}

void fg_poll(int, struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    if (write(pp->io.fd, kDate, kRequest) == kRequest)
        pp->polls++;
    else
        refclock_report(peer, CEVNT_FAULT);
    // Nothing to log before the first time code.
    if (pp->lencode > 0)
        record_clock_stats(&peer->srcadr, pp->a_lastcode);
}

}  // namespace

extern const struct refclock refclock_fg;
const struct refclock refclock_fg = {
    fg_start, refclock_shutdown_unit<fgunit>, fg_poll, nullptr, nullptr, nullptr, nullptr,
};
