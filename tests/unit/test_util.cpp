// Statistics lines byte for byte at a fixed simulated time, the drift file
// (read at start, written hourly through a temporary file, kept on a full
// disk), the pid file, the statistics directory, the leap-second file and
// its hourly check, and the step callback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cmath>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fresh_process.h"
#include "ntp_calendar.h"
#include "ntp_filegen.h"
#include "ntp_leapsec.h"
#include "ntp_loopfilter.h"
#include "ntp_loopfilter_codes.h"
#include "ntp_monitor.h"
#include "ntp_proto.h"
#include "ntp_syslog.h"
#include "ntp_systime.h"
#include "ntp_timer.h"
#include "ntp_util.h"
#include "simclock/simclock.h"
#include "test_addr.h"

namespace {

// Seconds from the NTP epoch of 1900 to the Unix epoch of 1970. The simulated clock and file times
// take Unix time, while the statistics and the leap-second table use NTP seconds.
constexpr int64_t kNtpUnix = 2208988800LL;
// 3603355200.5 NTP seconds: MJD 56725, 43200.500 s into the day.
constexpr int64_t kGoldenNs = (3603355200LL - kNtpUnix) * 1000000000LL + 500000000LL;

// A file that cannot be opened reads as an empty string, so a comparison with "" does not tell a
// missing file from an empty one. Tests that care about the difference call stat.
std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

sockaddr_u v4(const char *text) { return addr4(text); }

// Gives each test a simulated clock stopped at a known start, its own temporary directory and a
// log file there. Tests write through the statistics functions, then read the files back with
// stats() or the messages with log(). Many functions under test keep process-wide state such as
// freq_set or drift_comp; tests that depend on it start with fresh_process::in_fresh_copy() and
// return at once where it yields false.
class Util : public ::testing::Test {
protected:
    std::string dir;  // ends in '/'
    std::string logname;

    void SetUp() override
    {
        simclock::Config cfg;
        cfg.true_start_ns = kGoldenNs;
        // The clock has to be set before init_systime runs, so that the system time code starts
        // from the simulated time.
        simclock::reset(cfg);
        init_systime();
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/tempus-util-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = std::string(tmpl) + "/";
        logname = dir + "log";
        // The messages have to land in syslog_file, since log() looks nowhere else.
        syslogit = 0;
        msyslog_term = 0;
        syslog_file = std::fopen(logname.c_str(), "w");
        stats_control = 1;
        init_util();
        // Sets the global statsdir, which enable() hands to the file generators, so it has to come
        // before any enable().
        stats_config(STATS_STATSDIR, dir.c_str());
    }

    void TearDown() override
    {
        std::fclose(syslog_file);
        // Cleared so that no stale pointer to the closed stream stays behind between tests.
        syslog_file = nullptr;
        const std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }

    // Daily files get a date suffix, and the link flag adds the plain name beside them. That is
    // why stats() can read "peerstats" while the data is also found under "peerstats.20140309".
    void enable(const char *name)
    {
        FILEGEN *gen = filegen_get(name);
        ASSERT_NE(gen, nullptr);
        filegen_config(gen, statsdir, name, FILEGEN_BY_DAY,
                       FILEGEN_FLAG_LINK | FILEGEN_FLAG_ENABLED);
    }

    std::string stats(const char *name) { return slurp(dir + name); }

    std::string log()
    {
        // The messages may still sit in the stdio buffer; without the flush the file would be read
        // too early.
        std::fflush(syslog_file);
        return slurp(logname);
    }
};

TEST_F(Util, GoldenStatisticsLines)
{
    for (const char *name :
         {"peerstats", "loopstats", "clockstats", "rawstats", "protostats", "cryptostats"})
        enable(name);
    sockaddr_u peer = v4("192.0.2.1");
    sockaddr_u local = v4("192.0.2.2");
    sockaddr_u clock = v4("127.127.1.0");

    // Values are rounded and not cut: 0.000123456789 is expected as 0.000123457. The status word
    // appears in hexadecimal without a prefix.
    record_peer_stats(&peer, 0x9614, 0.000123456789, 0.0125, 0.001, 0.0000005);
    // Frequencies go in as plain ratios and come out in parts per million: 12.5e-6 is printed as
    // 12.500 and 0.01e-6 as 0.010000.
    record_loop_stats(-0.000001234, 12.5e-6, 0.000002, 0.01e-6, 6);
    record_clock_stats(&clock, "time code 1234");
    // The result is the length of the formatted text, "fault 7" being seven characters; that it
    // equals the argument is a coincidence.
    EXPECT_EQ(mprintf_clock_stats(&clock, "fault %d", 7), 7);
    l_fp t1{}, t2{}, t3{}, t4{};
    t1.l_ui = 3603355199U;
    // The fractions used here, 0x40000000, 0x80000000 and 0xC0000000, are exactly .25, .5 and .75,
    // so the nine printed digits hold no rounding.
    t1.l_uf = 0x80000000U;
    t2.l_ui = 3603355200U;
    t2.l_uf = 0x40000000U;
    t3.l_ui = 3603355200U;
    t3.l_uf = 0x40000000U;
    t4.l_ui = 3603355200U;
    t4.l_uf = 0xC0000000U;
    record_raw_stats(&peer, &local, &t1, &t2, &t3, &t4, 0, 4, 4, 2, 6, -20, 0.015625, 0.03125,
                     htonl(0xC0000201));
    // A missing local address is printed as "-". The reference id is text this time and appears
    // between dots without its trailing zero byte, where the call above prints it as an address.
    record_raw_stats(&peer, nullptr, &t1, &t2, &t3, &t4, 3, 4, 4, 1, 6, -20, 0, 0,
                     htonl(0x47505300));  // "GPS"
    char text[] = "192.0.2.1 8014 84 reachable";
    record_proto_stats(text);
    record_crypto_stats(&peer, "flags 0x80021");
    record_crypto_stats(nullptr, "update ts 3603355200");

    EXPECT_EQ(stats("peerstats"),
              "56725 43200.500 192.0.2.1 9614 0.000123457 0.012500000 0.001000000 0.000000500\n");
    EXPECT_EQ(stats("loopstats"), "56725 43200.500 -0.000001234 12.500 0.000002000 0.010000 6\n");
    EXPECT_EQ(stats("clockstats"),
              "56725 43200.500 127.127.1.0 time code 1234\n"
              "56725 43200.500 127.127.1.0 fault 7\n");
    EXPECT_EQ(stats("rawstats"),
              "56725 43200.500 192.0.2.1 192.0.2.2 3603355199.500000000 3603355200.250000000 "
              "3603355200.250000000 3603355200.750000000 0 4 4 2 6 -20 0.015625 0.031250 "
              "192.0.2.1\n"
              "56725 43200.500 192.0.2.1 - 3603355199.500000000 3603355200.250000000 "
              "3603355200.250000000 3603355200.750000000 3 4 4 1 6 -20 0.000000 0.000000 .GPS.\n");
    EXPECT_EQ(stats("protostats"), "56725 43200.500 192.0.2.1 8014 84 reachable\n");
    EXPECT_EQ(stats("cryptostats"),
              "56725 43200.500 192.0.2.1 flags 0x80021\n"
              "56725 43200.500 0.0.0.0 update ts 3603355200\n");
    // The daily file carries the date of that time.
    EXPECT_EQ(stats("peerstats.20140309"), stats("peerstats"));
}

TEST_F(Util, SystemStatisticsClearTheCountersOnlyAfterALine)
{
    if (!fresh_process::in_fresh_copy())
        return;
    // The first column after the time is the span since the last line: 5000 - 1400 = 3600.
    current_time = 5000;
    sys_stattime = 1400;
    sys_received = 11;
    sys_processed = 10;
    sys_kodsent = 2;
    // Not enabled: no line, counters kept.
    record_sys_stats();
    EXPECT_EQ(sys_received, 11UL);
    enable("sysstats");
    // Statistics switched off: likewise.
    stats_control = 0;
    record_sys_stats();
    EXPECT_EQ(sys_received, 11UL);
    EXPECT_EQ(stats("sysstats"), "");
    stats_control = 1;
    record_sys_stats();
    EXPECT_EQ(stats("sysstats"), "56725 43200.500 3600 11 10 0 0 0 0 0 0 0 2\n");
    EXPECT_EQ(sys_received, 0UL);
    // The written line also moves the start of the next span to the current time; the two calls
    // that wrote nothing must leave both start and counters alone.
    EXPECT_EQ(sys_stattime, 5000UL);
}

TEST_F(Util, NoWriterWritesWhileStatisticsAreOff)
{
    enable("peerstats");
    enable("clockstats");
    stats_control = 0;
    sockaddr_u peer = v4("192.0.2.1");
    record_peer_stats(&peer, 0, 0, 0, 0, 0);
    // The length is still returned with statistics off, so callers cannot take it as proof that a
    // line was written.
    EXPECT_EQ(mprintf_clock_stats(&peer, "abc"), 3);
    struct stat st;
    // stat has to fail: neither enabling the generator nor the calls above may create the dated
    // file.
    EXPECT_NE(stat((dir + "peerstats.20140309").c_str(), &st), 0);
    EXPECT_NE(stat((dir + "clockstats.20140309").c_str(), &st), 0);
}

TEST_F(Util, DriftFileReadAtStart)
{
    if (!fresh_process::in_fresh_copy())
        return;
    const std::string drift = dir + "drift";
    std::ofstream(drift) << "12.345\n";
    init_loopfilter();
    select_loop(0);
    // Compared with its earlier value, so the test does not depend on where the counter starts.
    const int before = freq_set;
    stats_config(STATS_FREQ_FILE, drift.c_str());
    EXPECT_EQ(freq_set, before + 1);
    // The 0 passed here is not the frequency; the value checked next must be the one read from the
    // file. The file holds parts per million, drift_comp a plain ratio, so 12.345 becomes
    // 12.345e-6.
    loop_config(DISC_DRIFT_INIT, 0);
    EXPECT_NEAR(drift_comp, 12.345e-6, 1e-12);
}

struct BadDrift {
    const char *content;
    const char *message;
};

TEST_F(Util, UnusableDriftFilesAreIgnoredWithAMessage)
{
    if (!fresh_process::in_fresh_copy())
        return;
    // "nan" and "inf" parse as numbers, so the range check has to catch them and not the format
    // check. A NaN fails every ordered comparison, so a test for "too large" alone would let it
    // through.
    const BadDrift cases[] = {
        {"", "format error frequency file "},
        {"garbage\n", "format error frequency file "},
        {"nan\n", "frequency out of range, ignored"},
        {"inf\n", "frequency out of range, ignored"},
        {"900.0\n", "frequency out of range, ignored"},
    };
    const int before = freq_set;
    for (const BadDrift &c : cases) {
        SCOPED_TRACE(c.content);
        const std::string drift = dir + "drift";
        std::ofstream(drift) << c.content;
        std::fclose(syslog_file);
        // Opening with "w" empties the log, so each case can only match its own message.
        syslog_file = std::fopen(logname.c_str(), "w");
        stats_config(STATS_FREQ_FILE, drift.c_str());
        EXPECT_EQ(freq_set, before);
        EXPECT_NE(log().find(c.message), std::string::npos) << log();
    }
    // A missing file (a first start) is no error.
    std::fclose(syslog_file);
    syslog_file = std::fopen(logname.c_str(), "w");
    stats_config(STATS_FREQ_FILE, (dir + "none").c_str());
    EXPECT_EQ(log(), "");
}

TEST_F(Util, DriftFileWrittenHourlyAfterEnoughChange)
{
    if (!fresh_process::in_fresh_copy())
        return;
    const std::string drift = dir + "drift";
    stats_config(STATS_FREQ_FILE, drift.c_str());  // none there yet
    drift_comp = 10e-6;
    // Each write_stats call in this test stands for one hourly check.
    write_stats();  // the first hourly check always writes
    EXPECT_EQ(slurp(drift), "10.000\n");
    struct stat st;
    // The temporary file must be gone once the drift file has its new content.
    EXPECT_NE(stat((drift + ".TEMP").c_str(), &st), 0);

    // The change is measured against the value last written, 10.000, and not against the previous
    // check. The last step shows it: 10.03 differs from 10.04 by only 0.01 PPM, yet it is written
    // because it is 0.03 away from the file.
    drift_comp = 10.05e-6;  // less than 0.1 PPM: kept, threshold halves
    write_stats();
    EXPECT_EQ(slurp(drift), "10.000\n");
    drift_comp = 10.04e-6;  // below the halved 0.05 PPM
    write_stats();
    EXPECT_EQ(slurp(drift), "10.000\n");
    drift_comp = 10.03e-6;  // 0.03 PPM is above the 0.025 of the third hour
    write_stats();
    EXPECT_EQ(slurp(drift), "10.030\n");
}

TEST_F(Util, DriftFileKeepsTheOldValueWhenTheWriteFails)
{
    if (!fresh_process::in_fresh_copy())
        return;
    const std::string drift = dir + "drift";
    std::ofstream(drift) << "7.000\n";
    stats_config(STATS_FREQ_FILE, drift.c_str());
    drift_comp = 12.345e-6;
    // A full disk, as a file size limit: the temporary file cannot be written.
    // The child logs into a pipe, which the limit does not cover.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The size limit applies to a whole process and would also hit the files of the test itself,
    // so it is set in a child only.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        syslog_file = fdopen(fds[1], "w");
        // By default SIGXFSZ ends the process. Ignored, the write fails with EFBIG instead, and
        // the error path under test can run.
        std::signal(SIGXFSZ, SIG_IGN);
        // Two bytes are fewer than the seven of "12.345\n".
        struct rlimit rl = {2, 2};
        setrlimit(RLIMIT_FSIZE, &rl);
        write_stats();
        // _exit does not flush stdio buffers, so the message would be lost without this. _exit
        // itself keeps the child from running the exit handlers of the test program.
        std::fflush(syslog_file);
        _exit(0);
    }
    // The read loop ends only when no write end is open; with this copy left open the parent would
    // wait for ever.
    close(fds[1]);
    std::string childlog;
    char buf[512];
    ssize_t n;
    // The pipe is drained before waitpid, so a child with much to log cannot block on a full pipe
    // while the parent waits for it.
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        childlog.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(slurp(drift), "7.000\n");
    EXPECT_NE(childlog.find("frequency file " + drift + ".TEMP: File too large"), std::string::npos)
        << childlog;
    struct stat st;
    EXPECT_NE(stat((drift + ".TEMP").c_str(), &st), 0) << "the partial file is removed";
}

TEST_F(Util, LinksPlantedAtDaemonFilesAreNotFollowed)
{
    if (!fresh_process::in_fresh_copy())
        return;
    const std::string victim = dir + "victim";
    std::ofstream(victim) << "precious\n";
    const std::string drift = dir + "drift";
    // The link sits where the temporary drift file will go. The write has to leave its target
    // alone and still succeed, as the new drift value shows.
    ASSERT_EQ(symlink(victim.c_str(), (drift + ".TEMP").c_str()), 0);
    stats_config(STATS_FREQ_FILE, drift.c_str());
    drift_comp = 1e-6;
    write_stats();
    EXPECT_EQ(slurp(victim), "precious\n");
    EXPECT_EQ(slurp(drift), "1.000\n");

    const std::string pidfile = dir + "pid";
    ASSERT_EQ(symlink(victim.c_str(), pidfile.c_str()), 0);
    // The pid file behaves differently: with a link in its place, the target stays unchanged and
    // the failure is logged.
    stats_config(STATS_PID_FILE, pidfile.c_str());
    EXPECT_EQ(slurp(victim), "precious\n");
    EXPECT_NE(log().find("pid file " + pidfile + ": "), std::string::npos);
}

TEST_F(Util, PidFileHoldsTheProcessId)
{
    const std::string pidfile = dir + "pid";
    // Longer than any process id, so a file that was overwritten without being cut would keep a
    // tail of the old text.
    std::ofstream(pidfile) << "a much longer old content\n";
    stats_config(STATS_PID_FILE, pidfile.c_str());
    EXPECT_EQ(slurp(pidfile), std::to_string(getpid()));
    stats_config(STATS_PID_FILE, (dir + "no/such/dir").c_str());
    EXPECT_NE(log().find("pid file " + dir + "no/such/dir: "), std::string::npos);
}

TEST_F(Util, StatisticsDirectory)
{
    stats_config(STATS_STATSDIR, "/tmp/stats");
    EXPECT_STREQ(statsdir, "/tmp/stats/");
    // The file generators have to follow the new directory as well, not just the global.
    EXPECT_STREQ(filegen_get("peerstats")->dir, "/tmp/stats/");
    stats_config(STATS_STATSDIR, "/tmp/stats2/");
    EXPECT_STREQ(statsdir, "/tmp/stats2/");
    // 255 characters, one more than allowed; the previous directory has to stay in force. The 254
    // below are accepted and grow to 255 with the added slash.
    const std::string too_long = "/" + std::string(254, 'x');
    stats_config(STATS_STATSDIR, too_long.c_str());
    EXPECT_STREQ(statsdir, "/tmp/stats2/");
    EXPECT_NE(log().find("statsdir too long (>254, sigh)"), std::string::npos);
    const std::string longest = "/" + std::string(253, 'x');
    stats_config(STATS_STATSDIR, longest.c_str());
    EXPECT_EQ(std::string(statsdir), longest + "/");
    stats_config(STATS_STATSDIR, dir.c_str());
}

// The text is year, month, day, hour and minute in UTC without separators. The second value is the
// noon at which the simulated clock starts, less its half second.
TEST_F(Util, DateTextOfNtpSeconds)
{
    EXPECT_STREQ(fstostr(3629059200LL), "201501010000");  // 2015-01-01 00:00
    EXPECT_STREQ(fstostr(3603355200LL), "201403091200");
}

// A minimal table: the "#@" line holds the expiry time, each further line a start time and the TAI
// offset from then on, all in NTP seconds. The last offset, 37, is what tests look for to see that
// a table is loaded.
std::string leap_file_text(u_int32 expire)
{
    return "#@ " + std::to_string(expire) + "\n3644697600 36\n3692217600 37\n";
}

TEST_F(Util, LeapSecondFileLoadedAndCheckedForChanges)
{
    if (!fresh_process::in_fresh_copy())
        return;
    EXPECT_EQ(check_leap_file(), INT_MAX) << "no leap-second file configured";
    const std::string leapfile = dir + "leap-seconds.list";
    // The simulated clock is 2014-03-09 12:00; the table expires 40 days later.
    const u_int32 now = 3603355200U;
    // The extra hour keeps the remaining time clear of a day boundary, so 40 whole days come out.
    std::ofstream(leapfile) << leap_file_text(now + 40 * 86400 + 3600);
    stats_config(STATS_LEAP_FILE, leapfile.c_str());
    leap_signature_t sig;
    leapsec_getsig(&sig);
    EXPECT_EQ(sig.taiof, 37);
    EXPECT_EQ(check_leap_file(), 40);

    // A newer file is loaded when its times change.
    std::ofstream(leapfile) << leap_file_text(now + 10 * 86400 + 3600);
    // The modification time is set by hand because the check goes by the file times, and a rewrite
    // within the same second might leave them equal. The value is Unix time, hence the
    // subtraction; 100 s are added again for the next rewrite.
    struct timespec times[2] = {{0, UTIME_NOW}, {now - kNtpUnix + 100, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, leapfile.c_str(), times, 0), 0);
    // 10 days instead of 40 proves that the new table is in use.
    EXPECT_EQ(check_leap_file(), 10);

    // A broken file is reported and the table kept.
    std::ofstream(leapfile) << "#@ 12x\n";
    times[1].tv_sec += 100;
    ASSERT_EQ(utimensat(AT_FDCWD, leapfile.c_str(), times, 0), 0);
    EXPECT_EQ(check_leap_file(), -1);
    EXPECT_NE(log().find("format error leapseconds file " + leapfile), std::string::npos);
    // The failed load must not have replaced the table that was in force.
    leapsec_getsig(&sig);
    EXPECT_EQ(sig.taiof, 37);

    unlink(leapfile.c_str());
    EXPECT_EQ(check_leap_file(), -1);
    EXPECT_NE(log().find("check_leap_file: fopen(" + leapfile + "): "), std::string::npos);
}

TEST_F(Util, UnreadableLeapFileIsReported)
{
    if (!fresh_process::in_fresh_copy())
        return;
    stats_config(STATS_LEAP_FILE, (dir + "missing").c_str());
    EXPECT_NE(log().find("leapseconds file " + dir + "missing: "), std::string::npos);
    std::ofstream(dir + "bad") << "1234567 x\n";
    stats_config(STATS_LEAP_FILE, (dir + "bad").c_str());
    EXPECT_NE(log().find("format error leapseconds file " + dir + "bad"), std::string::npos);
}

TEST_F(Util, DevicesNamedAsLeapOrDriftFileAreReadOnlyUpToABound)
{
    // /dev/zero is one endless line: read for ever it would hang the
    // daemon. Each ends with a message; the table and frequency stay.
    if (!fresh_process::in_fresh_copy())
        return;
    const std::string leapfile = dir + "leap-seconds.list";
    // A good table is loaded first, so that the loop can check that neither device displaces it.
    std::ofstream(leapfile) << leap_file_text(3603355200U + 40 * 86400);
    stats_config(STATS_LEAP_FILE, leapfile.c_str());
    for (const char *dev : {"/dev/zero", "/dev/urandom"}) {
        SCOPED_TRACE(dev);
        stats_config(STATS_LEAP_FILE, dev);
        // Only the device name is checked here, as random bytes may be refused for different
        // reasons. The exact text is checked for /dev/zero alone, whose content is fixed.
        EXPECT_NE(log().find(std::string("leapseconds file ") + dev), std::string::npos) << log();
        leap_signature_t sig;
        leapsec_getsig(&sig);
        EXPECT_EQ(sig.taiof, 37);
    }
    EXPECT_NE(log().find("leapseconds file /dev/zero: longer than any leap-second file, not "
                         "loaded"),
              std::string::npos)
        << log();

    init_loopfilter();
    select_loop(0);
    const int before = freq_set;
    stats_config(STATS_FREQ_FILE, "/dev/zero");
    EXPECT_EQ(freq_set, before);
    EXPECT_NE(log().find("frequency file /dev/zero: longer than 4096 octets, ignored"),
              std::string::npos)
        << log();
}

TEST_F(Util, StepRestartsTheRecentlySeenListWithItsReasons)
{
    if (!fresh_process::in_fresh_copy())
        return;
    init_mon();
    mon_start(MON_ON);
    mon_start(MON_RESTRICT);
    // Nothing in this test installs the hook, so it must be in place already; the fatal check
    // keeps the call below from going through a wrong pointer.
    ASSERT_EQ(step_callback, &tempusd_time_stepped);
    step_callback();
    // Both reasons have to survive the restart while the list itself is emptied, since its times
    // belong to the clock before the step.
    EXPECT_EQ(mon_enabled, static_cast<u_int>(MON_ON | MON_RESTRICT));
    EXPECT_EQ(mru_entries, 0U);
    mon_stop(MON_ON | MON_RESTRICT);
    // With monitoring stopped, a step must not switch it on again.
    step_callback();
    EXPECT_EQ(mon_enabled, 0U);
}

}  // namespace
