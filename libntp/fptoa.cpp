// Decimal text of 16.16 fixed-point values.
#include <string>

#include "lib_strbuf.h"
#include "ntp_shortfp.h"

namespace {

constexpr int MAX_DECIMALS = 6;

}  // namespace

char *dofptoa(u_fp fpv, int neg, short ndec, int msec)
{
    // Decimal digit values, most significant first; the point stands
    // before index `point`.
    std::string digits = std::to_string((fpv >> 16) & 0xFFFFU);
    for (char &c : digits)
        c = static_cast<char>(c - '0');
    size_t point = digits.size();

    int nfrac = ndec < 0 ? 0 : ndec;
    if (msec != 0) {
        nfrac = static_cast<short>(ndec + 3);
        if (nfrac < 3)
            nfrac = 3;
        point += 3;
    }
    if (nfrac > MAX_DECIMALS)
        nfrac = MAX_DECIMALS;

    u_int32 frac = fpv & 0xFFFFU;
    for (int i = 0; i < nfrac; i++) {
        frac *= 10;
        digits += static_cast<char>(frac >> 16);
        frac &= 0xFFFFU;
    }

    // Round half up on what the last digit leaves, carrying leftwards.
    if ((frac & 0x8000U) != 0) {
        size_t i = digits.size();
        for (;;) {
            if (i == 0) {
                digits.insert(digits.begin(), static_cast<char>(1));
                point++;
                break;
            }
            --i;
            if (digits[i] < 9) {
                digits[i]++;
                break;
            }
            digits[i] = 0;
        }
    }

    // Drop leading zeros but keep one digit in front of the point.
    size_t first = 0;
    while (first + 1 < point && digits[first] == 0)
        first++;

    char *buf = lib_getbuf();
    char *cp = buf;
    if (neg != 0)
        *cp++ = '-';
    for (size_t i = first; i < digits.size(); i++) {
        if (i == point)
            *cp++ = '.';
        *cp++ = static_cast<char>('0' + digits[i]);
    }
    *cp = '\0';
    return buf;
}

char *fptoa(s_fp fpv, short ndec)
{
    const bool neg = fpv < 0;
    // The magnitude in unsigned arithmetic: the most negative value
    // becomes 32768.0 instead of overflowing.
    const u_fp mag = neg ? 0U - static_cast<u_fp>(fpv) : static_cast<u_fp>(fpv);
    return dofptoa(mag, neg ? 1 : 0, ndec, 0);
}

char *fptoms(s_fp fpv, short ndec)
{
    const bool neg = fpv < 0;
    const u_fp mag = neg ? 0U - static_cast<u_fp>(fpv) : static_cast<u_fp>(fpv);
    return dofptoa(mag, neg ? 1 : 0, ndec, 1);
}
