// The reproducible generator against a second implementation written
// independently: the same sequence seen as the lagged-Fibonacci recurrence
// z[n] = z[n-31] + z[n-3] (mod 2^64) that the front/rear table walks.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fresh_process.h"
#include "ntp_random.h"

namespace {

// Park-Miller minimal standard by Schrage's method, division truncating
// toward zero as C++ does for signed operands.
int64_t park_miller(int64_t x)
{
    int64_t next = 16807 * (x % 127773) - 2836 * (x / 127773);
    return next <= 0 ? next + 2147483647 : next;
}

class reference_generator {
public:
    explicit reference_generator(unsigned long seed)
    {
        std::vector<uint64_t> words(31);
        words[0] = seed;
        for (int i = 1; i < 31; i++)
            words[i] = static_cast<uint64_t>(park_miller(static_cast<int64_t>(words[i - 1])));
        // The table read from the front index (3) onwards is the recurrence's
        // first 31 terms.
        for (int j = 0; j < 31; j++)
            z_.push_back(words[(j + 3) % 31]);
        for (int i = 0; i < 310; i++)
            last_discarded_ = next();
    }

    long next()
    {
        const size_t n = z_.size();
        const uint64_t v = z_[n - 31] + z_[n - 3];
        z_.push_back(v);
        return static_cast<long>(static_cast<uint32_t>(v) >> 1);
    }

    long last_discarded() const { return last_discarded_; }

private:
    std::vector<uint64_t> z_;
    long last_discarded_ = 0;
};

constexpr int kDraws = 2000;  // covers many wraps of the 31-word table

const unsigned long kSeeds[] = {
    0UL,          1UL,          2UL,          12345UL,   0x7ffffffeUL,
    0x7fffffffUL, 0x80000000UL, 0xffffffffUL, 1UL << 40, 0x8000000000000000UL,
    ULONG_MAX,    0x2a5f3c11UL,
};

TEST(NtpRandom, SequenceFollowsTheRecurrenceForEverySeed)
{
    for (unsigned long seed : kSeeds) {
        reference_generator ref(seed);
        ntp_srandom(seed);
        for (int i = 0; i < kDraws; i++) {
            const long want = ref.next();
            const long got = ntp_random();
            ASSERT_EQ(got, want) << "seed " << seed << " draw " << i;
        }
    }
}

TEST(NtpRandom, NumbersStayWithin31Bits)
{
    ntp_srandom(4242);
    long hi_bit_seen = 0;
    for (int i = 0; i < kDraws; i++) {
        const long v = ntp_random();
        ASSERT_GE(v, 0);
        ASSERT_LE(v, 0x7fffffffL);
        hi_bit_seen |= v & 0x40000000L;
    }
    EXPECT_NE(hi_bit_seen, 0) << "the top bit of the 31 is never produced";
}

TEST(NtpRandom, ReseedingRestartsTheSequence)
{
    ntp_srandom(77);
    std::vector<long> first;
    for (int i = 0; i < 100; i++)
        first.push_back(ntp_random());
    ntp_srandom(78);
    const long other = ntp_random();
    ntp_srandom(77);
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(ntp_random(), first[i]) << "draw " << i;
    EXPECT_NE(other, first[0]);
}

TEST(NtpRandom, SeedZeroStartsParkMillerAtTheModulus)
{
    // Schrage's step maps 0 to 0 and then adds 2^31 - 1: word 1 is the
    // modulus itself, not 0. A generator that took the plain remainder
    // would run from a table of zeros after word 0.
    EXPECT_EQ(park_miller(0), 2147483647);
    reference_generator ref(0);
    ntp_srandom(0);
    bool nonzero = false;
    for (int i = 0; i < 100; i++) {
        const long v = ntp_random();
        ASSERT_EQ(v, ref.next()) << "draw " << i;
        nonzero |= v != 0;
    }
    EXPECT_TRUE(nonzero);
}

TEST(NtpRandom, SeedingSeedsRandWithTheLastDiscardedNumber)
{
    for (unsigned long seed : {1UL, 99UL, 0xdeadbeefUL, ULONG_MAX}) {
        reference_generator ref(seed);
        std::srand(static_cast<unsigned>(static_cast<uint32_t>(ref.last_discarded())));
        std::vector<int> want;
        for (int i = 0; i < 8; i++)
            want.push_back(std::rand());
        std::srand(12345);  // something else, to show ntp_srandom reseeds
        ntp_srandom(seed);
        for (int i = 0; i < 8; i++)
            EXPECT_EQ(std::rand(), want[i]) << "seed " << seed << " rand " << i;
    }
}

TEST(NtpRandom, UnseededGeneratorRunsAsIfSeededWithOne)
{
    if (!fresh_process::in_fresh_copy())
        return;
    reference_generator ref(1);
    for (int i = 0; i < kDraws; i++)
        ASSERT_EQ(ntp_random(), ref.next()) << "draw " << i;
}

TEST(NtpRandom, UnseededFirstNumberEqualsFirstAfterSeedingWithOne)
{
    if (!fresh_process::in_fresh_copy())
        return;
    const long unseeded = ntp_random();
    ntp_srandom(1);
    EXPECT_EQ(unseeded, ntp_random());
}

}  // namespace
