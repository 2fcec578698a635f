// Names of association modes.
#include <cstdio>

#include "lib_strbuf.h"
#include "ntp_numparse.h"

const char *modetoa(int mode)
{
    static const char *const modestrings[] = {
        "unspec",    "sym_active", "sym_passive", "client",  "server",
        "broadcast", "control",    "private",     "bclient",
    };
    // The nine names cover modes 0 to 8; mode 9 comes out as "mode#9" and -1 as "mode#-1".
    if (mode >= 0 && mode < static_cast<int>(sizeof(modestrings) / sizeof(modestrings[0])))
        return modestrings[mode];
    // This text lasts only until the ring hands the same buffer out again.
    char *buf = lib_getbuf();
    std::snprintf(buf, LIB_BUFLENGTH, "mode#%d", mode);
    return buf;
}
