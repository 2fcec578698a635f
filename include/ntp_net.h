// Socket addresses of either family: the record, its accessors, and the
// shared operations (text forms, hashing, numeric parsing, network part).
#ifndef NTP_NET_H
#define NTP_NET_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "isc/net.h"
#include "ntp_types.h"

// One socket address: IPv4, or IPv6 with scope. Port and IPv4 address
// are in network byte order, the IPv6 scope identifier in host order.
union sockaddr_u {
    struct sockaddr sa;
    struct sockaddr_in sa4;
    struct sockaddr_in6 sa6;
};

// ---- accessors; every argument is a pointer to a sockaddr_u ----

// The address family (an lvalue).
#define AF(psau) ((psau)->sa.sa_family)
#define IS_IPV4(psau) (AF(psau) == AF_INET)
#define IS_IPV6(psau) (AF(psau) == AF_INET6)
// Both addresses of one family.
#define SAME_AF(psau1, psau2) (AF(psau1) == AF(psau2))

// The port as stored, network byte order (an lvalue; both families keep it
// at the same place).
#define NSRCPORT(psau) ((psau)->sa4.sin_port)
// The port in host byte order.
#define SRCPORT(psau) (ntohs(NSRCPORT(psau)))
// Stores a host-order port.
#define SET_PORT(psau, port) (NSRCPORT(psau) = htons(static_cast<u_short>(port)))

// The IPv4 address as a 32-bit value in network byte order (an lvalue).
#define NSRCADR(psau) ((psau)->sa4.sin_addr.s_addr)
// The IPv4 address in host byte order.
#define SRCADR(psau) (ntohl(NSRCADR(psau)))
// Stores an IPv4 address given in network byte order.
#define SET_ADDR4N(psau, addr4n) (NSRCADR(psau) = (addr4n))
// Stores an IPv4 address given in host byte order.
#define SET_ADDR4(psau, addr4) (NSRCADR(psau) = htonl(addr4))

// The IPv6 address (an lvalue struct in6_addr) and a pointer to it.
#define SOCK_ADDR6(psau) ((psau)->sa6.sin6_addr)
#define PSOCK_ADDR6(psau) (&SOCK_ADDR6(psau))
// The 16 IPv6 address bytes.
#define NSRCADR6(psau) (SOCK_ADDR6(psau).s6_addr)
// The IPv6 scope identifier, host order (an lvalue).
#define SCOPE(psau) ((psau)->sa6.sin6_scope_id)
#define SET_SCOPE(psau, s) (SCOPE(psau) = (s))

// The length of the valid part of the address, for socket calls.
#define SOCKLEN(psau)                                            \
    (IS_IPV4(psau) ? static_cast<socklen_t>(sizeof((psau)->sa4)) \
                   : static_cast<socklen_t>(sizeof((psau)->sa6)))

// Clears the whole address.
#define ZERO_SOCK(psau) std::memset((psau), 0, sizeof(*(psau)))

// Same family, same port and the same address (for IPv6 also the same
// scope identifier).
inline bool sock_eq(const sockaddr_u *a, const sockaddr_u *b) noexcept
{
    if (a->sa.sa_family != b->sa.sa_family || a->sa4.sin_port != b->sa4.sin_port)
        return false;
    if (a->sa.sa_family == AF_INET)
        return a->sa4.sin_addr.s_addr == b->sa4.sin_addr.s_addr;
    if (a->sa.sa_family == AF_INET6)
        return std::memcmp(&a->sa6.sin6_addr, &b->sa6.sin6_addr, sizeof(a->sa6.sin6_addr)) == 0 &&
               a->sa6.sin6_scope_id == b->sa6.sin6_scope_id;
    return false;
}
#define SOCK_EQ(psau1, psau2) sock_eq((psau1), (psau2))

// ---- operations (text results live in the string-buffer ring) ----

// Numeric text of the address without port, "%<scope>" appended to an IPv6
// address with a scope; "(null)" for none. Keeps errno.
char *socktoa(const sockaddr_u *sock);
// The address text and the port: "[addr]:port" for IPv6, "addr:port"
// otherwise. Keeps errno. The address must be present.
char *sockporttoa(const sockaddr_u *sock);
// Short names used throughout the daemon.
#define stoa(psau) socktoa(psau)
#define sptoa(psau) sockporttoa(psau)

// 16-bit hash of the family field and the address bytes (not the port,
// not the scope), for the in-memory tables.
u_short sock_hash(const sockaddr_u *addr);

// Reads a numeric address with an optional port (port 123 when absent)
// into *addr; false, *addr untouched, for any other text.
bool decodenetnum(const char *num, sockaddr_u *addr);

// The network part of the address in a ring of 8 records of netof's own
// (class A/B/C for IPv4, the first 64 bits for IPv6); ends the process on
// any other family.
sockaddr_u *netof(const sockaddr_u *hostaddr);

// The prefix length of a netmask held in an address, or -1 when the mask
// is not contiguous.
int sockaddr_masktoprefixlen(const sockaddr_u *psa);

// The verified host name of the address (a reverse name that looks up to
// the same address again), else the numeric text, or "addr (name)" when
// the name does not lead back.
const char *socktohost(const sockaddr_u *sock);

#endif
