// The daemon's network I/O under a minimal main loop, for end-to-end tests
// of broadcast and multicast reception, group membership and input floods.
//
//   io_probe [-b] [-m group]... [-n buffers] [-H hold ms]
//
// Opens every endpoint as the daemon does (port 123), switches the
// broadcast client on (-b) and joins each group (-m), prints "ready" and
// after holding the input signal blocked for the hold time (so that a
// burst waits in the sockets) serves input: every receive buffer is printed as
// "rx <local address> <fd|bfd> <sender> <length> <payload text>" and freed.
// SIGUSR1 switches the broadcast client off and leaves every group
// ("left"); SIGUSR2 prints the counters as
// "stats received=.. dropped=.. ignored=.. calls=.. pkts=.. free=.. total=..";
// SIGTERM ends the run with status 0, and 60 seconds end it with status 3.
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "iosignal.h"
#include "ntp_io.h"
#include "ntp_stdlib.h"
#include "ntp_syslog.h"
#include "recvbuff.h"

namespace {

volatile sig_atomic_t leave_asked;
volatile sig_atomic_t stats_asked;
volatile sig_atomic_t end_asked;
volatile sig_atomic_t timed_out;

std::vector<sockaddr_u> groups;

// Which of the endpoint's two sockets the datagram came in on.
const char *socket_kind(const recvbuf_t *rb)
{
    const endpt *ep = rb->dstadr;
    if (ep && ep->bfd != INVALID_SOCKET && rb->fd == ep->bfd)
        return "bfd";
    return "fd";
}

void print_buffer(const recvbuf_t *rb)
{
    std::string text;
    for (int i = 0; i < rb->recv_length && i < 64; ++i) {
        char c = static_cast<char>(rb->recv_space.X_recv_octets[i]);
        text += (c > ' ' && c < 127) ? c : '.';
    }
    std::printf("rx %s %s %s %d %s\n", rb->dstadr ? stoa(&rb->dstadr->sin) : "-", socket_kind(rb),
                sptoa(&rb->recv_srcadr), rb->recv_length, text.c_str());
}

void print_stats()
{
    std::printf(
        "stats received=%lu dropped=%lu ignored=%lu calls=%lu pkts=%lu free=%lu "
        "total=%lu\n",
        packets_received, packets_dropped, packets_ignored, handler_calls, handler_pkts,
        free_recvbuffs(), total_recvbuffs());
}

void leave_all()
{
    if (broadcast_client_enabled)
        io_unsetbclient();
    for (sockaddr_u &g : groups)
        io_multicast_del(&g);
    std::printf("left\n");
}

void serve_marks()
{
    if (!io_marks_pending())
        return;
    io_take_marks();
    unblock_io_and_alarm();
    io_serve_marks();
    block_io_and_alarm();
}

void serve_buffers()
{
    while (recvbuf_t *rb = get_full_recv_buffer()) {
        print_buffer(rb);
        freerecvbuf(rb);
    }
}

void hold(int ms)
{
    timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {}
}

int usage()
{
    std::fprintf(stderr, "usage: io_probe [-b] [-m group]... [-n buffers] [-H ms]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    bool bclient = false;
    int buffers = 0;
    int hold_ms = 0;
    int opt;
    while ((opt = getopt(argc, argv, "bm:n:H:")) != -1) {
        switch (opt) {
        case 'b': bclient = true; break;
        case 'm': {
            sockaddr_u g;
            if (!is_ip_address(optarg, AF_UNSPEC, &g)) {
                std::fprintf(stderr, "io_probe: %s is not an address\n", optarg);
                return 2;
            }
            groups.push_back(g);
            break;
        }
        case 'n': buffers = std::atoi(optarg); break;
        case 'H': hold_ms = std::atoi(optarg); break;
        default: return usage();
        }
    }
    if (optind != argc)
        return usage();
    setvbuf(stdout, nullptr, _IOLBF, 0);
    progname = "io_probe";
    syslogit = 0;
    msyslog_term = 1;
    init_lib();
    init_io();
    if (buffers > 0) {
        uninit_recvbuff();
        init_recvbuff(buffers);
    }
    block_io_and_alarm();
    signal_no_reset(SIGUSR1, [](int) { leave_asked = 1; });
    signal_no_reset(SIGUSR2, [](int) { stats_asked = 1; });
    signal_no_reset(SIGTERM, [](int) { end_asked = 1; });
    signal_no_reset(SIGALRM, [](int) { timed_out = 1; });
    io_open_sockets();
    if (bclient)
        io_setbclient();
    for (sockaddr_u &g : groups)
        io_multicast_add(&g);
    std::printf("ready\n");
    hold(hold_ms);
    alarm(60);
    // The signals that ask for something are blocked with the others
    // outside the wait, so none slips in between the test and the sleep.
    sigset_t control;
    sigemptyset(&control);
    sigaddset(&control, SIGUSR1);
    sigaddset(&control, SIGUSR2);
    sigaddset(&control, SIGTERM);
    sigprocmask(SIG_BLOCK, &control, nullptr);
    while (!end_asked && !timed_out) {
        if (!has_full_recv_buffer() && !io_marks_pending() && !leave_asked && !stats_asked) {
            sigset_t during;
            sigprocmask(SIG_BLOCK, nullptr, &during);
            sigdelset(&during, SIGIO);
            sigdelset(&during, SIGALRM);
            sigdelset(&during, SIGUSR1);
            sigdelset(&during, SIGUSR2);
            sigdelset(&during, SIGTERM);
            sigsuspend(&during);
        }
        serve_marks();
        serve_buffers();
        if (leave_asked) {
            leave_asked = 0;
            leave_all();
        }
        if (stats_asked) {
            stats_asked = 0;
            print_stats();
        }
    }
    print_stats();
    return timed_out ? 3 : 0;
}
