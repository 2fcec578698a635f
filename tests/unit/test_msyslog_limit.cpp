// The rate-limited logging helper: bursts per window, the count report on
// the next line and from the once-a-second tick.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "log_capture.h"
#include "ntp_syslog_limit.h"

namespace {

// getline drops each newline and adds no empty entry after the last one, so the size of the result
// is the number of lines logged.
std::vector<std::string> lines_of(const log_capture &cap)
{
    std::vector<std::string> out;
    std::istringstream in(cap.text());
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// The clock hook takes a plain function, which cannot carry state, so the time sits in this
// variable and tests move it by hand.
double fake_now = 1000.0;
double read_fake() { return fake_now; }

class LimitedLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        msyslog_limit_set_clock(read_fake);
        fake_now = 1000.0;
    }
    void TearDown() override { msyslog_limit_set_clock(nullptr); }
};

TEST_F(LimitedLog, FirstBurstLoggedRestCountedAndReported)
{
    // The burst and the count are kept in the site, so each test has its own and they cannot mix.
    static msyslog_limit site = MSYSLOG_LIMIT("MAC decrypt");
    log_capture cap;
    // Time stands still during the loop, so the calls share one window: 5 are logged and 995
    // counted.
    for (int i = 0; i < 1000; ++i)
        msyslog_limited(&site, LOG_ERR, "MAC decrypt: MAC length error %d", i);
    std::vector<std::string> lines = lines_of(cap);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_NE(lines[0].find("MAC length error 0"), std::string::npos);
    EXPECT_NE(lines[4].find("MAC length error 4"), std::string::npos);

    // Still inside the window: the tick reports nothing yet.
    fake_now += 59.0;
    msyslog_limit_tick();
    EXPECT_EQ(lines_of(cap).size(), 5u);

    // The window has ended: the next line reports the count first.
    fake_now += 1.0;
    // The clock is now at 1060, exactly 60 s after the first line, and that already counts as the
    // end of the window. The call adds two lines, the report and its own, giving 7.
    msyslog_limited(&site, LOG_ERR, "MAC decrypt: MAC length error %d", 1000);
    lines = lines_of(cap);
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_NE(lines[5].find("995 messages like \"MAC decrypt\" suppressed in 60 s"),
              std::string::npos)
        << lines[5];
    EXPECT_NE(lines[6].find("MAC length error 1000"), std::string::npos);
}

TEST_F(LimitedLog, TickReportsAFloodThatHasStopped)
{
    static msyslog_limit site = MSYSLOG_LIMIT("bad pkt length");
    log_capture cap;
    for (int i = 0; i < 8; ++i)
        msyslog_limited(&site, LOG_NOTICE, "bad pkt length %d", i);
    // Of 8 calls 5 were logged and 3 counted. Although 61 s have passed, the report names the 60 s
    // window, not the time elapsed.
    fake_now += 61.0;
    msyslog_limit_tick();
    std::vector<std::string> lines = lines_of(cap);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_NE(lines[5].find("3 messages like \"bad pkt length\" suppressed in 60 s"),
              std::string::npos)
        << lines[5];
    // Reported once only; a later line opens a fresh burst.
    msyslog_limit_tick();
    msyslog_limited(&site, LOG_NOTICE, "bad pkt length %d", 99);
    EXPECT_EQ(lines_of(cap).size(), 7u);
}

TEST_F(LimitedLog, PercentInArgumentsIsNotReadAsAFormat)
{
    static msyslog_limit site = MSYSLOG_LIMIT("text");
    log_capture cap;
    // The finished line is handed on to the logger. If it went there as a format, the conversions
    // in the argument would be acted on at that second step.
    msyslog_limited(&site, LOG_NOTICE, "name %s", "%s%n%s");
    std::vector<std::string> lines = lines_of(cap);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("name %s%n%s"), std::string::npos);
}

}  // namespace
