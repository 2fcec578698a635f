// Clock type 3: the PSTI/Traconex WWV/WWVH receiver. Each poll sends three
// queries (time, date, status); the three answering lines are gathered
// into one text and decoded together.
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
#include "ntp_systime.h"
#include "ntp_util.h"
#include "recvbuff.h"

namespace {

constexpr char kDevice[] = "/dev/wwv%d";
constexpr u_int kSpeed = 9600;
constexpr int kPrecision = -10;
constexpr char kDescription[] = "PSTI/Traconex WWV/WWVH Receiver";
constexpr char kQueries[] = "QTQDQMT";  // the first six characters are sent
constexpr int kQueryLen = 6;
constexpr int kRoom = BMAX - 2;          // gathered text: room for a blank and the end
constexpr int kMinGathered = 46;         // the shortest text the decoder can read
constexpr double kUnsetDrift = 0.00001;  // the receiver's drift while unset, s/s
constexpr double kSettling = 1.5;        // association dispersion of a fresh start, s

struct pstunit {
    int tcswitch;
    char *lastptr;
};

u_int32 refid_of(const char *text)
{
    u_int32 id = 0;
    std::memcpy(&id, text, std::strlen(text) < 4 ? std::strlen(text) : 4);
    return id;
}

void pst_receive(struct recvbuf *rbufp);

int pst_start(int unit, struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    char device[20];
    std::snprintf(device, sizeof(device), kDevice, unit);
    if (!refclock_open_attach(peer, device, kSpeed, LINE_CLOCK, pst_receive))
        return 0;
    pstunit *up = refclock_unit_give(pp, refclock_unit_new<pstunit>());
    up->lastptr = pp->a_lastcode;
    peer->precision = kPrecision;
    pp->clockdesc = kDescription;
    pp->refid = refid_of("WWV");
    return 1;
}

void pst_receive(struct recvbuf *rbufp)
{
    struct peer *peer = rbufp->recv_peer;
    struct refclockproc *pp = peer->procptr;
    auto *up = static_cast<pstunit *>(pp->unitptr);

    // Gathering stops when the text is full; further lines wait for the
    // next poll.
    const int gathered = static_cast<int>(up->lastptr - pp->a_lastcode);
    const int room = kRoom - gathered;
    if (room < 2)
        return;
    l_fp trtmp{};
    const int n = refclock_gtlin(rbufp, up->lastptr, room, &trtmp);
    up->lastptr += n;
    *up->lastptr++ = ' ';
    *up->lastptr = '\0';
    if (up->tcswitch == 0)
        pp->lastrec = trtmp;
    up->tcswitch++;
    pp->lencode = static_cast<int>(up->lastptr - pp->a_lastcode);
    if (up->tcswitch < 3)
        return;

    if (pp->lencode < kMinGathered) {
        refclock_report(peer, CEVNT_BADREPLY);
        return;
    }
    char ampmchar = ' ', daychar = ' ';
    char junque[10] = {};  // a 9-character word
    char info[14] = {};    // the 13-character status word
    long ltemp = 0, msec = 0;
    if (std::sscanf(pp->a_lastcode, "%c%2d:%2d:%2d.%3ld%c %9s%3d%13s%4ld", &ampmchar, &pp->hour,
                    &pp->minute, &pp->second, &msec, &daychar, junque, &pp->day, info,
                    &ltemp) != 10 ||
        msec < 0 || msec > 999 || ltemp < 0) {
        refclock_report(peer, CEVNT_BADREPLY);
        return;
    }
    pp->nsec = msec * 1000000L;
    pp->leap = std::strlen(info) > 9 && info[9] == '8' ? LEAP_NOWARNING : LEAP_NOTINSYNC;
    const bool wwvh = std::strlen(info) > 12 && info[12] == 'H';
    pp->refid = refid_of(wwvh ? "WWVH" : "WWV");
    if (peer->stratum <= 1)
        peer->refid = pp->refid;
    if (ltemp == 0)
        pp->lastref = pp->lastrec;
    pp->disp = static_cast<double>(ltemp) * 60 * kUnsetDrift;
    if (!refclock_process(pp)) {
        refclock_report(peer, CEVNT_BADTIME);
        return;
    }
    if (peer->disp > kSettling)
        refclock_receive(peer);
}

void pst_poll(int, struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    auto *up = static_cast<pstunit *>(pp->unitptr);
    up->tcswitch = 0;
    up->lastptr = pp->a_lastcode;
    if (write(pp->io.fd, kQueries, kQueryLen) != kQueryLen)
        refclock_report(peer, CEVNT_FAULT);
    if (pp->coderecv == pp->codeproc) {
        refclock_report(peer, CEVNT_TIMEOUT);
        return;
    }
    refclock_receive(peer);
    record_clock_stats(&peer->srcadr, pp->a_lastcode);
    if (debug)
        std::printf("pst: timecode %d %s\n", pp->lencode, pp->a_lastcode);
    pp->polls++;
}

}  // namespace

extern const struct refclock refclock_pst;
const struct refclock refclock_pst = {
    pst_start, refclock_shutdown_unit<pstunit>, pst_poll, nullptr, nullptr, nullptr, nullptr,
};
