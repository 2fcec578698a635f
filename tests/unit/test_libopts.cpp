// The option library's entry, the version text and configuration lookup.
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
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

// The name is passed through without a search or a check that the file exists: relative, empty and
// blank-containing names come back as they went in.
TEST(FindConfig, ReturnsItsArgumentUnchanged)
{
    for (const char *name : {"/etc/ntp.conf", "ntp.conf", "../conf/include.conf", "", "./a b"}) {
        EXPECT_EQ(FindConfig(name), name) << name;
    }
}

TEST(VersionText, DaemonTextHasTheVersionForm)
{
    std::smatch m;
    // The match results keep iterators into the searched string, so it has to be a named variable
    // that lives as long as m.
    const std::string text = Version;
    ASSERT_TRUE(std::regex_match(text, m, version_form)) << text;
    EXPECT_EQ(m[1], "tempusd");
}

TEST(VersionText, OtherProgramsGetTheSameTail)
{
    const std::string daemon = Version;
    const std::string other = ntp_version_text("peerquery");
    ASSERT_TRUE(std::regex_match(other, version_form)) << other;
    // The program names differ in length, 9 characters against 7, so each text is cut after its
    // own name before the rest is compared.
    EXPECT_EQ(other.substr(std::string("peerquery").size()),
              daemon.substr(std::string("tempusd").size()));
}

// Option processing ends or returns in a child, so that each case starts
// from the untouched option table.
void first_operand_is_one()
{
    char prog[] = "tempusd";
    char op1[] = "server1";
    char op2[] = "server2";
    char *argv[] = {prog, op1, op2, nullptr};
    // The count passed is 3, without the closing null. With no options given, the first operand is
    // at index 1.
    const int first = ntpOptionProcess(&tempusdOptions, 3, argv);
    // The exit status carries the result to the parent: 0 for index 1, otherwise 10 plus the
    // index, so a wrong index 2 shows up as 12. _Exit skips exit handlers and static destructors
    // of the forked test program.
    std::_Exit(first == 1 ? 0 : 10 + first);
}

void version_named_after_table()
{
    // The path and name differ from the table's program name on purpose: the text must not follow
    // argv[0].
    char prog[] = "/some/where/renamed";
    char *argv[] = {prog, nullptr};
    ntpOptionProcess(&tempusdOptions, 1, argv);
    // rfind with position 0 can match only at the start, so this is a prefix test. The blank in
    // the pattern rules out longer names.
    std::_Exit(std::string(Version).rfind("tempusd ", 0) == 0 ? 0 : 1);
}

TEST(NtpOptionProcess, ReturnsIndexOfFirstOperand)
{
    // EXPECT_EXIT runs the call in a child process and checks its exit status; the empty pattern
    // accepts whatever is written to stderr.
    EXPECT_EXIT(first_operand_is_one(), testing::ExitedWithCode(0), "");
}

TEST(NtpOptionProcess, NamesVersionAfterTheOptionTable)
{
    EXPECT_EXIT(version_named_after_table(), testing::ExitedWithCode(0), "");
}

// Ended by the library with a failure status, not returned (99).
bool failed_in_library(int status)
{
    // WEXITSTATUS means something only after a normal exit, so that is tested first. A child
    // killed by a signal therefore does not count as a proper refusal.
    return WIFEXITED(status) && WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 99;
}

TEST(NtpOptionProcess, LibraryEndsProcessForVersionHelpAndMisuse)
{
    const struct {
        const char *arg;
        bool success;
    } cases[] = {{"--version", true}, {"--version=c", true},       {"--help", true},
                 {"-?", true},        {"--no-such-option", false}, {"-M", false}};
    for (const auto &c : cases) {
        auto run = [&] {
            char prog[] = "tempusd";
            // The options need writable characters in argv, which data() gives; the string lives
            // until the child ends.
            std::string arg = c.arg;
            char *argv[] = {prog, arg.data(), nullptr};
            ntpOptionProcess(&tempusdOptions, 2, argv);
            // 99 fails both kinds of case: it is not the 0 expected of --version and --help, and
            // failed_in_library excludes it.
            std::_Exit(99);  // option processing returned
        };
        if (c.success)
            EXPECT_EXIT(run(), testing::ExitedWithCode(0), "") << c.arg;
        else
            EXPECT_EXIT(run(), failed_in_library, "") << c.arg;
    }
}

// ---- the rc file of the current directory ----

// A scratch directory made the current one for the test's life.
class RcDir : public testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/rcdir.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // With a null buffer getcwd allocates the result itself, so it is freed after copying. It
        // must run before chdir, or the way back would be lost.
        char *cwd = getcwd(nullptr, 0);
        ASSERT_NE(cwd, nullptr);
        old_cwd_ = cwd;
        std::free(cwd);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        const char *home = std::getenv("HOME");
        old_home_ = home != nullptr ? home : "";
        // Keeps the user's real home directory out of the tests, and makes sure that home is not
        // the scratch directory, a case with a rule of its own.
        setenv("HOME", "/nonexistent", 1);
    }
    // The process goes back to its old directory before the scratch one is deleted, as the tests
    // that follow share the same working directory.
    void TearDown() override
    {
        (void)chdir(old_cwd_.c_str());
        setenv("HOME", old_home_.c_str(), 1);
        unsetenv(NTP_TRUSTED_RCDIR_VAR);
        (void)std::system(("rm -rf " + dir_).c_str());
    }
    void make(const char *name, mode_t mode, uid_t owner)
    {
        FILE *f = std::fopen(name, "w");
        ASSERT_NE(f, nullptr);
        std::fputs("[X]\n", f);
        std::fclose(f);
        // The mode is set explicitly because fopen creates the file under the umask, which could
        // remove the group and world write bits that some cases need.
        ASSERT_EQ(chmod(name, mode), 0);
        // A group of -1 leaves the group as it is.
        ASSERT_EQ(chown(name, owner, static_cast<gid_t>(-1)), 0);
    }
    static const char *trusted_dir() { return std::getenv(NTP_TRUSTED_RCDIR_VAR); }
    std::string dir_, old_cwd_, old_home_;
};

TEST_F(RcDir, OnlyAnOwnRegularFileNobodyElseMayWriteIsTrusted)
{
    const uid_t me = getuid();
    if (me != 0)
        GTEST_SKIP() << "giving a file to another user needs root";
    // This id only has to differ from the current user's, which is 0 once the skip above is
    // passed.
    const uid_t other = 65534;
    make("target", 0644, me);
    ASSERT_EQ(mkdir("adir", 0755), 0);
    // The target is itself an own file with mode 0644 and would qualify, so the refusal of "alink"
    // shows that the link is judged and not followed.
    ASSERT_EQ(symlink("target", "alink"), 0);
    const struct {
        const char *what;
        const char *name;
        mode_t mode;  // 0: made above
        uid_t owner;
        bool trusted;
    } cases[] = {
        {"own, mode 0644", "a", 0644, me, true},
        {"own, mode 0600", "b", 0600, me, true},
        {"own, mode 0444", "c", 0444, me, true},
        {"writable by the group", "d", 0664, me, false},
        {"writable by anybody", "e", 0606, me, false},
        {"another user's", "f", 0644, other, false},
        {"a link to an own file", "alink", 0, me, false},
        {"a directory", "adir", 0, me, false},
        {"missing", "nosuch", 0, me, false},
    };
    for (const auto &c : cases) {
        if (c.mode != 0)
            make(c.name, c.mode, c.owner);
        EXPECT_EQ(ntp_rcfile_trusted(c.name), c.trusted) << c.what;
    }
}

TEST_F(RcDir, TrustedFileNamesTheDirectoryForTheOptionLibrary)
{
    // A value inherited from the environment must not survive: without a file that passes the
    // check, the variable has to be gone.
    setenv(NTP_TRUSTED_RCDIR_VAR, "/left/over", 1);
    ntp_trust_rcdir(".ntprc");
    EXPECT_EQ(trusted_dir(), nullptr) << "no file: the variable is cleared";
    make(".ntprc", 0666, getuid());
    ntp_trust_rcdir(".ntprc");
    EXPECT_EQ(trusted_dir(), nullptr);
    // Only the mode changes between the two calls, from 0666 to 0644, so the write permission
    // alone decides.
    ASSERT_EQ(chmod(".ntprc", 0644), 0);
    ntp_trust_rcdir(".ntprc");
    ASSERT_NE(trusted_dir(), nullptr);
    char *cwd = getcwd(nullptr, 0);
    EXPECT_EQ(std::string(trusted_dir()), cwd);
    // $HOME's file is read already: not a second time.
    setenv("HOME", cwd, 1);
    std::free(cwd);
    // The file still passes the check, but HOME now equals the current directory, so the variable
    // set by the previous call has to be cleared again.
    ntp_trust_rcdir(".ntprc");
    EXPECT_EQ(trusted_dir(), nullptr);
}

}  // namespace
