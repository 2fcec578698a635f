// The NTP message record and its field accessors: octet positions, byte
// order, the first-octet packing, 16.16 values, the stratum mapping and the
// place of the MAC after the extension fields. A header built here is also
// read back by an independent decoder.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "ntp.h"

namespace {

std::string hex(const u_char *p, size_t n)
{
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

TEST(PacketFirstOctet, PacksAndUnpacks)
{
    struct Case {
        int li, vn, mode;
        u_char octet;
    } cases[] = {
        {0, 4, MODE_CLIENT, 0x23},
        {0, 3, MODE_SERVER, 0x1c},               // reply to a version 3 request
        {LEAP_NOTINSYNC, 4, MODE_SERVER, 0xe4},  // kiss-of-death
        {LEAP_ADDSECOND, 4, MODE_BROADCAST, 0x65},
        {LEAP_DELSECOND, 1, MODE_UNSPEC, 0x88},
        {3, 7, 7, 0xff},
        {0, 0, 0, 0x00},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.li << "/" << c.vn << "/" << c.mode);
        const u_char o = PKT_LI_VN_MODE(c.li, c.vn, c.mode);
        EXPECT_EQ(o, c.octet);
        EXPECT_EQ(PKT_LEAP(o), c.li);
        EXPECT_EQ(PKT_VERSION(o), c.vn);
        EXPECT_EQ(PKT_MODE(o), c.mode);
    }
    // Out-of-range parts are cut to their bits, never spill into a neighbour.
    EXPECT_EQ(PKT_LI_VN_MODE(4, 8, 8), 0x00);
    EXPECT_EQ(PKT_LI_VN_MODE(7, 15, 15), 0xff);
}

TEST(PacketStratum, UnspecifiedMapsBetweenMemoryAndWire)
{
    EXPECT_EQ(STRATUM_TO_PKT(16), 0);
    EXPECT_EQ(PKT_TO_STRATUM(0), 16);
    for (int s = 1; s <= 15; ++s) {
        EXPECT_EQ(STRATUM_TO_PKT(s), s);
        EXPECT_EQ(PKT_TO_STRATUM(s), s);
    }
}

TEST(PacketShortFixedPoint, WirePatterns)
{
    struct Case {
        double d;
        bool is_signed;
        const char *wire;
    } cases[] = {
        {-0.5, true, "ffff8000"},
        {1.5, false, "00018000"},
        {0.0, true, "00000000"},
        {1.0 / 65536.0, false, "00000001"},
        {-1.0 / 65536.0, true, "ffffffff"},
        // Truncation toward zero: less than one unit gives 0 either way.
        {0.9 / 65536.0, false, "00000000"},
        {-0.9 / 65536.0, true, "00000000"},
        {-1.5 / 65536.0, true, "ffffffff"},
        {16.0, false, "00100000"},
        {32767.99998, true, "7ffffffe"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.d);
        u_int32 n =
            c.is_signed ? static_cast<u_int32>(pkt_sfp_from_double(c.d)) : pkt_ufp_from_double(c.d);
        EXPECT_EQ(hex(reinterpret_cast<const u_char *>(&n), 4), c.wire);
    }
    // Reading back: signed and unsigned views of the same high-bit pattern.
    const u_int32 n = htonl(0xffff8000u);
    EXPECT_DOUBLE_EQ(pkt_sfp_to_double(static_cast<s_fp>(n)), -0.5);
    EXPECT_DOUBLE_EQ(pkt_ufp_to_double(n), 65535.5);
    EXPECT_DOUBLE_EQ(pkt_ufp_to_double(htonl(0x00018000u)), 1.5);
}

TEST(PacketTimeStamps, WordByWordNetworkOrder)
{
    l_fp h{};
    h.l_ui = 0xe1234567u;
    h.l_uf = 0x89abcdefu;
    pkt p{};
    HTONL_FP(&h, &p.xmt);
    EXPECT_EQ(hex(pkt_octets(&p) + 40, 8), "e123456789abcdef");

    l_fp back{};
    NTOHL_FP(&p.xmt, &back);
    EXPECT_EQ(back.l_ui, h.l_ui);
    EXPECT_EQ(back.l_uf, h.l_uf);
}

TEST(PacketLayout, HeaderFieldsSitAtTheirOctets)
{
    pkt p{};
    p.li_vn_mode = PKT_LI_VN_MODE(LEAP_NOTINSYNC, NTP_VERSION, MODE_SERVER);
    p.stratum = STRATUM_TO_PKT(STRATUM_UNSPEC);
    p.ppoll = 6;
    p.precision = -20;
    p.rootdelay = pkt_sfp_from_double(-0.5);
    p.rootdisp = pkt_ufp_from_double(1.5);
    std::memcpy(&p.refid, "RATE", 4);
    l_fp t{};
    t.l_ui = 1;
    t.l_uf = 2;
    HTONL_FP(&t, &p.reftime);
    t.l_ui = 3;
    HTONL_FP(&t, &p.org);
    t.l_ui = 5;
    HTONL_FP(&t, &p.rec);
    t.l_ui = 7;
    HTONL_FP(&t, &p.xmt);
    EXPECT_EQ(hex(pkt_octets(&p), LEN_PKT_NOMAC),
              "e40006ec"
              "ffff8000"
              "00018000"
              "52415445"
              "0000000100000002"
              "0000000300000002"
              "0000000500000002"
              "0000000700000002");
    EXPECT_EQ(sizeof(pkt), 2120u);
}

TEST(PacketMac, KeyIdentifierFollowsTheExtensionFields)
{
    struct Case {
        size_t mac_off;
    } cases[] = {
        {LEN_PKT_NOMAC},                     // no extension fields
        {LEN_PKT_NOMAC + 32},                // one 32-octet field
        {LEN_PKT_NOMAC + 4 * NTP_MAXEXTEN},  // the area full: the MAC is in mac
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mac_off);
        pkt p{};
        pkt_set_keyid_at(&p, c.mac_off, 0x0001e240u);
        EXPECT_EQ(hex(pkt_octets(&p) + c.mac_off, 4), "0001e240");
        EXPECT_EQ(pkt_keyid_at(&p, c.mac_off), 0x0001e240u);
    }
    pkt p{};
    pkt_set_keyid_at(&p, LEN_PKT_NOMAC + 4 * NTP_MAXEXTEN, 7);
    EXPECT_EQ(p.mac[3], 7);
    pkt_set_keyid_at(&p, LEN_PKT_NOMAC + 8, 9);
    EXPECT_EQ(ntohl(p.exten[2]), 9u);
    // The longest MAC ends exactly at the end of the record.
    EXPECT_EQ(LEN_PKT_NOMAC + 4 * NTP_MAXEXTEN + MAX_MAC_LEN, LEN_PKT_MAX);
}

// The header as an unrelated NTP decoder reads it.
TEST(PacketLayout, IndependentDecoderAgrees)
{
    if (access("/usr/bin/python3", X_OK) != 0 ||
        std::system("/usr/bin/python3 -c 'import scapy.layers.ntp' 2>/dev/null") != 0)
        GTEST_SKIP() << "scapy not available";

    pkt p{};
    p.li_vn_mode = PKT_LI_VN_MODE(LEAP_ADDSECOND, 3, MODE_SERVER);
    p.stratum = STRATUM_TO_PKT(2);
    p.ppoll = 10;
    p.precision = -23;
    p.rootdelay = pkt_sfp_from_double(0.25);
    p.rootdisp = pkt_ufp_from_double(1.5);
    p.refid = htonl(0xc0000201u);  // 192.0.2.1
    l_fp t{};
    t.l_ui = 3900000000u;
    t.l_uf = 0x80000000u;
    HTONL_FP(&t, &p.xmt);

    char path[] = "/tmp/tempus_pkt_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, pkt_octets(&p), LEN_PKT_NOMAC), LEN_PKT_NOMAC);
    close(fd);

    const std::string cmd =
        "/usr/bin/python3 -c \"import sys\n"
        "from scapy.layers.ntp import NTPHeader\n"
        "h = NTPHeader(open(sys.argv[1], 'rb').read())\n"
        "print(h.leap, h.version, h.mode, h.stratum, h.poll, (h.precision ^ 128) - 128, "
        "h.id, h.delay, h.dispersion, int(h.sent * 2))\" " +
        std::string(path);
    FILE *out = popen(cmd.c_str(), "r");
    ASSERT_NE(out, nullptr);
    char line[256] = {};
    const bool got = std::fgets(line, sizeof line, out) != nullptr;
    pclose(out);
    unlink(path);
    ASSERT_TRUE(got);
    // scapy shows the precision octet unsigned (converted back above) and the
    // transmit stamp as NTP seconds with the fraction (doubled: half a second).
    EXPECT_STREQ(line, "1 3 4 2 10 -23 192.0.2.1 0.25 1.5 7800000001\n");
}

}  // namespace
