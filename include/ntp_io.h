// Local endpoints (the addresses the daemon holds a UDP socket on), the
// interface rules that decide which addresses get one, the descriptor list
// and the asynchronous readers the input handler serves.
#ifndef NTP_IO_H
#define NTP_IO_H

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
    endpt *elink;            // next in ep_list
    endpt *mclink;           // next in the family's multicast sending list
    SOCKET fd;               // the endpoint's socket; -1 when none
    SOCKET bfd;              // broadcast receive socket; -1 when none
    u_int32 ifnum;           // serial number, never reused
    sockaddr_u sin;          // bound address and port
    sockaddr_u mask;         // netmask; all ones for wildcards and groups
    sockaddr_u bcast;        // broadcast address (or the group a wildcard stands in for)
    char name[32];           // interface name or "v4wildcard", "v6wildcard", "multicast", "*multiple*"
    u_short family;          // AF_INET or AF_INET6
    u_short phase;           // rescan phase in which it was last found
    u_int32 flags;           // ENDPT_*
    int last_ttl;            // multicast TTL last set on fd; 0 never set
    u_int32 addr_refid;      // this host's reference identifier through this endpoint
    int num_mcast;           // multicast groups joined on fd
    u_long starttime;        // current_time at creation
    volatile long received;  // datagrams received
    long sent;               // datagrams sent
    long notsent;            // sends that failed
    u_int ifindex;           // kernel interface index
    int ignore_packets;      // 1: everything received is read and thrown away
    struct peer *peers;      // first association using this endpoint
    u_int peercnt;           // associations using it
};

// ---- interface rules ----

typedef enum {
    ACTION_LISTEN = 0,
    ACTION_IGNORE = 1,
    ACTION_DROP = 2
} nic_rule_action;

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
    char *if_name;     // owned copy, MATCH_IFNAME only
    sockaddr_u addr;   // MATCH_IFADDR only
    int prefixlen;     // -1: the whole address must match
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
    SOCKET fd;                                    // -1 when none
    void *data;
    void (*receiver)(struct asyncio_reader *);   // called on the main loop when fd is ready
};

// Capacity of the select set.
#define ACTIVEFD_SETSIZE 65536

// The select set: a bitmap for ACTIVEFD_SETSIZE descriptors (the C
// library's fd_set stops at 1024).
struct io_fdset {
    unsigned long bits[ACTIVEFD_SETSIZE / (8 * sizeof(unsigned long))];
};
// Whether fd (0 <= fd < ACTIVEFD_SETSIZE) is a member.
inline bool io_fd_isset(const io_fdset *set, int fd) {
    constexpr int w = 8 * sizeof(unsigned long);
    return (set->bits[fd / w] >> (fd % w)) & 1UL;
}
// Makes fd a member.
inline void io_fd_set(io_fdset *set, int fd) {
    constexpr int w = 8 * sizeof(unsigned long);
    set->bits[fd / w] |= 1UL << (fd % w);
}
// Removes fd.
inline void io_fd_clr(io_fdset *set, int fd) {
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

#endif
