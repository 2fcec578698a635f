// The simulated network: fake servers answering from true time, the
// daemon's sends captured, its answers delivered as receive buffers.
#include "simnet.h"

#include <arpa/inet.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <queue>

#include "ntp.h"
#include "ntp_control_server.h"
#include "ntp_io.h"
#include "ntp_keys.h"
#include "ntp_loopfilter.h"
#include "ntp_loopfilter_codes.h"
#include "ntp_monitor.h"
#include "ntp_peer.h"
#include "ntp_proto.h"
#include "ntp_restrict.h"
#include "ntp_syslog.h"
#include "ntp_systime.h"
#include "ntp_timer.h"
#include "recvbuff.h"
#include "test_addr.h"
#include "seam.h"

namespace {

constexpr int64_t kNs = 1000000000LL;
constexpr int64_t kUnixToNtp = 2208988800LL;  // seconds from 1900 to 1970

// One answer on its way back to the client, queued by answer() when the request is sent and handed
// over by tick() once true time reaches arrival_ns.
struct Answer {
    int64_t arrival_ns;  // true time the answer reaches the client
    unsigned long seq;   // keeps equal arrivals in sending order
    int server;
    pkt packet;
    // With std::greater this turns the priority queue into a min-heap, so top() is the earliest
    // arrival; equal arrivals fall back to seq, which keeps runs repeatable.
    bool operator>(const Answer &o) const
    {
        return arrival_ns != o.arrival_ns ? arrival_ns > o.arrival_ns : seq > o.seq;
    }
};

struct FakeServer {
    simnet::Server spec;
    sockaddr_u addr{};
    struct peer *assoc = nullptr;
    bool answering = true;
};

struct Net {
    endpt ep{};
    std::vector<FakeServer> servers;
    std::priority_queue<Answer, std::vector<Answer>, std::greater<Answer>> inflight;
    std::vector<simnet::Event> events;
    unsigned long seq = 0;
    unsigned long sent = 0;
    uint64_t rng = 1;
    // True time of the next timer tick; tick() moves it on by exactly one second, so delivering
    // answers in between never shifts the tick grid.
    int64_t next_tick_ns = 0;
};

// Null until start() points it at its static Net; the rest of the code dereferences it unchecked,
// so start() has to come first.
Net *net = nullptr;

double uniform01()
{
    // A linear congruential step modulo 2^64. The top 53 bits, divided by 2^53, fill a double's
    // mantissa exactly and never reach 1.
    net->rng = net->rng * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(net->rng >> 11) / 9007199254740992.0;  // [0, 1)
}

double one_way(const simnet::Server &s)
{
    double d = s.delay;
    // Inverse transform sampling of an exponential with mean jitter: a draw of 0.5 with 50 us
    // jitter adds about 34.7 us. Since the draw stays below 1, the logarithm's argument is never
    // zero.
    if (s.jitter > 0)
        d += -s.jitter * std::log(1.0 - uniform01());
    return d;
}

// An NTP time stamp of a time in nanoseconds since 1970.
l_fp ntp_stamp(int64_t ns)
{
    int64_t secs = ns / kNs;
    int64_t frac = ns % kNs;
    // Division truncates toward zero, so a time before 1970 leaves a negative remainder: -1 ns
    // gives 0 s and -1 ns, corrected here to -1 s and 999999999 ns.
    if (frac < 0) {
        frac += kNs;
        secs--;
    }
    l_fp v{};
    v.l_ui = static_cast<u_int32>(secs + kUnixToNtp);
    // Scales nanoseconds to units of 2^-32 s: 500000000 becomes 0x80000000. As frac is below kNs,
    // the result always fits 32 bits.
    v.l_uf = static_cast<u_int32>((static_cast<unsigned __int128>(frac) << 32) / kNs);
    return v;
}

// Matches on the IPv4 address alone, ignoring the port; the first match wins, and -1 means no fake
// server lives there.
int server_at(const sockaddr_u *dest)
{
    for (size_t i = 0; i < net->servers.size(); i++)
        if (net->servers[i].addr.sa4.sin_addr.s_addr == dest->sa4.sin_addr.s_addr)
            return static_cast<int>(i);
    return -1;
}

// A server's answer to a client request sent now.
void answer(int i, const pkt &req)
{
    FakeServer &s = net->servers[i];
    if (!s.answering)
        return;
    const int64_t sent_ns = simclock::true_ns();
    // Asymmetry lengthens only the way out. With 100 us delay, no jitter and no asymmetry, the
    // request arrives at +100 us, the reply leaves at +120 us and reaches the client at +220 us.
    const auto out = static_cast<int64_t>((one_way(s.spec) + s.spec.asymmetry) * 1e9);
    const auto back = static_cast<int64_t>(one_way(s.spec) * 1e9);
    const int64_t rec_true = sent_ns + out;
    const int64_t xmt_true = rec_true + 20000;  // 20 us to answer
    const auto err = static_cast<int64_t>(s.spec.time_error * 1e9);

    Answer a{};
    a.arrival_ns = xmt_true + back;
    a.seq = net->seq++;
    a.server = i;
    pkt &r = a.packet;
    r.li_vn_mode = PKT_LI_VN_MODE(LEAP_NOWARNING, PKT_VERSION(req.li_vn_mode), MODE_SERVER);
    r.stratum = 1;
    r.ppoll = req.ppoll;
    r.precision = -20;
    r.rootdelay = pkt_sfp_from_double(0.0);
    r.rootdisp = pkt_ufp_from_double(0.0002);
    std::memcpy(&r.refid, "GPS\0", 4);
    // The server's error shifts all three of its stamps alike, while the arrival time stays in
    // true time, so the client sees the error as pure offset.
    const l_fp reftime = ntp_stamp(rec_true + err - 8 * kNs);
    const l_fp rec = ntp_stamp(rec_true + err);
    const l_fp xmt = ntp_stamp(xmt_true + err);
    HTONL_FP(&reftime, &r.reftime);
    // The client recognises a reply to its own request by this echoed transmit stamp.
    r.org = req.xmt;  // already in wire order
    HTONL_FP(&rec, &r.rec);
    HTONL_FP(&xmt, &r.xmt);
    net->inflight.push(a);
}

void deliver(const Answer &a)
{
    auto rb = std::make_unique<recvbuf>();
    rb->recv_srcadr = net->servers[a.server].addr;
    rb->dstadr = &net->ep;
    rb->fd = net->ep.fd;
    // Reads the client's simulated clock, error included, so tick() must already have advanced
    // time to the arrival.
    get_systime(&rb->recv_time);
    rb->recv_length = LEN_PKT_NOMAC;
    std::memcpy(&rb->recv_pkt, &a.packet, LEN_PKT_NOMAC);
    rb->receiver = receive;
    rb->used = 1;
    receive(rb.get());
}

void record_event(int code, const char *detail)
{
    net->events.push_back({code, detail ? detail : ""});
}

}  // namespace

// Link-time substitutes of the daemon's neighbours (see keeps_clock.cmake).
extern "C" {
void TEMPUS_WRAP(sendpkt)(sockaddr_u *dest, endpt *, int, pkt *p, int len)
{
    net->sent++;
    const int i = server_at(dest);
    // Packets of other modes, short ones and those to unknown addresses are counted as sent but
    // get no answer.
    if (i >= 0 && len >= LEN_PKT_NOMAC && PKT_MODE(p->li_vn_mode) == MODE_CLIENT)
        answer(i, *p);
}
endpt *TEMPUS_WRAP(findinterface)(sockaddr_u *) { return &net->ep; }
void TEMPUS_WRAP(report_event)(int code, struct peer *, const char *detail)
{
    record_event(code, detail);
}
int TEMPUS_WRAP(mprintf_event)(int code, struct peer *, const char *fmt, ...)
{
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    // vsnprintf returns the full formatted length, so len can exceed what the recorded text holds
    // after truncation to 511 characters.
    const int len = std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    record_event(code, text);
    return len;
}
// The one-second timer is driven by the simulation, not by SIGALRM.
void TEMPUS_WRAP(reinit_timer)() {}
}

namespace simnet {

void start(const Options &opt)
{
    static Net the_net;
    net = &the_net;
    net->rng = opt.seed * 2654435761ULL + 1;

    simclock::reset(opt.clock);
    init_systime();
    syslogit = 0;
    msyslog_term = 0;
    init_auth();
    init_restrict();
    init_mon();
    init_peer();
    interface_interval = 0;
    current_time = 0;

    // What start-up leaves in the system variables, without measuring a
    // clock that stands still between ticks.
    sys_precision = -20;
    sys_leap = LEAP_NOTINSYNC;
    sys_stratum = STRATUM_UNSPEC;
    sys_peer = nullptr;
    orphwait = current_time + static_cast<u_long>(sys_orphwait);

    ntp_minpoll = NTP_MINPOLL;
    init_loopfilter();
    if (!opt.kernel_loop)
        select_loop(0);
    loop_config(DISC_DRIFT_INIT, 0);

    endpt &ep = net->ep;
    // No socket stands behind this endpoint: output is caught at sendpkt and input enters through
    // deliver().
    ep.fd = -1;
    ep.bfd = -1;
    ep.family = AF_INET;
    ep.sin = addr4("10.0.0.1", NTP_PORT);
    ep.flags = ENDPT_UP;
    std::strcpy(ep.name, "sim0");
    ep.addr_refid = addr2refid(&ep.sin);

    net->next_tick_ns = simclock::true_ns() + kNs;
}

// The returned index is the position in net->servers, from which nothing is removed, so it stays
// valid for association() and set_answering().
int add_server(const Server &srv)
{
    FakeServer s;
    s.spec = srv;
    s.addr = addr4(srv.addr, NTP_PORT);
    u_int flags = FLAG_CONFIG;
    if (srv.iburst)
        flags |= FLAG_IBURST;
    if (srv.prefer)
        flags |= FLAG_PREFER;
    s.assoc = newpeer(&s.addr, nullptr, &net->ep, MODE_CLIENT, NTP_VERSION, NTP_MINDPOLL,
                      NTP_MAXDPOLL, flags, MDF_UCAST, 0, 0, nullptr);
    net->servers.push_back(s);
    return static_cast<int>(net->servers.size()) - 1;
}

struct peer *association(int i) { return net->servers[i].assoc; }

// Checked when a request is sent, so answers already in flight still arrive after a server is
// silenced.
void set_answering(int i, bool on) { net->servers[i].answering = on; }

void tick()
{
    // Strictly earlier: an answer due exactly on the tick waits until after timer() and is
    // delivered first in the next call, with no time advance. The queue is read afresh each round,
    // so answers queued during a delivery are considered too.
    while (!net->inflight.empty() && net->inflight.top().arrival_ns < net->next_tick_ns) {
        // Copied because pop() destroys the element top() refers to, and deliver() may push new
        // ones.
        const Answer a = net->inflight.top();
        net->inflight.pop();
        simclock::advance_ns(a.arrival_ns - simclock::true_ns());
        deliver(a);
    }
    simclock::advance_ns(net->next_tick_ns - simclock::true_ns());
    net->next_tick_ns += kNs;
    timer();
}

void run(double seconds)
{
    // Fractions of a second are dropped: 2.9 runs two ticks.
    run_each(seconds, [](long) {});
}

const std::vector<Event> &events() { return net->events; }

bool reported(int code, const std::string &detail)
{
    for (const auto &e : net->events)
        if (e.code == code && (detail.empty() || e.detail == detail))
            return true;
    return false;
}

unsigned long packets_sent() { return net->sent; }

}  // namespace simnet

// Each substitute has the type of the function it stands in for.
TEMPUS_SEAM_OF(sendpkt);
TEMPUS_SEAM_OF(findinterface);
TEMPUS_SEAM_OF(report_event);
TEMPUS_SEAM_OF(mprintf_event);
TEMPUS_SEAM_OF(reinit_timer);
