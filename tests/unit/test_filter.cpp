// The clock filter: stage ageing and ordering, the usable count, the
// weighted dispersion and jitter, spikes, old samples and the burst rule.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ntp.h"
#include "ntp_status.h"
#include "tempusd.h"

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
void __wrap__Z12clock_selectv() { ++select_calls; }
void __wrap__Z12report_eventiP4peerPKc(int code, struct peer *, const char *text)
{
    events.push_back({code, text ? text : ""});
}
void __wrap__Z17record_peer_statsP10sockaddr_uidddd(sockaddr_u *, int status, double offset,
                                                    double delay, double disp, double jitter)
{
    stats.push_back({status, offset, delay, disp, jitter});
}
}

namespace {

class Filter : public ::testing::Test {
  protected:
    struct peer p{};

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
    // Jitter: RMS of the differences to the best over m - 1.
    const double d1 = 0.004 - 0.002;
    const double d2 = 0.010 - 0.002;
    EXPECT_NEAR(p.jitter, std::sqrt((d1 * d1 + d2 * d2) / 2), 1e-15);
    // Each stage aged by phi per second since it entered.
    const double disp1 = 0.001 + clock_phi;      // stage 1, one second old
    const double disp2 = 0.001;                  // stage 2, new
    const double disp0 = 0.001 + 2 * clock_phi;  // stage 0, two seconds old
    double expect = 0;
    const double ordered[8] = {disp1, disp2, disp0, 16, 16, 16, 16, 16};
    for (int i = 7; i >= 0; i--)
        expect = 0.5 * (expect + ordered[i]);
    EXPECT_NEAR(p.disp, expect, 1e-12);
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
    // Old sample: small delay, large dispersion; new: larger delay.
    sample(0.001, 0.010, 0.100);
    sample(0.002, 0.020, 0.001, 17);
    EXPECT_DOUBLE_EQ(p.offset, 0.002) << "the old stage's distance is delay plus dispersion";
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
    const double d = 0.2 - 0.1;
    EXPECT_NEAR(p.jitter, std::sqrt(d * d), 1e-12);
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
