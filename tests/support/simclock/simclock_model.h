// The simulated clock's model, shared by the in-process back-end, the
// preloaded shim and the control library that Python drives.
//
// Everything a simulated clock is lives in one plain record, `Region`,
// with no pointers in it, so that it can sit in a file mapped shared by
// several processes (a daemon, its forked child, the test that watches
// them) or in ordinary memory of one test binary.
//
// Time bases. "True time" is the reference the simulation is measured
// against: in the preloaded shim it is the host's real CLOCK_REALTIME,
// read directly, so that fake servers answering from the real wall clock
// agree with the error the test reads; in the in-process back-end it is a
// counter that only the test advances. "Simulated time" is what the
// programs under test see: true time plus a phase error that integrates
// the oscillator's frequency error and whatever the programs did to the
// clock through the kernel discipline, adjtime and the setters.
#ifndef SIMCLOCK_MODEL_H
#define SIMCLOCK_MODEL_H

#include <cstdint>
#include <ctime>
#include <sys/time.h>
#include <sys/timex.h>

namespace simclock_model {

inline constexpr uint64_t kMagic = 0x4b434c434d495354ULL;  // "TSIMCLCK"
inline constexpr uint32_t kVersion = 1;
inline constexpr int kLogEntries = 2048;
inline constexpr int kClientSlots = 256;
inline constexpr int64_t kNsPerSec = 1000000000LL;

// Fault modes a test can switch on.
enum : uint32_t {
    kFaultEperm = 1u << 0,          // every write fails as without the right to set the time
    kFaultNoKernel = 1u << 1,       // the kernel-discipline calls fail with ENOSYS
    kFaultNoKernelSigsys = 1u << 2  // the kernel-discipline calls raise SIGSYS
};

// What a logged call was.
enum CallKind : int32_t {
    kCallClockSettime = 1,
    kCallSettimeofday = 2,
    kCallAdjtime = 3,
    kCallNtpAdjtime = 4,
    kCallAdjtimex = 5,
    kCallClockAdjtime = 6,
};

// The state of the kernel's clock discipline, in the kernel's own units:
// "scaled" values are nanoseconds shifted left by 32 bits.
struct KernelState {
    int64_t time_offset;       // scaled ns: phase still to be slewed by the PLL
    int64_t time_freq;         // scaled ns per second: the frequency correction
    int64_t tick_length;       // scaled ns added per hardware second, this second
    int64_t tick_length_base;  // the same without the phase and adjtime parts
    int64_t time_adjust;       // microseconds of adjtime slew outstanding
    int64_t time_maxerror;     // microseconds
    int64_t time_esterror;     // microseconds
    int64_t time_constant;     // log2 of the loop time constant, 0..10
    int64_t time_reftime;      // simulated second of the last offset update
    int64_t next_leap_sec;     // simulated second at which the leap is due
    int64_t tick_usec;         // microseconds per user tick (USER_HZ 100)
    int32_t time_status;       // STA_* bits
    int32_t time_state;        // TIME_OK .. TIME_WAIT
    int32_t tai;               // TAI - UTC in seconds
    int32_t pad;
};

// One consistent snapshot of the whole simulation.
struct ModelState {
    int64_t true_ns;      // true time of this knot
    int64_t sim_ns;       // simulated time at the knot, whole nanoseconds
    double sim_frac;      // and the fraction of a nanosecond, 0 <= frac < 1
    int64_t next_sec;     // the simulated second whose start runs the kernel's second tick
    double freq_ppm;      // the oscillator's constant frequency error
    double wander_sigma;  // random-walk step per true second, ppm
    uint64_t wander_seed;
    double wander_ppm;   // the walk's present value
    int64_t wander_sec;  // true second of the walk's last step
    int64_t quantum_ns;  // reads are cut to whole multiples of this (0: none)
    uint32_t faults;
    uint32_t pad;
    KernelState k;
};

// One recorded set, slew or discipline call.
struct LogEntry {
    uint64_t seq;     // 1, 2, ... in call order across every process
    int64_t true_ns;  // true time of the call
    int64_t sim_ns;   // simulated time just before it took effect
    int32_t pid;
    int32_t kind;       // CallKind
    int32_t result;     // the call's return value
    int32_t err;        // errno on failure, else 0
    int64_t clockid;    // clock_settime, clock_adjtime
    int64_t sec;        // the time set, or the slew asked for (adjtime)
    int64_t subsec;     // ns for clock_settime, us for settimeofday and adjtime
    int32_t has_value;  // sec/subsec carry a value (adjtime with a null delta: 0)
    int32_t has_old;    // old_sec/old_usec were returned
    int64_t old_sec;    // adjtime: the slew outstanding before the call
    int64_t old_usec;
    // ntp_adjtime and friends: the request ...
    int64_t tx_modes, tx_offset, tx_freq, tx_maxerror, tx_esterror, tx_status, tx_constant, tx_tick;
    int64_t tx_time_sec, tx_time_usec;
    // ... and the answer.
    int64_t rx_offset, rx_freq, rx_maxerror, rx_esterror, rx_status, rx_constant, rx_tai;
};

struct ClientSlot {
    int32_t pid;
    int32_t flags;
    char comm[24];
};

// The shared record. Its integers are touched only through std::atomic_ref
// where more than one process may touch them at once.
struct Region {
    uint64_t magic;
    uint32_t version;
    uint32_t size;
    uint64_t gen;         // publication counter: slot[gen & 1] is current
    int32_t lock_owner;   // thread id of the writer, 0 when free
    int32_t manual_time;  // 1: true time is manual_true_ns (in-process back-end)
    int64_t manual_true_ns;
    ModelState slot[2];
    uint32_t nclients;  // registrations so far (slots beyond the table are lost)
    uint32_t pad;
    ClientSlot clients[kClientSlots];
    uint64_t log_count;  // calls recorded so far; the ring keeps the last kLogEntries
    LogEntry log[kLogEntries];
};

// Fills a new region: true time true_ns, phase error offset_s, no discipline.
void region_init(Region *r, int64_t true_ns, double offset_s, double freq_ppm);
// True when r looks like a region of this version.
bool region_valid(const Region *r, uint64_t size);

// The simulated time at true time t; async-signal-safe, never waits.
int64_t read_sim_ns(Region *r, int64_t t);
// A consistent copy of the model advanced to true time t; async-signal-safe.
void snapshot(Region *r, int64_t t, ModelState *out);

// The calls the programs make. Each takes the true time of the call and the
// caller's pid, returns what the C library would (0 or -1, or the clock
// state for the discipline calls) and sets *err to the errno on failure.
int do_settime(Region *r, int64_t t, int pid, int kind, int64_t clockid, const timespec *ts,
               int *err);
int do_adjtime(Region *r, int64_t t, int pid, const timeval *delta, timeval *old, int *err);
int do_adjtimex(Region *r, int64_t t, int pid, int kind, int64_t clockid, timex *tx, int *err);
int do_ntp_gettime(Region *r, int64_t t, timex *tx);

// Changes of the simulation itself (not of the simulated kernel), made by tests.
enum class Param { Offset, Freq, Wander, Quantum, Faults };
void set_param(Region *r, int64_t t, Param p, double value, uint64_t extra);
// Advances the stored model to true time t (keeps reads cheap after long idles).
void settle(Region *r, int64_t t);
// Records a client (a process that loaded the shim).
void register_client(Region *r, int pid, const char *comm);
// The number of entries copied from the ring into out (the last ones, oldest first).
uint64_t log_copy(Region *r, LogEntry *out, uint64_t max, uint64_t *total);

// The kernel's discipline arithmetic on a bare state, for tests of it.
int kernel_adjtimex(ModelState *m, timex *tx);
// Advances a bare state to true time t, running the kernel's second ticks.
void advance(ModelState *m, int64_t t);
// The simulated time of a bare state at true time t.
int64_t sim_at(const ModelState *m, int64_t t);

}  // namespace simclock_model

#endif
