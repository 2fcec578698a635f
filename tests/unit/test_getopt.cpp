// The single-letter option scanner.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ntp_getopt.h"

namespace {

// An argument vector with writable elements and a terminating null.
class Argv {
public:
    // The pointers are collected in a second pass, once store_ has stopped growing. Growth may
    // move the strings, and a short string can hold its characters inside the object, so earlier
    // pointers would dangle.
    Argv(std::initializer_list<const char *> args)
    {
        for (const char *a : args)
            store_.emplace_back(a);
        for (auto &s : store_)
            ptrs_.push_back(s.data());
        ptrs_.push_back(nullptr);
    }
    // Counted from store_, so the terminating null is left out.
    int argc() const { return static_cast<int>(store_.size()); }
    char **argv() { return ptrs_.data(); }

private:
    std::vector<std::string> store_;
    // Points into store_ of the same object; a copied Argv would still point at the strings of the
    // original.
    std::vector<char *> ptrs_;
};

// One expected call of the scanner; ch is -1 where the options end.
struct step {
    int ch;
    const char *arg;  // expected ntp_optarg, null for none
};

void run_scan(Argv &av, const char *optstring, const std::vector<step> &steps, int final_optind)
{
    // Zero restarts the scanner, whose position is global and would otherwise carry over from the
    // previous scan.
    ntp_optind = 0;
    for (const auto &s : steps) {
        const int ch = ntp_getopt(av.argc(), av.argv(), optstring);
        EXPECT_EQ(ch, s.ch);
        if (s.arg == nullptr) {
            // An argument must not linger: in "-bvalue" "-ab7" the option a has to clear "value".
            EXPECT_EQ(ntp_optarg, nullptr) << "option " << static_cast<char>(ch);
        } else {
            // A failure here leaves run_scan only, and the calling test goes on.
            ASSERT_NE(ntp_optarg, nullptr) << "option " << static_cast<char>(ch);
            EXPECT_STREQ(ntp_optarg, s.arg);
        }
    }
    EXPECT_EQ(ntp_optind, final_optind);
}

TEST(NtpGetopt, Scans)
{
    {
        Argv av{"prog", "-ab", "x", "-c", "--", "-d"};
        // b takes the next element, and "--" is consumed, so index 5 is "-d".
        run_scan(av, "ab:c", {{'a', nullptr}, {'b', "x"}, {'c', nullptr}, {-1, nullptr}}, 5);
    }
    {
        // The argument may follow in the same group.
        Argv av{"prog", "-bvalue", "-ab7", "rest"};
        run_scan(av, "ab:", {{'b', "value"}, {'a', nullptr}, {'b', "7"}, {-1, nullptr}}, 3);
    }
    {
        // A lone "-" and a word end the options and stay unconsumed.
        Argv av{"prog", "-a", "-", "-b"};
        run_scan(av, "ab", {{'a', nullptr}, {-1, nullptr}}, 2);
        Argv av2{"prog", "word", "-a"};
        run_scan(av2, "a", {{-1, nullptr}}, 1);
        Argv av3{"prog"};
        run_scan(av3, "a", {{-1, nullptr}}, 1);
    }
}

TEST(NtpGetopt, RestartWithZero)
{
    Argv av{"prog", "-a", "-b"};
    // The final -1 moves nothing: "-b" is used up and the index is already 3, equal to argc.
    run_scan(av, "ab", {{'a', nullptr}, {'b', nullptr}, {-1, nullptr}}, 3);
    // Setting ntp_optind to 0 scans the same vector again from the start.
    run_scan(av, "ab", {{'a', nullptr}}, 2);
}

TEST(NtpGetopt, Errors)
{
    Argv av{"prog", "-xa", "-:", "-b"};
    ntp_opterr = 1;
    testing::internal::CaptureStderr();
    ntp_optind = 0;
    // An unknown letter does not discard its group: the next call goes on with the a of "-xa".
    EXPECT_EQ(ntp_getopt(av.argc(), av.argv(), "ab:"), '?');
    EXPECT_EQ(ntp_optopt, 'x');
    EXPECT_EQ(ntp_getopt(av.argc(), av.argv(), "ab:"), 'a');
    EXPECT_EQ(ntp_getopt(av.argc(), av.argv(), "ab:"), '?');  // ':' is never an option
    EXPECT_EQ(ntp_getopt(av.argc(), av.argv(), "ab:"), '?');  // b needs an argument
    EXPECT_EQ(ntp_optopt, 'b');
    EXPECT_EQ(ntp_optarg, nullptr);
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(),
        "prog: unknown option -x\nprog: unknown option -:\nprog: option requires argument -b\n");

    ntp_opterr = 0;
    testing::internal::CaptureStderr();
    ntp_optind = 0;
    // With ntp_opterr at 0 the return value stays '?' and just the message is dropped, also when
    // badopt is called directly.
    EXPECT_EQ(ntp_getopt(av.argc(), av.argv(), "ab:"), '?');
    EXPECT_EQ(badopt(": anything -", 'q'), '?');
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The flag is global, so it is set back for whatever test runs next.
    ntp_opterr = 1;
}

}  // namespace
