// Host names of socket addresses, trusted only when they lead back.
#include <netdb.h>

#include <cstdio>
#include <cstring>

#include "lib_strbuf.h"
#include "ntp_assert.h"
#include "ntp_net.h"
#include "ntp_syslog.h"

namespace {

// Same family and address; for IPv6 also the same scope. Ports differ
// freely: the forward lookup names the service, not the peer's port.
bool same_host(const sockaddr_u *a, const sockaddr_u *b)
{
    if (AF(a) != AF(b))
        return false;
    if (IS_IPV4(a))
        return NSRCADR(a) == NSRCADR(b);
    if (IS_IPV6(a))
        return std::memcmp(PSOCK_ADDR6(a), PSOCK_ADDR6(b), sizeof(*PSOCK_ADDR6(a))) == 0 &&
               SCOPE(a) == SCOPE(b);
    return false;
}

int forward_lookup(const char *name, int family, struct addrinfo **alist)
{
    struct addrinfo hints {};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    int a_info = getaddrinfo(name, "ntp", &hints, alist);
    if (a_info == EAI_NONAME
#ifdef EAI_NODATA
        || a_info == EAI_NODATA
#endif
    ) {
        hints.ai_flags = AI_CANONNAME | AI_ADDRCONFIG;
        a_info = getaddrinfo(name, "ntp", &hints, alist);
    }
    if (a_info == EAI_BADFLAGS) {
        hints.ai_flags = AI_CANONNAME;
        a_info = getaddrinfo(name, "ntp", &hints, alist);
    }
    return a_info;
}

}  // namespace

const char *socktohost(const sockaddr_u *sock)
{
    char *pbuf = lib_getbuf();
    if (getnameinfo(&sock->sa, SOCKLEN(sock), pbuf, LIB_BUFLENGTH, nullptr, 0,
                    NI_NAMEREQD | NI_DGRAM) != 0)
        return socktoa(sock);

    if (debug > 0)
        std::printf("%s reversed to %s\n", socktoa(sock), pbuf);

    struct addrinfo *alist = nullptr;
    const int a_info = forward_lookup(pbuf, AF(sock), &alist);
    if (a_info == 0) {
        INSIST(alist != nullptr);
        bool matched = false;
        for (const struct addrinfo *ai = alist; ai != nullptr && !matched; ai = ai->ai_next) {
            sockaddr_u addr{};
            const size_t len = ai->ai_addrlen < sizeof(addr) ? ai->ai_addrlen : sizeof(addr);
            std::memcpy(&addr, ai->ai_addr, len);
            matched = same_host(&addr, sock);
        }
        freeaddrinfo(alist);
        if (matched)
            return pbuf;
    }

    // The name does not lead back to this address: show both, so that a
    // forged reverse record cannot pass for the host.
    if (debug > 0)
        std::printf("%s forward check lookup fail: %s\n", pbuf, gai_strerror(a_info));
    char *both = lib_getbuf();
    std::snprintf(both, LIB_BUFLENGTH, "%s (%s)", socktoa(sock), pbuf);
    return both;
}
