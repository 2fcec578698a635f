// The framework's pulse-per-second helpers: a handle on a clock's line,
// its parameters once the system is synchronised, and the newest pulse as
// a sample of the clock's ring.
#include <syslog.h>

#include <cerrno>
#include <cmath>
#include <cstdio>

#include "ntp.h"
#include "ntp_loopfilter.h"
#include "ntp_proto.h"
#include "ntp_refclock.h"
#include "ntp_status.h"
#include "ntp_stdlib.h"
#include "ntp_syslog.h"
#include "ntp_timepps.h"
#include "ntp_timer.h"

// Turns pulse time stamps into offset samples in the same ring that refclock_sample drains. A
// driver first obtains a handle through refclock_ppsapi, which keeps an existing one, then calls
// refclock_pps for each sample. The edge is configured on the first such call made once the system
// is synchronised; until then no capture bit is set in ap and no sample is taken. The last stamp
// kept in ap tells a new pulse from one already used.
int refclock_ppsapi(int fddev, struct refclock_atom *ap)
{
    if (ap->handle == 0 && time_pps_create(fddev, &ap->handle) < 0) {
        msyslog(LOG_ERR, "refclock_ppsapi: time_pps_create: %m");
        return 0;
    }
    return 1;
}

int refclock_params(int mode, struct refclock_atom *ap)
{
    ap->pps_params = pps_params_t{};
    ap->pps_params.api_version = TEMPUS_PPS_API_VERS;
    ap->pps_params.mode =
        PPS_TSFMT_TSPEC | ((mode & CLK_FLAG2) ? PPS_CAPTURECLEAR : PPS_CAPTUREASSERT);
    if (time_pps_setparams(ap->handle, &ap->pps_params) < 0) {
        msyslog(LOG_ERR, "refclock_params: time_pps_setparams: %m");
        return 0;
    }
    // EOPNOTSUPP from the binding is tolerated and pps_enable is still set; another error, such as
    // EPERM, returns 0 first.
    if (mode & CLK_FLAG3) {
        if (time_pps_kcbind(ap->handle, PPS_KC_HARDPPS, ap->pps_params.mode & PPS_CAPTUREBOTH,
                            PPS_TSFMT_TSPEC) < 0 &&
            errno != EOPNOTSUPP) {
            msyslog(LOG_ERR, "refclock_params: time_pps_kcbind: %m");
            return 0;
        }
        pps_enable = 1;
    }
    return 1;
}

int refclock_pps(struct peer *peer, struct refclock_atom *ap, int mode)
{
    (void)mode;
    struct refclockproc *pp = peer->procptr;
    if (ap->handle == 0)
        return 0;
    // A zero mode marks parameters not yet set; refclock_params makes it nonzero, so this step is
    // not repeated on later calls.
    if (ap->pps_params.mode == 0 && sys_leap != LEAP_NOTINSYNC) {
        if (refclock_params(pp->sloppyclockflag, ap) < 1)
            return 0;
    }
    pps_info_t info{};
    const struct timespec no_wait {
    };
    if (time_pps_fetch(ap->handle, PPS_TSFMT_TSPEC, &info, &no_wait) < 0) {
        refclock_report(peer, CEVNT_FAULT);
        return 0;
    }
    const struct timespec before = ap->ts;
    if (ap->pps_params.mode & PPS_CAPTUREASSERT)
        ap->ts = info.assert_timestamp;
    else if (ap->pps_params.mode & PPS_CAPTURECLEAR)
        ap->ts = info.clear_timestamp;
    else
        return 0;
    // An unchanged stamp means no pulse since the last call, and counting it again would weight
    // one pulse twice.
    if (ap->ts.tv_sec == before.tv_sec && ap->ts.tv_nsec == before.tv_nsec)
        return 0;
    // A stamp a kernel source could not produce is no pulse.
    if (ap->ts.tv_nsec < 0 || ap->ts.tv_nsec >= 1000000000L)
        return 0;

    pp->lastrec.l_ui = static_cast<u_int32>(ap->ts.tv_sec) + JAN_1970;
    pp->lastrec.l_uf = static_cast<u_int32>(std::ldexp(ap->ts.tv_nsec / 1e9, 32));
    double d = ap->ts.tv_nsec / 1e9;
    // A stamp fraction of 0.999998 becomes -0.000002, a pulse stamped just before its second.
    if (d > 0.5)
        d -= 1.0;  // the pulse marks the nearest second
    pp->coderecv = (pp->coderecv + 1) % MAXSTAGE;
    // The sign flips because a late stamp means the local clock is fast: d of 0.000003 with no
    // fudge stores -0.000003.
    pp->filter[pp->coderecv] = pp->fudgetime1 - d;
    if (pp->coderecv == pp->codeproc)
        pp->codeproc = (pp->codeproc + 1) % MAXSTAGE;
    if (debug > 1)
        std::printf("refclock_pps: %lu %f %f\n", current_time, d, pp->fudgetime1);
    return 1;
}
