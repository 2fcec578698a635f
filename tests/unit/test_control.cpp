// The mode 6 server's front and reply builder: what each request does to
// the counters and what goes out (one table), the one-reply rule, the text
// layout of replies and their fragments, the value formatters and the
// request item reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control_capture.h"
#include "ntp_control.h"
#include "ntp_control_internal.h"
#include "ntp_control_server.h"
#include "ntp_proto.h"
#include "ntp_syslog.h"
#include "log_capture.h"

using ctlcap::deliver;
using ctlcap::request;
using ctlcap::Sent;
using ctlcap::with_mac;

namespace {

// Cuts the packet or extends it with zero octets: a bare 12-octet request becomes one of 11
// octets, too short for a header, or one of 14 with two octets behind it.
std::vector<u_char> bytes(std::vector<u_char> v, size_t len)
{
    v.resize(len);
    return v;
}

// Works on its own copy and returns it, so calls can be nested around a request. The position must
// lie within the packet.
std::vector<u_char> set_octet(std::vector<u_char> v, size_t at, u_char value)
{
    v[at] = value;
    return v;
}

// What one request must do: the counter it adds to (besides numctlreq),
// and the reply: none (-2), a reply (-1) or an error code; the MAC the
// reply carries: none, the key identifier alone (4) or a whole one (20).
struct Outcome {
    const char *name;
    std::vector<u_char> in;
    // Points at the global counter itself. It is read after the request has been delivered, not
    // when the table is built.
    u_long *counter;
    int error;
    size_t maclen;
    keyid_t mackey;
};

// Negative, so that neither can be taken for an error code, which is shifted into the high octet
// of the status.
constexpr int kSilent = -2;
constexpr int kReply = -1;

class ControlFront : public ::testing::Test {
protected:
    // The counters, keys and captured packets are global, so each test starts by setting the
    // server up anew.
    void SetUp() override { ctlcap::fresh_server(); }
};

TEST_F(ControlFront, EachRequestCountsAndAnswersAsItsCheckSays)
{
    using namespace ctlcap;
    const std::string secret = kControlSecret;
    // The second octet holds the response, error and more bits (0x80, 0x40, 0x20) above a five-bit
    // operation, so 0x81 is operation 1 with the response bit. Octets 9 and 11 are the low halves
    // of offset and count; a count of 4 without data points past the end. For operation 3, the
    // control key gets past the permission check and any other key does not. A valid MAC is
    // answered with a whole one, a failed digest or a bare identifier with key identifier 0 alone.
    const std::vector<Outcome> table = {
        {"11 octets", bytes(request(1), 11), &numctltooshort, kSilent, 0, 0},
        {"response bit", request(0x81), &numctlinputresp, kSilent, 0, 0},
        {"more bit", request(0x21), &numctlinputfrag, kSilent, 0, 0},
        {"error bit", request(0x41), &numctlinputerr, kSilent, 0, 0},
        {"offset", set_octet(request(1), 9, 4), &numctlbadoffset, kSilent, 0, 0},
        {"version 0", request(1, 7, "", 0), &numctlbadversion, kSilent, 0, 0},
        {"version 5", request(1, 7, "", 5), &numctlbadversion, kSilent, 0, 0},
        {"14 octets", bytes(request(1), 14), &numctldatatooshort, CERR_BADFMT, 0, 0},
        {"count past the end", set_octet(request(1), 11, 4), &numctldatatooshort, CERR_BADFMT, 0,
         0},
        {"op 7", request(7), &numctlbadop, CERR_BADOP, 0, 0},
        {"op 13", request(13), &numctlbadop, CERR_BADOP, 0, 0},
        {"op 30", request(30), &numctlbadop, CERR_BADOP, 0, 0},
        {"op 0", request(0), &numctlresponses, kReply, 0, 0},
        {"op 3 without MAC", request(3, 7, "leap=2"), &numctlerrors, CERR_PERMISSION, 0, 0},
        {"op 3 control key", with_mac(request(3, 7, "leap=2"), kControlKey, secret), &numctlerrors,
         CERR_UNSPEC, 20, kControlKey},
        {"op 3 other trusted key", with_mac(request(3, 7, "leap=2"), kOtherKey, kOtherSecret),
         &numctlerrors, CERR_PERMISSION, 20, kOtherKey},
        {"op 3 wrong digest", with_mac(request(3, 7, "leap=2"), kControlKey, "wrong"),
         &numctlerrors, CERR_PERMISSION, 4, 0},
        {"op 3 key identifier alone", with_mac(request(3), kControlKey, secret, false),
         &numctlerrors, CERR_PERMISSION, 4, 0},
        {"op 3 MAC of 28 octets",
         [] {
             // A whole MAC has 20 octets here, 4 for the key identifier and 16 for the digest.
             // Eight more make a length that is not accepted as a MAC, so the request counts as
             // unauthenticated and the refusal carries none.
             auto m = with_mac(request(3, 7, "leap"), kControlKey, "x");
             m.resize(m.size() + 8);
             return m;
         }(),
         &numctlerrors, CERR_PERMISSION, 0, 0},
        {"op 3 untrusted key", with_mac(request(3, 7, "leap=2"), 9, "x"), &numctlerrors,
         CERR_PERMISSION, 0, 0},
        {"op 8 without MAC", request(8, 7, "server 1.2.3.4"), &numctlerrors, CERR_PERMISSION, 0, 0},
        {"op 31 without a trap", request(31), &numctlerrors, CERR_BADASSOC, 0, 0},
    };
    for (const Outcome &c : table) {
        SCOPED_TRACE(c.name);
        // The rows share the counters. Clearing them for each row lets the checks below ask for
        // exactly 1.
        ctl_clr_stats();
        const std::vector<Sent> out = deliver(c.in);
        // A request that is dropped without an answer still counts in numctlreq.
        EXPECT_EQ(numctlreq, 1u);
        EXPECT_EQ(*c.counter, 1u);
        if (c.error == kSilent) {
            EXPECT_TRUE(out.empty());
            continue;
        }
        ASSERT_EQ(out.size(), 1u);
        const Sent &r = out[0];
        EXPECT_EQ(r.field(2), 7u) << "sequence echoed";
        // The mask leaves out the two leap bits, which the server fills in itself, and compares
        // the three version bits and the three mode bits.
        EXPECT_EQ(r.octets[0] & 0x3f, c.in[0] & 0x3f) << "version and mode echoed";
        EXPECT_EQ(r.octets[0] >> 6, LEAP_NOTINSYNC);
        if (c.error == kReply) {
            EXPECT_EQ(r.op(), CTL_RESPONSE | (c.in[1] & CTL_OP_MASK));
            EXPECT_EQ(r.status(), ctlsysstatus());
            continue;
        }
        // Where the row names a more specific counter, such as numctlbadop, the request is counted
        // in both.
        EXPECT_EQ(numctlerrors, 1u);
        EXPECT_EQ(r.op(), CTL_RESPONSE | CTL_ERROR | (c.in[1] & CTL_OP_MASK));
        // The code fills the high octet and the low one is zero, unlike the system status of a
        // normal reply.
        EXPECT_EQ(r.status(), c.error << 8);
        EXPECT_EQ(r.count(), 0u);
        // The refusal is never longer than the request, beside the MAC.
        ASSERT_EQ(r.octets.size(), CTL_HEADER_LEN + c.maclen);
        // Follows from the order of the checks: packets shorter than a header are dropped and
        // never get as far as a refusal.
        EXPECT_LE(CTL_HEADER_LEN, c.in.size());
        if (c.maclen != 0) {
            // With no data there is nothing to pad, so the MAC starts at octet 12.
            EXPECT_EQ(ctl_get_be32(&r.octets[12]), c.mackey) << "MAC right behind the header";
            if (c.maclen > 4) {
                // The digest covers the 12 header octets and is made with the secret of the key
                // the request used, which lets the client verify even a refusal.
                EXPECT_EQ(std::vector<u_char>(r.octets.begin() + 16, r.octets.end()),
                          ctlcap::md5_of(c.mackey == kControlKey ? secret : kOtherSecret,
                                         r.octets.data(), 12));
            }
        }
    }
}

TEST_F(ControlFront, SeveralHeaderDefectsCountEach)
{
    // 0x61 sets the error and more bits on operation 1, and octet 9 makes the offset 1. The header
    // checks do not stop at the first defect, so three counters move for one packet. None of this
    // is answered, hence no numctlerrors.
    deliver(set_octet(request(0x61), 9, 1));
    EXPECT_EQ(numctlinputerr, 1u);
    EXPECT_EQ(numctlinputfrag, 1u);
    EXPECT_EQ(numctlbadoffset, 1u);
    EXPECT_EQ(numctlerrors, 0u);
}

TEST_F(ControlFront, VersionsOneToFourAreEchoed)
{
    for (int v = 1; v <= 4; v++) {
        // Versions 0 and 5, just outside this range, are dropped in the table above.
        const auto out = deliver(request(0, 7, "", v));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ((out[0].octets[0] >> 3) & 7, v);
    }
}

TEST_F(ControlFront, AuthenticationDisabledIgnoresTheMac)
{
    // The MAC in the request is correct. It is left unchecked and gives no rights, so the write is
    // refused like one without a MAC.
    sys_authenticate = 0;
    const auto out =
        deliver(with_mac(request(3, 7, "leap=2"), ctlcap::kControlKey, ctlcap::kControlSecret));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].status(), CERR_PERMISSION << 8);
    EXPECT_EQ(out[0].octets.size(), 12u) << "no MAC on the reply";
}

TEST_F(ControlFront, AuthenticatedReplyIsPaddedToEightThenCarriesTheMac)
{
    const auto out =
        deliver(with_mac(request(2, 7, "leap"), ctlcap::kControlKey, ctlcap::kControlSecret));
    ASSERT_EQ(out.size(), 1u);
    const Sent &r = out[0];
    EXPECT_EQ(r.data(), "leap=3\r\n");
    // The count tells the length of the data without padding, so the place of the MAC has to be
    // worked out from it and cannot be read from the packet.
    const size_t at = ctl_mac_offset(r.count());
    ASSERT_EQ(r.octets.size(), at + 20);
    EXPECT_EQ(ctl_get_be32(&r.octets[at]), ctlcap::kControlKey);
    // The digest covers all that stands before the MAC, the padding included. Changing the padding
    // after the digest is made would break it.
    EXPECT_EQ(std::vector<u_char>(r.octets.begin() + static_cast<long>(at) + 4, r.octets.end()),
              ctlcap::md5_of(ctlcap::kControlSecret, r.octets.data(), at));
}

// An over-long value ends the exchange with error 2: no second reply
// follows, not even one that reads as a successful write.
TEST_F(ControlFront, OverLongValueGetsOneErrorAndNothingElse)
{
    log_capture log;
    ntp_syslogmask |= NLOG_SYSEVENT;
    // The length of 10 includes the terminating null of the nine characters.
    set_sys_var("myvar=old", 10, RW);
    const std::string v127(127, 'x');
    const std::string v128(128, 'x');

    // 127 characters are the longest value accepted. On a read the value is ignored and the
    // variable is simply returned.
    auto out = deliver(request(2, 7, "leap=" + v127));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_FALSE(out[0].op() & CTL_ERROR);

    // The stratum behind the bad item would be a valid request by itself. It must not be answered
    // once the error has gone out.
    out = deliver(request(2, 7, "leap=" + v128 + ",stratum"));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].status(), CERR_BADFMT << 8);
    EXPECT_EQ(numctlbadpkts, 1u);

    // This request has the right to write, so it is the length of the value and not a missing
    // permission that stops it.
    out = deliver(
        with_mac(request(3, 7, "myvar=" + v128), ctlcap::kControlKey, ctlcap::kControlSecret));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].status(), CERR_BADFMT << 8);
    // The refusal comes before anything is stored, so the old value is still there.
    EXPECT_STREQ(get_ext_sys_var("myvar"), "old");

    // The warning at most once per 300 s.
    EXPECT_EQ(log.count("Possible 'tempusdx' exploit from 198.51.100.9#5050 (possibly spoofed)"),
              1);
    // The list is global. The pointer is cleared as well, so the next test does not use the
    // released list.
    free_varlist(ext_sys_var);
    ext_sys_var = nullptr;
}

// ---- the reply builder ----

class ReplyBuilder : public ::testing::Test {
protected:
    ctl_response ctx{};
    sockaddr_u to{};
    // The ctl_put functions take no context argument and find it through this scope. It is a
    // pointer because it has to be created in SetUp, after the context is filled in, and last
    // until TearDown.
    ctl_context_scope *scope = nullptr;

    void SetUp() override
    {
        ctlcap::fresh_server();
        ctx.rmt_addr = &to;
        ctx.lcl_inter = &ctlcap::endpoint();
        ctx.res_opcode = CTL_OP_READVAR;
        // Sets the context to the start of its data area, which must happen before the first item
        // is put.
        ctx.start_data();
        scope = new ctl_context_scope(&ctx);
    }
    void TearDown() override { delete scope; }

    static void text(const std::string &s)
    {
        // The last argument is 0 for text, which gets separators and line breaks, and 1 for binary
        // data, which gets neither.
        ctl_putdata(s.data(), static_cast<unsigned>(s.size()), 0);
    }
};

TEST_F(ReplyBuilder, ItemsAreSeparatedAndTheReplyEndsTheLine)
{
    text("a=1");
    text("b=2");
    // With 0 the fragment goes out as the last one of the reply, without the more bit, and gets
    // the closing line end.
    ctl_flushpkt(0);
    ASSERT_EQ(ctlcap::sent.size(), 1u);
    EXPECT_EQ(ctlcap::sent[0].data(), "a=1, b=2\r\n");
    // The text has 10 octets, which makes 22 with the header and 24 after padding. The client
    // relies on the count to leave the two padding octets out.
    EXPECT_EQ(ctlcap::sent[0].octets.size(), 24u) << "padded to 4, count without padding";
    EXPECT_EQ(ctlcap::sent[0].op(), CTL_RESPONSE | CTL_OP_READVAR);
}

TEST_F(ReplyBuilder, LinesBreakBeforeReachingSeventyTwoColumns)
{
    const std::string a(60, 'a');
    text(a);
    text("b=123456789");  // 60 + ", " + 11 = 73: a new line
    text("c=1");          // 11 + ", " + 3 stays
    ctl_flushpkt(0);
    // At a break the comma stays at the end of the old line and the line end takes the place of
    // the space.
    EXPECT_EQ(ctlcap::sent[0].data(), a + ",\r\nb=123456789, c=1\r\n");
}

TEST_F(ReplyBuilder, ItemsThatDoNotFitMoveWholeIntoTheNextFragment)
{
    const std::string item(100, 'x');
    // Each item takes 103 octets with its comma and line end. Four make 412, and another 100 do
    // not fit into what is left of the fragment.
    for (int i = 0; i < 5; i++)
        text(item);
    ctl_flushpkt(0);
    ASSERT_EQ(ctlcap::sent.size(), 2u);
    const Sent &f1 = ctlcap::sent[0];
    const Sent &f2 = ctlcap::sent[1];
    EXPECT_EQ(f1.op(), CTL_RESPONSE | CTL_MORE | CTL_OP_READVAR);
    EXPECT_EQ(f2.op(), CTL_RESPONSE | CTL_OP_READVAR);
    EXPECT_EQ(f1.offset(), 0u);
    // The offset counts data octets from the start of the whole reply, so a client can put
    // fragments in order and notice a gap.
    EXPECT_EQ(f2.offset(), f1.count());
    // Four items and their separators; the fifth item's separator stays
    // at the end of the first fragment.
    EXPECT_EQ(f1.data(), item + ",\r\n" + item + ",\r\n" + item + ",\r\n" + item + ",\r\n");
    EXPECT_EQ(f2.data(), item + "\r\n");
    // The first fragment counts as a fragment and the last one as the response, so a reply in
    // several parts is still one response.
    EXPECT_EQ(numctlfrags, 1u);
    EXPECT_EQ(numctlresponses, 1u);
}

TEST_F(ReplyBuilder, FullFragmentGetsNoClosingLineEnd)
{
    text(std::string(466, 'y'));
    ctl_flushpkt(0);
    ASSERT_EQ(ctlcap::sent.size(), 1u);
    // The line end is left out when there is no room for it, rather than sent in a fragment of its
    // own.
    EXPECT_EQ(ctlcap::sent[0].count(), 466u);
}

TEST_F(ReplyBuilder, BinaryItemsGetNoSeparatorsNorLineEnd)
{
    // The data contains zero octets, so the length is passed explicitly here and also to the
    // string it is compared with.
    ctl_putdata("\x00\x01\x00\x02", 4, 1);
    ctl_putdata("\x00\x03\x00\x04", 4, 1);
    ctl_flushpkt(0);
    EXPECT_EQ(ctlcap::sent[0].data(), std::string("\x00\x01\x00\x02\x00\x03\x00\x04", 8));
}

TEST_F(ReplyBuilder, ItemLongerThanAFragmentContinuesByOffset)
{
    std::string big;
    // Running digits instead of one repeated character, so that an octet lost or doubled where two
    // fragments meet shows up in the comparison.
    for (int i = 0; big.size() < 1000; i++)
        big += std::to_string(i % 10);
    text("a=1");
    text(big);
    text("z=9");
    ctl_flushpkt(0);
    ASSERT_GE(ctlcap::sent.size(), 3u);
    for (size_t i = 0; i < ctlcap::sent.size(); i++) {
        EXPECT_LE(ctlcap::sent[i].count(), CTL_MAX_DATA_LEN);
        EXPECT_LE(ctlcap::sent[i].octets.size(), static_cast<size_t>(CTL_MAX_MSG_LEN));
        // The more bit has to be on each fragment but the last, as a client waits for further data
        // for as long as it sees it.
        EXPECT_EQ(!!(ctlcap::sent[i].op() & CTL_MORE), i + 1 < ctlcap::sent.size());
    }
    const std::string all = ctlcap::joined(ctlcap::sent);
    EXPECT_EQ(all.find("a=1,"), 0u);
    // The long item must come out unbroken when the fragments are joined, with no separator put in
    // where it was split.
    EXPECT_NE(all.find(big), std::string::npos) << all;
    EXPECT_EQ(all.substr(all.size() - 5), "z=9\r\n");
}

TEST_F(ReplyBuilder, NothingIsSentAfterAnError)
{
    // This item is still waiting in the buffer when the error is raised. It is dropped, and the
    // later flush finds the exchange already ended.
    text("a=1");
    ctl_error(CERR_BADVALUE);
    ctl_flushpkt(0);
    ASSERT_EQ(ctlcap::sent.size(), 1u);
    EXPECT_EQ(ctlcap::sent[0].status(), CERR_BADVALUE << 8);
}

// ---- value formatters ----

struct Format {
    const char *name;
    // A plain function pointer, so the lambdas in the table cannot capture anything. That is why
    // the ring below is static.
    void (*put)();
    const char *text;
};

TEST_F(ReplyBuilder, FormattersWriteTheirTexts)
{
    // The values are multiplied by 1000 on output. Starting from 3, the array is read backwards
    // from index 2 and wraps from 0 to 7, so the newest value comes first.
    static const double ring[8] = {0.000, 0.001, 0.002, 0.003, 0.004, 0.005, 0.006, 0.007};
    // In text from outside, quotes and control characters become question marks, so it cannot end
    // its own quoted value early. An empty string leaves just the name. In a reference identifier
    // an unprintable octet becomes a dot and a zero octet ends the text. A time of 0 is read as
    // the start of the next NTP era, in February 2036. The value 4294967296 is one more than 32
    // bits can hold.
    const Format table[] = {
        {"str", [] { ctl_putstr("s", "abc", 3); }, "s=\"abc\""},
        {"str empty", [] { ctl_putstr("s", "", 0); }, "s"},
        {"str from outside", [] { ctl_putstr("h", "a\"b\x01,c=1", 8); }, "h=\"a?b?,c=1\""},
        {"unquoted", [] { ctl_putunqstr("u", "1.2.3.4:123", 11); }, "u=1.2.3.4:123"},
        {"dbl", [] { ctl_putdblf("d", ctl_def_dbl_fmt, 1.23456); }, "d=1.235"},
        {"dbl6", [] { ctl_putdblf("d", ctl_def_dbl6_fmt, -0.5); }, "d=-0.500000"},
        {"uint", [] { ctl_putuint("n", 4294967296ul); }, "n=4294967296"},
        {"int", [] { ctl_putint("n", -20); }, "n=-20"},
        {"hex", [] { ctl_puthex("x", 0xff); }, "x=0xff"},
        {"ts",
         [] {
             l_fp t;
             t.l_ui = 0xe1234567;
             t.l_uf = 0x89abcdef;
             ctl_putts("t", &t);
         },
         "t=0xe1234567.89abcdef"},
        {"fs of 0", [] { ctl_putfs("f", 0); }, "f=203602070628"},
        {"fs", [] { ctl_putfs("f", 3913056000u); }, "f=202401010000"},
        {"adr32", [] { ctl_putadr("a", htonl(0x0a000001), nullptr); }, "a=10.0.0.1"},
        {"refid", [] { ctl_putrefid("r", htonl(0x47505307)); }, "r=GPS."},
        {"refid short", [] { ctl_putrefid("r", htonl(0x41004242)); }, "r=A"},
        {"array from 3", [] { ctl_putarray("v", ring, 3); },
         "v= 2.00 1.00 0.00 7.00 6.00 5.00 4.00 3.00"},
    };
    for (const Format &f : table) {
        SCOPED_TRACE(f.name);
        ctlcap::sent.clear();
        // All rows use one context. Without these three resets the column and offset left by one
        // row would move line breaks and offsets in the next.
        ctx.start_data();
        ctx.datalinelen = 0;
        ctx.res_offset = 0;
        f.put();
        ctl_flushpkt(0);
        ASSERT_EQ(ctlcap::sent.size(), 1u);
        EXPECT_EQ(ctlcap::sent[0].data(), std::string(f.text) + "\r\n");
    }
}

TEST_F(ReplyBuilder, OverLongStringIsCutToItsBuffer)
{
    const std::string v(2000, 'q');
    ctl_putstr("s", v.data(), v.size());
    ctl_flushpkt(0);
    const std::string all = ctlcap::joined(ctlcap::sent);
    // The 512 octets hold the name, the equals sign, both quotes and 508 characters of the value;
    // the 2 are the closing line end. The closing quote is kept although the value is cut.
    EXPECT_EQ(all.size(), 512u + 2);
    EXPECT_EQ(all.substr(0, 3), "s=\"");
    EXPECT_EQ(all.substr(all.size() - 3), "\"\r\n");
}

// ---- request items ----

class Items : public ReplyBuilder {
protected:
    // The context keeps pointers into this string, so it has to outlive the reads. A local copy in
    // the setter would be gone by then.
    std::string req;
    void set(const std::string &s)
    {
        req = s;
        ctx.reqpt = reinterpret_cast<const u_char *>(req.data());
        // One past the last character. The end of the request is found by this pointer and not by
        // a terminating null.
        ctx.reqend = ctx.reqpt + req.size();
    }
};

TEST_F(Items, NamesAndValuesAreRead)
{
    struct Case {
        const char *req;
        const char *name;  // the row found; "" the end row; nullptr none
        const char *value;
    };
    // A name has to match as a whole: neither leapx nor lea finds leap. Blanks around names and
    // values and stray commas are skipped, and a request made of nothing else gives null, the same
    // as an empty one.
    const Case table[] = {
        {"stratum =  7  ,", "stratum", "7"}, {"leap", "leap", ""},        {"leap,", "leap", ""},
        {" , leap = 1", "leap", "1"},        {"leapx", "", nullptr},      {"lea", "", nullptr},
        {"nosuch=1", "", nullptr},           {"  , ,", nullptr, nullptr}, {"", nullptr, nullptr},
    };
    for (const Case &c : table) {
        SCOPED_TRACE(c.req);
        set(c.req);
        char *val = nullptr;
        const ctl_var *v = ctl_getitem(sys_var, &val);
        if (c.name == nullptr) {
            EXPECT_EQ(v, nullptr);
            continue;
        }
        ASSERT_NE(v, nullptr);
        EXPECT_STREQ(v->text, c.name);
        if (c.value != nullptr) {
            EXPECT_STREQ(val, c.value);
        } else {
            // An unknown name gives the end row of the table and not null, which is kept for a
            // request with no items left.
            EXPECT_TRUE(v->flags & EOV);
            EXPECT_EQ(ctx.reqpt,
                      reinterpret_cast<const u_char *>(req.data()) + req.find_first_not_of(" ,"))
                << "the item is left for a second table";
        }
    }
}

TEST_F(Items, ItemsAreReadOneAfterTheOther)
{
    set("stratum, leap=2,version");
    char *val = nullptr;
    // Each call moves the read position past the item and its comma, so the calls depend on their
    // order.
    EXPECT_STREQ(ctl_getitem(sys_var, &val)->text, "stratum");
    EXPECT_STREQ(ctl_getitem(sys_var, &val)->text, "leap");
    EXPECT_STREQ(val, "2");
    EXPECT_STREQ(ctl_getitem(sys_var, &val)->text, "version");
    EXPECT_EQ(ctl_getitem(sys_var, &val), nullptr);
}

TEST_F(Items, ValueOf128CharactersIsRefused)
{
    set("leap=" + std::string(127, '1'));
    char *val = nullptr;
    EXPECT_STREQ(ctl_getitem(sys_var, &val)->text, "leap");
    EXPECT_EQ(std::strlen(val), 127u);
    set("leap=" + std::string(128, '1'));
    // A marker of its own, different from null and from the end row, tells the caller that the
    // error has already been sent and that it must stop without answering.
    EXPECT_EQ(ctl_getitem(sys_var, &val), &ctl_item_bad);
    ASSERT_EQ(ctlcap::sent.size(), 1u);
    EXPECT_EQ(ctlcap::sent[0].status(), CERR_BADFMT << 8);
}

TEST_F(Items, UserVariablesMatchUpToTheirEqualsSign)
{
    ctl_var *list = nullptr;
    // The length of 8 includes the terminating null.
    set_var(&list, "myvar=1", 8, RO);
    set("myvar");
    char *val = nullptr;
    const ctl_var *v = ctl_getitem(list, &val);
    // A user variable keeps its name and value in one string, so the whole text comes back
    // although just the part before the equals sign was compared.
    EXPECT_STREQ(v->text, "myvar=1");
    set("myvar=2");
    // Without a list the result is still a row that can be read, so a caller can test its flags
    // without checking for null first.
    EXPECT_EQ(ctl_getitem(nullptr, &val)->flags, EOV) << "no list: the end row";
    free_varlist(list);
}

}  // namespace
