// Logging: "%m" expansion, destinations and line forms, log file switching.
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "ntp_syslog.h"
#include "output_capture.h"

// The logging module looks error texts up through the XSI lookup. This
// stand-in lets a test give one error number a text full of conversions
// and make the lookup itself disturb errno; every other number goes to
// the C library.
namespace {
// The value lies above the error numbers Linux uses, so giving it a made-up text hides no real
// one.
constexpr int kPercentErrno = 4242;
// The text is 14 characters long and holds two "%" signs; WorkBufferLimits counts on both figures.
constexpr const char *kPercentText = "bad %s %n text";
// While set, each lookup ends with errno changed to E2BIG. The flag outlives a test, so whoever
// sets it has to clear it again.
bool lookup_clobbers_errno = false;
}  // namespace

// A definition in the test program is found ahead of the C library's when the dynamic linker
// resolves this name, so calls from the logging module land here. The signature has to match the
// library's, as callers were compiled against that one.
extern "C" int __xpg_strerror_r(int errnum, char *buf, size_t buflen)
{
    using lookup_fn = int (*)(int, char *, size_t);
    // RTLD_NEXT starts the search after the object that holds this function, so it finds the
    // library's version and not this one, which would recurse without end. Being static, the
    // pointer is looked up once.
    static const auto real = reinterpret_cast<lookup_fn>(dlsym(RTLD_NEXT, "__xpg_strerror_r"));
    int rc;
    if (errnum == kPercentErrno) {
        // The text goes in as an argument to "%s" so that its own conversions are copied and not
        // acted on here.
        std::snprintf(buf, buflen, "%s", kPercentText);
        rc = 0;
    } else {
        rc = real(errnum, buf, buflen);
    }
    // This comes after both branches, so errno ends up changed even when the lookup succeeded.
    // Code that reads errno again after a first lookup then sees E2BIG instead of the number it
    // began with.
    if (lookup_clobbers_errno)
        errno = E2BIG;
    return rc;
}

namespace {

namespace fs = std::filesystem;

using Capture = output_capture::Descriptor;

// A file that cannot be opened gives an empty string, just like an empty file. Tests call this
// while the logger still has the file open, so they see the lines that were already flushed.
std::string read_file(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// True when text starts with a log-line time "dd Mmm hh:mm:ss " (the day
// blank-padded).
bool starts_with_log_time(const std::string &text)
{
    // In the shape, D stands for a blank or digit, d for a digit, A for an upper-case and a for a
    // lower-case letter; other characters stand for themselves. " 7 Mar 09:05:00 " fits.
    static const char shape[] = "Dd Aaa dd:dd:dd ";
    // Shorter text is turned away first, so that text[i] below stays in range.
    if (text.size() < sizeof shape - 1)
        return false;
    for (size_t i = 0; i + 1 < sizeof shape; ++i) {
        // The ctype functions are undefined for negative values, which a plain char can hold.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        bool ok = false;
        switch (shape[i]) {
        case 'D': ok = c == ' ' || std::isdigit(c); break;
        case 'd': ok = std::isdigit(c) != 0; break;
        case 'A': ok = std::isupper(c) != 0; break;
        case 'a': ok = std::islower(c) != 0; break;
        default: ok = c == static_cast<unsigned char>(shape[i]); break;
        }
        if (!ok)
            return false;
    }
    return true;
}
// Equals the length of the shape in starts_with_log_time: 2 + 1 + 3 + 1 + 8 + 1. The two have to
// change together.
constexpr size_t kLogTimeLen = 16;

// One int argument, 0, is passed along, so fmt may hold at most one conversion and it has to take
// an int. The buffer is far larger than the 255 characters seen in WorkBufferLimits, so a cut in
// the result comes from the formatter's own limit and not from here.
std::string expand(const char *fmt, int err)
{
    char buf[1024];
    // Set right before the call, so that nothing in between can change the number "%m" will see.
    errno = err;
    msnprintf(buf, sizeof buf, fmt, 0);
    return buf;
}

// Every test starts with syslog off (nothing may reach the host's log),
// no log file, plain terminal lines and a scratch directory.
class Logging : public ::testing::Test {
protected:
    // The logger's settings are globals that outlive the fixture, so each one a test may have
    // changed is set again here, and a log file left over from elsewhere is dropped first.
    void SetUp() override
    {
        old_cwd_ = fs::current_path();
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/tempus-log-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        forget_log_file();
        syslogit = 0;
        msyslog_term = 0;
        msyslog_term_pid = 1;
        msyslog_include_timestamp = 0;
        debug = 0;
        progname = "/usr/sbin/tempusd-test";
        lookup_clobbers_errno = false;
    }
    // The log is closed and the old working directory restored before the scratch directory is
    // deleted, since a test may have moved into it.
    void TearDown() override
    {
        forget_log_file();
        fs::current_path(old_cwd_);
        fs::remove_all(dir_);
    }
    // The standard streams are skipped because the test runner and later captures still need them.
    // Both names are heap strings owned by the globals; setting them to null after free makes a
    // second call harmless, which happens when TearDown is followed by the next SetUp.
    static void forget_log_file()
    {
        if (syslog_file != nullptr && syslog_file != stderr && syslog_file != stdout)
            std::fclose(syslog_file);
        syslog_file = nullptr;
        std::free(syslog_fname);
        std::free(syslog_abs_fname);
        syslog_fname = nullptr;
        syslog_abs_fname = nullptr;
    }
    // With the names left in place, a later setup_logfile takes its reopening path instead of
    // opening the name it is given.
    static void close_file_keep_names()
    {
        if (syslog_file != nullptr && syslog_file != stderr && syslog_file != stdout)
            std::fclose(syslog_file);
        syslog_file = nullptr;
    }
    // What the daemon's child does after the fork: file closed, names kept,
    // syslog again.
    static void close_as_child()
    {
        close_file_keep_names();
        syslogit = 1;
    }
    // The directory part of progname is not printed, so "/usr/sbin/tempusd-test" in process 123
    // gives "tempusd-test[123]: ". This holds as long as progname is the one from SetUp.
    std::string prefix() const { return "tempusd-test[" + std::to_string(getpid()) + "]: "; }

    fs::path old_cwd_;
    fs::path dir_;
};

// ---- "%m" expansion ----

TEST(Expansion, PercentMAndOtherConversions)
{
    // Copied into a string because a later strerror call may overwrite the buffer it returns.
    const std::string perm = std::strerror(EACCES);
    // Pairs are taken from left to right: "%m%%%m" splits into "%m", "%%" and "%m", while in "%%m"
    // the first two characters form a pair and the m is plain text. A "%" with nothing after it
    // comes out as itself.
    struct Case {
        const char *fmt;
        std::string want;
    } cases[] = {
        {"%m", perm},
        {"open: %m.", "open: " + perm + "."},
        {"%m%%%m", perm + "%" + perm},
        {"a%%b", "a%b"},
        {"%%m", "%m"},
        {"100%", "100%"},
        {"%", "%"},
        {"%d", "0"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(expand(c.fmt, EACCES), c.want) << "format \"" << c.fmt << "\"";
}

TEST(Expansion, ArgumentsStillFormatted)
{
    char buf[128];
    errno = ENOENT;
    // "%m" takes no argument, so "disk" still goes to "%s" and 'x' to "%c" although an error text
    // stands between them.
    const int n = msnprintf(buf, sizeof buf, "%d%% of %s: %m (%c)", 5, "disk", 'x');
    const std::string want = std::string("5% of disk: ") + std::strerror(ENOENT) + " (x)";
    EXPECT_EQ(buf, want);
    EXPECT_EQ(n, static_cast<int>(want.size()));
}

TEST(Expansion, ResultIsTheFormattersLength)
{
    // Eight bytes hold seven characters and the terminator. The return value is the full length,
    // 13, as with snprintf, so a caller can tell that the text was cut.
    char buf[8];
    EXPECT_EQ(msnprintf(buf, sizeof buf, "%s", "0123456789abc"), 13);
    EXPECT_STREQ(buf, "0123456");
}

TEST(Expansion, ErrorTextIsNeverReadAsAFormat)
{
    char buf[256];
    errno = kPercentErrno;
    // The 5 has to arrive at "%d". If the "%s" inside the error text were live, it would take the
    // 5 as a string pointer.
    msnprintf(buf, sizeof buf, "x %m y %d", 5);
    EXPECT_EQ(std::string(buf), std::string("x ") + kPercentText + " y 5");

    char *mem = nullptr;
    size_t len = 0;
    FILE *fp = open_memstream(&mem, &len);
    ASSERT_NE(fp, nullptr);
    // Set after open_memstream, which may itself change errno.
    errno = kPercentErrno;
    mfprintf(fp, "[%m] %s", "after");
    // The stream's buffer pointer and length are valid once it has been flushed or closed, so the
    // close has to come before the comparison. The buffer then belongs to the test, which frees
    // it.
    std::fclose(fp);
    EXPECT_EQ(std::string(mem, len), std::string("[") + kPercentText + "] after");
    std::free(mem);
}

TEST(Expansion, ErrorNumberIsReadOnceAtEntry)
{
    lookup_clobbers_errno = true;
    const std::string perm = std::strerror(EACCES);
    // The first "%m" makes the lookup set errno to E2BIG. The second can still print the EACCES
    // text because the number was saved before any lookup.
    EXPECT_EQ(expand("%m|%m", EACCES), perm + "|" + perm);
    // This test does not use the Logging fixture, so it has to clear the flag itself.
    lookup_clobbers_errno = false;
}

TEST(Expansion, WorkBufferLimits)
{
    const std::string perm = std::strerror(EACCES);  // "Permission denied", 17
    const std::string pct = kPercentText;            // 14, of which 2 "%" go in doubled
    const auto a = [](size_t n) { return std::string(n, 'a'); };
    // The expanded format may hold 255 characters. 238 + 17 fits exactly, whereas 250 + 17 does
    // not, so the error text is left out and the "b" after it is still copied. With the "%" signs
    // doubled the special text takes 16: 239 + 16 fits and prints as 253 characters, but 240 + 16
    // does not, even though the printed result would have had room.
    struct Case {
        std::string fmt;
        int err;
        std::string want;
    } cases[] = {
        {a(300), EACCES, a(255)},
        {a(255 - 17) + "%m", EACCES, a(238) + perm},
        {a(250) + "%mb", EACCES, a(250) + "b"},  // text does not fit: dropped
        {a(254) + "%dzz", EACCES, a(254)},       // pair does not fit: copy ends
        {a(253) + "%d", EACCES, a(253) + "0"},
        {a(255 - 16) + "%m", kPercentErrno, a(239) + pct},  // escaped length counts
        {a(255 - 15) + "%m", kPercentErrno, a(240)},
    };
    for (const auto &c : cases)
        EXPECT_EQ(expand(c.fmt.c_str(), c.err), c.want) << "format of " << c.fmt.size();
}

TEST(Expansion, ErrnoToStr)
{
    char buf[256];
    errno_to_str(EPERM, buf, sizeof buf);
    EXPECT_STREQ(buf, std::strerror(EPERM));
    errno_to_str(99999, buf, sizeof buf);
    EXPECT_STREQ(buf, "strerror_r(99999): errno 22");
}

// ---- destinations and line forms ----

TEST_F(Logging, TerminalStreamFollowsLevel)
{
    // The levels run from 0 to 7: 0 to 3 are expected on stderr and 4 to 7 on stdout. Both streams
    // are captured each time, so a line that appears twice is noticed as well.
    for (int level = LOG_EMERG; level <= LOG_DEBUG; ++level) {
        Capture err(2);
        Capture out(1);
        msyslog(level, "level %d", level);
        const std::string o = out.text();
        const std::string e = err.text();
        const std::string line = prefix() + "level " + std::to_string(level) + "\n";
        if (level <= LOG_ERR) {
            EXPECT_EQ(e, line);
            EXPECT_EQ(o, "");
        } else {
            EXPECT_EQ(o, line);
            EXPECT_EQ(e, "");
        }
    }
}

TEST_F(Logging, TerminalLineForms)
{
    // Turning the pid setting off removes the whole prefix, name included. A newline is added when
    // the message does not end in one, so "ends\n" stays a single line and an empty message still
    // gives a line.
    struct Case {
        int term_pid;
        const char *msg;
        std::string want;
    } cases[] = {
        {1, "plain", prefix() + "plain\n"},
        {0, "plain", "plain\n"},
        {0, "ends\n", "ends\n"},
        {0, "", "\n"},
    };
    for (const auto &c : cases) {
        msyslog_term_pid = c.term_pid;
        Capture out(1);
        addto_syslog(LOG_INFO, c.msg);
        EXPECT_EQ(out.text(), c.want) << "message \"" << c.msg << "\"";
    }
}

TEST_F(Logging, TimestampPrefix)
{
    msyslog_include_timestamp = 1;
    Capture out(1);
    msyslog(LOG_NOTICE, "stamped");
    const std::string got = out.text();
    EXPECT_TRUE(starts_with_log_time(got)) << got;
    // The time cannot be predicted, so its shape is checked and the text after it is compared
    // exactly. This also fixes the order: time first, then name and pid.
    EXPECT_EQ(got.substr(kLogTimeLen), prefix() + "stamped\n");
}

TEST_F(Logging, ProgramNameChangesAreFollowed)
{
    msyslog_term_pid = 1;
    {
        Capture out(1);
        msyslog(LOG_INFO, "one");
        EXPECT_EQ(out.text(), prefix() + "one\n");
    }
    // A short name worked out for the first line and then kept would still print "tempusd-test"
    // here. The new name has no slash and is used whole.
    progname = "plainname";
    Capture out(1);
    msyslog(LOG_INFO, "two");
    EXPECT_EQ(out.text(), "plainname[" + std::to_string(getpid()) + "]: two\n");
}

TEST_F(Logging, FileLinesAndExtraTerminal)
{
    const fs::path log = dir_ / "a.log";
    ASSERT_EQ(change_logfile(log.c_str(), 0), 0);
    msyslog_term_pid = 0;  // the file line keeps its prefix regardless
    {
        Capture out(1);
        msyslog(LOG_INFO, "to file");
        EXPECT_EQ(out.text(), "");
    }
    // Either debug or msyslog_term is enough to repeat a file line on the terminal. Each is
    // switched on alone here, and the terminal copy follows msyslog_term_pid while the file line
    // does not.
    debug = 1;
    {
        Capture out(1);
        msyslog(LOG_INFO, "to both");
        EXPECT_EQ(out.text(), "to both\n");
    }
    debug = 0;
    msyslog_term = 1;
    {
        Capture err(2);
        msyslog(LOG_ERR, "term too");
        EXPECT_EQ(err.text(), "term too\n");
    }
    msyslog_term = 0;
    msyslog_include_timestamp = 1;
    msyslog(LOG_INFO, "stamped");

    const std::string text = read_file(log);
    const std::string plain =
        prefix() + "to file\n" + prefix() + "to both\n" + prefix() + "term too\n";
    // The assertion ends the test if the file is too short, before the substr below could throw
    // for a start beyond the end.
    ASSERT_EQ(text.substr(0, plain.size()), plain);
    const std::string rest = text.substr(plain.size());
    EXPECT_TRUE(starts_with_log_time(rest)) << rest;
    EXPECT_EQ(rest.substr(kLogTimeLen), prefix() + "stamped\n");
}

TEST_F(Logging, LongMessageIsCutTo1023AndEndsInNewline)
{
    const fs::path log = dir_ / "long.log";
    ASSERT_EQ(change_logfile(log.c_str(), 0), 0);
    // 1023 just fits, 1024 is one too many and 3000 far too many, yet each gives the same line.
    // The limit applies to the message alone, as the prefix and newline come on top.
    for (size_t len : {1023u, 1024u, 3000u}) {
        const std::string msg(len, 'x');
        // Passed through "%s" so that the message limit is tested, not the 255-character limit on
        // the format.
        msyslog(LOG_INFO, "%s", msg.c_str());
    }
    const std::string line = prefix() + std::string(1023, 'x') + "\n";
    EXPECT_EQ(read_file(log), line + line + line);
}

TEST_F(Logging, MsyslogKeepsErrno)
{
    Capture out(1);
    // Set after the capture is built, and checked right after the call, so that the test's own
    // work does not disturb errno.
    errno = EACCES;
    msyslog(LOG_INFO, "%m");
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(out.text(), prefix() + std::strerror(EACCES) + "\n");
}

// ---- switching the log file ----

TEST_F(Logging, RelativeNameIsMadeAbsolute)
{
    fs::current_path(dir_);
    // The directory is asked for again instead of using dir_, because the system reports it with
    // symbolic links resolved, and the two spellings could differ if /tmp is a link.
    const std::string abs = fs::current_path().string() + "/ntp.log";

    ASSERT_EQ(change_logfile("ntp.log", 0), 0);
    EXPECT_EQ(syslogit, 0);
    ASSERT_NE(syslog_file, nullptr);
    EXPECT_STREQ(syslog_fname, "ntp.log");
    EXPECT_EQ(std::string(syslog_abs_fname), abs);

    FILE *opened = syslog_file;
    ASSERT_EQ(change_logfile("ntp.log", 1), 0);  // already the log file: nothing happens
    EXPECT_EQ(syslog_file, opened);

    msyslog(LOG_INFO, "hello");
    // The second change_logfile call asked for crumbs, yet the file holds just this line, which
    // shows that the call returned before writing one.
    EXPECT_EQ(read_file(abs), prefix() + "hello\n");
}

TEST_F(Logging, StandardStreamNames)
{
    ASSERT_EQ(change_logfile("stderr", 0), 0);
    EXPECT_EQ(syslog_file, stderr);
    EXPECT_STREQ(syslog_fname, "stderr");
    // The two stream names are not turned into paths: the absolute name stays the bare word.
    EXPECT_STREQ(syslog_abs_fname, "stderr");
    {
        Capture err(2);
        // An info line would go to stdout if it were meant for the terminal; here it follows the
        // log file, which is stderr.
        msyslog(LOG_INFO, "on stderr");
        EXPECT_EQ(err.text(), prefix() + "on stderr\n");
    }
    ASSERT_EQ(change_logfile("stdout", 0), 0);
    EXPECT_EQ(syslog_file, stdout);
    EXPECT_STREQ(syslog_abs_fname, "stdout");
}

TEST_F(Logging, FailedOpenChangesNothing)
{
    const fs::path log = dir_ / "keep.log";
    ASSERT_EQ(change_logfile(log.c_str(), 0), 0);
    FILE *before = syslog_file;

    // Crumbs are asked for, yet keep.log ends up with just "still here". So the new file has to be
    // opened before the crumb is written and before the old file and names are let go.
    EXPECT_EQ(change_logfile("/nonexistent-tempus-dir/x.log", 1), -1);
    EXPECT_EQ(syslog_file, before);
    EXPECT_EQ(std::string(syslog_fname), log.string());
    EXPECT_EQ(syslogit, 0);
    msyslog(LOG_INFO, "still here");
    EXPECT_EQ(read_file(log), prefix() + "still here\n");
}

TEST_F(Logging, CrumbsGoToTheOldDestination)
{
    const fs::path a = dir_ / "a.log";
    const fs::path b = dir_ / "b.log";
    ASSERT_EQ(change_logfile(a.c_str(), 0), 0);
    // The crumb is written while a.log is still the destination and names the new file, so a
    // reader of the old log can follow. The new file gets no such line.
    ASSERT_EQ(change_logfile(b.c_str(), 1), 0);
    msyslog(LOG_INFO, "in b");
    EXPECT_EQ(read_file(a), prefix() + "switching logging to file " + b.string() + "\n");
    EXPECT_EQ(read_file(b), prefix() + "in b\n");

    // Without crumbs the old file hears nothing.
    ASSERT_EQ(change_logfile(a.c_str(), 0), 0);
    EXPECT_EQ(read_file(b), prefix() + "in b\n");
}

TEST_F(Logging, SetupReopensTheKnownFileByItsAbsoluteName)
{
    const fs::path first = dir_ / "first";
    const fs::path second = dir_ / "second";
    fs::create_directory(first);
    fs::create_directory(second);
    fs::current_path(first);
    ASSERT_EQ(change_logfile("ntp.log", 0), 0);
    msyslog(LOG_INFO, "before fork");

    close_as_child();
    fs::current_path(second);  // the relative name now points elsewhere
    // A known name wins over the argument, so "ignored.log" is not created.
    setup_logfile("ignored.log");
    EXPECT_EQ(syslogit, 0);
    ASSERT_NE(syslog_file, nullptr);
    EXPECT_STREQ(syslog_fname, "ntp.log");
    msyslog(LOG_INFO, "after fork");

    // Both lines are present, so reopening adds to the file and does not empty it.
    EXPECT_EQ(read_file(first / "ntp.log"), prefix() + "before fork\n" + prefix() + "after fork\n");
    EXPECT_FALSE(fs::exists(second / "ntp.log"));
    EXPECT_FALSE(fs::exists(second / "ignored.log"));
}

TEST_F(Logging, SetupOpensTheGivenNameWithCrumbs)
{
    const fs::path log = dir_ / "given.log";
    {
        Capture out(1);
        setup_logfile(log.c_str());
        // No file was open, so the old destination is the terminal, and the crumb arrives on
        // stdout like other info lines.
        EXPECT_EQ(out.text(), prefix() + "switching logging to file " + log.string() + "\n");
    }
    EXPECT_EQ(syslog_file != nullptr && syslog_file != stdout, true);

    // The names have to go too, otherwise the next setup_logfile would reopen given.log.
    forget_log_file();
    syslogit = 0;
    Capture out(1);
    setup_logfile(nullptr);  // no name known, none given: nothing to do
    EXPECT_EQ(syslog_file, nullptr);
    EXPECT_EQ(out.text(), "");
}

TEST_F(Logging, SetupReportsFailures)
{
    {
        Capture err(2);
        setup_logfile("/nonexistent-tempus-dir/x.log");
        EXPECT_EQ(err.text(), prefix() + "Cannot open log file /nonexistent-tempus-dir/x.log, " +
                                  std::strerror(ENOENT) + "\n");
    }

    const fs::path sub = dir_ / "gone";
    fs::create_directory(sub);
    ASSERT_EQ(change_logfile((sub / "x.log").c_str(), 0), 0);
    // Unlike close_as_child this leaves syslogit at 0, so the report comes to the terminal, where
    // the capture can read it. The name is known and its directory is gone, hence "reopen" in the
    // text.
    close_file_keep_names();
    fs::remove_all(sub);
    Capture err(2);
    setup_logfile(nullptr);
    EXPECT_EQ(err.text(), prefix() + "Cannot reopen log file " + (sub / "x.log").string() + ", " +
                              std::strerror(ENOENT) + "\n");
}

}  // namespace

// ---- start-up ----

TEST(InitLogging, NameAndMask)
{
    const u_int32 all = ~static_cast<u_int32>(0);
    // All bits set stands for a mask nobody has chosen yet. That is why 0xF000 is accepted below
    // and 0x1234 is not.
    ntp_syslogmask = all;
    init_logging("/usr/local/sbin/tempusd", 0, 0);
    EXPECT_STREQ(progname, "tempusd");
    EXPECT_EQ(ntp_syslogmask, all);  // a zero mask is not taken

    init_logging("tempusd", 0xF000, 1);
    EXPECT_STREQ(progname, "tempusd");
    EXPECT_EQ(ntp_syslogmask, 0xF000u);

    // The name passed in is the global that the call itself sets, so init_logging has to cope with
    // its argument and progname being the same pointer.
    init_logging(progname, 0x1234, 1);  // a mask was set already
    EXPECT_EQ(ntp_syslogmask, 0xF000u);
    closelog();
}
