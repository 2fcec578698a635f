// The edge between the interface iterator and the platform's interface
// enumeration (private to the portability layer).
#ifndef ISC_INTERFACEITER_PLATFORM_H
#define ISC_INTERFACEITER_PLATFORM_H

#include <sys/socket.h>

#include <string>
#include <vector>

#include "isc/result.h"

namespace isc_ifiter {

// One configured address as the platform lists it. Socket addresses are
// held whole; a family of AF_UNSPEC means the platform gave none.
struct raw_entry {
    std::string name;
    struct sockaddr_storage addr;
    struct sockaddr_storage netmask;
    struct sockaddr_storage broadcast;  // when the interface broadcasts
    struct sockaddr_storage dstaddr;    // when point-to-point
    unsigned int kflags;                // the kernel's IFF_* bits
};

// Reads the kernel's address lists: IPv6 addresses into v6 (only when
// want_ipv6), IPv4 addresses into v4, each in the kernel's order.
// ISC_R_SUCCESS, or ISC_R_UNEXPECTED after reporting the failure.
isc_result_t read_lists(bool want_ipv6, std::vector<raw_entry> &v6, std::vector<raw_entry> &v4);

}  // namespace isc_ifiter

#endif
