// Statistics file generation sets against a scratch directory: file names
// and rotation for every type, the base-name link, files in the way, refused
// names, missing directories and links planted at a file's name.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "ntp_calendar.h"
#include "ntp_filegen.h"
#include "ntp_syslog.h"
#include "ntp_systime.h"
#include "ntp_timer.h"
#include "ntp_util.h"

namespace {

// Converts a UTC date to NTP seconds. The weekday and day of the year stay zero, as the date alone
// determines the result; consecutive midnights differ by 86400.
u_int32 ntp_of(int y, int m, int d, int hh = 0, int mm = 0, int ss = 0)
{
    calendar c{};
    c.year = static_cast<u_int16>(y);
    c.month = static_cast<u_int8>(m);
    c.monthday = static_cast<u_int8>(d);
    c.hour = static_cast<u_int8>(hh);
    c.minute = static_cast<u_int8>(mm);
    c.second = static_cast<u_int8>(ss);
    return ntpcal_date_to_ntp(&c);
}

// A missing file reads as an empty string, just like an empty one, so tests that care about the
// difference call exists as well.
std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// lstat looks at the name itself, so a symbolic link counts even when its target is gone.
bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Compares inode and device after following links, so hard and symbolic links both pass. If either
// name is missing the answer is false.
bool same_file(const std::string &a, const std::string &b)
{
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_ino == sb.st_ino &&
           sa.st_dev == sb.st_dev;
}

// Each test gets its own scratch directory, message log and generation set. The set is registered
// by address and the log and clock variables are globals, so TearDown has to undo the registration
// and the log before the fixture goes away.
class Filegen : public ::testing::Test {
protected:
    std::string dir;  // ends in '/'
    // Messages land here, inside the scratch directory, so tests can check both what was logged
    // and that nothing was.
    std::string logname;
    FILEGEN gen{};

    void SetUp() override
    {
        char tmpl[] = "/tmp/tempus-filegen-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = std::string(tmpl) + "/";
        logname = dir + "log";
        init_systime();
        syslogit = 0;
        msyslog_term = 0;
        syslog_file = std::fopen(logname.c_str(), "w");
        // Age sets take their period from this counter, so every test starts it at zero.
        current_time = 0;
        filegen_register(dir.c_str(), "peerstats", &gen);
    }

    void TearDown() override
    {
        if (gen.fp != nullptr)
            std::fclose(gen.fp);
        // The stream is closed by now, and a stale pointer would let the unregistering step reach
        // it again.
        gen.fp = nullptr;
        filegen_unregister("peerstats");
        std::fclose(syslog_file);
        syslog_file = nullptr;
        const std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }

    // Goes through the same configuration call for enabling, disabling and renaming. Without a
    // flag argument the set is both enabled and linked.
    void enable(u_int type, u_int flag = FILEGEN_FLAG_LINK | FILEGEN_FLAG_ENABLED,
                const char *name = "peerstats")
    {
        filegen_config(&gen, dir.c_str(), name, type, flag);
    }

    // One line written the way the statistics writers do.
    void line(u_int32 now, const char *text)
    {
        // This call decides whether to open, rotate or keep the file for the given time. It may
        // leave fp null, and then the line is dropped.
        filegen_setup(&gen, now);
        if (gen.fp != nullptr) {
            std::fprintf(gen.fp, "%s\n", text);
            // The tests read the file back through a separate stream, which would not see text
            // still in this buffer.
            std::fflush(gen.fp);
        }
    }

    std::string log()
    {
        std::fflush(syslog_file);
        return slurp(logname);
    }
};

// Registration sets the link flag but not the enabled flag, so a line written now creates neither
// a file nor a link.
TEST_F(Filegen, RegisteredSetStartsDailyLinkedAndDisabled)
{
    EXPECT_EQ(filegen_get("peerstats"), &gen);
    EXPECT_EQ(filegen_get("nosuchstats"), nullptr);
    EXPECT_EQ(gen.type, FILEGEN_BY_DAY);
    EXPECT_EQ(gen.flag, FILEGEN_FLAG_LINK);
    line(ntp_of(2014, 3, 5, 12), "x");
    EXPECT_EQ(gen.fp, nullptr);
    EXPECT_FALSE(exists(dir + "peerstats"));
}

TEST_F(Filegen, DailyFilesRotateAtMidnightAndTheLinkMoves)
{
    enable(FILEGEN_BY_DAY);
    line(ntp_of(2014, 3, 5, 23, 59, 59), "before");
    // The period includes id_lo but not id_hi: 23:59:59 on 5 March is id_hi - 1 and stays in the
    // old file, while midnight equals id_hi and opens the next.
    EXPECT_EQ(gen.id_lo, ntp_of(2014, 3, 5));
    EXPECT_EQ(gen.id_hi, ntp_of(2014, 3, 6));
    EXPECT_TRUE(same_file(dir + "peerstats", dir + "peerstats.20140305"));
    line(ntp_of(2014, 3, 6), "after");
    EXPECT_EQ(slurp(dir + "peerstats.20140305"), "before\n");
    EXPECT_EQ(slurp(dir + "peerstats.20140306"), "after\n");
    EXPECT_TRUE(same_file(dir + "peerstats", dir + "peerstats.20140306"));
    EXPECT_EQ(log(), "");
}

// One moment in time with the suffix it should give and the period around it, from id_lo up to but
// not including id_hi.
struct NameCase {
    u_int type;
    u_int32 now;
    const char *suffix;
    u_int32 id_lo;
    u_int32 id_hi;
};

// 5 March 2014 is a Wednesday, so its week runs from Monday the 3rd to Monday the 10th and is
// number 10.
TEST_F(Filegen, NamesAndPeriodsOfEveryCalendarType)
{
    const NameCase cases[] = {
        {FILEGEN_BY_WEEK, ntp_of(2014, 3, 5, 8), ".2014w10", ntp_of(2014, 3, 3),
         ntp_of(2014, 3, 10)},
        // 31 December 2014 lies in the first ISO week of 2015.
        {FILEGEN_BY_WEEK, ntp_of(2014, 12, 31), ".2015w01", ntp_of(2014, 12, 29),
         ntp_of(2015, 1, 5)},
        {FILEGEN_BY_MONTH, ntp_of(2014, 12, 31, 23), ".201412", ntp_of(2014, 12, 1),
         ntp_of(2015, 1, 1)},
        {FILEGEN_BY_YEAR, ntp_of(2016, 7, 4), ".2016", ntp_of(2016, 1, 1), ntp_of(2017, 1, 1)},
    };
    for (const NameCase &c : cases) {
        SCOPED_TRACE(c.suffix);
        enable(c.type);
        line(c.now, "x");
        EXPECT_TRUE(exists(dir + "peerstats" + c.suffix));
        EXPECT_EQ(gen.id_lo, c.id_lo);
        EXPECT_EQ(gen.id_hi, c.id_hi);
        EXPECT_TRUE(same_file(dir + "peerstats", dir + "peerstats" + c.suffix));
        enable(c.type, FILEGEN_FLAG_LINK);  // disabled: the file closes
        EXPECT_EQ(gen.fp, nullptr);
    }
}

// The two lines are one second apart, on either side of the end of ISO week 10.
TEST_F(Filegen, WeeklyFilesRotateOnMonday)
{
    enable(FILEGEN_BY_WEEK);
    line(ntp_of(2014, 3, 9, 23, 59, 59), "sunday");
    line(ntp_of(2014, 3, 10), "monday");
    EXPECT_EQ(slurp(dir + "peerstats.2014w10"), "sunday\n");
    EXPECT_EQ(slurp(dir + "peerstats.2014w11"), "monday\n");
}

// The lines are a year apart yet share one file, and id_lo holds the process id instead of a time.
TEST_F(Filegen, ProcessSetIsNamedAfterThePidAndNeverRotates)
{
    enable(FILEGEN_BY_PID);
    line(ntp_of(2014, 3, 5), "a");
    line(ntp_of(2015, 3, 5), "b");
    const std::string name = dir + "peerstats.#" + std::to_string(getpid());
    EXPECT_EQ(slurp(name), "a\nb\n");
    EXPECT_EQ(gen.id_lo, static_cast<u_long>(getpid()));
}

TEST_F(Filegen, AgeSetFollowsTheDaemonsUptime)
{
    enable(FILEGEN_BY_AGE);
    // The uptime is rounded down to whole days: 100000 s gives 86400, and 172800 is exactly two
    // days and starts a new file. Both lines pass the same date, so only the uptime can cause the
    // rotation.
    current_time = 100000;
    line(ntp_of(2014, 3, 5), "a");
    EXPECT_EQ(gen.id_lo, 86400UL);
    EXPECT_TRUE(exists(dir + "peerstats.a00086400"));
    current_time = 172800;
    line(ntp_of(2014, 3, 5), "b");
    EXPECT_TRUE(exists(dir + "peerstats.a00172800"));
    EXPECT_EQ(slurp(dir + "peerstats.a00086400"), "a\n");
}

// Without a suffix the data file already has the base name, even though the link flag is set.
TEST_F(Filegen, TypeNoneWritesTheBaseNameItself)
{
    enable(FILEGEN_NONE);
    line(ntp_of(2014, 3, 5), "a");
    line(ntp_of(2015, 3, 5), "b");
    EXPECT_EQ(slurp(dir + "peerstats"), "a\nb\n");
    EXPECT_EQ(log(), "") << "the link step finds the name in place and stays silent";
}

// The set stays enabled and falls back to the plain base name, so the line is still written and
// the log names the rejected type.
TEST_F(Filegen, UnknownTypeRevertsToNone)
{
    enable(42);
    line(ntp_of(2014, 3, 5), "a");
    EXPECT_EQ(gen.type, FILEGEN_NONE);
    EXPECT_EQ(slurp(dir + "peerstats"), "a\n");
    EXPECT_NE(log().find("unsupported file generations type 42 for \"" + dir +
                         "peerstats\" - reverting to FILEGEN_NONE"),
              std::string::npos);
}

TEST_F(Filegen, RealFileAtTheBaseNameIsMovedAside)
{
    const std::string base = dir + "peerstats";
    const std::string pid = std::to_string(getpid());
    std::ofstream(base) << "old\n";
    enable(FILEGEN_BY_DAY);
    line(ntp_of(2014, 3, 5), "new");
    // The conflict count is process-wide: find the name it chose.
    std::string saved;
    // Tests run earlier in the same process may have raised the count, so the first 100 numbers
    // are tried.
    for (int n = 0; n < 100 && saved.empty(); ++n)
        if (exists(base + "." + pid + "C" + std::to_string(n)))
            saved = base + "." + pid + "C" + std::to_string(n);
    ASSERT_FALSE(saved.empty());
    EXPECT_EQ(slurp(saved), "old\n");
    EXPECT_TRUE(same_file(base, base + ".20140305"));

    // The next real file in the way gets the next number.
    if (gen.fp != nullptr)
        std::fclose(gen.fp);
    gen.fp = nullptr;
    // The base name is now a link to the file of 5 March. Without removing it, the next write
    // would truncate that file instead of putting a separate one in the way.
    unlink(base.c_str());
    std::ofstream(base) << "older\n";
    line(ntp_of(2014, 3, 6), "newer");
    // The digits after the last C are the conflict number, so a name ending in C0 leads to one
    // ending in C1. A C in the directory part does no harm, as the search runs from the end.
    const std::string n = saved.substr(saved.rfind('C') + 1);
    EXPECT_EQ(slurp(base + "." + pid + "C" + std::to_string(std::stoi(n) + 1)), "older\n");
}

// Only the link is given up: the dated file is still written, and the log reports the directory by
// its octal mode.
TEST_F(Filegen, DirectoryAtTheBaseNameIsLeftAlone)
{
    ASSERT_EQ(mkdir((dir + "peerstats").c_str(), 0755), 0);
    enable(FILEGEN_BY_DAY);
    line(ntp_of(2014, 3, 5), "a");
    EXPECT_EQ(slurp(dir + "peerstats.20140305"), "a\n");
    EXPECT_NE(log().find("expected regular file for " + dir + "peerstats (found mode 040"),
              std::string::npos);
}

// Two dots are refused only as a whole path component, so "a..b" and "..x" pass while "a/.." does
// not. A null or empty directory and a null name are refused too.
TEST_F(Filegen, RefusedNamesLeaveTheSetUnchanged)
{
    struct {
        const char *dir;
        const char *fname;
        bool valid;
    } cases[] = {
        {"/d/", "peer", true},    {"/d/", "stats/peer", true}, {"/d/", "a..b", true},
        {"/d/", "..x", true},     {"/d/", "../x", false},      {"/d/", "a/../b", false},
        {"/d/", "a/..", false},   {"/d/", "..", false},        {"", "peer", false},
        {nullptr, "peer", false}, {"/d/", nullptr, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(valid_fileref(c.dir, c.fname), c.valid) << (c.fname ? c.fname : "(none)");

    enable(FILEGEN_BY_DAY, FILEGEN_FLAG_LINK | FILEGEN_FLAG_ENABLED, "../escape");
    EXPECT_STREQ(gen.fname, "peerstats");
    // The enabled flag came with the refused name and was not taken over either, so the set is
    // still as registered.
    EXPECT_EQ(gen.flag, FILEGEN_FLAG_LINK);
}

TEST_F(Filegen, MissingDirectoryWritesNothingAndLogsNothing)
{
    enable(FILEGEN_BY_DAY, FILEGEN_FLAG_LINK | FILEGEN_FLAG_ENABLED, "sub/peer");
    line(ntp_of(2014, 3, 5), "a");
    EXPECT_EQ(gen.fp, nullptr);
    EXPECT_EQ(log(), "");
    // Once the directory exists the next line opens the file.
    ASSERT_EQ(mkdir((dir + "sub").c_str(), 0755), 0);
    // The failed open is not remembered: the same date tries again and now succeeds.
    line(ntp_of(2014, 3, 5), "b");
    EXPECT_EQ(slurp(dir + "sub/peer.20140305"), "b\n");
}

TEST_F(Filegen, LinkPlantedAtTheFileNameIsNotWrittenThrough)
{
    const std::string victim = dir + "victim";
    std::ofstream(victim) << "precious\n";
    ASSERT_EQ(symlink(victim.c_str(), (dir + "peerstats.20140305").c_str()), 0);
    enable(FILEGEN_BY_DAY);
    line(ntp_of(2014, 3, 5), "a");
    EXPECT_EQ(gen.fp, nullptr);
    EXPECT_EQ(slurp(victim), "precious\n");
    // Only the start of the message is compared, as the system's error text follows it.
    EXPECT_NE(log().find("can't open " + dir + "peerstats.20140305: "), std::string::npos);
}

TEST_F(Filegen, StatisticsDirectoryMovesEverySet)
{
    enable(FILEGEN_BY_DAY);
    line(ntp_of(2014, 3, 5), "a");
    const std::string other = dir + "other/";
    ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
    // filegen_statsdir takes the new directory from this global, so it must be set before the
    // call.
    std::snprintf(statsdir, sizeof statsdir, "%s", other.c_str());
    filegen_statsdir();
    // The open file was closed and the new one opened at once (now is the
    // simulated clock's date).
    EXPECT_STREQ(gen.dir, other.c_str());
    EXPECT_EQ(gen.type, FILEGEN_BY_DAY);
    ASSERT_NE(gen.fp, nullptr);
    // The dated name depends on the clock, so the check uses the base name, which the link step
    // provides.
    EXPECT_TRUE(exists(other + "peerstats"));
    // The global outlives this test, and its scratch directory is about to be deleted.
    std::snprintf(statsdir, sizeof statsdir, "%s", "/var/NTP/");
}

}  // namespace
