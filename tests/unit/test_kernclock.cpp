// The texts of kernclock's report: every named bit of the mode and status
// words, the clock states, and the buffer's limit.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "kernclock_text.h"

namespace {

// Builds the expected text as a std::string, so that EXPECT_EQ compares characters and not
// pointers. An empty name gives "0x40 ()", the form wanted for a bit without a name.
std::string hex_with(unsigned v, const std::string &names)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%x", v);
    return std::string(buf) + " (" + names + ")";
}

TEST(Sprintb, EveryModeBit)
{
    // Indexed by bit number from 0. Bits 6 to 9 have no name but keep their places, so that PLL
    // stays at index 10.
    const char *names[16] = {"OFFSET", "FREQUENCY", "MAXERROR", "ESTERROR", "STATUS", "TIMECONST",
                             "",       "",          "",         "",         "PLL",    "FLL",
                             "MICRO",  "NANO",      "CLKB",     "CLKA"};
    for (int bit = 0; bit < 16; ++bit)
        EXPECT_EQ(sprintb(1u << bit, TIMEX_MODES_BITS), hex_with(1u << bit, names[bit])) << bit;
    EXPECT_STREQ(sprintb(0, TIMEX_MODES_BITS), "0x0 ()");
    EXPECT_STREQ(sprintb(0x3f, TIMEX_MODES_BITS),
                 "0x3f (OFFSET,FREQUENCY,MAXERROR,ESTERROR,STATUS,TIMECONST)");
    EXPECT_STREQ(
        sprintb(0xffff, TIMEX_MODES_BITS),
        "0xffff "
        "(OFFSET,FREQUENCY,MAXERROR,ESTERROR,STATUS,TIMECONST,PLL,FLL,MICRO,NANO,CLKB,CLKA)");
    // Bits the table does not name show only in the number.
    EXPECT_STREQ(sprintb(0x10000 | 0x8001, TIMEX_MODES_BITS), "0x18001 (OFFSET,CLKA)");
}

TEST(Sprintb, EveryStatusBit)
{
    const char *names[16] = {
        "PLL",       "PPSFREQ",   "PPSTIME",   "FLL",      "INS",      "DEL",  "UNSYNC", "FREQHOLD",
        "PPSSIGNAL", "PPSJITTER", "PPSWANDER", "PPSERROR", "CLOCKERR", "NANO", "MODE",   "CLK"};
    std::string all;
    for (int bit = 0; bit < 16; ++bit) {
        EXPECT_EQ(sprintb(1u << bit, TIMEX_STATUS_BITS), hex_with(1u << bit, names[bit])) << bit;
        // The comma goes before each name but the first, so after the loop the list matches the
        // text expected for 0xffff.
        all += (bit ? "," : "") + std::string(names[bit]);
    }
    EXPECT_EQ(sprintb(0xffff, TIMEX_STATUS_BITS), hex_with(0xffff, all));
    // 0x2041 is 0x2000 + 0x40 + 0x1, bits 13, 6 and 0; names come out from the lowest bit up.
    EXPECT_STREQ(sprintb(0x2041, TIMEX_STATUS_BITS), "0x2041 (PLL,UNSYNC,NANO)");
}

TEST(Sprintb, OctalTablesAndTheBufferLimit)
{
    // A table starts with a byte holding the number base, octal 10 for 8 or octal 20 for 16. Each
    // name then follows a byte with its bit number, counted from 1, so 05 selects bits 1 and 3.
    EXPECT_STREQ(sprintb(05, "\10\1ONE\3THREE"), "05 (ONE,THREE)");
    // The first 0 is the octal prefix, the second the value.
    EXPECT_STREQ(sprintb(0, "\10\1ONE"), "00 ()");

    // Eleven names of 10 characters and a twelfth of n: "0xfff (" plus
    // 110 + 11 commas + n + ")" is 129 + n characters; 131 fit the buffer
    // of 132 with its terminator, 132 do not.
    auto table = [](const std::string &last) {
        std::string t = "\20";
        // The bit number goes in as one raw byte, not as digits.
        for (int bit = 1; bit <= 11; ++bit)
            t += std::string(1, static_cast<char>(bit)) + "NAME" + std::to_string(100000 + bit);
        return t + "\14" + last;
    };
    const std::string fits = sprintb(0xfff, table("AB").c_str());
    EXPECT_EQ(fits.size(), 131u);
    EXPECT_EQ(fits.rfind("0xfff (NAME100001,NAME100002,", 0), 0u);
    EXPECT_EQ(fits.substr(fits.size() - 14), "NAME100011,AB)");
    EXPECT_STREQ(sprintb(0xfff, table("ABC").c_str()), "sprintb buffer too small");
    // With bit 12 clear the long name takes no room: 7 + 110 + 10 commas + 1 is 128.
    EXPECT_EQ(std::string(sprintb(0x7ff, table("ABC").c_str())).size(), 128u);
}

TEST(TimexState, NamesAndOthers)
{
    const char *names[] = {"OK", "INS", "DEL", "OOP", "WAIT", "ERROR"};
    for (int code = 0; code <= 5; ++code)
        EXPECT_STREQ(timex_state(code), names[code]);
    // Codes outside 0 to 5 are shown as signed decimal numbers.
    EXPECT_STREQ(timex_state(6), "TIME-#6");
    EXPECT_STREQ(timex_state(7), "TIME-#7");
    EXPECT_STREQ(timex_state(-1), "TIME-#-1");
    EXPECT_STREQ(timex_state(2147483647), "TIME-#2147483647");
}

}  // namespace
