// The on-wire arithmetic for known time stamps in each mode, the header
// tests, reachability and the burst after a retried poll.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cmath>
#include <cstring>

#include "ntp.h"
#include "ntp_loopfilter.h"
#include "ntp_proto.h"
#include "ntp_status.h"
#include "ntp_timer.h"
#include "rx_capture.h"

namespace {

// Wider than the stamps' own grain: a unit of the 32-bit fraction is about 2.3e-10 s, and a sample
// sums several stamps that were each cut to it.
constexpr double kEps = 1e-9;

// Builds a stamp in host order. The fraction is truncated, so 0.5 becomes exactly 0x80000000 while
// 0.1 lands just below its true value; frac has to stay below 1, as no carry goes into the
// seconds.
l_fp ts(u_int32 secs, double frac = 0.0)
{
    l_fp v{};
    v.l_ui = secs;
    v.l_uf = static_cast<u_int32>(frac * 4294967296.0);
    return v;
}

// Googletest builds a new fixture for each test, so p and pk start out zeroed. The capture and the
// sys_ variables are global and have to be reset in SetUp.
class ProcessPacket : public ::testing::Test {
protected:
    struct peer p {};
    struct pkt pk {};

    void SetUp() override
    {
        rx_capture::clear();
        sys_floor = 0;
        sys_ceiling = 15;
        sys_precision = -20;
        clock_phi = 15e-6;
        current_time = 1000;
        p.hmode = MODE_CLIENT;
        p.minpoll = 6;
        p.maxpoll = 10;
        p.hpoll = 6;
        p.ppoll = 6;
        p.srcadr.sa4.sin_family = AF_INET;
        server_header(MODE_SERVER, 0, 1);
    }

    // Fills everything in the header but the time stamps, which stamps() writes separately. Root
    // delay and dispersion travel with 16 fraction bits, steps of about 15 us, so tests compare
    // them within 1e-4 instead of kEps.
    void server_header(int mode, int leap, int stratum, double rootdelay = 0.01,
                       double rootdisp = 0.02)
    {
        pk.li_vn_mode = PKT_LI_VN_MODE(leap, 4, mode);
        pk.stratum = static_cast<u_char>(stratum);
        pk.ppoll = 6;
        pk.precision = -18;
        pk.rootdelay = pkt_sfp_from_double(rootdelay);
        pk.rootdisp = pkt_ufp_from_double(rootdisp);
        std::memcpy(&pk.refid, "GPS\0", 4);
    }
    // Puts the three stamps into network order. The fourth, the arrival time, is not part of a
    // packet: each test sets it in p.dst, in host order.
    void stamps(const l_fp &org, const l_fp &rec, const l_fp &xmt)
    {
        HTONL_FP(&org, &pk.org);
        HTONL_FP(&rec, &pk.rec);
        HTONL_FP(&xmt, &pk.xmt);
    }
    // EXPECT does not leave the function, so an empty capture needs a value to return. The NaN
    // sample makes the caller's comparisons fail instead of indexing past the end.
    const rx_capture::Sample &only_sample()
    {
        static const rx_capture::Sample none{NAN, NAN, NAN};
        EXPECT_EQ(rx_capture::samples().size(), 1u);
        return rx_capture::samples().empty() ? none : rx_capture::samples()[0];
    }
};

TEST_F(ProcessPacket, ClientServerGolden)
{
    // t1 = 100.0, t2 = 100.6, t3 = 100.7, t4 = 100.5: the server is 0.4 s
    // ahead and the round trip took 0.4 s.
    stamps(ts(3900000100u), ts(3900000100u, 0.6), ts(3900000100u, 0.7));
    p.dst = ts(3900000100u, 0.5);
    process_packet(&p, &pk, LEN_PKT_NOMAC);
    const auto &s = only_sample();
    // The offset is ((t2 - t1) + (t3 - t4)) / 2 = (0.6 + 0.2) / 2, the delay (t2 - t1) - (t3 - t4)
    // = 0.6 - 0.2. Both come to 0.4 here, so a mix-up of the two would show in the next test, not
    // in this one.
    EXPECT_NEAR(s.offset, 0.4, kEps);
    EXPECT_NEAR(s.delay, 0.4, kEps);
    // 2^-20 and 2^-18 s of the two precisions, 15 ppm over the 0.4 s delay.
    EXPECT_NEAR(s.dispersion, 1.076837158203125e-05, kEps);
    EXPECT_EQ(sys_processed, 1u);
    EXPECT_EQ(p.processed, 1u);
    EXPECT_EQ(p.stratum, 1);
    EXPECT_NEAR(p.rootdelay, 0.01, 1e-4);
    EXPECT_NEAR(p.rootdisp, 0.02, 1e-4);
    EXPECT_EQ(std::memcmp(&p.refid, "GPS", 3), 0);
    ASSERT_EQ(rx_capture::raws().size(), 1u);
    EXPECT_EQ(rx_capture::raws()[0].org.l_ui, 3900000100u);
    EXPECT_EQ(rx_capture::raws()[0].dst.l_uf, p.dst.l_uf);
    EXPECT_FALSE(rx_capture::raws()[0].has_dst);
}

TEST_F(ProcessPacket, NegativeRoundTripIsUsedAsItsMagnitudeAndTinyDelaysRaised)
{
    // t1 = 0, t2 = 0.3, t3 = 0.5, t4 = 0.1: t21 = 0.3, t34 = 0.4 -> -0.1.
    stamps(ts(3900000000u), ts(3900000000u, 0.3), ts(3900000000u, 0.5));
    p.dst = ts(3900000000u, 0.1);
    process_packet(&p, &pk, LEN_PKT_NOMAC);
    EXPECT_NEAR(only_sample().delay, 0.1, kEps);
    EXPECT_NEAR(only_sample().offset, 0.35, kEps);

    rx_capture::clear();
    // Four equal stamps give a delay of 0, which is raised to 2^-20 s. That is the local
    // sys_precision; the packet's own precision is -18.
    stamps(ts(3900000010u), ts(3900000010u), ts(3900000010u));
    p.dst = ts(3900000010u);
    process_packet(&p, &pk, LEN_PKT_NOMAC);
    EXPECT_DOUBLE_EQ(only_sample().delay, std::ldexp(1.0, -20));
}

TEST_F(ProcessPacket, StampsAcrossTheEraBoundary)
{
    // The client's seconds wrapped; the differences stay small.
    stamps(ts(0xffffffffu, 0.5), ts(0u, 0.25), ts(0u, 0.5));
    p.dst = ts(0u, 0.75);
    process_packet(&p, &pk, LEN_PKT_NOMAC);
    EXPECT_NEAR(only_sample().offset, (0.75 - 0.25) / 2, kEps);
    EXPECT_NEAR(only_sample().delay, 1.0, kEps);
}

TEST_F(ProcessPacket, HeaderTests)
{
    struct HeaderCase {
        const char *what;
        int leap, stratum;
        double rootdelay, rootdisp;
        // Expected flash bits; 0 means the packet is accepted and yields a sample. The last two
        // rows bracket the limit on half the root delay plus the dispersion: 10 + 6 = 16 s is
        // refused, 10 + 5.99 s passes.
        int flash;
    } cases[] = {
        {"synchronised stratum 1", 0, 1, 0.01, 0.02, 0},
        {"unsynchronised", 3, 1, 0.01, 0.02, pkt_stratum},
        {"stratum 0 read as 16", 0, 0, 0.01, 0.02, pkt_stratum},
        {"at the ceiling", 0, 15, 0.01, 0.02, pkt_stratum},
        {"delay 20 and dispersion 6 s", 0, 2, 20.0, 6.0, pkt_header},
        {"delay 20 and dispersion 5.99 s", 0, 2, 20.0, 5.99, 0},
    };
    u_int32 sec = 3900000000u;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        rx_capture::clear();
        // Cleared so that each row is judged by its own bits and not by those of the row before.
        p.flash = 0;
        server_header(MODE_SERVER, c.leap, c.stratum, c.rootdelay, c.rootdisp);
        stamps(ts(sec), ts(sec, 0.1), ts(sec, 0.2));
        p.dst = ts(sec, 0.3);
        // The counter runs on through the table, so each row is compared with its value just
        // before the packet.
        const u_long rejected = p.seldisptoolarge;
        process_packet(&p, &pk, LEN_PKT_NOMAC);
        EXPECT_EQ(p.flash, c.flash);
        EXPECT_EQ(rx_capture::samples().size(), c.flash ? 0u : 1u);
        EXPECT_EQ(p.seldisptoolarge, rejected + (c.flash ? 1 : 0));
        sec += 64;
    }
    // The last row is accepted, so its stratum is the one left in p.
    EXPECT_EQ(p.stratum, 2);
}

TEST_F(ProcessPacket, FirstReplyReportsReachableOnce)
{
    for (int i = 0; i < 3; i++) {
        const u_int32 sec = 3900000000u + 64 * static_cast<u_int32>(i);
        stamps(ts(sec), ts(sec, 0.1), ts(sec, 0.2));
        p.dst = ts(sec, 0.3);
        process_packet(&p, &pk, LEN_PKT_NOMAC);
        // Stands in for the shift made at each poll. The bit set by the first reply moves up but
        // stays in the register, so the later replies find reach nonzero and report nothing.
        p.reach = static_cast<u_char>(p.reach << 1);
    }
    int reachable = 0;
    for (const auto &e : rx_capture::events())
        reachable += e.code == PEVNT_REACH;
    EXPECT_EQ(reachable, 1);
    EXPECT_EQ(p.timereachable, 1000u);
}

TEST_F(ProcessPacket, ReplyToARetriedPollStartsABurst)
{
    stamps(ts(3900000000u), ts(3900000000u, 0.1), ts(3900000000u, 0.2));
    p.dst = ts(3900000000u, 0.3);
    // A pending retry together with an empty reach register: the reply clears retry and asks for
    // the longer burst of 5.
    p.retry = 2;
    p.reach = 0;
    process_packet(&p, &pk, LEN_PKT_NOMAC);
    EXPECT_EQ(p.retry, 0);
    EXPECT_EQ(p.burst, 5);

    // With the source already reachable the burst follows the poll interval: hpoll 8 over minpoll
    // 6 gives 2^2 - 1 = 3.
    p.retry = 1;
    p.burst = 0;
    p.reach = 0x0f;
    p.hpoll = 8;
    process_packet(&p, &pk, LEN_PKT_NOMAC);
    EXPECT_EQ(p.burst, 3);
}

TEST_F(ProcessPacket, InterleavedSymmetric)
{
    // flip > 0: t21 = rec - borg, t34 = xmt - dst.
    p.hmode = MODE_ACTIVE;
    server_header(MODE_PASSIVE, 0, 2);
    p.flip = 1;
    p.borg = ts(3900000000u, 0.0);
    // The origin stamp of 0.9 would give a wild result if it were used; here t21 = 0.3 - 0.0 and
    // t34 = 0.5 - 0.4.
    stamps(ts(3900000000u, 0.9), ts(3900000000u, 0.3), ts(3900000000u, 0.5));
    p.dst = ts(3900000000u, 0.4);
    process_packet(&p, &pk, LEN_PKT_NOMAC);
    EXPECT_NEAR(only_sample().delay, 0.3 - 0.1, kEps);
    EXPECT_NEAR(only_sample().offset, (0.3 + 0.1) / 2, kEps);

    // A negative round trip is implausible here: an event, no sample.
    rx_capture::clear();
    // With flip below 0 the saved stamp is aorg: t21 = 0.3 - 0.2 = 0.1 and t34 = 0.9 - 0.4 = 0.5,
    // a round trip of -0.4 s. Client mode would have used its magnitude.
    p.flip = -1;
    p.aorg = ts(3900000001u, 0.2);
    stamps(ts(3900000001u, 0.9), ts(3900000001u, 0.3), ts(3900000001u, 0.9));
    p.dst = ts(3900000001u, 0.4);
    process_packet(&p, &pk, LEN_PKT_NOMAC);
    EXPECT_TRUE(rx_capture::samples().empty());
    ASSERT_EQ(rx_capture::events().size(), 1u);
    EXPECT_EQ(rx_capture::events()[0].code, PEVNT_XERR);
    EXPECT_EQ(rx_capture::events()[0].detail, "t21 0.100000 t34 0.500000");
}

TEST_F(ProcessPacket, BroadcastClientMeasuresItsDelayThenListens)
{
    // The volley measured offset 0.25; the first broadcast shows 0.2.
    server_header(MODE_BROADCAST, 0, 2);
    p.flags = FLAG_BC_VOL;
    p.offset = 0.25;
    // A broadcast answers no request, so origin and receive stamps are zero. The delay is twice
    // the gap between the offsets, 2 x (0.25 - 0.2) = 0.1, and half of it is added to the raw 0.2.
    stamps(ts(0), ts(0), ts(3900000000u, 0.6));
    p.dst = ts(3900000000u, 0.4);
    process_packet(&p, &pk, LEN_PKT_NOMAC);
    EXPECT_NEAR(p.delay, 0.1, kEps);
    EXPECT_NEAR(only_sample().offset, 0.2 + 0.05, kEps);
    EXPECT_NEAR(only_sample().delay, 0.1, kEps);
    EXPECT_FALSE(p.flags & FLAG_BC_VOL);

    // A client still in its volley becomes a broadcast client.
    server_header(MODE_SERVER, 0, 2);
    p.flags = FLAG_BC_VOL;
    stamps(ts(3900000010u), ts(3900000010u, 0.1), ts(3900000010u, 0.2));
    p.dst = ts(3900000010u, 0.3);
    process_packet(&p, &pk, LEN_PKT_NOMAC);
    EXPECT_EQ(p.hmode, MODE_BCLIENT);
}

TEST_F(ProcessPacket, InterleavedBroadcast)
{
    server_header(MODE_BROADCAST, 0, 2);
    p.hmode = MODE_BCLIENT;
    p.flags = FLAG_XB;
    p.delay = 0.004;
    // The packet's origin stamp, 0.30, is paired with the stamps saved from the previous
    // broadcast: 0.30 - aorg = 0.20 is the interleave delay, 0.30 - borg = 0.25 the offset before
    // half of p.delay is added.
    p.aorg = ts(3900000000u, 0.10);
    p.borg = ts(3900000000u, 0.05);
    p.dst = ts(3900000001u, 0.5);
    stamps(ts(3900000000u, 0.30), ts(0), ts(3900000001u, 0.3));
    process_packet(&p, &pk, LEN_PKT_NOMAC);
    EXPECT_NEAR(p.xleave, 0.20, kEps);
    EXPECT_NEAR(only_sample().offset, 0.25 + 0.002, kEps);
    // The transmit and arrival stamps of this packet replace the saved pair, ready for the next
    // broadcast.
    EXPECT_EQ(p.aorg.l_ui, 3900000001u);
    EXPECT_EQ(p.borg.l_uf, ts(3900000001u, 0.5).l_uf);
}

}  // namespace
