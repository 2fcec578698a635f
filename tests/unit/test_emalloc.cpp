// Allocation: size 0, zero fill of the new part only, copies, and the end
// of the process when memory runs out.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <malloc.h>

#include "ntp_malloc.h"
#include "ntp_syslog.h"

// A sanitizer build must let the failing allocation return null, as the
// C library does, instead of stopping the test itself.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

constexpr size_t kHuge = static_cast<size_t>(PTRDIFF_MAX) + 1;
void *volatile held_block;  // still owned when its growth fails

TEST(Allocation, SizeZeroGivesOneByte)
{
    auto *p = static_cast<unsigned char *>(ereallocz(nullptr, 0, 0, 1));
    ASSERT_NE(p, nullptr);
    EXPECT_GE(malloc_usable_size(p), 1u);
    EXPECT_EQ(p[0], 0);
    free(p);

    void *q = emalloc(0);
    ASSERT_NE(q, nullptr);
    free(q);
}

TEST(Allocation, GrowthClearsOnlyTheNewPart)
{
    auto *p = static_cast<unsigned char *>(emalloc(8));
    std::memset(p, 0xAB, 8);
    p = static_cast<unsigned char *>(ereallocz(p, 16, 8, 1));
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(p[i], 0xAB) << "byte " << i;
    for (int i = 8; i < 16; ++i)
        EXPECT_EQ(p[i], 0) << "byte " << i;
    free(p);
}

TEST(Allocation, FreshZeroFilledBlock)
{
    // Dirty a block first so that a reused one would show through.
    constexpr size_t n = 200;
    void *dirty = emalloc(n);
    std::memset(dirty, 0xFF, n);
    free(dirty);
    for (auto *p : {static_cast<unsigned char *>(emalloc_zero(n)),
                    static_cast<unsigned char *>(ereallocz(nullptr, n, 0, 1))}) {
        for (size_t i = 0; i < n; ++i)
            ASSERT_EQ(p[i], 0) << "byte " << i;
        free(p);
    }
}

TEST(Allocation, ReallocKeepsContents)
{
    auto *p = static_cast<char *>(emalloc(4));
    std::memcpy(p, "abc", 4);
    p = static_cast<char *>(erealloc(p, 4096));
    EXPECT_STREQ(p, "abc");
    free(p);
}

TEST(Allocation, StrdupCopies)
{
    const char *texts[] = {"", "x", "a longer text with blanks"};
    for (const char *t : texts) {
        char *c = estrdup(t);
        ASSERT_NE(c, t);
        EXPECT_STREQ(c, t);
        EXPECT_GE(malloc_usable_size(c), std::strlen(t) + 1);
        free(c);
    }
}

// The report reaches the terminal even with syslog and no log file in the
// way; syslog is off here only to keep the host's log clean.
TEST(AllocationDeathTest, ExhaustionIsReportedAndEndsWithStatus1)
{
    const std::string msg = "fatal out of memory \\(" + std::to_string(kHuge) + " bytes\\)\n$";
    EXPECT_EXIT(
        {
            syslogit = 0;
            msyslog_term = 0;
            ereallocz(nullptr, kHuge, 0, 1);
        },
        ::testing::ExitedWithCode(1), msg);
    EXPECT_EXIT(
        {
            syslogit = 0;
            emalloc(kHuge);
        },
        ::testing::ExitedWithCode(1), msg);
    // With a log file open the terminal still gets it.
    EXPECT_EXIT(
        {
            syslogit = 0;
            syslog_file = tmpfile();
            held_block = emalloc(16);
            erealloc(held_block, kHuge);
        },
        ::testing::ExitedWithCode(1), msg);
}

}  // namespace
