// Poll scheduling and transmission against the in-process simulated clock
// and the real association table: the replies of reception octet by octet
// (and as scapy's NTP dissector reads them from a capture), association
// packets, the poll state machine driven second by second as the timer
// drives it, restarts, and pool solicitation.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/obj_mac.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lfp_of.h"
#include "ntp_crypto.h"
#include "ntp_loopfilter.h"
#include "ntp_monitor.h"
#include "ntp_peer.h"
#include "ntp_proto.h"
#include "ntp_timer.h"
#include "test_addr.h"
#include "ntp.h"
#include "ntp_io.h"
#include "ntp_keys.h"
#include "ntp_restrict.h"
#include "ntp_status.h"
#include "ntp_syslog.h"
#include "ntp_systime.h"
#include "tempusd.h"
#include "proto_capture.h"
#include "recvbuff.h"
#include "simclock.h"

namespace cap = proto_capture;

namespace {

using Bytes = std::vector<uint8_t>;

// Seconds from 1 January 1900 to 1 January 1970: 70 years with 17 leap days make 25567 days, and
// 25567 * 86400 = 2208988800.
constexpr u_int32 kUnixToNtp = 2208988800u;
// Installed and trusted once by SetUpTestSuite. The decoder's expected text "key=5" spells this
// number out, so the two must change together.
constexpr keyid_t kKey = 5;
// Serves both as the daemon's key and as an argument to the decoder, which recomputes the digest
// from it.
const char kSecret[] = "tempus-shared-secret";

// The simulated clock now as a time stamp; the tests keep it on whole seconds.
l_fp clock_now()
{
    // The fraction is the remainder of the second scaled to 2^32. The remainder is below 2^30, so
    // the shift stays below 2^62 and fits a signed 64-bit value; 500000000 ns gives 0x80000000.
    const int64_t ns = simclock::sim_ns();
    return lfp_of(static_cast<u_int32>(ns / 1000000000 + kUnixToNtp),
                  static_cast<u_int32>(((ns % 1000000000) << 32) / 1000000000));
}

void put32(Bytes &b, u_int32 v)
{
    // High octet first, the order of the NTP wire format: 0x00018000 becomes 00 01 80 00.
    for (int s = 24; s >= 0; s -= 8)
        b.push_back(static_cast<uint8_t>(v >> s));
}

void put_stamp(Bytes &b, const l_fp &t)
{
    put32(b, t.l_ui);
    put32(b, t.l_uf);
}

// A 48-octet header written field by field from the wire layout.
Bytes header(int leap, int version, int mode, int stratum, int poll, int precision,
             u_int32 rootdelay, u_int32 rootdisp, const char *refid4, u_int32 refid_addr,
             const l_fp &ref, const l_fp &org, const l_fp &rec, const l_fp &xmt)
{
    Bytes b;
    // Two bits of leap, three of version, three of mode. Leap 3, version 4, mode 3 give 192 + 32 +
    // 3 = 0xe3. The arguments are not masked, so a value out of range would spill into its
    // neighbour.
    b.push_back(static_cast<uint8_t>((leap << 6) | (version << 3) | mode));
    b.push_back(static_cast<uint8_t>(stratum));
    b.push_back(static_cast<uint8_t>(poll));
    // Negative exponents go out in two's complement: -20 becomes 0xec.
    b.push_back(static_cast<uint8_t>(precision));
    put32(b, rootdelay);
    put32(b, rootdisp);
    // A four-character code is copied without a terminator and takes precedence; otherwise
    // refid_addr is given in host order, as put32 does the swapping.
    if (refid4 != nullptr)
        b.insert(b.end(), refid4, refid4 + 4);
    else
        put32(b, refid_addr);
    // The order is reference, origin, receive, transmit, which puts them at octets 16, 24, 32 and
    // 40. The tests read the transmit stamp back from offset 40.
    put_stamp(b, ref);
    put_stamp(b, org);
    put_stamp(b, rec);
    put_stamp(b, xmt);
    return b;
}

// Reads the eight octets at off back into a time stamp, the reverse of put_stamp. The caller must
// make sure that off + 8 octets exist, since nothing is checked here.
l_fp wire_stamp(const Bytes &b, size_t off)
{
    auto word = [&](size_t o) {
        // Widened to 32 bits before shifting, because an octet promoted to int would overflow the
        // sign bit when 0x80 or more is shifted by 24.
        return (u_int32{b[o]} << 24) | (u_int32{b[o + 1]} << 16) | (u_int32{b[o + 2]} << 8) |
               u_int32{b[o + 3]};
    };
    return lfp_of(word(off), word(off + 4));
}

// Exact equality, for stamps that are copied rather than measured; near() is for those that come
// from a clock reading.
bool same(const l_fp &a, const l_fp &b) { return a.l_ui == b.l_ui && a.l_uf == b.l_uf; }

// Within a nanosecond: readings and the simulation's own count may round
// the fraction differently.
bool near(const l_fp &a, const l_fp &b)
{
    // L_SUB changes its first operand, so the difference is formed in a copy.
    l_fp d = a;
    L_SUB(&d, &b);
    double s;
    LFPTOD(&d, s);
    return std::fabs(s) < 1e-9;
}

// ---- a capture file for the independent decoder ----

void le32(Bytes &b, u_int32 v)
{
    // Low octet first. The capture file's own headers use this order, while the packets inside it
    // stay in network order.
    for (int s = 0; s < 32; s += 8)
        b.push_back(static_cast<uint8_t>(v >> s));
}

// Writes the low 16 bits in network order; higher bits are dropped by the casts.
void be16(Bytes &b, u_int v)
{
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

// Writes the sent datagrams as raw IPv4/UDP packets into a pcap file.
std::string write_capture(const std::vector<cap::Sent> &sent)
{
    Bytes f;
    le32(f, 0xa1b2c3d4u);                                            // magic, microsecond stamps
    f.push_back(2), f.push_back(0), f.push_back(4), f.push_back(0);  // version 2.4
    le32(f, 0);                                                      // time zone
    le32(f, 0);                                                      // accuracy
    le32(f, 65535);                                                  // snapshot length
    le32(f, 101);                                                    // raw IP
    for (const auto &s : sent) {
        Bytes d;
        // Eight octets of UDP header plus the payload. A 48-octet reply gives 56 here and 76 as
        // the IP total length below.
        const u_int udp_len = 8 + static_cast<u_int>(s.bytes.size());
        // Version 4 with a header of five 32-bit words, the 20 octets that the total length adds.
        d.push_back(0x45);
        d.push_back(0);
        be16(d, 20 + udp_len);
        be16(d, 0);
        be16(d, 0);
        d.push_back(64);
        d.push_back(17);
        // The header checksum is left at zero, as the packet is only written to a file and never
        // put on a network. The zero further down in the UDP header means "no checksum" over IPv4.
        be16(d, 0);
        // The address already lies in memory in network order, so its octets are copied as they
        // are. The ports instead pass through ntohs, because be16 puts them in network order
        // again.
        const auto *src = reinterpret_cast<const uint8_t *>(&s.ep->sin.sa4.sin_addr);
        const auto *dst = reinterpret_cast<const uint8_t *>(&s.dest.sa4.sin_addr);
        d.insert(d.end(), src, src + 4);
        d.insert(d.end(), dst, dst + 4);
        be16(d, ntohs(s.ep->sin.sa4.sin_port));
        be16(d, ntohs(s.dest.sa4.sin_port));
        be16(d, udp_len);
        be16(d, 0);
        d.insert(d.end(), s.bytes.begin(), s.bytes.end());
        // The record header holds seconds and microseconds, both zero here, then the captured and
        // the original length, which are equal since no packet is cut short.
        le32(f, 0);
        le32(f, 0);
        le32(f, static_cast<u_int32>(d.size()));
        le32(f, static_cast<u_int32>(d.size()));
        f.insert(f.end(), d.begin(), d.end());
    }
    // A writable array, because mkstemp replaces the X's in place with the name it chose. The
    // caller removes the file.
    char path[] = "/tmp/tempus_xmit_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return "";
    // A short write counts as failure too, so a truncated capture is reported as an empty name and
    // not handed to the decoder.
    const bool ok = write(fd, f.data(), f.size()) == static_cast<ssize_t>(f.size());
    close(fd);
    return ok ? path : "";
}

bool scapy_available()
{
    // The interpreter is looked for first, so no shell is started where it is absent. The second
    // test succeeds only if the import itself exits with 0.
    return access("/usr/bin/python3", X_OK) == 0 &&
           std::system("/usr/bin/python3 -c 'import scapy.layers.ntp' 2>/dev/null") == 0;
}

// The decoder's lines for the packets of a capture.
std::vector<std::string> decode(const std::string &capture)
{
    // The shell splits this command at spaces and nothing is quoted, so the path and kSecret have
    // to remain plain words.
    const std::string cmd = std::string("/usr/bin/python3 ") + TEMPUS_SOURCE_DIR +
                            "/tests/unit/proto_xmit/decode_replies.py " + capture + " " + kSecret;
    std::vector<std::string> lines;
    FILE *out = popen(cmd.c_str(), "r");
    if (out == nullptr)
        return lines;
    // A longer line would arrive as two entries and upset the tests that count one line per
    // packet.
    char line[1024];
    while (std::fgets(line, sizeof line, out) != nullptr) {
        std::string s(line);
        // Without its newline a line can be compared whole with the expected text.
        if (!s.empty() && s.back() == '\n')
            s.pop_back();
        lines.push_back(s);
    }
    pclose(out);
    return lines;
}

// ---- the fixture ----

class ProtoXmit : public ::testing::Test {
protected:
    // Googletest calls this once per suite, and PoolUpkeep inherits it, so it can run twice in one
    // process. The static flag keeps the tables from being initialised again and the key from
    // being installed twice.
    static void SetUpTestSuite()
    {
        static bool once = false;
        if (!once) {
            init_peer();
            init_restrict();
            init_auth();
            MD5auth_setkey(kKey, NID_md5, reinterpret_cast<const u_char *>(kSecret),
                           static_cast<int>(std::strlen(kSecret)));
            // Installing the key and trusting it are separate steps; the signing tests rely on
            // both.
            authtrust(kKey, 1);
            once = true;
        }
    }

    void SetUp() override
    {
        // Everything from here on is process-wide state that other tests change, so it is set anew
        // before each test and not restored afterwards.
        init_systime();
        cap::clear();
        cap::set_findinterface(nullptr);
        cap::set_lookup_fails(false);
        cap::set_advance_per_read(0);
        // Without truncation or fuzz a time stamp shows the simulated clock itself, which lets the
        // tests compare packets octet by octet.
        trunc_os_clock = 0;
        set_sys_fuzz(0.0);
        // On to a whole second, ten or so later: every reading is an exact,
        // later time stamp.
        simclock::advance_ns(10000000000LL - simclock::sim_ns() % 1000000000LL);

        // The value 0 selects normal running, where first polls are spread at random;
        // FirstPollAfterStartUpAndDuringIt sets it to 1 for the staggered start.
        initializing = 0;
        current_time = 100000;
        mode_clockstep = 0;
        peer_clockstep = 0;
        msyslog_term = 0;
        sys_leap = LEAP_NOWARNING;
        sys_stratum = 2;
        sys_precision = -20;
        // Kept in network order, while header() takes the same address in host order.
        sys_refid = htonl(0xc0000201);  // 192.0.2.1
        // On the wire these are 16.16 fixed point: 0.25 s is 0x00004000 and the dispersion of 1.5
        // s is 0x00018000, the words the expected headers carry.
        sys_rootdelay = 0.25;
        sys_rootdisp = 1.5;
        // The fraction 0xc0000000 is three quarters of a second, hence "3976214400.75" in the
        // decoder's lines.
        sys_reftime = lfp_of(3976214400u, 0xc0000000u);
        sys_poll = NTP_MINPOLL;
        sys_survivors = 0;
        sys_minclock = 3;
        sys_maxclock = 10;
        sys_beacon = 7200;
        // Gives the ladder 0, 32, 64 up to 224, with sys_ttlmax below as the index of its last
        // step.
        for (int i = 0; i < 8; i++)
            sys_ttl[i] = static_cast<u_char>(32 * i);
        sys_ttlmax = 7;
        ntp_minpoll = 3;
        ntp_minpkt = 2;
        sys_kodsent = 0;
    }

    void TearDown() override
    {
        // unpeer takes the association out of the list, so the head moves on until none is left.
        // This has to happen before the fixture is destroyed, as the associations refer to its
        // endpoint local.
        while (peer_list != nullptr)
            unpeer(peer_list);
        cap::set_findinterface(nullptr);
    }

    // Adds an association on the fixture's endpoint. The defaults describe a plain unicast client
    // polling between 2^6 and 2^10 s without a key; the result can be null, so callers assert on
    // it.
    peer *server(const char *address, u_int flags, u_char minpoll = 6, u_char maxpoll = 10,
                 u_char hmode = MODE_CLIENT, u_char cast = MDF_UCAST, keyid_t key = 0)
    {
        sockaddr_u a = addr4(address);
        return newpeer(&a, nullptr, &local.ep, hmode, NTP_VERSION, minpoll, maxpoll, flags, cast, 0,
                       key, nullptr);
    }

    // One second of the timer's association work for p: the throttle
    // decays and a due poll runs. True when p still exists afterwards.
    bool tick(associd_t id)
    {
        current_time++;
        // Looked up by id on every tick and not kept as a pointer, because the association may
        // have been removed by an earlier poll.
        peer *p = findpeerbyassoc(id);
        if (p == nullptr)
            return false;
        // The decay comes before the poll, so a poll due in this second already sees the lowered
        // value.
        if (p->throttle > 0)
            p->throttle--;
        if (p->nextdate <= current_time)
            transmit(p);
        // transmit may have removed the association, after which p must not be touched; only the
        // id can still be asked about.
        return findpeerbyassoc(id) != nullptr;
    }

    // Runs the timer until n more packets were sent (or limit seconds
    // passed) and returns the times at which they went out.
    std::vector<u_long> polls(associd_t id, size_t n, u_long limit = 100000,
                              void (*on_send)(peer *) = nullptr)
    {
        std::vector<u_long> at;
        const u_long end = current_time + limit;
        // Sends are counted in seconds, not packets: a tick that sends something adds one entry.
        while (at.size() < n && current_time < end) {
            const size_t before = cap::sent().size();
            // The association is gone, so no later tick could send; the caller gets fewer than n
            // times.
            if (!tick(id))
                break;
            if (cap::sent().size() > before) {
                at.push_back(current_time);
                // Runs after transmit has finished, so the callback stands in for a reply arriving
                // in the same second as the poll.
                if (on_send != nullptr)
                    on_send(findpeerbyassoc(id));
            }
        }
        return at;
    }

    // A received datagram from 192.0.2.7 on the local endpoint.
    recvbuf request(const Bytes &octets, const l_fp &arrival)
    {
        // Zeroed first, so fields not set below have a known value.
        recvbuf rb{};
        rb.recv_srcadr = addr4("192.0.2.7", 40123);
        rb.dstadr = &local.ep;
        rb.recv_time = arrival;
        rb.recv_length = static_cast<int>(octets.size());
        // The octets have to fit the receive buffer; the requests here have 48 or 68.
        std::memcpy(rb.recv_space.X_recv_octets, octets.data(), octets.size());
        return rb;
    }

    // The endpoint behind the tests' associations. As a fixture member it lives until after
    // TearDown has removed them.
    FakeEndpoint local{"192.0.2.10"};
};

// ---- replies of reception ----

const l_fp kClientXmt = lfp_of(3976214000u, 0x40000000u);
// Differs from the server's own reference time, so a reply shows which of the two it carries.
const l_fp kClientRef = lfp_of(3976213000u, 0x80000000u);
// Fixed and independent of the simulated clock: the receive stamp of a reply must come from the
// buffer, while its transmit stamp follows the clock.
const l_fp kArrival = lfp_of(3976214401u, 0x80000000u);

// A version 3 client request: poll 2, precision -6, root delay 1 s,
// root dispersion 0.5 s, reference "LOCL".
Bytes client_request(int version = 3, int poll = 2)
{
    // Origin and receive stamps are zero, as in a first request; a reply takes its origin from the
    // transmit stamp kClientXmt.
    return header(0, version, MODE_CLIENT, 3, poll, -6, 0x00010000u, 0x00008000u, "LOCL", 0,
                  kClientRef, lfp_of(0, 0), lfp_of(0, 0), kClientXmt);
}

// Each case is sent through fast_xmit and compared with a header built by hand. The sent octets
// are then written to a capture and read by an independent decoder, so a mistake shared by
// header() and the daemon would still show.
TEST_F(ProtoXmit, RepliesOctetByOctetAndAsTheDecoderReadsThem)
{
    const l_fp ref = sys_reftime;
    Bytes mac_request = client_request();
    // The MAC is the key number and 16 filler octets, not a valid digest. The last two cases share
    // this request and differ only in the key id given to fast_xmit: 0 yields the crypto-NAK, kKey
    // a signed reply.
    put32(mac_request, kKey);
    mac_request.insert(mac_request.end(), 16, 0xab);

    // Lengths follow from the parts: 48 for the header, 4 more for a lone key number, and a
    // further 16 for an MD5 digest, giving 52 and 68.
    struct Case {
        const char *what;
        Bytes req;
        int flags;
        keyid_t xkeyid;
        size_t length;
    } cases[] = {
        {"reply to a 48-octet request", client_request(), 0, 0, 48},
        {"the request's poll when above the minimum", client_request(4, 10), 0, 0, 48},
        {"kiss-of-death", client_request(), RES_KOD, 0, 48},
        {"crypto-NAK to a request with a MAC", mac_request, 0, 0, 52},
        {"authenticated reply", mac_request, 0, kKey, 68},
    };

    std::vector<Bytes> expected;
    for (auto &c : cases) {
        cap::clear();
        // One second per case gives the replies distinct transmit stamps.
        simclock::advance(1.0);
        // Taken before the call, yet equal to the reply's stamp, because the clock stands still
        // while no advance per reading is set.
        const l_fp now = clock_now();
        recvbuf rb = request(c.req, kArrival);
        const u_long kod_before = sys_kodsent;
        fast_xmit(&rb, MODE_SERVER, c.xkeyid, c.flags);
        ASSERT_EQ(cap::sent().size(), 1u) << c.what;
        const cap::Sent &s = cap::sent()[0];
        EXPECT_EQ(s.ep, &local.ep) << c.what;
        EXPECT_TRUE(SOCK_EQ(&s.dest, &rb.recv_srcadr)) << c.what;
        EXPECT_EQ(s.ttl, 0) << c.what;
        ASSERT_EQ(s.bytes.size(), c.length) << c.what;

        // Bits 3 to 5 of the first octet: 0x1b for version 3, mode 3 gives 3.
        const int version = c.req[0] >> 3 & 7;
        // The floor 3 is ntp_minpoll from SetUp, so a requested poll of 2 is answered with 3,
        // while 10 passes unchanged.
        const int poll = std::max<int>(c.req[2], 3);
        Bytes want;
        // A kiss-of-death tells nothing of the server: leap 3 and stratum 0 go with the code RATE,
        // precision and root values are the request's own, and the client's transmit stamp fills
        // three stamps.
        if (c.flags & RES_KOD) {
            want = header(3, version, MODE_SERVER, 0, poll, -6, 0x00010000u, 0x00008000u, "RATE", 0,
                          kClientRef, kClientXmt, kClientXmt, kClientXmt);
            EXPECT_EQ(sys_kodsent, kod_before + 1);
        } else {
            // An ordinary reply shows the system variables set in SetUp, with the client's
            // transmit stamp as origin, the buffer's arrival time as receive and the clock now as
            // transmit.
            want = header(0, version, MODE_SERVER, 2, poll, -20, 0x00004000u, 0x00018000u, nullptr,
                          0xc0000201u, ref, kClientXmt, kArrival, now);
            EXPECT_EQ(sys_kodsent, kod_before);
        }
        // A key number of zero with no digest after it is the crypto-NAK.
        if (c.length == 52)
            put32(want, 0);
        if (c.length == 68) {
            // The digest itself is checked by the independent decoder.
            put32(want, kKey);
            // Copied from the reply itself, so the comparison below proves the header and key
            // number only.
            want.insert(want.end(), s.bytes.begin() + 52, s.bytes.end());
        }
        EXPECT_EQ(s.bytes, want) << c.what;
        expected.push_back(s.bytes);
    }

    // Reached after the octet checks, so these have run even where the test is then marked as
    // skipped.
    if (!scapy_available())
        GTEST_SKIP() << "scapy not available";
    std::vector<cap::Sent> all;
    for (const auto &b : expected)
        all.push_back({addr4("192.0.2.7", 40123), &local.ep, 0, b});
    const std::string capture = write_capture(all);
    ASSERT_FALSE(capture.empty());
    const std::vector<std::string> lines = decode(capture);
    // Removed before the assertions, which would return early and leave the file behind.
    unlink(capture.c_str());
    ASSERT_EQ(lines.size(), 5u);
    // The transmit stamp differs from run to run, so its text is made from the sent octets. One
    // decimal is enough because the clock is on whole seconds.
    auto xmt_of = [&](size_t i) {
        const l_fp t = wire_stamp(expected[i], 40);
        char text[64];
        std::snprintf(text, sizeof text, "%.1f", t.l_ui + t.l_uf / 4294967296.0);
        return std::string(text);
    };
    // Common to the four replies that are not a kiss-of-death. The fractions are exact in binary,
    // so the decimal text is exact as well.
    const std::string server_tail =
        " prec=-20 id=192.0.2.1 delay=0.25 disp=1.5 ref=3976214400.75 org=3976214000.25 "
        "rec=3976214401.5 xmt=";
    EXPECT_EQ(lines[0],
              "len=48 li=0 vn=3 mode=4 stratum=2 poll=3" + server_tail + xmt_of(0) + " auth=none");
    EXPECT_EQ(lines[1],
              "len=48 li=0 vn=4 mode=4 stratum=2 poll=10" + server_tail + xmt_of(1) + " auth=none");
    EXPECT_EQ(lines[2],
              "len=48 li=3 vn=3 mode=4 stratum=0 poll=3 prec=-6 id=RATE delay=1 disp=0.5 "
              "ref=3976213000.5 org=3976214000.25 rec=3976214000.25 xmt=3976214000.25 auth=none");
    EXPECT_EQ(lines[3], "len=52 li=0 vn=3 mode=4 stratum=2 poll=3" + server_tail + xmt_of(3) +
                            " auth=nak=00000000");
    EXPECT_EQ(lines[4], "len=68 li=0 vn=3 mode=4 stratum=2 poll=3" + server_tail + xmt_of(4) +
                            " auth=key=5,md5=ok");
}

// A request that arrived on a multicast address cannot be answered from that address, so the reply
// has to leave through the endpoint that the interface lookup returns.
TEST_F(ProtoXmit, ReplyToAGroupGoesOutThroughTheKernelsEndpoint)
{
    FakeEndpoint group{"224.0.1.1", ENDPT_MCAST_JOINED};
    FakeEndpoint unicast{"192.0.2.11"};
    recvbuf rb = request(client_request(), kArrival);
    rb.dstadr = &group.ep;

    cap::set_findinterface(&unicast.ep);
    fast_xmit(&rb, MODE_SERVER, 0, 0);
    ASSERT_EQ(cap::sent().size(), 1u);
    EXPECT_EQ(cap::sent()[0].ep, &unicast.ep);

    // No endpoint toward the sender: there is nothing to answer from.
    cap::clear();
    cap::set_findinterface(nullptr);
    fast_xmit(&rb, MODE_SERVER, 0, 0);
    EXPECT_TRUE(cap::sent().empty());
}

TEST_F(ProtoXmit, AuthenticatedReplyRecordsTheTimeItTook)
{
    Bytes req = client_request();
    put32(req, kKey);
    req.insert(req.end(), 16, 0);
    recvbuf rb = request(req, kArrival);
    // A recognisable wrong value, so the check fails if fast_xmit leaves the delay untouched.
    sys_authdelay = lfp_of(7, 7);
    // Each reading is 3 us later than the one before.
    cap::set_advance_per_read(3000);
    fast_xmit(&rb, MODE_SERVER, kKey, 0);
    cap::set_advance_per_read(0);
    double took;
    // The result is 3 us, exactly one step of the clock, so one reading lies before the signing
    // and the next after it. The tolerance of 1 ns covers rounding to units of 2^-32 s, about 0.23
    // ns.
    LFPTOD(&sys_authdelay, took);
    EXPECT_NEAR(took, 3e-6, 1e-9);
}

// ---- packets of associations ----

TEST_F(ProtoXmit, ClientPacketCarriesTheSystemStateAndItsOwnStamps)
{
    peer *p = server("192.0.2.1", FLAG_CONFIG);
    ASSERT_NE(p, nullptr);
    // These two stamps must reappear in the next packet, rec as its origin and dst as its receive
    // stamp.
    p->rec = lfp_of(3976214300u, 0x20000000u);
    p->dst = lfp_of(3976214301u, 0x10000000u);
    const l_fp now = clock_now();

    peer_xmit(p);
    ASSERT_EQ(cap::sent().size(), 1u);
    const cap::Sent &s = cap::sent()[0];
    EXPECT_EQ(s.bytes, header(0, 4, MODE_CLIENT, 2, 6, -20, 0x00004000u, 0x00018000u, nullptr,
                              0xc0000201u, sys_reftime, p->rec, p->dst, now));
    EXPECT_EQ(s.ep, &local.ep);
    EXPECT_TRUE(SOCK_EQ(&s.dest, &p->srcadr));
    EXPECT_EQ(s.ttl, 0);
    // The transmit time is remembered as well as sent, so that a reply's origin can be matched
    // with it.
    EXPECT_TRUE(same(p->aorg, now));
    EXPECT_EQ(p->sent, 1u);
    // One packet adds 2^minpoll - 2 to the throttle: 64 - 2 = 62. Since tick() takes off one per
    // second, polling at minpoll does not build it up.
    EXPECT_EQ(p->throttle, 62);
    EXPECT_EQ(p->t21_bytes, 48);

    // An unsynchronised host at stratum 16 shows leap 3 and stratum 0.
    cap::clear();
    sys_leap = LEAP_NOTINSYNC;
    sys_stratum = STRATUM_UNSPEC;
    peer_xmit(p);
    ASSERT_EQ(cap::sent().size(), 1u);
    // Leap 3, version 4 and mode 3: 192 + 32 + 3 = 227.
    EXPECT_EQ(cap::sent()[0].bytes[0], 0xe3);
    EXPECT_EQ(cap::sent()[0].bytes[1], 0);
}

// A known key signs the packet; an unknown one must stop it. The first association covers the
// layout and, with the decoder, the digest, the second the error path.
TEST_F(ProtoXmit, SymmetricKeyPacketAndMissingKey)
{
    peer *p = server("192.0.2.1", FLAG_CONFIG, 6, 10, MODE_CLIENT, MDF_UCAST, kKey);
    ASSERT_NE(p, nullptr);
    peer_xmit(p);
    ASSERT_EQ(cap::sent().size(), 1u);
    // A copy, since cap::clear() further down empties the list while the decoder still needs the
    // octets.
    const Bytes sent = cap::sent()[0].bytes;
    ASSERT_EQ(sent.size(), 68u);
    EXPECT_EQ(p->t21_bytes, 68);
    EXPECT_EQ(Bytes(sent.begin() + 48, sent.begin() + 52), (Bytes{0, 0, 0, kKey}));

    // Key 77 is never installed, so no digest can be made. The packet is withheld and the failure
    // shows as an event, a flash bit and a count, while sent stays at 0.
    peer *q = server("192.0.2.2", FLAG_CONFIG, 6, 10, MODE_CLIENT, MDF_UCAST, 77);
    ASSERT_NE(q, nullptr);
    cap::clear();
    peer_xmit(q);
    EXPECT_TRUE(cap::sent().empty());
    ASSERT_EQ(cap::events().size(), 1u);
    EXPECT_EQ(cap::events()[0].code, PEVNT_AUTH);
    EXPECT_EQ(cap::events()[0].detail, "no key");
    EXPECT_TRUE(q->flash & pkt_auth);
    EXPECT_EQ(q->badauth, 1u);
    EXPECT_EQ(q->sent, 0u);

    if (!scapy_available())
        GTEST_SKIP() << "scapy not available";
    const std::string capture = write_capture({{p->srcadr, &local.ep, 0, sent}});
    const std::vector<std::string> lines = decode(capture);
    unlink(capture.c_str());
    ASSERT_EQ(lines.size(), 1u);
    // Only parts of the line are matched, because the transmit stamp in it varies.
    EXPECT_NE(lines[0].find("len=68 li=0 vn=4 mode=3 stratum=2 poll=6 "), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find("auth=key=5,md5=ok"), std::string::npos) << lines[0];
}

TEST_F(ProtoXmit, WithoutAnEndpointNothingIsSent)
{
    peer *p = server("192.0.2.1", FLAG_CONFIG);
    ASSERT_NE(p, nullptr);
    // Detaches the association from its endpoint; a later peer_xmit must neither send nor count a
    // packet.
    set_peerdstadr(p, nullptr);
    peer_xmit(p);
    EXPECT_TRUE(cap::sent().empty());
    EXPECT_EQ(p->sent, 0u);
}

// In interleaved mode a packet carries the time at which the previous one really left, known only
// after sending. Two fields take turns: with flip 1 borg is sent and aorg receives the new time,
// with flip -1 the reverse.
TEST_F(ProtoXmit, InterleavedSymmetricStampsAlternate)
{
    peer *p = server("192.0.2.1", FLAG_CONFIG | FLAG_XLEAVE, 6, 10, MODE_ACTIVE);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->flip, 1);
    // Two distinct stamps, so the octets sent show which field was used.
    p->borg = lfp_of(1000, 1);
    p->aorg = lfp_of(2000, 2);

    // Reads 1 us apart: the packet goes out 1 us after the first reading.
    cap::set_advance_per_read(1000);
    peer_xmit(p);
    ASSERT_EQ(cap::sent().size(), 1u);
    EXPECT_TRUE(same(wire_stamp(cap::sent()[0].bytes, 40), lfp_of(1000, 1)))
        << "flip > 0 sends the previous packet's a-posteriori stamp";
    // Must be the transmit stamp of the second packet, which ties the two sends together.
    const l_fp after_first = p->aorg;
    EXPECT_TRUE(near(after_first, clock_now()));
    EXPECT_EQ(p->flip, -1);
    // The time from the first reading to the one after sending, one clock step of 1 us.
    EXPECT_NEAR(p->xleave, 1e-6, 1e-9);

    peer_xmit(p);
    cap::set_advance_per_read(0);
    ASSERT_EQ(cap::sent().size(), 2u);
    EXPECT_TRUE(same(wire_stamp(cap::sent()[1].bytes, 40), after_first));
    EXPECT_TRUE(near(p->borg, clock_now()));
    EXPECT_EQ(p->flip, 1);
}

// ---- the poll state machine ----

// Whether interval lies in 2^e .. 2^e (1 + 255/4096), plus extra.
::testing::AssertionResult spaced(u_long interval, int e, u_long extra = 0)
{
    const u_long lo = (1UL << e) + extra;
    // The stretch in integer arithmetic: 0x10ff is 4351, so for e = 6 the top is 4351 * 64 / 4096
    // = 67 and the range 64 to 67 s. For e = 10 it is 1024 to 1087 s.
    const u_long hi = (((0x1000UL | 0xff) << e) >> 12) + extra;
    if (interval >= lo && interval <= hi)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "interval " << interval << " outside " << lo << ".." << hi;
}

// Once running, first polls are spread at random over the first seconds; during start-up they are
// staggered by one second per association.
TEST_F(ProtoXmit, FirstPollAfterStartUpAndDuringIt)
{
    for (int i = 0; i < 20; i++) {
        char text[32];
        std::snprintf(text, sizeof text, "192.0.2.%d", 100 + i);
        peer *p = server(text, FLAG_CONFIG);
        ASSERT_NE(p, nullptr);
        // The difference is unsigned, so a poll time in the past would wrap to a huge number and
        // fail too.
        EXPECT_LE(p->nextdate - current_time, 5u) << "within 0 to minpoll - 1 seconds";
    }
    // The staggered times below depend on the number of associations, so counting has to begin
    // from an empty table.
    while (peer_list != nullptr)
        unpeer(peer_list);

    initializing = 1;
    for (int n = 1; n <= 3; n++) {
        char text[32];
        std::snprintf(text, sizeof text, "192.0.2.%d", 200 + n);
        peer *p = server(text, FLAG_CONFIG);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->nextdate, current_time + static_cast<u_long>(n));
    }
    initializing = 0;

    // Passive associations take the minimum spacing of 2 s instead of a random start.
    peer *passive = server("192.0.2.250", 0, 6, 10, MODE_PASSIVE);
    ASSERT_NE(passive, nullptr);
    EXPECT_EQ(passive->nextdate, current_time + 2);
}

TEST_F(ProtoXmit, IburstServerBurstsTwoSecondsApartOnItsFirstReply)
{
    peer *p = server("192.0.2.1", FLAG_CONFIG | FLAG_IBURST);
    ASSERT_NE(p, nullptr);
    // Later steps go by id, as tick() looks the association up afresh.
    const associd_t id = p->associd;
    const u_long start = current_time;

    // The server answers the first poll; packet processing then starts
    // the burst (retry above 0, never reached before: 5 more polls at once).
    std::vector<u_long> at = polls(id, 1, 100, [](peer *q) {
        // Sets the lowest bit of the reach register, the mark of an answered poll.
        q->reach |= 1;
        ASSERT_GT(q->retry, 0);
        q->retry = 0;
        q->burst = 5;
        // Makes the next poll due now; poll_update then moves it to the earliest permitted time,
        // which yields the spacing of 2 s checked below.
        q->nextdate = current_time;
        poll_update(q, q->hpoll);
    });
    ASSERT_EQ(at.size(), 1u);
    EXPECT_LE(at[0] - start, 5u);

    // Five burst packets and the first regular poll after them.
    std::vector<u_long> rest = polls(id, 6, 2000);
    ASSERT_EQ(rest.size(), 6u);
    // Joined to the answered poll, so at[0] is that poll, at[1] to at[5] the burst and at[6] the
    // regular poll.
    at.insert(at.end(), rest.begin(), rest.end());
    for (size_t i = 1; i <= 5; i++)
        EXPECT_EQ(at[i] - at[i - 1], 2u) << "burst packet " << i;
    // After the burst the reachable server is polled 2^6 s (stretched)
    // after the poll that was answered, 2 s later still while the burst's
    // throttle lasts.
    EXPECT_TRUE(spaced(at[6] - at[0], 6, 2)) << "counted from the poll that began it";
    EXPECT_EQ(p->burst, 0);
}

// Without an answer no burst begins: retries are single packets 64 to 67 s apart, and eight of
// them do not yet raise the interval.
TEST_F(ProtoXmit, IburstServerThatNeverAnswersKeepsRetryingAtMinpoll)
{
    peer *p = server("192.0.2.1", FLAG_CONFIG | FLAG_IBURST);
    ASSERT_NE(p, nullptr);
    const std::vector<u_long> at = polls(p->associd, 8);
    ASSERT_EQ(at.size(), 8u);
    for (size_t i = 1; i < at.size(); i++)
        EXPECT_TRUE(spaced(at[i] - at[i - 1], 6)) << "poll " << i;
    EXPECT_EQ(p->reach, 0);
    EXPECT_TRUE(cap::events().empty()) << "never reached, so never unreachable";
}

// Fifteen polls give fourteen intervals. The last two entries of the table are equal because the
// exponent stops at maxpoll, 10.
TEST_F(ProtoXmit, UnreachableConfiguredServerBacksOffToMaxpoll)
{
    peer *p = server("192.0.2.1", FLAG_CONFIG);
    ASSERT_NE(p, nullptr);
    const std::vector<u_long> at = polls(p->associd, 15, 200000);
    ASSERT_EQ(at.size(), 15u);
    // Nine polls without reply at 2^6, then one exponent more per poll
    // from the tenth on, up to maxpoll.
    const int exponent[] = {6, 6, 6, 6, 6, 6, 6, 6, 6, 7, 8, 9, 10, 10};
    for (size_t i = 1; i < at.size(); i++)
        EXPECT_TRUE(spaced(at[i] - at[i - 1], exponent[i - 1])) << "after poll " << i;
    EXPECT_EQ(p->hpoll, 10);
    // One count per unanswered poll; it is this count that drives the back-off.
    EXPECT_EQ(p->unreach, 15);
    // A configured association is kept however long it stays silent, unlike the ephemeral one that
    // times out further down.
    EXPECT_NE(findpeerbyassoc(p->associd), nullptr);
}

// The register shifts left by one at every poll and a reply sets bit 0. Three replies make it 1, 3
// and 7 between polls; then 14, 28, 56, 112 and 224 follow, and 192, 128 and 0 as the bits fall
// out of eight.
TEST_F(ProtoXmit, ReachRegisterShiftsAndAnEmptyOneIsReportedOnce)
{
    peer *p = server("192.0.2.1", FLAG_CONFIG);
    ASSERT_NE(p, nullptr);
    const associd_t id = p->associd;
    // The server answers the first three polls only.
    std::vector<int> reach;
    for (int n = 1; n <= 11; n++) {
        ASSERT_EQ(polls(id, 1).size(), 1u);
        // Read after the shift of this poll and before the reply is entered, so poll 2 shows 2,
        // not 3.
        reach.push_back(p->reach);
        if (n <= 3)
            p->reach |= 1;
        if (n >= 2 && n <= 10) {
            EXPECT_EQ(p->unreach, 0) << "a reached association has no unanswered polls";
        }
        if (n < 11) {
            EXPECT_TRUE(cap::events().empty()) << n;
        }
    }
    EXPECT_EQ(reach, (std::vector<int>{0, 2, 6, 14, 28, 56, 112, 224, 192, 128, 0}));
    ASSERT_EQ(cap::events().size(), 1u);
    EXPECT_EQ(cap::events()[0].code, PEVNT_UNREACH);
    EXPECT_TRUE(p->flash & peer_unreach);
    // The poll that emptied the register is itself the first to count as unanswered.
    EXPECT_EQ(p->unreach, 1);
    // Only FLAG_IBURST starts a round of retries; this association lacks it.
    EXPECT_EQ(p->retry, 0);
}

// The counterpart with FLAG_IBURST: shifting 0x80 empties the register, which reports the loss and
// starts a fresh round of retries.
TEST_F(ProtoXmit, IburstRetriesOnceTheRegisterEmpties)
{
    peer *p = server("192.0.2.1", FLAG_CONFIG | FLAG_IBURST);
    ASSERT_NE(p, nullptr);
    p->reach = 0x80;  // last answered seven polls ago
    p->retry = 0;
    p->outdate = current_time;
    transmit(p);
    EXPECT_EQ(p->reach, 0);
    ASSERT_EQ(cap::events().size(), 1u);
    EXPECT_EQ(cap::events()[0].code, PEVNT_UNREACH);
    // The retry count is refilled and this very poll uses up the first one.
    EXPECT_EQ(p->retry, NTP_RETRY - 1);
    EXPECT_EQ(cap::sent().size(), 1u);
    EXPECT_TRUE(spaced(p->nextdate - current_time, 6)) << "the retries poll at minpoll";
}

// Without FLAG_CONFIG the association is given up when its tenth poll stays unanswered. The loop
// asks for 20 sends but stops when tick() finds it gone.
TEST_F(ProtoXmit, EphemeralAssociationTimesOutAfterTenPolls)
{
    peer *p = server("192.0.2.1", 0);
    ASSERT_NE(p, nullptr);
    const associd_t id = p->associd;
    const int before = peer_associations;
    const std::vector<u_long> at = polls(id, 20);
    EXPECT_EQ(at.size(), 9u) << "the tenth poll sends nothing";
    // p is dangling by now, so the check goes through the id.
    EXPECT_EQ(findpeerbyassoc(id), nullptr);
    EXPECT_EQ(peer_associations, before - 1);
    ASSERT_FALSE(cap::events().empty());
    EXPECT_EQ(cap::events()[0].code, PEVNT_RESTART);
    EXPECT_EQ(cap::events()[0].detail, "timeout");
}

TEST_F(ProtoXmit, OneShotModeEndsWhenTheLastBurstEndsWithoutTheClockSet)
{
    // Set before the associations are made, because they are counted in peer_clockstep as they are
    // created.
    mode_clockstep = 1;
    peer *a = server("192.0.2.1", FLAG_CONFIG | FLAG_IBURST);
    peer *b = server("192.0.2.2", FLAG_CONFIG | FLAG_IBURST);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(peer_clockstep, 2);

    // One packet left: sending it ends the burst and takes this server off the count.
    a->burst = 1;
    transmit(a);
    EXPECT_EQ(peer_clockstep, 1);
    // Two packets left, so the first transmit changes nothing in the count and the second, in the
    // exit test, brings it to zero. That test runs in a child process, so the parent goes on with
    // a count of 1.
    b->burst = 2;
    transmit(b);
    EXPECT_EQ(peer_clockstep, 1);
    // No server set the clock: a failure, like a refused step.
    EXPECT_EXIT(transmit(b), ::testing::ExitedWithCode(1), "");
}

// poll_update is called directly with a fixed clock, so its bounds and the next poll time can be
// checked without running the timer.
TEST_F(ProtoXmit, PollUpdateBoundsAndEarliestTimes)
{
    peer *p = server("192.0.2.1", FLAG_CONFIG);
    ASSERT_NE(p, nullptr);
    p->outdate = current_time;

    // Requests outside minpoll to maxpoll are clamped: 3 becomes 6 and 20 becomes 10.
    poll_update(p, 3);
    EXPECT_EQ(p->hpoll, 6);
    poll_update(p, 20);
    EXPECT_EQ(p->hpoll, 10);

    // In a burst: a poll time still ahead stays, one gone by becomes the
    // earliest time (2 s with throttle 0); a reference clock takes 1 s.
    p->burst = 3;
    // The earliest time is the throttle less 7 * 64, but at least ntp_minpkt, which SetUp puts at
    // 2. With 0 the difference is negative and the 2 s hold.
    p->throttle = 0;
    p->nextdate = current_time + 30;
    poll_update(p, 6);
    EXPECT_EQ(p->nextdate, current_time + 30);
    p->nextdate = current_time;
    poll_update(p, 6);
    EXPECT_EQ(p->nextdate, current_time + 2);
    p->throttle = 500;  // 500 - 7 * 64 = 52 s
    p->nextdate = current_time;
    poll_update(p, 6);
    EXPECT_EQ(p->nextdate, current_time + 52);
    p->burst = 0;
    p->throttle = 0;

    // A reachable association: 2^min(ppoll, hpoll) times at most 1 + 255/4096.
    p->reach = 1;
    p->retry = 0;
    // The smaller of ppoll 8 and hpoll 10 counts, so the interval lies between 256 and 271 s.
    p->ppoll = 8;
    // The stretch is random, so it is drawn many times to cover the range.
    for (int i = 0; i < 200; i++) {
        poll_update(p, 10);
        EXPECT_TRUE(spaced(p->nextdate - p->outdate, 8));
    }
    // One above 2^6 = 64, enough to add the 2 s of minimum spacing: the range becomes 258 to 273
    // s.
    p->throttle = 65;
    poll_update(p, 10);
    EXPECT_TRUE(spaced(p->nextdate - p->outdate, 8, 2)) << "throttle above 2^minpoll";
}

// A message waiting in cmmd should not wait for the regular poll, so poll_update brings the next
// poll forward to the earliest permitted time.
TEST_F(ProtoXmit, PendingAutokeyMessageHurriesThePoll)
{
    peer *p = server("192.0.2.1", FLAG_CONFIG);
    ASSERT_NE(p, nullptr);
    // Only the presence of the message matters for the scheduling, so a zeroed block is enough.
    p->cmmd = static_cast<struct exten *>(std::calloc(1, sizeof(struct exten)));
    p->nextdate = current_time + 500;
    poll_update(p, 6);
    EXPECT_EQ(p->nextdate, current_time + 2);
    // Left alone when it is the earliest time already, a minimum spacing ahead.
    p->nextdate = current_time;
    p->throttle = 500 - 2;  // earliest: 50 s; nextdate + 2 != 50
    poll_update(p, 6);
    EXPECT_EQ(p->nextdate, current_time + 50);
    // Two seconds before the earliest time of 50 s, the one distance at which the poll time is
    // left as it is.
    p->nextdate = current_time + 48;
    poll_update(p, 6);
    EXPECT_EQ(p->nextdate, current_time + 48);
    // Freed and cleared here, so that unpeer in TearDown does not meet a pointer to released
    // memory.
    std::free(p->cmmd);
    p->cmmd = nullptr;
}

TEST_F(ProtoXmit, RestartClearsTheProtocolStateAndKeepsTheCounters)
{
    peer *p = server("192.0.2.1", FLAG_CONFIG | FLAG_XLEAVE, 6, 9);
    ASSERT_NE(p, nullptr);
    // The fields up to stratum get values that differ from those expected after the restart, so a
    // field left alone is noticed.
    p->reach = 0xff;
    p->burst = 3;
    p->retry = 2;
    p->offset = 0.5;
    p->filter_disp[3] = 0.1;
    p->filter_order[0] = 7;
    p->hpoll = 8;
    p->sent = 11;
    p->unreach = 4;
    p->leap = LEAP_NOWARNING;
    p->stratum = 3;
    // Differs from the usual -20, to show that jitter is taken from the precision at the time of
    // the restart.
    sys_precision = -18;

    peer_clear(p, "STEP");
    EXPECT_EQ(p->reach, 0);
    EXPECT_EQ(p->burst, 0);
    EXPECT_EQ(p->retry, 0);
    EXPECT_EQ(p->offset, 0.0);
    // The two poll exponents restart at opposite ends: the peer's at maxpoll 9, our own at minpoll
    // 6.
    EXPECT_EQ(p->ppoll, 9);
    EXPECT_EQ(p->hpoll, 6);
    EXPECT_EQ(p->disp, MAXDISPERSE);
    EXPECT_EQ(p->jitter, std::ldexp(1.0, -18));
    EXPECT_EQ(p->flip, 1);
    for (int i = 0; i < NTP_SHIFT; i++) {
        // The filter order returns to the identity, with slot i in place i; the 7 put into slot 0
        // must be gone.
        EXPECT_EQ(p->filter_order[i], i);
        EXPECT_EQ(p->filter_disp[i], MAXDISPERSE);
    }
    EXPECT_EQ(p->leap, LEAP_NOTINSYNC);
    EXPECT_EQ(p->stratum, STRATUM_UNSPEC);
    // The reason for the restart is stored as four characters without a terminator, hence memcmp.
    EXPECT_EQ(std::memcmp(&p->refid, "STEP", 4), 0);
    // Fitness is judged before the unsynchronised state is put in.
    EXPECT_EQ(p->flash, peer_unreach);
    EXPECT_EQ(p->sent, 11u);
    EXPECT_EQ(p->unreach, 4);
    EXPECT_EQ(p->outdate, current_time);
    EXPECT_EQ(p->update, current_time);
    // 2^19 s is 524288 s, about six days ahead.
    EXPECT_EQ(p->refresh, current_time + (1UL << 19));
}

// ---- broadcast and manycast ----

TEST_F(ProtoXmit, BroadcastServerSendsOnlyWhileSynchronised)
{
    sockaddr_u bcast = addr4("192.0.2.255");
    peer *p = newpeer(&bcast, nullptr, &local.ep, MODE_BROADCAST, NTP_VERSION, 6, 10, FLAG_CONFIG,
                      MDF_BCAST, 0, 0, nullptr);
    ASSERT_NE(p, nullptr);
    // Names the sending endpoint explicitly, since nothing goes out from an association without
    // one.
    set_peerdstadr(p, &local.ep);

    sys_leap = LEAP_NOTINSYNC;
    transmit(p);
    EXPECT_TRUE(cap::sent().empty());
    sys_leap = LEAP_NOWARNING;
    transmit(p);
    ASSERT_EQ(cap::sent().size(), 1u);
    // The low three bits of the first octet are the mode.
    EXPECT_EQ(cap::sent()[0].bytes[0] & 7, MODE_BROADCAST);
    EXPECT_EQ(p->hpoll, 6);
    EXPECT_EQ(p->outdate, current_time);
}

TEST_F(ProtoXmit, ManycastWidensItsReachThenBeacons)
{
    sockaddr_u group = addr4("239.1.1.1");
    peer *p = newpeer(&group, nullptr, &local.ep, MODE_CLIENT, NTP_VERSION, 6, 10, FLAG_CONFIG,
                      MDF_ACAST, 0, 0, nullptr);
    ASSERT_NE(p, nullptr);
    set_peerdstadr(p, &local.ep);

    std::vector<int> ttls;
    // Each unanswered solicitation moves one step up the ttl table. It starts at 32 and stays at
    // 224, the entry with index sys_ttlmax, from the seventh on.
    for (int i = 0; i < 9; i++) {
        transmit(p);
        ttls.push_back(cap::sent().back().ttl);
    }
    EXPECT_EQ(ttls, (std::vector<int>{32, 64, 96, 128, 160, 192, 224, 224, 224}));
    EXPECT_EQ(p->unreach, 9);

    // Enough survivors and associations: only the beacon goes out.
    cap::clear();
    // Three survivors meet sys_minclock and one association already reaches a maxclock of 1, so no
    // more servers are wanted.
    sys_survivors = 3;
    sys_maxclock = 1;
    sys_beacon = 10;
    transmit(p);  // unreach 9: no solicitation
    transmit(p);  // 10: still not above the beacon interval
    EXPECT_TRUE(cap::sent().empty());
    transmit(p);  // 11 > 10: the beacon, from ttl 0
    ASSERT_EQ(cap::sent().size(), 1u);
    EXPECT_EQ(cap::sent()[0].ttl, 0);
    // The beacon set the counter back to 0, and its own send counted 1.
    EXPECT_EQ(p->unreach, 1);
}

// ---- pool upkeep ----

struct AddressList {
    // The addresses that the ais entries point to. Both vectors must keep their storage while a
    // list is in use, and a copied AddressList would still point into the original.
    std::vector<sockaddr_in> sins;
    std::vector<addrinfo> ais;
    explicit AddressList(std::vector<const char *> texts)
    {
        // Sized in full before pointers to elements are taken, since growing later would move the
        // elements.
        sins.resize(texts.size());
        ais.resize(texts.size());
        for (size_t i = 0; i < texts.size(); i++) {
            sins[i] = addr4(texts[i]).sa4;
            ais[i] = addrinfo{};
            ais[i].ai_family = AF_INET;
            ais[i].ai_socktype = SOCK_DGRAM;
            ais[i].ai_protocol = IPPROTO_UDP;
            ais[i].ai_addrlen = sizeof(sockaddr_in);
            ais[i].ai_addr = reinterpret_cast<sockaddr *>(&sins[i]);
            // Links the entries as getaddrinfo does, with null after the last.
            ais[i].ai_next = i + 1 < texts.size() ? &ais[i + 1] : nullptr;
        }
    }
    // Valid only as long as this object lives.
    const addrinfo *head() const { return ais.empty() ? nullptr : &ais[0]; }
};

// Adds a pool association to the fixture and plays the resolver's part: lookups are only recorded,
// and a test delivers the answer itself through resolved().
class PoolUpkeep : public ProtoXmit {
protected:
    void SetUp() override
    {
        // The base runs first because it resets the interface lookup that is set below.
        ProtoXmit::SetUp();
        sockaddr_u any = addr4("0.0.0.0");
        pool = newpeer(&any, "pool.example", &local.ep, MODE_CLIENT, NTP_VERSION, 6, 10,
                       FLAG_CONFIG, MDF_POOL, 0, 0, nullptr);
        ASSERT_NE(pool, nullptr);
        cap::set_findinterface(&local.ep);
    }

    void resolved(const AddressList &list)
    {
        // The context is no address but the association id in pointer form, so an answer arriving
        // after the pool has gone can be recognised by a failed lookup.
        void *context = reinterpret_cast<void *>(static_cast<uintptr_t>(pool->associd));
        pool_name_resolved(0, 0, context, "pool.example", "ntp", nullptr, list.head());
    }

    // Belongs to the association table; the inherited TearDown removes it.
    peer *pool = nullptr;
};

// The first transmit has no addresses and only starts a lookup. Once the answer arrives, the
// callback solicits straight away without another poll.
TEST_F(PoolUpkeep, ResolvesThenSolicitsAnAddressWithoutAssociation)
{
    transmit(pool);
    ASSERT_EQ(cap::lookups().size(), 1u);
    const cap::Lookup &l = cap::lookups()[0];
    EXPECT_EQ(l.name, "pool.example");
    EXPECT_EQ(l.service, "ntp");
    EXPECT_EQ(l.family, AF_INET);
    EXPECT_EQ(l.socktype, SOCK_DGRAM);
    EXPECT_EQ(l.protocol, IPPROTO_UDP);
    EXPECT_EQ(l.retry, 0);
    EXPECT_EQ(l.callback, &pool_name_resolved);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(l.context), pool->associd);
    EXPECT_TRUE(cap::sent().empty());

    // Takes the first address, so the solicitation has to pass over it to 192.0.2.22.
    ASSERT_NE(server("192.0.2.21", 0), nullptr);
    const AddressList list({"192.0.2.21", "192.0.2.22"});
    const l_fp now = clock_now();
    resolved(list);
    ASSERT_EQ(cap::sent().size(), 1u);
    const cap::Sent &s = cap::sent()[0];
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &s.dest.sa4.sin_addr, text, sizeof text);
    EXPECT_STREQ(text, "192.0.2.22");
    EXPECT_EQ(ntohs(s.dest.sa4.sin_port), NTP_PORT);
    EXPECT_EQ(s.ep, &local.ep);
    EXPECT_EQ(s.bytes, header(0, 4, MODE_CLIENT, 2, 6, -20, 0x00004000u, 0x00018000u, nullptr,
                              0xc0000201u, sys_reftime, lfp_of(0, 0), lfp_of(0, 0), now));
    // The stamp is kept on the pool association, as the solicited server has none of its own yet.
    EXPECT_TRUE(same(pool->aorg, now));
    EXPECT_EQ(pool->sent, 1u);
    EXPECT_TRUE(cap::logged("Soliciting pool server 192.0.2.22"));
    EXPECT_NE(pool->addrs, nullptr) << "a private copy of the list is kept";
}

// An answer without a usable address ends quietly and does not start a new lookup by itself; the
// next pool_xmit finds the list used up and asks again.
TEST_F(PoolUpkeep, EveryAddressTakenSolicitsNothingAndResolvesAgain)
{
    ASSERT_NE(server("192.0.2.21", 0), nullptr);
    const AddressList list({"192.0.2.21"});
    resolved(list);
    EXPECT_TRUE(cap::sent().empty());
    EXPECT_TRUE(cap::lookups().empty());
    pool_xmit(pool);
    EXPECT_TRUE(cap::sent().empty());
    EXPECT_EQ(cap::lookups().size(), 1u);
}

TEST_F(PoolUpkeep, SolicitsOnlyWhileMoreAssociationsAreWanted)
{
    sys_maxclock = 1;
    sys_survivors = 3;
    // The pool itself counts as an association, so with this one there are two, and three
    // survivors satisfy sys_minclock.
    ASSERT_NE(server("192.0.2.30", 0), nullptr);  // two associations, maxclock 1
    transmit(pool);
    EXPECT_TRUE(cap::lookups().empty());
    sys_survivors = 0;  // too few survivors: asks, while not above 2 x maxclock
    transmit(pool);
    EXPECT_EQ(cap::lookups().size(), 1u);
    ASSERT_NE(server("192.0.2.31", 0), nullptr);  // three: above 2 x maxclock
    transmit(pool);
    EXPECT_EQ(cap::lookups().size(), 1u);
}

// The host entry of a solicited pool address, or none.
const restrict_u *host_entry(const char *text)
{
    // The restriction list holds IPv4 addresses in host order.
    const u_int32 want = ntohl(addr4(text).sa4.sin_addr.s_addr);
    // The full mask is required as well, so a subnet entry with the same address does not pass for
    // a host entry.
    for (const restrict_u *r = restrictlist4; r != nullptr; r = r->link)
        if (r->u.v4.addr == want && r->u.v4.mask == 0xffffffffu)
            return r;
    return nullptr;
}

TEST_F(PoolUpkeep, AddressThatRestrictionsWouldRefuseGetsAShortLivedHostEntry)
{
    sockaddr_u net = addr4("198.51.100.0");
    sockaddr_u mask = addr4("255.255.255.0");
    // Null address and mask set the template for entries made on behalf of sources, without which
    // no host entry would be created.
    hack_restrict(RESOP_ADD_FLAGS, nullptr, nullptr, 0, RES_NOQUERY, 0);  // "restrict source"
    hack_restrict(RESOP_ADD_FLAGS, &net, &mask, 0, RES_NOPEER, 0);

    const AddressList list({"198.51.100.5", "192.0.2.60"});
    resolved(list);
    const restrict_u *r = host_entry("198.51.100.5");
    ASSERT_NE(r, nullptr);
    // The entry lasts just long enough for the solicited server to answer.
    EXPECT_EQ(r->expire, current_time + 9);
    EXPECT_EQ(cap::sent().size(), 1u);

    // An address nothing refuses gets no entry of its own.
    pool_xmit(pool);
    EXPECT_EQ(cap::sent().size(), 2u);
    EXPECT_EQ(host_entry("192.0.2.60"), nullptr);

    // The restriction lists outlive the test and are initialised once per process, so the subnet,
    // the host entry and the template are taken back here.
    hack_restrict(RESOP_REMOVE, &net, &mask, 0, 0, 0);
    sockaddr_u host = addr4("198.51.100.5");
    sockaddr_u all = addr4("255.255.255.255");
    hack_restrict(RESOP_REMOVE, &host, &all, RESM_SOURCE, 0, 0);
    restrict_source_enabled = 0;
}

TEST_F(PoolUpkeep, FailuresAreLogged)
{
    cap::set_lookup_fails(true);
    pool_xmit(pool);
    EXPECT_TRUE(cap::logged("unable to start pool DNS pool.example Bad address"));

    // The resolver reports failure with no list at all; the callback must log the error and not
    // walk the null list.
    pool_name_resolved(EAI_NONAME, 0, reinterpret_cast<void *>(uintptr_t{pool->associd}),
                       "pool.example", "ntp", nullptr, nullptr);
    EXPECT_TRUE(cap::logged(std::string("error resolving pool pool.example: ") +
                            gai_strerror(EAI_NONAME) + " (" + std::to_string(EAI_NONAME) + ")"));

    const AddressList list({"192.0.2.40"});
    // An id no association carries, as when the pool was removed while the lookup was under way.
    pool_name_resolved(0, 0, reinterpret_cast<void *>(uintptr_t{65000}), "pool.example", "ntp",
                       nullptr, list.head());
    EXPECT_TRUE(cap::logged("Could not find assoc 65000 for pool DNS pool.example"));
    EXPECT_TRUE(cap::sent().empty());
}

// ---- Autokey upkeep and groups ----

TEST_F(ProtoXmit, GroupTest)
{
    // Arrays and not literals, because group_test takes pointers to non-const characters.
    char mine[] = "mine";
    char other[] = "other";
    char alias[] = "alias";
    struct Case {
        char *grp;
        char *ident;
        int refuse;
    } without_group[] = {
        {nullptr, nullptr, 0}, {other, nullptr, 1}, {other, other, 0}, {other, alias, 1}};
    for (const auto &c : without_group)
        EXPECT_EQ(group_test(c.grp, c.ident), c.refuse);

    // The global is pointed at a local array, so the old value has to return before the function
    // ends.
    char *saved = sys_groupname;
    sys_groupname = mine;
    // Our own group is accepted whatever the association's ident says; a foreign one passes only
    // if it matches that ident.
    EXPECT_EQ(group_test(mine, nullptr), 0);
    EXPECT_EQ(group_test(mine, alias), 0);
    EXPECT_EQ(group_test(other, nullptr), 1);
    EXPECT_EQ(group_test(other, other), 0);
    sys_groupname = saved;
}

TEST_F(ProtoXmit, KeyExpiryForgetsTheSessionKeysUpToTheCurrentOne)
{
    peer *p = server("192.0.2.1", FLAG_CONFIG);
    ASSERT_NE(p, nullptr);
    // Above 65535, the range of session keys; numbers up to 65535 belong to configured symmetric
    // keys.
    const keyid_t keys[] = {70001, 70002, 70003};
    for (keyid_t k : keys)
        authtrust(k, 1);
    // Allocated with malloc because key_expire releases the list.
    p->keylist = static_cast<keyid_t *>(std::malloc(sizeof keys));
    std::memcpy(p->keylist, keys, sizeof keys);
    // Index of the current key: entries 0 and 1 are forgotten, while entry 2 keeps its trust.
    p->keynumber = 1;
    p->flags |= FLAG_ASSOC;

    key_expire(p);
    EXPECT_EQ(p->keylist, nullptr);
    EXPECT_EQ(p->keynumber, 0);
    EXPECT_FALSE(p->flags & FLAG_ASSOC);
    EXPECT_FALSE(authistrusted(70001));
    EXPECT_FALSE(authistrusted(70002));
    EXPECT_TRUE(authistrusted(70003)) << "keys beyond the index are not the list's spent ones";
    // Key trust is shared by the whole process, so the surviving key is withdrawn by hand.
    authtrust(70003, 0);
}

}  // namespace
