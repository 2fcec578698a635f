// Seconds with a decimal fraction, the text of timeval and timespec values.
#include <climits>
#include <cstdio>

#include "lib_strbuf.h"
#include "ntp_assert.h"
#include "ntp_stdlib.h"

namespace {

constexpr unsigned kMaxDigits = 18;
static_assert(LONG_MAX / 10 >= 100000000000000000L, "10^18 fits a long");

}  // namespace

const char *format_time_fraction(time_t secs, long frac, int prec)
{
    REQUIRE(prec != 0);

    // The limit 10^digits must grow with every multiplication by 10;
    // 10^18 is the last power of ten a long holds, so a longer precision
    // is a programming error.
    const unsigned udigits =
        prec < 0 ? 0u - static_cast<unsigned>(prec) : static_cast<unsigned>(prec);
    INSIST(udigits <= kMaxDigits);
    const int digits = static_cast<int>(udigits);
    long limit = 1;
    for (int i = 0; i < digits; ++i)
        limit *= 10;

    // Fold a fraction outside [0, limit) into the seconds, flooring.
    u_int64 usecs = static_cast<u_int64>(secs);
    if (frac < 0 || frac >= limit) {
        long quot = frac / limit;
        long rem = frac % limit;
        if (rem < 0) {
            --quot;
            rem += limit;
        }
        usecs += static_cast<u_int64>(quot);
        frac = rem;
    }

    const bool negative = prec > 0 && static_cast<int64>(usecs) < 0;
    if (negative) {
        // Print the magnitude: -2 s + 0.25 s is "-1.750000".
        if (frac != 0) {
            usecs = ~usecs;
            frac = limit - frac;
        } else {
            usecs = 0u - usecs;
        }
    }

    char *buf = lib_getbuf();
    std::snprintf(buf, LIB_BUFLENGTH, "%s%lu.%0*ld", negative ? "-" : "",
                  static_cast<unsigned long>(usecs), digits, frac);
    return buf;
}
