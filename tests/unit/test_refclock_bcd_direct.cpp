// The Forum Graphic and Datum drivers (binary BCD replies to a request on
// a serial line) and the Conrad parallel-port clock (an 18-byte record
// read at each poll). The test process has a mount namespace of its own
// with a private /dev: the serial devices are ptys whose master the test
// holds, the Conrad device is a regular file of records, one read per poll.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "log_capture.h"
#include "ntp_proto.h"
#include "ntp_refclock.h"
#include "ntp_stdlib.h"
#include "ntp_status.h"
#include "ntp_syslog.h"
#include "ntp_systime.h"
#include "ntp_timer.h"
#include "private_dev.h"
#include "recvbuff.h"
#include "refclock_fakes.h"
#include "refclock_line.h"

using rcfake::Assoc;

namespace {

constexpr int kDatum = 17;
constexpr int kPcf = 35;
constexpr int kFg = 37;

using refline::feed;
using refline::kUnixToNtp;
using refline::ntp_of;
using refline::Receiver;
using refline::stamp_of;

// Offsets handed to the clock filter, without the no-reply samples.
std::vector<double> good()
{
    std::vector<double> out;
    for (const auto &s : rcfake::samples) {
        if (s.disp < REFCLOCK_NOREPLY_DISP)
            out.push_back(s.offset);
    }
    return out;
}

// Sets the error counters, the status and the captured samples and log lines back to zero, so that
// later checks see just what the next reply caused. The decode table calls it after using up the
// reply that the driver drops at start.
void clear_counts(struct peer *p)
{
    struct refclockproc *pp = p->procptr;
    pp->noreply = pp->badformat = pp->baddata = 0;
    pp->currentstatus = 0;
    rcfake::samples.clear();
    rcfake::clockstats.clear();
}

// Takes ints so that values above 0x7F can be written without casts. push_back also keeps zero
// bytes, where a string built from a plain literal would end at the first NUL.
std::string bytes(std::initializer_list<int> b)
{
    std::string s;
    for (int c : b)
        s.push_back(static_cast<char>(c));
    return s;
}

// Each test creates its device first, as a Receiver pty or a file from write_records, and then an
// Assoc that refclock_newpeer starts on it. Polls come from refclock_transmit and serial replies
// from feed with a chosen arrival stamp. Results are read from the vectors in rcfake and from the
// association's procptr. Those vectors are shared by all the tests, so they are reset both before
// and after each one.
class DirectAndBcdClock : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The tests create and unlink names under /dev, so without a private namespace they must
        // not run. A skip in SetUp also keeps the test body from being entered.
        if (!privdev::enter())
            GTEST_SKIP() << "needs a mount namespace of its own (root)";
        init_lib();
        rcfake::reset();
        // The precision is a power of two in seconds: 2^-20 is about a microsecond.
        sys_precision = -20;
        current_time = 1000;
        init_refclock();
    }
    void TearDown() override { rcfake::reset(); }
};

// ---------------------------------------------------------------- Forum Graphic

const std::string kFgInit = bytes({0x10, 'H', 0x10, 0x0D}) + std::string(22, '\0');
// Differs from kFgInit in the letter alone. Both are 4 bytes and 22 NULs, 26 in all, and the
// comparison with rx.written() covers the NULs too.
const std::string kFgDate = bytes({0x10, 'D', 0x10, 0x0D}) + std::string(22, '\0');

// A reply block: DLE, a letter, then the BCD fields given, padded to 26.
std::string fg_reply(std::initializer_list<int> fields, const std::string &lead = "")
{
    // The lead bytes count towards the 25, so they push the fields back without making the block
    // longer. Eight fields without a lead give 2 + 8 = 10 bytes, then 15 NULs and the newline.
    std::string s = lead + bytes({0x10, 'D'}) + bytes(fields);
    if (s.size() < 25)
        s += std::string(25 - s.size(), '\0');
    return s + "\n";
}

// Follows a start from the first write to the first log line: the start sends the init block, each
// poll sends the date request, and the first reply yields no sample although it is well formed.
// The same block, fed again, is then accepted.
TEST_F(DirectAndBcdClock, FgRequestsAndFirstReplyDropped)
{
    Receiver rx("fgclock0");
    Assoc a(kFg, 0);
    ASSERT_TRUE(refclock_newpeer(a.get()));
    EXPECT_EQ(rx.written(), kFgInit);
    EXPECT_EQ(a->precision, -10);
    EXPECT_EQ(std::memcmp(&a->procptr->refid, "GPS\0", 4), 0);
    refclock_transmit(a.get());
    EXPECT_EQ(rx.written(), kFgDate);
    EXPECT_EQ(a->procptr->polls, 1u);
    EXPECT_TRUE(rcfake::clockstats.empty());  // no time code yet

    const u_int32 t = ntp_of(2026, 6, 1, 12, 34, 56);  // day 152
    // Two decimal digits to a byte: 0x26 is the year, 0x01 and 0x52 together are day 152, and then
    // come hour, minute and second.
    const std::string code = fg_reply({0x26, 0x01, 0x52, 0x12, 0x34, 0x56, 0x00, 0x00});
    feed(a.get(), code, stamp_of(t, 0.25));
    EXPECT_TRUE(good().empty()) << "the first reply after start is dropped";
    feed(a.get(), code, stamp_of(t, 0.25));
    ASSERT_EQ(good().size(), 1u);
    // The offset is the time in the code minus the arrival time: a whole second that arrived at
    // .25 gives -0.25.
    EXPECT_NEAR(good()[0], -0.25, 1e-6);
    EXPECT_STREQ(a->procptr->a_lastcode, "2026 152 12 34 56");
    EXPECT_DOUBLE_EQ(a->procptr->disp, 0.00001);
    // The time code is logged by the poll after the reply, so it takes a second transmit for the
    // line to appear.
    refclock_transmit(a.get());
    ASSERT_EQ(rcfake::clockstats.size(), 1u);
    EXPECT_EQ(rcfake::clockstats[0], "2026 152 12 34 56");
}

// In the plain row the last two bytes, 0x25 and 0x70, add 0.025007 s, which against an arrival at
// .5 gives -0.474993. The rows for 2098 and 1999 still expect -0.5: the year in the reply shows in
// a_lastcode but does not move the offset. The "dle too late" block has the full 26 bytes, but its
// DLE at index 20 leaves room for four field bytes only.
TEST_F(DirectAndBcdClock, FgReplyDecodeTable)
{
    const u_int32 t = ntp_of(2026, 6, 1, 12, 34, 56);  // day 152
    struct Case {
        const char *name;
        std::string block;
        int event;         // 0: a sample
        double offset;     // of the sample, arrival at t + 0.5
        const char *code;  // a_lastcode after it, or nullptr
    } cases[] = {
        {"plain", fg_reply({0x26, 0x01, 0x52, 0x12, 0x34, 0x56, 0x25, 0x70}), 0, 0.025007 - 0.5,
         "2026 152 12 34 56"},
        {"bytes before the dle", fg_reply({0x26, 0x01, 0x52, 0x12, 0x34, 0x56, 0x00, 0x00}, "ab"),
         0, -0.5, "2026 152 12 34 56"},
        {"hundreds nibble only", fg_reply({0x26, 0xF1, 0x52, 0x12, 0x34, 0x56, 0x00, 0x00}), 0,
         -0.5, "2026 152 12 34 56"},
        {"year 98 is 2098", fg_reply({0x98, 0x01, 0x52, 0x12, 0x34, 0x56, 0x00, 0x00}), 0, -0.5,
         "2098 152 12 34 56"},
        {"year 99 is 1999", fg_reply({0x99, 0x01, 0x52, 0x12, 0x34, 0x56, 0x00, 0x00}), 0, -0.5,
         "1999 152 12 34 56"},
        {"23 bytes", fg_reply({0x26, 0x01, 0x52, 0x12, 0x34, 0x56}).substr(0, 23), CEVNT_BADREPLY,
         0, nullptr},
        {"no dle", std::string(30, 'x'), CEVNT_BADREPLY, 0, nullptr},
        {"dle too late", std::string(20, 'x') + bytes({0x10, 'D', 0x26, 0x01, 0x52, 0x12}),
         CEVNT_BADREPLY, 0, nullptr},
        {"hours apart", fg_reply({0x26, 0x01, 0x52, 0x20, 0x34, 0x56, 0x00, 0x00}), CEVNT_BADTIME,
         0, nullptr},
        {"hour 25", fg_reply({0x26, 0x01, 0x52, 0x25, 0x34, 0x56, 0x00, 0x00}), CEVNT_BADTIME, 0,
         nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets a new association as well as empty captures, because the dropped first
        // reply and the layout in use are states that a driver instance carries from one reply to
        // the next.
        rcfake::reset();
        Receiver rx("fgclock1");
        Assoc a(kFg, 1);
        ASSERT_TRUE(refclock_newpeer(a.get()));
        feed(a.get(), "\n", stamp_of(t));  // the dropped first reply
        clear_counts(a.get());
        feed(a.get(), c.block, stamp_of(t, 0.5));
        // A good row must leave both error counters at zero. The other rows must give no sample
        // and leave exactly the expected event in currentstatus.
        if (c.event == 0) {
            ASSERT_EQ(good().size(), 1u);
            EXPECT_NEAR(good()[0], c.offset, 1e-6);
            EXPECT_EQ(a->procptr->badformat + a->procptr->baddata, 0u);
        } else {
            EXPECT_TRUE(good().empty());
            EXPECT_EQ(a->procptr->currentstatus, c.event);
        }
        if (c.code != nullptr) {
            EXPECT_STREQ(a->procptr->a_lastcode, c.code);
        }
    }
}

// A reply with year 94 counts as a bad format and makes the driver send the init block again. The
// reply after it is used at once: this second init does not drop a reply as the start does.
TEST_F(DirectAndBcdClock, FgYear94InitialisesTheStationAgain)
{
    Receiver rx("fgclock2");
    Assoc a(kFg, 2);
    ASSERT_TRUE(refclock_newpeer(a.get()));
    const u_int32 t = ntp_of(2026, 6, 1, 12, 34, 56);
    feed(a.get(), "\n", stamp_of(t));
    // Reading takes the bytes off the pty, so the init block of the start is discarded here and
    // the check further down can only see the one sent again.
    rx.written();
    feed(a.get(), fg_reply({0x94, 0x01, 0x52, 0x12, 0x34, 0x56, 0x00, 0x00}), stamp_of(t));
    EXPECT_TRUE(good().empty());
    EXPECT_EQ(a->procptr->badformat, 1u);
    EXPECT_EQ(rx.written(), kFgInit);
    feed(a.get(), fg_reply({0x26, 0x01, 0x52, 0x12, 0x34, 0x56, 0x00, 0x00}), stamp_of(t));
    EXPECT_EQ(good().size(), 1u);
    EXPECT_EQ(rx.written(), "");
}

// The same block is fed before and after the run of 10:10 codes. In the normal layout its bytes
// 0x99 0x10 0x20 read as hour 99 and are refused. After eleven such codes the minute position
// holding 10 selects the shifted layout, and 0x10 0x20 0x30 read as 10:20:30.
TEST_F(DirectAndBcdClock, FgShiftedLayoutAfterElevenTenTenCodes)
{
    Receiver rx("fgclock3");
    Assoc a(kFg, 3);
    ASSERT_TRUE(refclock_newpeer(a.get()));
    const u_int32 ten = ntp_of(2026, 6, 1, 10, 10, 0);
    feed(a.get(), "\n", stamp_of(ten));
    // Hour position junk, the shifted fields one byte later: 10:20:30.
    const std::string shifted = fg_reply({0x26, 0x01, 0x52, 0x99, 0x10, 0x20, 0x30, 0x00, 0x00});
    const u_int32 shifted_t = ntp_of(2026, 6, 1, 10, 20, 30);
    feed(a.get(), shifted, stamp_of(shifted_t));
    EXPECT_TRUE(good().empty()) << "normal layout: hour 99";
    EXPECT_EQ(a->procptr->currentstatus, CEVNT_BADTIME);
    for (int i = 0; i < 11; i++)
        feed(a.get(), fg_reply({0x26, 0x01, 0x52, 0x10, 0x10, 0x00, 0x00, 0x00}), stamp_of(ten));
    // The eleven codes are themselves read in the normal layout, so each one gives a sample.
    ASSERT_EQ(good().size(), 11u);
    rcfake::samples.clear();
    feed(a.get(), shifted, stamp_of(shifted_t, 0.5));
    ASSERT_EQ(good().size(), 1u);
    EXPECT_NEAR(good()[0], -0.5, 1e-6);
    EXPECT_STREQ(a->procptr->a_lastcode, "2026 152 10 20 30");
    // A code whose minute position is not 10 keeps the normal layout.
    rcfake::samples.clear();
    feed(a.get(), fg_reply({0x26, 0x01, 0x52, 0x10, 0x11, 0x00, 0x00, 0x00}),
         stamp_of(ntp_of(2026, 6, 1, 10, 11, 0)));
    ASSERT_EQ(good().size(), 1u);
    EXPECT_NEAR(good()[0], 0.0, 1e-6);
}

// No Receiver is made for unit 9, so there is no device to open and the start must report failure.
TEST_F(DirectAndBcdClock, FgWithoutDeviceFails)
{
    Assoc a(kFg, 9);
    EXPECT_FALSE(refclock_newpeer(a.get()));
}

// ---------------------------------------------------------------- Datum

// 152 12:34:56.789
const std::string kDatumReply = bytes({0x01, 0x52, 0x12, 0x34, 0x56, 0x78, 0x90});

// The driver gathers the seven bytes of a reply over several reads and gives a sample only when
// the seventh is in.
TEST_F(DirectAndBcdClock, DatumRequestAndReplySplitThreeAndFour)
{
    Receiver rx("datum");
    Assoc a(kDatum, 0);
    ASSERT_TRUE(refclock_newpeer(a.get()));
    struct refclockproc *pp = a->procptr;
    refclock_transmit(a.get());
    EXPECT_EQ(rx.written(), "//k/mn");
    EXPECT_EQ(pp->polls, 1u);
    const u_int32 t = ntp_of(2026, 6, 1, 12, 34, 56);
    feed(a.get(), kDatumReply.substr(0, 3), stamp_of(t, 0.5));
    EXPECT_TRUE(good().empty());
    // The rest arrives in the next second on purpose. Had the driver used this stamp, the offset
    // would be 56.789 - 57.0 = -0.211 instead of 0.289.
    feed(a.get(), kDatumReply.substr(3), stamp_of(t + 1, 0.0));
    // Stamped with the first block's arrival: 0.789 - 0.5.
    ASSERT_EQ(good().size(), 1u);
    EXPECT_NEAR(good()[0], 0.289, 1e-6);
    EXPECT_EQ(pp->lastrec.l_ui, t);
    EXPECT_EQ(pp->lastref.l_ui, t);
    EXPECT_EQ(a->reach & 1, 1);
}

// A reply is complete at exactly seven bytes. Eight in a single read are refused, while bytes
// arriving after a complete reply change nothing. In the "flag bits" row 0xD2 still reads as 12,
// 0xB4 as 34 and 0xD6 as 56, and the low half of the last byte is ignored. Day 252 in the last row
// is 100 days from the arrival, so it gives no sample.
TEST_F(DirectAndBcdClock, DatumReplyDecodeTable)
{
    const u_int32 t = ntp_of(2026, 6, 1, 12, 34, 56);
    struct Case {
        const char *name;
        std::vector<std::string> blocks;
        int samples;
        double offset;  // arrival at t + 0.5
    } cases[] = {
        {"whole", {kDatumReply}, 1, 0.289},
        {"byte by byte", {"\x01", "\x52", "\x12", "\x34", "\x56", "\x78", "\x90"}, 1, 0.289},
        // Bits outside the digits' masks are ignored.
        {"flag bits", {bytes({0xF1, 0x52, 0xD2, 0xB4, 0xD6, 0x78, 0x9F})}, 1, 0.289},
        {"zero milliseconds", {bytes({0x01, 0x52, 0x12, 0x34, 0x56, 0x00, 0x00})}, 1, -0.5},
        {"999 ms", {bytes({0x01, 0x52, 0x12, 0x34, 0x56, 0x99, 0x90})}, 1, 0.499},
        {"eight at once", {kDatumReply + "x"}, 0, 0},
        {"seven then more", {kDatumReply, "xyz"}, 1, 0.289},
        {"six", {kDatumReply.substr(0, 6)}, 0, 0},
        {"day far away", {bytes({0x02, 0x52, 0x12, 0x34, 0x56, 0x78, 0x90})}, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        rcfake::reset();
        Receiver rx("datum");
        Assoc a(kDatum, 0);
        ASSERT_TRUE(refclock_newpeer(a.get()));
        refclock_transmit(a.get());
        rcfake::samples.clear();
        // Each block arrives 10 ms after the one before. Sent byte by byte, the seventh comes at
        // .56, and stamping with it would give 0.229. The expected 0.289 holds only for the first
        // block's stamp.
        double frac = 0.5;
        for (const auto &b : c.blocks) {
            feed(a.get(), b, stamp_of(t, frac));
            frac += 0.01;
        }
        ASSERT_EQ(static_cast<int>(good().size()), c.samples);
        if (c.samples == 1) {
            EXPECT_NEAR(good()[0], c.offset, 1e-6);
        }
    }
}

TEST_F(DirectAndBcdClock, DatumEachPollGathersAnewAndBadTimeIsLogged)
{
    log_capture log;
    Receiver rx("datum");
    Assoc a(kDatum, 0);
    ASSERT_TRUE(refclock_newpeer(a.get()));
    const u_int32 t = ntp_of(2026, 6, 1, 12, 34, 56);
    refclock_transmit(a.get());
    feed(a.get(), kDatumReply.substr(0, 4), stamp_of(t, 0.5));  // cut short
    // This poll must throw away the four bytes gathered so far. If they were kept, the next reply
    // would bring the total to eleven and be lost. The sample is then 0.789 - 0.75 = 0.039.
    refclock_transmit(a.get());
    feed(a.get(), kDatumReply, stamp_of(t, 0.75));
    ASSERT_EQ(good().size(), 1u);
    EXPECT_NEAR(good()[0], 0.039, 1e-6);
    // A reply more than 4 hours from its arrival.
    refclock_transmit(a.get());
    // Hour 20 against an arrival at 12:34:56 is about eight hours off, so the count of good
    // samples stays at one.
    feed(a.get(), bytes({0x01, 0x52, 0x20, 0x34, 0x56, 0x78, 0x90}), stamp_of(t));
    EXPECT_EQ(good().size(), 1u);
    EXPECT_TRUE(log.has("Datum_PTS: Bad clocktime"));
    EXPECT_EQ(a->procptr->currentstatus, CEVNT_BADTIME);
}

TEST_F(DirectAndBcdClock, DatumLineIsNonBlockingEvenParityRaw)
{
    Receiver rx("datum");
    Assoc a(kDatum, 0);
    ASSERT_TRUE(refclock_newpeer(a.get()));
    // The descriptor is the driver's own end of the pty, so the settings read below are those the
    // driver made.
    const int fd = a->procptr->io.fd;
    ASSERT_GT(fd, 0);
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    struct termios t {};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    // (A pty keeps 8 bits without parity whatever it is asked.)
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B9600));
    // A binary reply has no line end, so in canonical mode the read would wait for a newline that
    // does not come.
    EXPECT_EQ(t.c_lflag & ICANON, 0u);
    // VTIME counts tenths of a second, so 30 is three seconds.
    EXPECT_EQ(t.c_cc[VTIME], 30);
    // The line is never the daemon's controlling terminal.
    EXPECT_NE(tcgetsid(fd), getsid(0));
}

// Both units open the same /dev/datum, so a second one must be refused as long as the first runs,
// and the log must name the unit that holds it.
TEST_F(DirectAndBcdClock, DatumSecondUnitIsRefusedWhileTheFirstRuns)
{
    log_capture log;
    {
        Receiver rx("datum");
        Assoc first(kDatum, 0);
        ASSERT_TRUE(refclock_newpeer(first.get()));
        Assoc second(kDatum, 1);
        EXPECT_FALSE(refclock_newpeer(second.get()));
        EXPECT_TRUE(log.has("Datum_PTS: unit 1 refused: \"/dev/datum\" is in use by unit 0"))
            << log.text();
    }
    // The refused unit was never started, so only the first one logs a shutdown when the scope
    // ends.
    EXPECT_EQ(log.count("Datum_PTS: Shutdown Datum PTS"), 1);
    // (A pty refuses the even parity once it has been set: a fresh one.)
    Receiver rx("datum");
    Assoc again(kDatum, 1);
    EXPECT_TRUE(refclock_newpeer(again.get())) << log.text();
}

TEST_F(DirectAndBcdClock, DatumWithoutDeviceFails)
{
    log_capture log;
    // Makes sure that the device is absent whatever was there before. The result is ignored, since
    // a missing name is just what the test needs.
    unlink("/dev/datum");
    Assoc a(kDatum, 0);
    EXPECT_FALSE(refclock_newpeer(a.get()));
    EXPECT_TRUE(log.has("Datum_PTS: open(\"/dev/datum\", O_RDWR) failed:")) << log.text();
    // The refused start leaves the device free for the next one.
    Receiver rx("datum");
    Assoc b(kDatum, 0);
    EXPECT_TRUE(refclock_newpeer(b.get()));
}

// ---------------------------------------------------------------- Conrad

struct Record {
    // Calendar values as plain numbers, which record() splits into digits. The defaults describe a
    // synchronised clock without a fraction: a status of 1 is read as unsynchronised, and a format
    // other than 9, such as 8, is expected to end in a fault.
    int sec, min, hour, mday, mon, yy;
    int status = 0, dst = 0x02, frac = 0, half = 0, format = 9;
};

// Lays out the 18 bytes that the driver reads at a poll. Bytes without a field, such as byte 9,
// stay zero.
std::string record(const Record &r)
{
    std::string s(18, '\0');
    auto digits = [&](int at, int v) {
        // One digit to a byte, units first: 26 is stored as 6, 2. A second of 70 becomes 0, 7,
        // which is how the table makes an impossible time.
        s[at] = static_cast<char>(v % 10);
        s[at + 1] = static_cast<char>(v / 10 % 10);
    };
    s[0] = static_cast<char>(r.format);
    s[1] = static_cast<char>(r.status);
    digits(2, r.sec);
    digits(4, r.min);
    digits(6, r.hour);
    s[8] = static_cast<char>(r.dst);
    digits(10, r.mday);
    digits(12, r.mon);
    digits(14, r.yy);
    s[16] = static_cast<char>(r.frac);
    s[17] = static_cast<char>(r.half);
    return s;
}

// The record of a Unix second in the current TZ.
Record record_of(time_t when)
{
    struct tm tm {};
    // Follows the TZ in force at the moment of the call, so a Zone has to be set up before this is
    // used.
    localtime_r(&when, &tm);
    Record r{tm.tm_sec, tm.tm_min, tm.tm_hour, tm.tm_mday, tm.tm_mon + 1, tm.tm_year % 100};
    r.dst = tm.tm_isdst > 0 ? 0x01 : 0x02;
    return r;
}

void write_records(const std::string &path, const std::string &data)
{
    // The directory may exist from an earlier call, so the result is not checked. If it could not
    // be made, the fopen below fails.
    mkdir("/dev/pcfclocks", 0755);
    FILE *f = std::fopen(path.c_str(), "wb");
    // An ASSERT in a helper returns from the helper only. The calling test goes on and would then
    // fail at refclock_newpeer.
    ASSERT_NE(f, nullptr);
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
}

// Sets TZ for the length of a scope. The variable belongs to the whole process, so the destructor
// must put it back before other tests run.
struct Zone {
    std::string saved;
    bool had;
    explicit Zone(const char *tz)
    {
        // The old value is copied because setenv may invalidate the pointer from getenv. The flag
        // tells an unset TZ from one that is set but empty.
        const char *old = std::getenv("TZ");
        had = old != nullptr;
        if (had)
            saved = old;
        setenv("TZ", tz, 1);
        // localtime_r need not look at TZ by itself, so the change has to be announced.
        tzset();
    }
    ~Zone()
    {
        if (had)
            setenv("TZ", saved.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
};

double now_unix()
{
    l_fp t{};
    get_systime(&t);
    // The fraction is a count of 2^-32 s: 0x80000000 gives 0.5.
    return (t.l_ui - kUnixToNtp) + std::ldexp(static_cast<double>(t.l_uf), -32);
}

TEST_F(DirectAndBcdClock, PcfStartsOnEitherDeviceName)
{
    // An empty file is enough here: the start opens the device but needs no record from it.
    write_records("/dev/pcfclocks/4", "");
    {
        Assoc a(kPcf, 4);
        ASSERT_TRUE(refclock_newpeer(a.get()));
        // No receive routine is set, because the driver reads the record itself at each poll.
        EXPECT_EQ(a->procptr->io.clock_recv, nullptr);
        EXPECT_EQ(a->precision, -1);
        EXPECT_DOUBLE_EQ(a->procptr->fudgetime1, 0.1725);
        EXPECT_EQ(std::memcmp(&a->procptr->refid, "PCF\0", 4), 0);
        EXPECT_STREQ(a->procptr->clockdesc, "Conrad parallel port radio clock");
    }
    unlink("/dev/pcfclocks/4");
    // With the first name gone, the other form of the name must be found. Unit 6 has neither and
    // must fail.
    FILE *f = std::fopen("/dev/pcfclock5", "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    Assoc b(kPcf, 5);
    EXPECT_TRUE(refclock_newpeer(b.get()));
    Assoc c(kPcf, 6);
    EXPECT_FALSE(refclock_newpeer(c.get()));
    unlink("/dev/pcfclock5");
}

// A zero offset from UTC would hide a missing conversion, so the table also runs in a zone 5:30
// ahead of UTC with summer time. The record holds local time in both.
TEST_F(DirectAndBcdClock, PcfRecordTableUnderTwoZones)
{
    for (const char *tz : {"UTC0", "XST-5:30XDT,M3.5.0,M10.5.0/3"}) {
        SCOPED_TRACE(tz);
        Zone zone(tz);
        const time_t now = static_cast<time_t>(now_unix());
        struct Case {
            const char *name;
            Record r;
            int event;  // 0: a sample; -1: not looked at
            long nsec;
            int leap;
            u_char flags;
            const char *code;  // a_lastcode prefix, or nullptr
        };
        Record frac = record_of(now);
        // Bytes 16 and 17 together must come to 750000000 ns.
        frac.frac = 8;
        frac.half = 1;
        Record unsynced = record_of(now);
        unsynced.status = 1;
        Record y1999 = record_of(now);
        y1999.yy = 99;
        Record y2000 = record_of(now);
        y2000.yy = 0;
        Record feb31 = record_of(now);
        // mktime would carry this date into March without an error, but the driver is expected to
        // report a bad time.
        feb31.mon = 2;
        feb31.mday = 31;
        Record digit = record_of(now);
        digit.sec = 70;  // digits 0 and 7: a tens digit of 7 is a second 70
        Record foreign = record_of(now);
        foreign.format = 8;
        Record odd_half = record_of(now);
        odd_half.half = 0xFE;  // only bit 0x01 counts
        const Case cases[] = {
            {"fraction and half", frac, 0, 750000000L, LEAP_NOWARNING, 0, nullptr},
            {"other bits of byte 17", odd_half, 0, 0, LEAP_NOWARNING, 0, nullptr},
            {"not synchronised", unsynced, 0, 0, LEAP_NOTINSYNC, 0, nullptr},
            {"not synchronised, flag2", unsynced, 0, 0, LEAP_NOWARNING, CLK_FLAG2, nullptr},
            {"99 is 1999", y1999, -1, 0, 0, 0, "1999 "},
            {"00 is 2000", y2000, -1, 0, 0, 0, "2000 "},
            {"31 February", feb31, CEVNT_BADTIME, 0, 0, 0, nullptr},
            {"second 70", digit, CEVNT_BADTIME, 0, 0, 0, nullptr},
            {"foreign format", foreign, CEVNT_FAULT, 0, 0, 0, nullptr},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            rcfake::reset();
            write_records("/dev/pcfclocks/0", record(c.r));
            Assoc a(kPcf, 0);
            ASSERT_TRUE(refclock_newpeer(a.get()));
            struct refclockproc *pp = a->procptr;
            pp->sloppyclockflag = c.flags;
            // Taken right before the poll, as the offset depends on when the driver reads its own
            // clock. With a record at .75 and a poll at .30 the offset is 0.75 - 0.30 + 0.1725 =
            // 0.6225. The tolerance of 10 ms covers the time between the two clock readings.
            const double before = now_unix();
            refclock_transmit(a.get());
            if (c.code != nullptr) {
                EXPECT_EQ(std::string(pp->a_lastcode).substr(0, 5), c.code);
            }
            if (c.event < 0)
                continue;  // only the century is looked at
            if (c.event != 0) {
                EXPECT_EQ(pp->currentstatus, c.event);
                EXPECT_TRUE(good().empty());
                EXPECT_TRUE(rcfake::clockstats.empty());
                continue;
            }
            EXPECT_EQ(pp->nsec, c.nsec);
            EXPECT_EQ(pp->leap, c.leap);
            EXPECT_EQ(pp->polls, 1u);
            ASSERT_EQ(rcfake::clockstats.size(), 1u);
            EXPECT_EQ(rcfake::clockstats[0], pp->a_lastcode);
            // The local time shown is the record's, the sample's time UTC.
            char want[32];
            struct tm lt {};
            localtime_r(&now, &lt);
            std::strftime(want, sizeof(want), "%Y %m %d %H %M %S", &lt);
            EXPECT_STREQ(pp->a_lastcode, want);
            struct tm ut {};
            gmtime_r(&now, &ut);
            EXPECT_EQ(pp->hour, ut.tm_hour);
            EXPECT_EQ(pp->day, ut.tm_yday + 1);
            if (c.leap == LEAP_NOWARNING) {
                ASSERT_EQ(good().size(), 1u);
                const double expect = static_cast<double>(now) + c.nsec / 1e9 - before + 0.1725;
                EXPECT_NEAR(good()[0], expect, 0.01);
            } else {
                EXPECT_TRUE(good().empty()) << "an unsynchronised clock is not used";
            }
        }
    }
}

TEST_F(DirectAndBcdClock, PcfReadsOneRecordPerPollFromTheFile)
{
    Zone zone("UTC0");
    const time_t now = static_cast<time_t>(now_unix());
    // Good, short (the file ends after 10 bytes of the next), nothing more.
    write_records("/dev/pcfclocks/1",
                  record(record_of(now)) + record(record_of(now)).substr(0, 10));
    Assoc a(kPcf, 1);
    ASSERT_TRUE(refclock_newpeer(a.get()));
    refclock_transmit(a.get());
    EXPECT_EQ(good().size(), 1u);
    EXPECT_EQ(a->procptr->currentstatus, 0);
    // The file has 10 bytes left, fewer than the 18 of a record, so the poll ends in a fault and
    // is not counted in polls.
    refclock_transmit(a.get());
    EXPECT_EQ(a->procptr->currentstatus, CEVNT_FAULT);
    EXPECT_EQ(good().size(), 1u);
    EXPECT_EQ(a->procptr->polls, 1u);
}

}  // namespace
