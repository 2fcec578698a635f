// Hexadecimal time stamps to l_fp.
#include <cctype>

#include "ntp_numparse.h"

namespace {

// Reads exactly 8 hexadecimal digits at *cpp into *val.
bool eight_hex_digits(const char **cpp, u_int32 *val)
{
    u_int32 v = 0;
    const char *cp = *cpp;
    for (int i = 0; i < 8; i++, cp++) {
        // The cast keeps a byte above 0x7f from reaching isxdigit as a negative int, for which its
        // behaviour is undefined.
        const int c = static_cast<unsigned char>(*cp);
        if (!std::isxdigit(c))
            return false;
        const u_int32 d = std::isdigit(c) ? static_cast<u_int32>(c - '0')
                                          : static_cast<u_int32>(std::tolower(c) - 'a' + 10);
        // Eight digits of four bits fill the 32-bit value exactly, so no digit is shifted out.
        v = (v << 4) | d;
    }
    *cpp = cp;
    *val = v;
    return true;
}

}  // namespace

int hextolfp(const char *str, l_fp *lfp)
{
    const char *cp = str;
    while (std::isspace(static_cast<unsigned char>(*cp)))
        cp++;

    u_int32 dec_i = 0;
    u_int32 dec_f = 0;
    if (!eight_hex_digits(&cp, &dec_i))
        return 0;
    // The point is optional: "00000001.80000000" and "0000000180000000" both give 1.5 seconds.
    if (*cp == '.')
        cp++;
    if (!eight_hex_digits(&cp, &dec_f))
        return 0;
    if (*cp != '\0' && !std::isspace(static_cast<unsigned char>(*cp)))
        return 0;

    // Stored only once the whole text has passed, so a refused string leaves *lfp untouched.
    lfp->l_ui = dec_i;
    lfp->l_uf = dec_f;
    return 1;
}
