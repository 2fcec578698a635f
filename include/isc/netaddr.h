// Network addresses without a port: conversion from socket addresses,
// prefix comparison, netmask prefix lengths and the IPv6 zone.
#ifndef ISC_NETADDR_H
#define ISC_NETADDR_H

#include <netinet/in.h>

#include "isc/result.h"
#include "ntp_types.h"

typedef u_int32 isc_uint32_t;

union sockaddr_u;

struct isc_netaddr {
    unsigned int family;  // AF_INET or AF_INET6
    union {
        struct in_addr in;
        struct in6_addr in6;
    } type;             // network byte order
    isc_uint32_t zone;  // IPv6 scope, 0 for none; always 0 for IPv4
};
typedef struct isc_netaddr isc_netaddr_t;

// Fills *netaddr from an IPv4 or IPv6 socket address (the scope becomes the
// zone); any other family is a consistency failure.
void isc_netaddr_fromsockaddr(isc_netaddr_t *netaddr, const sockaddr_u *source);
// True when both have one family, compatible zones (b's zone 0 matches any)
// and agree in their first prefixlen bits (capped at the address width).
bool isc_netaddr_eqprefix(const isc_netaddr_t *a, const isc_netaddr_t *b, unsigned int prefixlen);
// The prefix length of a netmask into *lenp: ISC_R_SUCCESS,
// ISC_R_MASKNONCONTIG, or ISC_R_NOTIMPLEMENTED for another family.
isc_result_t isc_netaddr_masktoprefixlen(const isc_netaddr_t *s, unsigned int *lenp);
// Sets the zone of an IPv6 address.
void isc_netaddr_setzone(isc_netaddr_t *netaddr, isc_uint32_t zone);
// True for an IPv6 address in fe80::/10.
bool isc_netaddr_islinklocal(const isc_netaddr_t *na);

#endif
