// The simulated clock's model: an oscillator with a frequency error and an
// optional random walk, under a copy of the Linux kernel's clock
// discipline (kernel/time/ntp.c as it behaves, written here from its
// documented behaviour).
//
// The kernel runs its discipline once per simulated second ("second
// overflow"): it grows the maximum error, hands the PLL a fraction of the
// outstanding phase, hands adjtime up to 500 us, and moves the leap-second
// state machine. Between those ticks the simulated clock runs at a constant
// rate: (1 + oscillator error) x (tick length / nominal second). The model
// is advanced lazily, knot by knot, so that a read at any true time gives
// the same answer no matter who advanced the stored copy last.
//
// Sharing. Writers take a small lock (the owner's thread id, so that a lock
// left by a killed writer can be taken over) and publish a whole new state
// into the idle one of two slots, then bump a counter. Readers never wait
// and never take the lock: they copy the slot the counter names and retry
// only when the counter moved meanwhile. A writer that dies mid-update
// leaves the published slot intact, so no reader can hang on it, and reads
// stay async-signal-safe.
#include "simclock_model.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstring>
#include <sys/syscall.h>
#include <unistd.h>

namespace simclock_model {
namespace {

// The kernel's constants (names as the kernel's; the values are what the
// interface documents).
constexpr int kShiftPll = 2;              // PLL gain: 1 / 2^(SHIFT_PLL + constant) per second
constexpr int kShiftFll = 2;              // FLL gain
constexpr int64_t kMaxTc = 10;            // time constant clamp 0..10
constexpr int kScaleShift = 32;           // scaled ns are ns << 32
constexpr int64_t kMaxPhase = 500000000;  // ns: offsets are clamped to 0.5 s
constexpr int64_t kMaxFreq = 500000;      // ns/s: 500 ppm
constexpr int64_t kMaxFreqScaled = kMaxFreq << kScaleShift;
constexpr int64_t kMinSec = 256;   // FLL only for update intervals of at least this
constexpr int64_t kMaxSec = 2048;  // and always above this
constexpr int64_t kPhaseLimit = (kMaxPhase / 1000) << 5;     // 16 s in us: maxerror ceiling
constexpr int64_t kPpmScale = 1000LL << (kScaleShift - 16);  // 2^-16 ppm -> scaled ns/s
constexpr int kPpmScaleInvShift = 19;
constexpr int64_t kPpmScaleInv = (1LL << (kPpmScaleInvShift + kScaleShift)) / kPpmScale + 1;
constexpr int64_t kMaxTickAdj = 500;  // us of adjtime slew per second
constexpr int64_t kMaxTickAdjScaled = (kMaxTickAdj * 1000) << kScaleShift;
constexpr int64_t kUserHz = 100;
constexpr int64_t kTickUsec = 10000;
constexpr int64_t kNoLeap = INT64_MAX;
constexpr int64_t kSecsPerDay = 86400;
constexpr int64_t kMaxTaiOffset = 100000;
// The kernel's own view of the adjtime request bits (the C library's
// ADJ_OFFSET_SINGLESHOT is kAdjAdjtime | kAdjSingleshot).
constexpr unsigned kAdjAdjtime = 0x8000;
constexpr unsigned kAdjSingleshot = 0x0001;
constexpr unsigned kAdjOffsetReadonly = 0x2000;
constexpr int64_t kNominalScaled = kNsPerSec << kScaleShift;
// glibc's adjtime accepts deltas of up to this many whole seconds.
constexpr int64_t kAdjtimeMaxSec = INT_MAX / 1000000L - 2;
constexpr int64_t kAdjtimeMinSec = INT_MIN / 1000000L + 2;

static_assert(sizeof(ModelState) % 8 == 0);
static_assert(sizeof(Region) % 8 == 0);

// The kernel's rounding shift: symmetric, toward zero.
int64_t shift_right(int64_t x, int s) { return x < 0 ? -((-x) >> s) : x >> s; }

int64_t floor_div(int64_t a, int64_t b)
{
    int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

int64_t sim_second(const ModelState *m) { return floor_div(m->sim_ns, kNsPerSec); }

// ---- the kernel discipline ----

void update_frequency(KernelState *k)
{
    int64_t second_length = (k->tick_usec * 1000 * kUserHz) << kScaleShift;
    second_length += k->time_freq;
    // A new frequency applies at once, not only from the next second.
    k->tick_length += second_length - k->tick_length_base;
    k->tick_length_base = second_length;
}

void kernel_init(KernelState *k)
{
    std::memset(k, 0, sizeof *k);
    k->tick_usec = kTickUsec;
    k->time_constant = 2;
    k->time_status = STA_UNSYNC;
    k->time_state = TIME_OK;
    k->time_maxerror = kPhaseLimit;
    k->time_esterror = kPhaseLimit;
    k->next_leap_sec = kNoLeap;
    update_frequency(k);
    k->tick_length = k->tick_length_base;
}

// What setting the clock does to the discipline: the slew and the phase
// are dropped, the clock is unsynchronised, the frequency stays.
void kernel_clear(KernelState *k)
{
    k->time_adjust = 0;
    k->time_status |= STA_UNSYNC;
    k->time_maxerror = kPhaseLimit;
    k->time_esterror = kPhaseLimit;
    update_frequency(k);
    k->tick_length = k->tick_length_base;
    k->time_offset = 0;
    k->next_leap_sec = kNoLeap;
}

// The once-a-second work; secs is the simulated second just begun.
// Returns the leap applied to the clock: -1 repeats a second, +1 skips one.
int second_overflow(KernelState *k, int64_t secs)
{
    int leap = 0;
    switch (k->time_state) {
    case TIME_OK:
        if (k->time_status & STA_INS) {
            k->time_state = TIME_INS;
            k->next_leap_sec = secs + kSecsPerDay - (secs % kSecsPerDay);
        } else if (k->time_status & STA_DEL) {
            k->time_state = TIME_DEL;
            k->next_leap_sec = secs + kSecsPerDay - ((secs + 1) % kSecsPerDay);
        }
        break;
    case TIME_INS:
        if (!(k->time_status & STA_INS)) {
            k->next_leap_sec = kNoLeap;
            k->time_state = TIME_OK;
        } else if (secs == k->next_leap_sec) {
            leap = -1;
            k->time_state = TIME_OOP;
        }
        break;
    case TIME_DEL:
        if (!(k->time_status & STA_DEL)) {
            k->next_leap_sec = kNoLeap;
            k->time_state = TIME_OK;
        } else if (secs == k->next_leap_sec) {
            leap = 1;
            k->next_leap_sec = kNoLeap;
            k->time_state = TIME_WAIT;
        }
        break;
    case TIME_OOP:
        k->next_leap_sec = kNoLeap;
        k->time_state = TIME_WAIT;
        break;
    case TIME_WAIT:
        if (!(k->time_status & (STA_INS | STA_DEL)))
            k->time_state = TIME_OK;
        break;
    }

    k->time_maxerror += kMaxFreq / 1000;
    if (k->time_maxerror > kPhaseLimit) {
        k->time_maxerror = kPhaseLimit;
        k->time_status |= STA_UNSYNC;
    }

    k->tick_length = k->tick_length_base;
    int64_t delta = shift_right(k->time_offset, kShiftPll + static_cast<int>(k->time_constant));
    k->time_offset -= delta;
    k->tick_length += delta;

    if (k->time_adjust > kMaxTickAdj) {
        k->time_adjust -= kMaxTickAdj;
        k->tick_length += kMaxTickAdjScaled;
    } else if (k->time_adjust < -kMaxTickAdj) {
        k->time_adjust += kMaxTickAdj;
        k->tick_length -= kMaxTickAdjScaled;
    } else if (k->time_adjust != 0) {
        k->tick_length += (k->time_adjust * 1000) << kScaleShift;
        k->time_adjust = 0;
    }
    k->tai -= leap;
    return leap;
}

int64_t fll_adjust(KernelState *k, int64_t offset64, int64_t secs)
{
    k->time_status &= ~STA_MODE;
    if (secs < kMinSec)
        return 0;
    if (!(k->time_status & STA_FLL) && secs <= kMaxSec)
        return 0;
    k->time_status |= STA_MODE;
    return (offset64 * (int64_t{1} << (kScaleShift - kShiftFll))) / secs;
}

void update_offset(KernelState *k, int64_t offset, int64_t now_sec)
{
    if (!(k->time_status & STA_PLL))
        return;
    if (!(k->time_status & STA_NANO)) {
        offset = offset < -1000000 ? -1000000 : offset > 1000000 ? 1000000 : offset;
        offset *= 1000;
    }
    offset = offset < -kMaxPhase ? -kMaxPhase : offset > kMaxPhase ? kMaxPhase : offset;

    int64_t secs = now_sec - k->time_reftime;
    if (k->time_status & STA_FREQHOLD)
        secs = 0;
    k->time_reftime = now_sec;

    int64_t freq_adj = fll_adjust(k, offset, secs);
    int tc = static_cast<int>(k->time_constant);
    // A long gap between updates must not turn into a huge PLL gain.
    if (secs > (int64_t{1} << (kShiftPll + 1 + tc)))
        secs = int64_t{1} << (kShiftPll + 1 + tc);
    freq_adj += (offset * secs) * (int64_t{1} << (kScaleShift - 2 * (kShiftPll + 2 + tc)));
    freq_adj += k->time_freq;
    if (freq_adj > kMaxFreqScaled)
        freq_adj = kMaxFreqScaled;
    if (freq_adj < -kMaxFreqScaled)
        freq_adj = -kMaxFreqScaled;
    k->time_freq = freq_adj;
    k->time_offset = offset * (int64_t{1} << kScaleShift);
}

void adj_status(KernelState *k, int status, int64_t now_sec)
{
    if ((k->time_status & STA_PLL) && !(status & STA_PLL)) {
        // Leaving the PLL drops every leap and sync indication.
        k->time_state = TIME_OK;
        k->time_status = STA_UNSYNC;
        k->next_leap_sec = kNoLeap;
    }
    if (!(k->time_status & STA_PLL) && (status & STA_PLL))
        k->time_reftime = now_sec;
    k->time_status &= STA_RONLY;
    k->time_status |= status & ~STA_RONLY;
}

bool error_status(int s)
{
    return (s & (STA_UNSYNC | STA_CLOCKERR)) ||
           ((s & (STA_PPSFREQ | STA_PPSTIME)) && !(s & STA_PPSSIGNAL)) ||
           ((s & (STA_PPSTIME | STA_PPSJITTER)) == (STA_PPSTIME | STA_PPSJITTER)) ||
           ((s & STA_PPSFREQ) && (s & (STA_PPSWANDER | STA_PPSERROR)));
}

int64_t clamp64(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : v; }

// The permission and range checks the kernel makes before touching anything.
int validate_timex(const timex *tx, bool may_set)
{
    if (tx->modes & kAdjAdjtime) {
        // The old adjtime request must not be mixed with other mode bits.
        if (!(tx->modes & kAdjSingleshot))
            return -EINVAL;
        if (!(tx->modes & kAdjOffsetReadonly) && !may_set)
            return -EPERM;
    } else {
        if (tx->modes && !may_set)
            return -EPERM;
        if ((tx->modes & ADJ_TICK) && (tx->tick < 900000 / kUserHz || tx->tick > 1100000 / kUserHz))
            return -EINVAL;
    }
    if (tx->modes & ADJ_SETOFFSET) {
        if (!may_set)
            return -EPERM;
        if (tx->time.tv_usec < 0)
            return -EINVAL;
        if (tx->modes & ADJ_NANO) {
            if (tx->time.tv_usec >= kNsPerSec)
                return -EINVAL;
        } else if (tx->time.tv_usec >= 1000000) {
            return -EINVAL;
        }
    }
    if ((tx->modes & ADJ_FREQUENCY) &&
        (LLONG_MIN / kPpmScale > tx->freq || LLONG_MAX / kPpmScale < tx->freq))
        return -EINVAL;
    return 0;
}

void set_sim(ModelState *m, int64_t sim_ns)
{
    m->sim_ns = sim_ns;
    m->sim_frac = 0.0;
    m->next_sec = sim_second(m) + 1;
}

// ---- the oscillator ----

uint64_t splitmix(uint64_t x)
{
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// A standard normal draw that depends only on the seed and the second, so
// that the walk is the same whoever advances the model.
double gauss(uint64_t seed, int64_t sec)
{
    uint64_t a = splitmix(seed ^ splitmix(static_cast<uint64_t>(sec)));
    uint64_t b = splitmix(a);
    double u1 = (static_cast<double>(a >> 11) + 1.0) / 9007199254740993.0;
    double u2 = static_cast<double>(b >> 11) / 9007199254740992.0;
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
}

double rate(const ModelState *m)
{
    double y = (m->freq_ppm + m->wander_ppm) * 1e-6;
    double kr = 1.0 + static_cast<double>(m->k.tick_length - kNominalScaled) /
                          static_cast<double>(kNominalScaled);
    return (1.0 + y) * kr;
}

void move(ModelState *m, int64_t dt, double r)
{
    double d = static_cast<double>(dt) * r + m->sim_frac;
    double whole = std::floor(d);
    m->sim_ns += static_cast<int64_t>(whole);
    m->sim_frac = d - whole;
    m->true_ns += dt;
}

// Nothing in the discipline changes from one second to the next: the
// model may jump over any number of them at once.
bool kernel_quiet(const ModelState *m)
{
    const KernelState &k = m->k;
    return m->wander_sigma <= 0.0 && k.time_offset == 0 && k.time_adjust == 0 &&
           k.time_state == TIME_OK && !(k.time_status & (STA_INS | STA_DEL)) &&
           (k.time_status & STA_UNSYNC) && k.time_maxerror == kPhaseLimit &&
           k.tick_length == k.tick_length_base;
}

// ---- sharing ----

int32_t my_tid() { return static_cast<int32_t>(syscall(SYS_gettid)); }

void load_state(const ModelState *src, ModelState *dst)
{
    uint64_t words[sizeof(ModelState) / 8];
    auto *s = const_cast<uint64_t *>(reinterpret_cast<const uint64_t *>(src));
    for (size_t i = 0; i < sizeof words / 8; ++i)
        words[i] = std::atomic_ref<uint64_t>(s[i]).load(std::memory_order_relaxed);
    std::memcpy(dst, words, sizeof words);
}

void store_state(ModelState *dst, const ModelState *src)
{
    uint64_t words[sizeof(ModelState) / 8];
    std::memcpy(words, src, sizeof words);
    auto *d = reinterpret_cast<uint64_t *>(dst);
    for (size_t i = 0; i < sizeof words / 8; ++i)
        std::atomic_ref<uint64_t>(d[i]).store(words[i], std::memory_order_relaxed);
}

void sleep_briefly()
{
    timespec ts{0, 20000};
    clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr);
}

// Takes the writer lock; false when this thread holds it already (a
// signal handler interrupted its own writer) or, with try_only, when it is busy.
bool lock(Region *r, bool try_only)
{
    std::atomic_ref<int32_t> owner(r->lock_owner);
    int32_t me = my_tid();
    for (unsigned spins = 0;; ++spins) {
        int32_t expected = 0;
        if (owner.compare_exchange_weak(expected, me, std::memory_order_acquire,
                                        std::memory_order_relaxed))
            return true;
        if (expected == me || try_only)
            return false;
        if (spins > 64)
            sleep_briefly();
        if ((spins & 1023) == 1023 && expected != 0) {
            int saved = errno;
            bool dead = kill(expected, 0) == -1 && errno == ESRCH;
            errno = saved;
            if (dead && owner.compare_exchange_strong(expected, me, std::memory_order_acquire))
                return true;
        }
    }
}

void unlock(Region *r)
{
    std::atomic_ref<int32_t>(r->lock_owner).store(0, std::memory_order_release);
}

uint64_t current_gen(Region *r)
{
    return std::atomic_ref<uint64_t>(r->gen).load(std::memory_order_relaxed);
}

void begin(Region *r, ModelState *m) { load_state(&r->slot[current_gen(r) & 1], m); }

void publish(Region *r, const ModelState *m)
{
    uint64_t g = current_gen(r);
    std::atomic_thread_fence(std::memory_order_release);
    store_state(&r->slot[(g + 1) & 1], m);
    std::atomic_ref<uint64_t>(r->gen).store(g + 1, std::memory_order_release);
}

void read_published(Region *r, ModelState *out)
{
    std::atomic_ref<uint64_t> gen(r->gen);
    for (;;) {
        uint64_t g1 = gen.load(std::memory_order_acquire);
        load_state(&r->slot[g1 & 1], out);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (gen.load(std::memory_order_relaxed) == g1)
            return;
    }
}

// A writer's session: lock, the model advanced to the call's true time, and
// the log entry being filled.
class Session {
public:
    Session(Region *r, int64_t t) : r_(r)
    {
        locked_ = lock(r, false);
        if (!locked_)
            return;
        begin(r, &m_);
        advance(&m_, t);
    }
    ~Session()
    {
        if (locked_) {
            publish(r_, &m_);
            unlock(r_);
        }
    }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    bool locked() const { return locked_; }
    ModelState &m() { return m_; }
    LogEntry &entry(int pid, int kind)
    {
        std::memset(&e_, 0, sizeof e_);
        e_.true_ns = m_.true_ns;
        e_.sim_ns = m_.sim_ns;
        e_.pid = pid;
        e_.kind = kind;
        logging_ = true;
        return e_;
    }
    void commit()
    {
        if (!logging_)
            return;
        std::atomic_ref<uint64_t> count(r_->log_count);
        uint64_t n = count.load(std::memory_order_relaxed);
        e_.seq = n + 1;
        r_->log[n % kLogEntries] = e_;
        count.store(n + 1, std::memory_order_release);
        logging_ = false;
    }

private:
    Region *r_;
    bool locked_ = false;
    bool logging_ = false;
    ModelState m_{};
    LogEntry e_{};
};

void init_state(ModelState *m, int64_t t, double offset_s, double freq_ppm)
{
    std::memset(m, 0, sizeof *m);
    m->true_ns = t;
    m->freq_ppm = freq_ppm;
    m->wander_seed = 1;
    m->wander_sec = floor_div(t, kNsPerSec);
    set_sim(m, t + std::llround(offset_s * 1e9));
    kernel_init(&m->k);
}

int fail(int e, int *err)
{
    *err = e;
    return -1;
}

void record_timex(LogEntry &e, const timex *tx)
{
    e.tx_modes = tx->modes;
    e.tx_offset = tx->offset;
    e.tx_freq = tx->freq;
    e.tx_maxerror = tx->maxerror;
    e.tx_esterror = tx->esterror;
    e.tx_status = tx->status;
    e.tx_constant = tx->constant;
    e.tx_tick = tx->tick;
    e.tx_time_sec = tx->time.tv_sec;
    e.tx_time_usec = tx->time.tv_usec;
}

void record_answer(LogEntry &e, const timex *tx)
{
    e.rx_offset = tx->offset;
    e.rx_freq = tx->freq;
    e.rx_maxerror = tx->maxerror;
    e.rx_esterror = tx->esterror;
    e.rx_status = tx->status;
    e.rx_constant = tx->constant;
    e.rx_tai = tx->tai;
}

}  // namespace

// ---- bare-state functions ----

void advance(ModelState *m, int64_t t)
{
    while (m->true_ns < t) {
        double r = rate(m);
        if (kernel_quiet(m)) {
            move(m, t - m->true_ns, r);
            m->next_sec = sim_second(m) + 1;
            return;
        }
        int64_t target = t;
        double to_go = static_cast<double>(m->next_sec * kNsPerSec - m->sim_ns) - m->sim_frac;
        double dt = to_go / r;
        int64_t step = dt < 1.0 ? 1 : static_cast<int64_t>(std::ceil(dt));
        if (step < target - m->true_ns)
            target = m->true_ns + step;
        if (m->wander_sigma > 0.0) {
            int64_t w = (m->wander_sec + 1) * kNsPerSec;
            if (w < target)
                target = w;
        }
        move(m, target - m->true_ns, r);
        if (m->wander_sigma > 0.0 && m->true_ns >= (m->wander_sec + 1) * kNsPerSec) {
            ++m->wander_sec;
            m->wander_ppm += m->wander_sigma * gauss(m->wander_seed, m->wander_sec);
        }
        if (m->sim_ns >= m->next_sec * kNsPerSec) {
            int leap = second_overflow(&m->k, m->next_sec);
            m->sim_ns += leap * kNsPerSec;
            m->next_sec = sim_second(m) + 1;
        }
    }
}

int64_t sim_at(const ModelState *m, int64_t t)
{
    if (t <= m->true_ns) {
        double d = static_cast<double>(t - m->true_ns) * rate(m) + m->sim_frac;
        return m->sim_ns + static_cast<int64_t>(std::floor(d));
    }
    ModelState c = *m;
    advance(&c, t);
    return c.sim_ns;
}

int kernel_adjtimex(ModelState *m, timex *tx)
{
    KernelState *k = &m->k;
    int rc = validate_timex(tx, !(m->faults & kFaultEperm));
    if (rc)
        return rc;

    if (tx->modes & ADJ_SETOFFSET) {
        int64_t nsec = tx->time.tv_usec;
        if (!(tx->modes & ADJ_NANO))
            nsec *= 1000;
        int64_t target = m->sim_ns + tx->time.tv_sec * kNsPerSec + nsec;
        if (target < 0)
            return -EINVAL;
        set_sim(m, target);
        kernel_clear(k);
    }

    int64_t now_ns = m->sim_ns;
    int64_t now_sec = floor_div(now_ns, kNsPerSec);

    if (tx->modes & kAdjAdjtime) {
        int64_t saved = k->time_adjust;
        if (!(tx->modes & kAdjOffsetReadonly)) {
            k->time_adjust = tx->offset;
            update_frequency(k);
        }
        tx->offset = saved;
    } else {
        if (tx->modes) {
            if (tx->modes & ADJ_STATUS)
                adj_status(k, tx->status, now_sec);
            if (tx->modes & ADJ_NANO)
                k->time_status |= STA_NANO;
            if (tx->modes & ADJ_MICRO)
                k->time_status &= ~STA_NANO;
            if (tx->modes & ADJ_FREQUENCY)
                k->time_freq = clamp64(tx->freq * kPpmScale, -kMaxFreqScaled, kMaxFreqScaled);
            if (tx->modes & ADJ_MAXERROR)
                k->time_maxerror = clamp64(tx->maxerror, 0, kPhaseLimit);
            if (tx->modes & ADJ_ESTERROR)
                k->time_esterror = clamp64(tx->esterror, 0, kPhaseLimit);
            if (tx->modes & ADJ_TIMECONST) {
                // In microsecond units the constant counts four more, as the
                // older interface's loop gain did.
                int64_t c = clamp64(tx->constant, 0, kMaxTc);
                if (!(k->time_status & STA_NANO))
                    c += 4;
                k->time_constant = clamp64(c, 0, kMaxTc);
            }
            if ((tx->modes & ADJ_TAI) && tx->constant >= 0 && tx->constant <= kMaxTaiOffset)
                k->tai = static_cast<int32_t>(tx->constant);
            if (tx->modes & ADJ_OFFSET)
                update_offset(k, tx->offset, now_sec);
            if (tx->modes & ADJ_TICK)
                k->tick_usec = tx->tick;
            if (tx->modes & (ADJ_TICK | ADJ_FREQUENCY | ADJ_OFFSET))
                update_frequency(k);
        }
        tx->offset = shift_right(k->time_offset, kScaleShift);
        if (!(k->time_status & STA_NANO))
            tx->offset /= 1000;
    }

    int result = k->time_state;
    if (error_status(k->time_status))
        result = TIME_ERROR;

    tx->freq = shift_right((k->time_freq >> kPpmScaleInvShift) * kPpmScaleInv, kScaleShift);
    tx->maxerror = k->time_maxerror;
    tx->esterror = k->time_esterror;
    tx->status = k->time_status;
    tx->constant = k->time_constant;
    tx->precision = 1;
    tx->tolerance = kMaxFreqScaled / kPpmScale;
    tx->tick = k->tick_usec;
    tx->tai = k->tai;
    tx->ppsfreq = tx->jitter = tx->stabil = tx->jitcnt = tx->calcnt = tx->errcnt = tx->stbcnt = 0;
    tx->shift = 0;
    tx->time.tv_sec = now_sec;
    tx->time.tv_usec = now_ns - now_sec * kNsPerSec;
    if (!(k->time_status & STA_NANO))
        tx->time.tv_usec /= 1000;

    if (now_sec >= k->next_leap_sec) {
        if (k->time_state == TIME_INS && (k->time_status & STA_INS)) {
            result = TIME_OOP;
            tx->tai++;
            tx->time.tv_sec--;
        }
        if (k->time_state == TIME_DEL && (k->time_status & STA_DEL)) {
            result = TIME_WAIT;
            tx->tai--;
            tx->time.tv_sec++;
        }
        if (k->time_state == TIME_OOP && now_sec == k->next_leap_sec)
            result = TIME_WAIT;
    }
    return result;
}

// ---- the region ----

void region_init(Region *r, int64_t true_ns, double offset_s, double freq_ppm)
{
    std::memset(r, 0, sizeof *r);
    r->magic = kMagic;
    r->version = kVersion;
    r->size = sizeof(Region);
    init_state(&r->slot[0], true_ns, offset_s, freq_ppm);
    r->slot[1] = r->slot[0];
}

bool region_valid(const Region *r, uint64_t size)
{
    return size >= sizeof(Region) && r->magic == kMagic && r->version == kVersion &&
           r->size == sizeof(Region);
}

void snapshot(Region *r, int64_t t, ModelState *out)
{
    read_published(r, out);
    bool behind = t - out->true_ns > kNsPerSec;
    advance(out, t);
    // Keep the stored copy near the present so that reads stay cheap; only
    // when nobody is writing, and never waiting for it.
    if (behind && lock(r, true)) {
        ModelState m;
        begin(r, &m);
        advance(&m, t);
        publish(r, &m);
        unlock(r);
    }
}

int64_t read_sim_ns(Region *r, int64_t t)
{
    ModelState m;
    read_published(r, &m);
    int64_t sim;
    if (t <= m.true_ns) {
        sim = sim_at(&m, t);
    } else {
        snapshot(r, t, &m);
        sim = m.sim_ns;
    }
    if (m.quantum_ns > 0)
        sim -= sim - floor_div(sim, m.quantum_ns) * m.quantum_ns;
    return sim;
}

int do_settime(Region *r, int64_t t, int pid, int kind, int64_t clockid, const timespec *ts,
               int *err)
{
    Session s(r, t);
    if (!s.locked())
        return fail(EAGAIN, err);
    LogEntry &e = s.entry(pid, kind);
    e.clockid = clockid;
    int rc = 0;
    if (!ts) {
        rc = fail(EFAULT, err);
    } else {
        e.has_value = 1;
        e.sec = ts->tv_sec;
        e.subsec = kind == kCallSettimeofday ? ts->tv_nsec / 1000 : ts->tv_nsec;
        if (ts->tv_sec < 0 || ts->tv_nsec < 0 || ts->tv_nsec >= kNsPerSec)
            rc = fail(EINVAL, err);
        else if (s.m().faults & kFaultEperm)
            rc = fail(EPERM, err);
        else {
            set_sim(&s.m(), ts->tv_sec * kNsPerSec + ts->tv_nsec);
            kernel_clear(&s.m().k);
        }
    }
    e.result = rc;
    e.err = rc ? *err : 0;
    s.commit();
    return rc;
}

int do_adjtime(Region *r, int64_t t, int pid, const timeval *delta, timeval *old, int *err)
{
    timex tx{};
    if (delta) {
        int64_t sec = delta->tv_sec + delta->tv_usec / 1000000;
        int64_t usec = delta->tv_usec % 1000000;
        if (sec > kAdjtimeMaxSec || sec < kAdjtimeMinSec)
            return fail(EINVAL, err);
        tx.offset = usec + sec * 1000000;
        tx.modes = ADJ_OFFSET_SINGLESHOT;
    } else {
        tx.modes = ADJ_OFFSET_SS_READ;
    }
    Session s(r, t);
    if (!s.locked())
        return fail(EAGAIN, err);
    LogEntry &e = s.entry(pid, kCallAdjtime);
    if (delta) {
        e.has_value = 1;
        e.sec = delta->tv_sec;
        e.subsec = delta->tv_usec;
    }
    int rc = kernel_adjtimex(&s.m(), &tx);
    if (rc < 0) {
        e.result = -1;
        e.err = -rc;
        s.commit();
        return fail(-rc, err);
    }
    if (old) {
        int64_t off = tx.offset;
        old->tv_sec = off < 0 ? -(-off / 1000000) : off / 1000000;
        old->tv_usec = off < 0 ? -(-off % 1000000) : off % 1000000;
        e.has_old = 1;
        e.old_sec = old->tv_sec;
        e.old_usec = old->tv_usec;
    }
    e.result = 0;
    s.commit();
    return 0;
}

int do_adjtimex(Region *r, int64_t t, int pid, int kind, int64_t clockid, timex *tx, int *err)
{
    Session s(r, t);
    if (!s.locked())
        return fail(EAGAIN, err);
    LogEntry &e = s.entry(pid, kind);
    e.clockid = clockid;
    record_timex(e, tx);
    int rc = kernel_adjtimex(&s.m(), tx);
    if (rc < 0) {
        e.result = -1;
        e.err = -rc;
        s.commit();
        return fail(-rc, err);
    }
    record_answer(e, tx);
    e.result = rc;
    s.commit();
    return rc;
}

int do_ntp_gettime(Region *r, int64_t t, timex *tx)
{
    ModelState m;
    snapshot(r, t, &m);
    std::memset(tx, 0, sizeof *tx);
    return kernel_adjtimex(&m, tx);
}

void set_param(Region *r, int64_t t, Param p, double value, uint64_t extra)
{
    Session s(r, t);
    if (!s.locked())
        return;
    ModelState &m = s.m();
    switch (p) {
    case Param::Offset: set_sim(&m, m.true_ns + std::llround(value * 1e9)); break;
    case Param::Freq: m.freq_ppm = value; break;
    case Param::Wander:
        m.wander_sigma = value;
        m.wander_seed = extra;
        m.wander_sec = floor_div(m.true_ns, kNsPerSec);
        break;
    case Param::Quantum: m.quantum_ns = static_cast<int64_t>(extra); break;
    case Param::Faults: m.faults = static_cast<uint32_t>(extra); break;
    }
}

void settle(Region *r, int64_t t) { Session s(r, t); }

void register_client(Region *r, int pid, const char *comm)
{
    uint32_t i = std::atomic_ref<uint32_t>(r->nclients).fetch_add(1, std::memory_order_acq_rel);
    if (i >= kClientSlots)
        return;
    ClientSlot &c = r->clients[i];
    std::strncpy(c.comm, comm ? comm : "", sizeof c.comm - 1);
    std::atomic_ref<int32_t>(c.pid).store(pid, std::memory_order_release);
}

uint64_t log_copy(Region *r, LogEntry *out, uint64_t max, uint64_t *total)
{
    if (!lock(r, false))
        return 0;
    uint64_t n = r->log_count;
    uint64_t kept = n < static_cast<uint64_t>(kLogEntries) ? n : kLogEntries;
    if (kept > max)
        kept = max;
    for (uint64_t i = 0; i < kept; ++i)
        out[i] = r->log[(n - kept + i) % kLogEntries];
    unlock(r);
    if (total)
        *total = n;
    return kept;
}

}  // namespace simclock_model
