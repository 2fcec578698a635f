// What the files of the network I/O module share among themselves; the
// rest of the daemon uses ntp_io.h.
#ifndef NTP_IO_INTERNAL_H
#define NTP_IO_INTERNAL_H

#include <cstdarg>

#include "ntp_io.h"
#include "ntp_net.h"
#include "ntp_stdlib.h"
#include "ntp_syslog.h"
#include "ntp_types.h"

struct recvbuf;
struct refclockio;

// Debug output goes to standard output only, like the daemon's other
// debug lines.
#define IO_DPRINTF(lvl, ...)      \
    do {                          \
        if (debug >= (lvl))       \
            mprintf(__VA_ARGS__); \
    } while (0)

#define DEF_NTP_PORT 123
#define IO_SCRATCH_SIZE 1000
#define IO_TOS_EF 0xb8

// ---- endpoints (ntp_io_endpt.cpp) ----

// Sets addr_refid, appends to ep_list and applies the multicast list rules.
void add_interface(endpt *ep);
// Takes an endpoint out of service; the caller frees it.
void remove_interface(endpt *ep);
// Makes a real endpoint from a prototype, or none.
endpt *create_interface(u_short port, endpt *protot);
// The wildcards; endpoint count.
int create_wildcards(u_short port);
// First creation of all endpoints; endpoint count.
int create_sockets(u_short port);
// One rescan; 1 when a new endpoint was created.
int update_interfaces(u_short port, interface_receiver_t receiver, void *data);
// "Listen normally" / "Listen and drop" line.
void log_listen_address(endpt *ep);
// Debug print of an endpoint with a leading text.
void print_interface(const endpt *ep, const char *pfx, const char *sfx);
// The local address list.
void add_addr_to_list(sockaddr_u *addr, endpt *ep);
void delete_addr_from_list(sockaddr_u *addr);
void delete_interface_from_list(endpt *ep);
endpt *find_addr_in_list(sockaddr_u *addr);
endpt *find_flagged_addr_in_list(sockaddr_u *addr, u_int32 flags);
// Forgets every endpoint, rule and address (tests only: a fresh module).
void io_endpt_reset(void);

// ---- endpoint choice (ntp_io_choice.cpp) ----
endpt *findlocalinterface(sockaddr_u *addr, u_int32 flags, int bcast);
endpt *findclosestinterface(sockaddr_u *addr, u_int32 flags);
void calc_addr_distance(sockaddr_u *dist, const sockaddr_u *a1, const sockaddr_u *a2);
int cmp_addr_distance(const sockaddr_u *d1, const sockaddr_u *d2);

// ---- sockets (ntp_io_socket.cpp) ----
SOCKET open_socket(sockaddr_u *addr, int bcast, int turn_off_reuse, endpt *interf);
void set_reuseaddr(int flag);
// Whether the daemon only writes its configuration and quits.
extern int io_no_sockets;

// ---- input (ntp_io_input.cpp) ----
int read_network_packet(SOCKET fd, endpt *itf, l_fp ts);
int read_refclock_packet(SOCKET fd, struct refclockio *rp, l_fp ts);
// Marks a reader ready (input handler).
void io_mark_reader(struct asyncio_reader *reader);
// How many input handler calls left no datagram waiting in a socket's
// queue for want of a buffer: the loop had caught up with its input.
u_long io_input_catch_ups(void);
// Forgets what the handler knew of a descriptor that leaves the set.
void io_forget_fd(int fd);
// Forgets every mark and message (tests only).
void io_input_reset(void);

// ---- descriptors and routing listener (ntp_io_routing_linux.cpp) ----
extern struct asyncio_reader *asyncio_reader_list;
void init_async_notifications(void);
void process_routing_msgs(struct asyncio_reader *reader);
void tempusd_addremove_io_fd(int fd, int is_pipe, int remove_it);
// Empties the select set (maximum 0).
void io_clear_activefds(void);
// Counts every change of the select set, so that what was built from it
// can tell that it is out of date.
extern u_long activefds_changes;

// ---- broadcast and multicast (ntp_io_mcast.cpp) ----
int socket_broadcast_enable(endpt *iface, SOCKET fd, sockaddr_u *baddr);
int socket_multicast_enable(endpt *iface, sockaddr_u *maddr);
int socket_multicast_disable(endpt *iface, sockaddr_u *maddr);

#endif
