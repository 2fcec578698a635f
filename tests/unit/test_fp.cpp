// The l_fp arithmetic and the fixed-point conversions from and to double,
// checked against plain 64-bit integer arithmetic.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "lfp_of.h"
#include "ntp_fp.h"
#include "ntp_types.h"

namespace {

// Packs the halves into one word, seconds on top, so a plain 64-bit sum can serve as the
// reference. The seconds are widened before the shift, since shifting a 32-bit value by 32 is
// undefined.
u_int64 bits(const l_fp &v) { return (u_int64{v.l_ui} << 32) | v.l_uf; }

// Values that sit at the carry, borrow and sign boundaries of both halves.
const std::vector<u_int64> kEdges = {
    0x0000000000000000ull, 0x0000000000000001ull, 0x00000000FFFFFFFFull, 0x0000000100000000ull,
    0x000000017FFFFFFFull, 0x7FFFFFFFFFFFFFFFull, 0x8000000000000000ull, 0x80000000FFFFFFFFull,
    0xFFFFFFFF00000000ull, 0xFFFFFFFFC0000000ull, 0xFFFFFFFFFFFFFFFFull, 0x83AA7E8080000000ull,
    0x123456789ABCDEF0ull,
};

// Inverse of bits: the narrowing cast keeps just the low 32 bits as the fraction.
l_fp from_bits(u_int64 x) { return lfp_of(static_cast<u_int32>(x >> 32), static_cast<u_int32>(x)); }

TEST(LfpArithmetic, AddSubtractNegateAreModulo2To64)
{
    // Every ordered pair is tried, a value with itself included. For example 0x00000000FFFFFFFF +
    // 1 must carry into the seconds, and 0 - 1 must borrow through both halves and give all ones.
    for (u_int64 a : kEdges) {
        for (u_int64 b : kEdges) {
            l_fp r = from_bits(a);
            const l_fp vb = from_bits(b);
            L_ADD(&r, &vb);
            EXPECT_EQ(bits(r), a + b) << std::hex << a << " + " << b;

            // L_ADD left its sum in r, so the left operand is rebuilt before the subtraction.
            r = from_bits(a);
            L_SUB(&r, &vb);
            EXPECT_EQ(bits(r), a - b) << std::hex << a << " - " << b;
        }
        l_fp n = from_bits(a);
        L_NEG(&n);
        // Unsigned subtraction wraps, so this also covers 0x8000000000000000, which is its own
        // negative.
        EXPECT_EQ(bits(n), 0 - a) << std::hex << a;
    }
}

TEST(LfpArithmetic, SignZeroAndUnsignedOrder)
{
    for (u_int64 a : kEdges) {
        const l_fp va = from_bits(a);
        // The sign is the top bit of the seconds: 0x7FFFFFFFFFFFFFFF is not negative,
        // 0x8000000000000000 is.
        EXPECT_EQ(L_ISNEG(&va), static_cast<int64>(a) < 0) << std::hex << a;
        EXPECT_EQ(L_ISZERO(&va), a == 0) << std::hex << a;
        for (u_int64 b : kEdges) {
            const l_fp vb = from_bits(b);
            // The order ignores the sign: 0xFFFFFFFF00000000 ranks above 0x7FFFFFFFFFFFFFFF
            // although L_ISNEG calls it negative. Equal values must give false.
            EXPECT_EQ(L_ISGTU(&va, &vb), a > b) << std::hex << a << " > " << b;
        }
    }
    // Both spellings of the seconds name the same bits.
    l_fp v = lfp_of(0xFFFFFFFFu, 0);
    EXPECT_EQ(v.Ul_i.Xl_i, -1);
    EXPECT_EQ(v.l_i, -1);
    v.Ul_i.Xl_ui = 7;
    EXPECT_EQ(v.l_ui, 7u);
}

// One row pairs a double with the two halves of an l_fp. The double is the input in the first test
// below and the expected result in the second.
struct DoubleCase {
    double d;
    u_int32 ui;
    u_int32 uf;
};

// The magnitude is cut to whole units of 2^-32 and the sign applied afterwards. For -0.1 the
// 429496729.6 units become 0x19999999, whose negation is 0xFFFFFFFF.E6666667; rounding down would
// end in 66 instead. For the same reason -1e-10 gives zero and not minus one unit.
TEST(LfpDouble, FromDoubleTruncatesTheMagnitude)
{
    const DoubleCase cases[] = {
        {0.0, 0, 0},
        {-0.25, 0xFFFFFFFFu, 0xC0000000u},
        {0.5, 0, 0x80000000u},
        {1.5, 1, 0x80000000u},
        {-1.0, 0xFFFFFFFFu, 0},
        {-1.5, 0xFFFFFFFEu, 0x80000000u},
        {1e-10, 0, 0},  // 0.43 units truncates to nothing
        {-1e-10, 0, 0},
        {std::ldexp(1.0, -32), 0, 1},
        {-std::ldexp(1.0, -32), 0xFFFFFFFFu, 0xFFFFFFFFu},
        {0.1, 0, 0x19999999u},  // 429496729.6 units
        {-0.1, 0xFFFFFFFFu, 0xE6666667u},
        {3597523200.5, 3597523200u, 0x80000000u},  // a time stamp in 2014
        {4294967295.0, 0xFFFFFFFFu, 0},
        {4294967296.5, 0, 0x80000000u},  // the era above 2^32 s is dropped
        {std::nan(""), 0, 0},
    };
    for (const auto &c : cases) {
        l_fp v{};
        DTOLFP(c.d, &v);
        EXPECT_EQ(v.l_ui, c.ui) << c.d;
        EXPECT_EQ(v.l_uf, c.uf) << c.d;
    }
}

// The top bit counts as a sign here, so seconds of 0x80000000 read as -2147483648 and not as
// 2147483648.
TEST(LfpDouble, ToDoubleReadsSignedSixtyFourBits)
{
    const DoubleCase cases[] = {
        {-0.25, 0xFFFFFFFFu, 0xC0000000u},
        {1.5, 1, 0x80000000u},
        {-2147483648.0, 0x80000000u, 0},
        {2147483647.5, 0x7FFFFFFFu, 0x80000000u},
        {-std::ldexp(1.0, -32), 0xFFFFFFFFu, 0xFFFFFFFFu},
        {std::ldexp(1.0, -32), 0, 1},
        {-1.0, 0xFFFFFFFFu, 0},
    };
    for (const auto &c : cases) {
        const l_fp v = lfp_of(c.ui, c.uf);
        double d = 0;
        LFPTOD(&v, d);
        // Exact comparison is sound because each value in the table fits a double without
        // rounding.
        EXPECT_EQ(d, c.d) << std::hex << c.ui << "." << c.uf;
    }
    // Exactly representable values come back unchanged.
    for (double d : {-0.25, 0.75, -12345.5, 100000.125, -0.0009765625}) {
        // These are whole multiples of 2^-32 within the signed range, -0.0009765625 being -2^-10,
        // so truncation has nothing to drop.
        l_fp v{};
        DTOLFP(d, &v);
        double back = 0;
        LFPTOD(&v, back);
        EXPECT_EQ(back, d);
    }
}

// One unit is 1/65536, so 1.5 becomes 98304 = 0x18000. Minus one and a half units gives -1, where
// rounding down would give -2.
TEST(ShortFixedPoint, ConversionsTruncateTowardZero)
{
    EXPECT_EQ(DTOFP(1.0 / 65536), 1);
    EXPECT_EQ(DTOFP(-1.5 / 65536), -1);
    EXPECT_EQ(DTOFP(1.5), 0x18000);
    EXPECT_EQ(DTOFP(-0.5), -0x8000);
    EXPECT_EQ(DTOFP(0.99999 / 65536), 0);
    EXPECT_EQ(DTOUFP(1.0 / 65536), 1u);
    EXPECT_EQ(DTOUFP(2.75), 0x2C000u);
    EXPECT_EQ(DTOUFP(1.99999 / 65536), 1u);

    // The same bit pattern is read both ways: signed it is -32768 units, or -0.5, and through
    // UFPTOD below it is 65535.5.
    EXPECT_EQ(FPTOD(static_cast<s_fp>(0xFFFF8000)), -0.5);
    EXPECT_EQ(FPTOD(0x18000), 1.5);
    EXPECT_EQ(UFPTOD(0xFFFF8000u), 65535.5);
    EXPECT_EQ(UFPTOD(1u), 1.0 / 65536);
}

// Casting an out-of-range double or a NaN straight to an integer is undefined in C++, so the
// results are pinned here: the nearest limit for numbers, zero for a NaN. For the unsigned form
// the lower limit is 0, hence -2.0 gives 0.
TEST(ShortFixedPoint, OutOfRangeValuesSaturate)
{
    EXPECT_EQ(DTOFP(1e10), std::numeric_limits<int32>::max());
    EXPECT_EQ(DTOFP(-1e10), std::numeric_limits<int32>::min());
    EXPECT_EQ(DTOFP(std::nan("")), 0);
    EXPECT_EQ(DTOUFP(1e10), 0xFFFFFFFFu);
    EXPECT_EQ(DTOUFP(-2.0), 0u);
    EXPECT_EQ(DTOUFP(std::nan("")), 0u);
}

TEST(AlignedPtr, AdvancesByWholeUnitsAndAtLeastOne)
{
    // The largest advance in the table is 40, so the results stay inside the array and the pointer
    // difference is well defined.
    alignas(max_alignment) char area[64];
    const struct {
        size_t minsize;
        size_t advance;
    } cases[] = {{0, 8}, {1, 8}, {7, 8}, {8, 8}, {9, 16}, {16, 16}, {17, 24}, {40, 40}};
    for (const auto &c : cases)
        EXPECT_EQ(aligned_ptr(area, c.minsize) - area, static_cast<ptrdiff_t>(c.advance))
            << c.minsize;
    // The advances above are written for an 8-byte unit and would need recomputing for another
    // size.
    EXPECT_EQ(sizeof(max_alignment), 8u);
}

}  // namespace
