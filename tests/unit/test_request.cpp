// The private-request server in process: its drop tests and dispatch (one
// table, the sends caught), authentication, the response builder at its
// limits, the records against golden octets built by scapy, and the
// handlers' rules (filter order, local address, legacy forms, the change
// items' checks).
#include <gtest/gtest.h>

#include <openssl/obj_mac.h>

#include <functional>
#include <string>
#include <vector>

#include "lfp_of.h"
#include "log_capture.h"
#include "ntp.h"
#include "ntp_io.h"
#include "ntp_keys.h"
#include "ntp_loopfilter.h"
#include "ntp_monitor.h"
#include "ntp_control_server.h"
#include "ntp_peer.h"
#include "ntp_proto.h"
#include "ntp_request_internal.h"
#include "ntp_request_server.h"
#include "ntp_restrict.h"
#include "ntp_status.h"
#include "ntp_syslog.h"
#include "ntp_sysclock.h"
#include "ntp_systime.h"
#include "ntp_timer.h"
#include "request_support.h"
#include "test_addr.h"
#include "seam.h"

using reqtest::Request;
using reqtest::sent;

// The trap registrations and kernel reads the handlers make, caught.
namespace {
// One caught call of ctlsettrap(). The address is held by value because the stub receives a
// pointer, and the caller's storage need not outlive the call; the endpoint is kept as a pointer,
// since the test compares its identity.
struct TrapCall {
    sockaddr_u addr;
    endpt *linter;
    int type;
    int version;
};
std::vector<TrapCall> trap_calls;
// What the stubbed kernel read hands out. A test fills kernel_state and kernel_result before it
// sends REQ_GET_KERNEL, and puts kernel_result back to 0 afterwards because the fixture does not
// reset it.
struct timex kernel_state;
int kernel_result = 0;
}  // namespace

// Stands in for the real trap registration: it records the arguments and returns 1, which the
// handler takes as success, so the trap test sees INFO_OKAY without a trap being set.
extern "C" int TEMPUS_WRAP(ctlsettrap)(sockaddr_u *raddr, endpt *linter, int type, int version)
{
    trap_calls.push_back(TrapCall{*raddr, linter, type, version});
    return 1;
}

extern "C" int TEMPUS_WRAP(sysclock_ntp_adjtime)(struct timex *tx)
{
    // A nonzero modes asks the kernel to change something. That is refused before the copy, so a
    // handler that tried to write would see a failed call.
    if (tx->modes != 0)
        return -1;  // this test never changes the kernel's state
    *tx = kernel_state;
    // The state is copied out even when the result is -1. That lets the failure test tell a
    // handler that discards the state from one that passes on what the failed call left behind.
    return kernel_result;
}
TEMPUS_SEAM_OF(ctlsettrap);
TEMPUS_SEAM_OF(sysclock_ntp_adjtime);

namespace {

// The key the fixture installs, trusts and makes the request key. Tests derive their other keys
// from it: kKey + 1 is the wrong or the replacement key, kKey + 3 the one whose trust is
// withdrawn.
constexpr keyid_t kKey = 7;

// Takes two hex digits per octet, so "df05" gives 0xdf, 0x05. The bound i + 1 < size drops an odd
// last digit and keeps an empty string from being read; text that does not start with a hex digit
// makes std::stoi throw.
std::vector<uint8_t> unhex(const std::string &h)
{
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        v.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return v;
}

// Brings the server's global state to a known start before each test and offers the ways in:
// send() delivers octets as if received, sign() makes an authenticated request, add_peer() creates
// an association. Replies land in sent(), which a test clears between requests when it wants to
// judge each reply alone.
class Mode7 : public ::testing::Test {
public:
    FakeEndpoint local{"192.0.2.1"};
    sockaddr_u client = addr4("198.51.100.7", 40000);
    // The receive time given to the server for each delivered request. Signed requests take their
    // time stamp from it, so the distance between the two is exactly the offset a test asks for.
    l_fp rx = lfp_of(0xe8a1b2c3u, 0x40000000u);

    void SetUp() override
    {
        init_systime();  // the event sink stamps what association removal reports
        // Associations left by an earlier test must go before init_peer() sets the tables up anew.
        // The loop ends because unpeer() takes the head off the list.
        while (peer_list)
            unpeer(peer_list);
        // The key table is emptied and set up again so that keys added by other tests, such as
        // kKey + 1, are unknown here. The request key can therefore be installed only after this
        // point.
        free_auth_mem();
        init_auth();
        init_restrict();
        init_peer();
        init_request();
        MD5auth_setkey(kKey, NID_md5, reinterpret_cast<const u_char *>(reqtest::secret().data()),
                       static_cast<int>(reqtest::secret().size()));
        // Setting a key does not make it trusted; this call does. Together with info_auth_keyid
        // below it lets requests signed with kKey pass.
        authtrust(kKey, 1);
        info_auth_keyid = kKey;
        sys_authenticate = 1;
        // A fixed uptime that tests calculate from: the timer test sets its reset time to 400 and
        // expects 600 seconds, and the drop line test steps on from here to cross the one-minute
        // limit.
        current_time = 1000;
        sys_restricted = 0;
        // With REQDEBUG in the environment the server runs at debug level 3, which helps when
        // tracing a failing case.
        if (getenv("REQDEBUG"))
            debug = 3;
        sys_peer = nullptr;
        // Enables each class of log message, since several tests count log lines. The drop line
        // test clears the mask itself to show that it is honoured.
        ntp_syslogmask = ~0u;
        sent().clear();
    }
    void TearDown() override
    {
        while (peer_list)
            unpeer(peer_list);
        // Cleared once the associations are gone, so that no later code follows a pointer to a
        // freed one.
        sys_peer = nullptr;
    }

    // mod_okay tells the server whether the source may make changes; 0 plays a source under a
    // nomodify restriction. It is passed in directly, so restriction entries that a test adds do
    // not alter what this client may do.
    void send(const std::vector<uint8_t> &octets, int mod_okay = 1)
    {
        reqtest::deliver(octets, client, &local.ep, rx, mod_okay);
    }
    // A change request signed with the request key, stamped ts_off seconds
    // from the receive time.
    std::vector<uint8_t> sign(const Request &r, double ts_off = 0.0)
    {
        // The offset is added to a copy of the receive time, and a negative one gives a stamp in
        // the past. The table below relies on this: 9 seconds ahead is accepted, 11 seconds behind
        // is refused.
        l_fp ts = rx;
        l_fp d = lfp_from_double(ts_off);
        L_ADD(&ts, &d);
        return r.signed_full(kKey, ts);
    }
    // The error of the one reply, or -1 when there was none or several.
    int only_err()
    {
        return sent().size() == 1 && sent()[0].octets.size() == RESP_HEADER_SIZE ? sent()[0].err()
                                                                                 : -1;
    }
    // A colon in the text selects IPv6. IPv4 associations are bound to the fixture's endpoint and
    // IPv6 ones to none. FLAG_CONFIG is always added, which is why the flag tests expect
    // INFO_FLAG_CONFIG without asking for it.
    struct peer *add_peer(const char *address, u_int flags = 0, int mode = MODE_CLIENT)
    {
        sockaddr_u a = std::strchr(address, ':') ? addr6(address) : addr4(address);
        endpt *ep = IS_IPV4(&a) ? &local.ep : nullptr;
        return newpeer(&a, nullptr, ep, static_cast<u_char>(mode), 4, 6, 10, flags | FLAG_CONFIG,
                       MDF_UCAST, 0, 0, nullptr);
    }
};

// The standard authenticated request of these tests. Its flag word is 0, so it selects no group of
// counters, and the table can send it repeatedly without disturbing what other cases look at.
Request change_request()
{
    Request r;
    r.code = REQ_RESET_STATS;
    r.add(reset_flags{0});
    return r;
}

// ---- drop tests and dispatch ----

struct DispatchCase {
    const char *name;
    // Builds the request when the case runs, not when the table is made, because signed cases need
    // the fixture's receive time. The fixture comes in by reference for that reason.
    std::function<std::vector<uint8_t>(Mode7 &)> octets;
    int expect;  // -1: no reply at all, else the error of an 8-octet reply
    int mod_okay = 1;
    int authenticate = 1;
};

TEST_F(Mode7, DropTestsAndDispatchAsOneTable)
{
    // Starts from a valid request and overwrites one header octet, so just that octet can cause
    // the drop. For octet 0, 0x97 is the response bit, version 2 and mode 7; 0x57 has the more bit
    // instead; 7 alone is mode 7 with version 0.
    auto header_with = [](int index, uint8_t value) {
        return [=](Mode7 &) {
            Request r;
            auto v = r.plain(REQ_LEN_NOMAC);
            v[index] = value;
            return v;
        };
    };
    auto plain = [](Request r, size_t pad = REQ_LEN_NOMAC) {
        return [=](Mode7 &) { return r.plain(pad); };
    };
    // Sets the item count and size in the header without adding item data. Cases can thus declare
    // a form the server must refuse, such as one item of 8 octets for a request whose items have
    // 4.
    auto code = [](int impl, int c, int nitems = 0, int size = 0) {
        Request r;
        r.impl = impl;
        r.code = c;
        r.nitems = nitems;
        r.itemsize = size;
        return r;
    };
    const Request clock36 = [] {
        Request r;
        r.code = REQ_GET_CLOCKINFO;
        r.add(clock_item{0x7f7f0100u});
        return r;
    }();
    // Three outcomes are told apart: header faults get silence, refused requests get a bare
    // 8-octet error, and accepted changes a bare INFO_OKAY. The last two columns default to 1;
    // cases that set them to 0 show that a change still needs a valid MAC with authentication
    // switched off, while a plain query is served even to a nomodify source.
    const std::vector<DispatchCase> cases = {
        {"response bit", header_with(0, 0x97), -1},
        {"more bit", header_with(0, 0x57), -1},
        {"version 5", header_with(0, (5 << 3) | 7), -1},
        {"version 0", header_with(0, 7), -1},
        {"sequence 1", header_with(1, 0x01), -1},
        {"error field", header_with(4, 0x10), -1},
        {"mbz bits", header_with(6, 0x10), -1},
        {"seven octets",
         [](Mode7 &) {
             // One octet short of the 8-octet header, so there is nothing to answer and the packet
             // is dropped.
             auto v = Request{}.plain();
             v.resize(7);
             return v;
         },
         -1},
        {"implementation 0", plain(code(PRIV_IMPL_GENERIC, REQ_SYS_INFO)), INFO_ERR_REQ},
        {"implementation 1", plain(code(1, REQ_SYS_INFO)), INFO_ERR_IMPL},
        {"implementation 4", plain(code(4, REQ_SYS_INFO)), INFO_ERR_IMPL},
        {"code 14", plain(code(PRIV_IMPL_CURRENT, 14)), INFO_ERR_REQ},
        {"code 46", plain(code(PRIV_IMPL_CURRENT, 46)), INFO_ERR_REQ},
        {"code 20", plain(code(PRIV_IMPL_CURRENT, REQ_MON_GETLIST)), INFO_ERR_NODATA},
        {"code 42", plain(code(PRIV_IMPL_LEGACY, REQ_MON_GETLIST_1)), INFO_ERR_NODATA},
        {"36 size 4 passes, no such clock", plain(clock36), INFO_ERR_NODATA},
        {"36 size 8", plain(code(PRIV_IMPL_CURRENT, REQ_GET_CLOCKINFO, 1, 8)), INFO_ERR_FMT},
        {"36 three items, two sent",
         [=](Mode7 &) {
             // The header claims three 4-octet items while the data holds two, 12 octets against
             // 8. No padding is asked for, as zeros after the second item would otherwise supply
             // the third.
             Request r = clock36;
             r.add(clock_item{0x7f7f0100u});
             r.nitems = 3;
             return r.plain();
         },
         INFO_ERR_FMT},
        {"2 legacy 8-octet items", plain(code(PRIV_IMPL_LEGACY, REQ_PEER_INFO, 1, 8)),
         INFO_ERR_FMT},
        {"change, no MAC", plain(change_request()), INFO_ERR_AUTH},
        {"change, signed", [](Mode7 &t) { return t.sign(change_request()); }, INFO_OKAY},
        {"change, short signed form",
         [](Mode7 &t) { return change_request().signed_short(kKey, t.rx); }, INFO_OKAY},
        {"change, time stamp 9 s ahead", [](Mode7 &t) { return t.sign(change_request(), 9); },
         INFO_OKAY},
        {"change, time stamp 11 s behind", [](Mode7 &t) { return t.sign(change_request(), -11); },
         INFO_ERR_AUTH},
        {"change, other key id",
         [](Mode7 &t) { return change_request().signed_full(kKey + 1, t.rx); }, INFO_ERR_AUTH},
        {"change, wrong secret",
         [](Mode7 &t) { return change_request().signed_full(kKey, t.rx, "guess"); }, INFO_ERR_AUTH},
        {"change, signed, 217 octets",
         [](Mode7 &t) {
             // Longer than 216 octets, the MAC still its last 20.
             auto v = t.sign(change_request());
             // The zeros go in after the 8-octet header and the 4-octet item. The 212 octets of
             // the signed request become 217, while the front of the request and the MAC at its
             // end stay readable.
             v.insert(v.begin() + 12, 5, 0);
             return v;
         },
         INFO_ERR_FMT},
        {"change, too short for a MAC",
         [](Mode7 &) { return change_request().plain(REQ_LEN_HDR + 4 + 27, true); }, INFO_ERR_FMT},
        {"change, nomodify source, signed", [](Mode7 &t) { return t.sign(change_request()); },
         INFO_ERR_AUTH, 0},
        {"auth off: change without MAC still refused", plain(change_request()), INFO_ERR_AUTH, 1,
         0},
        {"auth off: signed change served", [](Mode7 &t) { return t.sign(change_request()); },
         INFO_OKAY, 1, 0},
        {"auth off: nomodify source", plain(change_request()), INFO_ERR_AUTH, 0, 0},
        {"listing 44 needs the key too", plain(code(PRIV_IMPL_CURRENT, REQ_IF_STATS)),
         INFO_ERR_AUTH},
        {"query from a nomodify source is served", plain(code(PRIV_IMPL_CURRENT, REQ_MON_GETLIST)),
         INFO_ERR_NODATA, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sent().clear();
        // Set for each case, because the table mixes both settings and a case must not inherit the
        // one before it.
        sys_authenticate = c.authenticate;
        // The counter runs on through the table, so each case is judged by its growth and not by
        // its value.
        const u_long restricted = sys_restricted;
        send(c.octets(*this), c.mod_okay);
        if (c.expect < 0) {
            EXPECT_TRUE(sent().empty());
            continue;
        }
        // Ends the whole table on failure and not just this case, because the checks below read
        // the first reply.
        ASSERT_EQ(sent().size(), 1u);
        const auto &r = sent()[0];
        EXPECT_EQ(r.octets.size(), RESP_HEADER_SIZE) << "refusals are 8 octets";
        EXPECT_EQ(r.err(), c.expect);
        EXPECT_TRUE(INFO_IS_RESPONSE(r.hdr().rm_vn_mode));
        EXPECT_FALSE(r.more());
        EXPECT_EQ(r.seq(), 0);
        // The answer must leave by the endpoint the request came in on and go back to the sender's
        // address and port.
        EXPECT_EQ(r.ep, &local.ep);
        EXPECT_TRUE(SOCK_EQ(&r.dest, &client));
        // Only a nomodify source adds to the counter, and only when its request is refused for
        // authentication. Its plain query above ends in INFO_ERR_NODATA and must leave the counter
        // alone.
        EXPECT_EQ(sys_restricted - restricted,
                  c.mod_okay ? 0u : (c.expect == INFO_ERR_AUTH ? 1u : 0u))
            << "a nomodify source refused a change counts once";
    }
}

TEST_F(Mode7, ReplyEchoesVersionImplementationAndCode)
{
    // Version 3 and the legacy implementation number are chosen because a server that answered
    // with fixed current values would fail here.
    Request r;
    r.impl = PRIV_IMPL_LEGACY;
    r.code = REQ_SYS_STATS;
    r.version = 3;
    send(r.plain());
    ASSERT_EQ(sent().size(), 1u);
    const req_hdr h = sent()[0].hdr();
    // Response bit set, more bit clear, version 3, mode 7: 0x9f.
    EXPECT_EQ(h.rm_vn_mode, RM_VN_MODE(true, false, 3));
    EXPECT_EQ(h.implementation, PRIV_IMPL_LEGACY);
    EXPECT_EQ(h.request, REQ_SYS_STATS);
    EXPECT_EQ(sent()[0].itemsize(), 44);
    EXPECT_EQ(sent()[0].octets.size(), RESP_HEADER_SIZE + 44);
}

TEST_F(Mode7, DropLineAtMostOnceAMinute)
{
    log_capture log;
    Request r;
    auto bad = r.plain();
    // 0x97 sets the response bit, which the first drop test catches. Five such packets at the same
    // uptime must leave one line.
    bad[0] = 0x97;
    for (int i = 0; i < 5; i++)
        send(bad);
    EXPECT_EQ(log.count("process_private: drop test 1 failed, pkt from 198.51.100.7"), 1);
    // 59 seconds after the first line the limit still holds; the next step makes it exactly 60,
    // and a line is written again.
    current_time += 59;
    send(bad);
    EXPECT_EQ(log.count("drop test"), 1);
    current_time += 1;
    bad[0] = 0x07;  // version 0
    send(bad);
    EXPECT_EQ(log.count("process_private: drop test 4 failed"), 1);
    ntp_syslogmask = 0;
    // Two further minutes pass, so the rate limit cannot be what keeps this packet out of the log.
    // The count stays at 2, the lines written at uptimes 1000 and 1060.
    current_time += 120;
    send(bad);
    EXPECT_EQ(log.count("drop test"), 2) << "without the system-events class nothing is logged";
    EXPECT_TRUE(sent().empty());
}

TEST_F(Mode7, BadLengthIsLoggedRateLimited)
{
    log_capture log;
    // The MAC is the last 20 octets: those of a valid request, so that the
    // key id test passes and the length test decides.
    auto v = sign(change_request());
    // Pads the request with zeros behind header and item to exactly 300 octets. The MAC stays at
    // the very end, where the server looks for it.
    v.insert(v.begin() + 12, 300 - v.size(), 0);
    for (int i = 0; i < 20; i++)
        send(v);
    // The limit applies to the log alone: each of the 20 requests still gets its format error,
    // while the number of lines stays between one and five.
    EXPECT_EQ(sent().size(), 20u);
    for (const auto &s : sent())
        EXPECT_EQ(s.err(), INFO_ERR_FMT);
    const int lines = log.count("process_private: bad pkt length 300");
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, 5);
}

TEST_F(Mode7, NoRequestKeyRefusesEveryChange)
{
    // Key id 0 means that no request key is configured. The requests below are signed with key id
    // 0 as well, so a server that merely compared the two ids would let them through.
    info_auth_keyid = 0;
    // Walks the server's own request table up to its NO_REQUEST end mark, so a change request
    // added there later is covered without touching this test.
    for (const req_proc *p = ntp_codes; p->request_code != NO_REQUEST; p++) {
        if (!p->needs_auth)
            continue;
        SCOPED_TRACE(p->request_code);
        Request r;
        r.code = p->request_code;
        // The item size is the one the table asks for, with no items present. A refusal then comes
        // from authentication and not from a size mismatch.
        r.itemsize = p->v6_sizeofitem;
        sent().clear();
        send(r.signed_full(0, rx));
        EXPECT_EQ(only_err(), INFO_ERR_AUTH);
    }
}

TEST_F(Mode7, NewRequestKeyGovernsTheNextRequest)
{
    // The new key must be known and trusted before it is named, or the later request signed with
    // it could not pass. Its secret has 5 octets, "other".
    MD5auth_setkey(kKey + 1, NID_md5, reinterpret_cast<const u_char *>("other"), 5);
    authtrust(kKey + 1, 1);
    Request r;
    r.code = REQ_REQUEST_KEY;
    r.add(keyid_item{kKey + 1});
    // The switch itself is signed with the old key, which still governs while this request is
    // checked. The new id takes effect with the request after it.
    send(sign(r));
    EXPECT_EQ(only_err(), INFO_OKAY);
    EXPECT_EQ(info_auth_keyid, kKey + 1);
    sent().clear();
    send(sign(change_request()));
    EXPECT_EQ(only_err(), INFO_ERR_AUTH) << "the old key no longer serves";
    sent().clear();
    send(change_request().signed_full(kKey + 1, rx, "other"));
    EXPECT_EQ(only_err(), INFO_OKAY);
}

// ---- the response builder ----

class Builder : public Mode7 {
protected:
    // Value-initialized, so version, implementation and request code are zero unless a test sets
    // them. It is a member because prepare_pkt() is given its address.
    req_hdr hdr{};
    // Fills n items of size octets (item k holds k in its first octet);
    // returns how many got a slot.
    int fill(int n, size_t size)
    {
        // The order the builder needs: prepare_pkt() hands out the first slot, more_pkt() accepts
        // the item just written and returns the next slot, and flush_pkt() sends what remains. A
        // null slot means the reply can take no more, which ends the loop with the last accepted
        // item counted.
        u_char *slot = prepare_pkt(&client, &local.ep, &hdr, size);
        int k = 0;
        for (; k < n && slot; k++) {
            std::memset(slot, 0, size);
            slot[0] = static_cast<u_char>(k);
            slot = more_pkt();
        }
        flush_pkt();
        return k;
    }
};

TEST_F(Builder, ExactFitOf500OctetsIsOneDatagram)
{
    hdr.implementation = PRIV_IMPL_CURRENT;
    hdr.request = REQ_PEER_LIST;
    // Ten items of 50 octets fill the 500 data octets exactly. With the 8-octet header that is one
    // datagram of 508, and since nothing follows, the more bit must stay clear.
    EXPECT_EQ(fill(10, 50), 10);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].octets.size(), 508u);
    EXPECT_FALSE(sent()[0].more());
    EXPECT_EQ(sent()[0].nitems(), 10);
    EXPECT_EQ(sent()[0].itemsize(), 50);
}

TEST_F(Builder, OneMoreItemStartsASecondDatagram)
{
    // The eleventh item finds the first datagram full. That datagram leaves with the more bit set,
    // and the item opens a second one of 8 + 50 = 58 octets.
    EXPECT_EQ(fill(11, 50), 11);
    ASSERT_EQ(sent().size(), 2u);
    EXPECT_TRUE(sent()[0].more());
    EXPECT_EQ(sent()[0].seq(), 0);
    EXPECT_EQ(sent()[0].nitems(), 10);
    EXPECT_FALSE(sent()[1].more());
    EXPECT_EQ(sent()[1].seq(), 1);
    EXPECT_EQ(sent()[1].nitems(), 1);
    EXPECT_EQ(sent()[1].octets.size(), 58u);
    EXPECT_EQ(sent()[1].octets[8], 10) << "the spare item moved to the first slot";
    // Item k carries k in its first octet, so this shows that each of the ten kept its place, at
    // offset 8 + 50 * k.
    for (int k = 0; k < 10; k++)
        EXPECT_EQ(sent()[0].octets[8 + 50 * k], k);
}

TEST_F(Builder, CutAfterSequence127)
{
    const int taken = fill(100000, 56);  // 8 records of 56 octets a datagram
    // Eight records take 448 octets and a ninth would need 504, over the 500 available. Sequence
    // numbers run from 0 to 127, so the reply ends after 128 * 8 = 1024 records however many are
    // offered.
    ASSERT_EQ(sent().size(), 128u);
    EXPECT_EQ(taken, 128 * 8);
    for (size_t i = 0; i < sent().size(); i++) {
        EXPECT_EQ(sent()[i].seq(), static_cast<int>(i));
        // The last datagram has the more bit clear even though records were cut off, so a client
        // sees a complete reply.
        EXPECT_EQ(sent()[i].more(), i != 127);
        EXPECT_LE(sent()[i].octets.size(), RESP_MAX_SIZE);
        EXPECT_EQ(sent()[i].octets.size(), 8u + 56u * sent()[i].nitems());
    }
}

TEST_F(Builder, EmptyReplyIsNoData)
{
    // Preparing and flushing without accepting an item must not send an empty success; the client
    // gets a bare error header.
    EXPECT_EQ(fill(0, 32), 0);
    EXPECT_EQ(only_err(), INFO_ERR_NODATA);
}

// ---- records against scapy's classes ----

struct Golden {
    // The key that selects the record in both ours() and round_trip_named(). A new entry needs a
    // branch in each of them: a name unknown there yields no octets, and the comparison fails.
    const char *name;
    const char *hex;
};
// Built by tests/unit/data/request_golden.py.
const Golden kGolden[] = {
    {"header", "df05030200030118"},
    {"info_peer_list", "c0000201007b03c1000000010000000020010db8000000000000000000000001"},
    {"info_peer_summary",
     "0a000001c0000209007b0206faff1303fffe8000ffffffff800000000001200000000000000000000000000000000"
     "000000000000000000000000000000000000000000000000000"},
    {"info_peer",
     "0a000001c0000209007b83010304020607ec04007f0341091212abcd0102020111223344475053000000000000010"
     "00000008000e8a1b2c300000001000000020000000300000004000000050000000600000007000000000000010000"
     "0002000000030000000400000005000000060000000700ffffffff00000000ffffffff00000001ffffffff0000000"
     "2ffffffff00000003ffffffff00000004ffffffff00000005ffffffff00000006ffffffff00000007070605040302"
     "010000000100000002000000000000000300000004000000000000000000000000000000000000000000000000000"
     "0000000000005000000000100000000fe80000000000000000000000000000120010db80000000000000000000000"
     "09"},
    {"info_peer_stats",
     "0a000001c0000209007b010300000000000000050000003c000000640000000b000000000000000c0000000000000"
     "00d0000000e0000000f00000000000000000000001000000011000000000600000000000000000000000000000000"
     "000000000000000000000000000000000000000000000000000000"},
    {"info_sys",
     "c0000209030003ec0000012300000456c0000209e8a1b2c3800000000000000645000000000000100000002000000"
     "000000000ff00000030000000000000000000000000000000000000000000000000"},
    {"info_loop", "fffffffff00000000000000c40000000fffffffe0000002a"},
    {"info_auth", "000000010000000200000003000000040000000500000006000000070000000800000009"},
    {"info_kernel",
     "fffffc1800010000000000030000000420010004000000020000000101f4000000000000000003e80000000000000"
     "005000000060000000700000008"},
    {"info_if_stats_v4",
     "c0000201000000000000000000000000c00002ff000000000000000000000000ffffff00000000000000000000000"
     "000000000006574683000000000000000000000000000000000000000000000000000000000000000190000000000"
     "000001000000640000005a000000020000012c000000020000000200000003000000010002000100000000"},
    {"info_if_stats_v6",
     "20010db800000000000000000000000100000000000000000000000000000000ffffffffffffffff0000000000000"
     "00000000001766574682d6c6f6e672d6e616d652d6f662d7468697274792d6f6e652d636800000000110000000000"
     "0000000000000100000002000000000000000500000004000000040000000700000000000a010200000000"},
    {"conf_peer",
     "c00002070104040a0e0000000000004d0000000000000000000000000000000000000000000000000000000000000"
     "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
     "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
     "000000000000000010000000020010db8000000000000000000000007"},
    {"conf_restrict",
     "c0000200ffffff0000c02000000000000000000000000000000000000000000000000000000000000000000000000"
     "000"},
    {"conf_trap",
     "00000000c000023200000000000000000000000000000000000000000000000000000000000000000000000000000"
     "000"},
    {"conf_unpeer", "c00002070000000120010db8000000000000000000000007"},
};

in6_addr in6(const char *text)
{
    in6_addr a{};
    inet_pton(AF_INET6, text, &a);
    return a;
}

// Copies the 16 octets in network order, as they travel, so out must have room for 16.
void set6(u_char *out, const char *text)
{
    const in6_addr a = in6(text);
    std::memcpy(out, &a, 16);
}

// Our records filled with the values the generator gave scapy.
std::vector<uint8_t> ours(const std::string &name)
{
    // Each branch starts from a zeroed record and sets a selection of its fields; the rest must
    // appear as zeros in the golden octets. Mostly different values are used for neighbouring
    // fields, so that two swapped fields show up.
    std::vector<uint8_t> out;
    auto emit = [&](const auto &r) {
        using R = std::decay_t<decltype(r)>;
        // The record type is deduced from the argument, and the output takes its full wire size
        // before encode() writes into it. A record of the wrong length thus fails the comparison
        // too.
        out.resize(wire_size<R>());
        encode(r, out.data(), out.size());
    };
    if (name == "header") {
        req_hdr h{};
        // The eight octets can be read off: df is response, more, version 3 and mode 7; 05 is the
        // sequence without the authentication bit; 03 and 02 are implementation and code; 0003 is
        // no error and three items; 0118 is 280.
        h.rm_vn_mode = RM_VN_MODE(true, true, 3);
        h.auth_seq = AUTH_SEQ(false, 5);
        h.implementation = 3;
        h.request = 2;
        h.err_nitems = ERR_NITEMS(0, 3);
        h.mbz_itemsize = MBZ_ITEMSIZE(280);
        emit(h);
    } else if (name == "info_peer_list") {
        info_peer_list r{};
        r.addr = 0xc0000201u;
        r.port = 123;
        r.hmode = 3;
        r.flags = 0xc1;
        r.v6_flag = 1;
        set6(r.addr6, "2001:db8::1");
        emit(r);
    } else if (name == "info_peer_summary") {
        info_peer_summary r{};
        r.dstadr = 0x0a000001u;
        r.srcadr = 0xc0000209u;
        r.srcport = 123;
        r.stratum = 2;
        r.hpoll = 6;
        r.ppoll = -6;
        r.reach = 0xff;
        r.flags = 0x13;
        r.hmode = 3;
        // Negative and fractional values pin down the fixed-point forms: -1.5 becomes fffe8000
        // with 16 fraction bits, -0.5 becomes ffffffff80000000 with 32, and 1.125 becomes
        // 00012000.
        r.delay = req_sfp(-1.5);
        r.offset = req_lfp(-0.5);
        r.dispersion = req_ufp(1.125);
        emit(r);
    } else if (name == "info_peer") {
        info_peer r{};
        r.dstadr = 0x0a000001u;
        r.srcadr = 0xc0000209u;
        r.srcport = 123;
        r.flags = 0x83;
        r.leap = 1;
        r.hmode = 3;
        r.pmode = 4;
        r.stratum = 2;
        r.ppoll = 6;
        r.hpoll = 7;
        // A signed octet: -20 travels as ec.
        r.precision = -20;
        r.version = 4;
        r.reach = 0x7f;
        r.unreach = 3;
        r.flash = 0x41;
        r.ttl = 9;
        r.flash2 = 0x1212;
        r.associd = 0xabcd;
        r.keyid = 0x01020201u;
        r.pkeyid = 0x11223344u;
        // The letters GPS and a zero octet, first character in the highest octet.
        r.refid = 0x47505300u;
        r.rootdelay = req_sfp(1.0);
        r.rootdispersion = req_ufp(0.5);
        r.reftime = lfp_of(0xe8a1b2c3u, 1);
        r.org = lfp_of(2, 3);
        r.rec = lfp_of(4, 5);
        r.xmt = lfp_of(6, 7);
        // Makes the eight columns distinct: delays rise by 0x100, offsets step by the smallest
        // fraction up from -1, and order counts down from 7. An array written backwards or shifted
        // by one column would differ.
        for (int i = 0; i < 8; i++) {
            r.filtdelay[i] = 0x100 * i;
            r.filtoffset[i] = lfp_from_u64(0xffffffff00000000ull + static_cast<u_int64>(i));
            r.order[i] = static_cast<u_int8>(7 - i);
        }
        r.delay = 0x100;
        r.dispersion = 0x200;
        r.offset = lfp_from_u64(0x300);
        r.selectdisp = 0x400;
        r.estbdelay = 0x500;
        r.v6_flag = 1;
        set6(r.dstadr6, "fe80::1");
        set6(r.srcadr6, "2001:db8::9");
        emit(r);
    } else if (name == "info_peer_stats") {
        info_peer_stats r{};
        r.dstadr = 0x0a000001u;
        r.srcadr = 0xc0000209u;
        r.srcport = 123;
        // This flags field is two octets wide, and 0x103 needs both of them; in info_peer above
        // the field has one octet.
        r.flags = 0x103;
        r.timereceived = 5;
        r.timetosend = 60;
        r.timereachable = 100;
        r.sent = 11;
        r.processed = 12;
        r.badauth = 13;
        r.bogusorg = 14;
        r.oldpkt = 15;
        r.seldisp = 16;
        r.selbroken = 17;
        r.candidate = 6;
        emit(r);
    } else if (name == "info_sys") {
        info_sys r{};
        r.peer = 0xc0000209u;
        r.peer_mode = 3;
        r.stratum = 3;
        r.precision = -20;
        r.rootdelay = 0x123;
        r.rootdispersion = 0x456;
        r.refid = 0xc0000209u;
        r.reftime = lfp_of(0xe8a1b2c3u, 0x80000000u);
        r.poll = 6;
        r.flags = 0x45;
        r.bdelay = 0x10;
        r.frequency = 0x20;
        r.authdelay = lfp_of(0, 0xff);
        r.stability = 0x30;
        emit(r);
    } else if (name == "info_loop") {
        info_loop r{};
        // -1/16 gives fffffffff0000000 and 12.25 gives 0000000c40000000. The compliance below is a
        // raw signed word, so -2 travels as fffffffe.
        r.last_offset = req_lfp(-1.0 / 16);
        r.drift_comp = req_lfp(12.25);
        r.compliance = static_cast<u_int32>(-2);
        r.watchdog_timer = 42;
        emit(r);
    } else if (name == "info_auth") {
        // Initialized by position: nine words numbered 1 to 9, so the golden octets fix the order
        // of the fields.
        info_auth r{1, 2, 3, 4, 5, 6, 7, 8, 9};
        emit(r);
    } else if (name == "info_kernel") {
        info_kernel r{};
        r.offset = -1000;
        r.freq = 0x10000;
        r.maxerror = 3;
        r.esterror = 4;
        r.status = 0x2001;
        r.shift = 4;
        r.constant = 2;
        r.precision = 1;
        r.tolerance = 32768000;
        r.jitter = 1000;
        r.jitcnt = 5;
        r.calcnt = 6;
        r.errcnt = 7;
        r.stbcnt = 8;
        emit(r);
    } else if (name == "info_if_stats_v4") {
        info_if_stats r{};
        // An IPv4 address takes the first four octets of a 16-octet field and leaves the other
        // twelve at zero.
        const u_char a[] = {192, 0, 2, 1}, b[] = {192, 0, 2, 255}, m[] = {255, 255, 255, 0};
        std::memcpy(r.unaddr, a, 4);
        std::memcpy(r.unbcast, b, 4);
        std::memcpy(r.unmask, m, 4);
        std::strcpy(r.name, "eth0");
        r.flags = 0x19;
        r.num_mcast = 1;
        r.received = 100;
        r.sent = 90;
        r.notsent = 2;
        r.uptime = 300;
        r.scopeid = 2;
        r.ifindex = 2;
        r.ifnum = 3;
        r.peercnt = 1;
        r.family = 2;
        r.action = 1;
        emit(r);
    } else if (name == "info_if_stats_v6") {
        info_if_stats r{};
        set6(r.unaddr, "2001:db8::1");
        set6(r.unmask, "ffff:ffff:ffff:ffff::");
        r.v6_flag = 1;
        // The longest name that fits: 31 characters and the terminating zero take up the 32 octets
        // of the field.
        std::strcpy(r.name, "veth-long-name-of-thirty-one-ch");
        r.flags = 0x11;
        r.received = 1;
        r.sent = 2;
        r.uptime = 5;
        r.scopeid = 4;
        r.ifindex = 4;
        r.ifnum = 7;
        // Plain numbers, because the golden octets are fixed: AF_INET6 is 10 on Linux but has
        // other values on other systems.
        r.family = 10;
        r.ignore_packets = 1;
        r.action = 2;
        emit(r);
    } else if (name == "conf_peer") {
        conf_peer r{};
        r.peeraddr = 0xc0000207u;
        r.hmode = 1;
        r.version = 4;
        r.minpoll = 4;
        r.maxpoll = 10;
        r.flags = 0x0e;
        r.keyid = 77;
        r.v6_flag = 1;
        set6(r.peeraddr6, "2001:db8::7");
        emit(r);
    } else if (name == "conf_restrict") {
        conf_restrict r{};
        r.addr = 0xc0000200u;
        r.mask = 0xffffff00u;
        // The golden octets hold these as 00c0 and 2000, so the test also pins the numeric values
        // of the flag names, which clients depend on.
        r.flags = RES_NOQUERY | RES_NOMODIFY;
        r.mflags = RESM_NTPPORT;
        emit(r);
    } else if (name == "conf_trap") {
        conf_trap r{};
        // The local address in front of it stays zero and takes up the first four octets.
        r.trap_address = 0xc0000232u;
        emit(r);
    } else if (name == "conf_unpeer") {
        conf_unpeer r{};
        r.peeraddr = 0xc0000207u;
        r.v6_flag = 1;
        set6(r.peeraddr6, "2001:db8::7");
        emit(r);
    }
    return out;
}

// Decodes the golden octets as record R and encodes them again.
template <class R>
std::vector<uint8_t> round_trip(const std::vector<uint8_t> &g)
{
    // Comparing the result with the input shows that decode() reads each field that encode()
    // writes. An error made the same way in both directions would cancel out here, which is why
    // ours() is compared separately.
    const R r = decode<R>(g.data(), g.size());
    std::vector<uint8_t> out(wire_size<R>());
    encode(r, out.data(), out.size());
    return out;
}

std::vector<uint8_t> round_trip_named(const std::string &name, const std::vector<uint8_t> &g)
{
    if (name == "header")
        return round_trip<req_hdr>(g);
    if (name == "info_peer_list")
        return round_trip<info_peer_list>(g);
    if (name == "info_peer_summary")
        return round_trip<info_peer_summary>(g);
    if (name == "info_peer")
        return round_trip<info_peer>(g);
    if (name == "info_peer_stats")
        return round_trip<info_peer_stats>(g);
    if (name == "info_sys")
        return round_trip<info_sys>(g);
    if (name == "info_loop")
        return round_trip<info_loop>(g);
    if (name == "info_auth")
        return round_trip<info_auth>(g);
    if (name == "info_kernel")
        return round_trip<info_kernel>(g);
    // A prefix test, since the IPv4 and the IPv6 example are the same record type.
    if (name.rfind("info_if_stats", 0) == 0)
        return round_trip<info_if_stats>(g);
    if (name == "conf_peer")
        return round_trip<conf_peer>(g);
    if (name == "conf_restrict")
        return round_trip<conf_restrict>(g);
    if (name == "conf_trap")
        return round_trip<conf_trap>(g);
    if (name == "conf_unpeer")
        return round_trip<conf_unpeer>(g);
    return {};
}

TEST(RequestRecords, EncodeAsScapyBuildsThem)
{
    for (const auto &g : kGolden) {
        SCOPED_TRACE(g.name);
        const std::vector<uint8_t> golden = unhex(g.hex);
        EXPECT_EQ(ours(g.name), golden);
        EXPECT_EQ(round_trip_named(g.name, golden), golden) << "decoding loses nothing";
    }
}

TEST(RequestRecords, LegacyFormIsTheCutBeforeV6Flag)
{
    info_peer_list r{};
    r.addr = 0xc0000201u;
    r.port = 123;
    r.v6_flag = 1;
    u_char buf[32];
    // The buffer is filled with a nonzero pattern, so that a write past the cut can be seen at
    // octet 8.
    std::memset(buf, 0xee, sizeof buf);
    EXPECT_EQ(encode(r, buf, legacy_size<info_peer_list>()), 8u);
    EXPECT_EQ(buf[8], 0xee) << "nothing written past the cut";
    // A short item reads as zeros beyond its end.
    const info_peer_list back = decode<info_peer_list>(buf, 8);
    EXPECT_EQ(back.addr, 0xc0000201u);
    // The octets behind the first 8 still hold 0xee, so a zero here shows that decode() respected
    // the length it was given.
    EXPECT_EQ(back.v6_flag, 0u);
}

TEST(RequestRecords, ConversionsSaturate)
{
    // With 16 fraction bits 1.5 is 1.5 * 65536 = 0x18000. Values beyond the range stop at the
    // nearest end, a negative one becomes 0 in the unsigned form, and NaN becomes 0. Without this
    // the conversion of such doubles to integers would be undefined.
    EXPECT_EQ(req_sfp(1.5), 0x18000);
    EXPECT_EQ(req_sfp(-1.5), -0x18000);
    EXPECT_EQ(req_sfp(1e9), 0x7fffffff);
    EXPECT_EQ(req_sfp(-1e9), static_cast<s_fp>(0x80000000u));
    EXPECT_EQ(req_sfp(std::nan("")), 0);
    EXPECT_EQ(req_ufp(-3.0), 0u);
    EXPECT_EQ(req_ufp(1e9), 0xffffffffu);
    EXPECT_EQ(lfp_to_u64(req_lfp(1e12)), 0x7fffffffffffffffull);
    EXPECT_EQ(lfp_to_u64(req_lfp(-1e12)), 0x8000000000000000ull);
    EXPECT_EQ(lfp_to_u64(req_lfp(-0.5)), 0xffffffff80000000ull);
}

// ---- association records ----

class Mode7Peers : public Mode7 {
protected:
    // Sends one unsigned query and returns its replies as a copy, so a test can hold on to earlier
    // answers while later calls clear the capture.
    std::vector<reqtest::Sent> ask(int impl, int code,
                                   const std::vector<info_peer_list> &items = {})
    {
        Request r;
        r.impl = impl;
        r.code = code;
        for (const auto &i : items)
            r.add(i);
        if (items.empty())
            r.itemsize = 0;
        sent().clear();
        send(r.plain(REQ_LEN_NOMAC));
        return sent();
    }
    // Names an association the way a client does, by address and port. An IPv6 address goes into
    // addr6 with v6_flag set while addr stays 0; an IPv4 address uses addr alone.
    static info_peer_list name(const struct peer *p)
    {
        info_peer_list it{};
        if (IS_IPV6(&p->srcadr)) {
            it.v6_flag = 1;
            std::memcpy(it.addr6, NSRCADR6(&p->srcadr), 16);
        } else {
            it.addr = SRCADR(&p->srcadr);
        }
        it.port = SRCPORT(&p->srcadr);
        return it;
    }
};

TEST_F(Mode7Peers, FilterColumnsNewestFirstAndOrder)
{
    struct peer *p = add_peer("192.0.2.20");
    ASSERT_NE(p, nullptr);
    // nextpt is the slot the next sample will use, so the newest sample is in the slot before it.
    // The reply lists columns newest first, and each order entry s must be renumbered to (nextpt -
    // 1 - s) mod 8. With nextpt 3, slot 0 becomes column 2 and slot 3 becomes column 7.
    const struct {
        int nextpt;
        u_char order[8];
        u_int8 expect[8];
    } cases[] = {
        {0, {0, 1, 2, 3, 4, 5, 6, 7}, {7, 6, 5, 4, 3, 2, 1, 0}},
        {3, {0, 1, 2, 3, 4, 5, 6, 7}, {2, 1, 0, 7, 6, 5, 4, 3}},
        {7, {7, 0, 3, 1, 2, 6, 5, 4}, {7, 6, 3, 5, 4, 0, 1, 2}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.nextpt);
        p->filter_nextpt = c.nextpt;
        for (int j = 0; j < 8; j++) {
            p->filter_order[j] = c.order[j];
            // Each slot gets its own delay and offset, so a reported value tells which slot it
            // came from. The negative offsets check the sign as well.
            p->filter_delay[j] = j / 64.0;
            p->filter_offset[j] = -j / 8.0;
        }
        auto out = ask(PRIV_IMPL_CURRENT, REQ_PEER_INFO, {name(p)});
        ASSERT_EQ(out.size(), 1u);
        ASSERT_EQ(out[0].nitems(), 1);
        const info_peer r = out[0].item<info_peer>(0);
        for (int i = 0; i < 8; i++) {
            EXPECT_EQ(r.order[i], c.expect[i]) << i;
            // The added 8 matters because % keeps the sign in C++: for nextpt 0 and i 0, -1 % 8 is
            // -1, and the slot wanted is 7.
            const int slot = ((c.nextpt - 1 - i) % 8 + 8) % 8;
            EXPECT_EQ(r.filtdelay[i], req_sfp(slot / 64.0)) << i;
            EXPECT_EQ(lfp_to_u64(r.filtoffset[i]), lfp_to_u64(req_lfp(-slot / 8.0))) << i;
        }
    }
}

TEST_F(Mode7Peers, LocalAddressRule)
{
    struct peer *p = add_peer("192.0.2.21");
    ASSERT_NE(p, nullptr);
    FakeEndpoint own("10.1.2.3");
    own.ep.bcast = addr4("10.1.2.255");
    FakeEndpoint unnumbered("0.0.0.0");
    unnumbered.ep.bcast = addr4("10.9.9.255");
    // The cases follow the order of the rule. Without an endpoint the address is 0; before a
    // packet has been processed it is the endpoint's own, even for a broadcast association; after
    // that a broadcast association shows the broadcast address; and an own address of 0 falls back
    // to the broadcast address too.
    const struct {
        const char *name;
        endpt *ep;
        u_long processed;
        u_char cast;
        u_int32 expect;
    } cases[] = {
        {"no endpoint", nullptr, 5, MDF_UCAST, 0},
        {"nothing processed yet: own address", &own.ep, 0, MDF_BCAST, 0x0a010203u},
        {"broadcast association: broadcast address", &own.ep, 5, MDF_BCAST, 0x0a0102ffu},
        {"unicast: own address", &own.ep, 5, MDF_UCAST, 0x0a010203u},
        {"own address 0: broadcast address", &unnumbered.ep, 5, MDF_UCAST, 0x0a0909ffu},
    };
    endpt *was = p->dstadr;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        p->dstadr = c.ep;
        p->processed = c.processed;
        p->cast_flags = c.cast;
        // Asked directly and then through a statistics reply, so both the rule and its use in the
        // record are checked.
        EXPECT_EQ(peer_local_addr4(p), c.expect);
        auto out = ask(PRIV_IMPL_CURRENT, REQ_PEER_STATS, {name(p)});
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].item<info_peer_stats>(0).dstadr, c.expect);
    }
    // own and unnumbered are local to this test and gone by the time TearDown() removes the
    // association, so it must point at its lasting endpoint again.
    p->dstadr = was;
    p->cast_flags = MDF_UCAST;
}

TEST_F(Mode7Peers, LegacyListingEndsAtTheFirstIPv6Association)
{
    // peer_list is newest first: v4 first (newest), then v6, then v4 oldest.
    add_peer("192.0.2.31");
    // Placed between the two IPv4 associations in age, so the listing meets it second and one IPv4
    // association lies behind it.
    add_peer("2001:db8::32");
    struct peer *newest = add_peer("192.0.2.33");
    ASSERT_EQ(peer_list, newest);

    auto cur = ask(PRIV_IMPL_CURRENT, REQ_PEER_LIST);
    ASSERT_EQ(cur.size(), 1u);
    EXPECT_EQ(cur[0].nitems(), 3);
    EXPECT_EQ(cur[0].itemsize(), 32);
    EXPECT_EQ(cur[0].item<info_peer_list>(1).v6_flag, 1u);
    // An IPv6 entry leaves the IPv4 field at zero; v6_flag tells the client which address to read.
    EXPECT_EQ(cur[0].item<info_peer_list>(1).addr, 0u);

    auto leg = ask(PRIV_IMPL_LEGACY, REQ_PEER_LIST);
    ASSERT_EQ(leg.size(), 1u);
    EXPECT_EQ(leg[0].nitems(), 1) << "the IPv4 association after the IPv6 one is not reported";
    EXPECT_EQ(leg[0].itemsize(), 8);
    EXPECT_EQ(leg[0].octets.size(), 16u);
    EXPECT_EQ(leg[0].item<info_peer_list>(0).addr, 0xc0000221u);

    auto sum = ask(PRIV_IMPL_LEGACY, REQ_PEER_LIST_SUM);
    ASSERT_EQ(sum.size(), 1u);
    EXPECT_EQ(sum[0].nitems(), 1);
    EXPECT_EQ(sum[0].itemsize(), 32);
}

TEST_F(Mode7Peers, DetailsOfNamedAssociations)
{
    struct peer *p = add_peer("192.0.2.40", FLAG_PREFER | FLAG_IBURST);
    ASSERT_NE(p, nullptr);
    // The status set here and sys_peer below supply the SYSPEER and SHORTLIST flags expected in
    // both replies.
    p->status = CTL_PST_SEL_SYSPEER;
    sys_peer = p;
    info_peer_list missing{};
    missing.addr = 0xc0000263u;
    missing.port = 123;

    auto none = ask(PRIV_IMPL_CURRENT, REQ_PEER_INFO, {missing});
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0].err(), INFO_ERR_NODATA);

    auto both = ask(PRIV_IMPL_CURRENT, REQ_PEER_INFO, {missing, name(p)});
    ASSERT_EQ(both.size(), 1u);
    ASSERT_EQ(both[0].nitems(), 1) << "an unknown address is skipped";
    const info_peer r = both[0].item<info_peer>(0);
    EXPECT_EQ(r.srcadr, 0xc0000228u);
    EXPECT_EQ(r.flags,
              INFO_FLAG_CONFIG | INFO_FLAG_SYSPEER | INFO_FLAG_PREFER | INFO_FLAG_SHORTLIST);
    EXPECT_EQ(r.associd, p->associd);

    auto st = ask(PRIV_IMPL_LEGACY, REQ_PEER_STATS, {name(p)});
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(st[0].itemsize(), 80);
    // IBURST appears here but not in the info_peer record above, whose flags field has a single
    // octet where this one has two.
    EXPECT_EQ(st[0].item<info_peer_stats>(0).flags, INFO_FLAG_CONFIG | INFO_FLAG_SYSPEER |
                                                        INFO_FLAG_PREFER | INFO_FLAG_SHORTLIST |
                                                        INFO_FLAG_IBURST);
}

TEST_F(Mode7Peers, SystemPeerIPv6IsZeroForLegacyClients)
{
    struct peer *p = add_peer("2001:db8::50");
    ASSERT_NE(p, nullptr);
    sys_peer = p;
    auto leg = ask(PRIV_IMPL_LEGACY, REQ_SYS_INFO);
    ASSERT_EQ(leg.size(), 1u);
    EXPECT_EQ(leg[0].itemsize(), 56);
    // The 56-octet legacy form has no room for an IPv6 address, so the client gets 0 and not part
    // of an address.
    EXPECT_EQ(leg[0].item<info_sys>(0).peer, 0u);
    auto cur = ask(PRIV_IMPL_CURRENT, REQ_SYS_INFO);
    ASSERT_EQ(cur.size(), 1u);
    const info_sys s = cur[0].item<info_sys>(0);
    EXPECT_EQ(s.v6_flag, 1u);
    EXPECT_EQ(s.peer6[15], 0x50);
    EXPECT_EQ(s.peer_mode, MODE_CLIENT);
    sys_peer = nullptr;
    // Without a system peer the mode is reported as 0 and no association is read.
    auto no = ask(PRIV_IMPL_CURRENT, REQ_SYS_INFO);
    EXPECT_EQ(no[0].item<info_sys>(0).peer_mode, 0);
}

TEST_F(Mode7Peers, MemoryStatisticsCapBucketsAt255)
{
    const int saved[3] = {peer_hash_count[5], peer_hash_count[6], peer_hash_count[7]};
    peer_hash_count[5] = 3;
    peer_hash_count[6] = 300;
    auto out = ask(PRIV_IMPL_CURRENT, REQ_MEM_STATS);
    // Put back before the assertions, since a failing ASSERT leaves the function and would hand
    // the altered hash counts to later tests.
    peer_hash_count[5] = saved[0];
    peer_hash_count[6] = saved[1];
    ASSERT_EQ(out.size(), 1u);
    const info_mem_stats m = out[0].item<info_mem_stats>(0);
    EXPECT_EQ(m.hashcount[5], 3);
    // A bucket of 300 must be reported as 255; cut to its low octet it would read 44.
    EXPECT_EQ(m.hashcount[6], 255);
    EXPECT_EQ(m.hashcount[7], saved[2]);
}

TEST_F(Mode7Peers, TimerStatisticsCarryEqualResetAndAlarms)
{
    timer_timereset = 400;
    auto out = ask(PRIV_IMPL_CURRENT, REQ_TIMER_STATS);
    ASSERT_EQ(out.size(), 1u);
    const info_timer_stats t = out[0].item<info_timer_stats>(0);
    // The fixture's uptime of 1000 less the reset at 400. The alarm count is expected to carry the
    // same number.
    EXPECT_EQ(t.timereset, 600u);
    EXPECT_EQ(t.alarms, t.timereset);
}

// ---- restrictions ----

TEST_F(Mode7, RestrictionListingIsReversedAndCutAt128Datagrams)
{
    sockaddr_u mask = addr4("255.255.255.255", 0);
    for (u_int32 i = 0; i < 1100; i++) {
        sockaddr_u a = addr4("10.0.0.0", 0);
        SET_ADDR4(&a, 0x0a000000u + i);
        hack_restrict(RESOP_ADD_FLAGS, &a, &mask, 0, RES_NOQUERY, 0);
    }
    Request r;
    r.code = REQ_GET_RESTRICT;
    send(r.plain());
    ASSERT_EQ(sent().size(), 128u);
    size_t records = 0;
    for (size_t i = 0; i < sent().size(); i++) {
        EXPECT_EQ(sent()[i].seq(), static_cast<int>(i));
        EXPECT_EQ(sent()[i].more(), i != 127);
        EXPECT_LE(sent()[i].octets.size(), RESP_MAX_SIZE);
        records += sent()[i].nitems();
    }
    EXPECT_EQ(records, 128u * 8u);
    const info_restrict first = sent()[0].item<info_restrict>(0);
    EXPECT_EQ(first.addr, 0u) << "the default entry, last in the list, comes first";
    EXPECT_EQ(first.mask, 0u);

    // The legacy form holds the whole IPv4 list and no IPv6 entry.
    sent().clear();
    r.impl = PRIV_IMPL_LEGACY;
    send(r.plain());
    size_t legacy = 0;
    // At 16 octets a record 31 fit into a datagram, so the 1101 records need 36 and the limit of
    // 128 is not reached. The count would be higher if an IPv6 entry had slipped in.
    for (const auto &s : sent()) {
        EXPECT_EQ(s.itemsize(), 16);
        legacy += s.nitems();
    }
    EXPECT_EQ(legacy, 1101u);
    EXPECT_FALSE(sent().back().more());
}

// ---- change items ----

TEST_F(Mode7, AssociationItemsAreChecked)
{
    // Valid neighbours stand among the refused values: minpoll 4 and maxpoll 12 pass, 2 and 18 do
    // not. The two clock cases differ in the third octet of 127.127.x.0, the clock type: type 2 is
    // refused with INFO_ERR_NODATA, type 1 is configured.
    const struct {
        const char *name;
        u_int32 addr;
        u_int8 hmode, version, minpoll, maxpoll;
        int expect;
    } cases[] = {
        {"loopback other than 127.0.0.1", 0x7f000002u, 3, 4, 6, 10, INFO_ERR_FMT},
        {"127.0.0.1", 0x7f000001u, 3, 4, 6, 10, INFO_OKAY},
        {"a reference clock type not built is refused", 0x7f7f0200u, 3, 4, 6, 10, INFO_ERR_NODATA},
        {"the local clock is configured", 0x7f7f0100u, 3, 4, 6, 10, INFO_OKAY},
        {"routable", 0xc0000263u, 1, 3, 4, 12, INFO_OKAY},
        {"mode 2", 0xc0000264u, 2, 4, 6, 10, INFO_ERR_FMT},
        {"mode 7", 0xc0000264u, 7, 4, 6, 10, INFO_ERR_FMT},
        {"version 0", 0xc0000264u, 3, 0, 6, 10, INFO_ERR_FMT},
        {"version 5", 0xc0000264u, 3, 5, 6, 10, INFO_ERR_FMT},
        {"minpoll 2", 0xc0000264u, 3, 4, 2, 10, INFO_ERR_FMT},
        {"maxpoll 18", 0xc0000264u, 3, 4, 6, 18, INFO_ERR_FMT},
        {"maxpoll 255", 0xc0000264u, 3, 4, 6, 255, INFO_ERR_FMT},
        {"minpoll above maxpoll", 0xc0000264u, 3, 4, 10, 6, INFO_ERR_FMT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        conf_peer cp{};
        cp.peeraddr = c.addr;
        cp.hmode = c.hmode;
        cp.version = c.version;
        cp.minpoll = c.minpoll;
        cp.maxpoll = c.maxpoll;
        Request r;
        r.code = REQ_CONFIG;
        r.add(cp);
        sent().clear();
        // Associations of accepted cases stay for the rest of the table, so each case is judged by
        // the change: one more on success, none after a refusal.
        const int before = peer_associations;
        send(sign(r));
        EXPECT_EQ(only_err(), c.expect);
        EXPECT_EQ(peer_associations - before, c.expect == INFO_OKAY ? 1 : 0);
    }
}

TEST_F(Mode7, OldSixteenOctetAssociationItem)
{
    conf_peer cp{};
    cp.peeraddr = 0xc0000270u;
    cp.hmode = MODE_CLIENT;
    cp.version = 3;
    cp.minpoll = 5;
    cp.maxpoll = 9;
    cp.flags = CONF_FLAG_PREFER | CONF_FLAG_IBURST;
    cp.keyid = kKey;
    Request r;
    r.code = REQ_CONFIG;
    // Cuts the item after 16 octets: the address, mode, version, both poll limits, flags and then
    // the key id as its last field. Nothing of the IPv6 part is sent, and the server must treat it
    // as absent.
    r.add(cp, CONF_PEER_OLD_SIZE);
    send(r.signed_short(kKey, rx));
    EXPECT_EQ(only_err(), INFO_OKAY);
    sockaddr_u a = addr4("192.0.2.112");
    const struct peer *p = findexistingpeer(&a, nullptr, nullptr, -1, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->hmode, MODE_CLIENT);
    EXPECT_EQ(p->version, 3);
    EXPECT_EQ(p->minpoll, 5);
    EXPECT_EQ(p->maxpoll, 9);
    EXPECT_EQ(p->keyid, kKey);
    // PREFER and IBURST come from the request's flags; CONFIG was not asked for and marks the
    // association as configured.
    EXPECT_TRUE(p->flags & FLAG_PREFER);
    EXPECT_TRUE(p->flags & FLAG_IBURST);
    EXPECT_TRUE(p->flags & FLAG_CONFIG);
}

TEST_F(Mode7, RemovalChecksEveryItemFirst)
{
    add_peer("192.0.2.80");
    Request bad;
    bad.code = REQ_UNCONFIG;
    bad.add(conf_unpeer{0xc0000250u, 0, {}});
    bad.add(conf_unpeer{0xc0000251u, 0, {}});
    send(sign(bad));
    EXPECT_EQ(only_err(), INFO_ERR_NODATA);
    EXPECT_EQ(peer_associations, 1) << "nothing removed";

    Request twice;
    twice.code = REQ_UNCONFIG;
    // Both items pass the check, because the association still exists at that point. When the
    // second is carried out it is gone, and that must not turn the reply into an error.
    twice.add(conf_unpeer{0xc0000250u, 0, {}});
    twice.add(conf_unpeer{0xc0000250u, 0, {}});
    sent().clear();
    send(sign(twice));
    EXPECT_EQ(only_err(), INFO_OKAY);
    EXPECT_EQ(peer_associations, 0);
}

TEST_F(Mode7, CounterResetOfNamedAssociations)
{
    struct peer *p = add_peer("192.0.2.81");
    p->sent = 9;
    Request r;
    r.code = REQ_RESET_PEER;
    r.add(conf_unpeer{0xc0000252u, 0, {}});
    send(sign(r));
    EXPECT_EQ(only_err(), INFO_ERR_NODATA);
    Request ok;
    ok.code = REQ_RESET_PEER;
    ok.add(conf_unpeer{0xc0000251u, 0, {}});
    sent().clear();
    send(sign(ok));
    EXPECT_EQ(only_err(), INFO_OKAY);
    EXPECT_EQ(p->sent, 0u);
}

TEST_F(Mode7, RestrictionItemsAreChecked)
{
    // Items are given by position: address, mask, flags, match flags, v6_flag, then the IPv6
    // address and mask. An address of 0 is accepted only with a mask of 0, the default entry; in
    // the IPv6 case the test applies to the IPv6 fields, whose mask starts with ff.
    const struct {
        const char *name;
        int impl;
        conf_restrict item;
        int expect;
    } cases[] = {
        {"interface match flag",
         PRIV_IMPL_CURRENT,
         {0xc0000200u, 0xffffff00u, 0, RESM_INTERFACE, 0, {}, {}},
         INFO_ERR_FMT},
        {"flags above 0x3fff",
         PRIV_IMPL_CURRENT,
         {0xc0000200u, 0xffffff00u, 0x4000, 0, 0, {}, {}},
         INFO_ERR_FMT},
        {"mask without address",
         PRIV_IMPL_CURRENT,
         {0, 0xffffff00u, RES_NOQUERY, 0, 0, {}, {}},
         INFO_ERR_FMT},
        {"IPv6 mask without address",
         PRIV_IMPL_CURRENT,
         {0, 1, RES_NOQUERY, 0, 1, {}, {0xff}},
         INFO_ERR_FMT},
        {"the default entry", PRIV_IMPL_CURRENT, {0, 0, RES_NOTRAP, 0, 0, {}, {}}, INFO_OKAY},
        {"NTP port match",
         PRIV_IMPL_CURRENT,
         {0xc0000200u, 0xffffff00u, RES_NOQUERY, RESM_NTPPORT, 0, {}, {}},
         INFO_OKAY},
        {"legacy item",
         PRIV_IMPL_LEGACY,
         {0xc6336400u, 0xffffff00u, RES_NOMODIFY, 0, 0, {}, {}},
         INFO_OKAY},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Request r;
        r.impl = c.impl;
        r.code = REQ_RESADDFLAGS;
        // A legacy client sends the item cut before its IPv6 part, so the size follows the
        // implementation number of the case.
        r.add(c.item, c.impl == PRIV_IMPL_LEGACY ? legacy_size<conf_restrict>()
                                                 : wire_size<conf_restrict>());
        sent().clear();
        send(sign(r));
        EXPECT_EQ(only_err(), c.expect);
    }
    // This address lies in none of the networks added above, so what it gets comes from the
    // default entry.
    sockaddr_u elsewhere = addr4("203.0.113.5");
    EXPECT_EQ(restrictions(&elsewhere) & RES_NOTRAP, RES_NOTRAP) << "the default entry got notrap";
    sockaddr_u in_net = addr4("198.51.100.9");
    EXPECT_TRUE(restrictions(&in_net) & RES_NOMODIFY);
    // A bad item among good ones changes nothing.
    Request mixed;
    mixed.code = REQ_UNRESTRICT;
    mixed.add(conf_restrict{0xc6336400u, 0xffffff00u, 0, 0, 0, {}, {}});
    // Repeats the mask without an address. It stands second, so the refusal must come before the
    // first item has taken effect.
    mixed.add(conf_restrict{0, 0xff000000u, 0, 0, 0, {}, {}});
    sent().clear();
    send(sign(mixed));
    EXPECT_EQ(only_err(), INFO_ERR_FMT);
    EXPECT_TRUE(restrictions(&in_net) & RES_NOMODIFY);
}

TEST_F(Mode7, SingleItemChangesAreChecked)
{
    log_capture log;
    struct {
        const char *name;
        int code;
        u_int32 value;
        int nitems;
        int expect;
        const char *line;
    } cases[] = {
        {"12 with 0x100", REQ_SET_SYS_FLAG, 0x100, 1, INFO_ERR_FMT,
         "setclr_flags: extra flags: 0x100"},
        {"13 with two items", REQ_CLR_SYS_FLAG, 0, 2, INFO_ERR_FMT, "setclr_flags: err_nitems > 1"},
        {"21 with 0x80", REQ_RESET_STATS, 0x80, 1, INFO_ERR_FMT, "reset_stats: reset leaves 0x80"},
        {"21 with two items", REQ_RESET_STATS, 1, 2, INFO_ERR_FMT, "reset_stats: err_nitems > 1"},
        {"32 with two items", REQ_REQUEST_KEY, kKey, 2, INFO_ERR_FMT,
         "set_request_keyid: err_nitems > 1"},
        {"33 with two items", REQ_CONTROL_KEY, 5, 2, INFO_ERR_FMT,
         "set_control_keyid: err_nitems > 1"},
        {"12 without items", REQ_SET_SYS_FLAG, 0, 0, INFO_OKAY, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Request r;
        r.code = c.code;
        for (int i = 0; i < c.nitems; i++)
            r.add(conf_sys_flags{c.value});
        // Set by hand for the case without items, where no item has been added to give a size.
        r.itemsize = 4;
        sent().clear();
        send(sign(r));
        EXPECT_EQ(only_err(), c.expect);
        if (c.line) {
            // The log gathers lines over the whole table, so each expected line must occur once in
            // all and not once per case.
            EXPECT_EQ(log.count(c.line), 1);
        }
    }
    EXPECT_EQ(info_auth_keyid, kKey);
}

TEST_F(Mode7, SystemFlagsSwitchTheirOptions)
{
    // The fixture does not reset monitoring, so its state is noted here and monitoring is stopped
    // at the end if it was off before.
    const int saved_monitor = static_cast<int>(mon_enabled);
    Request on;
    on.code = REQ_SET_SYS_FLAG;
    on.add(conf_sys_flags{SYS_FLAG_MONITOR | SYS_FLAG_FILEGEN});
    send(sign(on));
    EXPECT_EQ(only_err(), INFO_OKAY);
    EXPECT_TRUE(mon_enabled & MON_ON);
    EXPECT_TRUE(stats_control);
    Request off;
    off.code = REQ_CLR_SYS_FLAG;
    off.add(conf_sys_flags{SYS_FLAG_AUTH | SYS_FLAG_FILEGEN});
    sent().clear();
    // This request switches authentication off and is signed because it is checked while the old
    // setting is still in force.
    send(sign(off));
    EXPECT_EQ(only_err(), INFO_OKAY);
    EXPECT_FALSE(sys_authenticate);
    EXPECT_FALSE(stats_control);
    if (!saved_monitor)
        mon_stop(MON_ON);
}

TEST_F(Mode7, ResetStatsClearsEveryGroupInTableOrder)
{
    // The order in which the server's table must list its groups. The table ends with a flag of 0,
    // which the loop stops at, and n then gives the number of entries.
    const u_int32 order[] = {RESET_FLAG_ALLPEERS, RESET_FLAG_IO,   RESET_FLAG_SYS, RESET_FLAG_MEM,
                             RESET_FLAG_TIMER,    RESET_FLAG_AUTH, RESET_FLAG_CTL};
    int n = 0;
    for (const reset_entry *e = reset_entries; e->flag != 0; e++, n++)
        EXPECT_EQ(e->flag, order[n]);
    EXPECT_EQ(n, 7);
    EXPECT_EQ(reset_entries[5].handler, reset_auth_stats);

    struct peer *p = add_peer("192.0.2.90");
    p->processed = 4;
    sys_received = 17;
    packets_received = 18;
    peer_demobilizations = 3;
    authkeylookups = 40;
    authnumkeys = authnumkeys;  // kept
    // The number of keys describes the present state and is no event counter, so the reset of the
    // authentication group must leave it as it is.
    const u_long keys = authnumkeys;
    Request r;
    r.code = REQ_RESET_STATS;
    r.add(reset_flags{RESET_ALLFLAGS});
    send(sign(r));
    EXPECT_EQ(only_err(), INFO_OKAY);
    EXPECT_EQ(p->processed, 0u);
    EXPECT_EQ(sys_received, 0u);
    EXPECT_EQ(packets_received, 0u);
    EXPECT_EQ(peer_demobilizations, 0u);
    EXPECT_EQ(authkeylookups, 0u);
    EXPECT_EQ(authnumkeys, keys);
    // A reset also notes when it happened, which later replies need to report the time since.
    EXPECT_EQ(auth_timereset, current_time);
    EXPECT_EQ(timer_timereset, current_time);
}

TEST_F(Mode7, KeyTrustAndTheControlKey)
{
    Request t;
    t.code = REQ_UNTRUSTKEY;
    // The item is 64 bits wide. The high half is set to ones to show that it is ignored and that
    // key 10 is the one untrusted.
    t.add(key_item{0xffffffff00000000ull | (kKey + 3)});
    MD5auth_setkey(kKey + 3, NID_md5, reinterpret_cast<const u_char *>("x"), 1);
    authtrust(kKey + 3, 1);
    send(sign(t));
    EXPECT_EQ(only_err(), INFO_OKAY);
    EXPECT_FALSE(authistrusted(kKey + 3)) << "only the low 32 bits name the key";
    Request c;
    c.code = REQ_CONTROL_KEY;
    // Names the key that was just untrusted and still expects success: setting the control key
    // does not ask for trust.
    c.add(keyid_item{kKey + 3});
    sent().clear();
    send(sign(c));
    EXPECT_EQ(only_err(), INFO_OKAY);
    EXPECT_EQ(ctl_auth_keyid, kKey + 3);
    // The fixture does not set this variable, so the test clears it for those that follow.
    ctl_auth_keyid = 0;
}

TEST_F(Mode7, ReferenceClockRequestsWithoutClocks)
{
    Request fudge;
    fudge.code = REQ_SET_CLKFUDGE;
    // A well-formed, signed request for a clock that is not configured: the answer is about
    // missing data, not about format or authentication.
    fudge.add(conf_fudge{0x7f7f0100u, FUDGE_FLAGS, {}, 0x13});
    send(sign(fudge));
    EXPECT_EQ(only_err(), INFO_ERR_NODATA);
    Request info;
    info.code = REQ_GET_CLKBUGINFO;
    info.add(clock_item{0xc0000201u});
    sent().clear();
    send(info.plain());
    EXPECT_EQ(only_err(), INFO_ERR_NODATA) << "192.0.2.1 is no clock address";
}

// A clock's reference id travels as the association's refid does in the
// peer record: the first character in the first octet, both ways.
TEST_F(Mode7, ClockReferenceIdsTravelFirstCharacterFirst)
{
    struct peer *clk = add_peer("127.127.1.0");
    ASSERT_NE(clk, nullptr);
    auto clock_refid = [&] {
        Request info;
        info.code = REQ_GET_CLOCKINFO;
        info.add(clock_item{0x7f7f0100u});
        sent().clear();
        send(info.plain());
        EXPECT_EQ(sent().size(), 1u);
        // The checks are written as a return value because gtest's ASSERT macros can be used only
        // in functions returning void. The text returned matches no id, so the caller's comparison
        // fails.
        if (sent().size() != 1 || sent()[0].nitems() != 1 || sent()[0].itemsize() != 52)
            return std::string("no record");
        // fudgeval2 is the record's last field.
        const auto &o = sent()[0].octets;
        // Octets 48 to 51 of the 52-octet record, taken as they travel and without any byte
        // swapping.
        return std::string(o.begin() + RESP_HEADER_SIZE + 48, o.begin() + RESP_HEADER_SIZE + 52);
    };
    EXPECT_EQ(clock_refid(), std::string("LOCL", 4)) << "the driver's own id";

    Request fudge;
    fudge.code = REQ_SET_CLKFUDGE;
    fudge.add(conf_fudge{0x7f7f0100u, FUDGE_VAL2, {}, 0x50505300u});  // "PPS", first octet first
    sent().clear();
    send(sign(fudge));
    EXPECT_EQ(only_err(), INFO_OKAY);
    // Compares the octets in memory, so the result does not depend on the byte order of the host.
    // The length of 4 takes in the final zero.
    EXPECT_EQ(std::memcmp(&clk->refid, "PPS\0", 4), 0) << "the association's refid as stored";
    EXPECT_EQ(clock_refid(), std::string("PPS\0", 4));
}

TEST_F(Mode7, KernelStateIsNoDataWithoutTheKernelLoop)
{
    const int saved = pll_control;
    // With the kernel loop off the handler has no state to report. The setting is put back because
    // the fixture leaves it alone.
    pll_control = 0;
    Request r;
    r.code = REQ_GET_KERNEL;
    send(r.plain());
    EXPECT_EQ(only_err(), INFO_ERR_NODATA);
    pll_control = saved;
}

TEST_F(Mode7, TrapFromLegacyClientUsesWildcardAndDefaultPort)
{
    FakeEndpoint wild("0.0.0.0");
    endpt *saved = any_interface;
    any_interface = &wild.ep;
    trap_calls.clear();
    conf_trap ct{};
    ct.trap_address = 0xc0000232u;
    Request r;
    r.impl = PRIV_IMPL_LEGACY;
    r.code = REQ_ADD_TRAP;
    r.version = 3;
    r.add(ct, legacy_size<conf_trap>());
    send(sign(r));
    // Restored before the first assertion, since wild lives only as long as this function and a
    // failing ASSERT would leave the pointer behind.
    any_interface = saved;
    EXPECT_EQ(only_err(), INFO_OKAY);
    ASSERT_EQ(trap_calls.size(), 1u);
    const sockaddr_u want = addr4("192.0.2.50", TRAPPORT);
    EXPECT_TRUE(SOCK_EQ(&trap_calls[0].addr, &want));
    EXPECT_EQ(trap_calls[0].linter, &wild.ep);
    EXPECT_EQ(trap_calls[0].type, 0);
    // The version comes from the request's header, so messages for this trap can be sent in a form
    // its client understands.
    EXPECT_EQ(trap_calls[0].version, 3);
}

TEST_F(Mode7, KernelStateInMicroseconds)
{
    log_capture log;
    const int saved = pll_control;
    pll_control = 1;
    std::memset(&kernel_state, 0, sizeof kernel_state);
    // STA_NANO says that the kernel counts in nanoseconds. The reply is in microseconds, so
    // -1500000 becomes -1500 and 2000 becomes 2, while the frequency is not a time and stays as it
    // is.
    kernel_state.status = STA_NANO | STA_PLL;
    kernel_state.offset = -1500000;  // ns
    kernel_state.jitter = 2000;      // ns
    kernel_state.freq = 0x20000;
    kernel_result = 0;
    Request r;
    r.code = REQ_GET_KERNEL;
    send(r.plain());
    ASSERT_EQ(sent().size(), 1u);
    info_kernel k = sent()[0].item<info_kernel>(0);
    EXPECT_EQ(k.offset, -1500);
    EXPECT_EQ(k.jitter, 2);
    EXPECT_EQ(k.freq, 0x20000);
    EXPECT_EQ(k.status, STA_NANO | STA_PLL);

    // Without STA_NANO the value already is in microseconds, and dividing it again would report an
    // offset a thousand times too small.
    kernel_state.status = STA_PLL;  // microsecond mode: as it stands
    sent().clear();
    send(r.plain());
    k = sent()[0].item<info_kernel>(0);
    EXPECT_EQ(k.offset, -1500000);

    // The stub still hands out the earlier offset along with the failure, so a reply of 0 shows
    // that the handler did not use it. The client gets a record all the same, and the failure goes
    // to the log.
    kernel_result = -1;
    sent().clear();
    send(r.plain());
    ASSERT_EQ(sent().size(), 1u);
    k = sent()[0].item<info_kernel>(0);
    EXPECT_EQ(k.offset, 0) << "a failed read reports the zeroed state";
    EXPECT_EQ(log.count("get_kernel_info: ntp_adjtime() failed"), 1);
    pll_control = saved;
    kernel_result = 0;
}

}  // namespace
