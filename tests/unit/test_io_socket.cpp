// Sockets on the loopback address: reading datagrams into receive buffers
// with their arrival time, drops when the pool is empty, datagrams left
// queued when it cannot grow and the kernel's drops counted, dropping
// endpoints, the counters, unicast sends, and the hand-over of the input
// handler's messages and reader marks to the main loop.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "ntp.h"
#include "ntp_io.h"
#include "ntp_io_internal.h"
#include "ntp_systime.h"
#include "recvbuff.h"

namespace {

sockaddr_u loopback_any_port()
{
    sockaddr_u a;
    ZERO_SOCK(&a);
    AF(&a) = AF_INET;
    SET_ADDR4(&a, INADDR_LOOPBACK);
    return a;
}

class IoSocket : public ::testing::Test {
protected:
    endpt *ep = nullptr;
    int sender = -1;
    sockaddr_u bound;

    void SetUp() override
    {
        // The sockets are armed for signal-driven input; the test calls
        // the handler itself.
        signal(SIGIO, SIG_IGN);
        io_endpt_reset();
        io_input_reset();
        io_clear_activefds();
        io_clr_stats();
        init_recvbuff(4);
        endpt proto;
        init_interface(&proto);
        std::snprintf(proto.name, sizeof(proto.name), "lo");
        proto.sin = loopback_any_port();
        proto.family = AF_INET;
        proto.flags = ENDPT_UP | ENDPT_LOOPBACK;
        ep = new_interface(&proto);
        ep->fd = open_socket(&ep->sin, 0, 0, ep);
        ASSERT_GE(ep->fd, 0);
        socklen_t len = sizeof(bound);
        ASSERT_EQ(0, getsockname(ep->fd, &bound.sa, &len));
        ep->sin = bound;
        add_addr_to_list(&ep->sin, ep);
        add_interface(ep);
        sender = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(sender, 0);
    }
    void TearDown() override
    {
        if (sender >= 0)
            close(sender);
        io_endpt_reset();
        uninit_recvbuff();
        set_recvbuff_limit(default_limit);
    }
    const u_long default_limit = recvbuff_limit();
    void send_datagrams(int n, size_t size = 48)
    {
        std::vector<u_char> data(size, 0x23);
        for (int i = 0; i < n; ++i) {
            data[0] = static_cast<u_char>(i);
            ASSERT_EQ(static_cast<ssize_t>(size),
                      sendto(sender, data.data(), size, 0, &bound.sa, SOCKLEN(&bound)));
        }
    }
    void run_handler(u_int32 secs)
    {
        l_fp ts;
        ts.l_ui = secs;
        ts.l_uf = 0;
        input_handler(&ts);
    }
};

TEST_F(IoSocket, DatagramsLandInBuffersInOrderWithTheirArrivalTime)
{
    send_datagrams(3);
    run_handler(1234);
    EXPECT_EQ(3U, packets_received);
    EXPECT_EQ(3, ep->received);
    EXPECT_EQ(1U, handler_calls);
    EXPECT_EQ(1U, handler_pkts);
    for (int i = 0; i < 3; ++i) {
        recvbuf_t *rb = get_full_recv_buffer();
        ASSERT_NE(nullptr, rb);
        EXPECT_EQ(48, rb->recv_length);
        EXPECT_EQ(i, rb->recv_space.X_recv_octets[0]) << "arrival order";
        EXPECT_EQ(ep, rb->dstadr);
        EXPECT_EQ(ep->fd, rb->fd);
        EXPECT_EQ(1234U, rb->recv_time.l_ui);
        EXPECT_EQ(htonl(INADDR_LOOPBACK), NSRCADR(&rb->recv_srcadr));
        EXPECT_NE(nullptr, reinterpret_cast<void *>(rb->receiver));
        freerecvbuf(rb);
    }
}

TEST_F(IoSocket, AnEmptyPoolDropsWithoutBlocking)
{
    // Take every free buffer, as a busy main loop would have.
    std::vector<recvbuf_t *> held;
    while (recvbuf_t *rb = get_free_recv_buffer())
        held.push_back(rb);
    // Below the pool's limit the datagrams are read and dropped (counted
    // as missed buffers, so the pool grows): none is left waiting.
    ASSERT_FALSE(recv_pool_at_limit());
    send_datagrams(5);
    run_handler(1);
    EXPECT_EQ(5U, packets_dropped);
    EXPECT_FALSE(io_input_left());
    EXPECT_EQ(0U, packets_received);
    EXPECT_EQ(0, ep->received);
    for (recvbuf_t *rb : held)
        freerecvbuf(rb);
}

TEST_F(IoSocket, AtThePoolsLimitDatagramsWaitInTheQueueAndTheKernelsDropsCount)
{
    // The pool cannot grow and every buffer is taken: what arrives stays
    // in the socket's queue, which holds only a few datagrams.
    set_recvbuff_limit(total_recvbuffs());
    int small = 1;
    ASSERT_EQ(0, setsockopt(ep->fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)));
    std::vector<recvbuf_t *> held;
    while (recvbuf_t *rb = get_free_recv_buffer())
        held.push_back(rb);
    ASSERT_EQ(4U, held.size());
    ASSERT_TRUE(recv_pool_at_limit());
    send_datagrams(2);
    run_handler(1);
    EXPECT_EQ(0U, packets_dropped);
    EXPECT_EQ(0U, packets_received);
    EXPECT_TRUE(io_input_left());
    char b;
    EXPECT_EQ(1, recv(ep->fd, &b, 1, MSG_DONTWAIT | MSG_PEEK)) << "left in the queue";

    send_datagrams(40);  // more than the queue holds
    run_handler(2);
    EXPECT_EQ(0U, packets_received);
    for (recvbuf_t *rb : held)
        freerecvbuf(rb);
    // Buffers are free again: they take the waiting datagrams oldest first,
    // and what the kernel dropped meanwhile is counted.
    std::vector<int> order;
    for (int pass = 0; pass < 20; ++pass) {
        run_handler(3);
        while (recvbuf_t *rb = get_full_recv_buffer()) {
            order.push_back(rb->recv_space.X_recv_octets[0]);
            freerecvbuf(rb);
        }
        if (!io_input_left())
            break;
    }
    EXPECT_FALSE(io_input_left());
    ASSERT_GE(order.size(), 2U);
    EXPECT_EQ(0, order[0]) << "the first to arrive is served first";
    EXPECT_EQ(1, order[1]);
    EXPECT_GT(packets_dropped, 0U) << "the kernel's drops are counted";
    EXPECT_EQ(42U, packets_received + packets_dropped) << "each datagram served or counted";
    EXPECT_EQ(order.size(), packets_received);
}

TEST_F(IoSocket, AQueueOverflowBelowTheBoundIsCountedWithTheNextDatagram)
{
    // Buffers are free, but the loop does not read while a burst
    // overflows the socket's small queue: the kernel drops the rest, and
    // the datagram queued after the drops brings the kernel's count.
    ASSERT_FALSE(recv_pool_at_limit());
    int small = 1;
    ASSERT_EQ(0, setsockopt(ep->fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)));
    send_datagrams(40);
    for (int pass = 0; pass < 3; ++pass) {
        run_handler(1);
        while (recvbuf_t *rb = get_full_recv_buffer())
            freerecvbuf(rb);
    }
    const u_long queued = packets_received;
    ASSERT_GT(queued, 0U);
    ASSERT_LT(queued, 40U) << "the queue holds only a few";
    EXPECT_FALSE(io_input_left()) << "below the bound nothing waits";
    send_datagrams(1);
    run_handler(2);
    while (recvbuf_t *rb = get_full_recv_buffer())
        freerecvbuf(rb);
    EXPECT_EQ(queued + 1, packets_received);
    EXPECT_EQ(41U, packets_received + packets_dropped) << "each datagram served or counted";
    // Counted once: later datagrams bring the same count.
    send_datagrams(2);
    run_handler(3);
    while (recvbuf_t *rb = get_full_recv_buffer())
        freerecvbuf(rb);
    EXPECT_EQ(43U, packets_received + packets_dropped);
}

TEST_F(IoSocket, OnlyAnOverloadedLoopShrinksTheQueuesAndTheDefaultComesBack)
{
    auto rcvbuf = [](int fd) {
        int size = 0;
        socklen_t len = sizeof(size);
        EXPECT_EQ(0, getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len));
        return size;
    };
    const int system_default = rcvbuf(ep->fd);
    note_recv_service(100000, 1.0);  // 100 k/s: a millisecond is 100 datagrams
    const int overload_size = 100 * 832;
    // A loop that keeps up leaves the default, however fast it is.
    io_size_receive_queues(0);
    io_size_receive_queues(1);
    EXPECT_EQ(system_default, rcvbuf(ep->fd));
    // So does a loop that works long with no input at all.
    usleep(60000);
    run_handler(1);
    io_size_receive_queues(0);
    EXPECT_EQ(system_default, rcvbuf(ep->fd));
    // Every read leaves datagrams waiting, the pool at its bound: a burst
    // for a moment, an overload when it lasts.
    set_recvbuff_limit(total_recvbuffs());
    std::vector<recvbuf_t *> held;
    while (recvbuf_t *rb = get_free_recv_buffer())
        held.push_back(rb);
    send_datagrams(3);
    run_handler(1);
    ASSERT_TRUE(io_input_left());
    io_size_receive_queues(0);
    EXPECT_EQ(system_default, rcvbuf(ep->fd)) << "not yet";
    usleep(60000);
    run_handler(2);
    io_size_receive_queues(0);
    EXPECT_EQ(overload_size, rcvbuf(ep->fd));
    // A socket opened meanwhile gets the same size.
    int other = open_socket(&ep->sin, 0, 0, nullptr);
    ASSERT_GE(other, 0);
    EXPECT_EQ(overload_size, rcvbuf(other));
    close_and_delete_fd_from_list(other);
    // Caught up again: the size stays for a second, then the default is back.
    for (recvbuf_t *rb : held)
        freerecvbuf(rb);
    run_handler(3);
    ASSERT_FALSE(io_input_left());
    while (recvbuf_t *rb = get_full_recv_buffer())
        freerecvbuf(rb);
    io_size_receive_queues(1);
    EXPECT_EQ(overload_size, rcvbuf(ep->fd));
    usleep(1050000);
    io_size_receive_queues(1);
    EXPECT_EQ(system_default, rcvbuf(ep->fd));
}

// The main loop's sleep: one wait on the descriptors that reads what wakes
// it, stamped as the wait ends; a signal's handler ends it without a read.
TEST_F(IoSocket, InputDuringTheSleepWakesItAndIsReadStampedAsTheWaitEnds)
{
    init_systime();
    sigset_t mask;
    ASSERT_EQ(0, sigprocmask(SIG_BLOCK, nullptr, &mask));
    l_fp before;
    get_systime(&before);
    std::thread late([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        send_datagrams(2);
    });
    input_sleep(&mask);
    late.join();
    EXPECT_EQ(1U, handler_calls);
    EXPECT_EQ(2U, packets_received);
    recvbuf_t *rb = get_full_recv_buffer();
    ASSERT_NE(nullptr, rb);
    l_fp waited = rb->recv_time;
    L_SUB(&waited, &before);
    double seconds;
    LFPTOD(&waited, seconds);
    EXPECT_GE(seconds, 0.05) << "stamped when the wait began";
    freerecvbuf(rb);
    // Input already queued: no wait, read at once.
    send_datagrams(1);
    input_sleep(&mask);
    EXPECT_EQ(2U, handler_calls);
    EXPECT_EQ(3U, packets_received);
    while (recvbuf_t *left = get_full_recv_buffer())
        freerecvbuf(left);
}

TEST_F(IoSocket, ASignalsHandlerEndsTheSleepWithoutARead)
{
    init_systime();
    static volatile sig_atomic_t caught;
    caught = 0;
    struct sigaction act {};
    act.sa_handler = [](int) { caught = 1; };
    struct sigaction old {};
    ASSERT_EQ(0, sigaction(SIGUSR1, &act, &old));
    sigset_t usr1, saved;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ASSERT_EQ(0, pthread_sigmask(SIG_BLOCK, &usr1, &saved));
    sigset_t mask = saved;
    sigdelset(&mask, SIGUSR1);
    const pthread_t self = pthread_self();
    std::thread poke([self] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        pthread_kill(self, SIGUSR1);
    });
    input_sleep(&mask);
    poke.join();
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(1, caught);
    EXPECT_EQ(0U, handler_calls);
    EXPECT_EQ(0U, packets_received);
}

// Ends a sleep with SIGUSR2 if it still runs after a while, so that a
// sleep that misses what should wake it fails the test instead of hanging
// it. The sleep's mask lets SIGUSR2 through; it is held otherwise.
class SleepGuard {
public:
    explicit SleepGuard(std::chrono::milliseconds after) : self(pthread_self())
    {
        struct sigaction act {};
        act.sa_handler = [](int) {};
        sigaction(SIGUSR2, &act, &old_action);
        sigset_t usr2;
        sigemptyset(&usr2);
        sigaddset(&usr2, SIGUSR2);
        pthread_sigmask(SIG_BLOCK, &usr2, &old_mask);
        sleep_mask = old_mask;
        sigdelset(&sleep_mask, SIGUSR2);
        thread = std::thread([this, after] {
            std::unique_lock<std::mutex> lock(m);
            if (!cv.wait_for(lock, after, [this] { return done; })) {
                fired = true;
                pthread_kill(self, SIGUSR2);
            }
        });
    }
    ~SleepGuard()
    {
        {
            std::lock_guard<std::mutex> lock(m);
            done = true;
        }
        cv.notify_one();
        thread.join();
        // A signal sent as the sleep ended is taken here, by the no-op.
        pthread_sigmask(SIG_SETMASK, &sleep_mask, nullptr);
        pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
        sigaction(SIGUSR2, &old_action, nullptr);
    }
    const sigset_t *mask() const { return &sleep_mask; }
    bool ended_the_sleep() const { return fired; }

private:
    pthread_t self;
    struct sigaction old_action {};
    sigset_t old_mask{};
    sigset_t sleep_mask{};
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::atomic<bool> fired{false};
    std::thread thread;
};

struct Reader {
    int pair[2] = {-1, -1};
    asyncio_reader *r = nullptr;
    Reader()
    {
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_DGRAM, 0, pair));
        r = new_asyncio_reader();
        r->fd = pair[0];
        r->receiver = [](asyncio_reader *) {};
        add_asyncio_reader(r, FD_TYPE_SOCKET);
    }
    ~Reader()
    {
        remove_asyncio_reader(r);  // closes pair[0]
        delete_asyncio_reader(r);
        close(pair[1]);
    }
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;
};

// The sleep keeps the set registered with the kernel between waits: a
// descriptor that joins the set later, or one closed and opened again
// under the same number, still wakes it.
TEST_F(IoSocket, TheSleepHearsDescriptorsThatJoinTheSetAfterItsFirstWait)
{
    init_systime();
    send_datagrams(1);
    {
        SleepGuard guard(std::chrono::seconds(2));
        input_sleep(guard.mask());
        ASSERT_FALSE(guard.ended_the_sleep());
    }
    EXPECT_EQ(1U, packets_received);
    // Input on the reader's socket wakes the sleep, which marks the reader.
    auto wakes = [](const Reader &reader, const char *what) {
        ASSERT_EQ(1, write(reader.pair[1], "x", 1));
        SleepGuard guard(std::chrono::seconds(2));
        input_sleep(guard.mask());
        EXPECT_FALSE(guard.ended_the_sleep()) << what;
        EXPECT_TRUE(io_marks_pending()) << what;
        io_take_marks();
        io_serve_marks();
    };
    int first_fd;
    {
        Reader reader;
        first_fd = reader.pair[0];
        wakes(reader, "a descriptor that joined the set");
    }
    Reader again;
    EXPECT_EQ(first_fd, again.pair[0]) << "the number is given out again";
    wakes(again, "a descriptor opened again under its number");
    while (recvbuf_t *rb = get_full_recv_buffer())
        freerecvbuf(rb);
}

// A descriptor closed behind the set's back no longer wakes a registered
// sleep; the sleep after a signal ends one polls the whole set and removes
// it, as the handler's own poll does.
TEST_F(IoSocket, AfterASignalTheSleepPollsAndFindsADescriptorClosedBehindTheSetsBack)
{
    init_systime();
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    maintain_activefds(fd, 0);
    send_datagrams(1);
    {
        SleepGuard guard(std::chrono::seconds(2));
        input_sleep(guard.mask());
        ASSERT_FALSE(guard.ended_the_sleep());
    }
    ASSERT_EQ(1U, handler_calls);
    close(fd);
    {
        SleepGuard tick(std::chrono::milliseconds(30));
        input_sleep(tick.mask());
        EXPECT_TRUE(tick.ended_the_sleep());
    }
    EXPECT_EQ(1U, handler_calls) << "a signal ends the sleep without a read";
    {
        SleepGuard guard(std::chrono::seconds(2));
        input_sleep(guard.mask());
        EXPECT_FALSE(guard.ended_the_sleep()) << "the closed descriptor was not found";
    }
    EXPECT_FALSE(io_fd_isset(&activefds, fd));
    log_capture logs;
    io_take_marks();
    io_serve_marks();
    EXPECT_EQ(1,
              logs.count("Removing bad file descriptor " + std::to_string(fd) + " from select set"))
        << logs.text();
    while (recvbuf_t *rb = get_full_recv_buffer())
        freerecvbuf(rb);
}

// A member the kernel cannot register (a regular file) leaves the sleep
// polling the set: input is still read.
TEST_F(IoSocket, ASetWithARegularFileIsPolled)
{
    init_systime();
    FILE *file = std::tmpfile();
    ASSERT_NE(nullptr, file);
    maintain_activefds(fileno(file), 0);
    send_datagrams(1);
    {
        SleepGuard guard(std::chrono::seconds(2));
        input_sleep(guard.mask());
        EXPECT_FALSE(guard.ended_the_sleep());
    }
    EXPECT_EQ(1U, packets_received);
    maintain_activefds(fileno(file), 1);
    std::fclose(file);
    while (recvbuf_t *rb = get_full_recv_buffer())
        freerecvbuf(rb);
}

TEST_F(IoSocket, DroppingEndpointReadsAndDiscards)
{
    ep->ignore_packets = 1;
    send_datagrams(2);
    run_handler(1);
    EXPECT_EQ(2U, packets_ignored);
    EXPECT_EQ(0U, packets_received);
    EXPECT_FALSE(has_full_recv_buffer());
    char b;
    EXPECT_EQ(-1, recv(ep->fd, &b, 1, MSG_DONTWAIT)) << "the datagrams were read";
}

TEST_F(IoSocket, LongDatagramIsCutAtTheDataArea)
{
    send_datagrams(1, 3000);
    run_handler(1);
    recvbuf_t *rb = get_full_recv_buffer();
    ASSERT_NE(nullptr, rb);
    EXPECT_EQ(RX_BUFF_SIZE, rb->recv_length);
    freerecvbuf(rb);
}

TEST_F(IoSocket, UnicastSendCountsAndNoEndpointSendsNothing)
{
    int peer = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_u dest = loopback_any_port();
    ASSERT_EQ(0, bind(peer, &dest.sa, SOCKLEN(&dest)));
    socklen_t len = sizeof(dest);
    ASSERT_EQ(0, getsockname(peer, &dest.sa, &len));
    struct pkt p;
    std::memset(&p, 0, sizeof(p));
    sendpkt(&dest, ep, 0, &p, LEN_PKT_NOMAC);
    EXPECT_EQ(1U, packets_sent);
    EXPECT_EQ(1, ep->sent);
    u_char buf[100];
    EXPECT_EQ(LEN_PKT_NOMAC, recv(peer, buf, sizeof(buf), MSG_DONTWAIT));
    sendpkt(&dest, nullptr, 0, &p, LEN_PKT_NOMAC);
    EXPECT_EQ(1U, packets_sent);
    EXPECT_EQ(0U, packets_notsent);
    close(peer);
    io_clr_stats();
    EXPECT_EQ(0U, packets_sent);
}

TEST_F(IoSocket, ReadyReaderIsMarkedAndServedOnTheMainLoop)
{
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_DGRAM, 0, pair));
    static int served;
    served = 0;
    struct asyncio_reader *r = new_asyncio_reader();
    r->fd = pair[0];
    r->receiver = [](struct asyncio_reader *self) {
        char b[8];
        (void)read(self->fd, b, sizeof(b));
        ++served;
    };
    add_asyncio_reader(r, FD_TYPE_SOCKET);
    ASSERT_EQ(1, write(pair[1], "x", 1));
    run_handler(1);
    EXPECT_EQ(0, served) << "never called inside the handler";
    EXPECT_TRUE(io_marks_pending());
    io_take_marks();
    EXPECT_FALSE(io_marks_pending());
    io_serve_marks();
    EXPECT_EQ(1, served);
    remove_asyncio_reader(r);
    EXPECT_FALSE(io_fd_isset(&activefds, pair[0]));
    delete_asyncio_reader(r);
    close(pair[1]);
}

TEST_F(IoSocket, BadDescriptorLeavesTheSetWithAMessage)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    maintain_activefds(fd, 0);
    close(fd);  // closed behind the set's back
    run_handler(1);
    EXPECT_FALSE(io_fd_isset(&activefds, fd));
    EXPECT_TRUE(io_marks_pending());
    testing::internal::CaptureStdout();
    io_take_marks();
    io_serve_marks();
    testing::internal::GetCapturedStdout();
}

TEST_F(IoSocket, SecondWildcardBindFailsButPerAddressSocketsBind)
{
    // The wildcard holds the port without reuse, then allows it so that a
    // per-address socket can share the port; another holder of the
    // wildcard is still refused.
    sockaddr_u any;
    ZERO_SOCK(&any);
    AF(&any) = AF_INET;
    endpt w;
    init_interface(&w);
    w.flags = ENDPT_WILDCARD;
    int wfd = open_socket(&any, 0, 1, &w);
    ASSERT_GE(wfd, 0);
    sockaddr_u port;
    socklen_t len = sizeof(port);
    ASSERT_EQ(0, getsockname(wfd, &port.sa, &len));
    int on = 1;
    ASSERT_EQ(0, setsockopt(wfd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)));
    sockaddr_u specific = loopback_any_port();
    NSRCPORT(&specific) = NSRCPORT(&port);
    int sfd = open_socket(&specific, 0, 0, &w);
    EXPECT_GE(sfd, 0) << "per-address socket shares the wildcard's port";
    any = port;
    int second = open_socket(&any, 0, 1, &w);
    EXPECT_EQ(-1, second) << "a second wildcard holder is refused";
    close_and_delete_fd_from_list(wfd);
    if (sfd >= 0)
        close_and_delete_fd_from_list(sfd);
}

}  // namespace
