// Network addresses and the capability probes.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>

#include "isc/net.h"
#include "isc/netaddr.h"
#include "ntp_net.h"

namespace {

// A colon in the text selects IPv6. The zone is dropped for IPv4, whose addresses keep zone 0.
// Text that does not parse fails the test but still returns a value, as a fatal assertion cannot
// be used in a function that returns one.
isc_netaddr_t na(const char *text, isc_uint32_t zone = 0)
{
    isc_netaddr_t n{};
    if (std::strchr(text, ':') != nullptr) {
        n.family = AF_INET6;
        EXPECT_EQ(inet_pton(AF_INET6, text, &n.type.in6), 1) << text;
        n.zone = zone;
    } else {
        n.family = AF_INET;
        EXPECT_EQ(inet_pton(AF_INET, text, &n.type.in), 1) << text;
    }
    return n;
}

TEST(NetAddr, MaskToPrefixLen)
{
    const struct {
        const char *mask;
        isc_result_t result;
        unsigned int len;
    } cases[] = {
        {"255.255.255.0", ISC_R_SUCCESS, 24},
        {"255.255.255.255", ISC_R_SUCCESS, 32},
        {"0.0.0.0", ISC_R_SUCCESS, 0},
        {"255.255.252.0", ISC_R_SUCCESS, 22},
        {"128.0.0.0", ISC_R_SUCCESS, 1},
        {"255.0.255.0", ISC_R_MASKNONCONTIG, 0},
        {"255.0.0.1", ISC_R_MASKNONCONTIG, 0},
        {"255.254.1.0", ISC_R_MASKNONCONTIG, 0},
        {"255.255.250.0", ISC_R_MASKNONCONTIG, 0},
        {"ffff:ffff:ffff:ffff::", ISC_R_SUCCESS, 64},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", ISC_R_SUCCESS, 128},
        {"ffff:fe00::", ISC_R_SUCCESS, 23},
        {"ffff::1", ISC_R_MASKNONCONTIG, 0},
    };
    for (const auto &c : cases) {
        const isc_netaddr_t m = na(c.mask);
        // 999 cannot be a prefix length, so finding it afterwards shows that a refused mask leaves
        // the output alone.
        unsigned int len = 999;
        EXPECT_EQ(isc_netaddr_masktoprefixlen(&m, &len), c.result) << c.mask;
        EXPECT_EQ(len, c.result == ISC_R_SUCCESS ? c.len : 999U) << c.mask;
    }
    isc_netaddr_t other{};
    other.family = AF_UNIX;
    unsigned int len = 0;
    EXPECT_EQ(isc_netaddr_masktoprefixlen(&other, &len), ISC_R_NOTIMPLEMENTED);
}

TEST(NetAddr, EqPrefix)
{
    // 7 and 200 differ in the top bit of the last byte, so /24 matches and /25 does not; 10 and 11
    // differ in bit 8, and ::1 and ::2 in bit 127. A zone of 0 in the second address matches
    // whatever zone the first has, but not the other way round. Different families or zones fail
    // even at prefix 0.
    const struct {
        const char *a;
        isc_uint32_t za;
        const char *b;
        isc_uint32_t zb;
        unsigned int prefix;
        bool eq;
    } cases[] = {
        {"192.168.1.7", 0, "192.168.1.200", 0, 24, true},
        {"192.168.1.7", 0, "192.168.1.200", 0, 25, false},
        {"192.168.1.7", 0, "192.168.1.7", 0, 40, true},   // capped at 32
        {"192.168.1.7", 0, "192.168.1.8", 0, 40, false},  // capped at 32
        {"192.168.1.7", 0, "10.0.0.1", 0, 0, true},
        {"10.0.0.1", 0, "11.0.0.1", 0, 7, true},
        {"10.0.0.1", 0, "11.0.0.1", 0, 8, false},
        {"fe80::1", 2, "fe80::2", 3, 64, false},
        {"fe80::1", 2, "fe80::2", 3, 0, false},
        {"fe80::1", 2, "fe80::2", 0, 64, true},
        {"fe80::1", 0, "fe80::2", 2, 64, false},
        {"2001:db8::1", 0, "2001:db8::2", 0, 126, true},
        {"2001:db8::1", 0, "2001:db8::2", 0, 127, false},
        {"2001:db8::1", 0, "2001:db8::1", 0, 200, true},
        {"192.168.1.7", 0, "::ffff:192.168.1.7", 0, 0, false},  // families differ
    };
    for (const auto &c : cases) {
        const isc_netaddr_t a = na(c.a, c.za);
        const isc_netaddr_t b = na(c.b, c.zb);
        // The order of a and b matters because of the zone rule.
        EXPECT_EQ(isc_netaddr_eqprefix(&a, &b, c.prefix), c.eq)
            << c.a << "%" << c.za << " " << c.b << "%" << c.zb << " /" << c.prefix;
    }
}

TEST(NetAddr, LinkLocal)
{
    const struct {
        const char *a;
        bool ll;
    } cases[] = {
        {"fe80::1", true}, {"febf::1", true},      {"fec0::1", false},     {"fe7f::1", false},
        {"::1", false},    {"169.254.1.1", false}, {"254.128.0.0", false},
    };
    for (const auto &c : cases) {
        const isc_netaddr_t a = na(c.a);
        EXPECT_EQ(isc_netaddr_islinklocal(&a), c.ll) << c.a;
    }
}

TEST(NetAddr, FromSockaddrAndZone)
{
    sockaddr_u s{};
    AF(&s) = AF_INET6;
    inet_pton(AF_INET6, "fe80::9", PSOCK_ADDR6(&s));
    SET_SCOPE(&s, 5);
    SET_PORT(&s, 123);
    isc_netaddr_t n;
    isc_netaddr_fromsockaddr(&n, &s);
    EXPECT_EQ(n.family, static_cast<unsigned>(AF_INET6));
    EXPECT_EQ(n.zone, 5U);
    EXPECT_EQ(std::memcmp(&n.type.in6, PSOCK_ADDR6(&s), 16), 0);
    isc_netaddr_setzone(&n, 7);
    EXPECT_EQ(n.zone, 7U);

    sockaddr_u s4{};
    AF(&s4) = AF_INET;
    SET_ADDR4(&s4, 0xC0000201U);
    // n still holds zone 7 from the IPv6 part, so the zero below shows that the conversion resets
    // the zone.
    isc_netaddr_fromsockaddr(&n, &s4);
    EXPECT_EQ(n.family, static_cast<unsigned>(AF_INET));
    EXPECT_EQ(n.zone, 0U);
    // SET_ADDR4 takes host byte order, while the address is stored in network order. The value is
    // 192.0.2.1.
    EXPECT_EQ(n.type.in.s_addr, htonl(0xC0000201U));
}

TEST(NetAddrDeathTest, ConsistencyFailures)
{
    sockaddr_u s{};
    AF(&s) = AF_UNIX;
    isc_netaddr_t n;
    // The call is expected to end the process, so the death test runs it in a child. An address
    // that is neither IPv4 nor IPv6 is treated as a programming error, not reported through a
    // result, and so is setting a zone on an IPv4 address below.
    EXPECT_DEATH(isc_netaddr_fromsockaddr(&n, &s), "");
    isc_netaddr_t v4 = na("192.0.2.1");
    EXPECT_DEATH(isc_netaddr_setzone(&v4, 1), "");
}

// Loopback sockets of both families work on every host the suite runs on
// (IPv6 may be switched off per interface but the family is there).
TEST(NetProbe, AnswersAreStable)
{
    EXPECT_EQ(isc_net_probeipv4(), ISC_R_SUCCESS);
    const isc_result_t v6 = isc_net_probeipv6();
    EXPECT_TRUE(v6 == ISC_R_SUCCESS || v6 == ISC_R_NOTFOUND);
    EXPECT_EQ(isc_net_probeipv6(), v6);
    // Without IPv6 this probe has to give the same answer as the IPv6 probe. Each probe is asked
    // twice, as the answer must not change between calls.
    const isc_result_t only = isc_net_probe_ipv6only();
    if (v6 == ISC_R_SUCCESS)
        EXPECT_EQ(only, ISC_R_SUCCESS);
    else
        EXPECT_EQ(only, v6);
    EXPECT_EQ(isc_net_probe_ipv6only(), only);
}

}  // namespace
