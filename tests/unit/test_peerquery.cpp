// peerquery's shell, reply collection and value display, driven through
// their interfaces: tokenizing, command lookup, argument conversion and
// redirection, the built-ins' texts, fragment acceptance, splitting
// name=value text, cooked printing and the decoders and text helpers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ntp_control.h"
#include "ntp_keys.h"
#include "output_capture.h"
#include "peerquery.h"
#include "pq_varlist.h"

namespace {

// Calls the query client's parts directly and compares their results, their text on standard
// output and standard error, and the files they write. Shell tests pass whole lines to docmd;
// fragment tests build reply datagrams in memory and hand them to take_fragment, and one test goes
// through real loopback sockets; display tests feed name=value text to printvars and catch the
// output. The client keeps its settings, its association cache and its reply buffer in globals, so
// tests reset or restore what they touch before the next one runs.
std::vector<std::string> tokens_of(const char *line)
{
    char *tokens[MAXTOKENS];
    int ntok = -1;
    tokenize(line, tokens, &ntok);
    return std::vector<std::string>(tokens, tokens + ntok);
}

using Tokens = std::vector<std::string>;

TEST(PeerqueryTokenize, Table)
{
    // A first word of :config makes the rest of the line one token with its inner blanks kept and
    // the line end cut; anywhere else it is an ordinary word. Quotes join blanks and commas and
    // are dropped, end an unquoted token when they follow it directly, and may give an empty
    // token. `>' is not split off. Of nine words, seven are kept.
    const struct {
        const char *line;
        Tokens want;
    } cases[] = {
        {"rv 0 stratum\n", {"rv", "0", "stratum"}},
        {"  host\t-4   name  ", {"host", "-4", "name"}},
        {"", {}},
        {"\r\n", {}},
        {"   \t ", {}},
        {":config server 10.0.0.1  iburst \r\n", {":config", "server 10.0.0.1  iburst "}},
        {"rv :config a b", {"rv", ":config", "a", "b"}},
        {"rv 0 \"a b, c\" x", {"rv", "0", "a b, c", "x"}},
        {"rv \"unterminated text", {"rv", "unterminated text"}},
        {"abc\"def\"ghi", {"abc", "def", "ghi"}},
        {"peers>out", {"peers>out"}},
        {"peers > out", {"peers", ">", "out"}},
        {"a b c d e f g h i", {"a", "b", "c", "d", "e", "f", "g"}},
        {"rv \"\" x", {"rv", "", "x"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(tokens_of(c.line), c.want) << c.line;
}

TEST(PeerqueryTokenize, OverlongLineStaysInsideTheTokenSpace)
{
    // The third word alone is meant to exceed the token space, so tokenizing has to stop in the
    // middle of it.
    std::string line = "rv 0 ";
    line += std::string(600, 'a');
    line += " b";
    char *tokens[MAXTOKENS];
    int ntok = 0;
    tokenize(line.c_str(), tokens, &ntok);
    ASSERT_GE(ntok, 3);
    size_t used = 0;
    for (int i = 0; i < ntok; ++i) {
        // Tokens sit back to back in one space, each with its terminator.
        if (i > 0) {
            EXPECT_EQ(tokens[i], tokens[i - 1] + std::strlen(tokens[i - 1]) + 1);
        }
        // Each token is counted with its terminator, so the sum is the space really used.
        used += std::strlen(tokens[i]) + 1;
    }
    EXPECT_LE(used, static_cast<size_t>(MAXLINE));
    // "rv" and "0" take 3 + 2 = 5 octets with their terminators. The long word gets the remaining
    // MAXLINE - 5, one of which is its own terminator. Nothing is left for the final "b", so the
    // count stays at 3.
    EXPECT_EQ(std::string(tokens[2]), std::string(MAXLINE - 1 - 5, 'a'));
    EXPECT_EQ(ntok, 3);
}

TEST(PeerqueryFindcmd, Table)
{
    // The result is the number of commands that match. An exact name wins over longer ones: host
    // gives 1 although hostnames starts with it, while hostn is a prefix of hostnames alone. A
    // word longer than the command, such as hostnamesx, does not match.
    const struct {
        const char *word;
        int result;
        const char *found;
    } cases[] = {
        {"help", 1, "help"},       {"he", 1, "help"},          {"?", 1, "?"},
        {"host", 1, "host"},       {"hostn", 1, "hostnames"},  {"rv", 1, "rv"},
        {"writev", 1, "writevar"}, {"q", 1, "quit"},           {"readv", 1, "readvar"},
        {"xyzzy", 0, nullptr},     {"hostnamesx", 0, nullptr},
    };
    for (const auto &c : cases) {
        const xcmd *row = nullptr;
        EXPECT_EQ(findcmd(c.word, builtins, opcmds, &row), c.result) << c.word;
        if (c.found != nullptr) {
            EXPECT_STREQ(row->keyword, c.found) << c.word;
        }
    }
    // For ambiguous words only "more than one" is required, so adding another command with the
    // same beginning does not break these lines.
    const xcmd *row = nullptr;
    EXPECT_GT(findcmd("h", builtins, opcmds, &row), 1);   // help, host, hostnames
    EXPECT_GT(findcmd("r", builtins, opcmds, &row), 1);   // raw, readvar, rv
    EXPECT_GT(findcmd("wr", builtins, opcmds, &row), 1);  // writevar, writelist
    EXPECT_GT(findcmd("pa", builtins, opcmds, &row), 1);  // passwd, passociations
    EXPECT_EQ(findcmd(":c", builtins, opcmds, &row), 1);
    EXPECT_STREQ(row->keyword, ":config");
    EXPECT_EQ(findcmd("e", builtins, opcmds, &row), 1);  // exit alone
}

// Gives each shell test default settings, no open host and a scratch directory for redirected
// output.
class PeerqueryShell : public ::testing::Test {
protected:
    void SetUp() override
    {
        peerquery_reset_settings();
        // With no host and no associations, commands that need a server stop at the "No host open"
        // message and send nothing.
        havehost = 0;
        numassoc = 0;
        // The process number keeps test programs that run at the same time out of each other's
        // directory.
        dir_ = testing::TempDir() + "pqshell." + std::to_string(getpid());
        std::string cmd = "mkdir -p " + dir_;
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf " + dir_;
        (void)std::system(cmd.c_str());
    }

    // Runs a line; its standard output and standard error.
    std::pair<std::string, std::string> run(const std::string &line)
    {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        docmd(line.c_str());
        // Text still held in the stdio buffers has to reach the capture before it is read;
        // otherwise it could turn up in a later command's output.
        std::fflush(stdout);
        std::fflush(stderr);
        std::string err = testing::internal::GetCapturedStderr();
        std::string out = testing::internal::GetCapturedStdout();
        return {out, err};
    }

    static std::string slurp(const std::string &path)
    {
        FILE *f = std::fopen(path.c_str(), "r");
        // A missing file gets a text of its own because an empty file is a valid result: a
        // redirected command that only reports an error leaves one.
        if (f == nullptr)
            return "(missing)";
        std::string s;
        char buf[256];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            s.append(buf, n);
        std::fclose(f);
        return s;
    }

    std::string dir_;
};

TEST(PeerqueryGetarg, Conversions)
{
    peerquery_reset_settings();
    // A refused token gives 0 and one message on standard error. Unsigned values must fit 32 bits,
    // so 4294967295 passes and 4294967296 does not. Association indexes start at 1, which makes &0
    // invalid. OR-ing in OPT does not change the conversion.
    const struct {
        int code;
        const char *token;
        int ok;
        long value;
        const char *message;
    } cases[] = {
        {NTP_UINT, "42", 1, 42, ""},
        {NTP_UINT | OPT, "4294967295", 1, 4294967295L, ""},
        {NTP_UINT, "4294967296", 0, 0, "***Illegal unsigned value 4294967296\n"},
        {NTP_UINT, "-1", 0, 0, "***Illegal unsigned value -1\n"},
        {NTP_UINT, "&0", 0, 0, "***Association index `&0' invalid/undecodable\n"},
        {NTP_UINT, "&x", 0, 0, "***Association index `&x' invalid/undecodable\n"},
        {NTP_INT, "-5", 1, -5, ""},
        {NTP_INT, "5x", 0, 0, "***Illegal integer value 5x\n"},
        {IP_VERSION, "-4", 1, 4, ""},
        {IP_VERSION | OPT, "-6", 1, 6, ""},
        {IP_VERSION, "-5", 0, 0, "***Version must be either 4 or 6\n"},
    };
    for (const auto &c : cases) {
        arg_v arg{};
        testing::internal::CaptureStderr();
        const int ok = getarg(c.token, c.code, &arg);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, c.ok) << c.token;
        EXPECT_EQ(err, c.message) << c.token;
        // OPT is masked off before the type is compared. Unsigned values are read from uval; the
        // integer and version rows use ival.
        if (ok && (c.code & ~OPT) == NTP_UINT) {
            EXPECT_EQ(arg.uval, static_cast<u_long>(c.value)) << c.token;
        } else if (ok) {
            EXPECT_EQ(arg.ival, c.value) << c.token;
        }
    }
    arg_v arg{};
    EXPECT_EQ(getarg("a b", NTP_STR, &arg), 1);
    EXPECT_STREQ(arg.string, "a b");
    ASSERT_EQ(getarg("10.1.2.3", NTP_ADD, &arg), 1);
    EXPECT_EQ(AF(&arg.netnum), AF_INET);
    EXPECT_STREQ(socktoa(&arg.netnum), "10.1.2.3");
}

TEST(PeerqueryGetarg, AssociationIndexes)
{
    peerquery_reset_settings();
    havehost = 0;
    numassoc = 0;
    arg_v arg{};
    // With an empty cache getarg first tries to obtain the list, which fails for want of a host,
    // and only then reports the index. Hence two messages in this order.
    testing::internal::CaptureStderr();
    EXPECT_EQ(getarg("&1", NTP_UINT, &arg), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "***No host open, use `host' command\n***No associations found, `&1' unknown\n");

    static association cache[5] = {{11, 0}, {12, 0}, {13, 0}, {14, 0}, {15, 0}};
    // The client's own cache pointer is set aside while a local array takes its place, and put
    // back at the end so that later code does not go on using the test's array.
    association *saved = assoc_cache;
    assoc_cache = cache;
    numassoc = 5;
    EXPECT_EQ(getarg("&2", NTP_UINT, &arg), 1);
    EXPECT_EQ(arg.uval, 12u);
    // An index past the end takes the last entry: &99 with five associations gives the fifth, 15.
    // &2 gives the second, 12.
    EXPECT_EQ(getarg("&99", NTP_UINT, &arg), 1);
    EXPECT_EQ(arg.uval, 15u);
    numassoc = 0;
    assoc_cache = saved;
}

TEST_F(PeerqueryShell, CommandMessages)
{
    // The rows run in order on one set of settings, since the fixture resets only before the
    // first. So keyid 7 is followed by a refused keyid 70000, and the next keyid still shows 7. In
    // the rv row with six names, the line is cut to seven tokens: d and e are reported as extra
    // and f is not seen at all. Moving a row can change what later rows print.
    const struct {
        const char *line;
        const char *out;
        const char *err;
    } cases[] = {
        {"xyzzy", "", "***Command `xyzzy' unknown\n"},
        {"h", "", "***Command `h' ambiguous\n"},
        {"writevar", "", "usage: writevar assocID name=value,[...]\n"},
        {"writevar 0", "", "usage: writevar assocID name=value,[...]\n"},
        {"rv 1 a b c d e f", "",
         "***Extra arg `d' ignored\n***Extra arg `e' ignored\n***No host open, use `host' "
         "command\n"},
        {"rv x", "", "***Illegal unsigned value x\n"},
        {"help keyid",
         "function: set keyid to use for authenticated requests\nusage: keyid [ key# ]\n", ""},
        {"help rv",
         "function: read system or peer variables\n"
         "usage: rv [ assocID ] [ varname1 ] [ varname2 ] [ varname3 ]\n",
         ""},
        {"? h", "", "Command `h' is ambiguous\n"},
        {"help nosuch", "", "Command `nosuch' is unknown\n"},
        {"timeout", "primary timeout 5000 ms\n", ""},
        {"timeout 1500", "", ""},
        {"delay", "delay 20 ms\n", ""},
        {"delay 250", "", ""},
        {"host", "no current host\n", ""},
        {"host -5 somewhere", "still no current host\n", ""},
        {"poll", "poll not implemented yet\n", ""},
        {"hostnames", "hostnames being shown\n", ""},
        {"hostnames maybe", "", "What?\n"},
        {"debug", "debug level is 0\n", ""},
        {"debug more", "debug level set to 1\n", ""},
        {"debug sideways", "What?\n", ""},
        {"debug no", "debug level set to 0\n", ""},
        {"keyid", "no keyid defined\n", ""},
        {"keyid 70000", "Invalid key identifier\n", ""},
        {"keyid 7", "", ""},
        {"keyid 70000", "Invalid key identifier\n", ""},
        {"keyid", "keyid is 7\n", ""},
        {"raw", "Output set to raw\n", ""},
        {"cooked", "Output set to cooked\n", ""},
        {"authenticate", "unauthenticated requests being sent\n", ""},
        {"authenticate yes", "", ""},
        {"authenticate", "authenticated requests being sent\n", ""},
        {"authenticate perhaps", "", "What?\n"},
        {"ntpversion", "NTP version being claimed is 2\n", ""},
        {"ntpversion 5", "", "versions 1 to 4, please\n"},
        {"ntpversion 4", "", ""},
        {"ntpversion", "NTP version being claimed is 4\n", ""},
        {"keytype", "keytype is MD5 with 16 octet digests\n", ""},
        {"keytype nosuch", "keytype must be 'md5' or a digest type provided by OpenSSL\n", ""},
        {"keytype sha1", "", ""},
        {"keytype", "keytype is SHA1 with 20 octet digests\n", ""},
    };
    for (const auto &c : cases) {
        const auto [out, err] = run(c.line);
        EXPECT_EQ(out, c.out) << c.line;
        EXPECT_EQ(err, c.err) << c.line;
    }
}

TEST_F(PeerqueryShell, SettingsStick)
{
    // Each command is a separate docmd call, so these checks show that a value is kept for the
    // next command and not merely accepted.
    run("timeout 1500");
    EXPECT_EQ(run("timeout").first, "primary timeout 1500 ms\n");
    run("delay 250");
    EXPECT_EQ(run("delay").first, "delay 250 ms\n");
    run("hostnames no");
    EXPECT_EQ(run("hostnames").first, "hostnames not being shown\n");
}

TEST_F(PeerqueryShell, HelpListsEveryCommandInColumns)
{
    const std::string out = run("help").first;
    // Names are sorted and run down the columns: 57 names in four columns make 15 rows, the last
    // column holding 12. Each cell is 17 wide, the 16 letters of config-from-file plus a blank,
    // and the padding stays at the line end. `?' is a command but is not listed. A new command
    // shifts the whole table.
    EXPECT_EQ(out,
              "peerquery commands:\n"
              ":config          help             mrl              rl               \n"
              "addvars          host             mrulist          rmvars           \n"
              "associations     hostnames        mrv              rv               \n"
              "authenticate     ifstats          ntpversion       saveconfig       \n"
              "authinfo         iostats          opeers           showvars         \n"
              "cl               kerninfo         passociations    sysinfo          \n"
              "clearvars        keyid            passwd           sysstats         \n"
              "clocklist        keytype          peers            timeout          \n"
              "clockvar         lassociations    poll             timerstats       \n"
              "config-from-file lopeers          pstats           version          \n"
              "cooked           lpassociations   quit             writelist        \n"
              "cv               lpeers           raw              writevar         \n"
              "debug            monstats         readlist         \n"
              "delay            mreadlist        readvar          \n"
              "exit             mreadvar         reslist          \n");
}

TEST_F(PeerqueryShell, Redirection)
{
    const std::string joined = dir_ + "/joined";
    const std::string apart = dir_ + "/apart";
    // The file name may be joined to `>' or follow it as a token of its own; this line and the
    // next run cover both. Output goes to the file only, and nothing reaches the captured streams.
    EXPECT_EQ(run("keyid >" + joined), std::make_pair(std::string(), std::string()));
    EXPECT_EQ(slurp(joined), "no keyid defined\n");
    EXPECT_EQ(run("help keyid > " + apart).first, "");
    EXPECT_EQ(slurp(apart),
              "function: set keyid to use for authenticated requests\n"
              "usage: keyid [ key# ]\n");
    EXPECT_EQ(run("keyid >").second, "***No file for redirect\n");
    const auto [out, err] = run("keyid >" + dir_ + "/no/such/dir");
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "***Error opening " + dir_ + "/no/such/dir: No such file or directory\n");
    // A redirection after ignored extra arguments still counts.
    const std::string late = dir_ + "/late";
    // rv takes four arguments, so the redirection comes where extra ones are reported; it is named
    // as ignored and still opens the file. The line has exactly seven tokens, so x is the last one
    // the tokenizer keeps.
    EXPECT_EQ(run("rv 1 a b c >" + late + " x").second,
              "***Extra arg `>" + late +
                  "' ignored\n***Extra arg `x' ignored\n"
                  "***No host open, use `host' command\n");
    // The file exists but is empty, since the only messages of this command go to standard error.
    EXPECT_EQ(slurp(late), "");
}

// ---- fragments ----

std::vector<u_char> reply(u_short seq, int op, const std::string &data, u_short offset, bool more,
                          u_short associd = 0, u_short status = 0x0615, bool error = false,
                          int version = 2)
{
    // Builds a control reply with its 12-octet header: version and mode, flags and opcode, then
    // sequence, status, association, offset and data length as 16-bit big-endian values. The data
    // follows.
    std::vector<u_char> pkt(12);
    // Mode 6 is the control mode; version 2 gives (2 << 3) | 6 = 0x16.
    pkt[0] = static_cast<u_char>((version << 3) | 6);
    // 0x80 marks a response, 0x40 an error and 0x20 that more fragments follow. A final good reply
    // to opcode 2 is 0x82.
    pkt[1] = static_cast<u_char>(0x80 | (error ? 0x40 : 0) | (more ? 0x20 : 0) | op);
    ctl_put_be16(&pkt[2], seq);
    ctl_put_be16(&pkt[4], status);
    ctl_put_be16(&pkt[6], associd);
    ctl_put_be16(&pkt[8], offset);
    // The length is that of the data alone and leaves out the padding added below.
    ctl_put_be16(&pkt[10], static_cast<u_short>(data.size()));
    for (char ch : data)
        pkt.push_back(static_cast<u_char>(ch));
    // Pads to a multiple of four octets; a reply without the padding is dropped, as the
    // DropsAndResults test shows.
    while (pkt.size() % 4)
        pkt.push_back(0);
    return pkt;
}

// Offers a datagram to take_fragment as the answer to sequence 9, opcode 2 and association 0
// unless told otherwise. FRAG_CONTINUE means keep waiting, 0 means the reply is complete and its
// size is stored, and other values are error codes.
int feed(frag_table *ft, const std::vector<u_char> &pkt, size_t *rsize, u_short seq = 9, int op = 2)
{
    return take_fragment(ft, pkt.data(), pkt.size(), op, 0, seq, rsize);
}

TEST(PeerqueryFragments, ReassemblyInAnyOrderDropsRepeatsAndOverlaps)
{
    // The text is 43 octets long: the pieces are 0 to 9, 10 to 19, 20 to 29 and the final 30 to
    // 42.
    const std::string text = "stratum=2, leap=0, refid=GPS, version=\"x y\"";
    frag_table ft;
    size_t rsize = 0;
    // The last piece comes first. It fixes the total length, but the reply cannot be complete
    // while the octets before it are missing.
    EXPECT_EQ(feed(&ft, reply(9, 2, text.substr(30), 30, false), &rsize), FRAG_CONTINUE);
    EXPECT_EQ(feed(&ft, reply(9, 2, text.substr(30), 30, false), &rsize), FRAG_CONTINUE);
    // Ten octets of X fill 10 to 19 instead of the real text. That makes it visible which fragment
    // was taken, and it is why the comparison at the end leaves out that range.
    EXPECT_EQ(feed(&ft, reply(9, 2, "XXXXXXXXXX", 10, true), &rsize), FRAG_CONTINUE);
    EXPECT_EQ(feed(&ft, reply(9, 2, "ZZZZZZZZZZZZZZ", 20, true), &rsize),
              FRAG_CONTINUE);                                                    // into 30
    EXPECT_EQ(feed(&ft, reply(9, 2, "ZZZZ", 15, true), &rsize), FRAG_CONTINUE);  // inside 10..20
    EXPECT_EQ(feed(&ft, reply(9, 2, text.substr(20, 10), 20, true), &rsize), FRAG_CONTINUE);
    // Only the pieces at 30, 10 and 20 were taken. The repeat, the one running from 20 into 30 and
    // the one inside 10 to 20 were dropped without ending the collection.
    EXPECT_EQ(ft.numfrags, 3u);
    // The piece at 0 closes the last gap, so this call reports completion, although it is not the
    // fragment marked as final.
    EXPECT_EQ(feed(&ft, reply(9, 2, text.substr(0, 10), 0, true), &rsize), 0);
    EXPECT_EQ(rsize, text.size());
    EXPECT_EQ(std::string(reinterpret_cast<char *>(pktdata), 10), text.substr(0, 10));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(pktdata) + 20, text.size() - 20),
              text.substr(20));
    EXPECT_EQ(ft.status, 0x0615);
}

TEST(PeerqueryFragments, DropsAndResults)
{
    size_t rsize = 0;
    // Datagrams that do not belong to the request are dropped and the wait goes on, but a
    // differing association identifier is accepted. An error reply ends the request with the code
    // from the high octet of the status, so 5 << 8 gives 5, and code 0 becomes ERR_UNSPEC. Data of
    // 4 octets at DATASIZE - 2 would end 2 octets past the buffer.
    const struct {
        const char *what;
        std::vector<u_char> pkt;
        int want;
    } cases[] = {
        {"short", std::vector<u_char>(11, 0), FRAG_CONTINUE},
        {"version 0", reply(9, 2, "a=1", 0, false, 0, 0, false, 0), FRAG_CONTINUE},
        {"version 5", reply(9, 2, "a=1", 0, false, 0, 0, false, 5), FRAG_CONTINUE},
        {"other sequence", reply(8, 2, "a=1", 0, false), FRAG_CONTINUE},
        {"other opcode", reply(9, 1, "a=1", 0, false), FRAG_CONTINUE},
        {"other association", reply(9, 2, "a=1", 0, false, 77), 0},
        {"error 5", reply(9, 2, "", 0, false, 0, 5 << 8, true), 5},
        {"error 0", reply(9, 2, "", 0, true, 0, 0, true), ERR_UNSPEC},
        {"empty non-final", reply(9, 2, "", 0, true), FRAG_CONTINUE},
        {"beyond the buffer", reply(9, 2, "abcd", DATASIZE - 2, true), ERR_TOOMUCH},
    };
    for (const auto &c : cases) {
        frag_table ft;
        EXPECT_EQ(feed(&ft, c.pkt, &rsize), c.want) << c.what;
    }
    {
        // A request datagram (response bit clear) and an unpadded one.
        auto pkt = reply(9, 2, "a=1", 0, false);
        pkt[1] &= 0x7f;
        frag_table ft;
        EXPECT_EQ(feed(&ft, pkt, &rsize), FRAG_CONTINUE);
        auto unpadded = reply(9, 2, "a=1", 0, false);
        // 12 octets of header, 3 of data and 1 of padding make 16; without the last octet the
        // length is no longer a multiple of four.
        unpadded.pop_back();
        EXPECT_EQ(feed(&ft, unpadded, &rsize), FRAG_CONTINUE);
        auto claims = reply(9, 2, "a=1", 0, false);
        // The header now claims 40 octets of data while only 4 follow it, which is reported as an
        // error instead of being skipped.
        ctl_put_be16(&claims[10], 40);
        EXPECT_EQ(feed(&ft, claims, &rsize), ERR_INCOMPLETE);
    }
    {
        // The first reply is complete by itself. A second fragment marked as final would
        // contradict the length already fixed, so it is dropped.
        frag_table ft;
        EXPECT_EQ(feed(&ft, reply(9, 2, "a=1,", 0, false), &rsize), 0);
        EXPECT_EQ(feed(&ft, reply(9, 2, "b=2", 4, false), &rsize), FRAG_CONTINUE);  // second last
    }
    {
        frag_table ft;
        // Small fragments that join without a gap fill the table to its limit; the first one
        // beyond MAXFRAGS ends the request, because there is no slot to record it.
        for (u_short i = 0; i < MAXFRAGS; ++i)
            ASSERT_EQ(feed(&ft, reply(9, 2, "x=1,", static_cast<u_short>(4 * i), true), &rsize),
                      FRAG_CONTINUE);
        EXPECT_EQ(feed(&ft, reply(9, 2, "x=1,", 4 * MAXFRAGS, true), &rsize), ERR_TOOMUCH);
    }
}

TEST(PeerqueryFragments, AuthenticatedRequestsNeedTheServersProof)
{
    frag_table ft;
    // A nonzero key identifier here marks the request as signed, which makes take_fragment ask for
    // proof in the replies to writes.
    ft.req_keyid = 1;
    size_t rsize = 0;
    // A write reply without MAC, or with a MAC of our key that does not
    // verify, is not believed; an error with key id 0 still counts.
    EXPECT_EQ(feed(&ft, reply(9, 3, "", 0, false), &rsize, 9, 3), FRAG_CONTINUE);
    auto forged = reply(9, 3, "", 0, false);
    // The empty reply has 12 octets; it is extended to 16 before the MAC, which here is a 4-octet
    // key identifier and 16 octets of digest.
    forged.resize(16);
    forged.insert(forged.end(), {0, 0, 0, 1});
    forged.insert(forged.end(), 16, 0xAB);
    EXPECT_EQ(feed(&ft, forged, &rsize, 9, 3), FRAG_CONTINUE);
    // Error code 1 sits in the high octet of the status. The trailer is a key identifier of 0 with
    // no digest, as from a server that could not check the request, and the code is returned as
    // the result.
    auto refused = reply(9, 3, "", 0, false, 0, 1 << 8, true);
    refused.resize(16);
    refused.insert(refused.end(), {0, 0, 0, 0});
    EXPECT_EQ(feed(&ft, refused, &rsize, 9, 3), 1);
    // A read needs no proof.
    frag_table rt;
    rt.req_keyid = 1;
    EXPECT_EQ(feed(&rt, reply(9, 2, "a=1", 0, false), &rsize), 0);
    // Opcodes 3, 8, 9 and 11 need a signed request; the neighbours 1, 2, 10 and 12 do not.
    EXPECT_TRUE(op_needs_auth(3) && op_needs_auth(8) && op_needs_auth(9) && op_needs_auth(11));
    EXPECT_FALSE(op_needs_auth(2) || op_needs_auth(1) || op_needs_auth(10) || op_needs_auth(12));
}

// A connected pair of loopback UDP sockets: the client's and the server's.
struct UdpPair {
    // -1 means no socket, so the members have a defined value before the constructor has opened
    // anything.
    int client = -1;
    int server = -1;
    UdpPair()
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        client = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        server = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Both addresses start with port 0, which lets the system pick free ports; getsockname
        // then reads them back.
        sockaddr_in ca = a, sa = a;
        socklen_t len = sizeof ca;
        // The order matters: each side must be bound and its port known before the other can
        // connect to it. Connected sockets allow plain send and recv and accept datagrams from the
        // partner only. A constructor cannot use ASSERT, so a failure is recorded and the test
        // carries on.
        if (bind(client, reinterpret_cast<sockaddr *>(&ca), sizeof ca) != 0 ||
            bind(server, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
            getsockname(client, reinterpret_cast<sockaddr *>(&ca), &len) != 0 ||
            getsockname(server, reinterpret_cast<sockaddr *>(&sa), &len) != 0 ||
            connect(client, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
            connect(server, reinterpret_cast<sockaddr *>(&ca), sizeof ca) != 0)
            ADD_FAILURE() << "loopback sockets: " << std::strerror(errno);
    }
    ~UdpPair()
    {
        close(client);
        close(server);
    }
};

TEST(PeerqueryFragments, UnbelievedReplyIsReportedAsSuch)
{
    // A signed write whose only reply lacks the server's MAC: the client
    // says why nothing was taken, not that nothing came, and does not ask
    // again.
    peerquery_reset_settings();
    UdpPair pair;
    // These globals take the place of opening a host: the client sends to the pair's server end,
    // which the test plays itself.
    sockfd = pair.client;
    havehost = 1;
    // 200000 microseconds, so the silent case below costs a fifth of a second and not the default
    // 5000 ms.
    tvout = {0, 200000};
    info_auth_keyid = 5;
    // The key has to be loaded and trusted before sendrequest can sign with it.
    ASSERT_TRUE(authusekey(5, KEY_TYPE_MD5, reinterpret_cast<const u_char *>("secret5")));
    authtrust(5, 1);
    ASSERT_EQ(sendrequest(CTL_OP_WRITEVAR, 0, 1, 5, "foo=1"), 0);
    u_char req[CTL_MAX_MSG_LEN];
    ASSERT_GT(recv(pair.server, req, sizeof req, 0), 12);
    // The client chooses the sequence number itself. It is read from octets 2 and 3 of the
    // request, because a reply with another number would be dropped before its MAC mattered.
    const u_short seq = ctl_get_be16(req + 2);
    const auto unsigned_reply = reply(seq, CTL_OP_WRITEVAR, "", 0, false);
    ASSERT_EQ(send(pair.server, unsigned_reply.data(), unsigned_reply.size(), 0),
              static_cast<ssize_t>(unsigned_reply.size()));
    u_short rstatus = 0;
    size_t rsize = 0;
    const char *rdata = nullptr;
    // Both calls are captured together: the whole exchange must yield exactly one message, with no
    // time-out text beside it.
    testing::internal::CaptureStderr();
    const int res = getresponse(CTL_OP_WRITEVAR, 0, &rstatus, &rsize, &rdata, 1);
    show_error_msg(res, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "***Reply without a valid MAC to an authenticated request; not believed\n");
    EXPECT_EQ(res, ERR_NOTBELIEVED);

    // Silence stays a time-out.
    ASSERT_EQ(sendrequest(CTL_OP_WRITEVAR, 0, 1, 5, "foo=1"), 0);
    // Takes the second request off the server's socket and leaves it unanswered.
    ASSERT_GT(recv(pair.server, req, sizeof req, 0), 12);
    testing::internal::CaptureStderr();
    EXPECT_EQ(getresponse(CTL_OP_WRITEVAR, 0, &rstatus, &rsize, &rdata, 0), ERR_TIMEOUT);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    havehost = 0;
    // The descriptor is closed when the pair goes out of scope, so the client must not keep it.
    sockfd = -1;
    peerquery_reset_settings();
}

// ---- splitting and display ----

struct Item {
    // One item as nextvar delivers it. has_value keeps a bare name apart from a name with an empty
    // value, as in "c" and "e=", which would otherwise both show an empty string.
    std::string name;
    bool has_value;
    std::string value;
    // Lets whole vectors of items be compared in one check.
    bool operator==(const Item &o) const = default;
};

std::vector<Item> items_of(const std::string &text)
{
    std::vector<Item> items;
    // nextvar moves the position and lowers the remaining length itself, so the loop only has to
    // pass the same two variables until it returns 0.
    size_t len = text.size();
    const char *cp = text.data();
    char *name;
    char *value;
    while (nextvar(&len, &cp, &name, &value))
        items.push_back({name, value != nullptr, value != nullptr ? value : ""});
    return items;
}

TEST(PeerqueryNextvar, Table)
{
    // Commas and line ends both separate items, and empty items are skipped. Blanks around the
    // name, the equals sign and the value are dropped, and quotes stay part of the value. After a
    // closing quote only a separator or line end may follow: in q="abc"x the x ends the parsing,
    // and r=1 behind it is not delivered either. A missing closing quote takes the rest of the
    // text.
    const struct {
        std::string text;
        std::vector<Item> want;
    } cases[] = {
        {"a=1, b=\"x, y\", c", {{"a", true, "1"}, {"b", true, "\"x, y\""}, {"c", false, ""}}},
        {"stratum=2,\r\nleap=0\r\n", {{"stratum", true, "2"}, {"leap", true, "0"}}},
        {"  name  =  value  ,", {{"name", true, "value"}}},
        {"a\r\nb\nc,d", {{"a", false, ""}, {"b", false, ""}, {"c", false, ""}, {"d", false, ""}}},
        {"q=\"open to the end", {{"q", true, "\"open to the end"}}},
        {"q=\"abc\"x, r=1", {}},
        {"q=\"abc\"\r\n, r=1", {{"q", true, "\"abc\""}, {"r", true, "1"}}},
        {"", {}},
        {" , ,, \r\n", {}},
        {"e=, f= ", {{"e", true, ""}, {"f", true, ""}}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(items_of(c.text), c.want) << c.text;
}

TEST(PeerqueryNextvar, Limits)
{
    const std::string longname(300, 'n');
    // An overlong name is cut to MAXVARLEN - 1 characters and parsing goes on with the next item.
    auto items = items_of(longname + "=v, w=1");
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].name, std::string(MAXVARLEN - 1, 'n'));
    EXPECT_EQ(items[0].value, "v");
    EXPECT_EQ(items_of("a=" + std::string(MAXVALLEN - 1, 'v')).at(0).value.size(),
              static_cast<size_t>(MAXVALLEN - 1));
    // An overlong value is treated differently from a name: with MAXVALLEN characters, one more
    // than fits, the item is refused and not shortened.
    EXPECT_TRUE(items_of("a=" + std::string(MAXVALLEN, 'v')).empty());
    // A value is never read past the data's length.
    const std::string text = "a=12345";
    // Only "a=12" counts as data although the buffer goes on with 345. The value must be 12, since
    // reply data need not end in a zero octet.
    size_t len = 4;
    const char *cp = text.data();
    char *name;
    char *value;
    ASSERT_EQ(nextvar(&len, &cp, &name, &value), 1);
    EXPECT_STREQ(value, "12");
}

// Returns what printvars writes for the given data. By default the output is quiet, which leaves
// out the status line, so tests see just the variables.
std::string printed(const std::string &data, int status = 0x0615, int kind = 1, int quiet = 1)
{
    return output_capture::written(
        [&](FILE *fp) { printvars(data.size(), data.data(), status, kind, quiet, fp); });
}

TEST(PeerqueryCooked, Values)
{
    peerquery_reset_settings();
    // Addresses are to be printed as numbers, so the result does not depend on a name service.
    showhostnames = 0;
    // A value that cannot be decoded is printed as received with `?' after it. reach is read as a
    // number and shown in octal: decimal 377 is 5*64 + 7*8 + 1, so 571, while 0377 is octal
    // already. Octets above 127 become M- and the lower seven bits: 0xe9 gives M-i. Names are
    // escaped as well, so server text cannot send terminal sequences. The literal "a\x01" is split
    // so that b is not taken as a hex digit.
    const struct {
        const char *data;
        const char *want;
    } cases[] = {
        {"leap=3", "leap=11\n"},
        {"leap=1", "leap=01\n"},
        {"leap=4", "leap=4?\n"},
        {"leap", "leap=?\n"},
        {"reach=377", "reach=571\n"},
        {"reach=0377", "reach=377\n"},
        {"reach=0x1f", "reach=037\n"},
        {"refid=GPS", "refid=GPS\n"},
        {"refid=127.127.20.0", "refid=GPS_NMEA(0)\n"},
        {"refid=10.1.2.3", "refid=10.1.2.3\n"},
        {"refid=ABCDEFG", "refid=ABCDEFG?\n"},
        {"refid=\x01\x02", "refid=^A^B\n"},
        {"flash=0", "flash=00 ok\n"},
        {"flash=0x400", "flash=400 peer_dist\n"},
        {"flash=0x21", "flash=21 pkt_dup, pkt_stratum\n"},
        {"flash=zz", "flash=zz?\n"},
        {"foo=a\x01"
         "b",
         "foo=a^Ab\n"},
        {"foo=\xe9t\x7f", "foo=M-it^?\n"},
        {"foo", "foo=\n"},
        {"srcadr=10.1.2.3", "srcadr=10.1.2.3\n"},
        {"srcadr=nonsense", "srcadr=nonsense?\n"},
        {"dstadr=[fd00::1]:123", "dstadr=fd00::1\n"},
        {"reftime=0xe8a1b2c3.80000000",
         "reftime=e8a1b2c3.80000000  Tue, Sep  5 2023 13:59:31.500\n"},
        {"reftime=bogus", "reftime=bogus?\n"},
        {"filtdelay=  0.25 1.50 12.5", "filtdelay=     0.25    1.50   12.50\n"},
        {"filtoffset=1 x", "filtoffset=1 x?\n"},
        {"n\x1b[2J=v", "n^[[2J=v\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(printed(c.data), c.want) << c.data;
}

TEST(PeerqueryCooked, StatusLineAndWrapping)
{
    peerquery_reset_settings();
    // With quiet off the status word is decoded ahead of the variables. 0x0615 splits into leap 0,
    // source 6, event count 1 and event code 5, which gives the four texts.
    EXPECT_EQ(printed("stratum=2", 0x0615, 1, 0),
              "status=0615 leap_none, sync_ntp, 1 event, clock_sync,\nstratum=2\n");
    // Each of the first three items is 21 characters. With separators they take 67, and adding ",
    // dddd=4" would make 75, so the fourth item starts a new line.
    const std::string many =
        "aaaaaaaaaa=1111111111, bbbbbbbbbb=2222222222, cccccccccc=3333333333, dddd=4";
    EXPECT_EQ(printed(many),
              "aaaaaaaaaa=1111111111, bbbbbbbbbb=2222222222, cccccccccc=3333333333,\n"
              "dddd=4\n");
    // No variables means no output, not even an empty line.
    EXPECT_EQ(printed(""), "");
}

TEST(PeerqueryRaw, EscapesControlCharacters)
{
    peerquery_reset_settings();
    rawmode = 1;
    // Raw output keeps the server's text: the status stays a number, tabs and line feeds pass, and
    // no final newline is added. A carriage return before a line feed is dropped, while a lone one
    // is shown as ^M.
    EXPECT_EQ(printed("a=1,\r\nb=\"x\ty\"\rc\x01\xff", 0x0615, 1, 0),
              "status=0x0615,\na=1,\nb=\"x\ty\"^Mc^AM-^?");
    // Put back because raw mode is a global that would change the output of the display tests.
    rawmode = 0;
}

TEST(PeerqueryDecode, TimeStamps)
{
    // Accepted are hex stamps with or without 0x, decimal seconds, and dates with or without
    // quotes. Two-digit years 14 and 99 mean 2014 and 1999. Day, hour and month name are checked,
    // and month names are case-sensitive. Seconds count from 1900: the start of 2014 is 1388534400
    // in Unix time plus 2208988800, which is 3597523200.
    const struct {
        const char *text;
        int ok;
        u_int32 secs;
        u_int32 frac;
    } cases[] = {
        {"0xe8a1b2c3.80000000", 1, 0xe8a1b2c3, 0x80000000},
        {"e8a1b2c3.80000000", 1, 0xe8a1b2c3, 0x80000000},
        {"1.5", 1, 1, 0x80000000},
        {"1-Jan-2014 00:00:00", 1, 3597523200u, 0},
        {"1-Jan-14 00:00:00", 1, 3597523200u, 0},
        {"\"1-Jan-2014 00:00:00\"", 1, 3597523200u, 0},
        {"31-Dec-99 23:59:59", 1, 3155673599u, 0},
        {"-", 1, 0, 0},
        {"1-Jan-0 00:00:00", 1, 0, 0},
        {"33-Jan-2014 00:00:00", 0, 0, 0},
        {"1-Jan-2014 25:00:00", 0, 0, 0},
        {"1-Foo-2014 00:00:00", 0, 0, 0},
        {"1-jan-2014 00:00:00", 0, 0, 0},
        {"\"1-Jan-2014 00:00:00 and more text\"", 0, 0, 0},
        {"nonsense", 0, 0, 0},
    };
    for (const auto &c : cases) {
        l_fp v{};
        // A nonzero start shows that the rows wanting 0, such as "-", really store a zero.
        v.l_ui = 7;
        EXPECT_EQ(decodets(c.text, &v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v.l_ui, c.secs) << c.text;
            EXPECT_EQ(v.l_uf, c.frac) << c.text;
        }
    }
}

TEST(PeerqueryDecode, IntegersAndArrays)
{
    // The prefix sets the base: 017 is octal 15, 0x1F is 31, and 08 is refused because 8 is no
    // octal digit. Values above 32 bits are refused too.
    const struct {
        const char *text;
        int ok;
        u_long value;
    } uints[] = {{"17", 1, 17}, {"017", 1, 15}, {"0x1F", 1, 31}, {"0X1f", 1, 31},      {"0", 1, 0},
                 {"08", 0, 0},  {"-1", 0, 0},   {"", 0, 0},      {"0x123456789", 0, 0}};
    for (const auto &c : uints) {
        u_long v = 0;
        EXPECT_EQ(decodeuint(c.text, &v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    long iv = 0;
    EXPECT_EQ(decodeint("-17", &iv), 1);
    EXPECT_EQ(iv, -17);
    EXPECT_EQ(decodeint("0x10", &iv), 1);
    EXPECT_EQ(iv, 16);
    EXPECT_EQ(decodeint("x", &iv), 0);

    l_fp arr[8];
    int n = 0;
    EXPECT_EQ(decodearr("1.5 2  -3", &n, arr, 8), 1);
    EXPECT_EQ(n, 3);
    // The expected form of -3 comes from decodetime, so the test does not depend on how a negative
    // number is laid out in the two words.
    l_fp want;
    ASSERT_EQ(decodetime("-3", &want), 1);
    EXPECT_EQ(arr[2].l_ui, want.l_ui);
    // Ten values with room for eight still succeed: the first eight are stored and the rest are
    // ignored.
    EXPECT_EQ(decodearr("1 2 3 4 5 6 7 8 9 10", &n, arr, 8), 1);
    EXPECT_EQ(n, 8);
    EXPECT_EQ(decodearr("1 x", &n, arr, 8), 0);
    // The second element has 2 + 58 = 60 characters, one too many; with 59 it is accepted. One bad
    // element makes the whole call fail.
    EXPECT_EQ(decodearr(("1 0." + std::string(58, '0')).c_str(), &n, arr, 8), 0);
    EXPECT_EQ(decodearr(("1 0." + std::string(57, '0')).c_str(), &n, arr, 8), 1);
}

TEST(PeerqueryText, TruncAndEscape)
{
    const char *addr = "192.168.100.200";
    // The result is 10 wide including the mark: `_' and the last nine characters. Cutting on the
    // right adds no mark.
    EXPECT_STREQ(trunc_left(addr, 10), "_8.100.200");
    EXPECT_STREQ(trunc_right(addr, 10), "192.168.10");
    // These compare pointers, not text: when nothing is cut, the caller's own string is returned.
    // A width of 0 counts as no limit.
    for (size_t w : {size_t{0}, size_t{15}, size_t{20}, size_t{127}, size_t{500}})
        EXPECT_EQ(trunc_right(addr, w), addr) << w;
    // Width 1 leaves the text alone as well, since the mark would take the only place. Width 2 is
    // the smallest that cuts.
    for (size_t w : {size_t{0}, size_t{1}, size_t{15}, size_t{127}})
        EXPECT_EQ(trunc_left(addr, w), addr) << w;
    EXPECT_STREQ(trunc_left(addr, 2), "_0");

    char out[64];
    EXPECT_STREQ(atoascii("\x01\x7f\xff a\x9b", 64, out, sizeof out), "^A^?M-^? aM-^[");
    EXPECT_STREQ(atoascii("abcdef", 3, out, sizeof out), "abc");
    // The data ends at a zero octet even when the given length goes further.
    EXPECT_STREQ(atoascii("abc\0def", 7, out, sizeof out), "abc");
    EXPECT_STREQ(atoascii(nullptr, 5, out, sizeof out), "");
    // Room for three characters and the terminator. The second ^A is cut in half, so an escape may
    // be incomplete at the end, but the result stays inside the buffer and is terminated.
    char small[4];
    EXPECT_STREQ(atoascii("\x01\x01\x01", 3, small, sizeof small), "^A^");
    EXPECT_STREQ(atoascii("abcdef", 6, small, sizeof small), "abc");

    // asciize ends its output with a newline that is not in the data.
    EXPECT_EQ(output_capture::written([](FILE *fp) { asciize(4, "a\nb\x80", fp); }), "a^JbM-^@\n");
}

TEST(PeerqueryText, Tstflags)
{
    EXPECT_STREQ(tstflags(0), "00 ok");
    EXPECT_STREQ(tstflags(0x21), "21 pkt_dup, pkt_stratum");
    EXPECT_STREQ(tstflags(0x400), "400 peer_dist");
    // A bit without a name shows up only in the number; no text follows.
    EXPECT_STREQ(tstflags(0x2000), "2000");
    // With thirteen flags set the names do not all fit, and the text stops at 79 characters.
    const std::string all = tstflags(0x1fff);
    EXPECT_EQ(all.size(), 79u);
    EXPECT_EQ(all.substr(0, 31), "1fff pkt_dup, pkt_bogus, pkt_un");
    // Six results live at once.
    const char *r[6];
    for (int i = 0; i < 6; ++i)
        r[i] = tstflags(static_cast<u_long>(1) << i);
    EXPECT_STREQ(r[0], "01 pkt_dup");
    EXPECT_STREQ(r[5], "20 pkt_stratum");
}

TEST(PeerqueryVarlist, QueryText)
{
    // Zeroed because an entry with a null name is a free one.
    varlist list[MAXLIST] = {};
    doaddvlist(list, "a=1, b, c=\"x, y\"");
    // Adding a name that is already listed replaces its value: a=1 becomes a plain a and keeps its
    // place in front.
    doaddvlist(list, "a");
    char data[CTL_MAX_DATA_LEN];
    // On entry the room in data, on return the length used; the text carries no terminator to rely
    // on, so the string is built from the length.
    size_t len = sizeof data;
    makequerydata(list, &len, data);
    EXPECT_EQ(std::string(data, len), "a,b,c=\"x, y\"");
    // "a,b" takes 3 octets. The entry for c does not fit into the 5 available and is left out
    // whole instead of being cut.
    len = 5;
    makequerydata(list, &len, data);
    EXPECT_EQ(std::string(data, len), "a,b");
    doclearvlist(list);
    EXPECT_EQ(list[0].name, nullptr);

    testing::internal::CaptureStderr();
    std::string names;
    // One name more than the list holds: the first MAXLIST fill it and the last one brings the
    // message, while the entries already stored stay.
    for (int i = 0; i < MAXLIST + 1; ++i)
        names += "v" + std::to_string(i) + ",";
    doaddvlist(list, names.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Variable list full\n");
    EXPECT_NE(list[MAXLIST - 1].name, nullptr);
    doclearvlist(list);
}

}  // namespace
