// The dial-up time service clock: the decoder over every code length the
// services send (and the near misses), and the modem dialogue driven by
// lines and one-second ticks on a pty of a /dev of the test's own, with the
// UUCP lock directory a tmpfs of the test's mount namespace. What the
// driver writes to the modem is read back from the master side.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "log_capture.h"
#include "ntp_control_server.h"
#include "ntp_proto.h"
#include "ntp_refclock.h"
#include "ntp_stdlib.h"
#include "ntp_status.h"
#include "ntp_timer.h"
#include "recvbuff.h"
#include "refclock_acts.h"
#include "private_dev.h"
#include "refclock_fakes.h"

namespace {

constexpr unsigned kActs = 18;
// 2014-12-15 (day 349) 12:34:56 UTC in NTP seconds.
constexpr u_int32 kNoon = 3627635696u;
constexpr char kSetup[] = "ATB1&C0&D2E0L1M1Q0V1Y1";
constexpr char kLock[] = "/var/spool/lock/LCK..cua0";

l_fp stamp(double after_noon)
{
    l_fp t{};
    const double whole = std::floor(after_noon);
    t.l_ui = kNoon + static_cast<u_int32>(static_cast<long>(whole));
    t.l_uf = static_cast<u_int32>(std::ldexp(after_noon - whole, 32));
    return t;
}

// The codes of 2014-12-15 12:34:56 plus s seconds (s below 4).
std::string nist(int s, char mark = '#', int leap = 0)
{
    char b[64];
    std::snprintf(b, sizeof(b), "57006 14-12-15 12:34:%02d 00 %d +.3 045.0 UTC(NIST) %c", 56 + s,
                  leap, mark);
    return b;
}
std::string usno(int s)
{
    char b[32];
    std::snprintf(b, sizeof(b), "57006 349 1234%02d UTC", 56 + s);
    return b;
}
std::string ptb(int s, char leapdir = ' ', int leapmonth = 0)
{
    char b[96];
    std::snprintf(b, sizeof(b),
                  "2014-12-15 13:34:%02d MEZ  0000000000002014121512345700603%c%02d045%15s*",
                  56 + s, leapdir, leapmonth, "");
    return b;
}

TEST(ActsDecode, EveryLengthAndItsShortConversion)
{
    const std::string n = nist(0), p = ptb(0);
    ASSERT_EQ(n.size(), 50u);
    ASSERT_EQ(usno(0).size(), 20u);
    ASSERT_EQ(p.size(), 78u);
    struct Case {
        std::string line;
        acts_kind kind;
        int year = 0, day = 0, hour = 0, minute = 0, second = 0;
        long nsec = 0;
        u_char leap = 0;
    } cases[] = {
        {"*", ACTS_MARK, 0, 0, 0, 0, 0, 0, 0},
        {"#", ACTS_IGNORED, 0, 0, 0, 0, 0, 0, 0},
        {"", ACTS_IGNORED, 0, 0, 0, 0, 0, 0, 0},
        {usno(0), ACTS_USNO, 0, 349, 12, 34, 56, 0, LEAP_NOWARNING},
        {"57006 349 1234xx UTC", ACTS_BADFORMAT},
        {"   349 12:34:56 STZ=00", ACTS_WWVB, 0, 349, 12, 34, 56, 0, LEAP_NOWARNING},
        {"?  349 12:34:56 STZ=00", ACTS_WWVB, 0, 349, 12, 34, 56, 0, LEAP_NOTINSYNC},
        // A blank daylight character is skipped with the blanks before it,
        // so the format's literal "TZ=" no longer matches.
        {"   349 12:34:56  TZ=00", ACTS_BADFORMAT},
        {" A14 349 12:34:56.789   ", ACTS_WWVB, 2014, 349, 12, 34, 56, 789000000, LEAP_NOWARNING},
        {" A14 349 12:34:56.789 L ", ACTS_WWVB, 2014, 349, 12, 34, 56, 789000000, LEAP_ADDSECOND},
        {"?A14 349 12:34:56.789 L ", ACTS_WWVB, 2014, 349, 12, 34, 56, 789000000, LEAP_NOTINSYNC},
        {" A14 349 12:3x:56.789   ", ACTS_BADFORMAT},
        {n, ACTS_NIST, 2014, 349, 12, 34, 56, 0, LEAP_NOWARNING},
        {nist(0, '#', 1), ACTS_NIST, 2014, 349, 12, 34, 56, 0, LEAP_ADDSECOND},
        {nist(0, '#', 2), ACTS_NIST, 2014, 349, 12, 34, 56, 0, LEAP_DELSECOND},
        {nist(0, '#', 3), ACTS_NIST, 2014, 349, 12, 34, 56, 0, LEAP_NOWARNING},
        {"57006 14-13-15 12:34:56 00 0 +.3 045.0 UTC(NIST) #", ACTS_NIST, 2014, 0, 12, 34, 56},
        {"57006 14-12-15 12:34:56 00 0 +.3 045.0 UTC(NIST)  ", ACTS_BADFORMAT},
        {p, ACTS_PTB, 2014, 349, 12, 34, 56, 0, LEAP_NOWARNING},
        {ptb(0, '+', 12), ACTS_PTB, 2014, 349, 12, 34, 56, 0, LEAP_ADDSECOND},
        {ptb(0, '-', 12), ACTS_PTB, 2014, 349, 12, 34, 56, 0, LEAP_DELSECOND},
        {ptb(0, '+', 6), ACTS_PTB, 2014, 349, 12, 34, 56, 0, LEAP_NOWARNING},
        {std::string(p).replace(40, 1, "x"), ACTS_BADFORMAT},
        {std::string(23, '1'), ACTS_IGNORED},
        {std::string(127, '1'), ACTS_IGNORED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        acts_code code{};
        ASSERT_EQ(acts_decode(c.line.c_str(), &code), c.kind);
        if (c.kind < ACTS_USNO)
            continue;
        EXPECT_EQ(code.year, c.year);
        EXPECT_EQ(code.day, c.day);
        EXPECT_EQ(code.hour, c.hour);
        EXPECT_EQ(code.minute, c.minute);
        EXPECT_EQ(code.second, c.second);
        EXPECT_EQ(code.nsec, c.nsec);
        EXPECT_EQ(code.leap, c.leap);
    }
    acts_code code{};
    acts_decode(nist(0, '*').c_str(), &code);
    EXPECT_EQ(code.onmark, '*');
    EXPECT_STREQ(acts_service_name(ACTS_PTB), "PTB");
    EXPECT_EQ(acts_service_name(ACTS_MARK), nullptr);
}

// ---- the dialogue ----

class Acts : public ::testing::Test {
protected:
    static bool lock_dir()
    {
        static const bool ok = [] {
            if (mount("acts-spool", "/var/spool", "tmpfs", MS_NOSUID, "mode=755") != 0)
                return false;
            if (mkdir("/var/spool/lock", 0755) != 0)
                return false;
            return mount("acts-lock", "/var/spool/lock", "tmpfs", MS_NOSUID, "mode=755") == 0;
        }();
        return ok;
    }
    void SetUp() override
    {
        if (!privdev::enter() || !lock_dir())
            GTEST_SKIP() << "needs the super-user for a /dev and /var/spool of its own";
        init_lib();
        rcfake::reset();
        unlink(kLock);
        phones({"555-0100", "555-0199"});
        sys_peer = nullptr;
        master = privdev::pty("acts0");
        ASSERT_GE(master, 0);
    }
    void start(u_int32 mode, u_char flags = 0)
    {
        clock = std::make_unique<rcfake::Assoc>(kActs, 0);
        (*clock)->ttl = mode;
        ASSERT_TRUE(refclock_newpeer(clock->get()));
        pp = (*clock)->procptr;
        pp->sloppyclockflag = flags;
        EXPECT_EQ(pp->io.fd, -1);  // the line is opened for each call
    }
    void TearDown() override
    {
        clock.reset();
        if (master >= 0)
            close(master);
        for (auto &p : sys_phone)
            p = nullptr;
        unlink(kLock);
    }
    void phones(std::initializer_list<const char *> list)
    {
        numbers.assign(list.begin(), list.end());
        size_t i = 0;
        for (; i < numbers.size(); i++)
            sys_phone[i] = numbers[i].c_str();
        for (; i < 10; i++)
            sys_phone[i] = nullptr;
    }
    // Bytes as one reading, stamped after_noon seconds.
    void bytes(const std::string &data, double after_noon)
    {
        recvbuf rb{};
        std::memcpy(rb.recv_space.X_recv_octets, data.data(), data.size());
        rb.recv_length = static_cast<int>(data.size());
        rb.recv_peer = clock->get();
        rb.fd = pp->io.fd;
        rb.recv_time = stamp(after_noon);
        pp->io.clock_recv(&rb);
    }
    void line(const std::string &text, double at = 0) { bytes(text + "\r\n", at); }
    void poll() { refclock_transmit(clock->get()); }
    void ticks(int n)
    {
        for (int i = 0; i < n; i++) {
            current_time++;
            refclock_timer(clock->get());
        }
    }
    std::string sent() { return privdev::drain(master); }
    bool event(const std::string &text) const
    {
        for (const auto &e : rcfake::events)
            if (e.code == PEVNT_CLOCK && e.text == text)
                return true;
        return false;
    }
    std::string events() const
    {
        std::string all;
        for (const auto &e : rcfake::events)
            all += "[" + e.text + "]";
        return all;
    }
    int samples() const { return (pp->coderecv - pp->codeproc + MAXSTAGE) % MAXSTAGE; }
    double newest() const { return pp->filter[pp->coderecv]; }
    // Set-up, OK and CONNECT for the number at index.
    void answer(int index)
    {
        EXPECT_EQ(sent(), std::string(kSetup) + "\r");
        line("OK");
        EXPECT_EQ(sent(), numbers[index] + "\r");
        line("CONNECT 9600");
    }

    int master = -1;
    std::vector<std::string> numbers;
    std::unique_ptr<rcfake::Assoc> clock;
    struct refclockproc *pp = nullptr;
};

TEST_F(Acts, CallReadsNistCodesEchoesMarksAndEndsAtTheTimeout)
{
    log_capture log;
    start(1);
    EXPECT_EQ(std::memcmp(&pp->refid, "NONE", 4), 0);
    EXPECT_EQ((*clock)->sstclktype, 9);
    EXPECT_EQ((*clock)->precision, -10);
    poll();
    ASSERT_GT(pp->io.fd, 0);
    EXPECT_TRUE(event(std::string("SETUP ") + kSetup)) << events();
    EXPECT_EQ(sent(), std::string(kSetup) + "\r");
    line(kSetup);  // the modem's echo of the command
    EXPECT_EQ(sent(), "");
    line("OK");
    EXPECT_TRUE(event("DIAL #0 555-0100")) << events();
    EXPECT_EQ(sent(), "555-0100\r");
    // DTR cannot be raised on a pty: logged, and the dialogue goes on.
    EXPECT_TRUE(log.has("acts: ioctl(TIOCMBIS) failed: ")) << log.text();
    line("CONNECT 9600");
    EXPECT_TRUE(event("CONNECT 9600"));

    // "*" marks: each goes back at once; the last one of a line stamps it.
    // Until the service answers with "#", codes are counted, not sampled.
    std::string code = nist(0, '*');
    bytes(code.substr(0, 30) + "*", -0.5);
    bytes(code.substr(31, 18), -0.4);
    bytes("*", 0.05);
    EXPECT_EQ(sent(), "**");
    bytes("\r\n", 0.06);
    EXPECT_EQ(samples(), 0);
    for (int s = 1; s <= 3; s++) {
        code = nist(s, '#');
        bytes(code.substr(0, 49), s - 0.1);
        bytes("#\r\n", s + 0.05);  // the mark arrives 50 ms late
        EXPECT_EQ(sent(), "#");
    }
    ASSERT_EQ(samples(), 3);
    EXPECT_NEAR(newest(), -0.05, 1e-6);
    EXPECT_EQ(std::string(pp->a_lastcode), nist(3, '#'));
    EXPECT_EQ((*clock)->refid, pp->refid);
    EXPECT_EQ(std::memcmp(&pp->refid, "NIST", 4), 0);
    EXPECT_TRUE(rcfake::clockstats.empty());

    const size_t polled = rcfake::samples.size();  // the poll's no-reply sample
    ticks(59);
    EXPECT_EQ(rcfake::samples.size(), polled);
    ticks(1);
    ASSERT_EQ(rcfake::clockstats.size(), 1u);
    EXPECT_EQ(rcfake::clockstats[0], nist(3, '#'));
    ASSERT_EQ(rcfake::samples.size(), polled + 1);
    EXPECT_NEAR(rcfake::samples.back().offset, -0.05, 1e-6);
    EXPECT_TRUE(event("close"));
    EXPECT_TRUE(log.has("acts: ioctl(TIOCMBIC) failed: "));
    EXPECT_EQ(pp->io.fd, -1);
    // A call with codes is not followed by the next number.
    ticks(40);
    EXPECT_EQ(sent(), "");
}

TEST_F(Acts, NistCodesWithStarMarksCountFromTheTenth)
{
    start(1);
    poll();
    answer(0);
    for (int i = 1; i <= 9; i++)
        line(nist(i % 4, '*'), i);
    EXPECT_EQ(samples(), 0);
    line(nist(0, '*'), 10);
    EXPECT_EQ(samples(), 1);
}

TEST_F(Acts, TwentiethCodeEndsTheCall)
{
    start(1);
    poll();
    answer(0);
    for (int i = 0; i < 19; i++) {
        line("", 0.01);
        line(usno(0), 0.02);
    }
    EXPECT_EQ(pp->io.fd > 0, true);
    EXPECT_TRUE(rcfake::clockstats.empty());
    line(usno(0), 0.02);
    EXPECT_EQ(rcfake::clockstats.size(), 1u);
    EXPECT_EQ(pp->io.fd, -1);
    EXPECT_TRUE(event("close"));
}

TEST_F(Acts, EmptyLineAndLoneMarkStampTheCode)
{
    start(1);
    poll();
    answer(0);
    // The empty line before a USNO code is its on-time mark.
    line("", 0.2);
    line(usno(0), 0.5);
    ASSERT_EQ(samples(), 1);
    EXPECT_NEAR(newest(), -0.2, 1e-6);
    EXPECT_EQ(std::memcmp(&pp->refid, "USNO", 4), 0);
    // A lone "*" after a code samples that code again at the mark.
    line("*", 0.3);
    ASSERT_EQ(samples(), 2);
    EXPECT_NEAR(newest(), -0.3, 1e-6);
    EXPECT_EQ(sent(), "*");
}

TEST_F(Acts, OtherServicesAndBadLines)
{
    start(1);
    poll();
    answer(0);
    line("", 1.1);
    line(" A14 349 12:34:57.000   ", 1.2);
    ASSERT_EQ(samples(), 1);
    EXPECT_NEAR(newest(), -0.1, 1e-6);
    EXPECT_EQ(std::memcmp(&pp->refid, "WWVB", 4), 0);
    EXPECT_EQ(pp->year, 2014);
    line(ptb(1).substr(0, 77), 1.5);  // 77 characters: no service's length
    EXPECT_EQ(sent(), "");
    bytes(ptb(1).substr(0, 77), 1.0);
    bytes("*\r\n", 1.25);
    ASSERT_EQ(samples(), 2);
    EXPECT_NEAR(newest(), -0.25, 1e-6);
    EXPECT_EQ(std::memcmp(&pp->refid, "PTB", 4), 0);
    EXPECT_EQ(pp->currentstatus, CEVNT_NOMINAL);
    line(std::string(23, 'x'), 3);
    EXPECT_EQ(pp->currentstatus, CEVNT_NOMINAL);
    EXPECT_EQ(pp->badformat, 0u);
    line("57006 349 1234xx UTC", 3);
    EXPECT_EQ(pp->currentstatus, CEVNT_BADREPLY);
    line("", 4.0);
    line("57006 400 123456 UTC", 4.0);  // day 400
    EXPECT_EQ(pp->currentstatus, CEVNT_BADTIME);
    EXPECT_EQ(samples(), 2);
    line("NO CARRIER", 5);
    EXPECT_TRUE(event("NO CARRIER"));
}

TEST_F(Acts, OverlongLineIsDroppedAndReadingGoesOn)
{
    start(1);
    poll();
    answer(0);
    // 300 characters without a line end, in several readings, then the
    // rest of that line and a good code.
    for (int i = 0; i < 3; i++)
        bytes(std::string(100, 'z'), 0.1);
    bytes("zzz\r\n\r\n", 0.4);
    line(usno(0), 0.5);
    ASSERT_EQ(samples(), 1);
    EXPECT_NEAR(newest(), -0.4, 1e-6);
    // A line of 127 characters still fits and is a line of its own.
    line(std::string(127, 'y'), 0.6);
    line("", 0.7);
    line(usno(0), 0.8);
    EXPECT_EQ(samples(), 2);
    EXPECT_NEAR(newest(), -0.7, 1e-6);
}

TEST_F(Acts, DialogueTimeouts)
{
    struct Case {
        const char *what;
        int replies;  // how far the modem gets: 0 silent, 1 OK, 2 CONNECT
        int seconds;
        const char *event;
    } cases[] = {
        {"no OK", 0, 3, "no modem"},
        {"no CONNECT", 1, 60, "no answer"},
        {"no codes", 2, 60, "no timecodes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        rcfake::reset();
        phones({"555-0100"});
        start(1);
        poll();
        sent();
        if (c.replies >= 1)
            line("OK");
        if (c.replies >= 2)
            line("CONNECT");
        ticks(c.seconds - 1);
        EXPECT_FALSE(event(c.event));
        EXPECT_GT(pp->io.fd, 0);
        ticks(1);
        EXPECT_TRUE(event(c.event)) << events();
        EXPECT_TRUE(event("close"));
        EXPECT_EQ(pp->io.fd, -1);
        EXPECT_TRUE(rcfake::clockstats.empty());
        ticks(31);  // one number only: no redial
        EXPECT_EQ(pp->io.fd, -1);
        clock.reset();
    }
}

TEST_F(Acts, FailedNumberIsFollowedByTheNextAfterThePause)
{
    start(1);
    poll();
    sent();
    line("OK");
    EXPECT_EQ(sent(), "555-0100\r");
    line("NO CARRIER");
    EXPECT_TRUE(event("NO CARRIER"));
    EXPECT_TRUE(event("close"));
    EXPECT_EQ(pp->io.fd, -1);
    ticks(29);
    EXPECT_EQ(pp->io.fd, -1);
    ticks(1);
    ASSERT_GT(pp->io.fd, 0);
    EXPECT_EQ(sent(), std::string(kSetup) + "\r");
    line("OK");
    EXPECT_TRUE(event("DIAL #1 555-0199")) << events();
    EXPECT_EQ(sent(), "555-0199\r");
    line("BUSY");  // the last number: no further pause
    ticks(60);
    EXPECT_EQ(pp->io.fd, -1);
    EXPECT_EQ(sent(), "");
}

TEST_F(Acts, DirectLineWithoutNumbers)
{
    phones({});
    start(1);
    poll();
    ASSERT_GT(pp->io.fd, 0);
    EXPECT_EQ(sent(), "T");
    line("", 0.1);
    line(usno(0), 0.2);
    EXPECT_EQ(samples(), 1);
}

TEST_F(Acts, ModesDecideWhoCalls)
{
    // Backup: only while there is no other system peer.
    start(0);
    rcfake::Assoc other(1, 0);
    sys_peer = other.get();
    poll();
    EXPECT_EQ(pp->io.fd, -1);
    EXPECT_EQ(pp->polls, 0u);
    sys_peer = clock->get();
    poll();
    EXPECT_GT(pp->io.fd, 0);
    sys_peer = nullptr;
    clock.reset();
    sent();

    // Manual: polls never call; fudge flag1 calls within a second, from
    // the first number, and is cleared.
    start(2);
    poll();
    ticks(5);
    EXPECT_EQ(pp->io.fd, -1);
    EXPECT_EQ(sent(), "");
    refclockstat fudge{};
    fudge.haveflags = CLK_HAVEFLAG1;
    fudge.flags = CLK_FLAG1;
    refclock_control(&(*clock)->srcadr, &fudge, nullptr);
    ticks(1);
    EXPECT_EQ(pp->sloppyclockflag & CLK_FLAG1, 0);
    answer(0);
    line("", 0.1);
    line(usno(0), 0.2);
    ticks(60);
    EXPECT_EQ(rcfake::clockstats.size(), 1u);
    // The call after a successful one begins at the first number again.
    refclock_control(&(*clock)->srcadr, &fudge, nullptr);
    ticks(1);
    sent();
    line("OK");
    EXPECT_EQ(sent(), "555-0100\r");
}

// ---- the UUCP lock ----

std::string file_text(const char *name)
{
    std::ifstream f(name);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST_F(Acts, LockIsTakenForTheCallAndRemovedAfter)
{
    start(1, CLK_FLAG2);
    poll();
    ASSERT_GT(pp->io.fd, 0);
    EXPECT_EQ(file_text(kLock), std::to_string(getpid()) + "\n");
    struct stat st {};
    ASSERT_EQ(stat(kLock, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ticks(3);  // no modem
    EXPECT_EQ(pp->io.fd, -1);
    EXPECT_NE(access(kLock, F_OK), 0);
}

TEST_F(Acts, ExistingLockIsAPortBusy)
{
    {
        std::ofstream other(kLock);
        other << "4242\n";
    }
    start(1, CLK_FLAG2);
    poll();
    EXPECT_TRUE(event("acts: port busy")) << events();
    EXPECT_EQ(pp->io.fd, -1);
    EXPECT_EQ(sent(), "");
    // Another program's lock outlives this clock.
    clock.reset();
    EXPECT_EQ(file_text(kLock), "4242\n");
}

TEST_F(Acts, UncreatableLockIsLoggedAsItsError)
{
    log_capture log;
    ASSERT_EQ(mount(nullptr, "/var/spool/lock", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    start(1, CLK_FLAG2);
    poll();
    ASSERT_EQ(mount(nullptr, "/var/spool/lock", nullptr, MS_REMOUNT, nullptr), 0);
    EXPECT_TRUE(log.has("acts: create lock /var/spool/lock/LCK..cua0 fails Read-only file system"))
        << log.text();
    EXPECT_FALSE(event("acts: port busy"));
    EXPECT_EQ(pp->io.fd, -1);
    EXPECT_EQ(sent(), "");
}

TEST_F(Acts, LockOfACallThatCannotOpenIsGivenBack)
{
    log_capture log;
    unlink("/dev/acts0");
    start(1, CLK_FLAG2);
    poll();
    EXPECT_TRUE(log.has("acts: open fails ")) << log.text();
    EXPECT_NE(access(kLock, F_OK), 0);
    ASSERT_GE(symlink(ptsname(master), "/dev/acts0"), 0);
    poll();  // the next poll tries again
    EXPECT_GT(pp->io.fd, 0);
}

TEST_F(Acts, ModemSetupVariableReplacesTheDefault)
{
    // The variable is looked up at a start while the string is still the
    // default, and kept for the rest of the run: this case comes last.
    set_sys_var("modemsetup=ATZ&F", sizeof("modemsetup=ATZ&F"), 0);
    start(1);
    poll();
    EXPECT_TRUE(event("SETUP ATZ&F")) << events();
    EXPECT_EQ(sent(), "ATZ&F\r");
    line("ATZ&F");
    line("OK");
    EXPECT_EQ(sent(), "555-0100\r");
}

}  // namespace
