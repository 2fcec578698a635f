// Reference-clock addresses as clock names.
#include <arpa/inet.h>
#include <cstdio>

#include "lib_strbuf.h"
#include "ntp_net.h"
#include "ntp_stdlib.h"

// Writes a reference clock as its name and unit, and leaves every other address, IPv6 included, to
// socktoa.
const char *refnumtoa(const sockaddr_u *num)
{
    if (num->sa.sa_family == AF_INET) {
        // A reference clock is addressed as 127.127.type.unit.
        const u_int32 netnum = ntohl(num->sa4.sin_addr.s_addr);
        if ((netnum >> 16) == 0x7f7fu) {
            const u_long type = (netnum >> 8) & 0xffu;
            const u_long unit = netnum & 0xffu;
            const char *name = clockname(static_cast<int>(type));
            char *buf = lib_getbuf();
            // A type without a name keeps its number in the text.
            if (name != nullptr)
                std::snprintf(buf, LIB_BUFLENGTH, "%s(%lu)", name, unit);
            else
                std::snprintf(buf, LIB_BUFLENGTH, "REFCLK(%lu,%lu)", type, unit);
            return buf;
        }
    }
    return socktoa(num);
}
