// Control of the in-process simulated clock (target simclock_inproc).
//
// A test binary that links simclock_inproc gets the clock seam
// (ntp_sysclock.h) answered by the simulation instead of the kernel. True
// time stands still until the test advances it, so hours of daemon time
// run in as long as the computation takes, and every run is the same.
//
// Until reset() is called the clock starts at kDefaultStart with no error.
#ifndef SIMCLOCK_H
#define SIMCLOCK_H

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "simclock_model.h"

namespace simclock {

// 2026-01-01 00:00:00 UTC, in nanoseconds since 1970.
inline constexpr int64_t kDefaultStart = 1767225600LL * 1000000000LL;

enum Fault : unsigned {
    kFaultNone = 0,
    kFaultEperm = simclock_model::kFaultEperm,                   // writes fail with EPERM
    kFaultNoKernel = simclock_model::kFaultNoKernel,             // ntp_adjtime fails with ENOSYS
    kFaultNoKernelSigsys = simclock_model::kFaultNoKernelSigsys  // ntp_adjtime raises SIGSYS
};

struct Config {
    int64_t true_start_ns = kDefaultStart;  // true time at the start
    double offset_s = 0.0;                  // simulated minus true time at the start
    double freq_ppm = 0.0;                  // oscillator frequency error
    double wander_ppm = 0.0;                // random-walk step per second (0: none)
    uint64_t wander_seed = 1;
    int64_t quantum_ns = 0;  // reads cut to multiples of this (0: none)
    unsigned faults = kFaultNone;
};

// A recorded set, slew or discipline call; see simclock_model::LogEntry.
using Call = simclock_model::LogEntry;
using Kernel = simclock_model::KernelState;

// Starts a fresh simulation: clock, kernel discipline and call log.
void reset(const Config &cfg = {});
// Sets the phase error (simulated minus true time) now, as a hidden jump of
// the oscillator: the kernel discipline does not see it.
void set_offset(double seconds);
// Sets the oscillator's constant frequency error from now on.
void set_frequency_error(double ppm);
// Sets the random-walk wander of the frequency (step per true second, ppm).
void set_wander(double sigma_ppm, uint64_t seed);
// Sets the read quantum in nanoseconds (0: exact reads).
void set_quantum(int64_t ns);
// Switches fault modes (a Fault mask) on; 0 switches them all off.
void set_faults(unsigned faults);

// Advances true time (and with it the simulated clock) by the given amount.
void advance(double seconds);
// The same in nanoseconds.
void advance_ns(int64_t ns);

// True time now, in nanoseconds since 1970.
int64_t true_ns();
// Simulated time now, in nanoseconds since 1970 (before quantisation).
int64_t sim_ns();
// Simulated minus true time now, in seconds.
double true_offset();
// The oscillator's frequency error now (constant part plus wander), ppm.
double frequency_error_ppm();
// The simulated kernel's discipline state now.
Kernel kernel();

// The calls recorded since the last reset or clear_calls(), oldest first.
std::vector<Call> calls();
// Forgets the recorded calls.
void clear_calls();
// The name of a call kind ("clock_settime", "adjtime", "ntp_adjtime", ...).
std::string call_name(int kind);

}  // namespace simclock

#endif
