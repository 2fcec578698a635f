// Decimal integers of the 32-bit signed range.
#include "ntp_stdlib.h"

int atoint(const char *str, long *ival)
{
    const char *cp = str;
    const bool negative = *cp == '-';
    if (negative)
        ++cp;
    if (*cp == '\0')
        return 0;

    // Checked before each digit so that the value never leaves the range:
    // 2147483647, or 2147483648 when negative.
    constexpr long kTenth = 214748364;
    const char last_digit = negative ? '8' : '7';
    long value = 0;
    for (; *cp != '\0'; ++cp) {
        if (*cp < '0' || *cp > '9')
            return 0;
        if (value > kTenth || (value == kTenth && *cp > last_digit))
            return 0;
        value = value * 10 + (*cp - '0');
    }
    *ival = negative ? -value : value;
    return 1;
}
