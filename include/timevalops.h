// Value functions on timeval records (seconds and microseconds) and their
// conversions from and to l_fp: the algebra of timeops.h under the names
// of this record. A record is normalised when 0 <= tv_usec < 10^6; its
// value is tv_sec + tv_usec / 10^6 whatever the signs, so -0.5 s is
// (-1, 500000).
#ifndef TIMEVALOPS_H
#define TIMEVALOPS_H

#include <sys/time.h>

#include "timeops.h"

// x with 0 <= tv_usec < 10^6 and the same value.
inline struct timeval normalize_tval(struct timeval x) noexcept { return timeops::normalize(x); }
// a + b, normalised.
inline struct timeval add_tval(struct timeval a, struct timeval b) noexcept
{
    return timeops::add(a, b);
}
// a + n microseconds, normalised.
inline struct timeval add_tval_us(struct timeval a, long n) noexcept
{
    return timeops::add_units(a, n);
}
// a - b, normalised.
inline struct timeval sub_tval(struct timeval a, struct timeval b) noexcept
{
    return timeops::sub(a, b);
}
// a - n microseconds, normalised.
inline struct timeval sub_tval_us(struct timeval a, long n) noexcept
{
    return timeops::sub_units(a, n);
}
// -a, normalised.
inline struct timeval neg_tval(struct timeval a) noexcept { return timeops::neg(a); }
// |a|, normalised.
inline struct timeval abs_tval(struct timeval a) noexcept { return timeops::abs(a); }
// -1, 0 or 1 as a is below, equal to or above b; both taken as normalised.
inline int cmp_tval(struct timeval a, struct timeval b) noexcept { return timeops::cmp(a, b); }
// cmp_tval of the normalised operands.
inline int cmp_tval_denorm(struct timeval a, struct timeval b) noexcept
{
    return timeops::cmp(timeops::normalize(a), timeops::normalize(b));
}
// The sign of a taken as normalised: of the seconds when non-zero, else 1
// for positive microseconds and 0 otherwise.
inline int test_tval(struct timeval a) noexcept { return timeops::test(a); }
// test_tval of the normalised operand.
inline int test_tval_denorm(struct timeval a) noexcept
{
    return timeops::test(timeops::normalize(a));
}
// a as signed seconds with 6 decimals, in the string-buffer ring.
inline const char *tvaltoa(struct timeval a) { return timeops::toa(a); }

// An interval as l_fp: low 32 bits of the seconds, the microseconds
// rounded to the nearest fraction.
inline l_fp tval_intv_to_lfp(struct timeval a) noexcept { return timeops::intv_to_lfp(a); }
// A POSIX time stamp as NTP time stamp (the era is dropped).
inline l_fp tval_stamp_to_lfp(struct timeval a) noexcept { return timeops::stamp_to_lfp(a); }
// A signed l_fp interval as a record: the magnitude converted, then
// negated and normalised for a negative x. A non-negative x comes back as
// converted, so its microseconds may round up to 10^6.
inline struct timeval lfp_intv_to_tval(l_fp x) noexcept
{
    return timeops::lfp_intv_to<struct timeval>(x);
}
// An unsigned l_fp interval as a record; not normalised.
inline struct timeval lfp_uintv_to_tval(l_fp x) noexcept
{
    return timeops::lfp_uintv_to<struct timeval>(x);
}
// An NTP time stamp as POSIX time stamp, unfolded into the 2^32-second
// window around *pivot (now when pivot is null); normalised, unlike the
// timespec form.
inline struct timeval lfp_stamp_to_tval(l_fp x, const time_t *pivot) noexcept
{
    return timeops::normalize(timeops::lfp_stamp_to<struct timeval>(x, pivot));
}

#endif
