// The configuration grammar and tree, and the written-back configuration:
// texts parsed in-process and written back, the constructors' checks,
// syntax errors, include files, run-time refusals and the golden files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "config_testlib.h"
#include "output_capture.h"

using namespace config_test;

namespace {

// The written-back text of a configuration file's text.
std::string round(const std::string &text, const TempDir &dir)
{
    // Both the parse and the dump go through the global tree cfgt, so it is freed before
    // returning. A test may therefore call this several times, each call starting from an empty
    // tree. The file is in.conf each time, and a message that names the file carries that path.
    const std::string path = dir.write("in.conf", text);
    parse_file(path);
    std::string out = dump(&cfgt);
    free_config_tree(&cfgt);
    return out;
}

// The two texts differ wherever the tree does not keep the wording: clamped values, dropped
// defaults, reordered options, added quotes.
struct DumpCase {
    const char *in;
    const char *out;
};

// The parameter carries all that a case needs, so the fixture holds no state of its own.
class WrittenBack : public ::testing::TestWithParam<DumpCase> {};

// The log is captured because several inputs are corrected or refused with a message. The input is
// repeated in the failure text, as the parameter itself is just two pointers.
TEST_P(WrittenBack, Text)
{
    TempDir dir;
    LogCapture log(dir);
    EXPECT_EQ(round(GetParam().in, dir), GetParam().out) << GetParam().in;
}

// The rows pin what the tree normalises. Poll intervals are clamped: minpoll 2 becomes 3 and
// maxpoll 20 becomes 17. Version 4 is left out and version 3 stays. A variable name ends at its
// first equals sign, so a=b gives a. A fudge follows the server with its address, and one for an
// address without a server is lost. A second trustedkey line replaces the first. The number in
// unconfig 00042 loses its zeros, while 65536 and 12ab come back as they were given.
INSTANTIATE_TEST_SUITE_P(
    Statements, WrittenBack,
    ::testing::Values(
        DumpCase{"server 127.127.1.0 mode 5 minpoll 2\n", "server 127.127.1.0 minpoll 3 mode 5\n"},
        DumpCase{"server 10.0.0.1 ttl 5 maxpoll 20\n", "server 10.0.0.1 maxpoll 17 ttl 5\n"},
        DumpCase{"server x version 3\nserver y version 4\n", "server x version 3\nserver y\n"},
        DumpCase{"peer -6 ::1 key 4294967294 ident \"grp\" prefer iburst\n",
                 "peer -6 ::1 key 4294967294 ident \"grp\" prefer iburst\n"},
        DumpCase{"unpeer 65535\nunpeer 65536\nunpeer 12ab\nunconfig 00042\n",
                 "unpeer 65535\nunpeer 65536\nunpeer 12ab\nunpeer 42\n"},
        DumpCase{"setvar a=b = c\nsetvar \"x y\" = \"1 2\" default\n",
                 "setvar a = c\nsetvar \"x y\" = \"1 2\" default\n"},
        DumpCase{"fudge 127.127.8.0 time1 0.1 stratum 2 refid GPS flag1 1\n"
                 "server 127.127.8.0\nfudge 127.127.9.0 time2 1\n",
                 "server 127.127.8.0\nfudge 127.127.8.0 time1 0.1 stratum 2 refid GPS flag1 1\n"},
        DumpCase{"restrict source nomodify\nrestrict -6 default noquery\nrestrict -4 default kod\n"
                 "restrict default\nrestrict 10.0.0.0 mask 255.0.0.0 nopeer notrap\n",
                 "restrict source nomodify\nrestrict :: mask :: noquery\n"
                 "restrict 0.0.0.0 mask 0.0.0.0 kod\nrestrict default\n"
                 "restrict 10.0.0.0 mask 255.0.0.0 nopeer notrap\n"},
        DumpCase{"driftfile /x 1e-7\n", "driftfile \"/x\" 1e-7\n"},
        DumpCase{"driftfile\n", "driftfile \"\"\n"},
        DumpCase{"trustedkey 1 (10 ... 20) 5\ntrustedkey 7\n", "trustedkey 7\n"},
        DumpCase{"trustedkey 1 (10 ... 20) 5\n", "trustedkey 1 (10 ... 20) 5\n"},
        // The key password is a secret and is never written back.
        DumpCase{"crypto pw s3cret host h randfile /r\n", "crypto host h randfile /r\n"},
        DumpCase{"crypto pw s3cret\n", "crypto\n"}, DumpCase{"crypto\n", ""},
        DumpCase{"tos cohort 1 minclock 3 maxdist 1.5 orphan 10\n",
                 "tos cohort 1 minclock 3 maxdist 1.5 orphan 10\n"},
        DumpCase{"tinker step 0.000015 panic 0 freq 1e6\n",
                 "tinker step 1.5e-5 panic 0 freq 1e+06\n"},
        DumpCase{"filegen peerstats\nfilegen loopstats file loops type day link enable\n",
                 "filegen loopstats file loops type day link enable\n"},
        // The simulator section is parsed and never written.
        DumpCase{"simulate { beep_delay = 5; simulation_duration = 10;\n"
                 "server = 10.0.0.1 { server_offset = 0; duration = 1 { freq_offset = 1; wander = "
                 "2; }}}\n"
                 "server after\n",
                 "server after\n"},
        DumpCase{"", ""}));

// The tree of a text with one statement of each section shows the
// sections in their fixed order.
TEST(WrittenBackOrder, SectionsInFixedOrder)
{
    TempDir dir;
    LogCapture log(dir);
    // The statements stand in the reverse of the order expected below, so no section comes out
    // right merely by keeping its input position. The two interface rules are the exception: nic
    // is another spelling of interface, both land in one list, and that list keeps its order.
    const std::string in =
        "reset sys io\ntrap 10.0.0.9 port 1234 interface 10.0.0.1\nttl 1 2\nsetvar v = 1\n"
        "phone \"atdt 1\"\ninterface listen eth0\nnic drop ipv6\nrestrict default\n"
        "discard average 3\nmru maxdepth 100\nunpeer 10.0.0.5\nmulticastclient 224.0.1.1\n"
        "manycastserver 239.1.1.1\npeer 10.0.0.2\nbroadcastclient\ntinker step 1\n"
        "rlimit memlock 32\ntos floor 2\ndisable ntp\nenable auth\nrequestkey 3\ncontrolkey 2\n"
        "trustedkey 2 3\nkeys \"/k\"\nkeysdir \"/d\"\nrevoke 9\ncrypto host h\n"
        "filegen peerstats type week\nstatistics loopstats\nstatsdir /s\nlogconfig =all\n"
        "automax 12\n";
    // Besides the order, this shows the spelling of the writer: the statsdir path gains quotes and
    // nic drop comes back as interface drop.
    const std::string expected =
        "automax 12\nlogconfig =all\nstatsdir \"/s\"\nstatistics loopstats\n"
        "filegen peerstats type week\ncrypto host h\nrevoke 9\nkeysdir \"/d\"\nkeys \"/k\"\n"
        "trustedkey 2 3\ncontrolkey 2\nrequestkey 3\nenable auth\ndisable ntp\ntos floor 2\n"
        "rlimit memlock 32\ntinker step 1\nbroadcastclient\npeer 10.0.0.2\n"
        "manycastserver 239.1.1.1\nmulticastclient 224.0.1.1\nunpeer 10.0.0.5\n"
        "mru maxdepth 100\ndiscard average 3\nrestrict default\ninterface listen eth0\n"
        "interface drop ipv6\nphone \"atdt 1\"\nsetvar v = 1\nttl 1 2\n"
        "trap 10.0.0.9 port 1234 interface 10.0.0.1\nreset sys io\n";
    EXPECT_EQ(round(in, dir), expected);
}

// There are two ways to handle a bad option value. A refused value takes the whole server or peer
// statement with it, so nothing is written back. An out-of-range poll interval is corrected to a
// limit and the statement stays.
TEST(PeerOptions, RefusedAndCorrected)
{
    TempDir dir;
    LogCapture log(dir);
    const struct {
        const char *in;
        const char *message;
        // True where the statement survives with a corrected value, false where it is dropped and
        // the dump is empty.
        bool kept;
    } cases[] = {
        {"peer 10.1.1.1 ttl 8\n", "ttl: invalid argument", false},
        {"peer 10.1.1.1 ttl -1\n", "ttl: invalid argument", false},
        {"server x key 4294967295\n", "key: invalid argument", false},
        {"server x key -3\n", "key: invalid argument", false},
        {"server x version 255\n", "version: invalid argument", false},
        {"server x mode -1\n", "mode: invalid argument", false},
        {"server x minpoll 256\n", "minpoll: provided value (256) is out of range [3-255])", true},
        {"server x minpoll 3000000000\n",
         "minpoll: provided value (3000000000) is out of range [3-255])", true},
        {"server x maxpoll 18\n", "maxpoll: provided value (18) is out of range [0-17])", true},
    };
    // 3000000000 does not fit a signed 32-bit integer, so its row also checks that the message
    // shows the value as it was typed and not a negative number.
    for (const auto &c : cases) {
        const std::string out = round(c.in, dir);
        EXPECT_TRUE(log.has(c.message)) << c.in << log.text();
        // The text is compared with empty and nothing more; the table of written-back texts holds
        // the clamped values themselves.
        EXPECT_EQ(!out.empty(), c.kept) << c.in << out;
    }
}

// A syntax error costs the command it occurs in and no other: the servers before and after the bad
// line are both in the tree.
TEST(Grammar, SyntaxErrorSkipsTheCommand)
{
    TempDir dir;
    LogCapture log(dir);
    // The path is kept because the second message below names the file.
    const std::string path =
        dir.write("in.conf", "server a.example iburst\nbogus\nserver b.example\n");
    parse_file(path);
    EXPECT_EQ(dump(&cfgt), "server a.example iburst\nserver b.example\n");
    free_config_tree(&cfgt);
    // Each error leaves two messages: one from the parser with the tokens it saw and expected, and
    // one that names the file and the position.
    EXPECT_TRUE(log.has("line 2 column 1 syntax error, unexpected T_String, expecting $end\n"))
        << log.text();
    EXPECT_TRUE(log.has("syntax error in " + path + " line 2, column 1\n")) << log.text();
}

TEST(Grammar, ErrorMessagesListWhatWasExpected)
{
    TempDir dir;
    LogCapture log(dir);
    // The returned text is of no interest here; the call is made for its log messages. Two
    // different kinds of error stand on two lines, so that each gets its own position.
    round("server x ttl\ninterface listen 5\n", dir);
    // The position is where the last lexeme began ("ttl" for the end of
    // command that came too early).
    EXPECT_TRUE(
        log.has("line 1 column 9 syntax error, unexpected T_EOC, expecting T_Integer or T_U_int\n"))
        << log.text();
    // Five tokens would do after listen: only the unexpected one is named.
    EXPECT_TRUE(log.has("line 2 column 18 syntax error, unexpected T_Integer\n")) << log.text();
    // One such line for each of the two bad commands. The second command gets far enough past the
    // recovery, through interface and listen, for its error to be reported in full.
    EXPECT_EQ(log.count("syntax error in "), 2u);
}

// A second error within three tokens of a recovery is not reported again.
TEST(Grammar, ErrorsRightAfterARecoveryAreNotRepeated)
{
    TempDir dir;
    LogCapture log(dir);
    // The second bogus follows the first with nothing but the end of a command between them, which
    // is too close for a new token message.
    round("bogus\nbogus\nserver ok\n", dir);
    EXPECT_EQ(log.count("syntax error, unexpected"), 1u) << log.text();
    // The message with the file name is not held back like the other one, so it counts both bad
    // commands.
    EXPECT_EQ(log.count("syntax error in "), 2u) << log.text();
}

TEST(Grammar, BooleanThatIsNotOne)
{
    TempDir dir;
    LogCapture log(dir);
    // The server line is needed: a fudge is written back together with its server, and without one
    // the dump would be empty.
    EXPECT_EQ(round("server 127.127.1.0\nfudge 127.127.1.0 flag1 2\n", dir),
              "server 127.127.1.0\nfudge 127.127.1.0 flag1 1\n");
    EXPECT_TRUE(log.has("Integer value is not boolean (0 or 1). Assuming 1")) << log.text();
}

TEST(Grammar, DriftfileWanderMustBeFloating)
{
    TempDir dir;
    LogCapture log(dir);
    // The file name was taken before the integer came: it stays.
    EXPECT_EQ(round("driftfile /x 5\n", dir), "driftfile \"/x\"\n");
    // An integer is not taken for a floating value here, whereas 1e-7 in the table of written-back
    // texts is accepted in the same place.
    EXPECT_TRUE(log.has("line 1 column 13 syntax error, unexpected T_Integer, expecting T_EOC"))
        << log.text();
}

TEST(Grammar, CryptoRevokeIsDeprecated)
{
    TempDir dir;
    LogCapture log(dir);
    // The value moves to the statement that replaces the old form. No crypto line is left, since
    // revoke was its sole option.
    EXPECT_EQ(round("crypto revoke 7\n", dir), "revoke 7\n");
    EXPECT_TRUE(log.has("'crypto revoke 7' is deprecated, please use 'revoke 7' instead."))
        << log.text();
}

// Looks at the nodes themselves, for details that a written-back text cannot show: null addresses,
// line numbers, node types and the order of flags.
TEST(Grammar, TreeNodes)
{
    TempDir dir;
    LogCapture log(dir);
    parse_file(dir.write("in.conf",
                         "restrict default nomodify\nrestrict source nopeer\n"
                         "trustedkey 1 (10 ... 20) 5\nsetvar a=b = c\n"));
    // The pointers that are followed next are checked with ASSERT, which ends the test instead of
    // dereferencing null.
    ASSERT_NE(cfgt.restrict_opts, nullptr);
    restrict_node *r1 = cfgt.restrict_opts->phead;
    ASSERT_NE(r1, nullptr);
    // A default without -4 or -6 has no address and no mask. The null address is what tells it
    // from an explicit 0.0.0.0.
    EXPECT_EQ(r1->addr, nullptr);
    EXPECT_EQ(r1->mask, nullptr);
    EXPECT_EQ(r1->line_no, 1);
    ASSERT_NE(r1->flags->phead, nullptr);
    EXPECT_EQ(r1->flags->phead->i, T_Nomodify);
    EXPECT_EQ(r1->flags->phead->link, nullptr);
    restrict_node *r2 = r1->link;
    ASSERT_NE(r2, nullptr);
    EXPECT_EQ(r2->line_no, 2);
    EXPECT_EQ(r2->flags->phead->i, T_Nopeer);
    // The word source is stored as one more flag. It stands behind the flags of the statement,
    // although the statement names it first.
    EXPECT_EQ(r2->flags->phead->link->i, T_Source);

    // A range stays a single node, so 1 (10 ... 20) 5 makes three nodes and not thirteen. The
    // attribute tells the kinds apart, 'i' for a single key and '-' for a range, and decides which
    // member of the value is to be read.
    attr_val *k = cfgt.auth.trusted_key_list->phead;
    EXPECT_EQ(k->attr, 'i');
    EXPECT_EQ(k->type, T_Integer);
    EXPECT_EQ(k->value.i, 1);
    k = k->link;
    EXPECT_EQ(k->attr, '-');
    EXPECT_EQ(k->type, T_Intrange);
    EXPECT_EQ(k->value.r.first, 10);
    EXPECT_EQ(k->value.r.last, 20);
    EXPECT_EQ(k->link->value.i, 5);

    // From a=b = c the name keeps the part before its first equals sign. The strings belong to the
    // tree, so they are compared before it is freed.
    EXPECT_STREQ(cfgt.setvar->phead->var, "a");
    EXPECT_STREQ(cfgt.setvar->phead->val, "c");
    free_config_tree(&cfgt);
}

TEST(Lists, NullNodesAndNullLists)
{
    // Appending a null node to a null list still creates the list, so an empty list and a missing
    // one are different things.
    attr_val_fifo *empty = append_gen_fifo<attr_val>(nullptr, nullptr);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->phead, nullptr);
    // Joining with a null list on either side returns the other list itself, not a copy. That is
    // why this one is destroyed once at the end.
    EXPECT_EQ(concat_gen_fifos<attr_val>(nullptr, empty), empty);
    EXPECT_EQ(concat_gen_fifos<attr_val>(empty, nullptr), empty);

    // The list starts as null and the first append creates it, through the macro's assignment to
    // its first argument.
    attr_val_fifo *a = nullptr;
    APPEND_G_FIFO(a, create_attr_ival(1, 1));
    attr_val_fifo *b = nullptr;
    APPEND_G_FIFO(b, create_attr_ival(2, 2));
    APPEND_G_FIFO(b, create_attr_ival(3, 3));
    // The nodes of b now hang behind those of a, giving 1, 2, 3. They are released with a;
    // destroying b as well would release them twice.
    CONCAT_G_FIFOS(a, b);
    std::vector<int> order;
    for (attr_val *v = a->phead; v != nullptr; v = v->link) {
        order.push_back(v->value.i);
    }
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    destroy_attr_val_fifo(a);
    destroy_attr_val_fifo(empty);
}

TEST(Lists, ManyItemsOnOneLineParseInLinearTime)
{
    // Each item is appended to its list: an append that walked the list
    // made 200,000 items take over a minute. Built with the list checks'
    // full walk (debug builds), a shorter line shows the same.
#ifdef NDEBUG
    const int items = 200000;
#else
    // The short line keeps the full walks of the list checks, which grow with the square of the
    // length, within the time bound.
    const int items = 5000;
#endif
    TempDir dir;
    std::string line = "trustedkey";
    for (int i = 1; i <= items; i++) {
        // Keeps each number within 1 to 65535: item 1 gives 2, item 65534 gives 65535 and item
        // 65535 starts again at 1. The long line therefore repeats keys, and the count below also
        // shows that duplicates are kept.
        line += " " + std::to_string(i % 65535 + 1);
    }
    const std::string path = dir.write("many.conf", line + "\n");
    // Started after the file is written, so that the parse alone is timed. A steady clock does not
    // jump when the system time is set.
    const auto start = std::chrono::steady_clock::now();
    parse_file(path);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_NE(cfgt.auth.trusted_key_list, nullptr);
    int count = 0;
    for (attr_val *v = cfgt.auth.trusted_key_list->phead; v != nullptr; v = v->link) {
        count++;
    }
    // Freed before the checks, since the count and the time are already taken.
    free_config_tree(&cfgt);
    EXPECT_EQ(count, items);
    // Linear work takes well under a second here; the bound only tells a
    // quadratic parse apart.
    EXPECT_LT(took, 20.0);
}

TEST(Include, FilesFollowTheirLineAndEndACommand)
{
    TempDir dir;
    LogCapture log(dir);
    // The end of the file must end the command. Otherwise "server inner" would run on into the
    // next line of the including file.
    dir.write("inner.conf", "server inner");  // no final newline
    const std::string path =
        dir.write("in.conf", "server first\nincludefile " + dir.path() +
                                 "/inner.conf server same-line\nserver last\n");
    parse_file(path);
    // The included file is read after the rest of its line, so same-line comes before inner,
    // although the include statement stands in front of both.
    EXPECT_EQ(dump(&cfgt), "server first\nserver same-line\nserver inner\nserver last\n");
    free_config_tree(&cfgt);
}

TEST(Include, MissingFileAndDepthLimit)
{
    TempDir dir;
    LogCapture log(dir);
    // Every file includes the next one: six levels would be needed.
    for (int i = 1; i <= 6; ++i) {
        // All six files exist, so the sixth is refused for its depth and not because it is
        // missing. The server s before each include and the server t after it show where reading
        // goes down and where it comes back.
        dir.write("l" + std::to_string(i) + ".conf",
                  "server s" + std::to_string(i) + "\nincludefile " + dir.path() + "/l" +
                      std::to_string(i + 1) + ".conf\nserver t" + std::to_string(i) + "\n");
    }
    ::testing::internal::CaptureStderr();
    // The missing file is named after the deep chain, which also shows that the levels have been
    // given back by then and that reading goes on after a failed open.
    parse_file(dir.write("main.conf", "includefile " + dir.path() +
                                          "/l1.conf\n"
                                          "includefile " +
                                          dir.path() + "/none.conf\nserver end\n"));
    // Ends the capture, so it has to come after the parse and before the text is searched. Both
    // messages are expected twice, in the log and on the error stream.
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Files one to five are read. The include in the fifth fails, t5 follows it, and the others
    // finish from the inside out.
    EXPECT_EQ(dump(&cfgt),
              "server s1\nserver s2\nserver s3\nserver s4\nserver s5\n"
              "server t5\nserver t4\nserver t3\nserver t2\nserver t1\nserver end\n");
    free_config_tree(&cfgt);
    EXPECT_TRUE(log.has("getconfig: Maximum include file level exceeded.\n")) << log.text();
    EXPECT_NE(err.find("getconfig: Maximum include file level exceeded.\n"), std::string::npos)
        << err;
    const std::string missing = dir.path() + "/none.conf";
    EXPECT_TRUE(log.has("getconfig: Couldn't open <" + missing + ">\n")) << log.text();
    EXPECT_NE(err.find("getconfig: Couldn't open <" + missing + ">\n"), std::string::npos) << err;
    // The level is -1 when no file is open. A different value here would shift the depth limit for
    // the next parse.
    EXPECT_EQ(curr_include_level, -1);
}

TEST(Grammar, EndStopsReading)
{
    TempDir dir;
    LogCapture log(dir);
    dir.write("inner.conf", "server a\nend\nserver b\n");
    // An end inside an included file stops the whole parse: neither the rest of that file nor the
    // lines left in the outer one are read.
    EXPECT_EQ(round("includefile " + dir.path() + "/inner.conf\nserver c\n", dir), "server a\n");
    // Both files count as closed, although neither was read to its end.
    EXPECT_EQ(curr_include_level, -1);
    EXPECT_EQ(log.count("syntax error"), 0u) << log.text();
}

TEST(RunTime, RefusedStatementsAndTheReply)
{
    TempDir dir;
    LogCapture log(dir);
    // Statements that a running daemon refuses from remote are mixed with permitted ones. The last
    // line shows that reading goes on after the refusals.
    parse_remote(
        "statsdir /tmp\nenable monitor mode7\nfilegen peerstats file x type day link nolink "
        "enable\n"
        "logfile /l\nsaveconfigdir /s\nincludefile /etc/hosts\nserver ok\n");
    // A refusal takes away the option and not the whole statement: monitor stays without mode7,
    // and the filegen keeps enable but neither file, type nor link.
    EXPECT_EQ(dump(&cfgt), "filegen peerstats enable\nenable monitor\nserver ok\n");
    // One each for statsdir, mode7, logfile, saveconfigdir and includefile, and four for the
    // filegen options file, type, link and nolink.
    EXPECT_EQ(remote_config.no_errors, 9);
    // The length is taken from err_pos, which is the end of the text collected so far.
    const std::string reply(remote_config.err_msg, remote_config.err_pos);
    // A result of 0 means that the reply starts with this message, so the first refusal comes
    // first.
    EXPECT_EQ(reply.find("column 10 statsdir remote configuration ignored"), 0u) << reply;
    for (const char *msg :
         {"enable/disable mode7 remote configuration ignored", "filegen file remote config ignored",
          "filegen type remote config ignored", "filegen link remote config ignored",
          "filegen nolink remote config ignored", "logfile remote config ignored",
          "saveconfigdir remote config ignored", "remote includefile ignored"}) {
        EXPECT_NE(reply.find(msg), std::string::npos) << msg << " in " << reply;
    }
    // The messages are joined into one line; a line end in the reply would break it up.
    EXPECT_EQ(std::count(reply.begin(), reply.end(), '\n'), 0);
    free_config_tree(&cfgt);
}

TEST(RunTime, ReplyNeverOverflows)
{
    TempDir dir;
    LogCapture log(dir);
    std::string text;
    // The statement has 12 characters, so the loop stops at 84 of them with 1008 characters. Each
    // one is refused and adds a message.
    while (text.size() < 1000) {
        text += "statsdir /x\n";
    }
    parse_remote(text);
    EXPECT_GT(remote_config.no_errors, 60);
    // The position stops at the last element, which the next check finds to be the terminating
    // null. A position beyond it would make the reader of the reply run past the buffer.
    EXPECT_EQ(remote_config.err_pos, static_cast<int>(sizeof(remote_config.err_msg)) - 1);
    EXPECT_EQ(remote_config.err_msg[remote_config.err_pos], '\0');
    free_config_tree(&cfgt);
}

TEST(RunTime, SyntaxErrorAndValidStatement)
{
    TempDir dir;
    LogCapture log(dir);
    parse_remote("bogus line\nserver 10.0.0.1\n");
    EXPECT_EQ(dump(&cfgt), "server 10.0.0.1\n");
    // The two words on the bad line count as one error, and the valid statement after it adds
    // none.
    EXPECT_EQ(remote_config.no_errors, 1);
    EXPECT_TRUE(log.has("syntax error in remote config from 127.0.0.1 line 1, column 1"))
        << log.text();
    free_config_tree(&cfgt);
}

TEST(Header, SourceKindAndTime)
{
    TempDir dir;
    LogCapture log(dir);
    parse_remote("server 10.0.0.1\n", "192.0.2.7");
    // Replaces the time of the parse, so that the expected header does not depend on the clock.
    cfgt.timestamp = 86400 * 365;  // 1971-01-01 00:00:00 UTC (the tests run with TZ=UTC)
    EXPECT_EQ(dump(&cfgt, 1),
              "# 1971-01-01 00:00:00 peerquery remote config from 192.0.2.7\n"
              "server 10.0.0.1\n");
    free_config_tree(&cfgt);

    parse_file(dir.write("in.conf", "server x\n"));
    // The header takes its wording from the kind of source, which is set by hand here to get the
    // startup form with the path.
    cfgt.source.attr = CONF_SOURCE_FILE;
    cfgt.timestamp = 0;
    EXPECT_EQ(dump(&cfgt, 1), "# 1970-01-01 00:00:00 startup configuration file " + dir.path() +
                                  "/in.conf\nserver x\n");
    free_config_tree(&cfgt);
}

TEST(History, EveryTreeInOrder)
{
    TempDir dir;
    LogCapture log(dir);
    const char *texts[] = {"server one\n", "server two\n"};
    // Points at the link to be filled next, first the head of the history and then the link of the
    // last copy, so the trees stay in the order they were parsed.
    config_tree **tail = &cfg_tree_history;
    for (const char *text : texts) {
        parse_remote(text);
        // Allocated with emalloc because free_all_config_trees releases the copies at the end. The
        // assignment that follows copies pointers, not the lists behind them.
        auto *copy = static_cast<config_tree *>(emalloc(sizeof(config_tree)));
        *copy = cfgt;
        // From here on the lists belong to the copy. Without this reset cfgt would still point at
        // them, and the next parse would work on the nodes of the tree in the history.
        init_syntax_tree(&cfgt);
        *tail = copy;
        tail = &copy->link;
    }
    const std::string text =
        output_capture::written([](FILE *f) { EXPECT_EQ(dump_all_config_trees(f, 0), 0); });
    EXPECT_EQ(text, "server one\nserver two\n");
    // Also sets the head to null, so a later user of the history does not follow released trees.
    free_all_config_trees();
    EXPECT_EQ(cfg_tree_history, nullptr);
}

// A stream that fails is reported, never taken for success.
TEST(History, WriteErrorIsReported)
{
    TempDir dir;
    LogCapture log(dir);
    parse_file(dir.write("in.conf", "server x\n"));
    // On Linux this device refuses each write with the error for a full disk, which gives a
    // failing stream without filling anything.
    FILE *full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    // Without a buffer the write fails during the dump. With one, so short a text could wait in
    // the buffer until fclose, after the result has been checked.
    std::setvbuf(full, nullptr, _IONBF, 0);
    EXPECT_NE(dump_config_tree(&cfgt, full, 0), 0);
    std::fclose(full);
    free_config_tree(&cfgt);
}

TEST(NormalDtoa, ShortestExponent)
{
    // Negative exponents lose their padding zero, so 1.5e-05 becomes 1.5e-5, while positive ones
    // keep it, as in 1e+06. Exponents without a leading zero stay as they are. At most six
    // significant digits are kept: 123456789 gives 1.23457e+08.
    const struct {
        double d;
        const char *text;
    } cases[] = {
        {0.000015, "1.5e-5"},
        {2.5, "2.5"},
        {1e6, "1e+06"},
        {1e-7, "1e-7"},
        {0, "0"},
        {-3.25e-10, "-3.25e-10"},
        {123456789.0, "1.23457e+08"},
        {1e100, "1e+100"},
        {0.1, "0.1"},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(normal_dtoa(c.d), c.text) << c.d;
    }
}

TEST(Fuzzish, SimulatorStyleReturnsAfterTheSection)
{
    TempDir dir;
    LogCapture log(dir);
    // Inside the section semicolons end the statements, outside it line ends do. The setvar line
    // is read correctly only if the parser has changed back by then.
    EXPECT_EQ(round("simulate { beep_delay = 1; server = a { server_offset = 1; duration = 2 { "
                    "jitter = 1; }}}\n"
                    "setvar x = y\n",
                    dir),
              "setvar x = y\n");
    EXPECT_EQ(old_config_style, 1);
    ASSERT_EQ(log.count("syntax error"), 0u) << log.text();
}

// The configurations under tests/data/config, written back, are their
// golden texts; and a golden text, read again, is written back unchanged.
TEST(Golden, RoundTrip)
{
    const fs::path data = fs::path(TEMPUS_SOURCE_DIR) / "tests/data/config";
    int files = 0;
    for (const auto &entry : fs::directory_iterator(data)) {
        // The golden texts lie in the same directory and are skipped here; each is found through
        // its configuration's name.
        if (entry.path().extension() != ".conf") {
            continue;
        }
        ++files;
        TempDir dir;
        LogCapture log(dir);
        const fs::path golden = fs::path(entry.path()).replace_extension(".golden");
        const std::string want = slurp(golden.string());
        // Include files name their neighbours relative to the data directory.
        const fs::path cwd = fs::current_path();
        // Changed for the parse alone and set back at once, as the working directory belongs to
        // the whole process.
        fs::current_path(data);
        parse_file(entry.path().string());
        fs::current_path(cwd);
        EXPECT_EQ(dump(&cfgt), want) << entry.path();
        free_config_tree(&cfgt);
        // The golden text is already in the writer's own form, so a second pass must not change
        // it.
        EXPECT_EQ(round(want, dir), want) << golden;
    }
    // An empty directory would otherwise pass without having compared anything.
    EXPECT_GT(files, 0);
}

}  // namespace
