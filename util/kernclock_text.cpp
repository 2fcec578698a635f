// The texts of kernclock's report.
#include "kernclock_text.h"

#include <cstdio>
#include <cstring>

// The escapes are octal, so "\13PLL" names bit 11, mask 0x400. An octal escape stops at the name's
// first letter, whereas a hexadecimal one would swallow letters A to F.
const char TIMEX_MODES_BITS[] =
    "\20\1OFFSET\2FREQUENCY\3MAXERROR\4ESTERROR\5STATUS\6TIMECONST"
    "\13PLL\14FLL\15MICRO\16NANO\17CLKB\20CLKA";
const char TIMEX_STATUS_BITS[] =
    "\20\1PLL\2PPSFREQ\3PPSTIME\4FLL\5INS\6DEL\7UNSYNC\10FREQHOLD"
    "\11PPSSIGNAL\12PPSJITTER\13PPSWANDER\14PPSERROR\15CLOCKERR"
    "\16NANO\17MODE\20CLK";

namespace {

constexpr const char *kStates[] = {"OK", "INS", "DEL", "OOP", "WAIT", "ERROR"};

// Appends text to the buffer when it fits wholly; false otherwise.
bool put(char *buf, size_t size, size_t *len, const char *text, size_t n)
{
    // The >= leaves room for the terminating null; text that does not fit leaves the buffer
    // unchanged.
    if (*len + n >= size)
        return false;
    std::memcpy(buf + *len, text, n);
    *len += n;
    buf[*len] = '\0';
    return true;
}

}  // namespace

const char *sprintb(unsigned int value, const char *bits)
{
    static char buf[132];
    char num[32];
    int n = *bits == 8 ? std::snprintf(num, sizeof num, "0%o", value)
                       : std::snprintf(num, sizeof num, "0x%x", value);
    size_t len = 0;
    buf[0] = '\0';
    bool ok = put(buf, sizeof buf, &len, num, static_cast<size_t>(n)) &&
              put(buf, sizeof buf, &len, " (", 2);
    bool any = false;
    ++bits;
    int bit;
    while (ok && (bit = static_cast<unsigned char>(*bits++)) != 0) {
        const char *name = bits;
        // A name runs until a byte of 32 or less, which is the next bit number or the final null.
        while (static_cast<unsigned char>(*bits) > ' ')
            ++bits;
        // Skips unknown or clear bits; the limit also keeps the shift within 32 bits. With the
        // status table, 0x41 gives "0x41 (PLL,UNSYNC)".
        if (bit > 32 || !(value & (1u << (bit - 1))))
            continue;
        if (any)
            ok = put(buf, sizeof buf, &len, ",", 1);
        ok = ok && put(buf, sizeof buf, &len, name, static_cast<size_t>(bits - name));
        any = true;
    }
    ok = ok && put(buf, sizeof buf, &len, ")", 1);
    return ok ? buf : "sprintb buffer too small";
}

const char *timex_state(int code)
{
    static char buf[32];
    // The size is cast to int so that a negative code compares as negative and falls through to
    // the numbered text.
    if (code >= 0 && code < static_cast<int>(sizeof kStates / sizeof kStates[0]))
        return kStates[code];
    std::snprintf(buf, sizeof buf, "TIME-#%d", code);
    return buf;
}
