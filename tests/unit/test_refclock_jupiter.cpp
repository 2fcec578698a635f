// The Rockwell Jupiter receiver clock (type 31): what it sends its
// receiver, its message framer over byte streams, the GPS week and the
// calendar fields against a civil calendar of the test's own, and the
// pairing of time marks with pulse stamps over a fake PPS kernel. The
// test process has a private /dev where /dev/gps0 leads to a pty; readings
// are handed to the driver as the main loop would.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "log_capture.h"
#include "ntp_proto.h"
#include "ntp_refclock.h"
#include "ntp_status.h"
#include "ntp_stdlib.h"
#include "ntp_timepps.h"
#include "ntp_timer.h"
#include "private_dev.h"
#include "recvbuff.h"
#include "refclock_fakes.h"
#include "refclock_jupiter.h"

using rcfake::Assoc;

namespace {

constexpr int kJupiter = 31;
constexpr long long kGpsEpoch = 315964800;
constexpr long long kWeek = 604800;

// ---- messages, built here from the wire layout ----

using Bytes = std::string;

void put16(Bytes &b, unsigned v)
{
    b.push_back(static_cast<char>(v & 0xff));
    b.push_back(static_cast<char>((v >> 8) & 0xff));
}

unsigned sum_of(const Bytes &b, size_t from, size_t words)
{
    unsigned s = 0;
    for (size_t i = 0; i < words; i++)
        s += static_cast<u_char>(b[from + 2 * i]) | static_cast<u_char>(b[from + 2 * i + 1]) << 8;
    return (0u - s) & 0xffff;
}

// A message of id with payload bytes (even length); len_words overrides
// the header's length, bad_h / bad_d spoil a checksum.
Bytes msg(unsigned id, const Bytes &payload = {}, int len_words = -1, bool bad_h = false,
          bool bad_d = false, unsigned flags = 0)
{
    Bytes b;
    put16(b, 0x81FF);
    put16(b, id);
    put16(b, len_words >= 0 ? static_cast<unsigned>(len_words)
                            : static_cast<unsigned>(payload.size() / 2));
    put16(b, flags << 8);
    put16(b, sum_of(b, 0, 4) ^ (bad_h ? 1u : 0u));
    if (!payload.empty()) {
        b += payload;
        put16(b, sum_of(b, 10, payload.size() / 2) ^ (bad_d ? 1u : 0u));
    }
    return b;
}

Bytes words(std::initializer_list<unsigned> ws)
{
    Bytes b;
    for (unsigned w : ws)
        put16(b, w);
    return b;
}

void put32(Bytes &b, size_t at, unsigned long v)
{
    for (int i = 0; i < 4; i++)
        b[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
}

Bytes pulse(unsigned long sweek, unsigned long stime, unsigned flags = 3)
{
    Bytes p(28, '\0');
    put32(p, 0, stime);
    put32(p, 16, sweek);
    p[26] = static_cast<char>(flags & 0xff);
    p[27] = static_cast<char>(flags >> 8);
    return msg(1108, p);
}

Bytes gpos(unsigned gweek, unsigned long sweek, unsigned navval = 0)
{
    Bytes p(98, '\0');
    p[8] = static_cast<char>(navval);
    p[16] = static_cast<char>(gweek & 0xff);
    p[17] = static_cast<char>(gweek >> 8);
    put32(p, 18, sweek);
    return msg(1000, p);
}

Bytes ident(const std::string &vers = "JUP 1.0")
{
    Bytes p(106, '\0');
    // A channel text filling all 20 bytes, with no NUL of its own.
    std::memcpy(&p[6], "12345678901234567890", 20);
    std::memcpy(&p[26], vers.data(), vers.size());
    std::memcpy(&p[46], "01/02/99", 8);
    std::memcpy(&p[66], "TIM", 3);
    return msg(1011, p);
}

// What the driver sends at every configuration, byte for byte.
const Bytes kConfig = Bytes(
    "\xff\x81\xff\xff\x00\x00\x00\x85\x02\xf9"  // cancel all
    "\xff\x81\xf3\x03\x00\x00\x00\x0d\x0e\x6d"  // 1011 once
    "\xff\x81\x54\x04\x03\x00\x00\x65\xaa\x14\x00\x00\x01\x00\x00\x00\xff\xff"
    "\xff\x81\xe8\x03\x03\x00\x00\x65\x16\x15\x00\x00\x01\x00\x00\x00\xff\xff",
    56);
const Bytes kStatic("\xff\x81\xc4\x04\x02\x00\x00\x05\x3b\x74\x00\x00\x02\x00\xfe\xff", 16);
const Bytes kMobile("\xff\x81\xc4\x04\x02\x00\x00\x05\x3b\x74\x00\x00\x05\x00\xfb\xff", 16);
const Bytes kAskId("\xff\x81\xf3\x03\x00\x00\x00\x0d\x0e\x6d", 10);

// ---- a fake PPS kernel ----

struct FakePps {
    bool capture = true;
    unsigned long seq = 0;
    struct timespec ts {};
};
FakePps fake;

int fake_capture_on(int filedes, int *eventfd, bool *owned)
{
    if (!fake.capture) {
        errno = ENOTTY;
        return -1;
    }
    *eventfd = filedes;
    *owned = false;
    return 0;
}

int fake_last_event(int, unsigned long *seq, struct timespec *ts)
{
    *seq = fake.seq;
    *ts = fake.ts;
    return 0;
}

const pps_backend kFakePps = {fake_capture_on, fake_last_event};

// A pulse at Unix second s plus ns, as the next event.
void pulse_at(long long s, long ns = 0)
{
    fake.seq++;
    fake.ts.tv_sec = static_cast<time_t>(s);
    fake.ts.tv_nsec = ns;
}

l_fp ntp_stamp(long long unix_s, double frac)
{
    l_fp t{};
    t.l_ui = static_cast<u_int32>(unix_s + 2208988800LL);
    t.l_uf = static_cast<u_int32>(std::ldexp(frac, 32));
    return t;
}

// Everything the driver wrote to the line since the last call.
Bytes written(int master)
{
    Bytes out;
    char buf[512];
    for (int idle = 0; idle < 20;) {
        const ssize_t n = read(master, buf, sizeof(buf));
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
            idle = 0;
        } else {
            usleep(2000);
            idle++;
        }
    }
    return out;
}

bool has_line(const std::string &text)
{
    for (const auto &l : rcfake::clockstats) {
        if (l.find(text) != std::string::npos)
            return true;
    }
    return false;
}

int count_lines(const std::string &text)
{
    int n = 0;
    for (const auto &l : rcfake::clockstats)
        n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
}

class Jupiter : public ::testing::Test {
protected:
    int master = -1;
    std::unique_ptr<Assoc> a;

    void SetUp() override
    {
        if (!privdev::enter())
            GTEST_SKIP() << "needs a mount namespace of its own (root)";
        init_lib();
        rcfake::reset();
        fake = FakePps{};
        pps_backend_in_use = &kFakePps;
        sys_precision = -20;
        current_time = 1000;
        init_refclock();
        master = privdev::pty("gps0");
        ASSERT_GE(master, 0);
    }
    void TearDown() override
    {
        a.reset();
        if (master >= 0)
            close(master);
        pps_backend_in_use = &pps_linux_backend;
        rcfake::reset();
    }
    // Starts unit 0; what it sent at start is read off the line.
    Bytes start()
    {
        a = std::make_unique<Assoc>(kJupiter, 0);
        EXPECT_TRUE(refclock_newpeer(a->get()));
        return written(master);
    }
    jupiter::instance *up() { return static_cast<jupiter::instance *>((*a)->procptr->unitptr); }
    struct refclockproc *pp() { return (*a)->procptr; }
    void feed(const Bytes &data, l_fp when = {})
    {
        recvbuf rb{};
        const size_t n =
            data.size() < sizeof(rb.recv_buffer) ? data.size() : sizeof(rb.recv_buffer);
        std::memcpy(rb.recv_buffer, data.data(), n);
        rb.recv_length = static_cast<int>(n);
        rb.recv_peer = a->get();
        rb.fd = pp()->io.fd;
        rb.recv_time = when;
        pp()->io.clock_recv(&rb);
    }
    void fudge(int haveflags, int flags, double time2 = 0.0)
    {
        refclockstat in{};
        in.haveflags = static_cast<u_char>(haveflags);
        in.flags = static_cast<u_char>(flags);
        in.fudgetime2 = time2;
        refclock_control(&(*a)->srcadr, &in, nullptr);
    }
    // Samples in the ring since the clock started.
    int ring() const { return (*a)->procptr->coderecv; }
    double newest() const { return (*a)->procptr->filter[(*a)->procptr->coderecv]; }
};

// ---------------------------------------------------------------- start

TEST_F(Jupiter, StartSetsTheReceiverUpInOrderAndTakesThePulse)
{
    log_capture log;
    EXPECT_EQ(start(), kConfig + kStatic);
    EXPECT_EQ(std::string(pp()->clockdesc), "Rockwell Jupiter GPS Receiver");
    EXPECT_EQ(std::memcmp(&pp()->refid, "GPS", 4), 0);
    EXPECT_EQ((*a)->precision, -18);
    EXPECT_NE(up()->pps_handle, 0u);
    EXPECT_EQ(up()->pps_params.mode, PPS_CAPTUREASSERT | PPS_TSFMT_TSPEC);
    EXPECT_TRUE(has_line("init receiver"));
    EXPECT_FALSE(log.has("time_pps_create"));

    // Flag2 (a moving receiver) sets it up again as a mobile platform;
    // the same flags again change nothing.
    rcfake::clockstats.clear();
    fudge(CLK_HAVEFLAG2, CLK_FLAG2);
    EXPECT_EQ(written(master), kConfig + kMobile);
    EXPECT_TRUE(has_line("mode switch: reset receiver"));
    EXPECT_TRUE(has_line("mobile platform"));
    fudge(CLK_HAVEFLAG2, CLK_FLAG2);
    EXPECT_EQ(written(master), "");
}

TEST_F(Jupiter, WithoutPulseCaptureItRunsWithoutSamples)
{
    fake.capture = false;
    log_capture log;
    testing::internal::CaptureStderr();
    EXPECT_EQ(start(), kConfig + kStatic);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(log.has("refclock_jupiter: time_pps_create failed: ")) << log.text();
    EXPECT_EQ(up()->pps_handle, 0u);
    // A status read leaves the pulse set-up alone; fudging asks the
    // missing handle for its capabilities.
    refclockstat out{};
    refclock_control(&(*a)->srcadr, nullptr, &out);
    EXPECT_STREQ(out.clockdesc, "Rockwell Jupiter GPS Receiver");
    EXPECT_FALSE(log.has("time_pps_getcap")) << log.text();
    fudge(CLK_HAVETIME2, 0, 0.1);
    EXPECT_TRUE(log.has("refclock_jupiter: time_pps_getcap failed: ")) << log.text();

    const long long t = kGpsEpoch + 2000 * kWeek + 1000;
    feed(gpos(2000, 1000));
    for (int i = 1; i <= 4; i++)
        feed(pulse(1000 + static_cast<unsigned long>(i), 100ul * static_cast<unsigned long>(i)),
             ntp_stamp(t + i - 1, 0.1));
    EXPECT_EQ(count_lines("UTC "), 4);
    EXPECT_EQ(ring(), 0);
}

TEST_F(Jupiter, TheClearEdgeIsRefused)
{
    start();
    log_capture log;
    fudge(CLK_HAVEFLAG3, CLK_FLAG3);
    EXPECT_TRUE(log.has("refclock_jupiter: invalid capture edge 0")) << log.text();
    EXPECT_EQ(up()->assert, 0u);
}

// ---------------------------------------------------------------- framing

struct FrameCase {
    const char *name;
    std::vector<Bytes> reads;
    std::vector<int> ids;  // the messages framed, in order
    int held;              // bytes held at the end
    const char *line;      // a clockstats line expected, or none
    bool recovers = true;  // a message that follows is read
};

TEST_F(Jupiter, FramerOverByteStreams)
{
    // Checksums without an FF byte, which would eat a sync word behind them.
    const Bytes m77 = msg(77, words({0x1000, 0x2000, 0x3000}));
    const Bytes m78 = msg(78, words({4}));
    const Bytes h79 = msg(79);  // header only, 10 bytes
    std::string whole = m77 + m78;
    std::vector<Bytes> bytewise;
    for (char c : m77)
        bytewise.emplace_back(1, c);
    const Bytes huge = msg(80, {}, 507);     // can never be held whole
    const Bytes biggest = msg(81, {}, 506);  // exactly fills the buffer
    const FrameCase cases[] = {
        {"two in one read", {whole}, {77, 78}, 0, nullptr},
        {"garbage first", {Bytes("\x00\x12\x81\x34", 4) + whole}, {77, 78}, 0, "syncing"},
        {"one byte a read", bytewise, {77}, 0, nullptr},
        {"split in the header", {m77.substr(0, 5), m77.substr(5) + m78}, {77, 78}, 0, nullptr},
        {"split in the checksum", {whole.substr(0, 15), whole.substr(15)}, {77, 78}, 0, nullptr},
        {"FF then other skips both", {Bytes("\xff\x00", 2) + m77}, {77}, 0, "syncing"},
        // The second FF of "FF FF 81" is passed over with the first.
        {"FF FF 81 misses the sync", {Bytes("\xff", 1) + m77 + m78}, {78}, 0, "syncing"},
        {"ten bytes wait", {h79}, {}, 10, nullptr},
        {"ten bytes then more", {h79, m78}, {79, 78}, 0, nullptr},
        {"bad header checksum drops all",
         {msg(77, words({1}), -1, true) + m78},
         {},
         0,
         "bad header checksum!"},
        {"bad payload checksum drops all",
         {msg(77, words({1}), -1, false, true) + m78},
         {},
         0,
         "bad payload checksum!"},
        {"oversize length resyncs", {huge + m78}, {78}, 0, "bad length 507!"},
        // A length that reads as a sync word is not taken for one.
        {"oversize length FF 81", {msg(82, {}, 0x81FF) + m77}, {77}, 0, "bad length 33279!"},
        // Held alone it waits like any header; what follows frees it.
        {"oversize alone", {huge}, {}, 10, nullptr},
        // A message of the largest length waits for all its bytes.
        {"largest length waits", {biggest}, {}, 10, nullptr, false},
        {"overlong read kept to the buffer", {Bytes(1500, '\x00')}, {}, 1, "syncing"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        start();
        rcfake::clockstats.clear();
        for (const auto &r : c.reads)
            feed(r);
        std::vector<int> got;
        for (const auto &l : rcfake::clockstats) {
            int id = 0;
            if (std::sscanf(l.c_str(), "unknown message id %d", &id) == 1)
                got.push_back(id);
        }
        EXPECT_EQ(got, c.ids);
        EXPECT_EQ(up()->ssize, c.held);
        if (c.line != nullptr) {
            EXPECT_TRUE(has_line(c.line));
        }
        // Whatever came before, the next message is read.
        rcfake::clockstats.clear();
        if (c.recovers) {
            feed(msg(90, words({9})) + msg(91, words({9})));
            EXPECT_TRUE(has_line("unknown message id 91"));
        }
        a.reset();
    }
}

TEST_F(Jupiter, LengthsThatDoNotMatchTheIdAreBadFormat)
{
    start();
    feed(msg(1108, words({1, 2, 3})) + msg(1000, words({1})) + msg(1011, words({1, 2})));
    EXPECT_TRUE(has_line("pulse: len 8 != 30"));
    EXPECT_TRUE(has_line("gpos: len 4 != 100"));
    EXPECT_TRUE(has_line("id: len 6 != 108"));
    EXPECT_EQ(pp()->badformat, 3u);
}

// ---------------------------------------------------------------- GPS week

// The civil date of a Unix second, by days since 1970 (not the C library).
struct Civil {
    int year, yday, hour, minute, second;
};
Civil civil_of(long long t)
{
    using namespace std::chrono;
    const sys_days day{days{t >= 0 ? t / 86400 : (t - 86399) / 86400}};
    const year_month_day ymd{day};
    const sys_days jan1{ymd.year() / January / 1};
    const long long secs = t - static_cast<long long>(day.time_since_epoch().count()) * 86400;
    return {static_cast<int>(ymd.year()), static_cast<int>((day - jan1).count()) + 1,
            static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
            static_cast<int>(secs % 60)};
}

TEST_F(Jupiter, WeekFromPositionAndCalendarAgainstACivilCalendar)
{
    struct Case {
        const char *name;
        unsigned gweek;
        unsigned long gsweek;  // position's seconds (may exceed a week)
        unsigned long sweek;   // first time mark
        long long week_used;   // the week the time mark is placed in
    };
    const Case cases[] = {
        {"same week", 2000, 1000, 1001, 2000},
        {"mark after the wrap", 2000, 604799, 0, 2001},
        {"position after the wrap", 2001, 0, 604799, 2000},
        {"position seconds beyond a week", 1999, 604800 + 10, 11, 2000},
        {"mark seconds beyond a week", 2000, 20, 604800 + 21, 2000},
        // Leap day, the last day of a leap year, the first week rollover,
        // a year boundary.
        {"2024-02-29 01:00", 2303, 349199, 349200, 2303},
        {"2024-12-31 23:59", 2347, 259139, 259140, 2347},
        {"1999-08-21 23:59:51", 1023, 604790, 604791, 1023},
        {"2026-12-31 23:59:59", 2451, 431998, 431999, 2451},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        start();
        feed(gpos(c.gweek, c.gsweek));
        feed(pulse(c.sweek, 100));
        const long long t =
            kGpsEpoch + c.week_used * kWeek + static_cast<long long>(c.sweek % kWeek);
        EXPECT_EQ(static_cast<long long>(up()->timecode), t);
        EXPECT_TRUE(has_line("UTC <none>"));
        // The next mark's line and the calendar fields describe this one.
        feed(pulse(c.sweek % kWeek + 1, 200));
        const Civil want = civil_of(t);
        EXPECT_EQ(pp()->year, want.year);
        EXPECT_EQ(pp()->day, want.yday);
        EXPECT_EQ(pp()->hour, want.hour);
        EXPECT_EQ(pp()->minute, want.minute);
        EXPECT_EQ(pp()->second, want.second);
        rcfake::clockstats.clear();
        a.reset();
    }
}

TEST_F(Jupiter, WeekBookkeeping)
{
    start();
    // No week yet: refused until a position with a valid fix.
    feed(pulse(604797, 100));
    EXPECT_TRUE(has_line("pulse: jupiter_parse_t: Unknown gweek"));
    feed(gpos(2100, 604796, 1));
    EXPECT_TRUE(has_line("gpos: Navigation solution not valid"));
    feed(pulse(604797, 200));
    EXPECT_EQ(count_lines("Unknown gweek"), 2);
    feed(gpos(2100, 604797));
    EXPECT_TRUE(has_line("GPS Sat Apr 11 23:59:57 2020 (gweek/sweek 2100/604797)"));
    feed(pulse(604798, 300));
    EXPECT_EQ(up()->gweek, 2100u);
    // An invalid fix forgets the position's week but keeps the week derived.
    feed(gpos(2100, 604798, 1));
    EXPECT_EQ(up()->gpos_gweek, 0u);
    feed(pulse(604799, 400));
    EXPECT_EQ(up()->gweek, 2100u);
    rcfake::clockstats.clear();
    feed(pulse(0, 500));
    EXPECT_TRUE(has_line("NEW gps week 2101"));
    EXPECT_FALSE(has_line("jumped"));
    EXPECT_EQ(static_cast<long long>(up()->timecode), kGpsEpoch + 2101 * kWeek);
    feed(pulse(0, 600));
    EXPECT_TRUE(has_line("gps sweek not incrementing (0)"));
    feed(pulse(5, 700));
    EXPECT_TRUE(has_line("gps sweek jumped (was 0, now 5)"));
    EXPECT_EQ(up()->gweek, 2101u);

    // A jump across the end of the week is a jump, and does not move the week.
    a.reset();
    rcfake::clockstats.clear();
    start();
    feed(gpos(2100, 604798));
    feed(pulse(604799, 100));
    feed(gpos(2100, 604799, 1));
    feed(pulse(5, 200));
    EXPECT_TRUE(has_line("gps sweek jumped (was 604799, now 5)"));
    EXPECT_FALSE(has_line("NEW gps week"));
    EXPECT_EQ(up()->gweek, 2100u);
}

TEST_F(Jupiter, InvalidTimeMarksAreBadTime)
{
    start();
    feed(gpos(2000, 10));
    feed(pulse(11, 100, 0x0002));
    EXPECT_TRUE(has_line("pulse: time mark not valid"));
    feed(pulse(12, 200, 0x0001));
    EXPECT_TRUE(has_line("pulse: time mark not sync'ed to UTC"));
    EXPECT_EQ(pp()->baddata, 2u);
    EXPECT_EQ(pp()->currentstatus, CEVNT_BADTIME);
}

// ---------------------------------------------------------------- pulses

TEST_F(Jupiter, EachPulseIsLabelledByThePreviousTimeMark)
{
    start();
    const unsigned long s0 = 3000;
    const long long t0 = kGpsEpoch + 2200 * kWeek + static_cast<long long>(s0);
    feed(gpos(2200, s0));
    // The clock runs 0.25 s ahead; marks arrive 0.1 s after each pulse and
    // announce the pulse to come.
    for (int i = 0; i < 4; i++) {
        pulse_at(t0 + i, 250000000);
        feed(pulse(s0 + static_cast<unsigned long>(i) + 1,
                   100ul * static_cast<unsigned long>(i + 1)),
             ntp_stamp(t0 + i, 0.35));
    }
    // The first mark only sets the time code.
    ASSERT_EQ(ring(), 3);
    for (int k = 1; k <= 3; k++)
        EXPECT_NEAR(pp()->filter[k], -0.25, 1e-6) << k;
    EXPECT_EQ(pp()->lastrec.l_ui, static_cast<u_int32>(t0 + 3 + 2208988800LL));

    // A mark without a fresh pulse gives nothing.
    feed(pulse(s0 + 5, 500), ntp_stamp(t0 + 4, 0.35));
    EXPECT_EQ(ring(), 3);
    // A poll has the next sample handed on, with event 0.
    refclock_transmit(a->get());
    EXPECT_EQ(up()->polled, 1u);
    rcfake::samples.clear();
    pulse_at(t0 + 5, 250000000);
    feed(pulse(s0 + 6, 600), ntp_stamp(t0 + 5, 0.35));
    EXPECT_EQ(ring(), 4);
    EXPECT_EQ(up()->polled, 0u);
    EXPECT_EQ(pp()->currentstatus, CEVNT_NOMINAL);
    EXPECT_EQ(pp()->lastref.l_ui, pp()->lastrec.l_ui);
    EXPECT_FALSE(rcfake::samples.empty());
}

TEST_F(Jupiter, ASecondMarkInsideTheGuardIsIgnored)
{
    start();
    const long long t0 = kGpsEpoch + 2200 * kWeek + 3000;
    feed(gpos(2200, 3000));
    pulse_at(t0);
    feed(pulse(3001, 990), ntp_stamp(t0, 0.1));
    feed(pulse(3002, 1010), ntp_stamp(t0, 0.3));  // 200 ms later
    EXPECT_TRUE(has_line("avoided firmware bug (stime 10.10, laststime 9.90)"));
    EXPECT_EQ(up()->timecode, t0 + 1);
    // 220 ms is outside it.
    feed(pulse(3002, 1032), ntp_stamp(t0, 0.52));
    EXPECT_EQ(count_lines("avoided firmware bug"), 1);
    EXPECT_EQ(up()->timecode, t0 + 2);
}

TEST_F(Jupiter, TheLimitMovesAnEarlyStampToTheNextSecond)
{
    start();
    fudge(CLK_HAVETIME2, 0, -0.3);
    EXPECT_NEAR(lfp_to_double(up()->limit), 0.3, 1e-9);
    const long long t0 = kGpsEpoch + 2200 * kWeek + 3000;
    feed(gpos(2200, 3000));
    pulse_at(t0 - 1);
    feed(pulse(3000, 100), ntp_stamp(t0 - 1, 0.9));
    // A mark 0.2 s after its pulse, within the limit: the stamp is taken
    // for the pulse a second later.
    pulse_at(t0);
    feed(pulse(3001, 200), ntp_stamp(t0, 0.2));
    ASSERT_EQ(ring(), 1);
    EXPECT_NEAR(newest(), -1.0, 1e-6);
    // Beyond the limit the stamp stays.
    pulse_at(t0 + 1);
    feed(pulse(3002, 300), ntp_stamp(t0 + 1, 0.4));
    ASSERT_EQ(ring(), 2);
    EXPECT_NEAR(newest(), 0.0, 1e-6);
}

// ---------------------------------------------------------------- restarts

TEST_F(Jupiter, AnUnaskedIdentificationSetsTheReceiverUpAgain)
{
    start();
    feed(ident());
    EXPECT_TRUE(has_line("12345678901234567890 chan ver JUP 1.0, 01/02/99 (TIM)"));
    EXPECT_EQ(up()->wantid, 0);
    EXPECT_EQ(written(master), "");
    feed(gpos(2000, 10));
    feed(pulse(11, 100));
    ASSERT_NE(up()->timecode, 0);

    // Announced again unasked: set up again, the rest of that read dropped.
    rcfake::clockstats.clear();
    feed(ident("JUP 2.0") + msg(92, words({1})));
    EXPECT_TRUE(has_line("reset receiver"));
    EXPECT_FALSE(has_line("unknown message id 92"));
    EXPECT_EQ(written(master), kConfig + kStatic);
    EXPECT_EQ(up()->ssize, 0);
    EXPECT_EQ(up()->timecode, 0);
    EXPECT_EQ(up()->wantid, 1);
}

TEST_F(Jupiter, SilentPollsAskForTheReceiverAgain)
{
    start();
    refclock_transmit(a->get());
    refclock_transmit(a->get());
    EXPECT_EQ(pp()->noreply, 0u);
    EXPECT_EQ(written(master), "");
    refclock_transmit(a->get());
    EXPECT_EQ(pp()->noreply, 1u);
    EXPECT_EQ(written(master), kAskId);
    EXPECT_EQ(up()->wantid, 0);
    EXPECT_EQ(pp()->polls, 3u);
    // Its answer sets the receiver up again; any message resets the count.
    feed(ident());
    EXPECT_TRUE(has_line("reset receiver"));
    EXPECT_EQ(written(master), kConfig + kStatic);
    EXPECT_EQ(up()->pollcnt, 2u);
}

}  // namespace
