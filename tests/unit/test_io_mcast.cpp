// The broadcast and multicast clients on real sockets in a network
// namespace of the test's own: broadcast sockets per network, once, never
// on loopback or dropping endpoints; group endpoints and a wildcard that
// stands in for several groups, with the kernel's memberships read back
// from /proc/net/igmp and igmp6.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "log_capture.h"
#include "ntp_io.h"
#include "ntp_io_internal.h"
#include "ntp_stdlib.h"
#include "ntp_syslog.h"
#include "netns_ip.h"

namespace {

// Parses a numeric IPv4 or IPv6 address; AF_UNSPEC lets one helper serve both families. The port
// is given in host order and 0 stands for none. Text that does not parse records a failure but
// does not stop the test, so the returned value is then not to be relied on.
sockaddr_u addr(const char *text, u_short port = 0)
{
    sockaddr_u a;
    EXPECT_TRUE(is_ip_address(text, AF_UNSPEC, &a)) << text;
    SET_PORT(&a, port);
    return a;
}

// Reads the whole table as it is now, so a check after a join or leave needs a fresh call. A file
// that cannot be opened gives an empty string, which would satisfy a check that a group is absent;
// the checks that a group is present guard against that.
std::string proc_net(const char *name)
{
    std::ifstream f(std::string("/proc/net/") + name);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The group as /proc/net/igmp prints it: its network bytes read as a
// host-order number.
std::string igmp_form(const char *group)
{
    in_addr a{};
    inet_pton(AF_INET, group, &a);
    char buf[16];
    std::snprintf(buf, sizeof(buf), "%08X", a.s_addr);
    return buf;
}

// The kernel prints an IPv6 group as 32 lowercase hex digits without colons: ff12::101 becomes
// ff12, 24 zeros, then 0101.
std::string igmp6_form(const char *group)
{
    in6_addr a{};
    inet_pton(AF_INET6, group, &a);
    std::string out;
    char buf[3];
    for (u_char b : a.s6_addr) {
        std::snprintf(buf, sizeof(buf), "%02x", b);
        out += buf;
    }
    return out;
}

// An endpoint with its own socket on port 123, linked like a real one.
endpt *endpoint(const char *name, const char *address, u_int32 flags, const char *bcast = nullptr)
{
    // A local template: new_interface makes the endpoint that is linked and returned, and that one
    // outlives this function.
    endpt proto;
    init_interface(&proto);
    std::snprintf(proto.name, sizeof(proto.name), "%s", name);
    proto.sin = addr(address, 123);
    proto.family = AF(&proto.sin);
    proto.flags = flags;
    // Without a broadcast address the endpoint lacks ENDPT_BROADCAST, which is how a test sets up
    // an interface that cannot broadcast.
    if (bcast) {
        proto.bcast = addr(bcast, 123);
        proto.flags |= ENDPT_BROADCAST;
    }
    endpt *ep = new_interface(&proto);
    // The wildcard binds without address reuse, so a test that wants one must create it before its
    // per-address endpoints; with port 123 already held, its bind would be refused.
    ep->fd = open_socket(&ep->sin, 0, (flags & ENDPT_WILDCARD) ? 1 : 0, ep);
    EXPECT_GE(ep->fd, 0) << address;
    if (flags & ENDPT_WILDCARD) {
        // As the daemon does: the wildcard holds the port alone, then lets
        // the per-address sockets share it.
        int on = 1;
        setsockopt(ep->fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    }
    // Both registrations are needed: the address list serves lookups by address, the interface
    // list serves walks over the endpoints.
    add_addr_to_list(&ep->sin, ep);
    add_interface(ep);
    return ep;
}

class IoMcast : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The default action of SIGIO ends the process, and sockets armed for signal-driven input
        // could raise it.
        signal(SIGIO, SIG_IGN);
        init_lib();
        // Must come before the ip commands, which would otherwise change the host's own
        // interfaces. Each test unshares again and so starts without the links of the one before.
        // Without the privilege the test is skipped.
        if (unshare(CLONE_NEWNET) != 0)
            GTEST_SKIP() << "no network namespace of our own: " << std::strerror(errno);
        const char *setup[] = {
            "link set lo up",
            "link add tst0 type veth peer name tst1",
            "link set tst1 up",
            "link set tst0 up",
            "addr add 10.1.0.1/24 brd + dev tst0",
            "addr add 10.1.0.2/24 brd + dev tst0",
            "addr add 10.2.0.1/24 brd + dev tst0",
            "-6 addr add fd00:1::1/64 dev tst0 nodad",
            "route add 224.0.0.0/4 dev tst0",
        };
        for (const char *cmd : setup)
            ASSERT_TRUE(ip(cmd)) << cmd;
        io_endpt_reset();
        io_clear_activefds();
        broadcast_client_enabled = 0;
    }
    void TearDown() override
    {
        // Runs after a skipped or failed SetUp too, so it must cope with no endpoints at all.
        io_endpt_reset();
        broadcast_client_enabled = 0;
    }
};

TEST_F(IoMcast, BroadcastSocketsOncePerNetworkAndNeverOnLoopbackOrDroppingEndpoints)
{
    log_capture log;
    endpt *wild = endpoint("v4wildcard", "0.0.0.0", ENDPT_UP | ENDPT_WILDCARD, "0.0.0.0");
    endpt *lo = endpoint("lo", "127.0.0.1", ENDPT_UP | ENDPT_LOOPBACK, "127.255.255.255");
    endpt *first = endpoint("tst0", "10.1.0.1", ENDPT_UP, "10.1.0.255");
    // Same broadcast address as first, so only one of the two can get the socket.
    endpt *second = endpoint("tst0", "10.1.0.2", ENDPT_UP, "10.1.0.255");
    endpt *dropping = endpoint("tst0", "10.2.0.1", ENDPT_UP, "10.2.0.255");
    dropping->ignore_packets = 1;

    io_setbclient();
    EXPECT_EQ(1, broadcast_client_enabled);
    EXPECT_NE(INVALID_SOCKET, first->bfd);
    EXPECT_TRUE(first->flags & ENDPT_BCAST_RECV);
    EXPECT_TRUE(first->flags & ENDPT_BCAST_SEND) << "broadcast allowed on the new socket";
    EXPECT_TRUE(io_fd_isset(&activefds, first->bfd));
    for (const endpt *ep : {wild, lo, second, dropping}) {
        EXPECT_EQ(INVALID_SOCKET, ep->bfd) << ep->name << " " << stoa(&ep->sin);
        EXPECT_FALSE(ep->flags & ENDPT_BCAST_RECV);
    }
    sockaddr_u bound;
    socklen_t len = sizeof(bound);
    // Asks the kernel, not the endpoint, to show that the socket is bound to the broadcast address
    // rather than to 10.1.0.1.
    ASSERT_EQ(0, getsockname(first->bfd, &bound.sa, &len));
    EXPECT_STREQ("10.1.0.255", stoa(&bound));
    EXPECT_EQ(123, SRCPORT(&bound));
    EXPECT_EQ(1, log.count("Listen for broadcasts to 10.1.0.255 on interface #"));
    EXPECT_EQ(0, log.count("failed to listen")) << "the shared address is refused silently";

    // Again: nothing new, still on.
    SOCKET bfd = first->bfd;
    io_setbclient();
    EXPECT_EQ(bfd, first->bfd);
    EXPECT_EQ(1, broadcast_client_enabled);
    EXPECT_EQ(1, log.count("Listen for broadcasts to"));

    io_unsetbclient();
    EXPECT_EQ(0, broadcast_client_enabled);
    EXPECT_EQ(INVALID_SOCKET, first->bfd);
    EXPECT_FALSE(first->flags & ENDPT_BCAST_RECV);
    // Uses the saved number, since first->bfd no longer holds it.
    EXPECT_FALSE(io_fd_isset(&activefds, bfd));
    EXPECT_EQ(1, log.count("stop listening for broadcasts to 10.1.0.255 on interface #"));
}

TEST_F(IoMcast, NoBroadcastEndpointSwitchesTheClientOff)
{
    log_capture log;
    endpoint("v4wildcard", "0.0.0.0", ENDPT_UP | ENDPT_WILDCARD, "0.0.0.0");
    endpoint("lo", "127.0.0.1", ENDPT_UP | ENDPT_LOOPBACK, "127.255.255.255");
    // No broadcast address here; the other two have one but are ruled out as wildcard and
    // loopback.
    endpoint("tst0", "10.1.0.1", ENDPT_UP);
    // Set beforehand, so that the 0 below proves the call cleared it.
    broadcast_client_enabled = 1;
    io_setbclient();
    EXPECT_EQ(0, broadcast_client_enabled);
    EXPECT_EQ(1, log.count("Unable to listen for broadcasts, no broadcast interfaces available"));
}

TEST_F(IoMcast, AGroupGetsItsOwnEndpointForTheLifeOfTheProcess)
{
    log_capture log;
    const char *g = "239.1.2.3";
    sockaddr_u group = addr(g);
    io_multicast_add(&group);
    endpt *ep = find_addr_in_list(&group);
    ASSERT_NE(nullptr, ep);
    EXPECT_STREQ("multicast", ep->name);
    EXPECT_TRUE(ep->flags & ENDPT_MCAST_GROUP);
    EXPECT_TRUE(ep->flags & ENDPT_MCAST_JOINED);
    EXPECT_EQ(1, ep->num_mcast);
    EXPECT_EQ(0, ep->ignore_packets);
    EXPECT_NE(std::string::npos, proc_net("igmp").find(igmp_form(g)));
    EXPECT_EQ(1, log.count("Joined 239.1.2.3 socket to multicast group 239.1.2.3"));

    io_multicast_add(&group);
    EXPECT_EQ(1, log.count("Duplicate request found for multicast address 239.1.2.3"));
    EXPECT_EQ(1, ep->num_mcast);

    io_multicast_del(&group);
    // The kernel's own table shows that the membership is gone, not just the endpoint's count and
    // flag.
    EXPECT_EQ(std::string::npos, proc_net("igmp").find(igmp_form(g)));
    EXPECT_EQ(0, ep->num_mcast);
    EXPECT_FALSE(ep->flags & ENDPT_MCAST_JOINED);
    EXPECT_EQ(nullptr, find_addr_in_list(&group)) << "the address is forgotten";
    bool linked = false;
    // Walks the list by pointer because the lookup by address no longer finds the endpoint.
    // Reading ep after the delete relies on it staying allocated.
    for (endpt *e = ep_list; e; e = e->elink)
        linked = linked || e == ep;
    EXPECT_TRUE(linked) << "the group endpoint stays";
    EXPECT_EQ(0, log.count("DROP_MEMBERSHIP failed"));

    // Joined again later, on a new endpoint of its own.
    io_multicast_add(&group);
    EXPECT_NE(std::string::npos, proc_net("igmp").find(igmp_form(g)));
    EXPECT_NE(nullptr, find_flagged_addr_in_list(&group, ENDPT_MCAST_JOINED));
}

TEST_F(IoMcast, AWildcardStandingInForSeveralGroupsLeavesOnlyTheOneDeleted)
{
    log_capture log;
    endpt *wild6 = endpoint("v6wildcard", "::", ENDPT_UP | ENDPT_WILDCARD);
    // The fallback for IPv6 groups goes through this global, so it has to point at the test's
    // wildcard before the first add.
    any6_interface = wild6;
    // Link-scope groups cannot be bound without an interface: both fall
    // back to the wildcard.
    const char *g1 = "ff12::101", *g2 = "ff12::102";
    sockaddr_u a1 = addr(g1), a2 = addr(g2);
    io_multicast_add(&a1);
    io_multicast_add(&a2);
    EXPECT_EQ(1, log.count("multicast address ff12::101 using wildcard interface #"));
    EXPECT_EQ(2, wild6->num_mcast);
    // Both group addresses lead to the same endpoint, so a delete has to tell them apart by
    // address.
    EXPECT_EQ(wild6, find_addr_in_list(&a1));
    EXPECT_EQ(wild6, find_addr_in_list(&a2));
    std::string igmp6 = proc_net("igmp6");
    EXPECT_NE(std::string::npos, igmp6.find(igmp6_form(g1)));
    EXPECT_NE(std::string::npos, igmp6.find(igmp6_form(g2)));

    io_multicast_del(&a1);
    igmp6 = proc_net("igmp6");
    EXPECT_EQ(std::string::npos, igmp6.find(igmp6_form(g1)));
    EXPECT_NE(std::string::npos, igmp6.find(igmp6_form(g2)));
    // The joined flag follows the count: from 2 to 1 it stays set, and it is cleared only when the
    // last group leaves.
    EXPECT_EQ(1, wild6->num_mcast);
    EXPECT_TRUE(wild6->flags & ENDPT_MCAST_JOINED);
    EXPECT_EQ(nullptr, find_addr_in_list(&a1));

    // A group never added: nothing happens, nothing is logged.
    std::string before = log.text();
    sockaddr_u never = addr("ff12::199");
    io_multicast_del(&never);
    // Comparing the whole log catches any message, whatever its wording.
    EXPECT_EQ(before, log.text());
    EXPECT_EQ(1, wild6->num_mcast);

    io_multicast_del(&a2);
    EXPECT_EQ(0, wild6->num_mcast);
    EXPECT_FALSE(wild6->flags & ENDPT_MCAST_JOINED);
    EXPECT_EQ(std::string::npos, proc_net("igmp6").find(igmp6_form(g2)));
    EXPECT_EQ(0, log.count("LEAVE_GROUP failure"));
}

TEST_F(IoMcast, NotAGroupIsRefused)
{
    log_capture log;
    sockaddr_u unicast = addr("10.1.0.9");
    int before = ninterfaces;
    io_multicast_add(&unicast);
    EXPECT_EQ(before, ninterfaces);
    io_multicast_del(&unicast);
    // One message in total for the add and the delete together.
    EXPECT_EQ(1, log.count("invalid multicast address 10.1.0.9"));
}

}  // namespace
