// The daemon keeps a clock: its real receive, timer, poll, filter,
// selection and discipline against fake servers on a simulated network
// and the in-process simulated clock, hours of simulated time per case.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ostream>

#include "fresh_process.h"
#include "keeps_clock/simnet.h"
#include "ntp.h"
#include "ntp_keys.h"
#include "ntp_loopfilter.h"
#include "ntp_loopfilter_codes.h"
#include "ntp_proto.h"
#include "ntp_status.h"

namespace {

u_int32 refid_of(const char *four)
{
    u_int32 id;
    std::memcpy(&id, four, sizeof id);
    return id;
}

// How closely the clock is kept once synchronised, against servers whose
// best samples are several polls old: the discipline's start-up transient
// leaves a loop jitter of milliseconds that lengthens the poll early, and
// the frequency left over from the start trains away over many hours.
// Undisciplined, these clocks would be off by a hundred milliseconds or more.
constexpr double kKeptWithin = 15e-3;

simnet::Options clock_off_by(double offset, double freq_ppm)
{
    simnet::Options o;
    o.clock.offset_s = offset;
    o.clock.freq_ppm = freq_ppm;
    return o;
}

simnet::Server server(const char *addr, double time_error = 0.0, double jitter = 50e-6)
{
    simnet::Server s;
    s.addr = addr;
    s.time_error = time_error;
    s.jitter = jitter;
    return s;
}

// The largest true offset over the next seconds.
double worst_offset_over(double seconds)
{
    double worst = 0;
    simnet::run_each(seconds,
                     [&](long) { worst = std::max(worst, std::fabs(simclock::true_offset())); });
    return worst;
}

TEST(KeepsClock, OneServer)
{
    if (!fresh_process::in_fresh_copy())
        return;
    simnet::start(clock_off_by(0.05, 20.0));
    const int a = simnet::add_server(server("10.0.0.2"));
    simnet::run(4 * 3600);

    struct peer *p = simnet::association(a);
    EXPECT_EQ(sys_peer, p);
    EXPECT_EQ(p->status, CTL_PST_SEL_SYSPEER);
    EXPECT_EQ(sys_leap, LEAP_NOWARNING);
    EXPECT_EQ(sys_stratum, 2);
    EXPECT_EQ(sys_refid, addr2refid(&p->srcadr));
    EXPECT_TRUE(simnet::reported(PEVNT_NEWPEER));
    EXPECT_FALSE(simnet::reported(EVNT_CLOCKRESET)) << "50 ms is slewed, not stepped";
    EXPECT_NEAR(drift_comp * 1e6, -20.0, 0.5) << "the frequency learnt";
    // The start-up transient leaves a large loop jitter behind, the poll
    // grows early and the last tenths of a PPM train away only slowly.
    EXPECT_LT(worst_offset_over(3600), 3e-3);
}

TEST(KeepsClock, FalsetickerIsRejected)
{
    if (!fresh_process::in_fresh_copy())
        return;
    simnet::start(clock_off_by(0.02, -10.0));
    // The first answer alone could otherwise set the clock: with two
    // agreeing survivors required, the liar answering first sets nothing.
    sys_minsane = 2;
    const int h1 = simnet::add_server(server("10.0.0.2"));
    const int h2 = simnet::add_server(server("10.0.0.3"));
    const int liar = simnet::add_server(server("10.0.0.4", 0.25));
    const int h3 = simnet::add_server(server("10.0.0.5"));
    simnet::run(3 * 3600);

    EXPECT_EQ(simnet::association(liar)->status, CTL_PST_SEL_FALSETICK);
    EXPECT_NE(sys_peer, simnet::association(liar));
    int survivors = 0;
    for (int i : {h1, h2, h3}) {
        const u_char st = simnet::association(i)->status;
        survivors += st == CTL_PST_SEL_CANDIDATE || st == CTL_PST_SEL_SYSPEER;
    }
    EXPECT_EQ(survivors, 3);
    EXPECT_EQ(sys_survivors, 3);
    EXPECT_FALSE(simnet::reported(EVNT_CLOCKRESET)) << "never stepped to the liar's time";
    EXPECT_LT(worst_offset_over(1800), kKeptWithin) << "the liar's 250 ms left no trace";
}

TEST(KeepsClock, PreferPeerGivesTheTime)
{
    if (!fresh_process::in_fresh_copy())
        return;
    simnet::start(clock_off_by(0.01, 5.0));
    simnet::add_server(server("10.0.0.2"));
    simnet::Server pref = server("10.0.0.3", 0.0004);
    pref.prefer = true;
    const int b = simnet::add_server(pref);
    simnet::add_server(server("10.0.0.4"));
    simnet::run(3 * 3600);

    EXPECT_EQ(sys_peer, simnet::association(b));
    EXPECT_EQ(sys_offset, simnet::association(b)->offset) << "its own offset, not combined";
    EXPECT_EQ(simnet::association(b)->status, CTL_PST_SEL_SYSPEER);
    EXPECT_LT(worst_offset_over(1800), kKeptWithin);
}

TEST(KeepsClock, ServerThatGoesAway)
{
    if (!fresh_process::in_fresh_copy())
        return;
    simnet::start(clock_off_by(0.01, 15.0));
    const int a = simnet::add_server(server("10.0.0.2"));
    const int b = simnet::add_server(server("10.0.0.3"));
    simnet::run(2 * 3600);
    ASSERT_NE(sys_peer, nullptr);
    const int first = sys_peer == simnet::association(a) ? a : b;
    const int other = first == a ? b : a;

    // The system peer falls silent: the other takes over.
    simnet::set_answering(first, false);
    simnet::run(3 * 3600);
    EXPECT_EQ(simnet::association(first)->reach, 0);
    EXPECT_EQ(simnet::association(first)->status, CTL_PST_SEL_REJECT);
    EXPECT_EQ(sys_peer, simnet::association(other));
    EXPECT_LT(std::fabs(simclock::true_offset()), kKeptWithin);

    // The last one goes too: no system peer, reported once, and the clock
    // coasts on the frequency it learnt.
    simnet::set_answering(other, false);
    EXPECT_FALSE(simnet::reported(EVNT_NOPEER));
    simnet::run(3 * 3600);
    EXPECT_EQ(sys_peer, nullptr);
    EXPECT_TRUE(simnet::reported(EVNT_NOPEER));
    EXPECT_LT(std::fabs(simclock::true_offset()), 2 * kKeptWithin);
}

TEST(KeepsClock, LargeInitialOffsetIsStepped)
{
    if (!fresh_process::in_fresh_copy())
        return;
    simnet::start(clock_off_by(0.4, 30.0));
    const int a = simnet::add_server(server("10.0.0.2"));
    const int b = simnet::add_server(server("10.0.0.3"));

    // Up to the step.
    long stepped_at = -1;
    simnet::run_each(600, [&](long s) {
        if (stepped_at < 0 && simnet::reported(EVNT_CLOCKRESET)) {
            stepped_at = s;
            EXPECT_EQ(sys_refid, refid_of("STEP"));
            EXPECT_EQ(sys_stratum, STRATUM_UNSPEC);
            EXPECT_EQ(sys_leap, LEAP_NOTINSYNC);
            for (int i : {a, b}) {
                EXPECT_EQ(simnet::association(i)->refid, refid_of("STEP"))
                    << "every association starts afresh";
                EXPECT_EQ(simnet::association(i)->reach, 0);
            }
        }
    });
    ASSERT_GE(stepped_at, 0) << "no step";
    EXPECT_LT(stepped_at, 60) << "stepped at once with iburst";
    EXPECT_LT(std::fabs(simclock::true_offset()), 5e-3);
    bool stepped_call = false;
    for (const auto &c : simclock::calls())
        stepped_call |= simclock::call_name(c.kind) == "clock_settime";
    EXPECT_TRUE(stepped_call);

    // Synchronised again afterwards, without another step.
    simnet::run(3 * 3600);
    EXPECT_EQ(sys_leap, LEAP_NOWARNING);
    EXPECT_NE(sys_peer, nullptr);
    int steps = 0;
    for (const auto &e : simnet::events())
        steps += e.code == EVNT_CLOCKRESET;
    EXPECT_EQ(steps, 1);
    EXPECT_LT(worst_offset_over(1800), kKeptWithin);
}

// Just within the step threshold the first offset is slewed; just beyond
// it the clock is stepped: with the threshold built in and with one set
// the way `tinker step` sets it.
struct StepCase {
    double threshold;  // 0: as built
    double clock_offset;
    bool stepped;
};

void PrintTo(const StepCase &c, std::ostream *os)
{
    *os << "threshold " << c.threshold << " clock off by " << c.clock_offset;
}

class StepThreshold : public ::testing::TestWithParam<StepCase> {};

TEST_P(StepThreshold, FirstOffsetSlewedOrStepped)
{
    if (!fresh_process::in_fresh_copy())
        return;
    const StepCase c = GetParam();
    simnet::start(clock_off_by(c.clock_offset, 0.0));
    if (c.threshold > 0)
        loop_config(DISC_STEP_THRESHOLD, c.threshold);
    simnet::add_server(server("10.0.0.2"));
    simnet::run(120);
    EXPECT_EQ(simnet::reported(EVNT_CLOCKRESET), c.stepped);
    EXPECT_EQ(sys_leap, c.stepped ? LEAP_NOTINSYNC : LEAP_NOWARNING)
        << "a slew synchronises, a step starts afresh";
    if (c.stepped) {
        EXPECT_LT(std::fabs(simclock::true_offset()), 1e-3);
    }
}

INSTANTIATE_TEST_SUITE_P(KeepsClock, StepThreshold,
                         ::testing::Values(StepCase{0, 0.120, false}, StepCase{0, -0.120, false},
                                           StepCase{0, 0.136, true}, StepCase{0, -0.136, true},
                                           StepCase{0.3, 0.28, false}, StepCase{0.3, 0.32, true}));

}  // namespace
