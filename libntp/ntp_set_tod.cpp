// Setting the time of day by the first of the platform's methods that
// works, and sticking to that method for the rest of the run.
#include <cerrno>

#include "ntp_sysclock.h"
#include "ntp_syslog.h"
#include "ntp_systime.h"

pset_tod_using set_tod_using = nullptr;

const char *const set_tod_used[4] = {"undetermined", "clock_settime", "settimeofday", "stime"};

namespace {

enum tod_method {
    SET_TOD_UNDETERMINED = 0,
    SET_TOD_CLOCK_SETTIME = 1,
    SET_TOD_SETTIMEOFDAY = 2,
    SET_TOD_STIME = 3
};

// The method that first worked; once one has, no other is tried again.
int tod = SET_TOD_UNDETERMINED;

bool may_try(int method) { return tod == SET_TOD_UNDETERMINED || tod == method; }

// The attempt's result and errno, reported at debug level 1.
void report_attempt(const char *fmt, int rc, int err)
{
    if (debug >= 1) {
        errno = err;
        mprintf(fmt, rc);
    }
}

int try_clock_settime(const struct timeval *tvp, int *err)
{
    struct timespec ts;
    ts.tv_sec = tvp->tv_sec;
    ts.tv_nsec = 1000L * tvp->tv_usec;
    errno = 0;
    const int rc = sysclock_settime(CLOCK_REALTIME, &ts);
    *err = errno;
    report_attempt("ntp_set_tod: clock_settime: %d %m\n", rc, *err);
    return rc;
}

int try_settimeofday(const struct timeval *tvp, int *err)
{
    // A slew still running would carry on from the new time and pull it off.
    struct timeval zero = {0, 0};
    sysclock_adjtime(&zero, nullptr);
    errno = 0;
    const int rc = sysclock_settimeofday(tvp);
    *err = errno;
    report_attempt("ntp_set_tod: settimeofday: %d %m\n", rc, *err);
    return rc;
}

// This C library has no stime(): the method fails as a call that is not
// there would.
int try_stime(const struct timeval *, int *err)
{
    errno = ENOSYS;
    const int rc = -1;
    *err = errno;
    report_attempt("ntp_set_tod: stime: %d %m\n", rc, *err);
    return rc;
}

}  // namespace

int ntp_set_tod(struct timeval *tvp, void *tzp)
{
    (void)tzp;
    if (debug >= 1)
        mprintf("In ntp_set_tod\n");

    int rc = -1;
    int saved_errno = 0;
    if (may_try(SET_TOD_CLOCK_SETTIME)) {
        rc = try_clock_settime(tvp, &saved_errno);
        if (rc == 0 && tod == SET_TOD_UNDETERMINED)
            tod = SET_TOD_CLOCK_SETTIME;
    }
    if (rc != 0 && may_try(SET_TOD_SETTIMEOFDAY)) {
        rc = try_settimeofday(tvp, &saved_errno);
        if (rc == 0 && tod == SET_TOD_UNDETERMINED)
            tod = SET_TOD_SETTIMEOFDAY;
    }
    if (rc != 0 && may_try(SET_TOD_STIME)) {
        int stime_errno = 0;
        rc = try_stime(tvp, &stime_errno);
        if (rc == 0 && tod == SET_TOD_UNDETERMINED)
            tod = SET_TOD_STIME;
        // A call this library lacks says nothing about why the real ones
        // failed: the caller hears the refusal of the last call that exists
        // ("Operation not permitted" without the right), not ENOSYS.
        if (saved_errno == 0)
            saved_errno = stime_errno;
    }

    if (debug >= 1) {
        errno = saved_errno;
        mprintf("ntp_set_tod: Final result: %s: %d %m\n", set_tod_used[tod], rc);
    }
    if (rc == 0 && set_tod_using) {
        (*set_tod_using)(set_tod_used[tod]);
        set_tod_using = nullptr;
    }
    errno = saved_errno;
    return rc;
}
