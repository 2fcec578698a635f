// The select set, the descriptors the daemon owns, the asynchronous
// readers, and the listener that turns the kernel's link, address and
// route notices into an interface rescan. On Linux the notices come from a
// netlink route socket.
#include <asm/types.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "iosignal.h"
#include "ntp_io.h"
#include "ntp_io_internal.h"
#include "ntp_malloc.h"
#include "ntp_timer.h"

io_fdset activefds;
int maxactivefd;
u_long activefds_changes;
struct asyncio_reader *asyncio_reader_list;

namespace {

vsock_t *fd_list;

// Seconds from a routing notice to the rescan it asks for.
constexpr u_long UPDATE_GRACE = 2;
constexpr size_t ROUTING_READ_SIZE = 5120;
// Reads per call at most, so that a socket that never empties cannot hold
// the main loop.
constexpr int ROUTING_MAX_READS = 64;

[[noreturn]] void fd_out_of_range(int fd)
{
    msyslog(LOG_ERR, "Too many sockets in use, FD_SETSIZE %d exceeded by fd %d", ACTIVEFD_SETSIZE,
            fd);
    exit(1);
}

void schedule_rescan(int op)
{
    IO_DPRINTF(3, "routing message op = %d: scheduling interface update\n", op);
    timer_interfacetimeout(current_time + UPDATE_GRACE);
}

void disable_listener(struct asyncio_reader *reader)
{
    remove_asyncio_reader(reader);
    delete_asyncio_reader(reader);
}

}  // namespace

void io_clear_activefds(void)
{
    std::memset(&activefds, 0, sizeof(activefds));
    maxactivefd = 0;
    activefds_changes++;
}

void maintain_activefds(int fd, int closing)
{
    if (fd < 0 || fd >= ACTIVEFD_SETSIZE)
        fd_out_of_range(fd);
    activefds_changes++;
    if (!closing) {
        io_fd_set(&activefds, fd);
        if (fd > maxactivefd)
            maxactivefd = fd;
        return;
    }
    io_fd_clr(&activefds, fd);
    io_forget_fd(fd);
    if (maxactivefd && fd == maxactivefd) {
        int i = maxactivefd - 1;
        while (i >= 0 && !io_fd_isset(&activefds, i))
            --i;
        maxactivefd = i < 0 ? 0 : i;
    }
}

void add_fd_to_list(SOCKET fd, enum desc_type type)
{
    auto *lsock = static_cast<vsock_t *>(emalloc_zero(sizeof(vsock_t)));
    lsock->fd = fd;
    lsock->type = type;
    lsock->link = fd_list;
    fd_list = lsock;
    maintain_activefds(fd, 0);
}

void close_and_delete_fd_from_list(SOCKET fd)
{
    vsock_t **pp = &fd_list;
    while (*pp && (*pp)->fd != fd)
        pp = &(*pp)->link;
    vsock_t *lsock = *pp;
    if (!lsock)
        return;
    *pp = lsock->link;
    if (lsock->type != FD_TYPE_SOCKET && lsock->type != FD_TYPE_FILE) {
        msyslog(LOG_ERR, "internal error - illegal descriptor type %d - EXITING",
                static_cast<int>(lsock->type));
        exit(1);
    }
    close(lsock->fd);
    free(lsock);
    maintain_activefds(fd, 1);
}

void tempusd_addremove_io_fd(int fd, int is_pipe, int remove_it)
{
    (void)is_pipe;
    init_socket_sig(fd);
    maintain_activefds(fd, remove_it);
}

struct asyncio_reader *new_asyncio_reader(void)
{
    auto *reader =
        static_cast<struct asyncio_reader *>(emalloc_zero(sizeof(struct asyncio_reader)));
    reader->fd = INVALID_SOCKET;
    return reader;
}

void delete_asyncio_reader(struct asyncio_reader *reader) { free(reader); }

void add_asyncio_reader(struct asyncio_reader *reader, enum desc_type type)
{
    reader->link = asyncio_reader_list;
    asyncio_reader_list = reader;
    add_fd_to_list(reader->fd, type);
}

void remove_asyncio_reader(struct asyncio_reader *reader)
{
    struct asyncio_reader **pp = &asyncio_reader_list;
    while (*pp && *pp != reader)
        pp = &(*pp)->link;
    if (*pp)
        *pp = reader->link;
    reader->link = nullptr;
    if (reader->fd != INVALID_SOCKET) {
        close_and_delete_fd_from_list(reader->fd);
        reader->fd = INVALID_SOCKET;
    }
}

const char *fdbits(int count, const io_fdset *set)
{
    static char buffer[256 + 1];
    int top = count > 255 ? 255 : count;
    char *p = buffer;
    for (int i = top; i >= 0; --i)
        *p++ = io_fd_isset(set, i) ? '#' : '-';
    *p = '\0';
    return buffer;
}

void init_async_notifications(void)
{
    int fd = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    if (fd < 0) {
        msyslog(LOG_ERR, "unable to open routing socket (%m) - using polled interface update");
        return;
    }
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE |
                   RTMGRP_IPV6_ROUTE;
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) < 0) {
        msyslog(LOG_ERR, "unable to open routing socket (%m) - using polled interface update");
        close(fd);
        return;
    }
    fd = move_fd(fd);
    make_socket_nonblocking(fd);
    init_socket_sig(fd);
    struct asyncio_reader *reader = new_asyncio_reader();
    reader->fd = fd;
    reader->receiver = process_routing_msgs;
    add_asyncio_reader(reader, FD_TYPE_SOCKET);
    msyslog(LOG_INFO, "Listening on routing socket on fd #%d for interface updates", fd);
}

namespace {

// Walks the notices of one read; every address, link or route change asks
// for a rescan.
void walk_notices(const char *buffer, unsigned int len)
{
    for (auto *nh = reinterpret_cast<const nlmsghdr *>(buffer); NLMSG_OK(nh, len);
         nh = NLMSG_NEXT(nh, len)) {
        if (nh->nlmsg_len == 0)
            break;
        switch (nh->nlmsg_type) {
        case RTM_NEWLINK:
        case RTM_DELLINK:
        case RTM_NEWADDR:
        case RTM_DELADDR:
        case RTM_NEWROUTE:
        case RTM_DELROUTE: schedule_rescan(nh->nlmsg_type); break;
        case NLMSG_DONE: return;
        default: IO_DPRINTF(4, "routing message op = %d: ignored\n", nh->nlmsg_type); break;
        }
    }
}

}  // namespace

// The netlink notices of this platform stand for the routing messages.
// A netlink read returns one kernel message batch only, and the input
// signal tells of new arrivals, not of what is left: the socket is read
// until it is empty, so that the rescan follows the last notice of a
// burst and none waits for an unrelated signal.
void process_routing_msgs(struct asyncio_reader *reader)
{
    alignas(nlmsghdr) static char buffer[ROUTING_READ_SIZE];
    for (int reads = 0; reads < ROUTING_MAX_READS; ++reads) {
        ssize_t cnt = read(reader->fd, buffer, sizeof(buffer));
        if (cnt < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            // The kernel dropped notices we could not take in time; what
            // they said is unknown, so look at every interface again.
            if (errno == ENOBUFS) {
                schedule_rescan(0);
                continue;
            }
            msyslog(LOG_ERR, "i/o error on routing socket %m - disabling");
            disable_listener(reader);
            return;
        }
        if (cnt == 0)
            return;
        walk_notices(buffer, static_cast<unsigned int>(cnt));
    }
}
