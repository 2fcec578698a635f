// Value functions on timeval records (seconds and microseconds) and their
// conversions from and to l_fp. Records are passed and returned by value.
// A record is normalised when 0 <= tv_usec < 10^6; its value is
// tv_sec + tv_usec / 10^6 whatever the signs, so -0.5 s is (-1, 500000).
#ifndef TIMEVALOPS_H
#define TIMEVALOPS_H

#include <sys/time.h>

#include <ctime>

#include "ntp_calendar.h"
#include "ntp_fp.h"
#include "ntp_stdlib.h"
#include "ntp_types.h"

namespace timeval_detail {

constexpr long kMicros = 1000000;
constexpr u_int32 kNtpToPosix = 2208988800u;  // seconds from 1900 to 1970

// Sums that wrap instead of overflowing, so that no record gives
// undefined behaviour (values that far out are garbage in any case).
constexpr time_t wrap_add(time_t a, time_t b) noexcept {
    return static_cast<time_t>(static_cast<u_int64>(a) + static_cast<u_int64>(b));
}
constexpr long wrap_addl(long a, long b) noexcept {
    return static_cast<long>(static_cast<unsigned long>(a) + static_cast<unsigned long>(b));
}

// The fraction 2^-32 s as microseconds, rounded to nearest (may be 10^6).
constexpr long frac_to_usec(u_int32 frac) noexcept {
    return static_cast<long>((static_cast<u_int64>(frac) * kMicros + 0x80000000u) >> 32);
}

// Microseconds 0 .. 10^6-1 as a fraction of 2^-32 s, rounded to nearest.
constexpr u_int32 usec_to_frac(long usec) noexcept {
    return static_cast<u_int32>(((static_cast<u_int64>(usec) << 32) + kMicros / 2) / kMicros);
}

}  // namespace timeval_detail

// x with 0 <= tv_usec < 10^6 and the same value.
inline struct timeval normalize_tval(struct timeval x) noexcept {
    using namespace timeval_detail;
    // Far-out microseconds move whole seconds in one step; anything
    // within three seconds is settled by the loops alone.
    if (x.tv_usec < -3 * kMicros || x.tv_usec > 3 * kMicros) {
        const long q = x.tv_usec / kMicros;
        x.tv_sec = wrap_add(x.tv_sec, q);
        x.tv_usec -= q * kMicros;
    }
    while (x.tv_usec < 0) {
        x.tv_usec += kMicros;
        x.tv_sec = wrap_add(x.tv_sec, -1);
    }
    while (x.tv_usec >= kMicros) {
        x.tv_usec -= kMicros;
        x.tv_sec = wrap_add(x.tv_sec, 1);
    }
    return x;
}

// a + b, normalised.
inline struct timeval add_tval(struct timeval a, struct timeval b) noexcept {
    using namespace timeval_detail;
    a.tv_sec = wrap_add(a.tv_sec, b.tv_sec);
    a.tv_usec = wrap_addl(a.tv_usec, b.tv_usec);
    return normalize_tval(a);
}

// a + n microseconds, normalised.
inline struct timeval add_tval_us(struct timeval a, long n) noexcept {
    a.tv_usec = timeval_detail::wrap_addl(a.tv_usec, n);
    return normalize_tval(a);
}

// a - b, normalised.
inline struct timeval sub_tval(struct timeval a, struct timeval b) noexcept {
    using namespace timeval_detail;
    a.tv_sec = wrap_add(a.tv_sec, 0 - static_cast<u_int64>(b.tv_sec));
    a.tv_usec = wrap_addl(a.tv_usec, 0 - static_cast<unsigned long>(b.tv_usec));
    return normalize_tval(a);
}

// a - n microseconds, normalised.
inline struct timeval sub_tval_us(struct timeval a, long n) noexcept {
    a.tv_usec = timeval_detail::wrap_addl(a.tv_usec, 0 - static_cast<unsigned long>(n));
    return normalize_tval(a);
}

// -a, normalised.
inline struct timeval neg_tval(struct timeval a) noexcept {
    a.tv_sec = static_cast<time_t>(0 - static_cast<u_int64>(a.tv_sec));
    a.tv_usec = static_cast<long>(0 - static_cast<unsigned long>(a.tv_usec));
    return normalize_tval(a);
}

// |a|, normalised.
inline struct timeval abs_tval(struct timeval a) noexcept {
    using namespace timeval_detail;
    struct timeval c = normalize_tval(a);
    if (c.tv_sec < 0) {
        if (c.tv_usec != 0) {
            c.tv_sec = static_cast<time_t>(~static_cast<u_int64>(c.tv_sec));
            c.tv_usec = kMicros - c.tv_usec;
        } else {
            c.tv_sec = static_cast<time_t>(0 - static_cast<u_int64>(c.tv_sec));
        }
    }
    return c;
}

// -1, 0 or 1 as a is below, equal to or above b; both taken as normalised.
inline int cmp_tval(struct timeval a, struct timeval b) noexcept {
    if (a.tv_sec != b.tv_sec)
        return a.tv_sec < b.tv_sec ? -1 : 1;
    if (a.tv_usec != b.tv_usec)
        return a.tv_usec < b.tv_usec ? -1 : 1;
    return 0;
}

// cmp_tval of the normalised operands.
inline int cmp_tval_denorm(struct timeval a, struct timeval b) noexcept {
    return cmp_tval(normalize_tval(a), normalize_tval(b));
}

// The sign of a taken as normalised: of the seconds when non-zero, else 1
// for positive microseconds and 0 otherwise.
inline int test_tval(struct timeval a) noexcept {
    if (a.tv_sec != 0)
        return a.tv_sec < 0 ? -1 : 1;
    return a.tv_usec > 0 ? 1 : 0;
}

// test_tval of the normalised operand.
inline int test_tval_denorm(struct timeval a) noexcept {
    return test_tval(normalize_tval(a));
}

// a as signed seconds with 6 decimals, in the string-buffer ring.
inline const char *tvaltoa(struct timeval a) {
    return format_time_fraction(a.tv_sec, a.tv_usec, 6);
}

// An interval as l_fp: low 32 bits of the seconds, the microseconds
// rounded to the nearest fraction.
inline l_fp tval_intv_to_lfp(struct timeval a) noexcept {
    const struct timeval v = normalize_tval(a);
    l_fp r{};
    r.Ul_i.Xl_ui = static_cast<u_int32>(v.tv_sec);
    r.l_uf = timeval_detail::usec_to_frac(v.tv_usec);
    return r;
}

// A POSIX time stamp as NTP time stamp (the era is dropped).
inline l_fp tval_stamp_to_lfp(struct timeval a) noexcept {
    l_fp r = tval_intv_to_lfp(a);
    r.Ul_i.Xl_ui += timeval_detail::kNtpToPosix;
    return r;
}

// A signed l_fp interval as a record: the magnitude converted, then
// negated and normalised for a negative x. A non-negative x comes back as
// converted, so its microseconds may round up to 10^6.
inline struct timeval lfp_intv_to_tval(l_fp x) noexcept {
    using namespace timeval_detail;
    const bool neg = L_ISNEG(&x);
    if (neg)
        L_NEG(&x);
    struct timeval r {};
    // The magnitude's seconds read unsigned: -2^31 s has the magnitude 2^31.
    r.tv_sec = static_cast<time_t>(x.Ul_i.Xl_ui);
    r.tv_usec = frac_to_usec(x.l_uf);
    if (neg) {
        r.tv_sec = -r.tv_sec;
        r.tv_usec = -r.tv_usec;
        r = normalize_tval(r);
    }
    return r;
}

// An unsigned l_fp interval as a record; not normalised.
inline struct timeval lfp_uintv_to_tval(l_fp x) noexcept {
    struct timeval r {};
    r.tv_sec = static_cast<time_t>(x.Ul_i.Xl_ui);
    r.tv_usec = timeval_detail::frac_to_usec(x.l_uf);
    return r;
}

// An NTP time stamp as POSIX time stamp, unfolded into the 2^32-second
// window around *pivot (now when pivot is null); normalised.
inline struct timeval lfp_stamp_to_tval(l_fp x, const time_t *pivot) noexcept {
    struct timeval r {};
    const vint64 sec = ntpcal_ntp_to_time(x.Ul_i.Xl_ui, pivot);
    r.tv_sec = static_cast<time_t>(sec.q_s);
    r.tv_usec = timeval_detail::frac_to_usec(x.l_uf);
    return normalize_tval(r);
}

#endif
