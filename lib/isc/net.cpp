// Network capability probes, each computed once per process.
#include "isc/net.h"

#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "isc/error.h"
#include "isc/msgcat.h"
#include "isc/strerror.h"

int ipv4_works = 0;
int ipv6_works = 0;

namespace {

isc_result_t ipv4_result = ISC_R_NOTFOUND;
isc_result_t ipv6_result = ISC_R_NOTFOUND;
isc_result_t ipv6only_result = ISC_R_NOTFOUND;

pthread_once_t once_probe = PTHREAD_ONCE_INIT;
pthread_once_t once_ipv6only = PTHREAD_ONCE_INIT;

// A socket descriptor closed when the holder goes.
class probe_socket {
public:
    probe_socket(int family, int type) : fd_(socket(family, type, 0)) {}
    ~probe_socket()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    probe_socket(const probe_socket &) = delete;
    probe_socket &operator=(const probe_socket &) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

void report_socket_failure(int err)
{
    char strbuf[ISC_STRERRORSIZE];
    isc__strerror(err, strbuf, sizeof(strbuf));
    UNEXPECTED_ERROR(__FILE__, __LINE__, "socket() %s: %s",
                     isc_msgcat_get(isc_msgcat, ISC_MSGSET_GENERAL, ISC_MSG_FAILED, "failed"),
                     strbuf);
}

// Result of a failed socket() call: the family is simply not there, or
// something went wrong that deserves a report.
isc_result_t socket_failure_result(int err)
{
    if (err == EAFNOSUPPORT || err == EPROTONOSUPPORT || err == EINVAL)
        return ISC_R_NOTFOUND;
    report_socket_failure(err);
    return ISC_R_UNEXPECTED;
}

isc_result_t try_proto(int family)
{
    probe_socket s(family, SOCK_STREAM);
    if (s.fd() < 0)
        return socket_failure_result(errno);

    if (family == AF_INET6) {
        // Some systems hand out IPv6 sockets that cannot carry an IPv6
        // address; asking the socket for its own address shows it.
        struct sockaddr_in6 sin6 {};
        socklen_t len = sizeof(sin6);
        if (getsockname(s.fd(), reinterpret_cast<struct sockaddr *>(&sin6), &len) < 0 ||
            len != sizeof(sin6))
            return ISC_R_NOTFOUND;
    }
    return ISC_R_SUCCESS;
}

void initialize_action()
{
    ipv4_result = try_proto(AF_INET);
    ipv6_result = try_proto(AF_INET6);
}

void initialize() { RUNTIME_CHECK(pthread_once(&once_probe, initialize_action) == 0); }

// ISC_R_SUCCESS when IPV6_V6ONLY is accepted on a fresh socket of the type.
isc_result_t try_v6only(int type)
{
    probe_socket s(AF_INET6, type);
    if (s.fd() < 0) {
        report_socket_failure(errno);
        return ISC_R_UNEXPECTED;
    }
    int on = 1;
    if (setsockopt(s.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on)) < 0)
        return ISC_R_NOTFOUND;
    return ISC_R_SUCCESS;
}

void try_ipv6only()
{
    initialize();
    if (ipv6_result != ISC_R_SUCCESS) {
        ipv6only_result = ipv6_result;
        return;
    }
    ipv6only_result = try_v6only(SOCK_STREAM);
    if (ipv6only_result == ISC_R_SUCCESS)
        ipv6only_result = try_v6only(SOCK_DGRAM);
}

}  // namespace

isc_result_t isc_net_probeipv4(void)
{
    initialize();
    return ipv4_result;
}

isc_result_t isc_net_probeipv6(void)
{
    initialize();
    return ipv6_result;
}

isc_result_t isc_net_probe_ipv6only(void)
{
    RUNTIME_CHECK(pthread_once(&once_ipv6only, try_ipv6only) == 0);
    return ipv6only_result;
}
