// Clock type 22: the pulse-per-second signal alone. Each sample is the
// pulse's offset from the nearest second, so the clock only serves once
// another source has the system clock within half a second; it marks its
// association a PPS source for the clock selection.
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ntp.h"
#include "ntp_io.h"
#include "ntp_proto.h"
#include "ntp_refclock.h"
#include "ntp_refclock_driver.h"
#include "ntp_status.h"
#include "ntp_stdlib.h"
#include "ntp_syslog.h"
#include "ntp_timepps.h"
#include "ntp_util.h"

namespace {

constexpr int kPrecision = -20;
constexpr u_char kStratumUnspec = 16;
constexpr char kDevice[] = "/dev/pps%d";
constexpr char kRefid[] = "PPS\0";
constexpr char kDescription[] = "PPS Clock Discipline";

struct ppsunit {
    struct refclock_atom atom;
    int fddev;
};

int atom_start(int unit, struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    peer->precision = kPrecision;
    pp->clockdesc = kDescription;
    pp->stratum = kStratumUnspec;
    std::memcpy(&pp->refid, kRefid, 4);
    ppsunit *up = refclock_unit_give(pp, refclock_unit_new<ppsunit>());
    up->fddev = -1;

    char device[80];
    std::snprintf(device, sizeof(device), kDevice, unit);
    up->fddev = open(device, O_RDWR | O_NOCTTY, 0777);
    if (up->fddev <= 0) {
        msyslog(LOG_ERR, "refclock_atom: %s: %m", device);
        if (up->fddev == 0)
            close(0);
        up->fddev = -1;
        return 0;
    }
    return refclock_ppsapi(up->fddev, &up->atom);
}

void atom_shutdown(int, struct peer *peer)
{
    refclock_unit<ppsunit> up = refclock_unit_take<ppsunit>(peer->procptr);
    if (up == nullptr)
        return;
    // The handle goes with the unit: it holds memory and possibly a
    // descriptor of its own.
    if (up->atom.handle != 0) {
        time_pps_destroy(up->atom.handle);
        up->atom.handle = 0;
    }
    if (up->fddev > 0)
        close(up->fddev);
}

void atom_timer(int, struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    auto *up = static_cast<ppsunit *>(pp->unitptr);
    if (refclock_pps(peer, &up->atom, pp->sloppyclockflag) <= 0)
        return;
    peer->flags |= FLAG_PPS;
    if (pp->sloppyclockflag & CLK_FLAG4) {
        char text[32];
        std::snprintf(text, sizeof(text), "%.9f", pp->filter[pp->coderecv]);
        record_clock_stats(&peer->srcadr, text);
    }
}

void atom_poll(int, struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    if (sys_leap == LEAP_NOTINSYNC)
        return;
    pp->polls++;
    if (pp->coderecv == pp->codeproc) {
        peer->flags &= ~FLAG_PPS;
        refclock_report(peer, CEVNT_TIMEOUT);
        return;
    }
    pp->lastref = pp->lastrec;
    refclock_receive(peer);
}

}  // namespace

extern const struct refclock refclock_atom;
const struct refclock refclock_atom = {
    atom_start, atom_shutdown, atom_poll, nullptr, nullptr, nullptr, atom_timer,
};
