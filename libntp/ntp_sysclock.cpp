// The production side of the clock seam: straight kernel calls.
//
// Nothing else may live in this file. A test binary that links a simulated
// clock defines these same functions itself, and because every symbol of
// this object is then already defined, the linker never pulls it out of the
// library; anything added here would either go missing in those binaries or
// drag the real kernel calls back in.
#include "ntp_sysclock.h"

int sysclock_gettime(clockid_t clk, struct timespec *ts) { return clock_gettime(clk, ts); }

int sysclock_settime(clockid_t clk, const struct timespec *ts) { return clock_settime(clk, ts); }

int sysclock_settimeofday(const struct timeval *tv) { return settimeofday(tv, nullptr); }

int sysclock_adjtime(const struct timeval *delta, struct timeval *old)
{
    return adjtime(delta, old);
}

int sysclock_ntp_adjtime(struct timex *tx) { return ntp_adjtime(tx); }

int sysclock_ntp_gettime(struct ntptimeval *ntv) { return ntp_gettime(ntv); }
