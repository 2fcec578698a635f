// Clock type 1: the host's own clock as a reference, so that an isolated
// host still serves time at a chosen stratum.
#include <cstring>

#include "ntp.h"
#include "ntp_proto.h"
#include "ntp_refclock.h"

namespace {

constexpr int kStratum = 5;
constexpr double kDispersion = 0.01;  // s
constexpr const char kRefid[] = "LOCL";
constexpr const char kDescription[] = "Undisciplined local clock";

u_int32 refid_of(const char *text)
{
    u_int32 id = 0;
    std::memcpy(&id, text, 4);
    return id;
}

int local_start(int, struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    peer->precision = sys_precision;
    pp->leap = LEAP_NOTINSYNC;
    peer->stratum = kStratum;
    pp->stratum = kStratum;
    pp->clockdesc = kDescription;
    pp->refid = refid_of(kRefid);
    return 1;
}

void local_poll(int, struct peer *peer)
{
    // The local clock only stands in while nothing better leads.
    if (sys_peer != nullptr && sys_peer != peer)
        return;
    struct refclockproc *pp = peer->procptr;
    pp->polls++;
    refclock_process_offset(pp, pp->lastrec, pp->lastrec, 0.0);
    pp->leap = (pp->sloppyclockflag & CLK_FLAG1) ? LEAP_ADDSECOND : LEAP_NOWARNING;
    pp->disp = kDispersion;
    pp->jitter = 0.0;
    pp->lastref = pp->lastrec;
    refclock_receive(peer);
}

}  // namespace

extern const struct refclock refclock_local;
const struct refclock refclock_local = {
    local_start, nullptr, local_poll, nullptr, nullptr, nullptr, nullptr,
};
