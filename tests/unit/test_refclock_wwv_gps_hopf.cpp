// The Heath GC-1000, Austron 2201A and hopf serial drivers on ptys of a
// /dev of the test's own, and the hopf PCI board played by the test: the
// decoders over tables of replies, what each driver writes, when its
// sample is taken and against which reference time. Device requests pass
// through the test (ioctl is wrapped): it answers the board's time
// request and, where a case asks for it, keeps the modem lines of a line.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cmath>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "ntp_proto.h"
#include "ntp_refclock.h"
#include "ntp_timer.h"
#include "refclock_line.h"
#include "log_capture.h"
#include "ntp_stdlib.h"
#include "ntp_status.h"
#include "ntp_systime.h"
#include "recvbuff.h"
#include "private_dev.h"
#include "refclock_fakes.h"
#include "seam.h"

using rcfake::Assoc;

// ---- the device requests the drivers make ----

namespace {

// The wrapped ioctl below knows the board's time request by this number alone. A driver that sent
// another number would fall through to the real ioctl and get no time from the test.
constexpr unsigned long kHopfGetUtc = 0x20000;
// Compared as text with what /proc/self/fd reports, so it has to be the full absolute path.
constexpr char kBoard[] = "/dev/hopf6039";

// The answer is copied byte for byte into the driver's own buffer, so the order and the 32-bit
// width of these nine fields (36 bytes) are the layout the driver has to share. Adding or
// narrowing a field here would shift everything after it.
struct HopfTime {
    u_int32 wYear, wMonth, wDayOfWeek, wDay, wHour, wMinute, wSecond, wMilliseconds, wStatus;
};

// Shared by the wrapped ioctl, which reads next and counts, and by the tests, which fill next
// before a poll and check the counts afterwards. SetUp puts it back to zero.
struct Board {
    HopfTime next{};   // what the board answers
    int requests = 0;  // requests that reached the board
    int strays = 0;    // requests through a descriptor that is not the board
} board;

// A test sets fd once its clock is started, because the descriptor is not known earlier. From then
// on RTS requests on that line succeed and are noted here instead of reaching the pty.
struct ModemLog {
    int fd = -1;                     // the line whose modem controls work; -1: none
    std::vector<std::string> calls;  // "clear RTS", "set RTS", in order
} modem;

// Asks the kernel what a descriptor refers to rather than remembering its number, since a number
// is reused after a close. That lets the tests tell a live board descriptor from a stale one that
// now names another file.
bool is_board(int fd)
{
    char link[64], target[256];
    std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    // readlink adds no terminator, so one byte is held back for the one written below. A
    // descriptor that is not open gives -1 and counts as not the board.
    const ssize_t n = readlink(link, target, sizeof(target) - 1);
    if (n <= 0)
        return false;
    target[n] = '\0';
    return std::strcmp(target, kBoard) == 0;
}

// Descriptors of this process open on the board.
int board_descriptors()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return -1;
    while (struct dirent *e = readdir(d)) {
        // The names "." and ".." are skipped. The descriptor opendir itself holds is listed too,
        // but it leads to the fd directory and so is not counted.
        if (e->d_name[0] != '.' && is_board(std::atoi(e->d_name)))
            n++;
    }
    closedir(d);
    return n;
}

}  // namespace

extern "C" int TEMPUS_REAL(ioctl)(int fd, unsigned long request, ...) noexcept;
// Takes the place of ioctl for the drivers under test. Two kinds of request are answered here, the
// board's time and RTS on the chosen line; the rest go to the real call with their arguments
// unchanged.
extern "C" int TEMPUS_WRAP(ioctl)(int fd, unsigned long request, ...) noexcept
{
    va_list ap;
    va_start(ap, request);
    // The optional argument is fetched as a pointer whatever the request is, and is dereferenced
    // only in the two branches that know what it points to.
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (request == kHopfGetUtc) {
        // A driver that went on using a descriptor number after the board was closed would end
        // here. It gets the error of a bad descriptor, and the count lets a test demand that this
        // did not happen.
        if (!is_board(fd)) {
            board.strays++;
            errno = EBADF;
            return -1;
        }
        board.requests++;
        std::memcpy(arg, &board.next, sizeof(board.next));
        return 0;
    }
    // A line other than modem.fd goes on to the real ioctl, which refuses modem controls on a pty.
    // The Heath test of a failing RTS relies on that refusal.
    if ((request == TIOCMBIC || request == TIOCMBIS) && fd == modem.fd) {
        const int bits = *static_cast<int *>(arg);
        modem.calls.push_back(std::string(request == TIOCMBIC ? "clear" : "set") +
                              (bits == TIOCM_RTS ? " RTS" : " other"));
        return 0;
    }
    return TEMPUS_REAL(ioctl)(fd, request, arg);
}
TEMPUS_SEAM_OF(ioctl);

namespace {

using refline::kUnixToNtp;
using refline::ntp_of;
using refline::stamp_of;

// Present NTP seconds take 32 of a double's 53 bits, which leaves steps of about half a
// microsecond. This is why offsets worked out from such values are compared to 1e-6 and no closer.
double seconds_of(l_fp t) { return t.l_ui + std::ldexp(t.l_uf, -32); }

// The UTC calendar of an NTP time.
struct tm utc_of(double ntp)
{
    // The fraction is floored away before the step to the Unix epoch. Callers have to add what
    // struct tm leaves out: 1 to the month and the day of year, 1900 to the year.
    const time_t secs = static_cast<time_t>(std::floor(ntp)) - kUnixToNtp;
    struct tm t {};
    gmtime_r(&secs, &t);
    return t;
}

// Hands the bytes to the driver's receive routine as one buffer, with no input loop between, so
// all effects are visible on return. The caller picks the arrival stamp, and the data must fit the
// receive buffer because its size is not checked.
void feed(struct peer *p, const std::string &data, l_fp when)
{
    recvbuf rb{};
    std::memcpy(rb.recv_space.X_recv_octets, data.data(), data.size());
    rb.recv_length = static_cast<int>(data.size());
    rb.recv_peer = p;
    rb.fd = p->procptr->io.fd;
    rb.recv_time = when;
    p->procptr->io.clock_recv(&rb);
}

int ring(const struct refclockproc *pp)
{
    // Samples stored but not yet taken by a poll. Adding MAXSTAGE before the remainder keeps the
    // result from going negative once coderecv has wrapped: coderecv 1 and codeproc MAXSTAGE - 1
    // give 2.
    return (pp->coderecv - pp->codeproc + MAXSTAGE) % MAXSTAGE;
}

// coderecv points at the slot written last, so this has a meaning only after a sample was stored.
// The callers check ring() first or have just fed an accepted code.
double newest(const struct refclockproc *pp) { return pp->filter[pp->coderecv]; }

void clear_events(struct refclockproc *pp)
{
    // Both the counters and the status are cleared because event_of looks at both; one left over
    // would be taken for the next case's event.
    pp->noreply = pp->badformat = pp->baddata = 0;
    pp->currentstatus = CEVNT_NOMINAL;
}

// The event a case left behind: the framework counts repeats without
// raising them again, so the counters tell.
int event_of(const struct refclockproc *pp)
{
    // The order decides when several counters are set: a bad format comes before a bad time, and
    // both before a timeout. With no counter set the status itself is returned, which is
    // CEVNT_NOMINAL after clear_events.
    if (pp->badformat)
        return CEVNT_BADREPLY;
    if (pp->baddata)
        return CEVNT_BADTIME;
    if (pp->noreply)
        return CEVNT_TIMEOUT;
    return pp->currentstatus;
}

std::vector<double> good()
{
    std::vector<double> out;
    for (const auto &s : rcfake::samples) {
        // Entries carrying the no-reply dispersion or more are dropped, so what remains are the
        // offsets of real replies in the order they were taken.
        if (s.disp < REFCLOCK_NOREPLY_DISP)
            out.push_back(s.offset);
    }
    return out;
}

// Each test gets fresh board and modem records and starts its clocks through start(), which keeps
// both the associations and the pty masters for TearDown. Tests may also stop clocks early by
// erasing them from clocks.
class Clock : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!privdev::enter())
            GTEST_SKIP() << "needs the super-user for a /dev of its own";
        init_lib();
        rcfake::reset();
        // These are globals of the daemon that outlive a test, so they are set to fixed values
        // each time.
        sys_precision = -20;
        current_time = 1000;
        board = Board{};
        modem = ModemLog{};
    }
    void TearDown() override
    {
        // Destroying the associations stops their units. That comes before the masters are closed,
        // so no running clock sees its line hang up.
        clocks.clear();
        for (int m : masters)
            close(m);
        // TearDown runs even when SetUp skipped the test, so the private /dev has to be confirmed
        // again before anything is removed from it.
        if (privdev::enter())  // the /dev of the test's own, never the host's
            unlink(kBoard);
    }
    // Creates the pty if a device name is given, then the association, and starts the driver on
    // it. An empty name means no line, as for the PCI board or a test that brings its own device.
    // The returned pointer belongs to clocks and stays good until that entry is erased; later
    // starts do not move it.
    struct peer *start(unsigned type, unsigned unit, const std::string &device, int mode = 0)
    {
        if (!device.empty()) {
            masters.push_back(privdev::pty(device));
            EXPECT_GE(masters.back(), 0);
        }
        clocks.push_back(std::make_unique<Assoc>(type, unit));
        struct peer *p = clocks.back()->get();
        // The mode travels in ttl and has to be there before refclock_newpeer, because the start
        // already acts on it, for instance to pick the Heath line speed.
        p->ttl = static_cast<u_char>(mode);
        EXPECT_TRUE(refclock_newpeer(p));
        return p;
    }
    // Reads the pty made last and empties it. A call whose result is dropped therefore clears what
    // the start wrote, so that the next call shows the poll's output alone.
    std::string written() { return privdev::drain(masters.back()); }

    std::vector<int> masters;
    std::vector<std::unique_ptr<Assoc>> clocks;
};

// ---------------------------------------------------------------- Heath

constexpr unsigned kHeath = 19;

std::string heath_code(int h, int mi, int s, char tenths, int mo, int d, int y)
{
    char out[64];
    // Comes to exactly 23 characters: 10 for the time with its tenth, 5 blanks and 8 for the date.
    // The table's 22 and 24 character cases are made by cutting or adding one. The tenth is a
    // character so that a case can pass '?'.
    std::snprintf(out, sizeof(out), "%02d:%02d:%02d.%c     %02d/%02d/%02d", h, mi, s, tenths, mo, d,
                  y);
    return out;
}

TEST_F(Clock, HeathLineSpeedByModeAndIdentity)
{
    const speed_t speeds[] = {B1200, B2400, B4800, B9600};
    // The mode doubles as the unit number and device suffix, so all four clocks run side by side,
    // each on its own pty.
    for (unsigned mode = 0; mode < 4; mode++) {
        SCOPED_TRACE(mode);
        struct peer *p =
            start(kHeath, mode, "heath" + std::to_string(mode), static_cast<int>(mode));
        struct termios t {};
        ASSERT_EQ(tcgetattr(p->procptr->io.fd, &t), 0);
        EXPECT_EQ(cfgetispeed(&t), speeds[mode]);
        EXPECT_STREQ(p->procptr->clockdesc, "Heath GC-1000 Most Accurate Clock");
        EXPECT_EQ(std::memcmp(&p->procptr->refid, "WWV\0", 4), 0);
        EXPECT_EQ(p->precision, -4);
    }
}

TEST_F(Clock, HeathDecodeTable)
{
    struct peer *p = start(kHeath, 0, "heath0");
    struct refclockproc *pp = p->procptr;
    // For the impossible dates poll_at is the day the date would spill over to: 1 March for 29
    // February 2015, 1 May for 31 April. A decoder that let them run over would land right on the
    // request, so only a check of the calendar can refuse them. The case of 12:00 against a
    // request at 18:00 tests the distance instead.
    struct Case {
        const char *name;
        std::string code;
        u_int32 poll_at;  // the local time of the request, the code's reference
        int event;        // CEVNT_NOMINAL: a sample
        int day;
        long nsec;
        u_char leap;
    } cases[] = {
        {"leap day", heath_code(12, 34, 56, '7', 2, 29, 16), ntp_of(2016, 2, 29, 12, 34, 56),
         CEVNT_NOMINAL, 60, 700000000, LEAP_NOWARNING},
        {"unsynchronised", heath_code(12, 34, 56, '?', 2, 29, 16), ntp_of(2016, 2, 29, 12, 34, 56),
         CEVNT_NOMINAL, 60, 0, LEAP_NOTINSYNC},
        {"last day, leap year", heath_code(23, 59, 59, '0', 12, 31, 16),
         ntp_of(2016, 12, 31, 23, 59, 59), CEVNT_NOMINAL, 366, 0, LEAP_NOWARNING},
        {"last day, common year", heath_code(23, 59, 59, '9', 12, 31, 15),
         ntp_of(2015, 12, 31, 23, 59, 59), CEVNT_NOMINAL, 365, 900000000, LEAP_NOWARNING},
        {"first day", heath_code(0, 0, 0, '1', 1, 1, 26), ntp_of(2026, 1, 1, 0, 0, 0),
         CEVNT_NOMINAL, 1, 100000000, LEAP_NOWARNING},
        {"29 February, common year", heath_code(12, 0, 0, '0', 2, 29, 15),
         ntp_of(2015, 3, 1, 12, 0, 0), CEVNT_BADTIME, 0, 0, 0},
        {"month 13", heath_code(12, 0, 0, '0', 13, 1, 16), ntp_of(2016, 6, 1, 12, 0, 0),
         CEVNT_BADTIME, 0, 0, 0},
        {"day 0", heath_code(12, 0, 0, '0', 6, 0, 16), ntp_of(2016, 6, 1, 12, 0, 0), CEVNT_BADTIME,
         0, 0, 0},
        {"31 April", heath_code(12, 0, 0, '0', 4, 31, 16), ntp_of(2016, 5, 1, 12, 0, 0),
         CEVNT_BADTIME, 0, 0, 0},
        {"hour 25", heath_code(25, 0, 0, '0', 6, 1, 16), ntp_of(2016, 6, 1, 12, 0, 0),
         CEVNT_BADTIME, 0, 0, 0},
        {"far from the request", heath_code(12, 0, 0, '0', 6, 1, 16), ntp_of(2016, 6, 1, 18, 0, 0),
         CEVNT_BADTIME, 0, 0, 0},
        {"22 characters", heath_code(12, 0, 0, '0', 6, 1, 16).substr(1),
         ntp_of(2016, 6, 1, 12, 0, 0), CEVNT_BADREPLY, 0, 0, 0},
        {"24 characters", heath_code(12, 0, 0, '0', 6, 1, 16) + "X", ntp_of(2016, 6, 1, 12, 0, 0),
         CEVNT_BADREPLY, 0, 0, 0},
        {"23 characters, no time code", std::string(23, 'x'), ntp_of(2016, 6, 1, 12, 0, 0),
         CEVNT_BADREPLY, 0, 0, 0},
        {"no date", "12:00:00.0     xx/01/16", ntp_of(2016, 6, 1, 12, 0, 0), CEVNT_BADREPLY, 0, 0,
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clear_events(pp);
        const int before = ring(pp);
        // Stands in for the stamp a poll would leave, 0.05 s into the second.
        pp->lastrec = stamp_of(c.poll_at, 0.05);
        // The reply arrives well after the request: its arrival is no reference.
        feed(p, c.code + "\r", stamp_of(c.poll_at + 2));
        EXPECT_EQ(event_of(pp), c.event);
        if (c.event != CEVNT_NOMINAL) {
            // A refused reply must leave nothing in the ring, or the next poll would hand it on as
            // a sample.
            EXPECT_EQ(ring(pp), before);
            continue;
        }
        ASSERT_EQ(ring(pp), before + 1);
        EXPECT_EQ(pp->day, c.day);
        EXPECT_EQ(pp->nsec, c.nsec);
        EXPECT_EQ(pp->leap, c.leap);
        // The code's whole seconds equal poll_at, so the offset is its fraction less 0.05: tenth 7
        // gives 0.65. The '?' reply counts as tenth 0 and gives -0.05, stored although the leap
        // bits say unsynchronised.
        EXPECT_NEAR(newest(pp), c.nsec / 1e9 - 0.05, 1e-6);
    }
    // A bare line end after a reply is no reply at all.
    clear_events(pp);
    feed(p, "\r", stamp_of(ntp_of(2016, 6, 1, 12, 0, 0)));
    EXPECT_EQ(event_of(pp), CEVNT_NOMINAL);
}

TEST_F(Clock, HeathPollPulsesRtsAroundTheRequestAndTakesTheSampleNextPoll)
{
    struct peer *p = start(kHeath, 0, "heath0");
    struct refclockproc *pp = p->procptr;
    // Needs the started clock's descriptor; without it the RTS requests would fail on the pty and
    // be reported as a fault.
    modem.fd = pp->io.fd;
    written();

    pp->conf->clock_poll(0, p);
    EXPECT_EQ(written(), "T");
    EXPECT_EQ(modem.calls, (std::vector<std::string>{"clear RTS", "set RTS"}));
    EXPECT_EQ(pp->noreply, 1u);  // nothing gathered before the first request
    EXPECT_EQ(pp->currentstatus, CEVNT_TIMEOUT);
    EXPECT_TRUE(good().empty());

    // The reply tells the time 0.25 s before the request was stamped.
    const double polled = seconds_of(pp->lastrec);
    // The code carries tenths, so the told time is cut to one: a request stamped at x.37 gives
    // x.12, told as x.1, and an offset of -0.27.
    const double told = std::floor((polled - 0.25) * 10) / 10;
    const struct tm t = utc_of(told);
    // Rounded, not cut, because a double of this size may hold 0.3 as 0.2999998, which would
    // otherwise print as 2.
    const int tenth = static_cast<int>(std::lround((told - std::floor(told)) * 10)) % 10;
    const std::string code =
        heath_code(t.tm_hour, t.tm_min, t.tm_sec, static_cast<char>('0' + tenth), t.tm_mon + 1,
                   t.tm_mday, t.tm_year % 100);
    feed(p, code + "\r", stamp_of(static_cast<u_int32>(polled) + 1));
    EXPECT_TRUE(good().empty());  // kept for the next poll

    // The second poll takes the stored sample and also sends the next request, hence the further
    // "T" below. Of the two polls, one is expected in the counter.
    pp->conf->clock_poll(0, p);
    ASSERT_EQ(good().size(), 1u);
    EXPECT_NEAR(good()[0], told - polled, 1e-6);
    EXPECT_EQ(rcfake::clockstats, std::vector<std::string>{code});
    EXPECT_EQ(pp->polls, 1u);
    EXPECT_EQ(written(), "T");
}

TEST_F(Clock, HeathRequestGoesOutWhenRtsCannotBeCleared)
{
    // A pty has no modem controls: the request is still written.
    struct peer *p = start(kHeath, 0, "heath0");
    struct refclockproc *pp = p->procptr;
    written();
    clear_events(pp);
    pp->conf->clock_poll(0, p);
    EXPECT_EQ(written(), "T");
    std::vector<std::string> texts;
    for (const auto &e : rcfake::events)
        texts.push_back(e.text);
    // The refused modem request is reported as a fault first, then the empty ring as no reply. The
    // whole list is compared, so no further event may turn up.
    EXPECT_EQ(texts, (std::vector<std::string>{"clk_fault", "clk_no_reply"}));
}

// ---------------------------------------------------------------- Austron 2201A

constexpr unsigned kAustron = 10;

TEST_F(Clock, As2201DecodeTable)
{
    struct peer *p = start(kAustron, 0, "gps0");
    struct refclockproc *pp = p->procptr;
    EXPECT_STREQ(pp->clockdesc, "Austron 2201A GPS Receiver");
    EXPECT_EQ(std::memcmp(&pp->refid, "GPS\0", 4), 0);
    EXPECT_EQ(p->precision, -20);
    // The shortest accepted line has 19 characters, which is why the 18 character one is a bad
    // reply. "-12" passes as a number where the milliseconds stand, so it is refused as a bad time
    // and not as a bad format. The one-digit year still gives the 2016 time, with the leap bits
    // set to unsynchronised.
    struct Case {
        const char *name;
        std::string line;
        u_int32 poll_at;
        int event;
        int day;
        long nsec;
        u_char leap;
    } cases[] = {
        {"time code", "16:060:12:34:56.789 +1 00", ntp_of(2016, 2, 29, 12, 34, 56), CEVNT_NOMINAL,
         60, 789000000, LEAP_NOWARNING},
        {"just long enough", "16:366:23:59:59.000", ntp_of(2016, 12, 31, 23, 59, 59), CEVNT_NOMINAL,
         366, 0, LEAP_NOWARNING},
        {"one-digit year: not synchronised", "6:060:12:34:56.789 ?",
         ntp_of(2016, 2, 29, 12, 34, 56), CEVNT_NOMINAL, 60, 789000000, LEAP_NOTINSYNC},
        {"18 characters", "16:060:12:34:56.78", ntp_of(2016, 2, 29, 12, 34, 56), CEVNT_BADREPLY, 0,
         0, 0},
        {"no milliseconds", "16:060:12:34:56 xxxxxx", ntp_of(2016, 2, 29, 12, 34, 56),
         CEVNT_BADREPLY, 0, 0, 0},
        {"words", "THE RECEIVER SAYS HELLO", ntp_of(2016, 2, 29, 12, 34, 56), CEVNT_BADREPLY, 0, 0,
         0},
        {"day 400", "16:400:12:34:56.789 ", ntp_of(2016, 2, 29, 12, 34, 56), CEVNT_BADTIME, 0, 0,
         0},
        {"minute 61", "16:060:12:61:56.789 ", ntp_of(2016, 2, 29, 12, 34, 56), CEVNT_BADTIME, 0, 0,
         0},
        {"negative milliseconds", "16:060:12:34:56.-12 ", ntp_of(2016, 2, 29, 12, 34, 56),
         CEVNT_BADTIME, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clear_events(pp);
        const int before = ring(pp);
        pp->lastrec = stamp_of(c.poll_at, 0.125);
        feed(p, c.line + "\r", stamp_of(c.poll_at + 1));
        EXPECT_EQ(event_of(pp), c.event);
        if (c.event != CEVNT_NOMINAL) {
            EXPECT_EQ(ring(pp), before);
            continue;
        }
        ASSERT_EQ(ring(pp), before + 1);
        EXPECT_EQ(pp->day, c.day);
        EXPECT_EQ(pp->nsec, c.nsec);
        EXPECT_EQ(pp->leap, c.leap);
        // As with the Heath, the fraction less the request's 0.125 s: 0.789 gives 0.664. The
        // arrival a second later plays no part.
        EXPECT_NEAR(newest(pp), c.nsec / 1e9 - 0.125, 1e-6);
    }
}

TEST_F(Clock, As2201PollStampsTheRequestOrWithFlag2TheArrival)
{
    struct peer *p = start(kAustron, 1, "gps1");
    struct refclockproc *pp = p->procptr;
    pp->conf->clock_poll(1, p);
    EXPECT_EQ(written(), "\r*toc\r");
    EXPECT_EQ(pp->noreply, 1u);
    EXPECT_EQ(pp->polls, 1u);

    const double polled = seconds_of(pp->lastrec);
    // Puts the code between 0.5 and 1.5 s before the request: a poll at x.7 tells x for -0.7, one
    // at x.2 tells x - 1 for -1.2.
    const double told = std::floor(polled - 0.5);  // the code names a second before the poll
    const struct tm t = utc_of(told);
    char code[64];
    std::snprintf(code, sizeof(code), "%02d:%03d:%02d:%02d:%02d.000", t.tm_year % 100,
                  t.tm_yday + 1, t.tm_hour, t.tm_min, t.tm_sec);
    // Copied before the reply is fed, so the reference can be compared with the request's stamp
    // whatever the driver does to lastrec.
    const l_fp request = pp->lastrec;
    feed(p, std::string(code) + "\r", stamp_of(static_cast<u_int32>(polled) + 3));
    EXPECT_TRUE(good().empty());
    // The accepted code's reference time is the request's stamp.
    EXPECT_EQ(pp->lastref.l_ui, request.l_ui);
    EXPECT_EQ(pp->lastref.l_uf, request.l_uf);
    pp->conf->clock_poll(1, p);
    ASSERT_EQ(good().size(), 1u);
    EXPECT_NEAR(good()[0], told - polled, 1e-6);

    // With flag2 the arrival is the reference, and the poll leaves it be.
    pp->sloppyclockflag |= CLK_FLAG2;
    // The arrival is placed 1.25 s after the told second, so the expected offset is -1.25 and
    // cannot be confused with the one measured from the request.
    const u_int32 arrival = static_cast<u_int32>(told) + 1;
    feed(p, std::string(code) + "\r", stamp_of(arrival, 0.25));
    EXPECT_NEAR(newest(pp), told - (arrival + 0.25), 1e-6);
    pp->conf->clock_poll(1, p);
    // Without the flag this poll would have put its own request's stamp here.
    EXPECT_EQ(pp->lastrec.l_ui, arrival);
    ASSERT_EQ(good().size(), 2u);
}

TEST_F(Clock, As2201StatisticsAnswersJoinTheNextClockstatsLine)
{
    struct peer *p = start(kAustron, 2, "gps2");
    struct refclockproc *pp = p->procptr;
    const u_int32 now = ntp_of(2016, 2, 29, 12, 34, 56);
    // No poll runs in this test, so this one stamp serves as the reference of every code fed
    // below.
    pp->lastrec = stamp_of(now);
    const std::string code = "16:060:12:34:56.000";

    // A count of 3, three lines, then the time code: one line, joined.
    feed(p, code + "\r", stamp_of(now));
    rcfake::clockstats.clear();
    // The "3" announces how many lines follow. The empty one counts as well and adds just its
    // separating blank, which explains the two blanks in the joined line.
    for (const char *l : {"3", "first answer", "", "third answer"})
        feed(p, std::string(l) + "\r", stamp_of(now));
    EXPECT_TRUE(rcfake::clockstats.empty());
    const int before = ring(pp);
    feed(p, code + "\r", stamp_of(now));
    EXPECT_EQ(rcfake::clockstats, std::vector<std::string>{code + " first answer  third answer"});
    EXPECT_EQ(ring(pp), before + 1);

    // flag4: a statistics command after each code, the twenty in order
    // and round again.
    pp->sloppyclockflag |= CLK_FLAG4;
    written();
    rcfake::clockstats.clear();
    // Each code logs what was gathered since the one before and then sends the next command. The
    // 21st round shows the list of twenty starting over with ITF. As nothing polls here, the text
    // written is the statistics commands alone.
    for (int i = 0; i < 21; i++) {
        feed(p, code + "\r", stamp_of(now));
        feed(p, "1\r", stamp_of(now));
        feed(p, "answer " + std::to_string(i) + "\r", stamp_of(now));
    }
    EXPECT_EQ(written(),
              "ITF\rETF\rLORAN ENSEMBLE\rLORAN TDATA\rID;OPT;VER\r"
              "ITF\rETF\rLORAN ENSEMBLE\rTRSTAT\rPOS;PPS;PPSOFF\r"
              "ITF\rETF\rLORAN ENSEMBLE\rLORAN TDATA\rUTC\r"
              "ITF\rETF\rLORAN ENSEMBLE\rTRSTAT\rOSC;ET;TEMP\r"
              "ITF\r");
    ASSERT_GE(rcfake::clockstats.size(), 20u);
    // Entry 0 is the first code, with nothing gathered yet, so answer i appears in entry i + 1,
    // after the command that asked for it.
    EXPECT_EQ(rcfake::clockstats[1], code + " ITF answer 0");
    EXPECT_EQ(rcfake::clockstats[20], code + " OSC;ET;TEMP answer 19");

    // Answers too long for the gathered text are left out whole.
    pp->sloppyclockflag &= ~CLK_FLAG4;
    // This code flushes the last answer of the loop, so the next count starts with nothing
    // gathered.
    feed(p, code + "\r", stamp_of(now));
    rcfake::clockstats.clear();
    feed(p, "3\r", stamp_of(now));
    for (char c : {'a', 'b', 'c'})
        feed(p, std::string(90, c) + "\r", stamp_of(now));
    feed(p, code + "\r", stamp_of(now));
    ASSERT_EQ(rcfake::clockstats.size(), 1u);
    // The first answer fits; the second would not, and neither it nor the third leaves a part
    // behind.
    EXPECT_EQ(rcfake::clockstats[0], code + " " + std::string(90, 'a'));
}

// ---------------------------------------------------------------- hopf serial

constexpr unsigned kHopfSerial = 38;

std::string hopf_code(int status, int h, int mi, int s, int d, int mo, int y)
{
    char out[32];
    // One hex status digit, a second character fixed at 5, then hour, minute, second, day, month
    // and year in two digits each, 14 characters in all. The 5 stays the same for every date and
    // good samples are still expected, so the date does not hang on it.
    std::snprintf(out, sizeof(out), "%X5%02d%02d%02d%02d%02d%02d", status, h, mi, s, d, mo, y);
    return out;
}

TEST_F(Clock, HopfSerialStatusDigitsAndFields)
{
    log_capture log;
    struct peer *p = start(kHopfSerial, 0, "hopfclock0");
    struct refclockproc *pp = p->procptr;
    EXPECT_TRUE(
        log.has("hopfSerialClock(0) fd: " + std::to_string(pp->io.fd) + " dev: /dev/hopfclock0"));
    EXPECT_STREQ(pp->clockdesc, "hopf Elektronik serial clock");
    EXPECT_EQ(std::memcmp(&pp->refid, "hopf", 4), 0);
    EXPECT_EQ(p->precision, -10);
    const u_int32 at = ntp_of(2026, 12, 26, 12, 34, 56);
    // The upper two bits of the status digit decide: 8, C and B have the top bit and are radio
    // time, 4 is free running and needs flag1, and 0 and 3 give no time even with flag1. Fields
    // out of range are a bad reply, whatever the status.
    struct Case {
        const char *name;
        std::string code;
        bool flag1;
        int event;  // CEVNT_NOMINAL: a sample
        u_char leap;
        int year;
    } cases[] = {
        {"radio time", hopf_code(0x8, 12, 34, 56, 26, 12, 26), false, CEVNT_NOMINAL, LEAP_NOWARNING,
         2026},
        {"radio time, high bits", hopf_code(0xC, 12, 34, 56, 26, 12, 26), false, CEVNT_NOMINAL,
         LEAP_NOWARNING, 2026},
        {"other bits ignored", hopf_code(0xB, 12, 34, 56, 26, 12, 26), false, CEVNT_NOMINAL,
         LEAP_NOWARNING, 2026},
        {"free running", hopf_code(0x4, 12, 34, 56, 26, 12, 26), false, CEVNT_BADTIME,
         LEAP_NOTINSYNC, 2026},
        {"free running, flag1", hopf_code(0x4, 12, 34, 56, 26, 12, 26), true, CEVNT_NOMINAL,
         LEAP_NOWARNING, 2026},
        {"no time", hopf_code(0x0, 12, 34, 56, 26, 12, 26), true, CEVNT_BADTIME, LEAP_NOTINSYNC,
         2026},
        {"no time, low bits", hopf_code(0x3, 12, 34, 56, 26, 12, 26), false, CEVNT_BADTIME,
         LEAP_NOTINSYNC, 2026},
        {"hour 24", hopf_code(0x8, 24, 34, 56, 26, 12, 26), false, CEVNT_BADREPLY, 0, 0},
        {"minute 60", hopf_code(0x8, 12, 60, 56, 26, 12, 26), false, CEVNT_BADREPLY, 0, 0},
        {"day 32", hopf_code(0x8, 12, 34, 56, 32, 12, 26), false, CEVNT_BADREPLY, 0, 0},
        {"month 0", hopf_code(0x8, 12, 34, 56, 26, 0, 26), false, CEVNT_BADREPLY, 0, 0},
        {"short", "851234562612", false, CEVNT_BADREPLY, 0, 0},
        {"not hex", "Z51234562612261", false, CEVNT_BADREPLY, 0, 0},
        {"negative field", "85-1345626122 6", false, CEVNT_BADREPLY, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clear_events(pp);
        pp->leap = 0;
        pp->sloppyclockflag = c.flag1 ? CLK_FLAG1 : 0;
        rcfake::clockstats.clear();
        const size_t before = good().size();
        // Needed for each case, since the driver ignores a code that no poll asked for.
        pp->conf->clock_poll(0, p);
        // STX and ETX frame the code; they are no part of the text.
        feed(p, "\x02" + c.code + "\r", stamp_of(at, 0.3));
        EXPECT_EQ(event_of(pp), c.event);
        // Nothing is said about leap, year or day here, because a bad reply gives no decoded time
        // to compare. A code refused for its status, by contrast, is expected to have its date
        // filled in.
        if (c.event == CEVNT_BADREPLY) {
            EXPECT_EQ(good().size(), before);
            continue;
        }
        EXPECT_EQ(pp->leap, c.leap);
        EXPECT_EQ(pp->year, c.year);
        // 26 December is day 334 + 26 of a common year.
        EXPECT_EQ(pp->day, 360);
        if (c.event == CEVNT_NOMINAL) {
            ASSERT_EQ(good().size(), before + 1);  // taken at once
            // The driver sends no request, so the arrival is the reference: the code names the
            // full second and came 0.3 s into it.
            EXPECT_NEAR(good().back(), -0.3, 1e-6);
            EXPECT_EQ(rcfake::clockstats, std::vector<std::string>{c.code});
        } else {
            EXPECT_EQ(good().size(), before);
        }
    }
}

TEST_F(Clock, HopfSerialTakesOnlyTheCodeAfterAPoll)
{
    struct peer *p = start(kHopfSerial, 1, "hopfclock1");
    struct refclockproc *pp = p->procptr;
    const u_int32 at = ntp_of(1998, 3, 1, 0, 0, 1);
    const std::string code = hopf_code(0x8, 0, 0, 1, 1, 3, 98);
    feed(p, code + "\r", stamp_of(at));
    EXPECT_TRUE(good().empty());  // unasked
    EXPECT_EQ(event_of(pp), CEVNT_NOMINAL);

    pp->conf->clock_poll(1, p);
    EXPECT_EQ(written(), "");         // a poll sends nothing
    feed(p, "\x03\r", stamp_of(at));  // a line end of nothing keeps the poll armed
    feed(p, code + "\r", stamp_of(at, 0.5));
    // The code before this one used up the poll, so this one is dropped though it is just as
    // valid.
    feed(p, code + "\r", stamp_of(at + 1, 0.5));
    ASSERT_EQ(good().size(), 1u);
    EXPECT_NEAR(good()[0], -0.5, 1e-6);
    EXPECT_EQ(pp->year, 1998);
    EXPECT_EQ(pp->day, 60);
    EXPECT_EQ(pp->polls, 1u);

    // Years below 98 are this century's.
    pp->conf->clock_poll(1, p);
    // 98 was read as 1998 above and 97 becomes 2097, which fixes the turning point between the
    // two.
    feed(p, hopf_code(0x8, 0, 0, 1, 1, 3, 97) + "\r", stamp_of(at));
    EXPECT_EQ(pp->year, 2097);
}

// ---------------------------------------------------------------- hopf PCI

constexpr unsigned kHopfPci = 39;

void make_board()
{
    // An ordinary empty file is enough: the driver opens it, and the wrapped ioctl recognises it
    // by its path and answers for it.
    const int fd = open(kBoard, O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
}

// The board's record of an NTP time.
HopfTime record_of(double ntp, u_int32 status)
{
    const struct tm t = utc_of(ntp);
    HopfTime h{};
    h.wYear = static_cast<u_int32>(t.tm_year + 1900);
    h.wMonth = static_cast<u_int32>(t.tm_mon + 1);
    h.wDayOfWeek = static_cast<u_int32>(t.tm_wday);
    h.wDay = static_cast<u_int32>(t.tm_mday);
    h.wHour = static_cast<u_int32>(t.tm_hour);
    h.wMinute = static_cast<u_int32>(t.tm_min);
    h.wSecond = static_cast<u_int32>(t.tm_sec);
    // The fraction is cut to whole milliseconds, so the value stays within 0 to 999 and the told
    // time is at most 1 ms early.
    h.wMilliseconds = static_cast<u_int32>((ntp - std::floor(ntp)) * 1000);
    h.wStatus = status;
    return h;
}

double now_ntp()
{
    l_fp now{};
    get_systime(&now);
    return seconds_of(now);
}

TEST_F(Clock, HopfPciStatusBitsAndTheRecord)
{
    make_board();
    struct peer *p = start(kHopfPci, 0, "");
    struct refclockproc *pp = p->procptr;
    EXPECT_EQ(pp->io.fd, -1);  // nothing to read from: the poll asks
    EXPECT_EQ(pp->io.clock_recv, nullptr);
    EXPECT_STREQ(pp->clockdesc, "hopf Elektronik PCI radio board");
    EXPECT_EQ(std::memcmp(&pp->refid, "hopf", 4), 0);
    EXPECT_EQ(p->precision, -10);
    // Bit 0x80 marks valid time whether or not 0x40 is set; 0x40 alone is free running and needs
    // flag1. Bit 0x20 announces a leap second, but with neither of the other two it does not count
    // and the clock stays unsynchronised.
    struct Case {
        const char *name;
        u_int32 status;
        bool flag1;
        int event;
        u_char leap;
    } cases[] = {
        {"valid", 0xC0, false, CEVNT_NOMINAL, LEAP_NOWARNING},
        {"valid, radio", 0x80, false, CEVNT_NOMINAL, LEAP_NOWARNING},
        {"leap second announced", 0xE0, false, CEVNT_NOMINAL, LEAP_ADDSECOND},
        {"free running", 0x40, false, CEVNT_BADTIME, LEAP_NOTINSYNC},
        {"free running, flag1", 0x40, true, CEVNT_NOMINAL, LEAP_NOWARNING},
        {"no time", 0x00, true, CEVNT_BADTIME, LEAP_NOTINSYNC},
        {"no time, leap bit", 0x20, false, CEVNT_BADTIME, LEAP_NOTINSYNC},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clear_events(pp);
        pp->sloppyclockflag = c.flag1 ? CLK_FLAG1 : 0;
        rcfake::clockstats.clear();
        const size_t before = good().size();
        // The board runs 0.4 s behind the host.
        board.next = record_of(now_ntp() - 0.4, c.status);
        // The record was made from the host's time just before, so the offset is the 0.4 s plus
        // the short wait until the poll. The tolerance of 0.05 covers both that and the cut to
        // milliseconds.
        pp->conf->clock_poll(0, p);
        EXPECT_EQ(event_of(pp), c.event);
        EXPECT_EQ(pp->leap, c.leap);
        char text[80];
        std::snprintf(text, sizeof(text), "ST: %02X T: %02u:%02u:%02u.%03u D: %02u.%02u.%04u",
                      c.status, board.next.wHour, board.next.wMinute, board.next.wSecond,
                      board.next.wMilliseconds, board.next.wDay, board.next.wMonth,
                      board.next.wYear);
        // The text is written for refused records too, while clockstats receives it for accepted
        // ones alone.
        EXPECT_STREQ(pp->a_lastcode, text);
        if (c.event == CEVNT_NOMINAL) {
            ASSERT_EQ(good().size(), before + 1);  // at the poll itself
            EXPECT_NEAR(good().back(), -0.4, 0.05);
            EXPECT_EQ(rcfake::clockstats, std::vector<std::string>{text});
        } else {
            EXPECT_EQ(good().size(), before);
            EXPECT_TRUE(rcfake::clockstats.empty());
        }
    }
    EXPECT_EQ(pp->polls, std::size(cases));

    // A record the board could not mean is refused before it is used.
    for (auto spoil : {+[](HopfTime &h) { h.wMonth = 13; }, +[](HopfTime &h) { h.wDay = 0; },
                       +[](HopfTime &h) { h.wHour = 0xffffffffu; },
                       +[](HopfTime &h) { h.wMilliseconds = 1000; }}) {
        clear_events(pp);
        board.next = record_of(now_ntp(), 0xC0);
        // The + before each lambda turns it into a plain function pointer, which gives the list
        // one common type. The hour 0xffffffff would be -1 as a signed number and slip past a
        // check of the upper limit alone.
        spoil(board.next);
        const size_t before = good().size();
        pp->conf->clock_poll(0, p);
        EXPECT_EQ(event_of(pp), CEVNT_BADREPLY);
        EXPECT_EQ(good().size(), before);
    }
    EXPECT_EQ(board.strays, 0);
}

TEST_F(Clock, HopfPciBoardIsOpenedOnceAndClosedByTheLastUnit)
{
    make_board();
    struct peer *a = start(kHopfPci, 0, "");
    struct peer *b = start(kHopfPci, 1, "");
    EXPECT_EQ(board_descriptors(), 1);

    // Unit 0 stops; a file opened meanwhile may take any number freed.
    clocks.erase(clocks.begin());
    // The system hands out the lowest free number. Had unit 0 closed the board on stopping, this
    // file could take its place and unit 1's request would be counted as a stray.
    const int other = open("/dev/null", O_RDONLY);
    board.next = record_of(now_ntp(), 0xC0);
    b->procptr->conf->clock_poll(1, b);
    EXPECT_EQ(board.requests, 1);
    EXPECT_EQ(good().size(), 1u);
    EXPECT_EQ(board_descriptors(), 1);
    close(other);

    // The last unit closes the board; a restart opens it again, once.
    clocks.clear();
    EXPECT_EQ(board_descriptors(), 0);
    // Repeated because a count of users that was off by one after a full stop would show as a
    // board left open or not opened in a later round.
    for (int round = 0; round < 3; round++) {
        a = start(kHopfPci, 0, "");
        EXPECT_EQ(board_descriptors(), 1);
        board.next = record_of(now_ntp(), 0xC0);
        a->procptr->conf->clock_poll(0, a);
        clocks.clear();
        EXPECT_EQ(board_descriptors(), 0);
    }
    // One request by unit 1 and one in each of the three rounds.
    EXPECT_EQ(board.requests, 4);
    EXPECT_EQ(board.strays, 0);
}

TEST_F(Clock, HopfPciWithoutABoardComplainsAtEveryPoll)
{
    unlink(kBoard);
    log_capture log;
    // The start is expected to succeed even with no board there; the lack of it shows at the
    // polls.
    struct peer *p = start(kHopfPci, 2, "");
    for (int i = 0; i < 3; i++)
        p->procptr->conf->clock_poll(2, p);
    EXPECT_EQ(log.count("HOPF_P(2): HOPF_CLOCK_GET_UTC: No such file or directory"), 3)
        << log.text();
    EXPECT_TRUE(good().empty());
    EXPECT_EQ(board.requests + board.strays, 0);  // nothing asked through no board
    EXPECT_EQ(p->procptr->polls, 3u);

    // A board that turns up is opened by the next unit to start.
    make_board();
    struct peer *q = start(kHopfPci, 3, "");
    board.next = record_of(now_ntp(), 0xC0);
    q->procptr->conf->clock_poll(3, q);
    // The older unit, started without a board, now gets its time through the descriptor unit 3
    // opened, with no restart of its own.
    p->procptr->conf->clock_poll(2, p);
    EXPECT_EQ(board.requests, 2);
    EXPECT_EQ(good().size(), 2u);
}

}  // namespace
