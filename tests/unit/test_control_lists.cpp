// The trap slots and their event messages, nonces, the recently-seen list
// with its parameters and resume points, and run-time configuration.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "control_capture.h"
#include "log_capture.h"
#include "ntp_config.h"
#include "ntp_control.h"
#include "ntp_control_internal.h"
#include "ntp_control_server.h"
#include "ntp_io.h"
#include "ntp_io_internal.h"
#include "ntp_monitor.h"
#include "ntp_proto.h"
#include "ntp_restrict.h"
#include "ntp_syslog.h"
#include "ntp_timer.h"

using ctlcap::deliver;
using ctlcap::request;
using ctlcap::Sent;
using ctlcap::with_mac;

namespace {

sockaddr_u v4(u_int32 host_order, u_short port)
{
    sockaddr_u a{};
    a.sa4.sin_family = AF_INET;
    a.sa4.sin_addr.s_addr = htonl(host_order);
    a.sa4.sin_port = htons(port);
    return a;
}

// "name=value" items of a reply (values without quotes stay as sent).
std::map<std::string, std::string> items_of(const std::string &text)
{
    std::map<std::string, std::string> out;
    std::string cur;
    bool quoted = false;
    // Ends the item collected so far. Leading blanks and line ends are cut, a blank piece is
    // dropped, and a name without '=' is stored with an empty value. A name that occurs twice
    // keeps its last value, so callers can't detect duplicates through this map.
    auto flush = [&] {
        size_t b = cur.find_first_not_of(" \r\n");
        if (b != std::string::npos) {
            cur = cur.substr(b);
            const size_t eq = cur.find('=');
            out[cur.substr(0, eq)] = eq == std::string::npos ? "" : cur.substr(eq + 1);
        }
        cur.clear();
    };
    for (char ch : text) {
        // The quote flips the state and is still appended below, so a="x,y", b=1 yields a with its
        // quotes and inner comma intact, and b as 1.
        if (ch == '"')
            quoted = !quoted;
        if (ch == ',' && !quoted)
            flush();
        else if (ch != '\r' && ch != '\n')
            cur += ch;
    }
    // The last item has no comma after it, so it must be flushed here or it would be lost.
    flush();
    return out;
}

// ---- traps ----

// The error of an unset-trap request from a low-priority source, -1 a reply.
int error_of_unset()
{
    const auto out = deliver(request(CTL_OP_UNSETTRAP), RES_LPTRAP);
    if (out.size() != 1)
        return -2;
    // The error code is the high octet of the status word, hence the shift. A reply count other
    // than one has already returned -2, so out[0] exists.
    return (out[0].op() & CTL_ERROR) ? out[0].status() >> 8 : -1;
}

// Runs the trap functions against three bare endpoints. The tests tell these apart by address, and
// they move current_time by hand so that trap ages are exact.
class Traps : public ::testing::Test {
protected:
    endpt ep1{}, ep2{}, wild{};
    void SetUp() override
    {
        ctlcap::fresh_server();
        current_time = 10000;
        any_interface = &wild;
    }
    // wild is a member of the fixture and dies with it, so the global pointer must not outlive the
    // test.
    void TearDown() override { any_interface = nullptr; }
    // Registers host:9000 with version 2 and returns 1 when the trap is held, 0 when it is
    // refused. The version matters to the event tests, which expect it back in the messages.
    static int set(u_int32 host, int type, endpt *ep)
    {
        sockaddr_u a = v4(host, 9000);
        return ctlsettrap(&a, ep, type, 2);
    }
};

TEST_F(Traps, PriorityNonPriorityAndTakeover)
{
    EXPECT_EQ(set(1, TRAP_TYPE_PRIO, &ep1), 1);
    // The clock moves between registrations so that their times differ. Without this, "newest"
    // would not single out trap 3 further down.
    current_time++;
    EXPECT_EQ(set(2, TRAP_TYPE_NONPRIO, &ep1), 1);
    current_time++;
    EXPECT_EQ(set(3, TRAP_TYPE_NONPRIO, &ep1), 1);
    EXPECT_EQ(num_ctl_traps, 3);
    EXPECT_EQ(set(4, TRAP_TYPE_NONPRIO, &ep1), 0) << "non-priority takes no held slot";
    current_time++;
    // A priority registration takes the newest non-priority slot.
    EXPECT_EQ(set(5, TRAP_TYPE_PRIO, &ep1), 1);
    EXPECT_EQ(num_ctl_traps, 3);
    // The count stays at 3 whichever slot was taken, so the lookups show who lost: trap 3,
    // registered last, is gone while the older trap 2 remains.
    sockaddr_u a3 = v4(3, 9000), a2 = v4(2, 9000);
    EXPECT_EQ(ctlfindtrap(&a3, &ep1), nullptr);
    EXPECT_NE(ctlfindtrap(&a2, &ep1), nullptr);
    current_time++;
    EXPECT_EQ(set(6, TRAP_TYPE_PRIO, &ep1), 1) << "takes the last non-priority slot";
    EXPECT_EQ(set(7, TRAP_TYPE_PRIO, &ep1), 0) << "three priority traps: no fourth";
    sockaddr_u a5 = v4(5, 9000);
    // The next line dereferences the result, so a missing trap has to end the test here.
    ASSERT_NE(ctlfindtrap(&a5, &ep1), nullptr);
    EXPECT_EQ(ctlfindtrap(&a5, &ep1)->tr_sequence, 1);
    EXPECT_EQ(ctlfindtrap(&a5, &ep2), nullptr) << "another endpoint is another trap";
}

// Traps 1 and 2 start at 10000 and trap 2 is refreshed at 13000. At 13600 the three slots are
// full, so trap 4 can get in only because trap 1 has reached 3600 s.
TEST_F(Traps, ExpiryRefreshAndConfiguredTraps)
{
    EXPECT_EQ(set(1, TRAP_TYPE_PRIO, &ep1), 1);
    EXPECT_EQ(set(2, TRAP_TYPE_PRIO, &ep1), 1);
    EXPECT_EQ(set(3, TRAP_TYPE_CONFIG, &ep1), 1);
    current_time += 3000;
    EXPECT_EQ(set(2, TRAP_TYPE_PRIO, &ep1), 1) << "refresh";
    sockaddr_u a2 = v4(2, 9000);
    // Registering the same address and endpoint again finds the existing trap and counts a reset,
    // rather than using up another slot.
    EXPECT_EQ(ctlfindtrap(&a2, &ep1)->tr_resets, 1u);
    current_time += 600;  // 1 is 3600 s old now, 2 only 600
    EXPECT_EQ(set(4, TRAP_TYPE_PRIO, &ep1), 1);
    sockaddr_u a1 = v4(1, 9000), a3 = v4(3, 9000), a4 = v4(4, 9000);
    EXPECT_EQ(ctlfindtrap(&a1, &ep1), nullptr) << "expired";
    EXPECT_NE(ctlfindtrap(&a2, &ep1), nullptr);
    EXPECT_NE(ctlfindtrap(&a4, &ep1), nullptr);
    // A configured trap neither expires nor yields to mode 6.
    current_time += 100000;
    // Clearing with the priority type leaves a configured trap in place. The later registration
    // also returns 1, but the flag check shows that it met the old trap and did not create a plain
    // one. Clearing with TRAP_TYPE_CONFIG does remove it.
    EXPECT_EQ(ctlclrtrap(&a3, &ep1, TRAP_TYPE_PRIO), 0);
    EXPECT_EQ(set(3, TRAP_TYPE_PRIO, &ep1), 1);
    EXPECT_TRUE(ctlfindtrap(&a3, &ep1)->tr_flags & TRAP_CONFIGURED) << "stays configured";
    EXPECT_EQ(ctlclrtrap(&a3, &ep1, TRAP_TYPE_CONFIG), 1);
}

// Two of three slots are in use. The non-priority trap 1 could be displaced, so its survival shows
// that the free slot is looked for first.
TEST_F(Traps, ConfiguredTrapTakesAFreeSlotBeforeAHeldOne)
{
    EXPECT_EQ(set(1, TRAP_TYPE_NONPRIO, &ep1), 1);
    EXPECT_EQ(set(2, TRAP_TYPE_PRIO, &ep1), 1);
    EXPECT_EQ(set(9, TRAP_TYPE_CONFIG, &ep1), 1);
    sockaddr_u a1 = v4(1, 9000), a2 = v4(2, 9000);
    EXPECT_NE(ctlfindtrap(&a1, &ep1), nullptr) << "nobody is pushed out while a slot is free";
    EXPECT_NE(ctlfindtrap(&a2, &ep1), nullptr);
    EXPECT_EQ(num_ctl_traps, 3);
}

// Of the three traps, 1 is dropped with its endpoint, 2 is configured and is found again under
// any_interface, and 3 belongs to ep2 and is left alone. That leaves a count of 2.
TEST_F(Traps, AGoneEndpointTakesItsTrapsAlong)
{
    EXPECT_EQ(set(1, TRAP_TYPE_PRIO, &ep1), 1);
    EXPECT_EQ(set(2, TRAP_TYPE_CONFIG, &ep1), 1);
    EXPECT_EQ(set(3, TRAP_TYPE_PRIO, &ep2), 1);
    ctl_endpoint_gone(&ep1);
    sockaddr_u a1 = v4(1, 9000), a2 = v4(2, 9000);
    EXPECT_EQ(ctlfindtrap(&a1, &ep1), nullptr);
    EXPECT_NE(ctlfindtrap(&a2, &wild), nullptr) << "configured: moved to the wildcard";
    EXPECT_EQ(num_ctl_traps, 2);
}

TEST_F(Traps, AnEndpointTheIoModuleRemovesTakesItsTrapsAlong)
{
    // The server, once started, is what the I/O module tells of a removed
    // endpoint.
    ep1.fd = ep1.bfd = INVALID_SOCKET;
    ep1.sin = v4(0xc0000207, 123);
    EXPECT_EQ(set(1, TRAP_TYPE_PRIO, &ep1), 1);
    EXPECT_EQ(set(2, TRAP_TYPE_CONFIG, &ep1), 1);
    EXPECT_EQ(set(3, TRAP_TYPE_PRIO, &ep2), 1);
    // ep1 was not added through the I/O module in this test, so the interface count is saved and
    // put back around the removal to keep the global right for later tests.
    const int before = ninterfaces;
    remove_interface(&ep1);
    ninterfaces = before;
    sockaddr_u a1 = v4(1, 9000), a2 = v4(2, 9000), a3 = v4(3, 9000);
    EXPECT_EQ(ctlfindtrap(&a1, &ep1), nullptr);
    EXPECT_NE(ctlfindtrap(&a2, &wild), nullptr) << "configured: moved to the wildcard";
    EXPECT_NE(ctlfindtrap(&a3, &ep2), nullptr);
    EXPECT_EQ(num_ctl_traps, 2);
}

TEST_F(Traps, RegistrationOverModeSix)
{
    auto out = deliver(request(CTL_OP_SETTRAP), RES_NOTRAP);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].status(), CERR_PERMISSION << 8);
    EXPECT_EQ(num_ctl_traps, 0);
    out = deliver(request(CTL_OP_SETTRAP), RES_LPTRAP);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_FALSE(out[0].op() & CTL_ERROR);
    // The RES_LPTRAP restriction turns the request into a non-priority registration, and it lands
    // in the last of the three slots. A refused request, as above, leaves the count at 0.
    EXPECT_EQ(ctl_traps[2].tr_flags, TRAP_INUSE | TRAP_NONPRIO);
    EXPECT_EQ(error_of_unset(), -1);
    EXPECT_EQ(error_of_unset(), CERR_BADASSOC) << "no trap left";
}

// Adds a peer with a known association id and address to the trap setup, so that peer events can
// be checked for the right id.
class EventMessages : public Traps {
protected:
    struct peer server {};
    void SetUp() override
    {
        // The base setup has to run first: it gives a fresh server, the clock and the wildcard
        // endpoint that the traps rely on.
        Traps::SetUp();
        ntp_syslogmask = 0;
        server = peer{};
        server.associd = 77;
        server.srcadr = v4(0x0a000001, NTP_PORT);
        server.flags = FLAG_CONFIG;
    }
};

TEST_F(EventMessages, EachHolderGetsItsOwnSequence)
{
    ASSERT_EQ(set(0x0a000063, TRAP_TYPE_PRIO, &ep1), 1);
    ASSERT_EQ(set(0x0a000064, TRAP_TYPE_PRIO, &ep1), 1);
    // The fragments each holder received, in order.
    auto by_holder = [] {
        std::map<u_int32, std::vector<Sent>> m;
        for (const Sent &s : ctlcap::sent)
            m[ntohl(s.dest.sa4.sin_addr.s_addr)].push_back(s);
        ctlcap::sent.clear();
        return m;
    };
    ctlcap::sent.clear();
    report_event(EVNT_SYNC, nullptr, nullptr);
    auto got = by_holder();
    ASSERT_EQ(got.size(), 2u);
    for (auto &[holder, frags] : got) {
        SCOPED_TRACE(holder);
        ASSERT_EQ(frags.size(), 2u) << "the name list needs a second fragment";
        for (const Sent &s : frags) {
            // CTL_MORE differs between the first and the last fragment, so it is masked out before
            // comparing.
            EXPECT_EQ(s.op() & ~CTL_MORE, CTL_RESPONSE | CTL_OP_ASYNCMSG);
            // The arguments of field() are octet offsets in the mode 6 header: 2 is the sequence,
            // 6 the association id.
            EXPECT_EQ(s.field(2), 1u) << "sequence from 1, the same for every fragment";
            EXPECT_EQ(s.field(6), 0u) << "associd 0";
            EXPECT_EQ(s.status(), ctlsysstatus());
            // The version sits in bits 3 to 5 of the first octet. For version 2 and mode 6 that
            // octet is 0x16, and 0x16 >> 3 is 2.
            EXPECT_EQ((s.octets[0] >> 3) & 7, 2) << "the trap's version";
            EXPECT_LE(s.octets.size(), static_cast<size_t>(CTL_MAX_MSG_LEN));
        }
        // The fragments are joined before splitting because the variable list runs across both of
        // them.
        const auto items = items_of(ctlcap::joined(frags));
        EXPECT_TRUE(items.count("leap") && items.count("sys_var_list"));
        EXPECT_FALSE(items.count("tai") || items.count("mintc")) << "only leap to sys_var_list";
    }
    report_event(PEVNT_REACH, &server, nullptr);
    got = by_holder();
    ASSERT_EQ(got.size(), 2u);
    const std::vector<Sent> &frags = got.begin()->second;
    // The first event took two fragments but one sequence number, so the second event carries 2.
    EXPECT_EQ(frags[0].field(2), 2u);
    EXPECT_EQ(frags[0].field(6), 77u);
    const auto items = items_of(ctlcap::joined(frags));
    EXPECT_TRUE(items.count("srcadr") && items.count("candidate"));
    EXPECT_FALSE(items.count("flags") || items.count("ident")) << "no Autokey values";
}

// The reply under construction and the event message must not share a buffer or write position.
// The reply gets one item before the event and one after it, and has to come out whole, to its own
// address and with its own opcode.
TEST_F(EventMessages, AnEventWhileAReplyIsBuiltLeavesTheReplyAlone)
{
    ASSERT_EQ(set(0x0a000063, TRAP_TYPE_PRIO, &ep1), 1);
    ctl_response reply{};
    sockaddr_u to = v4(0xc6336409, 5050);
    reply.rmt_addr = &to;
    reply.lcl_inter = &ep2;
    reply.res_opcode = CTL_OP_CONFIGURE;
    reply.start_data();
    // Makes reply the response that ctl_putdata and ctl_flushpkt work on. It is declared after
    // reply and to, so it is destroyed first, while both still exist.
    ctl_context_scope scope(&reply);
    ctl_putdata("first=1", 7, 0);
    ctlcap::sent.clear();
    report_event(PEVNT_MOBIL, &server, "assoc 77");
    // The number of event fragments is noted rather than fixed, so the later check can ask for
    // exactly one more message.
    const size_t event_frags = ctlcap::sent.size();
    ASSERT_GE(event_frags, 1u);
    EXPECT_EQ(ctlcap::sent[0].op() & CTL_OP_MASK, CTL_OP_ASYNCMSG);
    ctl_putdata("second=2", 8, 0);
    // The argument 0 marks this as the last fragment, which is why the expected op has no
    // CTL_MORE.
    ctl_flushpkt(0);
    ASSERT_EQ(ctlcap::sent.size(), event_frags + 1);
    EXPECT_EQ(ctlcap::sent.back().op(), CTL_RESPONSE | CTL_OP_CONFIGURE);
    EXPECT_EQ(ctlcap::sent.back().data(), "first=1, second=2\r\n");
}

TEST_F(EventMessages, NoTrapNoTraffic)
{
    report_event(EVNT_SYNC, nullptr, nullptr);
    EXPECT_TRUE(ctlcap::sent.empty());
}

// ---- nonces and the recently-seen list ----

class RecentlySeen : public ::testing::Test {
protected:
    void SetUp() override
    {
        ctlcap::fresh_server();
        current_time = 100;
        init_mon();
        mon_start(MON_ON);
    }
    // Stops what SetUp started, so that monitoring does not stay on for the next test.
    void TearDown() override { mon_stop(MON_ON); }

    // One packet from 10.1.0.host:port received now plus offset seconds.
    static void packet(u_int32 host, u_short port = 123, int times = 1)
    {
        for (int i = 0; i < times; i++) {
            recvbuf rb{};
            rb.recv_srcadr = v4(0x0a010000 + host, port);
            rb.dstadr = &ctlcap::endpoint();
            // Each packet is stamped with the time of its own call, so the order of the calls
            // decides the order of the entries in the list.
            get_systime(&rb.recv_time);
            rb.recv_pkt.li_vn_mode = PKT_LI_VN_MODE(0, 4, MODE_CLIENT);
            ntp_monitor(&rb, 0);
        }
    }
    // The nonce is bound to the source address and port, so it has to be used from the same port
    // it was asked for. The result is empty if the reply holds none. EXPECT is used because ASSERT
    // needs a function that returns void.
    static std::string nonce(u_short port = 5050)
    {
        const auto out = deliver(request(CTL_OP_REQ_NONCE), 0, port);
        EXPECT_EQ(out.size(), 1u);
        const auto items = items_of(ctlcap::joined(out));
        return items.count("nonce") ? items.at("nonce") : "";
    }
    // Fetches a new nonce from the same port for every request, so a failure comes from params and
    // not from a stale or foreign nonce.
    static std::vector<Sent> mru(const std::string &params, u_short port = 5050)
    {
        return deliver(request(CTL_OP_READ_MRU, 7, "nonce=" + nonce(port) + ", " + params), 0,
                       port);
    }
};

TEST_F(RecentlySeen, NoncesHoldForSixteenSecondsFromOneSource)
{
    recvbuf rb{};
    rb.recv_srcadr = v4(0xc6336409, 5050);
    get_systime(&rb.recv_time);
    char text[64];
    ASSERT_TRUE(generate_nonce(&rb, text, sizeof text));
    EXPECT_EQ(std::strlen(text), 24u);
    EXPECT_EQ(validate_nonce(text, &rb), 1);
    std::string altered = text;
    // The replacement differs from the last character whatever that was, so the altered text is
    // never the original by chance.
    altered[23] = altered[23] == '0' ? '1' : '0';
    EXPECT_EQ(validate_nonce(altered.c_str(), &rb), 0);
    recvbuf other = rb;
    other.recv_srcadr = v4(0xc6336409, 5051);
    EXPECT_EQ(validate_nonce(text, &other), 0) << "another port";
    // Received 15.5 s ago: still valid; 16.5 s ago or in the future: not.
    struct Age {
        double seconds;
        int valid;
    };
    // No waiting is needed: the nonce is generated for a shifted receive time and checked against
    // rb, received moments ago. The half second on either side of 16 absorbs the time the test
    // itself takes.
    for (const Age a : {Age{15.5, 1}, Age{16.5, 0}, Age{-5.0, 0}}) {
        recvbuf old = rb;
        get_systime(&old.recv_time);
        // The magnitude is converted here, and the sign then picks subtraction for an age or
        // addition for a time in the future.
        l_fp delta = lfp_from_double(a.seconds < 0 ? -a.seconds : a.seconds);
        if (a.seconds >= 0)
            L_SUB(&old.recv_time, &delta);
        else
            L_ADD(&old.recv_time, &delta);
        ASSERT_TRUE(generate_nonce(&old, text, sizeof text));
        EXPECT_EQ(validate_nonce(text, &rb), a.valid) << a.seconds;
    }
    EXPECT_EQ(validate_nonce("0123", &rb), 0);
}

TEST_F(RecentlySeen, ListWithoutAValidNonceGetsSilence)
{
    packet(1);
    EXPECT_TRUE(deliver(request(CTL_OP_READ_MRU, 7, "limit=5")).empty());
    EXPECT_TRUE(
        deliver(request(CTL_OP_READ_MRU, 7, "nonce=00000000000000000000000, limit=5")).empty());
    // This nonce is genuine but was issued to port 5050. Used from port 6060 it gets no answer,
    // not even an error.
    const std::string n = nonce(5050);
    EXPECT_TRUE(deliver(request(CTL_OP_READ_MRU, 7, "nonce=" + n + ", limit=5"), 0, 6060).empty());
}

TEST_F(RecentlySeen, LimitsAndTheirErrors)
{
    packet(1);
    struct Case {
        const char *params;
        int error;  // -1 a reply
    };
    // Each upper limit is tested on both sides: 256 and 128 are accepted, 257 and 129 refused. A
    // mincount of 1 is refused, while a later test uses 3.
    for (const Case c :
         {Case{"limit=257", CERR_BADVALUE}, Case{"frags=129", CERR_BADVALUE},
          Case{"mincount=1", CERR_BADVALUE}, Case{"limit=256", -1}, Case{"frags=128", -1}}) {
        SCOPED_TRACE(c.params);
        const auto out = mru(c.params);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ((out[0].op() & CTL_ERROR) ? out[0].status() >> 8 : -1, c.error);
    }
    const auto one = items_of(ctlcap::joined(mru("frags=1")));
    EXPECT_TRUE(one.count("nonce"));
    EXPECT_FALSE(one.count("addr.0")) << "frags=1 leaves no room for entries";
}

// Walks the list as a client would. Host h sends h packets, so the count doubles as a check that
// an address and its data belong together. With seven entries and a limit of 3, the pages hold 3,
// 3 and 1.
TEST_F(RecentlySeen, PagesWithResumePairsCoverTheList)
{
    for (u_int32 h = 1; h <= 7; h++)
        packet(h, 123, static_cast<int>(h));
    std::map<std::string, int> seen;
    auto page = mru("limit=3");
    auto items = items_of(ctlcap::joined(page));
    // Three rounds are enough for seven entries. The bound keeps the test from looping for ever if
    // the end of the list is never announced.
    for (int round = 0; round < 5; round++) {
        int last = -1;
        for (int i = 0; i < 3; i++) {
            if (!items.count("addr." + std::to_string(i)))
                break;
            seen[items["addr." + std::to_string(i)]] = std::stoi(items["ct." + std::to_string(i)]);
            last = i;
        }
        // "now" marks the page that reached the end of the list. It is checked after the entries
        // are collected, because the final page can carry entries too.
        if (items.count("now"))
            break;
        // A page with neither entries nor "now" gives no point to resume from.
        ASSERT_GE(last, 0);
        const std::string l = std::to_string(last);
        // The last entry of this page becomes pair 0 of the next request. Address and time go back
        // exactly as received, since both must match for the server to find its place.
        page = mru("limit=3, addr.0=" + items["addr." + l] + ", last.0=" + items["last." + l]);
        items = items_of(ctlcap::joined(page));
        EXPECT_TRUE(items.count("last.older") && items.count("addr.older"));
    }
    ASSERT_EQ(seen.size(), 7u);
    for (u_int32 h = 1; h <= 7; h++)
        EXPECT_EQ(seen["10.1.0." + std::to_string(h) + ":123"], static_cast<int>(h));
    EXPECT_TRUE(items.count("last.newest"));
}

TEST_F(RecentlySeen, ParametersAfterAnUnknownNameAreIgnored)
{
    packet(1, 123, 1);
    packet(2, 123, 5);
    // Host 1 sent one packet and host 2 five, so a mincount of 3 leaves host 2 alone in the list.
    auto items = items_of(ctlcap::joined(mru("limit=10, mincount=3")));
    EXPECT_EQ(items["addr.0"], "10.1.0.2:123");
    EXPECT_FALSE(items.count("addr.1"));
    // Reading stops at the unknown name, but what came before it still counts. Both hosts are
    // listed because the filter was never read.
    items = items_of(ctlcap::joined(mru("limit=10, bogus=1, mincount=3")));
    EXPECT_TRUE(items.count("addr.1")) << "the filter after the unknown name did nothing";
}

TEST_F(RecentlySeen, ResumePointsThatChangedOrComeOutOfOrder)
{
    packet(1);
    packet(2);
    packet(3);
    auto items = items_of(ctlcap::joined(mru("limit=10")));
    // Hosts 1 and 2 are entries 0 and 1, oldest first. Their pairs are copied now because items is
    // overwritten by the replies that follow.
    const std::string a0 = items["addr.0"], l0 = items["last.0"];
    const std::string a1 = items["addr.1"], l1 = items["last.1"];
    // Pair 3 alone never counts: the list starts from the oldest.
    items = items_of(ctlcap::joined(mru("limit=10, addr.3=" + a1 + ", last.3=" + l1)));
    // A reply that resumes names its starting point in last.older, so its absence shows that the
    // pair was not used.
    EXPECT_FALSE(items.count("last.older"));
    // Limit 1 with a resume point repeats that entry.
    items = items_of(ctlcap::joined(mru("limit=1, addr.0=" + a1 + ", last.0=" + l1)));
    EXPECT_EQ(items["addr.0"], a1);
    // The entry got another packet: pair 0 fails, pair 1 still holds.
    packet(1);
    auto out = mru("limit=10, addr.0=" + a0 + ", last.0=" + l0);
    ASSERT_EQ(out.size(), 1u);
    // Host 1's last time has changed, so the old pair matches nothing. With no other pair to fall
    // back on, the request is answered with an error rather than a list from the start.
    EXPECT_EQ(out[0].status(), CERR_UNKNOWNVAR << 8);
    items = items_of(ctlcap::joined(
        mru("limit=10, addr.0=" + a0 + ", last.0=" + l0 + ", addr.1=" + a1 + ", last.1=" + l1)));
    // With pair 1 added, the list resumes after host 2. Host 3 comes next, and host 1 follows
    // because its new packet moved it to the newest end.
    EXPECT_EQ(items["addr.older"], a1);
    EXPECT_EQ(items["addr.0"], "10.1.0.3:123");
    EXPECT_EQ(items["addr.1"], "10.1.0.1:123");
}

TEST_F(RecentlySeen, EachEntryCarriesItsNamesOnceInVaryingOrder)
{
    for (u_int32 h = 1; h <= 40; h++)
        packet(h);
    const std::string text = ctlcap::joined(mru("limit=40"));
    std::map<int, std::vector<std::string>> order;
    std::istringstream in(text);
    std::string item;
    // The text is split by hand because items_of returns a sorted map, which would lose both the
    // order and any repeated name.
    while (std::getline(in, item, ',')) {
        item.erase(0, item.find_first_not_of(" \r\n"));
        const std::string name = item.substr(0, item.find('='));
        const size_t dot = name.find('.');
        if (dot == std::string::npos)
            continue;
        const std::string base = name.substr(0, dot);
        static const std::set<std::string> six = {"addr", "last", "first", "ct", "mv", "rs"};
        // Names outside the six are skipped, and so are the older and newest markers. Their suffix
        // is not a number, and std::stoi would throw on it.
        if (!six.count(base) || name.substr(dot + 1) == "older" || name.substr(dot + 1) == "newest")
            continue;
        order[std::stoi(name.substr(dot + 1))].push_back(base);
    }
    ASSERT_EQ(order.size(), 40u);
    std::set<std::vector<std::string>> orders;
    for (auto &[idx, names] : order) {
        // Six distinct names and six names in total together mean that each one occurs exactly
        // once.
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 6u) << idx;
        EXPECT_EQ(names.size(), 6u) << idx;
        orders.insert(names);
    }
    EXPECT_GT(orders.size(), 1u);
}

TEST_F(RecentlySeen, NomrulistIsRefused)
{
    const auto out =
        deliver(request(CTL_OP_READ_MRU, 7, "nonce=" + nonce() + ", limit=1"), RES_NOMRULIST);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].status(), CERR_PERMISSION << 8);
}

TEST_F(RecentlySeen, OrderedListsNeedTheControlKeyAndAKnownName)
{
    EXPECT_EQ(deliver(request(CTL_OP_READ_ORDLIST_A, 7, "addr_restrictions"))[0].status(),
              CERR_PERMISSION << 8);
    init_restrict();
    auto out = deliver(with_mac(request(CTL_OP_READ_ORDLIST_A, 7, "addr_restrictions"),
                                ctlcap::kControlKey, ctlcap::kControlSecret));
    auto items = items_of(ctlcap::joined(out));
    EXPECT_EQ(items["addr.0"], "0.0.0.0");
    EXPECT_EQ(items["addr.1"], "::") << "IPv6 numbered after IPv4";
    EXPECT_TRUE(items.count("hits.1") && items.count("flags.1") && items.count("mask.0"));
    out = deliver(with_mac(request(CTL_OP_READ_ORDLIST_A, 7, "nosuch"), ctlcap::kControlKey,
                           ctlcap::kControlSecret));
    EXPECT_EQ(out[0].status(), CERR_UNKNOWNVAR << 8);
}

// ---- run-time configuration ----

class RunTimeConfig : public ::testing::Test {
protected:
    std::string dir;
    // Applying configuration text opens the daemon's sockets: in a network
    // namespace of the test's own, never on the host's port 123 (where
    // another test process, or a time server, may hold it).
    static void SetUpTestSuite()
    {
        // The calling thread stays in the new namespace after this suite, so tests that run later
        // in the same process no longer see the host's network.
        ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "needs its own namespace";
    }
    void SetUp() override
    {
        ctlcap::fresh_server();
        // mkdtemp writes the final name into its argument, so this has to be a writable array. The
        // slash is added afterwards because file names are appended directly to dir.
        char tmpl[] = "/tmp/tempus-saveconfig-XXXXXX";
        dir = mkdtemp(tmpl);
        dir += "/";
    }
    void TearDown() override
    {
        // The string comes from strdup in the test, or is null if the test set none, which free
        // accepts. Clearing the pointer keeps the next test from using freed memory.
        std::free(saveconfigdir);
        saveconfigdir = nullptr;
        std::string cmd = "rm -rf '" + dir + "'";
        if (std::system(cmd.c_str()) != 0)
            ADD_FAILURE() << cmd;
    }
    // Sends an authenticated request and folds the outcome into one string: the reply text,
    // "<error 6>" for an error code, or "<0 replies>" for silence. A failed comparison then shows
    // what happened.
    static std::string send(u_char op, const std::string &text, int mask = 0, u_short assoc = 0)
    {
        const auto out = deliver(
            with_mac(request(op, 7, text, 2, assoc), ctlcap::kControlKey, ctlcap::kControlSecret),
            mask);
        if (out.size() != 1)
            return "<" + std::to_string(out.size()) + " replies>";
        if (out[0].op() & CTL_ERROR)
            return "<error " + std::to_string(out[0].status() >> 8) + ">";
        return ctlcap::joined(out);
    }
};

TEST_F(RunTimeConfig, TextIsAppliedAndAnswered)
{
    log_capture log;
    EXPECT_EQ(send(CTL_OP_CONFIGURE, "tos maxclock 7"), "Config Succeeded\r\n");
    EXPECT_EQ(sys_maxclock, 7);
    EXPECT_EQ(send(CTL_OP_CONFIGURE, "tos maxclock 8\n"), "Config Succeeded\r\n");
    EXPECT_EQ(sys_maxclock, 8);
    EXPECT_EQ(send(CTL_OP_CONFIGURE, ""), "Config Succeeded\r\n");
    // Configuration applies to the system, so association 5 is refused with an error. The nomodify
    // refusal below comes as ordinary reply text instead. In both cases the value stays at 8.
    EXPECT_EQ(send(CTL_OP_CONFIGURE, "tos maxclock 9", 0, 5), "<error 6>");
    EXPECT_EQ(send(CTL_OP_CONFIGURE, "tos maxclock 9", RES_NOMODIFY),
              "runtime configuration prohibited by restrict ... nomodify\r\n");
    EXPECT_EQ(sys_maxclock, 8);
    // The text is 16 + 1010 = 1026 octets. The padding follows a '#', so the statement would be
    // valid if it were read, and the length alone causes the refusal.
    const std::string big = "tos maxclock 9 #" + std::string(1010, 'x');
    EXPECT_EQ(send(CTL_OP_CONFIGURE, big), "<error 2>") << "over 1022 octets: nothing applied";
    EXPECT_EQ(sys_maxclock, 8);
    EXPECT_EQ(log.count("config: tos maxclock 7"), 1) << log.text();
}

// Statements are applied one by one and not as a unit: the first takes effect although the second
// fails, and the reply then carries the error text in place of the success message.
TEST_F(RunTimeConfig, OneBadStatementLeavesTheGoodOne)
{
    log_capture log;
    const std::string r = send(CTL_OP_CONFIGURE, "tos maxclock 6\nbogus statement here\n");
    EXPECT_EQ(sys_maxclock, 6);
    EXPECT_EQ(r.find("Config Succeeded"), std::string::npos) << r;
    EXPECT_NE(r.find("syntax error"), std::string::npos) << r;
    EXPECT_EQ(log.count("1 error in 198.51.100.9 config"), 1) << log.text();
}

TEST_F(RunTimeConfig, LoggedTextMasksThePasswordAndEscapes)
{
    // The word after pw is masked. The newline and the escape octet become visible text, so a
    // remote sender can neither start a new log line nor control a terminal.
    const std::string t = "crypto host h pw s3cret\ntos maxclock 5 \x1b[2J";
    EXPECT_EQ(remote_config_log_text(t.data(), t.size()),
              "crypto host h pw ********\\ntos maxclock 5 \\x1b[2J");
}

TEST_F(RunTimeConfig, SavedConfiguration)
{
    EXPECT_EQ(send(CTL_OP_SAVECONFIG, "x.conf"),
              "saveconfig prohibited, no saveconfigdir configured\r\n");
    // A heap copy is needed because TearDown passes this pointer to free.
    saveconfigdir = strdup(dir.c_str());
    EXPECT_EQ(send(CTL_OP_SAVECONFIG, "../x.conf"),
              "saveconfig does not allow directory in filename\r\n");
    EXPECT_EQ(send(CTL_OP_SAVECONFIG, "a\\b"),
              "saveconfig does not allow directory in filename\r\n");
    EXPECT_EQ(send(CTL_OP_SAVECONFIG, "x.conf", RES_NOMODIFY),
              "saveconfig prohibited by restrict ... nomodify\r\n");
    EXPECT_EQ(
        deliver(with_mac(request(CTL_OP_SAVECONFIG), ctlcap::kControlKey, ctlcap::kControlSecret))
            .size(),
        0u)
        << "no name: no reply";

    char year[8];
    const time_t now = time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    std::strftime(year, sizeof year, "%Y", &tm);
    const std::string name = std::string("saved-") + year + ".conf";
    // The requested name goes through time formatting, and the reply, the file and the savedconfig
    // variable all carry the expanded name.
    EXPECT_EQ(send(CTL_OP_SAVECONFIG, "saved-%Y.conf"), "Configuration saved to " + name + "\r\n");
    struct stat st {};
    ASSERT_EQ(stat((dir + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_STREQ(get_ext_sys_var("savedconfig"), name.c_str());

    // Whatever stands under the name is replaced by the new file, never
    // written through: a symbolic link, a file hard-linked from elsewhere,
    // a FIFO (held open by a reader, so that opening it would not block).
    const auto contents = [](const std::string &path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    ASSERT_EQ(send(CTL_OP_CONFIGURE, "tos maxclock 7"), "Config Succeeded\r\n");
    ASSERT_EQ(send(CTL_OP_SAVECONFIG, name), "Configuration saved to " + name + "\r\n");
    // This is the reference for the saves below. The configuration does not change in between, so
    // each planted name must end up with the same text.
    const std::string config = contents(dir + name);
    EXPECT_NE(config.find("tos maxclock 7"), std::string::npos) << config;
    const std::string victim = dir + "victim";
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the links are made.
    std::ofstream(victim) << "keep\n";
    ASSERT_EQ(symlink(victim.c_str(), (dir + "link.conf").c_str()), 0);
    ASSERT_EQ(link(victim.c_str(), (dir + "hard.conf").c_str()), 0);
    ASSERT_EQ(mkfifo((dir + "fifo.conf").c_str(), 0600), 0);
    // A non-blocking open for reading returns at once even though the FIFO has no writer. A
    // blocking one would hang here.
    const int reader = open((dir + "fifo.conf").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    for (const char *planted : {"link.conf", "hard.conf", "fifo.conf"}) {
        SCOPED_TRACE(planted);
        EXPECT_EQ(send(CTL_OP_SAVECONFIG, planted),
                  std::string("Configuration saved to ") + planted + "\r\n");
        struct stat saved {};
        // lstat looks at the name itself. stat would follow a link left in place and report the
        // regular file behind it.
        ASSERT_EQ(lstat((dir + planted).c_str(), &saved), 0);
        EXPECT_TRUE(S_ISREG(saved.st_mode));
        EXPECT_EQ(saved.st_nlink, 1u);
        EXPECT_EQ(saved.st_mode & 0777, 0600u);
        EXPECT_EQ(contents(dir + planted), config);
        EXPECT_EQ(contents(victim), "keep\n");
    }
    close(reader);
    struct stat vst {};
    ASSERT_EQ(stat(victim.c_str(), &vst), 0);
    // The hard link had raised the count to 2. It is back to 1 because hard.conf now names a
    // different file.
    EXPECT_EQ(vst.st_nlink, 1u);

    // A name that cannot be replaced leaves no temporary file behind.
    ASSERT_EQ(mkdir((dir + "sub.conf").c_str(), 0700), 0);
    // A directory stands under this name, and a regular file cannot replace it, so the save fails
    // at its last step.
    EXPECT_EQ(send(CTL_OP_SAVECONFIG, "sub.conf"),
              "Unable to save configuration to file sub.conf\r\n");
    std::vector<std::string> entries;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        entries.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted to match the list below. A
    // leftover temporary file would show up as an extra entry.
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"fifo.conf", "hard.conf", "link.conf", name,
                                                 "sub.conf", "victim"}));
}

}  // namespace
