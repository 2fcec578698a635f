// The kernel's own clock-discipline loop, reached through ntp_adjtime
// (Linux: adjtimex and its record of long fields) behind the clock seam.
//
// Every request asks for microsecond units: the offsets and jitters here
// are microseconds, and another program may have left the kernel counting
// nanoseconds. A kernel without the call may raise SIGSYS, so the start-up
// probe is guarded by a trap; a call that fails (a missing right gives
// EPERM on Linux) is never taken for a working kernel loop.
#include <cerrno>
#include <climits>
#include <cmath>
#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <sys/timex.h>

#include "ntp.h"
#include "ntp_control_server.h"
#include "ntp_loopfilter.h"
#include "ntp_loopfilter_kernel.h"
#include "ntp_proto.h"
#include "ntp_status.h"
#include "ntp_sysclock.h"
#include "ntp_syslog.h"

int pll_control = 0;
int kern_enable = 1;
int pll_status = 0;
int pps_enable = 0;

namespace {

// The mode and status bits of the kernel interface, as the platform spells them.
static_assert(MOD_OFFSET == 0x01 && MOD_FREQUENCY == 0x02 && MOD_MAXERROR == 0x04 &&
              MOD_ESTERROR == 0x08 && MOD_STATUS == 0x10 && MOD_TIMECONST == 0x20);
static_assert(STA_PLL == 0x0001 && STA_PPSFREQ == 0x0002 && STA_PPSTIME == 0x0004 &&
              STA_INS == 0x0010 && STA_DEL == 0x0020 && STA_PPSSIGNAL == 0x0100);
static_assert(TIME_ERROR == 5);

// Everything but the frequency.
constexpr unsigned MOD_BITS = MOD_OFFSET | MOD_MAXERROR | MOD_ESTERROR | MOD_STATUS | MOD_TIMECONST;
constexpr double SCALED_PPM = 65536e6;  // the kernel's frequency unit per s/s

sigjmp_buf env;                     // the probe's way back from the trap
volatile sig_atomic_t trapped = 0;  // SIGSYS hit the probing call
int exit_hook_registered = 0;       // stop_kern_loop runs at exit, once per run

// A double as a long of the record, cut to the 32-bit range the kernel
// interface carries (not-a-number gives 0).
long kernel_int32(double value)
{
    if (std::isnan(value))
        return 0;
    if (value >= static_cast<double>(INT32_MAX))
        return INT32_MAX;
    if (value <= static_cast<double>(INT32_MIN))
        return INT32_MIN;
    return static_cast<long>(value);
}

// The same for the unsigned 32-bit error estimates.
long kernel_uint32(double value)
{
    if (!(value > 0))
        return 0;
    if (value >= static_cast<double>(UINT32_MAX))
        return static_cast<long>(UINT32_MAX);
    return static_cast<long>(static_cast<uint32_t>(value));
}

// Seconds of an offset or jitter of the answer, whatever units the kernel reports in.
double answer_seconds(const struct timex &ntv, long value)
{
    return static_cast<double>(value) / ((ntv.status & STA_NANO) ? 1e9 : 1e6);
}

void pll_trap(int sig)
{
    (void)sig;
    trapped = 1;
    siglongjmp(env, 1);
}

constexpr int kTrapped = INT_MIN;

// ntp_adjtime under the SIGSYS trap: the call's result and its errno in
// *err, or kTrapped when the call trapped. Nothing here lives across the
// jump but what the signal handler writes.
int guarded_ntp_adjtime(struct timex *ntv, int *err)
{
    trapped = 0;
    if (sigsetjmp(env, 1) != 0)
        return kTrapped;
    const int rc = sysclock_ntp_adjtime(ntv);
    *err = errno;
    return rc;
}

}  // namespace

void start_kern_loop(void)
{
    pll_control = 1;

    struct timex ntv {};
    ntv.modes = MOD_BITS | MOD_MICRO;
    ntv.status = STA_PLL;
    ntv.maxerror = 16;
    ntv.esterror = 16;
    ntv.constant = sys_poll;

    struct sigaction newsigsys {};
    struct sigaction sigsys {};
    newsigsys.sa_handler = pll_trap;
    newsigsys.sa_flags = 0;
    sigemptyset(&newsigsys.sa_mask);
    if (sigaction(SIGSYS, &newsigsys, &sigsys) != 0) {
        msyslog(LOG_ERR, "sigaction() trap SIGSYS: %m");
        pll_control = 0;
    } else {
        int err = 0;
        const int rc = guarded_ntp_adjtime(&ntv, &err);
        if (rc == kTrapped) {
            // A kernel without the interface: the daemon slews by itself.
            pll_control = 0;
        } else if (rc == -1) {
            pll_control = 0;
            if (err != ENOSYS) {
                errno = err;
                msyslog(LOG_ERR, "start_kern_loop: ntp_adjtime() failed: %m");
            }
        } else {
            pll_status = ntv.status;
        }
        if (sigaction(SIGSYS, &sigsys, nullptr) != 0) {
            msyslog(LOG_ERR, "sigaction() restore SIGSYS: %m");
            pll_control = 0;
        }
    }

    if (pll_control) {
        if (!exit_hook_registered) {
            exit_hook_registered = 1;
            std::atexit(stop_kern_loop);
        }
        report_event(EVNT_KERN, nullptr, "kernel time sync enabled");
    }
}

void stop_kern_loop(void)
{
    if (pll_control && kern_enable)
        report_event(EVNT_KERN, nullptr, "kernel time sync disabled");
}

bool kern_set_freq(double freq)
{
    struct timex ntv {};
    ntv.modes = MOD_FREQUENCY | MOD_MICRO;
    // With the daemon's own loop in charge the kernel's frequency goes to 0.
    if (kern_enable)
        ntv.freq = kernel_int32(freq * SCALED_PPM);
    const int rc = sysclock_ntp_adjtime(&ntv);
    return kern_enable && rc != -1;
}

bool kern_loop_update(kern_loop_values *v)
{
    struct timex ntv {};
    ntv.modes = MOD_BITS | MOD_MICRO;
    const double usec = v->clock_offset * 1e6;
    ntv.offset = kernel_int32(usec < 0 ? usec - 0.5 : usec + 0.5);
    ntv.constant = sys_poll - 4;
    ntv.esterror = kernel_uint32(v->jitter * 1e6);
    ntv.maxerror = kernel_uint32((sys_rootdelay / 2 + sys_rootdisp) * 1e6);
    ntv.status = STA_PLL;

    if (pps_enable) {
        if (!(pll_status & STA_PPSTIME))
            report_event(EVNT_KERN, nullptr, "PPS enabled");
        ntv.status |= STA_PPSTIME | STA_PPSFREQ;
    } else {
        if (pll_status & STA_PPSTIME)
            report_event(EVNT_KERN, nullptr, "PPS disabled");
        ntv.status &= ~(STA_PPSTIME | STA_PPSFREQ);
    }
    if (sys_leap == LEAP_ADDSECOND)
        ntv.status |= STA_INS;
    else if (sys_leap == LEAP_DELSECOND)
        ntv.status |= STA_DEL;

    const int rc = sysclock_ntp_adjtime(&ntv);
    if (rc == -1) {
        // The record holds only the request: nothing of it is the kernel's.
        return false;
    }
    if (rc == TIME_ERROR) {
        if (pps_enable && !(ntv.status & STA_PPSSIGNAL))
            report_event(EVNT_KERN, nullptr, "PPS no signal");
        if (debug)
            mprintf("kernel loop status (%s) %d %m\n", k_st_flags(static_cast<u_int32>(ntv.status)),
                    errno);
    }

    pll_status = ntv.status;
    v->clock_offset = answer_seconds(ntv, ntv.offset);
    v->frequency = static_cast<double>(ntv.freq) / SCALED_PPM;
    if (ntv.status & STA_PPSTIME)
        v->jitter = answer_seconds(ntv, ntv.jitter);
    return true;
}
