// The reference clock framework: starting and stopping clocks through the
// driver table, fudge values and status, events, the sample ring and its
// filter, the poll cycle, the serial device set-up, registration and line
// readers, and the holder of a driver's unit record.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "log_capture.h"
#include "ntp_calendar.h"
#include "ntp_io.h"
#include "ntp_loopfilter.h"
#include "ntp_proto.h"
#include "ntp_refclock.h"
#include "ntp_refclock_driver.h"
#include "ntp_stdlib.h"
#include "ntp_status.h"
#include "ntp_timer.h"
#include "recvbuff.h"
#include "refclock_fakes.h"

using rcfake::Assoc;

namespace {

// A fake driver in an unbuilt slot: records its calls and can fail its
// start half-way (unit record allocated, no device).
struct FakeDriver {
    // The driver table holds plain function pointers with no context argument, so the counters
    // have to be static and are shared by all tests. The fixture resets them before each test.
    static inline int starts, shutdowns, polls, controls, timers, bugs;
    static inline bool fail_start;
    static inline bool shutdown_saw_unit;
    static void reset()
    {
        starts = shutdowns = polls = controls = timers = bugs = 0;
        fail_start = false;
        shutdown_saw_unit = false;
    }
    // Allocates the unit record and sets the reference id before it looks at fail_start. A refused
    // start therefore still leaves a record that only the shutdown call can free.
    static int start(int, struct peer *peer)
    {
        ++starts;
        peer->procptr->unitptr = std::malloc(16);
        std::memcpy(&peer->procptr->refid, "FAKE", 4);
        return fail_start ? 0 : 1;
    }
    // Notes whether the unit record was still there before freeing it, so that a test can tell a
    // shutdown with something to clean up from an empty one.
    static void shutdown(int, struct peer *peer)
    {
        ++shutdowns;
        shutdown_saw_unit = peer->procptr->unitptr != nullptr;
        std::free(peer->procptr->unitptr);
        peer->procptr->unitptr = nullptr;
    }
    static void poll(int, struct peer *) { ++polls; }
    // The out record may be null when settings are only being written. The leap value of 2 is a
    // mark that shows the driver had its turn on the report.
    static void control(int, const struct refclockstat *, struct refclockstat *out, struct peer *)
    {
        ++controls;
        if (out)
            out->leap = 2;
    }
    static void timer(int, struct peer *) { ++timers; }
    static void buginfo(int, struct refclockbug *bug, struct peer *)
    {
        ++bugs;
        // Slot 8 is the first one after the eight values the framework fills itself, so the mark
        // overwrites none of them.
        bug->values[8] = 77;
    }
};

// The rows are positional: start, shutdown, poll, control, then an entry left null, buginfo and
// timer. A changed order would call the wrong function.
constexpr struct refclock kFakeRow = {
    FakeDriver::start, FakeDriver::shutdown, FakeDriver::poll, FakeDriver::control,
    nullptr,           FakeDriver::buginfo,  FakeDriver::timer};
// Slot 2 is not among the built types, so replacing its row hides no real driver.
constexpr int kFakeType = 2;

// Puts the fake row into the global driver table for one test and takes it out again afterwards.
// The globals that the framework reads are set to known values, so the result of a test does not
// depend on what ran before it.
class Refclock : public ::testing::Test {
protected:
    void SetUp() override
    {
        init_lib();
        rcfake::reset();
        FakeDriver::reset();
        // The row is saved before it is overwritten, since TearDown has nothing else to restore it
        // from.
        saved_row_ = refclock_conf[kFakeType];
        refclock_conf[kFakeType] = &kFakeRow;
        // Tests count from this start time: a clock started at 1000 and asked at 1042 reports 42
        // seconds.
        current_time = 1000;
        // Sets the jitter floor the tests expect, two to the power of -20 or about one
        // microsecond.
        sys_precision = -20;
        sys_peer = nullptr;
        cal_enable = 0;
    }
    void TearDown() override { refclock_conf[kFakeType] = saved_row_; }

private:
    const struct refclock *saved_row_ = nullptr;
};

// Packs up to four characters in memory order, with zeros behind a shorter name: "GPS" becomes G,
// P, S, 0. The fake driver copies its id bytewise too, so the two compare equal on any byte order.
u_int32 refid(const char *s)
{
    u_int32 id = 0;
    std::memcpy(&id, s, std::strlen(s) < 4 ? std::strlen(s) : 4);
    return id;
}

TEST_F(Refclock, DriverTableHasTheBuiltRowsAndNoneElsewhere)
{
    ASSERT_EQ(num_refclock_conf, 46);
    // The fixture has put the fake row here. It must go first, because the loop expects every
    // unbuilt slot to point at refclock_none itself.
    refclock_conf[kFakeType] = &refclock_none;
    for (int t = 0; t < num_refclock_conf; t++) {
        static constexpr int kBuilt[] = {1,  3,  4,  5,  6,  7,  10, 11, 13, 17, 18,
                                         19, 20, 22, 26, 27, 28, 29, 30, 31, 32, 33,
                                         34, 35, 36, 37, 38, 39, 40, 42, 44};
        const bool built = std::find(std::begin(kBuilt), std::end(kBuilt), t) != std::end(kBuilt);
        // A null start entry is what marks a type as unbuilt. The list names 31 of the 46 types,
        // and the other 15 must share the one empty row.
        EXPECT_EQ(refclock_conf[t]->clock_start != nullptr, built) << "type " << t;
        if (!built) {
            EXPECT_EQ(refclock_conf[t], &refclock_none) << "type " << t;
        }
    }
    // Type 1 has no shutdown entry, so callers have to expect null entries even in the row of a
    // built driver.
    EXPECT_EQ(refclock_conf[1]->clock_shutdown, nullptr);
    EXPECT_NE(refclock_conf[1]->clock_poll, nullptr);
    EXPECT_NE(refclock_conf[28]->clock_timer, nullptr);
    EXPECT_NE(refclock_conf[28]->clock_shutdown, nullptr);
}

TEST_F(Refclock, NewpeerRefusesBadAddressesAndTypes)
{
    // Type 2 is refused only while its slot holds the empty row; with the fake row in place it
    // would start.
    refclock_conf[kFakeType] = &refclock_none;
    // The address is 127.127.type.unit. Type 46 is one past the last index of 45, 255 is the
    // largest an octet can hold, and the last case has a valid type but the wrong second octet.
    struct Case {
        u_int32 top;
        unsigned t;
        const char *text;
    } cases[] = {
        {0x7f7f0000u, 46, "refclock_newpeer: clock type 46 invalid"},
        {0x7f7f0000u, 2, "refclock_newpeer: clock type 2 invalid"},
        {0x7f7f0000u, 255, "refclock_newpeer: clock type 255 invalid"},
        {0x7f7e0000u, 1, "refclock_newpeer: clock address 127.126.1.0 invalid"},
    };
    for (const auto &c : cases) {
        // A new capture for each case keeps the count at one, whatever the earlier cases logged.
        log_capture log;
        Assoc a(c.t, 0, c.top);
        EXPECT_EQ(refclock_newpeer(a.get()), 0);
        EXPECT_EQ(a->procptr, nullptr);
        EXPECT_EQ(log.count(c.text), 1) << log.text();
    }
}

TEST_F(Refclock, NewpeerSetsUpTheAssociationAndStartsTheDriver)
{
    Assoc a(kFakeType, 3);
    a->hmode = MODE_ACTIVE;
    a->maxpoll = 6;
    ASSERT_EQ(refclock_newpeer(a.get()), 1);
    struct refclockproc *pp = a->procptr;
    ASSERT_NE(pp, nullptr);
    EXPECT_EQ(FakeDriver::starts, 1);
    EXPECT_EQ(a->refclktype, kFakeType);
    EXPECT_EQ(a->refclkunit, 3);
    EXPECT_TRUE(a->flags & FLAG_REFCLOCK);
    EXPECT_EQ(a->leap, LEAP_NOTINSYNC);
    EXPECT_EQ(a->ppoll, 6);
    EXPECT_EQ(a->pmode, MODE_PASSIVE);
    // The driver wrote its id only into the clock's own record, so finding it in the association
    // shows that it was copied there after the start.
    EXPECT_EQ(a->refid, refid("FAKE"));
    EXPECT_EQ(pp->type, kFakeType);
    EXPECT_EQ(pp->conf, &kFakeRow);
    EXPECT_EQ(pp->timestarted, 1000u);
    // The fake start opens no device, and -1 stands for none, since 0 would be a valid descriptor.
    EXPECT_EQ(pp->io.fd, -1);
    refclock_unpeer(a.get());
    EXPECT_EQ(FakeDriver::shutdowns, 1);
    EXPECT_EQ(a->procptr, nullptr);
    refclock_unpeer(a.get());  // a second time is harmless
    EXPECT_EQ(FakeDriver::shutdowns, 1);
}

TEST_F(Refclock, HalfFailedStartIsShutDownAndRefused)
{
    FakeDriver::fail_start = true;
    Assoc a(kFakeType, 0);
    EXPECT_EQ(refclock_newpeer(a.get()), 0);
    EXPECT_EQ(FakeDriver::shutdowns, 1);
    EXPECT_TRUE(FakeDriver::shutdown_saw_unit);  // the driver frees what it made
    EXPECT_EQ(a->procptr, nullptr);
    // The driver had already written its id into its own record when it failed; none of it may
    // reach the association.
    EXPECT_EQ(a->refid, 0u);
}

TEST_F(Refclock, ControlAppliesOnlyTheSettingsPresent)
{
    Assoc a(kFakeType, 0);
    ASSERT_EQ(refclock_newpeer(a.get()), 1);
    struct refclockproc *pp = a->procptr;
    // Flags 1, 2 and 4 are on at the start, so the test can see one being cleared while its
    // neighbours stay.
    pp->sloppyclockflag = CLK_FLAG1 | CLK_FLAG2 | CLK_FLAG4;

    refclockstat in{};
    // A have-flag with a zero in flags means "set this one to off". Flag 2 is cleared, and flags 1
    // and 4 are left alone because their have-flags are absent.
    in.haveflags = CLK_HAVEFLAG2;
    in.flags = 0;
    in.fudgetime1 = 5.0;  // not marked present: ignored
    refclock_control(&a->srcadr, &in, nullptr);
    EXPECT_EQ(pp->sloppyclockflag, CLK_FLAG1 | CLK_FLAG4);
    EXPECT_EQ(pp->fudgetime1, 0.0);

    in = {};
    in.haveflags = CLK_HAVETIME2 | CLK_HAVEVAL1 | CLK_HAVEVAL2 | CLK_HAVEFLAG3;
    in.fudgetime2 = 0.25;
    in.fudgeval1 = 0x10a;  // only the low byte is a stratum
    in.fudgeval2 = refid("GPS");
    in.flags = CLK_FLAG3;
    refclock_control(&a->srcadr, &in, nullptr);
    EXPECT_EQ(pp->fudgetime2, 0.25);
    // The low byte of 0x10a is 0x0a, so the stratum is 10, and both the clock record and the
    // association must carry it.
    EXPECT_EQ(pp->stratum, 10);
    EXPECT_EQ(a->stratum, 10);
    EXPECT_EQ(a->refid, refid("GPS"));
    // Flag 2 is still off from the first call, and flag 3 joins 1 and 4. Settings add up over
    // calls instead of starting afresh.
    EXPECT_EQ(pp->sloppyclockflag, CLK_FLAG1 | CLK_FLAG3 | CLK_FLAG4);
    EXPECT_EQ(FakeDriver::controls, 2);
}

TEST_F(Refclock, ControlReportsStatusAndItsHaveflags)
{
    Assoc a(kFakeType, 0);
    ASSERT_EQ(refclock_newpeer(a.get()), 1);
    struct refclockproc *pp = a->procptr;
    pp->fudgetime2 = -0.5;
    pp->stratum = 3;
    pp->refid = refid("ABCD");
    pp->sloppyclockflag = CLK_FLAG2;
    pp->polls = 7;
    pp->noreply = 2;
    pp->badformat = 3;
    pp->baddata = 4;
    pp->lastevent = 5;
    pp->currentstatus = CEVNT_FAULT;
    pp->clockdesc = "fake clock";
    std::strcpy(pp->a_lastcode, "code");
    pp->lencode = 4;
    current_time = 1042;

    refclockstat out{};
    refclock_control(&a->srcadr, nullptr, &out);
    // time1 is 0: no 0x01, but the value is copied anyway.
    EXPECT_EQ(out.haveflags, CLK_HAVEVAL1 | CLK_HAVEVAL2 | CLK_HAVETIME2 | CLK_HAVEFLAG2);
    EXPECT_EQ(out.fudgetime1, 0.0);
    EXPECT_EQ(out.fudgetime2, -0.5);
    EXPECT_EQ(out.fudgeval1, 3);
    EXPECT_EQ(out.fudgeval2, refid("ABCD"));
    EXPECT_EQ(out.flags, CLK_FLAG2);
    // The time since the clock was started: 1042 less the 1000 set by the fixture.
    EXPECT_EQ(out.timereset, 42u);
    EXPECT_EQ(out.polls, 7u);
    EXPECT_EQ(out.noresponse, 2u);
    EXPECT_EQ(out.badformat, 3u);
    EXPECT_EQ(out.baddata, 4u);
    EXPECT_EQ(out.lastevent, 5);
    EXPECT_EQ(out.currentstatus, CEVNT_FAULT);
    EXPECT_EQ(out.type, kFakeType);
    EXPECT_STREQ(out.clockdesc, "fake clock");
    EXPECT_EQ(out.lencode, 4);
    EXPECT_STREQ(out.p_lastcode, "code");
    EXPECT_EQ(out.leap, 2);  // the driver's control ran after the framework's

    // Not a running clock, or not a clock address: nothing is touched.
    refclockstat untouched{};
    sockaddr_u other = a->srcadr;
    other.sa4.sin_addr.s_addr = htonl(0x7f7f0205u);
    refclock_control(&other, nullptr, &untouched);
    other.sa4.sin_addr.s_addr = htonl(0x7f000001u);
    refclock_control(&other, nullptr, &untouched);
    EXPECT_EQ(untouched.haveflags, 0);
    // The driver was asked once, for the running clock; neither of the two refused addresses got
    // through to it.
    EXPECT_EQ(FakeDriver::controls, 1);
}

TEST_F(Refclock, BuginfoFillsValuesTimesAndTheDriversPart)
{
    Assoc a(kFakeType, 0);
    ASSERT_EQ(refclock_newpeer(a.get()), 1);
    struct refclockproc *pp = a->procptr;
    pp->year = 2026;
    pp->day = 360;
    pp->hour = 20;
    pp->minute = 30;
    pp->second = 40;
    pp->nsec = 500;
    pp->coderecv = 2;
    pp->lastref.l_ui = 11;
    pp->lastrec.l_ui = 12;
    pp->filter[0] = -0.5;
    pp->filter[29] = 0.25;
    refclockbug bug{};
    refclock_buginfo(&a->srcadr, &bug);
    EXPECT_EQ(bug.nvalues, 8);
    // Two times for lastref and lastrec, followed by thirty filter entries, so filter[0] lands in
    // times[2] and filter[29] in times[31].
    EXPECT_EQ(bug.ntimes, 32);
    // Bits 0 to 5 line up with the six values from year to nsec. In the mask for the times, bits 2
    // to 31 line up with the filter entries.
    EXPECT_EQ(bug.svalues, 0x3F);
    EXPECT_EQ(bug.stimes, 0xFFFFFFFCu);
    EXPECT_EQ(bug.values[0], 2026u);
    EXPECT_EQ(bug.values[1], 360u);
    EXPECT_EQ(bug.values[5], 500u);
    EXPECT_EQ(bug.values[7], 2u);
    EXPECT_EQ(bug.values[8], 77u);
    EXPECT_EQ(bug.times[0].l_ui, 11u);
    EXPECT_EQ(bug.times[1].l_ui, 12u);
    // The fixed-point form rounds the whole part down and keeps a positive fraction: -0.5 is -1
    // plus 0.5, and half of the 32-bit fraction range is 0x80000000.
    EXPECT_EQ(bug.times[2].l_i, -1);  // -0.5 s: sign kept
    EXPECT_EQ(bug.times[2].l_uf, 0x80000000u);
    EXPECT_EQ(bug.times[31].l_uf, 0x40000000u);
    EXPECT_EQ(FakeDriver::bugs, 1);
}

TEST_F(Refclock, ReportCountsEventsAndRaisesOnlyChanges)
{
    Assoc a(kFakeType, 0);
    ASSERT_EQ(refclock_newpeer(a.get()), 1);
    struct refclockproc *pp = a->procptr;
    for (int i = 0; i < 3; i++)
        refclock_report(a.get(), CEVNT_TIMEOUT);
    // Each repeat is counted, but only the first changed the status, so there is a single event
    // for three reports.
    EXPECT_EQ(pp->noreply, 3u);
    EXPECT_EQ(pp->lastevent, 3);
    ASSERT_EQ(rcfake::events.size(), 1u);
    EXPECT_EQ(rcfake::events[0].code, PEVNT_CLOCK);
    EXPECT_EQ(rcfake::events[0].text, "clk_no_reply");

    // A pointer to member lets one loop check a different counter for each code. Bad dates and bad
    // times share baddata.
    struct {
        int code;
        u_long refclockproc::*counter;
    } rows[] = {{CEVNT_BADREPLY, &refclockproc::badformat},
                {CEVNT_BADDATE, &refclockproc::baddata},
                {CEVNT_BADTIME, &refclockproc::baddata}};
    for (const auto &r : rows) {
        const u_long before = pp->*r.counter;
        refclock_report(a.get(), r.code);
        EXPECT_EQ(pp->*r.counter, before + 1) << r.code;
    }
    // The sum is taken before the next two reports because neither a fault nor a propagation event
    // belongs to any of the three counters.
    const u_long counted = pp->noreply + pp->badformat + pp->baddata;
    refclock_report(a.get(), CEVNT_FAULT);
    refclock_report(a.get(), CEVNT_PROP);
    EXPECT_EQ(pp->noreply + pp->badformat + pp->baddata, counted);
    EXPECT_EQ(rcfake::events.back().text, "clk_bad_signal");
    // One event for each change of status: timeout, bad reply, bad date, bad time, fault and
    // propagation.
    EXPECT_EQ(rcfake::events.size(), 6u);
    for (int i = 0; i < 20; i++)
        refclock_report(a.get(), CEVNT_FAULT);
    // There have been 28 reports by now (3, 3, 2 and 20), yet the value stops at 15.
    EXPECT_EQ(pp->lastevent, 15);
    EXPECT_EQ(pp->currentstatus, CEVNT_FAULT);

    refclock_report(nullptr, CEVNT_FAULT);  // no clock state: nothing
}

// ---- the ring and the filter ----

void push(struct refclockproc *pp, double offset)
{
    l_fp rec{};
    // The base second is arbitrary. Both stamps start from it, so the sample is exactly the offset
    // added to the reference stamp, and a positive offset means the clock is ahead of the arrival.
    rec.l_ui = 3900000000u;
    l_fp ref = rec;
    l_fp d;
    DTOLFP(offset, &d);
    L_ADD(&ref, &d);
    refclock_process_offset(pp, ref, rec, 0.0);
}

TEST(RefclockFilter, TrimmedMeanTable)
{
    // These tests do not use the fixture, so they set the precision behind the jitter floor
    // themselves.
    sys_precision = -20;
    const double floor = std::ldexp(1.0, -20);
    // The jitter is the root of the squared steps between neighbouring kept samples, summed and
    // divided by the number kept. For 2, 3, 4 that is (1 + 1) / 3, and for 1, 5 it is 16 / 2. A
    // result of zero is raised to the floor.
    struct Case {
        std::vector<double> in;
        double offset, jitter;
    } cases[] = {
        // 100 goes, then 1: the mean of 2, 3, 4.
        {{1, 2, 3, 4, 100}, 3.0, std::sqrt(2.0 / 3.0)},
        {{5, 1}, 3.0, std::sqrt(16.0 / 2.0)},
        {{0.5}, 0.5, floor},
        // Equal spreads drop the highest first: 1 and 2 stay.
        {{3, 1, 2}, 1.5, std::sqrt(1.0 / 2.0)},
        {{0, 0, 0, 0}, 0.0, floor},
    };
    for (const auto &c : cases) {
        refclockproc pp{};
        for (double v : c.in)
            push(&pp, v);
        // The return value counts the samples taken from the ring, before any are trimmed.
        EXPECT_EQ(refclock_sample(&pp), static_cast<int>(c.in.size()));
        EXPECT_NEAR(pp.offset, c.offset, 1e-9);
        EXPECT_NEAR(pp.jitter, c.jitter, 1e-9);
        // Equal indices mean an empty ring: the samples are used up and the next call finds none.
        EXPECT_EQ(pp.codeproc, pp.coderecv);
    }
}

TEST(RefclockFilter, KeptCountsAndAnEmptyRing)
{
    sys_precision = -20;
    // n keeps n - 4n/10. Samples one second apart leave consecutive values,
    // so the jitter is sqrt((kept - 1) / kept) and tells how many stayed.
    struct {
        // The division is in integers: 3 samples lose 12/10 = 1, 2 lose 8/10 = 0, and 59 lose
        // 236/10 = 23, which leaves 36.
        int n, kept;
    } rows[] = {{2, 2}, {3, 2}, {5, 3}, {10, 6}, {59, 36}};
    for (const auto &r : rows) {
        refclockproc pp{};
        for (int i = 0; i < r.n; i++)
            push(&pp, i + 1);
        ASSERT_EQ(refclock_sample(&pp), r.n);
        EXPECT_NEAR(pp.jitter, std::sqrt((r.kept - 1.0) / r.kept), 1e-9) << r.n;
    }
    refclockproc pp{};
    // Values that no sample could have produced here, so any write by the call on an empty ring
    // would show.
    pp.offset = 7.0;
    pp.jitter = 8.0;
    EXPECT_EQ(refclock_sample(&pp), 0);
    EXPECT_EQ(pp.offset, 7.0);
    EXPECT_EQ(pp.jitter, 8.0);
}

TEST(RefclockFilter, SixtyOneSamplesLoseTheOldestTwo)
{
    refclockproc pp{};
    push(&pp, 1000.0);
    push(&pp, 1000.0);
    // Counting from 3 to 61 adds 59 zeros behind the two outliers, which is as many as the ring
    // can hold.
    for (int i = 3; i <= 61; i++)
        push(&pp, 0.0);
    // Only the 59 newest are left: the two outliers are gone.
    ASSERT_EQ(refclock_sample(&pp), 59);
    EXPECT_EQ(pp.offset, 0.0);
}

TEST(RefclockFilter, DecodedTimeWithinFourHoursOfArrival)
{
    // Arrival 2026-06-01 12:00:00 UTC (day 152).
    struct calendar cal {};
    cal.year = 2026;
    cal.month = 6;
    cal.monthday = 1;
    cal.hour = 12;
    // The arrival in NTP seconds. The cases leave the decoded year at zero, so offsets of a few
    // hours can only come out if the year is taken from this stamp.
    const u_int32 arrival = caltontp(&cal);
    // Each limit is tried one second inside and one second outside: 15:59:59 and 08:00:01 are
    // kept, 16:00:01 and 07:59:59 are refused. In the first case 1 s and 250000000 ns make 1.25.
    struct Case {
        int hour, minute, second;
        long nsec;
        bool stored;
        double offset;
    } cases[] = {
        {12, 0, 1, 250000000, true, 1.25},
        {15, 59, 59, 0, true, 4 * 3600 - 1.0},
        {8, 0, 1, 0, true, -4 * 3600 + 1.0},
        {16, 0, 1, 0, false, 0},
        {7, 59, 59, 0, false, 0},
    };
    for (const auto &c : cases) {
        refclockproc pp{};
        pp.lastrec.l_ui = arrival;
        pp.day = 152;
        pp.hour = c.hour;
        pp.minute = c.minute;
        pp.second = c.second;
        pp.nsec = c.nsec;
        pp.fudgetime1 = 0.5;
        EXPECT_EQ(refclock_process(&pp), c.stored ? 1 : 0) << c.hour << ":" << c.minute;
        EXPECT_EQ(pp.coderecv, c.stored ? 1 : 0);
        if (c.stored) {
            // The first sample is found at index 1, because the ring index moves on before the
            // value is stored. The offset includes the 0.5 s of fudgetime1.
            EXPECT_NEAR(pp.filter[1], c.offset + 0.5, 1e-6);
        }
    }
    refclockproc bad{};
    bad.lastrec.l_ui = arrival;
    bad.day = 400;  // nothing a decoder should pass on
    EXPECT_EQ(refclock_process(&bad), 0);
}

// ---- the poll cycle ----

TEST_F(Refclock, ReceiveFeedsTheFilteredSampleOnceSynchronised)
{
    Assoc a(kFakeType, 0);
    ASSERT_EQ(refclock_newpeer(a.get()), 1);
    struct refclockproc *pp = a->procptr;
    push(pp, 0.002);
    push(pp, 0.004);
    // A clock that says it is not synchronised must neither feed the filter nor count as reached,
    // even with samples waiting.
    pp->leap = LEAP_NOTINSYNC;
    refclock_receive(a.get());
    EXPECT_TRUE(rcfake::samples.empty());
    EXPECT_EQ(a->reach, 0);
    EXPECT_EQ(a->received, 0u);
    EXPECT_NE(pp->coderecv, pp->codeproc);  // the samples wait

    pp->leap = LEAP_NOWARNING;
    pp->disp = 0.01;
    pp->lastref.l_ui = 99;
    refclock_receive(a.get());
    ASSERT_EQ(rcfake::samples.size(), 1u);
    // Two samples are too few to trim, so this is the plain mean of 2 ms and 4 ms.
    EXPECT_NEAR(rcfake::samples[0].offset, 0.003, 1e-9);
    EXPECT_EQ(rcfake::samples[0].delay, 0.0);
    // The jitter goes out as the dispersion: one step of 2 ms, squared, halved for the two
    // samples, then the root.
    EXPECT_NEAR(rcfake::samples[0].disp, 0.002 / std::sqrt(2.0), 1e-9);
    EXPECT_EQ(a->reach, 1);
    EXPECT_EQ(a->received, 1u);
    EXPECT_EQ(a->rootdisp, 0.01);
    EXPECT_EQ(a->reftime.l_ui, 99u);
    ASSERT_EQ(rcfake::events.size(), 1u);
    // The reach register went from 0 to 1, and it is this change that raises the event.
    EXPECT_EQ(rcfake::events[0].code, PEVNT_REACH);

    refclock_receive(a.get());  // an empty ring: reached, nothing filtered
    EXPECT_EQ(rcfake::samples.size(), 1u);
    EXPECT_EQ(rcfake::events.size(), 1u);
}

TEST_F(Refclock, TransmitAgesAndTurnsUnreachable)
{
    Assoc a(kFakeType, 0);
    ASSERT_EQ(refclock_newpeer(a.get()), 1);
    // One bit in an 8-bit register that moves left at each poll. It stands at 8 after the third
    // poll, at 16 after the fourth, when the dummies begin, and drops out at the eighth.
    a->reach = 1;
    for (int poll = 1; poll <= 8; poll++) {
        refclock_transmit(a.get());
        // Three polls without a sample pass before the dummy sample.
        const size_t dummies = poll >= 4 ? poll - 3 : 0;
        EXPECT_EQ(rcfake::samples.size(), dummies) << poll;
    }
    // The dummy sample carries a dispersion of 16 seconds, so a silent clock loses its standing in
    // the filter step by step.
    EXPECT_EQ(rcfake::samples.back().disp, 16.0);
    EXPECT_EQ(a->reach, 0);
    ASSERT_EQ(rcfake::events.size(), 1u);
    EXPECT_EQ(rcfake::events[0].code, PEVNT_UNREACH);
    // The driver is still polled on the poll that turns the clock unreachable; otherwise it could
    // not come back.
    EXPECT_EQ(FakeDriver::polls, 8);
    EXPECT_EQ(rcfake::poll_updates, 8);
    EXPECT_EQ(a->sent, 8u);
    refclock_transmit(a.get());  // staying unreachable raises nothing more
    EXPECT_EQ(rcfake::events.size(), 1u);
}

TEST_F(Refclock, BurstGivesFivePollsThatKeepTheReachRegister)
{
    Assoc a(kFakeType, 0);
    ASSERT_EQ(refclock_newpeer(a.get()), 1);
    a->flags |= FLAG_BURST;
    a->reach = 1;
    refclock_transmit(a.get());
    // The first poll is an ordinary one: it shifts reach from 1 to 2 and loads the burst counter.
    // The five that follow only count it down.
    EXPECT_EQ(a->burst, 5);
    EXPECT_EQ(a->reach, 2);
    for (int i = 0; i < 5; i++)
        refclock_transmit(a.get());
    EXPECT_EQ(a->reach, 2);
    EXPECT_EQ(a->burst, 0);
    EXPECT_EQ(FakeDriver::polls, 6);
    // With the counter back at zero the next poll is ordinary again, so reach shifts to 4 and a
    // new burst is loaded.
    refclock_transmit(a.get());
    EXPECT_EQ(a->reach, 4);
    EXPECT_EQ(a->burst, 5);
}

TEST_F(Refclock, CalibrationWalksTime1AgainstAPpsSystemPeer)
{
    Assoc pps(22, 0);
    // This association is not passed through refclock_newpeer, so its type has to be set by hand
    // for it to be seen as a PPS clock.
    pps->refclktype = 22;
    Assoc a(kFakeType, 0);
    ASSERT_EQ(refclock_newpeer(a.get()), 1);
    struct refclockproc *pp = a->procptr;
    pp->leap = LEAP_NOWARNING;
    sys_peer = pps.get();
    sys_mindisp = 0.001;
    // A loop offset of zero lies below sys_mindisp, so the system counts as settled enough to
    // calibrate against.
    last_offset = 0.0;
    cal_enable = 1;
    push(pp, 0.002);
    refclock_receive(a.get());
    // One step moves time1 by a tenth of the measured offset, in the opposite direction: 0.002
    // gives -0.0002.
    EXPECT_NEAR(pp->fudgetime1, -0.0002, 1e-9);

    cal_enable = 0;  // off: time1 stays
    push(pp, 0.002);
    refclock_receive(a.get());
    EXPECT_NEAR(pp->fudgetime1, -0.0002, 1e-9);
    // The global would otherwise keep pointing at an association that ends with this test.
    sys_peer = nullptr;
}

TEST_F(Refclock, TimerRunsTheDriverThenTheDueAction)
{
    Assoc a(kFakeType, 0);
    ASSERT_EQ(refclock_newpeer(a.get()), 1);
    // Static, because a lambda used as a plain function pointer cannot capture. It is set to zero
    // separately so that a repeated run in the same process starts clean.
    static int actions;
    actions = 0;
    a->procptr->action = [](struct peer *p) {
        ++actions;
        // The action removes itself, so the third timer call finds nothing due although its time
        // has passed.
        p->procptr->action = nullptr;
    };
    // Two seconds after the fixture's time of 1000, so the first timer call comes too early and
    // runs the driver alone.
    a->procptr->nextaction = 1002;
    refclock_timer(a.get());
    EXPECT_EQ(FakeDriver::timers, 1);
    EXPECT_EQ(actions, 0);
    current_time = 1002;
    refclock_timer(a.get());
    refclock_timer(a.get());
    EXPECT_EQ(actions, 1);
    EXPECT_EQ(FakeDriver::timers, 3);
}

// ---- the local clock ----

TEST_F(Refclock, LocalClockPollsOnlyWithoutAnotherSystemPeer)
{
    Assoc a(1, 0);
    ASSERT_EQ(refclock_newpeer(a.get()), 1);
    struct refclockproc *pp = a->procptr;
    // The driver's default stratum, which the fudge value further down replaces with 10.
    EXPECT_EQ(a->stratum, 5);
    EXPECT_EQ(a->refid, refid("LOCL"));
    EXPECT_EQ(a->precision, -20);
    EXPECT_STREQ(pp->clockdesc, "Undisciplined local clock");

    refclockstat in{};
    in.haveflags = CLK_HAVEVAL1 | CLK_HAVEFLAG1;
    in.fudgeval1 = 10;
    in.flags = CLK_FLAG1;
    refclock_control(&a->srcadr, &in, nullptr);
    EXPECT_EQ(a->stratum, 10);

    a->reach = 0xff;  // no dummy sample in the way
    refclock_transmit(a.get());
    ASSERT_EQ(rcfake::samples.size(), 1u);
    EXPECT_EQ(rcfake::samples[0].offset, 0.0);
    // A single sample has no spread, so its dispersion is the jitter floor.
    EXPECT_EQ(rcfake::samples[0].disp, std::ldexp(1.0, -20));
    // Flag 1, set through the control call above, is passed on as a leap second to be added.
    EXPECT_EQ(a->leap, LEAP_ADDSECOND);
    EXPECT_EQ(pp->polls, 1u);
    EXPECT_EQ(a->rootdisp, 0.01);

    // Never started; it only has to be a system peer other than the local clock.
    Assoc other(kFakeType, 1);
    sys_peer = other.get();
    refclock_transmit(a.get());
    // The driver's poll was entered but did nothing: neither its counter nor the filter moved.
    EXPECT_EQ(pp->polls, 1u);
    EXPECT_EQ(rcfake::samples.size(), 1u);
    sys_peer = nullptr;
}

// ---- devices ----

struct Pty {
    int master = -1;
    std::string slave;
    Pty()
    {
        // Without O_NOCTTY the pseudo-terminal could become the controlling terminal of the test
        // process.
        master = posix_openpt(O_RDWR | O_NOCTTY);
        // The slave cannot be opened until it is granted and unlocked. If any of the three steps
        // fails, its name stays empty, which is what the tests check first.
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0)
            slave = ptsname(master);
    }
    // The master stays open for the whole test, because closing it hangs up the slave.
    ~Pty()
    {
        if (master >= 0)
            close(master);
    }
};

TEST(RefclockDevice, OpenSetsTheLineUpAsAsked)
{
    Pty pty;
    ASSERT_FALSE(pty.slave.empty());
    struct Case {
        u_int speed, lflags;
        speed_t want_speed;
        bool seven_odd, raw, echo;
    } cases[] = {
        {B9600, 0, B9600, false, false, false},
        {B19200, LINE_CLOCK, B19200, false, false, false},
        {B2400, LINE_7O1, B2400, true, false, false},
        {B300, LINE_RAW | LINE_ECHO, B300, false, true, true},
    };
    for (const auto &c : cases) {
        const int fd = refclock_open(pty.slave.c_str(), c.speed, c.lflags);
        // Not just a valid descriptor: 0 is never given out by the open.
        ASSERT_GT(fd, 0);
        struct termios t {};
        ASSERT_EQ(tcgetattr(fd, &t), 0);
        EXPECT_EQ(cfgetispeed(&t), c.want_speed);
        // A pty forces 8 bits without parity whatever is asked; the odd-parity
        // bit it keeps shows the 7O1 set-up.
        EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_EQ((t.c_cflag & PARODD) != 0, c.seven_odd);
        // The modem control lines are ignored, so a cable without carrier detect still works.
        EXPECT_TRUE(t.c_cflag & CLOCAL);
        EXPECT_EQ((t.c_lflag & ICANON) != 0, !c.raw);
        EXPECT_EQ((t.c_lflag & ECHO) != 0, c.echo);
        if (c.raw) {
            EXPECT_EQ(t.c_iflag, 0u);
            // One byte is enough to complete a raw read, so data is not held back for more.
            EXPECT_EQ(t.c_cc[VMIN], 1);
        } else {
            // A carriage return is turned into a newline, so a clock that ends its lines with
            // either one completes a line.
            EXPECT_EQ(t.c_iflag, static_cast<tcflag_t>(IGNBRK | IGNPAR | ICRNL));
        }
        const int fl = fcntl(fd, F_GETFL);
        EXPECT_TRUE(fl & O_NONBLOCK);
        close(fd);
    }
}

TEST(RefclockDevice, SpeedZeroLeavesTheLineAndRawClearsInput)
{
    Pty pty;
    ASSERT_FALSE(pty.slave.empty());
    int fd = refclock_open(pty.slave.c_str(), B4800, LINE_7O1);
    ASSERT_GT(fd, 0);
    // Speed 0 means "keep what is there": the 4800 baud and the odd-parity bit from the open
    // survive, while the raw flag still changes the input mode.
    ASSERT_EQ(refclock_setup(fd, 0, LINE_RAW), 1);
    struct termios t {};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B4800));
    EXPECT_TRUE(t.c_cflag & PARODD);
    EXPECT_EQ(t.c_lflag & ICANON, 0u);
    EXPECT_EQ(t.c_iflag, 0u);
    EXPECT_EQ(t.c_cc[VMIN], 1);
    close(fd);
}

TEST(RefclockDevice, OpenDrainsPendingInputAndNeverReturnsZero)
{
    Pty pty;
    ASSERT_FALSE(pty.slave.empty());
    // Descriptor 0 free: the open would get it.
    const int saved0 = dup(0);
    ASSERT_GE(saved0, 0);
    // An open takes the lowest free descriptor, so closing 0 makes sure that the device gets it.
    close(0);
    const int fd = refclock_open(pty.slave.c_str(), B9600, LINE_RAW);
    struct stat st {};
    // Looked at before standard input is restored, since after the dup2 descriptor 0 is open in
    // any case.
    const bool zero_open = fstat(0, &st) == 0;
    // Restored before the assertion below, which would leave the test at once and keep standard
    // input closed for those that follow.
    dup2(saved0, 0);
    close(saved0);
    ASSERT_GT(fd, 0);
    EXPECT_FALSE(zero_open);
    // Bytes that arrive after the open are read; those before were drained.
    ASSERT_EQ(write(pty.master, "x", 1), 1);
    // The descriptor does not block, so a read before the byte has crossed the pseudo-terminal
    // would fail instead of waiting.
    usleep(20000);
    char c = 0;
    EXPECT_EQ(read(fd, &c, 1), 1);
    close(fd);

    log_capture log;
    EXPECT_EQ(refclock_open("/nonexistent/clock0", B9600, 0), -1);
    EXPECT_EQ(log.count("refclock_open /nonexistent/clock0: No such file or directory"), 1)
        << log.text();
    // Not a terminal: set-up fails and the descriptor is not kept.
    EXPECT_EQ(refclock_open("/dev/null", B9600, 0), -1);
    EXPECT_EQ(log.count("tcgetattr: "), 1) << log.text();
}

TEST(RefclockDevice, DescriptorZeroMovesOffWithItsCloseOnExecFlag)
{
    const int saved0 = dup(0);
    ASSERT_GE(saved0, 0);
    // A plain dup returns a descriptor without the close-on-exec flag, so both settings are tried:
    // the flag has to be carried over, and must not appear where it was absent.
    for (const int oflag : {0, O_CLOEXEC}) {
        SCOPED_TRACE(oflag ? "close-on-exec" : "inherited");
        close(0);
        const int zero = open("/dev/null", O_RDONLY | oflag);
        ASSERT_EQ(zero, 0);
        const int fd = refclock_fd_off_zero(zero);
        struct stat st {};
        // The old descriptor has to be closed as well as copied, or the device would stay open
        // twice.
        const bool zero_open = fstat(0, &st) == 0;
        EXPECT_GT(fd, 0);
        EXPECT_FALSE(zero_open);
        EXPECT_EQ((fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0, oflag != 0);
        close(fd);
    }
    dup2(saved0, 0);
    close(saved0);
    // Other descriptors and a failed open come back as they are.
    EXPECT_EQ(refclock_fd_off_zero(-1), -1);
    const int other = open("/dev/null", O_RDONLY);
    ASSERT_GT(other, 0);
    EXPECT_EQ(refclock_fd_off_zero(other), other);
    EXPECT_GE(fcntl(other, F_GETFD), 0);
    close(other);
}

// Never has to do anything; the test only compares its address with the registered one.
void no_reading(struct recvbuf *) {}

TEST(RefclockDevice, OpenAttachRegistersTheLineAndDetachClosesIt)
{
    Pty pty;
    ASSERT_FALSE(pty.slave.empty());
    struct peer p {};
    refclockproc pp{};
    // Value-initialising the record leaves 0 here, which would pass for an open descriptor.
    pp.io.fd = -1;
    p.procptr = &pp;

    log_capture log;
    EXPECT_EQ(refclock_open_attach(&p, "/nonexistent/clock0", B9600, LINE_CLOCK, no_reading), 0);
    EXPECT_EQ(pp.io.fd, -1);
    EXPECT_EQ(log.count("refclock_open /nonexistent/clock0: No such file or directory"), 1)
        << log.text();

    ASSERT_EQ(refclock_open_attach(&p, pty.slave.c_str(), B9600, LINE_CLOCK, no_reading), 1);
    // Kept aside because the detach sets the field to -1, and the test still has to ask the system
    // about the old number.
    const int fd = pp.io.fd;
    ASSERT_GT(fd, 0);
    EXPECT_EQ(pp.io.active, 1);
    EXPECT_EQ(pp.io.clock_recv, no_reading);
    EXPECT_EQ(pp.io.srcclock, &p);
    EXPECT_EQ(pp.io.datalen, 0);
    struct termios t {};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    EXPECT_TRUE(t.c_lflag & ICANON);

    refclock_detach(&pp);
    EXPECT_EQ(pp.io.fd, -1);
    EXPECT_EQ(pp.io.active, 0);
    // Cleared first, so that EBADF can only come from the call below: the descriptor is really
    // closed, not just forgotten.
    errno = 0;
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    refclock_detach(&pp);  // nothing open: nothing done
    EXPECT_EQ(pp.io.fd, -1);
}

// A unit record with members of its own initial value and a destructor.
struct CountedUnit {
    // The initial value has to survive the zero filling. The text and the stamp have none of their
    // own, so their zeros can only come from the holder.
    int pollcnt = 2;
    char text[16];
    l_fp stamp;
    static inline int destroyed = 0;
    ~CountedUnit() { ++destroyed; }
};

TEST(RefclockUnit, HolderMakesZeroFilledRecordsAndFreesWhatItTakesBack)
{
    CountedUnit::destroyed = 0;
    refclock_unit<CountedUnit> up = refclock_unit_new<CountedUnit>();
    ASSERT_NE(up, nullptr);
    EXPECT_EQ(up->pollcnt, 2);
    EXPECT_EQ(std::count(std::begin(up->text), std::end(up->text), '\0'), 16);
    EXPECT_TRUE(L_ISZERO(&up->stamp));

    refclockproc pp{};
    pp.io.fd = -1;
    // Ownership moves into the clock's record, which keeps a bare pointer. Nothing is destroyed on
    // the way, although the holder itself is now empty.
    CountedUnit *raw = refclock_unit_give(&pp, std::move(up));
    EXPECT_EQ(pp.unitptr, raw);
    EXPECT_EQ(CountedUnit::destroyed, 0);
    {
        // The reverse step: the field is cleared and the holder owns the record again, so leaving
        // this block destroys it.
        refclock_unit<CountedUnit> back = refclock_unit_take<CountedUnit>(&pp);
        EXPECT_EQ(back.get(), raw);
        EXPECT_EQ(pp.unitptr, nullptr);
        EXPECT_EQ(CountedUnit::destroyed, 0);
    }
    EXPECT_EQ(CountedUnit::destroyed, 1);
    // A start that failed before its record was handed over leaves none.
    EXPECT_EQ(refclock_unit_take<CountedUnit>(&pp), nullptr);
    EXPECT_EQ(CountedUnit::destroyed, 1);

    // The shutdown of a clock without its device frees the record once.
    struct peer p {};
    p.procptr = &pp;
    refclock_unit_give(&pp, refclock_unit_new<CountedUnit>());
    refclock_shutdown_unit<CountedUnit>(0, &p);
    EXPECT_EQ(pp.unitptr, nullptr);
    EXPECT_EQ(CountedUnit::destroyed, 2);
    // The first call cleared the field, so a second shutdown finds nothing to free and the count
    // stays.
    refclock_shutdown_unit<CountedUnit>(0, &p);
    EXPECT_EQ(CountedUnit::destroyed, 2);
}

// Builds a buffer by hand, outside the pool, so it must not be given to freerecvbuf. The length is
// passed separately because the bytes may contain zeros, and it has to fit the buffer. The fixed
// stamp lets the readers' timestamps be checked.
recvbuf reading(const char *bytes, int n)
{
    recvbuf rb{};
    std::memcpy(rb.recv_space.X_recv_octets, bytes, static_cast<size_t>(n));
    rb.recv_length = n;
    rb.recv_time.l_ui = 123;
    rb.recv_time.l_uf = 456;
    return rb;
}

TEST(RefclockDevice, LineReaderKeepsPrintableSevenBitText)
{
    char line[128];
    l_fp ts{};
    recvbuf rb = reading("12:34:56\r\n", 10);
    // Ten bytes come in and eight are kept; the carriage return and the newline are not printable.
    EXPECT_EQ(refclock_gtlin(&rb, line, sizeof line, &ts), 8);
    EXPECT_STREQ(line, "12:34:56");
    EXPECT_EQ(ts.l_ui, 123u);

    recvbuf empty = reading("\n", 1);
    empty.recv_time.l_ui = 124;
    // An empty line leaves the text alone but still hands over its arrival time, so a caller must
    // go by the returned length and not by the buffer.
    EXPECT_EQ(refclock_gtlin(&empty, line, sizeof line, &ts), 0);
    EXPECT_STREQ(line, "12:34:56");  // untouched
    EXPECT_EQ(ts.l_ui, 124u);

    // The top bit is stripped before the test for printable characters: 0xb1 becomes "1" and 0xa0
    // a space. The tab and 0x7f are dropped.
    const char high[] = {'\xb1', '\t', 'A', '\x7f', '\xa0'};
    recvbuf hb = reading(high, 5);
    EXPECT_EQ(refclock_gtlin(&hb, line, sizeof line, &ts), 3);
    EXPECT_STREQ(line, "1A ");

    std::string longtext(300, 'z');
    recvbuf lb = reading(longtext.c_str(), 300);
    // At most one less than the buffer size is kept, which leaves room for the terminating zero.
    EXPECT_EQ(refclock_gtlin(&lb, line, 128, &ts), 127);
    EXPECT_EQ(std::strlen(line), 127u);
    EXPECT_EQ(refclock_gtlin(&lb, line, 0, &ts), 0);
}

TEST(RefclockDevice, RawReaderCopiesBytesUnchanged)
{
    char line[8];
    l_fp ts{};
    const char bytes[] = {'\x01', '\0', '\xff', 'a'};
    recvbuf rb = reading(bytes, 4);
    EXPECT_EQ(refclock_gtraw(&rb, line, sizeof line, &ts), 4);
    // Compared as memory, since a string comparison would stop at the zero in the second place.
    EXPECT_EQ(std::memcmp(line, bytes, 4), 0);
    EXPECT_EQ(line[4], '\0');
    recvbuf big = reading("0123456789", 10);
    EXPECT_EQ(refclock_gtraw(&big, line, sizeof line, &ts), 7);
    EXPECT_STREQ(line, "0123456");
    // Neither a negative size nor, in the line reader, a size of zero has room for the terminator,
    // so nothing is copied.
    EXPECT_EQ(refclock_gtraw(&big, line, -1, &ts), 0);
}

TEST(RefclockDevice, IndicateQueuesUnlessThePrefilterConsumed)
{
    init_recvbuff(4);
    struct refclockio rio {};
    const u_long free_before = free_recvbuffs();
    recvbuf *rb = get_free_recv_buffer();
    ASSERT_NE(rb, nullptr);
    EXPECT_EQ(indicate_refclock_packet(&rio, rb), 0);
    EXPECT_EQ(full_recvbuffs(), 1u);
    // Other buffers are still free at this point, so fetching the queued one does not make the
    // pool grow and the free count can be compared with free_before later.
    freerecvbuf(get_full_recv_buffer());

    // A zero from the prefilter means it has dealt with the data. The packet is not queued, and
    // the buffer goes back to the pool without the caller's help.
    rio.io_input = [](struct recvbuf *) { return 0; };
    rb = get_free_recv_buffer();
    EXPECT_EQ(indicate_refclock_packet(&rio, rb), 1);
    EXPECT_EQ(full_recvbuffs(), 0u);
    EXPECT_EQ(free_recvbuffs(), free_before);

    // Any other answer leaves the data for the normal path, the same as having no prefilter.
    rio.io_input = [](struct recvbuf *) { return 1; };
    rb = get_free_recv_buffer();
    EXPECT_EQ(indicate_refclock_packet(&rio, rb), 0);
    EXPECT_EQ(full_recvbuffs(), 1u);
    freerecvbuf(get_full_recv_buffer());
}

}  // namespace
