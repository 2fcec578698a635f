// The protocol engine's options, start-up values, the precision
// measurement against the in-process simulated clock (fine and coarse,
// with reads that advance it) and the fitness test of an association.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ntp.h"
#include "ntp_io.h"
#include "ntp_loopfilter.h"
#include "ntp_proto.h"
#include "ntp_proto_codes.h"
#include "ntp_syslog.h"
#include "ntp_systime.h"
#include "ntp_timer.h"
#include "proto_capture.h"
#include "simclock.h"

namespace cap = proto_capture;

namespace {

// The engine's settings, the capture and the simulated clock are process-wide, so both SetUp and
// TearDown put the clock back to exact, unfuzzed readings. Other variables that a test changes are
// its own to restore.
class ProtoConfig : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Comes before clear(), so that nothing it may record counts towards a test's expected
        // lines or calls.
        init_systime();
        cap::clear();
        cap::set_advance_per_read(0);
        cap::set_findinterface(nullptr);
        simclock::set_quantum(0);
        trunc_os_clock = 0;
        set_sys_fuzz(0.0);
    }

    void TearDown() override
    {
        cap::set_advance_per_read(0);
        simclock::set_quantum(0);
        trunc_os_clock = 0;
        set_sys_fuzz(0.0);
    }

    // Measures a clock that shows multiples of quantum_ns and moves
    // advance_ns of true time between two reads.
    static void measure(int64_t quantum_ns, int64_t advance_ns)
    {
        // One quantum on, so that no cut reading lies before the exact
        // readings of earlier tests (the clock never runs backwards).
        simclock::advance_ns(quantum_ns);
        // The clock starts to move by itself only for the measurement, which needs changing
        // readings to finish. The results are left in globals such as sys_tick, sys_fuzz and
        // sys_precision for the caller to check.
        simclock::set_quantum(quantum_ns);
        cap::set_advance_per_read(advance_ns);
        measure_precision();
        // Stops the clock again, so that later reads do not shift the time under the checks.
        cap::set_advance_per_read(0);
        simclock::set_quantum(0);
    }

    // Keeps the recorded order. Comparing the whole vector therefore also proves that no further
    // line of that level was logged.
    static std::vector<std::string> lines_at(int level)
    {
        std::vector<std::string> out;
        for (const auto &l : cap::logs())
            if (l.level == level)
                out.push_back(l.text);
        return out;
    }
};

TEST_F(ProtoConfig, FineClockMeasuresItsTickWithoutFuzzNotice)
{
    measure(1000, 1000);
    // With a step of 1 us per read every reading is new, so nothing repeats and the fuzz equals
    // the tick. The precision is -20 because 2^-20 s, about 0.95 us, is the power of two close to
    // 1 us.
    EXPECT_NEAR(sys_tick, 1e-6, 1e-9);
    EXPECT_NEAR(measured_tick, sys_tick, 0.0);
    EXPECT_NEAR(sys_fuzz, 1e-6, 1e-9);
    EXPECT_EQ(sys_precision, -20);
    EXPECT_EQ(trunc_os_clock, 0);
    EXPECT_EQ(lines_at(LOG_INFO), std::vector<std::string>{"proto: precision = 1.000 usec (-20)"});
    EXPECT_FALSE(cap::logged("fuzz beneath"));
}

TEST_F(ProtoConfig, CoarseClockSharesItsTickOverTheRepeatedReadings)
{
    // A 10 ms clock read every 2 us returns each value 5000 times.
    measure(10000000, 2000);
    EXPECT_NEAR(sys_tick, 0.01, 1e-9);
    // 5000 equal readings hold 4999 repeats, which share the 10 ms: about 2.0004 us each. Dividing
    // by 5000 would differ by 4e-10 s, more than the tolerance of 1e-10.
    EXPECT_NEAR(sys_fuzz, 0.01 / 4999, 1e-10);
    // 10 ms lies between 2^-7 s (7.8 ms) and 2^-6 s (15.6 ms) and is closer to the lower.
    EXPECT_EQ(sys_precision, -7);
    EXPECT_EQ(lines_at(LOG_INFO),
              std::vector<std::string>{"proto: precision = 10000.000 usec (-7)"});
    EXPECT_EQ(lines_at(LOG_NOTICE), std::vector<std::string>{"proto: fuzz beneath 2.000 usec"});
}

TEST_F(ProtoConfig, MeasurementStartsFromUnfuzzedUntruncatedReadings)
{
    // Left-overs of an earlier tick setting must not shape the measurement.
    sys_tick = 0.5;
    trunc_os_clock = 1;
    set_sys_fuzz(0.25);
    measure(1000, 1000);
    EXPECT_NEAR(sys_tick, 1e-6, 1e-9);
    EXPECT_EQ(trunc_os_clock, 0);
}

TEST_F(ProtoConfig, ClockThatNeverChangesEndsTheDaemon)
{
    // The statement runs in a child process, so the exit does not take the test program with it.
    // With no advance per read, every reading is the same and no tick can be found; the child must
    // leave by a normal exit with status 1.
    EXPECT_EXIT(
        {
            cap::set_advance_per_read(0);
            measure_tick_fuzz();
        },
        ::testing::ExitedWithCode(1), "");
}

TEST_F(ProtoConfig, TickSettingsAndThePrecisionTheyGive)
{
    // Rows between two powers of two show which one is taken: 1.5e-6 goes up to 2^-19, 0.75,
    // halfway between 0.5 and 1, goes up to 2^0, and 0.6 goes down to 2^-1.
    struct Case {
        double tick;
        int precision;
    } cases[] = {{1e-6, -20}, {1.5e-6, -19}, {1e-2, -7}, {1.0, 0}, {0.75, 0}, {0.6, -1}};
    for (const auto &c : cases) {
        // Requested and measured tick are equal, so the request is neither refused as too fine nor
        // treated as a coarser tick.
        measured_tick = c.tick;
        trunc_os_clock = 0;
        set_sys_tick_precision(c.tick);
        EXPECT_EQ(sys_precision, c.precision) << c.tick;
        EXPECT_EQ(sys_tick, c.tick);
        EXPECT_EQ(trunc_os_clock, 0) << "the measured tick itself truncates nothing";
    }
}

TEST_F(ProtoConfig, RefusedAndTruncatingTicks)
{
    // A known starting point, against which the two refusals below must leave tick, precision and
    // truncation as they are.
    measured_tick = 1e-6;
    sys_tick = 1e-6;
    sys_precision = -20;

    set_sys_tick_precision(2.0);
    EXPECT_TRUE(cap::logged("unsupported tick 2.000 > 1s ignored"));
    // Half of the measured tick. Both numbers print as 0.000 because the message has three
    // decimals.
    set_sys_tick_precision(5e-7);
    EXPECT_TRUE(cap::logged("proto: tick 0.000 less than measured tick 0.000, ignored"));
    EXPECT_EQ(sys_tick, 1e-6);
    EXPECT_EQ(sys_precision, -20);
    EXPECT_EQ(trunc_os_clock, 0);

    // Coarser than the measured 1 us, so it is accepted, but the clock is then cut to multiples of
    // it. The precision is -10, as 2^-10 s is about 0.98 ms.
    set_sys_tick_precision(1e-3);
    EXPECT_EQ(trunc_os_clock, 1);
    EXPECT_TRUE(cap::logged("proto: truncating system clock to multiples of 0.001000000"));
    EXPECT_EQ(sys_tick, 1e-3);
    EXPECT_EQ(sys_precision, -10);
}

TEST_F(ProtoConfig, StartUpValues)
{
    // Each variable gets a value other than its expected start-up value, so that the checks prove
    // init_proto() wrote it.
    sys_leap = LEAP_NOWARNING;
    sys_stratum = 3;
    sys_refid = 0x01020304;
    sys_rootdelay = sys_rootdisp = sys_jitter = 1.0;
    sys_reftime.l_ui = 5;
    sys_survivors = 4;
    sys_bclient = sys_manycastserver = 1;
    sys_authenticate = 0;
    sys_bdelay = 0.1;
    sys_received = sys_kodsent = sys_badauth = 9;
    sys_ttl[3] = 1;
    sys_ttlmax = 2;
    pps_enable = 1;
    stats_control = 0;
    current_time = 1000;

    // init_proto() also measures the precision, and a clock that stands still would end the
    // process there. Moving 1000 ns per read yields the 1 us tick checked at the end.
    cap::set_advance_per_read(1000);
    init_proto();
    cap::set_advance_per_read(0);

    EXPECT_EQ(sys_leap, LEAP_NOTINSYNC);
    EXPECT_EQ(sys_stratum, STRATUM_UNSPEC);
    EXPECT_EQ(std::memcmp(&sys_refid, "INIT", 4), 0);
    EXPECT_EQ(sys_peer, nullptr);
    EXPECT_EQ(sys_rootdelay, 0.0);
    EXPECT_EQ(sys_rootdisp, 0.0);
    EXPECT_EQ(sys_jitter, 0.0);
    EXPECT_TRUE(L_ISZERO(&sys_reftime));
    EXPECT_EQ(sys_survivors, 0);
    EXPECT_EQ(sys_bclient, 0);
    EXPECT_EQ(sys_manycastserver, 0);
    EXPECT_EQ(sys_authenticate, 1);
    EXPECT_EQ(sys_bdelay, 0.0);
    EXPECT_EQ(sys_stattime, 1000u);
    // The wait counts from the current time, not from zero.
    EXPECT_EQ(orphwait, 1000u + static_cast<u_long>(sys_orphwait));
    EXPECT_EQ(sys_received, 0u);
    EXPECT_EQ(sys_kodsent, 0u);
    EXPECT_EQ(sys_badauth, 0u);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(sys_ttl[i], 32 * i);
    // The table holds 0, 32, 64 and so on up to 224, and sys_ttlmax is the index of its last
    // entry, not a TTL.
    EXPECT_EQ(sys_ttlmax, 7);
    EXPECT_EQ(pps_enable, 0);
    EXPECT_EQ(stats_control, 1);
    EXPECT_EQ(sys_precision, -20);
    EXPECT_TRUE(cap::logged("proto: precision = 1.000 usec (-20)"));
    // The fixture does not reset current_time, and failed EXPECTs do not return early, so this is
    // reached in either case.
    current_time = 0;
}

TEST_F(ProtoConfig, ClearingTheCountersStampsTheTime)
{
    u_long *counters[] = {&sys_received,      &sys_processed,  &sys_newversion, &sys_oldversion,
                          &sys_declined,      &sys_restricted, &sys_badlength,  &sys_badauth,
                          &sys_limitrejected, &sys_kodsent};
    // Nonzero beforehand, so a counter left out of the reset would still show 7.
    for (u_long *c : counters)
        *c = 7;
    current_time = 4242;
    proto_clr_stats();
    for (u_long *c : counters)
        EXPECT_EQ(*c, 0u);
    EXPECT_EQ(sys_stattime, 4242u);
    current_time = 0;
}

TEST_F(ProtoConfig, OptionsReachTheirVariables)
{
    // An option takes its setting from either value or dvalue, and the row leaves the other at 0.
    // read fetches the variable as a double, which holds every int exactly. Rows run in order
    // without a reset, so a setting lasts until a later row changes it.
    struct Case {
        int code;
        u_long value;
        double dvalue;
        std::function<double()> read;
        double expect;
    } cases[] = {
        {PROTOOPT_AUTH, 0, 0, [] { return sys_authenticate; }, 0},
        {PROTOOPT_AUTH, 1, 0, [] { return sys_authenticate; }, 1},
        {PROTOOPT_BDELAY, 0, 0.004, [] { return sys_bdelay; }, 0.004},
        {PROTOOPT_NTP_ENABLE, 0, 0, [] { return ntp_enable; }, 0},
        {PROTOOPT_NTP_ENABLE, 1, 0, [] { return ntp_enable; }, 1},
        {PROTOOPT_STATS_ENABLE, 0, 0, [] { return stats_control; }, 0},
        {PROTOOPT_PPS_ENABLE, 1, 0, [] { return pps_enable; }, 1},
        {PROTOOPT_CALIBRATE, 1, 0, [] { return cal_enable; }, 1},
        {PROTOOPT_MINCLOCK, 0, 2.9, [] { return sys_minclock; }, 2},
        {PROTOOPT_MAXCLOCK, 0, 12.5, [] { return sys_maxclock; }, 12},
        // Beyond an int (the configuration refuses these first): held at
        // the nearest one instead of an undefined conversion.
        {PROTOOPT_MINCLOCK, 0, 1e10, [] { return sys_minclock; }, 2147483647},
        {PROTOOPT_MINCLOCK, 0, -1e10, [] { return sys_minclock; }, -2147483648.0},
        {PROTOOPT_MINCLOCK, 0, std::nan(""), [] { return sys_minclock; }, 0},
        {PROTOOPT_MINCLOCK, 0, 2.9, [] { return sys_minclock; }, 2},
        {PROTOOPT_MINSANE, 0, 2, [] { return sys_minsane; }, 2},
        {PROTOOPT_FLOOR, 0, 1, [] { return sys_floor; }, 1},
        {PROTOOPT_CEILING, 0, 10, [] { return sys_ceiling; }, 10},
        {PROTOOPT_COHORT, 0, 1, [] { return sys_cohort; }, 1},
        {PROTOOPT_MINDISP, 0, 0.005, [] { return sys_mindisp; }, 0.005},
        {PROTOOPT_MAXDIST, 0, 2.5, [] { return sys_maxdist; }, 2.5},
        {PROTOOPT_BEACON, 0, 3600.7, [] { return sys_beacon; }, 3600},
        {PROTOOPT_ORPHAN, 0, 10, [] { return sys_orphan; }, 10},
        {PROTOOPT_MODE7, 1, 0, [] { return ntp_mode7; }, 1},
    };
    // Fractions are cut, not rounded: 2.9 gives 2, 12.5 gives 12 and 3600.7 gives 3600. The row
    // with 2.9 after the extreme values brings sys_minclock back to an ordinary number.
    for (const auto &c : cases) {
        proto_config(c.code, c.value, c.dvalue, nullptr);
        EXPECT_EQ(c.read(), c.expect) << "code " << c.code;
    }
    // These options only set variables: no other module is called and nothing is logged.
    EXPECT_TRUE(cap::calls().empty());
    EXPECT_TRUE(cap::logs().empty());
}

TEST_F(ProtoConfig, SwitchesHandedOnToTheirModules)
{
    sockaddr_u group{};
    group.sa4.sin_family = AF_INET;
    inet_pton(AF_INET, "224.0.1.1", &group.sa4.sin_addr);

    // The switch changes the variable and also tells the I/O side, which is why the expected calls
    // begin with a set and an unset.
    sys_bclient = 0;
    proto_config(PROTOOPT_BCLIENT, 1, 0, nullptr);
    EXPECT_EQ(sys_bclient, 1);
    proto_config(PROTOOPT_BCLIENT, 0, 0, nullptr);
    EXPECT_EQ(sys_bclient, 0);
    proto_config(PROTOOPT_MCAST_ADD, 0, 0, &group);
    EXPECT_EQ(sys_bclient, 1);
    // Cleared again, or the value left by the previous call would hide whether an add without a
    // group sets it.
    sys_bclient = 0;
    proto_config(PROTOOPT_MCAST_ADD, 0, 0, nullptr);
    EXPECT_EQ(sys_bclient, 1) << "the client goes on even without a group";
    proto_config(PROTOOPT_MCAST_DEL, 0, 0, &group);
    // Without a group nothing is handed on: the expected list holds one io_multicast_add and one
    // io_multicast_del, although each option is used twice.
    proto_config(PROTOOPT_MCAST_DEL, 0, 0, nullptr);
    proto_config(PROTOOPT_KERNEL_ENABLE, 1, 0, nullptr);
    proto_config(PROTOOPT_KERNEL_ENABLE, 0, 0, nullptr);
    proto_config(PROTOOPT_MONITOR_ENABLE, 1, 0, nullptr);
    proto_config(PROTOOPT_MONITOR_ENABLE, 0, 0, nullptr);

    // Order and number both count. io_setbclient appears once, so adding a group turns the client
    // on without that call.
    const std::vector<std::string> expect = {"io_setbclient",
                                             "io_unsetbclient",
                                             "io_multicast_add 224.0.1.1",
                                             "io_multicast_del 224.0.1.1",
                                             "select_loop 1",
                                             "select_loop 0",
                                             "mon_start 1",
                                             "mon_stop 1"};
    EXPECT_EQ(cap::calls(), expect);
}

TEST_F(ProtoConfig, OrphanWaitMovesThePendingStart)
{
    // Fixes sys_orphwait at 300 whatever it was before, so that the 350 set next means a start
    // counted from second 50.
    proto_config(PROTOOPT_ORPHWAIT, 0, 300, nullptr);
    orphwait = 50 + 300;
    proto_config(PROTOOPT_ORPHWAIT, 0, 600, nullptr);
    EXPECT_EQ(sys_orphwait, 600);
    // The pending start moves by the difference between new and old wait, 350 - 300 + 600 = 650,
    // so it still counts from second 50. The shorter wait below moves it back the same way, 650 -
    // 600 + 100 = 150.
    EXPECT_EQ(orphwait, 50u + 600u);
    proto_config(PROTOOPT_ORPHWAIT, 0, 100, nullptr);
    EXPECT_EQ(orphwait, 50u + 100u);
    // Puts back the wait of 300 s, as sys_orphwait outlives the test.
    proto_config(PROTOOPT_ORPHWAIT, 0, 300, nullptr);
}

TEST_F(ProtoConfig, UnsupportedCodesChangeNothing)
{
    const int saved_minclock = sys_minclock;
    const int saved_auth = sys_authenticate;
    for (int code : {0, 2, 5, 23, 24, 29, -1}) {
        // Cleared for each code, so that exactly one notice can be demanded of it; the ASSERT then
        // guards the access to the first entry.
        cap::clear();
        proto_config(code, 1, 1.0, nullptr);
        ASSERT_EQ(cap::logs().size(), 1u) << code;
        EXPECT_EQ(cap::logs()[0].level, LOG_NOTICE);
        EXPECT_EQ(cap::logs()[0].text, "proto: unsupported option " + std::to_string(code));
    }
    // Unlike the codes above this one is known, but its arguments of 5 must reach no variable.
    proto_config(PROTOOPT_NOOP, 5, 5.0, nullptr);
    EXPECT_EQ(sys_minclock, saved_minclock);
    EXPECT_EQ(sys_authenticate, saved_auth);
    EXPECT_TRUE(cap::calls().empty());
}

// ---- fitness ----

class PeerFitness : public ProtoConfig {
protected:
    // Sets up an association that passes each fitness test, so that a test can spoil a single
    // property and get just that bit. It is also called again between table rows and has to
    // restore whatever they change in p, local, sys_floor and sys_maxdist.
    void SetUp() override
    {
        ProtoConfig::SetUp();
        sys_floor = 0;
        sys_ceiling = 15;
        sys_maxdist = 1.5;
        // The members have no initialisers, and a repeated call must also wipe the flags and flash
        // left by the previous row.
        std::memset(&p, 0, sizeof p);
        std::memset(&local, 0, sizeof local);
        local.addr_refid = htonl(0xc000020a);
        p.dstadr = &local;
        p.leap = LEAP_NOWARNING;
        p.stratum = 2;
        p.reach = 0x01;
        p.hpoll = 6;
        // Differs from the local endpoint's reference id, otherwise a source at stratum 2 would
        // look like a loop.
        p.refid = htonl(0xc0000201);
        // A near source: fine clocks on both sides, a fresh sample.
        p.precision = -20;
        sys_precision = -20;
        // An update at the current time adds no ageing to the root distance.
        p.update = current_time;
    }

    struct peer p;
    endpt local;
};

TEST_F(PeerFitness, TestBitsOfEachReason)
{
    struct Case {
        const char *what;
        std::function<void(struct peer &, endpt &)> change;
        int bits;
    } cases[] = {
        {"fit", [](struct peer &, endpt &) {}, 0},
        {"unsynchronised", [](struct peer &q, endpt &) { q.leap = LEAP_NOTINSYNC; }, peer_stratum},
        {"below the floor",
         [](struct peer &q, endpt &) {
             q.stratum = 1;
             sys_floor = 2;
         },
         peer_stratum},
        {"at the ceiling", [](struct peer &q, endpt &) { q.stratum = 15; }, peer_stratum},
        {"unreachable", [](struct peer &q, endpt &) { q.reach = 0; }, peer_unreach},
        {"noselect", [](struct peer &q, endpt &) { q.flags |= FLAG_NOSELECT; }, peer_unreach},
        {"our own refid", [](struct peer &q, endpt &e) { q.refid = e.addr_refid; }, peer_loop},
        {"our own refid at stratum 1",
         [](struct peer &q, endpt &e) {
             // At stratum 1 the reference id names a clock rather than an upstream server's
             // address, so a match there is no loop.
             q.refid = e.addr_refid;
             q.stratum = 1;
         },
         0},
        {"too far", [](struct peer &, endpt &) { sys_maxdist = -1.0; }, peer_dist},
        // A root distance of 1 s + 2 x 2^-20 s against the threshold plus
        // 15 ppm over 64 s (0.96 ms): 0.99904 + 0.00096 is 1.9 us short of it.
        {"just beyond the distance threshold",
         [](struct peer &q, endpt &) {
             clock_phi = 15e-6;
             q.rootdisp = 1.0;
             sys_maxdist = 0.99904;
         },
         peer_dist},
        {"just within the distance threshold",
         [](struct peer &q, endpt &) {
             // 10 us more than in the row before: 0.99905 + 0.00096 = 1.00001 s now exceeds the
             // distance of about 1.0000019 s.
             clock_phi = 15e-6;
             q.rootdisp = 1.0;
             sys_maxdist = 0.99905;
         },
         0},
        {"a clock is never too far",
         [](struct peer &q, endpt &) {
             sys_maxdist = -1.0;
             q.flags |= FLAG_REFCLOCK;
         },
         0},
    };
    for (const auto &c : cases) {
        // Called by hand because googletest runs it once per test, not once per row. clock_phi is
        // not among the values it resets; the rows that depend on it set it themselves.
        SetUp();
        c.change(p, local);
        EXPECT_EQ(peer_unfit(&p), c.bits) << c.what;
        EXPECT_EQ(p.flash, c.bits) << c.what;
    }
}

TEST_F(PeerFitness, KeepsTheHeaderBitsAndReplacesTheOldVerdict)
{
    // One header bit and two old fitness bits. The header bit must survive in flash yet stay out
    // of the return value, which is why an association with pkt_auth set still yields 0.
    p.flash = pkt_auth | peer_unreach | peer_loop;
    EXPECT_EQ(peer_unfit(&p), 0);
    EXPECT_EQ(p.flash, pkt_auth);
}

TEST_F(PeerFitness, LoopSeenThroughTheKernelsEndpointForGroupEndpoints)
{
    endpt unicast{};
    unicast.addr_refid = htonl(0xc0000263);
    // The capture now holds a pointer to a local object, so it has to be taken back before the
    // test ends.
    cap::set_findinterface(&unicast);
    // A group endpoint's own reference id is passed over in favour of the one looked up. p.refid
    // matches just the looked-up endpoint, so a loop can be found in no other way.
    local.flags = ENDPT_MCAST_GROUP;
    p.refid = unicast.addr_refid;
    EXPECT_EQ(peer_unfit(&p), peer_loop);
    EXPECT_EQ(local_refid(&p), 1);

    // With no endpoint at all the same lookup is used, and if that finds nothing either, there is
    // no local id to match and the answer is 0.
    p.dstadr = nullptr;
    EXPECT_EQ(local_refid(&p), 1);
    cap::set_findinterface(nullptr);
    EXPECT_EQ(local_refid(&p), 0);
}

}  // namespace
