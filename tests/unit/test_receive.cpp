// Admission of received datagrams: each header defect, restriction flag
// and authentication outcome with the one counter it increments and the
// reply it gets; the association-level checks (duplicates, bogus origins,
// crypto-NAKs and kisses that must answer what was sent).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <openssl/obj_mac.h>

#include <cstring>
#include <string>
#include <vector>

#include "ntp_peer.h"
#include "ntp_proto.h"
#include "test_addr.h"
#include "ntp.h"
#include "ntp_io.h"
#include "ntp_keys.h"
#include "ntp_monitor.h"
#include "ntp_restrict.h"
#include "ntp_status.h"
#include "recvbuff.h"
#include "rx_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr u_int32 kSecret = 0x5ec;    // key identifier of the test key
constexpr int kPacketTests = 0x01ff;  // the nine packet test bits of flash

// Writes in network byte order and grows the buffer only when the word does not fit, zero-filling
// the gap. On a 48-octet header, offset 48 therefore appends a word and gives 52 octets, while
// offset 12 or 40 overwrites in place.
void put32(Bytes &b, size_t off, u_int32 v)
{
    if (b.size() < off + 4)
        b.resize(off + 4);
    const u_int32 n = htonl(v);
    // The copy goes through memcpy because a byte vector gives no promise of alignment for a
    // 32-bit access at an arbitrary offset.
    std::memcpy(b.data() + off, &n, 4);
}

// There is no bounds check here: the buffer must hold at least off + 4 octets. The tests assert
// the size of a reply before they read words from it.
u_int32 get32(const Bytes &b, size_t off)
{
    u_int32 n;
    std::memcpy(&n, b.data() + off, 4);
    return ntohl(n);
}

// A 48-octet header of the given leap, version and mode with a transmit
// time stamp, stratum and poll.
Bytes header(int leap, int version, int mode, u_int32 xmt_secs = 3900000000u, int stratum = 0,
             int poll = 6)
{
    // Fields not set below stay zero, among them the reference identifier and the origin and
    // receive stamps. Tests that need those fill them in afterwards at octets 12, 24 and 32.
    Bytes b(LEN_PKT_NOMAC, 0);
    b[0] = PKT_LI_VN_MODE(leap, version, mode);
    b[1] = static_cast<uint8_t>(stratum);
    b[2] = static_cast<uint8_t>(poll);
    // Precision is a signed power of two stored in one octet, so -20 goes out as 0xEC.
    b[3] = static_cast<uint8_t>(-20);
    put32(b, 40, xmt_secs);
    // The transmit fraction 0x80000000 is half a second, so a packet with the default seconds is
    // stamped 3900000000.5.
    put32(b, 44, 0x80000000u);
    return b;
}

// Counters a packet may end in, as one text for the tables.
struct Counts {
    u_long restricted, badlength, badauth, declined, limitrejected, processed;
    static Counts now()
    {
        // The initialisers are matched by position with the members declared above. Reordering one
        // list without the other would silently swap counters, since they all have the same type.
        return {sys_restricted, sys_badlength,     sys_badauth,
                sys_declined,   sys_limitrejected, sys_processed};
    }
};

// Names the counters that differ between two snapshots, for example "badauth+1", joined by a space
// when several moved and "none" when none did. Comparing this text as a whole makes an unexpected
// second counter fail a test just as a missing one does.
std::string delta(const Counts &a, const Counts &b)
{
    std::string out;
    auto add = [&](const char *name, u_long x, u_long y) {
        if (y != x)
            out += std::string(out.empty() ? "" : " ") + name + "+" + std::to_string(y - x);
    };
    add("restricted", a.restricted, b.restricted);
    add("badlength", a.badlength, b.badlength);
    add("badauth", a.badauth, b.badauth);
    add("declined", a.declined, b.declined);
    add("limitrejected", a.limitrejected, b.limitrejected);
    add("processed", a.processed, b.processed);
    return out.empty() ? "none" : out;
}

// Fixture that feeds packets straight into receive() and reads the outcome from the global
// counters and from rx_capture. The daemon state is global to the process, so SetUp puts back the
// settings that the tests change.
class Receive : public ::testing::Test {
protected:
    endpt ep{};
    sockaddr_u any{};  // 0.0.0.0/0
    int next_host = 1;

    void SetUp() override
    {
        // A function-local static runs its initialiser once per process, however many tests call
        // this SetUp, including those of the derived fixture. The tables are therefore initialised
        // once, while the assignments below are repeated for each test.
        static const bool once = [] {
            init_auth();
            init_restrict();
            init_mon();
            init_peer();
            return true;
        }();
        (void)once;
        rx_capture::clear();
        rx_capture::set_random({});
        // Zeroing the statistics here lets tests compare counters with absolute values such as 1u
        // instead of taking a snapshot first.
        proto_clr_stats();
        // No real socket stands behind the endpoint. What the code under test sends is read back
        // from rx_capture::sent().
        ep.fd = -1;
        ep.bfd = -1;
        ep.family = AF_INET;
        ep.sin = addr4("198.51.100.1", NTP_PORT);
        ep.flags = ENDPT_UP;
        std::strcpy(ep.name, "test0");
        any = addr4("0.0.0.0", 0);
        sys_leap = LEAP_NOWARNING;
        sys_stratum = 2;
        // Authentication is required by default. Tests that want an unauthenticated packet to
        // mobilise an association, or to pass as a manycast solicitation, must clear this
        // themselves.
        sys_authenticate = 1;
        ntp_mode7 = 0;
        sys_manycastserver = 0;
        sys_bclient = 0;
        // The length 6 covers "sesame" without its terminating zero. The key is installed and then
        // marked trusted, so that with_mac() can sign with it and receive() can accept the result.
        MD5auth_setkey(kSecret, NID_md5, reinterpret_cast<const u_char *>("sesame"), 6);
        authtrust(kSecret, 1);
    }

    // A source of its own (a fresh host address) with these access flags.
    sockaddr_u host(u_short flags, u_short port = 40123)
    {
        char text[32];
        // The counter advances on each call, so two sources made within one test differ in address
        // and do not share restrictions or rate history.
        std::snprintf(text, sizeof text, "192.0.2.%d", next_host++);
        sockaddr_u a = addr4(text, port);
        // With flags of 0 no entry is added and the source falls under the default restriction.
        // Otherwise the all-ones mask limits the entry to this one address.
        if (flags != 0) {
            sockaddr_u mask = addr4("255.255.255.255", 0);
            sockaddr_u net = addr4(text, 0);
            hack_restrict(RESOP_ADD_FLAGS, &net, &mask, 0, flags, 0);
        }
        return a;
    }

    // Hands the datagram to receive as the input handler would.
    void deliver(const Bytes &data, const sockaddr_u &src, l_fp when = l_fp{})
    {
        // The buffer lives on the stack, which suffices because receive() is called directly below
        // and is done with the packet by the time this function returns.
        recvbuf rb{};
        rb.recv_srcadr = src;
        rb.dstadr = &ep;
        rb.fd = ep.fd;
        rb.recv_time = when;
        // A zero arrival time means the caller gave none. It becomes 3900000001, half a second
        // after the default transmit stamp of header(). Two packets delivered without a time thus
        // arrive at the same instant, which the rate test relies on.
        if (L_ISZERO(&rb.recv_time))
            rb.recv_time.l_ui = 3900000001u;
        rb.recv_length = static_cast<int>(data.size());
        // The copy is capped at the size of the receive space, so an oversized vector cannot
        // overrun the buffer.
        std::memcpy(rb.recv_space.X_recv_octets, data.data(),
                    std::min(data.size(), sizeof rb.recv_space.X_recv_octets));
        rb.receiver = receive;
        rb.used = 1;
        receive(&rb);
    }

    // A MAC over the packet with the test key (or a wrong digest).
    Bytes with_mac(Bytes b, bool good = true)
    {
        const size_t len = b.size();
        // authencrypt() writes the MAC behind the packet in the same buffer, so room must exist
        // before the call: 4 octets of key identifier, 16 of digest and 64 spare. The returned
        // length then trims the excess; with this MD5 key a 48-octet header ends at 68.
        b.resize(len + 4 + 16 + 64, 0);
        const int maclen =
            authencrypt(kSecret, reinterpret_cast<u_int32 *>(b.data()), static_cast<int>(len));
        b.resize(len + static_cast<size_t>(maclen));
        if (!good)
            b.back() ^= 1;
        return b;
    }
};

// ---- system-level admission: each defect, the one counter, the reply ----

struct Case {
    const char *what;
    u_short flags;  // access flags of the source
    Bytes data;
    u_short port;
    // Must be spelled exactly as delta() prints it, with "none" for a packet that moves none of
    // the six counters.
    const char *counted;  // the counters that moved
    int replies;
    int reply_mode;  // mode of the single reply, -1 none
};

TEST_F(Receive, EachHeaderDefectAndRestrictionEndsInOneCounter)
{
    Bytes v4 = header(0, 4, MODE_CLIENT);
    // One octet short of the fixed header.
    Bytes b47(v4.begin(), v4.end() - 1);
    Bytes b50 = v4;
    // Two octets follow the header, too few for even a bare key identifier.
    b50.resize(50);
    Bytes nak = v4;
    // Appends a key identifier of 0 and no digest, which makes the 52-octet form of a crypto-NAK.
    put32(nak, 48, 0);
    Bytes unknown_key = v4;
    // Identifier 4242 is not installed by the fixture. The 20 octets after the header have the
    // shape of an MD5 MAC, so the length passes and the key lookup fails.
    put32(unknown_key, 48, 4242);
    unknown_key.resize(48 + 20);
    Bytes bad_exten = v4;
    // The upper half of the word is the extension's type and the lower half its length, here 6.
    put32(bad_exten, 48, 0x02020000u | 6);  // length not a multiple of 4
    bad_exten.resize(48 + 28);
    Bytes long_exten = v4;
    // The field claims 64 octets but only 28 follow the header.
    put32(long_exten, 48, 0x02020000u | 64);  // runs past the datagram
    long_exten.resize(48 + 28);

    // A row with "none" and one reply is a request that was served: answering a client moves none
    // of the six counters. The unknown key row is the one that both counts and replies.
    const std::vector<Case> cases = {
        {"source port 0", 0, v4, 0, "badlength+1", 0, -1},
        {"ignore", RES_IGNORE, v4, 40123, "restricted+1", 0, -1},
        {"noserve", RES_NOSERVE, v4, 40123, "restricted+1", 0, -1},
        {"version 0", 0, header(0, 0, MODE_CLIENT), 40123, "badlength+1", 0, -1},
        {"version 3", 0, header(0, 3, MODE_CLIENT), 40123, "none", 1, MODE_SERVER},
        {"version 5", 0, header(0, 5, MODE_CLIENT), 40123, "none", 1, MODE_SERVER},
        {"version 3 under version", RES_VERSION, header(0, 3, MODE_CLIENT), 40123, "badlength+1", 0,
         -1},
        {"mode 0 of version 1", 0, header(0, 1, MODE_UNSPEC), 40123, "none", 1, MODE_SERVER},
        {"mode 0 of version 4", 0, header(0, 4, MODE_UNSPEC), 40123, "badlength+1", 0, -1},
        {"47 octets", 0, b47, 40123, "badlength+1", 0, -1},
        {"50 octets", 0, b50, 40123, "badlength+1", 0, -1},
        {"52 octets: crypto-NAK", 0, nak, 40123, "restricted+1", 0, -1},
        {"unknown key", 0, unknown_key, 40123, "badauth+1", 1, MODE_SERVER},
        {"extension length not a multiple of 4", 0, bad_exten, 40123, "badlength+1", 0, -1},
        {"extension past the end", 0, long_exten, 40123, "badlength+1", 0, -1},
        {"notrust without MAC", RES_NOTRUST, v4, 40123, "restricted+1", 0, -1},
        {"symmetric passive without association", 0, header(0, 4, MODE_PASSIVE), 40123,
         "declined+1", 0, -1},
        {"server without solicitor", 0, header(0, 4, MODE_SERVER), 40123, "restricted+1", 0, -1},
        {"broadcast without broadcast client", 0, header(0, 4, MODE_BROADCAST), 40123,
         "restricted+1", 0, -1},
        {"control under noquery", RES_NOQUERY, header(0, 2, MODE_CONTROL), 40123, "restricted+1", 0,
         -1},
        {"private while mode 7 is off", 0, header(0, 2, MODE_PRIVATE), 40123, "restricted+1", 0,
         -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new address per row keeps the restriction of one row from applying to the next.
        const sockaddr_u src = host(c.flags, c.port);
        rx_capture::clear();
        const Counts before = Counts::now();
        // sys_received is checked apart from the others because it rises by one for each row,
        // including the ones that are dropped.
        const u_long received = sys_received;
        deliver(c.data, src);
        EXPECT_EQ(sys_received, received + 1);
        EXPECT_EQ(delta(before, Counts::now()), c.counted);
        // Fatal on mismatch, because the checks below index the first captured packet.
        ASSERT_EQ(rx_capture::sent().size(), static_cast<size_t>(c.replies));
        if (c.replies == 1) {
            const Bytes &r = rx_capture::sent()[0].bytes;
            EXPECT_EQ(PKT_MODE(r[0]), c.reply_mode);
            // The reply keeps the version of the request, so a version 3 client gets a version 3
            // answer.
            EXPECT_EQ(PKT_VERSION(r[0]), PKT_VERSION(c.data[0]));
            EXPECT_TRUE(SOCK_EQ(&rx_capture::sent()[0].dest, &src));
        }
    }
}

TEST_F(Receive, VersionsAreCountedAsNewOrOld)
{
    const u_long newer = sys_newversion, older = sys_oldversion;
    deliver(header(0, 4, MODE_CLIENT), host(0));
    deliver(header(0, 3, MODE_CLIENT), host(0));
    deliver(header(0, 7, MODE_CLIENT), host(0));
    deliver(header(0, 0, MODE_CLIENT), host(0));
    EXPECT_EQ(sys_newversion, newer + 1);
    // Four packets give three counts: version 4 is new, versions 3 and 7 are old, and version 0 is
    // rejected as malformed without entering either counter.
    EXPECT_EQ(sys_oldversion, older + 2);
}

TEST_F(Receive, ServerReplyEchoesTheRequest)
{
    const sockaddr_u src = host(0);
    Bytes req = header(0, 3, MODE_CLIENT, 3912345678u);
    // Seconds and fractions all have distinct values, so a reply that swapped words or copied the
    // wrong stamp would fail the comparisons below.
    put32(req, 44, 0x12345678u);
    l_fp arrival{};
    arrival.l_ui = 3912345679u;
    arrival.l_uf = 0x40000000u;
    deliver(req, src, arrival);
    ASSERT_EQ(rx_capture::sent().size(), 1u);
    const Bytes &r = rx_capture::sent()[0].bytes;
    ASSERT_EQ(r.size(), 48u);
    EXPECT_EQ(PKT_MODE(r[0]), MODE_SERVER);
    EXPECT_EQ(PKT_VERSION(r[0]), 3);
    EXPECT_EQ(get32(r, 24), 3912345678u);  // origin = the request's transmit stamp
    EXPECT_EQ(get32(r, 28), 0x12345678u);
    EXPECT_EQ(get32(r, 32), 3912345679u);  // receive = the arrival time
    EXPECT_EQ(get32(r, 36), 0x40000000u);
}

TEST_F(Receive, ControlAndPrivateRequestsGoToTheirServers)
{
    deliver(header(0, 2, MODE_CONTROL), host(RES_NOMODIFY));
    // SetUp turns mode 7 off, and private requests are then restricted, so this must precede the
    // next two deliveries.
    ntp_mode7 = 1;
    deliver(header(0, 2, MODE_PRIVATE), host(0));
    deliver(header(0, 2, MODE_PRIVATE), host(RES_NOMODIFY));
    // A short control request is still the control server's to judge.
    deliver(Bytes{PKT_LI_VN_MODE(0, 2, MODE_CONTROL), 1}, host(0));
    // The list is compared in order of delivery. The number after "control" is the access flags of
    // the source; after "private" it is 1 for the unrestricted source and 0 for the one under
    // nomodify.
    const std::vector<std::string> expect = {"control " + std::to_string(RES_NOMODIFY), "private 1",
                                             "private 0", "control 0"};
    EXPECT_EQ(rx_capture::handovers(), expect);
    EXPECT_EQ(sys_restricted, 0u);
    EXPECT_EQ(sys_badlength, 0u);
}

TEST_F(Receive, FlakeDropsOneTenth)
{
    const sockaddr_u src = host(RES_FLAKE);
    // A draw is a 31-bit number, and a tenth of 2^31 is 214748364.8, so the two integers on either
    // side of it fix the threshold exactly. The first delivery takes the lower draw and is
    // dropped, the second takes the higher one and is answered.
    rx_capture::set_random({214748364, 214748365});  // just below and above 0.1
    deliver(header(0, 4, MODE_CLIENT), src);
    EXPECT_EQ(sys_restricted, 1u);
    EXPECT_TRUE(rx_capture::sent().empty());
    deliver(header(0, 4, MODE_CLIENT, 3900000100u), src);
    EXPECT_EQ(sys_restricted, 1u);
    EXPECT_EQ(rx_capture::sent().size(), 1u);
}

TEST_F(Receive, AuthenticatedRequestsGetAuthenticatedReplies)
{
    // Under notrust a packet without a MAC is restricted, so getting a reply at all shows that the
    // MAC was accepted.
    const sockaddr_u src = host(RES_NOTRUST);
    deliver(with_mac(header(0, 4, MODE_CLIENT)), src);
    ASSERT_EQ(rx_capture::sent().size(), 1u);
    // A copy, not a reference: the capture is cleared further down, and authdecrypt() needs a
    // mutable buffer.
    Bytes r = rx_capture::sent()[0].bytes;
    ASSERT_EQ(r.size(), 48u + 20u);
    EXPECT_EQ(get32(r, 48), kSecret);
    // Checks the reply's digest with the shared key over the 48-octet header; 20 is the length of
    // the MAC, identifier included.
    EXPECT_TRUE(authdecrypt(kSecret, reinterpret_cast<u_int32 *>(r.data()), 48, 20));

    // A wrong digest: a crypto-NAK (the bare key identifier 0) and bad auth.
    rx_capture::clear();
    deliver(with_mac(header(0, 4, MODE_CLIENT, 3900000200u), false), src);
    EXPECT_EQ(sys_badauth, 1u);
    ASSERT_EQ(rx_capture::sent().size(), 1u);
    r = rx_capture::sent()[0].bytes;
    ASSERT_EQ(r.size(), 52u);
    EXPECT_EQ(get32(r, 48), 0u);
}

TEST_F(Receive, RateLimitedPacketsGetAKissOnlyWithKod)
{
    // Rate limiting works from the monitoring list, so monitoring must be on before the first
    // packet for the second to have an earlier arrival to be measured against.
    mon_start(MON_ON);
    struct RateCase {
        const char *what;
        u_short flags;
        int mode;
        int reply_mode;  // -1 none
    } cases[] = {
        {"client without kod", RES_LIMITED, MODE_CLIENT, -1},
        {"client with kod", RES_LIMITED | RES_KOD, MODE_CLIENT, MODE_SERVER},
        {"symmetric active with kod", RES_LIMITED | RES_KOD, MODE_ACTIVE, MODE_ACTIVE},
        {"server with kod", RES_LIMITED | RES_KOD, MODE_SERVER, -1},
        {"broadcast with kod", RES_LIMITED | RES_KOD, MODE_BROADCAST, -1},
    };
    for (const RateCase &c : cases) {
        SCOPED_TRACE(c.what);
        const sockaddr_u src = host(c.flags);
        deliver(header(0, 4, c.mode, 3900000001u), src);  // the first is never over the rate
        // Discards whatever the first packet caused, so that the checks below concern the second
        // alone.
        rx_capture::clear();
        const Counts before = Counts::now();
        deliver(header(0, 4, c.mode, 3900000002u), src);  // the same second: over the rate
        EXPECT_EQ(delta(before, Counts::now()), "limitrejected+1");
        // Servers and broadcasters get no kiss even with kod set, as they did not send a request
        // that a kiss could answer.
        if (c.reply_mode < 0) {
            EXPECT_TRUE(rx_capture::sent().empty());
            continue;
        }
        ASSERT_EQ(rx_capture::sent().size(), 1u);
        const Bytes &r = rx_capture::sent()[0].bytes;
        EXPECT_EQ(PKT_MODE(r[0]), c.reply_mode);
        // A kiss is recognised by its form: leap unsynchronised, stratum 0 and a four-letter code
        // in the reference identifier at octet 12.
        EXPECT_EQ(PKT_LEAP(r[0]), LEAP_NOTINSYNC);
        EXPECT_EQ(r[1], 0);
        EXPECT_EQ(std::memcmp(r.data() + 12, "RATE", 4), 0);
    }
    mon_stop(MON_ON);
}

TEST_F(Receive, ManycastSolicitationFromOwnClientIsDeclined)
{
    ep.flags |= ENDPT_MCAST_JOINED;
    ep.addr_refid = htonl(0xc6336401u);  // 198.51.100.1
    sys_manycastserver = 1;
    sys_authenticate = 0;
    Bytes req = header(0, 4, MODE_CLIENT);
    // addr_refid is already in network order, so it is copied as it stands; put32() would swap it
    // again on a little-endian host.
    std::memcpy(req.data() + 12, &ep.addr_refid, 4);
    deliver(req, host(0));
    EXPECT_EQ(sys_declined, 1u);
    EXPECT_TRUE(rx_capture::sent().empty());
    // Another refid: the solicitor is answered. (The reply leaves from a
    // unicast endpoint, which this test has none of.)
    put32(req, 12, 0x0a000001u);
    deliver(req, host(0));
    // The counter is still 1 from the first packet, which shows that the second was not declined.
    EXPECT_EQ(sys_declined, 1u);
    EXPECT_EQ(sys_restricted, 0u);
}

TEST_F(Receive, SymmetricActiveWithoutRightGetsPassiveReplyButNoAssociation)
{
    const int before = peer_associations;
    // sys_authenticate alone stands in the way.
    deliver(header(0, 4, MODE_ACTIVE), host(0));
    // nopeer alone.
    sys_authenticate = 0;
    deliver(header(0, 4, MODE_ACTIVE), host(RES_NOPEER));
    ASSERT_EQ(rx_capture::sent().size(), 2u);
    for (const auto &s : rx_capture::sent())
        EXPECT_EQ(PKT_MODE(s.bytes[0]), MODE_PASSIVE);
    EXPECT_EQ(peer_associations, before);
    EXPECT_EQ(sys_restricted, 0u);

    // A wrong MAC under nopeer: a crypto-NAK in mode 1, counted restricted.
    rx_capture::clear();
    // sys_authenticate is still 0 here, so the refusal comes from the wrong digest together with
    // nopeer. SetUp zeroed the counters and the two earlier packets were not restricted, hence the
    // expected 1.
    deliver(with_mac(header(0, 4, MODE_ACTIVE), false), host(RES_NOPEER));
    EXPECT_EQ(peer_associations, before);
    EXPECT_EQ(sys_restricted, 1u);
    ASSERT_EQ(rx_capture::sent().size(), 1u);
    EXPECT_EQ(PKT_MODE(rx_capture::sent()[0].bytes[0]), MODE_ACTIVE);
    EXPECT_EQ(rx_capture::sent()[0].bytes.size(), 52u);
}

TEST_F(Receive, SymmetricActiveMobilisesPassiveAssociation)
{
    sys_authenticate = 0;
    const sockaddr_u src = host(0);
    // A poll exponent of 200 is far out of range. The new association must bring it within
    // NTP_MAXPOLL, since intervals are computed as powers of two from it.
    Bytes act = header(0, 4, MODE_ACTIVE, 3900000000u, 2, 200);  // a silly poll
    deliver(act, src);
    struct peer *p =
        findexistingpeer(const_cast<sockaddr_u *>(&src), nullptr, nullptr, MODE_PASSIVE, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_LE(p->minpoll, NTP_MAXPOLL);
    EXPECT_EQ(p->received, 1u);
    // Its first packet has no origin and receive stamps yet: no sample
    // from stamps taken for time 0.
    EXPECT_EQ(p->flash & kPacketTests, pkt_unsync);
    EXPECT_EQ(p->bogusorg, 0u);
    EXPECT_TRUE(rx_capture::samples().empty());
    EXPECT_EQ(sys_processed, 1u);
    // Associations live in a process-wide table, so one made by a packet has to be removed before
    // the next test.
    unpeer(p);
}

// ---- association-level checks ----

class ReceiveAssoc : public Receive {
protected:
    struct peer *peer = nullptr;
    sockaddr_u server{};
    l_fp sent_at{};

    void SetUp() override
    {
        // The base must run first: it initialises the peer tables and fills in ep, whose address
        // newpeer() receives below.
        Receive::SetUp();
        server = host(0, NTP_PORT);
        peer = newpeer(&server, nullptr, &ep, MODE_CLIENT, 4, 6, 10, FLAG_PREEMPT, MDF_UCAST, 0, 0,
                       nullptr);
        ASSERT_NE(peer, nullptr);
        poll_sent();
    }
    void TearDown() override
    {
        // A test may already have caused the association to be torn down, and unpeer() must not be
        // given a pointer to a removed one.
        if (alive())
            unpeer(peer);
    }
    bool alive() const
    {
        // Looks the server up by address and compares pointers without dereferencing peer, so it
        // can be called after the association has gone.
        return findexistingpeer(const_cast<sockaddr_u *>(&server), nullptr, nullptr, -1, 0) == peer;
    }
    // As if a poll had just left: aorg is its transmit time.
    void poll_sent()
    {
        // The time depends on next_host alone. After SetUp that is 2, giving 3900000128, and a
        // second call in the same test restores the same stamp. Later replies therefore pass their
        // own transmit seconds so as not to repeat an earlier one.
        sent_at.l_ui = 3900000000u + static_cast<u_int32>(next_host) * 64;
        sent_at.l_uf = 0x1000u;
        peer->aorg = sent_at;
    }
    // The server's reply to that poll (origin = aorg unless told otherwise).
    Bytes reply(bool answer = true, u_int32 xmt_secs = 0)
    {
        // An xmt_secs of 0 selects one second after the poll. With the arrival set in
        // deliver_reply() the four stamps run in order: sent at 128, received at 129, answered at
        // 129.5 and back at 130, counting seconds from 3900000000.
        Bytes b = header(0, 4, MODE_SERVER, xmt_secs ? xmt_secs : sent_at.l_ui + 1, 1, 6);
        put32(b, 8, 0x00000100u);  // root dispersion
        std::memcpy(b.data() + 12, "GPS\0", 4);
        // A wrong origin is seven seconds off while its fraction stays right, so both halves of
        // the stamp have to be compared to notice it.
        put32(b, 24, answer ? sent_at.l_ui : sent_at.l_ui + 7);
        put32(b, 28, sent_at.l_uf);
        put32(b, 32, sent_at.l_ui + 1);
        return b;
    }
    void deliver_reply(const Bytes &b)
    {
        l_fp at = sent_at;
        at.l_ui += 2;
        deliver(b, server, at);
    }
};

TEST_F(ReceiveAssoc, AReplyIsProcessedOnceAndItsDuplicateIsNot)
{
    const Bytes r = reply();
    deliver_reply(r);
    EXPECT_EQ(sys_processed, 1u);
    EXPECT_EQ(peer->received, 1u);
    EXPECT_EQ(peer->reach & 1, 1);
    ASSERT_EQ(rx_capture::samples().size(), 1u);
    EXPECT_TRUE(L_ISZERO(&peer->aorg));  // each transmission is answered once

    deliver_reply(r);
    EXPECT_EQ(sys_processed, 1u);
    // The duplicate still counts as received by the association; what it must not do is count as
    // processed or yield a second sample.
    EXPECT_EQ(peer->received, 2u);
    EXPECT_EQ(peer->flash & kPacketTests, pkt_dup);
    EXPECT_EQ(peer->oldpkt, 1u);
    EXPECT_EQ(rx_capture::samples().size(), 1u);
}

TEST_F(ReceiveAssoc, BogusOriginGivesNoSample)
{
    deliver_reply(reply(false));
    EXPECT_EQ(peer->bogusorg, 1u);
    EXPECT_TRUE(peer->flash & pkt_bogus);
    EXPECT_EQ(peer->seldisptoolarge, 1u);
    EXPECT_TRUE(rx_capture::samples().empty());
    EXPECT_EQ(sys_processed, 1u);  // processed, but failing a header test
}

TEST_F(ReceiveAssoc, CryptoNakTearsDownOnlyWhenItAnswersWhatWasSent)
{
    Bytes nak = reply(false);
    // Appending the zero identifier turns the reply into a crypto-NAK whose origin does not match
    // aorg.
    put32(nak, 48, 0);
    deliver_reply(nak);
    EXPECT_TRUE(alive()) << "an off-path crypto-NAK demobilised the association";
    EXPECT_EQ(peer->badauth, 1u);
    EXPECT_TRUE(peer->flash & pkt_auth);
    // Fatal if no event was reported, because back() on an empty list is undefined.
    ASSERT_FALSE(rx_capture::events().empty());
    EXPECT_EQ(rx_capture::events().back().code, PEVNT_AUTH);
    EXPECT_EQ(rx_capture::events().back().detail, "crypto_NAK");

    poll_sent();
    // The transmit time moves to three seconds after the poll so that this packet is not taken for
    // a repeat of the first. Its origin now matches, which is the difference that lets it end the
    // association.
    nak = reply(true, sent_at.l_ui + 3);
    put32(nak, 48, 0);
    deliver_reply(nak);
    EXPECT_FALSE(alive());
}

TEST_F(ReceiveAssoc, BadDigestTearsDownOnlyWhenItAnswersWhatWasSent)
{
    deliver_reply(with_mac(reply(false), false));
    EXPECT_TRUE(alive());
    // The detail text tells a failed digest from a crypto-NAK.
    EXPECT_EQ(rx_capture::events().back().detail, "digest");
    poll_sent();
    deliver_reply(with_mac(reply(true, sent_at.l_ui + 3), false));
    EXPECT_FALSE(alive());
}

TEST_F(ReceiveAssoc, RateKissRaisesMinpollOnlyWhenItAnswersWhatWasSent)
{
    // Turns an ordinary reply into a RATE kiss with the given poll exponent. The answer flag
    // decides whether its origin matches the poll, and xmt keeps successive kisses distinct.
    auto kiss = [&](bool answer, int poll, u_int32 xmt) {
        Bytes k = reply(answer, xmt);
        k[0] = PKT_LI_VN_MODE(LEAP_NOTINSYNC, 4, MODE_SERVER);
        k[1] = 0;
        k[2] = static_cast<uint8_t>(poll);
        std::memcpy(k.data() + 12, "RATE", 4);
        return k;
    };
    // A nonzero burst makes it visible both that the unsolicited kiss leaves it alone and that the
    // genuine one clears it.
    peer->burst = 4;
    deliver_reply(kiss(false, 10, sent_at.l_ui + 5));
    EXPECT_EQ(peer->minpoll, 6);
    EXPECT_EQ(peer->burst, 4);
    EXPECT_EQ(peer->selbroken, 0u);

    poll_sent();
    deliver_reply(kiss(true, 10, sent_at.l_ui + 6));
    EXPECT_EQ(peer->minpoll, 10);
    EXPECT_EQ(peer->burst, 0);
    EXPECT_EQ(peer->retry, 0);
    EXPECT_EQ(peer->selbroken, 1u);
    // The throttle is nine intervals at the new minimum poll: 9 * 2^10 = 9216.
    EXPECT_EQ(peer->throttle, 9 * 1024);
    EXPECT_EQ(rx_capture::events().back().code, PEVNT_RATE);
    EXPECT_TRUE(rx_capture::samples().empty());

    // A poll far beyond the daemon's limits is taken at its largest.
    poll_sent();
    // The limit has to be applied before the exponent is used, as shifting an int by 250 is
    // undefined.
    deliver_reply(kiss(true, 250, sent_at.l_ui + 7));
    EXPECT_EQ(peer->minpoll, NTP_MAXPOLL);
    EXPECT_EQ(peer->throttle, 9 * (1 << NTP_MAXPOLL));
}

TEST_F(ReceiveAssoc, KeyKindMustMatchTheAssociation)
{
    Bytes r = reply();
    put32(r, 48, 70000);  // an Autokey session key for a symmetric association
    r.resize(48 + 20);
    deliver_reply(r);
    EXPECT_EQ(sys_badauth, 1u);
    // The mismatch is caught before the packet is credited to the association, so the system
    // counter moves and the peer's own received count does not.
    EXPECT_EQ(peer->received, 0u);
}

}  // namespace
