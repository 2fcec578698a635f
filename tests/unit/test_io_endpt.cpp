// Endpoints without the network: interface rules, numeric address texts,
// subnets and distances, the closest-endpoint choice, the IPv6 multicast
// sending list, and the select set with its text form.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "ntp_io.h"
#include "ntp_io_internal.h"

namespace {

// For numeric addresses only; the port of the result is 0. A text that does not parse is recorded
// as a failure under its own text.
sockaddr_u addr(const char *text)
{
    sockaddr_u a;
    EXPECT_TRUE(is_ip_address(text, AF_UNSPEC, &a)) << text;
    return a;
}

// Fills the mask bit by bit from the top: prefix 9 gives ff 80 00 00. The prefix may be at most 32
// for IPv4 and 128 for IPv6, or the loop writes past the address.
sockaddr_u mask_of(u_short family, int prefix)
{
    sockaddr_u m;
    ZERO_SOCK(&m);
    AF(&m) = family;
    u_char *b = family == AF_INET ? reinterpret_cast<u_char *>(&m.sa4.sin_addr) : NSRCADR6(&m);
    for (int i = 0; i < prefix; ++i)
        b[i / 8] |= static_cast<u_char>(0x80 >> (i % 8));
    return m;
}

// An endpoint without a socket, linked like a real one.
endpt *fake_endpoint(const char *name, const char *address, int prefix, u_int32 flags)
{
    // Goes through the same creation and linking calls as a real endpoint but opens no socket. The
    // endpoint stays in the global lists until io_endpt_reset or remove_interface takes it out.
    endpt proto;
    init_interface(&proto);
    std::snprintf(proto.name, sizeof(proto.name), "%s", name);
    proto.sin = addr(address);
    proto.family = AF(&proto.sin);
    proto.mask = mask_of(proto.family, prefix);
    proto.flags = flags;
    endpt *ep = new_interface(&proto);
    add_addr_to_list(&ep->sin, ep);
    add_interface(ep);
    return ep;
}

// Follows mclink, the link of the multicast sending lists, and compares pointers, not addresses.
// An empty list gives false.
bool on_list(const endpt *list, const endpt *ep)
{
    for (; list; list = list->mclink)
        if (list == ep)
            return true;
    return false;
}

// Endpoints and rules are global. The reset before each test guards against leftovers from
// elsewhere, the one after it keeps this test's rules from deciding the next.
class IoEndpt : public ::testing::Test {
protected:
    void SetUp() override { io_endpt_reset(); }
    void TearDown() override { io_endpt_reset(); }
};

TEST_F(IoEndpt, RuleDecisions)
{
    // The wildcard addresses are all zero apart from the family, and are recognised by that: no
    // name or flag is passed with them.
    sockaddr_u any4, any6;
    ZERO_SOCK(&any4);
    AF(&any4) = AF_INET;
    ZERO_SOCK(&any6);
    AF(&any6) = AF_INET6;
    sockaddr_u lo = addr("127.0.0.1"), eth = addr("10.1.2.3"), v6 = addr("2001:db8::5");

    // No rules: loopback and ordinary addresses listen, wildcards drop,
    // virtual names are ignored only when asked.
    EXPECT_EQ(ACTION_LISTEN, interface_action("lo", &lo, ENDPT_LOOPBACK));
    EXPECT_EQ(ACTION_LISTEN, interface_action("eth0", &eth, 0));
    EXPECT_EQ(ACTION_DROP, interface_action(nullptr, &any4, 0));
    EXPECT_EQ(ACTION_DROP, interface_action(nullptr, &any6, 0));
    EXPECT_EQ(ACTION_LISTEN, interface_action("eth0:1", &eth, 0));
    // A name with a colon is what counts as virtual. The switch is global, so it goes back to 1
    // before the rules below are tried.
    listen_to_virtual_ips = 0;
    EXPECT_EQ(ACTION_IGNORE, interface_action("eth0:1", &eth, 0));
    listen_to_virtual_ips = 1;

    // Any rule makes unmatched addresses ignored, except loopback and wildcards.
    add_nic_rule(MATCH_IFNAME, "ETH1", -1, ACTION_LISTEN);
    EXPECT_EQ(ACTION_LISTEN, interface_action("eth1", &eth, 0)) << "names match without case";
    EXPECT_EQ(ACTION_IGNORE, interface_action("eth0", &eth, 0));
    EXPECT_EQ(ACTION_LISTEN, interface_action("lo", &lo, ENDPT_LOOPBACK));
    EXPECT_EQ(ACTION_DROP, interface_action(nullptr, &any4, 0));

    // The newest rule is tested first; "all" spares loopback and wildcards.
    add_nic_rule(MATCH_ALL, nullptr, -1, ACTION_IGNORE);
    // The older rule for ETH1 still matches, but this newer one is reached first and decides.
    EXPECT_EQ(ACTION_IGNORE, interface_action("eth1", &eth, 0));
    EXPECT_EQ(ACTION_LISTEN, interface_action("lo", &lo, ENDPT_LOOPBACK));
    EXPECT_EQ(ACTION_DROP, interface_action(nullptr, &any4, 0));
    add_nic_rule(MATCH_IPV4, nullptr, -1, ACTION_DROP);
    EXPECT_EQ(ACTION_DROP, interface_action("lo", &lo, ENDPT_LOOPBACK)) << "ipv4 takes loopback";
    EXPECT_EQ(ACTION_DROP, interface_action(nullptr, &any4, 0)) << "and the wildcard";
    // The newest rule covers IPv4 only, so this IPv6 address falls through to the older one for
    // all addresses.
    EXPECT_EQ(ACTION_IGNORE, interface_action("eth9", &v6, 0));
    add_nic_rule(MATCH_IFADDR, "10.1.0.0", 16, ACTION_LISTEN);
    EXPECT_EQ(ACTION_LISTEN, interface_action("eth0", &eth, 0));
    add_nic_rule(MATCH_IFADDR, "10.1.2.3", -1, ACTION_IGNORE);
    EXPECT_EQ(ACTION_IGNORE, interface_action("eth0", &eth, 0));
    sockaddr_u near = addr("10.1.2.4");
    EXPECT_EQ(ACTION_LISTEN, interface_action("eth0", &near, 0));
    add_nic_rule(MATCH_WILDCARD, nullptr, -1, ACTION_LISTEN);
    EXPECT_EQ(ACTION_LISTEN, interface_action(nullptr, &any6, 0));
}

TEST_F(IoEndpt, ReverseRuleOrderIgnoresTheInterface)
{
    sockaddr_u eth = addr("10.1.2.3");
    add_nic_rule(MATCH_IFNAME, "eth1", -1, ACTION_LISTEN);
    add_nic_rule(MATCH_ALL, nullptr, -1, ACTION_IGNORE);
    EXPECT_EQ(ACTION_IGNORE, interface_action("eth1", &eth, 0));
    // Drops the rules, so that the same pair can be added in the opposite order.
    io_endpt_reset();
    add_nic_rule(MATCH_ALL, nullptr, -1, ACTION_IGNORE);
    add_nic_rule(MATCH_IFNAME, "eth1", -1, ACTION_LISTEN);
    EXPECT_EQ(ACTION_LISTEN, interface_action("eth1", &eth, 0));
}

// Each rule type fixes its argument: a name rule needs a name, an address rule needs a numeric
// address, and a rule for all takes none. The empty patterns accept any message.
TEST_F(IoEndpt, WrongRuleArgumentsAreConsistencyFailures)
{
    EXPECT_DEATH(add_nic_rule(MATCH_IFNAME, nullptr, -1, ACTION_LISTEN), "");
    EXPECT_DEATH(add_nic_rule(MATCH_IFADDR, "eth0", -1, ACTION_LISTEN), "");
    EXPECT_DEATH(add_nic_rule(MATCH_ALL, "eth0", -1, ACTION_LISTEN), "");
    EXPECT_STREQ("drop", action_text(ACTION_DROP));
}

TEST(IoAddress, NumericTexts)
{
    // af is the family asked for. Where ok is 0 the last two columns are not looked at; scope is
    // compared for IPv6 rows alone.
    struct Case {
        const char *text;
        u_short af;
        int ok;
        int family;
        u_int scope;
    } cases[] = {
        {"192.0.2.1", AF_UNSPEC, 1, AF_INET, 0},
        {"192.0.2.1", AF_INET6, 0, 0, 0},
        {"2001:db8::1", AF_INET, 0, 0, 0},
        {"2001:db8::1", AF_UNSPEC, 1, AF_INET6, 0},
        {"[2001:db8::1]", AF_INET6, 1, AF_INET6, 0},
        {"[2001:db8::1]:123", AF_UNSPEC, 1, AF_INET6, 0},
        {"fe80::1%1", AF_UNSPEC, 1, AF_INET6, 1},
        {"host.example", AF_UNSPEC, 0, 0, 0},
        {"", AF_UNSPEC, 0, 0, 0},
    };
    for (const auto &c : cases) {
        sockaddr_u a;
        // A port that is plainly not 0, so the check below shows that parsing overwrites it. Even
        // the 123 in the bracketed text is not taken over.
        SET_PORT(&a, 999);
        EXPECT_EQ(c.ok, is_ip_address(c.text, c.af, &a)) << c.text;
        if (!c.ok)
            continue;
        EXPECT_EQ(c.family, AF(&a)) << c.text;
        EXPECT_EQ(0, SRCPORT(&a)) << c.text;
        if (c.family == AF_INET6) {
            EXPECT_EQ(c.scope, SCOPE(&a)) << c.text;
        }
    }
    // 128 characters or more are never an IPv6 address, whatever they hold.
    std::string longtext = "0000:0000:0000:0000:0000:0000:0000:0001";
    // Adds leading zeros until the text is exactly 128 characters long, the shortest length that
    // is refused.
    while (longtext.size() < 128)
        longtext = "0" + longtext;
    sockaddr_u a;
    EXPECT_EQ(0, is_ip_address(longtext.c_str(), AF_UNSPEC, &a));
}

TEST(IoAddress, SameSubnetNeedsTheSameMask)
{
    sockaddr_u a = addr("10.0.1.5"), b = addr("10.0.1.200"), c = addr("10.0.2.5");
    sockaddr_u m24 = mask_of(AF_INET, 24), m16 = mask_of(AF_INET, 16);
    EXPECT_TRUE(addr_samesubnet(&a, &m24, &b, &m24));
    EXPECT_FALSE(addr_samesubnet(&a, &m24, &c, &m24));
    EXPECT_FALSE(addr_samesubnet(&a, &m16, &c, &m24)) << "masks differ";
    EXPECT_TRUE(addr_samesubnet(&a, &m16, &c, &m16));
    sockaddr_u x = addr("2001:db8:1:2::1"), y = addr("2001:db8:1:2::99"),
               z = addr("2001:db8:1:3::1");
    sockaddr_u m64 = mask_of(AF_INET6, 64);
    EXPECT_TRUE(addr_samesubnet(&x, &m64, &y, &m64));
    EXPECT_FALSE(addr_samesubnet(&x, &m64, &z, &m64));
    // The two addresses agree in their first three groups, which is 48 bits. The fourth group, 2
    // against 3, lies within the first 64.
    EXPECT_TRUE(addr_eqprefix(&x, &z, 48));
    EXPECT_FALSE(addr_eqprefix(&x, &z, 64));
}

TEST(IoDistance, BothFamilies)
{
    sockaddr_u d1, d2;
    // b is 4 below a and c is 4 above it. Distance has no sign, so the two compare equal.
    sockaddr_u a = addr("10.0.0.5"), b = addr("10.0.0.1"), c = addr("10.0.0.9");
    calc_addr_distance(&d1, &a, &b);
    calc_addr_distance(&d2, &a, &c);
    EXPECT_EQ(4U, SRCADR(&d1));
    EXPECT_EQ(0, cmp_addr_distance(&d1, &d2));
    // IPv6: from the first differing byte on, larger minus smaller, no borrow.
    sockaddr_u p = addr("2001:db8::10:1"), q = addr("2001:db8::0f:ff");
    calc_addr_distance(&d1, &p, &q);
    const u_char *bytes = NSRCADR6(&d1);
    for (int i = 0; i < 13; ++i)
        EXPECT_EQ(0, bytes[i]) << i;
    EXPECT_EQ(0x01, bytes[13]);
    EXPECT_EQ(0x00, bytes[14]);
    EXPECT_EQ(0x02, bytes[15]) << "0x01 - 0xff modulo 256";
    // This address differs from p in the last byte alone, by 1, while d1 already has a 1 in byte
    // 13. The comparison goes from the most significant byte down.
    sockaddr_u r = addr("2001:db8::10:2");
    calc_addr_distance(&d2, &p, &r);
    EXPECT_EQ(1, cmp_addr_distance(&d1, &d2));
    EXPECT_EQ(-1, cmp_addr_distance(&d2, &d1));
}

TEST_F(IoEndpt, ClosestEndpointPrefersTheEarlierOnTies)
{
    endpt *first = fake_endpoint("eth0", "10.0.0.1", 24, ENDPT_UP);
    endpt *second = fake_endpoint("eth1", "10.0.0.9", 24, ENDPT_UP);
    sockaddr_u target = addr("10.0.0.5");
    EXPECT_EQ(first, findclosestinterface(&target, 0));
    first->ignore_packets = 1;
    EXPECT_EQ(second, findclosestinterface(&target, 0)) << "dropping endpoints never win";
    // The second argument of both lookups lists flags that rule an endpoint out. With first
    // dropping and second now loopback, no candidate is left for the next call.
    second->flags |= ENDPT_LOOPBACK;
    EXPECT_EQ(nullptr, findclosestinterface(&target, ENDPT_LOOPBACK));
    // Looks for the exact address, not the nearest one, and applies the same kind of excluded
    // flags.
    EXPECT_EQ(second, getinterface(&second->sin, 0));
    EXPECT_EQ(nullptr, getinterface(&second->sin, ENDPT_LOOPBACK));
    EXPECT_STREQ("<null>", localaddrtoa(nullptr));
    EXPECT_STREQ("10.0.0.9", localaddrtoa(second));
}

TEST_F(IoEndpt, Ipv6MulticastListPreferences)
{
    // All IPv6 endpoints in this test are multicast capable, so whether one is listed depends on
    // name, subnet and interface identifier. A universal identifier has bit 0x02 set in its first
    // byte: 0200:00ff:fe00:1 has it, 1034:... and ::1 do not.
    const u_int32 mc = ENDPT_UP | ENDPT_MULTICAST;
    // A link-local address never displaces a global one of the same name.
    endpt *global = fake_endpoint("eth0", "2001:db8::200:ff:fe00:1", 64, mc);
    endpt *ll = fake_endpoint("eth0", "fe80::200:ff:fe00:1", 64, mc);
    EXPECT_TRUE(on_list(mc6_list, global));
    EXPECT_FALSE(on_list(mc6_list, ll));
    // A non-universal identifier in the subnet of a universal one stays out...
    endpt *temp = fake_endpoint("eth0", "2001:db8::1034:5678:9abc:def0", 64, mc);
    EXPECT_FALSE(on_list(mc6_list, temp));
    // ...and a universal one displaces a non-universal one already listed.
    endpt *other_nonuniv = fake_endpoint("eth1", "2001:db8:1::1", 64, mc);
    EXPECT_TRUE(on_list(mc6_list, other_nonuniv));
    // Shares the name eth1 and the /64 subnet 2001:db8:1:: with the endpoint before it, which is
    // what brings the two into competition.
    endpt *other_univ = fake_endpoint("eth1", "2001:db8:1::200:ff:fe00:2", 64, mc);
    EXPECT_TRUE(on_list(mc6_list, other_univ));
    EXPECT_FALSE(on_list(mc6_list, other_nonuniv)) << "displaced endpoints leave the list";
    // IPv4 endpoints are all listed; loopback and dropping ones are not.
    endpt *v4a = fake_endpoint("eth0", "192.0.2.1", 24, mc);
    endpt *v4b = fake_endpoint("eth0", "192.0.2.2", 24, mc);
    endpt *v4lo = fake_endpoint("lo", "127.0.0.1", 8, mc | ENDPT_LOOPBACK);
    EXPECT_TRUE(on_list(mc4_list, v4a));
    EXPECT_TRUE(on_list(mc4_list, v4b));
    EXPECT_FALSE(on_list(mc4_list, v4lo));
}

TEST_F(IoEndpt, RemovedEndpointLeavesTheSendingListWhateverItsFlagsSayNow)
{
    const u_int32 mc = ENDPT_UP | ENDPT_MULTICAST;
    endpt *a = fake_endpoint("eth0", "192.0.2.1", 24, mc);
    endpt *b = fake_endpoint("eth1", "192.0.2.9", 24, mc);
    ASSERT_TRUE(on_list(mc4_list, a));
    // A rule edit turned it into a dropping endpoint after it was listed.
    a->ignore_packets = 1;
    // Unlinks the endpoint but does not free it, so a->sin can still be read for the address
    // check. delete_interface comes last for that reason.
    remove_interface(a);
    EXPECT_FALSE(on_list(mc4_list, a));
    EXPECT_TRUE(on_list(mc4_list, b));
    EXPECT_EQ(nullptr, find_addr_in_list(&a->sin));
    delete_interface(a);
}

TEST(IoFdSet, MaximumFollowsRemovals)
{
    // This suite has no fixture, so the global set is emptied here. In maintain_activefds the
    // second argument is 0 to add a descriptor and 1 to remove it.
    io_clear_activefds();
    maintain_activefds(3, 0);
    maintain_activefds(70, 0);
    // Well above the 1024 descriptors of a usual fd_set; the set used here is larger.
    maintain_activefds(4000, 0);
    EXPECT_EQ(4000, maxactivefd);
    // Removing the highest descriptor moves the maximum down to the next one still set, 70.
    // Removing a lower one, as with 3 below, leaves it alone.
    maintain_activefds(4000, 1);
    EXPECT_EQ(70, maxactivefd);
    maintain_activefds(3, 1);
    EXPECT_EQ(70, maxactivefd);
    maintain_activefds(70, 1);
    // An empty set also reports 0, so the maximum alone does not tell whether descriptor 0 is in
    // use.
    EXPECT_EQ(0, maxactivefd);
    EXPECT_FALSE(io_fd_isset(&activefds, 70));
    // Valid descriptors run from 0 to ACTIVEFD_SETSIZE - 1. One outside ends the process with
    // status 1, so it never reaches the bit array.
    EXPECT_EXIT(maintain_activefds(ACTIVEFD_SETSIZE, 0), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(maintain_activefds(-1, 0), ::testing::ExitedWithCode(1), "");
}

TEST(IoFdSet, TextFormStopsAt255)
{
    io_fdset set{};
    io_fd_set(&set, 0);
    io_fd_set(&set, 2);
    io_fd_set(&set, 260);
    // The limit is inclusive, so 2 gives three characters, for descriptors 2, 1 and 0.
    EXPECT_STREQ("#-#", fdbits(2, &set));
    std::string wide = fdbits(300, &set);
    ASSERT_EQ(256U, wide.size());
    // The text runs from the highest descriptor down to 0. It starts at 255 although 300 was asked
    // for, so 260 does not appear: 253 dashes cover 255 to 3, then come 2, 1 and 0.
    EXPECT_EQ(std::string(253, '-') + "#-#", wide);
}

}  // namespace
