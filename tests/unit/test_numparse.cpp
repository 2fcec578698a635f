// Text to numbers and time stamps.
#include <gtest/gtest.h>

#include <string>

#include "ntp_numparse.h"

namespace {

// None of the accepted rows expects this value, so finding it after a call means the parser did
// not write its output.
constexpr u_int32 SENTINEL = 0xDEADBEEFU;

// ui and uf are the whole seconds and the fraction in units of 2^-32 s. They are ignored in rows
// where ok is 0.
struct lfp_case {
    const char *text;
    int ok;
    u_int32 ui, uf;
};

// Both halves are filled beforehand, so a parser that stored the seconds and then failed on the
// fraction would be noticed.
void check_lfp(int (*fn)(const char *, l_fp *), const char *name, const lfp_case &c)
{
    l_fp v{};
    v.l_ui = SENTINEL;
    v.l_uf = SENTINEL;
    EXPECT_EQ(fn(c.text, &v), c.ok) << name << "(\"" << c.text << "\")";
    const u_int32 ui = c.ok ? c.ui : SENTINEL;
    const u_int32 uf = c.ok ? c.uf : SENTINEL;
    EXPECT_EQ(v.l_ui, ui) << name << "(\"" << c.text << "\") seconds";
    EXPECT_EQ(v.l_uf, uf) << name << "(\"" << c.text << "\") fraction";
}

TEST(AtoLfp, Table)
{
    // Negative values are the 64-bit two's complement of the whole number: -0.5 is 0 minus
    // 0.80000000, giving FFFFFFFF.80000000. A blank ends the number, but a letter right after it
    // is an error. Without a sign the seconds may reach 4294967295, while with a minus the limit
    // is 2147483648 with no fraction.
    const lfp_case cases[] = {
        {"1.5", 1, 1, 0x80000000U},
        {"-0.5", 1, 0xFFFFFFFFU, 0x80000000U},
        {".25", 1, 0, 0x40000000U},
        {"3", 1, 3, 0},
        {"3 ", 1, 3, 0},
        {"3 junk", 1, 3, 0},
        {"  \t7.0", 1, 7, 0},
        {"3.", 1, 3, 0},
        {"3x", 0, 0, 0},
        {"3.5x", 0, 0, 0},
        {"", 0, 0, 0},
        {"x", 0, 0, 0},
        {"+5", 1, 5, 0},
        {"-+5", 1, 0xFFFFFFFBU, 0},
        {"+-5", 0, 0, 0},
        {"-1", 1, 0xFFFFFFFFU, 0},
        // 0.1 = 0x1999999999.. -> rounds to 0x1999999A.
        {"0.1", 1, 0, 0x1999999AU},
        {"0.000000001", 1, 0, 4},
        // Nine digits count, a tenth is ignored.
        {"0.1234567894", 1, 0, 0x1F9ADD37U},
        {"0.1234567899", 1, 0, 0x1F9ADD37U},
        {"0.999999999", 1, 0, 0xFFFFFFFCU},
        {"4294967295.5", 1, 0xFFFFFFFFU, 0x80000000U},
        {"2147483648", 1, 0x80000000U, 0},
        {"-2147483648", 1, 0x80000000U, 0},
        // An integer part that does not fit is an error, not a wrap.
        {"4294967296", 0, 0, 0},
        {"99999999999999999999999", 0, 0, 0},
        {"-2147483648.5", 0, 0, 0},
        {"-3000000000", 0, 0, 0},
    };
    for (const auto &c : cases)
        check_lfp(atolfp, "atolfp", c);
}

TEST(MstoLfp, Table)
{
    // Kept in a named string because the table stores just the pointer from c_str(), which has to
    // stay valid until the loop is done.
    const std::string too_long = "1." + std::string(120, '0');
    // Milliseconds become seconds by moving the decimal point three places: "1234.5" turns into
    // 1.2345 and "5" into 0.005. A leading plus is refused here, although atolfp accepts it.
    const lfp_case cases[] = {
        {"1234.5", 1, 1, 0x3C083127U},         // 1.2345
        {"5", 1, 0, 0x0147AE14U},              // 0.005
        {"-12", 1, 0xFFFFFFFFU, 0xFCED9168U},  // -0.012
        {"999", 1, 0, 0xFFBE76C9U},            // 0.999
        {"1000", 1, 1, 0},
        {".5", 1, 0, 0x0020C49CU},  // 0.0005
        {"  250 ms", 1, 0, 0x40000000U},
        {"12a", 0, 0, 0},
        {"+5", 0, 0, 0},
        {"", 0, 0, 0},
        {too_long.c_str(), 0, 0, 0},  // rewritten text too long
    };
    for (const auto &c : cases)
        check_lfp(mstolfp, "mstolfp", c);
}

TEST(HextoLfp, Table)
{
    // Both halves need exactly eight digits, since a shorter one would leave the place of its
    // digits in doubt. The point between them may be left out; leading blanks, and other text
    // after a blank, are allowed.
    const lfp_case cases[] = {
        {"89abcdef.01234567", 1, 0x89ABCDEFU, 0x01234567U},
        {"89abcdef01234567", 1, 0x89ABCDEFU, 0x01234567U},
        {"89ABCDEF.0123456F", 1, 0x89ABCDEFU, 0x0123456FU},
        {"  00000001.80000000 rest", 1, 1, 0x80000000U},
        {"9abcdef.01234567", 0, 0, 0},    // seven-digit seconds
        {"89abcdef.0123456", 0, 0, 0},    // seven-digit fraction
        {"89abcdef.012345678", 0, 0, 0},  // nine-digit fraction
        {"89abcdefg1234567", 0, 0, 0},
        {"", 0, 0, 0},
    };
    for (const auto &c : cases)
        check_lfp(hextolfp, "hextolfp", c);
}

// u_long can be wider than 32 bits, but the parsers stop at 32, so values past 4294967295 are
// refused even where they would fit.
struct uint_case {
    const char *text;
    int ok;
    u_long value;
};

void check_uint(int (*fn)(const char *, u_long *), const char *name, const uint_case &c)
{
    u_long v = SENTINEL;
    EXPECT_EQ(fn(c.text, &v), c.ok) << name << "(\"" << c.text << "\")";
    EXPECT_EQ(v, c.ok ? c.value : SENTINEL) << name << "(\"" << c.text << "\")";
}

TEST(UnsignedParsers, Decimal)
{
    // Leading zeros do not count towards the size. 4294967300 would wrap to 4 in 32 bits, so a
    // check that looks just at the result could miss it. Blanks and signs are refused, unlike in
    // atolfp.
    const uint_case cases[] = {
        {"0", 1, 0},
        {"4294967295", 1, 4294967295UL},
        {"0004294967295", 1, 4294967295UL},
        {"4294967296", 0, 0},
        {"4294967300", 0, 0},
        {"42949672950", 0, 0},
        {"", 0, 0},
        {"12a", 0, 0},
        {"-1", 0, 0},
        {" 1", 0, 0},
    };
    for (const auto &c : cases)
        check_uint(atouint, "atouint", c);
}

TEST(UnsignedParsers, Hexadecimal)
{
    // "100000000" is 2^32, one past the limit, whereas "000ffffffff" has more digits and still
    // fits. A "0x" prefix is refused because x is not a digit.
    const uint_case cases[] = {
        {"ffffffff", 1, 0xFFFFFFFFUL},
        {"FFFFFFFF", 1, 0xFFFFFFFFUL},
        {"000ffffffff", 1, 0xFFFFFFFFUL},
        {"1aB", 1, 0x1AB},
        {"100000000", 0, 0},
        {"", 0, 0},
        {"0x10", 0, 0},
        {"g", 0, 0},
    };
    for (const auto &c : cases)
        check_uint(hextoint, "hextoint", c);
}

TEST(UnsignedParsers, Octal)
{
    // A leading 3 gives two bits and each of the ten 7s three, 32 in total; 40000000000 is 2^32.
    // "19" is refused as a whole and not read as 1.
    const uint_case cases[] = {
        {"37777777777", 1, 0xFFFFFFFFUL},
        {"0037777777777", 1, 0xFFFFFFFFUL},
        {"40000000000", 0, 0},
        {"17", 1, 15},
        {"8", 0, 0},
        {"19", 0, 0},
        {"", 0, 0},
        {"7x", 0, 0},
    };
    for (const auto &c : cases)
        check_uint(octtoint, "octtoint", c);
}

TEST(ModeToA, NamesAndFallback)
{
    // The position in this table is the mode number, so the order matters. Numbers outside 0 to 8
    // give a text built from the number, sign included.
    const char *names[] = {"unspec",    "sym_active", "sym_passive", "client", "server",
                           "broadcast", "control",    "private",     "bclient"};
    for (int m = 0; m < 9; m++)
        EXPECT_STREQ(modetoa(m), names[m]);
    EXPECT_STREQ(modetoa(9), "mode#9");
    EXPECT_STREQ(modetoa(-1), "mode#-1");
}

}  // namespace
