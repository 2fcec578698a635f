// The NeoClock4X: its calendar arithmetic against std::chrono's civil
// calendar, the field readers, the time-code checks over a table of
// crafted codes, the firmware dialogue over a socket pair standing in for
// the line, the firmware tag check, and the start on a bare pty (no modem
// lines, so no power for the receiver).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "log_capture.h"
#include "ntp_refclock.h"
#include "ntp_stdlib.h"
#include "private_dev.h"
#include "refclock_fakes.h"
#include "refclock_neoclock4x.h"

using rcfake::Assoc;

namespace {

// Steps through each day from 1970 to the end of 2199, so the leap days, and 2100 which has none,
// are checked three ways: date to seconds, seconds back to date, and day number to date.
TEST(NeoCalendar, MktimeLocaltimeAndJulianDayAgainstCivilCalendar)
{
    using namespace std::chrono;
    for (sys_days d = sys_days{year{1970} / 1 / 1}; d < sys_days{year{2200} / 1 / 1};
         d += days{1}) {
        const year_month_day ymd{d};
        const int y = static_cast<int>(ymd.year());
        const int m = static_cast<int>(unsigned(ymd.month()));
        const int dd = static_cast<int>(unsigned(ymd.day()));
        // The civil day counts to midnight, and 13:59:07 adds 50347 seconds. A minute of 59 would
        // expose a wrong carry into the hour.
        const long want =
            static_cast<long>(sys_seconds{d}.time_since_epoch().count()) + 13 * 3600 + 59 * 60 + 7;
        ASSERT_EQ(neol_mktime(y, m, dd, 13, 59, 7), want) << y << "-" << m << "-" << dd;
        int Y, M, D, h, mi, s;
        neol_localtime(want, &Y, &M, &D, &h, &mi, &s);
        ASSERT_EQ(Y, y);
        ASSERT_EQ(M, m);
        ASSERT_EQ(D, dd);
        ASSERT_EQ(h, 13);
        ASSERT_EQ(mi, 59);
        ASSERT_EQ(s, 7);
        // 2440588 is the Julian day number of 1 January 1970, so adding the days since then gives
        // the number for d.
        neol_jdn_to_ymd(d.time_since_epoch().count() + 2440588L, &Y, &M, &D);
        ASSERT_EQ(Y * 10000 + M * 100 + D, y * 10000 + m * 100 + dd);
    }
}

// Both readers take at most the given number of characters and stop at the first one that is not a
// digit of their base. "0815" with length 2 is therefore 8, and "1aZ" is 0x1A, which is 26.
TEST(NeoFields, DecimalAndHexReaders)
{
    int v = -1;
    EXPECT_EQ(neol_atoi_len("0815", &v, 2), 8);
    EXPECT_EQ(neol_atoi_len("7x", &v, 2), 7);
    EXPECT_EQ(neol_atoi_len("x7", &v, 2), 0);
    // The failed read has to store 0 as well as return it, not leave the value of the call before.
    EXPECT_EQ(v, 0);
    EXPECT_EQ(neol_hexatoi_len("fF", &v, 2), 255);
    EXPECT_EQ(neol_hexatoi_len("1aZ", &v, 3), 26);
    EXPECT_EQ(neol_hexatoi_len("g1", &v, 2), 0);
}

// A 37-character code: serial 123456, signal 099, the date and time given,
// time source, summer flag and quartz status, antennas 0x1A 0x2B, checksum.
std::string code(const char *dmyhms, char source = 'A', char dst = 'W', char quartz = 'I',
                 int sum_delta = 0)
{
    // The fixed head is 12 characters; 14 of date and time, 2 zeros, 3 status letters and 4
    // antenna digits make 35, and the checksum brings the code to 37.
    std::string c = "NEO123456099";
    c += dmyhms;  // DDMMYYhhmmsscc, 14 characters
    c += "00";
    c += source;
    c += dst;
    c += quartz;
    c += "1A2B";
    // The checksum is the plain sum of the 35 characters before it, modulo 256. A sum_delta of 1
    // gives well-formed digits with the wrong value, so that the checksum test alone can refuse
    // the code.
    int sum = 0;
    for (char ch : c)
        sum += static_cast<unsigned char>(ch);
    char cs[3];
    snprintf(cs, sizeof(cs), "%02X", (sum + sum_delta) & 0xff);
    return c + cs;
}

TEST(NeoDecode, CodesAgainstFlags)
{
    // The flags column relaxes the status checks. CLK_FLAG1 accepts time source C but not quartz
    // status X, while CLK_FLAG2 accepts X, even together with source C. The range rows each put
    // one field just outside its limits: day 32 or 00, month 13, hour 24, minute 60, second 61.
    struct Case {
        std::string code;
        unsigned flags;
        neol_verdict want;
    } cases[] = {
        {code("01011500300012"), 0, NEOL_GOOD},
        {code("01011500300012").substr(0, 36), 0, NEOL_BAD_LENGTH},
        {code("01011500300012") + "0", 0, NEOL_BAD_LENGTH},
        {code("01011500300012", 'A', 'W', 'I', 1), 0, NEOL_BAD_CHECKSUM},
        {code("01011500300012", 'A', 'W', 'X'), 0, NEOL_QUARTZ},
        {code("01011500300012", 'A', 'W', 'X'), CLK_FLAG1, NEOL_QUARTZ},
        {code("01011500300012", 'A', 'W', 'X'), CLK_FLAG2, NEOL_GOOD},
        {code("01011500300012", 'C'), 0, NEOL_SOURCE},
        {code("01011500300012", 'C'), CLK_FLAG1, NEOL_GOOD},
        {code("01011500300012", 'C', 'W', 'X'), CLK_FLAG2, NEOL_GOOD},
        {code("32011500300012"), 0, NEOL_RANGE},
        {code("00011500300012"), 0, NEOL_RANGE},
        {code("01131500300012"), 0, NEOL_RANGE},
        {code("01011524300012"), 0, NEOL_RANGE},
        {code("01011500600012"), 0, NEOL_RANGE},
        {code("01011500306112"), 0, NEOL_RANGE},
        {code("0101150030xx12"), 0, NEOL_GOOD},  // unread digits count as 0
    };
    for (const auto &c : cases) {
        neol_code out{};
        EXPECT_EQ(neol_decode(c.code.data(), static_cast<int>(c.code.size()), c.flags, &out),
                  c.want)
            << c.code << " flags " << c.flags;
    }
}

// The code carries local time. 00:30 on 1 January 2015 is one hour ahead of UTC with W, giving
// 23:30 on 31 December 2014, and two hours ahead with S, giving 22:30. The winter case thus
// borrows through hour, day, month and year.
TEST(NeoDecode, WinterAndSummerTimeToUtc)
{
    neol_code w{};
    const std::string winter = code("01011500300012");
    ASSERT_EQ(neol_decode(winter.data(), 37, 0, &w), NEOL_GOOD);
    EXPECT_EQ(w.utc_year, 2014);
    EXPECT_EQ(w.utc_month, 12);
    EXPECT_EQ(w.utc_day, 31);
    EXPECT_EQ(w.utc_hour, 23);
    EXPECT_EQ(w.utc_minute, 30);
    EXPECT_EQ(w.hsec, 12);
    EXPECT_STREQ(w.serial, "123456");
    EXPECT_STREQ(w.radiosignal, "099");
    EXPECT_EQ(w.antenna1, 0x1A);
    EXPECT_EQ(w.antenna2, 0x2B);
    neol_code s{};
    const std::string summer = code("01011500300012", 'A', 'S');
    ASSERT_EQ(neol_decode(summer.data(), 37, 0, &s), NEOL_GOOD);
    EXPECT_EQ(s.utc_day, 31);
    EXPECT_EQ(s.utc_hour, 22);
}

TEST(NeoFirmware, TagCheck)
{
    // The tag is the character between "NDF:" and ":*". It is reported even when it is not
    // supported, as with B; a text whose tag can't be found yields '?'.
    struct Case {
        const char *text;
        int ok;
        char tag;
    } cases[] = {
        {"(c)NeoClock4X / V1.2 NDF:A:* / R2", 1, 'A'},
        {"(c)NeoClock4X / V1.2 NDF:B:*", 0, 'B'},
        {"(c)Ne NDF:A:*", 0, '?'},  // fewer than seven characters before
        {"(c)NeoClock4X NDF:A:", 0, '?'},
        {"(c)NeoClock4X NDF:A;*", 0, '?'},
        {"unknown due to timeout", 0, '?'},
    };
    for (const auto &c : cases) {
        log_capture log;
        // Starts at 0 so that an expected '?' proves the check wrote the tag.
        char tag = 0;
        EXPECT_EQ(neol_check_firmware(3, c.text, &tag), c.ok) << c.text;
        EXPECT_EQ(tag, c.tag) << c.text;
        if (!c.ok) {
            EXPECT_EQ(log.count(std::string("NeoClock4X(3): firmware version \"") + c.tag +
                                "\" not supported with this driver version!"),
                      1);
        }
    }
}

// The line: the driver's end of a socket pair, non-blocking like a clock
// descriptor; the receiver's end is pre-loaded with its answer.
struct Line {
    // Descriptors of -1 tell the caller that the pair could not be set up; check fd[0] before
    // using the line.
    int fd[2] = {-1, -1};
    explicit Line(const std::string &answer)
    {
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fd) == 0) {
            // With nothing waiting, a read on the driver's end then returns at once instead of
            // blocking, which the silent-line test relies on.
            fcntl(fd[0], F_SETFL, O_NONBLOCK);
            if (!answer.empty() && write(fd[1], answer.data(), answer.size()) < 0)
                fd[0] = -1;
        }
    }
    ~Line()
    {
        close(fd[0]);
        close(fd[1]);
    }
    // Call this after the driver has written: the receiver's end is still blocking, so with
    // nothing sent the read would wait.
    std::string asked() const
    {
        char b[16] = {};
        const ssize_t n = read(fd[1], b, sizeof(b));
        return n > 0 ? std::string(b, static_cast<size_t>(n)) : "";
    }
};

TEST(NeoFirmware, QueryReadsTheTextUpToTheSerialLine)
{
    // The bytes before 0xA9 are skipped, that byte becomes "(c)", each line end becomes " / ", and
    // the S/N line ends the text without being part of it.
    Line line("noise\xA9 1999 NeoClock4X\r\nV1.3 NDF:A:*/R2\r\nS/N 123456\r\n");
    ASSERT_GE(line.fd[0], 0);
    char fw[80];
    log_capture log;
    // Opens each log class, so that the release message reaches the capture.
    ntp_syslogmask = ~0u;
    EXPECT_EQ(neol_query_firmware(line.fd[0], 1, fw, sizeof(fw)), 1);
    EXPECT_EQ(line.asked(), "V");
    EXPECT_STREQ(fw, "(c) 1999 NeoClock4X / V1.3 NDF:A:*/R2");
    EXPECT_EQ(log.count("uses the new R2 firmware release"), 1);
    // Ten bytes hold nine characters and the terminator. The query still returns 1 because the
    // serial line was reached, although the text did not fit.
    char small[10];
    Line again("\xA9 1999 NeoClock4X\r\nS/N 1\r\n");
    EXPECT_EQ(neol_query_firmware(again.fd[0], 1, small, sizeof(small)), 1);
    EXPECT_STREQ(small, "buffer to");  // "buffer too small", cut to the room
}

TEST(NeoFirmware, SilenceTimesOutAndLongTextsStayBounded)
{
    {
        Line line("");
        char fw[80];
        log_capture log;
        EXPECT_EQ(neol_query_firmware(line.fd[0], 2, fw, sizeof(fw)), 0);
        EXPECT_STREQ(fw, "unknown due to timeout");
        EXPECT_EQ(log.count("NeoClock4X(2): can't read firmware version (timeout)"), 1);
    }
    {
        // Line after line, each join counted: the text stops at the work
        // buffer's bound without a serial-number line.
        std::string many = "\xA9";
        for (int i = 0; i < 40; i++)
            many += "line\r\n";
        Line line(many);
        char fw[80];
        // The result is 0 here, unlike the short-buffer case above, because no serial line ended
        // the dialogue.
        EXPECT_EQ(neol_query_firmware(line.fd[0], 2, fw, sizeof(fw)), 0);
        EXPECT_STREQ(fw, "buffer too small");
    }
    {
        // None of these bytes is the 0xA9 that starts the text, so the query has to give up after
        // a bounded amount of input.
        Line line(std::string(501, 'x'));
        char fw[80];
        log_capture log;
        EXPECT_EQ(neol_query_firmware(line.fd[0], 2, fw, sizeof(fw)), 0);
        EXPECT_STREQ(fw, "unknown due to garbage input");
    }
}

TEST(NeoStart, BarePtyHasNoPowerForTheReceiver)
{
    // The pty has to appear under the driver's device name, which needs a private mount namespace;
    // without one the test is skipped.
    if (!privdev::enter())
        GTEST_SKIP() << "no mount namespace of our own (needs CAP_SYS_ADMIN)";
    init_lib();
    rcfake::reset();
    const int master = privdev::pty("neoclock4x-0");
    ASSERT_GE(master, 0);
    log_capture log;
    // Type 44, unit 0: the unit number has to match the "-0" of the pty's name and reappears in
    // the log message.
    Assoc a(44, 0);
    EXPECT_EQ(refclock_newpeer(a.get()), 0);
    EXPECT_EQ(log.count("NeoClock4X(0): can't query RTS/DTR state: "), 1) << log.text();
    close(master);
}

}  // namespace
