// Iterator over the addresses configured on the host's interfaces: one
// entry per address, IPv6 addresses first, then IPv4.
//
// Calling order: create, first, then current and next until next returns
// non-zero, then destroy.
#ifndef ISC_INTERFACEITER_H
#define ISC_INTERFACEITER_H

#include "isc/netaddr.h"
#include "isc/result.h"
#include "ntp_types.h"

// Flag bits of an entry; no other bit is ever set.
#define INTERFACE_F_UP 0x00000001U
#define INTERFACE_F_POINTTOPOINT 0x00000002U
#define INTERFACE_F_LOOPBACK 0x00000004U
#define INTERFACE_F_BROADCAST 0x00000008U
#define INTERFACE_F_MULTICAST 0x00000010U

// The memory-context token handed to create; stored, never used.
typedef struct isc_mem isc_mem_t;

struct isc_interface {
    char name[32];    // interface name, zero-padded
    unsigned int af;  // AF_INET or AF_INET6
    isc_netaddr_t address;
    isc_netaddr_t netmask;
    isc_netaddr_t broadcast;   // all zero unless the interface broadcasts
    isc_netaddr_t dstaddress;  // all zero unless point-to-point
    isc_uint32_t flags;        // INTERFACE_F_*
    unsigned int ifindex;      // kernel interface index; 0 for IPv4 entries
};
typedef struct isc_interface isc_interface_t;

typedef struct isc_interfaceiter isc_interfaceiter_t;

// Builds an iterator over the current interface lists into *iterp (which
// must be null); ISC_R_SUCCESS, or ISC_R_UNEXPECTED after a report with
// nothing left allocated.
isc_result_t isc_interfaceiter_create(isc_mem_t *mctx, isc_interfaceiter_t **iterp);
// Positions on the first readable entry: ISC_R_SUCCESS or ISC_R_NOMORE.
isc_result_t isc_interfaceiter_first(isc_interfaceiter_t *iter);
// Advances to the next readable entry: ISC_R_SUCCESS or ISC_R_NOMORE.
isc_result_t isc_interfaceiter_next(isc_interfaceiter_t *iter);
// Copies the current entry into *ifdata; ISC_R_SUCCESS.
isc_result_t isc_interfaceiter_current(isc_interfaceiter_t *iter, isc_interface_t *ifdata);
// Releases the iterator and sets *iterp to null.
void isc_interfaceiter_destroy(isc_interfaceiter_t **iterp);
// One ioctl request, repeated while interrupted, at most 3 attempts;
// returns the last result.
int isc_ioctl(int fd, int request, char *arg);

#endif
