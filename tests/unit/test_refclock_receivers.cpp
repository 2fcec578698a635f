// The serial time-code drivers (TrueTime, Arbiter, Zyfer, dumb clock,
// Chrono-log, Leitch, HP GPS): their decoders over tables of crafted lines, what
// each writes to its receiver, and malformed input. The test process has a
// mount namespace of its own with a private /dev, where each driver's
// device name leads to a pty (and a private /tmp); the test reads what the driver writes from
// the pty's master and hands readings to the driver as the main loop would.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "log_capture.h"
#include "ntp_io.h"
#include "ntp_proto.h"
#include "ntp_refclock.h"
#include "ntp_stdlib.h"
#include "ntp_status.h"
#include "ntp_syslog.h"
#include "ntp_timer.h"
#include "private_dev.h"
#include "recvbuff.h"
#include "refclock_fakes.h"
#include "refclock_line.h"

using rcfake::Assoc;

namespace {

// The private /dev, and the trace files under /tmp the test's own.
bool private_dev()
{
    static const bool ok = privdev::enter() && mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") == 0;
    return ok;
}

using refline::feed;
using refline::kUnixToNtp;
using refline::ntp_of;
using refline::Receiver;
using refline::stamp_of;

// Hands one reading to the clock's consumer.
// The events a clock reported, by code (repeats of the same event are
// counted by the framework, not raised again).
u_long events_of(struct peer *p, int code)
{
    const struct refclockproc *pp = p->procptr;
    switch (code) {
    case CEVNT_TIMEOUT: return pp->noreply;
    case CEVNT_BADREPLY: return pp->badformat;
    case CEVNT_BADTIME: return pp->baddata;
    default: return pp->currentstatus == code ? 1 : 0;
    }
}

void clear_events(struct peer *p)
{
    struct refclockproc *pp = p->procptr;
    pp->noreply = pp->badformat = pp->baddata = 0;
    pp->currentstatus = 0;
}

// The offsets handed to the clock filter, without the no-reply samples
// the poll adds while the clock is unreachable.
std::vector<double> good()
{
    std::vector<double> out;
    for (const auto &s : rcfake::samples) {
        if (s.disp < REFCLOCK_NOREPLY_DISP)
            out.push_back(s.offset);
    }
    return out;
}

class SerialClock : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!private_dev())
            GTEST_SKIP() << "needs a mount namespace of its own (root)";
        init_lib();
        rcfake::reset();
        sys_precision = -20;
        current_time = 1000;
        init_refclock();
    }
    void TearDown() override { rcfake::reset(); }
};

// ---------------------------------------------------------------- TrueTime

constexpr int kTrue = 5;

TEST_F(SerialClock, TrueTimeIdentifiesATmReceiverAndStartsIt)
{
    Receiver rx("true0");
    Assoc a(kTrue, 0);
    ASSERT_TRUE(refclock_newpeer(a.get()));
    refclock_timer(a.get());  // the start-up commands
    struct refclockproc *pp = a->procptr;
    const u_int32 now = ntp_of(2026, 6, 1, 12, 0, 0);
    auto say = [&](const std::string &line) { feed(a.get(), line + "\r", stamp_of(now)); };

    EXPECT_EQ(rx.written(), std::string("\x03\rP\r"));
    say("?");                        // not a GOES
    EXPECT_EQ(rx.written(), "ST0");  // then a pause before "QV"
    say("?");                        // the answer to ST0 during the pause is not acted on
    EXPECT_EQ(rx.written(), "");
    ASSERT_NE(pp->action, nullptr);
    current_time += 2;
    refclock_timer(a.get());
    EXPECT_EQ(pp->action, nullptr);
    EXPECT_EQ(rx.written(), "QV");
    say("?");  // not a TL3
    EXPECT_EQ(rx.written(), "C\r");
    say("?");  // not an OMEGA
    EXPECT_EQ(rx.written(), "F18\r");
    say(" TRUETIME Mk III");  // a TM: its start-up follows
    EXPECT_EQ(rx.written(), "F18\r");
    say(" TRUETIME Mk III");
    EXPECT_EQ(rx.written(), "F50\r");
    say("F50");
    EXPECT_EQ(rx.written(), "F51\r");
    say("F51");
    EXPECT_EQ(rx.written(), "F08\r");

    // Time codes: only a polled one becomes a sample.
    say("152:12:00:00 ");
    EXPECT_TRUE(good().empty());
    refclock_transmit(a.get());
    feed(a.get(), "152:12:00:01 \r", stamp_of(now + 1, 0.25));
    ASSERT_EQ(good().size(), 1u);
    EXPECT_NEAR(good()[0], -0.25, 1e-6);
    EXPECT_EQ(pp->leap, LEAP_NOWARNING);
    EXPECT_EQ(rx.written(), "");  // a TM in automatic mode is left alone
}

TEST_F(SerialClock, TrueTimeStateTableDrivenByReplies)
{
    // Each case: replies after the first "P\r"; what the driver then wrote.
    struct Case {
        const char *name;
        std::vector<std::string> replies;
        std::string wrote;
    } cases[] = {
        {"goes_west", {"12345+123-456"}, "CC"},
        {"goes_east", {"08000+040+030"}, "CC"},
        {"tcu", {"?", "?", "?", "?", "N4530.00 W12030.00+00123"}, "ST0C\rF18\rPO\rMD3\rTSU\rAU\r"},
        {"tl3", {"?", "VER 01.23"}, "ST0ST1"},
        {"omega", {"?", "?", "152:12:00:00 ", "152:12:00:01 "}, "ST0C\r"},
        {"huh_text", {"ERROR 05 NO SUCH FUNCTION"}, "ST0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        rcfake::reset();
        Receiver rx("true1");
        Assoc a(kTrue, 1);
        ASSERT_TRUE(refclock_newpeer(a.get()));
        refclock_timer(a.get());  // the start-up commands
        struct refclockproc *pp = a->procptr;
        rx.written();
        for (const auto &r : c.replies) {
            feed(a.get(), r + "\r", stamp_of(ntp_of(2026, 6, 1, 12, 0, 0)));
            if (pp->action != nullptr) {
                current_time += 2;
                refclock_timer(a.get());
            }
        }
        std::string want = c.wrote;
        std::string got = rx.written();
        // the pause's "QV" follows every "ST0"
        for (size_t at = want.find("ST0"); at != std::string::npos; at = want.find("ST0", at + 5))
            want.insert(at + 3, "QV");
        EXPECT_EQ(got, want);
    }
}

TEST_F(SerialClock, TrueTimeGoesStationSwapsFudgeTimes)
{
    Receiver rx("true2");
    Assoc a(kTrue, 2);
    ASSERT_TRUE(refclock_newpeer(a.get()));
    refclock_timer(a.get());  // the start-up commands
    struct refclockproc *pp = a->procptr;
    pp->fudgetime1 = 0.001;
    pp->fudgetime2 = 0.002;
    const l_fp t = stamp_of(ntp_of(2026, 6, 1, 12, 0, 0));
    feed(a.get(), "08000+040+030\r", t);  // east; a fresh unit holds west (0)
    EXPECT_DOUBLE_EQ(pp->fudgetime1, 0.002);
    feed(a.get(), "11000+040+030\r", t);  // west
    EXPECT_DOUBLE_EQ(pp->fudgetime1, 0.001);
    feed(a.get(), "11000+040+030\r", t);  // the same station: no swap
    EXPECT_DOUBLE_EQ(pp->fudgetime1, 0.001);
    feed(a.get(), "20000+040+030\r", t);  // out of range: unknown, kept
    EXPECT_DOUBLE_EQ(pp->fudgetime1, 0.001);
}

TEST_F(SerialClock, TrueTimeMalformedAndShortLines)
{
    Receiver rx("true3");
    Assoc a(kTrue, 3);
    ASSERT_TRUE(refclock_newpeer(a.get()));
    refclock_timer(a.get());  // the start-up commands
    const l_fp t = stamp_of(ntp_of(2026, 6, 1, 12, 0, 0));
    // A long line leaves characters in the buffer a short one must not see.
    feed(a.get(), "N4530.00 W12030.00+00123\r", t);
    const u_long before = events_of(a.get(), CEVNT_BADREPLY);
    for (const char *bad : {"N", "N4530", "152:12", "ab:cd:ef:gh ", "F", "F99", "VER", "12345+"}) {
        feed(a.get(), std::string(bad) + "\r", t);
    }
    EXPECT_GE(events_of(a.get(), CEVNT_BADREPLY) - before, 1u);
    // The quality "?" marks the code not synchronised.
    refclock_transmit(a.get());
    feed(a.get(), "152:12:00:00?\r", t);
    EXPECT_EQ(a->procptr->leap, LEAP_NOTINSYNC);
    feed(a.get(), std::string(300, '9') + "\r", t);  // overlong: cut, no crash
}

TEST_F(SerialClock, TrueTimeListenOnlyWritesNothing)
{
    Receiver rx("true4");
    Assoc a(kTrue, 4);
    ASSERT_TRUE(refclock_newpeer(a.get()));
    // The fudge settings come after the start, before the first commands.
    a->procptr->sloppyclockflag |= CLK_FLAG1;
    refclock_timer(a.get());
    for (int i = 0; i < 4; i++)
        refclock_transmit(a.get());
    feed(a.get(), "?\r", stamp_of(ntp_of(2026, 6, 1, 12, 0, 0)));
    EXPECT_EQ(rx.written(), "");
    EXPECT_GE(events_of(a.get(), CEVNT_TIMEOUT), 1u);
    feed(a.get(), "152:12:00:00 \r", stamp_of(ntp_of(2026, 6, 1, 12, 0, 0)));
    EXPECT_EQ(good().size(), 1u);
}

TEST_F(SerialClock, TrueTimeTraceFileIsCreatedExclusively)
{
    constexpr int unit = 77;
    const std::string name = "/tmp/true77.debug";
    unlink(name.c_str());
    {
        Receiver rx("true77");
        Assoc a(kTrue, unit);
        ASSERT_TRUE(refclock_newpeer(a.get()));
        refclock_timer(a.get());  // the start-up commands
        a->procptr->sloppyclockflag |= CLK_FLAG2;
        feed(a.get(), "?\r", stamp_of(ntp_of(2026, 6, 1, 12, 0, 0)));
    }
    struct stat st {};
    ASSERT_EQ(stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    FILE *f = std::fopen(name.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[256] = {};
    ASSERT_NE(std::fgets(buf, sizeof(buf), f), nullptr);
    std::fclose(f);
    EXPECT_EQ(std::string(buf).rfind("true77: ", 0), 0u) << buf;
    // A file already there is never written.
    truncate(name.c_str(), 0);
    {
        Receiver rx("true77");
        Assoc a(kTrue, unit);
        ASSERT_TRUE(refclock_newpeer(a.get()));
        refclock_timer(a.get());  // the start-up commands
        a->procptr->sloppyclockflag |= CLK_FLAG2;
        feed(a.get(), "?\r", stamp_of(ntp_of(2026, 6, 1, 12, 0, 0)));
    }
    ASSERT_EQ(stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    unlink(name.c_str());
}

// ---------------------------------------------------------------- Arbiter

constexpr int kArbiter = 11;

TEST_F(SerialClock, ArbiterDialogueByMode)
{
    for (u_int32 mode : {0u, 1u}) {
        SCOPED_TRACE(mode);
        rcfake::reset();
        const std::string f = mode == 0 ? "B" : "O";
        Receiver rx("gps0");
        Assoc a(kArbiter, 0);
        a->ttl = mode;
        ASSERT_TRUE(refclock_newpeer(a.get()));
        EXPECT_EQ(rx.written(), f + "0");
        const u_int32 now = ntp_of(2026, 6, 1, 12, 0, 0);
        refclock_transmit(a.get());
        EXPECT_EQ(rx.written(), "TQ");
        feed(a.get(), "TQ7\r", stamp_of(now));
        EXPECT_EQ(rx.written(), "SR");
        feed(a.get(), "SR0123456789\r", stamp_of(now));
        EXPECT_EQ(rx.written(), f + "5");
        // The first code after the dialogue is skipped; a code's time is
        // the arrival of the line before it (the on-time mark).
        feed(a.get(), " 26 152 11:59:58.000    \r", stamp_of(now - 1, 0.125));
        feed(a.get(), " 26 152 11:59:59.000    \r", stamp_of(now, 0.125));
        feed(a.get(), " 26 152 12:00:00.000    \r", stamp_of(now + 1, 0.125));
        EXPECT_EQ(rx.written(), f + "0" + f + "0");
        EXPECT_DOUBLE_EQ(a->procptr->disp, 0.001);
        EXPECT_EQ(std::string(a->procptr->a_lastcode).substr(22, 1), "7");
        EXPECT_NE(std::string(a->procptr->a_lastcode).find("0123456789"), std::string::npos);
        refclock_transmit(a.get());
        ASSERT_EQ(good().size(), 1u);
        EXPECT_NEAR(good()[0], -0.125, 1e-6);
    }
}

TEST_F(SerialClock, ArbiterQualityToDispersion)
{
    struct Case {
        char q;
        double disp;
        int event;  // -1: a sample is taken
    } cases[] = {
        {'0', 1e-7, -1},
        {'4', 1e-6, -1},
        {'5', 1e-5, -1},
        {'6', 1e-4, -1},
        {'7', 1e-3, -1},
        {'8', 1e-2, -1},
        {'9', 0.1, -1},
        {'A', 1.0, -1},
        {'B', 10.0, -1},
        {'F', 16.0, CEVNT_FAULT},
        {'2', 16.0, CEVNT_BADREPLY},
        {'x', 16.0, CEVNT_BADREPLY},
    };
    Receiver rx("gps1");
    Assoc a(kArbiter, 1);
    ASSERT_TRUE(refclock_newpeer(a.get()));
    const u_int32 now = ntp_of(2026, 6, 1, 12, 0, 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.q);
        clear_events(a.get());
        struct refclockproc *pp = a->procptr;
        const int ring = pp->coderecv;
        refclock_transmit(a.get());
        feed(a.get(), std::string("TQ") + c.q + "\r", stamp_of(now));
        feed(a.get(), "SR00\r", stamp_of(now));
        feed(a.get(), " 26 152 11:59:59.000    \r", stamp_of(now));
        feed(a.get(), " 26 152 12:00:00.000    \r", stamp_of(now));
        EXPECT_DOUBLE_EQ(pp->disp, c.disp);
        if (c.event < 0) {
            EXPECT_NE(pp->coderecv, ring);
        } else {
            EXPECT_EQ(pp->coderecv, ring);
            EXPECT_EQ(events_of(a.get(), c.event), 1u);
        }
        rx.written();
    }
}

TEST_F(SerialClock, ArbiterRefusesOtherModesAndBoundsItsTexts)
{
    {
        Receiver rx("gps2");
        Assoc a(kArbiter, 2);
        a->ttl = 2;
        log_capture log;
        EXPECT_FALSE(refclock_newpeer(a.get()));
        EXPECT_EQ(log.count("ARBITER: Invalid mode 2"), 1);
        EXPECT_EQ(rx.written(), "");
    }
    Receiver rx("gps3");
    Assoc a(kArbiter, 3);
    ASSERT_TRUE(refclock_newpeer(a.get()));
    a->procptr->sloppyclockflag |= CLK_FLAG4;
    const l_fp t = stamp_of(ntp_of(2026, 6, 1, 12, 0, 0));
    refclock_transmit(a.get());
    rx.written();
    feed(a.get(), "TQ0\r", t);
    feed(a.get(), "SR" + std::string(100, 's') + "\r", t);
    EXPECT_EQ(rx.written(), "SRLA");
    feed(a.get(), "LA" + std::string(100, 'a') + "\r", t);
    feed(a.get(), "LO" + std::string(100, 'o') + "\r", t);
    feed(a.get(), "LH" + std::string(100, 'h') + "\r", t);
    feed(a.get(), "DB" + std::string(100, 'd') + "\r", t);
    EXPECT_EQ(rx.written(), "LOLHDBB5");
    ASSERT_FALSE(rcfake::clockstats.empty());
    EXPECT_EQ(rcfake::clockstats.back().size(), 79u);
    feed(a.get(), " 26 152 12:00:00.000    " + std::string(100, 'z') + "\r", t);
    EXPECT_LT(std::strlen(a->procptr->a_lastcode), sizeof(a->procptr->a_lastcode));
    // Malformed codes: event 2 and the stop command.
    clear_events(a.get());
    feed(a.get(), "x2x 152 12:00:00.000       \r", t);
    EXPECT_EQ(events_of(a.get(), CEVNT_BADREPLY), 1u);
    EXPECT_EQ(rx.written(), "B0B0");
}

// ---------------------------------------------------------------- Zyfer

constexpr int kZyfer = 42;

TEST_F(SerialClock, ZyferRecordsAssembledAcrossReads)
{
    Receiver rx("zyfer0");
    Assoc a(kZyfer, 0);
    ASSERT_TRUE(refclock_newpeer(a.get()));
    struct refclockproc *pp = a->procptr;
    const u_int32 now = ntp_of(2026, 6, 1, 12, 0, 0);
    refclock_transmit(a.get());
    // Bytes before a record's "!" are dropped.
    feed(a.get(), "\r\n", stamp_of(now - 1));
    feed(a.get(), "!TIME,2026,152,1", stamp_of(now, 0.5));
    feed(a.get(), "2,00,00,2,", stamp_of(now, 0.6));
    EXPECT_TRUE(good().empty());
    feed(a.get(), "1,1", stamp_of(now, 0.7));
    ASSERT_EQ(good().size(), 1u);
    EXPECT_NEAR(good()[0], -0.5, 1e-6);  // stamped at the "!"
    EXPECT_EQ(rcfake::clockstats.back(), "!TIME,2026,152,12,00,00,2,1,1");

    // Operation mode 2 takes the clock out of sync; a good record restores it.
    refclock_transmit(a.get());
    feed(a.get(), "!TIME,2026,152,12,00,01,2,1,2", stamp_of(now + 1));
    EXPECT_EQ(pp->leap, LEAP_NOTINSYNC);
    EXPECT_EQ(good().size(), 1u);
    feed(a.get(), "!TIME,2026,152,12,00,02,2,1,1", stamp_of(now + 2));
    EXPECT_EQ(pp->leap, LEAP_NOWARNING);
    EXPECT_EQ(good().size(), 2u);

    struct Case {
        const char *record;
        int event;
    } bad[] = {
        {"!TIME,2026,152,12,00,03,3,1,1", CEVNT_BADTIME},    // time mode 3
        {"!TIME,2026,152,12,00,03,2,1,1,9", CEVNT_BADTIME},  // 31 characters
        {"!TIME,2026,15x,12,00,03,2,1,1", CEVNT_BADREPLY},   // not a number
        {"!TIMX,2026,152,12,00,03,2,1,1", CEVNT_BADREPLY},
    };
    for (const auto &c : bad) {
        SCOPED_TRACE(c.record);
        clear_events(a.get());
        feed(a.get(), c.record, stamp_of(now + 3));
        EXPECT_EQ(events_of(a.get(), c.event), 1u);
    }
    feed(a.get(), "!" + std::string(200, ','), stamp_of(now + 3));  // no crash
    feed(a.get(), std::string(200, '9'), stamp_of(now + 3));
}

// ---------------------------------------------------------- local-time clocks

constexpr int kChronolog = 32;
constexpr int kDumb = 33;

struct ZoneGuard {
    std::string old;
    bool had;
    explicit ZoneGuard(const char *tz)
    {
        const char *o = std::getenv("TZ");
        had = o != nullptr;
        if (had)
            old = o;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ZoneGuard()
    {
        if (had)
            setenv("TZ", old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
};

// Local hh:mm:ss of a Unix time in the current zone.
std::string local_hms(time_t t, const char *fmt = "%H:%M:%S")
{
    struct tm lt {};
    localtime_r(&t, &lt);
    char buf[40];
    std::strftime(buf, sizeof(buf), fmt, &lt);
    return buf;
}

TEST_F(SerialClock, DumbClockConvertsLocalTimeInTwoZones)
{
    for (const char *tz : {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3"}) {
        SCOPED_TRACE(tz);
        ZoneGuard zone(tz);
        rcfake::reset();
        Receiver rx("dumbclock0");
        Assoc a(kDumb, 0);
        ASSERT_TRUE(refclock_newpeer(a.get()));
        const time_t now = time(nullptr);
        // The code's stamp comes from the line end before it.
        const time_t code = now - 10;
        feed(a.get(), "\r", stamp_of(static_cast<u_int32>(code) + kUnixToNtp, 0.25));
        feed(a.get(), local_hms(code) + "\r",
             stamp_of(static_cast<u_int32>(code) + kUnixToNtp, 0.3));
        ASSERT_EQ(good().size(), 1u);
        EXPECT_NEAR(good()[0], -0.25, 1e-6);
        EXPECT_EQ(rcfake::clockstats.size(), 1u);
        clear_events(a.get());
        feed(a.get(), "12-00-00\r", stamp_of(static_cast<u_int32>(now) + kUnixToNtp));
        EXPECT_EQ(events_of(a.get(), CEVNT_BADREPLY), 1u);
        feed(a.get(), std::string(200, '1') + "\r",
             stamp_of(static_cast<u_int32>(now) + kUnixToNtp));
    }
}

TEST_F(SerialClock, DumbClockPlacesCodesAcrossTheHostsMidnight)
{
    // The host's clock is the real one; the zone is chosen so that local
    // midnight lies 30 s ahead of or behind the host's present time.
    const time_t now = time(nullptr);
    struct tm g {};
    gmtime_r(&now, &g);
    const int since_midnight_utc = g.tm_hour * 3600 + g.tm_min * 60 + g.tm_sec;
    struct Case {
        int local_offset;  // local time minus UTC at which local now is 00:00:30 or 23:59:30
        time_t code;       // the code's UTC second
    } cases[] = {
        {30 - since_midnight_utc, now - 60},   // host 00:00:30, clock 23:59:30 yesterday
        {-30 - since_midnight_utc, now + 40},  // host 23:59:30, clock 00:00:10 tomorrow
    };
    for (const auto &c : cases) {
        // POSIX TZ offsets are hours west; only whole seconds, kept within a day.
        int west = -c.local_offset;
        while (west > 12 * 3600)
            west -= 86400;
        while (west < -12 * 3600)
            west += 86400;
        char tz[64];
        std::snprintf(tz, sizeof(tz), "X%c%d:%02d:%02d", west < 0 ? '-' : '+',
                      std::abs(west) / 3600, std::abs(west) / 60 % 60, std::abs(west) % 60);
        SCOPED_TRACE(tz);
        ZoneGuard zone(tz);
        rcfake::reset();
        Receiver rx("dumbclock1");
        Assoc a(kDumb, 1);
        ASSERT_TRUE(refclock_newpeer(a.get()));
        const l_fp t = stamp_of(static_cast<u_int32>(c.code) + kUnixToNtp);
        feed(a.get(), "\r", t);
        feed(a.get(), local_hms(c.code) + "\r", t);
        ASSERT_EQ(good().size(), 1u);
        EXPECT_NEAR(good()[0], 0.0, 1e-6);
    }
}

TEST_F(SerialClock, ChronologDateAndTimeLines)
{
    for (const char *tz : {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3"}) {
        SCOPED_TRACE(tz);
        ZoneGuard zone(tz);
        rcfake::reset();
        Receiver rx("chronolog0");
        Assoc a(kChronolog, 0);
        ASSERT_TRUE(refclock_newpeer(a.get()));
        // Summer time in the zone with summer time: 1 June, and 1 January.
        for (int month : {6, 1}) {
            rcfake::samples.clear();
            const u_int32 utc = ntp_of(2026, month, 1, 12, 0, 0);
            const time_t unix_t = static_cast<time_t>(utc - kUnixToNtp);
            // The time's stamp is the line before it.
            feed(a.get(), local_hms(unix_t, "Y %y/%m/%d") + "\r", stamp_of(utc, 0.5));
            feed(a.get(), "\r", stamp_of(utc, 0.55));
            feed(a.get(), local_hms(unix_t, "Z %H:%M:%S") + "\r", stamp_of(utc, 0.6));
            ASSERT_EQ(good().size(), 1u) << month;
            EXPECT_NEAR(good()[0], -0.5, 1e-6);
        }
        clear_events(a.get());
        feed(a.get(), "Q 12:00:00\r", stamp_of(ntp_of(2026, 6, 1, 12, 0, 0)));
        feed(a.get(), "Y\r", stamp_of(ntp_of(2026, 6, 1, 12, 0, 0)));
        feed(a.get(), std::string(200, 'Z') + "\r", stamp_of(ntp_of(2026, 6, 1, 12, 0, 0)));
        EXPECT_EQ(events_of(a.get(), CEVNT_BADREPLY) + events_of(a.get(), CEVNT_BADTIME), 0u);
    }
}

TEST_F(SerialClock, ChronologTwoDigitYears)
{
    ZoneGuard zone("UTC0");
    Receiver rx("chronolog1");
    Assoc a(kChronolog, 1);
    ASSERT_TRUE(refclock_newpeer(a.get()));
    // 68 is 2068 and 69 is 1969. The sample itself takes its year from the
    // arrival (a date before February, where leap years do not shift the day of the year), so every
    // one of these is taken.
    struct Case {
        const char *date;
        int year;
    } cases[] = {{"Y 68/01/15", 2068}, {"Y 69/01/15", 1969}, {"Y 26/01/15", 2026}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.date);
        rcfake::samples.clear();
        clear_events(a.get());
        const l_fp t = stamp_of(ntp_of(2026, 1, 15, 12, 0, 0));
        feed(a.get(), std::string(c.date) + "\r", t);
        feed(a.get(), "\r", t);
        feed(a.get(), "Z 12:00:00\r", t);
        EXPECT_EQ(a->procptr->year, c.year);
        EXPECT_EQ(good().size(), 1u);
    }
}

// ---------------------------------------------------------------- HP GPS

constexpr int kHp = 26;

// "T2yyyymmddhhmmssTFLSY" and its checksum.
std::string hp_code(int y, int mo, int d, int h, int mi, int s, char leap = '0', char sync = '0',
                    int adjust = 0)
{
    char body[32];
    std::snprintf(body, sizeof(body), "T2%04d%02d%02d%02d%02d%02d35%c0%c", y, mo, d, h, mi, s, leap,
                  sync);
    unsigned sum = 0;
    for (const char *p = body; *p; p++)
        sum += static_cast<u_char>(*p);
    char out[40];
    std::snprintf(out, sizeof(out), "%s%02X", body, (sum + adjust) & 0xff);
    return out;
}

TEST_F(SerialClock, HpGpsStartPollAndTimeZones)
{
    Receiver rx("hpgps0");
    Assoc a(kHp, 0);
    ASSERT_TRUE(refclock_newpeer(a.get()));
    struct refclockproc *pp = a->procptr;
    EXPECT_EQ(rx.written(), "*IDN?\r:PTIME:TZONE?\r");
    const u_int32 now = ntp_of(2015, 1, 1, 2, 30, 0);
    feed(a.get(), "HEWLETT-PACKARD,58503A,0,3325A00000\r", stamp_of(now));
    ASSERT_EQ(rcfake::clockstats.size(), 1u);  // the identification, gathered
    feed(a.get(), "scpi > -5,0\r", stamp_of(now));
    refclock_transmit(a.get());
    EXPECT_EQ(rx.written(), ":PTIME:TCODE?\r");
    // 21:30 on 31 December 2014 five hours behind UTC is 02:30 on 1 January.
    feed(a.get(), "scpi > " + hp_code(2014, 12, 31, 21, 30, 0) + "\r", stamp_of(now, 0.25));
    ASSERT_EQ(good().size(), 1u);
    EXPECT_NEAR(good()[0], -0.25, 1e-6);
    EXPECT_EQ(pp->day, 1);
    EXPECT_EQ(pp->hour, 2);

    // One hour ahead: 00:30 on 1 January 2015 is 23:30 on day 365 of 2014.
    feed(a.get(), "scpi > +1,0\r", stamp_of(now));
    const u_int32 then = ntp_of(2014, 12, 31, 23, 30, 0);
    feed(a.get(), "scpi > " + hp_code(2015, 1, 1, 0, 30, 0) + "\r", stamp_of(then));
    EXPECT_EQ(pp->day, 365);
    EXPECT_EQ(pp->hour, 23);
    EXPECT_EQ(good().size(), 2u);
}

TEST_F(SerialClock, HpGpsDecodeTable)
{
    Receiver rx("hpgps1");
    Assoc a(kHp, 1);
    ASSERT_TRUE(refclock_newpeer(a.get()));
    struct refclockproc *pp = a->procptr;
    feed(a.get(), "ID\r", stamp_of(ntp_of(2016, 6, 30, 12, 0, 0)));
    struct Case {
        const char *name;
        std::string line;
        u_int32 at;
        int event;  // -1: a sample
        int leap;
        int yday;
    } cases[] = {
        {"june_insert", hp_code(2016, 6, 30, 12, 0, 0, '+'), ntp_of(2016, 6, 30, 12, 0, 0), -1,
         LEAP_ADDSECOND, 182},
        {"june_delete", hp_code(2016, 6, 30, 12, 0, 0, '-'), ntp_of(2016, 6, 30, 12, 0, 0), -1,
         LEAP_DELSECOND, 182},
        {"may_plus", hp_code(2016, 5, 31, 12, 0, 0, '+'), ntp_of(2016, 5, 31, 12, 0, 0), -1,
         LEAP_NOWARNING, 152},
        {"unsynced", hp_code(2016, 6, 30, 12, 0, 0, '+', '1'), ntp_of(2016, 6, 30, 12, 0, 0), -1,
         LEAP_NOTINSYNC, 182},
        {"bad_leap_char", hp_code(2016, 6, 30, 12, 0, 0, 'x'), ntp_of(2016, 6, 30, 12, 0, 0),
         CEVNT_BADTIME, -1, -1},
        {"checksum_off", hp_code(2016, 6, 30, 12, 0, 0, '0', '0', 1), ntp_of(2016, 6, 30, 12, 0, 0),
         CEVNT_BADREPLY, -1, -1},
        {"feb29_common", hp_code(2015, 2, 29, 12, 0, 0), ntp_of(2015, 3, 1, 12, 0, 0),
         CEVNT_BADTIME, -1, -1},
        {"feb29_leap", hp_code(2016, 2, 29, 12, 0, 0), ntp_of(2016, 2, 29, 12, 0, 0), -1,
         LEAP_NOWARNING, 60},
        {"month13", hp_code(2016, 13, 1, 12, 0, 0), ntp_of(2016, 6, 1, 12, 0, 0), CEVNT_BADTIME, -1,
         -1},
        {"short", "T2201606", ntp_of(2016, 6, 1, 12, 0, 0), CEVNT_BADREPLY, -1, -1},
        {"one_char", "scpi > T", ntp_of(2016, 6, 1, 12, 0, 0), CEVNT_BADREPLY, -1, -1},
        {"other_kind", "XYZ", ntp_of(2016, 6, 1, 12, 0, 0), CEVNT_BADREPLY, -1, -1},
        {"tz_out_of_range", "+14,0", ntp_of(2016, 6, 1, 12, 0, 0), CEVNT_BADREPLY, -1, -1},
        {"nondigits", "T2abcdefghijklmnopqrsXX", ntp_of(2016, 6, 1, 12, 0, 0), CEVNT_BADREPLY, -1,
         -1},
        {"overlong", std::string(300, '>'), ntp_of(2016, 6, 1, 12, 0, 0), CEVNT_BADREPLY, -1, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        rcfake::samples.clear();
        clear_events(a.get());
        feed(a.get(), c.line + "\r", stamp_of(c.at));
        if (c.event < 0) {
            EXPECT_EQ(pp->leap, c.leap);
            EXPECT_EQ(pp->day, c.yday);
            EXPECT_EQ(events_of(a.get(), CEVNT_BADREPLY) + events_of(a.get(), CEVNT_BADTIME), 0u);
        } else {
            EXPECT_EQ(events_of(a.get(), c.event), 1u);
        }
    }
}

TEST_F(SerialClock, HpGpsPromptErrorAndStatusScreen)
{
    Receiver rx("hpgps2");
    Assoc a(kHp, 2);
    ASSERT_TRUE(refclock_newpeer(a.get()));
    const u_int32 now = ntp_of(2016, 6, 1, 12, 0, 0);
    feed(a.get(), "ID\r", stamp_of(now));
    rx.written();
    // "scpi >" holds an E before its last s only: no error.
    feed(a.get(), "ERR scpi > +0,0\r", stamp_of(now));
    EXPECT_EQ(rx.written(), "");
    a->procptr->sloppyclockflag |= CLK_FLAG4;
    feed(a.get(), "E-113> " + hp_code(2016, 6, 1, 12, 0, 0) + "\r", stamp_of(now));
    EXPECT_EQ(rx.written(), "*CLS\r\r:SYSTEM:PRINT?\r");
    EXPECT_EQ(good().size(), 1u);
    // The next 22 lines are the status screen, as one clockstats line.
    rcfake::clockstats.clear();
    for (int i = 0; i < 22; i++)
        feed(a.get(), "status line " + std::to_string(i) + "\r", stamp_of(now));
    ASSERT_EQ(rcfake::clockstats.size(), 1u);
    EXPECT_EQ(rcfake::clockstats[0].rfind("\nstatus line 0\n", 0), 0u);
    EXPECT_NE(rcfake::clockstats[0].find("status line 21"), std::string::npos);
    EXPECT_EQ(rx.written(), "");
}

// The receiver ends each reply with CR LF, so an empty line follows every
// reply: the last time code the clock shows (its text and its length, as a
// mode 6 clock-variable read takes them) is still that reply's.
TEST_F(SerialClock, HpGpsLineEndKeepsTheLastTimeCode)
{
    Receiver rx("hpgps4");
    Assoc a(kHp, 4);
    ASSERT_TRUE(refclock_newpeer(a.get()));
    const u_int32 now = ntp_of(2016, 6, 1, 12, 0, 0);
    feed(a.get(), "ID\r", stamp_of(now));
    const std::string code = "scpi > " + hp_code(2016, 6, 1, 12, 0, 0);
    for (const char *line_end : {"\n", "\r", ""}) {
        SCOPED_TRACE(testing::Message() << "line end of " << std::strlen(line_end) << " bytes");
        feed(a.get(), code + "\r", stamp_of(now));
        feed(a.get(), line_end, stamp_of(now, 0.001));
        refclockstat out{};
        refclock_control(&a->srcadr, nullptr, &out);
        ASSERT_NE(out.p_lastcode, nullptr);
        EXPECT_EQ(std::string(out.p_lastcode, out.lencode), code);
        EXPECT_EQ(std::strlen(out.p_lastcode), code.size());
    }
    // A shorter reply after a longer one: the length is the shorter's.
    feed(a.get(), "scpi > +0,0\r", stamp_of(now));
    feed(a.get(), "\n", stamp_of(now, 0.001));
    EXPECT_EQ(std::string(a->procptr->a_lastcode, a->procptr->lencode), "scpi > +0,0");
    EXPECT_EQ(std::strlen(a->procptr->a_lastcode), std::strlen("scpi > +0,0"));
}

TEST_F(SerialClock, HpGpsSilenceAfterTwoPolls)
{
    Receiver rx("hpgps3");
    Assoc a(kHp, 3);
    ASSERT_TRUE(refclock_newpeer(a.get()));
    refclock_transmit(a.get());
    refclock_transmit(a.get());
    EXPECT_EQ(events_of(a.get(), CEVNT_TIMEOUT), 0u);
    refclock_transmit(a.get());
    EXPECT_EQ(events_of(a.get(), CEVNT_TIMEOUT), 1u);
}

// ---------------------------------------------------------------- Leitch

constexpr int kLeitch = 13;

TEST_F(SerialClock, LeitchDialogueGivesTheSmallestOffset)
{
    Receiver rx("leitch0");
    Assoc a(kLeitch, 0);
    ASSERT_TRUE(refclock_newpeer(a.get()));
    EXPECT_EQ(a->procptr->refid, htonl(0x41544f4d));  // "ATOM"
    const u_int32 now = ntp_of(1999, 12, 31, 12, 0, 0);
    refclock_transmit(a.get());
    EXPECT_EQ(rx.written(), std::string("D\r\0", 3));
    feed(a.get(), "991231\n", stamp_of(now));
    EXPECT_EQ(rx.written(), std::string("T\r\0", 3));
    // The first two replies carry an hour's correction; the third is the
    // smallest offset: the clock's time plus 15 ms, minus the arrival.
    feed(a.get(), "120000\n", stamp_of(now, 0.5));
    feed(a.get(), "120001\n", stamp_of(now + 1, 0.5));
    feed(a.get(), "120002\n", stamp_of(now + 2, 0.5));
    ASSERT_EQ(good().size(), 1u);
    EXPECT_NEAR(good()[0], 0.015 - 0.5, 1e-6);
    // Two polls without a finished dialogue: "D", then nothing.
    refclock_transmit(a.get());
    EXPECT_EQ(rx.written(), std::string("D\r\0", 3));
    refclock_transmit(a.get());
    EXPECT_EQ(rx.written(), "");
}

TEST_F(SerialClock, LeitchDatesAndBadReplies)
{
    Receiver rx("leitch0");
    Assoc a(kLeitch, 0);
    ASSERT_TRUE(refclock_newpeer(a.get()));
    struct Case {
        const char *reply;
        bool good;
        u_int32 at;  // a day of the year off by one puts the time a day away: refused
    } cases[] = {
        {"991231\n", true, ntp_of(1999, 12, 31, 12, 0, 0)},
        {"000301\n", true, ntp_of(2000, 3, 1, 12, 0, 0)},
        {"260301\n", true, ntp_of(2026, 3, 1, 12, 0, 0)},
        {"991301\n", false, 0},
        {"990001\n", false, 0},
        {"990230\n", false, 0},
        {"99123a\n", false, 0},
        {"9912310\n", false, 0},  // 8 bytes: ignored
    };
    // A poll that finds a dialogue going abandons it: poll until "D" is sent.
    auto start_dialogue = [&] {
        for (int i = 0; i < 2; i++) {
            refclock_transmit(a.get());
            if (rx.written().ends_with(std::string("D\r\0", 3)))
                return;
        }
        ADD_FAILURE() << "no date request";
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reply);
        rcfake::samples.clear();
        start_dialogue();
        const u_int32 at = c.at ? c.at : ntp_of(2026, 6, 1, 12, 0, 0);
        feed(a.get(), c.reply, stamp_of(at));
        EXPECT_EQ(rx.written() == std::string("T\r\0", 3), c.good);
        if (!c.good)
            continue;
        feed(a.get(), "110000\n", stamp_of(at));
        feed(a.get(), "110000\n", stamp_of(at));
        feed(a.get(), "120000\n", stamp_of(at));
        ASSERT_EQ(good().size(), 1u);
        EXPECT_NEAR(good()[0], 0.015, 1e-6);
    }
    // Bad times return the dialogue to idle: nothing is sampled.
    for (const char *bad : {"240000\n", "126100\n", "12000x\n"}) {
        SCOPED_TRACE(bad);
        rcfake::samples.clear();
        start_dialogue();
        const u_int32 at = ntp_of(2026, 6, 1, 12, 0, 0);
        feed(a.get(), "260601\n", stamp_of(at));
        feed(a.get(), bad, stamp_of(at));
        feed(a.get(), "110000\n", stamp_of(at));
        feed(a.get(), "120000\n", stamp_of(at));
        EXPECT_TRUE(good().empty());
    }
}

TEST_F(SerialClock, LeitchUnitZeroOnlyAndItsOwnStratum)
{
    {
        Receiver rx("leitch1");
        Assoc a(kLeitch, 1);
        log_capture log;
        EXPECT_FALSE(refclock_newpeer(a.get()));
        EXPECT_EQ(log.count("leitch_start: unit 1 invalid"), 1);
    }
    Receiver rx("leitch0");
    {
        Assoc a(kLeitch, 0);
        ASSERT_TRUE(refclock_newpeer(a.get()));
        refclockstat in{};
        in.haveflags = CLK_HAVEVAL1 | CLK_HAVEVAL2;
        in.fudgeval1 = 3;
        std::memcpy(&in.fudgeval2, "CSD5", 4);
        refclockstat out{};
        refclock_control(&a->srcadr, &in, &out);
        EXPECT_EQ(a->stratum, 3);
        EXPECT_EQ(out.type, 13);
        EXPECT_EQ(out.fudgeval1, 3);
        EXPECT_EQ(std::memcmp(&out.fudgeval2, "CSD5", 4), 0);
        EXPECT_STREQ(out.clockdesc, "Leitch: CSD 5300 Master Clock System Driver");
    }
    // The unit stays marked in use after its association went.
    Assoc again(kLeitch, 0);
    log_capture log;
    EXPECT_FALSE(refclock_newpeer(again.get()));
    EXPECT_EQ(log.count("leitch_start: unit 0 in use"), 1);
}

}  // namespace
