// The routing listener in a network namespace of the test's own: real
// address, link and route notices move the next interface rescan to two
// seconds later, a burst is read to its end, an overrun asks for a rescan
// and keeps the listener, a read error disables it for good; crafted
// notice batches through a datagram pair for the walk itself.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "log_capture.h"
#include "iosignal.h"
#include "ntp_io.h"
#include "ntp_io_internal.h"
#include "ntp_syslog.h"
#include "ntp_timer.h"
#include "netns_ip.h"
#include "seam.h"

namespace {

// The last rescan time asked of the one-second timer.
u_long interface_timer;

}  // namespace

// Every call of timer_interfacetimeout from the daemon's modules comes
// here first (the link wraps it), and goes on to the timer.
extern "C" void TEMPUS_REAL(timer_interfacetimeout)(u_long timeout);
extern "C" void TEMPUS_WRAP(timer_interfacetimeout)(u_long timeout)
{
    interface_timer = timeout;
    TEMPUS_REAL(timer_interfacetimeout)(timeout);
}

namespace {

bool readable(int fd, int timeout_ms)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN);
}

bool linked(const struct asyncio_reader *r)
{
    for (const struct asyncio_reader *l = asyncio_reader_list; l; l = l->link)
        if (l == r)
            return true;
    return false;
}

class IoRouting : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The listener arms its socket for the input signal; the test
        // calls the receiver itself.
        signal(SIGIO, SIG_IGN);
        if (unshare(CLONE_NEWNET) != 0)
            GTEST_SKIP() << "no network namespace of our own: " << std::strerror(errno);
        ASSERT_TRUE(ip("link set lo up"));
        io_clear_activefds();
        current_time = 1000;
        interface_timer = 0;
    }
    void TearDown() override
    {
        while (struct asyncio_reader *r = asyncio_reader_list) {
            remove_asyncio_reader(r);
            delete_asyncio_reader(r);
        }
        io_clear_activefds();
        debug = 0;
    }
    // Opens the listener; its reader.
    struct asyncio_reader *listen()
    {
        init_async_notifications();
        struct asyncio_reader *r = asyncio_reader_list;
        EXPECT_NE(nullptr, r);
        return r;
    }
    // Waits for the notices a command caused, then serves the reader as
    // the main loop would.
    void serve_after(struct asyncio_reader *r)
    {
        ASSERT_TRUE(readable(r->fd, 2000)) << "no notice arrived";
        r->receiver(r);
    }
};

TEST_F(IoRouting, ListenerIsRecordedAndLogged)
{
    log_capture log;
    struct asyncio_reader *r = listen();
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(r->receiver, &process_routing_msgs);
    EXPECT_TRUE(io_fd_isset(&activefds, r->fd));
    EXPECT_EQ(r->fd, maxactivefd);
    EXPECT_EQ(O_NONBLOCK, fcntl(r->fd, F_GETFL) & O_NONBLOCK);
    EXPECT_NE(std::string::npos, log.text().find("Listening on routing socket on fd #" +
                                                 std::to_string(r->fd) + " for interface updates"));
}

TEST_F(IoRouting, EachKindOfChangeSchedulesARescanTwoSecondsLater)
{
    struct asyncio_reader *r = listen();
    ASSERT_NE(nullptr, r);
    const char *changes[] = {
        "addr add 10.9.9.9/32 dev lo",             // new address
        "link add tst0 type veth peer name tst1",  // new links
        "link set tst0 up",                        // link change
        "link set tst1 up",
        "addr add 10.8.0.1/24 dev tst0",                // address (and its routes)
        "route add 10.7.0.0/16 via 10.8.0.2 dev tst0",  // route
        "route del 10.7.0.0/16",                        // route gone
        "addr del 10.9.9.9/32 dev lo",                  // address gone
        "link del tst0",                                // link gone
    };
    for (const char *change : changes) {
        SCOPED_TRACE(change);
        current_time += 10;
        interface_timer = 0;
        ASSERT_TRUE(ip(change));
        serve_after(r);
        EXPECT_EQ(current_time + 2, interface_timer);
        EXPECT_FALSE(readable(r->fd, 0)) << "the receiver leaves nothing behind";
        EXPECT_TRUE(linked(r));
    }
}

TEST_F(IoRouting, ABurstIsReadToItsEndAndOnlyMovesTheRescan)
{
    struct asyncio_reader *r = listen();
    ASSERT_NE(nullptr, r);
    current_time = 2000;
    interface_timer = current_time + 300;
    for (int i = 1; i <= 5; ++i)
        ASSERT_TRUE(ip("addr add 10.6.0." + std::to_string(i) + "/32 dev lo"));
    current_time = 2003;
    serve_after(r);
    EXPECT_EQ(2005U, interface_timer);
    EXPECT_FALSE(readable(r->fd, 0)) << "notices of the burst were left in the socket";
}

TEST_F(IoRouting, AnOverrunAsksForARescanAndKeepsTheListener)
{
    struct asyncio_reader *r = listen();
    ASSERT_NE(nullptr, r);
    int small = 1;
    ASSERT_EQ(0, setsockopt(r->fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)));
    char batch[] = "/tmp/io-routing-XXXXXX";
    int bfd = mkstemp(batch);
    ASSERT_GE(bfd, 0);
    std::string cmds;
    for (int i = 1; i <= 200; ++i)
        cmds += "addr add 10.5." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) +
                "/32 dev lo\n";
    ASSERT_EQ(static_cast<ssize_t>(cmds.size()), write(bfd, cmds.data(), cmds.size()));
    close(bfd);
    bool ran = ip(std::string("-batch ") + batch);
    unlink(batch);
    ASSERT_TRUE(ran);
    // The notices overflow the small buffer: the kernel reports the loss
    // with the next read.
    int before = -1;
    socklen_t len = sizeof(before);
    ASSERT_EQ(0, getsockopt(r->fd, SOL_SOCKET, SO_ERROR, &before, &len));
    ASSERT_EQ(ENOBUFS, before) << "the test did not overrun the socket";
    ASSERT_TRUE(ip("addr add 10.4.0.1/32 dev lo"));  // keep something queued after the loss
    current_time = 3000;
    r->receiver(r);
    EXPECT_EQ(3002U, interface_timer);
    EXPECT_TRUE(linked(r));
    EXPECT_TRUE(io_fd_isset(&activefds, r->fd));

    // Still listening afterwards.
    current_time = 3100;
    ASSERT_TRUE(ip("addr del 10.4.0.1/32 dev lo"));
    serve_after(r);
    EXPECT_EQ(3102U, interface_timer);
}

TEST_F(IoRouting, AReadErrorDisablesTheListenerForGood)
{
    log_capture log;
    // A directory cannot be read: the error a broken socket would give.
    int fd = open("/", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    struct asyncio_reader *r = new_asyncio_reader();
    r->fd = fd;
    r->receiver = process_routing_msgs;
    add_asyncio_reader(r, FD_TYPE_SOCKET);
    ASSERT_TRUE(io_fd_isset(&activefds, fd));
    r->receiver(r);  // frees r
    EXPECT_EQ(nullptr, asyncio_reader_list);
    EXPECT_FALSE(io_fd_isset(&activefds, fd));
    EXPECT_EQ(0, maxactivefd);
    EXPECT_EQ(-1, fcntl(fd, F_GETFD)) << "the descriptor is closed";
    EXPECT_EQ(0U, interface_timer);
    EXPECT_NE(std::string::npos,
              log.text().find("i/o error on routing socket Is a directory - disabling"));
}

TEST_F(IoRouting, NoSocketLeavesOnlyThePeriodicRescan)
{
    log_capture log;
    rlimit old{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &old));
    rlimit none = old;
    none.rlim_cur = 0;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &none));
    init_async_notifications();
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &old));
    EXPECT_EQ(nullptr, asyncio_reader_list);
    EXPECT_EQ(0, maxactivefd);
    EXPECT_NE(std::string::npos,
              log.text().find("unable to open routing socket (Too many open files) - using "
                              "polled interface update"));
}

// One netlink message of a type with an empty body.
std::vector<char> message(u_short type, u_int32 len = NLMSG_LENGTH(0))
{
    std::vector<char> m(NLMSG_ALIGN(NLMSG_LENGTH(0)), 0);
    auto *nh = reinterpret_cast<nlmsghdr *>(m.data());
    nh->nlmsg_len = len;
    nh->nlmsg_type = type;
    return m;
}

std::vector<char> cut(std::vector<char> m, size_t len)
{
    m.resize(len);
    return m;
}

std::vector<char> join(std::initializer_list<std::vector<char>> parts)
{
    std::vector<char> all;
    for (const auto &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST_F(IoRouting, TheWalkSchedulesOnlyForChangesWithinWholeMessages)
{
    struct Case {
        const char *what;
        std::vector<char> batch;
        bool schedules;
    };
    const std::vector<Case> cases = {
        {"address notice", message(RTM_NEWADDR), true},
        {"route deletion", message(RTM_DELROUTE), true},
        {"a query alone", message(RTM_GETROUTE), false},
        {"a link query and a no-op", join({message(RTM_GETLINK), message(NLMSG_NOOP)}), false},
        {"a change after an ignored message", join({message(RTM_GETADDR), message(RTM_NEWLINK)}),
         true},
        {"a change after the end of a dump", join({message(NLMSG_DONE), message(RTM_NEWADDR)}),
         false},
        {"a change after a zero length", join({message(RTM_GETADDR, 0), message(RTM_NEWADDR)}),
         false},
        {"a header cut short", cut(message(RTM_NEWADDR), 8), false},
        {"a length beyond the data", message(RTM_NEWADDR, 4096), false},
    };
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_DGRAM, 0, pair));
    make_socket_nonblocking(pair[0]);
    struct asyncio_reader *r = new_asyncio_reader();
    r->fd = pair[0];
    r->receiver = process_routing_msgs;
    add_asyncio_reader(r, FD_TYPE_SOCKET);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        current_time += 100;
        interface_timer = 0;
        ASSERT_EQ(static_cast<ssize_t>(c.batch.size()),
                  send(pair[1], c.batch.data(), c.batch.size(), 0));
        r->receiver(r);
        EXPECT_EQ(c.schedules ? current_time + 2 : 0U, interface_timer);
        EXPECT_TRUE(linked(r));
    }
    testing::internal::CaptureStdout();
    debug = 4;
    ASSERT_GT(send(pair[1], message(RTM_GETROUTE).data(), NLMSG_LENGTH(0), 0), 0);
    r->receiver(r);
    debug = 0;
    EXPECT_NE(std::string::npos,
              testing::internal::GetCapturedStdout().find("routing message op = 26: ignored\n"));
    close(pair[1]);
}

}  // namespace

// Each substitute has the type of the function it stands in for.
TEMPUS_SEAM_OF(timer_interfacetimeout);
