// Decimal milliseconds to l_fp seconds: the text is rewritten as decimal
// seconds (the point moved three places left) and read by atolfp.
#include <cctype>
#include <string>

#include "ntp_numparse.h"

namespace {

constexpr size_t MAX_REWRITTEN = 99;

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

int mstolfp(const char *str, l_fp *lfp)
{
    const char *cp = str;
    while (is_space(*cp))
        cp++;

    std::string buf;
    if (*cp == '-')
        buf += *cp++;
    if (*cp != '.' && !is_digit(*cp))
        return 0;

    const char *istart = cp;
    while (is_digit(*cp))
        cp++;
    const size_t ndig = static_cast<size_t>(cp - istart);

    if (ndig < 4)
        buf += '0';
    else
        buf.append(istart, ndig - 3);
    buf += '.';
    if (ndig < 3)
        buf.append(3 - ndig, '0');
    const size_t tail = ndig < 3 ? ndig : 3;
    buf.append(cp - tail, tail);

    if (*cp == '.') {
        cp++;
        while (is_digit(*cp))
            buf += *cp++;
    }
    if (*cp != '\0' && !is_space(*cp))
        return 0;
    if (buf.size() > MAX_REWRITTEN)
        return 0;
    return atolfp(buf.c_str(), lfp);
}
