// Decimal seconds to l_fp.
#include <cctype>

#include "ntp_assert.h"
#include "ntp_numparse.h"

namespace {

// 10^n, indexed by the number of fraction digits.
constexpr u_int32 ten_to_the_n[10] = {
    1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000,
};
constexpr int MAX_FRAC_DIGITS = 9;

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// f / 10^n as a 32-bit binary fraction, by long division, rounded to
// nearest. With f < 10^n and n <= 9 the result stays below 2^32.
u_int32 decimal_fraction(u_int32 f, int n)
{
    const u_int64 den = ten_to_the_n[n];
    u_int64 rem = f;
    u_int64 bits = 0;
    for (int i = 0; i < 32; i++) {
        rem <<= 1;
        bits <<= 1;
        if (rem >= den) {
            rem -= den;
            bits |= 1;
        }
    }
    if (rem * 2 > den)
        bits++;
    return static_cast<u_int32>(bits);
}

}  // namespace

int atolfp(const char *str, l_fp *lfp)
{
    REQUIRE(str != nullptr);

    const char *cp = str;
    while (is_space(*cp))
        cp++;
    bool isneg = false;
    if (*cp == '-') {
        cp++;
        isneg = true;
    }
    if (*cp == '+')
        cp++;
    if (*cp != '.' && !is_digit(*cp))
        return 0;

    // The integer part must fit the 32 seconds bits: a longer number is
    // an error, not some other time.
    u_int64 dec_i = 0;
    while (is_digit(*cp)) {
        dec_i = dec_i * 10 + static_cast<u_int64>(*cp++ - '0');
        if (dec_i > 0xFFFFFFFFULL)
            return 0;
    }

    u_int32 dec_f = 0;
    int ndig = 0;
    if (*cp != '\0' && !is_space(*cp)) {
        if (*cp != '.')
            return 0;
        cp++;
        while (ndig < MAX_FRAC_DIGITS && is_digit(*cp)) {
            dec_f = dec_f * 10 + static_cast<u_int32>(*cp++ - '0');
            ndig++;
        }
        while (is_digit(*cp))
            cp++;
        if (*cp != '\0' && !is_space(*cp))
            return 0;
    }

    u_int32 frac = ndig > 0 ? decimal_fraction(dec_f, ndig) : 0;
    u_int32 secs = static_cast<u_int32>(dec_i);
    if (isneg) {
        // A negative interval must read back as itself: at most 2^31 s.
        const u_int64 mag = (dec_i << 32) | frac;
        if (mag > (0x80000000ULL << 32))
            return 0;
        M_NEG(secs, frac);
    }
    lfp->l_ui = secs;
    lfp->l_uf = frac;
    return 1;
}
