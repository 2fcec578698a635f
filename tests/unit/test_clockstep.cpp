// clockstep's measuring half: the per-server filter and the selection over
// tables of exact 16.16 values, the checks a reply goes through, the slew's
// rounding as handed to the (simulated) kernel, and the bound on records a
// multicast query's responders can make.
#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/obj_mac.h>

#include "clockstep.h"
#include "fresh_process.h"
#include "log_capture.h"
#include "ntp_keys.h"
#include "ntp_stdlib.h"
#include "ntp_syslog.h"
#include "simclock/simclock.h"

namespace {

// A fresh run state: no records, the default settings.
void reset_run()
{
    // The next pointer is read before the record is freed, since the link lives inside the record.
    // The head pointer and the counters are cleared afterwards so that nothing refers to freed
    // memory.
    for (struct server *s = sys_servers; s != nullptr;) {
        struct server *next = s->next_server;
        std::free(s);
        s = next;
    }
    sys_servers = nullptr;
    sys_numservers = 0;
    complete_servers = 0;
    mcast_responders = 0;
    // With the clock at 0, a test that sets current_time itself can predict event_time exactly,
    // for example 3 + 10 with the time-out below.
    current_time = 0;
    sys_samples = 4;
    sys_timeout = 10;
    sys_authenticate = 0;
    sys_authkey = 0;
    always_step = never_step = simple_query = 0;
    debug = 0;
}

// Builds an IPv4 socket address; text has to be a valid dotted quad. The address is zeroed first
// so that no stray bytes remain in the fields not set here.
sockaddr_u addr4(const char *text, int port = 123)
{
    sockaddr_u a;
    ZERO_SOCK(&a);
    AF(&a) = AF_INET;
    inet_pton(AF_INET, text, &a.sa4.sin_addr);
    SET_PORT(&a, port);
    return a;
}

// The argument counts units of 2^-32 s, not seconds: 3LL << 31 is 1.5 s. A negative count becomes
// its two's complement, which is how l_fp holds negative values.
l_fp lfp_sec(int64_t seconds_2_32) { return lfp_from_u64(static_cast<u_int64>(seconds_2_32)); }

// Run state is global, so it is reset on both sides of a test: before, to drop what an earlier
// test left, and after, to free the records this one made.
class Clockstep : public ::testing::Test {
protected:
    void SetUp() override { reset_run(); }
    void TearDown() override { reset_run(); }
    log_capture log;
};

// ---- the filter ----

TEST_F(Clockstep, FilterOverTables)
{
    // Delays and offsets are 16.16 seconds, and a delay of 0 marks an empty slot. Dispersion sums
    // each slot's distance from the best one, halved once more per rank. In the ordered case the
    // ranks are 2000, 2500, 3000, empty: |-300 - 200| = 500 gives 250, |100 - 200| = 100 gives 25,
    // and the empty slot gives 64 s / 8.
    const struct {
        const char *what;
        int samples;
        std::vector<s_fp> delay;
        std::vector<s_fp> soffset;
        u_fp want_delay;
        s_fp want_soffset;
        u_fp want_disp;
    } cases[] = {
        {"no samples at all", 4, {0, 0, 0, 0}, {0, 0, 0, 0}, 0, 0, CS_MAXDISPERSE},
        // One answer of four (30 ms): the three empty slots add 64 s halved,
        // quartered and eighthed.
        {"one reply of four",
         4,
         {0, 1966, 0, 0},
         {0, 300, 0, 0},
         1966,
         300,
         0x200000 + 0x100000 + 0x80000},
        {"ordered by delay, empty last",
         4,
         {3000, 2000, 0, 2500},
         {100, 200, 0, -300},
         2000,
         200,
         (500 >> 1) + (100 >> 2) + (CS_MAXDISPERSE >> 3)},
        {"equal delays keep the earlier slot", 2, {2000, 2000}, {10, 50}, 2000, 10, 40 >> 1},
        {"a distance is capped at 64 s",
         2,
         {1000, 2000},
         {0, 0x7fff0000},
         1000,
         0,
         CS_MAXDISPERSE >> 1},
        {"slots beyond the sample count are not read", 1, {5000, 10}, {7, 9}, 5000, 7, 0},
        {"eight samples",
         8,
         {8, 7, 6, 5, 4, 3, 2, 1},
         {0, 0, 0, 0, 0, 0, 0, 256},
         1,
         256,
         128 + 64 + 32 + 16 + 8 + 4 + 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sys_samples = c.samples;
        // Value-initialised, so slots the case does not fill have delay 0 and count as empty.
        struct server s {};
        for (size_t i = 0; i < c.delay.size(); ++i) {
            s.filter_delay[i] = c.delay[i];
            s.filter_soffset[i] = c.soffset[i];
            // Moves the 16.16 offset into 32.32 so that both forms of a slot's offset agree: 300
            // becomes 300 << 16 units of 2^-32 s.
            s.filter_offset[i] = lfp_sec(static_cast<int64_t>(c.soffset[i]) << 16);
        }
        clock_filter(&s);
        EXPECT_EQ(s.delay, c.want_delay);
        EXPECT_EQ(s.soffset, c.want_soffset);
        EXPECT_EQ(s.dispersion, c.want_disp);
        // The full-width offset has to come from the same slot as delay and soffset; a filter that
        // picked them from different slots would fail here.
        EXPECT_EQ(lfp_to_u64(s.offset),
                  static_cast<u_int64>(static_cast<int64_t>(c.want_soffset) << 16));
    }
}

// ---- the selection ----

struct Spec {
    // The defaults describe a record that passes the selection's checks, so a case names only the
    // fields it is about.
    int stratum = 1;
    u_fp delay = 2000;
    u_fp dispersion = 100;
    s_fp soffset = 0;
    int precision = -20;
    int leap = 0;
    // Becomes org minus reftime in make_servers; -1 puts the reference time one second after the
    // reply.
    int64_t age = 100;  // seconds from the reference time to the reply
    int trust = 0;
};

// Makes one record per spec, in order; their addresses are 10.0.0.<index+1>.
std::vector<struct server *> make_servers(const std::vector<Spec> &specs)
{
    // The returned pointers do not own the records: these hang on the sys_servers list and are
    // freed by reset_run, so the vector must not be used after the next reset.
    std::vector<struct server *> out;
    int i = 0;
    for (const Spec &sp : specs) {
        std::string text = "10.0.0." + std::to_string(++i);
        sockaddr_u a = addr4(text.c_str());
        struct server *s = new_server(&a);
        s->stratum = static_cast<u_char>(sp.stratum);
        s->delay = sp.delay;
        s->dispersion = sp.dispersion;
        s->soffset = sp.soffset;
        s->precision = static_cast<s_char>(sp.precision);
        s->leap = static_cast<u_char>(sp.leap);
        // Both stamps are set in whole seconds with a fixed org, so the age is exact and the
        // one-day limit can be tested to the second.
        s->org.l_ui = 3900000000u;
        s->reftime.l_ui = static_cast<u_int32>(3900000000LL - sp.age);
        s->trust = static_cast<u_char>(sp.trust);
        out.push_back(s);
    }
    return out;
}

TEST_F(Clockstep, SelectionDropsWithReasons)
{
    // Limits are tested from both sides: a delay of CS_MAXDELAY is kept and one unit more is
    // dropped; an age of 86399 s is kept and 86400 s, a full day, is dropped.
    const struct {
        Spec spec;
        const char *reason;  // null: selected
    } cases[] = {
        {{.delay = 0}, "no data"},
        {{.stratum = 16}, "strata too high"},
        {{.delay = CS_MAXDELAY + 1}, "server too far away"},
        {{.delay = CS_MAXDELAY}, nullptr},
        {{.leap = 3}, "Leap not in sync"},
        {{.leap = 1}, nullptr},
        {{.age = -1}, "server is very broken"},
        {{.age = 0}, nullptr},
        {{.age = 86400}, "Server has gone too long without sync"},
        {{.age = 86399}, nullptr},
        {{.trust = 2}, "Server is untrusted"},
    };
    for (const auto &c : cases) {
        reset_run();
        // The reason for a drop is printed only in debug mode, and reset_run has just turned that
        // off, so the order of these two lines matters.
        debug = 1;
        auto servers = make_servers({c.spec});
        // Capture starts after the records are made, so the text compared below comes from
        // clock_select alone.
        testing::internal::CaptureStdout();
        struct server *got = clock_select();
        const std::string out = testing::internal::GetCapturedStdout();
        if (c.reason == nullptr) {
            EXPECT_EQ(got, servers[0]) << out;
            // A selected server must print nothing, which shows that no check has reported a drop
            // and then let the record through.
            EXPECT_EQ(out, "");
        } else {
            EXPECT_EQ(got, nullptr) << c.reason;
            EXPECT_EQ(out, std::string("10.0.0.1: Server dropped: ") + c.reason + "\n");
        }
    }
}

TEST_F(Clockstep, SelectionOverTables)
{
    // For the clustering rows, an outlier at distance D scores about D * 21/16. D = 1279 gives
    // about 1678 and stays, D = 1290 gives about 1693 and goes, so the bound for fine precisions
    // lies between the two. A precision of -1 allows half a second, 32768 units, so 20000 (26250)
    // stays; 40000 (52500) needs the full second, 65536.
    const struct {
        const char *what;
        std::vector<Spec> specs;
        int want;  // index of the selected record, -1 for none
    } cases[] = {
        {"nothing to choose from", {}, -1},
        {"a single candidate", {{.stratum = 3, .soffset = 99999}}, 0},
        {"lowest stratum first, then delay",
         {{.stratum = 2, .delay = 1000},
          {.stratum = 1, .delay = 3000},
          {.stratum = 1, .delay = 2000}},
         2},
        // Six stratum-1 servers: the worst dispersion is left out of the
        // five candidates although its delay is the smallest.
        {"five candidates at most",
         {{.delay = 1500, .dispersion = 900},
          {.delay = 2000, .dispersion = 100},
          {.delay = 2100, .dispersion = 200},
          {.delay = 2200, .dispersion = 300},
          {.delay = 2300, .dispersion = 400},
          {.delay = 2400, .dispersion = 500}},
         1},
        // Three stratum 1, two stratum 2, one stratum 3: the stratum-3 server
        // with the smallest delay is never a candidate.
        {"stratum 3 behind five better ones",
         {{.stratum = 3, .delay = 100},
          {.stratum = 2, .delay = 200},
          {.stratum = 2, .delay = 300},
          {.stratum = 1, .delay = 4000},
          {.stratum = 1, .delay = 5000},
          {.stratum = 1, .delay = 6000}},
         3},
        // Strata 1, 2, 3 with the stratum-1 server far off: only the two
        // lowest strata stay, so the clustering drops the stratum-2 one
        // (with the third it would have dropped the stratum-1 one).
        {"two lowest strata only",
         {{.stratum = 1, .soffset = 0x100000}, {.stratum = 2}, {.stratum = 3}},
         0},
        // The nearest server (position 0) is D away from two that agree:
        // its selection dispersion is D*3/4 + D*9/16 in integer steps.
        {"cluster keeps a server within the precision",
         {{.delay = 1000, .soffset = 1279}, {.delay = 2000}, {.delay = 3000}},
         0},
        {"cluster drops a server beyond it",
         {{.delay = 1000, .soffset = 1290}, {.delay = 2000}, {.delay = 3000}},
         1},
        // The finest precision among the candidates sets the bound.
        {"coarse precisions widen the cluster",
         {{.delay = 1000, .soffset = 20000, .precision = -1},
          {.delay = 2000, .precision = -1},
          {.delay = 3000, .precision = -1}},
         0},
        {"one fine precision keeps it narrow",
         {{.delay = 1000, .soffset = 20000, .precision = -1},
          {.delay = 2000, .precision = -1},
          {.delay = 3000, .precision = -20}},
         1},
        {"the same without it",
         {{.delay = 1000, .soffset = 20000}, {.delay = 2000}, {.delay = 3000}},
         1},
        // A precision of 0 or more counts as one second; a shift by a
        // positive amount is never taken.
        {"a positive precision counts as 1 s",
         {{.delay = 1000, .soffset = 40000, .precision = 5},
          {.delay = 2000, .precision = 5},
          {.delay = 3000, .precision = 0}},
         0},
        {"a precision below -31 counts as none",
         {{.delay = 1000, .soffset = 1290, .precision = -100}, {.delay = 2000}, {.delay = 3000}},
         1},
        {"offsets far apart do not overflow",
         {{.delay = 1000, .soffset = 0x7fffffff},
          {.delay = 2000, .soffset = static_cast<s_fp>(0x80000000u)},
          {.delay = 3000, .soffset = static_cast<s_fp>(0x80000000u)}},
         1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        reset_run();
        // Records are made in table order, so want can index this vector whatever order the
        // selection sorts its candidates into. In the last row a 32-bit subtraction, 0x7fffffff -
        // 0x80000000, would wrap to -1; the outlier would then look one unit away and index 0
        // would win instead of 1.
        auto servers = make_servers(c.specs);
        struct server *got = clock_select();
        if (c.want < 0)
            EXPECT_EQ(got, nullptr);
        else
            EXPECT_EQ(got, servers[static_cast<size_t>(c.want)]);
    }
}

// ---- the reply checks ----

constexpr u_int32 kT1 = 3900000000u;  // seconds of the request's transmit stamp

// The defaults form a good server reply, and each case overrides only what it tests. Stamps are
// relative to T1, so they stay valid whatever transmit stamp the record holds.
struct Reply {
    // Only the length reported to receive(); make_reply fills the whole header regardless, so the
    // short case differs from a good reply in nothing else.
    int length = LEN_PKT_NOMAC;
    int leap = 0, version = 4, mode = 4, stratum = 1, precision = -20;
    const char *refid = "GPS";
    int64_t t2 = 3LL << 31;                  // receive stamp minus T1, 2^-32 s (1.5 s)
    int64_t t3 = (3LL << 31) + (1LL << 29);  // transmit stamp minus T1 (1.625 s)
    int64_t t4 = 1LL << 30;                  // arrival minus T1 (0.25 s)
    bool zero_rec = false;
    bool bad_origin = false;
    const char *from = "10.0.0.1";
    int port = 123;
};

struct recvbuf make_reply(const Reply &r, const l_fp &t1)
{
    // Zeroing the buffer also pads a short refid: "GPS" fills three bytes and leaves the fourth 0.
    struct recvbuf rb {};
    rb.recv_srcadr = addr4(r.from, r.port);
    rb.recv_length = r.length;
    pkt *p = &rb.recv_pkt;
    p->li_vn_mode = PKT_LI_VN_MODE(r.leap, r.version, r.mode);
    p->stratum = static_cast<u_char>(r.stratum);
    p->precision = static_cast<s_char>(r.precision);
    // Packet fields are in network byte order, hence htonl here and HTONL_FP for the stamps below.
    p->rootdelay = static_cast<s_fp>(htonl(0x200));
    p->rootdisp = htonl(0x300);
    std::memcpy(&p->refid, r.refid, std::min<size_t>(4, std::strlen(r.refid)));
    const u_int64 base = lfp_to_u64(t1);
    // A server echoes the request's transmit stamp as the origin. The bad case flips only the
    // lowest fraction bit, 2^-32 s, so a comparison of seconds alone would not notice it.
    l_fp org = t1;
    if (r.bad_origin)
        org.l_uf ^= 1;
    // The sums are unsigned and wrap modulo 2^64, so a negative relative stamp would also land on
    // the right value.
    l_fp rec = lfp_from_u64(base + static_cast<u_int64>(r.t2));
    l_fp xmt = lfp_from_u64(base + static_cast<u_int64>(r.t3));
    l_fp ref = lfp_from_u64(base - (10ULL << 32));
    if (r.zero_rec)
        rec = l_fp{};
    HTONL_FP(&org, &p->org);
    HTONL_FP(&rec, &p->rec);
    HTONL_FP(&xmt, &p->xmt);
    HTONL_FP(&ref, &p->reftime);
    // Left in host order: this is the local arrival time, not a field of the packet.
    rb.recv_time = lfp_from_u64(base + static_cast<u_int64>(r.t4));
    return rb;
}

TEST_F(Clockstep, ReplyChecks)
{
    // T1 = 0, T2 = 1.5, T3 = 1.625, T4 = 0.25 (seconds from T1): offset =
    // ((T3 - T4) + (T2 - T1)) / 2 = 1.4375 s; delay = 0.125 s (0x2000)
    // plus the server's precision and our own 1679.
    constexpr int64_t kOffset = (23LL << 32) / 16;
    // Two rows show where small and large negative round trips part. With -1000 units the added
    // 1679 gives 679, which is above 0 and is raised to CS_MINDELAY. With nearly -65536 the sum
    // stays negative, and the sample is stored with delay and offset 0, using up a slot that the
    // filter reads as empty.
    const struct {
        const char *what;
        Reply r;
        // The rows with false here but a stratum of 1 show that the stratum is recorded before the
        // receive and transmit stamps are checked.
        bool sample;     // a sample was stored
        s_fp delay;      // its delay
        int64_t offset;  // its offset, 2^-32 s
        bool complete;   // the record needs no more requests
        int stratum;     // stratum recorded (0: untouched)
    } cases[] = {
        {"a good reply", {}, true, 0x2000 + 1679, kOffset, false, 1},
        {"symmetric passive is a reply too", {.mode = 2}, true, 0x2000 + 1679, kOffset, false, 1},
        {"short", {.length = 47}, false, 0, 0, false, 0},
        {"version 0", {.version = 0}, false, 0, 0, false, 0},
        {"version 5", {.version = 5}, false, 0, 0, false, 0},
        {"version 1 is taken", {.version = 1}, true, 0x2000 + 1679, kOffset, false, 1},
        {"client mode", {.mode = 3}, false, 0, 0, false, 0},
        {"broadcast mode", {.mode = 5}, false, 0, 0, false, 0},
        {"stratum 16", {.stratum = 16}, false, 0, 0, false, 0},
        {"stranger", {.from = "10.0.0.9"}, false, 0, 0, false, 0},
        {"known address, other port", {.port = 1123}, false, 0, 0, false, 0},
        {"origin differs", {.bad_origin = true}, false, 0, 0, false, 0},
        {"receive stamp 0", {.zero_rec = true}, false, 0, 0, false, 1},
        {"transmit before receive", {.t3 = (3LL << 31) - 1}, false, 0, 0, false, 1},
        {"rate kiss", {.leap = 3, .stratum = 0, .refid = "RATE"}, false, 0, 0, true, 0},
        {"another kiss is no rate limit",
         {.leap = 3, .stratum = 0, .refid = "DENY"},
         true,
         0x2000 + 1679,
         kOffset,
         false,
         16},
        {"precision -10 adds 2^-10 s",
         {.precision = -10},
         true,
         0x2000 + 64 + 1679,
         kOffset,
         false,
         1},
        {"a precision of 0 or more adds 1 s",
         {.precision = 3},
         true,
         0x2000 + 65536 + 1679,
         kOffset,
         false,
         1},
        {"a precision below -31 adds nothing",
         {.precision = -128},
         true,
         0x2000 + 1679,
         kOffset,
         false,
         1},
        // T2 - T1 = 0, T3 - T4 = 1 s - 2^-32: the round trip is negative.
        {"negative delay", {.t2 = 0, .t3 = 1LL << 32, .t4 = 1}, true, 0, 0, false, 1},
        // A round trip of -1000 units is raised past 0 by the precision
        // and then to the least delay recorded.
        {"tiny delay",
         {.t2 = 0, .t3 = 1000LL << 16, .t4 = 0},
         true,
         CS_MINDELAY,
         500LL << 16,
         false,
         1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        reset_run();
        sockaddr_u a = addr4("10.0.0.1");
        struct server *s = new_server(&a);
        // Stands in for a request that was sent: a reply is matched by comparing its origin with
        // this stamp, so it has to be set before make_reply copies it.
        s->xmt.l_ui = kT1;
        s->xmt.l_uf = 0x12345678;
        s->xmtcnt = 1;
        current_time = 7;
        struct recvbuf rb = make_reply(c.r, s->xmt);
        receive(&rb);
        // The index of the next free slot doubles as a count here: it starts at 0 and moves to 1
        // only when a sample is stored.
        EXPECT_EQ(s->filter_nextpt, c.sample ? 1 : 0);
        if (c.sample) {
            EXPECT_EQ(s->filter_delay[0], c.delay);
            EXPECT_EQ(static_cast<int64_t>(lfp_to_u64(s->filter_offset[0])), c.offset);
        }
        EXPECT_EQ(complete_servers, c.complete ? 1 : 0);
        // An event_time of 0 means nothing more is scheduled for the record, so it has to go
        // together with completion and must not appear after a reply that was merely rejected.
        EXPECT_EQ(s->event_time == 0, c.complete);
        // Rows with stratum 0 skip this comparison.
        if (c.stratum != 0) {
            EXPECT_EQ(s->stratum, c.stratum);
        }
    }
}

TEST_F(Clockstep, ReplyCompletesTheRecordOnce)
{
    // Two samples complete the record, so the first receive() must schedule another request at 3 +
    // 10 = 13 and the second must finish it.
    sys_samples = 2;
    sockaddr_u a = addr4("10.0.0.1");
    struct server *s = new_server(&a);
    s->xmt.l_ui = kT1;
    current_time = 3;
    struct recvbuf rb = make_reply({}, s->xmt);
    receive(&rb);
    EXPECT_EQ(s->event_time, 3u + sys_timeout) << "the next request waits the whole time-out";
    receive(&rb);
    EXPECT_EQ(complete_servers, 1);
    EXPECT_EQ(s->event_time, 0u);
    // A late duplicate of the same reply counts nothing more and does not
    // bring the record back to life.
    receive(&rb);
    receive(&rb);
    EXPECT_EQ(complete_servers, 1);
    EXPECT_EQ(s->event_time, 0u);
}

TEST_F(Clockstep, AuthenticatedReplies)
{
    init_auth();
    const char secret[] = "sesame";
    MD5auth_setkey(7, NID_md5, reinterpret_cast<const u_char *>(secret), 6);
    authtrust(7, 1);
    // Key 8 has the same secret as key 7 and is trusted too, so its digest over a packet is the
    // same. Only the key id can make the "another key" case fail, which proves that the id is
    // compared with sys_authkey.
    MD5auth_setkey(8, NID_md5, reinterpret_cast<const u_char *>(secret), 6);
    authtrust(8, 1);

    const struct {
        const char *what;
        keyid_t sign_with;  // 0: no MAC
        bool corrupt;
        int trust_bit;
    } cases[] = {
        {"a correct MAC", 7, false, 0},
        {"no MAC", 0, false, 1},
        {"another key", 8, false, 1},
        {"a corrupted digest", 7, true, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        reset_run();
        // Set after reset_run, which clears both settings. The keys themselves are untouched by
        // the reset, so they are loaded once for the whole table.
        sys_authenticate = 1;
        sys_authkey = 7;
        sockaddr_u a = addr4("10.0.0.1");
        struct server *s = new_server(&a);
        s->xmt.l_ui = kT1;
        // One older bit is set, so the shift can be seen: 0x2 becomes 0x4, and a failed check adds
        // bit 0 to make 0x5.
        s->trust = 0x2;
        struct recvbuf rb = make_reply({}, s->xmt);
        if (c.sign_with != 0) {
            const int maclen =
                authencrypt(c.sign_with, reinterpret_cast<u_int32 *>(&rb.recv_pkt), LEN_PKT_NOMAC);
            // Four bytes of key id and sixteen of MD5 digest.
            ASSERT_EQ(maclen, 20);
            rb.recv_length = LEN_PKT_NOMAC + maclen;
            // Offset 10 lies past the four-byte key id, in the digest's seventh byte, so the key
            // is still found and the digest comparison itself has to fail.
            if (c.corrupt)
                rb.recv_space.X_recv_octets[LEN_PKT_NOMAC + 10] ^= 0x40;
        }
        receive(&rb);
        EXPECT_EQ(s->trust, 0x4 | c.trust_bit) << "shifted once, bit 0 for an unauthentic reply";
        EXPECT_EQ(s->filter_nextpt, 1) << "the reply is used either way";
    }
}

// ---- conversions ----

TEST_F(Clockstep, ShortFormSaturates)
{
    // Without saturation the high bits would simply be cut off: 40000 s (0x9c40) would turn
    // negative and 65536 s would become 0. Exactly -32768 s still fits, as 0x80000000.
    const struct {
        int64_t v;  // 2^-32 s
        s_fp want;
    } cases[] = {
        {3LL << 31, 0x18000},
        {-(1LL << 31), -0x8000},
        {32767LL << 32, 32767 << 16},
        {(32767LL << 32) + 0xffffffffLL, 0x7fffffff},
        // 32768 s and beyond no longer fit 16 signed bits.
        {32768LL << 32, 0x7fffffff},
        {40000LL << 32, 0x7fffffff},
        {65536LL << 32, 0x7fffffff},
        {-(32768LL << 32), static_cast<s_fp>(0x80000000u)},
        {-(40000LL << 32), static_cast<s_fp>(0x80000000u)},
    };
    for (const auto &c : cases) {
        l_fp v = lfp_sec(c.v);
        EXPECT_EQ(lfp_to_sfp(&v), c.want) << c.v;
    }
}

// ---- the slew ----

class Slew : public Clockstep {
protected:
    void SetUp() override
    {
        // The override hides the base version, so the run state has to be reset explicitly before
        // the simulated clock is.
        Clockstep::SetUp();
        simclock::reset();
    }
    // The one adjtime handed to the kernel, as (seconds, microseconds).
    std::vector<std::pair<int64_t, int64_t>> slews()
    {
        std::vector<std::pair<int64_t, int64_t>> out;
        // Other recorded calls are skipped, so a test can count the adjustments without caring
        // what else was called.
        for (const auto &c : simclock::calls())
            if (simclock::call_name(c.kind) == "adjtime")
                out.emplace_back(c.sec, c.subsec);
        return out;
    }
};

TEST_F(Slew, OvershootAndRounding)
{
    // The amount handed over is the offset plus half of it, with that half limited to 0.0625 s
    // either way. So 0.4 becomes 0.4625, and 0.1 becomes 0.15. In microseconds, 0.00000034 s gives
    // 0.51 and rounds to 1, while 1e-7 s gives 0.15 and rounds to 0, which makes no call.
    // 1.9374996 gives 1.9999996, which must come out as (2, 0) and not as 1000000 microseconds.
    const struct {
        const char *what;
        double offset;
        int64_t sec, usec;  // -1, -1: no call
    } cases[] = {
        {"0.4 s: the overshoot stops at 1/16 s", 0.4, 0, 462500},
        {"0.1 s: half of it again", 0.1, 0, 150000},
        {"30 s", 30.0, 30, 62500},
        {"negative", -0.4, 0, -462500},
        {"nothing to slew", 0.0, -1, -1},
        {"below half a microsecond", 1e-7, -1, -1},
        {"rounds to nearest", 0.00000034, 0, 1},
        // Whole seconds are a slew all the same.
        {"exactly whole seconds", 1.9375, 2, 0},
        {"rounding carries into the seconds", 1.9374996, 2, 0},
        {"negative whole seconds", -2.9375, -3, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Drops the previous case's call; otherwise the size check below would count it as well.
        simclock::clear_calls();
        l_fp off = lfp_from_double(c.offset);
        // Having nothing to slew is a success too, so the return value is 1 for the rows without a
        // call.
        EXPECT_EQ(l_adj_systime(&off), 1);
        auto got = slews();
        // -1 seconds serves as the marker for no call, so no row can expect a real slew of that
        // many seconds.
        if (c.sec == -1) {
            EXPECT_TRUE(got.empty());
        } else {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].first, c.sec);
            EXPECT_EQ(got[0].second, c.usec);
        }
    }
}

TEST_F(Slew, DebugLevelTouchesNothing)
{
    // In debug mode both the slew and the step must report success, yet make no call to the clock.
    debug = 1;
    l_fp off = lfp_from_double(0.3);
    EXPECT_EQ(l_adj_systime(&off), 1);
    EXPECT_EQ(l_step_systime(&off), 1);
    EXPECT_TRUE(simclock::calls().empty());
}

TEST_F(Slew, RefusedSlewEndsTheRun)
{
    // The statement runs in a child process, so neither the injected fault nor the changed
    // syslog_file reaches later tests. The exit(0) is reached only if l_adj_systime returns, and
    // then the expected status 1 does not match.
    EXPECT_EXIT(
        {
            simclock::set_faults(simclock::kFaultEperm);
            syslog_file = nullptr;  // the message goes to the terminal
            l_fp off = lfp_from_double(0.3);
            l_adj_systime(&off);
            std::exit(0);
        },
        testing::ExitedWithCode(1), "Can't adjust the time of day: Operation not permitted");
}

// ---- multicast responders ----

TEST(ClockstepMulticast, RespondersNeedTheOriginAndAreBounded)
{
    // What follows changes the process for good, with a new network namespace and initialised I/O,
    // so the body runs only in a fresh copy.
    if (!fresh_process::in_fresh_copy())
        return;
    // Requests to the responders must go nowhere: a network of our own,
    // not even with its loopback up.
    if (unshare(CLONE_NEWNET) != 0)
        GTEST_SKIP() << "no network namespace of our own";
    reset_run();
    init_lib();
    unpriv_port = 1;
    ai_fam_templ = AF_UNSPEC;
    log_capture log;
    sockaddr_u group = addr4("224.0.1.1");
    struct server *mc = new_server(&group);
    init_io();
    initializing = 0;
    // Responders answer from their own addresses, not the group's, so this stamp is what ties a
    // reply to the query.
    mc->xmt.l_ui = kT1;
    mc->xmt.l_uf = 0xabcdef;

    // It comes from an address that has no record, and its origin is off by one bit. The count of
    // 1 expected below is the group's own record.
    struct recvbuf spoof = make_reply({.bad_origin = true}, mc->xmt);
    receive(&spoof);
    EXPECT_EQ(sys_numservers, 1) << "a reply that answers no query makes no record";
    EXPECT_EQ(complete_servers, 0);

    // Ten more responders than allowed, each with its own address. The count is also the last
    // octet, so MAX_MCAST_RESPONDERS + 10 has to stay at or below 255.
    for (int i = 1; i <= MAX_MCAST_RESPONDERS + 10; ++i) {
        std::string from = "10.0.1." + std::to_string(i);
        Reply ri;
        // Reply keeps only the pointer, so the string has to outlive the call to make_reply; both
        // live in the same loop body.
        ri.from = from.c_str();
        struct recvbuf rb = make_reply(ri, mc->xmt);
        receive(&rb);
    }
    EXPECT_EQ(sys_numservers, 1 + MAX_MCAST_RESPONDERS);
    EXPECT_EQ(complete_servers, 1) << "the query itself is complete, once";
    int queried = 0;
    // The responders' records are linked behind the group's, so the walk starts after it. A record
    // counts if one request has been sent and the next is due a full time-out from now.
    for (struct server *s = mc->next_server; s != nullptr; s = s->next_server)
        queried += s->xmtcnt == 1 && s->event_time == current_time + sys_timeout;
    EXPECT_EQ(queried, MAX_MCAST_RESPONDERS) << "each responder is asked at once";
}

}  // namespace
