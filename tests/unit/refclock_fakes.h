// What the reference clock framework hands to the daemon core, recorded:
// clock filter samples, events, poll updates and clock statistics lines;
// the association lookup finds the tests' own clock associations.
// Included by exactly one source of a test binary.
#ifndef TESTS_UNIT_REFCLOCK_FAKES_H
#define TESTS_UNIT_REFCLOCK_FAKES_H

#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ntp.h"
#include "ntp_refclock.h"
#include "ntp_control_server.h"
#include "ntp_filter.h"
#include "ntp_peer.h"
#include "ntp_proto.h"
#include "ntp_util.h"
#include "seam.h"

namespace rcfake {

struct Sample {
    double offset, delay, disp;
};
struct Event {
    int code;
    std::string text;
};

inline std::vector<Sample> samples;
inline std::vector<Event> events;
inline std::vector<std::string> clockstats;
inline int poll_updates = 0;
inline std::vector<struct peer *> peers;  // what findexistingpeer may find

inline void reset()
{
    samples.clear();
    events.clear();
    clockstats.clear();
    poll_updates = 0;
    peers.clear();
}

// A zeroed association for 127.127.t.u, known to the lookup.
struct Assoc {
    std::unique_ptr<peer> p{new peer()};
    explicit Assoc(unsigned t, unsigned u, u_int32 top = 0x7f7f0000u)
    {
        p->srcadr.sa4.sin_family = AF_INET;
        p->srcadr.sa4.sin_addr.s_addr = htonl(top | (t << 8) | u);
        p->hmode = MODE_CLIENT;
        p->minpoll = p->maxpoll = p->hpoll = 4;
        peers.push_back(p.get());
    }
    ~Assoc()
    {
        refclock_unpeer(p.get());
        std::erase(peers, p.get());
    }
    struct peer *operator->() const { return p.get(); }
    struct peer *get() const { return p.get(); }
};

}  // namespace rcfake

extern "C" {
void TEMPUS_WRAP(clock_filter)(struct peer *, double o, double d, double e)
{
    rcfake::samples.push_back({o, d, e});
}
void TEMPUS_WRAP(report_event)(int code, struct peer *, const char *text)
{
    rcfake::events.push_back({code, text ? text : ""});
}
void TEMPUS_WRAP(poll_update)(struct peer *, u_char) { ++rcfake::poll_updates; }
struct peer *TEMPUS_WRAP(findexistingpeer)(sockaddr_u *addr, const char *, struct peer *, int,
                                           u_char)
{
    for (struct peer *p : rcfake::peers) {
        if (p->srcadr.sa4.sin_addr.s_addr == addr->sa4.sin_addr.s_addr)
            return p;
    }
    return nullptr;
}
void TEMPUS_WRAP(record_clock_stats)(sockaddr_u *, const char *text)
{
    rcfake::clockstats.emplace_back(text);
}
}
TEMPUS_SEAM_OF(clock_filter);
TEMPUS_SEAM_OF(report_event);
TEMPUS_SEAM_OF(poll_update);
TEMPUS_SEAM_OF(findexistingpeer);
TEMPUS_SEAM_OF(record_clock_stats);

#endif
