// Value functions on timespec records (seconds and nanoseconds) and their
// conversions from and to l_fp. Records are passed and returned by value.
// A record is normalised when 0 <= tv_nsec < 10^9; its value is
// tv_sec + tv_nsec / 10^9 whatever the signs, so -0.5 s is (-1, 500000000).
#ifndef TIMESPECOPS_H
#define TIMESPECOPS_H

#include <ctime>

#include "ntp_calendar.h"
#include "ntp_fp.h"
#include "ntp_stdlib.h"
#include "ntp_types.h"

namespace timespec_detail {

constexpr long kNanos = 1000000000;
constexpr u_int32 kNtpToPosix = 2208988800u;  // seconds from 1900 to 1970

// Sums that wrap instead of overflowing, so that no record gives
// undefined behaviour (values that far out are garbage in any case).
constexpr time_t wrap_add(time_t a, time_t b) noexcept {
    return static_cast<time_t>(static_cast<u_int64>(a) + static_cast<u_int64>(b));
}
constexpr long wrap_addl(long a, long b) noexcept {
    return static_cast<long>(static_cast<unsigned long>(a) + static_cast<unsigned long>(b));
}

// The fraction 2^-32 s as nanoseconds, rounded to nearest (may be 10^9).
constexpr long frac_to_nsec(u_int32 frac) noexcept {
    return static_cast<long>((static_cast<u_int64>(frac) * kNanos + 0x80000000u) >> 32);
}

// Nanoseconds 0 .. 10^9-1 as a fraction of 2^-32 s, rounded to nearest.
constexpr u_int32 nsec_to_frac(long nsec) noexcept {
    return static_cast<u_int32>(((static_cast<u_int64>(nsec) << 32) + kNanos / 2) / kNanos);
}

}  // namespace timespec_detail

// x with 0 <= tv_nsec < 10^9 and the same value.
inline struct timespec normalize_tspec(struct timespec x) noexcept {
    using namespace timespec_detail;
    // Far-out nanoseconds move whole seconds in one step; anything
    // within three seconds is settled by the loops alone.
    if (x.tv_nsec < -3 * kNanos || x.tv_nsec > 3 * kNanos) {
        const long q = x.tv_nsec / kNanos;
        x.tv_sec = wrap_add(x.tv_sec, q);
        x.tv_nsec -= q * kNanos;
    }
    while (x.tv_nsec < 0) {
        x.tv_nsec += kNanos;
        x.tv_sec = wrap_add(x.tv_sec, -1);
    }
    while (x.tv_nsec >= kNanos) {
        x.tv_nsec -= kNanos;
        x.tv_sec = wrap_add(x.tv_sec, 1);
    }
    return x;
}

// a + b, normalised.
inline struct timespec add_tspec(struct timespec a, struct timespec b) noexcept {
    using namespace timespec_detail;
    a.tv_sec = wrap_add(a.tv_sec, b.tv_sec);
    a.tv_nsec = wrap_addl(a.tv_nsec, b.tv_nsec);
    return normalize_tspec(a);
}

// a + n nanoseconds, normalised.
inline struct timespec add_tspec_ns(struct timespec a, long n) noexcept {
    a.tv_nsec = timespec_detail::wrap_addl(a.tv_nsec, n);
    return normalize_tspec(a);
}

// a - b, normalised.
inline struct timespec sub_tspec(struct timespec a, struct timespec b) noexcept {
    using namespace timespec_detail;
    a.tv_sec = wrap_add(a.tv_sec, 0 - static_cast<u_int64>(b.tv_sec));
    a.tv_nsec = wrap_addl(a.tv_nsec, 0 - static_cast<unsigned long>(b.tv_nsec));
    return normalize_tspec(a);
}

// a - n nanoseconds, normalised.
inline struct timespec sub_tspec_ns(struct timespec a, long n) noexcept {
    a.tv_nsec = timespec_detail::wrap_addl(a.tv_nsec, 0 - static_cast<unsigned long>(n));
    return normalize_tspec(a);
}

// -a, normalised.
inline struct timespec neg_tspec(struct timespec a) noexcept {
    a.tv_sec = static_cast<time_t>(0 - static_cast<u_int64>(a.tv_sec));
    a.tv_nsec = static_cast<long>(0 - static_cast<unsigned long>(a.tv_nsec));
    return normalize_tspec(a);
}

// |a|, normalised.
inline struct timespec abs_tspec(struct timespec a) noexcept {
    using namespace timespec_detail;
    struct timespec c = normalize_tspec(a);
    if (c.tv_sec < 0) {
        if (c.tv_nsec != 0) {
            c.tv_sec = static_cast<time_t>(~static_cast<u_int64>(c.tv_sec));
            c.tv_nsec = kNanos - c.tv_nsec;
        } else {
            c.tv_sec = static_cast<time_t>(0 - static_cast<u_int64>(c.tv_sec));
        }
    }
    return c;
}

// -1, 0 or 1 as a is below, equal to or above b; both taken as normalised.
inline int cmp_tspec(struct timespec a, struct timespec b) noexcept {
    if (a.tv_sec != b.tv_sec)
        return a.tv_sec < b.tv_sec ? -1 : 1;
    if (a.tv_nsec != b.tv_nsec)
        return a.tv_nsec < b.tv_nsec ? -1 : 1;
    return 0;
}

// cmp_tspec of the normalised operands.
inline int cmp_tspec_denorm(struct timespec a, struct timespec b) noexcept {
    return cmp_tspec(normalize_tspec(a), normalize_tspec(b));
}

// The sign of a taken as normalised: of the seconds when non-zero, else 1
// for positive nanoseconds and 0 otherwise.
inline int test_tspec(struct timespec a) noexcept {
    if (a.tv_sec != 0)
        return a.tv_sec < 0 ? -1 : 1;
    return a.tv_nsec > 0 ? 1 : 0;
}

// test_tspec of the normalised operand.
inline int test_tspec_denorm(struct timespec a) noexcept {
    return test_tspec(normalize_tspec(a));
}

// a as signed seconds with 9 decimals, in the string-buffer ring.
inline const char *tspectoa(struct timespec a) {
    return format_time_fraction(a.tv_sec, a.tv_nsec, 9);
}

// An interval as l_fp: low 32 bits of the seconds, the nanoseconds
// rounded to the nearest fraction.
inline l_fp tspec_intv_to_lfp(struct timespec a) noexcept {
    const struct timespec v = normalize_tspec(a);
    l_fp r{};
    r.Ul_i.Xl_ui = static_cast<u_int32>(v.tv_sec);
    r.l_uf = timespec_detail::nsec_to_frac(v.tv_nsec);
    return r;
}

// A POSIX time stamp as NTP time stamp (the era is dropped).
inline l_fp tspec_stamp_to_lfp(struct timespec a) noexcept {
    l_fp r = tspec_intv_to_lfp(a);
    r.Ul_i.Xl_ui += timespec_detail::kNtpToPosix;
    return r;
}

// A signed l_fp interval as a record: the magnitude converted, then
// negated and normalised for a negative x. A non-negative x comes back as
// converted, so its nanoseconds may round up to 10^9.
inline struct timespec lfp_intv_to_tspec(l_fp x) noexcept {
    using namespace timespec_detail;
    const bool neg = L_ISNEG(&x);
    if (neg)
        L_NEG(&x);
    struct timespec r {};
    // The magnitude's seconds read unsigned: -2^31 s has the magnitude 2^31.
    r.tv_sec = static_cast<time_t>(x.Ul_i.Xl_ui);
    r.tv_nsec = frac_to_nsec(x.l_uf);
    if (neg) {
        r.tv_sec = -r.tv_sec;
        r.tv_nsec = -r.tv_nsec;
        r = normalize_tspec(r);
    }
    return r;
}

// An unsigned l_fp interval as a record; not normalised.
inline struct timespec lfp_uintv_to_tspec(l_fp x) noexcept {
    struct timespec r {};
    r.tv_sec = static_cast<time_t>(x.Ul_i.Xl_ui);
    r.tv_nsec = timespec_detail::frac_to_nsec(x.l_uf);
    return r;
}

// An NTP time stamp as POSIX time stamp, unfolded into the 2^32-second
// window around *pivot (now when pivot is null); not normalised, so the
// nanoseconds may round up to 10^9.
inline struct timespec lfp_stamp_to_tspec(l_fp x, const time_t *pivot) noexcept {
    struct timespec r {};
    const vint64 sec = ntpcal_ntp_to_time(x.Ul_i.Xl_ui, pivot);
    r.tv_sec = static_cast<time_t>(sec.q_s);
    r.tv_nsec = timespec_detail::frac_to_nsec(x.l_uf);
    return r;
}

#endif
