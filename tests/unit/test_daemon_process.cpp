// The daemon's process plumbing that a unit can show: the --wait-sync
// parent against children that synchronise, end or stay silent, and the
// privilege drop binding a thread that already runs.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <map>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ntp_syslog.h"
#include "tempusd.h"
#include "waiting.h"

namespace {

using waiting::monotonic_now;

// When a signal cuts the sleep short, nanosleep writes the time still left into ts, so the loop
// goes on with the remainder instead of starting over. 0.2 becomes 0 seconds and 200000000
// nanoseconds.
void nap(double seconds)
{
    timespec ts = {static_cast<time_t>(seconds),
                   static_cast<long>((seconds - static_cast<long>(seconds)) * 1e9)};
    while (nanosleep(&ts, &ts) != 0) {}
}

// Writes and Closes release the parent, the next three end the child before it has signalled
// anything, and Silent neither signals nor ends within the limit its test sets.
enum class Child { Writes, Closes, ExitsFailing, ExitsQuietly, Killed, Silent };

// What the parent saw: the value returned by the wait, the time it took on the monotonic clock and
// everything it printed to stderr.
struct WaitOutcome {
    int status;
    double seconds;
    std::string err;
};

// Starts a child that behaves as asked on the write end, then runs the
// parent's wait as the detaching daemon does.
WaitOutcome run_wait(Child kind, long wait_sync)
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // The delay gives the parent time to be inside its wait before the child acts.
        nap(0.2);
        switch (kind) {
        case Child::Writes:
            if (write(fds[1], "s", 1) != 1)
                _exit(9);
            // The child lives on after its signal, so a prompt return can only come from the byte
            // on the pipe and not from the child's end.
            nap(3);
            break;
        case Child::Closes:
            // The reader sees end of file only when no write end is left open, so this works only
            // if the parent has closed its own copy too.
            close(fds[1]);
            nap(3);
            break;
        // _exit skips the exit handlers and stdio buffers that the child inherited from the test
        // program.
        case Child::ExitsFailing: _exit(255);
        case Child::ExitsQuietly: _exit(0);
        case Child::Killed: raise(SIGKILL); break;
        case Child::Silent: nap(3); break;
        }
        _exit(0);
    }
    // The wait learns of the parent's write end through this global, and the check at the end
    // expects it to be reset to -1.
    waitsync_fd_to_close = fds[1];
    testing::internal::CaptureStderr();
    const double began = monotonic_now();
    WaitOutcome out{};
    out.status = wait_child_sync_if(fds[0], wait_sync);
    out.seconds = monotonic_now() - began;
    out.err = testing::internal::GetCapturedStderr();
    close(fds[0]);
    // A child still napping would otherwise hold up waitpid for the rest of its three seconds.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(waitsync_fd_to_close, -1) << "the parent closes its write end";
    return out;
}

TEST(WaitSync, NoWaitReturnsAtOnce)
{
    waitsync_fd_to_close = -1;
    EXPECT_EQ(wait_child_sync_if(-1, 0), 0);
}

TEST(WaitSync, ReleasedBySynchronisingChild)
{
    progname = "tempusd";
    // The child acts after 0.2 s and lives until about 3.2 s, while the limit is 10 s. A return
    // within 2 s therefore rules out both the child's exit and the timeout as its cause.
    for (Child kind : {Child::Writes, Child::Closes}) {
        SCOPED_TRACE(static_cast<int>(kind));
        const WaitOutcome out = run_wait(kind, 10);
        EXPECT_EQ(out.status, 0);
        EXPECT_LT(out.seconds, 2.0);
        EXPECT_EQ(out.err, "");
    }
}

// A failing exit status is passed on as it is, a status of 0 turns into 1, and death by signal 9
// gives 128 + 9 = 137.
TEST(WaitSync, ChildThatEndsBeforeSynchronisingIsNoSuccess)
{
    struct Case {
        Child kind;
        int status;
    };
    for (const Case &c : {Case{Child::ExitsFailing, 255}, Case{Child::ExitsQuietly, 1},
                          Case{Child::Killed, 128 + SIGKILL}}) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        const WaitOutcome out = run_wait(c.kind, 10);
        EXPECT_EQ(out.status, c.status);
        EXPECT_LT(out.seconds, 2.0);
    }
}

TEST(WaitSync, SilentChildTimesOutWith145)
{
    progname = "tempusd";
    // The child stays quiet for about 3.2 s, well past the limit of 1 s, so the timeout comes
    // first.
    const WaitOutcome out = run_wait(Child::Silent, 1);
    EXPECT_EQ(out.status, 145);
    EXPECT_GE(out.seconds, 0.9);
    EXPECT_EQ(out.err, "tempusd: -w/--wait-sync 1 timed out.\n");
}

// ---- privilege drop ----

std::map<std::string, std::string> task_status(const std::string &task)
{
    // Splits each line at its first colon, as in "Uid:" followed by a tab and the ids. The result
    // is empty if the status file cannot be opened.
    std::map<std::string, std::string> fields;
    std::ifstream in("/proc/self/task/" + task + "/status");
    std::string line;
    while (std::getline(in, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string val = line.substr(colon + 1);
        // If the value is all blanks, the search gives npos and the erase clears the whole string.
        val.erase(0, val.find_first_not_of(" \t"));
        fields[line.substr(0, colon)] = val;
    }
    return fields;
}

std::vector<std::string> tasks()
{
    std::vector<std::string> out;
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr)
        return out;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            out.emplace_back(e->d_name);
    closedir(d);
    return out;
}

unsigned long long hex(const std::string &s) { return std::strtoull(s.c_str(), nullptr, 16); }

// Bits 10 and 25, 0x2000400 as a mask: the widest permitted and bounding sets the checks below
// accept.
constexpr unsigned long long kKept = (1ULL << 10) | (1ULL << 25);

// In a child: a thread runs, the drop happens, and every thread's view is
// checked. The child's report comes back on a pipe; empty means all held.
std::string drop_in_child(const char *as_user, const char *jail, uid_t want_uid)
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    // The drop cannot be undone within a process, so a child takes it and the test program keeps
    // its rights for later tests.
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::ostringstream report;
        std::atomic<bool> done{false};
        // Started before the drop on purpose: the rights of a thread that already runs are what is
        // being tested.
        std::thread worker([&] {
            while (!done)
                nap(0.01);
        });
        syslogit = 0;
        user = as_user ? strdup(as_user) : nullptr;
        group = nullptr;
        chrootdir = jail ? strdup(jail) : nullptr;
        ntpd_drop_privileges();
        // On Linux the main thread's task id equals the process id, which tells it apart from the
        // worker.
        const std::string main_task = std::to_string(getpid());
        const auto all = tasks();
        if (all.size() != 2)
            report << "threads: " << all.size() << "\n";
        for (const std::string &t : all) {
            auto st = task_status(t);
            const bool is_main = t == main_task;
            // Staying root, a thread that already ran is left off root.
            std::istringstream uids(st["Uid"]);
            // The Uid line holds four ids: real, effective, saved and file system. Each one must
            // have changed.
            for (uid_t u; uids >> u;)
                if (u != want_uid && (is_main || want_uid != 0))
                    report << t << " uid " << st["Uid"] << "\n";
            const auto prm = hex(st["CapPrm"]);
            const auto eff = hex(st["CapEff"]);
            if (prm & ~kKept)
                report << t << " CapPrm " << st["CapPrm"] << "\n";
            if (!is_main && (prm != 0 || eff != 0))
                report << t << " worker keeps " << st["CapPrm"] << "/" << st["CapEff"] << "\n";
            // The main thread is held to more than kKept: exactly bit 10, both permitted and
            // effective.
            if (is_main && (prm != (1ULL << 10) || eff != prm))
                report << t << " main has " << st["CapPrm"] << "/" << st["CapEff"] << "\n";
            if (hex(st["CapInh"]) != 0 || hex(st["CapAmb"]) != 0)
                report << t << " inheritable or ambient rights\n";
            if (is_main && (hex(st["CapBnd"]) & ~kKept))
                report << t << " CapBnd " << st["CapBnd"] << "\n";
        }
        // The worker loops until this is set, so it must come before the join and after the last
        // look at the thread list.
        done = true;
        worker.join();
        const std::string text = report.str();
        if (write(fds[1], text.data(), text.size()) < 0)
            _exit(2);
        _exit(0);
    }
    // With this copy left open the read loop would never see end of file.
    close(fds[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child that crashed or failed to write may leave an empty report, so its status is added to
    // keep that from passing as success.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        text += "child status " + std::to_string(status) + "\n";
    return text;
}

TEST(PrivilegeDrop, UserSwitchBindsARunningThread)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    const passwd *pw = getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(drop_in_child("nobody", nullptr, pw->pw_uid), "");
}

TEST(PrivilegeDrop, JailAloneStaysRootAndStillBindsARunningThread)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    // The root directory as the jail keeps /proc in view for the checks.
    EXPECT_EQ(drop_in_child(nullptr, "/", 0), "");
}

TEST(PrivilegeDrop, NumericUserFollowsTheNumberPrefixRules)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    // 0 names root by number: no switch away, but the rights go all the same.
    EXPECT_EQ(drop_in_child("0", nullptr, 0), "");
}

}  // namespace
