// The input handler: runs inside the input signal handler, reads every
// ready clock device and endpoint socket into receive buffers and marks
// ready readers and worker children. It may not log, allocate or call
// back into the daemon, so its messages and marks wait in fixed records
// that the main loop takes over (io_take_marks) and serves
// (io_serve_marks).
#include <linux/sock_diag.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "ntp.h"
#include "ntp_io.h"
#include "ntp_io_internal.h"
#include "ntp_proto.h"
#include "ntp_refclock.h"
#include "ntp_worker.h"
#include "ntp_syslog_limit.h"
#include "ntp_systime.h"
#include "recvbuff.h"

namespace {

enum msg_kind {
    MSG_SELECT_ERROR,  // select/poll failed (i1: highest + 1, bits: the set)
    MSG_BAD_FD,        // i1: the descriptor removed
    MSG_CLOCK_READ,    // addr: the clock
    MSG_CLOCK_EOF,     // addr: the clock
    MSG_RECVFROM,      // addr: sender, i1: descriptor
    MSG_DROP,          // i1: descriptor, i2: 1 ignore / 0 drop, ul: free buffers, addr
    MSG_LENGTH,        // i1: descriptor, i2: length, addr
    MSG_BAD_RECVFROM,  // i1: descriptor
    MSG_SELECT_ZERO,   // nothing was read although something was ready
};

struct io_msg {
    msg_kind kind;
    int err;
    int i1;
    int i2;
    u_long ul;
    sockaddr_u addr;
    u_char bits[32];  // the first 256 members of the set, for MSG_SELECT_ERROR
};

constexpr int MSG_RING = 64;
constexpr int MAX_READER_MARKS = 16;
constexpr size_t MAX_CHILD_MARKS = 64;

// Filled by the handler; taken over by the main loop with the input
// signal blocked, so the two sides never run at the same time.
struct marks {
    io_msg msgs[MSG_RING];
    int nmsgs;
    u_long lost_msgs;
    struct asyncio_reader *readers[MAX_READER_MARKS];
    int nreaders;
    bool children[MAX_CHILD_MARKS];
    bool any_child;
};

marks pending;  // written in signal context
marks serving;  // the main loop's copy
volatile sig_atomic_t marks_set;

pollfd poll_set[ACTIVEFD_SETSIZE];
io_fdset ready_set;
u_char scratch[IO_SCRATCH_SIZE];

// One read takes up to this many datagrams into receive buffers, or into
// the scratch slots when no buffer is free or the endpoint ignores input.
// The first read of a drain takes fewer: a socket woken for a datagram or
// two does not have a whole batch of free buffers listed and laid out.
constexpr int READ_BATCH = 64;
constexpr int FIRST_READ = 8;
constexpr int SCRATCH_SLOTS = 16;

// Room for the kernel's count of the socket's drops that comes with a
// datagram (SO_RXQ_OVFL, set on every endpoint socket).
constexpr size_t DROPS_CONTROL = CMSG_SPACE(sizeof(u_int32));

// The handler's own, never touched outside it.
struct read_batch {
    recvbuf_t *rbs[READ_BATCH];
    mmsghdr msgs[READ_BATCH];
    iovec iov[READ_BATCH];
    sockaddr_u from[READ_BATCH];
    alignas(cmsghdr) u_char control[READ_BATCH][DROPS_CONTROL];
    u_char slots[SCRATCH_SLOTS][IO_SCRATCH_SIZE];
};
read_batch rx;

// What the handler knows of a socket's queue in the kernel: the kernel's
// count of the datagrams it dropped from it (as far as they are counted
// here already), and whether datagrams wait in it because the pool, at
// its bound, had no buffer to take: reading them only to throw them away
// would cost as much as serving them. The kernel drops from the queue what
// does not fit. Every datagram it queues carries its count of drops so
// far, and the count is asked for when a wait ends, so each drop is
// counted once, whether the queue overflowed during a wait or between two
// reads.
struct socket_queue {
    bool waiting;
    u_int32 drops;
};
socket_queue queues[ACTIVEFD_SETSIZE];
volatile sig_atomic_t input_left;  // the last handler call left a queue waiting
u_long catch_ups;                  // handler calls that left nothing waiting

io_msg *new_msg(msg_kind kind)
{
    if (pending.nmsgs >= MSG_RING) {
        pending.lost_msgs++;
        marks_set = 1;
        return nullptr;
    }
    io_msg *m = &pending.msgs[pending.nmsgs++];
    std::memset(m, 0, sizeof(*m));
    m->kind = kind;
    m->err = errno;
    marks_set = 1;
    return m;
}

void note(msg_kind kind, int i1, int i2 = 0, const sockaddr_u *addr = nullptr, u_long ul = 0)
{
    int saved = errno;
    if (io_msg *m = new_msg(kind)) {
        m->err = saved;
        m->i1 = i1;
        m->i2 = i2;
        m->ul = ul;
        if (addr)
            m->addr = *addr;
    }
    errno = saved;
}

void drop_from_set(int fd)
{
    if (fd >= 0 && fd < ACTIVEFD_SETSIZE)
        maintain_activefds(fd, 1);
}

// The sleep's registration of the select set with the kernel (an epoll
// instance), made for the set as it stands and made anew whenever the set
// changes, so that a sleep does not hand every descriptor to the kernel
// again. A set the kernel cannot watch whole (a regular file, a descriptor
// closed behind the set's back) is polled instead, until it changes.
struct sleep_registration {
    int epfd = -1;
    bool refused = false;  // a member could not be registered
    u_long made_at = 0;    // activefds_changes when made
    sleep_registration() = default;
    sleep_registration(const sleep_registration &) = delete;
    sleep_registration &operator=(const sleep_registration &) = delete;
    ~sleep_registration() { drop(); }
    void drop()
    {
        if (epfd >= 0)
            close(epfd);
        epfd = -1;
        refused = false;
    }
};
sleep_registration registration;
// After a signal ends a sleep (the one-second tick), the next sleep polls
// the whole set once, which finds a member closed behind the set's back.
bool poll_next_sleep;
constexpr int SLEEP_EVENTS = 64;

// Registers the select set unless it is registered as it stands; false
// when the sleep must poll it.
bool register_set()
{
    if (registration.made_at == activefds_changes &&
        (registration.epfd >= 0 || registration.refused))
        return registration.epfd >= 0;
    registration.drop();
    registration.made_at = activefds_changes;
    const int epfd = epoll_create1(EPOLL_CLOEXEC);
    if (epfd < 0) {
        registration.refused = true;
        return false;
    }
    for (int fd = 0; fd <= maxactivefd && fd < ACTIVEFD_SETSIZE; ++fd) {
        if (!io_fd_isset(&activefds, fd))
            continue;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        if (epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
            close(epfd);
            registration.refused = true;
            return false;
        }
    }
    registration.epfd = epfd;
    return true;
}

short poll_events_of(uint32_t events)
{
    short revents = 0;
    if (events & EPOLLIN)
        revents |= POLLIN;
    if (events & EPOLLERR)
        revents |= POLLERR;
    if (events & EPOLLHUP)
        revents |= POLLHUP;
    return revents;
}

// Waits on the registered set with mask in force and lays what is ready
// out as a poll of the set would; its count, or -1 with errno.
int wait_registered(const sigset_t *mask)
{
    epoll_event events[SLEEP_EVENTS];
    const int rc = epoll_pwait(registration.epfd, events, SLEEP_EVENTS, -1, mask);
    if (rc <= 0)
        return rc;
    int n = 0;
    for (int i = 0; i < rc; ++i) {
        const int fd = events[i].data.fd;
        if (fd < 0 || fd >= ACTIVEFD_SETSIZE || !io_fd_isset(&activefds, fd))
            continue;
        poll_set[n].fd = fd;
        poll_set[n].events = POLLIN;
        poll_set[n].revents = poll_events_of(events[i].events);
        ++n;
    }
    return n;
}

// Builds the poll request from the select set; the count of entries.
nfds_t build_poll_set()
{
    nfds_t n = 0;
    for (int fd = 0; fd <= maxactivefd && fd < ACTIVEFD_SETSIZE; ++fd) {
        if (!io_fd_isset(&activefds, fd))
            continue;
        poll_set[n].fd = fd;
        poll_set[n].events = POLLIN;
        poll_set[n].revents = 0;
        ++n;
    }
    return n;
}

// Members that poll called invalid are what select reports as EBADF.
bool remove_bad_descriptors(nfds_t n)
{
    bool any_bad = false;
    for (nfds_t i = 0; i < n; ++i)
        if (poll_set[i].revents & POLLNVAL)
            any_bad = true;
    if (!any_bad)
        return false;
    if (io_msg *m = new_msg(MSG_SELECT_ERROR)) {
        m->err = EBADF;
        m->i1 = maxactivefd + 1;
        std::memcpy(m->bits, activefds.bits, sizeof(m->bits));
    }
    for (nfds_t i = 0; i < n; ++i) {
        if (poll_set[i].revents & POLLNVAL) {
            note(MSG_BAD_FD, poll_set[i].fd);
            drop_from_set(poll_set[i].fd);
        }
    }
    return true;
}

bool is_ready(int fd) { return fd >= 0 && fd < ACTIVEFD_SETSIZE && io_fd_isset(&ready_set, fd); }

int read_clocks(l_fp ts)
{
    int count = 0;
    for (struct refclockio *rp = refio; rp; rp = rp->next) {
        int fd = rp->fd;
        if (!is_ready(fd))
            continue;
        ++count;
        int n = read_refclock_packet(fd, rp, ts);
        if (n < 0 && errno != EAGAIN) {
            note(MSG_CLOCK_READ, fd, 0, rp->srcclock ? &rp->srcclock->srcadr : nullptr);
            drop_from_set(fd);
        } else if (n == 0) {
            note(MSG_CLOCK_EOF, fd, 0, rp->srcclock ? &rp->srcclock->srcadr : nullptr);
            drop_from_set(fd);
        } else {
            while (read_refclock_packet(fd, rp, ts) > 0) {}
        }
    }
    return count;
}

// Counts the drops of fd's queue that the kernel reports beyond those
// counted already: as ignored packets on an endpoint that ignores its
// input, else as dropped packets and as datagrams that found no buffer.
void learn_drops(int fd, const endpt *ep, u_int32 kernel_count)
{
    if (fd < 0 || fd >= ACTIVEFD_SETSIZE)
        return;
    const u_int32 lost = kernel_count - queues[fd].drops;
    if (lost == 0 || lost > 0x7fffffffU)
        return;  // none new, or an older count than one seen already
    queues[fd].drops = kernel_count;
    if (ep->ignore_packets) {
        packets_ignored += lost;
        return;
    }
    packets_dropped += lost;
    note_recv_buffer_shortfall(lost);
}

// The drop count that came with a datagram, if any.
void learn_drops_of(int fd, const endpt *ep, msghdr *mh)
{
    for (cmsghdr *c = CMSG_FIRSTHDR(mh); c != nullptr; c = CMSG_NXTHDR(mh, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL &&
            c->cmsg_len >= CMSG_LEN(sizeof(u_int32))) {
            u_int32 count;
            std::memcpy(&count, CMSG_DATA(c), sizeof(count));
            learn_drops(fd, ep, count);
        }
    }
}

void set_slot(int i, void *data, size_t size, sockaddr_u *from)
{
    std::memset(from, 0, sizeof(*from));
    rx.iov[i] = {data, size};
    rx.msgs[i] = {};
    rx.msgs[i].msg_hdr.msg_name = from;
    rx.msgs[i].msg_hdr.msg_namelen = sizeof(*from);
    rx.msgs[i].msg_hdr.msg_iov = &rx.iov[i];
    rx.msgs[i].msg_hdr.msg_iovlen = 1;
    rx.msgs[i].msg_hdr.msg_control = rx.control[i];
    rx.msgs[i].msg_hdr.msg_controllen = sizeof(rx.control[i]);
}

// Reads what is queued on fd into the k free buffers listed beforehand,
// with one call, and takes those it filled; the datagrams read, queued in
// arrival order. Those of empty datagrams go back to the pool. -1 with
// errno when the read failed.
int read_into_buffers(int fd, endpt *ep, l_fp ts, int k)
{
    for (int i = 0; i < k; ++i)
        set_slot(i, rx.rbs[i]->recv_space.X_recv_octets, RX_BUFF_SIZE, &rx.from[i]);
    int n = recvmmsg(fd, rx.msgs, static_cast<unsigned>(k), MSG_DONTWAIT, nullptr);
    if (n < 0) {
        int saved = errno;
        if (saved != EWOULDBLOCK && saved != EAGAIN) {
            note(MSG_RECVFROM, fd, 0, &rx.from[0]);
            if (debug >= 5)
                note(MSG_BAD_RECVFROM, fd);
        }
        errno = saved;
        return -1;
    }
    take_listed_recv_buffers(rx.rbs, n);
    for (int i = 0; i < n; ++i) {
        recvbuf_t *rb = rx.rbs[i];
        learn_drops_of(fd, ep, &rx.msgs[i].msg_hdr);
        const unsigned len = rx.msgs[i].msg_len;
        if (len == 0) {
            freerecvbuf(rb);
            continue;
        }
        rb->recv_srcadr = rx.from[i];
        // A taken buffer reads as cleared, data area included.
        std::memset(rb->recv_space.X_recv_octets + len, 0, RX_BUFF_SIZE - len);
        rb->recv_length = static_cast<int>(len);
        if (debug >= 3)
            note(MSG_LENGTH, fd, rb->recv_length, &rb->recv_srcadr);
        rb->dstadr = ep;
        rb->fd = fd;
        rb->recv_time = ts;
        rb->receiver = receive;
        add_full_recv_buffer(rb);
        ep->received = ep->received + 1;
        packets_received++;
    }
    return n;
}

// Reads what is queued on fd into the scratch slots and throws it away,
// counted as ignored or as dropped for want of a buffer.
int discard_into_scratch(int fd, endpt *ep)
{
    for (int i = 0; i < SCRATCH_SLOTS; ++i)
        set_slot(i, rx.slots[i], IO_SCRATCH_SIZE, &rx.from[i]);
    int n = recvmmsg(fd, rx.msgs, SCRATCH_SLOTS, MSG_DONTWAIT, nullptr);
    if (n <= 0)
        return n;
    const bool ignore = ep->ignore_packets;
    for (int i = 0; i < n; ++i) {
        learn_drops_of(fd, ep, &rx.msgs[i].msg_hdr);
        if (debug >= 4)
            note(MSG_DROP, fd, ignore ? 1 : 0, &rx.from[i], free_recvbuffs());
        if (ignore)
            packets_ignored++;
        else
            packets_dropped++;
    }
    if (!ignore)
        note_recv_buffer_shortfall(static_cast<u_long>(n));
    return n;
}

// The kernel's count of datagrams it dropped from fd's queue, or false.
bool kernel_drops(int fd, u_int32 *drops)
{
    u_int32 info[SK_MEMINFO_VARS] = {};
    socklen_t len = sizeof(info);
    if (getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &len) != 0 ||
        len < (SK_MEMINFO_DROPS + 1) * sizeof(u_int32))
        return false;
    *drops = info[SK_MEMINFO_DROPS];
    return true;
}

void begin_wait(int fd)
{
    input_left = 1;
    if (fd >= 0 && fd < ACTIVEFD_SETSIZE)
        queues[fd].waiting = true;
}

// Counts what the kernel dropped from fd's queue while it waited.
void end_wait(int fd, const endpt *ep)
{
    if (fd < 0 || fd >= ACTIVEFD_SETSIZE || !queues[fd].waiting)
        return;
    queues[fd].waiting = false;
    u_int32 now;
    if (kernel_drops(fd, &now))
        learn_drops(fd, ep, now);
}

// Drains a ready socket: each call reads as many datagrams as there are
// free buffers the pool's bound lets into use (or scratch slots), the
// first at most FIRST_READ; one that reads fewer than it could has emptied
// the socket's queue. With no buffer free below the bound the datagrams
// are read and dropped, so that the pool grows; at the bound they are left
// in the queue.
int drain(int fd, endpt *ep, l_fp ts)
{
    if (!is_ready(fd))
        return 0;
    for (int want = FIRST_READ;; want = READ_BATCH) {
        int room;
        int got;
        if (ep->ignore_packets) {
            room = SCRATCH_SLOTS;
            got = discard_into_scratch(fd, ep);
        } else {
            room = list_free_recv_buffers(rx.rbs, want);
            if (room == 0) {
                if (recv_pool_at_limit()) {
                    begin_wait(fd);
                    break;
                }
                room = SCRATCH_SLOTS;
                got = discard_into_scratch(fd, ep);
            } else {
                end_wait(fd, ep);
                got = read_into_buffers(fd, ep, ts, room);
            }
        }
        if (got < room)
            break;
    }
    return 1;
}

int read_endpoints(l_fp ts)
{
    int count = 0;
    for (endpt *ep = ep_list; ep; ep = ep->elink) {
        count += drain(ep->fd, ep, ts);
        if (ep->flags & ENDPT_BCAST_RECV)
            count += drain(ep->bfd, ep, ts);
    }
    return count;
}

int mark_readers()
{
    int count = 0;
    for (struct asyncio_reader *r = asyncio_reader_list; r; r = r->link) {
        if (!is_ready(r->fd))
            continue;
        ++count;
        io_mark_reader(r);
    }
    return count;
}

int mark_children()
{
    int count = 0;
    for (size_t i = 0; i < blocking_children_alloc && i < MAX_CHILD_MARKS; ++i) {
        blocking_child *c = blocking_children[i];
        if (!c || c->resp_read_pipe == -1 || !is_ready(c->resp_read_pipe))
            continue;
        pending.children[i] = true;
        pending.any_child = true;
        marks_set = 1;
        ++count;
    }
    return count;
}

const char *clock_name(const io_msg &m) { return AF(&m.addr) ? refnumtoa(&m.addr) : "REFCLK"; }

void write_msg(const io_msg &m)
{
    errno = m.err;
    switch (m.kind) {
    case MSG_SELECT_ERROR: {
        io_fdset snap{};
        std::memcpy(snap.bits, m.bits, sizeof(m.bits));
        msyslog(LOG_ERR, "select(%d, %s, 0L, 0L, &0.0) error: %m", m.i1, fdbits(m.i1 - 1, &snap));
        break;
    }
    case MSG_BAD_FD:
        msyslog(LOG_ERR, "Removing bad file descriptor %d from select set", m.i1);
        break;
    case MSG_CLOCK_READ: msyslog(LOG_ERR, "%s read: %m", clock_name(m)); break;
    case MSG_CLOCK_EOF: msyslog(LOG_ERR, "%s read EOF", clock_name(m)); break;
    case MSG_RECVFROM: {
        // A sender can provoke one of these a datagram (an error queued
        // on the socket by what it sent).
        static msyslog_limit site = MSYSLOG_LIMIT("recvfrom");
        msyslog_limited(&site, LOG_ERR, "recvfrom(%s) fd=%d: %m", stoa(&m.addr), m.i1);
        break;
    }
    case MSG_DROP:
        mprintf("%s on (%lu) fd=%d from %s\n", m.i2 ? "ignore" : "drop", m.ul, m.i1,
                AF(&m.addr) ? sptoa(&m.addr) : "?");
        break;
    case MSG_LENGTH:
        mprintf("read_network_packet: fd=%d length %d from %s\n", m.i1, m.i2, sptoa(&m.addr));
        break;
    case MSG_BAD_RECVFROM:
        mprintf("read_network_packet: fd=%d dropped (bad recvfrom)\n", m.i1);
        break;
    case MSG_SELECT_ZERO: msyslog(LOG_DEBUG, "input_handler: select() returned 0"); break;
    }
}

}  // namespace

void io_mark_reader(struct asyncio_reader *reader)
{
    for (int i = 0; i < pending.nreaders; ++i)
        if (pending.readers[i] == reader)
            return;
    if (pending.nreaders < MAX_READER_MARKS)
        pending.readers[pending.nreaders++] = reader;
    marks_set = 1;
}

int read_network_packet(SOCKET fd, endpt *itf, l_fp ts)
{
    recvbuf_t *rb = get_free_recv_buffer();
    if (!rb || itf->ignore_packets) {
        if (rb)
            freerecvbuf(rb);
        sockaddr_u from;
        socklen_t fromlen = sizeof(from);
        ZERO_SOCK(&from);
        ssize_t n = recvfrom(fd, scratch, sizeof(scratch), 0, &from.sa, &fromlen);
        if (n < 0)
            return static_cast<int>(n);
        if (debug >= 4)
            note(MSG_DROP, fd, itf->ignore_packets ? 1 : 0, &from, free_recvbuffs());
        if (itf->ignore_packets)
            packets_ignored++;
        else
            packets_dropped++;
        return static_cast<int>(n);
    }
    socklen_t fromlen = sizeof(rb->recv_srcadr);
    ssize_t n =
        recvfrom(fd, rb->recv_space.X_recv_octets, RX_BUFF_SIZE, 0, &rb->recv_srcadr.sa, &fromlen);
    rb->recv_length = static_cast<int>(n);
    if (n == 0 || (n == -1 && (errno == EWOULDBLOCK || errno == EAGAIN))) {
        int saved = errno;
        freerecvbuf(rb);
        errno = saved;
        return static_cast<int>(n);
    }
    if (n < 0) {
        note(MSG_RECVFROM, fd, 0, &rb->recv_srcadr);
        if (debug >= 5)
            note(MSG_BAD_RECVFROM, fd);
        int saved = errno;
        freerecvbuf(rb);
        errno = saved;
        return static_cast<int>(n);
    }
    if (debug >= 3)
        note(MSG_LENGTH, fd, static_cast<int>(n), &rb->recv_srcadr);
    rb->dstadr = itf;
    rb->fd = fd;
    rb->recv_time = ts;
    rb->receiver = receive;
    add_full_recv_buffer(rb);
    itf->received = itf->received + 1;
    packets_received++;
    return static_cast<int>(n);
}

int read_refclock_packet(SOCKET fd, struct refclockio *rp, l_fp ts)
{
    recvbuf_t *rb = get_free_recv_buffer();
    if (!rb) {
        ssize_t n = read(fd, scratch, sizeof(scratch));
        packets_dropped++;
        return static_cast<int>(n);
    }
    size_t want = (rp->datalen <= 0 || rp->datalen > RX_BUFF_SIZE)
                      ? RX_BUFF_SIZE
                      : static_cast<size_t>(rp->datalen);
    ssize_t n;
    do {
        n = read(fd, rb->recv_space.X_recv_octets, want);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        int saved = errno;
        freerecvbuf(rb);
        errno = saved;
        return static_cast<int>(n);
    }
    rb->recv_length = static_cast<int>(n);
    rb->recv_peer = rp->srcclock;
    rb->dstadr = nullptr;
    rb->fd = fd;
    rb->recv_time = ts;
    rb->receiver = rp->clock_recv;
    if (indicate_refclock_packet(rp, rb) == 0) {
        rp->recvcount++;
        packets_received++;
    }
    return static_cast<int>(n);
}

namespace {

// What a poll of the set found (rc its result), read with the arrival
// time ts.
void take_poll_result(nfds_t n, int rc, l_fp ts)
{
    if (rc < 0) {
        if (errno != EINTR) {
            if (io_msg *m = new_msg(MSG_SELECT_ERROR)) {
                m->i1 = maxactivefd + 1;
                std::memcpy(m->bits, activefds.bits, sizeof(m->bits));
            }
        }
        return;
    }
    if (rc == 0) {
        catch_ups++;  // nothing at all is waiting
        return;
    }
    if (remove_bad_descriptors(n))
        return;
    std::memset(&ready_set, 0, sizeof(ready_set));
    for (nfds_t i = 0; i < n; ++i)
        if (poll_set[i].revents & (POLLIN | POLLERR | POLLHUP))
            io_fd_set(&ready_set, poll_set[i].fd);
    handler_pkts++;
    int done = read_clocks(ts);
    done += read_endpoints(ts);
    done += mark_readers();
    done += mark_children();
    if (!done && debug)
        note(MSG_SELECT_ZERO, 0);
    if (!input_left)
        catch_ups++;
}

}  // namespace

void input_handler(l_fp *cts)
{
    handler_calls++;
    input_left = 0;
    const nfds_t n = build_poll_set();
    const int rc = poll(poll_set, n, 0);
    take_poll_result(n, rc, *cts);
}

void input_sleep(const sigset_t *mask)
{
    nfds_t n = 0;
    int rc;
    if (!poll_next_sleep && register_set()) {
        rc = wait_registered(mask);
        n = rc > 0 ? static_cast<nfds_t>(rc) : 0;
    } else {
        poll_next_sleep = false;
        n = build_poll_set();
        rc = ppoll(poll_set, n, nullptr, mask);
    }
    if (rc < 0 && errno == EINTR) {
        poll_next_sleep = true;
        return;  // a handler ran: the tick, or a signal that ends the sleep
    }
    l_fp ts;
    get_systime(&ts);
    handler_calls++;
    input_left = 0;
    take_poll_result(n, rc, ts);
}

int io_marks_pending(void) { return marks_set != 0; }

int io_input_left(void) { return input_left != 0; }

u_long io_input_catch_ups(void) { return catch_ups; }

void io_forget_fd(int fd)
{
    if (fd >= 0 && fd < ACTIVEFD_SETSIZE)
        queues[fd] = {};
}

void io_take_marks(void)
{
    serving = pending;
    std::memset(&pending, 0, sizeof(pending));
    marks_set = 0;
}

void io_serve_marks(void)
{
    for (int i = 0; i < serving.nmsgs; ++i)
        write_msg(serving.msgs[i]);
    if (serving.lost_msgs)
        msyslog(LOG_ERR, "input_handler: %lu messages lost", serving.lost_msgs);
    for (int i = 0; i < serving.nreaders; ++i) {
        struct asyncio_reader *r = serving.readers[i];
        // A reader served earlier in this round may have removed another;
        // only readers still linked are called.
        bool linked = false;
        for (struct asyncio_reader *l = asyncio_reader_list; l; l = l->link)
            linked = linked || l == r;
        if (linked && r->receiver)
            r->receiver(r);
    }
    if (serving.any_child) {
        for (size_t i = 0; i < blocking_children_alloc && i < MAX_CHILD_MARKS; ++i)
            if (serving.children[i] && blocking_children[i])
                process_blocking_resp(blocking_children[i]);
    }
    std::memset(&serving, 0, sizeof(serving));
}

void io_input_reset(void)
{
    registration.drop();
    poll_next_sleep = false;
    std::memset(&pending, 0, sizeof(pending));
    std::memset(queues, 0, sizeof(queues));
    input_left = 0;
    std::memset(&serving, 0, sizeof(serving));
    marks_set = 0;
}
