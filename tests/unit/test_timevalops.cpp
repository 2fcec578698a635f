// The timeval and timespec value functions and their l_fp conversions.
// The arithmetic is the same in both families apart from the sub-second
// unit, so one table in units of U serves both.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ntp_fp.h"
#include "timespecops.h"
#include "timevalops.h"

namespace {

// Gives the timeval functions the same static names that Tspec gives the timespec ones, so a typed
// test calls TypeParam::add and reaches add_tval or add_tspec. TimeOps builds the inputs with
// make, runs one function of the family and compares both fields of the result. The plain tests
// further down call the library directly, where the expected numbers depend on the unit or a pivot
// is needed. A function added here and used in a typed test needs its twin in Tspec, because each
// typed test is compiled for both.
struct Tval {
    using rec = struct timeval;
    static constexpr long U = 1000000;
    static rec make(time_t s, long sub)
    {
        // Stores the count as given, without normalising it, so that denormal inputs such as (0,
        // -1) reach the function under test.
        rec r{};
        r.tv_sec = s;
        r.tv_usec = sub;
        return r;
    }
    static long sub(const rec &r) { return r.tv_usec; }
    static rec normalize(rec a) { return normalize_tval(a); }
    static rec add(rec a, rec b) { return add_tval(a, b); }
    static rec add_n(rec a, long n) { return add_tval_us(a, n); }
    static rec subtract(rec a, rec b) { return sub_tval(a, b); }
    static rec sub_n(rec a, long n) { return sub_tval_us(a, n); }
    static rec neg(rec a) { return neg_tval(a); }
    static rec abs(rec a) { return abs_tval(a); }
    static int cmp(rec a, rec b) { return cmp_tval(a, b); }
    static int cmp_denorm(rec a, rec b) { return cmp_tval_denorm(a, b); }
    static int test(rec a) { return test_tval(a); }
    static int test_denorm(rec a) { return test_tval_denorm(a); }
    static const char *toa(rec a) { return tvaltoa(a); }
    static l_fp intv_to_lfp(rec a) { return tval_intv_to_lfp(a); }
    static l_fp stamp_to_lfp(rec a) { return tval_stamp_to_lfp(a); }
    static rec lfp_intv(l_fp x) { return lfp_intv_to_tval(x); }
    static rec lfp_uintv(l_fp x) { return lfp_uintv_to_tval(x); }
};

// The nanosecond twin of Tval. The tables go up to 1000 * U, which is 10^12 here, so the tests
// rely on a 64-bit long.
struct Tspec {
    using rec = struct timespec;
    static constexpr long U = 1000000000;
    static rec make(time_t s, long sub)
    {
        rec r{};
        r.tv_sec = s;
        r.tv_nsec = sub;
        return r;
    }
    static long sub(const rec &r) { return r.tv_nsec; }
    static rec normalize(rec a) { return normalize_tspec(a); }
    static rec add(rec a, rec b) { return add_tspec(a, b); }
    static rec add_n(rec a, long n) { return add_tspec_ns(a, n); }
    static rec subtract(rec a, rec b) { return sub_tspec(a, b); }
    static rec sub_n(rec a, long n) { return sub_tspec_ns(a, n); }
    static rec neg(rec a) { return neg_tspec(a); }
    static rec abs(rec a) { return abs_tspec(a); }
    static int cmp(rec a, rec b) { return cmp_tspec(a, b); }
    static int cmp_denorm(rec a, rec b) { return cmp_tspec_denorm(a, b); }
    static int test(rec a) { return test_tspec(a); }
    static int test_denorm(rec a) { return test_tspec_denorm(a); }
    static const char *toa(rec a) { return tspectoa(a); }
    static l_fp intv_to_lfp(rec a) { return tspec_intv_to_lfp(a); }
    static l_fp stamp_to_lfp(rec a) { return tspec_stamp_to_lfp(a); }
    static rec lfp_intv(l_fp x) { return lfp_intv_to_tspec(x); }
    static rec lfp_uintv(l_fp x) { return lfp_uintv_to_tspec(x); }
};

// A sub-second count written as whole units plus a remainder, so that one
// table reads the same for microseconds and nanoseconds.
struct Sub {
    long units;
    long rest;
    template <class F>
    long value() const
    {
        // Both parts carry their own sign: {-3, -1} becomes -3000001 in microseconds and
        // -3000000001 in nanoseconds.
        return units * F::U + rest;
    }
};

// Typed tests reach these helpers through this->, because the base class depends on the type
// parameter and its members are not found by plain name.
template <class F>
class TimeOps : public ::testing::Test {
protected:
    using rec = typename F::rec;
    static rec r(time_t s, Sub sub) { return F::make(s, sub.value<F>()); }
    // Compares the fields and not the time they add up to, so a result with the right value that
    // was left denormal still fails.
    static void expect_eq(const rec &got, time_t s, Sub sub, const std::string &what)
    {
        EXPECT_EQ(got.tv_sec, s) << what;
        EXPECT_EQ(F::sub(got), sub.value<F>()) << what;
    }
};

using Families = ::testing::Types<Tval, Tspec>;
TYPED_TEST_SUITE(TimeOps, Families);

TYPED_TEST(TimeOps, Normalize)
{
    // The expected sub-second part lies in 0 to U - 1 for either sign, so a negative rest borrows
    // a second. In the last row 7 - 1000 gives -993, and the remaining -17 units turn that into
    // (-994, U - 17).
    const struct {
        time_t s;
        Sub in;
        time_t out_s;
        Sub out;
    } cases[] = {
        {0, {0, -1}, -1, {0, TypeParam::U - 1}},
        {5, {3, 0}, 8, {0, 0}},  // through the loop
        {5, {3, 1}, 8, {0, 1}},  // through the division
        {0, {-3, -1}, -4, {0, TypeParam::U - 1}},
        {0, {-3, 0}, -3, {0, 0}},
        {2, {0, TypeParam::U - 1}, 2, {0, TypeParam::U - 1}},
        {-7, {1000, 17}, 993, {0, 17}},
        {7, {-1000, -17}, -994, {0, TypeParam::U - 17}},
    };
    for (const auto &c : cases)
        this->expect_eq(TypeParam::normalize(this->r(c.s, c.in)), c.out_s, c.out,
                        "normalize " + std::to_string(c.s));
}

TYPED_TEST(TimeOps, AddSubtractNegate)
{
    const long U = TypeParam::U;
    // 1.5 + 2.5: the halves add up to exactly U, the smallest sum that has to carry.
    this->expect_eq(TypeParam::add(this->r(1, {0, U / 2}), this->r(2, {0, U / 2})), 4, {0, 0},
                    "add carries");
    // The second operand is denormal. One unit below -1 s is (-2, U - 1), so the sum has to be
    // normalised downwards too.
    this->expect_eq(TypeParam::add(this->r(-1, {0, 0}), this->r(0, {0, -1})), -2, {0, U - 1},
                    "add denormal");
    this->expect_eq(TypeParam::add_n(this->r(1, {0, U - 1}), 2), 2, {0, 1}, "add units");
    // The count may exceed one second: 5 * U + 3 has to be split into 5 s and 3 units, not carried
    // just once.
    this->expect_eq(TypeParam::add_n(this->r(0, {0, 0}), 5 * U + 3), 5, {0, 3}, "add many");
    this->expect_eq(TypeParam::subtract(this->r(1, {0, 0}), this->r(0, {0, 1})), 0, {0, U - 1},
                    "subtract borrows");
    // 0 - 2.25 is -2.25, held as -3 s plus three quarters, since the fraction counts upwards from
    // the seconds even below zero.
    this->expect_eq(TypeParam::subtract(this->r(0, {0, 0}), this->r(2, {0, U / 4})), -3,
                    {0, 3 * U / 4}, "subtract below zero");
    this->expect_eq(TypeParam::sub_n(this->r(0, {0, 0}), 1), -1, {0, U - 1}, "subtract unit");
    this->expect_eq(TypeParam::neg(this->r(1, {0, U / 4})), -2, {0, 3 * U / 4}, "negate");
    this->expect_eq(TypeParam::neg(this->r(-1, {0, U / 2})), 0, {0, U / 2}, "negate -0.5");
    // A zero fraction must not borrow. Taking U - 0 as the new fraction would give (-4, U), the
    // same value in denormal form.
    this->expect_eq(TypeParam::neg(this->r(3, {0, 0})), -3, {0, 0}, "negate whole");
}

TYPED_TEST(TimeOps, Abs)
{
    const long U = TypeParam::U;
    this->expect_eq(TypeParam::abs(this->r(-1, {0, U / 2})), 0, {0, U / 2}, "abs -0.5");
    this->expect_eq(TypeParam::abs(this->r(-2, {0, 0})), 2, {0, 0}, "abs -2");
    // (-3, 1) lies one unit above -3 s, so its magnitude is one unit short of 3 s.
    this->expect_eq(TypeParam::abs(this->r(-3, {0, 1})), 2, {0, U - 1}, "abs -2.999..");
    this->expect_eq(TypeParam::abs(this->r(0, {0, -1})), 0, {0, 1}, "abs denormal");
    this->expect_eq(TypeParam::abs(this->r(4, {0, 9})), 4, {0, 9}, "abs positive");
}

TYPED_TEST(TimeOps, CompareAndTest)
{
    const long U = TypeParam::U;
    EXPECT_EQ(TypeParam::cmp(this->r(1, {0, 0}), this->r(0, {0, U - 1})), 1);
    // With equal seconds the larger fraction is the later time, for negative seconds as well: -1 s
    // plus 5 units comes before -1 s plus 6.
    EXPECT_EQ(TypeParam::cmp(this->r(-1, {0, 5}), this->r(-1, {0, 6})), -1);
    EXPECT_EQ(TypeParam::cmp(this->r(2, {0, 3}), this->r(2, {0, 3})), 0);
    // Taken as normalised, (1, 2U) is below (2, 0); its value is above.
    EXPECT_EQ(TypeParam::cmp(this->r(1, {2, 0}), this->r(2, {0, 0})), -1);
    // The denormal variant weighs the whole value: 1 s plus 2U is 3 s, which is above 2 s.
    EXPECT_EQ(TypeParam::cmp_denorm(this->r(1, {2, 0}), this->r(2, {0, 0})), 1);
    // One unit below zero, written in two ways, has to compare equal.
    EXPECT_EQ(TypeParam::cmp_denorm(this->r(0, {0, -1}), this->r(-1, {0, U - 1})), 0);

    EXPECT_EQ(TypeParam::test(this->r(-1, {0, 5})), -1);
    EXPECT_EQ(TypeParam::test(this->r(3, {0, 0})), 1);
    EXPECT_EQ(TypeParam::test(this->r(0, {0, 1})), 1);
    EXPECT_EQ(TypeParam::test(this->r(0, {0, 0})), 0);
    // The plain test expects normalised input, where zero seconds never go with a negative
    // fraction, and so it reports 0 here. The denormal variant on the next line finds the sign.
    EXPECT_EQ(TypeParam::test(this->r(0, {0, -1})), 0);
    EXPECT_EQ(TypeParam::test_denorm(this->r(0, {0, -1})), -1);
    EXPECT_EQ(TypeParam::test_denorm(this->r(1, {-1, 0})), 0);
}

TYPED_TEST(TimeOps, IntervalRoundTripThroughLfp)
{
    // Every sub-second count survives the trip to the 32-bit fraction and
    // back; a sample across the range, both signs of the seconds.
    const long U = TypeParam::U;
    // The step is 1004 for microseconds and 1003010 for nanoseconds, which gives 997 samples in
    // either family. The trip can be exact because one step of the 32-bit fraction is about 0.23
    // ns, finer than both units, provided both directions round to nearest.
    for (long sub = 0; sub < U; sub += U / 997 + 1) {
        for (time_t s : {time_t{0}, time_t{5}, time_t{-5}}) {
            const auto a = TypeParam::make(s, sub);
            const l_fp x = TypeParam::intv_to_lfp(a);
            const auto back = TypeParam::lfp_intv(x);
            // A fatal check, so that a broken conversion stops at its first sample and does not
            // report thousands.
            ASSERT_EQ(back.tv_sec, s) << sub;
            ASSERT_EQ(TypeParam::sub(back), sub) << s;
        }
    }
}

TYPED_TEST(TimeOps, HalfAndFractionsAtTheTop)
{
    const long U = TypeParam::U;
    l_fp half{};
    // The fraction counts in 1/2^32 s, so 0x80000000 is exactly one half and no rounding is
    // involved.
    half.l_uf = 0x80000000u;
    EXPECT_EQ(TypeParam::sub(TypeParam::lfp_intv(half)), U / 2);
    EXPECT_EQ(TypeParam::sub(TypeParam::lfp_uintv(half)), U / 2);

    // Negative intervals come back normalised: -0.5 is (-1, U/2).
    l_fp minus_half{};
    // All ones in the seconds is -1 in two's complement; adding the half gives -0.5.
    minus_half.l_ui = 0xFFFFFFFFu;
    minus_half.l_uf = 0x80000000u;
    const auto m = TypeParam::lfp_intv(minus_half);
    EXPECT_EQ(m.tv_sec, -1);
    EXPECT_EQ(TypeParam::sub(m), U / 2);

    // -2^31 s keeps its sign.
    l_fp most_negative{};
    most_negative.l_ui = 0x80000000u;
    EXPECT_EQ(TypeParam::lfp_intv(most_negative).tv_sec, -2147483648LL);

    // Unsigned intervals read the seconds unsigned.
    l_fp big{};
    // The same bits that gave -2^31 above have to give +2^31 here, which takes a time_t wider than
    // 32 bits.
    big.l_ui = 0x80000000u;
    EXPECT_EQ(TypeParam::lfp_uintv(big).tv_sec, 2147483648LL);
}

TYPED_TEST(TimeOps, Text)
{
    const long U = TypeParam::U;
    // One digit fewer than the unit prints (6 or 9), so each expected text supplies the remaining
    // digit itself.
    const std::string zeros(U == 1000000 ? 5 : 8, '0');
    // The text shows sign and magnitude, not the stored fields: (-1, U/2) prints as -0.5 and not
    // as -1.5.
    EXPECT_EQ(std::string(TypeParam::toa(this->r(-1, {0, U / 2}))), "-0.5" + zeros);
    EXPECT_EQ(std::string(TypeParam::toa(this->r(3, {0, 1}))), "3." + zeros + "1");
    // .75 takes two digits, so one zero is dropped from the padding.
    EXPECT_EQ(std::string(TypeParam::toa(this->r(-2, {0, U / 4}))), "-1.75" + zeros.substr(1));
}

// ---- family-specific values ----

TEST(TvalConversions, FractionRounding)
{
    struct timeval a {
        0, 999999
    };
    // 999999 * 2^32 / 10^6 is 4294963001.03, rounded to nearest.
    EXPECT_EQ(tval_intv_to_lfp(a).l_uf, 4294963001u);
    EXPECT_EQ(tval_intv_to_lfp(a).l_ui, 0u);
    a = {0, 500000};
    EXPECT_EQ(tval_intv_to_lfp(a).l_uf, 0x80000000u);
    a = {-1, 500000};
    const l_fp m = tval_intv_to_lfp(a);
    EXPECT_EQ(m.l_ui, 0xFFFFFFFFu);
    EXPECT_EQ(m.l_uf, 0x80000000u);

    // From 0xFFFFF79D on the fraction rounds to a whole second.
    l_fp x{};
    x.l_ui = 7;
    x.l_uf = 0xFFFFF79Cu;
    EXPECT_EQ(lfp_intv_to_tval(x).tv_usec, 999999);
    x.l_uf = 0xFFFFF79Du;
    // 0xFFFFF79D is about 999999.5001 us and rounds up. The interval conversions do not carry it:
    // the seconds stay 7 and tv_usec is 1000000, so a caller that needs a normalised value has to
    // normalise it.
    EXPECT_EQ(lfp_intv_to_tval(x).tv_usec, 1000000);
    EXPECT_EQ(lfp_intv_to_tval(x).tv_sec, 7);
    EXPECT_EQ(lfp_uintv_to_tval(x).tv_usec, 1000000);
}

TEST(TspecConversions, FractionRounding)
{
    struct timespec a {
        0, 999999999
    };
    // The exact value is 4294967291.7; truncation would give 0xFFFFFFFB.
    EXPECT_EQ(tspec_intv_to_lfp(a).l_uf, 0xFFFFFFFCu);
    a = {0, 500000000};
    EXPECT_EQ(tspec_intv_to_lfp(a).l_uf, 0x80000000u);

    l_fp x{};
    x.l_ui = 7;
    x.l_uf = 0xFFFFFFFDu;
    EXPECT_EQ(lfp_intv_to_tspec(x).tv_nsec, 999999999);
    // 0xFFFFFFFD is about 999999999.30 ns and rounds down; 0xFFFFFFFE is about 999999999.53 ns and
    // rounds up to a full second, again without a carry.
    x.l_uf = 0xFFFFFFFEu;
    EXPECT_EQ(lfp_intv_to_tspec(x).tv_nsec, 1000000000);
    EXPECT_EQ(lfp_uintv_to_tspec(x).tv_nsec, 1000000000);
}

TEST(StampConversions, PosixEpochAndTheEraWindow)
{
    const struct timeval epoch_tv {
        0, 0
    };
    const l_fp e = tval_stamp_to_lfp(epoch_tv);
    // Unlike an interval, a stamp is shifted by the 25567 days from 1900 to 1970: 25567 * 86400 =
    // 2208988800.
    EXPECT_EQ(e.l_ui, 2208988800u);
    EXPECT_EQ(e.l_ui, 0x83AA7E80u);
    EXPECT_EQ(e.l_uf, 0u);
    const struct timespec epoch_ts {
        0, 0
    };
    EXPECT_EQ(tspec_stamp_to_lfp(epoch_ts).l_ui, 0x83AA7E80u);

    const time_t pivot0 = 0;
    // The seconds of a stamp repeat every 2^32 s, and the pivot selects the repetition. From 2^31
    // + 1, time 0 is 2^31 + 1 s away but 2^32 only 2^31 - 1 s, so the later one is chosen.
    const time_t pivot_high = (time_t{1} << 31) + 1;
    struct timeval tv = lfp_stamp_to_tval(e, &pivot0);
    EXPECT_EQ(tv.tv_sec, 0);
    EXPECT_EQ(tv.tv_usec, 0);
    tv = lfp_stamp_to_tval(e, &pivot_high);
    EXPECT_EQ(tv.tv_sec, time_t{1} << 32);
    EXPECT_EQ(tv.tv_usec, 0);
    struct timespec ts = lfp_stamp_to_tspec(e, &pivot_high);
    EXPECT_EQ(ts.tv_sec, time_t{1} << 32);

    // A stamp in 2014 and back, around a pivot in 2020.
    const time_t pivot2020 = 1577836800;
    const struct timeval t2014 {
        1388534400, 250000
    };
    const l_fp s = tval_stamp_to_lfp(t2014);
    EXPECT_EQ(s.l_ui, 3597523200u);
    // The stamp lies before the pivot, so the window has to reach backwards as well. A quarter
    // second is exact in binary, hence the exact microseconds.
    tv = lfp_stamp_to_tval(s, &pivot2020);
    EXPECT_EQ(tv.tv_sec, 1388534400);
    EXPECT_EQ(tv.tv_usec, 250000);
}

TEST(StampConversions, TopFractionCarriesOnlyForTimeval)
{
    const time_t pivot0 = 0;
    l_fp x{};
    x.l_ui = 0x83AA7E80u;
    x.l_uf = 0xFFFFFFFFu;
    // The fraction rounds up to a full second in both units. The timeval stamp conversion carries
    // it into tv_sec, while the timespec one returns tv_nsec 1000000000 with the seconds
    // unchanged; callers see that difference.
    const struct timeval tv = lfp_stamp_to_tval(x, &pivot0);
    EXPECT_EQ(tv.tv_sec, 1);
    EXPECT_EQ(tv.tv_usec, 0);
    const struct timespec ts = lfp_stamp_to_tspec(x, &pivot0);
    EXPECT_EQ(ts.tv_sec, 0);
    EXPECT_EQ(ts.tv_nsec, 1000000000);
}

}  // namespace
