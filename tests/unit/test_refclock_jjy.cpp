// The JJY receivers: the reply decoders of all five models over tables of
// crafted replies, Japan Standard Time to UTC against std::chrono's civil
// calendar, the log renderings, and each model's dialogue driven through a
// pty of the test's own /dev (the commands the driver writes are read back
// from the master side; replies are handed over as device readings).
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "ntp_proto.h"
#include "ntp_refclock.h"
#include "ntp_stdlib.h"
#include "ntp_status.h"
#include "ntp_systime.h"
#include "ntp_timer.h"
#include "private_dev.h"
#include "recvbuff.h"
#include "refclock_fakes.h"
#include "refclock_jjy.h"

using rcfake::Assoc;

namespace {

// The clock type, which is the third octet in the driver's 127.127.40.u addresses.
constexpr unsigned kJJY = 40;
// Seconds from 1900, where NTP time starts, to 1970, where Unix time starts.
constexpr u_int32 kUnixEpoch = 2208988800u;

// ---- Japan Standard Time to UTC ----

TEST(JjyCalendar, JstToUtcAgainstCivilCalendar)
{
    using namespace std::chrono;
    // Every day from 1999 to 2101 at the hours around the date change.
    for (sys_days d = sys_days{year{1999} / 1 / 1}; d < sys_days{year{2101} / 1 / 1};
         d += days{1}) {
        const year_month_day jst{d};
        // Hours 8 and 9 lie on either side of the UTC date change: 8 h JST is 23 h UTC of the day
        // before, and 9 h JST is 0 h of the same day. Hours 0 and 23 are the ends of the Japanese
        // day.
        for (int h : {0, 8, 9, 23}) {
            const sys_seconds utc = sys_seconds{d} + hours{h} - hours{9};
            const year_month_day u{floor<days>(utc)};
            // Days since 1 January plus one, as the driver counts days of the year from 1.
            const int want_yday = (sys_days{u} - sys_days{u.year() / 1 / 1}).count() + 1;
            const int want_hour = static_cast<int>((utc - floor<days>(utc)).count() / 3600);
            int y = 0, yd = 0, hh = 0;
            jjy_jst_to_utc(static_cast<int>(jst.year()), static_cast<int>(unsigned(jst.month())),
                           static_cast<int>(unsigned(jst.day())), h, &y, &yd, &hh);
            // ASSERT stops at the first mismatch. With 37255 days and four hours each, one wrong
            // rule could otherwise print many thousands of failures. The range takes in 2000, a
            // leap year, and 2100, which is not.
            ASSERT_EQ(y, static_cast<int>(u.year())) << static_cast<int>(jst.year()) << " h" << h;
            ASSERT_EQ(yd, want_yday);
            ASSERT_EQ(hh, want_hour);
        }
    }
}

// Fixed values for the one case where the day and the year change together. The first hour of the
// UTC year is 9 h in Japan, so 8 h still belongs to day 365 of 2014.
TEST(JjyCalendar, NewYearBorrowsDayAndYear)
{
    int y = 0, yd = 0, h = 0;
    jjy_jst_to_utc(2015, 1, 1, 8, &y, &yd, &h);  // 08:30 JST on 1 January 2015
    EXPECT_EQ(y, 2014);
    EXPECT_EQ(yd, 365);
    EXPECT_EQ(h, 23);
    jjy_jst_to_utc(2015, 1, 1, 9, &y, &yd, &h);
    EXPECT_EQ(y, 2015);
    EXPECT_EQ(yd, 1);
    EXPECT_EQ(h, 0);
    jjy_jst_to_utc(2017, 1, 1, 0, &y, &yd, &h);  // after a leap year: day 366
    EXPECT_EQ(y, 2016);
    EXPECT_EQ(yd, 366);
    EXPECT_EQ(h, 15);
}

// Each row borrows one field further than an ordinary step, up to the year. The two rows for 1
// March differ in the leap year: 2015 goes back to the 28th and 2016 to the 29th.
TEST(JjyCalendar, SecondBackBorrowsThroughEveryField)
{
    struct Case {
        jjy_time in, out;
    } cases[] = {
        {{2015, 6, 10, 12, 0, 5, 0}, {2015, 6, 10, 12, 0, 4, 0}},
        {{2015, 6, 10, 12, 0, 0, 0}, {2015, 6, 10, 11, 59, 59, 0}},
        {{2015, 3, 1, 0, 0, 0, 0}, {2015, 2, 28, 23, 59, 59, 0}},
        {{2016, 3, 1, 0, 0, 0, 0}, {2016, 2, 29, 23, 59, 59, 0}},
        {{2015, 1, 1, 0, 0, 0, 0}, {2014, 12, 31, 23, 59, 59, 0}},
    };
    // A copy, because jjy_second_back changes the time in place. memcmp then compares all the
    // fields at once, including those that should not have moved.
    for (auto c : cases) {
        jjy_second_back(&c.in);
        EXPECT_EQ(std::memcmp(&c.in, &c.out, sizeof(jjy_time)), 0)
            << c.in.year << "-" << c.in.month << "-" << c.in.day << " " << c.in.hour << ":"
            << c.in.minute << ":" << c.in.second;
    }
}

// ---- log renderings ----

TEST(JjyText, PrintableStringNamesControlsAndHighBytes)
{
    // The input is a std::string with a given length where it holds a NUL, since a plain literal
    // would end there. The room counts the terminating NUL: "abc<CR>" has 7 characters and needs
    // 8. A control name is written whole or not at all, so with room for 7 only "abc" is left.
    struct Case {
        std::string in;
        int room;
        const char *out;
    } cases[] = {
        {"12:34:56", 64, "12:34:56"},
        {std::string("\x02J1\x03\r\n", 6), 64, "<STX>J1<ETX><CR><LF>"},
        {std::string("\x00\x1f\x7f\xff", 4), 64, "<NUL><US><x7F><xFF>"},
        {"abc\r", 7, "abc"},      // "<CR>" does not fit with the NUL
        {"abc\r", 8, "abc<CR>"},  // exactly fits
        {"abcdef", 4, "abc"},
        {"x", 1, ""},
    };
    for (const auto &c : cases) {
        char out[80];
        // Filled with a visible character, so that a missing terminator shows up as extra text in
        // the comparison.
        std::memset(out, '#', sizeof(out));
        printableString(out, c.room, c.in.data(), static_cast<int>(c.in.size()));
        EXPECT_STREQ(out, c.out);
        EXPECT_LT(std::strlen(out), static_cast<size_t>(c.room));
    }
}

TEST(JjyText, BadReplyIsCutAndClosedOnlyWhenShort)
{
    char line[64];
    jjy_bad_reply_text(line, sizeof(line), "J14122431234");
    EXPECT_STREQ(line, "BAD REPLY [J14122431234]");
    const std::string sixty(60, 'x');
    // The opening "BAD REPLY [" takes 11 characters. With 63 usable in a buffer of 64, 52 of the
    // 60 are kept and no bracket follows.
    jjy_bad_reply_text(line, sizeof(line), sixty.c_str());
    EXPECT_EQ(std::strlen(line), 63u);
    EXPECT_EQ(std::string(line), "BAD REPLY [" + std::string(52, 'x'));
    // 50 characters make 61: still room for the bracket.
    jjy_bad_reply_text(line, sizeof(line), std::string(50, 'y').c_str());
    EXPECT_EQ(std::string(line), "BAD REPLY [" + std::string(50, 'y') + "]");
    // One more character makes 62, and from there on the bracket is left off.
    jjy_bad_reply_text(line, sizeof(line), std::string(51, 'y').c_str());
    EXPECT_EQ(std::string(line), "BAD REPLY [" + std::string(51, 'y'));
}

// ---- reply decoders ----

TEST(JjyDecode, Jst2000)
{
    // The reply reads J, 14 12 24 for the date, 3 for the weekday, 12 34 56 for the time and 7 for
    // tenths of a second, which become 700 ms.
    jjy_time t{};
    ASSERT_TRUE(jjy_decode_jst2000("J14122431234567", 15, &t));
    EXPECT_EQ(t.year, 2014);
    EXPECT_EQ(t.month, 12);
    EXPECT_EQ(t.day, 24);
    EXPECT_EQ(t.hour, 12);
    EXPECT_EQ(t.minute, 34);
    EXPECT_EQ(t.second, 56);
    EXPECT_EQ(t.msecond, 700);
    // Each string breaks one rule: a length other than 15, the wrong first letter, month 13, day
    // 0, hour 24, minute 60, second 61, or a character that is not a digit.
    for (const char *bad :
         {"J1412243123456", "J141224312345678", "X14122431234567", "J14132431234567",
          "J14120031234567", "J14122432434567", "J14122431260567", "J14122431234617",
          "J1412243123456a", "J-1122431234567"}) {
        jjy_time u{};
        EXPECT_FALSE(jjy_decode_jst2000(bad, static_cast<int>(std::strlen(bad)), &u)) << bad;
    }
}

TEST(JjyDecode, Lt2000TakesHalfASecondBefore)
{
    jjy_time t{};
    // The code says 00:00:01 and the result is half a second earlier, 00:00:00.5. The last four
    // characters are not part of the date or time.
    ASSERT_TRUE(jjy_decode_lt2000("15010140000011234", 17, &t));
    EXPECT_EQ(t.year, 2015);
    EXPECT_EQ(t.hour, 0);
    EXPECT_EQ(t.second, 0);
    EXPECT_EQ(t.msecond, 500);
    // Half a second before midnight on 1 January borrows through every field, giving 23:59:59.5 on
    // 31 December 2014.
    ASSERT_TRUE(jjy_decode_lt2000("15010140000000234", 17, &t));
    EXPECT_EQ(t.year, 2014);
    EXPECT_EQ(t.month, 12);
    EXPECT_EQ(t.day, 31);
    EXPECT_EQ(t.hour, 23);
    EXPECT_EQ(t.second, 59);
    for (const char *bad : {"1501014000000123", "150101400000012345", "15130140000001234",
                            "15010142500001234", "1501014000x001234"}) {
        jjy_time u{};
        EXPECT_FALSE(jjy_decode_lt2000(bad, static_cast<int>(std::strlen(bad)), &u)) << bad;
    }
}

TEST(JjyDecode, Jjy200)
{
    jjy_time t{};
    ASSERT_TRUE(jjy_decode_jjy200("'OK 15/06/10 3 12:34:56", 23, &t));
    EXPECT_EQ(t.year, 2015);
    EXPECT_EQ(t.month, 6);
    EXPECT_EQ(t.day, 10);
    EXPECT_EQ(t.hour, 12);
    EXPECT_EQ(t.msecond, 0);
    // The length must be exactly 23, so a missing digit and a trailing space are both refused.
    // Weekday 7 is out of range too.
    for (const char *bad :
         {"'NG 15/06/10 3 12:34:56", "'OK 15/06/10 7 12:34:56", "'OK 15/13/10 3 12:34:56",
          "'OK 15/06/10 3 24:34:56", "'OK 15/06/10 3 12:34:5", "'OK 15/06/10 3 12:34:56 ",
          "XOK 15/06/10 3 12:34:56"}) {
        jjy_time u{};
        EXPECT_FALSE(jjy_decode_jjy200(bad, static_cast<int>(std::strlen(bad)), &u)) << bad;
    }
}

TEST(JjyDecode, TristateReplies)
{
    // The judgement is O for an accepted reply, X for a refused one and S for a time too close to
    // midnight. Date and time come in separate replies, so a time just after midnight may belong
    // to the day after the date received. Seconds 1 and 2 of the day give S, and second 3 gives O
    // again. The gps flag selects other forms for the same command: a bare "2015/06/10" is good
    // only with it.
    struct Case {
        int cmd;
        bool gps;
        const char *line;
        char want;
    } cases[] = {
        {JJY_CMD_DATE, false, "2015/06/10 WED", 'O'},
        {JJY_CMD_DATE, false, "2015/06/10", 'X'},  // the JJY01 date has 14 characters
        {JJY_CMD_DATE, true, "2015/06/10", 'O'},
        {JJY_CMD_DATE, true, "1999/06/10", 'X'},
        {JJY_CMD_DATE, true, "2015/13/10", 'X'},
        {JJY_CMD_DATE, true, "2015/06/32", 'X'},
        {JJY_CMD_STIM, false, "12:34:56", 'O'},
        {JJY_CMD_STIM, false, "12:34:61", 'X'},
        {JJY_CMD_STIM, false, "24:00:00", 'X'},
        {JJY_CMD_STIM, false, "00:00:01", 'S'},
        {JJY_CMD_STIM, false, "00:00:03", 'O'},
        {JJY_CMD_TIME, true, "00:00:02", 'S'},
        {JJY_CMD_TIME, true, "12:34:5", 'X'},
        {JJY_CMD_STUS, false, "adjusted", 'O'},
        {JJY_CMD_STUS, false, "unadjusted", 'O'},
        {JJY_CMD_STUS, false, "adjustedX", 'X'},
        {JJY_CMD_STUS, true, "*R", 'O'},
        {JJY_CMD_STUS, true, "+U", 'O'},
        {JJY_CMD_STUS, true, "+R", 'X'},
        {JJY_CMD_DCST, false, "valid", 'O'},
        {JJY_CMD_DCST, false, "invalid", 'O'},
        {JJY_CMD_DCST, false, "valid!", 'X'},
        {JJY_CMD_END, false, "valid", 'X'},
    };
    for (const auto &c : cases) {
        jjy_time t{};
        EXPECT_EQ(
            jjy_judge_tristate(c.cmd, c.gps, c.line, static_cast<int>(std::strlen(c.line)), &t),
            c.want)
            << c.cmd << " " << c.line;
    }
}

TEST(JjyDecode, GpsLineFilter)
{
    struct Case {
        const char *line;
        int skip;
        const char *rest;
    } cases[] = {
        {"$GPRMC,123456,A", 1, nullptr}, {"$PFEC,GPint", 1, nullptr},
        {"$Cmd>", 1, nullptr},           {"$Cmd>12:34:56", 0, "12:34:56"},
        {"$Cmd>$GPGGA,1", 1, nullptr},   {"$GP", 0, "$GP"},  // too short to be a sentence
        {"12:34:56", 0, "12:34:56"},
    };
    // The filter may move the pointer and shorten the length. For "$Cmd>12:34:56" it steps over
    // the five characters of the prompt and leaves 8. A prompt followed by another sentence is
    // skipped as a whole.
    for (const auto &c : cases) {
        const char *p = c.line;
        int n = static_cast<int>(std::strlen(p));
        EXPECT_EQ(jjy_gps_filter(&p, &n), c.skip) << c.line;
        if (!c.skip) {
            EXPECT_EQ(std::string(p, static_cast<size_t>(n)), c.rest);
        }
    }
}

// ---- dialogues through a pty ----

struct Jst {
    std::string date14, date10, time8, jst2000, lt2000, jjy200;
};

// The current time in JST in each model's notation.
Jst jst_now(l_fp *now)
{
    // The caller gets the same instant that the strings are made from and uses it as the arrival
    // time, so the replies stay consistent however long the test takes.
    get_systime(now);
    // Nine hours are added before gmtime_r, which gives Japanese time without depending on the TZ
    // of the test process.
    const time_t t = static_cast<time_t>(now->l_ui - kUnixEpoch) + 9 * 3600;
    struct tm tm {};
    gmtime_r(&t, &tm);
    char b[64];
    Jst j;
    // The three letters bring the date to the 14 characters that the JJY01 decoder asks for.
    strftime(b, sizeof(b), "%Y/%m/%d XXX", &tm);
    j.date14 = b;
    strftime(b, sizeof(b), "%Y/%m/%d", &tm);
    j.date10 = b;
    strftime(b, sizeof(b), "%H:%M:%S", &tm);
    j.time8 = b;
    // The closing 0 is the digit for tenths of a second.
    strftime(b, sizeof(b), "J%y%m%d%w%H%M%S0", &tm);
    j.jst2000 = b;
    const time_t t1 = t + 1;  // the LT2000 code names the coming second
    struct tm tm1 {};
    gmtime_r(&t1, &tm1);
    strftime(b, sizeof(b), "%y%m%d%w%H%M%S1234", &tm1);
    j.lt2000 = std::string(b).substr(0, 17);
    strftime(b, sizeof(b), "'OK %y/%m/%d %w %H:%M:%S", &tm);
    j.jjy200 = b;
    return j;
}

// A test calls start, polls with refclock_transmit, reads the command with sent and answers
// through feed, which may in turn make the driver send its next command. The outcome is then read
// from the log lines, samples and events held in rcfake.
class JjyDriver : public ::testing::Test {
protected:
    int master = -1;
    void SetUp() override
    {
        if (!privdev::enter())
            GTEST_SKIP() << "no mount namespace of our own (needs CAP_SYS_ADMIN)";
        init_lib();
        rcfake::reset();
        current_time = 1000;
        sys_precision = -20;
        sys_peer = nullptr;
    }
    void TearDown() override
    {
        // Stays -1 when the test was skipped or no pty was made, so there is nothing to close.
        if (master >= 0)
            close(master);
    }
    // Starts 127.127.40.u in the mode with a pty as /dev/jjy<u>.
    bool start(Assoc &a, unsigned mode, bool flag1 = false)
    {
        master = privdev::pty("jjy" + std::to_string(REFCLOCKUNIT(&a->srcadr)));
        if (master < 0)
            return false;
        // The mode travels in the ttl field and has to be there before refclock_newpeer, which
        // accepts or refuses it.
        a->ttl = static_cast<u_char>(mode);
        if (refclock_newpeer(a.get()) != 1)
            return false;
        if (flag1) {
            // The flag is set through refclock_control once the clock runs, so it takes effect
            // from the first poll on.
            refclockstat in{};
            in.haveflags = CLK_HAVEFLAG1;
            in.flags = CLK_FLAG1;
            refclock_control(&a->srcadr, &in, nullptr);
        }
        // Discards what the start may have written, so that the first call of sent returns the
        // command of the first poll.
        privdev::drain(master);
        return true;
    }
    static void feed(Assoc &a, const std::string &bytes, const l_fp &when)
    {
        // Builds the receive buffer by hand and calls the driver's routine directly. When feed
        // returns, the reply has been handled and any next command is already on the pty. The
        // bytes are copied without a length check, so a reply must fit into the buffer.
        struct refclockproc *pp = a->procptr;
        recvbuf rb{};
        std::memcpy(rb.recv_space.X_recv_octets, bytes.data(), bytes.size());
        rb.recv_length = static_cast<int>(bytes.size());
        rb.recv_peer = a.get();
        rb.fd = pp->io.fd;
        rb.recv_time = when;
        rb.receiver = pp->io.clock_recv;
        pp->io.clock_recv(&rb);
    }
    // Reading empties the line, so a command is seen once and an empty result means that nothing
    // new was sent.
    std::string sent() { return privdev::drain(master); }
    // Samples of the clock, without the dummy ones an unanswered poll feeds.
    static size_t nsamples()
    {
        size_t n = 0;
        for (const auto &x : rcfake::samples)
            n += x.disp < REFCLOCK_NOREPLY_DISP;
        return n;
    }
    static bool has_stat(const std::string &text)
    {
        for (const auto &s : rcfake::clockstats) {
            if (s == text)
                return true;
        }
        return false;
    }
    static int events(int code)
    {
        int n = 0;
        // The event number is in the low four bits of the code, so the rest is masked off before
        // the comparison.
        for (const auto &e : rcfake::events)
            n += (e.code & 0x0f) == code && e.text.find("clock") != std::string::npos;
        return n;
    }
};

TEST_F(JjyDriver, UnsupportedModeIsRefused)
{
    Assoc a(kJJY, 6);
    // The device exists, so a missing one cannot be the reason for the refusal. The pty is kept in
    // master for TearDown to close.
    master = privdev::pty("jjy6");
    a->ttl = 6;
    EXPECT_EQ(refclock_newpeer(a.get()), 0);
    EXPECT_TRUE(has_stat("*Initialze*  /dev/jjy6  mode=6"));
}

TEST_F(JjyDriver, Jjy01DateThenTimeGivesSample)
{
    Assoc a(kJJY, 0);
    ASSERT_TRUE(start(a, 1));
    EXPECT_STREQ(a->procptr->clockdesc, "JJY Receiver");
    EXPECT_EQ(a->precision, -3);
    EXPECT_EQ(std::memcmp(&a->procptr->refid, "JJY", 4), 0);
    refclock_transmit(a.get());
    EXPECT_EQ(sent(), "date\r\n");
    l_fp now;
    Jst j = jst_now(&now);
    // Fixed-width times with leading zeros sort as text in the order of the clock.
    if (j.time8 <= "00:00:02")
        GTEST_SKIP() << "the first seconds of a JST day give no sample";
    feed(a, j.date14 + "\r", now);
    EXPECT_EQ(sent(), "stim\r\n");
    feed(a, j.time8 + "\r", now);
    // The number is the step of the dialogue. Without flag1 the two status questions, steps 1 and
    // 2, are left out and the date comes first as step 3.
    EXPECT_TRUE(has_stat("3: date -> O: " + j.date14));
    EXPECT_TRUE(has_stat("4: stim -> O: " + j.time8));
    EXPECT_TRUE(has_stat(j.date10 + " " + j.time8 + ".0 JST"));
    ASSERT_EQ(nsamples(), 1u);
    // The reply names the whole second of its arrival.
    EXPECT_LE(rcfake::samples.back().offset, 0.0);
    EXPECT_GT(rcfake::samples.back().offset, -1.0);
    EXPECT_EQ(a->procptr->a_lastcode, j.time8);
}

// With flag1 the dialogue has four steps, and each accepted reply sends the next command at once,
// without waiting for a poll.
TEST_F(JjyDriver, Jjy01WithFlag1AsksStatusFirst)
{
    Assoc a(kJJY, 1);
    ASSERT_TRUE(start(a, 1, true));
    refclock_transmit(a.get());
    l_fp now;
    Jst j = jst_now(&now);
    EXPECT_EQ(sent(), "dcst\r\n");
    feed(a, "valid\r", now);
    EXPECT_EQ(sent(), "stus\r\n");
    feed(a, "adjusted\r", now);
    EXPECT_EQ(sent(), "date\r\n");
    feed(a, j.date14 + "\r", now);
    EXPECT_EQ(sent(), "stim\r\n");
    EXPECT_TRUE(has_stat("1: dcst -> O: valid"));
    EXPECT_TRUE(has_stat("2: stus -> O: adjusted"));
    EXPECT_TRUE(has_stat("3: date -> O: " + j.date14));
}

TEST_F(JjyDriver, Jjy01FirstSecondsOfDayAndLateLines)
{
    Assoc a(kJJY, 2);
    ASSERT_TRUE(start(a, 1));
    refclock_transmit(a.get());
    l_fp now;
    Jst j = jst_now(&now);
    feed(a, j.date14 + "\r", now);
    // The time is accepted as a reply but gives no sample and raises no event.
    feed(a, "00:00:01\r", now);
    EXPECT_TRUE(has_stat("4: stim -> S: 00:00:01"));
    EXPECT_EQ(nsamples(), 0u);
    EXPECT_TRUE(rcfake::events.empty());
    // A line past the end of the sequence: an error with no command name.
    feed(a, "12:00:00\r", now);
    EXPECT_TRUE(has_stat("5:  -> X: 12:00:00")) << rcfake::clockstats.back();
    // A refused line freezes the poll.
    const size_t lines = rcfake::clockstats.size();
    feed(a, "12:00:00\r", now);
    EXPECT_EQ(rcfake::clockstats.size(), lines);
}

TEST_F(JjyDriver, SilentTristateIsReportedWithoutFlag1)
{
    Assoc a(kJJY, 3);
    ASSERT_TRUE(start(a, 1));
    refclock_transmit(a.get());
    EXPECT_EQ(events(CEVNT_TIMEOUT), 0);
    // The second poll is the one that finds the first unanswered, so the count goes up here and
    // not before.
    refclock_transmit(a.get());
    EXPECT_EQ(a->procptr->noreply, 1u);
    // An answered poll is not silence.
    l_fp now;
    Jst j = jst_now(&now);
    // One line of the dialogue is enough to count as an answer, although the time has not been
    // received yet.
    feed(a, j.date14 + "\r", now);
    refclock_transmit(a.get());
    EXPECT_EQ(a->procptr->noreply, 1u);
}

TEST_F(JjyDriver, Jst2000SplitRepliesAndCarriedBytes)
{
    Assoc a(kJJY, 4);
    ASSERT_TRUE(start(a, 2));
    refclock_transmit(a.get());
    // The literal is split because a hex escape takes all the hex digits that follow it, and
    // "\x051" would swallow the 1.
    EXPECT_EQ(sent(), std::string("\x05"
                                  "1J\x03"));
    l_fp now;
    Jst j = jst_now(&now);
    // The 15 characters arrive as 6, 5 and 4, with STX and ETX around them. The sample may appear
    // only with the last part.
    feed(a, "\x02" + j.jst2000.substr(0, 6), now);
    feed(a, j.jst2000.substr(6, 5), now);
    EXPECT_EQ(nsamples(), 0u);
    feed(a, j.jst2000.substr(11) + "\x03", now);
    ASSERT_EQ(nsamples(), 1u);
    // One reading ends this reply and starts the next one.
    refclock_transmit(a.get());
    l_fp now2;
    Jst k = jst_now(&now2);
    // A reading of 19 bytes: the first 15 are a complete reply and give a sample, and the 4 left
    // over do not count as a bad reply.
    feed(a, k.jst2000 + k.jst2000.substr(0, 4), now2);
    ASSERT_EQ(nsamples(), 2u);
    EXPECT_EQ(a->procptr->a_lastcode, k.jst2000 + k.jst2000.substr(0, 4));
    // The surplus was held for the rest of this poll; the next poll starts
    // a reply of its own.
    EXPECT_EQ(std::string(static_cast<const char *>(a->procptr->a_lastcode)).size(), 19u);
    refclock_transmit(a.get());
    // Had the four bytes been kept across the poll, they would stand in front of this reply and
    // spoil it.
    feed(a, k.jst2000, now2);
    EXPECT_EQ(nsamples(), 3u);
    EXPECT_EQ(events(CEVNT_BADREPLY), 0);
}

TEST_F(JjyDriver, Jst2000BadReply)
{
    Assoc a(kJJY, 5);
    ASSERT_TRUE(start(a, 2));
    refclock_transmit(a.get());
    l_fp now;
    get_systime(&now);
    // The length is right but the month is 13, so the reply is logged and counted as a bad format.
    feed(a, "J14132431234560", now);
    EXPECT_EQ(a->procptr->badformat, 1u);
    EXPECT_TRUE(has_stat("BAD REPLY [J14132431234560]"));
    EXPECT_EQ(nsamples(), 0u);
}

TEST_F(JjyDriver, Lt2000StartsAndStopsTheCode)
{
    Assoc a(kJJY, 6);
    ASSERT_TRUE(start(a, 3));
    refclock_transmit(a.get());
    EXPECT_EQ(sent(), "C");
    l_fp now;
    Jst j = jst_now(&now);
    // The receiver goes on sending after "C", so the driver answers the first code with "#" to
    // stop it.
    feed(a, j.lt2000 + "\r", now);
    EXPECT_EQ(sent(), "#");
    ASSERT_EQ(nsamples(), 1u);
    // A second code before the receiver stopped is a bad reply.
    feed(a, j.lt2000 + "\r", now);
    EXPECT_EQ(sent(), "#");
    EXPECT_EQ(a->procptr->badformat, 1u);
}

TEST_F(JjyDriver, Jjy200UsesOneLinePerPoll)
{
    Assoc a(kJJY, 7);
    ASSERT_TRUE(start(a, 4));
    l_fp now;
    Jst j = jst_now(&now);
    // This receiver sends lines without being asked, so the poll writes nothing and only opens the
    // way for one line. Lines before it and after the one used are ignored.
    feed(a, j.jjy200 + "\r", now);  // before any poll
    EXPECT_EQ(nsamples(), 0u);
    refclock_transmit(a.get());
    EXPECT_EQ(sent(), "");
    feed(a, j.jjy200 + "\r", now);
    EXPECT_EQ(nsamples(), 1u);
    feed(a, j.jjy200 + "\r", now);
    EXPECT_EQ(nsamples(), 1u);
    // The new poll makes the driver listen again, so the refused line is counted this time.
    refclock_transmit(a.get());
    feed(a, "'NG 15/06/10 3 12:34:56\r", now);
    EXPECT_EQ(a->procptr->badformat, 1u);
    EXPECT_TRUE(has_stat("BAD REPLY ['NG 15/06/10 3 12:34:56]"));
}

TEST_F(JjyDriver, GpsClock01SkipsSentencesAndPrompts)
{
    Assoc a(kJJY, 8);
    ASSERT_TRUE(start(a, 5));
    refclock_transmit(a.get());
    EXPECT_EQ(sent(), "date\r\n");
    l_fp now;
    Jst j = jst_now(&now);
    if (j.time8 <= "00:00:02")
        GTEST_SKIP() << "the first seconds of a JST day give no sample";
    // The sentence is dropped before the dialogue sees it, so it does not use up the step that
    // waits for the date.
    feed(a, "$GPRMC,123456.00,A,3540.0,N,13945.0,E\r", now);
    // The prompt is cut off and the rest is judged as the date, which is why the log line checked
    // below has no prompt in it.
    feed(a, "$Cmd>" + j.date10 + "\r", now);
    EXPECT_EQ(sent(), "time\r\n");
    feed(a, "$PFEC,GPint,RMC01\r", now);
    feed(a, "$Cmd>\r", now);
    feed(a, j.time8 + "\r", now);
    // In this mode the date is step 2 and the time step 3, one lower than for the JJY01.
    EXPECT_TRUE(has_stat("2: date -> O: " + j.date10));
    EXPECT_TRUE(has_stat("3: time -> O: " + j.time8));
    EXPECT_EQ(nsamples(), 1u);
}

}  // namespace
