// A stand-in for the daemon's main loop, for end-to-end tests of
// signal-driven input and the receive-buffer pool.
//
//   sigio_probe <first port> <sockets> <initial buffers> <hold ms>
//
// Binds <sockets> UDP sockets on 127.0.0.1 from <first port> up, arms
// them for the input signal and prints "ready". It then keeps the input
// signal blocked for <hold ms> (so that a burst waits in the sockets),
// and runs the loop: the input handler reads every ready datagram into a
// receive buffer (or, with none free, into scratch space as a drop); the
// loop hands each full buffer to its consumer, which prints
// "rx <socket> <payload>". A datagram "quit" ends the run with
// "stats free=.. full=.. total=.. lowater=.. dropped=.. received=..".
// A run also ends, with status 3, after 30 seconds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "iosignal.h"
#include "ntp_systime.h"
#include "recvbuff.h"

namespace {

constexpr int MAX_SOCKETS = 8;
int sockets[MAX_SOCKETS];
int nsockets;
volatile sig_atomic_t dropped;
volatile sig_atomic_t quit_seen;
volatile sig_atomic_t timed_out;
unsigned long received;

int socket_index(int fd)
{
    for (int i = 0; i < nsockets; i++) {
        if (sockets[i] == fd) {
            return i;
        }
    }
    return -1;
}

void consume(recvbuf *rb)
{
    const int len = rb->recv_length;
    char text[64] = "";
    std::memcpy(text, rb->recv_space.X_recv_octets, static_cast<size_t>(len < 63 ? len : 63));
    if (std::strcmp(text, "quit") == 0) {
        quit_seen = 1;
        return;
    }
    received++;
    std::printf("rx %d %s\n", socket_index(rb->fd), text);
}

// Reads one datagram from fd; false when none was waiting.
bool read_one(int fd, l_fp *ts)
{
    recvbuf *rb = get_free_recv_buffer();
    if (rb == nullptr) {
        char scratch[1000];
        const ssize_t n = recv(fd, scratch, sizeof scratch, 0);
        if (n >= 0) {
            dropped = dropped + 1;
        }
        return n >= 0;
    }
    socklen_t fromlen = sizeof rb->recv_srcadr;
    const ssize_t n =
        recvfrom(fd, rb->recv_space.X_recv_octets, RX_BUFF_SIZE, 0, &rb->recv_srcadr.sa, &fromlen);
    if (n < 0) {
        freerecvbuf(rb);
        return false;
    }
    rb->recv_length = static_cast<int>(n);
    rb->fd = fd;
    rb->recv_time = *ts;
    rb->receiver = consume;
    add_full_recv_buffer(rb);
    return true;
}

// Runs inside the input signal's handler: one pass over every socket
// at a time, until none has anything left.
void input_handler(l_fp *ts)
{
    bool any = true;
    while (any) {
        any = false;
        pollfd fds[MAX_SOCKETS];
        for (int i = 0; i < nsockets; i++) {
            fds[i] = {sockets[i], POLLIN, 0};
        }
        if (poll(fds, static_cast<nfds_t>(nsockets), 0) <= 0) {
            return;
        }
        for (int i = 0; i < nsockets; i++) {
            if ((fds[i].revents & POLLIN) && read_one(sockets[i], ts)) {
                any = true;
            }
        }
    }
}

int open_socket(int port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        std::perror("socket");
        std::exit(2);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        std::perror("bind");
        std::exit(2);
    }
    fd = move_fd(fd);
    make_socket_nonblocking(fd);
    init_socket_sig(fd);
    return fd;
}

void hold(int ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {}
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: sigio_probe port sockets buffers hold_ms\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    nsockets = std::atoi(argv[2]);
    const int buffers = std::atoi(argv[3]);
    const int hold_ms = std::atoi(argv[4]);
    if (nsockets < 1 || nsockets > MAX_SOCKETS) {
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    init_systime();
    init_recvbuff(buffers);
    block_io_and_alarm();
    set_signal(input_handler);
    signal_no_reset(SIGALRM, [](int) { timed_out = 1; });
    for (int i = 0; i < nsockets; i++) {
        sockets[i] = open_socket(port + i);
    }
    std::printf("ready\n");
    hold(hold_ms);
    alarm(30);

    while (!quit_seen && !timed_out) {
        if (!has_full_recv_buffer()) {
            wait_for_signal();
            continue;
        }
        recvbuf *rb = get_full_recv_buffer();
        if (rb == nullptr) {
            continue;
        }
        unblock_io_and_alarm();
        rb->receiver(rb);
        block_io_and_alarm();
        freerecvbuf(rb);
    }
    // The counters as the daemon's statistics would show them.
    std::printf("stats free=%lu full=%lu total=%lu lowater=%lu dropped=%d received=%lu\n",
                free_recvbuffs(), full_recvbuffs(), total_recvbuffs(), lowater_additions(),
                static_cast<int>(dropped), received);
    return timed_out ? 3 : 0;
}
