// The clock filter: stage ageing and ordering, the usable count, the
// weighted dispersion and jitter, spikes, old samples and the burst rule.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ntp.h"
#include "ntp_control_server.h"
#include "ntp_filter.h"
#include "ntp_loopfilter.h"
#include "ntp_proto.h"
#include "ntp_select.h"
#include "ntp_status.h"
#include "ntp_timer.h"
#include "ntp_util.h"
#include "seam.h"

namespace {

struct Event {
    int code;
    std::string text;
};
struct Stats {
    int status;
    double offset, delay, disp, jitter;
};

int select_calls = 0;
std::vector<Event> events;
std::vector<Stats> stats;

}  // namespace

extern "C" {
void TEMPUS_WRAP(clock_select)() { ++select_calls; }
void TEMPUS_WRAP(report_event)(int code, struct peer *, const char *text)
{
    events.push_back({code, text ? text : ""});
}
void TEMPUS_WRAP(record_peer_stats)(sockaddr_u *, int status, double offset, double delay,
                                    double disp, double jitter)
{
    stats.push_back({status, offset, delay, disp, jitter});
}
}

namespace {

class Filter : public ::testing::Test {
protected:
    struct peer p {};

    void SetUp() override
    {
        p = peer{};
        select_calls = 0;
        events.clear();
        stats.clear();
        current_time = 1000;
        clock_phi = 15e-6;
        allan_xpt = 11;
        freq_cnt = 0;
        sys_maxdist = 1.5;
        sys_precision = -20;
        sys_leap = LEAP_NOWARNING;
        // What peer_clear leaves behind.
        for (int i = 0; i < NTP_SHIFT; i++) {
            p.filter_disp[i] = MAXDISPERSE;
            p.filter_order[i] = static_cast<u_char>(i);
        }
        p.filter_nextpt = 0;
        p.update = current_time;
        p.hpoll = 6;
    }

    // One sample, one second after the previous one.
    void sample(double offset, double delay, double disp, u_long gap = 1)
    {
        current_time += gap;
        clock_filter(&p, offset, delay, disp);
    }

    double precision() const { return std::ldexp(1.0, sys_precision); }
};

TEST_F(Filter, NoUsableStageRunsSelectionAndKeepsTheOffset)
{
    p.offset = 0.25;
    p.delay = 0.125;
    sample(0.0, 0.0, MAXDISPERSE);
    EXPECT_EQ(select_calls, 1);
    EXPECT_EQ(p.offset, 0.25);
    EXPECT_EQ(p.delay, 0.125);
    EXPECT_EQ(p.jitter, 0.0);
    // Sum over eight stages of 16 * 0.5^(i+1).
    EXPECT_DOUBLE_EQ(p.disp, MAXDISPERSE * (1.0 - std::ldexp(1.0, -8)));
    EXPECT_TRUE(stats.empty());
    EXPECT_EQ(p.epoch, 0u);
}

TEST_F(Filter, BestStageByDelayWithJitterAndWeightedDispersion)
{
    // Three samples; the middle one has the least delay.
    sample(0.010, 0.030, 0.001);
    sample(0.002, 0.010, 0.001);
    sample(0.004, 0.020, 0.001);
    EXPECT_DOUBLE_EQ(p.offset, 0.002);
    EXPECT_DOUBLE_EQ(p.delay, 0.010);
    // Order by delay: stage 1, stage 2, stage 0, then the empty ones.
    EXPECT_EQ(p.filter_order[0], 1);
    EXPECT_EQ(p.filter_order[1], 2);
    EXPECT_EQ(p.filter_order[2], 0);
    // Jitter: the RMS of 2 ms and 8 ms over m - 1 = 2, sqrt(34e-6) s.
    EXPECT_NEAR(p.jitter, 0.0058309518948453, 1e-15);
    // Stages in order, aged by 15 ppm per second since they entered:
    // 1.015 ms, 1 ms and 1.03 ms, then five empty ones of 16 s. Weighted
    // by 1/2, 1/4, 1/8, ...: 0.5075 + 0.25 + 0.12875 ms, plus 16 s x 31/256.
    EXPECT_NEAR(p.disp, 1.93838625, 1e-12);
    // The third sample brought nothing newer than the stage already used.
    ASSERT_EQ(stats.size(), 2u);
    EXPECT_EQ(select_calls, 2);
    EXPECT_DOUBLE_EQ(stats.back().offset, 0.002);
    EXPECT_DOUBLE_EQ(stats.back().jitter, 0.010 - 0.002) << "as the second sample left it";
    EXPECT_EQ(p.epoch, current_time - 1) << "the entry time of the stage used";
}

TEST_F(Filter, JitterNeverBelowThePrecision)
{
    sample(0.001, 0.01, 0.001);
    EXPECT_EQ(p.jitter, precision());
    sample(0.001, 0.01, 0.001);
    EXPECT_EQ(p.jitter, precision());
}

TEST_F(Filter, AgedPastTheCeilingIsClampedAndDropsOut)
{
    sample(0.5, 0.01, 15.999);
    EXPECT_DOUBLE_EQ(p.offset, 0.5);
    // 100 s at 15 ppm ages it by 0.0015 s.
    sample(0.0, 0.0, MAXDISPERSE, 100);
    EXPECT_EQ(p.filter_disp[0], MAXDISPERSE) << "exactly the ceiling";
    EXPECT_DOUBLE_EQ(p.offset, 0.5) << "nothing usable: the offset stays";
    EXPECT_EQ(p.jitter, 0.0);
}

TEST_F(Filter, OlderThanTheAllanInterceptCountsItsDispersion)
{
    allan_xpt = 4;  // 16 s
    // Old sample: small delay, large dispersion; new: larger delay. At 16 s
    // the old stage is not yet older than the intercept; at 17 s it is.
    const struct {
        u_long age;
        double best;
    } cases[] = {{16, 0.001}, {17, 0.002}};
    for (const auto &c : cases) {
        SetUp();
        allan_xpt = 4;
        sample(0.001, 0.010, 0.100);
        sample(0.002, 0.020, 0.001, c.age);
        EXPECT_DOUBLE_EQ(p.offset, c.best) << "old stage " << c.age << " s old";
    }
    allan_xpt = 11;
    sample(0.003, 0.030, 0.001, 1);
    EXPECT_DOUBLE_EQ(p.offset, 0.001) << "within the intercept delay alone counts";
}

TEST_F(Filter, WhileTrainingTheNewestSampleWins)
{
    freq_cnt = 900;
    sample(0.001, 0.010, 0.001);
    sample(0.002, 0.050, 0.001);
    EXPECT_DOUBLE_EQ(p.offset, 0.002);
    EXPECT_DOUBLE_EQ(p.delay, 0.050);
    // Even an empty sample, as long as something counts.
    sample(0.0, 0.0, MAXDISPERSE);
    EXPECT_EQ(p.filter_order[0], 2);
    EXPECT_DOUBLE_EQ(p.offset, 0.0);
    EXPECT_DOUBLE_EQ(p.delay, 0.0);
}

TEST_F(Filter, EqualDistancesFollowTheExchangeSort)
{
    // With distances 2, 2, 1 (newest first) the order is the third-newest,
    // the second-newest, the newest.
    sample(0.1, 1.0, 0.0);
    sample(0.2, 2.0, 0.0);
    sample(0.3, 2.0, 0.0);
    EXPECT_EQ(p.filter_order[0], 0);
    EXPECT_EQ(p.filter_order[1], 1);
    EXPECT_EQ(p.filter_order[2], 2);

    // Least distance shared by two: the newest of them first.
    SetUp();
    sample(0.1, 1.0, 0.0);
    sample(0.2, 1.0, 0.0);
    EXPECT_EQ(p.filter_order[0], 1);
    EXPECT_DOUBLE_EQ(p.offset, 0.2);
}

TEST_F(Filter, BeyondTwoUsableTheDistanceThresholdApplies)
{
    sys_maxdist = 0.5;
    sample(0.1, 0.1, 0.0);
    sample(0.2, 0.7, 0.0);
    sample(0.3, 0.8, 0.0);
    // The best two count whatever their distance; the third does not.
    EXPECT_NEAR(p.jitter, 0.1, 1e-12);
}

// The third stage counts only while its distance is below the threshold.
TEST_F(Filter, DistanceThresholdBoundary)
{
    const struct {
        double third_delay;
        double jitter;
    } cases[] = {
        {0.5, 0.1},                   // at the threshold: two stages
        {0.4999, 0.158113883008419},  // below: three, sqrt((0.1^2 + 0.2^2) / 2)
    };
    for (const auto &c : cases) {
        SetUp();
        sys_maxdist = 0.5;
        sample(0.3, c.third_delay, 0.0);
        sample(0.2, 0.2, 0.0);
        sample(0.1, 0.1, 0.0);
        EXPECT_DOUBLE_EQ(p.offset, 0.1);
        EXPECT_NEAR(p.jitter, c.jitter, 1e-12) << "third stage's delay " << c.third_delay;
    }
}

// A stage that was used, then seven worse samples that agree among
// themselves, then an eighth that pushes the used stage out: the best
// stage jumps by far more than the jitter of the ones left.
TEST_F(Filter, PopcornSpikeHeldBackButRemembered)
{
    sample(0.001, 0.005, 0.001);
    ASSERT_EQ(select_calls, 1);
    for (int i = 0; i < 7; i++)
        sample(0.010, 0.010, 0.001);
    EXPECT_EQ(select_calls, 1) << "the used stage stays the best";
    EXPECT_DOUBLE_EQ(p.offset, 0.001);
    const u_long epoch = p.epoch;

    sample(0.010, 0.010, 0.001);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, PEVNT_POPCORN);
    EXPECT_EQ(events[0].text, "0.009000 s");
    EXPECT_EQ(select_calls, 1) << "not passed to selection";
    EXPECT_EQ(stats.size(), 1u);
    EXPECT_EQ(p.epoch, epoch);
    EXPECT_DOUBLE_EQ(p.offset, 0.010) << "the association holds the spike's values";
    EXPECT_EQ(p.jitter, precision());

    // The next sample compares against the spike's offset and passes.
    sample(0.010, 0.010, 0.001);
    EXPECT_EQ(events.size(), 1u);
    EXPECT_EQ(select_calls, 2);
    EXPECT_EQ(stats.size(), 2u);
}

// A used stage of offset `used`, then seven samples 1 ms either side of
// zero and an eighth at zero with the least delay: the best stage jumps by
// |used| against a jitter of exactly 1 ms (seven differences of 1 ms over
// m - 1 = 7). The last gap sets how long after the used stage it comes.
class PopcornGate : public Filter {
protected:
    // Whether the jump was held back as a spike.
    bool jump_from(double used, u_long gap = 1, u_long last_gap = 1)
    {
        SetUp();
        sample(used, 0.005, 0.001);
        EXPECT_EQ(select_calls, 1);
        for (int i = 0; i < 7; i++)
            sample(i % 2 ? -0.001 : 0.001, 0.010, 0.001, gap);
        EXPECT_EQ(select_calls, 1) << "the used stage stays the best";
        sample(0.0, 0.009, 0.001, last_gap);
        EXPECT_EQ(p.offset, 0.0);
        EXPECT_NEAR(p.jitter, 0.001, 1e-15);
        const bool spike = !events.empty();
        EXPECT_EQ(select_calls, spike ? 1 : 2) << "a spike is not passed on, anything else is";
        return spike;
    }
};

TEST_F(PopcornGate, ThreeJittersEitherWay)
{
    EXPECT_FALSE(jump_from(0.0029));
    EXPECT_TRUE(jump_from(0.0031));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, PEVNT_POPCORN);
    EXPECT_EQ(events[0].text, "0.003100 s");
    EXPECT_FALSE(jump_from(-0.0029));
    EXPECT_TRUE(jump_from(-0.0031));
}

TEST_F(PopcornGate, OnlyWithinTwoPollIntervalsOfTheUsedStage)
{
    // hpoll 6: the window is 128 s; 7 x 16 s and then 15 s or 16 s.
    EXPECT_TRUE(jump_from(0.01, 16, 15));
    EXPECT_FALSE(jump_from(0.01, 16, 16));
}

TEST_F(Filter, NoSpikeOutsideTwoPollIntervals)
{
    // The same jump, but the used stage is more than 2 x 64 s old.
    sample(0.001, 0.005, 0.001);
    for (int i = 0; i < 8; i++)
        sample(0.010, 0.010, 0.001, 20);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(select_calls, 2);
    EXPECT_DOUBLE_EQ(p.offset, 0.010);
}

TEST_F(Filter, OldSampleIsNotPassedOn)
{
    sample(0.001, 0.010, 0.001);
    const int selections = select_calls;
    // Worse than the stage already used: that stage stays the best.
    sample(0.001, 0.020, 0.001);
    EXPECT_EQ(select_calls, selections);
    EXPECT_EQ(stats.size(), 1u);
    EXPECT_TRUE(events.empty());
}

TEST_F(Filter, BurstRunsSelectionOnlyAtItsEndOnceSynchronised)
{
    struct Case {
        u_char leap;
        int burst;
        int selections;
    } cases[] = {
        {LEAP_NOWARNING, 3, 0},
        {LEAP_NOWARNING, 0, 1},
        {LEAP_NOTINSYNC, 3, 1},
        {LEAP_ADDSECOND, 1, 0},
    };
    for (const auto &c : cases) {
        SetUp();
        sys_leap = c.leap;
        p.burst = c.burst;
        sample(0.001, 0.010, 0.001);
        EXPECT_EQ(select_calls, c.selections) << "leap " << int(c.leap) << " burst " << c.burst;
        EXPECT_EQ(stats.size(), 1u) << "the association is updated either way";
    }
}

}  // namespace

// Each substitute has the type of the function it stands in for.
TEMPUS_SEAM_OF(clock_select);
TEMPUS_SEAM_OF(report_event);
TEMPUS_SEAM_OF(record_peer_stats);
