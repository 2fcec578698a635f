// The scripted clock seam: no call reaches the kernel.
#include "scripted_sysclock.h"

#include <cerrno>

#include "ntp_sysclock.h"

namespace scripted {
// Setting and slewing calls are recorded before their outcome is decided, so a call told to fail
// still appears in the list. Setting does not move the reading, and an error value stays in force
// until the test changes it.
int settime_errno = 0;
int settimeofday_errno = 0;
int adjtime_errno = 0;
struct timespec now = {1700000000, 0};
std::vector<record> calls;
}  // namespace scripted

namespace {
int result_of(int err)
{
    if (err == 0)
        return 0;
    errno = err;
    return -1;
}
}  // namespace

int sysclock_gettime(clockid_t, struct timespec *ts)
{
    *ts = scripted::now;
    return 0;
}

int sysclock_settime(clockid_t, const struct timespec *ts)
{
    scripted::calls.push_back({scripted::call::clock_settime, ts->tv_sec, ts->tv_nsec, false});
    return result_of(scripted::settime_errno);
}

int sysclock_settimeofday(const struct timeval *tv)
{
    scripted::calls.push_back({scripted::call::settimeofday, tv->tv_sec, tv->tv_usec, false});
    return result_of(scripted::settimeofday_errno);
}

int sysclock_adjtime(const struct timeval *delta, struct timeval *old)
{
    // A null delta is recorded as -1 and -1, which tells it from a slew of zero.
    scripted::calls.push_back({scripted::call::adjtime, delta ? delta->tv_sec : -1,
                               delta ? delta->tv_usec : -1, old != nullptr});
    if (old) {
        old->tv_sec = 0;
        old->tv_usec = 0;
    }
    return result_of(scripted::adjtime_errno);
}

int sysclock_ntp_adjtime(struct timex *)
{
    // Fails whatever the test scripts, and leaves no record.
    errno = ENOSYS;
    return -1;
}

int sysclock_ntp_gettime(struct ntptimeval *)
{
    errno = ENOSYS;
    return -1;
}
