// Clock type 6: an IRIG-B (1000-Hz carrier, 100 bit/s) or IRIG-E (100-Hz
// carrier, 10 bit/s) amplitude-modulated time code on the audio input.
// Everything runs on the 8000-Hz mu-law samples: the carrier filters, the
// choice of B or E by energy each second, a phase-locked loop on the
// carrier that also corrects the codec's sampling frequency, envelope
// slicing, bit and frame synchronisation, and the BCD fields. One sample
// per error-free frame goes to the sample ring once the loop has settled.
#include "refclock_irig.h"

#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audio.h"
#include "ntp.h"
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

namespace {

constexpr char kDevice[] = "/dev/audio";
constexpr int kBufSize = 320;  // bytes per read, 40 ms
constexpr int kPrecision = -17;
constexpr char kRefid[] = "IRIG";
constexpr char kDescription[] = "Generic IRIG Audio Driver";

constexpr int kSecond = 8000;  // samples per second
constexpr int kBaud = 80;      // samples per bit after decimation
constexpr int kCycle = 8;      // samples per carrier cycle
constexpr int kMinTc = 2;      // loop time constant, bits
constexpr int kMaxTc = 10;
// 250 parts per million of 8000 comes to 2 samples per second.
constexpr double kMaxFreq = 250e-6 * kSecond;  // frequency correction limit
constexpr double kMaxAmp = 3000;               // gain loop: envelope window
constexpr double kDrpOut = 2000;
constexpr double kMinAmp = 100;  // below: amplitude error
constexpr double kMinModndx = 0.5;
constexpr int kMaxGain = 255;
// Applied once a second, so going from the starting gain of 127 to 255 takes 32 seconds.
constexpr int kGainStep = 4;
constexpr double kIrigBDelay = (1.03 + 2.68) / 1000;  // filter and codec delays, s
constexpr double kIrigEDelay = (3.47 + 2.68) / 1000;

// Error bits of a frame.
constexpr int IRIG_ERR_AMP = 0x01;
constexpr int IRIG_ERR_FREQ = 0x02;
constexpr int IRIG_ERR_MOD = 0x04;
constexpr int IRIG_ERR_SYNCH = 0x08;
constexpr int IRIG_ERR_DECODE = 0x10;
constexpr int IRIG_ERR_CHECK = 0x20;
constexpr int IRIG_ERR_ERROR = 0x80;

// IRIG-B band-pass, 800 to 1200 Hz, order 8.
constexpr double kBpfA[9] = {0,         -5.352734, 14.27663, -23.84486, 27.12837,
                             -21.41264, 11.5118,   -3.87518, 0.6505491};
constexpr double kBpfB[9] = {0.004952157, -0.02055878, 0.04401413,  -0.06558851, 0.07462108,
                             -0.06558851, 0.04401413,  -0.02055878, 0.004952157};
// IRIG-E low-pass, 100 Hz, order 4.
constexpr double kLpfA[5] = {0, -3.849667, 5.570154, -3.589893, 0.8694604};
constexpr double kLpfB[5] = {0.003215696, -0.01174951, 0.01712074, -0.01174951, 0.003215696};

// Decoder state, from sample to frame. phase and freq steer the sample clock, envphase counts the
// 80 samples of a bit, pulse its ten carrier cycles and frmcnt the 100 bits of a frame. errflg
// gathers errors until the frame ends.
struct irigunit {
    // Twenty hex digits and a NUL, filled from the end towards the front.
    u_char timecode[21];
    l_fp timestamp;
    l_fp tick;
    l_fp refstamp;
    // Time of the latest bit strobe; prvstamp holds the one before it, and refstamp the start of
    // the frame.
    l_fp chrstamp;
    l_fp prvstamp;
    double integ[kBaud];
    double phase;
    double freq;
    double zxing;
    double yxing;
    double exing;
    double modndx;
    double irig_b;
    double irig_e;
    int errflg;
    double comp[256];
    int port;
    int gain;
    int mongain;
    int seccnt;
    double bpf[9];
    double lpf[5];
    double envmin;
    double envmax;
    double slice;
    double intmin;
    double intmax;
    double maxsignal;
    double noise;
    double lastenv[kCycle];
    double lastint[kCycle];
    double lastsig;
    double fdelay;
    int decim;
    int envphase;
    int envxing;
    int tc;
    int tcount;
    int badcnt;
    int pulse;
    u_int cycles;
    // Slicing decisions, newest in bit 0: cycles comes from the averaged envelope and serves bit
    // synchronisation, dcycles from the current bit's own samples and serves decoding.
    u_int dcycles;
    int lastbit;
    int second;
    int frmcnt;
    int xptr;
    int bits;
    u_long fed;
    u_long frames;
};

void irig_receive(struct recvbuf *rbufp);

// One step of a direct form II filter of order n over the state w.
template <int N>
double df2(const double (&a)[N + 1], const double (&b)[N + 1], double *w, double x)
{
    // The state holds past values of v, newest first, and one delay line serves both polynomials.
    // a[0] is never read.
    double v = x;
    for (int k = 1; k <= N; k++)
        v -= a[k] * w[k - 1];
    double y = b[0] * v;
    for (int k = 1; k <= N; k++)
        y += b[k] * w[k - 1];
    // Shifting from the oldest entry down keeps a value from being overwritten before it is
    // copied.
    for (int k = N - 1; k > 0; k--)
        w[k] = w[k - 1];
    w[0] = v;
    return y;
}

int irig_start(int unit, struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    (void)unit;
    // The claim on the audio device is held until irig_shutdown, so each failing exit below has to
    // release it.
    if (!audio_claim(peer, refnumtoa(&peer->srcadr)))
        return 0;
    const int fd = audio_init(kDevice, kBufSize);
    if (fd <= 0) {
        // Descriptor 0 is never a clock's: a daemon started without it.
        if (fd == 0)
            close(fd);
        audio_release(peer);
        return 0;
    }
    if (debug)
        audio_show();
    if (!refclock_attach(peer, fd, irig_receive)) {
        audio_release(peer);
        return 0;
    }
    irigunit *up = refclock_unit_give(pp, refclock_unit_new<irigunit>());
    peer->precision = kPrecision;
    pp->clockdesc = kDescription;
    std::memcpy(&pp->refid, kRefid, 4);
    up->tc = kMinTc;
    // Must not be zero, since irig_rf takes a remainder by it. IRIG-B is assumed until the first
    // full second has been compared.
    up->decim = 1;
    up->gain = 127;
    audio_mulaw_table(up->comp);
    DTOLFP(1.0 / kSecond, &up->tick);
    return 1;
}

void irig_shutdown(int unit, struct peer *peer)
{
    refclock_shutdown_unit<irigunit>(unit, peer);
    audio_release(peer);
}

// The gain loop: keeps the largest envelope between 2000 and 3000.
void irig_gain(struct peer *peer, irigunit *up)
{
    (void)peer;
    // The window between the two limits leaves the gain alone. maxsignal comes from the last
    // completed bit, and the device is set even when the gain did not change.
    if (up->maxsignal < kDrpOut)
        up->gain = std::min(up->gain + kGainStep, kMaxGain);
    else if (up->maxsignal > kMaxAmp)
        up->gain = std::max(up->gain - kGainStep, 0);
    audio_gain(up->gain, up->mongain, up->port);
}

void irig_decode(struct peer *peer, irigunit *up, int bit)
{
    struct refclockproc *pp = peer->procptr;
    static const char hexchar[] = "0123456789abcdef";

    // Bits arrive least significant first: each enters at bit 9 and moves down, so after ten bits
    // the oldest is in bit 0. Position marks and zeros both leave a 0.
    up->bits >>= 1;
    if (bit == IRIG_BIT1)
        up->bits |= 0x200;
    // Two position bits in a row occur only where a frame starts. The second one is bit 1 here,
    // and the mark that ends the frame is bit 0. The frame's time is the leading edge of the
    // second mark, which is the strobe of the bit before, kept in prvstamp.
    if (bit == IRIG_BITP && up->lastbit == IRIG_BITP) {
        if (up->frmcnt != 1)
            up->errflg |= IRIG_ERR_SYNCH;
        up->frmcnt = 1;
        up->refstamp = up->prvstamp;
    }
    up->lastbit = bit;

    // Ten bits hold two BCD digits, in bits 0 to 3 and from bit 5 up. The first group starts with
    // the reference mark, so its digits sit one place higher.
    if (up->frmcnt % 10 == 0) {
        int temp = up->bits;
        if (up->frmcnt == 10)
            temp >>= 1;
        // Seconds come first and must stand last in the text, so digits are stored backwards. The
        // test keeps the index from running below zero when more than ten groups arrive without a
        // completed frame.
        if (up->xptr >= 2) {
            up->timecode[--up->xptr] = hexchar[temp & 0xf];
            up->timecode[--up->xptr] = hexchar[(temp >> 5) & 0xf];
        }
    }
    if (up->frmcnt == 0) {
        up->xptr = 2 * 10;
        up->timecode[20] = '\0';
        up->frames++;
        int check = 0;
        char skip1[8], skip2[4];
        // The field widths 6, 2, 1, 2, 3, 2, 2 and 2 add up to the 20 digits.
        const int n = std::sscanf(reinterpret_cast<const char *>(up->timecode),
                                  "%6s%2d%1d%2s%3d%2d%2d%2d", skip1, &pp->year, &check, skip2,
                                  &pp->day, &pp->hour, &pp->minute, &pp->second);
        pp->leap = n == 8 ? LEAP_NOWARNING : LEAP_NOTINSYNC;
        // A frame of 100 bits lasts one second in IRIG-B and ten in IRIG-E, the same numbers as
        // decim. After second 50, an IRIG-E frame must say 0.
        up->second = (up->second + up->decim) % 60;
        if (pp->day == 0 || (pp->year != 0 && check == 0))
            up->errflg |= IRIG_ERR_ERROR;
        if (pp->second != up->second)
            up->errflg |= IRIG_ERR_CHECK;
        // Taking over the received second means that a single jump fails one frame and not those
        // after it.
        up->second = pp->second;
        // Samples wait in the ring until irig_poll collects them. lastref takes the previous
        // stamp, so it is set before lastrec is replaced.
        if (up->errflg == 0 && up->tc == kMaxTc) {
            pp->lastref = pp->lastrec;
            pp->lastrec = up->refstamp;
            if (!refclock_process(pp))
                refclock_report(peer, CEVNT_BADTIME);
        }
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "%s",
                      dolfptoa(pp->lastrec.l_ui, pp->lastrec.l_uf, 0, 6, 0));
        pp->lencode = std::snprintf(
            pp->a_lastcode, sizeof(pp->a_lastcode),
            "%02x %02d %03d %02d:%02d:%02d %4.0f %3d %6.3f %2d %6.2f %6.1f %s", up->errflg,
            pp->year, pp->day, pp->hour, pp->minute, pp->second, up->maxsignal, up->gain,
            up->modndx, up->tc, up->exing * 1e6 / kSecond, up->freq * 1e6 / kSecond, stamp);
        // snprintf returns the length it wanted, which can exceed the buffer.
        pp->lencode = std::clamp(pp->lencode, 0, BMAX - 1);
        // Cleared after the status line has shown it, so each frame answers for its own errors.
        up->errflg = 0;
        if (pp->sloppyclockflag & CLK_FLAG4) {
            record_clock_stats(&peer->srcadr, pp->a_lastcode);
            if (debug)
                std::printf("irig %s\n", pp->a_lastcode);
        }
    }
    up->frmcnt = (up->frmcnt + 1) % 100;
}

// The strobe at the end of each bit: the bit's time and its value.
void irig_baud(struct peer *peer, irigunit *up, u_int bits)
{
    up->exing = -up->yxing;
    // envphase at the strobe shows where in the 80 samples the bit ends. If it stays within one
    // sample of the held position, the bit counts as steady, and after more than 20 * tc such bits
    // the loop slows by one step. From 2 to 10 this takes at least 888 bits.
    if (std::abs(up->envxing - up->envphase) <= 1) {
        up->tcount++;
        if (up->tcount > 20 * up->tc) {
            up->tc = std::min(up->tc + 1, kMaxTc);
            up->tcount = 0;
            up->envxing = up->envphase;
        } else {
            up->exing -= up->envxing - up->envphase;
        }
    } else {
        up->tcount = 0;
        up->envxing = up->envphase;
    }
    // Must come before chrstamp is replaced, because irig_decode uses prvstamp as the start of the
    // current bit.
    up->prvstamp = up->chrstamp;
    l_fp delay;
    // exing is in baseband samples, each worth decim input samples: an error of 1 is 0.125 ms for
    // IRIG-B and 1.25 ms for IRIG-E.
    DTOLFP(up->decim * up->exing / kSecond + up->fdelay, &delay);
    up->chrstamp = up->timestamp;
    L_SUB(&up->chrstamp, &delay);
    irig_decode(peer, up, irig_bit(static_cast<int>(bits & 0xff), &up->errflg));
}

// The baseband stage: 80 samples per bit, 8 per carrier cycle.
void irig_base(struct peer *peer, irigunit *up, double sample)
{
    up->envphase = (up->envphase + 1) % kBaud;
    const int ph = up->envphase;
    // Each of the 80 positions is averaged with the same position in earlier bits, over about 5 *
    // tc bits. What bits have in common, the carrier phase and the bit edges, stands out from
    // noise and data.
    up->integ[ph] += (sample - up->integ[ph]) / (5 * up->tc);
    const double lope = up->integ[ph];
    up->lastenv[ph % kCycle] = sample;
    up->lastint[ph % kCycle] = lope;

    // The carrier's downward zero crossing belongs at the middle of a cycle.
    if (up->lastsig > 0 && lope <= 0)
        up->zxing += static_cast<double>(ph % kCycle - kCycle / 2) / kCycle;
    up->lastsig = lope;

    if (ph == 0) {
        // Once per bit, the extremes of the averaged envelope become the signal and noise levels,
        // and the search restarts from impossible values.
        up->maxsignal = up->intmax;
        up->noise = up->intmin;
        up->intmin = 1e6;
        up->intmax = -1e6;
        if (up->maxsignal < kMinAmp)
            up->errflg |= IRIG_ERR_AMP;
        up->modndx = up->maxsignal > 0 ? (up->maxsignal - up->noise) / up->maxsignal : 0;
        if (up->modndx < kMinModndx)
            up->errflg |= IRIG_ERR_MOD;
        // These errors send the loop back to its fastest setting, and with it stop samples until
        // tc has climbed to its limit again. Decode and check errors do not.
        if (up->errflg & (IRIG_ERR_AMP | IRIG_ERR_FREQ | IRIG_ERR_MOD | IRIG_ERR_SYNCH)) {
            up->tc = kMinTc;
            up->tcount = 0;
        }
        up->yxing = up->zxing * up->decim / kBaud;
        up->zxing = 0;
        // Second-order loop: the error moves the phase directly and is also summed into the
        // frequency. At tc 2 it is divided by 2 and 16, at tc 10 by 10 and 400.
        up->phase += up->yxing / up->tc;
        up->freq += up->yxing / (4.0 * up->tc * up->tc);
        if (up->freq > kMaxFreq) {
            up->freq = kMaxFreq;
            up->errflg |= IRIG_ERR_FREQ;
        } else if (up->freq < -kMaxFreq) {
            up->freq = -kMaxFreq;
            up->errflg |= IRIG_ERR_FREQ;
        }
    }

    if (ph % kCycle == kCycle - 1) {
        // With the downward crossing in the middle of the cycle, samples 2 and 6 are the peak and
        // the trough. Half their difference is the amplitude, free of any constant offset.
        const double e1 = (up->lastint[2] - up->lastint[6]) / 2;
        up->intmax = std::max(up->intmax, e1);
        up->intmin = std::min(up->intmin, e1);
        up->pulse = (up->pulse + 1) % 10;
        up->cycles <<= 1;
        if (e1 >= (up->maxsignal + up->noise) / 2)
            up->cycles |= 1;
        // The pattern needs zeros followed by ones at two places ten cycles apart, and zeros in
        // the two newest cycles. That is the last cycle of a bit, so pulse is set to 0 there; if
        // it was not 0 already, bit synchronisation had slipped.
        if ((up->cycles & 0x303c0f03) == 0x300c0300) {
            if (up->pulse != 0)
                up->errflg |= IRIG_ERR_SYNCH;
            up->pulse = 0;
        }
        const double e2 = (up->lastenv[2] - up->lastenv[6]) / 2;
        up->dcycles <<= 1;
        if (e2 >= up->slice)
            up->dcycles |= 1;
        // The slicing level is the midpoint between the first two cycles of a bit, high in each
        // kind of bit, and the last two, low in each. It is set after the strobe, so it serves the
        // next bit.
        switch (up->pulse) {
        case 0:
            irig_baud(peer, up, up->dcycles);
            up->envmin = std::min(up->envmin, e2);
            up->slice = (up->envmax + up->envmin) / 2;
            up->envmin = 1e6;
            up->envmax = -1e6;
            break;
        case 1: up->envmax = e2; break;
        case 2: up->envmax = std::max(up->envmax, e2); break;
        case 9: up->envmin = e2; break;
        default: break;
        }
    }
}

// Both carrier filters on every sample; the chosen one feeds the baseband.
void irig_rf(struct peer *peer, irigunit *up, double sample)
{
    // Both filters see every sample so that their energies can be compared and neither starts cold
    // when the choice changes. Passing on one sample in ten gives the 100-Hz carrier the same
    // eight samples per cycle as the 1000-Hz one.
    const double b = df2<8>(kBpfA, kBpfB, up->bpf, sample);
    up->irig_b += b * b;
    const double e = df2<4>(kLpfA, kLpfB, up->lpf, sample);
    up->irig_e += e * e;
    up->fed++;
    up->badcnt = (up->badcnt + 1) % up->decim;
    if (up->badcnt == 0)
        irig_base(peer, up, up->decim == 1 ? b : e);
}

void irig_receive(struct recvbuf *rbufp)
{
    struct peer *peer = rbufp->recv_peer;
    struct refclockproc *pp = peer->procptr;
    auto *up = static_cast<irigunit *>(pp->unitptr);
    if (up == nullptr)
        return;
    u_char *dpt = rbufp->recv_space.X_recv_octets;
    const int n = std::clamp(rbufp->recv_length, 0, RX_BUFF_SIZE);
    audio_record(dpt, static_cast<size_t>(n));

    // The block's samples end at its arrival.
    l_fp ltemp;
    // Stepping back by the block's length makes timestamp the time of its first sample, 40 ms
    // earlier for 320 bytes. It then advances by one tick per sample.
    DTOLFP(static_cast<double>(n) / kSecond, &ltemp);
    up->timestamp = rbufp->recv_time;
    L_SUB(&up->timestamp, &ltemp);

    const double step = (up->freq + clock_codec) / kSecond;
    for (int i = 0; i < n; i++) {
        // Mu-law bytes are sent inverted, so the complement is the table index.
        const double sample = up->comp[~dpt[i] & 0xff];
        up->phase += step;
        // Added per sample, so fudge time2 acts as a frequency offset in parts per million.
        up->phase += pp->fudgetime2 / 1e6;
        // Half a sample of accumulated error is corrected by leaving this sample out, or by
        // feeding it twice in the branch below. A correction of 2 samples per second adds 0.00025
        // each time and skips one sample in 4000.
        if (up->phase >= .5) {
            up->phase -= 1.;
        } else if (up->phase < -.5) {
            up->phase += 1.;
            irig_rf(peer, up, sample);
            irig_rf(peer, up, sample);
        } else {
            irig_rf(peer, up, sample);
        }
        L_ADD(&up->timestamp, &up->tick);

        up->seccnt = (up->seccnt + 1) % kSecond;
        if (up->seccnt == 0) {
            if (up->irig_b > up->irig_e) {
                up->decim = 1;
                up->fdelay = kIrigBDelay;
            } else {
                up->decim = 10;
                up->fdelay = kIrigEDelay;
            }
            up->irig_b = up->irig_e = 0;
            irig_gain(peer, up);
        }
    }
    // The flags are copied after the block, so a change reaches the codec with a later call of
    // irig_gain.
    up->port = (pp->sloppyclockflag & CLK_FLAG2) ? 2 : 1;
    up->mongain = (pp->sloppyclockflag & CLK_FLAG3) ? 127 : 0;
}

void irig_poll(int, struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    // Equal indices mean that no frame has put a sample into the ring since it was last emptied.
    if (pp->coderecv == pp->codeproc) {
        refclock_report(peer, CEVNT_TIMEOUT);
        return;
    }
    refclock_receive(peer);
    if (!(pp->sloppyclockflag & CLK_FLAG4)) {
        record_clock_stats(&peer->srcadr, pp->a_lastcode);
        if (debug)
            std::printf("irig %s\n", pp->a_lastcode);
    }
    pp->polls++;
}

}  // namespace

int irig_bit(int dcycles, int *errflg)
{
    // The eight newest cycles leave out the first two of the bit. A zero is high for 2 cycles of
    // ten, a one for 5 and a position mark for 8, giving 0x00, 0xe0 and 0xfc. The other patterns
    // allow for an edge one cycle off.
    switch (dcycles & 0xff) {
    case 0x00:
    case 0x80: return IRIG_BIT0;
    case 0xc0:
    case 0xe0:
    case 0xf0: return IRIG_BIT1;
    case 0xf8:
    case 0xfc:
    case 0xfe: return IRIG_BITP;
    default: *errflg |= IRIG_ERR_DECODE; return IRIG_BIT0;
    }
}

bool irig_unit_view(struct peer *peer, irig_view *out)
{
    if (peer == nullptr || peer->procptr == nullptr || peer->procptr->unitptr == nullptr)
        return false;
    const auto *up = static_cast<const irigunit *>(peer->procptr->unitptr);
    *out = {up->tc,    up->decim, up->gain,      up->errflg, up->frmcnt, up->second,
            up->phase, up->freq,  up->maxsignal, up->modndx, up->fed,    up->frames};
    return true;
}

extern const struct refclock refclock_irig;
const struct refclock refclock_irig = {
    irig_start, irig_shutdown, irig_poll, nullptr, nullptr, nullptr, nullptr,
};
