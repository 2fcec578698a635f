// Clock type 17: the Datum programmable time server. At each poll the
// driver writes "//k/mn"; the server answers with a 7-byte BCD reply
// (day of the year, time of day to the millisecond) that may arrive over
// several reads. The reply is stamped with the arrival of its first block.
// Every unit speaks over the one device /dev/datum, so only one unit can
// run at a time.
#include <fcntl.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ntp.h"
#include "ntp_calendar.h"
#include "ntp_fp.h"
#include "ntp_io.h"
#include "ntp_refclock.h"
#include "ntp_refclock_driver.h"
#include "ntp_status.h"
#include "ntp_stdlib.h"
#include "ntp_syslog.h"
#include "ntp_syslog_limit.h"
#include "ntp_timer.h"
#include "recvbuff.h"

namespace {

constexpr char kDevice[] = "/dev/datum";
constexpr int kReply = 7;   // bytes of a time reply
constexpr int kRetbuf = 8;  // bytes gathered per poll; the rest are dropped
constexpr int kRequestLen = 6;

char TIME_REQUEST[kRequestLen];

struct datum_pts_unit {
    struct peer *peer;
    int PTS_fd;
    u_int unit;
    u_long timestarted;
    l_fp lastrec;  // arrival of the reply's first block
    l_fp lastref;  // the time the reply gives
    u_long yearstart;
    int coderecv;  // replies decoded
    int day, hour, minute, second, msec, usec;
    u_char leap;
    char retbuf[kRetbuf];
    char nbytes;
    double sigma2;
    int tzoff;
};

// The unit that has the device open, or none: a second unit would read
// the first one's replies.
struct peer *device_owner = nullptr;

datum_pts_unit *unit_of(struct peer *peer)
{
    return static_cast<datum_pts_unit *>(peer->procptr->unitptr);
}

void datum_pts_init(void)
{
    std::memcpy(TIME_REQUEST, "//k/mn", kRequestLen);
    device_owner = nullptr;
}

int bcd2(u_char b) { return (b >> 4) * 10 + (b & 0x0F); }

// Decodes the 7 gathered bytes into the unit's fields.
void decode(datum_pts_unit *up)
{
    const auto *b = reinterpret_cast<const u_char *>(up->retbuf);
    up->day = (b[0] & 0x0F) * 100 + bcd2(b[1]);
    up->hour = ((b[2] & 0x30) >> 4) * 10 + (b[2] & 0x0F);
    up->minute = ((b[3] & 0x70) >> 4) * 10 + (b[3] & 0x0F);
    up->second = ((b[4] & 0x70) >> 4) * 10 + (b[4] & 0x0F);
    up->msec = (b[5] >> 4) * 100 + (b[5] & 0x0F) * 10 + (b[6] >> 4);
    up->usec = up->msec * 1000;
}

void reply_complete(struct peer *peer, datum_pts_unit *up)
{
    struct refclockproc *pp = peer->procptr;
    decode(up);
    u_int32 secs = 0;
    if (!clocktime(up->day, up->hour, up->minute, up->second, 0, up->lastrec.l_ui, &up->yearstart,
                   &secs)) {
        static msyslog_limit site = MSYSLOG_LIMIT("datum bad clocktime");
        msyslog_limited(&site, LOG_ERR, "Datum_PTS: Bad clocktime");
        refclock_report(peer, CEVNT_BADTIME);
        return;
    }
    up->lastref.l_ui = secs;
    up->lastref.l_uf =
        static_cast<u_int32>(((static_cast<uint64_t>(up->usec) << 32) + 500000u) / 1000000u);
    up->coderecv++;
    pp->lencode = std::snprintf(pp->a_lastcode, sizeof(pp->a_lastcode), "%03d %02d:%02d:%02d.%03d",
                                up->day, up->hour, up->minute, up->second, up->msec);
    pp->day = up->day;
    pp->hour = up->hour;
    pp->minute = up->minute;
    pp->second = up->second;
    pp->nsec = up->usec * 1000L;
    pp->leap = LEAP_NOWARNING;
    // The reply's time against its arrival is the sample the receive step
    // filters.
    refclock_process_offset(pp, up->lastref, up->lastrec, pp->fudgetime1);
    pp->lastref = up->lastref;
    pp->lastrec = up->lastrec;
    refclock_receive(peer);
}

void datum_pts_receive(struct recvbuf *rbufp)
{
    struct peer *peer = rbufp->recv_peer;
    datum_pts_unit *up = unit_of(peer);
    const int len = rbufp->recv_length < 0              ? 0
                    : rbufp->recv_length > RX_BUFF_SIZE ? RX_BUFF_SIZE
                                                        : rbufp->recv_length;
    if (len == 0)
        return;
    if (up->nbytes == 0)
        up->lastrec = rbufp->recv_time;
    // A reply longer than 7 bytes is no reply: gathering stops at 8 so that
    // the count shows it and it is never decoded.
    const int before = up->nbytes;
    int take = kRetbuf - before;
    if (take > len)
        take = len;
    if (take > 0) {
        std::memcpy(up->retbuf + before, rbufp->recv_space.X_recv_octets,
                    static_cast<size_t>(take));
        up->nbytes = static_cast<char>(before + take);
    }
    if (debug)
        std::printf("datum: %d bytes, %d gathered\n", len, up->nbytes);
    if (before < kReply && up->nbytes == kReply)
        reply_complete(peer, up);
}

// Sets the line without reading it first: 9600 bit/s, 8 data bits with
// even parity, raw input.
bool setup_line(int fd)
{
    struct termios t {};
    t.c_iflag = IGNBRK;
    t.c_oflag = 0;
    t.c_cflag = CS8 | PARENB | CREAD | CLOCAL;
    t.c_lflag = 0;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 30;
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

int datum_pts_start(int unit, struct peer *peer)
{
    if (device_owner != nullptr) {
        msyslog(LOG_ERR, "Datum_PTS: unit %d refused: \"%s\" is in use by unit %d", unit, kDevice,
                device_owner->refclkunit);
        return 0;
    }
    // Never the controlling terminal, and never a blocking read in the
    // input handler: the line's 3 s read time-out would stall the daemon.
    const int fd = refclock_fd_off_zero(open(kDevice, O_RDWR | O_NOCTTY | O_NONBLOCK));
    if (fd < 0) {
        msyslog(LOG_ERR, "Datum_PTS: open(\"%s\", O_RDWR) failed: %m", kDevice);
        return 0;
    }
    if (!setup_line(fd)) {
        msyslog(LOG_ERR, "Datum_PTS: tcsetattr(\"%s\") failed: %m", kDevice);
        close(fd);
        return 0;
    }
    if (!refclock_attach(peer, fd, datum_pts_receive)) {
        msyslog(LOG_ERR, "Datum_PTS: Problem adding clock");
        return 0;
    }
    datum_pts_unit *up = refclock_unit_give(peer->procptr, refclock_unit_new<datum_pts_unit>());
    up->peer = peer;
    up->PTS_fd = fd;
    up->unit = static_cast<u_int>(unit);
    up->timestarted = current_time;
    device_owner = peer;
    return 1;
}

void datum_pts_shutdown(int, struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    // A start that failed has nothing to shut down.
    if (pp->unitptr != nullptr)
        msyslog(LOG_ERR, "Datum_PTS: Shutdown Datum PTS");
    refclock_detach(pp);
    refclock_unit<datum_pts_unit> up = refclock_unit_take<datum_pts_unit>(pp);
    if (device_owner == peer)
        device_owner = nullptr;
}

void datum_pts_poll(int, struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    datum_pts_unit *up = unit_of(peer);
    if (write(pp->io.fd, TIME_REQUEST, kRequestLen) != kRequestLen) {
        std::perror("TIME_REQUEST");
        refclock_report(peer, CEVNT_FAULT);
    } else {
        pp->polls++;
    }
    up->nbytes = 0;
}

void datum_pts_control(int, const struct refclockstat *, struct refclockstat *, struct peer *) {}

void datum_pts_buginfo(int, struct refclockbug *, struct peer *) {}

}  // namespace

extern const struct refclock refclock_datum;
const struct refclock refclock_datum = {
    datum_pts_start, datum_pts_shutdown, datum_pts_poll, datum_pts_control,
    datum_pts_init,  datum_pts_buginfo,  nullptr,
};
