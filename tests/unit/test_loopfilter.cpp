// The clock discipline and its kernel side against the in-process simulated
// clock: every step, slew and kernel call lands in the simulation's log;
// events, loop statistics, poll updates and timer re-arms are captured on
// their way to the neighbouring modules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/timex.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "fresh_process.h"
#include "loopfilter_capture.h"
#include "ntp.h"
#include "ntp_loopfilter.h"
#include "ntp_loopfilter_codes.h"
#include "ntp_monitor.h"
#include "ntp_proto.h"
#include "ntp_status.h"
#include "ntp_sysclock.h"
#include "ntp_syslog.h"
#include "ntp_systime.h"
#include "ntp_timer.h"
#include "output_capture.h"
#include "simclock/simclock.h"

namespace cap = loopfilter_capture;

namespace {

constexpr int64_t kNs = 1000000000LL;
constexpr u_long kStart = 100000;  // current_time at which each case starts

std::vector<int> event_codes()
{
    std::vector<int> out;
    for (const auto &e : cap::events())
        out.push_back(e.code);
    return out;
}

// The clock's set and slew calls since the last clear, as "step" and
// "slew <us>" words.
std::vector<std::string> clock_actions()
{
    std::vector<std::string> out;
    for (const auto &c : simclock::calls()) {
        if (c.kind == simclock_model::kCallClockSettime ||
            c.kind == simclock_model::kCallSettimeofday)
            out.push_back("step");
        else if (c.kind == simclock_model::kCallAdjtime && c.has_value)
            out.push_back("slew " + std::to_string(c.sec * 1000000 + c.subsec));
    }
    return out;
}

// The slews asked for since the last clear, in microseconds.
std::vector<int64_t> clock_slews()
{
    std::vector<int64_t> out;
    for (const auto &c : simclock::calls())
        if (c.kind == simclock_model::kCallAdjtime && c.has_value)
            out.push_back(c.sec * 1000000 + c.subsec);
    return out;
}

std::vector<simclock::Call> kernel_calls()
{
    std::vector<simclock::Call> out;
    for (const auto &c : simclock::calls())
        if (c.kind == simclock_model::kCallNtpAdjtime || c.kind == simclock_model::kCallAdjtimex)
            out.push_back(c);
    return out;
}

// Every setting and every piece of loop state back at its start value,
// through the module's own entry points where it has one.
void fresh_discipline()
{
    static int64_t runs = 0;
    simclock::Config cfg;
    cfg.true_start_ns = simclock::kDefaultStart + 3600 * kNs * ++runs;
    simclock::reset(cfg);
    init_systime();
    sys_tick = 0.0;
    set_sys_fuzz(0.0);
    sys_residual = 0.0;
    syslogit = 0;
    msyslog_term = 0;
    debug = 0;

    ntp_enable = 1;
    mode_clockstep = 0;
    allow_panic = 0;
    clock_max = 0.128;
    clock_minstep = 300.0;
    clock_panic = 1000.0;
    clock_phi = 15e-6;
    allan_xpt = 11;
    drift_comp = 0.0;
    clock_stability = 0.0;
    tc_counter = 0;
    freq_set = 0;
    pll_control = 0;
    kern_enable = 1;
    pll_status = 0;
    pps_enable = 0;
    sys_precision = -20;
    ntp_minpoll = 3;
    sys_rootdisp = 0.0;
    sys_rootdelay = 0.0;
    sys_leap = LEAP_NOWARNING;
    current_time = kStart;
    init_loopfilter();
    rstclock(EVNT_UNSPEC, 0);
    cap::clear();
    simclock::clear_calls();
}

struct peer make_peer(u_char minpoll = 3, u_char maxpoll = 10)
{
    struct peer p {};
    p.minpoll = minpoll;
    p.maxpoll = maxpoll;
    p.hpoll = minpoll;
    return p;
}

class Discipline : public ::testing::Test {
protected:
    void SetUp() override { fresh_discipline(); }
    struct peer peer_ = make_peer();
};

// ---------------------------------------------------------------------------
// The state machine: each state and offset class to the next state, the
// result, what was done to the clock and the events reported.

struct Transition {
    int from;
    double offset;
    u_long mu;  // seconds since the state was entered
    int rval;
    int to;
    std::vector<std::string> actions;
    std::vector<int> events;
};

TEST_F(Discipline, StateMachineTable)
{
    const double ord = 0.01;    // within the step threshold
    const double big = 0.2;     // beyond it
    const double panic = 2000;  // beyond the panic threshold
    const std::vector<Transition> table = {
        // ordinary offsets before the stepout
        {EVNT_UNSPEC, ord, 100, 1, EVNT_SYNC, {}, {EVNT_SYNC}},
        {EVNT_NSET, ord, 100, 1, EVNT_FREQ, {"slew 10000"}, {EVNT_FREQ}},
        {EVNT_FSET, ord, 100, 1, EVNT_SYNC, {}, {EVNT_SYNC}},
        {EVNT_SPIK, ord, 100, 1, EVNT_SYNC, {}, {EVNT_SYNC}},
        {EVNT_FREQ, ord, 100, 0, EVNT_FREQ, {}, {}},
        {EVNT_SYNC, ord, 100, 1, EVNT_SYNC, {}, {}},
        // ordinary offsets past the stepout
        {EVNT_NSET, ord, 300, 1, EVNT_FREQ, {"slew 10000"}, {EVNT_FREQ}},
        {EVNT_SPIK, ord, 300, 1, EVNT_SYNC, {}, {EVNT_SYNC}},
        {EVNT_FREQ, ord, 299, 0, EVNT_FREQ, {}, {}},
        {EVNT_FREQ, ord, 300, 1, EVNT_SYNC, {}, {EVNT_FSET, EVNT_SYNC}},
        {EVNT_SYNC, ord, 300, 1, EVNT_SYNC, {}, {}},
        // large offsets before the stepout
        {EVNT_UNSPEC, big, 100, 2, EVNT_SYNC, {"step"}, {EVNT_CLOCKRESET, EVNT_SYNC}},
        {EVNT_NSET, big, 100, 2, EVNT_FREQ, {"step"}, {EVNT_CLOCKRESET, EVNT_FREQ}},
        {EVNT_FSET, big, 100, 2, EVNT_SYNC, {"step"}, {EVNT_CLOCKRESET, EVNT_SYNC}},
        {EVNT_SPIK, big, 100, 0, EVNT_SPIK, {}, {}},
        {EVNT_FREQ, big, 100, 0, EVNT_FREQ, {}, {}},
        {EVNT_SYNC, big, 100, 0, EVNT_SPIK, {}, {EVNT_SPIK}},
        // large offsets past the stepout
        {EVNT_SPIK, big, 300, 2, EVNT_SYNC, {"step"}, {EVNT_CLOCKRESET, EVNT_SYNC}},
        {EVNT_FREQ, big, 300, 2, EVNT_SYNC, {"step"}, {EVNT_FSET, EVNT_CLOCKRESET, EVNT_SYNC}},
        {EVNT_SYNC, big, 300, 0, EVNT_SPIK, {}, {EVNT_SPIK}},
        // beyond the panic threshold nothing changes, in any state
        {EVNT_UNSPEC, panic, 300, -1, EVNT_UNSPEC, {}, {EVNT_SYSFAULT}},
        {EVNT_NSET, -panic, 100, -1, EVNT_NSET, {}, {EVNT_SYSFAULT}},
        {EVNT_FREQ, panic, 300, -1, EVNT_FREQ, {}, {EVNT_SYSFAULT}},
        {EVNT_SYNC, panic, 300, -1, EVNT_SYNC, {}, {EVNT_SYSFAULT}},
    };
    for (const auto &t : table) {
        SCOPED_TRACE(::testing::Message()
                     << "state " << t.from << " offset " << t.offset << " mu " << t.mu);
        fresh_discipline();
        rstclock(t.from, 0);
        current_time += t.mu;
        cap::clear();
        simclock::clear_calls();

        EXPECT_EQ(local_clock(&peer_, t.offset), t.rval);
        EXPECT_EQ(state, t.to);
        EXPECT_EQ(clock_actions(), t.actions);
        EXPECT_EQ(event_codes(), t.events);
        EXPECT_EQ(cap::timer_rearms(), t.rval == 2 ? 1 : 0) << "the timer is re-armed after a step";
    }
}

// The thresholds a freshly started daemon has built in, each just below
// and just above: the step threshold of 128 ms, the stepout of 300 s and
// the panic threshold of 1000 s.
TEST(DisciplineDefaults, ThresholdsAsBuilt)
{
    if (!fresh_process::in_fresh_copy())
        return;
    const double built_max = clock_max;
    const double built_minstep = clock_minstep;
    const double built_panic = clock_panic;
    struct peer p = make_peer();
    const struct {
        int from;
        double offset;
        u_long mu;
        int rval;
    } cases[] = {
        {EVNT_FSET, 0.1279, 0, 1},  {EVNT_FSET, 0.1281, 0, 2},
        {EVNT_FSET, -0.1279, 0, 1}, {EVNT_FSET, -0.1281, 0, 2},
        {EVNT_SYNC, 0.1279, 64, 1}, {EVNT_SYNC, -0.1281, 64, 0},  // a spike
        {EVNT_SPIK, 0.2, 299, 0},   {EVNT_SPIK, 0.2, 300, 2},
        {EVNT_FSET, 999.0, 0, 2},   {EVNT_FSET, 1001.0, 0, -1},
        {EVNT_FSET, -999.0, 0, 2},  {EVNT_FSET, -1001.0, 0, -1},
    };
    for (const auto &c : cases) {
        fresh_discipline();
        clock_max = built_max;
        clock_minstep = built_minstep;
        clock_panic = built_panic;
        rstclock(c.from, 0);
        current_time += c.mu;
        simclock::clear_calls();
        EXPECT_EQ(local_clock(&p, c.offset), c.rval)
            << "state " << c.from << " offset " << c.offset << " after " << c.mu << " s";
        EXPECT_EQ(clock_actions() == std::vector<std::string>{"step"}, c.rval == 2)
            << "offset " << c.offset;
    }
}

// The step threshold as `tinker step` sets it.
TEST_F(Discipline, ConfiguredStepThresholdBoundary)
{
    const struct {
        double threshold;
        double offset;
        int rval;
    } cases[] = {
        {0.3, 0.2999, 1},  {0.3, 0.3001, 2},  {0.3, -0.3001, 2},
        {0.05, 0.0499, 1}, {0.05, 0.0501, 2}, {0.05, -0.0499, 1},
    };
    for (const auto &c : cases) {
        fresh_discipline();
        loop_config(DISC_STEP_THRESHOLD, c.threshold);
        rstclock(EVNT_FSET, 0);
        simclock::clear_calls();
        EXPECT_EQ(local_clock(&peer_, c.offset), c.rval)
            << "threshold " << c.threshold << " offset " << c.offset;
        EXPECT_EQ(clock_actions() == std::vector<std::string>{"step"}, c.rval == 2);
    }
}

TEST_F(Discipline, EventDetailTexts)
{
    rstclock(EVNT_SYNC, 0);
    cap::clear();
    EXPECT_EQ(local_clock(&peer_, 0.2), 0);
    ASSERT_EQ(cap::events().size(), 1u);
    EXPECT_EQ(cap::events()[0].detail, "+0.200000 s");

    current_time += 400;
    cap::clear();
    EXPECT_EQ(local_clock(&peer_, -0.25), 2);
    ASSERT_GE(cap::events().size(), 1u);
    EXPECT_EQ(cap::events()[0].code, EVNT_CLOCKRESET);
    EXPECT_EQ(cap::events()[0].detail, "-0.250000 s");

    cap::clear();
    EXPECT_EQ(local_clock(&peer_, -2000.4), -1);
    ASSERT_EQ(cap::events().size(), 1u);
    EXPECT_EQ(cap::events()[0].code, EVNT_SYSFAULT);
    EXPECT_EQ(cap::events()[0].detail, "-2000 s; set clock manually within 1000 s.");

    // A panic threshold wide enough to overflow a careless buffer still
    // gives a detail text that fits the event line.
    clock_panic = 1e60;
    cap::clear();
    EXPECT_EQ(local_clock(&peer_, 1e70), -1);
    ASSERT_EQ(cap::events().size(), 1u);
    EXPECT_LE(cap::events()[0].detail.size(), 79u);
}

// The spike story: a spike in sync is ignored, so is a second one before
// the stepout, counted from the last accepted update; then the step.
TEST_F(Discipline, SpikeThenStepAfterStepout)
{
    rstclock(EVNT_SYNC, 0);
    const u_long accepted = current_time;
    current_time += 10;
    EXPECT_EQ(local_clock(&peer_, 0.2), 0);
    EXPECT_EQ(state, EVNT_SPIK);
    current_time += 100;
    EXPECT_EQ(local_clock(&peer_, 0.2), 0);
    EXPECT_EQ(state, EVNT_SPIK);
    current_time = accepted + 299;
    EXPECT_EQ(local_clock(&peer_, 0.2), 0);
    current_time = accepted + 300;
    simclock::clear_calls();
    EXPECT_EQ(local_clock(&peer_, 0.2), 2);
    EXPECT_EQ(clock_actions(), std::vector<std::string>{"step"});
    EXPECT_EQ(state, EVNT_SYNC);
    EXPECT_NEAR(simclock::true_offset(), 0.2, 1e-6);
}

TEST_F(Discipline, FreqModeIgnoresEarlyOffsetsButCountsTheirJitter)
{
    rstclock(EVNT_FREQ, 0);
    current_time += 299;
    const double before = clock_jitter;
    EXPECT_EQ(local_clock(&peer_, 0.05), 0);
    EXPECT_NE(clock_jitter, before);
    EXPECT_EQ(state, EVNT_FREQ);
}

TEST_F(Discipline, FreqNotSetSlewsAtOnceOrSteps)
{
    rstclock(EVNT_NSET, 0);
    cap::clear();
    EXPECT_EQ(local_clock(&peer_, 0.01), 1);
    EXPECT_EQ(state, EVNT_FREQ);
    EXPECT_EQ(last_offset, 0.01);
    ASSERT_FALSE(cap::loopstats().empty());
    EXPECT_EQ(cap::loopstats().back().offset, 0.01) << "clock_offset";

    // A large offset: step, freq_mode, result 2, and nothing else in that
    // call: no frequency, no poll adaptation, no poll update, no statistics.
    fresh_discipline();
    struct peer p = make_peer(6, 10);  // sys_poll 3 is clamped to 6 on the way
    rstclock(EVNT_NSET, 0);
    drift_comp = 1e-5;
    tc_counter = 7;
    cap::clear();
    EXPECT_EQ(local_clock(&p, 1.0), 2);
    EXPECT_EQ(state, EVNT_FREQ);
    EXPECT_EQ(drift_comp, 1e-5);
    EXPECT_EQ(tc_counter, 0);
    EXPECT_TRUE(cap::poll_updates().empty());
    EXPECT_TRUE(cap::loopstats().empty());
}

TEST_F(Discipline, ThresholdsOfZeroNeverStepNorPanic)
{
    loop_config(DISC_STEP_THRESHOLD, 0);
    loop_config(DISC_PANIC_THRESHOLD, 0);
    rstclock(EVNT_SYNC, 0);
    current_time += 64;
    EXPECT_EQ(local_clock(&peer_, 5000.0), 1);
    EXPECT_EQ(state, EVNT_SYNC);
    EXPECT_TRUE(clock_actions().empty());
}

TEST_F(Discipline, AllowPanicLetsOneOffsetThroughUntilTheFirstUpdate)
{
    allow_panic = 1;
    rstclock(EVNT_FSET, 0);
    EXPECT_EQ(local_clock(&peer_, 2000.0), 2);
    EXPECT_EQ(allow_panic, 1) << "a step is no loop update";
    current_time += 64;
    EXPECT_EQ(local_clock(&peer_, 0.001), 1);
    EXPECT_EQ(allow_panic, 0);
    EXPECT_EQ(local_clock(&peer_, 2000.0), -1);
}

TEST_F(Discipline, DisabledDisciplineOnlyRecords)
{
    ntp_enable = 0;
    rstclock(EVNT_SYNC, 0);
    cap::clear();
    EXPECT_EQ(local_clock(&peer_, 5000.0), 0);
    ASSERT_EQ(cap::loopstats().size(), 1u);
    EXPECT_EQ(cap::loopstats()[0].offset, 5000.0);
    EXPECT_TRUE(cap::events().empty());
    EXPECT_TRUE(clock_actions().empty());
    // And the once-a-second slew does nothing but grow the dispersion.
    adj_host_clock();
    EXPECT_DOUBLE_EQ(sys_rootdisp, 15e-6);
    EXPECT_TRUE(clock_actions().empty());
}

// ---------------------------------------------------------------------------
// The loop arithmetic.

TEST_F(Discipline, PhaseLockContribution)
{
    freq_cnt = 0;
    rstclock(EVNT_SYNC, 0);
    sys_poll = 6;
    current_time += 64;
    const struct peer p = make_peer(6, 10);
    struct peer q = p;
    EXPECT_EQ(local_clock(&q, 0.001), 1);
    // 1 ms x 64 s over (4 x 16 x 64 s)^2 = 4096^2 s^2.
    EXPECT_DOUBLE_EQ(drift_comp, 3.814697265625e-09);
}

TEST_F(Discipline, FrequencyLockAboveTheAllanIntercept)
{
    loop_config(DISC_ALLAN_INTERCEPT, 4.9);  // truncated to 4
    ASSERT_EQ(allan_xpt, 4);
    freq_cnt = 0;
    rstclock(EVNT_SYNC, 0.0004);  // a residual the frequency-locked loop subtracts
    sys_poll = 6;
    current_time += 100;
    struct peer p = make_peer(6, 10);
    EXPECT_EQ(local_clock(&p, 0.002), 1);
    // Frequency lock: 1.6 ms over 100 s, a quarter of it: 4 ppm. Phase
    // lock: 2 ms x 16 s (the intercept, below mu) over 4096^2 s^2:
    // 1.9073486328125e-9. The wander: the change over sqrt(8).
    EXPECT_DOUBLE_EQ(drift_comp, 4.0019073486328125e-06);
    EXPECT_DOUBLE_EQ(clock_stability, 1.414887911949269e-06);
}

TEST_F(Discipline, StartupClampEndsJustBelowHalfAMillisecond)
{
    for (const double offset : {0.0004999, -0.0004999, 0.0005, -0.0005}) {
        fresh_discipline();
        rstclock(EVNT_SYNC, 0);
        current_time += 64;
        EXPECT_EQ(local_clock(&peer_, offset), 1);
        EXPECT_EQ(freq_cnt, std::fabs(offset) < 0.0005 ? 0 : 300) << "offset " << offset;
    }
}

TEST_F(Discipline, StartupClampHoldsTheFrequencyUntilASmallOffset)
{
    ASSERT_EQ(freq_cnt, 300);
    rstclock(EVNT_SYNC, 0);
    current_time += 64;
    EXPECT_EQ(local_clock(&peer_, 0.01), 1);
    EXPECT_EQ(drift_comp, 0.0) << "no training while the clamp runs";
    EXPECT_EQ(freq_cnt, 300);
    current_time += 64;
    EXPECT_EQ(local_clock(&peer_, 0.0004), 1);
    EXPECT_EQ(freq_cnt, 0) << "an offset below half a millisecond ends the clamp";
}

TEST_F(Discipline, JitterIsTheAveragedOffsetDifference)
{
    rstclock(EVNT_SYNC, 0.001);
    ASSERT_EQ(clock_jitter, 0x1p-20) << "the precision to start with";
    current_time += 64;
    local_clock(&peer_, 0.004);
    // sqrt(7/8 x 2^-40 + 1/8 x (3 ms)^2)
    EXPECT_DOUBLE_EQ(clock_jitter, 0.0010606605469271797);
}

TEST_F(Discipline, FrequencyBeyondToleranceIsClampedWithANotice)
{
    cap::LogCapture log;
    clock_max = 0.5;
    rstclock(EVNT_FREQ, 0);
    current_time += 300;
    EXPECT_EQ(local_clock(&peer_, 0.18), 1);  // 0.18 s over 300 s is 600 PPM
    EXPECT_NE(log.text().find("frequency error 600 PPM exceeds tolerance 500 PPM"),
              std::string::npos)
        << log.text();
    EXPECT_EQ(drift_comp, 0.0005);
}

// 0.1499 s and 0.1501 s over 300 s: 499.7 and 500.3 PPM.
TEST_F(Discipline, FrequencyToleranceBoundary)
{
    for (const double offset : {0.1499, 0.1501, -0.1499, -0.1501}) {
        fresh_discipline();
        cap::LogCapture log;
        clock_max = 0.5;
        rstclock(EVNT_FREQ, 0);
        current_time += 300;
        EXPECT_EQ(local_clock(&peer_, offset), 1);
        const bool beyond = std::fabs(offset) > 0.15;
        EXPECT_EQ(log.text().find("exceeds tolerance 500 PPM") != std::string::npos, beyond)
            << offset << ": " << log.text();
        EXPECT_DOUBLE_EQ(drift_comp, beyond ? std::copysign(0.0005, offset) : offset / 300);
    }
}

// The poll counter climbs while the residual stays within four jitters.
// A repeated offset leaves the jitter at sqrt(7/8 x (10 ms)^2 + 2^-40 / 8),
// 9.354 ms; four of them are 37.417 ms.
TEST_F(Discipline, PollAdaptationBoundary)
{
    for (const double offset : {0.0374, 0.0375, -0.0374, -0.0375}) {
        fresh_discipline();
        freq_cnt = 0;
        struct peer p = make_peer(6, 8);
        rstclock(EVNT_SYNC, offset);
        sys_poll = 6;
        tc_counter = 0;
        clock_jitter = 0.01;
        current_time += 64;
        EXPECT_EQ(local_clock(&p, offset), 1);
        EXPECT_NEAR(clock_jitter, 0.00935414347301167, 1e-15);
        EXPECT_EQ(tc_counter, std::fabs(offset) < 0.0374166 ? 6 : -12) << "offset " << offset;
    }
}

TEST_F(Discipline, DirectFrequencyReplacesTheOldOne)
{
    drift_comp = 1e-4;
    rstclock(EVNT_FREQ, 0);
    current_time += 400;
    cap::clear();
    EXPECT_DOUBLE_EQ(direct_freq(0.02), 0.02 / 400);
    ASSERT_EQ(cap::events().size(), 1u);
    EXPECT_EQ(cap::events()[0].code, EVNT_FSET);
    EXPECT_EQ(cap::events()[0].detail, "tempusd 50.000 PPM");
}

TEST_F(Discipline, PollAdaptation)
{
    freq_cnt = 0;
    struct peer p = make_peer(6, 8);
    rstclock(EVNT_SYNC, 0);
    sys_poll = 6;
    clock_jitter = 0.01;  // offsets well inside four jitters
    // +6 per update: the sixth passes 30 and lengthens the poll.
    for (int i = 1; i <= 5; ++i) {
        current_time += 64;
        local_clock(&p, 0.0001);
        EXPECT_EQ(tc_counter, 6 * i);
    }
    current_time += 64;
    local_clock(&p, 0.0001);
    EXPECT_EQ(sys_poll, 7);
    EXPECT_EQ(tc_counter, 0);
    EXPECT_EQ(cap::poll_updates(), std::vector<int>{7});

    // At maxpoll the counter stays at its limit.
    sys_poll = 8;
    tc_counter = 30;
    cap::clear();
    current_time += 256;
    local_clock(&p, 0.0001);
    EXPECT_EQ(sys_poll, 8);
    EXPECT_EQ(tc_counter, 30);
    EXPECT_TRUE(cap::poll_updates().empty());

    // A large residual against the jitter shortens it: -2 x poll per update.
    rstclock(EVNT_SYNC, 0.05);  // repeated offsets: the jitter stays small
    clock_jitter = 1e-6;
    tc_counter = 0;
    sys_poll = 7;
    cap::clear();
    current_time += 128;
    local_clock(&p, 0.05);
    EXPECT_EQ(tc_counter, -14);
    current_time += 128;
    local_clock(&p, 0.05);
    EXPECT_EQ(tc_counter, -28);
    current_time += 128;
    local_clock(&p, 0.05);
    EXPECT_EQ(sys_poll, 6);
    EXPECT_EQ(tc_counter, 0);
    EXPECT_EQ(cap::poll_updates(), std::vector<int>{6});
}

TEST_F(Discipline, PollIsClampedToThePeersBounds)
{
    struct peer p = make_peer(6, 10);
    sys_poll = 3;
    rstclock(EVNT_SYNC, 0);
    current_time += 64;
    local_clock(&p, 0.001);
    EXPECT_EQ(sys_poll, 6);
    EXPECT_EQ(cap::poll_updates(), std::vector<int>{6});
}

TEST_F(Discipline, OnceASecondSlew)
{
    struct Case {
        int state;
        int freq_cnt;
        double clock_offset;
        double drift;
        u_char poll;
        bool kernel;
        bool slews;  // a slew call at all
        int64_t slew_us;
        int freq_cnt_after;
    };
    const std::vector<Case> cases = {
        {EVNT_SYNC, 10, 0.0032, 0.0, 6, false, true, 100, 9},  // start-up clamp: 1/32
        {EVNT_SYNC, 0, 0.01024, 0.0, 6, false, true, 10, 0},   // 1/(16 x 64)
        {EVNT_SYNC, 0, 0.0, 2e-5, 6, false, true, 20, 0},      // the frequency part
        {EVNT_SYNC, 0, 1.0, 0.0, 3, false, true, 500, 0},      // held to 500 PPM
        {EVNT_SYNC, 0, -1.0, 1e-4, 3, false, true, -500, 0},   // the other way
        {EVNT_SYNC, 0, 0.01024, 2e-5, 6, true, false, 0, 0},   // kernel in charge
        {EVNT_SYNC, 10, 0.0032, 2e-5, 6, true, true, 100, 9},  // but not during the clamp
        {EVNT_FREQ, 0, 0.01024, 2e-5, 6, false, true, 20, 0},  // not in sync: frequency only
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "state " << c.state << " offset " << c.clock_offset);
        fresh_discipline();
        rstclock(c.state, c.clock_offset);
        freq_cnt = c.freq_cnt;
        drift_comp = c.drift;
        sys_poll = c.poll;
        pll_control = c.kernel;
        simclock::clear_calls();
        adj_host_clock();
        const auto slews = clock_slews();
        if (!c.slews) {
            EXPECT_TRUE(slews.empty());
        } else {
            ASSERT_EQ(slews.size(), 1u);
            // Whole microseconds: the library hands the rest on as its residual.
            EXPECT_NEAR(slews[0], c.slew_us, 1);
        }
        EXPECT_EQ(freq_cnt, c.freq_cnt_after);
        EXPECT_DOUBLE_EQ(sys_rootdisp, 15e-6);
    }
}

// ---------------------------------------------------------------------------
// loop_config.

TEST_F(Discipline, LoopConfigItems)
{
    loop_config(DISC_STEPOUT, 60);
    EXPECT_EQ(clock_minstep, 300.0);
    loop_config(DISC_STEPOUT, 900);
    EXPECT_EQ(clock_minstep, 900.0);
    loop_config(DISC_PANIC_THRESHOLD, 50);
    EXPECT_EQ(clock_panic, 50.0);
    loop_config(DISC_DISPERSION_RATE, 20);
    EXPECT_DOUBLE_EQ(clock_phi, 20e-6);
    loop_config(DISC_CODEC_FREQUENCY, 12.5);
    EXPECT_DOUBLE_EQ(clock_codec, 12.5e-6);
    loop_config(DISC_ALLAN_INTERCEPT, 1e9);  // no wrap-around into a tiny intercept
    EXPECT_EQ(allan_xpt, 255);
    loop_config(DISC_TICK, 0.01);
    EXPECT_EQ(cap::tick_settings(), std::vector<double>{0.01});
    loop_config(DISC_INITIAL_FREQUENCY, 12.5);
    loop_config(DISC_INITIAL_FREQUENCY, 13.5);
    EXPECT_EQ(freq_set, 2);

    cap::LogCapture log;
    for (int item : {0, 7, 12, 14, -3}) {
        loop_config(item, 1.0);
        EXPECT_NE(log.text().find("loop_config: unsupported option " + std::to_string(item)),
                  std::string::npos);
    }
    loop_config(DISC_KERNEL_RESET, 1.0);
    EXPECT_EQ(log.text().find("unsupported option 2"), std::string::npos);
}

TEST_F(Discipline, StepThresholdSwitchesTheKernelLoopOff)
{
    struct Case {
        double value;
        int kern_enable;
    };
    for (const Case &c : {Case{0.5, 1}, Case{0.6, 0}, Case{0.0, 0}, Case{0.128, 1}}) {
        fresh_discipline();
        loop_config(DISC_STEP_THRESHOLD, c.value);
        EXPECT_EQ(clock_max, c.value);
        EXPECT_EQ(kern_enable, c.kern_enable) << c.value;
    }
}

TEST_F(Discipline, HuffPuffWindow)
{
    if (!fresh_process::in_fresh_copy())
        return;
    loop_config(DISC_HUFFPUFF_WINDOW, 100);
    EXPECT_EQ(sys_hufflen, 1);
    loop_config(DISC_HUFFPUFF_WINDOW, 3600);
    ASSERT_EQ(sys_hufflen, 4);
    EXPECT_EQ(sys_mindly, 1e9);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(sys_huffpuff[i], 1e9);

    // The least delay corrects the offset: half the excess delay, against
    // the offset's sign.
    freq_cnt = 0;
    rstclock(EVNT_SYNC, 0);
    peer_.delay = 0.010;
    current_time += 64;
    local_clock(&peer_, 0.001);
    EXPECT_EQ(sys_mindly, 0.010);
    EXPECT_EQ(sys_huffpuff[0], 0.010);
    peer_.delay = 0.030;
    cap::clear();
    current_time += 64;
    local_clock(&peer_, 0.004);
    EXPECT_DOUBLE_EQ(cap::loopstats().back().offset, 0.004 - 0.010);
    cap::clear();
    current_time += 64;
    local_clock(&peer_, -0.004);
    EXPECT_DOUBLE_EQ(cap::loopstats().back().offset, -0.004 + 0.010);

    // Segments age out: after the window has turned, the old minimum is gone.
    for (int i = 0; i < 3; ++i)
        huffpuff();
    EXPECT_EQ(sys_huffptr, 3);
    EXPECT_EQ(sys_mindly, 0.010);
    huffpuff();
    EXPECT_EQ(sys_huffptr, 0);
    EXPECT_EQ(sys_mindly, 1e9);

    // A smaller window starts at its first segment rather than past its end.
    huffpuff();
    huffpuff();
    ASSERT_EQ(sys_huffptr, 2);
    loop_config(DISC_HUFFPUFF_WINDOW, 900);
    EXPECT_EQ(sys_hufflen, 1);
    EXPECT_EQ(sys_huffptr, 0);
    current_time += 64;
    local_clock(&peer_, 0.001);
    EXPECT_EQ(sys_huffpuff[0], 0.030);
    huffpuff();
    EXPECT_EQ(sys_huffptr, 0);
}

TEST_F(Discipline, DriftInitialisation)
{
    if (!fresh_process::in_fresh_copy())
        return;
    // Without an initial frequency: freq_not_set, and the frequency 0.
    simclock::set_faults(simclock::kFaultNoKernel);
    loop_config(DISC_DRIFT_INIT, 0);
    EXPECT_EQ(state, EVNT_NSET);
    EXPECT_EQ(pll_control, 0);
    ASSERT_EQ(cap::events().size(), 2u);
    EXPECT_EQ(cap::events()[0].code, EVNT_FSET);
    EXPECT_EQ(cap::events()[0].detail, "tempusd 0.000 PPM");
    EXPECT_EQ(cap::events()[1].code, EVNT_NSET);

    // With one, clamped to the tolerance; entering freq_set reports no state event.
    fresh_discipline();
    simclock::set_faults(simclock::kFaultNoKernel);
    loop_config(DISC_INITIAL_FREQUENCY, 800);
    loop_config(DISC_DRIFT_INIT, 0);
    EXPECT_EQ(state, EVNT_FSET);
    EXPECT_EQ(drift_comp, 0.0005);
    ASSERT_EQ(cap::events().size(), 1u);
    EXPECT_EQ(cap::events()[0].detail, "tempusd 500.000 PPM");

    // A frequency that is not a number is taken as none at all.
    fresh_discipline();
    simclock::set_faults(simclock::kFaultNoKernel);
    loop_config(DISC_INITIAL_FREQUENCY, std::nan(""));
    loop_config(DISC_DRIFT_INIT, 0);
    EXPECT_EQ(drift_comp, 0.0);

    // The one-shot mode leaves the loop alone.
    fresh_discipline();
    mode_clockstep = 1;
    loop_config(DISC_DRIFT_INIT, 0);
    EXPECT_EQ(state, EVNT_UNSPEC);
    EXPECT_TRUE(cap::events().empty());
    EXPECT_TRUE(kernel_calls().empty());
}

// ---------------------------------------------------------------------------
// The one-shot mode ends the program: run it in a child whose standard
// output the test reads.

using output_capture::ChildResult;
using output_capture::in_child;

TEST_F(Discipline, OneShotMode)
{
    cap::LogCapture log;  // the children write to the same file
    mode_clockstep = 1;
    struct Case {
        double clock_max;
        double offset;
        unsigned faults;
        int status;
        std::string out;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {0.128, 1.5, 0, 0, "tempusd: time set +1.500000s\n", "tempusd: time set +1.500000 s"},
        {0.128, -0.05, 0, 0, "tempusd: time slew -0.050000s\n", "tempusd: time slew -0.050000 s"},
        {0.0, 5.0, 0, 0, "tempusd: time slew +5.000000s\n", "tempusd: time slew +5.000000 s"},
        // A clock that refuses: no claim that the time was set, status 1.
        {0.128, 1.5, simclock::kFaultEperm, 1, "", "step-systime: "},
        {0.128, 0.05, simclock::kFaultEperm, 1, "", "adj_systime: Operation not permitted"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.out);
        clock_max = c.clock_max;
        simclock::set_faults(c.faults);
        const size_t mark = log.text().size();
        const ChildResult r = in_child([&] { local_clock(&peer_, c.offset); });
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        const std::string text = log.text().substr(mark);
        EXPECT_NE(text.find(c.logged), std::string::npos) << text;
        if (c.status != 0) {
            EXPECT_EQ(text.find("time set"), std::string::npos) << text;
            EXPECT_EQ(text.find("time slew"), std::string::npos) << text;
        }
    }
    simclock::set_faults(0);
    // The panic threshold comes first, unless the panic is allowed.
    EXPECT_EQ(local_clock(&peer_, 2000.0), -1);
    allow_panic = 1;
    const ChildResult r = in_child([&] { local_clock(&peer_, 2000.0); });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "tempusd: time set +2000.000000s\n");
}

// Step or slew at the step threshold, the default one and one set as
// `tinker step` sets it: only an offset beyond the threshold steps.
TEST_F(Discipline, OneShotStepThresholdBoundary)
{
    cap::LogCapture log;  // the children's log lines go there, not to the pipe
    struct Case {
        double threshold;  // 0: the default, else `tinker step`
        double offset;
        const char *out;
    };
    const std::vector<Case> cases = {
        {0, 0.127999, "tempusd: time slew +0.127999s\n"},
        {0, 0.128, "tempusd: time slew +0.128000s\n"},
        {0, 0.128001, "tempusd: time set +0.128001s\n"},
        {0, -0.127999, "tempusd: time slew -0.127999s\n"},
        {0, -0.128001, "tempusd: time set -0.128001s\n"},
        {0.5, 0.499999, "tempusd: time slew +0.499999s\n"},
        {0.5, 0.500001, "tempusd: time set +0.500001s\n"},
        {0.5, -0.499999, "tempusd: time slew -0.499999s\n"},
        {0.5, -0.500001, "tempusd: time set -0.500001s\n"},
        {0.05, 0.049999, "tempusd: time slew +0.049999s\n"},
        {0.05, 0.050001, "tempusd: time set +0.050001s\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.out);
        fresh_discipline();
        mode_clockstep = 1;
        if (c.threshold != 0)
            loop_config(DISC_STEP_THRESHOLD, c.threshold);
        const ChildResult r = in_child([&] { local_clock(&peer_, c.offset); });
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
    }
}

// ---------------------------------------------------------------------------
// The kernel discipline.

class Kernel : public Discipline {};

TEST_F(Kernel, ProbeStartsTheKernelLoop)
{
    if (!fresh_process::in_fresh_copy())
        return;
    sys_poll = 6;
    start_kern_loop();
    EXPECT_EQ(pll_control, 1);
    const auto calls = kernel_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].result, TIME_OK);
    EXPECT_EQ(calls[0].tx_modes, 0x3D | MOD_MICRO);
    EXPECT_EQ(calls[0].tx_status, STA_PLL);
    EXPECT_EQ(calls[0].tx_maxerror, 16);
    EXPECT_EQ(calls[0].tx_esterror, 16);
    EXPECT_EQ(calls[0].tx_constant, 6) << "the probe passes the exponent itself";
    ASSERT_EQ(cap::events().size(), 1u);
    EXPECT_EQ(cap::events()[0].code, EVNT_KERN);
    EXPECT_EQ(cap::events()[0].detail, "kernel time sync enabled");
    EXPECT_EQ(pll_status & STA_PLL, STA_PLL);
}

TEST_F(Kernel, ProbeFailuresLeaveTheDaemonLoop)
{
    struct Case {
        unsigned fault;
        const char *logged;  // nullptr: nothing logged
    };
    for (const Case &c :
         {Case{simclock::kFaultNoKernel, nullptr}, Case{simclock::kFaultNoKernelSigsys, nullptr},
          Case{simclock::kFaultEperm,
               "start_kern_loop: ntp_adjtime() failed: Operation not permitted"}}) {
        SCOPED_TRACE(c.fault);
        fresh_discipline();
        simclock::set_faults(c.fault);
        cap::LogCapture log;
        pll_status = 0x4242;
        start_kern_loop();
        EXPECT_EQ(pll_control, 0);
        EXPECT_TRUE(cap::events().empty()) << "no \"kernel time sync enabled\"";
        EXPECT_EQ(pll_status, 0x4242) << "the status of a failed call is not the kernel's";
        if (c.logged)
            EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
        else
            EXPECT_EQ(log.text(), "");
        // The trap is gone again: the old disposition is back.
        struct sigaction sa;
        ASSERT_EQ(sigaction(SIGSYS, nullptr, &sa), 0);
        EXPECT_EQ(sa.sa_handler, SIG_DFL);
    }
}

TEST_F(Kernel, MicrosecondUnitsWhateverTheKernelWasLeftIn)
{
    if (!fresh_process::in_fresh_copy())
        return;
    // Another program left the kernel counting nanoseconds.
    struct timex tx {};
    tx.modes = ADJ_NANO;
    ASSERT_NE(sysclock_ntp_adjtime(&tx), -1);
    ASSERT_TRUE(simclock::kernel().time_status & STA_NANO);

    start_kern_loop();
    ASSERT_EQ(pll_control, 1);
    EXPECT_FALSE(simclock::kernel().time_status & STA_NANO);

    // Rounding half away from zero, in microseconds.
    struct Case {
        double offset;
        long usec;
    };
    freq_cnt = 0;
    sys_poll = 6;
    struct peer p = make_peer(6, 10);
    for (const Case &c :
         {Case{1.5e-6, 2}, Case{-1.5e-6, -2}, Case{0.4e-6, 0}, Case{0.0123456, 12346}}) {
        rstclock(EVNT_SYNC, 0);
        current_time += 64;
        simclock::clear_calls();
        EXPECT_EQ(local_clock(&p, c.offset), 1);
        const auto calls = kernel_calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].tx_modes, 0x3D | MOD_MICRO);
        EXPECT_EQ(calls[0].tx_offset, c.usec) << c.offset;
        EXPECT_EQ(calls[0].tx_constant, 2) << "poll 6 is the kernel's time constant 2";
        EXPECT_FALSE(simclock::kernel().time_status & STA_NANO);
    }
}

TEST_F(Kernel, UpdateHandsOverAndTakesBack)
{
    if (!fresh_process::in_fresh_copy())
        return;
    start_kern_loop();
    ASSERT_EQ(pll_control, 1);
    freq_cnt = 0;
    sys_poll = 6;
    sys_rootdelay = 0.02;
    sys_rootdisp = 0.005;
    struct peer p = make_peer(6, 10);
    rstclock(EVNT_SYNC, 0);
    current_time += 64;
    simclock::clear_calls();
    cap::clear();
    EXPECT_EQ(local_clock(&p, 0.003), 1);
    const auto calls = kernel_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].tx_maxerror, 15000);
    EXPECT_EQ(calls[0].tx_status, STA_PLL);
    // What the kernel answers is the loop's state now.
    EXPECT_DOUBLE_EQ(cap::loopstats().back().offset, calls[0].rx_offset / 1e6);
    EXPECT_DOUBLE_EQ(drift_comp, calls[0].rx_freq / 65536e6);
    EXPECT_EQ(pll_status, calls[0].rx_status);
    // The daemon slews nothing once a second: the kernel does it all.
    simclock::clear_calls();
    adj_host_clock();
    EXPECT_TRUE(clock_actions().empty());

    // Leap bits.
    struct Case {
        u_char leap;
        long bits;
    };
    for (const Case &c : {Case{LEAP_ADDSECOND, STA_INS}, Case{LEAP_DELSECOND, STA_DEL},
                          Case{LEAP_NOTINSYNC, 0}, Case{LEAP_NOWARNING, 0}}) {
        sys_leap = c.leap;
        current_time += 64;
        simclock::clear_calls();
        local_clock(&p, 0.0001);
        const auto k = kernel_calls();
        ASSERT_EQ(k.size(), 1u);
        EXPECT_EQ(k[0].tx_status & (STA_INS | STA_DEL), c.bits) << int(c.leap);
    }
    sys_leap = LEAP_NOWARNING;

    // A failing call is not taken for the kernel's answer: the daemon's
    // own values stay.
    simclock::set_faults(simclock::kFaultEperm);
    const double before = drift_comp;
    current_time += 64;
    cap::clear();
    EXPECT_EQ(local_clock(&p, 0.002), 1);
    EXPECT_DOUBLE_EQ(cap::loopstats().back().offset, 0.002);
    EXPECT_NE(drift_comp, 0.0);
    EXPECT_GT(drift_comp, before) << "the daemon's own phase-locked step";
}

TEST_F(Kernel, PulsePerSecondEvents)
{
    if (!fresh_process::in_fresh_copy())
        return;
    start_kern_loop();
    ASSERT_EQ(pll_control, 1);
    freq_cnt = 0;
    struct peer p = make_peer(3, 10);
    pps_enable = 1;
    rstclock(EVNT_SYNC, 0);
    cap::clear();
    current_time += 8;
    local_clock(&p, 0.0001);
    std::vector<std::string> kern;
    for (const auto &e : cap::events())
        if (e.code == EVNT_KERN)
            kern.push_back(e.detail);
    // The simulated kernel has no pulse signal: ppstime asked for, and the
    // clock-error answer says so.
    EXPECT_EQ(kern.front(), "PPS enabled");
    auto calls = kernel_calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().tx_status & (STA_PPSTIME | STA_PPSFREQ), STA_PPSTIME | STA_PPSFREQ);

    // With ppstime already in the status word no second "PPS enabled".
    pll_status |= STA_PPSTIME;
    cap::clear();
    simclock::clear_calls();
    current_time += 8;
    local_clock(&p, 0.0001);
    for (const auto &e : cap::events())
        EXPECT_NE(e.detail, "PPS enabled");

    pps_enable = 0;
    pll_status |= STA_PPSTIME;
    cap::clear();
    simclock::clear_calls();
    current_time += 8;
    local_clock(&p, 0.0001);
    ASSERT_FALSE(cap::events().empty());
    EXPECT_EQ(cap::events()[0].detail, "PPS disabled");
    calls = kernel_calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().tx_status & (STA_PPSTIME | STA_PPSFREQ), 0);
}

TEST_F(Kernel, SelectLoop)
{
    if (!fresh_process::in_fresh_copy())
        return;
    loop_config(DISC_INITIAL_FREQUENCY, 12.5);
    loop_config(DISC_DRIFT_INIT, 0);
    ASSERT_EQ(pll_control, 1);
    {
        const auto calls = kernel_calls();
        ASSERT_EQ(calls.size(), 2u);  // the probe, then the frequency
        EXPECT_EQ(calls[1].tx_modes, MOD_FREQUENCY | MOD_MICRO);
        EXPECT_EQ(calls[1].tx_freq, static_cast<long>(12.5e-6 * 65536e6));
        EXPECT_EQ(cap::events().back().detail, "kernel 12.500 PPM");
    }

    // Already on: nothing at all.
    cap::clear();
    simclock::clear_calls();
    select_loop(1);
    EXPECT_TRUE(cap::events().empty());
    EXPECT_TRUE(kernel_calls().empty());

    // Off: the end of kernel time sync, the kernel frequency to 0, and the
    // daemon's own frequency reported.
    select_loop(0);
    EXPECT_EQ(kern_enable, 0);
    ASSERT_EQ(cap::events().size(), 2u);
    EXPECT_EQ(cap::events()[0].code, EVNT_KERN);
    EXPECT_EQ(cap::events()[0].detail, "kernel time sync disabled");
    EXPECT_EQ(cap::events()[1].code, EVNT_FSET);
    EXPECT_EQ(cap::events()[1].detail, "tempusd 12.500 PPM");
    auto calls = kernel_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].tx_modes & MOD_FREQUENCY, MOD_FREQUENCY);
    EXPECT_EQ(calls[0].tx_freq, 0);
    EXPECT_EQ(simclock::kernel().time_freq, 0);

    // On again: a new probe, then the frequency back to the kernel.
    cap::clear();
    simclock::clear_calls();
    select_loop(1);
    calls = kernel_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].tx_modes, 0x3D | MOD_MICRO);
    EXPECT_EQ(calls[1].tx_freq, static_cast<long>(12.5e-6 * 65536e6));
    ASSERT_EQ(cap::events().size(), 2u);
    EXPECT_EQ(cap::events()[0].detail, "kernel time sync enabled");
    EXPECT_EQ(cap::events()[1].detail, "kernel 12.500 PPM");

    // A kernel that refuses the frequency is not said to carry it.
    simclock::set_faults(simclock::kFaultEperm);
    cap::clear();
    set_freq(1e-5);
    ASSERT_EQ(cap::events().size(), 1u);
    EXPECT_EQ(cap::events()[0].detail, "tempusd 10.000 PPM");
}

TEST_F(Kernel, StopAtExitReportsOnce)
{
    // The child starts the kernel loop and ends; its exit reports the end.
    fresh_discipline();
    cap::echo_events(true);
    EXPECT_EXIT(
        {
            start_kern_loop();
            start_kern_loop();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "event 13 kernel time sync enabled\nevent 13 kernel time sync enabled\n"
        "event 13 kernel time sync disabled\n$");
    cap::echo_events(false);
}

}  // namespace
