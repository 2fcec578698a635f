// Socket addresses and a hand-made unicast endpoint for the daemon's tests.
// A text that is no address of the family asked for ends the test program
// at once, instead of becoming the wildcard address and passing by
// accident. (The simulated network that a benchmark shares uses these too,
// so the failure does not depend on the test framework.)
#ifndef TESTS_SUPPORT_TEST_ADDR_H
#define TESTS_SUPPORT_TEST_ADDR_H

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ntp.h"
#include "ntp_io.h"
#include "ntp_net.h"

[[noreturn]] inline void bad_test_address(const std::string &text, const char *family)
{
    std::fprintf(stderr, "test address \"%s\" is no %s address\n", text.c_str(), family);
    std::abort();
}

inline sockaddr_u addr4(const std::string &text, int port = NTP_PORT)
{
    sockaddr_u a{};
    a.sa4.sin_family = AF_INET;
    if (inet_pton(AF_INET, text.c_str(), &a.sa4.sin_addr) != 1)
        bad_test_address(text, "IPv4");
    SET_PORT(&a, port);
    return a;
}

inline sockaddr_u addr6(const std::string &text, int port = NTP_PORT, u_int32 scope = 0)
{
    sockaddr_u a{};
    a.sa6.sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, text.c_str(), &a.sa6.sin6_addr) != 1)
        bad_test_address(text, "IPv6");
    SET_PORT(&a, port);
    SET_SCOPE(&a, scope);
    return a;
}

// Either family, as the text says; the scope applies to IPv6 only.
inline sockaddr_u addr(const std::string &text, int port = NTP_PORT, u_int32 scope = 0)
{
    in_addr v4;
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1)
        return addr4(text, port);
    return addr6(text, port, scope);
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
