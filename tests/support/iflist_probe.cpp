// Prints what the support library sees of this host's network: the
// interface iterator's entries, the capability probes, and verified host
// names. The end-to-end tests run it inside namespaces of their own.
//
//   iflist_probe interfaces        one line per entry, fields tab-separated
//   iflist_probe probes            "ipv4 <r> ipv6 <r> ipv6only <r>"
//   iflist_probe host <address>... socktohost of each numeric address
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "isc/interfaceiter.h"
#include "isc/net.h"
#include "ntp_net.h"

namespace {

std::string text(const isc_netaddr_t &a)
{
    if (a.family != AF_INET && a.family != AF_INET6)
        return "-";
    char buf[INET6_ADDRSTRLEN] = "";
    inet_ntop(static_cast<int>(a.family), &a.type, buf, sizeof(buf));
    std::string s = buf;
    if (a.zone != 0)
        s += "%" + std::to_string(a.zone);
    return s;
}

int list_interfaces()
{
    static char token;
    isc_interfaceiter_t *iter = nullptr;
    if (isc_interfaceiter_create(reinterpret_cast<isc_mem_t *>(&token), &iter) != ISC_R_SUCCESS) {
        std::fprintf(stderr, "cannot create the interface iterator\n");
        return 1;
    }
    for (isc_result_t r = isc_interfaceiter_first(iter); r == ISC_R_SUCCESS;
         r = isc_interfaceiter_next(iter)) {
        isc_interface_t e;
        isc_interfaceiter_current(iter, &e);
        std::printf("%s\t%s\t%s\t%s\t%s\t%s\t%u\t%u\n", e.name, e.af == AF_INET6 ? "inet6" : "inet",
                    text(e.address).c_str(), text(e.netmask).c_str(), text(e.broadcast).c_str(),
                    text(e.dstaddress).c_str(), e.flags, e.ifindex);
    }
    isc_interfaceiter_destroy(&iter);
    return 0;
}

int host_names(int argc, char **argv)
{
    for (int i = 0; i < argc; i++) {
        sockaddr_u addr;
        if (!decodenetnum(argv[i], &addr)) {
            std::printf("%s\tnot numeric\n", argv[i]);
            continue;
        }
        std::printf("%s\t%s\n", argv[i], socktohost(&addr));
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "interfaces") == 0)
        return list_interfaces();
    if (argc >= 2 && std::strcmp(argv[1], "probes") == 0) {
        std::printf("ipv4 %u ipv6 %u ipv6only %u\n", isc_net_probeipv4(), isc_net_probeipv6(),
                    isc_net_probe_ipv6only());
        return 0;
    }
    if (argc >= 3 && std::strcmp(argv[1], "host") == 0)
        return host_names(argc - 2, argv + 2);
    std::fprintf(stderr, "usage: %s interfaces | probes | host address...\n", argv[0]);
    return 2;
}
