// Reading, slewing and stepping the clock, against the in-process
// simulated clock: true time moves only when a test advances it, and every
// set and slew the code hands to the "kernel" is in the simulation's log.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "fresh_process.h"
#include "ntp_calendar.h"
#include "ntp_fp.h"
#include "ntp_random.h"
#include "ntp_syslog.h"
#include "ntp_systime.h"
#include "simclock/simclock.h"
#include "timespecops.h"

namespace {

constexpr int64_t kNs = 1000000000LL;
constexpr int64_t kTwo32 = 4294967296LL;

struct timespec tspec_of(int64_t ns)
{
    struct timespec ts;
    ts.tv_sec = ns / kNs;
    ts.tv_nsec = ns % kNs;
    if (ts.tv_nsec < 0) {
        ts.tv_nsec += kNs;
        ts.tv_sec -= 1;
    }
    return ts;
}

l_fp stamp_of(int64_t ns) { return tspec_stamp_to_lfp(tspec_of(ns)); }

// a - b in seconds.
double diff(l_fp a, const l_fp &b)
{
    L_SUB(&a, &b);
    double d;
    LFPTOD(&a, d);
    return d;
}

l_fp reading()
{
    l_fp now;
    get_systime(&now);
    return now;
}

int step_calls = 0;
void count_step() { ++step_calls; }

// Each case gets a fresh simulated clock, an hour after the previous
// case's, so that what the reader remembers from earlier cases never makes
// the new clock look as if it went back; one reading settles the reader.
class Systime : public ::testing::Test {
protected:
    void SetUp() override
    {
        static int64_t runs = 0;
        simclock::Config cfg;
        cfg.true_start_ns = simclock::kDefaultStart + 3600 * kNs * ++runs;
        simclock::reset(cfg);
        init_systime();
        syslogit = 0;
        debug = 0;
        msyslog_term = 0;
        msyslog_include_timestamp = 0;
        log_ = std::tmpfile();
        ASSERT_NE(log_, nullptr);
        syslog_file = log_;
        sys_tick = 0.0;
        set_sys_fuzz(0.0);
        trunc_os_clock = 0;
        using_sigio = 0;
        sys_residual = 0.0;
        step_callback = nullptr;
        step_calls = 0;
        reading();
        simclock::clear_calls();
    }

    void TearDown() override
    {
        syslog_file = nullptr;
        std::fclose(log_);
    }

    // The messages logged so far, without their "name[pid]: " prefix.
    std::vector<std::string> logged()
    {
        std::fflush(log_);
        std::rewind(log_);
        std::vector<std::string> out;
        char line[2048];
        while (std::fgets(line, sizeof line, log_)) {
            std::string s(line);
            if (!s.empty() && s.back() == '\n')
                s.pop_back();
            const size_t cut = s.find("]: ");
            out.push_back(cut == std::string::npos ? s : s.substr(cut + 3));
        }
        std::fseek(log_, 0, SEEK_END);
        return out;
    }

    // Moves the simulated clock by seconds, unseen by the kernel discipline.
    static void jump(double seconds) { simclock::set_offset(simclock::true_offset() + seconds); }

    static std::vector<simclock::Call> calls_of(int kind)
    {
        std::vector<simclock::Call> out;
        for (const auto &c : simclock::calls())
            if (c.kind == kind)
                out.push_back(c);
        return out;
    }

    FILE *log_ = nullptr;
};

// ---- reading ----

TEST_F(Systime, WithoutFuzzAReadingIsTheRawTimeAndMayRepeat)
{
    const int64_t raw = simclock::sim_ns();
    const l_fp a = reading();
    const l_fp b = reading();
    const l_fp want = stamp_of(raw);
    EXPECT_EQ(a.l_ui, want.l_ui);
    EXPECT_EQ(a.l_uf, want.l_uf);
    EXPECT_EQ(b.l_ui, a.l_ui);
    EXPECT_EQ(b.l_uf, a.l_uf) << "two readings in one nanosecond are equal";
    EXPECT_TRUE(logged().empty());
}

TEST_F(Systime, FuzzLiesBelowSysFuzzAndComesFromTheGenerator)
{
    set_sys_fuzz(1e-6);
    ntp_srandom(20240601);
    const long r = ntp_random();
    ntp_srandom(20240601);

    simclock::advance(0.5);
    const l_fp first = reading();
    l_fp lfpfuzz;
    DTOLFP(static_cast<double>(r) * 2.0 / 4294967296.0 * 1e-6, &lfpfuzz);
    l_fp want = stamp_of(simclock::sim_ns());
    L_ADD(&want, &lfpfuzz);
    EXPECT_EQ(first.l_ui, want.l_ui);
    EXPECT_EQ(first.l_uf, want.l_uf);

    double lo = 1.0, hi = 0.0;
    for (int i = 0; i < 500; i++) {
        simclock::advance(0.001);
        const double fuzz = diff(reading(), stamp_of(simclock::sim_ns()));
        ASSERT_GE(fuzz, -1e-9);  // the stamp conversion rounds to 2^-32 s
        ASSERT_LT(fuzz, 1e-6);
        lo = std::min(lo, fuzz);
        hi = std::max(hi, fuzz);
    }
    EXPECT_LT(lo, 0.1e-6);
    EXPECT_GT(hi, 0.9e-6) << "the fuzz should spread over the whole granule";
    EXPECT_TRUE(logged().empty());
}

TEST_F(Systime, SmallBackwardStepIsPulledForwardBySysFuzz)
{
    set_sys_fuzz(1e-6);
    simclock::advance(1.0);
    const int64_t t = simclock::sim_ns();
    reading();
    jump(-0.010);
    const l_fp moved = reading();
    const double past = diff(moved, stamp_of(t + 1000));
    EXPECT_GE(past, -1e-9) << "reading went back";
    EXPECT_LT(past, 1e-6) << "reading should be previous + 1000 ns plus fuzz";

    // While the clock stands still every reading still moves on.
    l_fp prev = moved;
    for (int i = 0; i < 50; i++) {
        const l_fp now = reading();
        ASSERT_TRUE(L_ISGTU(&now, &prev)) << "reading " << i;
        prev = now;
    }
    EXPECT_NEAR(diff(prev, stamp_of(t)), 51e-6, 1e-6);
    EXPECT_TRUE(logged().empty());
}

TEST_F(Systime, BackwardJumpBeyondFiftyMillisecondsIsTakenAsItIs)
{
    set_sys_fuzz(1e-6);
    simclock::advance(1.0);
    reading();
    jump(-0.200);
    const int64_t after_jump = simclock::sim_ns();
    const double off = diff(reading(), stamp_of(after_jump));
    EXPECT_GE(off, -1e-9);
    EXPECT_LT(off, 1e-6) << "the reading after a jump back is not moved";

    // The rule applies again to the reading that follows.
    jump(-0.010);
    const double pulled = diff(reading(), stamp_of(after_jump + 1000));
    EXPECT_GE(pulled, -1e-9);
    EXPECT_LT(pulled, 1e-6);
    EXPECT_TRUE(logged().empty());
}

using SystimeDeath = Systime;

TEST_F(SystimeDeath, AdvanceOfOneSecondEndsTheProgram)
{
    // With a granule of one second, a reading in the same nanosecond as
    // the last needs exactly one second of advance.
    set_sys_fuzz(1.0);
    EXPECT_EXIT(
        {
            syslog_file = nullptr;  // to standard error
            reading();
        },
        ::testing::ExitedWithCode(1),
        "get_systime Lamport advance exceeds one second \\(1\\.000000000\\)");
}

TEST_F(SystimeDeath, AdvanceJustBelowOneSecondIsGranted)
{
    const int64_t t = simclock::sim_ns();
    set_sys_fuzz(0.999999999);
    ASSERT_EQ(sys_fuzz_nsec, 999999999);
    const double ahead = diff(reading(), stamp_of(t));
    EXPECT_GE(ahead, 0.999999999 - 1e-9);
    EXPECT_LT(ahead, 2.0);
}

TEST(SystimeUninitialisedDeath, ReadingFailsTheCheck)
{
    // Nothing in a fresh copy running only this case has initialised
    // clock access.
    if (!fresh_process::in_fresh_copy())
        return;
    EXPECT_DEATH(reading(), "REQUIRE\\(systime_init_done\\) failed");
}

TEST_F(Systime, SignalDrivenInputSwitchesTheMonotonicRuleOff)
{
    set_sys_fuzz(1e-6);
    simclock::advance(1.0);
    const l_fp before = reading();
    using_sigio = 1;
    jump(-0.010);
    const int64_t back = simclock::sim_ns();
    const l_fp after = reading();
    const double off = diff(after, stamp_of(back));
    EXPECT_GE(off, -1e-9);
    EXPECT_LT(off, 1e-6) << "the reading is fuzzed but not moved";
    EXPECT_LT(diff(after, before), 0.0);

    // No advance is invented, so none can be too large either.
    set_sys_fuzz(1.0);
    reading();
    reading();
    EXPECT_TRUE(logged().empty());
}

TEST_F(Systime, ReadingNotLaterThanThePreviousIsReportedAndReturned)
{
    // A granule of 1.4 ns rounds to a least advance of 1 ns while the fuzz
    // goes up to 1.4 ns, so successive readings of a clock that stands
    // still sometimes come out equal or earlier.
    set_sys_fuzz(1.4e-9);
    ASSERT_EQ(sys_fuzz_nsec, 1);
    ntp_srandom(7);
    const std::regex first("ts_prev [0-9]+\\.[0-9]{9} ts_min [0-9]+\\.[0-9]{9}");
    const std::regex second("ts [0-9]+\\.[0-9]{9}");
    const std::regex third("sys_fuzz 1 nsec, prior fuzz 0\\.00000000[0-9]");
    const std::regex fourth("this fuzz 0\\.00000000[0-9]");

    l_fp prev = reading();
    size_t seen = 0;
    int reports = 0;
    int large_prior = 0;
    for (int i = 0; i < 400; i++) {
        const l_fp now = reading();
        const std::vector<std::string> lines = logged();
        if (L_ISGTU(&now, &prev)) {
            ASSERT_EQ(lines.size(), seen) << "reading " << i << " was later yet reported";
        } else {
            ++reports;
            ASSERT_EQ(lines.size(), seen + 5) << "reading " << i;
            EXPECT_TRUE(std::regex_match(lines[seen], first)) << lines[seen];
            EXPECT_TRUE(std::regex_match(lines[seen + 1], second)) << lines[seen + 1];
            EXPECT_TRUE(std::regex_match(lines[seen + 2], third)) << lines[seen + 2];
            large_prior += lines[seen + 2].ends_with("0.000000001");
            EXPECT_TRUE(std::regex_match(lines[seen + 3], fourth)) << lines[seen + 3];
            char want[200];
            std::snprintf(want, sizeof want,
                          "prev get_systime 0x%x.%08x is %.9f later than 0x%x.%08x", prev.l_ui,
                          prev.l_uf, diff(prev, now), now.l_ui, now.l_uf);
            EXPECT_EQ(lines[seen + 4], want);
            seen = lines.size();
        }
        prev = now;
    }
    EXPECT_GT(reports, 0) << "no reading came out not later: the case shows nothing";
    // Only a large fuzz on the previous reading can outweigh the 1 ns
    // advance, so the prior fuzz reported is mostly about a nanosecond.
    EXPECT_GT(large_prior, reports / 2);
}

TEST_F(Systime, TruncatedReadingsAreWholeTicks)
{
    struct row {
        double tick;
        long nsec;
        long want;
    };
    const row rows[] = {
        {0.01, 345678901, 340000000},
        {0.001, 999999999, 999000000},
        {1e-6, 123456789, 123456000},
        {0.004, 7999999, 4000000},
    };
    trunc_os_clock = 1;
    for (const row &r : rows) {
        sys_tick = r.tick;
        const int64_t now = simclock::sim_ns();
        const int64_t whole = now - now % kNs;
        jump(static_cast<double>(whole + kNs + r.nsec - now) / 1e9);
        struct timespec ts;
        get_ostime(&ts);
        EXPECT_EQ(ts.tv_nsec, r.want) << "tick " << r.tick;
        EXPECT_EQ(ts.tv_sec, (whole + kNs) / kNs);
    }
}

TEST(SetSysFuzz, GranuleInNanosecondsIsRounded)
{
    struct row {
        double fuzz;
        long nsec;
    };
    const row rows[] = {{0.0, 0},    {1e-6, 1000}, {1.4e-9, 1},
                        {1.5e-9, 2}, {0.4e-9, 0},  {1.0, 1000000000}};
    for (const row &r : rows) {
        set_sys_fuzz(r.fuzz);
        EXPECT_EQ(sys_fuzz, r.fuzz);
        EXPECT_EQ(sys_fuzz_nsec, r.nsec) << r.fuzz;
    }
    set_sys_fuzz(0.0);
}

TEST(SetSysFuzzDeath, OutOfRangeFailsTheCheck)
{
    EXPECT_DEATH(set_sys_fuzz(-1e-9), "sys_fuzz >= 0");
    EXPECT_DEATH(set_sys_fuzz(1.000001), "sys_fuzz <= 1\\.0");
    EXPECT_DEATH(set_sys_fuzz(std::nan("")), "sys_fuzz >= 0");
}

// ---- slewing ----

TEST_F(Systime, SlewsInWholeQuantaAndCarriesTheRest)
{
    struct row {
        const char *what;
        double tick, fuzz, residual, offset;
        bool called;
        long sec, usec;
        double residual_after;
    };
    const row rows[] = {
        {"zero offset leaves even a slewable residual", 0, 0, 7e-7, 0.0, false, 0, 0, 7e-7},
        {"below half a microsecond", 0, 0, 0, 4e-7, false, 0, 0, 4e-7},
        {"residual tips it over", 0, 0, 4e-7, 2e-7, true, 0, 1, -4e-7},
        {"tick above fuzz is the quantum", 0.01, 0.001, 0, 0.123, true, 0, 120000, 0.003},
        {"product truncated, not rounded", 0, 0, 0, 15e-6, true, 0, 14, 1e-6},
        {"negative offset", 0, 0, 0, -1.2345674, true, -1, -234567, -4e-7},
        {"negative rounds away from zero", 0.01, 0, 0, -0.0155, true, 0, -20000, 0.0045},
        {"whole seconds", 0, 0, 0, 2.5, true, 2, 500000, 0.0},
        {"tick not above fuzz: microseconds", 0.001, 0.01, 0, 0.0012345, true, 0, 1235, -5e-7},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        sys_tick = r.tick;
        set_sys_fuzz(r.fuzz);
        sys_residual = r.residual;
        simclock::clear_calls();
        EXPECT_EQ(adj_systime(r.offset), 1);
        const auto slews = calls_of(simclock_model::kCallAdjtime);
        EXPECT_EQ(simclock::calls().size(), slews.size()) << "nothing but adjtime";
        if (r.called) {
            ASSERT_EQ(slews.size(), 1u);
            EXPECT_TRUE(slews[0].has_value);
            EXPECT_EQ(slews[0].sec, r.sec);
            EXPECT_EQ(slews[0].subsec, r.usec);
        } else {
            EXPECT_TRUE(slews.empty());
        }
        EXPECT_NEAR(sys_residual, r.residual_after, 1e-12);
    }
    EXPECT_TRUE(logged().empty());
}

TEST_F(Systime, RefusedSlewIsReportedAndKeepsTheNewRemainder)
{
    simclock::set_faults(simclock::kFaultEperm);
    EXPECT_EQ(adj_systime(0.0000017), 0);
    EXPECT_NEAR(sys_residual, -3e-7, 1e-12);
    const std::vector<std::string> lines = logged();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "adj_systime: Operation not permitted");
}

TEST_F(Systime, SlewThatIsNoNumberIsRefusedWithoutTouchingTheResidual)
{
    for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL, 1e300}) {
        sys_residual = 3e-7;
        simclock::clear_calls();
        EXPECT_EQ(adj_systime(bad), 0) << bad;
        EXPECT_TRUE(simclock::calls().empty());
        EXPECT_EQ(sys_residual, 3e-7);
    }
    const std::vector<std::string> lines = logged();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "adj_systime: Invalid argument");
}

// ---- stepping ----

TEST_F(Systime, StepSetsNowPlusStepPlusResidual)
{
    step_callback = count_step;
    jump(0.1234567);
    sys_residual = 0.25;
    const int64_t before = simclock::sim_ns();
    ASSERT_EQ(step_systime(1.5), 1);
    const auto sets = calls_of(simclock_model::kCallClockSettime);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].clockid, CLOCK_REALTIME);
    EXPECT_EQ(sets[0].subsec % 1000, 0) << "the time is set in whole microseconds";
    const int64_t set_ns = sets[0].sec * kNs + sets[0].subsec;
    EXPECT_LE(std::llabs(set_ns - (before + 1750000000LL)), 1000);
    EXPECT_EQ(sys_residual, 0.0);
    EXPECT_EQ(step_calls, 1);
    EXPECT_NEAR(simclock::true_offset(), 0.1234567 + 1.75, 2e-6);
    EXPECT_TRUE(logged().empty());
}

TEST_F(Systime, ReadingAfterAStepBackIsNotPulledForward)
{
    // 20 ms back is too little to count as a jump; only the step's own
    // mark keeps the next reading from being moved up to the old time.
    set_sys_fuzz(1e-6);
    simclock::advance(1.0);
    reading();
    ASSERT_EQ(step_systime(-0.020), 1);
    const int64_t after = simclock::sim_ns();
    const double off = diff(reading(), stamp_of(after));
    EXPECT_GE(off, -1e-9);
    EXPECT_LT(off, 1e-6);

    // A forward step leaves the rule alone.
    ASSERT_EQ(step_systime(0.5), 1);
    reading();
    jump(-0.010);
    const int64_t back = simclock::sim_ns();
    EXPECT_NEAR(diff(reading(), stamp_of(back)), 0.010, 2e-6);
}

TEST_F(Systime, RefusedStepChangesNothing)
{
    // The first time-setting method that works is kept for the run, so the
    // case needs a copy in which none has worked yet.
    if (!fresh_process::in_fresh_copy())
        return;
    step_callback = count_step;
    sys_residual = 0.25;
    simclock::set_faults(simclock::kFaultEperm);
    EXPECT_EQ(step_systime(3.0), 0);
    EXPECT_EQ(sys_residual, 0.25);
    EXPECT_EQ(step_calls, 0);
    EXPECT_NEAR(simclock::true_offset(), 0.0, 1e-9);
    std::vector<std::string> lines = logged();
    ASSERT_EQ(lines.size(), 1u);
    // Every method failed; the refusal of the last call that exists is
    // reported, not the absent stime's ENOSYS.
    EXPECT_EQ(lines[0], "step-systime: Operation not permitted");

    // Once clock_settime has worked it is the only method tried, and its
    // own error is the one reported.
    simclock::set_faults(simclock::kFaultNone);
    ASSERT_EQ(step_systime(1.0), 1);
    simclock::set_faults(simclock::kFaultEperm);
    EXPECT_EQ(step_systime(1.0), 0);
    lines = logged();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "step-systime: Operation not permitted");
}

TEST_F(Systime, StepThatIsNoNumberIsRefused)
{
    step_callback = count_step;
    sys_residual = 0.25;
    for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
        EXPECT_EQ(step_systime(bad), 0) << bad;
    }
    EXPECT_TRUE(simclock::calls().empty());
    EXPECT_EQ(sys_residual, 0.25);
    EXPECT_EQ(step_calls, 0);
    const std::vector<std::string> lines = logged();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "step-systime: Invalid argument");
}

// Puts the simulated clock at POSIX second sec (and a quarter).
void clock_at(int64_t sec)
{
    simclock::set_offset(static_cast<double>(sec * kNs + kNs / 4 - simclock::true_ns()) / 1e9);
}

int64_t stepped_to(double step)
{
    simclock::clear_calls();
    EXPECT_EQ(step_systime(step), 1);
    const auto calls = simclock::calls();
    EXPECT_EQ(calls.size(), 1u);
    return calls.empty() ? 0 : calls.back().sec;
}

TEST_F(Systime, StepLandsInTheWindowFromTenYearsBeforeTheBuild)
{
    struct calendar jd;
    ASSERT_TRUE(ntpcal_get_build_date(&jd));
    jd.year -= 10;
    const int64_t start = ntpcal_date_to_time(&jd);

    // 2040 lies beyond the NTP era boundary of 2036; a step there must not
    // land in 1904.
    const int64_t y2040 = 2208988800LL;
    clock_at(y2040);
    EXPECT_EQ(stepped_to(10.0), y2040 + 10);

    clock_at(start + 5);
    EXPECT_EQ(stepped_to(1.0), start + 6);
    clock_at(start - 5);
    EXPECT_EQ(stepped_to(1.0), start - 4 + kTwo32) << "before the window: one era on";
    clock_at(start + kTwo32 - 5);
    EXPECT_EQ(stepped_to(1.0), start + kTwo32 - 4);
    EXPECT_EQ(stepped_to(10.0), start + 6) << "past the window: one era back";
    EXPECT_TRUE(logged().empty());
}

TEST_F(Systime, StepWithoutBuildDateUsesTheWindowFrom1970)
{
    if (!fresh_process::in_fresh_copy())
        return;
    // Read once per run, so only a fresh copy can still be told.
    setenv("TEMPUSD_IGNORE_BUILD_DATE", "yes", 1);
    const int64_t y1990 = 631152000LL;
    clock_at(y1990);
    EXPECT_EQ(stepped_to(1.0), y1990 + 1);
    clock_at(kTwo32 - 3);
    EXPECT_EQ(stepped_to(5.0), 2) << "the window ends at 2^32 s";
    const std::vector<std::string> lines = logged();
    ASSERT_EQ(lines.size(), 2u) << "said on every step";
    EXPECT_EQ(lines[0], "step-systime: assume 1970-01-01 as build date");
    EXPECT_EQ(lines[1], lines[0]);
}

}  // namespace
