// Clock type 36: the WWV and WWVH time stations heard through a shortwave
// receiver's audio, sampled at 8000 Hz. The signal path finds the 800-ms
// minute pulse of each station on each channel, locks a second epoch to
// the 5-ms ticks with a frequency loop of its own, and measures the
// 100-Hz data pulse once a second; the minute's program decodes the BCD
// digits by maximum likelihood, predicts them from minute to minute and
// sets the clock at the end of a minute without alarms. An ICOM receiver,
// when the mode word names one, scans the five broadcast frequencies.
//
// The signal path keeps its filters and sliding sums once per process, so
// only one unit of this type can run: a second one is refused at start.
#include "refclock_wwv.h"

#include <syslog.h>
#include <unistd.h>

#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <new>
#include <cstdio>
#include <cstring>

#include "audio.h"
#include "icom.h"
#include "ntp.h"
#include "ntp_calendar.h"
#include "ntp_fp.h"
#include "ntp_io.h"
#include "ntp_loopfilter.h"
#include "ntp_refclock.h"
#include "ntp_refclock_driver.h"
#include "ntp_status.h"
#include "ntp_stdlib.h"
#include "ntp_syslog.h"
#include "ntp_util.h"
#include "recvbuff.h"

namespace wwv {
namespace {

constexpr char kAudioDevice[] = "/dev/audio";
constexpr char kIcomDevice[] = "/dev/icom";
// The codec delivers one byte a sample, so 320 bytes are 40 ms of audio.
constexpr int kBufsiz = 320;
constexpr int kPrecision = -10;
constexpr char kDescription[] = "WWV/H Audio Demodulator/Decoder";

// Comes to 5.16 ms. wwv_clock adds the selected station's propagation delay to it.
constexpr double kPdelay = (0.91 + 4.7 - 0.45) / 1000;  // filter delay, s
// Added by wwv_rsec once a second, so a minute adds 0.3 ms; wwv_clock sets the sum back to zero
// with each good sample.
constexpr double kAudioPhi = 5e-6;                      // dispersion growth per second, s
// An index into kQsy. wwv_newgame clears the metrics before it calls wwv_newchan, which then finds
// no station and steps on by one, so a restart really listens on index 3, 15 MHz.
constexpr int kDchan = 2;                               // channel of a restart
constexpr int kQsyStart = 3;                            // channel tuned at start (15 MHz)

constexpr double kQsy[NCHAN] = {2.5, 5, 10, 15, 20};

// thresholds
constexpr double kMthr = 13;    // station heard
constexpr double kTthr = 50;    // minute sync
constexpr double kQthr = 2500;  // minute-pulse amplitude
constexpr double kQsnr = 20;    // minute-pulse SNR, dB
constexpr double kStHr = 2500;  // second-pulse amplitude
constexpr double kScmp = 15;    // second-pulse SNR, dB
constexpr double kDthr = 1000;  // data-pulse amplitude
constexpr double kDsnr = 10;    // data-pulse SNR, dB
constexpr double kBthr = 1000;  // miscellaneous bit
constexpr double kBcmp = 3;     // digit margin, dB
constexpr double kTconst = 16;  // averaging constant
constexpr int kMaxclp = 100;    // clips per second before the gain steps down
constexpr int kAvgMin = 8, kAvgMax = 1024;
// In samples per second: 1.5 of 8000 is 187.5 parts per million either way.
constexpr double kFreqMax = 1.5;
// Limits on the watch counter for a clock that has been set, one that has digit sync, and one with
// neither. 2880 minutes are two days.
constexpr int kPanic = 2880, kHold = 40, kAcquire = 15;  // restart minutes
// Must equal the length of the ci, cq, hi and hq windows, because it is the modulus of their
// shared index; kTickSamples is tied to the 40-sample windows in the same way.
constexpr int kSyncMin = 6400;                           // 800 ms
constexpr int kTickSamples = 40;                         // 5 ms

// One sine cycle in 80 steps. Advancing one entry a sample at 8000 Hz gives 100 Hz, 10 entries
// give 1000 Hz and 12 give 1200 Hz; an index 20 entries ahead is a quarter cycle on, the cosine.
// Entry 80 repeats entry 0.
constexpr double kSintab[] = {
    0.000000e+00,  7.845910e-02,  1.564345e-01,  2.334454e-01,  3.090170e-01,  3.826834e-01,
    4.539905e-01,  5.224986e-01,  5.877853e-01,  6.494480e-01,  7.071068e-01,  7.604060e-01,
    8.090170e-01,  8.526402e-01,  8.910065e-01,  9.238795e-01,  9.510565e-01,  9.723699e-01,
    9.876883e-01,  9.969173e-01,  1.000000e+00,  9.969173e-01,  9.876883e-01,  9.723699e-01,
    9.510565e-01,  9.238795e-01,  8.910065e-01,  8.526402e-01,  8.090170e-01,  7.604060e-01,
    7.071068e-01,  6.494480e-01,  5.877853e-01,  5.224986e-01,  4.539905e-01,  3.826834e-01,
    3.090170e-01,  2.334454e-01,  1.564345e-01,  7.845910e-02,  0.000000e+00,  -7.845910e-02,
    -1.564345e-01, -2.334454e-01, -3.090170e-01, -3.826834e-01, -4.539905e-01, -5.224986e-01,
    -5.877853e-01, -6.494480e-01, -7.071068e-01, -7.604060e-01, -8.090170e-01, -8.526402e-01,
    -8.910065e-01, -9.238795e-01, -9.510565e-01, -9.723699e-01, -9.876883e-01, -9.969173e-01,
    -1.000000e+00, -9.969173e-01, -9.876883e-01, -9.723699e-01, -9.510565e-01, -9.238795e-01,
    -8.910065e-01, -8.526402e-01, -8.090170e-01, -7.604060e-01, -7.071068e-01, -6.494480e-01,
    -5.877853e-01, -5.224986e-01, -4.539905e-01, -3.826834e-01, -3.090170e-01, -2.334454e-01,
    -1.564345e-01, -7.845910e-02, 0.000000e+00};
static_assert(sizeof(kSintab) / sizeof(kSintab[0]) == 81);

// BCD templates, bits least significant first, ended by a row of zeros.
constexpr double P = 1.0 / 4, M = -1.0 / 4;
// The row number is the digit. The weights add up to 1 in magnitude, so a perfect match of four
// values of 1000 scores 1000 and one wrong bit brings it down to 500. That keeps the score in
// signal units, comparable with kBthr.
constexpr double kBcd9[][4] = {{M, M, M, M}, {P, M, M, M}, {M, P, M, M}, {P, P, M, M},
                               {M, M, P, M}, {P, M, P, M}, {M, P, P, M}, {P, P, P, M},
                               {M, M, M, P}, {P, M, M, P}, {0, 0, 0, 0}};
constexpr double T = 1.0 / 3, U = -1.0 / 3;
// Three bits carry weight 1/3 and the fourth column is 0, so a full match scores as high as in
// kBcd9. The two-bit tables below use 1/2 for the same reason.
constexpr double kBcd6[][4] = {{U, U, U, 0}, {T, U, U, 0}, {U, T, U, 0}, {T, T, U, 0},
                               {U, U, T, 0}, {T, U, T, 0}, {U, T, T, 0}, {0, 0, 0, 0}};
constexpr double H = 1.0 / 2, L = -1.0 / 2;
constexpr double kBcd3[][4] = {
    {L, L, 0, 0}, {H, L, 0, 0}, {L, H, 0, 0}, {H, H, 0, 0}, {0, 0, 0, 0}};
constexpr double kBcd2[][4] = {{L, L, 0, 0}, {H, L, 0, 0}, {L, H, 0, 0}, {0, 0, 0, 0}};

// The minute's program, one step a second.
enum {
    IDLE = 0,
    COEF1,
    COEF,
    COEF2,
    DECIM9,
    DECIM6,
    DECIM3,
    DECIM2,
    MSCBIT,
    MSC20,
    MSC21,
    MIN1,
    MIN2,
    SYNC2,
    SYNC3
};
// The meaning of arg depends on sw: a place in bcddld for the COEF steps, an index into decvec for
// the DECIM steps, a mask in misc for the MSC steps.
struct progx_step {
    int sw;
    int arg;
};
// Indexed by the second of the minute; entry 60 is used in a minute with a leap second. Four
// coefficient steps must come right before each digit step, because the digit is decoded from
// whatever bcddld then holds. The nine digits are the nine that wwv_clock asks for.
constexpr progx_step kProgx[61] = {
    {SYNC2, 0},     {SYNC3, 0},     {MSCBIT, DST2}, {MSCBIT, SECWAR}, {COEF1, 0},
    {COEF1, 1},     {COEF1, 2},     {COEF1, 3},     {DECIM9, YR},     {IDLE, 0},
    {COEF, 0},      {COEF, 1},      {COEF, 2},      {COEF, 3},        {DECIM9, MN},
    {COEF1, 0},     {COEF1, 1},     {COEF1, 2},     {COEF2, 3},       {DECIM6, MN + 1},
    {COEF1, 0},     {COEF1, 1},     {COEF1, 2},     {COEF1, 3},       {DECIM9, HR},
    {COEF1, 0},     {COEF1, 1},     {COEF2, 2},     {COEF2, 3},       {DECIM2, HR + 1},
    {COEF1, 0},     {COEF1, 1},     {COEF1, 2},     {COEF1, 3},       {DECIM9, DA},
    {COEF1, 0},     {COEF1, 1},     {COEF1, 2},     {COEF1, 3},       {DECIM9, DA + 1},
    {COEF1, 0},     {COEF1, 1},     {COEF2, 2},     {COEF2, 3},       {DECIM3, DA + 2},
    {IDLE, 0},      {IDLE, 0},      {IDLE, 0},      {IDLE, 0},        {IDLE, 0},
    {MSCBIT, DUTS}, {COEF1, 0},     {COEF1, 1},     {COEF1, 2},       {COEF1, 3},
    {MSC20, DST1},  {MSCBIT, 0x01}, {MSCBIT, 0x02}, {MSC21, 0x04},    {MIN1, 0},
    {MIN2, 0}};

// Where carry wraps each digit: 10 for a full decimal digit, 6 for tens of minutes, 3 for tens of
// hours and 4 for hundreds of days. The order must match the decvec indices.
constexpr int kRadix[9] = {10, 6, 10, 3, 10, 10, 4, 10, 10};
constexpr char kDstcod[] = "SIOD";

// Sliding sum over a circular window: one subtraction and one addition a
// sample, never a re-sum.
template <int N>
struct window {
    double buf[N];
    double sum;
    // The caller passes the slot of the oldest sample and moves its index on by one, modulo N,
    // after each sample. The sum equals the buffer's total as long as both start at zero together.
    void put(int at, double v)
    {
        // The old value has to be subtracted before its slot is overwritten.
        sum += v - buf[at];
        buf[at] = v;
    }
};

// The signal path, second sync and decoder state the process shares.
struct shared_state {
    double lpf[5];
    double bpf[9];
    window<1360> ib, qb;
    int iptr;
    window<6400> ci, cq, hi, hq;
    int jptr;
    window<40> csi, csq, hsi, hsq;
    int kptr;
    int csinptr, hsinptr;
    // One running average for each sample position in the second, so a tick that recurs at the
    // same place builds up while noise averages out.
    double epobuf[SECOND];
    double epomax, nxtmax;
    int epopos;
    // second sync
    int epoch_mf[3];
    // xepoch is the median epoch of the second before and zepoch the epoch that closed the last
    // averaging interval. zcount and mcount are values of scount, so their difference is a time in
    // seconds.
    int tepoch, xepoch, zepoch, zcount, scount, syncnt, maxrun, mepoch, mcount, avgcnt, avginc;
    // data pulse
    double sigmin, sigzer, sigone, engmax, engmin;
    // decoder
    double bitvec[61];
    double bcddld[4];
};

// Zeroed at load and again by reset_shared for each new unit. audio_claim in wwv_start keeps a
// second unit from sharing it.
shared_state g_path{};

wwvunit *unit_of(struct peer *peer) { return static_cast<wwvunit *>(peer->procptr->unitptr); }

void stats(struct peer *peer, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void stats(struct peer *peer, const char *fmt, ...)
{
    char line[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    record_clock_stats(&peer->srcadr, line);
}

bool flag4(struct peer *peer) { return (peer->procptr->sloppyclockflag & CLK_FLAG4) != 0; }

// C's remainder: the sign of the dividend.
long cmod(long a, long m) { return a % m; }

// A propagation delay fudge in samples, within a minute either way.
int delay_samples(double seconds)
{
    // At 8000 samples a second a delay of 0.01 s becomes 80. The negated comparison also catches a
    // NaN, whose conversion to int would be undefined.
    const double d = seconds * SECOND;
    if (!(d > -MINUTE))
        return static_cast<int>(-MINUTE + 1);
    if (d >= MINUTE)
        return static_cast<int>(MINUTE - 1);
    return static_cast<int>(d);
}

// A recursive filter of fourth order. The coefficient a0 is 1 and is left out, so a[0] belongs to
// the sample before. The delay line is shifted oldest first; the other order would copy the newest
// value into every slot.
double lowpass(double x)
{
    constexpr double a[] = {-3.807229, 5.452988, -3.48174, 0.8360961};
    constexpr double b[] = {0.003281435, -0.01149947, 0.01654858, -0.01149947, 0.003281435};
    double *w = g_path.lpf;
    w[4] = w[3];
    w[3] = w[2];
    w[2] = w[1];
    w[1] = w[0];
    w[0] = x - a[0] * w[1] - a[1] * w[2] - a[2] * w[3] - a[3] * w[4];
    return b[0] * w[0] + b[1] * w[1] + b[2] * w[2] + b[3] * w[3] + b[4] * w[4];
}

// The same structure at eighth order, with nine feed-forward taps. It carries state from call to
// call and so must see each sample once and in order.
double bandpass(double x)
{
    constexpr double a[] = {-4.73504,  11.59783, -18.14365, 19.75197,
                            -15.17732, 8.110921, -2.765914, 0.4897278};
    constexpr double b[] = {0.008203628, -0.02375732, 0.03353214,  -0.04080258, 0.04605479,
                            -0.04080258, 0.03353214,  -0.02375732, 0.008203628};
    double *w = g_path.bpf;
    for (int k = 8; k > 0; k--)
        w[k] = w[k - 1];
    double acc = x;
    for (int k = 0; k < 8; k++)
        acc -= a[k] * w[k + 1];
    w[0] = acc;
    double y = 0;
    for (int k = 0; k < 9; k++)
        y += b[k] * w[k];
    return y;
}

// Runs once a second. No clipping raises the gain by 4, more than 100 clipped samples lower it by
// 4, and 1 to 100 clips leave it where it is, which keeps the loop from hunting. The gain stays
// within 0 to 255.
void wwv_gain(struct peer *peer)
{
    wwvunit *up = unit_of(peer);
    if (up->clipcnt == 0) {
        up->gain += 4;
        if (up->gain > 255)
            up->gain = 255;
    } else if (up->clipcnt > kMaxclp) {
        up->gain -= 4;
        if (up->gain < 0)
            up->gain = 0;
    }
    audio_gain(up->gain, up->mongain, up->port);
    up->clipcnt = 0;
    if (debug > 1)
        audio_show();
}

// A single stray epoch among three is dropped: {5, 9, 7} gives 7, and {5, 5, 900} gives 5.
int median3(const int v[3])
{
    const int a = v[0], b = v[1], c = v[2];
    if (a > b) {
        if (b > c)
            return b;
        return a > c ? c : a;
    }
    if (a > c)
        return a;
    return b > c ? c : b;
}

// Second synchronisation and the frequency loop, once a second.
void wwv_endpoc(struct peer *peer, int epopos)
{
    wwvunit *up = unit_of(peer);
    shared_state &s = g_path;

    // Counted before the early returns, so seconds with a weak tick are part of the time between
    // two intervals and the frequency estimate divides by true elapsed time.
    s.scount++;
    // A weak tick drops second sync and the frequency gate and starts the interval again. With
    // FGATE off, the next complete interval gives a new reference and does not touch the
    // frequency.
    if (up->epomax < kStHr || up->eposnr < kScmp) {
        up->status &= ~(SSYNC | FGATE);
        s.maxrun = s.syncnt = s.avgcnt = 0;
        return;
    }
    if (!(up->status & (SELV | SELH)))
        return;

    s.epoch_mf[2] = s.epoch_mf[1];
    s.epoch_mf[1] = s.epoch_mf[0];
    s.epoch_mf[0] = epopos;
    s.tepoch = median3(s.epoch_mf);
    const int d = static_cast<int>(cmod(s.tepoch - s.xepoch, SECOND));
    // More than ten agreements between successive medians are needed before yepoch moves. Without
    // the frequency gate they must also come within avgint seconds of the last interval's
    // reference.
    if (d == 0) {
        s.syncnt++;
        if (s.syncnt > 10 && (up->status & MSYNC) &&
            ((up->status & FGATE) || s.scount - s.zcount <= up->avgint)) {
            up->status |= SSYNC;
            up->yepoch = s.tepoch;
        }
    } else if (s.syncnt >= s.maxrun) {
        // Keeps the epoch and the time of the longest run so far; xepoch still holds the epoch
        // from before this change.
        s.maxrun = s.syncnt;
        s.mcount = s.scount;
        s.mepoch = s.xepoch;
        s.syncnt = 0;
    }
    if (flag4(peer) && !(up->status & MSYNC))
        stats(peer, "wwv1 %04x %3d %4d %5.0f %5.1f %5d %4d %4d %4d", up->status, up->gain, s.tepoch,
              up->epomax, up->eposnr, d, s.avgcnt, s.syncnt, s.maxrun);

    s.avgcnt++;
    if (s.avgcnt < up->avgint) {
        s.xepoch = s.tepoch;
        return;
    }

    // The end of an averaging interval: the longest run of equal epochs
    // is the interval's epoch.
    if (s.syncnt >= s.maxrun) {
        s.maxrun = s.syncnt;
        s.mcount = s.scount;
        s.mepoch = s.xepoch;
    }
    s.xepoch = s.tepoch;
    // No two successive medians agreed in the whole interval, so the latest one stands in.
    if (s.maxrun == 0) {
        s.mepoch = s.tepoch;
        s.mcount = s.scount;
    }
    // The drift in samples from one interval's epoch to the next.
    const int e = static_cast<int>(cmod(s.mepoch - s.zepoch, SECOND));
    if (up->status & FGATE) {
        if (std::abs(e) < 12) {
            const int span = s.mcount - s.zcount;
            if (span > 0) {
                // A fraction of the measured drift per second is added, which damps the loop. With
                // e = 6 over a span of 100 s the step is 3 / 300 = 0.01 samples a second, or 1.25
                // parts per million. The test on span keeps the division from zero.
                up->freq += (e / 2.0) / (span * 3.0);
                if (up->freq > kFreqMax)
                    up->freq = kFreqMax;
                else if (up->freq < -kFreqMax)
                    up->freq = -kFreqMax;
            }
            // Drifts under 6 samples count upwards and the interval doubles once the counter
            // already stands at 3, so from 0 the fourth such interval doubles it. Drifts of 12 or
            // more count down and halve it in the same way without changing the frequency; those
            // from 6 to 11 leave the interval alone.
            if (std::abs(e) < 6) {
                if (s.avginc < 3) {
                    s.avginc++;
                } else if (up->avgint < kAvgMax) {
                    up->avgint <<= 1;
                    s.avginc = 0;
                }
            }
        } else {
            if (s.avginc > -3) {
                s.avginc--;
            } else if (up->avgint > kAvgMin) {
                up->avgint >>= 1;
                s.avginc = 0;
            }
        }
    }
    if (flag4(peer))
        stats(peer, "wwv2 %04x %5.0f %5.1f %5d %4d %4d %4d %4.0f %7.2f", up->status, up->epomax,
              up->eposnr, s.mepoch, up->avgint, s.maxrun, s.mcount - s.zcount,
              static_cast<double>(e), up->freq * 1e6 / SECOND);
    // Set at the end of each complete interval, so the first one after a loss gives the reference
    // and the loop corrects from the second on.
    up->status |= FGATE;
    s.zepoch = s.mepoch;
    s.zcount = s.mcount;
    s.maxrun = s.syncnt = s.avgcnt = 0;
}

// The data pulse of each second, every sample after minute sync.
void wwv_epoch(struct peer *peer)
{
    wwvunit *up = unit_of(peer);
    shared_state &s = g_path;
    struct chan *cp = &up->mitig[up->achan];

    // Holds the second's peak of the minute-pulse filter. The SYNC2 step takes it over, and it is
    // cleared at the end of the second.
    if (cp->wwv.amp > cp->wwv.syneng)
        cp->wwv.syneng = cp->wwv.amp;
    if (cp->wwvh.amp > cp->wwvh.syneng)
        cp->wwvh.syneng = cp->wwvh.amp;
    if (up->rphase == kSyncMin) {
        // The end-of-second mark follows yepoch at this one point, 800 ms into the second, so a
        // new epoch cannot shift the mark elsewhere in the second.
        up->repoch = up->yepoch;
    } else if (up->rphase == 120) {
        // The level 15 ms into the second serves as the baseline for the readings at 200 and 500
        // ms.
        s.sigmin = s.sigzer = s.sigone = up->irig;
    } else if (up->rphase == 1600) {
        s.sigzer = up->irig;
        s.engmax = std::sqrt(up->irig * up->irig + up->qrig * up->qrig);
        // The sign of the quadrature part moves the 100-Hz reference by one table step a second,
        // 4.5 degrees, to keep the pulse's energy in the in-phase sum that carries the bit. The
        // index is kept within 0 to 79.
        up->datpha = up->qrig / up->avgint;
        if (up->datpha >= 0) {
            up->datapt++;
            if (up->datapt >= 80)
                up->datapt -= 80;
        } else {
            up->datapt--;
            if (up->datapt < 0)
                up->datapt += 80;
        }
    } else if (up->rphase == 4000) {
        s.sigone = up->irig;
    }
    up->rphase++;

    if (up->mphase % SECOND != up->repoch)
        return;

    // The end of the second: score its data pulse.
    up->status &= ~(DGATE | BGATE);
    // Taken at the end of the second as the noise to compare with the peak at 200 ms.
    s.engmin = std::sqrt(up->irig * up->irig + up->qrig * up->qrig);
    up->datsig = s.engmax;
    up->datsnr = wwv_snr(s.engmax, s.engmin);
    double value;
    // A weak pulse is passed on as 0, which favours neither bit value, and DGATE marks the second
    // as bad.
    if (s.engmax < kDthr || up->datsnr < kDsnr) {
        up->status |= DGATE;
        value = 0;
    } else {
        // The order matters, since sigzer needs the raw sigone. With baseline 0 and 2000 at 200
        // ms, a pulse still at 2000 at 500 ms gives 2000 - 0 = 2000, and one that has died away
        // gives 0 - 2000 = -2000.
        s.sigzer -= s.sigone;
        s.sigone -= s.sigmin;
        value = s.sigone - s.sigzer;
    }
    wwv_rsec(peer, value);
    // wwv_rsec can run as far as refclock_receive, so the unit is checked again before it is
    // touched.
    if (peer->procptr == nullptr || peer->procptr->unitptr != up)
        return;
    if (up->status & (DGATE | BGATE)) {
        up->errcnt++;
        if (up->errcnt > 40)
            up->alarm |= LOWERR;
    }
    wwv_gain(peer);
    // wwv_rsec may have tuned to another channel, so the pointer is fetched again.
    cp = &up->mitig[up->achan];
    cp->wwv.syneng = cp->wwvh.syneng = 0;
    up->rphase = 0;
}

// The bit is the average for its second over many minutes. Above 1000 sets it and below -1000
// clears it, and a change raises an alarm for the minute. In between, the old value stays and the
// second counts as bad.
void wwv_misc(wwvunit *up, double bit, int arg)
{
    if (bit > kBthr) {
        if (!(up->misc & arg))
            up->alarm |= CMPERR;
        up->misc |= arg;
    } else if (bit < -kBthr) {
        if (up->misc & arg)
            up->alarm |= CMPERR;
        up->misc &= ~arg;
    } else {
        up->status |= BGATE;
    }
}

// Minute bookkeeping of one station at second 1.
void score_station(wwvunit *up, struct sync *sp)
{
    sp->synsnr = wwv_snr(sp->synmax, sp->amp);
    sp->reach = (sp->reach << 1) & 0x7fffffff;
    // count is the number of set bits among the low six of reach. The bit that has just moved to
    // position 6 leaves that set, so count stays within 0 to 6.
    if (sp->reach & (1 << 6))
        sp->count--;
    if (sp->synmax >= kQthr && sp->synsnr >= kQsnr && !(up->status & (DGATE | BGATE))) {
        sp->reach |= 1;
        sp->count++;
    }
    sp->metric = wwv_metric(sp);
}

// The least significant digit comes first: 3, 6, 0 gives 63.
int digits_value(const wwvunit *up, int first, int n)
{
    int v = 0, scale = 1;
    for (int i = 0; i < n; i++) {
        v += up->decvec[first + i].digit * scale;
        scale *= 10;
    }
    return v;
}

int decoded_year(const wwvunit *up) { return up->decvec[YR].digit + 10 * up->decvec[YR + 1].digit; }

// The end of a minute: set the clock and take a sample.
void wwv_clock(struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    wwvunit *up = unit_of(peer);

    if (!(up->status & SSYNC))
        up->alarm |= SYNERR;
    if (up->digcnt < 9)
        up->alarm |= NINERR;
    // SET stays on through later minutes with alarms and is cleared by wwv_newgame, so once the
    // clock has been set, second sync alone decides whether a minute gives a sample.
    if (up->alarm == 0)
        up->status |= SET;
    if ((up->status & SET) && (up->status & SSYNC)) {
        pp->leap = (up->misc & SECWAR) ? LEAP_ADDSECOND : LEAP_NOWARNING;
        // The MIN steps have put rsec back to 0 and wwv_tsec has already advanced the digits, so
        // this is the start of the new minute.
        pp->second = up->rsec;
        pp->minute = up->decvec[MN].digit + up->decvec[MN + 1].digit * 10;
        pp->hour = up->decvec[HR].digit + up->decvec[HR + 1].digit * 10;
        pp->day = digits_value(up, DA, 3);
        pp->year = 2000 + decoded_year(up);
        l_fp offset{};
        u_int32 secs = 0;
        // The digits' radices allow minute 69, hour 29 and day 399, and
        // the minute tens can decode as 6: no such time is a sample.
        const bool in_range = pp->minute <= 59 && pp->hour <= 23 && pp->day >= 1 && pp->day <= 366;
        if (!in_range || !clocktime(pp->day, pp->hour, pp->minute, pp->second, 0,
                                    up->timestamp.l_ui, &pp->yearstart, &secs)) {
            // Held until the next wwv_poll, which reports it and clears it.
            up->errflg = CEVNT_BADTIME;
        } else {
            offset.l_ui = secs;
            up->watch = 0;
            pp->disp = 0;
            pp->lastref = up->timestamp;
            refclock_process_offset(pp, offset, up->timestamp, kPdelay + up->pdelay);
            refclock_receive(peer);
        }
    }
    pp->lencode = timecode(up, pp->a_lastcode, BMAX);
    record_clock_stats(&peer->srcadr, pp->a_lastcode);
    if (debug)
        std::printf("wwv: timecode %d %s\n", pp->lencode, pp->a_lastcode);
}

void receive_block(struct peer *peer, const u_char *data, int n, l_fp arrival)
{
    struct refclockproc *pp = peer->procptr;
    wwvunit *up = unit_of(peer);

    l_fp span{};
    // The arrival time belongs to the end of the block, so the first sample is n samples earlier:
    // 40 ms for 320 bytes.
    DTOLFP(static_cast<double>(n) / SECOND, &span);
    up->timestamp = arrival;
    L_SUB(&up->timestamp, &span);
    for (int i = 0; i < n; i++) {
        // Mu-law codes are sent with their bits inverted; the complement is the index into the
        // table.
        double sample = up->comp[~data[i] & 0xff];
        if (sample > MAXAMP) {
            sample = MAXAMP;
            up->clipcnt++;
        } else if (sample < -MAXAMP) {
            sample = -MAXAMP;
            up->clipcnt++;
        }
        // Adds up the clock error in fractions of a sample. At half a sample fast, one sample is
        // skipped; at half a sample slow, one is used twice. With a total error of +1 sample a
        // second the first skip comes after 4000 samples and later ones 8000 apart.
        up->phase += (up->freq + clock_codec) / SECOND;
        if (up->phase >= .5) {
            up->phase -= 1.;
        } else if (up->phase < -.5) {
            up->phase += 1.;
            wwv_rf(peer, sample);
            if (peer->procptr == nullptr || peer->procptr->unitptr != up)
                return;
            wwv_rf(peer, sample);
        } else {
            wwv_rf(peer, sample);
        }
        if (peer->procptr == nullptr || peer->procptr->unitptr != up)
            return;
        // Also advanced for a skipped sample, since its time on the codec has passed all the same.
        L_ADD(&up->timestamp, &up->tick);
    }
    // Takes effect when wwv_gain next writes to the codec.
    up->port = (pp->sloppyclockflag & CLK_FLAG2) ? 2 : 1;
    up->mongain = (pp->sloppyclockflag & CLK_FLAG3) ? 127 : 0;
}

// The receiver sends audio without being asked, so a poll merely reports the held error and counts
// itself.
void wwv_poll(int, struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    wwvunit *up = unit_of(peer);
    if (up == nullptr)
        return;
    if (up->errflg)
        refclock_report(peer, up->errflg);
    up->errflg = 0;
    pp->polls++;
}

void wwv_shutdown(int, struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    wwvunit *up = unit_of(peer);
    if (up == nullptr)
        return;
    // Input is detached first and the unit goes last, because fd_icom is still read from it in
    // between.
    refclock_detach(pp);
    audio_release(peer);
    if (up->fd_icom > 0)
        close(up->fd_icom);
    detach(peer);
}

int wwv_start(int unit, struct peer *peer)
{
    // The signal path is the process's, like the audio device: one clock
    // of this type (and one audio clock) per daemon.
    char who[16];
    std::snprintf(who, sizeof who, "WWV(%d)", unit);
    if (!audio_claim(peer, who))
        return 0;
    const int fd = audio_init(kAudioDevice, kBufsiz);
    if (fd < 0) {
        audio_release(peer);
        return 0;
    }
    if (debug)
        audio_show();

    if (!refclock_attach(peer, fd, wwv_receive)) {
        audio_release(peer);
        return 0;
    }
    wwvunit *up = attach(peer);

    // The radio, when the mode word names one; its CI-V address is the
    // mode's low seven bits.
    if (peer->ttl != 0) {
        const int speed = (peer->ttl & 0x80) ? 1200 : 9600;
        up->fd_icom = icom_init(kIcomDevice, speed, debug > 1 ? 2 : 0);
        if (up->fd_icom > 0) {
            if (wwv_qsy(peer, kQsyStart) != 0) {
                msyslog(LOG_NOTICE, "icom: radio not found");
                close(up->fd_icom);
                // Zero means no radio: the later tests for fd_icom > 0 then skip tuning.
                up->fd_icom = 0;
            } else {
                msyslog(LOG_NOTICE, "icom: autotune enabled");
            }
        }
    }
    // Comes after the radio setup, because it selects a channel and tunes to it, and it gives the
    // channels their starting gain.
    wwv_newgame(peer);
    return 1;
}

}  // namespace

// In decibels, at most 40: 2000 over 200 gives 20. The two early returns keep the logarithm away
// from zero and negative arguments. A signal below the noise gives a negative result.
double wwv_snr(double signal, double noise)
{
    if (signal <= 0)
        return 0;
    if (noise <= 0)
        return 40;
    const double rval = 20. * std::log10(signal / noise);
    return rval > 40 ? 40 : rval;
}

// Each minute heard of the last six is worth 100/7, and the amplitude adds up to just under one
// such share. One hearing gives at least 14.3, above kMthr; four give at least 57.1, above kTthr.
// The cap of MAXAMP - 1 keeps strength from outranking one more hearing.
double wwv_metric(const struct sync *sp)
{
    double dtemp = sp->count * MAXAMP;
    dtemp += sp->synmax < MAXAMP ? sp->synmax : MAXAMP - 1;
    return dtemp / ((6 + 1) * MAXAMP) * 100.;
}

// Holds for 2000 to 2099, the range decoded_year can express, since 2000 was itself a leap year.
bool leap_year(int year2) { return year2 % 4 == 0; }

void reset_shared() { g_path = shared_state{}; }

wwvunit *attach(struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    wwvunit *up = refclock_unit_give(pp, refclock_unit_new<wwvunit>());
    reset_shared();
    peer->precision = kPrecision;
    pp->clockdesc = kDescription;

    audio_mulaw_table(up->comp);
    DTOLFP(1. / SECOND, &up->tick);
    // Must be set before a digit is advanced, because carry uses radix - 1 as an index.
    for (int i = 0; i < 9; i++)
        up->decvec[i].radix = kRadix[i];
    return up;
}

void detach(struct peer *peer)
{
    refclock_unit<wwvunit> up = refclock_unit_take<wwvunit>(peer->procptr);
}

void wwv_receive(struct recvbuf *rbufp)
{
    auto *peer = static_cast<struct peer *>(rbufp->recv_peer);
    // A buffer without a live unit behind it is dropped.
    if (peer == nullptr || peer->procptr == nullptr || peer->procptr->unitptr == nullptr)
        return;
    int n = rbufp->recv_length;
    if (n <= 0)
        return;
    if (n > static_cast<int>(sizeof(rbufp->recv_space.X_recv_octets)))
        n = static_cast<int>(sizeof(rbufp->recv_space.X_recv_octets));
    auto *data = reinterpret_cast<u_char *>(rbufp->recv_space.X_recv_octets);
    // The codec's record gain acts on what was read, so the gain loop
    // below runs closed.
    audio_record(data, static_cast<size_t>(n));
    receive_block(peer, data, n, rbufp->recv_time);
}

void wwv_rf(struct peer *peer, double isig)
{
    struct refclockproc *pp = peer->procptr;
    wwvunit *up = unit_of(peer);
    shared_state &s = g_path;

    // The data channel and its 100-Hz subcarrier, integrated over 170 ms
    // in phase and in quadrature.
    const double data = lowpass(isig * 5.);
    const int i = up->datapt;
    up->datapt = (up->datapt + 1) % 80;
    // The 1360 samples hold 17 whole cycles of 100 Hz. A sine in phase with the table sums to 680
    // times its amplitude, and the divisor is 680, so the sum reads directly as amplitude.
    s.ib.put(s.iptr, kSintab[i] * data / (4. * 170.));
    up->irig = s.ib.sum;
    s.qb.put(s.iptr, kSintab[(i + 20) % 80] * data / (4. * 170.));
    up->qrig = s.qb.sum;
    s.iptr = (s.iptr + 1) % 1360;

    // The pulse channel: 1000 Hz for WWV, 1200 Hz for WWVH, each over the
    // 800-ms minute pulse and the 5-ms tick.
    const double sig = bandpass(isig);
    up->mphase = (up->mphase + 1) % MINUTE;
    const int epoch = static_cast<int>(up->mphase % SECOND);

    struct chan *cp = &up->mitig[up->achan];
    {
        const int c = s.csinptr;
        s.csinptr = (s.csinptr + 10) % 80;
        const double ii = kSintab[c] * sig / 4.;
        const double qq = kSintab[(c + 20) % 80] * sig / 4.;
        s.ci.put(s.jptr, ii);
        s.cq.put(s.jptr, qq);
        s.csi.put(s.kptr, ii);
        s.csq.put(s.kptr, qq);
        struct sync *sp = &cp->wwv;
        // The same scaling: 6400 samples with the factor 1/4 sum to 800 times the amplitude, and
        // the divisor is 800. Taking the root of both squares makes the result independent of the
        // carrier phase.
        sp->amp = std::sqrt(s.ci.sum * s.ci.sum + s.cq.sum * s.cq.sum) / (kSyncMin / 8.);
        // Until minute sync wwv_qrz searches the whole minute for the pulse; afterwards the SYNC2
        // and SYNC3 steps score it at its known place.
        if (!(up->status & MSYNC))
            wwv_qrz(peer, sp, delay_samples(pp->fudgetime1));
    }
    {
        const int c = s.hsinptr;
        s.hsinptr = (s.hsinptr + 12) % 80;
        const double ii = kSintab[c] * sig / 4.;
        const double qq = kSintab[(c + 20) % 80] * sig / 4.;
        s.hi.put(s.jptr, ii);
        s.hq.put(s.jptr, qq);
        s.hsi.put(s.kptr, ii);
        s.hsq.put(s.kptr, qq);
        struct sync *sp = &cp->wwvh;
        sp->amp = std::sqrt(s.hi.sum * s.hi.sum + s.hq.sum * s.hq.sum) / (kSyncMin / 8.);
        if (!(up->status & MSYNC))
            wwv_qrz(peer, sp, delay_samples(pp->fudgetime2));
    }
    // Both stations use the same slots, so the indices move once, after both have been stored.
    s.jptr = (s.jptr + 1) % kSyncMin;
    s.kptr = (s.kptr + 1) % kTickSamples;

    // The start of a minute of the sample counter.
    if (up->mphase == 0) {
        up->watch++;
        if (up->status & MSYNC) {
            // A leap second lengthens the minute by one second.
            if (up->status & LEPSEC)
                up->mphase = MINUTE - SECOND;
        } else if (!wwv_newchan(peer)) {
            // With no station heard the count starts over, so the search goes on without reaching
            // the limit that zeroes the metrics in wwv_qrz.
            up->watch = 0;
        }
    }

    if (up->status & MSYNC) {
        wwv_epoch(peer);
        if (peer->procptr == nullptr || peer->procptr->unitptr != up)
            return;
    } else if (up->sptr != nullptr) {
        struct sync *sp = up->sptr;
        if (sp->metric >= kTthr && epoch == sp->mepoch % SECOND) {
            // The counter's minute and the station's differ by mepoch. With mepoch = 100000 the
            // pulse starts in counter second 12 at sample 4000, so at sample 4000 of the counter's
            // first second the station is at second 60 - 12 = 48.
            up->rsec = static_cast<int>((60 - sp->mepoch / SECOND) % 60);
            up->rphase = 0;
            up->status |= MSYNC;
            up->watch = 0;
            if (!(up->status & SSYNC))
                up->repoch = up->yepoch = epoch;
            else
                up->repoch = up->yepoch;
        }
    }

    // The tick of the selected station, averaged per sample position.
    double amp5 = 0;
    if (up->status & SELV)
        amp5 = std::sqrt(s.csi.sum * s.csi.sum + s.csq.sum * s.csq.sum) / (kTickSamples / 8.);
    else if (up->status & SELH)
        amp5 = std::sqrt(s.hsi.sum * s.hsi.sum + s.hsq.sum * s.hsq.sum) / (kTickSamples / 8.);
    double &avg = s.epobuf[epoch];
    avg += (amp5 - avg) / up->avgint;
    if (avg > s.epomax) {
        s.epomax = avg;
        s.epopos = epoch;
        // The average 48 samples ahead of the peak, 6 ms and so outside the 5-ms tick, stands for
        // the noise. Adding SECOND keeps the index from going negative.
        s.nxtmax = std::fabs(s.epobuf[(epoch - 48 + SECOND) % SECOND]);
    }

    // Once a second: the tick's leading edge to the second sync.
    if (epoch == 0) {
        up->epomax = s.epomax;
        up->eposnr = wwv_snr(s.epomax, s.nxtmax);
        // The sum peaks when the whole tick is in the window, so the tick began 40 samples before.
        // A peak at 20 gives -20, which wraps to 7980.
        int edge = s.epopos - kTickSamples;
        if (edge < 0)
            edge += SECOND;
        wwv_endpoc(peer, edge);
        if (!(up->status & SSYNC))
            up->alarm |= SYNERR;
        s.epomax = 0;
        // After minute sync wwv_epoch runs the gain loop instead, so it is stepped in one place at
        // a time.
        if (!(up->status & MSYNC))
            wwv_gain(peer);
    }
}

void wwv_qrz(struct peer *peer, struct sync *sp, int pdelay)
{
    wwvunit *up = unit_of(peer);

    // The filter peaks at the end of the 800-ms pulse, so the pulse length and the path delay are
    // taken off to get the start of the minute at the station.
    long epoch = up->mphase - pdelay - kSyncMin;
    if (epoch < 0)
        epoch += MINUTE;
    if (epoch < 0 || epoch >= MINUTE)  // a delay near a minute either way
        epoch = ((epoch % MINUTE) + MINUTE) % MINUTE;
    if (sp->amp > sp->maxeng) {
        sp->maxeng = sp->amp;
        sp->pos = epoch;
    }
    sp->noieng += sp->amp;

    if (up->mphase != 0)
        return;
    sp->synmax = sp->maxeng;
    sp->synsnr = wwv_snr(sp->synmax, (sp->noieng - sp->synmax) / MINUTE);
    // With no hearing on record the current position becomes its own reference, so a first strong
    // pulse is accepted.
    if (sp->count == 0)
        sp->lastpos = sp->pos;
    const long d = cmod(sp->pos - sp->lastpos, MINUTE);
    sp->reach = (sp->reach << 1) & 0x7fffffff;
    if (sp->reach & (1 << 6))
        sp->count--;
    if (sp->synmax > kQthr && sp->synsnr > kQsnr) {
        // 160 samples are 20 ms. A strong pulse that close to the last reference counts as the
        // same station; one further off does not, though with a single hearing on record it
        // becomes the new reference.
        if (std::labs(d) < 160) {
            sp->reach |= 1;
            sp->count++;
            sp->mepoch = sp->lastpos = sp->pos;
        } else if (sp->count == 1) {
            sp->lastpos = sp->pos;
        }
    }
    sp->metric = up->watch > 6 ? 0 : wwv_metric(sp);
    if (flag4(peer))
        stats(peer, "wwv8 %04x %3d %s %04x %.0f %.0f/%.1f %ld %ld", up->status, up->gain, sp->refid,
              sp->reach & 0xffff, sp->metric, sp->synmax, sp->synsnr, sp->pos % SECOND, d);
    sp->maxeng = sp->noieng = 0;
}

void wwv_rsec(struct peer *peer, double value)
{
    struct refclockproc *pp = peer->procptr;
    wwvunit *up = unit_of(peer);
    shared_state &s = g_path;

    if (up->rsec < 0 || up->rsec > 60)
        up->rsec = 0;
    const int nsec = up->rsec;
    // Advanced before the step runs, because the last step of the minute sets rsec back to 0.
    up->rsec++;
    // Averages the same second over successive minutes with a weight of 1/16; the miscellaneous
    // bits are judged on this.
    s.bitvec[nsec] += (value - s.bitvec[nsec]) / kTconst;
    const int arg = kProgx[nsec].arg;
    switch (kProgx[nsec].sw) {
    case IDLE: break;
    // Until INSYNC these digits are fed zeros. The minute units use COEF, which has no such gate,
    // so they are the digit that can bring INSYNC about.
    case COEF1: s.bcddld[arg] = (up->status & INSYNC) ? value : 0; break;
    case COEF: s.bcddld[arg] = value; break;
    case COEF2: s.bcddld[arg] = 0; break;
    case DECIM9: wwv_corr4(peer, &up->decvec[arg], s.bcddld, kBcd9); break;
    case DECIM6: wwv_corr4(peer, &up->decvec[arg], s.bcddld, kBcd6); break;
    case DECIM3: wwv_corr4(peer, &up->decvec[arg], s.bcddld, kBcd3); break;
    case DECIM2: wwv_corr4(peer, &up->decvec[arg], s.bcddld, kBcd2); break;
    case MSCBIT: wwv_misc(up, s.bitvec[nsec], arg); break;
    case MSC20:
        wwv_corr4(peer, &up->decvec[YR + 1], s.bcddld, kBcd9);
        wwv_misc(up, s.bitvec[nsec], arg);
        break;
    case MSC21:
        // The last bit; then the next channel's minute pulse is heard, so
        // that each channel is scored once every five minutes.
        wwv_misc(up, s.bitvec[nsec], arg);
        // With neither station selected the tick average gets zeros while the radio visits another
        // channel; wwv_newchan selects again in second 1.
        up->status &= ~(SELV | SELH);
        if (up->fd_icom > 0) {
            up->schan = (up->schan + 1) % NCHAN;
            wwv_qsy(peer, up->schan);
        } else {
            up->mitig[up->achan].gain = up->gain;
        }
        break;
    // In a minute with a leap second, second 59 does nothing and the minute ends in second 60.
    case MIN1:
        if (up->status & LEPSEC)
            break;
        [[fallthrough]];
    case MIN2:
        // Cleared before wwv_tsec, which may set it for the minute now starting.
        up->status &= ~LEPSEC;
        wwv_tsec(peer);
        up->rsec = 0;
        wwv_clock(peer);
        break;
    case SYNC2: {
        // The step runs at the end of second 0, the one that holds the minute pulse, so syneng is
        // that pulse's peak.
        struct chan *cp = &up->mitig[up->achan];
        cp->wwv.synmax = cp->wwv.syneng;
        cp->wwvh.synmax = cp->wwvh.syneng;
        break;
    }
    case SYNC3: {
        struct chan *cp = &up->mitig[up->achan];
        score_station(up, &cp->wwv);
        score_station(up, &cp->wwvh);
        if (flag4(peer))
            stats(peer,
                  "wwv5 %04x %3d %4d %.0f/%.1f %.0f/%.1f %s %04x %.0f %.0f/%.1f %s %04x %.0f "
                  "%.0f/%.1f",
                  up->status, up->gain, up->yepoch, up->epomax, up->eposnr, up->datsig, up->datsnr,
                  cp->wwv.refid, cp->wwv.reach & 0xffff, cp->wwv.metric, cp->wwv.synmax,
                  cp->wwv.synsnr, cp->wwvh.refid, cp->wwvh.reach & 0xffff, cp->wwvh.metric,
                  cp->wwvh.synmax, cp->wwvh.synsnr);
        // The alarms and counts were used by wwv_clock at the minute's end; from here they collect
        // for the new minute.
        up->alarm = up->digcnt = up->errcnt = 0;
        bool restart;
        if (up->status & SET)
            restart = up->watch > kPanic;
        else if (up->status & INSYNC)
            restart = up->watch > kHold;
        else
            restart = up->watch > kAcquire;
        if (restart) {
            wwv_newgame(peer);
            return;
        }
        wwv_newchan(peer);
        break;
    }
    }
    if (flag4(peer) && !(up->status & INSYNC))
        stats(peer, "wwv3 %2d %04x %3d %4d %5.0f %5.1f %5.0f %5.1f %5.0f", nsec, up->status,
              up->gain, up->yepoch, up->epomax, up->eposnr, up->datsig, up->datsnr, value);
    pp->disp += kAudioPhi;
}

void wwv_corr4(struct peer *peer, struct decvec *vp, const double data[4], const double tab[][4])
{
    wwvunit *up = unit_of(peer);
    double topmax = -MAXAMP, nxtmax = -MAXAMP;
    int mldigit = 0;
    // A zero in the first column ends the table; the real rows hold a nonzero weight there.
    for (int i = 0; i < 10 && tab[i][0] != 0; i++) {
        double acc = 0;
        for (int j = 0; j < 4; j++)
            acc += data[j] * tab[i][j];
        // The score is averaged over minutes for each digit value. This works although the digit
        // changes, because carry moves the scores along with it.
        acc = (vp->like[i] += (acc - vp->like[i]) / kTconst);
        if (acc > topmax) {
            nxtmax = topmax;
            topmax = acc;
            mldigit = i;
        } else if (acc > nxtmax) {
            nxtmax = acc;
        }
    }
    vp->digprb = topmax;
    vp->digsnr = wwv_snr(topmax, nxtmax);
    // A weak score, or one less than 3 dB above the runner-up, marks the second as bad and leaves
    // the digit and its count as they were.
    if (vp->digprb < kBthr || vp->digsnr < kBcmp) {
        up->status |= BGATE;
    } else if (vp->digit == mldigit) {
        // Agreement must build the count to 3 before the digit counts towards the nine and raises
        // INSYNC.
        if (vp->count < 3)
            vp->count++;
        if (vp->count == 3) {
            up->status |= INSYNC;
            up->digcnt++;
        }
    } else {
        up->alarm |= CMPERR;
        // A digit is replaced when its count has run down to 0: from 3, the first two mismatches
        // lower it to 1 and the third replaces the digit.
        if (vp->count > 0)
            vp->count--;
        if (vp->count == 0)
            vp->digit = mldigit;
    }
    if (flag4(peer) && !(up->status & SET))
        stats(peer, "wwv4 %2d %04x %3d %4d %5.0f %2d %d %d %d %5.0f %5.1f", up->rsec - 1,
              up->status, up->gain, up->yepoch, up->epomax, vp->radix, vp->digit, mldigit,
              vp->count, vp->digprb, vp->digsnr);
}

int carry(struct decvec *dp)
{
    dp->digit++;
    if (dp->digit == dp->radix)
        dp->digit = 0;
    // Rotates the scores by one place, so the evidence for 4 becomes evidence for 5 and that for
    // the top digit becomes evidence for 0. A return of 0 tells the caller to carry into the next
    // digit.
    const double temp = dp->like[dp->radix - 1];
    for (int j = dp->radix - 1; j > 0; j--)
        dp->like[j] = dp->like[j - 1];
    dp->like[0] = temp;
    return dp->digit;
}

// Advances the predicted time by one minute. Before INSYNC just the minute units move, since the
// other digits are not known yet.
void wwv_tsec(struct peer *peer)
{
    wwvunit *up = unit_of(peer);

    int temp = carry(&up->decvec[MN]);
    if (!(up->status & INSYNC))
        return;
    if (temp == 0)
        temp = carry(&up->decvec[MN + 1]);
    if (temp == 0)
        temp = carry(&up->decvec[HR]);
    if (temp == 0)
        carry(&up->decvec[HR + 1]);

    // Minutes into the day after the advance. Hour 23 rolls to 24 at first, as the digits wrap
    // separately, so midnight shows up as 1440.
    const int minute = up->decvec[MN].digit + up->decvec[MN + 1].digit * 10 +
                       up->decvec[HR].digit * 60 + up->decvec[HR + 1].digit * 600;
    int day = digits_value(up, DA, 3);
    const bool isleap = leap_year(decoded_year(up));

    // The leap second goes at the end of the last day of June or of
    // December, whose day numbers depend on the year.
    if ((up->misc & SECWAR) && (up->status & SET) && minute == 1439 &&
        (day == (isleap ? 182 : 181) || day == (isleap ? 366 : 365)))
        up->status |= LEPSEC;

    if (minute != 1440)
        return;
    // Stepping round to 0 with carry, rather than storing 0, rotates the scores with the digit:
    // from 4 it takes six steps.
    while (carry(&up->decvec[HR]) != 0)
        ;
    while (carry(&up->decvec[HR + 1]) != 0)
        ;
    day++;
    temp = carry(&up->decvec[DA]);
    if (temp == 0)
        temp = carry(&up->decvec[DA + 1]);
    if (temp == 0)
        carry(&up->decvec[DA + 2]);

    // The year rolls after its last day.
    if (day != (isleap ? 367 : 366))
        return;
    // Days count from 1, so the new year starts at 001.
    while (carry(&up->decvec[DA]) != 1)
        ;
    while (carry(&up->decvec[DA + 1]) != 0)
        ;
    while (carry(&up->decvec[DA + 2]) != 0)
        ;
    if (carry(&up->decvec[YR]) == 0)
        carry(&up->decvec[YR + 1]);
}

void wwv_newgame(struct peer *peer)
{
    wwvunit *up = unit_of(peer);

    // A nonzero status means a running clock is being restarted, which is reported as a timeout;
    // at the first start there is nothing to report.
    if (up->status)
        up->errflg = CEVNT_TIMEOUT;
    peer->leap = LEAP_NOTINSYNC;
    up->alarm = up->status = up->watch = 0;
    up->avgint = kAvgMin;
    up->freq = 0;
    up->gain = 127;
    for (int i = 0; i < NCHAN; i++) {
        struct chan *cp = &up->mitig[i];
        *cp = chan{};
        cp->gain = 127;
        cp->wwv.select = SELV;
        std::snprintf(cp->wwv.refid, sizeof cp->wwv.refid, "WV%.0f", std::floor(kQsy[i]));
        cp->wwvh.select = SELH;
        std::snprintf(cp->wwvh.refid, sizeof cp->wwvh.refid, "WH%.0f", std::floor(kQsy[i]));
    }
    up->dchan = kDchan;
    wwv_newchan(peer);
    up->schan = up->dchan;
}

bool wwv_newchan(struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    wwvunit *up = unit_of(peer);

    // The largest metric wins; among equal ones the later candidate.
    struct sync *sp = nullptr;
    int j = 0;
    double rank = 0;
    for (int i = 0; i < NCHAN; i++) {
        struct sync *rp = &up->mitig[i].wwvh;
        if (rp->metric >= rank) {
            sp = rp;
            j = i;
            rank = rp->metric;
        }
        rp = &up->mitig[i].wwv;
        if (rp->metric >= rank) {
            sp = rp;
            j = i;
            rank = rp->metric;
        }
    }

    bool rval;
    up->status &= ~(SELV | SELH);
    // With no station good enough the search moves to the next channel. METRIC makes the loss of
    // propagation reported once, not each minute.
    if (rank < kMthr) {
        up->dchan = (up->dchan + 1) % NCHAN;
        if (up->status & METRIC) {
            up->status &= ~METRIC;
            refclock_report(peer, CEVNT_PROP);
        }
        rval = false;
    } else {
        up->dchan = j;
        up->sptr = sp;
        std::memcpy(&pp->refid, sp->refid, 4);
        peer->refid = pp->refid;
        up->status |= METRIC;
        if (sp->select & SELV) {
            up->status |= SELV;
            up->pdelay = pp->fudgetime1;
        } else if (sp->select & SELH) {
            up->status |= SELH;
            up->pdelay = pp->fudgetime2;
        } else {
            up->pdelay = 0;
        }
        rval = true;
    }
    if (up->fd_icom > 0)
        wwv_qsy(peer, up->dchan);
    return rval;
}

int wwv_qsy(struct peer *peer, int chan)
{
    wwvunit *up = unit_of(peer);
    if (up->fd_icom <= 0 || chan < 0 || chan >= NCHAN)
        return 0;
    // Each channel keeps its own gain: the old one is stored before achan changes and the new one
    // is loaded after. The return value is 0 both for success and when there is no radio.
    up->mitig[up->achan].gain = up->gain;
    const int rval = icom_freq(up->fd_icom, static_cast<int>(peer->ttl & 0x7f), kQsy[chan]);
    up->achan = chan;
    up->gain = up->mitig[up->achan].gain;
    return rval;
}

int timecode(const wwvunit *up, char *buf, int size)
{
    if (size <= 0)
        return 0;
    const int year = 2000 + decoded_year(up);
    const int day = digits_value(up, DA, 3);
    const int hour = up->decvec[HR].digit + up->decvec[HR + 1].digit * 10;
    const int minute = up->decvec[MN].digit + up->decvec[MN + 1].digit * 10;
    const char leap = (up->misc & SECWAR) ? 'L' : ' ';
    const char dst = kDstcod[(up->misc >> 4) & 0x3];
    // The low three bits are the size and DUTS the sign: 3 without DUTS gives -3.
    int dut = up->misc & 0x7;
    if (!(up->misc & DUTS))
        dut = -dut;
    const struct sync *sp = up->sptr;
    const int n =
        std::snprintf(buf, static_cast<size_t>(size),
                      "%c%1X %4d %03d %02d:%02d:%02d %c%c %+d %d %d %s %.0f %d %.1f %d",
                      (up->status & SET) ? ' ' : '?', up->alarm & 0xf, year, day, hour, minute, 0,
                      leap, dst, dut, up->watch, up->mitig[up->dchan].gain, sp ? sp->refid : "----",
                      sp ? sp->metric : 0.0, up->errcnt, up->freq / SECOND * 1e6, up->avgint);
    if (n < 0)
        return 0;
    // snprintf returns the length it wanted, so a cut line is reported by what the buffer really
    // holds.
    return n < size ? n : size - 1;
}

}  // namespace wwv

extern const struct refclock refclock_wwv;
const struct refclock refclock_wwv = {
    wwv::wwv_start, wwv::wwv_shutdown, wwv::wwv_poll, nullptr, nullptr, nullptr, nullptr,
};
