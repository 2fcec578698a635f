// The redirected neighbours of the receive path (see rx_capture.h).
#include "rx_capture.h"

#include <cstring>

#include "ntp.h"
#include "ntp_control_server.h"
#include "ntp_filter.h"
#include "ntp_io.h"
#include "ntp_random.h"
#include "ntp_util.h"
#include "seam.h"
#include "ntp_request_server.h"

namespace rx_capture {
namespace {

// The wrapped functions append what they are given to one process-wide record, which tests read
// through the accessors and empty with clear. Calls stop here instead of reaching the real
// functions, except that ntp_random falls through to the real one while no values are scripted.
// Packet bytes and time stamps are copied during the call, while the endpoint stays a bare
// pointer. No lock guards the record, so calls from several threads would race.
struct Record {
    std::vector<Sent> sent;
    std::vector<Event> events;
    std::vector<Sample> samples;
    std::vector<Raw> raws;
    std::vector<std::string> handovers;
    std::vector<long> random;
    size_t random_next = 0;
};

Record &rec()
{
    static Record *r = new Record;  // never destroyed: modules may report at exit
    return *r;
}

}  // namespace

std::vector<Sent> &sent() { return rec().sent; }
std::vector<Event> &events() { return rec().events; }
std::vector<Sample> &samples() { return rec().samples; }
std::vector<Raw> &raws() { return rec().raws; }
std::vector<std::string> &handovers() { return rec().handovers; }

// Scripted random values survive this; only set_random with an empty list ends them.
void clear()
{
    rec().sent.clear();
    rec().events.clear();
    rec().samples.clear();
    rec().raws.clear();
    rec().handovers.clear();
}

void set_random(std::vector<long> values)
{
    rec().random = std::move(values);
    // Without the rewind a new list would start partway: after 5 draws, a list of 3 would begin at
    // index 5 % 3 = 2.
    rec().random_next = 0;
}

}  // namespace rx_capture

using namespace rx_capture;

extern "C" {

void TEMPUS_WRAP(sendpkt)(sockaddr_u *dest, endpt *ep, int, struct pkt *p, int len)
{
    const auto *o = reinterpret_cast<const uint8_t *>(p);
    // Copies len octets, so p must point to that many, including whatever follows the packet
    // header.
    sent().push_back(Sent{*dest, ep, std::vector<uint8_t>(o, o + len)});
}

void TEMPUS_WRAP(report_event)(int code, struct peer *, const char *str)
{
    // A std::string cannot be built from null, so a missing text is recorded as empty.
    events().push_back(Event{code, str != nullptr ? str : ""});
}

void TEMPUS_WRAP(clock_filter)(struct peer *, double offset, double delay, double disp)
{
    samples().push_back(Sample{offset, delay, disp});
}

void TEMPUS_WRAP(record_raw_stats)(sockaddr_u *, sockaddr_u *dst, l_fp *t1, l_fp *t2, l_fp *t3,
                                   l_fp *t4, int leap, int version, int mode, int stratum, int poll,
                                   int precision, double rootdelay, double rootdisp, u_int32)
{
    raws().push_back(Raw{*t1, *t2, *t3, *t4, leap, version, mode, stratum, poll, precision,
                         rootdelay, rootdisp, dst != nullptr});
}

void TEMPUS_WRAP(process_control)(struct recvbuf *, int mask)
{
    handovers().push_back("control " + std::to_string(mask));
}

void TEMPUS_WRAP(process_private)(struct recvbuf *, int mod_okay)
{
    handovers().push_back("private " + std::to_string(mod_okay));
}

long TEMPUS_REAL(ntp_random)(void);

long TEMPUS_WRAP(ntp_random)(void)
{
    Record &r = rec();
    // Tested first, because the modulo below would divide by zero on an empty list.
    if (r.random.empty())
        return TEMPUS_REAL(ntp_random)();
    // The list repeats: {7, 9} gives 7, 9, 7, 9.
    const long v = r.random[r.random_next % r.random.size()];
    r.random_next++;
    return v;
}

}  // extern "C"

// Each substitute has the type of the function it stands in for.
TEMPUS_SEAM_OF(sendpkt);
TEMPUS_SEAM_OF(report_event);
TEMPUS_SEAM_OF(clock_filter);
TEMPUS_SEAM_OF(record_raw_stats);
TEMPUS_SEAM_OF(ntp_random);
TEMPUS_SEAM_OF(process_control);
TEMPUS_SEAM_OF(process_private);
