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

namespace rx_capture {
namespace {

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
    rec().random_next = 0;
}

}  // namespace rx_capture

using namespace rx_capture;

extern "C" {

void __wrap__Z7sendpktP10sockaddr_uP9interfaceiP3pkti(sockaddr_u *dest, endpt *ep, int,
                                                      struct pkt *p, int len)
{
    const auto *o = reinterpret_cast<const uint8_t *>(p);
    sent().push_back(Sent{*dest, ep, std::vector<uint8_t>(o, o + len)});
}

void __wrap__Z12report_eventiP4peerPKc(int code, struct peer *, const char *str)
{
    events().push_back(Event{code, str != nullptr ? str : ""});
}

void __wrap__Z12clock_filterP4peerddd(struct peer *, double offset, double delay, double disp)
{
    samples().push_back(Sample{offset, delay, disp});
}

void __wrap__Z16record_raw_statsP10sockaddr_uS0_P4l_fpS2_S2_S2_iiiiiiddj(
    sockaddr_u *, sockaddr_u *dst, l_fp *t1, l_fp *t2, l_fp *t3, l_fp *t4, int leap, int version,
    int mode, int stratum, int poll, int precision, double rootdelay, double rootdisp, u_int32)
{
    raws().push_back(Raw{*t1, *t2, *t3, *t4, leap, version, mode, stratum, poll, precision,
                         rootdelay, rootdisp, dst != nullptr});
}

void __wrap__Z15process_controlP7recvbufi(struct recvbuf *, int mask)
{
    handovers().push_back("control " + std::to_string(mask));
}

void __wrap__Z15process_privateP7recvbufi(struct recvbuf *, int mod_okay)
{
    handovers().push_back("private " + std::to_string(mod_okay));
}

long __real__Z10ntp_randomv(void);

long __wrap__Z10ntp_randomv(void)
{
    Record &r = rec();
    if (r.random.empty())
        return __real__Z10ntp_randomv();
    const long v = r.random[r.random_next % r.random.size()];
    r.random_next++;
    return v;
}

}  // extern "C"

// Each substitute has the type of the function it stands in for (the
// control servers' entries are still declared by their callers only).
TEMPUS_SEAM_OF(sendpkt, __wrap__Z7sendpktP10sockaddr_uP9interfaceiP3pkti);
TEMPUS_SEAM_OF(report_event, __wrap__Z12report_eventiP4peerPKc);
TEMPUS_SEAM_OF(clock_filter, __wrap__Z12clock_filterP4peerddd);
TEMPUS_SEAM_OF(record_raw_stats, __wrap__Z16record_raw_statsP10sockaddr_uS0_P4l_fpS2_S2_S2_iiiiiiddj);
TEMPUS_SEAM_OF(ntp_random, __wrap__Z10ntp_randomv);
