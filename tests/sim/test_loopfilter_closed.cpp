// The clock discipline in a closed loop with the in-process simulated
// clock: a simulated day, one simulated second at a time, with the
// once-a-second slew each second and an offset measured from the simulated
// clock (with a little deterministic noise) at every system poll, once
// with the daemon's own loop and once with the kernel's.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fresh_process.h"
#include "loopfilter_capture.h"
#include "ntp.h"
#include "ntp_loopfilter.h"
#include "ntp_loopfilter_codes.h"
#include "ntp_monitor.h"
#include "ntp_proto.h"
#include "ntp_status.h"
#include "ntp_syslog.h"
#include "ntp_systime.h"
#include "ntp_timer.h"
#include "simclock/simclock.h"

namespace cap = loopfilter_capture;

namespace {

constexpr double kFreqErrorPpm = 20.0;  // the oscillator runs this fast
constexpr double kStartOffset = 0.05;   // and starts this far ahead
constexpr double kNoise = 50e-6;        // measurement noise, uniform +-

struct Loop {
    struct peer peer {};
    uint64_t seed = 12345;
    u_long next_poll = 1;
    std::vector<int> results;  // local_clock's results in order

    Loop()
    {
        peer.minpoll = NTP_MINDPOLL;
        peer.maxpoll = 10;
    }

    double noise()
    {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        const double u = static_cast<double>(seed >> 11) / 9007199254740992.0;  // [0, 1)
        return (2 * u - 1) * kNoise;
    }

    // The offset a server with the true time would show us.
    double measure() { return -simclock::true_offset() + noise(); }

    // One simulated second: the clock runs, the timer ticks and slews, and
    // when the system poll is due an offset is measured and handed over.
    // extra is added to that measurement (a spike).
    void second(double extra = 0.0)
    {
        simclock::advance(1.0);
        ++current_time;
        adj_host_clock();
        if (current_time >= next_poll) {
            const int r = local_clock(&peer, measure() + extra);
            results.push_back(r);
            if (r == -1) {
                // What the system variable update does with a panic.
                std::exit(-1);
            }
            next_poll = current_time + (1UL << sys_poll);
        }
    }

    void run(u_long seconds)
    {
        for (u_long i = 0; i < seconds; ++i)
            second();
    }

    // Runs until the next poll has been served, with extra on its measurement.
    void until_poll(double extra)
    {
        const size_t n = results.size();
        while (results.size() == n)
            second(extra);
    }
};

// Start-up as the daemon does it: a fresh clock with its errors, the
// discipline's start values, the drift initialisation.
void start(bool kernel)
{
    simclock::Config cfg;
    cfg.offset_s = kStartOffset;
    cfg.freq_ppm = kFreqErrorPpm;
    simclock::reset(cfg);
    init_systime();
    syslogit = 0;
    msyslog_term = 0;
    sys_precision = -20;
    ntp_minpoll = NTP_MINPOLL;
    current_time = 0;
    init_loopfilter();
    if (!kernel)
        select_loop(0);
    loop_config(DISC_DRIFT_INIT, 0);
    cap::clear();
}

bool has_event(int code)
{
    for (const auto &e : cap::events())
        if (e.code == code)
            return true;
    return false;
}

// A simulated day: convergence, the frequency learnt, the poll lengthened,
// a lone spike ignored, a lasting jump stepped after the stepout.
void simulated_day(bool kernel)
{
    start(kernel);
    ASSERT_EQ(pll_control, 1);
    ASSERT_EQ(kern_enable, kernel ? 1 : 0);
    Loop loop;

    // The start-up transient leaves a large jitter behind, so the poll
    // grows early and the last tenths of a PPM take hours to train away.
    loop.run(6 * 3600);
    EXPECT_LT(std::fabs(simclock::true_offset()), 5e-3);
    EXPECT_EQ(state, EVNT_SYNC);
    EXPECT_EQ(freq_cnt, 0);
    EXPECT_NEAR(drift_comp * 1e6, -kFreqErrorPpm, 1.0) << "the frequency learnt";
    EXPECT_GT(sys_poll, NTP_MINDPOLL) << "the poll lengthened";
    EXPECT_FALSE(has_event(EVNT_CLOCKRESET)) << "converged without a step";

    // A lone spike: ignored, the next ordinary offset brings the loop back.
    const double before = simclock::true_offset();
    cap::clear();
    loop.until_poll(0.3);
    EXPECT_EQ(loop.results.back(), 0);
    EXPECT_EQ(state, EVNT_SPIK);
    loop.until_poll(0.0);
    EXPECT_EQ(loop.results.back(), 1);
    EXPECT_EQ(state, EVNT_SYNC);
    EXPECT_FALSE(has_event(EVNT_CLOCKRESET));
    EXPECT_NEAR(simclock::true_offset(), before, 1e-3);

    // A lasting jump of half a second: stepped once the stepout has run.
    loop.run(2 * 3600);
    const u_long jumped = current_time;
    simclock::set_offset(simclock::true_offset() + 0.5);
    cap::clear();
    loop.results.clear();
    while (!has_event(EVNT_CLOCKRESET) && current_time < jumped + 4000)
        loop.second();
    ASSERT_TRUE(has_event(EVNT_CLOCKRESET));
    EXPECT_EQ(cap::events().front().code, EVNT_SPIK);
    EXPECT_GE(current_time - jumped, 300u) << "not before the stepout";
    EXPECT_EQ(loop.results.back(), 2);
    EXPECT_LT(std::fabs(simclock::true_offset()), 2e-3);

    // The rest of the day in sync again, within a few times the noise.
    loop.run(86400 - current_time);
    EXPECT_LT(std::fabs(simclock::true_offset()), 5e-4);
    EXPECT_NEAR(drift_comp * 1e6, -kFreqErrorPpm, 0.1);
    EXPECT_EQ(state, EVNT_SYNC);
}

TEST(ClosedLoop, DaemonLoopForADay)
{
    if (!fresh_process::in_fresh_copy())
        return;
    simulated_day(false);
    EXPECT_EQ(simclock::kernel().time_freq, 0) << "the kernel carries no frequency of its own";
}

TEST(ClosedLoop, KernelLoopForADay)
{
    if (!fresh_process::in_fresh_copy())
        return;
    simulated_day(true);
    EXPECT_NE(simclock::kernel().time_freq, 0) << "the kernel carries the frequency";
}

TEST(ClosedLoop, PanicEndsTheDaemonWithItsMessage)
{
    // The death test's child is a fork of this process; start() gives it a
    // fresh discipline.
    EXPECT_EXIT(
        {
            cap::echo_events(true);
            start(false);
            Loop loop;
            loop.run(3600);
            simclock::set_offset(simclock::true_offset() + 2000.0);
            loop.run(3600);
        },
        ::testing::ExitedWithCode(255), "event 7 -2000 s; set clock manually within 1000 s.\n$");
}

}  // namespace
