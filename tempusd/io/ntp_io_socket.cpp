// The daemon's UDP sockets: start-up of the I/O layer, opening and
// binding, address reuse, sending, the counters and the clock devices.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "iosignal.h"
#include "isc/net.h"
#include "ntp.h"
#include "ntp_io.h"
#include "ntp_io_internal.h"
#include "ntp_refclock.h"
#include "ntp_timer.h"
#include "ntp_worker.h"
#include "recvbuff.h"
#include "tempusd-opts.h"

#ifndef IP_MULTICAST_ALL
#define IP_MULTICAST_ALL 49
#endif
#ifndef IPV6_MULTICAST_ALL
#define IPV6_MULTICAST_ALL 29
#endif

u_long packets_dropped;
u_long packets_ignored;
u_long packets_received;
u_long packets_sent;
u_long packets_notsent;
u_long handler_calls;
u_long handler_pkts;
u_long io_timereset;
struct refclockio *refio;
int io_no_sockets;

namespace {

bool sockets_opened;

// ---- receive queues ----
// What waits in a socket's queue has no arrival stamp yet, so a client's
// offset is off by half of that wait. While the loop keeps up, the queues
// keep the system's default size, which rides out a burst or a stall of
// the loop. Once the loop has been overloaded for a while (it has not
// caught up with its input for OVERLOAD_AFTER: every read since left
// datagrams waiting, the pool at its bound), each queue holds about a
// millisecond of work at the rate the main loop measured
// (recv_service_rate), never less than a read's worth, and the pool's
// bound holds the rest of the wait, stamped. OVERLOAD_HOLD after the last
// overload the queues get their default size again. The kernel charges
// each queued datagram its whole buffer, at least 832 octets for a
// 48-octet request (less would hold more), and doubles the size asked for
// to cover such charges.
constexpr double QUEUE_WAIT_BUDGET = 0.001;  // s of work
constexpr double QUEUE_FLOOR = 64;           // datagrams
constexpr double QUEUE_CEILING = 1 << 16;    // datagrams
constexpr double QUEUE_CHARGE = 832;         // octets a datagram
constexpr double OVERLOAD_AFTER = 0.05;      // s
constexpr double OVERLOAD_HOLD = 1.0;        // s
int queue_default;                           // SO_RCVBUF as a new socket has it; 0 not known yet
int queue_size_set;     // the size last set on every endpoint socket; 0 the default
u_long catch_ups_seen;  // io_input_catch_ups() when last looked
double caught_up_at;    // when the loop was last seen caught up
double overloaded_until;

double now_mono()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The receive buffer size to ask for under overload.
int overload_queue_size()
{
    double dgrams = recv_service_rate() * QUEUE_WAIT_BUDGET;
    if (!(dgrams >= QUEUE_FLOOR))
        dgrams = QUEUE_FLOOR;
    if (dgrams > QUEUE_CEILING)
        dgrams = QUEUE_CEILING;
    return static_cast<int>(dgrams * QUEUE_CHARGE / 2);
}

void set_queue_size(int fd, int size)
{
    if (fd >= 0 && size > 0)
        (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
}

const char *af_suffix(const sockaddr_u *addr) { return IS_IPV6(addr) ? "6" : ""; }

void set_tos(int fd, const sockaddr_u *addr)
{
    int tos = IO_TOS_EF;
    if (IS_IPV4(addr)) {
        if (setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof(tos)) < 0)
            msyslog(LOG_ERR, "setsockopt IP_TOS (%02x) fails on address %s: %m", tos, stoa(addr));
        return;
    }
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof(tos)) < 0)
        msyslog(LOG_ERR, "setsockopt IPV6_TCLASS (%02x) fails on address %s: %m", tos, stoa(addr));
}

// Linux hands a socket bound to a wildcard or a group every datagram of
// every group any socket of this host joined, unless told otherwise; each
// of our sockets should hear only the groups it joined itself.
void own_groups_only(int fd, const sockaddr_u *addr)
{
    int off = 0;
    if (IS_IPV4(addr))
        (void)setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof(off));
    else
        (void)setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_ALL, &off, sizeof(off));
}

[[noreturn]] void socket_fatal()
{
    msyslog(LOG_ERR,
            "unexpected socket() error %m code %d (not EPROTONOSUPPORT nor EAFNOSUPPORT nor "
            "EPFNOSUPPORT) - exiting",
            errno);
    exit(1);
}

bool is_multicast_dest(const sockaddr_u *dest)
{
    if (IS_IPV4(dest))
        return (SRCADR(dest) & 0xf0000000U) == 0xe0000000U;
    return IS_IPV6(dest) && NSRCADR6(dest)[0] == 0xff;
}

void set_multicast_ttl(endpt *src, int ttl)
{
    int rc;
    if (src->family == AF_INET) {
        u_char cttl = static_cast<u_char>(ttl);
        rc = setsockopt(src->fd, IPPROTO_IP, IP_MULTICAST_TTL, &cttl, sizeof(cttl));
    } else {
        rc = setsockopt(src->fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &ttl, sizeof(ttl));
    }
    if (rc == 0)
        src->last_ttl = ttl;
    else
        msyslog(LOG_ERR, "setsockopt IP_MULTICAST_TTL/IPV6_MULTICAST_HOPS fails on address %s: %m",
                stoa(&src->sin));
}

void send_from(endpt *src, sockaddr_u *dest, bool mcast, int ttl, const struct pkt *pkt, int len)
{
    IO_DPRINTF(2, "%ssendpkt(%d, dst=%s, src=%s, ttl=%d, len=%d)\n", mcast ? "\tMCAST\t***** " : "",
               src->fd, stoa(dest), stoa(&src->sin), ttl, len);
    if (mcast && ttl > 0 && ttl != src->last_ttl)
        set_multicast_ttl(src, ttl);
    ssize_t cc = sendto(src->fd, pkt, static_cast<size_t>(len), 0, &dest->sa, SOCKLEN(dest));
    if (cc == -1) {
        src->notsent++;
        packets_notsent++;
    } else {
        src->sent++;
        packets_sent++;
    }
}

}  // namespace

void init_io(void)
{
    init_recvbuff(10);
    interface_interval = 300;
    addremove_io_fd = &tempusd_addremove_io_fd;
    set_signal(input_handler);
    set_input_sleep(input_sleep);
}

void io_open_sockets(void)
{
    if (sockets_opened)
        return;
    if (io_no_sockets || HAVE_OPT(SAVECONFIGQUIT))
        return;
    sockets_opened = true;
    block_sigio();
    create_sockets(DEF_NTP_PORT);
    unblock_sigio();
    init_async_notifications();
    IO_DPRINTF(3, "io_open_sockets: maxactivefd %d\n", maxactivefd);
}

SOCKET open_socket(sockaddr_u *addr, int bcast, int turn_off_reuse, endpt *interf)
{
    if (IS_IPV6(addr) && !ipv6_works)
        return INVALID_SOCKET;
    int fd = socket(AF(addr), SOCK_DGRAM, 0);
    if (fd < 0) {
        int err = errno;
        msyslog(LOG_ERR, "socket(AF_INET%s, SOCK_DGRAM, 0) failed on address %s: %m",
                af_suffix(addr), stoa(addr));
        errno = err;
        if (err == EPROTONOSUPPORT || err == EAFNOSUPPORT || err == EPFNOSUPPORT)
            return INVALID_SOCKET;
        socket_fatal();
    }
    fd = move_fd(fd);
    int on = turn_off_reuse ? 0 : 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0) {
        msyslog(LOG_ERR, "setsockopt SO_REUSEADDR %s fails for address %s: %m",
                turn_off_reuse ? "off" : "on", stoa(addr));
        close(fd);
        return INVALID_SOCKET;
    }
    set_tos(fd, addr);
    own_groups_only(fd, addr);
    if (IS_IPV4(addr)) {
        if (bcast)
            socket_broadcast_enable(interf, fd, addr);
    } else if (isc_net_probe_ipv6only() == ISC_R_SUCCESS) {
        int v6only = 1;
        if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof(v6only)) < 0)
            msyslog(LOG_ERR, "setsockopt IPV6_V6ONLY on fails on address %s: %m", stoa(addr));
    }
    if (bind(fd, &addr->sa, SOCKLEN(addr)) < 0) {
        int err = errno;
        if (!turn_off_reuse || debug > 1) {
            char scope[16] = "";
            if (IS_IPV6(addr) && SCOPE(addr))
                std::snprintf(scope, sizeof(scope), "%%%u", SCOPE(addr));
            errno = err;
            msyslog(LOG_ERR, "bind(%d) AF_INET%s %s%s#%d%s flags 0x%x failed: %m", fd,
                    af_suffix(addr), stoa(addr), scope, SRCPORT(addr),
                    addr_ismulticast(addr) ? " (multicast)" : "", interf ? interf->flags : 0U);
        }
        close(fd);
        errno = err;
        return INVALID_SOCKET;
    }
    IO_DPRINTF(4, "bind(%d) AF_INET%s, addr %s%%%d#%d, flags 0x%x\n", fd, af_suffix(addr),
               stoa(addr), IS_IPV6(addr) ? static_cast<int>(SCOPE(addr)) : 0, SRCPORT(addr),
               interf ? interf->flags : 0U);
    // Each datagram brings the kernel's count of the queue's drops, so
    // that the input handler counts every one (without it, only the drops
    // while the pool is at its bound are counted).
    int on_drops = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on_drops, sizeof(on_drops));
    if (queue_default == 0) {
        int size = 0;
        socklen_t len = sizeof(size);
        if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len) == 0 && size > 0)
            queue_default = size / 2;
    }
    set_queue_size(fd, queue_size_set);
    make_socket_nonblocking(fd);
    init_socket_sig(fd);
    add_fd_to_list(fd, FD_TYPE_SOCKET);
    IO_DPRINTF(4, "flags for fd %d: 0x%x\n", fd, fcntl(fd, F_GETFL, 0));
    return fd;
}

void set_reuseaddr(int flag)
{
    for (endpt *ep = ep_list; ep; ep = ep->elink) {
        if (ep->flags & ENDPT_WILDCARD || ep->fd == INVALID_SOCKET)
            continue;
        IO_DPRINTF(4, "setting SO_REUSEADDR on %.16s@%s to %s\n", ep->name, stoa(&ep->sin),
                   flag ? "on" : "off");
        if (setsockopt(ep->fd, SOL_SOCKET, SO_REUSEADDR, &flag, sizeof(flag)) < 0)
            msyslog(LOG_ERR, "set_reuseaddr: setsockopt(%s, SO_REUSEADDR, %s) failed: %m",
                    stoa(&ep->sin), flag ? "on" : "off");
    }
}

void sendpkt(sockaddr_u *dest, endpt *ep, int ttl, struct pkt *pkt, int len)
{
    bool mcast = is_multicast_dest(dest);
    endpt *src = mcast ? (IS_IPV4(dest) ? mc4_list : mc6_list) : ep;
    if (!src) {
        IO_DPRINTF(2, "%ssendpkt(dst=%s, ttl=%d, len=%d): no interface - IGNORED\n",
                   mcast ? "\tMCAST\t***** " : "", stoa(dest), ttl, len);
        return;
    }
    if (!mcast) {
        send_from(src, dest, false, ttl, pkt, len);
        return;
    }
    for (; src; src = src->mclink)
        send_from(src, dest, true, ttl, pkt, len);
}

void io_handler(void) { wait_for_signal(); }

void io_size_receive_queues(int idle)
{
    const double now = now_mono();
    const u_long catch_ups = io_input_catch_ups();
    if (idle || catch_ups != catch_ups_seen || caught_up_at == 0.0) {
        catch_ups_seen = catch_ups;
        caught_up_at = now;
    } else if (now - caught_up_at >= OVERLOAD_AFTER) {
        overloaded_until = now + OVERLOAD_HOLD;
    }
    int want = 0;
    if (now < overloaded_until) {
        want = overload_queue_size();
        // Sizes within a quarter of the last are not worth the calls.
        const int diff = want > queue_size_set ? want - queue_size_set : queue_size_set - want;
        if (queue_size_set > 0 && 4 * diff < queue_size_set)
            return;
    } else if (queue_size_set == 0) {
        return;
    }
    queue_size_set = want;
    const int size = want > 0 ? want : queue_default;
    for (endpt *ep = ep_list; ep; ep = ep->elink) {
        set_queue_size(ep->fd, size);
        if (ep->flags & ENDPT_BCAST_RECV)
            set_queue_size(ep->bfd, size);
    }
}

void io_clr_stats(void)
{
    packets_dropped = 0;
    packets_ignored = 0;
    packets_received = 0;
    packets_sent = 0;
    packets_notsent = 0;
    handler_calls = 0;
    handler_pkts = 0;
    io_timereset = current_time;
}

int io_addclock(struct refclockio *rio)
{
    block_sigio();
    rio->active = 1;
    // The input handler must never block on a device, whatever the driver
    // asked for when it opened it.
    int fl = fcntl(rio->fd, F_GETFL, 0);
    if (fl >= 0)
        (void)fcntl(rio->fd, F_SETFL, fl | O_NONBLOCK);
    if (init_clock_sig(rio)) {
        unblock_sigio();
        return 0;
    }
    rio->next = refio;
    refio = rio;
    add_fd_to_list(rio->fd, FD_TYPE_FILE);
    unblock_sigio();
    return 1;
}

void io_closeclock(struct refclockio *rio)
{
    block_sigio();
    rio->active = 0;
    bool linked = false;
    for (struct refclockio **pp = &refio; *pp; pp = &(*pp)->next) {
        if (*pp == rio) {
            *pp = rio->next;
            rio->next = nullptr;
            linked = true;
            break;
        }
    }
    if (linked) {
        purge_recv_buffers_for_fd(rio->fd);
        close_and_delete_fd_from_list(rio->fd);
    }
    rio->fd = -1;
    unblock_sigio();
}
