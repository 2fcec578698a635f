// Local endpoints (the addresses the daemon holds a UDP socket on), the
// interface rules that decide which addresses get one, the descriptor list
// and the asynchronous readers the input handler serves; the endpoint
// list, the I/O counters, packet input and output.
#ifndef NTP_IO_H
#define NTP_IO_H

#include "ntp_fp.h"
#include "ntp_net.h"
#include "ntp_types.h"

struct peer;
struct interface;
typedef struct interface endpt;

typedef int SOCKET;
#define INVALID_SOCKET (-1)

// ---- endpoint flags ----
#define ENDPT_UP 0x001U              // interface up
#define ENDPT_POINT_TO_POINT 0x002U  // point-to-point interface
#define ENDPT_LOOPBACK 0x004U        // loopback address
#define ENDPT_BROADCAST 0x008U       // has a broadcast address
#define ENDPT_MULTICAST 0x010U       // multicast-capable interface
#define ENDPT_BCAST_RECV 0x020U      // bfd is open (broadcast client)
#define ENDPT_MCAST_JOINED 0x040U    // fd has joined at least one group
#define ENDPT_WILDCARD 0x080U        // wildcard endpoint
#define ENDPT_MCAST_GROUP 0x100U     // bound to a multicast group address
#define ENDPT_PRIVACY 0x200U         // IPv6 temporary (privacy) address
#define ENDPT_BCAST_SEND 0x400U      // sending to broadcast addresses enabled on fd

// One local address with its socket. Other modules read it; only the
// network I/O module creates, changes and frees it.
struct interface {
    endpt *elink;        // next in ep_list
    endpt *mclink;       // next in the family's multicast sending list
    SOCKET fd;           // the endpoint's socket; -1 when none
    SOCKET bfd;          // broadcast receive socket; -1 when none
    u_int32 ifnum;       // serial number, never reused
    sockaddr_u sin;      // bound address and port
    sockaddr_u mask;     // netmask; all ones for wildcards and groups
    sockaddr_u bcast;    // broadcast address (or the group a wildcard stands in for)
    char name[32];       // interface name or "v4wildcard", "v6wildcard", "multicast", "*multiple*"
    u_short family;      // AF_INET or AF_INET6
    u_short phase;       // rescan phase in which it was last found
    u_int32 flags;       // ENDPT_*
    int last_ttl;        // multicast TTL last set on fd; 0 never set
    u_int32 addr_refid;  // this host's reference identifier through this endpoint
    int num_mcast;       // multicast groups joined on fd
    u_long starttime;    // current_time at creation
    volatile long received;  // datagrams received
    long sent;               // datagrams sent
    long notsent;            // sends that failed
    u_int ifindex;           // kernel interface index
    int ignore_packets;      // 1: everything received is read and thrown away
    struct peer *peers;      // first association using this endpoint
    u_int peercnt;           // associations using it
};

// ---- interface rules ----

typedef enum { ACTION_LISTEN = 0, ACTION_IGNORE = 1, ACTION_DROP = 2 } nic_rule_action;

typedef enum {
    MATCH_ALL = 0,
    MATCH_IPV4 = 1,
    MATCH_IPV6 = 2,
    MATCH_WILDCARD = 3,
    MATCH_IFNAME = 4,
    MATCH_IFADDR = 5
} nic_rule_match;

typedef struct nic_rule_tag nic_rule;
struct nic_rule_tag {
    nic_rule *next;
    nic_rule_action action;
    nic_rule_match match_type;
    char *if_name;    // owned copy, MATCH_IFNAME only
    sockaddr_u addr;  // MATCH_IFADDR only
    int prefixlen;    // -1: the whole address must match
};

// ---- rescan reports ----

#define IFS_EXISTS 1   // interface_info action: found again
#define IFS_CREATED 2  // created
#define IFS_DELETED 3  // deleted

typedef struct interface_info {
    endpt *ep;
    u_char action;  // IFS_*
} interface_info_t;

// Called once per endpoint a rescan or an enumeration touches.
typedef void (*interface_receiver_t)(void *data, interface_info_t *info);

// ---- descriptor list and asynchronous readers ----

enum desc_type { FD_TYPE_SOCKET = 0, FD_TYPE_FILE = 1 };

typedef struct vsock vsock_t;
struct vsock {
    vsock_t *link;
    SOCKET fd;
    enum desc_type type;
};

struct asyncio_reader {
    struct asyncio_reader *link;
    SOCKET fd;  // -1 when none
    void *data;
    void (*receiver)(struct asyncio_reader *);  // called on the main loop when fd is ready
};

// Capacity of the select set.
#define ACTIVEFD_SETSIZE 65536

// The select set: a bitmap for ACTIVEFD_SETSIZE descriptors (the C
// library's fd_set stops at 1024).
struct io_fdset {
    unsigned long bits[ACTIVEFD_SETSIZE / (8 * sizeof(unsigned long))];
};
// Whether fd (0 <= fd < ACTIVEFD_SETSIZE) is a member.
inline bool io_fd_isset(const io_fdset *set, int fd)
{
    constexpr int w = 8 * sizeof(unsigned long);
    return (set->bits[fd / w] >> (fd % w)) & 1UL;
}
// Makes fd a member.
inline void io_fd_set(io_fdset *set, int fd)
{
    constexpr int w = 8 * sizeof(unsigned long);
    set->bits[fd / w] |= 1UL << (fd % w);
}
// Removes fd.
inline void io_fd_clr(io_fdset *set, int fd)
{
    constexpr int w = 8 * sizeof(unsigned long);
    set->bits[fd / w] &= ~(1UL << (fd % w));
}

extern nic_rule *nic_rule_list;  // interface rules, newest first

// Builds a rule and puts it in front of nic_rule_list; wrong arguments are a
// consistency failure.
void add_nic_rule(nic_rule_match match_type, const char *if_name, int prefixlen,
                  nic_rule_action action);
// The rule decision for an address (if_name null for the wildcards).
nic_rule_action interface_action(const char *if_name, sockaddr_u *addr, u_int32 flags);
// "listen", "ignore" or "drop".
const char *action_text(nic_rule_action action);

// One rescan on port 123 with the input signal blocked; wakes the resolver
// when new endpoints appeared.
void interface_update(interface_receiver_t receiver, void *data);
// Calls the receiver once per endpoint with IFS_EXISTS.
void interface_enumerate(interface_receiver_t receiver, void *data);

// Adds (closing 0) or removes a descriptor from the select set.
void maintain_activefds(int fd, int closing);
// Records a descriptor the daemon owns and adds it to the select set.
void add_fd_to_list(SOCKET fd, enum desc_type type);
// Closes a recorded descriptor and drops it from the list and the select set.
void close_and_delete_fd_from_list(SOCKET fd);
// A zeroed reader with fd -1.
struct asyncio_reader *new_asyncio_reader(void);
// Frees a reader.
void delete_asyncio_reader(struct asyncio_reader *reader);
// Links a reader and records its descriptor.
void add_asyncio_reader(struct asyncio_reader *reader, enum desc_type type);
// Unlinks a reader and closes its descriptor.
void remove_asyncio_reader(struct asyncio_reader *reader);
// Sizes the receive queue of every endpoint socket: for about a
// millisecond of work at the measured service rate (recv_service_rate)
// while the loop is overloaded (and for a second after), the system's
// default otherwise; new sockets get the size of the moment. Main loop,
// after a stretch of work; idle when it has nothing left and sleeps.
void io_size_receive_queues(int idle);
// The select set as '#'/'-' marks from min(count, 255) down to 0 (static buffer).
const char *fdbits(int count, const io_fdset *set);

// ---- the endpoint list, sockets, input and output ----

struct pkt;
struct recvbuf;
struct refclockio;

// Endpoints.
extern endpt *ep_list;                // every endpoint, in creation order
extern endpt *mc4_list;               // IPv4 endpoints multicast is sent from
extern endpt *mc6_list;               // IPv6 endpoints multicast is sent from
extern endpt *any_interface;          // the IPv4 wildcard, or none
extern endpt *any6_interface;         // the IPv6 wildcard, or none
extern endpt *loopback_interface;     // the first IPv4 loopback endpoint, or none
extern int ninterfaces;               // endpoints in ep_list
extern u_int sys_ifnum;               // next endpoint serial number
extern u_short sys_interphase;        // current rescan phase
extern int listen_to_virtual_ips;     // names with ':' are used by default
extern int broadcast_client_enabled;  // the broadcast client is on
// I/O counters, zeroed by io_clr_stats.
extern u_long packets_dropped;   // thrown away for want of a receive buffer
extern u_long packets_ignored;   // read on dropping endpoints
extern u_long packets_received;  // queued for a consumer
extern u_long packets_sent;      // successful sends
extern u_long packets_notsent;   // failed sends
extern u_long handler_calls;     // calls of the input handler
extern u_long handler_pkts;      // of them finding something ready
extern u_long io_timereset;      // current_time of the last io_clr_stats
// Select set.
extern struct io_fdset activefds;  // every descriptor the input handler reads
extern int maxactivefd;            // its highest member, 0 when empty
extern struct refclockio *refio;   // active clock devices, newest first

// Receive buffers, the interface interval, the worker hook and the input handler.
void init_io(void);
// Opens every endpoint once (not with --saveconfigquit), then the routing listener.
void io_open_sockets(void);
// The main loop's idle call: waits for a signal.
void io_handler(void);
// Zeroes the I/O counters and stamps io_timereset.
void io_clr_stats(void);
// From now until the matching release, endpoints a rescan deletes stay
// allocated; the release frees them (holds nest).
void io_hold_deleted_endpoints(void);
void io_release_deleted_endpoints(void);
// Called with every endpoint being removed, after its sockets are closed
// and before it is freed, or none: the control server sets it at start-up
// so that the endpoint's traps go with it.
extern void (*io_endpoint_gone_hook)(endpt *ep);
// Registers a clock device for signal-driven input; 1 registered, 0 failed.
int io_addclock(struct refclockio *rio);
// Unregisters and closes a clock device, dropping its queued readings.
void io_closeclock(struct refclockio *rio);
// Sends len bytes to dest from ep (every multicast endpoint for a group).
void sendpkt(sockaddr_u *dest, endpt *ep, int ttl, struct pkt *pkt, int len);
// Reads every ready descriptor; called only by the input signal handler.
void input_handler(l_fp *cts);
// The main loop's sleep once the input and timer signals are held: waits
// on every descriptor with mask in force, then reads what is ready, as
// input_handler does, stamped as the wait ends.
void input_sleep(const sigset_t *mask);
// Whether the input handler left marks or messages for the main loop.
int io_marks_pending(void);
// Whether the last input handler call left datagrams waiting in a socket's
// queue for want of a free buffer: the main loop reads again once it has
// given buffers back, before it sleeps.
int io_input_left(void);
// Takes over and clears the input handler's marks and messages; call with
// the input signal blocked.
void io_take_marks(void);
// Writes the messages taken over, runs the ready asynchronous readers and
// hands marked worker children to the worker library; signals unblocked.
void io_serve_marks(void);
// A new endpoint: copy of protot (or fresh), with the next serial number.
endpt *new_interface(const endpt *protot);
// Zeroes an endpoint, no sockets, the current phase.
void init_interface(endpt *ep);
// Frees an endpoint.
void delete_interface(endpt *ep);
// The endpoint that owns addr unless it carries a bit of flags, or none.
endpt *getinterface(sockaddr_u *addr, u_int32 flags);
// The endpoint for unicast traffic to addr (the family's wildcard at worst).
endpt *findinterface(sockaddr_u *addr);
// The endpoint for broadcast or multicast traffic with addr.
endpt *findbcastinter(sockaddr_u *addr);
// The endpoint an association sends from, or none (never a wildcard).
endpt *select_peerinterface(struct peer *peer, sockaddr_u *srcadr, endpt *dstadr);
// The text of the endpoint's address, "<null>" for none.
const char *localaddrtoa(endpt *ep);
// 1 for 0.0.0.0 and ::.
int is_wildcard_addr(const sockaddr_u *addr);
// Whether host is a numeric address of family af (0: either); fills *addr.
int is_ip_address(const char *host, u_short af, sockaddr_u *addr);
// Whether the first prefixlen bits of both addresses agree.
int addr_eqprefix(const sockaddr_u *a, const sockaddr_u *b, int prefixlen);
// Whether a and b lie in one subnet under the same mask.
int addr_samesubnet(const sockaddr_u *a, const sockaddr_u *a_mask, const sockaddr_u *b,
                    const sockaddr_u *b_mask);
// 1 for IPv4 224.0.0.0/4 and IPv6 ff00::/8.
int addr_ismulticast(sockaddr_u *addr);
// Allows broadcast sends on the endpoint's socket.
void enable_broadcast(endpt *iface, sockaddr_u *baddr);
// Switches off the loopback of our own multicast on the endpoint's socket.
void enable_multicast_if(endpt *iface, sockaddr_u *maddr);
// Broadcast client on: a broadcast socket on every broadcast endpoint.
void io_setbclient(void);
// Broadcast client off: closes every broadcast socket.
void io_unsetbclient(void);
// Multicast client: joins the group addr.
void io_multicast_add(sockaddr_u *addr);
// Multicast client: leaves the group addr and forgets it.
void io_multicast_del(sockaddr_u *addr);

#endif
