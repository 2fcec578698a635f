// Text forms of socket addresses, with and without the port.
#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib_strbuf.h"
#include "ntp_net.h"

// Writes a socket address as text into buffers from lib_getbuf; sockporttoa wraps the result of
// socktoa and adds the port. Both put errno back before they return.
char *socktoa(const sockaddr_u *sock)
{
    // Callers print errno right after logging an address.
    const int saved_errno = errno;
    char *res = lib_getbuf();
    if (sock == nullptr) {
        std::snprintf(res, LIB_BUFLENGTH, "(null)");
        errno = saved_errno;
        return res;
    }

    switch (AF(sock)) {
    case AF_INET:
    // An unspecified family is read as IPv4, so a zeroed address prints as 0.0.0.0.
    case AF_UNSPEC: inet_ntop(AF_INET, &sock->sa4.sin_addr, res, LIB_BUFLENGTH); break;
    case AF_INET6: {
        inet_ntop(AF_INET6, &sock->sa6.sin6_addr, res, LIB_BUFLENGTH);
        const u_long scope = SCOPE(sock);
        // The scope is added only where the text has none: fe80::1 with scope 2 becomes fe80::1%2.
        if (scope != 0 && std::strchr(res, '%') == nullptr) {
            char *addr = res;
            // A second buffer, since snprintf must not write over its own source.
            res = lib_getbuf();
            std::snprintf(res, LIB_BUFLENGTH, "%s%%%lu", addr, scope);
            res[LIB_BUFLENGTH - 1] = '\0';
        }
        break;
    }
    default: std::snprintf(res, LIB_BUFLENGTH, "(socktoa unknown family %d)", AF(sock)); break;
    }
    errno = saved_errno;
    return res;
}

char *sockporttoa(const sockaddr_u *sock)
{
    const int saved_errno = errno;
    const char *atext = socktoa(sock);
    char *buf = lib_getbuf();
    // Brackets keep the port apart from the address's own colons, as in [::1]:123.
    std::snprintf(buf, LIB_BUFLENGTH, IS_IPV6(sock) ? "[%s]:%hu" : "%s:%hu", atext,
                  static_cast<unsigned short>(SRCPORT(sock)));
    errno = saved_errno;
    return buf;
}
