// The Arcron clock: the send queue, the per-character stamp correction,
// mode 0's day of year with summer time against std::chrono's civil
// calendar, the year window, and, through a pty of the test's own /dev
// with a controlled current_time, the queue drain, time codes written in
// blocks, the signal status, and the hourly resynchronisation with its
// quality window.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <string>

#include "log_capture.h"
#include "ntp_proto.h"
#include "ntp_refclock.h"
#include "ntp_stdlib.h"
#include "ntp_status.h"
#include "ntp_systime.h"
#include "ntp_timer.h"
#include "private_dev.h"
#include "recvbuff.h"
#include "refclock_arc.h"
#include "refclock_fakes.h"

using rcfake::Assoc;

namespace {

constexpr unsigned kArc = 27;
constexpr u_int32 kUnixEpoch = 2208988800u;

TEST(ArcQueue, RoomAndOverrun)
{
    char q[5] = {};
    EXPECT_EQ(arc_space_left(q), 4);
    EXPECT_EQ(arc_queue(q, "h\r"), 1);
    EXPECT_EQ(arc_space_left(q), 2);
    EXPECT_EQ(arc_queue(q, "o\r"), 1);
    EXPECT_EQ(std::string(q, 4), "h\ro\r");
    EXPECT_EQ(arc_space_left(q), 0);
    EXPECT_EQ(arc_queue(q, "g"), 0);
    EXPECT_EQ(std::string(q, 4), "h\ro\r");
    // A slot freed at the front: room counts from the end only.
    char r[5] = {'\0', 'o', '\0', '\0', '\0'};
    EXPECT_EQ(arc_space_left(r), 2);
    EXPECT_EQ(arc_queue(r, "abc"), 0);
}

TEST(ArcStamp, CharacterOffsets)
{
    EXPECT_EQ(arc_charoffset(0).l_uf, 0u);
    EXPECT_NEAR(lfp_to_double(arc_charoffset(1)), 0.035, 1e-6);
    EXPECT_NEAR(lfp_to_double(arc_charoffset(10)), 0.365, 1e-6);
    EXPECT_NEAR(lfp_to_double(arc_charoffset(16)), 0.585, 1e-6);
    for (int i = 2; i <= 16; i++)
        EXPECT_NEAR(lfp_to_double(arc_charoffset(i)) - lfp_to_double(arc_charoffset(i - 1)),
                    11.0 / 300.0, 1e-6);
    EXPECT_EQ(arc_charoffset(17).l_uf, 0u);  // out of the table: no correction
    EXPECT_EQ(arc_charoffset(-1).l_uf, 0u);
}

TEST(ArcCalendar, ModeZeroDayOfYearAgainstCivilCalendar)
{
    using namespace std::chrono;
    for (sys_days d = sys_days{year{1998} / 1 / 1}; d < sys_days{year{2098} / 1 / 1};
         d += days{1}) {
        const year_month_day ymd{d};
        const int y = static_cast<int>(ymd.year());
        const int want = (d - sys_days{ymd.year() / 1 / 1}).count() + 1;
        int hour = 12;
        ASSERT_EQ(arc_mode0_yday(y, static_cast<int>(unsigned(ymd.month())),
                                 static_cast<int>(unsigned(ymd.day())), &hour, false),
                  want);
        ASSERT_EQ(hour, 12);
        hour = 12;
        ASSERT_EQ(arc_mode0_yday(y, static_cast<int>(unsigned(ymd.month())),
                                 static_cast<int>(unsigned(ymd.day())), &hour, true),
                  want);
        ASSERT_EQ(hour, 11);
    }
    int hour = 0;  // 00:30 summer time on 1 April: 23:30 the day before
    EXPECT_EQ(arc_mode0_yday(2015, 4, 1, &hour, true), 90);
    EXPECT_EQ(hour, 23);
}

TEST(ArcCalendar, YearWindow)
{
    EXPECT_EQ(arc_full_year(98), 1998);
    EXPECT_EQ(arc_full_year(99), 1999);
    EXPECT_EQ(arc_full_year(0), 2000);
    EXPECT_EQ(arc_full_year(97), 2097);
}

// A code for t in the given mode's notation (status and flags characters).
std::string code_for(time_t t, char status = '0', char flags = '3')
{
    struct tm tm {};
    gmtime_r(&t, &tm);
    char b[32];
    snprintf(b, sizeof(b), "o%02d%02d%02d%d%02d%02d%02d%c%c", tm.tm_hour, tm.tm_min, tm.tm_sec,
             tm.tm_wday == 0 ? 7 : tm.tm_wday, tm.tm_mday, tm.tm_mon + 1, tm.tm_year % 100, status,
             flags);
    return b;
}

class ArcDriver : public ::testing::Test {
protected:
    int master = -1;
    void SetUp() override
    {
        if (!privdev::enter())
            GTEST_SKIP() << "no mount namespace of our own (needs CAP_SYS_ADMIN)";
        init_lib();
        rcfake::reset();
        current_time = 1000;
        sys_precision = -20;
        sys_peer = nullptr;
    }
    void TearDown() override
    {
        if (master >= 0)
            close(master);
    }
    bool start(Assoc &a, unsigned mode)
    {
        master = privdev::pty("arc" + std::to_string(REFCLOCKUNIT(&a->srcadr)));
        if (master < 0)
            return false;
        a->ttl = static_cast<u_char>(mode);
        return refclock_newpeer(a.get()) == 1;
    }
    static void feed(Assoc &a, const std::string &bytes, const l_fp &when)
    {
        struct refclockproc *pp = a->procptr;
        recvbuf rb{};
        std::memcpy(rb.recv_space.X_recv_octets, bytes.data(), bytes.size());
        rb.recv_length = static_cast<int>(bytes.size());
        rb.recv_peer = a.get();
        rb.fd = pp->io.fd;
        rb.recv_time = when;
        rb.receiver = pp->io.clock_recv;
        pp->io.clock_recv(&rb);
    }
    // Runs the one-second timer for n seconds; what the clock wrote.
    std::string seconds(Assoc &a, int n)
    {
        for (int i = 0; i < n; i++) {
            current_time++;
            refclock_timer(a.get());
        }
        return privdev::drain(master);
    }
    static arc_view view(Assoc &a)
    {
        arc_view v{};
        EXPECT_TRUE(arc_unit_view(a.get(), &v));
        return v;
    }
    static size_t nsamples()
    {
        size_t n = 0;
        for (const auto &x : rcfake::samples)
            n += x.disp < REFCLOCK_NOREPLY_DISP;
        return n;
    }
};

TEST_F(ArcDriver, InvalidModeIsRefused)
{
    log_capture log;
    Assoc a(kArc, 1);
    EXPECT_FALSE(start(a, 4));
    EXPECT_EQ(log.count("ARCRON: Invalid mode 4"), 1);
    EXPECT_EQ(log.count("MSF_ARCRON V1.3 2003/02/21: opening unit 1"), 1);
}

TEST_F(ArcDriver, QueueDrainsOneCharacterEveryTwoSeconds)
{
    Assoc a(kArc, 0);
    ASSERT_TRUE(start(a, 1));
    EXPECT_EQ(a->stratum, 2);
    EXPECT_EQ(std::memcmp(&a->procptr->refid, "MSF\0", 4), 0);
    refclock_transmit(a.get());
    EXPECT_EQ(std::string(view(a).cmdqueue), "o\r");
    EXPECT_EQ(seconds(a, 1), "");
    EXPECT_EQ(seconds(a, 1), "o");
    EXPECT_EQ(seconds(a, 1), "");
    EXPECT_EQ(seconds(a, 1), "\r");
    EXPECT_EQ(seconds(a, 4), "");
}

TEST_F(ArcDriver, CodeInBlocksTakesTheEarliestCorrectedStamp)
{
    Assoc a(kArc, 2);
    ASSERT_TRUE(start(a, 1));
    refclock_transmit(a.get());
    l_fp now;
    get_systime(&now);
    const std::string code = code_for(static_cast<time_t>(now.l_ui - kUnixEpoch));
    feed(a, "o", now);  // a previous code's start in the buffer
    a->procptr->lencode = 0;
    l_fp t1 = now, t2 = now, t3 = now;
    const l_fp d2 = lfp_from_double(0.400), d3 = lfp_from_double(0.580);
    L_ADD(&t2, &d2);
    L_ADD(&t3, &d3);
    feed(a, code.substr(0, 6), t1);       // ends at 5: dropped as the code begins
    feed(a, code.substr(6, 5), t2);       // ends at 10: 365 ms
    feed(a, code.substr(11) + "\r", t3);  // ends at 16: 585 ms
    ASSERT_EQ(nsamples(), 1u) << a->procptr->a_lastcode;
    // The earlier of the two corrected stamps is the code's.
    const double want = std::min(lfp_to_double(t2) - 0.365, lfp_to_double(t3) - 0.585);
    EXPECT_NEAR(lfp_to_double(a->procptr->lastrec), want, 1e-6);
    EXPECT_EQ(a->procptr->a_lastcode, code + "6");  // quality still unknown
    EXPECT_EQ(rcfake::clockstats.back(), code + "6");
}

TEST_F(ArcDriver, SignalStatusYearNoticesAndModeZeroStatus)
{
    log_capture log;
    Assoc a(kArc, 3);
    ASSERT_TRUE(start(a, 0));
    l_fp now;
    get_systime(&now);
    const time_t t = static_cast<time_t>(now.l_ui - kUnixEpoch);
    // As the line delivers it: the "o", the rest, then the CR.
    auto send = [&](const std::string &c) {
        feed(a, c.substr(0, 1), now);
        feed(a, c.substr(1), now);
        feed(a, "\r", now);
    };
    send(code_for(t + 3600, '2', '3'));  // UK summer time: UTC + 1 h
    EXPECT_EQ(nsamples(), 1u);
    EXPECT_EQ(log.count("ARCRON: signal acquired"), 1);
    send(code_for(t + 3600, '6', '3'));  // bits 0x02 and 0x04 equal
    EXPECT_EQ(a->procptr->badformat, 1u);
    send(code_for(t + 3600, '2', '1'));
    EXPECT_EQ(log.count("ARCRON: signal lost"), 1);
    EXPECT_EQ(a->procptr->leap, LEAP_NOTINSYNC);
    send(code_for(t + 3600, '2', '1'));  // the same poor status is used
    EXPECT_EQ(nsamples(), 2u);
    send(code_for(t + 3600, '2', '\x3b'));
    EXPECT_EQ(log.count("ARCRON: battery low"), 1);
    std::string old = code_for(t, '2', '3');
    old[12] = '9';
    old[13] = '7';
    send(old);
    EXPECT_EQ(log.count("ARCRON: fix me!  EITHER YOUR DATE IS BADLY WRONG"), 1);
    std::string bad = code_for(t, '2', '3');
    bad[3] = '6';  // minute 6x
    send(bad);
    EXPECT_GE(a->procptr->badformat, 2u);
}

TEST_F(ArcDriver, ResynchronisationAndQualityWindow)
{
    log_capture log;
    Assoc a(kArc, 0);
    ASSERT_TRUE(start(a, 2));
    EXPECT_EQ(view(a).next_resync, 1500u);
    current_time = 1499;
    refclock_transmit(a.get());
    EXPECT_EQ(view(a).resyncing, 0);
    seconds(a, 4);
    current_time = 1500;
    refclock_transmit(a.get());
    EXPECT_EQ(log.count("ARCRON: unit 0: sending resync command"), 1);
    EXPECT_EQ(std::string(view(a).cmdqueue), "h\ro\r");  // all four slots
    EXPECT_EQ(view(a).next_resync, 1500u + 3420u);
    l_fp now;
    get_systime(&now);
    // A "g" goes in only once the queue is empty again.
    feed(a, "x", now);
    EXPECT_EQ(std::string(view(a).cmdqueue), "h\ro\r");
    EXPECT_EQ(seconds(a, 10), "h\ro\r");
    a->procptr->lencode = 0;
    feed(a, "g", now);
    EXPECT_EQ(std::string(view(a).cmdqueue), "g");
    feed(a, "53", now);
    feed(a, "g43", now);
    EXPECT_EQ(view(a).quality_polls, 2);
    EXPECT_EQ(view(a).quality_average, 4);
    EXPECT_EQ(view(a).quality, -1);
    feed(a, "g40", now);  // finished
    EXPECT_EQ(view(a).quality, 4);
    EXPECT_EQ(view(a).resyncing, 0);
    EXPECT_EQ(log.count("ARCRON: sync finished, signal quality 4: OK, will use clock"), 1);

    // A poor resynchronisation: no time asked until the next one, 1620 s on.
    current_time = 1500 + 3420;
    refclock_transmit(a.get());
    seconds(a, 10);
    feed(a, "g23", now);
    feed(a, "g20", now);
    EXPECT_EQ(view(a).quality, 2);
    EXPECT_EQ(log.count("TOO POOR, will not use clock"), 1);
    EXPECT_EQ(view(a).next_resync, current_time + 1620);
    refclock_transmit(a.get());
    EXPECT_EQ(std::string(view(a).cmdqueue).find('o'), std::string::npos);
    EXPECT_EQ(a->procptr->currentstatus, CEVNT_FAULT);
}

TEST_F(ArcDriver, QualityAveragesStayWithTheirUnit)
{
    Assoc a(kArc, 4), b(kArc, 5);
    ASSERT_TRUE(start(a, 1));
    const int ma = master;
    master = -1;
    ASSERT_TRUE(start(b, 1));
    current_time = 5000;
    refclock_transmit(a.get());
    refclock_transmit(b.get());
    l_fp now;
    get_systime(&now);
    feed(a, "g53", now);
    feed(b, "g13", now);
    EXPECT_EQ(view(a).quality_average, 5);
    EXPECT_EQ(view(b).quality_average, 1);
    feed(a, "g50", now);
    EXPECT_EQ(view(a).quality, 5);
    EXPECT_EQ(view(b).quality_polls, 1);
    close(ma);
}

}  // namespace
