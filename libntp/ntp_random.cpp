// The additive-feedback generator: 31 words, each new number the sum of
// two of them three places apart.
//
// The input signal handler takes readings, and so draws fuzz from here,
// while the main loop may be half-way through a draw of its own. No lock is
// taken for that; instead every word and index is a lock-free atomic (plain
// loads and stores on this machine) and the indices are worked out in
// locals, so an interleaved draw can at worst repeat a number but never
// leaves an index outside the table.
#include "ntp_random.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <utility>

namespace {

constexpr int rand_type = 3;  // the only generator type kept
constexpr int rand_deg = 31;  // words of state
constexpr int rand_sep = 3;   // the front index runs this far ahead of the rear

struct rand_state {
    std::array<uint64_t, rand_deg> words{};
    int front = rand_sep;
    int rear = 0;
};

// One Park-Miller minimal-standard step, x' = 16807 x mod (2^31 - 1), by
// Schrage's method so that no product overflows.
constexpr int64_t good_rand(int64_t x)
{
    const int64_t hi = x / 127773;
    const int64_t lo = x % 127773;
    x = 16807 * lo - 2836 * hi;
    if (x <= 0)
        x += 0x7fffffff;
    return x;
}

// Both indices move on by one and wrap at the end of the table. While
// they are three apart the rear cannot wrap together with the front; the
// check is kept for both so that indices knocked out of step by an
// interleaved draw still stay inside the table.
constexpr void advance(int &front, int &rear)
{
    if (++front >= rand_deg)
        front = 0;
    if (++rear >= rand_deg)
        rear = 0;
}

constexpr long draw(uint64_t sum) { return static_cast<long>(static_cast<uint32_t>(sum) >> 1); }

constexpr long next(rand_state &st)
{
    const uint64_t sum = st.words[st.front] + st.words[st.rear];
    st.words[st.front] = sum;
    advance(st.front, st.rear);
    return draw(sum);
}

// The state seeding produces, and the last number it drew and threw away.
constexpr rand_state seeded(unsigned long seed, long *last)
{
    rand_state st;
    st.words[0] = static_cast<uint64_t>(seed);
    for (int i = 1; i < rand_deg; i++)
        st.words[i] = static_cast<uint64_t>(good_rand(static_cast<int64_t>(st.words[i - 1])));
    long discarded = 0;
    for (int i = 0; i < 10 * rand_deg; i++)
        discarded = next(st);
    if (last)
        *last = discarded;
    return st;
}

// An unseeded generator runs as if seeded with 1; the table is worked out
// by the compiler, so start-up seeds nothing.
constexpr rand_state initial_state = seeded(1, nullptr);
static_assert(initial_state.front == rand_sep && initial_state.rear == 0);
static_assert(rand_type == 3);

template <size_t... I>
constexpr std::array<std::atomic<uint64_t>, rand_deg> initial_words(std::index_sequence<I...>)
{
    return {{initial_state.words[I]...}};
}

constinit std::array<std::atomic<uint64_t>, rand_deg> state_words =
    initial_words(std::make_index_sequence<rand_deg>{});
constinit std::atomic<int> front_index{initial_state.front};
constinit std::atomic<int> rear_index{initial_state.rear};

static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the generator is used from a signal handler");

}  // namespace

void ntp_srandom(unsigned long seed)
{
    long last = 0;
    const rand_state st = seeded(seed, &last);
    for (int i = 0; i < rand_deg; i++)
        state_words[i].store(st.words[i], std::memory_order_relaxed);
    front_index.store(st.front, std::memory_order_relaxed);
    rear_index.store(st.rear, std::memory_order_relaxed);
    std::srand(static_cast<unsigned>(static_cast<uint32_t>(last)));
}

long ntp_random(void)
{
    int front = front_index.load(std::memory_order_relaxed);
    int rear = rear_index.load(std::memory_order_relaxed);
    const uint64_t sum = state_words[front].load(std::memory_order_relaxed) +
                         state_words[rear].load(std::memory_order_relaxed);
    state_words[front].store(sum, std::memory_order_relaxed);
    advance(front, rear);
    front_index.store(front, std::memory_order_relaxed);
    rear_index.store(rear, std::memory_order_relaxed);
    return draw(sum);
}
