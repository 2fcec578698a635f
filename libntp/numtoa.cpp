// Text forms of IPv4 numbers and reference identifiers.
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

#include "lib_strbuf.h"
#include "ntp_stdlib.h"

char *numtoa(u_int32 netnum)
{
    const u_int32 num = ntohl(netnum);
    char *buf = lib_getbuf();
    std::snprintf(buf, LIB_BUFLENGTH, "%lu.%lu.%lu.%lu", static_cast<u_long>((num >> 24) & 0xff),
                  static_cast<u_long>((num >> 16) & 0xff), static_cast<u_long>((num >> 8) & 0xff),
                  static_cast<u_long>(num & 0xff));
    return buf;
}

char *refid_str(u_int32 refid, int stratum)
{
    if (stratum > 1)
        return numtoa(refid);

    // At stratum 0 and 1 the identifier is up to four characters, in the
    // order they stand in memory (network order).
    unsigned char octets[sizeof(refid)];
    std::memcpy(octets, &refid, sizeof(refid));

    char *buf = lib_getbuf();
    char *cp = buf;
    *cp++ = '.';
    for (unsigned char c : octets) {
        if (c == '\0')
            break;
        *cp++ = static_cast<char>(c);
    }
    *cp++ = '.';
    *cp = '\0';
    return buf;
}
