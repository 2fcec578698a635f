// The network part of an address, in a small ring of results.
#include <cstdlib>
#include <cstring>

#include "ntp_net.h"
#include "ntp_syslog.h"

namespace {

constexpr int NUM_NETOF_BUFS = 8;
sockaddr_u netofbuf[NUM_NETOF_BUFS];
int next_netofbuf = 0;

}  // namespace

sockaddr_u *netof(const sockaddr_u *hostaddr)
{
    sockaddr_u *netaddr = &netofbuf[next_netofbuf];
    next_netofbuf = (next_netofbuf + 1) % NUM_NETOF_BUFS;
    std::memcpy(netaddr, hostaddr, sizeof(*netaddr));

    if (IS_IPV4(netaddr)) {
        u_int32 netnum = SRCADR(netaddr);
        if ((netnum & 0xE0000000U) == 0xC0000000U)  // class C
            netnum &= 0xFFFFFF00U;
        else if ((netnum & 0xC0000000U) == 0x80000000U)  // class B
            netnum &= 0xFFFF0000U;
        // class A, multicast and the reserved range stay whole
        SET_ADDR4(netaddr, netnum);
    } else if (IS_IPV6(netaddr)) {
        std::memset(&NSRCADR6(netaddr)[8], 0, 8);
    } else {
        msyslog(LOG_ERR, "netof unknown AF %d", AF(netaddr));
        std::exit(1);
    }
    return netaddr;
}
