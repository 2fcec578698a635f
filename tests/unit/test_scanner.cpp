// The configuration scanner: keyword table, follow classes, numbers,
// quoting, comments, positions, over-long items and unreadable numbers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "config_testlib.h"

using namespace config_test;

namespace {

// One token as text: its grammar name, with the value of strings and numbers.
std::string describe(int token)
{
    std::string text = token_name(token);
    switch (token) {
    case T_String:
        text += "(" + std::string(yylval.String) + ")";
        std::free(yylval.String);
        break;
    case T_Integer: text += "(" + std::to_string(yylval.Integer) + ")"; break;
    case T_U_int: text += "(" + std::to_string(yylval.U_int) + ")"; break;
    case T_Double: {
        // Shortest form, and the same under any locale.
        char buf[64];
        const auto res = std::to_chars(buf, buf + sizeof buf, yylval.Double);
        text += "(" + std::string(buf, res.ptr) + ")";
        break;
    }
    default: EXPECT_EQ(yylval.Integer, token) << "a keyword carries its own number"; break;
    }
    return text;
}

std::vector<std::string> drain(size_t limit = 200)
{
    std::vector<std::string> tokens;
    for (int token; tokens.size() < limit && (token = yylex()) != 0;) {
        tokens.push_back(describe(token));
    }
    return tokens;
}

// Every token of text read as a configuration file.
std::vector<std::string> lex_file(const std::string &text)
{
    TempDir dir;
    const std::string path = dir.write("in.conf", text);
    EXPECT_EQ(lex_init_stack(path.c_str()), 0);
    std::vector<std::string> tokens = drain();
    lex_drain_stack();
    return tokens;
}

// Every token of text read as run-time configuration text.
std::vector<std::string> lex_remote(const std::string &text)
{
    std::memset(&remote_config, 0, sizeof remote_config);
    std::memcpy(remote_config.buffer, text.data(),
                std::min(text.size(), sizeof remote_config.buffer - 1));
    lex_init_remote("remote config from 127.0.0.1");
    std::vector<std::string> tokens = drain();
    lex_drain_stack();
    input_from_file = 1;
    ip_file = nullptr;
    return tokens;
}

using Tokens = std::vector<std::string>;

struct LexCase {
    const char *text;
    Tokens tokens;
};

class ScannerLines : public ::testing::TestWithParam<LexCase> {};

TEST_P(ScannerLines, TokensOfOneLine)
{
    const LexCase &c = GetParam();
    EXPECT_EQ(lex_file(c.text), c.tokens) << "file: " << c.text;
    EXPECT_EQ(lex_remote(c.text), c.tokens) << "run-time text: " << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ScannerLines,
    ::testing::Values(
        // The host after server is a string, even one that is a keyword.
        LexCase{"server -4 ntp\n", {"T_Server", "T_Ipv4_flag", "T_String(ntp)", "T_EOC"}},
        LexCase{"server peer iburst\n", {"T_Server", "T_String(peer)", "T_Iburst", "T_EOC"}},
        LexCase{"restrict -4 default\n", {"T_Restrict", "T_Ipv4_flag", "T_Default", "T_EOC"}},
        LexCase{
            "restrict -6 ::1 mask ffff::\n",
            {"T_Restrict", "T_Ipv6_flag", "T_String(::1)", "T_Mask", "T_String(ffff::)", "T_EOC"}},
        LexCase{"phone \"a b\" a=b x\n",
                {"T_Phone", "T_String(a b)", "T_String(a=b)", "T_String(x)", "T_EOC"}},
        LexCase{"setvar greeting = hello default\n",
                {"T_Setvar", "T_String(greeting)", "'='", "T_String(hello)", "T_Default", "T_EOC"}},
        LexCase{"setvar motd = \"a b = {c}\"\n",
                {"T_Setvar", "T_String(motd)", "'='", "T_String(a b = {c})", "T_EOC"}},
        LexCase{"# comment\n", {"T_EOC"}},
        LexCase{"server x # comment\n", {"T_Server", "T_String(x)", "T_EOC"}},
        LexCase{"server x#comment\n", {"T_Server", "T_String(x)", "T_EOC"}},
        LexCase{"ttl 2147483647 2147483648 0x7f -5 1.5e3 10.0.0.1\n",
                {"T_Ttl", "T_Integer(2147483647)", "T_U_int(2147483648)", "T_U_int(127)",
                 "T_Integer(-5)", "T_Double(1500)", "T_String(10.0.0.1)", "T_EOC"}},
        LexCase{"ttl 4294967295 0XFFFFFFFF 0002147483648 -2147483648\n",
                {"T_Ttl", "T_U_int(4294967295)", "T_U_int(4294967295)", "T_U_int(2147483648)",
                 "T_Integer(-2147483648)", "T_EOC"}},
        LexCase{"tos 1. .5 1e -2.5E-3 +3 . e5 - 1.2.3\n",
                {"T_Tos", "T_Double(1)", "T_Double(0.5)", "T_Double(1)", "T_Double(-0.0025)",
                 "T_Double(3)", "T_String(.)", "T_String(e5)", "T_String(-)", "T_String(1.2.3)",
                 "T_EOC"}},
        // Keywords match exactly, case included; a prefix is no keyword.
        LexCase{"Server pee peers peerstats peer\n",
                {"T_String(Server)", "T_String(pee)", "T_String(peers)", "T_Peerstats", "T_Peer",
                 "T_EOC"}},
        // Text before the opening quote stays part of the lexeme.
        LexCase{"phone abc\"d e\"\n", {"T_Phone", "T_String(abcd e)", "T_EOC"}},
        // A quoted string of blanks ends the command; an empty one is nothing.
        LexCase{"phone \"  \"\n", {"T_Phone", "T_EOC", "T_EOC"}},
        LexCase{"phone \"\" x\n", {"T_Phone", "T_String(x)", "T_EOC"}},
        // A string that is not closed ends at the newline.
        LexCase{"phone \"open\nserver x\n",
                {"T_Phone", "T_String(open)", "T_EOC", "T_Server", "T_String(x)", "T_EOC"}},
        // Special characters stand alone while a keyword is expected.
        LexCase{"trustedkey 1 (10 ... 20)\n",
                {"T_Trustedkey", "T_Integer(1)", "'('", "T_Integer(10)", "T_Ellipsis",
                 "T_Integer(20)", "')'", "T_EOC"}},
        LexCase{"a,b|c;\n",
                {"T_String(a)", "$undefined", "T_String(b)", "$undefined", "T_String(c)",
                 "$undefined", "T_EOC"}},
        // A quoted "-4" is still the address-family flag.
        LexCase{"server \"-4\" x\n", {"T_Server", "T_Ipv4_flag", "T_String(x)", "T_EOC"}},
        // The last line needs no newline to end its command.
        LexCase{"server x", {"T_Server", "T_String(x)", "T_EOC"}},
        LexCase{"server x # trailing comment", {"T_Server", "T_String(x)", "T_EOC"}},
        LexCase{"\n\n   \t\n", {"T_EOC", "T_EOC", "T_EOC"}},
        // Strings to the end of the command keep even keyword-like words.
        LexCase{"logconfig =syncall +clockall server\nserver x\n",
                {"T_Logconfig", "T_String(=syncall)", "T_String(+clockall)", "T_String(server)",
                 "T_EOC", "T_Server", "T_String(x)", "T_EOC"}}));

// A keyword's follow class decides what the next word is taken for.
TEST(Scanner, FollowClassOfEveryKeyword)
{
    const std::set<std::string> string_next = {
        "abbrev",   "broadcast",      "digest",         "driftfile",     "file",    "fudge",
        "host",     "ident",          "includefile",    "keys",          "keysdir", "leapfile",
        "logfile",  "manycastclient", "ntpsigndsocket", "peer",          "pidfile", "pool",
        "pw",       "randfile",       "refid",          "saveconfigdir", "server",  "setvar",
        "statsdir", "trap",           "unconfig",       "unpeer"};
    const std::set<std::string> strings_to_eoc = {"logconfig", "manycastserver", "multicastclient",
                                                  "phone"};
    int keywords = 0;
    for (int token = 258; token <= 443; ++token) {
        const std::string kw = keyword(token);
        if (kw == "(keyword not found)") {
            continue;
        }
        ++keywords;
        const Tokens got = lex_file(kw + " default default\n");
        ASSERT_EQ(got.size(), 4u) << kw;
        EXPECT_EQ(got[0], token_name(token)) << "keyword table and token list disagree on " << kw;
        if (strings_to_eoc.count(kw)) {
            EXPECT_EQ(got[1], "T_String(default)") << kw;
            EXPECT_EQ(got[2], "T_String(default)") << kw;
        } else if (string_next.count(kw)) {
            EXPECT_EQ(got[1], "T_String(default)") << kw;
            EXPECT_EQ(got[2], "T_Default") << kw;
        } else {
            EXPECT_EQ(got[1], "T_Default") << kw;
            EXPECT_EQ(got[2], "T_Default") << kw;
        }
    }
    EXPECT_EQ(keywords, 177);
}

TEST(Scanner, KeywordTextsAndTokenNames)
{
    EXPECT_STREQ(keyword(258), "abbrev");
    EXPECT_STREQ(keyword(290), "...");
    EXPECT_STREQ(keyword(320), "-4");
    EXPECT_STREQ(keyword(443), "proc_delay");
    for (int token : {433, 500, 287, 257, 0, -1, 444}) {
        EXPECT_STREQ(keyword(token), "(keyword not found)") << token;
    }
    EXPECT_STREQ(token_name(0), "$end");
    EXPECT_STREQ(token_name(256), "error");
    EXPECT_STREQ(token_name('='), "'='");
    EXPECT_STREQ(token_name('}'), "'}'");
    EXPECT_STREQ(token_name(277), "T_ControlKey");
    EXPECT_STREQ(token_name(290), "T_Ellipsis");
    EXPECT_STREQ(token_name(374), "T_NtpSignDsocket");
    EXPECT_STREQ(token_name(436), "T_Sim_Duration");
    EXPECT_STREQ(token_name(427), "T_WanderThreshold");
    EXPECT_STREQ(token_name(','), "$undefined");
    EXPECT_STREQ(token_name(444), "$undefined");
    EXPECT_STREQ(token_name(100000), "$undefined");
}

TEST(Scanner, QuoteIfNeeded)
{
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"abc", "abc"},     {"\"a b\"", "\"a b\""}, {"a b", "\"a b\""}, {"x=1", "\"x=1\""},
        {"a\tb", "a\tb"},   {"a#b", "a#b"},         {"{", "\"{\""},     {"", ""},
        {"a;b", "\"a;b\""}, {"a|b", "\"a|b\""},     {"a,b", "\"a,b\""}, {"(x)", "\"(x)\""},
    };
    for (const auto &c : cases) {
        char *q = quote_if_needed(c.in);
        EXPECT_STREQ(q, c.out) << c.in;
        std::free(q);
    }
}

// Lexemes start where the column counter stood before their first
// character: from 0 on a file's first line, from 1 on later lines and in
// run-time text.
TEST(Scanner, LexemePositions)
{
    TempDir dir;
    const std::string path = dir.write("in.conf", "server a\n  peer  b\n");
    ASSERT_EQ(lex_init_stack(path.c_str()), 0);
    const int expected[][2] = {{1, 0}, {1, 7}, {1, 7}, {2, 3}, {2, 9}};
    for (const auto &pos : expected) {
        const int token = yylex();
        ASSERT_NE(token, 0);
        if (token == T_String) {
            std::free(yylval.String);
        }
        if (token != T_EOC) {
            EXPECT_EQ(ip_file->prev_token_line_no, pos[0]);
            EXPECT_EQ(ip_file->prev_token_col_no, pos[1]);
        }
    }
    lex_drain_stack();

    std::memset(&remote_config, 0, sizeof remote_config);
    std::strcpy(remote_config.buffer, "server a\n");
    lex_init_remote("remote config from 127.0.0.1");
    ASSERT_EQ(yylex(), T_Server);
    EXPECT_EQ(ip_file->prev_token_col_no, 1);
    ASSERT_EQ(yylex(), T_String);
    std::free(yylval.String);
    EXPECT_EQ(ip_file->prev_token_col_no, 8);
    lex_drain_stack();
    input_from_file = 1;
}

// Bytes above 127 are dropped without notice, from a file and from
// run-time text alike, and take no column.
TEST(Scanner, HighBytesAreDropped)
{
    EXPECT_EQ(lex_file("ser\xff\x80ver x\xc3\n"), (Tokens{"T_Server", "T_String(x)", "T_EOC"}));
    EXPECT_EQ(lex_remote("ser\xffver x\xc3\n"), (Tokens{"T_Server", "T_String(x)", "T_EOC"}));
}

// Run-time text ends at its zero byte; a text without a final newline
// still ends its last command without reading past the text.
TEST(Scanner, RunTimeTextEnds)
{
    EXPECT_EQ(lex_remote("server x"), (Tokens{"T_Server", "T_String(x)", "T_EOC"}));
    EXPECT_EQ(lex_remote("phone \"x"), (Tokens{"T_Phone", "T_String(x)", "T_EOC"}));
    std::memset(&remote_config, 'a', sizeof remote_config.buffer);  // no zero byte at all
    lex_init_remote("remote config from 127.0.0.1");
    const Tokens got = drain();
    EXPECT_EQ(got.size(), 2u);
    lex_drain_stack();
    input_from_file = 1;
}

TEST(Scanner, LexemeLengthLimit)
{
    TempDir dir;
    LogCapture log(dir);
    const std::string longest(1024, 'a');
    EXPECT_EQ(lex_file("phone " + longest + "\n"),
              (Tokens{"T_Phone", "T_String(" + longest + ")", "T_EOC"}));
    const std::string quoted(1024, 'q');
    EXPECT_EQ(lex_file("phone \"" + quoted + "\"\n"),
              (Tokens{"T_Phone", "T_String(" + quoted + ")", "T_EOC"}));
    EXPECT_EQ(log.text(), "");
}

void lex_file_and_exit(const std::string &text)
{
    syslogit = 0;
    lex_file(text);
    std::exit(0);
}

// Reading a file an item too long or a number that cannot be held ends
// the daemon with status 1 after the message.
TEST(ScannerDeathTest, FileItemsThatEndTheDaemon)
{
    const std::string cut(50, 'b');
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"phone x\nphone " + std::string(1025, 'b') + "\n",
         "configuration item on line 2 longer than limit of 50, began with '" + cut + "'"},
        {"phone \"" + std::string(1025, 'b') + "\"\n",
         "configuration item on line 1 longer than limit of 50, began with '" + cut + "'"},
        {"ttl -2147483649\n", "Integer cannot be represented: -2147483649"},
        {"ttl -99999999999999999999999\n",
         "Integer cannot be represented: -99999999999999999999999"},
        {"key 4294967296\n", "U_int cannot be represented: 4294967296"},
        {"key 0x100000000\n", "U_int cannot be represented: 0x100000000"},
        {"ttl 0x\n", "U_int cannot be represented: 0x"},
        {"tos mindist 1e-400\n", "Double too large to represent: 1e-400"},
    };
    for (const auto &c : cases) {
        EXPECT_EXIT(lex_file_and_exit(c.text), ::testing::ExitedWithCode(1),
                    ::testing::HasSubstr(c.message))
            << c.text.substr(0, 40);
    }
}

// In run-time text the same items end the parse, not the daemon.
TEST(Scanner, RunTimeItemsThatEndTheParse)
{
    TempDir dir;
    LogCapture log(dir);
    EXPECT_EQ(lex_remote("ttl 5 0x 7\nserver x\n"), (Tokens{"T_Ttl", "T_Integer(5)"}));
    EXPECT_TRUE(log.has("U_int cannot be represented: 0x"));
    EXPECT_EQ(lex_remote("ttl 4294967296\n"), (Tokens{"T_Ttl"}));
    EXPECT_TRUE(log.has("U_int cannot be represented: 4294967296"));
    EXPECT_EQ(lex_remote("ttl -2147483649\n"), (Tokens{"T_Ttl"}));
    EXPECT_TRUE(log.has("Integer cannot be represented: -2147483649"));
    // A value too large is infinity, and accepted.
    const Tokens big = lex_remote("tos maxdist 1e999\n");
    ASSERT_EQ(big.size(), 4u);
    EXPECT_EQ(big[2], "T_Double(inf)");
}

// Number conversion does not follow the process's locale: under one whose
// decimal point is a comma, "1.5" is still one and a half. A locale with a
// point would prove nothing, so none is taken in its place.
TEST(Scanner, NumbersIgnoreTheLocale)
{
    const char *comma_locale = nullptr;
    for (const char *name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "nl_NL.UTF-8"}) {
        if (std::setlocale(LC_NUMERIC, name) != nullptr &&
            std::string(std::localeconv()->decimal_point) == ",") {
            comma_locale = name;
            break;
        }
    }
    if (comma_locale == nullptr) {
        std::setlocale(LC_NUMERIC, "C");
        GTEST_SKIP()
            << "no locale with a decimal comma (scripts/install-deps.sh makes de_DE.UTF-8)";
    }
    const Tokens got = lex_file("tos 1.5 2.25e1\n");
    std::setlocale(LC_NUMERIC, "C");
    EXPECT_EQ(got, (Tokens{"T_Tos", "T_Double(1.5)", "T_Double(22.5)", "T_EOC"})) << comma_locale;
}

TEST(Scanner, DebugTrace)
{
    debug = 4;
    ::testing::internal::CaptureStdout();
    lex_file("server x\n");
    const std::string out = ::testing::internal::GetCapturedStdout();
    debug = 0;
    EXPECT_NE(out.find("yylex: lexeme 'server' -> T_Server\n"), std::string::npos) << out;
    EXPECT_NE(out.find("yylex: lexeme 'x' -> T_String\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\t<end of command>\n"), std::string::npos) << out;
}

}  // namespace
