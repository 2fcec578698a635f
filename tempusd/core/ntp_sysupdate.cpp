// The system variable update: the system peer's values become what this
// host shows its clients, and the combined offset goes to the discipline.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "ntp.h"
#include "ntp_crypto.h"
#include "ntp_keys.h"
#include "ntp_control_server.h"
#include "ntp_leapsec.h"
#include "ntp_loopfilter.h"
#include "ntp_peer.h"
#include "ntp_proto.h"
#include "ntp_select.h"
#include "ntp_syslog.h"
#include "ntp_systime.h"
#include "ntp_sysupdate.h"
#include "ntp_timer.h"
#include "tempusd.h"

namespace {

double pow2(int exponent) { return std::ldexp(1.0, exponent); }

u_int32 text_refid(const char *four)
{
    u_int32 id;
    std::memcpy(&id, four, sizeof id);
    return id;
}

// This platform has no service manager: what it would have been asked is
// logged, and the daemon ends as without one.
[[noreturn]] void panic_exit()
{
    if (const char *fmri = std::getenv("SMF_FMRI"))
        msyslog(LOG_ERR, "no service manager here to put %s into maintenance", fmri);
    std::exit(-1);
}

// The first synchronisation (since start or a step): the parent waiting
// for it is released, and the survivors' leap-second votes are counted.
void first_sync()
{
    sys_leap = LEAP_NOWARNING;
    if (crypto_flags)
        crypto_update();
    if (waitsync_fd_to_close != -1) {
        close(waitsync_fd_to_close);
        waitsync_fd_to_close = -1;
        if (debug)
            mprintf("notified parent --wait-sync is done\n");
    }
}

void leap_votes()
{
    if (leapsec != 0)
        return;
    const int half = sys_survivors / 2;
    if (leap_vote_ins > leap_vote_del && leap_vote_ins > half) {
        l_fp now;
        get_systime(&now);
        leapsec_add_dyn(1, now.l_ui, nullptr);
    }
    if (leap_vote_del > leap_vote_ins && leap_vote_del > half) {
        l_fp now;
        get_systime(&now);
        leapsec_add_dyn(0, now.l_ui, nullptr);
    }
}

// After a step every association starts afresh and this host has no time to show.
void after_step()
{
    clear_all();
    sys_leap = LEAP_NOTINSYNC;
    sys_stratum = STRATUM_UNSPEC;
    sys_refid = text_refid("STEP");
    sys_rootdelay = 0.0;
    sys_rootdisp = 0.0;
    sys_reftime = l_fp{};
    sys_jitter = pow2(sys_precision);
    leapsec_reset_frame();
}

}  // namespace

void clock_update(struct peer *peer)
{
    sys_peer = peer;
    sys_epoch = peer->epoch;
    if (sys_poll < peer->minpoll)
        sys_poll = peer->minpoll;
    if (sys_poll > peer->maxpoll)
        sys_poll = peer->maxpoll;
    poll_update(peer, sys_poll);
    sys_stratum = static_cast<u_char>(std::min(peer->stratum + 1, STRATUM_UNSPEC));
    if (peer->stratum == STRATUM_REFCLOCK || peer->stratum == STRATUM_UNSPEC)
        sys_refid = peer->refid;
    else
        sys_refid = addr2refid(&peer->srcadr);

    const double dtemp = peer->rootdisp + peer->disp + sys_jitter +
                         clock_phi * static_cast<double>(current_time - peer->update) +
                         std::fabs(sys_offset);
    sys_rootdisp = dtemp > sys_mindisp ? dtemp : sys_mindisp;
    sys_rootdelay = peer->delay + peer->rootdelay;
    sys_reftime = peer->dst;

    if (debug)
        mprintf("clock_update: at %lu sample %lu associd %d\n", current_time, peer->epoch,
                peer->associd);

    switch (local_clock(peer, sys_offset)) {
    case -1: panic_exit();
    case 2: after_step(); break;
    case 1:
        if (sys_leap == LEAP_NOTINSYNC)
            first_sync();
        leap_votes();
        break;
    default: break;
    }
}
