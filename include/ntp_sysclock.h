// The one seam through which every program reads, sets, slews and
// disciplines the platform clock. Production builds reach the kernel
// through libntp's definitions; a test binary links a simulated clock that
// defines the same functions instead, and real processes under test get
// the kernel calls intercepted by a preloaded simulation.
#ifndef NTP_SYSCLOCK_H
#define NTP_SYSCLOCK_H

#include <ctime>
#include <sys/time.h>
#include <sys/timex.h>

// clock_gettime for the realtime clocks.
int sysclock_gettime(clockid_t clk, struct timespec *ts);
// clock_settime of CLOCK_REALTIME.
int sysclock_settime(clockid_t clk, const struct timespec *ts);
// settimeofday.
int sysclock_settimeofday(const struct timeval *tv);
// adjtime: replaces the outstanding slew, returns the remainder in old.
int sysclock_adjtime(const struct timeval *delta, struct timeval *old);
// ntp_adjtime (adjtimex): the kernel clock discipline; returns the clock state.
int sysclock_ntp_adjtime(struct timex *tx);
// ntp_gettime: the kernel's time with its error estimates.
int sysclock_ntp_gettime(struct ntptimeval *ntv);

#endif
