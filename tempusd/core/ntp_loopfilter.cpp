// The clock discipline: a hybrid phase-locked and frequency-locked loop
// that turns each combined offset into a step, a slew or nothing, keeps the
// frequency correction, the jitter and the wander, adapts the system poll
// exponent and slews the residual once a second (or leaves that to the
// kernel's loop, ntp_loopfilter_kernel.cpp).
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "ntp.h"
#include "ntp_assert.h"
#include "ntp_control_server.h"
#include "ntp_loopfilter.h"
#include "ntp_loopfilter_codes.h"
#include "ntp_loopfilter_kernel.h"
#include "ntp_malloc.h"
#include "ntp_monitor.h"
#include "ntp_proto.h"
#include "ntp_status.h"
#include "ntp_syslog.h"
#include "ntp_systime.h"
#include "ntp_timer.h"
#include "ntp_util.h"

// Settings.
int ntp_enable = 1;
int mode_clockstep = 0;
int allow_panic = 0;
double clock_max = 0.128;
double clock_minstep = 300.0;
double clock_panic = 1000.0;
double clock_phi = 15e-6;
u_char allan_xpt = 11;
double clock_codec = 0.0;

// Loop state.
int state = EVNT_UNSPEC;
double last_offset = 0.0;
double drift_comp = 0.0;
double clock_jitter = 0.0;
double clock_stability = 0.0;
int tc_counter = 0;
int freq_cnt = 0;
int freq_set = 0;

// Huff-n'-puff filter.
double *sys_huffpuff = nullptr;
int sys_hufflen = 0;
int sys_huffptr = 0;
double sys_mindly = 0.0;

namespace {

constexpr double CLOCK_AVG = 8.0;        // averaging weight of jitter and wander
constexpr double CLOCK_PLL = 16.0;       // phase-locked loop gain
constexpr double CLOCK_FLL = 0.25;       // frequency-locked loop gain
constexpr double CLOCK_FLOOR = 0.0005;   // an offset below it ends the start-up clamp, s
constexpr double NTP_MAXFREQ = 500e-6;   // frequency tolerance, s/s
constexpr double CLOCK_PGATE = 4.0;      // poll gate, in jitters
constexpr int CLOCK_LIMIT = 30;          // poll-adjust counter limit
constexpr double CLOCK_MINSTEP = 300.0;  // least stepout interval, s
constexpr double HUFFPUFF = 900.0;       // huff-n'-puff segment, s
constexpr double HUFF_EMPTY = 1e9;       // delay of a segment without samples, s

double clock_offset = 0.0;     // phase still to be slewed, s
u_long clock_epoch = 0;        // current_time of the last accepted update
double init_drift_comp = 0.0;  // initial frequency, PPM
int loop_started = 0;          // the drift initialisation has run

struct free_deleter {
    void operator()(double *p) const { std::free(p); }
};
std::unique_ptr<double[], free_deleter> huff_window;  // backs sys_huffpuff

double square(double x) { return x * x; }

// 2^exponent as a double; no shifts, so any exponent is defined.
double pow2(int exponent) { return std::ldexp(1.0, exponent); }

// The truncated integer of value within lo..hi; not-a-number gives lo.
long bounded_trunc(double value, long lo, long hi)
{
    if (std::isnan(value) || value <= static_cast<double>(lo))
        return lo;
    if (value >= static_cast<double>(hi))
        return hi;
    return static_cast<long>(value);
}

bool kernel_loop_in_use() { return pll_control && kern_enable; }

// The detail texts of the discipline's events fit the event sink's line.
void report_offset_event(int code, double offset)
{
    char tbuf[80];
    std::snprintf(tbuf, sizeof(tbuf), "%+.6f s", offset);
    report_event(code, nullptr, tbuf);
}

// The one-shot mode sets the clock once and ends the program: a step beyond
// the step threshold, otherwise a slew. When the clock refuses (the library
// has logged why), the program says nothing of a set time and ends with
// status 1, so that the caller does not take the failure for success.
[[noreturn]] void clockstep_and_exit(double fp_offset)
{
    int done;
    if (std::fabs(fp_offset) > clock_max && clock_max > 0) {
        done = step_systime(fp_offset);
        if (done) {
            msyslog(LOG_NOTICE, "tempusd: time set %+.6f s", fp_offset);
            std::printf("tempusd: time set %+.6fs\n", fp_offset);
        }
    } else {
        done = adj_systime(fp_offset);
        if (done) {
            msyslog(LOG_NOTICE, "tempusd: time slew %+.6f s", fp_offset);
            std::printf("tempusd: time slew %+.6fs\n", fp_offset);
        }
    }
    record_loop_stats(fp_offset, drift_comp, clock_jitter, clock_stability, sys_poll);
    std::fflush(stdout);
    std::exit(done ? 0 : 1);
}

// Delay-asymmetry correction from the least delay seen in the window.
double huffpuff_correction(const struct peer *peer, double fp_offset)
{
    const double delay = peer->delay;
    if (delay < sys_huffpuff[sys_huffptr])
        sys_huffpuff[sys_huffptr] = delay;
    if (delay < sys_mindly)
        sys_mindly = delay;
    const double dtemp = fp_offset > 0 ? -(delay - sys_mindly) / 2 : (delay - sys_mindly) / 2;
    if (debug)
        mprintf("local_clock: size %d mindly %.6f huffpuff %.6f\n", sys_hufflen, sys_mindly, dtemp);
    return dtemp;
}

// Poll adaptation: a small residual against the jitter lengthens the poll,
// a large one shortens it, each after the counter has run to its limit.
void adapt_poll(const struct peer *peer)
{
    if (freq_cnt > 0) {
        tc_counter = 0;
    } else if (std::fabs(clock_offset) < CLOCK_PGATE * clock_jitter) {
        tc_counter += sys_poll;
        if (tc_counter > CLOCK_LIMIT) {
            tc_counter = CLOCK_LIMIT;
            if (sys_poll < peer->maxpoll) {
                tc_counter = 0;
                sys_poll++;
            }
        }
    } else {
        tc_counter -= sys_poll << 1;
        if (tc_counter < -CLOCK_LIMIT) {
            tc_counter = -CLOCK_LIMIT;
            if (sys_poll > peer->minpoll) {
                tc_counter = 0;
                sys_poll--;
            }
        }
    }
}

void set_huffpuff_window(double seconds)
{
    if (!(seconds >= HUFFPUFF))
        seconds = HUFFPUFF;
    // A window beyond every realistic size would only exhaust memory.
    const long len =
        bounded_trunc(seconds / HUFFPUFF, 1, INT_MAX / static_cast<long>(sizeof(double)));
    huff_window.reset(static_cast<double *>(emalloc(static_cast<size_t>(len) * sizeof(double))));
    sys_huffpuff = huff_window.get();
    sys_hufflen = static_cast<int>(len);
    std::fill(sys_huffpuff, sys_huffpuff + sys_hufflen, HUFF_EMPTY);
    sys_mindly = HUFF_EMPTY;
    // The index belongs to the old window, which may have been longer.
    sys_huffptr = 0;
}

// The drift initialisation: starts the kernel loop and the discipline with
// the frequency given (by the drift file or the configuration), if any.
void drift_init()
{
    if (mode_clockstep)
        return;
    start_kern_loop();
    // A frequency that is not a number would poison every later update.
    const double ppm = std::isnan(init_drift_comp) ? 0.0 : init_drift_comp;
    set_freq(std::clamp(ppm / 1e6, -NTP_MAXFREQ, NTP_MAXFREQ));
    rstclock(freq_set ? EVNT_FSET : EVNT_NSET, 0);
    loop_started = 1;
}

}  // namespace

void init_loopfilter(void)
{
    sys_poll = ntp_minpoll;
    clock_jitter = pow2(sys_precision);
    freq_cnt = static_cast<int>(bounded_trunc(clock_minstep, INT_MIN, INT_MAX));
}

int local_clock(struct peer *peer, double fp_offset)
{
    INSIST(peer != nullptr);

    if (!ntp_enable) {
        record_loop_stats(fp_offset, drift_comp, clock_jitter, clock_stability, sys_poll);
        return 0;
    }

    if (std::fabs(fp_offset) > clock_panic && clock_panic > 0 && !allow_panic) {
        char tbuf[80];
        std::snprintf(tbuf, sizeof(tbuf), "%+.0f s; set clock manually within %.0f s.", fp_offset,
                      clock_panic);
        report_event(EVNT_SYSFAULT, nullptr, tbuf);
        return -1;
    }

    if (mode_clockstep)
        clockstep_and_exit(fp_offset);

    if (sys_huffpuff != nullptr)
        fp_offset += huffpuff_correction(peer, fp_offset);

    const u_char osys_poll = sys_poll;
    if (sys_poll < peer->minpoll)
        sys_poll = peer->minpoll;
    if (sys_poll > peer->maxpoll)
        sys_poll = peer->maxpoll;

    const double mu = static_cast<double>(current_time - clock_epoch);
    double clock_frequency = drift_comp;
    int rval = 1;

    if (std::fabs(fp_offset) > clock_max && clock_max > 0) {
        switch (state) {
        case EVNT_SYNC:
            // One large offset in sync is taken for a spike until the
            // stepout shows it lasts.
            report_offset_event(EVNT_SPIK, fp_offset);
            state = EVNT_SPIK;
            return 0;
        case EVNT_FREQ:
            if (mu < clock_minstep)
                return 0;
            clock_frequency = direct_freq(fp_offset);
            [[fallthrough]];
        case EVNT_SPIK:
            if (mu < clock_minstep)
                return 0;
            [[fallthrough]];
        default:
            report_offset_event(EVNT_CLOCKRESET, fp_offset);
            step_systime(fp_offset);
            reinit_timer();
            tc_counter = 0;
            clock_jitter = pow2(sys_precision);
            rval = 2;
            if (state == EVNT_NSET) {
                rstclock(EVNT_FREQ, 0);
                return rval;
            }
            break;
        }
        rstclock(EVNT_SYNC, 0);
    } else {
        // The jitter counts every ordinary offset, also one the state
        // then ignores.
        const double etemp = square(clock_jitter);
        const double dtemp =
            square(std::max(std::fabs(fp_offset - last_offset), pow2(sys_precision)));
        clock_jitter = std::sqrt(etemp + (dtemp - etemp) / CLOCK_AVG);

        switch (state) {
        case EVNT_NSET:
            adj_systime(fp_offset);
            rstclock(EVNT_FREQ, fp_offset);
            break;
        case EVNT_FREQ:
            if (mu < clock_minstep)
                return 0;
            clock_frequency = direct_freq(fp_offset);
            [[fallthrough]];
        default:
            allow_panic = 0;
            if (freq_cnt == 0) {
                if (sys_poll >= allan_xpt)
                    clock_frequency +=
                        (fp_offset - clock_offset) / std::max(pow2(sys_poll), mu) * CLOCK_FLL;
                const double t = std::min(pow2(allan_xpt), mu);
                const double c = 4 * CLOCK_PLL * pow2(sys_poll);
                clock_frequency += fp_offset * t / (c * c);
            }
            rstclock(EVNT_SYNC, fp_offset);
            if (std::fabs(fp_offset) < CLOCK_FLOOR)
                freq_cnt = 0;
            break;
        }
    }

    if (kernel_loop_in_use() && freq_cnt == 0) {
        kern_loop_values v{clock_offset, clock_frequency, clock_jitter};
        if (kern_loop_update(&v)) {
            clock_offset = v.clock_offset;
            clock_frequency = v.frequency;
            clock_jitter = v.jitter;
        }
    }

    if (std::fabs(clock_frequency) > NTP_MAXFREQ)
        msyslog(LOG_NOTICE, "frequency error %.0f PPM exceeds tolerance %.0f PPM",
                clock_frequency * 1e6, NTP_MAXFREQ * 1e6);
    const double g = square(clock_frequency - drift_comp);
    drift_comp = std::clamp(clock_frequency, -NTP_MAXFREQ, NTP_MAXFREQ);

    const double etemp = square(clock_stability);
    clock_stability = std::sqrt(etemp + (g - etemp) / CLOCK_AVG);

    adapt_poll(peer);
    if (sys_poll != osys_poll)
        poll_update(peer, sys_poll);

    record_loop_stats(clock_offset, drift_comp, clock_jitter, clock_stability, sys_poll);
    if (debug)
        mprintf("local_clock: offset %.9f jit %.9f freq %.3f stab %.3f poll %d\n", clock_offset,
                clock_jitter, drift_comp * 1e6, clock_stability * 1e6, sys_poll);
    return rval;
}

void adj_host_clock(void)
{
    // The dispersion grows whether or not the clock is disciplined.
    sys_rootdisp += clock_phi;
    if (!ntp_enable || mode_clockstep)
        return;

    double offset_adj;
    if (state != EVNT_SYNC) {
        offset_adj = 0;
    } else if (freq_cnt > 0) {
        offset_adj = clock_offset / (CLOCK_PLL * pow2(1));
        freq_cnt--;
    } else if (kernel_loop_in_use()) {
        offset_adj = 0;
    } else {
        offset_adj = clock_offset / (CLOCK_PLL * pow2(sys_poll));
    }

    const double freq_adj = kernel_loop_in_use() ? 0 : drift_comp;
    if (offset_adj + freq_adj > NTP_MAXFREQ)
        offset_adj = NTP_MAXFREQ - freq_adj;
    else if (offset_adj + freq_adj < -NTP_MAXFREQ)
        offset_adj = -NTP_MAXFREQ - freq_adj;

    clock_offset -= offset_adj;
    adj_systime(offset_adj + freq_adj);
}

void rstclock(int trans, double offset)
{
    if (debug > 1)
        mprintf("local_clock: mu %lu state %d poll %d count %d\n", current_time - clock_epoch,
                trans, sys_poll, tc_counter);
    if (trans != state && trans != EVNT_FSET)
        report_event(trans, nullptr, nullptr);
    state = trans;
    last_offset = clock_offset = offset;
    clock_epoch = current_time;
}

double direct_freq(double fp_offset)
{
    set_freq(fp_offset / static_cast<double>(current_time - clock_epoch));
    return drift_comp;
}

void set_freq(double freq)
{
    drift_comp = freq;
    const char *loop_desc = "tempusd";
    if (pll_control && kern_set_freq(freq))
        loop_desc = "kernel";
    mprintf_event(EVNT_FSET, nullptr, "%s %.3f PPM", loop_desc, drift_comp * 1e6);
}

void huffpuff(void)
{
    if (sys_huffpuff == nullptr)
        return;
    sys_huffptr = (sys_huffptr + 1) % sys_hufflen;
    sys_huffpuff[sys_huffptr] = HUFF_EMPTY;
    sys_mindly = *std::min_element(sys_huffpuff, sys_huffpuff + sys_hufflen);
}

void select_loop(int use_kern_loop)
{
    if (kern_enable == use_kern_loop)
        return;
    if (pll_control && !use_kern_loop)
        stop_kern_loop();
    kern_enable = use_kern_loop;
    if (pll_control && use_kern_loop)
        start_kern_loop();
    // The frequency moves to whichever loop is now in charge.
    if (pll_control && loop_started)
        set_freq(drift_comp);
}

void loop_config(int item, double freq)
{
    if (debug > 1)
        mprintf("loop_config: item %d freq %f\n", item, freq);
    switch (item) {
    case DISC_DRIFT_INIT: drift_init(); break;
    case DISC_KERNEL_RESET: break;
    case DISC_STEP_THRESHOLD:
        clock_max = freq;
        // Beyond half a second the kernel's loop would slew on where the
        // daemon means to step or never step at all.
        if (clock_max == 0 || clock_max > 0.5)
            select_loop(0);
        break;
    case DISC_PANIC_THRESHOLD: clock_panic = freq; break;
    case DISC_DISPERSION_RATE: clock_phi = freq / 1e6; break;
    case DISC_STEPOUT: clock_minstep = freq >= CLOCK_MINSTEP ? freq : CLOCK_MINSTEP; break;
    case DISC_ALLAN_INTERCEPT:
        allan_xpt = static_cast<u_char>(bounded_trunc(freq, 0, UCHAR_MAX));
        break;
    case DISC_HUFFPUFF_WINDOW: set_huffpuff_window(freq); break;
    case DISC_INITIAL_FREQUENCY:
        init_drift_comp = freq;
        freq_set++;
        break;
    case DISC_CODEC_FREQUENCY: clock_codec = freq / 1e6; break;
    case DISC_TICK: set_sys_tick_precision(freq); break;
    default: msyslog(LOG_NOTICE, "loop_config: unsupported option %d", item); break;
    }
}
