// A leap second inserted at a month end, in simulated time: the leap-second
// file loaded as the configuration does, the one-second timer run every
// simulated second and the clock discipline fed with offsets against a
// reference that keeps UTC (and so has the leap second too). Once with the
// daemon's own loop, which steps the clock back itself, and once with the
// kernel's loop, which inserts the second on its own.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "ntp.h"
#include "ntp_calendar.h"
#include "ntp_leapsec.h"
#include "ntp_loopfilter.h"
#include "ntp_loopfilter_codes.h"
#include "ntp_monitor.h"
#include "ntp_proto.h"
#include "ntp_syslog.h"
#include "ntp_systime.h"
#include "ntp_timer.h"
#include "ntp_util.h"
#include "simclock/simclock.h"

namespace {

constexpr int64_t kNtpUnix = 2208988800LL;
constexpr int64_t kNs = 1000000000LL;

std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The first 1 January more than a year after the build, so that a file
// loaded with the build date as its limit keeps the leap.
u_int32 coming_leap()
{
    calendar bd{};
    ntpcal_get_build_date(&bd);
    calendar c{};
    c.year = static_cast<u_int16>(bd.year + 2);
    c.month = 1;
    c.monthday = 1;
    return ntpcal_date_to_ntp(&c);
}

struct Outcome {
    int64_t first_warning_true = -1;  // true second at which sys_leap became LEAP_ADDSECOND
    int64_t warning_cleared_true = -1;
    int settime_calls = 0;
    double offset_after = 0;
    u_long tai_after = 0;
    std::string log;
};

class LeapInsertion : public ::testing::Test {
protected:
    std::string dir;
    std::string logname;
    u_int32 leap = 0;  // NTP seconds of the leap instant

    void SetUp() override
    {
        char tmpl[] = "/tmp/tempus-leap-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = std::string(tmpl) + "/";
        logname = dir + "log";
        leap = coming_leap();
    }

    void TearDown() override
    {
        std::fclose(syslog_file);
        syslog_file = nullptr;
        const std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }

    Outcome run(bool kernel)
    {
        const int64_t leap_unix = static_cast<int64_t>(leap) - kNtpUnix;
        simclock::Config cfg;
        cfg.true_start_ns = (leap_unix - 2 * 86400 - 600) * kNs;
        simclock::reset(cfg);
        init_systime();
        syslogit = 0;
        msyslog_term = 0;
        syslog_file = std::fopen(logname.c_str(), "w");
        leapsec_reset();

        const std::string leapfile = dir + "leap-seconds.list";
        std::ofstream(leapfile) << "#@ " << (leap + 400U * 86400U) << "\n"
                                << "3692217600\t37\n"
                                << leap << "\t38\n";
        stats_config(STATS_LEAP_FILE, leapfile.c_str());

        sys_precision = -20;
        ntp_minpoll = NTP_MINPOLL;
        current_time = 0;
        interface_interval = 0;
        init_loopfilter();
        if (!kernel)
            select_loop(0);
        loop_config(DISC_DRIFT_INIT, 0);
        sys_leap = LEAP_NOWARNING;  // synchronised to the reference
        sys_peer = nullptr;
        leapsec = 0;
        leapdif = 0;
        simclock::clear_calls();

        struct peer peer {};
        peer.minpoll = NTP_MINDPOLL;
        peer.maxpoll = 10;
        u_long next_poll = 1;
        Outcome out;
        const int64_t end = leap_unix + 3600;
        for (;;) {
            simclock::advance(1.0);
            const int64_t t = simclock::true_ns() / kNs;
            if (t > end)
                break;
            timer();
            if (sys_leap == LEAP_ADDSECOND && out.first_warning_true < 0)
                out.first_warning_true = t;
            if (sys_leap != LEAP_ADDSECOND && out.first_warning_true >= 0 &&
                out.warning_cleared_true < 0)
                out.warning_cleared_true = t;
            // UTC, which the reference keeps, repeats one second at the leap.
            const double utc_minus_true = t >= leap_unix + 1 ? -1.0 : 0.0;
            const bool near_leap = t >= leap_unix - 2 && t <= leap_unix + 2;
            if (current_time >= next_poll && !near_leap) {
                local_clock(&peer, -(simclock::true_offset() - utc_minus_true));
                next_poll = current_time + (1UL << sys_poll);
            }
        }
        for (const auto &c : simclock::calls())
            if (c.kind == simclock_model::kCallClockSettime ||
                c.kind == simclock_model::kCallSettimeofday)
                ++out.settime_calls;
        out.offset_after = simclock::true_offset();
        out.tai_after = sys_tai;
        std::fflush(syslog_file);
        out.log = slurp(logname);
        return out;
    }
};

TEST_F(LeapInsertion, DaemonLoopStepsTheClockBackOneSecond)
{
    const Outcome o = run(false);
    const int64_t leap_unix = static_cast<int64_t>(leap) - kNtpUnix;
    // The leap is announced for the last day before its execution instant
    // (one second after the leap instant in this mode).
    EXPECT_EQ(o.first_warning_true, leap_unix + 1 - 86400);
    EXPECT_EQ(o.warning_cleared_true, leap_unix + 1);
    EXPECT_EQ(o.settime_calls, 1);
    EXPECT_NEAR(o.offset_after, -1.0, 0.01);
    EXPECT_EQ(o.tai_after, 38UL);
    EXPECT_EQ(leapsec, 0UL);
    EXPECT_EQ(sys_leap, LEAP_NOWARNING);
    EXPECT_NE(o.log.find("Inserting positive leap second."), std::string::npos) << o.log;
}

TEST_F(LeapInsertion, KernelLoopInsertsTheSecondItself)
{
    const Outcome o = run(true);
    ASSERT_EQ(pll_control, 1);
    ASSERT_EQ(kern_enable, 1);
    const int64_t leap_unix = static_cast<int64_t>(leap) - kNtpUnix;
    // The kernel executes the leap at the instant: the warning starts and
    // ends one second earlier than with the daemon's loop.
    EXPECT_EQ(o.first_warning_true, leap_unix - 86400);
    EXPECT_NEAR(static_cast<double>(o.warning_cleared_true), static_cast<double>(leap_unix + 1),
                1.0);
    EXPECT_EQ(o.settime_calls, 0) << "the daemon must not step the clock itself";
    EXPECT_NEAR(o.offset_after, -1.0, 0.01);
    EXPECT_EQ(o.tai_after, 38UL);
    EXPECT_EQ(sys_leap, LEAP_NOWARNING);
    EXPECT_EQ(o.log.find("Inserting positive leap second."), std::string::npos) << o.log;
}

}  // namespace
