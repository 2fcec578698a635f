// The simulated clock's own tests: the oscillator, adjtime, the setters
// and the kernel discipline, driven through the clock seam in simulated
// time. Expected values are worked out here from the kernel's documented
// arithmetic, step by step, not taken from the model.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>

#include "ntp_sysclock.h"
#include "simclock.h"

namespace {

constexpr int64_t kSec = 1000000000LL;
// A quarter into a second, so that every whole-second advance crosses
// exactly one of the kernel's second ticks, well away from the edge.
constexpr int64_t kStart = simclock::kDefaultStart + kSec / 4;
// 2026-06-30 23:59:50.25 UTC: ten seconds before a leap second's midnight.
constexpr int64_t kBeforeMidnight = (1782863999LL - 9) * kSec + kSec / 4;

// Shifts the magnitude, so negative values round toward zero. A plain shift of -1 would stay at -1
// for good, whereas here -1 shifted by 6 gives 0 and a negative remainder behaves as the mirror
// image of a positive one.
int64_t shift_right(int64_t x, int s) { return x < 0 ? -((-x) >> s) : x >> s; }

// Makes one ntp_adjtime call and returns its result, a clock state or -1. The mode bits decide
// which of the other arguments count, so the zero defaults do no harm for fields that are not
// selected. The struct is copied to out after the call, with whatever the kernel wrote back.
int adj(unsigned modes, long offset = 0, long freq = 0, int status = 0, long constant = 0,
        long maxerror = 0, timex *out = nullptr)
{
    timex tx{};
    tx.modes = modes;
    tx.offset = offset;
    tx.freq = freq;
    tx.status = status;
    tx.constant = constant;
    tx.maxerror = maxerror;
    int rc = sysclock_ntp_adjtime(&tx);
    if (out)
        *out = tx;
    return rc;
}

// With no mode bits set the call changes nothing and just fills in the struct. The clock state
// goes to rc, since TIME_ERROR is a legitimate answer here and not a failed call.
timex query(int *rc = nullptr)
{
    timex tx{};
    int r = sysclock_ntp_adjtime(&tx);
    if (rc)
        *rc = r;
    return tx;
}

int64_t sim_read_ns()
{
    timespec ts;
    sysclock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec * kSec + ts.tv_nsec;
}

class SimKernel : public ::testing::Test {
protected:
    // The simulated clock is shared by all tests in the process, so each one starts from a reset.
    // Without it, a frequency, slew or fault left by an earlier test would leak into the next.
    void SetUp() override
    {
        simclock::Config c;
        c.true_start_ns = kStart;
        simclock::reset(c);
    }
    // Synchronised PLL with a small error budget, so the state is TIME_OK.
    void start_pll(long constant)
    {
        // Writing STA_PLL alone also clears STA_UNSYNC, and the 1000 us maximum error replaces the
        // initial 16 s. Both are needed before the state can become TIME_OK. A failed assertion
        // leaves just this helper, though the test is still marked as failed.
        ASSERT_GE(adj(ADJ_STATUS | ADJ_TIMECONST | ADJ_MAXERROR | ADJ_ESTERROR, 0, 0, STA_PLL,
                      constant, 1000),
                  0);
    }
};

TEST_F(SimKernel, FreshKernelIsUnsynchronisedWithLinuxDefaults)
{
    int rc = 0;
    timex tx = query(&rc);
    EXPECT_EQ(rc, TIME_ERROR);
    EXPECT_EQ(tx.status, STA_UNSYNC);
    EXPECT_EQ(tx.maxerror, 16000000);
    EXPECT_EQ(tx.esterror, 16000000);
    EXPECT_EQ(tx.constant, 2);
    EXPECT_EQ(tx.tick, 10000);
    // Frequencies in timex are ppm with 16 fractional bits, so this is 500 ppm.
    EXPECT_EQ(tx.tolerance, 500L << 16);
    EXPECT_EQ(tx.precision, 1);
    EXPECT_EQ(tx.offset, 0);
    EXPECT_EQ(tx.freq, 0);
}

// An independent integration of what the kernel does with a phase: at
// every simulated second the PLL takes remaining >> shift (scaled ns) and
// slews it over the next hardware second; the simulated second ends when
// the clock, running fast by that chunk, reaches the next whole second.
struct PllReference {
    // The simulated clock reads t + phi. The chunk is the phase slewed during the current
    // simulated second and acts as a rate of chunk_ns / 1e9.
    double t = 0.0, phi = 0.0, chunk_ns = 0.0;  // true ns since start, phase ns, ns per second
    double next_boundary;                       // simulated ns since start
    // Nanoseconds scaled by 2^32, as the kernel keeps them, so that repeated shifts lose next to
    // nothing.
    int64_t remaining;
    int shift;
    PllReference(int64_t scaled, int s, double first_boundary)
        : next_boundary(first_boundary), remaining(scaled), shift(s)
    {
    }
    // Steps from one second boundary to the next and stops part way at the target. The state is
    // kept between calls, so targets must not go backwards.
    void advance_to(double target)
    {
        for (;;) {
            // The gap to the boundary is in simulated time and the clock runs at 1 + chunk_ns /
            // 1e9, so dividing gives true time. At first the chunk is 0 and the gap of 0.75e9 ns
            // takes exactly that long.
            double dt = (next_boundary - (t + phi)) / (1.0 + chunk_ns / 1e9);
            // The boundary lies beyond the target, so a part of the current chunk is slewed and no
            // new chunk is taken.
            if (t + dt > target) {
                phi += (target - t) * chunk_ns / 1e9;
                t = target;
                return;
            }
            phi += dt * chunk_ns / 1e9;
            t += dt;
            // Each boundary takes a fixed fraction of what is left, which makes the decay
            // geometric. For 100 ms and a shift of 6 the first chunk is 1.5625 ms, the next 1/64
            // less.
            int64_t chunk = shift_right(remaining, shift);
            remaining -= chunk;
            chunk_ns = static_cast<double>(chunk) / 4294967296.0;
            next_boundary += 1e9;
        }
    }
};

// A constant offset handed to the PLL decays as the kernel's does.
TEST_F(SimKernel, PllOffsetDecaysGeometrically)
{
    start_pll(0);  // microsecond units: the kernel's constant becomes 4
    ASSERT_EQ(query().constant, 4);
    ASSERT_EQ(adj(ADJ_OFFSET, 100000), TIME_OK);
    // The shift is SHIFT_PLL, 2, plus the kernel constant 4. The clock starts a quarter into a
    // second, hence the first boundary after 0.75 s. The scaled value, about 4.3e17, fits 64 bits.
    PllReference ref((100000LL * 1000) << 32, 2 + 4, 0.75e9);
    for (int n = 1; n <= 40; ++n) {
        simclock::advance(1.0);
        ref.advance_to(n * 1e9);
        timex tx = query();
        // The shift by 32 removes the scaling and leaves nanoseconds; the division by 1000 gives
        // the microseconds that the kernel reports in this mode.
        ASSERT_EQ(tx.offset, shift_right(ref.remaining, 32) / 1000) << "second " << n;
        ASSERT_NEAR(simclock::true_offset() * 1e9, ref.phi, 2.0) << "second " << n;
    }
    // After about 40 s with gain 1/64, some 47% of the offset is slewed.
    EXPECT_NEAR(simclock::true_offset(), 0.1 * (1 - std::pow(63.0 / 64.0, 39.25)), 2e-4);
    EXPECT_EQ(query().freq, 0);  // the first update after switching on sets no frequency
}

TEST_F(SimKernel, PllUpdateMovesTheFrequencyByTheDocumentedGain)
{
    start_pll(2);  // kernel constant 6
    // A zero offset moves nothing but marks the time of the update, so that the next one has a 16
    // s interval to work with.
    ASSERT_EQ(adj(ADJ_OFFSET, 0), TIME_OK);
    simclock::advance(16.0);
    ASSERT_EQ(adj(ADJ_OFFSET, 500), TIME_OK);
    // freq += offset_ns * secs << (32 - 2 * (SHIFT_PLL + 2 + constant)), secs
    // capped at 2^(SHIFT_PLL + 1 + constant) = 512.
    int64_t scaled = (500LL * 1000 * 16) << (32 - 2 * (2 + 2 + 6));
    // The kernel's scaled ns per second become ppm with 16 fractional bits on division by 1000 *
    // 2^16. Here 8000000 << 12 is 32768000000, and divided by 65536000 that is 500, or about
    // 0.0076 ppm.
    EXPECT_EQ(query().freq, scaled / (1000LL << 16));
    EXPECT_FALSE(query().status & STA_MODE);
}

TEST_F(SimKernel, FllModeEngagesForLongIntervals)
{
    // STA_FLL permits the frequency-locked mode but does not force it; the time between updates
    // decides, and STA_MODE reports the choice.
    ASSERT_GE(adj(ADJ_STATUS | ADJ_MAXERROR, 0, 0, STA_PLL | STA_FLL, 0, 1000), 0);
    ASSERT_GE(adj(ADJ_OFFSET, 0), 0);
    simclock::advance(100.0);
    adj(ADJ_OFFSET, 100);
    EXPECT_FALSE(query().status & STA_MODE) << "100 s is below the FLL's shortest interval";
    // The interval runs from the previous update, so this one is 300 s long, above the kernel's
    // minimum of 256 s.
    simclock::advance(300.0);
    adj(ADJ_OFFSET, 1000);
    timex tx = query();
    EXPECT_TRUE(tx.status & STA_MODE);
    EXPECT_GT(tx.freq, 0);
}

TEST_F(SimKernel, FrequencyReadsBackAsSetAndClamps)
{
    // A value of 1 is the smallest step, 2^-16 ppm, and must survive the conversion to the
    // kernel's own unit and back. Values beyond 500 ppm are accepted and clamped, not refused.
    struct Case {
        long set, back;
    } cases[] = {
        {0, 0},
        {1, 1},
        {-1, -1},
        {65536, 65536},
        {-65536 * 17, -65536 * 17},
        {12345678, 12345678},
        {500L << 16, 500L << 16},
        {-(500L << 16), -(500L << 16)},
        {600L << 16, 500L << 16},
        {-(900L << 16), -(500L << 16)},
    };
    for (const Case &c : cases) {
        // Each setting replaces the one before it, so the cases do not add up.
        ASSERT_GE(adj(ADJ_FREQUENCY, 0, c.set), 0);
        EXPECT_EQ(query().freq, c.back) << "set " << c.set;
    }
}

TEST_F(SimKernel, FrequencyCorrectionChangesTheClockRate)
{
    ASSERT_GE(adj(ADJ_FREQUENCY, 0, 100L << 16), 0);  // +100 ppm
    // 100 ppm over 10 s gains 1 ms.
    simclock::advance(10.0);
    EXPECT_NEAR(simclock::true_offset(), 1e-3, 1e-9);
    // The new oscillator error acts from here on; the millisecond already gained stays.
    simclock::set_frequency_error(-100.0);  // the oscillator cancels it, almost
    simclock::advance(10.0);
    // (1 - 1e-4) (1 + 1e-4) = 1 - 1e-8: 0.1 us lost over 10 s.
    EXPECT_NEAR(simclock::true_offset(), 1e-3 - 1e-7, 1e-9);
}

TEST_F(SimKernel, TimeConstantAndOffsetClamps)
{
    // In microsecond mode the constant is limited from below first and then raised by 4: -3
    // becomes 0 and reads back as 4, not 1. In nanosecond mode it is taken as given. Both end at
    // 10 at most.
    struct Case {
        unsigned units;
        long constant, expect;
    } cases[] = {{0, -3, 4},       {0, 0, 4},         {0, 6, 10},        {0, 15, 10},
                 {ADJ_NANO, 7, 7}, {ADJ_NANO, -1, 0}, {ADJ_NANO, 11, 10}};
    for (const Case &c : cases) {
        // The unit is a mode that persists across calls, so it is chosen before the constant is
        // set and still holds when it is read back.
        if (c.units)
            adj(c.units);
        else
            adj(ADJ_MICRO);
        adj(ADJ_TIMECONST, 0, 0, 0, c.constant);
        EXPECT_EQ(query().constant, c.expect)
            << "constant " << c.constant << (c.units ? " ns" : " us");
    }
    // The last table row left the clock in nanosecond mode. The PLL must also be on, since the
    // kernel ignores an offset without it.
    adj(ADJ_MICRO);
    start_pll(0);
    adj(ADJ_OFFSET, 2000000);  // 2 s in us
    // Offsets are clamped to half a second either way, shown in whichever unit is in force: 500000
    // us here, -500000000 ns below.
    EXPECT_EQ(query().offset, 500000);
    adj(ADJ_NANO);
    adj(ADJ_OFFSET, -900000000);
    EXPECT_EQ(query().offset, -500000000);
    EXPECT_TRUE(query().status & STA_NANO);
}

// The kernel adds 500 us to the maximum error at each second tick, the drift that its 500 ppm
// tolerance allows.
TEST_F(SimKernel, MaxerrorGrowsUntilTheClockIsUnsynchronised)
{
    start_pll(0);
    adj(ADJ_MAXERROR, 0, 0, 0, 0, 100);
    simclock::advance(10.0);
    int rc = 0;
    EXPECT_EQ(query(&rc).maxerror, 100 + 10 * 500);
    EXPECT_EQ(rc, TIME_OK);
    // Two ticks bring this to 15999800, still below the 16 s limit. The third would give 16000300,
    // so the value stops at 16000000 and the clock is marked unsynchronised.
    adj(ADJ_MAXERROR, 0, 0, 0, 0, 16000000 - 1200);
    simclock::advance(2.0);
    EXPECT_EQ(query(&rc).maxerror, 16000000 - 200);
    EXPECT_EQ(rc, TIME_OK);
    simclock::advance(1.0);
    timex tx = query(&rc);
    EXPECT_EQ(tx.maxerror, 16000000);
    EXPECT_TRUE(tx.status & STA_UNSYNC);
    EXPECT_EQ(rc, TIME_ERROR);
}

TEST_F(SimKernel, StatusBitsAndClockStates)
{
    // Read-only bits cannot be set.
    adj(ADJ_STATUS | ADJ_MAXERROR, 0, 0, 0xffff & ~STA_UNSYNC, 0, 1000);
    // STA_UNSYNC was left out of the request, so the TIME_ERROR expected below comes from the PPS
    // bits and not from an unsynchronised clock.
    int rc = 0;
    timex tx = query(&rc);
    EXPECT_EQ(tx.status & STA_RONLY, 0);
    EXPECT_EQ(tx.status, 0xffff & ~STA_UNSYNC & ~STA_RONLY);
    // PPS time or frequency wanted without a PPS signal is a clock error.
    EXPECT_EQ(rc, TIME_ERROR);
    // Keeping just STA_PLL removes the PPS requests, and the 1000 us error bound set above still
    // holds, so the state returns to TIME_OK.
    adj(ADJ_STATUS, 0, 0, STA_PLL);
    EXPECT_EQ(query(&rc).status, STA_PLL);
    EXPECT_EQ(rc, TIME_OK);
    // Leaving the PLL drops every other bit.
    adj(ADJ_STATUS, 0, 0, STA_FLL);
    EXPECT_EQ(query().status, STA_FLL);
    adj(ADJ_STATUS, 0, 0, STA_PLL | STA_UNSYNC);
    EXPECT_EQ(query(&rc).status, STA_PLL | STA_UNSYNC);
    EXPECT_EQ(rc, TIME_ERROR);
}

// The three vectors run in parallel: index i holds what was seen (i + 1) quarter seconds after the
// start.
struct LeapTrace {
    std::vector<int64_t> seconds;  // the simulated second at each quarter-second step
    std::vector<int> states;
    std::vector<int> tai;
};

// Samples 14 s of true time, from 23:59:50.25 to 00:00:04.25. The caller must have reset the clock
// to kBeforeMidnight and requested the leap second first.
LeapTrace run_over_midnight()
{
    LeapTrace t;
    for (int i = 0; i < 4 * 14; ++i) {
        simclock::advance(0.25);
        t.seconds.push_back(sim_read_ns() / kSec);
        int rc = 0;
        timex tx = query(&rc);
        t.states.push_back(rc);
        t.tai.push_back(tx.tai);
    }
    return t;
}

// An ordinary second is sampled four times, so dividing the count by four gives how long the clock
// showed that second.
int count_of(const std::vector<int64_t> &v, int64_t x)
{
    return static_cast<int>(std::count(v.begin(), v.end(), x));
}

TEST(SimKernelLeap, InsertionRepeatsTheLastSecondOfTheDay)
{
    // These tests need a start just before midnight, so they set up the clock themselves instead
    // of using the fixture.
    simclock::Config c;
    c.true_start_ns = kBeforeMidnight;
    simclock::reset(c);
    const int64_t midnight = 1782864000LL;
    ASSERT_GE(adj(ADJ_STATUS | ADJ_MAXERROR, 0, 0, STA_PLL | STA_INS, 0, 1000), 0);
    LeapTrace t = run_over_midnight();
    EXPECT_EQ(count_of(t.seconds, midnight - 1), 8) << "23:59:59 lasts two seconds";
    EXPECT_EQ(count_of(t.seconds, midnight - 2), 4);
    EXPECT_EQ(count_of(t.seconds, midnight), 4);
    // Time never passes midnight before the repeated second.
    auto first_midnight =
        std::find(t.seconds.begin(), t.seconds.end(), midnight) - t.seconds.begin();
    EXPECT_EQ(t.seconds[first_midnight - 1], midnight - 1);
    // One second in, the first tick has passed, and it is the tick that turns the STA_INS request
    // into TIME_INS.
    EXPECT_EQ(t.states[3], TIME_INS);
    EXPECT_NE(std::find(t.states.begin(), t.states.end(), TIME_OOP), t.states.end());
    // STA_INS is still set, so the clock stays in TIME_WAIT and does not arm a second leap.
    EXPECT_EQ(t.states.back(), TIME_WAIT);
    EXPECT_EQ(t.tai.front(), 0);
    // The TAI offset started at 0 and grows by the inserted second.
    EXPECT_EQ(t.tai.back(), 1);
    // Repeating a second leaves the clock one second behind the simulated true time, which does
    // not step.
    EXPECT_NEAR(simclock::true_offset(), -1.0, 1e-6);
    // Clearing the request ends the wait.
    adj(ADJ_STATUS, 0, 0, STA_PLL);
    // The state machine moves at second ticks, so clearing the bits needs one more tick to take
    // effect.
    simclock::advance(1.0);
    int rc = 0;
    query(&rc);
    EXPECT_EQ(rc, TIME_OK);
}

TEST(SimKernelLeap, DeletionSkipsTheLastSecondOfTheDay)
{
    simclock::Config c;
    c.true_start_ns = kBeforeMidnight;
    simclock::reset(c);
    const int64_t midnight = 1782864000LL;
    ASSERT_GE(adj(ADJ_STATUS | ADJ_MAXERROR, 0, 0, STA_PLL | STA_DEL, 0, 1000), 0);
    LeapTrace t = run_over_midnight();
    EXPECT_EQ(count_of(t.seconds, midnight - 1), 0) << "23:59:59 never shows";
    EXPECT_EQ(count_of(t.seconds, midnight - 2), 4);
    EXPECT_EQ(count_of(t.seconds, midnight), 4);
    EXPECT_EQ(t.states[3], TIME_DEL);
    EXPECT_EQ(t.states.back(), TIME_WAIT);
    EXPECT_EQ(t.tai.back(), -1);
    // Skipping a second puts the clock one second ahead, the mirror image of the insertion.
    EXPECT_NEAR(simclock::true_offset(), 1.0, 1e-6);
}

TEST_F(SimKernel, AdjtimeSlewsFiveHundredMicrosecondsPerSecond)
{
    timeval delta{0, 1200}, old{};
    ASSERT_EQ(sysclock_adjtime(&delta, &old), 0);
    EXPECT_EQ(old.tv_sec, 0);
    EXPECT_EQ(old.tv_usec, 0);
    // The single tick, at 0.75 s, takes 500 us out of the 1200 and leaves 700. That chunk then
    // runs for the remaining quarter second, which gives the 125 us expected below.
    simclock::advance(1.0);
    // A null delta reads the outstanding slew without replacing it.
    ASSERT_EQ(sysclock_adjtime(nullptr, &old), 0);
    EXPECT_EQ(old.tv_usec, 700);
    EXPECT_NEAR(simclock::true_offset(), 0.25 * 500e-6, 1e-9);
    // The next two ticks take 500 and 200 us, and the third finds nothing left.
    simclock::advance(3.0);
    ASSERT_EQ(sysclock_adjtime(nullptr, &old), 0);
    EXPECT_EQ(old.tv_usec, 0);
    // Each 500 us chunk runs until the fast clock reaches its next second,
    // a little less than a true second: 500 / 1.0005 us.
    EXPECT_NEAR(simclock::true_offset(), (500 / 1.0005 + 500 / 1.0005 + 200 / 1.0002) * 1e-6, 1e-9);
    // A new slew replaces the outstanding one and reports what was left.
    timeval minus{-1, -500000};
    ASSERT_EQ(sysclock_adjtime(&minus, &old), 0);
    simclock::advance(1.0);
    timeval again{0, 100};
    ASSERT_EQ(sysclock_adjtime(&again, &old), 0);
    // Of the -1.5 s one tick has used 500 us, leaving -1499500 us. Both fields carry the sign,
    // unlike a normalised timeval.
    EXPECT_EQ(old.tv_sec, -1);
    EXPECT_EQ(old.tv_usec, -499500);
    // Deltas beyond what the C library accepts.
    timeval huge{3000, 0};
    // Cleared first, so that a value left by an earlier call cannot satisfy the check. 3000 s is
    // more microseconds than a signed 32-bit int can hold.
    errno = 0;
    EXPECT_EQ(sysclock_adjtime(&huge, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(SimKernel, SettingTheTimeCancelsSlewAndPhaseButKeepsTheFrequency)
{
    start_pll(0);
    adj(ADJ_FREQUENCY, 0, 7L << 16);
    adj(ADJ_OFFSET, 20000);
    timeval delta{0, 300000};
    sysclock_adjtime(&delta, nullptr);
    // Lets one tick pass, so that both the PLL phase and the slew are in progress when the time is
    // set.
    simclock::advance(1.0);
    timespec ts{1800000000, 250};
    ASSERT_EQ(sysclock_settime(CLOCK_REALTIME, &ts), 0);
    EXPECT_EQ(simclock::sim_ns(), 1800000000LL * kSec + 250);
    int rc = 0;
    timex tx = query(&rc);
    EXPECT_EQ(tx.offset, 0);
    // The frequency corrects the oscillator, whose error does not change when the time is stepped;
    // phase and slew referred to the old time.
    EXPECT_EQ(tx.freq, 7L << 16);
    EXPECT_TRUE(tx.status & STA_UNSYNC);
    EXPECT_EQ(tx.maxerror, 16000000);
    EXPECT_EQ(rc, TIME_ERROR);
    timeval old{};
    sysclock_adjtime(nullptr, &old);
    EXPECT_EQ(old.tv_sec * 1000000 + old.tv_usec, 0);
    // After the set the clock runs at the kept +7 ppm, with no phase.
    int64_t before = simclock::sim_ns();
    simclock::advance(1.0);
    EXPECT_NEAR(static_cast<double>(simclock::sim_ns() - before), 1e9 + 7000.0, 1.0);
    timeval bad{1, 1000000};
    errno = 0;
    EXPECT_EQ(sysclock_settimeofday(&bad), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(SimKernel, SetOffsetModesAndInvalidRequests)
{
    timex tx{};
    tx.modes = ADJ_SETOFFSET;
    // The microseconds must lie in 0 to 999999 even for a negative step, so -1.5 s is written as
    // -2 s plus 500000 us.
    tx.time.tv_sec = -2;
    tx.time.tv_usec = 500000;  // -1.5 s
    ASSERT_GE(sysclock_ntp_adjtime(&tx), 0);
    EXPECT_NEAR(simclock::true_offset(), -1.5, 1e-9);
    tx = timex{};
    tx.modes = ADJ_SETOFFSET;
    tx.time.tv_usec = 1000000;
    errno = 0;
    EXPECT_EQ(sysclock_ntp_adjtime(&tx), -1);
    EXPECT_EQ(errno, EINVAL);
    tx = timex{};
    tx.modes = ADJ_TICK;
    // The tick may differ from the nominal 10000 us by at most 10%, and 8000 is 20% off.
    tx.tick = 8000;
    errno = 0;
    EXPECT_EQ(sysclock_ntp_adjtime(&tx), -1);
    EXPECT_EQ(errno, EINVAL);
    // The modes still hold ADJ_TICK from the refused request, so changing the value is enough.
    tx.tick = 10100;  // 1% fast
    ASSERT_GE(sysclock_ntp_adjtime(&tx), 0);
    // The clock is already 1.5 s off, so the gain is measured as a difference. A gain of the full
    // 10 ms shows that the new rate applies at once and not from the next second tick.
    double before = simclock::true_offset();
    simclock::advance(1.0);
    EXPECT_NEAR(simclock::true_offset() - before, 0.01, 1e-9);
}

TEST_F(SimKernel, OscillatorOffsetFrequencyWanderAndQuantum)
{
    simclock::Config c;
    c.true_start_ns = kStart;
    c.offset_s = 0.125;
    c.freq_ppm = 50.0;
    simclock::reset(c);
    EXPECT_NEAR(simclock::true_offset(), 0.125, 1e-9);
    simclock::advance(100.0);
    EXPECT_NEAR(simclock::true_offset(), 0.125 + 50e-6 * 100, 1e-9);

    // Resets the whole simulation for each walk, so the result cannot depend on the walks before
    // it. The pairs are then compared exactly, without a tolerance.
    auto walk = [](uint64_t seed) {
        simclock::Config w;
        w.true_start_ns = kStart;
        w.wander_ppm = 0.01;
        w.wander_seed = seed;
        simclock::reset(w);
        simclock::advance(3600.0);
        return std::make_pair(simclock::true_offset(), simclock::frequency_error_ppm());
    };
    auto a = walk(7), b = walk(7), d = walk(8);
    EXPECT_EQ(a, b) << "the walk depends only on its seed";
    EXPECT_NE(a.first, d.first);
    // After 3600 steps of 0.01 ppm the walk is of the order of 0.6 ppm.
    EXPECT_LT(std::fabs(a.second), 3.0);
    // Rules out a walk that does not move at all, which would also pass the upper limit.
    EXPECT_GT(std::fabs(a.second) + std::fabs(d.second), 0.0);

    simclock::Config q;
    // Neither this start nor the steps of 333333 ns are whole milliseconds, so the readings are
    // multiples of the quantum just because reading rounds them.
    q.true_start_ns = kStart + 123456789;
    q.quantum_ns = 1000000;
    simclock::reset(q);
    for (int i = 0; i < 5; ++i) {
        simclock::advance_ns(333333);
        EXPECT_EQ(sim_read_ns() % 1000000, 0);
    }
}

// A signal handler gets no context pointer, so the count has to live at namespace scope.
int g_sigsys = 0;
void on_sigsys(int) { ++g_sigsys; }

TEST_F(SimKernel, FaultModes)
{
    simclock::set_faults(simclock::kFaultEperm);
    timespec ts{1800000000, 0};
    errno = 0;
    EXPECT_EQ(sysclock_settime(CLOCK_REALTIME, &ts), -1);
    EXPECT_EQ(errno, EPERM);
    timeval tv{1800000000, 0};
    EXPECT_EQ(sysclock_settimeofday(&tv), -1);
    EXPECT_EQ(errno, EPERM);
    timeval delta{0, 100};
    EXPECT_EQ(sysclock_adjtime(&delta, nullptr), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(adj(ADJ_FREQUENCY, 0, 1), -1);
    EXPECT_EQ(errno, EPERM);
    // Reading stays allowed.
    timeval old{};
    EXPECT_EQ(sysclock_adjtime(nullptr, &old), 0);
    EXPECT_EQ(adj(0), TIME_ERROR);
    // The refused calls must leave the clock untouched, not merely return an error.
    EXPECT_NEAR(simclock::true_offset(), 0.0, 1e-12);

    // Replaces the previous fault mode, which is why adjtime succeeds again below.
    simclock::set_faults(simclock::kFaultNoKernel);
    errno = 0;
    EXPECT_EQ(adj(0), -1);
    EXPECT_EQ(errno, ENOSYS);
    ntptimeval ntv{};
    EXPECT_EQ(sysclock_ntp_gettime(&ntv), -1);
    EXPECT_EQ(sysclock_adjtime(&delta, nullptr), 0) << "adjtime is not the kernel discipline";

    simclock::set_faults(simclock::kFaultNoKernelSigsys);
    struct sigaction sa {
    }, prev{};
    // The handler must be in place before the call, as the default action of SIGSYS ends the
    // process. The old action is restored straight afterwards.
    sa.sa_handler = on_sigsys;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSYS, &sa, &prev);
    EXPECT_EQ(adj(0), -1);
    sigaction(SIGSYS, &prev, nullptr);
    EXPECT_EQ(g_sigsys, 1);

    simclock::set_faults(0);
    EXPECT_EQ(sysclock_ntp_gettime(&ntv), TIME_ERROR);
    EXPECT_EQ(ntv.maxerror, 16000000);
}

TEST_F(SimKernel, CallLogRecordsExactCallsAndValues)
{
    simclock::clear_calls();
    timespec ts{1800000000, 42};
    sysclock_settime(CLOCK_REALTIME, &ts);
    timeval delta{0, -250}, old{};
    sysclock_adjtime(&delta, &old);
    // Status and offset go in one call: the kernel applies the status first, so the PLL is already
    // on when the offset arrives.
    adj(ADJ_STATUS | ADJ_OFFSET, 77, 0, STA_PLL);
    // A refused call must be logged as well, with its result and errno.
    simclock::set_faults(simclock::kFaultEperm);
    timeval tv{1800000001, 5};
    sysclock_settimeofday(&tv);
    simclock::set_faults(0);

    std::vector<simclock::Call> calls = simclock::calls();
    // An assertion and not an expectation, since the lines below index the vector. Switching
    // faults on and off leaves no entry of its own.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(simclock::call_name(calls[0].kind), "clock_settime");
    EXPECT_EQ(calls[0].sec, 1800000000);
    EXPECT_EQ(calls[0].subsec, 42);
    EXPECT_EQ(calls[0].result, 0);
    EXPECT_EQ(calls[0].sim_ns, kStart) << "the log keeps the time before the call";
    EXPECT_EQ(simclock::call_name(calls[1].kind), "adjtime");
    EXPECT_EQ(calls[1].has_value, 1);
    EXPECT_EQ(calls[1].subsec, -250);
    EXPECT_EQ(calls[1].has_old, 1);
    EXPECT_EQ(simclock::call_name(calls[2].kind), "ntp_adjtime");
    EXPECT_EQ(calls[2].tx_modes, ADJ_STATUS | ADJ_OFFSET);
    // The tx fields hold what the caller passed and the rx fields what came back.
    EXPECT_EQ(calls[2].tx_offset, 77);
    EXPECT_EQ(calls[2].rx_status, STA_PLL);
    EXPECT_EQ(calls[2].rx_offset, 77);
    // The time set above had left the clock unsynchronised; writing STA_PLL as the whole status
    // clears that.
    EXPECT_EQ(calls[2].result, TIME_OK);
    EXPECT_EQ(simclock::call_name(calls[3].kind), "settimeofday");
    EXPECT_EQ(calls[3].sec, 1800000001);
    EXPECT_EQ(calls[3].subsec, 5);
    EXPECT_EQ(calls[3].result, -1);
    EXPECT_EQ(calls[3].err, EPERM);
    EXPECT_LT(calls[0].seq, calls[3].seq);
    simclock::clear_calls();
    EXPECT_TRUE(simclock::calls().empty());
}

}  // namespace
