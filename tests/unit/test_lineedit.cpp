// Console line input.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>

#include "ntp_lineedit.h"

namespace {

// Points standard input at a file holding text.
void feed_stdin(const std::string &text)
{
    char path[] = "/tmp/lineedit-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    FILE *f = fdopen(fd, "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
    ASSERT_NE(std::freopen(path, "r", stdin), nullptr);
    std::remove(path);
}

std::string take_line(int *count)
{
    char *line = ntp_readline(count);
    if (line == nullptr)
        return "<none>";
    std::string s(line);
    std::free(line);
    return s;
}

TEST(LineEdit, NotOpenReadsNothing)
{
    feed_stdin("first\n");
    int count = 77;
    EXPECT_EQ(ntp_readline(&count), nullptr);
    EXPECT_EQ(count, 77);
    // The line is still there once input is opened.
    ASSERT_EQ(ntp_readline_init(nullptr), 1);
    EXPECT_EQ(take_line(&count), "first\n");
    ntp_readline_uninit();
    EXPECT_EQ(ntp_readline(&count), nullptr);
}

TEST(LineEdit, PromptsAndLines)
{
    feed_stdin("one\n" + std::string(600, 'x') + "\nlast");
    ntp_readline_init("old> ");
    ntp_readline_init("q> ");
    ntp_readline_init(nullptr);  // keeps the prompt
    testing::internal::CaptureStderr();
    int count = -1;
    EXPECT_EQ(take_line(&count), "one\n");
    EXPECT_EQ(count, 4);
    // A long line comes in pieces of at most 511 bytes.
    EXPECT_EQ(take_line(&count), std::string(511, 'x'));
    EXPECT_EQ(count, 511);
    EXPECT_EQ(take_line(&count), std::string(89, 'x') + "\n");
    EXPECT_EQ(take_line(&count), "last");
    EXPECT_EQ(count, 4);
    EXPECT_EQ(take_line(&count), "<none>");
    EXPECT_EQ(count, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "q> q> q> q> q> \n");
    ntp_readline_uninit();
}

volatile sig_atomic_t alarms = 0;
void count_alarm(int) { alarms = alarms + 1; }

// A signal that interrupts the read (Ctrl-C at an interactive prompt) is
// no end of input: the prompt comes again and the line typed later is read.
TEST(LineEdit, InterruptedReadGoesOn)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::fflush(stdin);
    const int saved = dup(STDIN_FILENO);
    ASSERT_GE(dup2(fds[0], STDIN_FILENO), 0);
    close(fds[0]);
    std::clearerr(stdin);

    struct sigaction sa {
    }, old{};
    sa.sa_handler = count_alarm;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: the read returns EINTR
    ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);

    // The writer must not take the signal itself.
    sigset_t block, prev;
    sigemptyset(&block);
    sigaddset(&block, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &block, &prev);
    std::thread writer([w = fds[1]] {
        while (alarms == 0)
            usleep(10000);
        usleep(50000);
        (void)!write(w, "after\n", 6);
        close(w);
    });
    pthread_sigmask(SIG_SETMASK, &prev, nullptr);
    alarm(1);

    ntp_readline_init("p> ");
    testing::internal::CaptureStderr();
    int count = 0;
    EXPECT_EQ(take_line(&count), "after\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "p> p> ");
    EXPECT_EQ(alarms, 1);
    ntp_readline_uninit();
    writer.join();

    sigaction(SIGALRM, &old, nullptr);
    dup2(saved, STDIN_FILENO);
    close(saved);
    std::clearerr(stdin);
}

}  // namespace
