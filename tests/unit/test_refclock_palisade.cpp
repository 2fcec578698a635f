// The Trimble TSIP driver: its packet reader over tables of byte streams,
// the calendar helper against the C library, and the decoder through a
// running clock whose device is a pty of the test's own /dev: which
// packets give samples, which report events, and the Praecis text replies
// of two receivers at once.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "log_capture.h"
#include "ntp_proto.h"
#include "ntp_refclock.h"
#include "ntp_stdlib.h"
#include "ntp_status.h"
#include "ntp_timer.h"
#include "private_dev.h"
#include "recvbuff.h"
#include "refclock_fakes.h"
#include "refclock_palisade.h"

using rcfake::Assoc;
using namespace palisade;

namespace {

using Bytes = std::vector<u_char>;

// Clock type number handed to Assoc, which selects the driver under test.
constexpr int kType = 29;
// Seconds from 1900, where NTP counts from, to 1970, where Unix does: 70 years with 17 leap days
// are 25567 days, times 86400.
constexpr u_int32 kUnixToNtp = 2208988800u;

// Frames a packet as DLE, identifier, data, DLE, ETX. The identifier is sent as it is, so it must
// not itself be DLE or ETX, which the reader does not take as one.
std::string wire(u_char id, const Bytes &data)
{
    std::string out{static_cast<char>(DLE), static_cast<char>(id)};
    for (u_char b : data) {
        // A DLE in the data is sent twice, or the reader would take it for the start of the
        // trailer: data 10 under identifier 8F goes out as 10 8F 10 10 10 03.
        if (b == DLE)
            out += static_cast<char>(DLE);
        out += static_cast<char>(b);
    }
    out += static_cast<char>(DLE);
    out += static_cast<char>(ETX);
    return out;
}

// Big-endian, as the packets carry it: 2026 is 0x07EA and is stored as 07 EA. Both at and at + 1
// must lie inside b.
void put16(Bytes &b, size_t at, unsigned v)
{
    b[at] = static_cast<u_char>(v >> 8);
    b[at + 1] = static_cast<u_char>(v);
}

// Stores the double's bit pattern with the high byte first. Filling from the last byte down while
// shifting v gives the same bytes on a host of either byte order.
void putdbl(Bytes &b, size_t at, double d)
{
    uint64_t v;
    std::memcpy(&v, &d, sizeof(v));
    for (int i = 7; i >= 0; i--, v >>= 8)
        b[at + static_cast<size_t>(i)] = static_cast<u_char>(v);
}

// 8F-AD of 2026-06-01 12:00:<sec> plus frac.
Bytes ad(unsigned count, int sec, double frac, u_char tracking = 0, u_char leap = 0x01)
{
    // The 22 bytes after the identifier, starting with the subcode. One byte fewer and the decoder
    // reports a bad reply, which the table of packets checks.
    Bytes b(22, 0);
    b[0] = 0xAD;
    // Zero marks a synchronous packet, which event mode ignores; the event test passes a nonzero
    // count to stand for a reply to the pulse.
    put16(b, 1, count);
    putdbl(b, 3, frac);
    b[11] = 12;
    b[12] = 0;
    b[13] = static_cast<u_char>(sec);
    b[14] = 1;
    b[15] = 6;
    put16(b, 16, 2026);
    b[18] = tracking;
    b[19] = leap;
    return b;
}

// 8F-0B of 2026-06-01 12:00:<sec>.
Bytes ob(int sec, unsigned utc_offset = 18)
{
    Bytes b(74, 0);
    b[0] = 0x0B;
    // Seconds since the start of Sunday: 1 June 2026 is a Monday, hence one whole day before the
    // 12 hours. The 18 s of UTC offset are not added, and the extra 0.25 s comes out as the
    // sample's offset when the packet arrives on the whole second.
    putdbl(b, 3, 86400.0 + 12 * 3600 + sec + 0.25);
    b[11] = 1;
    b[12] = 6;
    put16(b, 13, 2026);
    // The decoder wants this to be known: with 0 here it gives a bad reply and no sample.
    put16(b, 16, utc_offset);
    return b;
}

// 8F-AB of 2026-06-01 12:00:<sec>.
Bytes ab(int sec, u_char flags = 0x01, unsigned utc_offset = 18)
{
    Bytes b(17, 0);
    b[0] = 0xAB;
    // Here the UTC offset and flags come before the time of day, which runs seconds, minutes,
    // hours, the reverse of 8F-AD.
    put16(b, 7, utc_offset);
    b[9] = flags;
    b[10] = static_cast<u_char>(sec);
    b[11] = 0;
    b[12] = 12;
    b[13] = 1;
    b[14] = 6;
    put16(b, 15, 2026);
    return b;
}

// Noon UTC on 2026-06-01 in NTP seconds. timegm ignores the local time zone, and the sum,
// 3989304000, still fits in 32 bits.
u_int32 noon()
{
    struct tm t {};
    t.tm_year = 126;
    t.tm_mon = 5;
    t.tm_mday = 1;
    t.tm_hour = 12;
    return static_cast<u_int32>(timegm(&t)) + kUnixToNtp;
}

l_fp stamp(u_int32 secs, double frac = 0.0)
{
    l_fp t{};
    t.l_ui = secs;
    // The fraction is in units of 2^-32 s, so 0.25 becomes 0x40000000. frac must be at least 0 and
    // below 1, as 1.0 would not fit in 32 bits.
    t.l_uf = static_cast<u_int32>(std::ldexp(frac, 32));
    return t;
}

// Hands data to the driver as one reading stamped when. The receive routine is called directly, so
// its effects can be checked as soon as this returns, and tests split a packet by calling it
// twice.
void feed(struct peer *p, const std::string &data, l_fp when)
{
    recvbuf rb{};
    std::memcpy(rb.recv_space.X_recv_octets, data.data(), data.size());
    rb.recv_length = static_cast<int>(data.size());
    rb.recv_peer = p;
    rb.fd = p->procptr->io.fd;
    rb.recv_time = when;
    rb.receiver = p->procptr->io.clock_recv;
    p->procptr->io.clock_recv(&rb);
}

// Offsets of the recorded samples in order, without those whose dispersion reaches
// REFCLOCK_NOREPLY_DISP, so that a timeout is not counted as a reading.
std::vector<double> good()
{
    std::vector<double> out;
    for (const auto &s : rcfake::samples) {
        if (s.disp < REFCLOCK_NOREPLY_DISP)
            out.push_back(s.offset);
    }
    return out;
}

palisade_unit *unit(const Assoc &a) { return static_cast<palisade_unit *>(a->procptr->unitptr); }

// ---------------------------------------------------------------- reader

struct Packet {
    u_char id;
    std::string data;
    bool operator==(const Packet &) const = default;
};

// Runs a stream through a zeroed unit of its own, so nothing carries over between table rows. Each
// packet is copied out as soon as tsip_step reports it, since the next one is built in the same
// buffer.
std::vector<Packet> frame(const std::string &stream)
{
    palisade_unit up{};
    std::vector<Packet> out;
    for (char c : stream) {
        if (tsip_step(&up, static_cast<u_char>(c)))
            out.push_back({static_cast<u_char>(up.rpt_buf[0]),
                           std::string(up.rpt_buf + 1, static_cast<size_t>(up.rpt_cnt))});
    }
    return out;
}

// Turns pairs of hex digits, with spaces between pairs, into bytes. The loop needs two characters
// to go on, so a single trailing digit would be dropped.
std::string hex(const char *h)
{
    std::string out;
    for (const char *p = h; p[0] && p[1];) {
        if (*p == ' ') {
            p++;
            continue;
        }
        out += static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16));
        p += 2;
    }
    return out;
}

TEST(TsipReader, ByteStreamTable)
{
    // Either side of the reader's limit on data bytes. The limit counts decoded bytes: 63 letters
    // and 128 DLEs are 191 bytes on the wire but 63 + 64 = 127 in the packet, which still fits.
    const std::string big(127, 'a'), over(128, 'a');
    // Rows on bad framing also pin down where reading resumes. In 10 8F 01 10 55 42 07 10 03 the
    // 55 after a lone DLE abandons the 8F packet and is used up, and 42 is then taken as an
    // identifier with no new DLE before it.
    struct Case {
        const char *what;
        std::string stream;
        std::vector<Packet> want;
    } cases[] = {
        {"a doubled DLE is one data byte", hex("10 8F 10 10 10 03"), {{0x8F, "\x10"}}},
        {"garbage before the first DLE",
         hex("00 41 03 FF 10 42 01 02 10 03"),
         {{0x42, "\x01\x02"}}},
        {"DLE ETX and DLE NUL carry no identifier", hex("10 03 10 00 10 42 10 03"), {{0x42, ""}}},
        {"DLE DLE outside a packet", hex("10 10 42 10 03 10 43 10 03"), {{0x43, ""}}},
        {"a lone data DLE abandons; the byte after it is lost",
         hex("10 8F 01 10 55 42 07 10 03"),
         {{0x42, "\x07"}}},
        {"back to back", hex("10 42 10 03 10 43 05 10 03"), {{0x42, ""}, {0x43, "\x05"}}},
        {"127 data bytes fit", hex("10 8F") + big + hex("10 03"), {{0x8F, big}}},
        {"128 data bytes are abandoned, the next packet is read",
         hex("10 8F") + over + hex("10 03 10 42 09 10 03"),
         {{0x42, "\x09"}}},
        {"DLE pairs count once against the room",
         hex("10 8F") + std::string(63, 'b') + std::string(128, '\x10') + hex("10 03"),
         {{0x8F, std::string(63, 'b') + std::string(64, '\x10')}}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(frame(c.stream), c.want) << c.what;
}

TEST(TsipReader, DayOfYearAgreesWithTheCLibrary)
{
    // The years cover each leap rule: 1900 and 2100 are common years, 2000 and 2400 leap years,
    // 2024 an ordinary leap year.
    for (int year : {1900, 1999, 2000, 2024, 2026, 2100, 2400}) {
        for (int mon = 1; mon <= 12; mon++) {
            // Days 1, 10, 19 and 28, which exist in every month, February included.
            for (int day = 1; day <= 28; day += 9) {
                struct tm t {};
                t.tm_year = year - 1900;
                t.tm_mon = mon - 1;
                t.tm_mday = day;
                t.tm_hour = 12;
                const time_t secs = timegm(&t);
                struct tm out {};
                gmtime_r(&secs, &out);
                // The layout day_of_year reads: day, month, then the year with its high byte
                // first.
                const char dt[4] = {static_cast<char>(day), static_cast<char>(mon),
                                    static_cast<char>(year >> 8), static_cast<char>(year)};
                EXPECT_EQ(day_of_year(dt), out.tm_yday + 1) << year << "-" << mon << "-" << day;
            }
        }
    }
    // The last day of the year shows its length, 366 or 365, and so checks the century rule once
    // more without the C library.
    const char dec31_2000[4] = {31, 12, 2000 >> 8, static_cast<char>(2000 & 0xff)};
    const char dec31_1900[4] = {31, 12, 1900 >> 8, static_cast<char>(1900 & 0xff)};
    EXPECT_EQ(day_of_year(dec31_2000), 366);
    EXPECT_EQ(day_of_year(dec31_1900), 365);
    // A month outside 1 to 12 must give -1; 255 also covers a byte that turns negative where char
    // is signed.
    for (int mon : {0, 13, 255}) {
        const char dt[4] = {1, static_cast<char>(mon), 0x07, static_cast<char>(0xea)};
        EXPECT_EQ(day_of_year(dt), -1) << mon;
    }
}

// ---------------------------------------------------------------- clock

class TsipClock : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The skip returns from SetUp at once; TearDown still runs, with no masters to close.
        if (!privdev::enter())
            GTEST_SKIP() << "needs a mount namespace of its own (root)";
        init_lib();
        rcfake::reset();
        // A power of two: 2^-20 s, about a microsecond.
        sys_precision = -20;
        current_time = 1000;
        init_refclock();
    }
    void TearDown() override
    {
        for (int m : masters)
            close(m);
        rcfake::reset();
    }
    // A started clock of the given kind on /dev/palisade<u>.
    std::unique_ptr<Assoc> start(int u, int mode, bool flag2)
    {
        // The pty must exist before refclock_newpeer, which fails when the device is missing.
        // Masters are kept in the order of the calls, so masters[0] belongs to the first clock
        // started, whatever its unit number.
        masters.push_back(privdev::pty("palisade" + std::to_string(u)));
        auto a = std::make_unique<Assoc>(kType, u);
        (*a)->ttl = static_cast<u_char>(mode);
        EXPECT_TRUE(refclock_newpeer(a->get()));
        // With this flag the clock takes synchronous packets; without it, only replies to its
        // pulse.
        if (flag2)
            (*a)->procptr->sloppyclockflag |= CLK_FLAG2;
        return a;
    }
    std::vector<int> masters;
};

TEST_F(TsipClock, SynchronousPacketStampedAtItsFirstByteWhereverTheReadsSplit)
{
    const std::string pkt = wire(0x8F, ad(0, 7, 0.5));
    // Every cut leaves both pieces non-empty and falls once inside the header and once inside the
    // trailer.
    for (size_t cut = 1; cut < pkt.size(); cut++) {
        // The record of samples is shared by all clocks, so the last round's must go before this
        // one counts its own.
        rcfake::samples.clear();
        auto a = start(0, 0, true);
        refclock_transmit(a->get());
        // The first byte arrives 0.25 s after the packet's time, the rest later.
        feed(a->get(), pkt.substr(0, cut), stamp(noon() + 7, 0.75));
        // If the second reading's time were used, the offset would be 7.5 - 8.5 = -1.0 rather than
        // 7.5 - 7.75 = -0.25.
        feed(a->get(), pkt.substr(cut), stamp(noon() + 8, 0.5));
        ASSERT_EQ(good().size(), 1u) << cut;
        EXPECT_NEAR(good()[0], -0.25, 1e-6) << cut;
        const struct refclockproc *pp = (*a)->procptr;
        // 1 June is day 152: the five months before it have 31 + 28 + 31 + 30 + 31 = 151 days.
        EXPECT_STREQ(pp->a_lastcode, "2026 152 12:00:07.500000000");
        EXPECT_EQ(pp->lencode, static_cast<int>(std::strlen(pp->a_lastcode)));
        EXPECT_EQ(unit(*a)->polled, 0);
        // Answered: the next packet finds no poll and gives nothing.
        feed(a->get(), wire(0x8F, ad(0, 8, 0.5)), stamp(noon() + 8, 0.75));
        EXPECT_EQ(good().size(), 1u);
    }
}

TEST_F(TsipClock, EventModeUsesOnlyRepliesToThePulse)
{
    {
        Assoc missing(kType, 9);  // no /dev/palisade9
        EXPECT_FALSE(refclock_newpeer(missing.get()));
    }
    auto a = start(1, 0, false);
    struct refclockproc *pp = (*a)->procptr;
    log_capture log;
    refclock_transmit(a->get());
    // A pty has no modem lines: the pulse fails and says so.
    EXPECT_TRUE(log.has("Palisade(1) HW_poll: ioctl(fd,GET): "));
    EXPECT_EQ(pp->currentstatus, CEVNT_FAULT);
    // Set by hand in place of the time of a pulse. The sample must be measured from it, 7.0 -
    // 7.125 = -0.125, and not from the reply's arrival at 8 s.
    pp->lastrec = stamp(noon() + 7, 0.125);
    feed(a->get(), wire(0x8F, ad(0, 7, 0.0)), stamp(noon() + 8));  // synchronous: ignored
    EXPECT_TRUE(good().empty());
    // The ignored packet leaves the poll open, so the reply that follows can still answer it.
    EXPECT_EQ(unit(*a)->polled, 2);
    feed(a->get(), wire(0x8F, ad(0x1010, 7, 0.0)), stamp(noon() + 8));
    ASSERT_EQ(good().size(), 1u);
    EXPECT_NEAR(good()[0], -0.125, 1e-6);
    // An unanswered poll is a timeout at the next one.
    const u_long before = pp->noreply;
    // The first call opens a new poll, the last one having been answered; the second finds it
    // still open and counts one timeout.
    refclock_transmit(a->get());
    refclock_transmit(a->get());
    EXPECT_EQ(pp->noreply, before + 1);
}

TEST_F(TsipClock, PacketsThatCancelThePollOrSetTheLeap)
{
    struct Case {
        const char *what;
        int mode;
        std::string pkt;
        bool sample;
        int event;  // 0: none
        // State of the poll afterwards: 0 when a sample answered it, 2 when the packet left it
        // waiting, -1 when an error event cancelled it.
        int polled;
        int leap;  // -1: not looked at
    } cases[] = {
        {"time from 8F-AD", 0, wire(0x8F, ad(0, 7, 0.0)), true, 0, 0, LEAP_NOWARNING},
        {"leap second to insert", 0, wire(0x8F, ad(0, 7, 0.0, 0, 0x03)), true, 0, 0,
         LEAP_ADDSECOND},
        {"leap second to delete", 0, wire(0x8F, ad(0, 7, 0.0, 0, 0x02)), true, 0, 0,
         LEAP_DELSECOND},
        {"no UTC yet", 0, wire(0x8F, ad(0, 7, 0.0, 0, 0x00)), false, CEVNT_BADTIME, -1,
         LEAP_NOTINSYNC},
        {"not tracking (Need Time)", 0, wire(0x8F, ad(0, 7, 0.0, 3)), false, CEVNT_BADTIME, -1, -1},
        {"tracking status past the table", 0, wire(0x8F, ad(0, 7, 0.0, 200)), true, 0, 0, -1},
        {"8F-AD one byte short", 0,
         [] {
             auto b = ad(0, 7, 0.0);
             b.pop_back();
             return wire(0x8F, b);
         }(),
         false, CEVNT_BADREPLY, -1, -1},
        {"8F-AD month 13", 0,
         [] {
             auto b = ad(0, 7, 0.0);
             b[15] = 13;
             return wire(0x8F, b);
         }(),
         false, CEVNT_BADREPLY, -1, -1},
        {"8F-AD fraction not a number", 0,
         wire(0x8F, ad(0, 7, std::numeric_limits<double>::quiet_NaN())), false, CEVNT_BADREPLY, -1,
         -1},
        {"time from 8F-0B", 0, wire(0x8F, ob(7)), true, 0, 0, -1},
        {"8F-0B UTC offset unknown", 0, wire(0x8F, ob(7, 0)), false, CEVNT_BADREPLY, -1, -1},
        {"Port B packets on a Palisade", 0, wire(0x41, Bytes(10, 1)), false, 0, 2, -1},
        {"an unknown packet", 0, wire(0x99, Bytes{1}), false, CEVNT_BADREPLY, -1, -1},
        {"an unknown superpacket", 0, wire(0x8F, Bytes{0x20, 0, 0}), false, 0, 2, -1},
        {"time from 8F-AB", 2, wire(0x8F, ab(7)), true, 0, 0, -1},
        {"8F-AB timing flags without a good bit", 2, wire(0x8F, ab(7, 0x02)), false, CEVNT_BADTIME,
         -1, LEAP_NOTINSYNC},
        {"8F-AB UTC offset unknown", 2, wire(0x8F, ab(7, 0x01, 0)), false, CEVNT_BADREPLY, -1, -1},
        {"8F-AC leap alarm", 2,
         [] {
             Bytes b(68, 0);
             b[0] = 0xAC;
             b[11] = 0x80;
             return wire(0x8F, b);
         }(),
         false, 0, 2, LEAP_ADDSECOND},
        {"0x46 on a Thunderbolt", 2, wire(0x46, Bytes{0, 0}), false, CEVNT_BADREPLY, -1, -1},
        {"healthy 0x46 on an Acutime", 3, wire(0x46, Bytes{0, 0}), false, 0, 2, -1},
        {"unhealthy 0x46 on an Acutime", 3, wire(0x46, Bytes{0, 0x10}), false, CEVNT_BADTIME, -1,
         -1},
        {"0x46 too short on an Acutime", 3, wire(0x46, Bytes{0}), false, CEVNT_BADREPLY, -1, -1},
    };
    // A new unit for each row, so each has its own device and no state from the rows before.
    int u = 0;
    for (const auto &c : cases) {
        rcfake::samples.clear();
        auto a = start(u++, c.mode, true);
        struct refclockproc *pp = (*a)->procptr;
        refclock_transmit(a->get());
        // Clears whatever the poll itself reported, so that an event seen below comes from the
        // packet.
        pp->currentstatus = 0;
        // Not a valid leap value, so even LEAP_NOWARNING has to be set by the packet to pass.
        pp->leap = 0xff;
        feed(a->get(), c.pkt, stamp(noon() + 7));
        EXPECT_EQ(good().size(), c.sample ? 1u : 0u) << c.what;
        EXPECT_EQ(pp->currentstatus, c.event) << c.what;
        EXPECT_EQ(unit(*a)->polled, c.polled) << c.what;
        if (c.leap >= 0) {
            EXPECT_EQ(pp->leap, c.leap) << c.what;
        }
    }
}

TEST_F(TsipClock, EightFZeroBIsUsedOnlyWithoutEightFAd)
{
    auto a = start(0, 0, true);
    refclock_transmit(a->get());
    feed(a->get(), wire(0x8F, ad(0, 7, 0.0)), stamp(noon() + 7));
    ASSERT_EQ(good().size(), 1u);
    // 8F-AD packets are arriving: the next 8F-0B is not used, but it
    // clears the mark, so that a receiver sending only 8F-0B is heard.
    refclock_transmit(a->get());
    feed(a->get(), wire(0x8F, ob(8)), stamp(noon() + 8));
    EXPECT_EQ(good().size(), 1u);
    // leap_status is the mark: 8F-AD sets it and the unused 8F-0B puts it back to 0. The poll
    // stays open, and the 8F-0B one second later answers it.
    EXPECT_EQ(unit(*a)->leap_status, 0);
    feed(a->get(), wire(0x8F, ob(9)), stamp(noon() + 9));
    ASSERT_EQ(good().size(), 2u);
    EXPECT_NEAR(good()[1], 0.25, 1e-6);
}

TEST_F(TsipClock, AcutimeHealthDoesNotCancelThePoll)
{
    auto a = start(0, 3, true);
    refclock_transmit(a->get());
    // Both packets come in one reading with the health report first; had it ended the poll, the
    // time after it would have found none and given no sample.
    feed(a->get(), wire(0x46, Bytes{0, 0}) + wire(0x8F, ad(0, 7, 0.0)), stamp(noon() + 7));
    EXPECT_EQ(good().size(), 1u);
    EXPECT_EQ((*a)->procptr->badformat, 0u);
}

TEST_F(TsipClock, PraecisRepliesAreKeptPerUnitAndBounded)
{
    auto a = start(0, 1, false);
    auto b = start(1, 1, false);
    log_capture log;
    refclock_transmit(a->get());
    refclock_transmit(b->get());
    EXPECT_EQ(privdev::drain(masters[0]), "SPSTAT\r\n");
    EXPECT_EQ(privdev::drain(masters[1]), "SPSTAT\r\n");
    // Two replies in pieces, interleaved: neither sees the other's bytes.
    feed(a->get(), "abc", stamp(noon()));
    // The reading ends between CR and LF, so the end of the reply has to be recognised across two
    // readings.
    feed(b->get(), "xyz\r", stamp(noon()));
    feed(b->get(), "\n", stamp(noon()));
    feed(a->get(), "def\r\n", stamp(noon()));
    // Replies are recorded as they end, without CR LF, so the second unit's comes first.
    EXPECT_EQ(rcfake::clockstats, (std::vector<std::string>{"xyz", "abcdef"}));
    EXPECT_EQ(unit(*a)->praecis_msg, 0);
    // The reply ended: the pulse follows (and fails on a pty).
    EXPECT_EQ(log.count("Palisade(0) HW_poll: ioctl(fd,GET): "), 1);

    // 98 characters and CR LF fill the buffer exactly; one more does not fit
    // and the reply is dropped whole, up to its CR LF, in one reading or many.
    rcfake::clockstats.clear();
    const std::string fits(98, 'f');
    refclock_transmit(a->get());
    feed(a->get(), fits + "\r\n", stamp(noon()));
    refclock_transmit(a->get());
    // 99 characters and CR already take all 100 bytes, leaving no room for the LF that arrives in
    // the next reading.
    feed(a->get(), std::string(99, 'g') + "\r", stamp(noon()));
    feed(a->get(), "\n", stamp(noon()));
    refclock_transmit(a->get());
    feed(a->get(), std::string(300, 'h'), stamp(noon()));
    // No CR LF has come yet, so the unit is still inside the reply and must go on discarding.
    EXPECT_EQ(unit(*a)->praecis_msg, 1);
    feed(a->get(), std::string(30, 'h') + "\r\n" + "ok\r\n", stamp(noon()));
    EXPECT_EQ(rcfake::clockstats, std::vector<std::string>{fits});
    // One message for each dropped reply, not for each reading: one for the 99 characters and one
    // for the 330 sent in two pieces.
    EXPECT_EQ(log.count("Palisade(0) Praecis reply over 100 bytes discarded"), 2);
    // After the dropped reply the rest of the reading went to the packet
    // reader, and the next reply is read whole again.
    refclock_transmit(a->get());
    feed(a->get(), "next\r\n", stamp(noon()));
    EXPECT_EQ(rcfake::clockstats, (std::vector<std::string>{fits, "next"}));
}

}  // namespace
