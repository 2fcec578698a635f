// Which time-setting method ntp_set_tod uses, and that it keeps to the
// first one that worked. The clock seam here is scripted (each kind of call
// fails or succeeds on demand), which the simulated clock cannot do.
// The chosen method lasts for the whole run, so every case starts in a
// fresh copy of this binary.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "fresh_process.h"
#include "ntp_syslog.h"
#include "ntp_systime.h"
#include "systime_methods/scripted_sysclock.h"

namespace {

using scripted::call;

// The logging and debug settings every case starts from.
void quiet()
{
    syslogit = 0;
    debug = 0;
}

std::vector<call> kinds()
{
    std::vector<call> out;
    for (const auto &r : scripted::calls)
        out.push_back(r.what);
    return out;
}

std::vector<std::string> hook_calls;
void record_hook(const char *name) { hook_calls.emplace_back(name); }

int set_tod(long sec, long usec)
{
    scripted::calls.clear();
    struct timeval tv = {sec, usec};
    return ntp_set_tod(&tv, nullptr);
}

TEST(NtpSetTod, ClockSettimeFirstAndOnlyFromThenOn)
{
    if (!fresh_process::in_fresh_copy())
        return;
    quiet();
    set_tod_using = record_hook;
    ASSERT_EQ(set_tod(1800000000, 123456), 0);
    ASSERT_EQ(kinds(), std::vector<call>{call::clock_settime});
    EXPECT_EQ(scripted::calls[0].sec, 1800000000);
    EXPECT_EQ(scripted::calls[0].subsec, 123456000) << "microseconds go in as nanoseconds";
    EXPECT_EQ(hook_calls, std::vector<std::string>{"clock_settime"});
    EXPECT_EQ(set_tod_using, nullptr) << "the method is reported once per run";

    ASSERT_EQ(set_tod(1800000001, 0), 0);
    EXPECT_EQ(hook_calls.size(), 1u) << "a later success is not reported again";

    // Once clock_settime has worked, its failure is final.
    scripted::settime_errno = EPERM;
    EXPECT_EQ(set_tod(1800000002, 0), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(kinds(), std::vector<call>{call::clock_settime});
}

TEST(NtpSetTod, SettimeofdayAfterCancellingTheSlewWhenClockSettimeFails)
{
    if (!fresh_process::in_fresh_copy())
        return;
    quiet();
    set_tod_using = record_hook;
    scripted::settime_errno = EPERM;
    ASSERT_EQ(set_tod(1800000000, 654321), 0);
    ASSERT_EQ(kinds(), (std::vector<call>{call::clock_settime, call::adjtime, call::settimeofday}));
    EXPECT_EQ(scripted::calls[1].sec, 0);
    EXPECT_EQ(scripted::calls[1].subsec, 0);
    EXPECT_FALSE(scripted::calls[1].old_wanted);
    EXPECT_EQ(scripted::calls[2].sec, 1800000000);
    EXPECT_EQ(scripted::calls[2].subsec, 654321);
    EXPECT_EQ(hook_calls, std::vector<std::string>{"settimeofday"});

    // settimeofday is now the method: clock_settime is not tried again,
    // even though it would work now.
    scripted::settime_errno = 0;
    ASSERT_EQ(set_tod(1800000001, 0), 0);
    EXPECT_EQ(kinds(), (std::vector<call>{call::adjtime, call::settimeofday}));

    scripted::settimeofday_errno = EINVAL;
    EXPECT_EQ(set_tod(1800000002, 0), -1);
    EXPECT_EQ(errno, EINVAL) << "the failing call's errno is kept";
    EXPECT_EQ(kinds(), (std::vector<call>{call::adjtime, call::settimeofday}));
}

TEST(NtpSetTod, NothingWorksThenStimeFailsAsAMissingCall)
{
    if (!fresh_process::in_fresh_copy())
        return;
    quiet();
    set_tod_using = record_hook;
    scripted::settime_errno = EPERM;
    scripted::settimeofday_errno = EPERM;
    EXPECT_EQ(set_tod(1800000000, 0), -1);
    EXPECT_EQ(errno, EPERM) << "errno comes from the last call that exists, not the absent stime";
    EXPECT_EQ(kinds(), (std::vector<call>{call::clock_settime, call::adjtime, call::settimeofday}));
    EXPECT_TRUE(hook_calls.empty());
    EXPECT_NE(set_tod_using, nullptr);

    // Still undetermined: the next attempt starts from the first method.
    scripted::settime_errno = 0;
    ASSERT_EQ(set_tod(1800000001, 0), 0);
    EXPECT_EQ(kinds(), std::vector<call>{call::clock_settime});
    EXPECT_EQ(hook_calls, std::vector<std::string>{"clock_settime"});
}

TEST(NtpSetTod, DebugOutputNamesEachAttempt)
{
    if (!fresh_process::in_fresh_copy())
        return;
    quiet();
    debug = 1;
    scripted::settime_errno = EPERM;
    scripted::settimeofday_errno = EPERM;
    ::testing::internal::CaptureStdout();
    set_tod(1800000000, 0);
    scripted::settime_errno = 0;
    set_tod(1800000000, 0);
    fflush(stdout);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "In ntp_set_tod\n"
              "ntp_set_tod: clock_settime: -1 Operation not permitted\n"
              "ntp_set_tod: settimeofday: -1 Operation not permitted\n"
              "ntp_set_tod: stime: -1 Function not implemented\n"
              "ntp_set_tod: Final result: undetermined: -1 Operation not permitted\n"
              "In ntp_set_tod\n"
              "ntp_set_tod: clock_settime: 0 Success\n"
              "ntp_set_tod: Final result: clock_settime: 0 Success\n");
}

TEST(NtpSetTod, QuietWithoutDebug)
{
    if (!fresh_process::in_fresh_copy())
        return;
    quiet();
    ::testing::internal::CaptureStdout();
    set_tod(1800000000, 0);
    fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace
