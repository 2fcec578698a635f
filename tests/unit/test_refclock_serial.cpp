// The PPS clock over a fake kernel source, and the Spectracom, Ultralink
// and PSTI clocks on ptys of a /dev of the
// test's own: what they write to the receiver, and what they make of the
// lines it sends (stamped by the test, so offsets are exact).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>

#include "log_capture.h"
#include "ntp_proto.h"
#include "ntp_refclock.h"
#include "ntp_stdlib.h"
#include "ntp_status.h"
#include "ntp_timepps.h"
#include "recvbuff.h"
#include "private_dev.h"
#include "refclock_fakes.h"

namespace {

// 2014-12-15 (day 349) 12:34:56 UTC in NTP seconds.
constexpr u_int32 kNoon = 3627635696u;

// Takes seconds relative to the base time, negative ones too. The floor keeps the fraction
// positive: -0.25 gives a whole part of -1 and a fraction of 0.75, so l_ui is kNoon - 1 and l_uf
// is 0xC0000000. The cast goes through long because turning a negative double straight into an
// unsigned type is undefined, while long to u_int32 wraps as wanted.
l_fp stamp(double after_noon)
{
    l_fp t{};
    const double whole = std::floor(after_noon);
    t.l_ui = kNoon + static_cast<u_int32>(static_cast<long>(whole));
    t.l_uf = static_cast<u_int32>(std::ldexp(after_noon - whole, 32));
    return t;
}

// The pty shows what the driver writes and how it set the terminal. Input does not travel over it:
// line() calls the driver's receive routine directly, so arrival times are the test's choice and
// not the scheduler's.
class Serial : public ::testing::Test {
protected:
    // A skip or a failed assertion here returns from start() only, so SetUp() must do nothing
    // after calling it. GoogleTest then leaves out the test body, which may therefore use clock
    // and pp without checking them.
    void start(unsigned type, const char *device)
    {
        if (!privdev::enter())
            GTEST_SKIP() << "needs the super-user for a /dev of its own";
        init_lib();
        rcfake::reset();
        // The device has to exist before refclock_newpeer(), which starts the clock and opens it.
        master = privdev::pty(device);
        ASSERT_GE(master, 0);
        clock = std::make_unique<rcfake::Assoc>(type, 0);
        ASSERT_TRUE(refclock_newpeer(clock->get()));
        pp = (*clock)->procptr;
        ASSERT_GT(pp->io.fd, 0);
    }
    // Runs after a skipped or failed start too, so clock may be null and master still -1. The
    // association goes first, while the other end of its terminal is still open.
    void TearDown() override
    {
        clock.reset();
        if (master >= 0)
            close(master);
    }
    // One line as the terminal hands it over, stamped after_noon seconds.
    void line(const std::string &text, double after_noon)
    {
        recvbuf rb{};
        // The newline is part of what a canonical terminal delivers, so an empty text stands for a
        // bare line end. Text and newline together must fit the receive buffer, as the copy below
        // does not check.
        const std::string bytes = text + "\n";
        std::memcpy(rb.recv_space.X_recv_octets, bytes.data(), bytes.size());
        rb.recv_length = static_cast<int>(bytes.size());
        rb.recv_peer = clock->get();
        rb.fd = pp->io.fd;
        rb.recv_time = stamp(after_noon);
        pp->io.clock_recv(&rb);
    }
    // Counts samples waiting in the ring. Adding MAXSTAGE before the modulo handles a receive
    // index that has wrapped: coderecv 2 and codeproc MAXSTAGE - 1 give 3. Equal indices count as
    // empty.
    int samples() const { return (pp->coderecv - pp->codeproc + MAXSTAGE) % MAXSTAGE; }
    // coderecv is the slot last written, not the next free one, so this has a meaning only after a
    // sample has arrived.
    double newest() const { return pp->filter[pp->coderecv]; }
    void poll() { pp->conf->clock_poll(0, clock->get()); }
    void timer() { refclock_timer(clock->get()); }

    int master = -1;
    std::unique_ptr<rcfake::Assoc> clock;
    struct refclockproc *pp = nullptr;
};

// ---- Spectracom ----

class Spectracom : public Serial {
protected:
    void SetUp() override { start(4, "wwvb0"); }
    // The on-time carriage return, then the code and its line end.
    void second(const std::string &code, double cr_at)
    {
        // This bare line end carries the on-time stamp. The code's own stamp, 0.02 s later, must
        // not show in the offset.
        line("", cr_at);
        line(code, cr_at + 0.02);
        line("", cr_at + 0.021);
    }
};

TEST_F(Spectracom, LineSettingsAndDescription)
{
    struct termios t {};
    ASSERT_EQ(tcgetattr(pp->io.fd, &t), 0);
    EXPECT_EQ(cfgetispeed(&t), B9600);
    // CSIZE and PARENB are in the mask but only CS8 is in the expected value, so any other
    // character size or enabled parity fails.
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CLOCAL | CREAD),
              static_cast<tcflag_t>(CS8 | CLOCAL | CREAD));
    EXPECT_TRUE(t.c_lflag & ICANON);
    // ICRNL turns the receiver's carriage return into a line end, which is what lets canonical
    // mode deliver it on its own as the on-time mark.
    EXPECT_TRUE(t.c_iflag & ICRNL);
    EXPECT_STREQ(pp->clockdesc, "Spectracom WWVB/GPS Receiver");
    // The reference id is four bytes with no terminator, so it is compared as memory and not as a
    // string.
    EXPECT_EQ(std::memcmp(&pp->refid, "WWVB", 4), 0);
    EXPECT_EQ((*clock)->precision, -13);
}

// All rows share one association. Each therefore resets the fields it checks and compares the
// number of samples with the number before it.
TEST_F(Spectracom, Decodes)
{
    struct Case {
        const char *what;
        const char *code;
        bool sample;  // a sample reached the ring
        double disp;
        u_char leap;
        long nsec;
        int event;  // the clock's current status afterwards
    };
    // The length selects the format: 24 characters for format 2, 22 for format 0 and 29 for format
    // 3. In format 2 the quality letter sets the dispersion, from 0.001 for a blank through 0.01,
    // 0.1 and 0.5 to 16 for D. An unknown letter also gets 16 and still yields a sample, but
    // reports a bad reply.
    const Case cases[] = {
        {"format 2, quality A", " A 14 349 12:34:56.789  ", true, 0.01, LEAP_NOWARNING, 789000000,
         CEVNT_NOMINAL},
        {"format 2, locked", "   14 349 12:34:56.789  ", true, 0.001, LEAP_NOWARNING, 789000000,
         CEVNT_NOMINAL},
        {"format 2, quality B", " B 14 349 12:34:56.789  ", true, 0.1, LEAP_NOWARNING, 789000000,
         CEVNT_NOMINAL},
        {"format 2, quality C", " C 14 349 12:34:56.789  ", true, 0.5, LEAP_NOWARNING, 789000000,
         CEVNT_NOMINAL},
        {"format 2, quality D", " D 14 349 12:34:56.789  ", true, 16.0, LEAP_NOWARNING, 789000000,
         CEVNT_NOMINAL},
        {"format 2, bad quality still used", " X 14 349 12:34:56.789  ", true, 16.0, LEAP_NOWARNING,
         789000000, CEVNT_BADREPLY},
        {"format 2, leap warning", " A 14 349 12:34:56.789 L", true, 0.01, LEAP_ADDSECOND,
         789000000, CEVNT_NOMINAL},
        {"format 2, unsynchronised", "?A 14 349 12:34:56.789  ", true, 0.01, LEAP_NOTINSYNC,
         789000000, CEVNT_NOMINAL},
        {"format 0", "   349 12:34:56  TZ=00", true, 0.001, LEAP_NOWARNING, 0, CEVNT_NOMINAL},
        {"format 0, unsynchronised", "?  349 12:34:56  TZ=00", true, 0.001, LEAP_NOTINSYNC, 0,
         CEVNT_NOMINAL},
        {"format 3", "0003   20141215 123456+0000  ", true, 0.001, LEAP_NOWARNING, 0,
         CEVNT_NOMINAL},
        {"format 3, leap", "0003   20141215 123456+0000 L", true, 0.001, LEAP_ADDSECOND, 0,
         CEVNT_NOMINAL},
        {"format 3, month 13", "0003   20141315 123456+0000  ", false, 0, 0, 0, CEVNT_BADREPLY},
        {"other length", "hello", false, 0, 0, 0, CEVNT_BADREPLY},
        {"format 2 length, not converting", "xxxxxxxxxxxxxxxxxxxxxxxx", false, 0, 0, 0,
         CEVNT_BADREPLY},
        {"day 400", " A 14 400 12:34:56.789  ", false, 0.01, LEAP_NOWARNING, 789000000,
         CEVNT_BADTIME},
    };
    double t = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Clearing these keeps a value left by the previous row from passing as this row's result.
        pp->currentstatus = CEVNT_NOMINAL;
        pp->disp = 0;
        pp->leap = 0;
        const int before = samples();
        t += 1.0;
        const double arrival = t + c.nsec / 1e9 + 0.1;  // 0.1 s late
        second(c.code, arrival);
        EXPECT_EQ(samples(), before + (c.sample ? 1 : 0));
        EXPECT_EQ(pp->currentstatus, c.event);
        // Rows without a sample are checked for count and status only; their other columns are not
        // compared.
        if (c.sample) {
            // The offset is the time in the code minus the arrival. In the first row t is 1, the
            // arrival is 1.889 and the code's fraction 0.789, so -1.1 is expected.
            EXPECT_NEAR(newest(), -(arrival - c.nsec / 1e9), 1e-6);
            EXPECT_DOUBLE_EQ(pp->disp, c.disp);
            EXPECT_EQ(pp->leap, c.leap);
            EXPECT_EQ(pp->nsec, c.nsec);
        }
        // Dropping the fraction makes the next row start exactly one second later, so arrivals
        // keep rising: 1.889 becomes 1, and the next t is 2.
        t = std::floor(arrival);
    }
}

TEST_F(Spectracom, OffsetUsesTime2AndTheCarriageReturn)
{
    // With fudgetime1 applied by mistake the offset would be near +0.25 instead of -0.247, so the
    // two fudges cannot be confused.
    pp->fudgetime1 = 0.5;  // the pulses' fudge, not the codes'
    pp->fudgetime2 = 0.003;
    second("   14 349 12:34:56.000  ", 0.25);
    ASSERT_EQ(samples(), 1);
    EXPECT_NEAR(newest(), -0.25 + 0.003, 1e-6);
    EXPECT_EQ(pp->lastref.l_ui, pp->lastrec.l_ui);  // locked: the reference is the arrival
}

// Without a line end before it the code has no on-time stamp. It is dropped quietly: no sample,
// but no bad reply either.
TEST_F(Spectracom, CodeWithoutCarriageReturnIsNotUsed)
{
    line(" A 14 349 12:34:56.789  ", 1.0);
    EXPECT_EQ(samples(), 0);
    EXPECT_EQ(pp->currentstatus, CEVNT_NOMINAL);
}

TEST_F(Spectracom, PollsEverySecondAndReportsSilence)
{
    // Each timer tick writes one T, whether or not the receiver answered the last one.
    timer();
    timer();
    EXPECT_EQ(privdev::drain(master), "TT");
    // Nothing has been received yet, so this poll finds an empty ring: it reports a timeout and
    // passes no sample on.
    poll();
    EXPECT_EQ(pp->currentstatus, CEVNT_TIMEOUT);
    EXPECT_TRUE(rcfake::samples.empty());

    second(" A 14 349 12:34:56.000  ", 0.01);
    // The same poll with one sample waiting hands it over and writes the code, blanks included, to
    // the clock statistics.
    poll();
    ASSERT_EQ(rcfake::samples.size(), 1u);
    EXPECT_NEAR(rcfake::samples[0].offset, -0.01, 1e-6);
    ASSERT_FALSE(rcfake::clockstats.empty());
    EXPECT_EQ(rcfake::clockstats.back(), " A 14 349 12:34:56.000  ");
}

TEST_F(Spectracom, UnsynchronisedCodeReachesNoAssociation)
{
    // This code does put a sample in the ring, as the table in Decodes shows. It is the poll that
    // holds it back, because the leap bits say the clock is not synchronised.
    second("?  349 12:34:56  TZ=00", 0.01);
    poll();
    EXPECT_TRUE(rcfake::samples.empty());
    EXPECT_EQ((*clock)->leap, LEAP_NOTINSYNC);
}

TEST_F(Spectracom, DailyStatusLinesAfterMidnightWithFlag4)
{
    pp->sloppyclockflag = CLK_FLAG4;
    second("   14 349 23:59:58.000  ", 0.0);
    // This poll sees hour 23, the value the next poll's hour is measured against.
    poll();
    timer();
    EXPECT_EQ(privdev::drain(master), "T");
    // Midnight: the next code's hour is below the last one.
    pp->hour = 0;
    // The hour has dropped from 23 to 0 between two polls, so the next tick asks for the status
    // with R in place of T.
    poll();
    timer();
    EXPECT_EQ(privdev::drain(master), "R");
    rcfake::clockstats.clear();
    pp->currentstatus = CEVNT_NOMINAL;
    // Although second() also sends two bare line ends, just one statistics line appears: empty
    // lines are neither recorded nor counted as status.
    second("STATUS LINE ONE", 1.0);
    ASSERT_EQ(rcfake::clockstats.size(), 1u);
    EXPECT_EQ(rcfake::clockstats[0], "STATUS LINE ONE");
    EXPECT_EQ(pp->currentstatus, CEVNT_NOMINAL);
    // With the line above, these fourteen complete the fifteen status lines the driver accepts
    // after an R.
    for (int i = 0; i < 14; i++)
        second("STATUS", 2.0 + i);
    timer();
    EXPECT_EQ(privdev::drain(master).back(), 'T');  // fifteen lines, then time again
    // The status lines are used up, so the same text is now read as a time code, and its length
    // fits no format.
    second("STATUS", 20.0);
    EXPECT_EQ(pp->currentstatus, CEVNT_BADREPLY);
}

TEST_F(Spectracom, Flag1OnABareLineWarns)
{
    log_capture log;
    // The failing ioctl is reported on standard error and the other two messages in the log, so
    // both have to be captured.
    testing::internal::CaptureStderr();
    refclockstat in{};
    in.haveflags = CLK_HAVEFLAG1;
    in.flags = CLK_FLAG1;
    refclock_control(&(*clock)->srcadr, &in, nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("refclock_ioctl: TIOCSPPS failed:"), std::string::npos) << err;
    EXPECT_EQ(log.count("SPECTRACOM(0) flag1 1 but PPSAPI fails"), 1) << log.text();
    EXPECT_EQ(log.count("refclock_ppsapi: time_pps_create:"), 1) << log.text();
    // Once tried, a second fudge does not try again.
    refclock_control(&(*clock)->srcadr, &in, nullptr);
    // The log still holds the first message, so a count of 1 means the second call added none.
    EXPECT_EQ(log.count("flag1 1 but PPSAPI fails"), 1);
}

// ---- Ultralink ----

class Ultralink : public Serial {
protected:
    void SetUp() override { start(34, "wwvb0"); }
    // The line end on time, then the code (closed by the next second's).
    void second(const std::string &code, double at)
    {
        // This stamp is the one the offset is built from. The code is stamped a full second later
        // because the next second's line end is what completes it, and that delay must not count.
        line("", at);
        line("", at + 0.001);  // its newline, ignored
        line(code, at + 1.0);
    }
};

TEST_F(Ultralink, Decodes)
{
    struct Case {
        const char *what;
        const char *code;
        bool sample;
        double disp;
        u_char leap;
        int event;
    };
    const Case cases[] = {
        {"24, quality 5", "  5A2014349 12:34:56.00 ", true, 0.002, LEAP_NOWARNING, 0},
        {"24, quality 1", "  1A2014349 12:34:56.00 ", true, 0.16, LEAP_NOWARNING, 0},
        {"24, quality 0", "  0A2014349 12:34:56.00 ", true, 16.0, LEAP_NOWARNING, 0},
        {"24, insert", "  5A2014349 12:34:56.00I", true, 0.002, LEAP_ADDSECOND, 0},
        {"24, delete", "  5A2014349 12:34:56.00D", true, 0.002, LEAP_DELSECOND, 0},
        {"24, unsynchronised", "? 5A2014349 12:34:56.00 ", true, 0.002, LEAP_NOTINSYNC, 0},
        {"24, short conversion", "  5A2014349 12:34:5x.00 ", false, 0, 0, CEVNT_BADREPLY},
        {"32 S, L0", "S123 L0 2014/349 UTC 12:34:56 xx", true, 0.002, LEAP_NOWARNING, 0},
        {"32 S, 02", "S123 02 2014/349 UTC 12:34:56 xx", true, 0.04, LEAP_NOWARNING, 0},
        {"32 S, unknown", "S123 Q2 2014/349 UTC 12:34:56 xx", true, 16.0, LEAP_NOWARNING, 0},
        {"32 R, 01 insert", "R1 xx01 2014/349 UTC 12:34:56Ixx", true, 0.02, LEAP_ADDSECOND, 0},
        {"32 R, no sync", "R1 xxL0 2014/349 UTC 12?34:56 xx", true, 0.002, LEAP_NOTINSYNC, 0},
        {"32, other first character", "X123 L0 2014/349 UTC 12:34:56 xx", false, 0, 0,
         CEVNT_BADREPLY},
        {"other length", "12:34:56", false, 0, 0, CEVNT_BADREPLY},
    };
    double t = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        pp->currentstatus = 0;
        const int before = samples();
        t += 2.0;
        second(c.code, t + 0.05);
        EXPECT_EQ(samples(), before + (c.sample ? 1 : 0));
        EXPECT_EQ(pp->currentstatus, c.event);
        if (c.sample) {
            // The line end came at t + 0.05 and the codes carry no fraction, so with t at 2 the
            // offset is -2.05, not the -3.05 of the code's own stamp.
            EXPECT_NEAR(newest(), -(t + 0.05), 1e-6);
            EXPECT_DOUBLE_EQ(pp->disp, c.disp);
            EXPECT_EQ(pp->leap, c.leap);
        }
        // Back to 0, so each row runs at the same moments: line end at 2.05, code at 3.05.
        t = 0;
    }
}

TEST_F(Ultralink, PollWritesOnlyWithFlag1)
{
    // Without flag1 the poll sends nothing, yet it still checks for samples and reports the
    // timeout.
    poll();
    EXPECT_EQ(privdev::drain(master), "");
    EXPECT_EQ(pp->currentstatus, CEVNT_TIMEOUT);
    pp->sloppyclockflag = CLK_FLAG1;
    second("  5A2014349 12:34:56.00 ", 0.0);
    poll();
    EXPECT_EQ(privdev::drain(master), "T");
    EXPECT_EQ(rcfake::samples.size(), 1u);
    // Both polls are counted, the silent one as well as the one that wrote.
    EXPECT_EQ(pp->polls, 2u);
}

// ---- PSTI ----

class Psti : public Serial {
protected:
    void SetUp() override { start(3, "wwv0"); }
    void answers(const char *qt, const char *qd, const char *qm, double at)
    {
        // The first line decides the arrival time; the later two only complete the text, so their
        // delays must not affect the offset.
        line(qt, at);
        line(qd, at + 0.05);
        line(qm, at + 0.1);
    }
};

TEST_F(Psti, ThreeQueriesThreeLines)
{
    (*clock)->disp = 0.1;  // settled: samples wait for the poll
    poll();
    // One poll sends all three queries together, without waiting for an answer between them.
    EXPECT_EQ(privdev::drain(master), "QTQDQM");
    answers("P12:34:56.789Z", "TUESDAY 349", "000000000800H 0000", 0.789 + 0.04);
    EXPECT_EQ(samples(), 1);
    // The first answer says 56.789 s and was stamped 0.04 s after that moment. Using the last
    // line's stamp would give -0.14.
    EXPECT_NEAR(newest(), -0.04, 1e-6);
    EXPECT_EQ(pp->leap, LEAP_NOWARNING);
    EXPECT_EQ(std::memcmp(&(*clock)->refid, "WWVH", 4), 0);
    EXPECT_DOUBLE_EQ(pp->disp, 0.0);
    EXPECT_EQ(pp->lastref.l_ui, pp->lastrec.l_ui);
    // The answers left their sample in the ring, and it takes this second poll to pass it on.
    poll();
    EXPECT_EQ(rcfake::samples.size(), 1u);
    // The driver joins the three lines with a blank after each, 14 + 11 + 18 characters and three
    // blanks: 46 in all.
    EXPECT_EQ(rcfake::clockstats.back(), "P12:34:56.789Z TUESDAY 349 000000000800H 0000 ");
}

TEST_F(Psti, StatusWord)
{
    struct Case {
        const char *qm;
        u_char leap;
        const char *refid;
        double disp;
    };
    // The letter chooses the station, H for WWVH and V for WWV. The digit 8 before the two zeros
    // means synchronised, 1 not. The last group feeds the dispersion: 0010 is read as 10 and gives
    // 10 * 60 * 0.00001 = 0.006.
    const Case cases[] = {
        {"000000000800H 0000", LEAP_NOWARNING, "WWVH", 0.0},
        {"000000000800V 0000", LEAP_NOWARNING, "WWV", 0.0},
        {"000000000100V 0000", LEAP_NOTINSYNC, "WWV", 0.0},
        {"000000000800V 0010", LEAP_NOWARNING, "WWV", 10 * 60 * 0.00001},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.qm);
        (*clock)->disp = 0.1;
        poll();
        answers("P12:34:56.789Z", "TUESDAY 349", c.qm, 0.8);
        EXPECT_EQ(pp->leap, c.leap);
        // Four characters are compared although WWV has three, so its terminator counts and a WWVH
        // would not match.
        EXPECT_EQ(std::strncmp(reinterpret_cast<const char *>(&pp->refid), c.refid, 4), 0);
        EXPECT_NEAR(pp->disp, c.disp, 1e-12);
    }
}

TEST_F(Psti, ShortOrBadGatheringsAreBadFormat)
{
    (*clock)->disp = 0.1;
    poll();
    answers("P12:34:56.789Z", "MONDAY 349", "000000000800H 0000", 0.8);  // 45 characters
    // One character less than the 46 of the TUESDAY answers is enough to reject the gathering.
    EXPECT_EQ(pp->lencode, 45);
    EXPECT_EQ(pp->currentstatus, CEVNT_BADREPLY);
    EXPECT_EQ(samples(), 0);
    pp->currentstatus = 0;
    poll();
    // This one has the full 46 characters, so it passes the length check and fails because the
    // last group is not a number.
    answers("P12:34:56.789Z", "TUESDAY 349", "000000000800H xxxx", 0.8);
    EXPECT_EQ(pp->currentstatus, CEVNT_BADREPLY);
}

TEST_F(Psti, UnsettledAssociationTakesSamplesAtOnce)
{
    (*clock)->disp = 16.0;
    poll();
    answers("P12:34:56.789Z", "TUESDAY 349", "000000000800H 0000", 0.8);
    // The sample arrives after a single poll: with a dispersion of 16 it is not held back for the
    // next one, as it is in ThreeQueriesThreeLines.
    EXPECT_EQ(rcfake::samples.size(), 1u);
}

TEST_F(Psti, GatheringStopsWhenTheTextIsFull)
{
    (*clock)->disp = 0.1;
    poll();
    const std::string big(100, 'x');
    for (int i = 0; i < 6; i++)
        line(big, 0.1 * i);
    // Six lines of 100 characters come to more than 600. The length has to stay below BMAX so that
    // the terminator still fits.
    EXPECT_LT(pp->lencode, BMAX);
    EXPECT_LT(std::strlen(pp->a_lastcode), static_cast<size_t>(BMAX));
    // After the next poll, gathering starts afresh.
    poll();
    answers("P12:34:56.789Z", "TUESDAY 349", "000000000800H 0000", 0.8);
    EXPECT_EQ(samples(), 1);
}

}  // namespace

// ---- the PPS clock, over a fake kernel source ----

namespace {

// Kept outside the fixture so that a test can still ask about the descriptor after the clock is
// gone.
int fake_eventfd = -1;
// The pulse is seen 100 microseconds after the second, which makes the raw offset -0.0001.
long fake_nsec = 100000;
long fake_sec = 1000;

// Setting owned passes the duty to close the descriptor to the caller; ShutdownDestroysItsHandle
// checks that this happens.
int fake_capture_on(int, int *eventfd, bool *owned)
{
    // The source's own descriptor, as the line discipline's /dev/ppsN is.
    fake_eventfd = open("/dev/null", O_RDONLY);
    *eventfd = fake_eventfd;
    *owned = true;
    return fake_eventfd < 0 ? -1 : 0;
}

// The second doubles as the sequence number. Asking again without raising fake_sec therefore
// returns the same pulse, which the driver must not count twice.
int fake_last_event(int, unsigned long *seq, struct timespec *ts)
{
    *seq = static_cast<unsigned long>(fake_sec);
    ts->tv_sec = fake_sec;
    ts->tv_nsec = fake_nsec;
    return 0;
}

const pps_backend kFakeSource = {fake_capture_on, fake_last_event};

class PpsClock : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!privdev::enter())
            GTEST_SKIP() << "needs the super-user for a /dev of its own";
        init_lib();
        rcfake::reset();
        // An ordinary file will do as the device: it only has to open by name, since capture and
        // events come from the fake source.
        const int fd = open("/dev/pps0", O_CREAT | O_RDWR, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
        // The private /dev may lack the null device that fake_capture_on() opens; 1, 3 is its
        // number on Linux.
        if (access("/dev/null", F_OK) != 0) {
            ASSERT_EQ(mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3)), 0);
        }
        // Has to be in place before refclock_newpeer(), which already turns capture on.
        pps_backend_in_use = &kFakeSource;
        saved_leap = sys_leap;
        clock = std::make_unique<rcfake::Assoc>(22, 0);
        ASSERT_TRUE(refclock_newpeer(clock->get()));
        pp = (*clock)->procptr;
    }
    void TearDown() override
    {
        // The clock is shut down while the fake source is still installed; only then do the
        // globals go back for the next test.
        clock.reset();
        sys_leap = saved_leap;
        pps_backend_in_use = &pps_linux_backend;
    }
    // Raises the pulse first and then ticks, so each call offers the driver one new event.
    void second()
    {
        fake_sec++;
        refclock_timer(clock->get());
    }
    std::unique_ptr<rcfake::Assoc> clock;
    struct refclockproc *pp = nullptr;
    u_char saved_leap = 0;
};

TEST_F(PpsClock, InertUntilSynchronisedThenASourceOfPulses)
{
    EXPECT_STREQ(pp->clockdesc, "PPS Clock Discipline");
    EXPECT_EQ((*clock)->precision, -20);
    sys_leap = LEAP_NOTINSYNC;
    pp->fudgetime1 = 0.000250;
    pp->sloppyclockflag = CLK_FLAG4;
    // While the system is unsynchronised, neither the pulse nor the poll leaves a trace: no
    // sample, no poll counted, no PPS flag.
    second();
    pp->conf->clock_poll(0, clock->get());
    EXPECT_EQ(pp->polls, 0u);
    EXPECT_EQ(pp->coderecv, 0);
    EXPECT_FALSE((*clock)->flags & FLAG_PPS);

    sys_leap = LEAP_NOWARNING;
    second();
    second();
    EXPECT_TRUE((*clock)->flags & FLAG_PPS);
    ASSERT_EQ(rcfake::clockstats.size(), 2u);
    // The fudge of 250 microseconds less the pulse's 100 gives 150; flag4 is what writes one such
    // line per pulse.
    EXPECT_EQ(rcfake::clockstats[0], "0.000150000");
    pp->conf->clock_poll(0, clock->get());
    EXPECT_EQ(pp->polls, 1u);
    ASSERT_EQ(rcfake::samples.size(), 1u);
    EXPECT_NEAR(rcfake::samples[0].offset, 0.00015, 1e-9);

    // A poll interval without a pulse: no reply, and no PPS source.
    refclock_timer(clock->get());  // the same pulse again
    // The earlier poll emptied the ring and the repeated pulse added nothing, so this poll times
    // out and takes the PPS flag away.
    pp->conf->clock_poll(0, clock->get());
    EXPECT_EQ(pp->currentstatus, CEVNT_TIMEOUT);
    EXPECT_FALSE((*clock)->flags & FLAG_PPS);
}

TEST_F(PpsClock, ShutdownDestroysItsHandle)
{
    ASSERT_GE(fake_eventfd, 0);
    // Shows that the descriptor was open beforehand; without this the check after the reset would
    // prove nothing.
    ASSERT_NE(fcntl(fake_eventfd, F_GETFD), -1);
    clock.reset();
    // The handle's own descriptor went with it.
    EXPECT_EQ(fcntl(fake_eventfd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(PpsClock, MissingDeviceIsNamed)
{
    log_capture log;
    // Only pps0 was made, so starting unit 7 has to fail, and the log must name the path that was
    // tried.
    rcfake::Assoc other(22, 7);
    EXPECT_FALSE(refclock_newpeer(other.get()));
    EXPECT_EQ(log.count("refclock_atom: /dev/pps7: No such file or directory"), 1) << log.text();
}

}  // namespace
