// A host for asynchronous name resolution, for end-to-end tests against
// a hosts file and a DNS server of the test's own.
//
//   intres_probe <retry> <name>...
//
// Asks for every name at once (IPv4, datagram, UDP, service "ntp") with
// the given first retry interval, serves the worker's responses on its
// main thread and prints one line per completion:
//   callback <name> <result code> <seconds since start> <address>...
// Log lines (the retry notices among them) go to standard output. Ends
// with status 0 once every name is complete, 3 after 120 seconds.
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "ntp_intres.h"
#include "ntp_syslog.h"
#include "ntp_worker.h"

namespace {

int pending_names;
double started;

double now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

void completed(int rescode, int, void *, const char *name, const char *, const struct addrinfo *,
               const struct addrinfo *res)
{
    std::printf("callback %s %d %.1f", name, rescode, now() - started);
    for (const struct addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
        char text[INET_ADDRSTRLEN] = "?";
        const auto *sin = reinterpret_cast<const sockaddr_in *>(ai->ai_addr);
        inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
        std::printf(" %s", text);
    }
    std::printf("\n");
    std::fflush(stdout);
    pending_names--;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: intres_probe retry name...\n");
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    syslogit = 0;
    ntp_syslogmask = ~0u;
    const int retry = std::atoi(argv[1]);
    started = now();
    for (int i = 2; i < argc; i++) {
        struct addrinfo hints = {};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        hints.ai_protocol = IPPROTO_UDP;
        if (getaddrinfo_sometime(argv[i], "ntp", &hints, retry, completed, nullptr) != 0) {
            return 1;
        }
        pending_names++;
    }
    while (pending_names > 0) {
        if (now() - started > 120) {
            return 3;
        }
        std::vector<pollfd> fds;
        std::vector<blocking_child *> owners;
        for (size_t i = 0; i < blocking_children_alloc; i++) {
            blocking_child *c = blocking_children[i];
            if (c != nullptr && c->resp_read_pipe != -1) {
                fds.push_back({c->resp_read_pipe, POLLIN, 0});
                owners.push_back(c);
            }
        }
        if (poll(fds.data(), fds.size(), 200) <= 0) {
            continue;
        }
        for (size_t i = 0; i < fds.size(); i++) {
            if (fds[i].revents & (POLLIN | POLLHUP)) {
                process_blocking_resp(owners[i]);
            }
        }
    }
    return 0;
}
