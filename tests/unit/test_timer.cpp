// The one-second timer: tick accounting in the signal handler, a real
// interval timer whose ticks pile up while none is served, and the order of
// the periodic work (orphan mode, the leap indicator) on the simulated clock.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <ctime>

#include "ntp.h"
#include "ntp_proto.h"
#include "ntp_stdlib.h"
#include "ntp_timer.h"
#include "tempusd.h"
#include "waiting.h"

namespace {

using waiting::monotonic_now;
using waiting::wait_for;

class TickAccounting : public ::testing::Test {
protected:
    void SetUp() override
    {
        alarm_flag = 0;
        alarm_overflow = 0;
        initializing = 0;
    }
    void TearDown() override { initializing = 0; }
};

TEST_F(TickAccounting, TicksDuringStartUpAreIgnored)
{
    initializing = 1;
    alarming(SIGALRM);
    alarming(SIGALRM);
    EXPECT_EQ(alarm_flag, 0);
    EXPECT_EQ(alarm_overflow, 0UL);
}

TEST_F(TickAccounting, TicksWhileOneWaitsAreCountedLost)
{
    alarming(SIGALRM);
    EXPECT_EQ(alarm_flag, 1);
    EXPECT_EQ(alarm_overflow, 0UL);
    alarming(SIGALRM);
    alarming(SIGALRM);
    EXPECT_EQ(alarm_flag, 1);
    EXPECT_EQ(alarm_overflow, 2UL);
    // Served, the next tick is a normal one again.
    alarm_flag = 0;
    alarming(SIGALRM);
    EXPECT_EQ(alarm_flag, 1);
    EXPECT_EQ(alarm_overflow, 2UL);
}

TEST_F(TickAccounting, RealTimerTicksEverySecondAndUnservedTicksAreLost)
{
    init_timer();
    const double started = monotonic_now();
    ASSERT_TRUE(wait_for([] { return alarm_flag != 0; }, 3.0));
    EXPECT_GT(monotonic_now() - started, 0.8);
    EXPECT_EQ(alarm_overflow, 0UL);
    // Nobody serves the tick: the next ones are lost, not queued.
    ASSERT_TRUE(wait_for([] { return alarm_overflow >= 2; }, 4.0));
    EXPECT_EQ(alarm_flag, 1);
    EXPECT_EQ(current_time, 0UL);

    // Re-armed as after a clock step, it keeps ticking once a second.
    reinit_timer();
    alarm_flag = 0;
    const double rearmed = monotonic_now();
    ASSERT_TRUE(wait_for([] { return alarm_flag != 0; }, 2.0));
    EXPECT_LT(monotonic_now() - rearmed, 1.2);

    const struct itimerspec off {
    };
    set_timer_or_die(&off);
}

class TimerWork : public ::testing::Test {
protected:
    void SetUp() override
    {
        init_lib();
        current_time = 0;
        interface_interval = 0;  // no rescans: they would open sockets
        sys_peer = nullptr;
        sys_orphan = STRATUM_UNSPEC + 1;
        orphwait = 0;
        sys_leap = LEAP_NOTINSYNC;
        sys_stratum = STRATUM_UNSPEC;
        sys_refid = 0;
        leapsec = 0;
        leapdif = 0;
    }
};

TEST_F(TimerWork, EachRunIsOneSecond)
{
    for (int i = 0; i < 5; ++i)
        timer();
    EXPECT_EQ(current_time, 5UL);
}

TEST_F(TimerWork, UnsynchronisedHostStaysUnsynchronised)
{
    for (int i = 0; i < 17; ++i)
        timer();
    EXPECT_EQ(sys_leap, LEAP_NOTINSYNC);
    EXPECT_EQ(leapsec, 0UL);
}

TEST_F(TimerWork, OrphanModeClaimsItsStratum)
{
    struct Case {
        int orphan;
        u_int32 refid;
    };
    u_int32 loop;
    std::memcpy(&loop, "LOOP", sizeof loop);
    for (const Case &c : {Case{5, htonl(0x7f000001)}, Case{1, loop}}) {
        SCOPED_TRACE(c.orphan);
        SetUp();
        sys_orphan = c.orphan;
        sys_offset = 0.25;
        sys_rootdisp = 0.5;
        timer();
        EXPECT_EQ(sys_stratum, c.orphan);
        EXPECT_EQ(sys_refid, c.refid);
        EXPECT_EQ(sys_leap, LEAP_NOWARNING);
        EXPECT_EQ(sys_offset, 0.0);
        EXPECT_EQ(sys_rootdisp, 0.0);
    }
}

TEST_F(TimerWork, OrphanModeWaitsForItsTimeAndForNoSystemPeer)
{
    sys_orphan = 5;
    orphwait = 3;
    for (int i = 0; i < 3; ++i)
        timer();
    EXPECT_EQ(sys_stratum, STRATUM_UNSPEC);  // current_time 3 is not past 3
    timer();
    EXPECT_EQ(sys_stratum, 5);
}

}  // namespace
