// Runs a test case in a newly started copy of its test binary, for state
// that lasts a whole process (a remembered choice, a generator that must
// still hold its start-up values). Use it as the first line of a test:
//
//     if (!fresh_process::in_fresh_copy()) return;
//
// In the test binary as started, this starts the copy with a filter for the
// one test, waits for it and fails the test when the copy fails; the copy's
// own report appears in the output. In the copy it returns true and the
// test body runs.
#ifndef FRESH_PROCESS_H
#define FRESH_PROCESS_H

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace fresh_process {

inline constexpr const char *kMarker = "TEMPUS_FRESH_COPY_OF";

inline bool in_fresh_copy()
{
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(info->test_suite_name()) + "." + info->name();
    const char *marked = std::getenv(kMarker);
    if (marked && name == marked)
        return true;

    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return false;
    }
    if (pid == 0) {
        const std::string filter = "--gtest_filter=" + name;
        setenv(kMarker, name.c_str(), 1);
        execl("/proc/self/exe", "fresh-copy", filter.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    pid_t got;
    do
        got = waitpid(pid, &status, 0);
    while (got < 0 && errno == EINTR);
    EXPECT_EQ(got, pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the fresh copy running " << name << " failed (status " << status << ")";
    return false;
}

}  // namespace fresh_process

#endif
