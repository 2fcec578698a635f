// Console line input.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ntp_lineedit.h"

namespace {

// Points standard input at a file holding text.
void feed_stdin(const std::string &text) {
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

std::string take_line(int *count) {
    char *line = ntp_readline(count);
    if (line == nullptr)
        return "<none>";
    std::string s(line);
    std::free(line);
    return s;
}

TEST(LineEdit, NotOpenReadsNothing) {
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

TEST(LineEdit, PromptsAndLines) {
    feed_stdin("one\n" + std::string(600, 'x') + "\nlast");
    ntp_readline_init("old> ");
    ntp_readline_init("q> ");
    ntp_readline_init(nullptr); // keeps the prompt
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

} // namespace
