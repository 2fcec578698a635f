// Unsigned 32-bit numbers in decimal, hexadecimal and octal text.
#include <cctype>

#include "ntp_numparse.h"

// Turns text made up wholly of digits into a number of at most 32 bits, returning 1; empty text,
// signs, blanks, a 0x prefix and overflow return 0. The result is stored only on success.
int atouint(const char *str, u_long *uval)
{
    if (*str == '\0')
        return 0;
    u_long u = 0;
    for (const char *cp = str; *cp != '\0'; cp++) {
        if (!std::isdigit(static_cast<unsigned char>(*cp)))
            return 0;
        const u_long d = static_cast<u_long>(*cp - '0');
        // Tested before multiplying: 429496729 * 10 + 5 is 4294967295, the largest value accepted.
        if (u > 429496729UL || (u == 429496729UL && d > 5))
            return 0;
        u = u * 10 + d;
    }
    *uval = u;
    return 1;
}

int hextoint(const char *str, u_long *uval)
{
    if (*str == '\0')
        return 0;
    u_long u = 0;
    for (const char *cp = str; *cp != '\0'; cp++) {
        const int c = static_cast<unsigned char>(*cp);
        if (!std::isxdigit(c))
            return 0;
        // A set top nibble would be shifted past bit 31; leading zeros do no harm.
        if ((u & 0xF0000000UL) != 0)
            return 0;
        const u_long d = std::isdigit(c) ? static_cast<u_long>(c - '0')
                                         : static_cast<u_long>(std::tolower(c) - 'a' + 10);
        u = (u << 4) | d;
    }
    *uval = u;
    return 1;
}

int octtoint(const char *str, u_long *uval)
{
    if (*str == '\0')
        return 0;
    u_long u = 0;
    for (const char *cp = str; *cp != '\0'; cp++) {
        if (*cp < '0' || *cp > '7')
            return 0;
        // Octal 37777777777 still fits 32 bits, 40000000000 fails here at its last digit.
        if (u > 0x1FFFFFFFUL)
            return 0;
        u = (u << 3) | static_cast<u_long>(*cp - '0');
    }
    *uval = u;
    return 1;
}
