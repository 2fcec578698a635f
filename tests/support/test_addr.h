// Socket addresses and a hand-made unicast endpoint for the daemon's tests.
#ifndef TESTS_SUPPORT_TEST_ADDR_H
#define TESTS_SUPPORT_TEST_ADDR_H

#include <arpa/inet.h>
#include <cstring>

#include "ntp.h"
#include "ntp_io.h"
#include "ntp_net.h"

inline sockaddr_u addr4(const char *text, int port = NTP_PORT)
{
    sockaddr_u a{};
    a.sa4.sin_family = AF_INET;
    inet_pton(AF_INET, text, &a.sa4.sin_addr);
    SET_PORT(&a, port);
    return a;
}

inline sockaddr_u addr6(const char *text, int port = NTP_PORT)
{
    sockaddr_u a{};
    a.sa6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &a.sa6.sin6_addr);
    SET_PORT(&a, port);
    return a;
}

// A unicast endpoint made by hand, with no sockets: the association table
// and the transmit side read only its address, name and flags.
struct FakeEndpoint {
    endpt ep{};
    explicit FakeEndpoint(const char *local, u_int32 flags = 0)
    {
        ep.sin = addr4(local);
        ep.family = AF_INET;
        ep.fd = -1;
        ep.bfd = -1;
        ep.flags = flags;
        std::strcpy(ep.name, "test0");
    }
};

#endif
