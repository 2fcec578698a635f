// Decimal text of the 64-bit fixed-point values.
#include <array>

#include "lib_strbuf.h"
#include "ntp_fp.h"
#include "ntp_stdlib.h"

namespace {

// The digits are laid out in one array: the integer part ends just before
// kPoint, the fraction digits follow from kPoint on.
constexpr int kDigits = 24;
constexpr int kPoint = 10;
constexpr int kMaxFraction = kDigits - kPoint;

}  // namespace

char *dolfptoa(u_int32 fpi, u_int32 fpv, int neg, short ndec, int msec)
{
    std::array<u_char, kDigits> digit{};

    // Integer part, rightmost digit first; a 32-bit value has at most 10.
    int start = kPoint;
    for (u_int32 v = fpi; v != 0; v /= 10)
        digit[--start] = static_cast<u_char>(v % 10);

    // In milliseconds the first three fraction digits join the integer.
    const int point = msec ? kPoint + 3 : kPoint;
    int wanted = (ndec < 0 ? 0 : ndec) + (msec ? 3 : 0);
    if (wanted > kMaxFraction)
        wanted = kMaxFraction;

    int end = kPoint;
    while (wanted > 0 && fpv != 0) {
        const u_int64 product = static_cast<u_int64>(fpv) * 10u;
        digit[end++] = static_cast<u_char>(product >> 32);
        fpv = static_cast<u_int32>(product);
        --wanted;
    }

    if (wanted > 0) {
        // The fraction ran out: the rest are exact zeros.
        end += wanted;
    } else if (fpv & 0x80000000u) {
        // Round half up; the carry may add a digit in front.
        // No 32-bit integer part is all nines in ten digits, so the
        // carry always stops within the array.
        int pos = end - 1;
        while (++digit[pos] == 10 && pos > 0) {
            digit[pos] = 0;
            --pos;
        }
        if (pos < start)
            start = pos;
    }

    // Leading zeros go, but one digit always stands before the point.
    if (start > point - 1)
        start = point - 1;
    while (start < point - 1 && digit[start] == 0)
        ++start;

    char *buf = lib_getbuf();
    char *cp = buf;
    if (neg)
        *cp++ = '-';
    for (int pos = start; pos < end; ++pos) {
        if (pos == point)
            *cp++ = '.';
        *cp++ = static_cast<char>('0' + digit[pos]);
    }
    *cp = '\0';
    return buf;
}

namespace {

char *signed_lfptoa(u_int32 fpi, u_int32 fpf, short ndec, int msec)
{
    const bool neg = M_ISNEG(fpi);
    if (neg)
        M_NEG(fpi, fpf);
    return dolfptoa(fpi, fpf, neg, ndec, msec);
}

}  // namespace

char *mfptoa(u_int32 fpi, u_int32 fpf, short ndec) { return signed_lfptoa(fpi, fpf, ndec, 0); }

char *mfptoms(u_int32 fpi, u_int32 fpf, short ndec) { return signed_lfptoa(fpi, fpf, ndec, 1); }
