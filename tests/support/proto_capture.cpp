// The redirected neighbours of the protocol engine. The linker's --wrap
// sends every call the daemon's objects make to these definitions; the
// symbol names are the wrapped functions' own (C++) names with the wrap
// prefix, see proto_capture.cmake.
#include "proto_capture.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>

#include "ntp_control_server.h"
#include "ntp_intres.h"
#include "ntp_io.h"
#include "ntp_loopfilter.h"
#include "ntp_monitor.h"
#include "ntp_sysclock.h"
#include "ntp_syslog.h"
#include "simclock.h"
#include "seam.h"

struct pkt;
struct peer;

namespace proto_capture {
namespace {

struct Record {
    std::vector<Sent> sent;
    std::vector<Event> events;
    std::vector<LogLine> logs;
    std::vector<Lookup> lookups;
    std::vector<std::string> calls;
    endpt *findinterface_answer = nullptr;
    bool lookup_fails = false;
    int64_t advance_ns = 0;
};

// Never destroyed: the daemon's modules may log at exit too.
Record &rec()
{
    static Record *r = new Record;
    return *r;
}

}  // namespace

std::vector<Sent> &sent() { return rec().sent; }
std::vector<Event> &events() { return rec().events; }
std::vector<LogLine> &logs() { return rec().logs; }
std::vector<Lookup> &lookups() { return rec().lookups; }
std::vector<std::string> &calls() { return rec().calls; }

void clear()
{
    rec().sent.clear();
    rec().events.clear();
    rec().logs.clear();
    rec().lookups.clear();
    rec().calls.clear();
}

void set_findinterface(endpt *ep) { rec().findinterface_answer = ep; }
void set_lookup_fails(bool fails) { rec().lookup_fails = fails; }
void set_advance_per_read(int64_t ns) { rec().advance_ns = ns; }

bool logged(const std::string &text)
{
    for (const auto &l : rec().logs)
        if (l.text.find(text) != std::string::npos)
            return true;
    return false;
}

}  // namespace proto_capture

namespace pc = proto_capture;

// sendpkt(sockaddr_u *, endpt *, int, pkt *, int)
extern "C" void TEMPUS_WRAP(sendpkt)(sockaddr_u *dest, endpt *ep, int ttl, pkt *p, int len)
{
    const auto *octets = reinterpret_cast<const uint8_t *>(p);
    pc::rec().sent.push_back({*dest, ep, ttl, std::vector<uint8_t>(octets, octets + len)});
}

// findinterface(sockaddr_u *)
extern "C" endpt *TEMPUS_WRAP(findinterface)(sockaddr_u *)
{
    return pc::rec().findinterface_answer;
}

// report_event(int, peer *, const char *)
extern "C" void TEMPUS_WRAP(report_event)(int code, peer *, const char *detail)
{
    pc::rec().events.push_back({code, detail ? detail : ""});
}

// msyslog(int, const char *, ...)
extern "C" void TEMPUS_WRAP(msyslog)(int level, const char *fmt, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    mvsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    pc::rec().logs.push_back({level, text});
}

// getaddrinfo_sometime(const char *, const char *, const addrinfo *, int, callback, void *)
extern "C" int TEMPUS_WRAP(getaddrinfo_sometime)(const char *name, const char *service,
                                                 const struct addrinfo *hints, int retry,
                                                 gai_sometime_callback callback, void *context)
{
    pc::rec().lookups.push_back({name ? name : "", service ? service : "",
                                 hints ? hints->ai_family : -1, hints ? hints->ai_socktype : -1,
                                 hints ? hints->ai_protocol : -1, retry, callback, context});
    if (pc::rec().lookup_fails) {
        errno = EFAULT;
        return -1;
    }
    return 0;
}

// The switches proto_config hands on.
extern "C" void TEMPUS_WRAP(io_setbclient)() { pc::rec().calls.push_back("io_setbclient"); }
extern "C" void TEMPUS_WRAP(io_unsetbclient)() { pc::rec().calls.push_back("io_unsetbclient"); }
extern "C" void TEMPUS_WRAP(io_multicast_add)(sockaddr_u *a)
{
    pc::rec().calls.push_back(std::string("io_multicast_add ") + socktoa(a));
}
extern "C" void TEMPUS_WRAP(io_multicast_del)(sockaddr_u *a)
{
    pc::rec().calls.push_back(std::string("io_multicast_del ") + socktoa(a));
}
extern "C" void TEMPUS_WRAP(select_loop)(int on)
{
    pc::rec().calls.push_back("select_loop " + std::to_string(on));
}
extern "C" void TEMPUS_WRAP(mon_start)(int mode)
{
    pc::rec().calls.push_back("mon_start " + std::to_string(mode));
}
extern "C" void TEMPUS_WRAP(mon_stop)(int mode)
{
    pc::rec().calls.push_back("mon_stop " + std::to_string(mode));
}

// sysclock_gettime(clockid_t, timespec *): the simulated clock's answer,
// after advancing it when the test asks for a clock that runs by itself.
extern "C" int TEMPUS_REAL(sysclock_gettime)(clockid_t, struct timespec *);
extern "C" int TEMPUS_WRAP(sysclock_gettime)(clockid_t clk, struct timespec *ts)
{
    if (pc::rec().advance_ns != 0 && (clk == CLOCK_REALTIME || clk == CLOCK_REALTIME_COARSE))
        simclock::advance_ns(pc::rec().advance_ns);
    return TEMPUS_REAL(sysclock_gettime)(clk, ts);
}

// Each substitute has the type of the function it stands in for.
TEMPUS_SEAM_OF(sendpkt);
TEMPUS_SEAM_OF(findinterface);
TEMPUS_SEAM_OF(report_event);
TEMPUS_SEAM_OF(msyslog);
TEMPUS_SEAM_OF(getaddrinfo_sometime);
TEMPUS_SEAM_OF(io_setbclient);
TEMPUS_SEAM_OF(io_unsetbclient);
TEMPUS_SEAM_OF(io_multicast_add);
TEMPUS_SEAM_OF(io_multicast_del);
TEMPUS_SEAM_OF(select_loop);
TEMPUS_SEAM_OF(mon_start);
TEMPUS_SEAM_OF(mon_stop);
TEMPUS_SEAM_OF(sysclock_gettime);
