// The option library's entry, the version text and configuration lookup.
#include <cstdlib>
#include <sys/wait.h>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "ntp_findconfig.h"
#include "ntp_libopts.h"
#include "tempusd-opts.h"

namespace {

// program, blank, release@mark-o, blank, weekday month day time zone year,
// blank, build number in parentheses.
const std::regex version_form(
    R"(^(\S+) (\d+\.\d+\.\d+)@[0-9A-Za-z.]+-o [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\d )"
    R"(\d\d:\d\d:\d\d [A-Z]+ \d{4} \(\d+\)$)");

TEST(FindConfig, ReturnsItsArgumentUnchanged) {
    for (const char *name : {"/etc/ntp.conf", "ntp.conf", "../conf/include.conf", "", "./a b"}) {
        EXPECT_EQ(FindConfig(name), name) << name;
    }
}

TEST(VersionText, DaemonTextHasTheVersionForm) {
    std::smatch m;
    const std::string text = Version;
    ASSERT_TRUE(std::regex_match(text, m, version_form)) << text;
    EXPECT_EQ(m[1], "tempusd");
}

TEST(VersionText, OtherProgramsGetTheSameTail) {
    const std::string daemon = Version;
    const std::string other = ntp_version_text("peerquery");
    ASSERT_TRUE(std::regex_match(other, version_form)) << other;
    EXPECT_EQ(other.substr(std::string("peerquery").size()), daemon.substr(std::string("tempusd").size()));
}

// Option processing ends or returns in a child, so that each case starts
// from the untouched option table.
void first_operand_is_one() {
    char prog[] = "tempusd";
    char op1[] = "server1";
    char op2[] = "server2";
    char *argv[] = {prog, op1, op2, nullptr};
    const int first = ntpOptionProcess(&tempusdOptions, 3, argv);
    std::_Exit(first == 1 ? 0 : 10 + first);
}

void version_named_after_table() {
    char prog[] = "/some/where/renamed";
    char *argv[] = {prog, nullptr};
    ntpOptionProcess(&tempusdOptions, 1, argv);
    std::_Exit(std::string(Version).rfind("tempusd ", 0) == 0 ? 0 : 1);
}

TEST(NtpOptionProcess, ReturnsIndexOfFirstOperand) {
    EXPECT_EXIT(first_operand_is_one(), testing::ExitedWithCode(0), "");
}

TEST(NtpOptionProcess, NamesVersionAfterTheOptionTable) {
    EXPECT_EXIT(version_named_after_table(), testing::ExitedWithCode(0), "");
}

// Ended by the library with a failure status, not returned (99).
bool failed_in_library(int status) {
    return WIFEXITED(status) && WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 99;
}

TEST(NtpOptionProcess, LibraryEndsProcessForVersionHelpAndMisuse) {
    const struct {
        const char *arg;
        bool success;
    } cases[] = {{"--version", true}, {"--version=c", true}, {"--help", true}, {"-?", true},
                 {"--no-such-option", false}, {"-M", false}};
    for (const auto &c : cases) {
        auto run = [&] {
            char prog[] = "tempusd";
            std::string arg = c.arg;
            char *argv[] = {prog, arg.data(), nullptr};
            ntpOptionProcess(&tempusdOptions, 2, argv);
            std::_Exit(99); // option processing returned
        };
        if (c.success)
            EXPECT_EXIT(run(), testing::ExitedWithCode(0), "") << c.arg;
        else
            EXPECT_EXIT(run(), failed_in_library, "") << c.arg;
    }
}

} // namespace
