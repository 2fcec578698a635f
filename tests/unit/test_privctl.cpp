// privctl's shell and displays without a server: the tokenizer, command
// lookup, argument conversion, argument and redirection handling of a
// command line, the help layout, the peer display and its helpers, and the
// reply assembly datagram by datagram.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include <openssl/obj_mac.h>

#include "lfp_of.h"
#include "ntp_keys.h"
#include "ntp_request.h"
#include "ntp_stdlib.h"
#include "output_capture.h"
#include "privctl.h"

using namespace privctl;

namespace {

// Takes a plain function pointer, so only lambdas without captures convert to it. Tests that
// display data therefore keep it in static variables, which such a lambda can name.
std::string run_to_string(void (*fn)(FILE *)) { return output_capture::written(fn); }

// Copies the words out of the pointer array into strings, so the result stands on its own after
// tok is gone.
std::vector<std::string> tokens_of(const char *line)
{
    char *tok[MAXTOKENS];
    int n = 0;
    tokenize(line, tok, &n);
    return std::vector<std::string>(tok, tok + n);
}

}  // namespace

TEST(PrivctlShell, Tokenize)
{
    using V = std::vector<std::string>;
    EXPECT_EQ(tokens_of("peers"), V{"peers"});
    EXPECT_EQ(tokens_of("  showpeer\t10.0.0.1   10.0.0.2\n"),
              (V{"showpeer", "10.0.0.1", "10.0.0.2"}));
    // A carriage return ends the command line just as a newline does, so the word after it is
    // lost.
    EXPECT_EQ(tokens_of("host a\rignored"), (V{"host", "a"}));
    EXPECT_EQ(tokens_of(" \t "), V{});
    EXPECT_EQ(tokens_of("'a b'"), (V{"'a", "b'"})) << "no quoting";
    std::string twenty;
    for (int i = 0; i < 20; i++)
        twenty += "w" + std::to_string(i) + " ";
    const V t = tokens_of(twenty.c_str());
    // Twenty words go in and eighteen come out. The last one is w17, so the surplus is dropped
    // rather than joined to the final token.
    ASSERT_EQ(t.size(), 18u);
    EXPECT_EQ(t.back(), "w17");
}

// The result counts the matching keywords of both tables: 0 for unknown, 1 for usable, more for
// ambiguous. An exact match counts as 1 even where a longer keyword begins with the same word.
TEST(PrivctlShell, Findcmd)
{
    struct {
        const char *word;
        int result;
        const char *keyword;
    } cases[] = {
        {"host", 1, "host"},  // exact wins over hostnames
        {"hos", 2, nullptr},  // host, hostnames
        {"p", 4, nullptr},    // passwd, peers, pstats, preset
        {"pe", 1, "peers"},  {"sysi", 1, "sysinfo"}, {"listpeers", 1, "listpeers"},
        {"?", 1, "?"},       {"nosuch", 0, nullptr}, {"unt", 1, "untrustedkey"},
    };
    for (const auto &c : cases) {
        // Starts as null in each round, so a lookup that reports one match without storing it is
        // caught below and cannot pass on the previous round's command.
        const xcmd *cmd = nullptr;
        EXPECT_EQ(findcmd(c.word, builtins, opcmds, &cmd), c.result) << c.word;
        if (c.keyword != nullptr) {
            ASSERT_NE(cmd, nullptr);
            EXPECT_STREQ(cmd->keyword, c.keyword);
        }
    }
}

TEST(PrivctlShell, Getarg)
{
    struct {
        const char *text;
        int type;
        int result;
        int64_t ival;
        // For a signed argument this is the magnitude: "-12" gives ival -12 and uval 12, and
        // INT64_MIN gives 2^63, which ival could not hold as a positive number.
        uint64_t uval;
        const char *err;
    } cases[] = {
        {"12", NTP_UINT, 1, 12, 12, ""},
        {"-12", NTP_INT, 1, -12, 12, ""},
        {"-12", NTP_UINT, 0, 0, 0, "***Value -12 should be unsigned\n"},
        {"12a", NTP_INT, 0, 0, 0, "***Illegal integer value 12a\n"},
        {"-", NTP_INT, 0, 0, 0, "***Illegal integer value -\n"},
        {"9223372036854775807", NTP_UINT, 1, INT64_MAX, uint64_t(INT64_MAX), ""},
        {"-9223372036854775808", NTP_INT, 1, INT64_MIN, uint64_t(INT64_MAX) + 1, ""},
        {"9223372036854775808", NTP_INT, 0, 0, 0, "***Illegal integer value 9223372036854775808\n"},
        {"99999999999999999999", NTP_UINT, 0, 0, 0,
         "***Illegal integer value 99999999999999999999\n"},
        {"-4", IP_VERSION, 1, 4, 0, ""},
        {"-6", IP_VERSION, 1, 6, 0, ""},
        {"4", IP_VERSION, 0, 0, 0, "***Version must be either 4 or 6\n"},
        {"anything", NTP_STR, 1, 0, 0, ""},
    };
    for (const auto &c : cases) {
        arg_v a;
        testing::internal::CaptureStderr();
        // OPT is added to the type as the command tables may do. The check of a.type below shows
        // that getarg stores the type without that flag.
        EXPECT_EQ(getarg(c.text, c.type | OPT, &a), c.result) << c.text;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.text;
        EXPECT_EQ(a.type, c.type);
        EXPECT_STREQ(a.string, c.text);
        // The zeros in the failing rows only fill the table; the numbers are compared only after a
        // successful conversion.
        if (c.result == 1) {
            EXPECT_EQ(a.ival, c.ival) << c.text;
            EXPECT_EQ(a.uval, c.uval) << c.text;
        }
    }
    arg_v a;
    // A known starting value, so that AF_INET6 below can only come from the call that is tested.
    ai_fam_templ = AF_UNSPEC;
    // Where an address is expected, -6 is not an address but an option: getarg records the family
    // and returns -1, telling the caller to take the next word for the same argument.
    EXPECT_EQ(getarg("-6", NTP_ADD, &a), -1);
    EXPECT_EQ(ai_fam_templ, AF_INET6);
    // An IPv4 address is still accepted while the template asks for IPv6. Its octets 192, 0, 2, 7
    // are c0, 00, 02, 07 in the number checked next.
    EXPECT_EQ(getarg("192.0.2.7", NTP_ADD, &a), 1);
    EXPECT_EQ(SRCADR(&a.netnum), 0xc0000207u);
}

namespace {

struct CmdOut {
    std::string out, err;
};

// Runs one command line and returns what it wrote to each stream. Captures do not nest, so this
// must not be called inside another one. The commands change global settings that outlast the
// call, so the order of calls within a test matters.
CmdOut docmd_captured(const std::string &line)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    docmd(line.c_str());
    CmdOut r;
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

// A file that does not exist reads as an empty string, so a redirection that never created its
// file shows up as a text mismatch.
std::string slurp(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

}  // namespace

TEST(PrivctlShell, DocmdArgumentsAndRedirection)
{
    // With no host open, a server command gets through its argument checks and then stops with a
    // message, so the argument handling can be tested without any traffic.
    havehost = 0;
    EXPECT_EQ(docmd_captured("nosuch").err, "***Command `nosuch' unknown\n");
    EXPECT_EQ(docmd_captured("hos").err, "***Command `hos' ambiguous\n");
    EXPECT_EQ(
        docmd_captured("showpeer").err,
        "usage: showpeer [ -4|-6 ] peer_address [ peer2_addr ] [ peer3_addr ] [ peer4_addr ]\n");
    EXPECT_EQ(docmd_captured("timeout 12x").err, "***Illegal integer value 12x\n");
    EXPECT_EQ(docmd_captured("keytype >").err, "***No file for redirect\n");
    EXPECT_EQ(docmd_captured("keytype > /nonexistent/dir/x").err,
              "***Error opening /nonexistent/dir/x: No such file or directory\n");

    // A -6 in front of the first address is taken and skipped.
    const CmdOut r = docmd_captured("showpeer -6 ::1");
    EXPECT_EQ(r.err, "***No host open, use `host' command\n");
    EXPECT_EQ(ai_fam_templ, AF_INET6);

    // Extra arguments and a redirection after them.
    char tmpl[] = "/tmp/privctl-unitXXXXXX";
    // mkdtemp writes the final name over the X characters, which is why tmpl is a writable array
    // and not a string literal.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string file = std::string(tmpl) + "/out";
    // The words after the first argument are ignored, yet the redirection behind them must still
    // be found. The empty standard output proves that the text went to the file alone.
    CmdOut h = docmd_captured("help showpeer extra1 extra2 > " + file);
    EXPECT_EQ(h.out, "");
    EXPECT_EQ(
        slurp(file),
        "function: display detailed information for one or more peers\n"
        "usage: showpeer [ -4|-6 ] peer_address [ peer2_addr ] [ peer3_addr ] [ peer4_addr ]\n");
    // The file name may follow the sign without a space. The file still holds the help text at
    // this point, so reading back one line also shows that a redirection truncates and does not
    // append.
    h = docmd_captured("keytype >" + file);
    EXPECT_EQ(slurp(file), "keytype is MD5 with 16 octet digests\n");
    unlink(file.c_str());
    rmdir(tmpl);

    // Built-ins and their state.
    EXPECT_EQ(docmd_captured("timeout 0").out, "");
    EXPECT_EQ(docmd_captured("timeout").out, "primary timeout 0 ms\n");
    docmd_captured("timeout 5000");
    docmd_captured("delay -5");
    // The negative delay is kept as an unsigned second count plus a fraction: -5 ms is -1 s + 995
    // ms, and -1 as 32 bits is 4294967295, hence 4294967295 * 1000 + 995.
    EXPECT_EQ(docmd_captured("delay").out, "delay 4294967295995 ms\n");
    docmd_captured("delay 20");
    EXPECT_EQ(docmd_captured("delay").out, "delay 20 ms\n");
    // The key id has three states: never set, set to 0, which means that none is sent, and set to
    // a real number. Each has its own text, so this check must come before the first keyid
    // command.
    EXPECT_EQ(docmd_captured("keyid").out, "no keyid defined\n");
    docmd_captured("keyid 0");
    EXPECT_EQ(docmd_captured("keyid").out, "no keyid will be sent\n");
    docmd_captured("keyid 7");
    EXPECT_EQ(docmd_captured("keyid").out, "keyid is 7\n");
    // This complaint goes to standard output, unlike the argument errors above.
    EXPECT_EQ(docmd_captured("keytype nosuch").out,
              "keytype must be 'md5' or a digest type provided by OpenSSL\n");
    // The digest length follows the type, from 16 to 20 octets. The setting stays for the tests
    // that run later in the same process.
    docmd_captured("keytype sha1");
    EXPECT_EQ(docmd_captured("keytype").out, "keytype is SHA1 with 20 octet digests\n");
    EXPECT_EQ(docmd_captured("hostnames maybe").err, "What?\n");
    docmd_captured("hostnames no");
    EXPECT_EQ(docmd_captured("hostnames").out, "hostnames not being shown\n");
    EXPECT_EQ(docmd_captured("host").out, "no current host\n");
    // The unknown option is refused before any host is opened, so havehost stays 0.
    EXPECT_EQ(docmd_captured("host -5 x").out, "still no current host\n");
    // The word is judged before the host is needed; otherwise the message about no open host would
    // appear here.
    EXPECT_EQ(docmd_captured("loopinfo twoline").err, "How many lines?\n");
}

TEST(PrivctlShell, LineLengthLimit)
{
    // "keytype" has 7 letters, so 504 spaces fill the line to exactly 511 characters, the longest
    // that is accepted. One more space tips it over, although it adds no word.
    const std::string ok = "keytype" + std::string(511 - 7, ' ');
    // Only the start is compared, because the key type itself depends on which tests ran before.
    EXPECT_EQ(docmd_captured(ok).out.substr(0, 10), "keytype is");
    const std::string long_line = ok + " ";
    EXPECT_EQ(docmd_captured(long_line).err,
              "***Command ignored, more than 511 characters:\n" + long_line + "\n");
}

TEST(PrivctlShell, HelpLayout)
{
    const CmdOut r = docmd_captured("help");
    std::istringstream in(r.out);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "privctl commands:");
    std::vector<std::string> rows;
    while (std::getline(in, line))
        rows.push_back(line);
    // 53 words (the '?' row is left out), 13 columns wide: 6 per row, 9 rows.
    ASSERT_EQ(rows.size(), 9u);
    // The words run down the columns, not along the rows. Five full columns of 9 and a last one of
    // 8 make 53, so the first row has six words and the last row five. Each word is padded, also
    // at the end of a row.
    EXPECT_EQ(rows[0],
              "addpeer      controlkey   fudge        keytype      quit         timeout      ");
    EXPECT_EQ(rows[8], "clrtrap      exit         keyid        pstats       sysstats     ");
    for (const auto &row : rows) {
        EXPECT_LE(row.size(), 78u);
        EXPECT_EQ(row.find('?'), std::string::npos);
    }
    // The help command words its errors itself, without the stars that docmd puts in front.
    EXPECT_EQ(docmd_captured("help zz").err, "Command `zz' is unknown\n");
    EXPECT_EQ(docmd_captured("help p").err, "Command `p' is ambiguous\n");
}

// ---- displays ----

TEST(PrivctlDisplay, RefidString)
{
    struct {
        u_int32 refid;
        // Strata 0 and 1 show the refid as text, higher ones as an address: 47, 50, 53 hex is
        // "GPS" or 71.80.83. As text, a zero octet ends it, even in first place, and an
        // unprintable octet becomes a dot.
        int stratum;
        const char *text;
    } cases[] = {
        {0x47505300, 1, "GPS"},  {0x47505300, 2, "71.80.83.0"},
        {0x4c4f434c, 0, "LOCL"}, {0x1b5b324a, 1, ".[2J"},  // an escape sequence is not passed on
        {0x00414243, 1, ""},     {0x41ff0a42, 1, "A..B"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(refid_string(c.refid, c.stratum), c.text) << std::hex << c.refid;
}

TEST(PrivctlDisplay, PrintPflag)
{
    // The names follow the display's own order, not the bit order: system_peer is 0x02 but stands
    // before config, which is 0x01.
    struct {
        u_int32 flags;
        const char *text;
    } cases[] = {
        {0, " none\n"},
        {0x02, " system_peer\n"},
        {0x03, " system_peer, config\n"},
        {0x01, " config\n"},
        {0x1ff,
         " system_peer, config, refclock, auth, prefer, iburst, burst, candidate, shortlist\n"},
        {0xc0, " candidate, shortlist\n"},
    };
    for (const auto &c : cases) {
        // Static so that the lambda can read it without a capture. It is assigned separately,
        // since an initializer would run only in the first round.
        static u_int32 f;
        f = c.flags;
        EXPECT_EQ(run_to_string([](FILE *fp) { print_pflag(fp, f); }), c.text);
    }
}

TEST(PrivctlDisplay, Printpeer)
{
    // The record has distinct values in its fields, so that a swapped pair in the output would be
    // noticed.
    static info_peer p{};
    p.srcadr = 0xc0000209;
    p.dstadr = 0x0a000001;
    p.hmode = 3;
    p.pmode = 4;
    p.stratum = 1;
    p.precision = -20;
    p.leap = 2;
    p.refid = 0x47505300;
    p.rootdelay = 0x00018000;       // 1.5
    p.rootdispersion = 0x00004000;  // 0.25
    p.ppoll = 6;
    p.hpoll = 7;
    p.keyid = 5;
    p.version = 4;
    p.associd = 40001;
    // Written and displayed in octal: eight set bits are 377.
    p.reach = 0377;
    p.unreach = 2;
    p.flash2 = 0x0201;
    p.estbdelay = int32(0xffff8000);  // -0.5
    p.ttl = 9;
    p.timer = 33;
    p.flags = 0x03;
    p.reftime = lfp_of(0, 0);
    for (int i = 0; i < 8; i++) {
        // These are 16.16 fixed-point numbers, so 1 << 12 is 4096 / 65536 = 0.0625 and the eight
        // entries rise in that step up to 0.5.
        p.filtdelay[i] = (i + 1) << 12;
        // The integer part is signed and the fraction is added to it: 0xffffffff with half a unit
        // is -1 + 0.5 = -0.5. The negative entry is printed with one decimal less, so that it
        // keeps its column width.
        p.filtoffset[i] = lfp_of(u_int32(i == 7 ? 0xffffffff : 0), 0x80000000u);
        // Runs backwards to show that the display lists delays and offsets by array index and does
        // not sort them by this order.
        p.order[i] = u_int8(7 - i);
    }
    p.offset = lfp_of(0xffffffff, 0xc0000000);  // -0.25
    p.delay = 0x00002000;
    p.dispersion = 0x00010000;
    // The smallest step, 1 / 65536 = 0.0000153, which rounds to 0.00002 at five decimals.
    p.selectdisp = 0x00000001;
    const std::string out = run_to_string([](FILE *fp) { printpeer(&p, fp); });
    const std::string want =
        "remote 192.0.2.9, local 10.0.0.1\n"
        "hmode client, pmode server, stratum 1, precision -20\n"
        "leap 10, refid [GPS], rootdistance 1.50000, rootdispersion 0.25000\n"
        "ppoll 6, hpoll 7, keyid 5, version 4, association 40001\n"
        "reach 377, unreach 2, flash 0x0201, boffset -0.50000, ttl/mode 9\n"
        "timer 33s, flags system_peer, config\n";
    ASSERT_EQ(out.substr(0, want.size()), want);
    // What stands between the two compared parts is not checked. If the heading were absent,
    // substr would throw and the test would fail.
    const std::string tail = out.substr(out.find("filter delay"));
    EXPECT_EQ(tail,
              "filter delay:  0.06250  0.12500  0.18750  0.25000 \n"
              "               0.31250  0.37500  0.43750  0.50000 \n"
              "filter offset: 0.500000 0.500000 0.500000 0.500000\n"
              "               0.500000 0.500000 0.500000 -0.50000\n"
              "filter order:  7        6        5        4       \n"
              "               3        2        1        0       \n"
              "offset -0.250000, delay 0.12500, error bound 1.00000, filter error 0.00002\n");
}

// ---- reply assembly ----

namespace {

// Builds one reply datagram: an 8-octet header and n items of the given size, filled with one
// value that tells where they end up. The default implementation and request codes match those
// that fresh() sets.
std::vector<u_char> resp(int seq, bool more, int n, int size, int fill, int impl = 3, int req = 0,
                         int err = 0)
{
    std::vector<u_char> d(8 + size_t(n * size), u_char(fill));
    req_hdr h{RM_VN_MODE(true, more, 2), AUTH_SEQ(false, seq), u_int8(impl), u_int8(req),
              ERR_NITEMS(err, n),        MBZ_ITEMSIZE(size)};
    encode(h, d.data(), 8);
    return d;
}

// For datagrams whose error code does not matter; a test that wants the code calls reply_packet
// itself.
pkt_verdict feed(reply_state &st, const std::vector<u_char> &d)
{
    int err = 0;
    return reply_packet(st, d.data(), d.size(), &err);
}

// The items are collected in the global pktdata, which is cleared here. Only one reply can thus be
// assembled at a time: a second call wipes the items of the first. esize is the size each item is
// padded to.
reply_state fresh(int esize)
{
    pktdata.assign(INITDATASIZE, 0);
    reply_state st;
    st.implcode = 3;
    st.reqcode = 0;
    st.esize = esize;
    return st;
}

}  // namespace

TEST(PrivctlReply, OrderDuplicatesAndPadding)
{
    reply_state st = fresh(32);
    // The final datagram arrives first. It fixes sequence 2 as the end, but the reply stays open
    // until 0 and 1 are in.
    EXPECT_EQ(feed(st, resp(2, false, 1, 8, 0xc2)), pkt_verdict::accepted);
    EXPECT_EQ(feed(st, resp(0, true, 2, 8, 0xc0)), pkt_verdict::accepted);
    EXPECT_EQ(feed(st, resp(0, true, 2, 8, 0xc0)), pkt_verdict::dropped);
    // The refusal must leave sequence 1 free; otherwise the proper datagram two lines down would
    // be taken for a duplicate.
    EXPECT_EQ(feed(st, resp(1, true, 1, 16, 0xc1)), pkt_verdict::dropped) << "another item size";
    EXPECT_EQ(feed(st, resp(3, true, 1, 8, 0xc3)), pkt_verdict::dropped) << "beyond the last";
    EXPECT_EQ(feed(st, resp(1, true, 1, 8, 0xc1)), pkt_verdict::complete);
    ASSERT_EQ(st.items, 4u);
    // The size reported is the padded one, 32, and not the 8 octets each item had in the datagram.
    ASSERT_EQ(st.size, 32u);
    // The items stand in sequence order, whatever the order of arrival: two from datagram 0, then
    // one each from 1 and 2.
    const u_char want[4] = {0xc0, 0xc0, 0xc1, 0xc2};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(u_char(pktdata[size_t(i) * 32]), want[i]) << i;
        EXPECT_EQ(u_char(pktdata[size_t(i) * 32 + 7]), want[i]);
        EXPECT_EQ(pktdata[size_t(i) * 32 + 8], 0) << "padding";
    }
}

TEST(PrivctlReply, DropRules)
{
    // One state serves for all the dropped datagrams. It can still complete at the end because a
    // dropped datagram leaves no trace in it.
    reply_state st = fresh(32);
    auto d = resp(0, false, 1, 32, 1);
    // Seven octets are one short of the header.
    EXPECT_EQ(feed(st, std::vector<u_char>(d.begin(), d.begin() + 7)), pkt_verdict::dropped);
    auto bad = d;
    bad[0] = RM_VN_MODE(true, false, 0);
    EXPECT_EQ(feed(st, bad), pkt_verdict::dropped) << "version 0";
    bad = d;
    // 0x97 is the first octet of a valid reply here: response bit, version 2, mode 7. Without the
    // top bit it is a request.
    bad[0] = 0x97 & ~0x80;
    EXPECT_EQ(feed(st, bad), pkt_verdict::dropped) << "a request";
    bad = d;
    bad[1] = 0x80;
    EXPECT_EQ(feed(st, bad), pkt_verdict::dropped) << "authenticated";
    bad = d;
    // Octets 6 and 7 hold four bits that must be zero and then the 12-bit item size; this sets the
    // lowest of the four.
    bad[6] |= 0x10;
    EXPECT_EQ(feed(st, bad), pkt_verdict::dropped) << "mbz";
    EXPECT_EQ(feed(st, resp(0, false, 1, 32, 1, 2)), pkt_verdict::dropped) << "implementation";
    auto cut = resp(0, false, 2, 32, 1);
    // The header promises 2 * 32 = 64 octets of items and 63 are left.
    cut.pop_back();
    EXPECT_EQ(feed(st, cut), pkt_verdict::dropped) << "items beyond the data";
    EXPECT_EQ(feed(st, resp(0, false, 5, 0, 1)), pkt_verdict::dropped) << "items of size 0";
    // No items of size 0 is a valid empty reply, unlike the five items of size 0 just before.
    EXPECT_EQ(feed(st, resp(0, false, 0, 0, 1)), pkt_verdict::complete) << "an acknowledgement";
    // A new state, since the other one is already complete.
    reply_state e = fresh(32);
    int err = 0;
    const auto ed = resp(0, false, 0, 0, 0, 3, 0, 4);
    EXPECT_EQ(reply_packet(e, ed.data(), ed.size(), &err), pkt_verdict::error);
    EXPECT_EQ(err, 4);
}

TEST(PrivctlReply, PaddingIsBoundedAtOneMebibyte)
{
    // 500 one-octet items padded to 280 octets: 140000 octets a datagram.
    reply_state st = fresh(280);
    int accepted = 0;
    // The more bit is set in each datagram, so the reply never completes and only the size limit
    // can end it early.
    for (int seq = 0; seq < MAX_RESP_DATAGRAMS; seq++) {
        const pkt_verdict v = feed(st, resp(seq, true, 500, 1, 9));
        if (v == pkt_verdict::overflow)
            break;
        ASSERT_EQ(v, pkt_verdict::accepted);
        accepted++;
    }
    // With a limit of 1048576 octets, 1048576 / 140000 gives 7: seven datagrams fit and the eighth
    // overflows, although each carried only 500 octets of items.
    EXPECT_EQ(accepted, int(MAXDATASIZE / (500 * 280)));
    EXPECT_LE(pktdata.size(), MAXDATASIZE);
}

// ---- requests that cannot be built ----

TEST(PrivctlRequest, UnbuildableRequestsFailLocallyWithoutFallback)
{
    init_lib();
    init_auth();
    // Nothing has to listen at this address, because each query below fails before an answer
    // matters.
    ASSERT_EQ(openhost("127.0.0.1"), 1);
    pktdata.assign(INITDATASIZE, 0);
    keyid_entered = 0;
    // A key marked trusted that has no secret: "Key not found".
    info_auth_keyid = 9;
    info_auth_keytype = NID_md5;
    info_auth_hashlen = 16;
    authtrust(9, 1);
    // A SHA-1 key while MD5 is the key type: a MAC of the wrong length.
    MD5auth_setkey(11, NID_sha1, reinterpret_cast<const u_char *>("sha1-secret"), 11);
    authtrust(11, 1);

    struct {
        keyid_t key;
        // The digest length the request is laid out for. A MAC is a 4-octet key id plus the
        // digest, so SHA-1 makes 4 + 20 = 24 where a length of 16 allows 4 + 16 = 20.
        size_t hashlen;
        int size;
        const char *err;
    } cases[] = {
        {9, 16, 192, "Key not found\n"},
        {11, 16, 192, "24 octet MAC, 20 expected with 16 octet digest\n"},
        {11, 20, 160, ""},  // the long-digest form needs the full request size
    };
    for (const auto &c : cases) {
        info_auth_keyid = c.key;
        info_auth_hashlen = c.hashlen;
        // Set afresh for each case, so that the checks after the query would show a retry with
        // another implementation number or request size.
        impl_ver = PRIV_IMPL_CURRENT;
        req_pkt_size = c.size;
        size_t items = 0, size = 0;
        const char *data = nullptr;
        testing::internal::CaptureStderr();
        EXPECT_EQ(query(REQ_REREAD_KEYS, 1, nullptr, nullptr, &items, &size, &data, 0, 0),
                  INFO_ERR_LOCAL);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(impl_ver, PRIV_IMPL_CURRENT) << "no fallback to implementation 2";
        EXPECT_EQ(req_pkt_size, c.size);
    }
    // These are globals; without the reset, later tests would go on using the key of the last
    // case.
    info_auth_keyid = 0;
    info_auth_hashlen = 16;
    req_pkt_size = REQ_LEN_NOMAC;
}

// ---- the peers rows from crafted records ----

TEST(PrivctlDisplay, PeersRows)
{
    struct Row {
        u_int8 hmode, flags;
        int8 hpoll, ppoll;
        u_int32 v6;
    } rows[] = {
        {3, 0x02 | 0x80, 4, 10, 0},  // system peer (also in the shortlist)
        {1, 0x80, 20, 20, 0},        // poll capped at 2^17
        {5, 0x40, 1, 1, 0},          // poll at least 2^3
        {6, 0x00, 6, 6, 1},          // IPv6
        {4, 0x00, 6, 6, 0},
    };
    // The records lie end to end in wire form, 72 octets each, as the item area of a reply would
    // hold them.
    std::vector<char> items;
    for (const Row &r : rows) {
        info_peer_summary ps{};
        ps.srcadr = 0xc0000201;
        ps.dstadr = 0x0a000001;
        ps.stratum = 2;
        ps.hpoll = r.hpoll;
        ps.ppoll = r.ppoll;
        ps.reach = 0377;
        ps.flags = r.flags;
        ps.hmode = r.hmode;
        ps.delay = 0x00008000;
        ps.offset = lfp_of(0xffffffff, 0x80000000u);
        ps.dispersion = 0x00010000;
        ps.v6_flag = r.v6;
        // Both kinds of address are filled in for each record, so the output shows that v6_flag
        // alone decides which pair is displayed.
        ps.srcadr6[15] = 1;
        ps.dstadr6[15] = 2;
        const size_t at = items.size();
        // The pointer for encode is formed only after this call, since growing the vector may move
        // its storage.
        items.resize(at + 72);
        encode(ps, reinterpret_cast<u_char *>(items.data() + at), 72);
    }
    static const std::vector<char> *data;
    data = &items;
    static parse filter;
    // Shows addresses as numbers, so the expected rows do not depend on name lookup.
    showhostnames = 0;
    // The two branches differ only in the last argument. It is spelled out in each because a
    // lambda that captured dm would not convert to a function pointer.
    auto show = [](bool dm) {
        return run_to_string(dm ? [](FILE *fp) { show_reply(REQ_PEER_LIST_SUM, &filter, fp, 5, 72, data->data(), true); }
                                : [](FILE *fp) { show_reply(REQ_PEER_LIST_SUM, &filter, fp, 5, 72, data->data(), false); });
    };
    const std::string head =
        "     remote           local      st poll reach  delay   offset    disp\n"
        "=======================================================================\n";
    filter = parse{};
    // Without the flag the first column tells the association mode, except that the system peer
    // gets a star. The poll column is a power of two: 2^4 = 16 in the first row, from hpoll 4 and
    // not ppoll 10.
    EXPECT_EQ(show(false),
              head +
                  "*192.0.2.1       10.0.0.1         2   16  377 0.50000 -0.500000 1.00000\n"
                  "+192.0.2.1       10.0.0.1         2 131072  377 0.50000 -0.500000 1.00000\n"
                  "^192.0.2.1       10.0.0.1         2    8  377 0.50000 -0.500000 1.00000\n"
                  "~::1             ::2              2   64  377 0.50000 -0.500000 1.00000\n"
                  " 192.0.2.1       10.0.0.1         2   64  377 0.50000 -0.500000 1.00000\n");
    // With the flag the first column tells the selection state instead: star for the system peer,
    // even though its shortlist bit is set, plus for the shortlist, dot for a candidate, blank for
    // the rest.
    const std::string dm = show(true);
    std::vector<char> tally;
    // Steps from row to row past each newline. The loop relies on the last row ending in one,
    // which puts at exactly on dm.size().
    for (size_t at = head.size(); at < dm.size(); at = dm.find('\n', at) + 1)
        tally.push_back(dm[at]);
    EXPECT_EQ(tally, (std::vector<char>{'*', '+', '.', ' ', ' '}));
    // "-6" keeps the IPv6 record only; "-4" the others.
    filter.nargs = 1;
    // The same value that getarg stores for the word "-6" of type IP_VERSION.
    filter.argval[0].ival = 6;
    EXPECT_EQ(show(false),
              head + "~::1             ::2              2   64  377 0.50000 -0.500000 1.00000\n");
    filter.argval[0].ival = 4;
    const std::string v4 = show(false);
    // Two heading lines and the four IPv4 records.
    EXPECT_EQ(std::count(v4.begin(), v4.end(), '\n'), 2 + 4);
    EXPECT_EQ(v4.find("::1"), std::string::npos);
    // Switches the global back on for whatever runs next.
    showhostnames = 1;
}
