// Value functions on timespec records (seconds and nanoseconds) and their
// conversions from and to l_fp: the algebra of timeops.h under the names
// of this record. A record is normalised when 0 <= tv_nsec < 10^9; its
// value is tv_sec + tv_nsec / 10^9 whatever the signs, so -0.5 s is
// (-1, 500000000).
#ifndef TIMESPECOPS_H
#define TIMESPECOPS_H

#include <ctime>

#include "timeops.h"

// x with 0 <= tv_nsec < 10^9 and the same value.
inline struct timespec normalize_tspec(struct timespec x) noexcept { return timeops::normalize(x); }
// a + b, normalised.
inline struct timespec add_tspec(struct timespec a, struct timespec b) noexcept
{
    return timeops::add(a, b);
}
// a + n nanoseconds, normalised.
inline struct timespec add_tspec_ns(struct timespec a, long n) noexcept
{
    return timeops::add_units(a, n);
}
// a - b, normalised.
inline struct timespec sub_tspec(struct timespec a, struct timespec b) noexcept
{
    return timeops::sub(a, b);
}
// a - n nanoseconds, normalised.
inline struct timespec sub_tspec_ns(struct timespec a, long n) noexcept
{
    return timeops::sub_units(a, n);
}
// -a, normalised.
inline struct timespec neg_tspec(struct timespec a) noexcept { return timeops::neg(a); }
// |a|, normalised.
inline struct timespec abs_tspec(struct timespec a) noexcept { return timeops::abs(a); }
// -1, 0 or 1 as a is below, equal to or above b; both taken as normalised.
inline int cmp_tspec(struct timespec a, struct timespec b) noexcept { return timeops::cmp(a, b); }
// cmp_tspec of the normalised operands.
inline int cmp_tspec_denorm(struct timespec a, struct timespec b) noexcept
{
    return timeops::cmp(timeops::normalize(a), timeops::normalize(b));
}
// The sign of a taken as normalised: of the seconds when non-zero, else 1
// for positive nanoseconds and 0 otherwise.
inline int test_tspec(struct timespec a) noexcept { return timeops::test(a); }
// test_tspec of the normalised operand.
inline int test_tspec_denorm(struct timespec a) noexcept
{
    return timeops::test(timeops::normalize(a));
}
// a as signed seconds with 9 decimals, in the string-buffer ring.
inline const char *tspectoa(struct timespec a) { return timeops::toa(a); }

// An interval as l_fp: low 32 bits of the seconds, the nanoseconds
// rounded to the nearest fraction.
inline l_fp tspec_intv_to_lfp(struct timespec a) noexcept { return timeops::intv_to_lfp(a); }
// A POSIX time stamp as NTP time stamp (the era is dropped).
inline l_fp tspec_stamp_to_lfp(struct timespec a) noexcept { return timeops::stamp_to_lfp(a); }
// A signed l_fp interval as a record: the magnitude converted, then
// negated and normalised for a negative x. A non-negative x comes back as
// converted, so its nanoseconds may round up to 10^9.
inline struct timespec lfp_intv_to_tspec(l_fp x) noexcept
{
    return timeops::lfp_intv_to<struct timespec>(x);
}
// An unsigned l_fp interval as a record; not normalised.
inline struct timespec lfp_uintv_to_tspec(l_fp x) noexcept
{
    return timeops::lfp_uintv_to<struct timespec>(x);
}
// An NTP time stamp as POSIX time stamp, unfolded into the 2^32-second
// window around *pivot (now when pivot is null); not normalised, so the
// nanoseconds may round up to 10^9.
inline struct timespec lfp_stamp_to_tspec(l_fp x, const time_t *pivot) noexcept
{
    return timeops::lfp_stamp_to<struct timespec>(x, pivot);
}

#endif
