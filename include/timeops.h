// Value functions on time records of whole seconds and a sub-second count,
// and their conversions from and to l_fp: one algebra for timespec
// (nanoseconds) and timeval (microseconds), which timespecops.h and
// timevalops.h name for each record. Records are passed and returned by
// value. A record is normalised when 0 <= its sub-second count < the units
// of a second; its value is seconds + count / units whatever the signs, so
// -0.5 s is (-1, 500000000) as a timespec and (-1, 500000) as a timeval.
#ifndef TIMEOPS_H
#define TIMEOPS_H

#include <sys/time.h>

#include <ctime>

#include "ntp_calendar.h"
#include "ntp_fp.h"
#include "ntp_stdlib.h"
#include "ntp_types.h"

namespace timeops {

// What tells the records apart: the sub-second field, its units per
// second and the decimals of its text form.
template <class T>
struct unit;

template <>
struct unit<struct timespec> {
    static constexpr long per_sec = 1000000000;
    static constexpr int decimals = 9;
    static constexpr auto part = &timespec::tv_nsec;
};

template <>
struct unit<struct timeval> {
    static constexpr long per_sec = 1000000;
    static constexpr int decimals = 6;
    static constexpr auto part = &timeval::tv_usec;
};

// Sums that wrap instead of overflowing, so that no record gives
// undefined behaviour (values that far out are garbage in any case).
constexpr time_t wrap_add(time_t a, time_t b) noexcept
{
    return static_cast<time_t>(static_cast<u_int64>(a) + static_cast<u_int64>(b));
}
constexpr long wrap_addl(long a, long b) noexcept
{
    return static_cast<long>(static_cast<unsigned long>(a) + static_cast<unsigned long>(b));
}

// The fraction 2^-32 s in units of T, rounded to nearest (may be a whole
// second's units).
template <class T>
constexpr long frac_to_units(u_int32 frac) noexcept
{
    return static_cast<long>((static_cast<u_int64>(frac) * unit<T>::per_sec + 0x80000000u) >> 32);
}

// Units of T below a second as a fraction of 2^-32 s, rounded to nearest.
template <class T>
constexpr u_int32 units_to_frac(long units) noexcept
{
    constexpr long per_sec = unit<T>::per_sec;
    return static_cast<u_int32>(((static_cast<u_int64>(units) << 32) + per_sec / 2) / per_sec);
}

// x with 0 <= sub-second count < units and the same value.
template <class T>
T normalize(T x) noexcept
{
    constexpr long per_sec = unit<T>::per_sec;
    auto &part = x.*unit<T>::part;
    // A far-out count moves whole seconds in one step; anything within
    // three seconds is settled by the loops alone.
    if (part < -3 * per_sec || part > 3 * per_sec) {
        const long q = part / per_sec;
        x.tv_sec = wrap_add(x.tv_sec, q);
        part -= q * per_sec;
    }
    while (part < 0) {
        part += per_sec;
        x.tv_sec = wrap_add(x.tv_sec, -1);
    }
    while (part >= per_sec) {
        part -= per_sec;
        x.tv_sec = wrap_add(x.tv_sec, 1);
    }
    return x;
}

// a + b, normalised.
template <class T>
T add(T a, T b) noexcept
{
    constexpr auto part = unit<T>::part;
    a.tv_sec = wrap_add(a.tv_sec, b.tv_sec);
    a.*part = wrap_addl(a.*part, b.*part);
    return normalize(a);
}

// a + n units, normalised.
template <class T>
T add_units(T a, long n) noexcept
{
    a.*unit<T>::part = wrap_addl(a.*unit<T>::part, n);
    return normalize(a);
}

// a - b, normalised.
template <class T>
T sub(T a, T b) noexcept
{
    constexpr auto part = unit<T>::part;
    a.tv_sec = wrap_add(a.tv_sec, 0 - static_cast<u_int64>(b.tv_sec));
    a.*part = wrap_addl(a.*part, 0 - static_cast<unsigned long>(b.*part));
    return normalize(a);
}

// a - n units, normalised.
template <class T>
T sub_units(T a, long n) noexcept
{
    a.*unit<T>::part = wrap_addl(a.*unit<T>::part, 0 - static_cast<unsigned long>(n));
    return normalize(a);
}

// -a, normalised.
template <class T>
T neg(T a) noexcept
{
    constexpr auto part = unit<T>::part;
    a.tv_sec = static_cast<time_t>(0 - static_cast<u_int64>(a.tv_sec));
    a.*part = static_cast<long>(0 - static_cast<unsigned long>(a.*part));
    return normalize(a);
}

// |a|, normalised.
template <class T>
T abs(T a) noexcept
{
    constexpr auto part = unit<T>::part;
    T c = normalize(a);
    if (c.tv_sec < 0) {
        if (c.*part != 0) {
            c.tv_sec = static_cast<time_t>(~static_cast<u_int64>(c.tv_sec));
            c.*part = unit<T>::per_sec - c.*part;
        } else {
            c.tv_sec = static_cast<time_t>(0 - static_cast<u_int64>(c.tv_sec));
        }
    }
    return c;
}

// -1, 0 or 1 as a is below, equal to or above b; both taken as normalised.
template <class T>
int cmp(T a, T b) noexcept
{
    constexpr auto part = unit<T>::part;
    if (a.tv_sec != b.tv_sec)
        return a.tv_sec < b.tv_sec ? -1 : 1;
    if (a.*part != b.*part)
        return a.*part < b.*part ? -1 : 1;
    return 0;
}

// The sign of a taken as normalised: of the seconds when non-zero, else 1
// for a positive sub-second count and 0 otherwise.
template <class T>
int test(T a) noexcept
{
    if (a.tv_sec != 0)
        return a.tv_sec < 0 ? -1 : 1;
    return a.*unit<T>::part > 0 ? 1 : 0;
}

// a as signed seconds with the record's decimals, in the string-buffer ring.
template <class T>
const char *toa(T a)
{
    return format_time_fraction(a.tv_sec, a.*unit<T>::part, unit<T>::decimals);
}

// An interval as l_fp: low 32 bits of the seconds, the sub-second count
// rounded to the nearest fraction.
template <class T>
l_fp intv_to_lfp(T a) noexcept
{
    const T v = normalize(a);
    l_fp r{};
    r.Ul_i.Xl_ui = static_cast<u_int32>(v.tv_sec);
    r.l_uf = units_to_frac<T>(v.*unit<T>::part);
    return r;
}

// A POSIX time stamp as NTP time stamp (the era is dropped).
template <class T>
l_fp stamp_to_lfp(T a) noexcept
{
    l_fp r = intv_to_lfp(a);
    r.Ul_i.Xl_ui += JAN_1970;
    return r;
}

// A signed l_fp interval as a record: the magnitude converted, then
// negated and normalised for a negative x. A non-negative x comes back as
// converted, so its sub-second count may round up to a whole second.
template <class T>
T lfp_intv_to(l_fp x) noexcept
{
    constexpr auto part = unit<T>::part;
    const bool negative = L_ISNEG(&x);
    if (negative)
        L_NEG(&x);
    T r{};
    // The magnitude's seconds read unsigned: -2^31 s has the magnitude 2^31.
    r.tv_sec = static_cast<time_t>(x.Ul_i.Xl_ui);
    r.*part = frac_to_units<T>(x.l_uf);
    if (negative) {
        r.tv_sec = -r.tv_sec;
        r.*part = -(r.*part);
        r = normalize(r);
    }
    return r;
}

// An unsigned l_fp interval as a record; not normalised.
template <class T>
T lfp_uintv_to(l_fp x) noexcept
{
    T r{};
    r.tv_sec = static_cast<time_t>(x.Ul_i.Xl_ui);
    r.*unit<T>::part = frac_to_units<T>(x.l_uf);
    return r;
}

// An NTP time stamp as POSIX time stamp, unfolded into the 2^32-second
// window around *pivot (now when pivot is null); not normalised, so the
// sub-second count may round up to a whole second.
template <class T>
T lfp_stamp_to(l_fp x, const time_t *pivot) noexcept
{
    T r{};
    const vint64 sec = ntpcal_ntp_to_time(x.Ul_i.Xl_ui, pivot);
    r.tv_sec = static_cast<time_t>(sec.q_s);
    r.*unit<T>::part = frac_to_units<T>(x.l_uf);
    return r;
}

}  // namespace timeops

#endif
