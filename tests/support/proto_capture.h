// What the protocol engine's redirected neighbours saw, for its unit
// tests: sent packets, events, log lines, name lookups, broadcast and
// multicast client switches, discipline and monitoring switches. The
// clock reads of the simulated clock can be made to advance on every read.
#ifndef PROTO_CAPTURE_H
#define PROTO_CAPTURE_H

#include <cstdint>
#include <string>
#include <vector>

#include "ntp_intres.h"
#include "ntp_net.h"

struct interface;
typedef struct interface endpt;

namespace proto_capture {

struct Sent {
    sockaddr_u dest;
    endpt *ep;
    int ttl;
    std::vector<uint8_t> bytes;
};

struct Event {
    int code;
    std::string detail;
};

struct LogLine {
    int level;
    std::string text;
};

struct Lookup {
    std::string name;
    std::string service;
    int family;
    int socktype;
    int protocol;
    int retry;
    gai_sometime_callback callback;
    void *context;
};

// sendpkt calls, oldest first.
std::vector<Sent> &sent();
// report_event calls.
std::vector<Event> &events();
// msyslog lines, "%m" expanded.
std::vector<LogLine> &logs();
// getaddrinfo_sometime calls.
std::vector<Lookup> &lookups();
// The other switches, each as "name value" (e.g. "io_setbclient", "mon_start 1").
std::vector<std::string> &calls();
// Forgets everything recorded.
void clear();

// What findinterface answers from now on (none by default).
void set_findinterface(endpt *ep);
// Whether getaddrinfo_sometime reports success (default) or failure.
void set_lookup_fails(bool fails);
// Every realtime read of the clock first advances the simulated clock by
// this many nanoseconds (0: reads do not advance it).
void set_advance_per_read(int64_t ns);

// Whether some log line contains text.
bool logged(const std::string &text);

}  // namespace proto_capture

#endif
