// Short fixed-point texts and compact dates.
#include <gtest/gtest.h>

#include "ntp_shortfp.h"

namespace {

// The values are 16.16 fixed point, so 0x00018000 is 98304 / 65536 = 1.5. Rounding can carry into
// the whole part: 0x0009FFFF is 9.999985, which prints as 10.000 with three decimals.
TEST(FpToA, Seconds)
{
    const struct {
        s_fp v;
        // Digits wanted after the point; a negative count behaves like 0, and with 0 the point is
        // dropped too.
        short ndec;
        const char *text;
    } cases[] = {
        {0x00018000, 3, "1.500"},
        {0x00018000, 0, "2"},
        {-0x8000, 2, "-0.50"},
        {0, 5, "0.00000"},
        {0, 0, "0"},
        {0x0009FFFF, 3, "10.000"},
        {0x0009FFFF, 6, "9.999985"},
        {0x0009FFFF, 0, "10"},
        {0x7FFFFFFF, 6, "32767.999985"},
        {static_cast<s_fp>(0x80000000U), 3, "-32768.000"},
        {0x00018000, 10, "1.500000"},  // at most 6 decimals
        {0x00018000, -2, "2"},
        {0x00004000, 1, "0.3"},  // 0.25 rounds half up
        {0x0000FFFF, 4, "1.0000"},
        {0x00120000, 2, "18.00"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(fptoa(c.v, c.ndec), c.text)
            << std::hex << c.v << " ndec " << std::dec << c.ndec;
}

// The digit count applies to the milliseconds, so three decimals here are already six after the
// seconds, and asking for 6 still gives 500.000.
TEST(FpToA, Milliseconds)
{
    const struct {
        s_fp v;
        short ndec;
        const char *text;
    } cases[] = {
        {0x00008000, 0, "500"},  {0x00008000, 2, "500.00"},  {0x00010000, 0, "1000"}, {0, 0, "0"},
        {0x00000001, 0, "0"},    {0x00008000, 6, "500.000"},  // 6 digits after the seconds at most
        {-0x8000, 1, "-500.0"},  {0x00000042, 0, "1"},        // 1.007 ms
        {0x0000FFFF, 0, "1000"},                              // 999.98 ms rounds up
    };
    for (const auto &c : cases)
        EXPECT_STREQ(fptoms(c.v, c.ndec), c.text)
            << std::hex << c.v << " ndec " << std::dec << c.ndec;
}

TEST(FpToA, UnsignedForm)
{
    // With a zero second argument the top bit is magnitude, not sign. The fraction 65535 / 65536
    // is 0.9999847, so five digits keep 0.99998 while four round up and carry into 65536.
    EXPECT_STREQ(dofptoa(0xFFFFFFFFU, 0, 5, 0), "65535.99998");
    EXPECT_STREQ(dofptoa(0xFFFFFFFFU, 0, 4, 0), "65536.0000");
    EXPECT_STREQ(dofptoa(0xFFFFFFFFU, 0, 0, 0), "65536");
    EXPECT_STREQ(dofptoa(0x80000000U, 0, 3, 0), "32768.000");
    // A nonzero second argument puts the minus sign before the magnitude.
    EXPECT_STREQ(dofptoa(0x00018000U, 1, 1, 0), "-1.5");
}

TEST(UglyDate, Table)
{
    l_fp ts{};
    // 1 March 2014, 14:35:00.5 UTC
    ts.l_ui = 3602673300U;
    ts.l_uf = 0x80000000U;
    // The day of the year counts from 0: January and February 2014 have 31 + 28 days, so 1 March
    // is 059.
    EXPECT_STREQ(uglydate(&ts), "3602673300.500000 14:059:14:35:00.500");

    ts.l_ui = 0;
    ts.l_uf = 0;
    EXPECT_STREQ(uglydate(&ts), "         0.000000 00:000:00:00:00.000");
    ts.l_uf = 0x80000000U;
    EXPECT_STREQ(uglydate(&ts), "         0.500000 00:000:00:00:00.500");

    // 1 January 1970 00:00:00 UTC: year 70, day 0.
    ts.l_ui = 2208988800U;
    ts.l_uf = 0;
    EXPECT_STREQ(uglydate(&ts), "2208988800.000000 70:000:00:00:00.000");

    // 31 December 1999 23:59:59 and a fraction just below one second:
    // the milliseconds stay three digits.
    ts.l_ui = 3155673599U;
    ts.l_uf = 0xFFFFFFFFU;
    // The two halves treat the fraction differently: the seconds round to six decimals and carry
    // into the next second, while the date cuts to .999 and stays in 1999.
    EXPECT_STREQ(uglydate(&ts), "3155673600.000000 99:364:23:59:59.999");

    // Years from 2000 on print below 100.
    ts.l_ui = 3155673600U;
    ts.l_uf = 0;
    EXPECT_STREQ(uglydate(&ts), "3155673600.000000 00:000:00:00:00.000");
}

}  // namespace
