// Endpoint choice through the kernel's own source address, in a network
// namespace of the test's own with a veth link and routes of its own; and
// multicast sends with the cached time-to-live, checked on the datagrams a
// local group member receives.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ntp.h"
#include "ntp_io.h"
#include "ntp_io_internal.h"
#include "netns_ip.h"

namespace {

// Takes numeric text only. The port is set after parsing because is_ip_address stores port 0. A
// bad text is recorded as a failure, but the test goes on.
sockaddr_u addr(const char *text, u_short port = 0)
{
    sockaddr_u a;
    EXPECT_TRUE(is_ip_address(text, AF_UNSPEC, &a)) << text;
    SET_PORT(&a, port);
    return a;
}

// Sets the leading prefix bits, highest bit of each byte first: prefix 20 gives ff ff f0 00.
// Prefix 0 leaves the mask empty, as the wildcards need. The prefix must not exceed the width of
// the address, 32 or 128 bits, because the loop writes b[i / 8] unchecked.
sockaddr_u mask_of(u_short family, int prefix)
{
    sockaddr_u m;
    // The loop only ORs bits in, so the address must start as zero, and the family is set after
    // the clearing that would wipe it.
    ZERO_SOCK(&m);
    AF(&m) = family;
    u_char *b = family == AF_INET ? reinterpret_cast<u_char *>(&m.sa4.sin_addr) : NSRCADR6(&m);
    for (int i = 0; i < prefix; ++i)
        b[i / 8] |= static_cast<u_char>(0x80 >> (i % 8));
    return m;
}

// An endpoint linked like a real one; with_socket opens its socket on the
// address (any port).
endpt *endpoint(const char *name, const char *address, int prefix, u_int32 flags,
                bool with_socket = false)
{
    // A template on the stack: init_interface gives every field a start value before the ones of
    // interest are filled in. The lists get the object that new_interface returns, because proto
    // is gone when this function ends.
    endpt proto;
    init_interface(&proto);
    std::snprintf(proto.name, sizeof(proto.name), "%s", name);
    proto.sin = addr(address);
    proto.family = AF(&proto.sin);
    proto.mask = mask_of(proto.family, prefix);
    proto.flags = flags;
    if (proto.family == AF_INET && (flags & ENDPT_BROADCAST)) {
        proto.bcast = proto.sin;
        NSRCADR(&proto.bcast) |= ~NSRCADR(&proto.mask);
    }
    endpt *ep = new_interface(&proto);
    // The socket comes before the list entries, because getsockname rewrites ep->sin with the port
    // the kernel picked. The address list then sees the final address.
    if (with_socket) {
        ep->fd = open_socket(&ep->sin, 0, 0, ep);
        EXPECT_GE(ep->fd, 0) << address;
        socklen_t len = sizeof(ep->sin);
        EXPECT_EQ(0, getsockname(ep->fd, &ep->sin.sa, &len));
    }
    add_addr_to_list(&ep->sin, ep);
    add_interface(ep);
    return ep;
}

// Lets a failed comparison print a name, and gives string comparisons something to read when no
// endpoint was found.
const char *name_of(const endpt *ep) { return ep ? ep->name : "(none)"; }

// Every test gets its own network namespace and the two wildcard endpoints; a test adds the other
// endpoints it needs. An address configured on the link is therefore not known as an endpoint
// until the test says so.
class IoChoice : public ::testing::Test {
protected:
    endpt *wild4 = nullptr;
    endpt *wild6 = nullptr;

    void SetUp() override
    {
        // The default action of SIGIO ends the process, so a socket opened for signal-driven input
        // could otherwise kill the test run.
        signal(SIGIO, SIG_IGN);
        // Needs privileges that an ordinary user may lack, hence the skip. Each call starts from
        // an empty set of links and routes, so nothing of the host or of the previous test shows
        // through.
        if (unshare(CLONE_NEWNET) != 0)
            GTEST_SKIP() << "no network namespace of our own: " << std::strerror(errno);
        // One link with two IPv4 networks and one IPv6 network; 10.3.0.0/24
        // is reached through it from 10.2.0.1; nothing else is routed.
        const char *setup[] = {
            "link set lo up",
            "link add tst0 type veth peer name tst1",
            "link set tst1 up",
            "link set tst0 up",
            "addr add 10.1.0.1/24 brd + dev tst0",
            "addr add 10.2.0.1/24 brd + dev tst0",
            "-6 addr add fd00:1::1/64 dev tst0 nodad",
            "route add 10.3.0.0/24 dev tst0 src 10.2.0.1",
        };
        for (const char *cmd : setup)
            ASSERT_TRUE(ip(cmd)) << cmd;
        io_endpt_reset();
        io_clear_activefds();
        wild6 = endpoint("v6wildcard", "::", 0, ENDPT_UP | ENDPT_WILDCARD);
        wild4 = endpoint("v4wildcard", "0.0.0.0", 0, ENDPT_UP | ENDPT_WILDCARD | ENDPT_BROADCAST);
        // The fallbacks of findinterface, one per family. They point into the endpoint list, so
        // they are set again after each reset.
        any_interface = wild4;
        any6_interface = wild6;
    }
    void TearDown() override { io_endpt_reset(); }
};

TEST_F(IoChoice, UnicastFollowsTheKernelsSourceAddress)
{
    endpoint("lo", "127.0.0.1", 8, ENDPT_UP | ENDPT_LOOPBACK);
    endpoint("net1", "10.1.0.1", 24, ENDPT_UP | ENDPT_BROADCAST | ENDPT_MULTICAST);
    endpoint("net2", "10.2.0.1", 24, ENDPT_UP | ENDPT_BROADCAST | ENDPT_MULTICAST);
    endpoint("net6", "fd00:1::1", 64, ENDPT_UP | ENDPT_MULTICAST);
    struct Case {
        const char *dest;
        const char *endpoint;
    } cases[] = {
        {"10.1.0.77", "net1"},   // on the first network
        {"10.2.0.200", "net2"},  // on the second
        {"10.3.0.5", "net2"},    // routed, from the route's source
        {"127.0.0.5", "lo"},     // this host
        {"fd00:1::9", "net6"},
        {"192.0.2.1", "v4wildcard"},  // no route: the family's wildcard
        {"2001:db8::1", "v6wildcard"},
    };
    for (const Case &c : cases) {
        sockaddr_u dest = addr(c.dest, 123);
        EXPECT_STREQ(c.endpoint, name_of(findinterface(&dest))) << c.dest;
    }
}

TEST_F(IoChoice, AnAssociationNeverSendsFromAWildcard)
{
    endpt *net1 = endpoint("net1", "10.1.0.1", 24, ENDPT_UP | ENDPT_BROADCAST);
    // Zeroed cast_flags make this an ordinary unicast association, so the choice goes by the
    // kernel's source address.
    peer p{};
    sockaddr_u routed = addr("10.1.0.9", 123);
    sockaddr_u unreachable = addr("192.0.2.1", 123);
    EXPECT_EQ(net1, select_peerinterface(&p, &routed, nullptr));
    EXPECT_EQ(net1, select_peerinterface(&p, &routed, wild4)) << "a wildcard is looked up again";
    // findinterface would answer with the IPv4 wildcard here; for an association that becomes no
    // endpoint at all.
    EXPECT_EQ(nullptr, select_peerinterface(&p, &unreachable, nullptr));
    // A given endpoint other than a wildcard is returned as it is, even for a destination without
    // a route.
    EXPECT_EQ(net1, select_peerinterface(&p, &unreachable, net1)) << "a given endpoint stays";
}

TEST_F(IoChoice, ADroppingOrUnknownSourceGivesTheClosestUsableEndpoint)
{
    endpoint("lo", "127.0.0.1", 8, ENDPT_UP | ENDPT_LOOPBACK);
    endpt *net1 = endpoint("net1", "10.1.0.1", 24, ENDPT_UP | ENDPT_BROADCAST);
    endpt *near = endpoint("near", "10.1.0.200", 24, ENDPT_UP | ENDPT_BROADCAST);
    sockaddr_u routed = addr("10.3.0.5", 123);
    // The kernel sends from 10.2.0.1, which has no endpoint: 10.1.0.200
    // lies nearer to it than 10.1.0.1.
    EXPECT_EQ(near, findinterface(&routed));
    // From here on the kernel's source address has an endpoint of its own, so the exact match
    // comes before any distance.
    endpt *net2 = endpoint("net2", "10.2.0.1", 24, ENDPT_UP | ENDPT_BROADCAST);
    EXPECT_EQ(net2, findinterface(&routed));
    net2->ignore_packets = 1;
    EXPECT_EQ(near, findinterface(&routed)) << "a dropping endpoint is passed over";
    near->ignore_packets = 1;
    EXPECT_EQ(net1, findinterface(&routed));
    net1->ignore_packets = 1;
    // Only the loopback endpoint is left, and it never stands in.
    EXPECT_EQ(wild4, findinterface(&routed));
}

TEST_F(IoChoice, BroadcastAndMulticastPartnersGetTheirNetworksEndpoint)
{
    endpoint("lo", "127.0.0.1", 8, ENDPT_UP | ENDPT_LOOPBACK | ENDPT_MULTICAST);
    endpt *net1 = endpoint("net1", "10.1.0.1", 24, ENDPT_UP | ENDPT_BROADCAST | ENDPT_MULTICAST);
    endpt *net2 = endpoint("net2", "10.2.0.1", 24, ENDPT_UP | ENDPT_BROADCAST | ENDPT_MULTICAST);
    peer p{};
    // The flag selects the broadcast path. Both destinations equal the bcast address that
    // endpoint() derives from address and prefix.
    p.cast_flags = MDF_BCAST;
    sockaddr_u b1 = addr("10.1.0.255", 123), b2 = addr("10.2.0.255", 123);
    // The kernel's answer needs broadcast allowed on the look-up socket.
    EXPECT_EQ(net1, select_peerinterface(&p, &b1, nullptr));
    EXPECT_EQ(net2, select_peerinterface(&p, &b2, wild4));
    EXPECT_EQ(net2, findbcastinter(&b2));

    sockaddr_u group = addr("239.1.1.1", 123);
    p.cast_flags = MDF_MCAST;
    // No route for the group: the first multicast-capable endpoint that is
    // not loopback.
    EXPECT_EQ(net1, select_peerinterface(&p, &group, nullptr));
    ASSERT_TRUE(ip("route add 224.0.0.0/4 dev tst0 src 10.2.0.1"));
    EXPECT_EQ(net2, select_peerinterface(&p, &group, nullptr)) << "the kernel's choice first";
    sockaddr_u elsewhere = addr("192.0.2.255", 123);
    p.cast_flags = MDF_BCAST;
    EXPECT_EQ(nullptr, select_peerinterface(&p, &elsewhere, nullptr))
        << "no network of ours: the wildcard, so none";
}

// A member of a group on this host that reports each datagram's TTL.
class Member {
public:
    // Binds port 0 on all addresses and keeps the port the kernel chose; senders must ask port()
    // for it. Membership is joined on the link that owns iface_addr, and it must exist before the
    // first send, as earlier datagrams are lost.
    Member(const char *group, const char *iface_addr)
    {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_u any = addr("0.0.0.0");
        EXPECT_EQ(0, bind(fd_, &any.sa, SOCKLEN(&any)));
        socklen_t len = sizeof(bound_);
        EXPECT_EQ(0, getsockname(fd_, &bound_.sa, &len));
        ip_mreq mreq{};
        mreq.imr_multiaddr = addr(group).sa4.sin_addr;
        mreq.imr_interface = addr(iface_addr).sa4.sin_addr;
        EXPECT_EQ(0, setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)));
        int on = 1;
        // Makes the kernel attach the received TTL to each datagram as a control message, which
        // next() reads.
        EXPECT_EQ(0, setsockopt(fd_, IPPROTO_IP, IP_RECVTTL, &on, sizeof(on)));
        // One second of silence ends a receive, so that next() can report a missing datagram
        // instead of blocking for ever.
        timeval tv{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    ~Member() { close(fd_); }
    // A copy would close the same descriptor a second time.
    Member(const Member &) = delete;
    Member &operator=(const Member &) = delete;
    u_short port() const { return SRCPORT(&bound_); }
    // The TTL and the sender of the next datagram; ttl -1 when none came.
    struct Datagram {
        int ttl;
        std::string from;
    };
    Datagram next()
    {
        u_char data[100];
        // CMSG_FIRSTHDR reads a cmsghdr straight from this buffer, so a plain char array would not
        // be aligned well enough.
        alignas(cmsghdr) char control[64];
        sockaddr_u from;
        iovec iov{data, sizeof(data)};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof(from);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        if (recvmsg(fd_, &msg, 0) < 0)
            return {-1, ""};
        for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) {
                int ttl;
                // Copied bytewise, since the data part of a control message need not be aligned
                // for an int.
                std::memcpy(&ttl, CMSG_DATA(c), sizeof(ttl));
                return {ttl, stoa(&from)};
            }
        }
        // A datagram that came without a TTL message gives 0, which stays distinct from the -1 for
        // no datagram.
        return {0, stoa(&from)};
    }

private:
    int fd_ = -1;
    sockaddr_u bound_{};
};

// Asks the kernel for the value in force, independent of the cached last_ttl. IPv4 sockets only.
int socket_ttl(const endpt *ep)
{
    u_char ttl = 0;
    socklen_t len = sizeof(ttl);
    EXPECT_EQ(0, getsockopt(ep->fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &len));
    return ttl;
}

TEST_F(IoChoice, MulticastSendsSetTheTimeToLiveOnlyWhenItChanges)
{
    endpt *net1 =
        endpoint("tst0", "10.1.0.1", 24, ENDPT_UP | ENDPT_BROADCAST | ENDPT_MULTICAST, true);
    ASSERT_EQ(net1, mc4_list);
    // The member hears this host's own sends, which relies on multicast loopback being on for the
    // sending socket.
    Member member("239.1.2.3", "10.1.0.1");
    sockaddr_u group = addr("239.1.2.3", member.port());
    struct pkt pk;
    std::memset(&pk, 0, sizeof(pk));
    // Clears the counters, so that packets_sent counts just the four sends below.
    io_clr_stats();

    sendpkt(&group, nullptr, 5, &pk, LEN_PKT_NOMAC);
    EXPECT_EQ(5, member.next().ttl);
    EXPECT_EQ(5, net1->last_ttl);
    EXPECT_EQ(5, socket_ttl(net1));

    // Changed behind the cache's back: the same TTL is not set again.
    u_char nine = 9;
    // Socket and cache now disagree, 9 against 5. The next send asks for 5, finds 5 in last_ttl
    // and leaves the option alone, so the datagram leaves with 9. A redundant setsockopt would
    // show up as 5.
    ASSERT_EQ(0, setsockopt(net1->fd, IPPROTO_IP, IP_MULTICAST_TTL, &nine, sizeof(nine)));
    sendpkt(&group, nullptr, 5, &pk, LEN_PKT_NOMAC);
    EXPECT_EQ(9, member.next().ttl);

    sendpkt(&group, nullptr, 7, &pk, LEN_PKT_NOMAC);
    EXPECT_EQ(7, member.next().ttl);
    EXPECT_EQ(7, net1->last_ttl);
    sendpkt(&group, nullptr, 0, &pk, LEN_PKT_NOMAC);
    EXPECT_EQ(7, member.next().ttl) << "no TTL asked: the last one stays";
    // The four sends asked for 5, 5, 7 and 0; each counts once, whether or not the TTL was set.
    EXPECT_EQ(4U, packets_sent);
    EXPECT_EQ(4, net1->sent);
}

TEST_F(IoChoice, AGroupIsSentToFromEveryMulticastEndpointWithItsOwnCache)
{
    endpt *net1 =
        endpoint("tst0", "10.1.0.1", 24, ENDPT_UP | ENDPT_BROADCAST | ENDPT_MULTICAST, true);
    endpt *net2 =
        endpoint("tst0", "10.2.0.1", 24, ENDPT_UP | ENDPT_BROADCAST | ENDPT_MULTICAST, true);
    endpt *net6 = endpoint("tst0", "fd00:1::1", 64, ENDPT_UP | ENDPT_MULTICAST, true);
    Member member("239.1.2.3", "10.1.0.1");
    sockaddr_u group = addr("239.1.2.3", member.port());
    struct pkt pk;
    std::memset(&pk, 0, sizeof(pk));
    u_char three = 3;
    ASSERT_EQ(0, setsockopt(net2->fd, IPPROTO_IP, IP_MULTICAST_TTL, &three, sizeof(three)));
    // net2 starts with socket and cache both at 3, while net1 still has to set its own. If one
    // cache served both, net1 would skip that step and its datagram would carry another TTL.
    net2->last_ttl = 3;
    sendpkt(&group, nullptr, 3, &pk, LEN_PKT_NOMAC);
    std::vector<std::string> from;
    for (int i = 0; i < 2; ++i) {
        Member::Datagram d = member.next();
        EXPECT_EQ(3, d.ttl);
        from.push_back(d.from);
    }
    // The order of arrival depends on the order of the list and does not matter here.
    std::sort(from.begin(), from.end());
    EXPECT_EQ((std::vector<std::string>{"10.1.0.1", "10.2.0.1"}), from);
    EXPECT_EQ(-1, member.next().ttl) << "one datagram per endpoint";
    EXPECT_EQ(3, net1->last_ttl);
    EXPECT_EQ(1, net1->sent);
    EXPECT_EQ(1, net2->sent);
    EXPECT_EQ(0, net6->sent) << "an IPv4 group is not sent from IPv6 endpoints";

    // There is no IPv6 member, so the hop limit is read from the socket instead of from a
    // datagram. The option is an int, unlike the single byte used for IPv4.
    sockaddr_u group6 = addr("ff05::101", 12345);
    sendpkt(&group6, nullptr, 4, &pk, LEN_PKT_NOMAC);
    int hops = 0;
    socklen_t len = sizeof(hops);
    ASSERT_EQ(0, getsockopt(net6->fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, &len));
    EXPECT_EQ(4, hops);
    EXPECT_EQ(4, net6->last_ttl);
}

}  // namespace
