// Socket addresses: text forms, hashing, numeric parsing, network parts.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "lib_strbuf.h"
#include "ntp_net.h"
#include "test_addr.h"

namespace {

sockaddr_u v4(const char *text, u_short port = 123) { return addr4(text, port); }
sockaddr_u v6(const char *text, u_short port = 123, u_int32 scope = 0)
{
    return addr6(text, port, scope);
}

TEST(SockToA, TextForms)
{
    sockaddr_u a4 = v4("192.0.2.1");
    EXPECT_STREQ(socktoa(&a4), "192.0.2.1");
    EXPECT_STREQ(sockporttoa(&a4), "192.0.2.1:123");

    sockaddr_u lo6 = v6("::1");
    EXPECT_STREQ(socktoa(&lo6), "::1");
    EXPECT_STREQ(sockporttoa(&lo6), "[::1]:123");

    // A nonzero scope is printed as a number after the percent sign; a zero scope is left out.
    sockaddr_u ll = v6("fe80::1", 4000, 2);
    EXPECT_STREQ(socktoa(&ll), "fe80::1%2");
    EXPECT_STREQ(sockporttoa(&ll), "[fe80::1%2]:4000");

    sockaddr_u ll0 = v6("fe80::1", 123, 0);
    EXPECT_STREQ(socktoa(&ll0), "fe80::1");

    // An unset family prints the IPv4 bytes.
    sockaddr_u unspec = v4("198.51.100.7");
    AF(&unspec) = AF_UNSPEC;
    EXPECT_STREQ(socktoa(&unspec), "198.51.100.7");

    sockaddr_u other{};
    AF(&other) = AF_UNIX;
    EXPECT_EQ(std::string(socktoa(&other)),
              "(socktoa unknown family " + std::to_string(AF_UNIX) + ")");

    EXPECT_STREQ(socktoa(nullptr), "(null)");
}

// Formatting an address must not disturb errno, so a caller can print the address first and the
// error of a failed system call after it.
TEST(SockToA, KeepsErrno)
{
    sockaddr_u a = v6("fe80::1", 123, 7);
    errno = EAGAIN;
    (void)socktoa(&a);
    EXPECT_EQ(errno, EAGAIN);
    errno = ENOENT;
    (void)sockporttoa(&a);
    EXPECT_EQ(errno, ENOENT);
}

// The returned texts live in a shared ring of 16 buffers and need no freeing, but each holds just
// until the ring comes round again.
TEST(SockToA, RingOfSixteen)
{
    sockaddr_u first = v4("192.0.2.1");
    const char *p1 = socktoa(&first);
    sockaddr_u other = v4("203.0.113.9");
    const char *p = nullptr;
    // The first text and these 15 fill the ring; the 16th further call takes the first buffer
    // again, and p1 then shows the new address.
    for (int i = 0; i < 15; i++)
        p = socktoa(&other);
    EXPECT_STREQ(p1, "192.0.2.1") << "still valid after 15 more";
    p = socktoa(&other);
    EXPECT_EQ(p, p1);
    EXPECT_STREQ(p1, "203.0.113.9");

    // A scoped IPv6 text takes two buffers, sockporttoa one more.
    const int before = lib_nextbuf.load();
    sockaddr_u ll = v6("fe80::1", 123, 2);
    (void)socktoa(&ll);
    // Compared as a difference, because the counter is shared and earlier tests have moved it. The
    // second call adds two buffers for the address and one for the port form, 5 in all, so scoped
    // addresses use up the ring faster.
    EXPECT_EQ(lib_nextbuf.load() - before, 2);
    (void)sockporttoa(&ll);
    EXPECT_EQ(lib_nextbuf.load() - before, 5);
}

TEST(SockHash, FamilyAndAddressOnly)
{
    // Each step multiplies by 37 and adds a byte: 2, 74, 2930, 108410, 4011172, 148413365. The low
    // 16 bits of the last are 39861.
    sockaddr_u a = v4("192.0.2.1", 123);
    // 37-fold over the stored family bytes (2, 0 on this host) and the
    // address bytes 192, 0, 2, 1.
    EXPECT_EQ(sock_hash(&a), 39861);

    sockaddr_u b = v4("192.0.2.1", 4000);
    EXPECT_EQ(sock_hash(&a), sock_hash(&b));
    sockaddr_u c = v4("192.0.2.2", 123);
    EXPECT_NE(sock_hash(&a), sock_hash(&c));

    // Port and scope both differ here, and neither enters the hash.
    sockaddr_u s2 = v6("fe80::1", 123, 2);
    sockaddr_u s3 = v6("fe80::1", 999, 3);
    EXPECT_EQ(sock_hash(&s2), sock_hash(&s3));

    sockaddr_u lo6 = v6("::1");
    // Starts from the family bytes 10 and 0 and runs over all sixteen address bytes, fifteen zeros
    // and a 1, again keeping 16 bits.
    EXPECT_EQ(sock_hash(&lo6), 55539);
}

// Equality is stricter than the hash: addresses that differ just in port or scope share a hash
// value, so a lookup by hash still has to compare with SOCK_EQ.
TEST(SockEq, PortsAndScopesCount)
{
    sockaddr_u a = v4("192.0.2.1", 123);
    sockaddr_u b = v4("192.0.2.1", 123);
    sockaddr_u p = v4("192.0.2.1", 124);
    EXPECT_TRUE(SOCK_EQ(&a, &b));
    EXPECT_FALSE(SOCK_EQ(&a, &p));

    sockaddr_u s2 = v6("fe80::1", 123, 2);
    sockaddr_u s2b = v6("fe80::1", 123, 2);
    sockaddr_u s3 = v6("fe80::1", 123, 3);
    EXPECT_TRUE(SOCK_EQ(&s2, &s2b));
    EXPECT_FALSE(SOCK_EQ(&s2, &s3));

    // The same bytes in different families are different addresses.
    sockaddr_u z4 = v4("0.0.0.0", 123);
    sockaddr_u z6 = v6("::", 123);
    EXPECT_FALSE(SOCK_EQ(&z4, &z6));
}

TEST(SockAccessors, HostAndNetworkOrder)
{
    sockaddr_u s{};
    AF(&s) = AF_INET;
    // The setters take host order and the N accessors return network order. The two bytes differ,
    // so a missing or doubled swap would show.
    SET_PORT(&s, 0x1234);
    EXPECT_EQ(NSRCPORT(&s), htons(0x1234));
    EXPECT_EQ(SRCPORT(&s), 0x1234);
    SET_ADDR4(&s, 0xC0000201U);
    EXPECT_EQ(NSRCADR(&s), htonl(0xC0000201U));
    EXPECT_STREQ(socktoa(&s), "192.0.2.1");
    EXPECT_EQ(SOCKLEN(&s), sizeof(struct sockaddr_in));
    ZERO_SOCK(&s);
    EXPECT_EQ(AF(&s), 0);
    EXPECT_EQ(NSRCADR(&s), 0U);
}

struct decode_case {
    const char *text;
    // When false, the remaining fields are unused and the output must stay unchanged.
    bool ok;
    int family;
    const char *addr;  // socktoa of the result
    u_short port;
};

TEST(DecodeNetNum, Table)
{
    const decode_case cases[] = {
        {"192.0.2.1", true, AF_INET, "192.0.2.1", 123},
        {"192.0.2.1:", true, AF_INET, "192.0.2.1", 123},
        {"192.0.2.1:4000", true, AF_INET, "192.0.2.1", 4000},
        {"192.0.2.1:x", true, AF_INET, "192.0.2.1", 123},
        {"192.0.2.1:65535", true, AF_INET, "192.0.2.1", 65535},
        {"::1", true, AF_INET6, "::1", 123},
        {"2001:db8::5", true, AF_INET6, "2001:db8::5", 123},
        {"[::1]:4000", true, AF_INET6, "::1", 4000},
        {"[::1]", true, AF_INET6, "::1", 123},
        {"[::1]x", true, AF_INET6, "::1", 123},
        {"[::1]x4000", true, AF_INET6, "::1", 123},
        {"[::1]:", true, AF_INET6, "::1", 123},
        {"[192.0.2.1]:99", true, AF_INET, "192.0.2.1", 99},
        {"[::1", true, AF_INET6, "::1", 123},
        {"localhost", false, 0, nullptr, 0},
        {"", false, 0, nullptr, 0},
        {"192.0.2.256", false, 0, nullptr, 0},
        {"1.2.3.4:5:6", false, 0, nullptr, 0},
        // A port that does not fit 16 bits is refused, not wrapped.
        {"192.0.2.1:70000", false, 0, nullptr, 0},
        {"[::1]:65536", false, 0, nullptr, 0},
        {"192.0.2.1:-1", false, 0, nullptr, 0},
    };
    for (const auto &c : cases) {
        sockaddr_u out;
        // Filled with a pattern instead of zeros, so that a failed call that clears or partly
        // writes the output is noticed.
        std::memset(&out, 0xA5, sizeof(out));
        sockaddr_u untouched = out;
        const bool ok = decodenetnum(c.text, &out);
        EXPECT_EQ(ok, c.ok) << c.text;
        if (!c.ok) {
            EXPECT_EQ(std::memcmp(&out, &untouched, sizeof(out)), 0) << c.text;
            continue;
        }
        EXPECT_EQ(AF(&out), c.family) << c.text;
        EXPECT_STREQ(socktoa(&out), c.addr) << c.text;
        EXPECT_EQ(SRCPORT(&out), c.port) << c.text;
    }
}

TEST(DecodeNetNum, ScopeInHostPartAndLengthLimit)
{
    // The index of the loopback interface varies between hosts, so it is looked up and not written
    // as a number.
    const unsigned int lo = if_nametoindex("lo");
    ASSERT_NE(lo, 0U);
    sockaddr_u out{};
    ASSERT_TRUE(decodenetnum("[fe80::1%lo]:4001", &out));
    EXPECT_EQ(SCOPE(&out), lo);
    EXPECT_EQ(SRCPORT(&out), 4001);

    // Padding the port with zeros changes the length, not the value.
    std::string t79 = "[::1]:" + std::string(79 - 10, '0') + "4000";
    ASSERT_EQ(t79.size(), 79U);
    ASSERT_TRUE(decodenetnum(t79.c_str(), &out));
    EXPECT_EQ(SRCPORT(&out), 4000);
    std::string t80 = "[::1]:" + std::string(80 - 10, '0') + "4000";
    ASSERT_EQ(t80.size(), 80U);
    // Holds the result of the accepted text, which the refused one must leave as it is.
    sockaddr_u before = out;
    EXPECT_FALSE(decodenetnum(t80.c_str(), &out));
    EXPECT_EQ(std::memcmp(&out, &before, sizeof(out)), 0);
}

// The mask follows the old address classes: 16 bits from 128 to 191 and 24 bits from 192 to 223 in
// the first byte. Class A addresses and those from 224 up come back unchanged.
TEST(NetOf, ClassfulAndSixtyFourBits)
{
    const struct {
        const char *in, *out;
    } cases[] = {
        {"10.1.2.3", "10.1.2.3"},
        {"172.16.5.4", "172.16.0.0"},
        {"192.168.1.7", "192.168.1.0"},
        {"224.1.2.3", "224.1.2.3"},
        {"240.1.2.3", "240.1.2.3"},
        {"191.255.1.1", "191.255.0.0"},
        {"223.255.255.255", "223.255.255.0"},
    };
    for (const auto &c : cases) {
        sockaddr_u a = v4(c.in, 4000);
        sockaddr_u *n = netof(&a);
        EXPECT_STREQ(socktoa(n), c.out) << c.in;
        EXPECT_EQ(SRCPORT(n), 4000) << "port copied";
        EXPECT_STREQ(socktoa(&a), c.in) << "input unchanged";
    }
    // For IPv6 the upper 64 bits are kept and the rest cleared, while the scope is carried over.
    sockaddr_u a6 = v6("2001:db8:1:2:3:4:5:6", 123, 9);
    sockaddr_u *n6 = netof(&a6);
    EXPECT_STREQ(socktoa(n6), "2001:db8:1:2::%9");
}

TEST(NetOf, RingOfEight)
{
    sockaddr_u a = v4("172.16.5.4");
    sockaddr_u *first = netof(&a);
    sockaddr_u b = v4("192.168.1.7");
    sockaddr_u *r = nullptr;
    // The result points into a ring of eight. With the first call these seven fill it, and the
    // eighth further call reuses the first slot, so a caller that needs the network for longer
    // must copy it.
    for (int i = 0; i < 7; i++) {
        r = netof(&b);
        EXPECT_NE(r, first);
    }
    EXPECT_STREQ(socktoa(first), "172.16.0.0");
    r = netof(&b);
    EXPECT_EQ(r, first);
}

TEST(NetOfDeathTest, UnknownFamilyEndsProcess)
{
    sockaddr_u a{};
    AF(&a) = AF_UNIX;
    // There is no error return for an unknown family: the process exits with code 1, so callers
    // must pass IPv4 or IPv6. The check runs in a child process.
    EXPECT_EXIT(netof(&a), ::testing::ExitedWithCode(1), "");
}

TEST(SockaddrMask, PrefixLength)
{
    sockaddr_u m24 = v4("255.255.255.0");
    sockaddr_u m0 = v4("0.0.0.0");
    // The ones must be contiguous from the top; a gap gives -1, which keeps it apart from the
    // valid length 0.
    sockaddr_u bad = v4("255.0.255.0");
    sockaddr_u m64 = v6("ffff:ffff:ffff:ffff::");
    EXPECT_EQ(sockaddr_masktoprefixlen(&m24), 24);
    EXPECT_EQ(sockaddr_masktoprefixlen(&m0), 0);
    EXPECT_EQ(sockaddr_masktoprefixlen(&bad), -1);
    EXPECT_EQ(sockaddr_masktoprefixlen(&m64), 64);
}

}  // namespace

// The tests' own address helper: a mistyped address ends the test loudly
// instead of becoming 0.0.0.0.
TEST(TestAddressDeathTest, MistypedAddressIsNoWildcard)
{
    EXPECT_DEATH(addr4("192.0.2.300"), "test address \"192.0.2.300\" is no IPv4 address");
    EXPECT_DEATH(addr6("2001:db8::g"), "is no IPv6 address");
    // A text that is no complete dotted quad ends up being tried as IPv6, hence that wording in
    // the message.
    EXPECT_DEATH(addr("192.0.2"), "is no IPv6 address");
    const sockaddr_u v6 = addr("2001:db8::1");
    EXPECT_EQ(AF(&v6), AF_INET6);
}
