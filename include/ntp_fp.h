// The NTP fixed-point formats: the 64-bit l_fp and the 16.16 s_fp/u_fp,
// with the in-place arithmetic and the conversions from and to double.
#ifndef NTP_FP_H
#define NTP_FP_H

#include <cmath>

#include "ntp_types.h"

// 64-bit fixed point, seconds first. The seconds have an unsigned view
// (time stamps, seconds since 1900 modulo 2^32) and a signed view
// (intervals); both spellings of the fields are provided.
struct l_fp {
    union {
        union {
            u_int32 Xl_ui;
            int32 Xl_i;
        } Ul_i;
        u_int32 l_ui;
        int32 l_i;
    };
    union {
        u_int32 l_uf;
        u_int32 l_f;
    };
};

// The POSIX epoch, 1970-01-01 00:00 UTC, in NTP seconds (counted from
// 1900): the one offset between the two time scales.
constexpr u_int32 JAN_1970 = 2208988800u;

typedef int32 s_fp;    // signed 16.16
typedef u_int32 u_fp;  // unsigned 16.16

// As an interval the whole l_fp is one two's complement 64-bit number; the
// fraction is always the non-negative part below the floored seconds.

// The 64 bits of v as one unsigned number, seconds in the high half.
constexpr u_int64 lfp_to_u64(const l_fp &v) noexcept
{
    return (static_cast<u_int64>(v.l_ui) << 32) | v.l_uf;
}

// The l_fp whose 64 bits are x.
constexpr l_fp lfp_from_u64(u_int64 x) noexcept
{
    l_fp r{};
    r.l_ui = static_cast<u_int32>(x >> 32);
    r.l_uf = static_cast<u_int32>(x);
    return r;
}

// ---- arithmetic on the two halves (seconds i, fraction f) ----

// (r_i, r_f) += (a_i, a_f) modulo 2^64; a fraction that wraps carries.
#define M_ADD(r_i, r_f, a_i, a_f)                     \
    do {                                              \
        u_int32 add_f_ = (a_f);                       \
        u_int32 add_i_ = static_cast<u_int32>(a_i);   \
        (r_f) += add_f_;                              \
        (r_i) += add_i_ + ((r_f) < add_f_ ? 1u : 0u); \
    } while (0)

// (r_i, r_f) -= (a_i, a_f) modulo 2^64 with a borrow from the seconds.
#define M_SUB(r_i, r_f, a_i, a_f)                    \
    do {                                             \
        u_int32 sub_f_ = (a_f);                      \
        u_int32 sub_i_ = static_cast<u_int32>(a_i);  \
        u_int32 sub_b_ = ((r_f) < sub_f_) ? 1u : 0u; \
        (r_f) -= sub_f_;                             \
        (r_i) -= sub_i_ + sub_b_;                    \
    } while (0)

// Two's complement of the 64-bit value (v_i, v_f).
#define M_NEG(v_i, v_f)                           \
    do {                                          \
        (v_f) = 0u - (v_f);                       \
        (v_i) = ~(v_i) + ((v_f) == 0u ? 1u : 0u); \
    } while (0)

// True when the 64-bit value (v_i, v_f) is negative.
#define M_ISNEG(v_i) ((static_cast<u_int32>(v_i) & 0x80000000u) != 0)

// ---- arithmetic on l_fp, through pointers, in place ----

#define L_ADD(r, a) M_ADD((r)->l_ui, (r)->l_uf, (a)->l_ui, (a)->l_uf)
#define L_SUB(r, a) M_SUB((r)->l_ui, (r)->l_uf, (a)->l_ui, (a)->l_uf)
#define L_NEG(v) M_NEG((v)->l_ui, (v)->l_uf)
#define L_ISNEG(v) M_ISNEG((v)->l_ui)
#define L_ISZERO(v) (((v)->l_ui | (v)->l_uf) == 0)
// a later than b, both read as unsigned time stamps.
#define L_ISGTU(a, b) ((a)->l_ui > (b)->l_ui || ((a)->l_ui == (b)->l_ui && (a)->l_uf > (b)->l_uf))

// ---- conversions from and to double ----

// The l_fp of a double: the magnitude times 2^32 truncated toward zero,
// negated for a negative value. A magnitude of 2^32 s or more keeps its
// seconds modulo 2^32 (the era is dropped, as for every time stamp); NaN
// gives zero.
inline l_fp lfp_from_double(double d) noexcept
{
    if (std::isnan(d))
        return l_fp{};
    const bool neg = d < 0.0;
    double mag = neg ? -d : d;
    if (mag >= 4294967296.0)
        mag = std::fmod(mag, 4294967296.0);
    u_int64 q = static_cast<u_int64>(mag * 4294967296.0);
    if (neg)
        q = 0u - q;
    return lfp_from_u64(q);
}

// The double of an l_fp read as a signed 64-bit number of 2^-32 s.
inline double lfp_to_double(const l_fp &v) noexcept
{
    const u_int64 q = lfp_to_u64(v);
    const bool neg = (q >> 63) != 0;
    const u_int64 mag = neg ? 0u - q : q;
    const double d = std::ldexp(static_cast<double>(mag), -32);
    return neg ? -d : d;
}

// Truncates x * 65536 toward zero into [lo, hi]; NaN gives 0. Values that
// do not fit saturate rather than give the platform's arbitrary answer.
inline double fp16_scaled(double x, double lo, double hi) noexcept
{
    if (std::isnan(x))
        return 0.0;
    const double s = std::trunc(x * 65536.0);
    return s < lo ? lo : (s > hi ? hi : s);
}

// The s_fp of a double (times 65536, truncated toward zero).
inline s_fp sfp_from_double(double d) noexcept
{
    return static_cast<s_fp>(fp16_scaled(d, -2147483648.0, 2147483647.0));
}

// The u_fp of a double (times 65536, truncated toward zero).
inline u_fp ufp_from_double(double d) noexcept
{
    return static_cast<u_fp>(fp16_scaled(d, 0.0, 4294967295.0));
}

// The double of an s_fp.
constexpr double sfp_to_double(s_fp v) noexcept { return static_cast<double>(v) / 65536.0; }

// The double of a u_fp.
constexpr double ufp_to_double(u_fp v) noexcept { return static_cast<double>(v) / 65536.0; }

// d (double) into *v (l_fp).
#define DTOLFP(d, v) (*(v) = lfp_from_double(d))
// *v (l_fp) into d (double).
#define LFPTOD(v, d) ((d) = lfp_to_double(*(v)))
#define DTOFP(d) sfp_from_double(d)
#define FPTOD(r) sfp_to_double(r)
#define DTOUFP(d) ufp_from_double(d)
#define UFPTOD(r) ufp_to_double(r)

#endif
