// Clock type 42: the Zyfer GPStarplus. The receiver sends a 29-character
// "!TIME" record every second on a raw line; a record may arrive over
// several reads, so the driver assembles it before decoding.
#include <syslog.h>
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

// Turns the receiver's time records into clock samples. Input passes through zyfer_receive, which
// lets assemble gather the pieces in pp->a_lastcode, with pp->lencode carrying the progress from
// one read to the next, and then checks and decodes the whole record. Polling runs separately:
// zyfer_poll only marks a request, and the next good record answers it. The two sides meet in the
// per-unit polled and pollcnt.
constexpr int kPrecision = -20;
constexpr u_int kSpeed = 9600;
constexpr int kRecord = 29;
constexpr char kDescription[] = "Zyfer GPStarplus";

struct zyferunit {
    u_char Rcvbuf[30];
    u_char polled;
    // Polls still allowed without a good record before a timeout is reported.
    int pollcnt;
    l_fp tstamp;
    int Rcvptr;
};

zyferunit *unit_of(struct peer *peer) { return static_cast<zyferunit *>(peer->procptr->unitptr); }

// Collects the record; true once it holds 29 characters or more.
bool assemble(struct recvbuf *rbufp, struct refclockproc *pp)
{
    // A finished record, good or bad, stays in the buffer until the next read starts a new one.
    if (pp->lencode >= kRecord)
        pp->lencode = 0;
    if (pp->lencode == 0) {
        // With nothing collected, input is dropped until a read begins with '!', which brings the
        // driver back in step after a partial record.
        if (rbufp->recv_length < 1 || rbufp->recv_space.X_recv_octets[0] != '!')
            return false;
        l_fp stamp{};
        const int n = refclock_gtlin(rbufp, pp->a_lastcode, BMAX, &stamp);
        pp->lencode = n > 0 ? n : 0;
        pp->a_lastcode[pp->lencode] = '\0';
        // Only the first piece sets the time stamp; later pieces leave it alone.
        pp->lastrec = stamp;
    } else {
        int n = rbufp->recv_length < 0 ? 0 : rbufp->recv_length;
        if (n > RX_BUFF_SIZE)
            n = RX_BUFF_SIZE;
        // One byte stays free for the terminator.
        const int room = BMAX - 1 - pp->lencode;
        if (n > room)
            n = room;
        std::memcpy(pp->a_lastcode + pp->lencode, rbufp->recv_space.X_recv_octets,
                    static_cast<size_t>(n));
        pp->lencode += n;
        pp->a_lastcode[pp->lencode] = '\0';
    }
    return pp->lencode >= kRecord;
}

void zyfer_receive(struct recvbuf *rbufp)
{
    struct peer *peer = rbufp->recv_peer;
    struct refclockproc *pp = peer->procptr;
    zyferunit *up = unit_of(peer);

    if (!assemble(rbufp, pp))
        return;
    record_clock_stats(&peer->srcadr, pp->a_lastcode);
    // Pieces of 20 and 12 characters make 32, which is refused here.
    if (pp->lencode != kRecord) {
        refclock_report(peer, CEVNT_BADTIME);
        return;
    }
    int tmode = 0, tfom = 0, omode = 0;
    if (std::sscanf(pp->a_lastcode, "!TIME,%4d,%3d,%2d,%2d,%2d,%d,%d,%d", &pp->year, &pp->day,
                    &pp->hour, &pp->minute, &pp->second, &tmode, &tfom, &omode) != 8) {
        refclock_report(peer, CEVNT_BADREPLY);
        return;
    }
    if (tmode != 2) {
        refclock_report(peer, CEVNT_BADTIME);
        return;
    }
    // No event is reported here, but pollcnt is not refilled either, so a lasting state ends in
    // timeouts.
    if (omode != 1) {
        pp->leap = LEAP_NOTINSYNC;
        return;
    }
    // A good record clears what an earlier bad one set.
    pp->leap = LEAP_NOWARNING;
    if (!refclock_process(pp)) {
        refclock_report(peer, CEVNT_BADTIME);
        return;
    }
    up->pollcnt = 2;
    if (up->polled) {
        up->polled = 0;
        refclock_receive(peer);
    }
}

int zyfer_start(int unit, struct peer *peer)
{
    char device[20];
    std::snprintf(device, sizeof(device), "/dev/zyfer%d", unit);
    const int fd = refclock_open(device, kSpeed, LINE_RAW);
    if (fd <= 0)
        return 0;
    msyslog(LOG_NOTICE, "zyfer(%d) fd: %d dev <%s>", unit, fd, device);
    if (!refclock_attach(peer, fd, zyfer_receive))
        return 0;
    struct refclockproc *pp = peer->procptr;
    zyferunit *up = refclock_unit_give(pp, refclock_unit_new<zyferunit>());
    peer->precision = kPrecision;
    pp->clockdesc = kDescription;
    // Copies four bytes, the NUL included, so host byte order does not matter.
    std::memcpy(&pp->refid, "GPS\0", 4);
    up->pollcnt = 2;
    return 1;
}

void zyfer_poll(int, struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    zyferunit *up = unit_of(peer);
    // From 2, two polls without a good record count down to 0; the third reports the timeout.
    if (up->pollcnt > 0)
        up->pollcnt--;
    else
        refclock_report(peer, CEVNT_TIMEOUT);
    pp->polls++;
    up->polled = 1;
}

}  // namespace

// Without this declaration the const object would have internal linkage.
extern const struct refclock refclock_zyfer;
const struct refclock refclock_zyfer = {
    zyfer_start, refclock_shutdown_unit<zyferunit>, zyfer_poll, nullptr, nullptr, nullptr, nullptr,
};
