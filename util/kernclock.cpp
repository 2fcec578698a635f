// kernclock: reads, and on request sets, the kernel's clock-discipline
// variables and prints them. A kernel without the calls raises SIGSYS or
// fails with ENOSYS; both are caught and reported.
//
// Under STA_NANO the kernel gives the time's sub-second field, the offset
// and the jitter in nanoseconds. The report shows them in microseconds, and
// an offset to set (given in microseconds) is scaled to the kernel's unit;
// the unit itself is never switched: the modes sent are the options' bits.
#include <sys/timex.h>

#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "kernclock_text.h"
#include "ntp_fp.h"
#include "ntp_getopt.h"
#include "ntp_stdlib.h"
#include "ntp_sysclock.h"
#include "ntp_syslog.h"

namespace {

// A colon marks an option that takes a value. The usage text prints this string as it stands, so a
// change here shows there too.
constexpr char optargs[] = "MNT:cde:f:hm:o:rs:t:";
constexpr int kMaxTc = 64;  // shown as the time constant's range
constexpr int kTimingCalls = 20;
constexpr int kNanosPerMicro = 1000;

// Written from the signal handler, hence volatile sig_atomic_t. It only goes down, so once a call
// has trapped or failed with ENOSYS it stays negative for the rest of the run.
volatile sig_atomic_t pll_control = 0;  // negative: the kernel lacks the calls
int status = 0;                         // the last call's result
// Filled by guarded() and jumped to by pll_trap(), so the jump is valid only while guarded() is
// still on the stack; kernel calls that may raise SIGSYS have to go through it.
sigjmp_buf env;
// The SIGSYS disposition found at startup, which finish() puts back.
struct sigaction sigsys;
struct sigaction newsigsys;

// Runs when a clock call raises SIGSYS. It records the lack and jumps back into guarded() instead
// of returning into the call, so the caller simply sees -1.
void pll_trap(int)
{
    pll_control = pll_control - 1;
    siglongjmp(env, 1);
}

[[noreturn]] void usage()
{
    std::fprintf(stderr,
                 "usage: %s [-%s]\n\n%s%s%s"
                 "-c\t\tdisplay the time taken to call ntp_gettime (us)\n"
                 "-e esterror\testimate of the error (us)\n"
                 "-f frequency\tFrequency error (-500 .. 500) (ppm)\n"
                 "-h\t\tdisplay this help info\n"
                 "-m maxerror\tmax possible error (us)\n"
                 "-o offset\tcurrent offset (ms)\n"
                 "-r\t\tprint the unix and NTP time raw\n"
                 "-s status\tSet the status bits\n"
                 "-t timeconstant\tlog2 of PLL time constant (0 .. %d)\n",
                 progname, optargs, "", "", "", kMaxTc);
    std::exit(2);
}

// A decimal option value of 32-bit range; a usage error otherwise.
long decimal(const char *text)
{
    long v;
    // usage() does not return, so v is set whenever the return below is reached.
    if (!atoint(text, &v))
        usage();
    return v;
}

double real_value(const char *text)
{
    char *end = nullptr;
    // Cleared first because strtod sets errno only on a range error and leaves an older value
    // alone otherwise.
    errno = 0;
    const double v = std::strtod(text, &end);
    // Rejects empty text, trailing characters and range errors. The limits are written as a
    // negated test so that NaN, for which both comparisons are false, is refused too.
    if (end == text || *end != '\0' || errno == ERANGE || !(v > -1e12 && v < 1e12))
        usage();
    return v;
}

// One kernel call under the trap: the result, or -1 when it trapped.
template <typename Call>
int guarded(Call call)
{
    // The second argument saves the signal mask. SIGSYS is blocked while its handler runs, and the
    // jump out must unblock it, or a later trap would not reach the handler.
    if (sigsetjmp(env, 1) != 0)
        return -1;
    status = call();
    // A kernel that refuses the call politely is counted just like one that traps, so main() needs
    // to test only pll_control.
    if (status < 0 && errno == ENOSYS)
        pll_control = pll_control - 1;
    return status;
}

// Integer division drops the remainder: 1999 ns becomes 1 us. to_micro_real() keeps the fraction,
// giving 1.999.
long to_micro(long value, bool nano) { return nano ? value / kNanosPerMicro : value; }

double to_micro_real(long value, bool nano)
{
    return nano ? static_cast<double>(value) / kNanosPerMicro : static_cast<double>(value);
}

[[noreturn]] void finish()
{
    if (sigaction(SIGSYS, &sigsys, nullptr) != 0) {
        std::perror("sigaction() fails to restore SIGSYS trap");
        std::exit(1);
    }
    std::exit(0);
}

// The local-time text of a Unix time, without its newline.
const char *local_text(time_t t)
{
    static char buf[64];
    if (ctime_r(&t, buf) == nullptr)
        return "";
    // ctime_r ends its text with a newline, which would break the report line in two.
    buf[std::strcspn(buf, "\n")] = '\0';
    return buf;
}

void report_gettime(bool raw, bool nano)
{
    struct ntptimeval ntv;
    std::memset(&ntv, 0, sizeof ntv);
    const int rc = guarded([&] { return sysclock_ntp_gettime(&ntv); });
    if (rc < 0) {
        std::perror("ntp_gettime() call fails");
        return;
    }
    std::printf("ntp_gettime() returns code %d (%s)\n", rc, timex_state(rc));
    const long usec = to_micro(ntv.time.tv_usec, nano);
    l_fp ts;
    // Moves the Unix seconds to the NTP epoch of 1900; the sum is kept modulo 2^32.
    ts.l_ui = static_cast<u_int32>(ntv.time.tv_sec) + JAN_1970;
    // Turns microseconds into a 32-bit binary fraction of a second, rounded to nearest: 500000
    // gives 0x80000000. The widening to 64 bits must come before the shift. The largest input,
    // 999999, gives 0xffffef39, so the rounding below cannot wrap to zero.
    ts.l_uf = static_cast<u_int32>(((static_cast<u_int64>(usec) << 32) + 500000) / 1000000);
    // Shown at the grain of a microsecond.
    ts.l_uf = (ts.l_uf + 0x800) & ~0xfffu;
    // The width of 6 pads with zeros, as the digits follow a decimal point: 42 us must read
    // .000042.
    std::printf("  time %s, (.%0*d),\n", prettydate(&ts), 6, static_cast<int>(usec));
    std::printf("  maximum error %lu us, estimated error %lu us", static_cast<u_long>(ntv.maxerror),
                static_cast<u_long>(ntv.esterror));
    if (raw)
        std::printf("  kernclock=%x.%x unixtime=%x.%0*d %s", ts.l_ui, ts.l_uf,
                    static_cast<unsigned>(ntv.time.tv_sec), 6, static_cast<int>(usec),
                    local_text(ntv.time.tv_sec));
    std::printf("\n");
}

// The structure carries the request in and the reported values out, so it is printed only after
// the call. With modes of 0 nothing is set. nano_before is the unit found by main()'s probe,
// needed because the offset is scaled before this call can tell the unit.
void report_adjtime(struct timex *ntx, bool nano_before)
{
    // The offset to set is in microseconds; the kernel reads it in its own unit.
    if ((ntx->modes & ADJ_OFFSET) && nano_before)
        ntx->offset *= kNanosPerMicro;
    const int rc = guarded([&] { return sysclock_ntp_adjtime(ntx); });
    if (rc < 0) {
        std::perror(errno == EPERM ? "Must be root to set kernel values\nntp_adjtime() call fails"
                                   : "ntp_adjtime() call fails");
        finish();
    }
    // Taken from the status this call returned, since that describes the values about to be
    // printed.
    const bool nano = (ntx->status & STA_NANO) != 0;
    std::printf("ntp_adjtime() returns code %d (%s)\n", rc, timex_state(rc));
    std::printf("  modes %s,\n", sprintb(ntx->modes, TIMEX_MODES_BITS));
    // The interval is a power of two; a shift beyond any the kernel uses is shown as 0.
    const int shift = ntx->shift >= 0 && ntx->shift < 31 ? ntx->shift : 0;
    std::printf("  offset %.3f", to_micro_real(ntx->offset, nano));
    // The frequency is in ppm with 16 fraction bits, so 98304 prints as 1.500. A shift of 4 prints
    // an interval of 16 s.
    std::printf(" us, frequency %.3f ppm, interval %d s,\n",
                static_cast<double>(ntx->freq) / 65536.0, 1 << shift);
    std::printf("  maximum error %lu us, estimated error %lu us,\n",
                static_cast<u_long>(ntx->maxerror), static_cast<u_long>(ntx->esterror));
    std::printf("  status %s,\n", sprintb(static_cast<unsigned>(ntx->status), TIMEX_STATUS_BITS));
    std::printf("  time constant %lu, precision %.3f us, tolerance %.0f ppm,\n",
                static_cast<u_long>(ntx->constant), static_cast<double>(ntx->precision),
                static_cast<double>(ntx->tolerance) / 65536.0);
    // A shift of 0 is taken to mean that there are no PPS figures to show.
    if (ntx->shift != 0) {
        std::printf("  pps frequency %.3f ppm, stability %.3f ppm, jitter %.3f us,\n",
                    static_cast<double>(ntx->ppsfreq) / 65536.0,
                    static_cast<double>(ntx->stabil) / 65536.0, to_micro_real(ntx->jitter, nano));
        std::printf("  intervals %lu, jitter exceeded %lu, stability exceeded %lu, errors %lu.\n",
                    static_cast<u_long>(ntx->calcnt), static_cast<u_long>(ntx->jitcnt),
                    static_cast<u_long>(ntx->stbcnt), static_cast<u_long>(ntx->errcnt));
    }
}

}  // namespace

int main(int argc, char *argv[])
{
    init_lib();
    progname = argv[0];

    struct timex ntx;
    // The options OR their bits into modes, so it must start at zero; without setting options the
    // later call only reads.
    std::memset(&ntx, 0, sizeof ntx);
    bool cost = false;
    bool rawtime = false;
    bool errflg = false;
    int c;
    while ((c = ntp_getopt(argc, argv, optargs)) != -1) {
        switch (c) {
        case 'c': cost = true; break;
        case 'e':
            ntx.modes |= ADJ_ESTERROR;
            ntx.esterror = decimal(ntp_optarg);
            break;
        case 'f':
            ntx.modes |= ADJ_FREQUENCY;
            // Scales ppm to the kernel's 16 fraction bits: -f 1.5 becomes 98304.
            ntx.freq = static_cast<long>(real_value(ntp_optarg) * 65536.0);
            break;
        case 'm':
            ntx.modes |= ADJ_MAXERROR;
            ntx.maxerror = decimal(ntp_optarg);
            break;
        case 'o':
            ntx.modes |= ADJ_OFFSET;
            ntx.offset = decimal(ntp_optarg);
            break;
        case 'r': rawtime = true; break;
        case 's': {
            const long v = decimal(ntp_optarg);
            ntx.modes |= ADJ_STATUS;
            ntx.status = static_cast<int>(v);
            // Only the low eight status bits may be given; the higher ones are read-only to
            // callers. The value is already stored, but errflg leads to usage() before it is used.
            if (v < 0 || v > 255)
                errflg = true;
            break;
        }
        case 't':
            ntx.modes |= ADJ_TIMECONST;
            ntx.constant = decimal(ntp_optarg);
            break;
        default: errflg = true; break;
        }
    }
    if (errflg || ntp_optind != argc)
        usage();

    newsigsys.sa_handler = pll_trap;
    newsigsys.sa_flags = 0;
    sigemptyset(&newsigsys.sa_mask);
    // Must precede the first kernel call, as the default action of SIGSYS ends the process. The
    // old disposition is saved in the same step.
    if (sigaction(SIGSYS, &newsigsys, &sigsys) != 0) {
        std::perror("sigaction() fails to save SIGSYS trap");
        std::exit(1);
    }

    long times[kTimingCalls];
    int ntimes = 0;
    if (cost) {
        // Stops early once a call has shown that the kernel lacks it.
        for (int i = 0; i < kTimingCalls && pll_control >= 0; ++i) {
            struct ntptimeval ntv;
            std::memset(&ntv, 0, sizeof ntv);
            // Failed calls are skipped, so times[0..ntimes-1] has no gaps. The values stay in the
            // kernel's unit, which is not known until the probe below.
            if (guarded([&] { return sysclock_ntp_gettime(&ntv); }) >= 0)
                times[ntimes++] = ntv.time.tv_usec;
        }
    }

    struct ntptimeval probe_tv;
    std::memset(&probe_tv, 0, sizeof probe_tv);
    guarded([&] { return sysclock_ntp_gettime(&probe_tv); });
    struct timex probe;
    // Zeroed modes make the probe a pure read; its status tells the unit.
    std::memset(&probe, 0, sizeof probe);
    const int probe_rc = guarded([&] { return sysclock_ntp_adjtime(&probe); });
    const bool nano = probe_rc >= 0 && (probe.status & STA_NANO) != 0;

    if (cost && pll_control >= 0 && ntimes > 0) {
        // Prints the first reading, then the step from each reading to the next. Each is cut to
        // whole microseconds before subtracting: 120900 and 121100 ns show a step of 1.
        std::printf("[ us %06d:", static_cast<int>(to_micro(times[0], nano)));
        for (int i = 1; i < ntimes; ++i)
            std::printf(" %d",
                        static_cast<int>(to_micro(times[i], nano) - to_micro(times[i - 1], nano)));
        std::printf(" ]\n");
    }

    // Tested after both probes, so that either missing call ends the run here.
    if (pll_control < 0) {
        std::printf("NTP user interface routines are not configured in this kernel.\n");
        finish();
    }

    // The time is reported before any requested values are set.
    report_gettime(rawtime, nano);
    report_adjtime(&ntx, nano);
    finish();
}
