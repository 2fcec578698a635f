// Clock type 7: the 300-baud FSK time code of the Canadian station CHU,
// from the audio device (demodulated here with eight software UARTs, one
// per eighth of a bit) or, without one, from a 300-bit/s modem on
// /dev/chu%d that delivers the characters. In seconds 31 to 39 of each
// minute CHU sends bursts of ten characters: a B burst (year, DUT1, TAI
// offset, leap and daylight-time flags, second half inverted) and A
// bursts (day, hour, minute, second, second half repeated). The A digits
// are decided by majority over the minute, and at the minute's end every
// stamped A character gives a sample. With an ICOM receiver the best of
// the three CHU channels is chosen.
#include "refclock_chu.h"

#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audio.h"
#include "icom.h"
#include "ntp.h"
#include "ntp_calendar.h"
#include "ntp_io.h"
#include "ntp_refclock.h"
#include "ntp_refclock_driver.h"
#include "ntp_status.h"
#include "ntp_stdlib.h"
#include "ntp_syslog.h"
#include "ntp_timer.h"
#include "ntp_util.h"
#include "recvbuff.h"

namespace {

constexpr char kAudio[] = "/dev/audio";
constexpr char kDevice[] = "/dev/chu%d";
constexpr char kIcom[] = "/dev/icom";
constexpr int kBufSize = 240;
constexpr u_int kSpeed = 300;
constexpr int kPrecision = -10;
constexpr char kRefid[] = "CHU";
constexpr char kDescription[] = "CHU Audio/Modem Receiver";

constexpr int kSecond = 8000;
constexpr int kBurst = 11;     // characters a burst holds at most
// One character may be missing from a burst of ten: chu_a can still align the nine that are left.
constexpr int kMinChars = 9;   // fewer: a runt
// Five character pairs give 40 at best and each differing bit costs 2, so 28 still allows six
// wrong bits. With nine characters only four pairs count and the best is 32.
constexpr int kMinDist = 28;   // burst distance of an A or B burst
// The full value of five pairs: the second half must be the exact inverse of the first, so a
// single wrong bit rejects the B burst.
constexpr int kBFrame = 40;    // burst distance of a decodable B burst
constexpr int kMinSync = 8;    // A frame synchronisation distance
// Bursts in seconds 32 to 39 could give 80 stamps; those past this limit are dropped. The array
// has one slot more than is filled.
constexpr int kMaxStamp = 59;  // time stamps a minute
constexpr int kMinStamp = 20;
// A clean A burst adds up to 18 to the metric, two votes for each of nine digits, so about three
// good bursts are needed.
constexpr int kMinMetric = 50;
constexpr double kClip = 6000;  // audio clipping level
constexpr int kMaxClip = 100;   // clipped samples a second before the gain drops
constexpr int kMaxGain = 255;
constexpr int kGainStep = 4;
constexpr double kLimit = 1000;   // limiter level
constexpr double kMinSpan = 800;  // UART: smallest usable signal span
constexpr int kNChan = 3;
// Propagation and receiver delays of the samples, s.
constexpr double kFudge = (170 + 0.8 + 4.7 + 1.3) / 1000;
constexpr double kQsy[kNChan] = {3.330, 7.850, 14.670};  // MHz

// Status bits.
constexpr int RUNT = 0x001;
constexpr int NOISE = 0x002;
constexpr int BFRAME = 0x004;
constexpr int BFORMAT = 0x008;
constexpr int AFRAME = 0x010;
constexpr int AFORMAT = 0x020;
constexpr int DECODE = 0x040;
constexpr int STAMP = 0x080;
constexpr int AVALID = 0x100;
constexpr int BVALID = 0x200;
constexpr int INSYNC = 0x400;
constexpr int METRIC = 0x800;

// Band-pass 1900 to 2400 Hz, order 8.
constexpr double kBpfA[9] = {0,        0.7315738, 3.522634, 1.879165, 4.644557,
                             1.645032, 2.704384,  0.488486, 0.5844676};
constexpr double kBpfB[9] = {0.006176213, 0.003156599, 0.007567487, 0.00434458, 0.01190128,
                             0.00434458,  0.007567487, 0.003156599, 0.006176213};
// Low-pass FIR, 27 taps, symmetric.
constexpr double kLpfHalf[14] = {0.02538771, 0.1084671, 0.2003159, 0.2985303, 0.4003697,
                                 0.5028552,  0.6028795, 0.6973249, 0.7831828, 0.8576717,
                                 0.9183463,  0.9631951, 0.9907208, 1.0};

// The state of one sampling phase: its last eleven bit samples in shift[1] to shift[11], newest
// first, and the character they would form. dist rates the fit from 0 to 1.
struct chu_surv {
    l_fp cstamp;
    double shift[12];
    double span;
    double dist;
    int uart;
};

// Reception record of one channel. integ is a ring of the last three minute metrics, metric their
// running sum, and probe counts the minutes since the channel was last tuned.
struct chu_xmtr {
    double integ[3];
    double metric;
    int iptr;
    int probe;
};

struct chuunit {
    // Votes by digit position and value. Rows 0 to 9 belong to the first half of an A burst and
    // rows 10 to 19 to its repeat, so rows n and n + 10 count the same digit.
    u_char decode[20][16];
    l_fp cstamp[kBurst];
    // Each entry is a character's arrival less its place in the minute, so all of them estimate
    // the same moment, the start of the minute by the local clock.
    l_fp tstamp[kMaxStamp + 1];
    // Time of the sample or character now being handled. chu_decode measures the gaps between
    // characters with it, so the receive routines must set it first.
    l_fp timestamp;
    l_fp laststamp;
    l_fp charstamp;
    int second;
    int errflg;
    int status;
    char ident[16];
    int fd_icom;
    int chan;
    int dwell;
    chu_xmtr xmtr[kNChan];
    int cbuf[kBurst];
    int ntstamp;
    int ndx;
    // Units digit of the seconds to which the votes in rows 9 and 19 have been shifted so far.
    int prevsec;
    int burdist;
    int syndist;
    int burstcnt;
    double maxsignal;
    int gain;
    int leap;
    int dut;
    int tai;
    int dst;
    int fd_audio;
    double comp[256];
    int port;
    int mongain;
    int clipcnt;
    int seccnt;
    l_fp tick;
    double bpf[9];
    double disc[10];
    double lpf[27];
    int discptr;
    double baud;
    chu_surv surv[8];
    int decptr;
    int decpha;
    int dbrk;
    bool started;  // laststamp holds a time
    u_long chars;
};

// Gives null before the unit is attached to the peer and after shutdown has taken it, so callers
// that may run then have to test for it.
chuunit *unit_of(struct peer *peer)
{
    return peer != nullptr && peer->procptr != nullptr
               ? static_cast<chuunit *>(peer->procptr->unitptr)
               : nullptr;
}

// One 64-bit number with 32 fraction bits, which lets time stamps be compared and subtracted as
// plain integers.
u_int64 lfp64(const l_fp &v) { return static_cast<u_int64>(v.l_ui) << 32 | v.l_uf; }

void chu_receive(struct recvbuf *rbufp);
int chu_newchan(struct peer *peer, double met);

int chu_start(int unit, struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    // Audio first, when this clock may have the device; else the modem.
    int fd = -1;
    // Stays 0 on the modem path; chu_receive later tells the two kinds of input apart by this
    // value alone.
    int fd_audio = 0;
    if (audio_claim(peer, refnumtoa(&peer->srcadr))) {
        fd = audio_init(kAudio, kBufSize);
        if (fd > 0) {
            fd_audio = fd;
            if (debug)
                audio_show();
        } else {
            if (fd == 0)
                close(fd);
            // The claim is given back, so another clock can have the audio device while this one
            // goes on with the modem.
            audio_release(peer);
        }
    }
    if (fd_audio <= 0) {
        char device[20];
        std::snprintf(device, sizeof(device), kDevice, unit);
        fd = refclock_open(device, kSpeed, LINE_RAW);
    }
    if (fd <= 0)
        return 0;
    if (!refclock_attach(peer, fd, chu_receive)) {
        audio_release(peer);
        return 0;
    }
    chuunit *up = refclock_unit_give(pp, refclock_unit_new<chuunit>());
    peer->precision = kPrecision;
    pp->clockdesc = kDescription;
    std::snprintf(up->ident, sizeof up->ident, "%s", kRefid);
    std::memcpy(&pp->refid, kRefid, 4);
    DTOLFP(CHU_CHARSTAMP, &up->charstamp);
    up->fd_audio = fd_audio;
    up->gain = 127;
    audio_mulaw_table(up->comp);
    DTOLFP(1.0 / kSecond, &up->tick);

    up->fd_icom = 0;
    // A nonzero ttl holds the radio's address in its low seven bits; bit 0x80 selects 1200 instead
    // of 9600 bit/s.
    if (peer->ttl != 0) {
        up->fd_icom = icom_init(kIcom, (peer->ttl & 0x80) ? 1200 : 9600, debug > 1 ? 2 : 0);
        if (up->fd_icom > 0) {
            // fd_icom must be set before this call, as chu_newchan returns 0 at once without it. A
            // nonzero result means that tuning failed; the clock then runs on without channel
            // selection.
            if (chu_newchan(peer, 0) != 0) {
                msyslog(LOG_NOTICE, "icom: radio not found");
                close(up->fd_icom);
                up->fd_icom = 0;
            } else {
                msyslog(LOG_NOTICE, "icom: autotune enabled");
            }
        }
    }
    return 1;
}

// Taking the unit first makes a second call harmless. Input is detached before the unit is freed,
// so no receive call can find a freed unit.
void chu_shutdown(int, struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    refclock_unit<chuunit> up = refclock_unit_take<chuunit>(pp);
    if (up == nullptr)
        return;
    refclock_detach(pp);
    if (up->fd_icom > 0)
        close(up->fd_icom);
    up.reset();
    audio_release(peer);
}

// Counts +1 for each equal bit and -1 for each differing one: 8 for equal characters, -8 for exact
// inverses, 6 for 0x63 against 0x61.
int chu_dist_impl(int x, int y)
{
    int d = (x ^ y) & 0xff;
    int dist = 0;
    for (int i = 0; i < 8; i++) {
        dist += (d & 1) ? -1 : 1;
        d >>= 1;
    }
    return dist;
}

// A line of the burst: the head, then the characters in hexadecimal.
void burst_line(char *buf, size_t room, int len, chuunit *up, int nchar)
{
    for (int i = 0; i < nchar && i < kBurst; i++) {
        // Two digits and the closing null need three bytes. The limit of 81 keeps the line at 80
        // characters even in a larger buffer, and a failed snprintf adds nothing.
        if (len < 0 || static_cast<size_t>(len) + 3 > std::min<size_t>(room, 81))
            break;
        len +=
            std::snprintf(buf + len, room - static_cast<size_t>(len), "%02x", up->cbuf[i] & 0xff);
    }
}

void chu_report_line(struct peer *peer, const char *line)
{
    if (peer->procptr->sloppyclockflag & CLK_FLAG4)
        record_clock_stats(&peer->srcadr, line);
    if (debug)
        std::printf("%s\n", line);
}

// Decodes a B burst from its first five characters, the second half having served as a check in
// chu_burst. The year goes straight to pp->year and stays there for the following minutes.
void chu_b(struct peer *peer, int nchar)
{
    struct refclockproc *pp = peer->procptr;
    chuunit *up = unit_of(peer);
    static const char hexchar[] = "0123456789abcdef_*=";
    char tbuf[128];
    const int len = std::snprintf(tbuf, sizeof tbuf, "chuB %04x %4.0f %2d %2d ", up->status,
                                  up->maxsignal, nchar, -up->burdist);
    burst_line(tbuf, sizeof tbuf, len, up, nchar);
    chu_report_line(peer, tbuf);
    if (up->burdist > -kBFrame) {
        up->status |= BFRAME;
        return;
    }
    char digits[11];
    for (int i = 0; i < 5; i++) {
        // The low half of each character is the earlier digit. Characters 10 02 42 73 00 read
        // 0120243700: flags 0, DUT1 1, year 2024, TAI offset 37, daylight code 00.
        digits[2 * i] = hexchar[up->cbuf[i] & 0xf];
        digits[2 * i + 1] = hexchar[(up->cbuf[i] >> 4) & 0xf];
    }
    digits[10] = '\0';
    u_int leap = 0, dst = 0;
    if (std::sscanf(digits, "%1x%1d%4d%2d%2x", &leap, &up->dut, &pp->year, &up->tai, &dst) == 5) {
        up->leap = static_cast<int>(leap);
        up->dst = static_cast<int>(dst);
        up->status |= BVALID;
        // Bit 8 of the flag digit is the sign of DUT1; bits 2 and 4 announce a leap second and are
        // used in chu_second.
        if (up->leap & 0x8)
            up->dut = -up->dut;
    } else {
        up->status |= BFORMAT;
    }
}

// Aligns the burst, takes a time stamp from each character and adds its digits to the minute's
// votes. chu_burst guarantees at least nine characters, which the fixed indexes below depend on.
void chu_a(struct peer *peer, int nchar)
{
    struct refclockproc *pp = peer->procptr;
    chuunit *up = unit_of(peer);
    // Frame alignment: the first character may have been lost (k = -1) or
    // a noise character may lead (k = 1); the sixes and threes fix it.
    int k = 0;
    up->syndist = 0;
    for (int i = -1; i < 2; i++) {
        // In an aligned burst characters 0 and 5 start with the digit 6, and characters 4 and 9
        // start with the 3 of seconds 30 to 39. Each half can score 8, so a perfect match gives
        // 16.
        int temp = (i >= 0 ? (up->cbuf[i] & 0xf) : 0) << 4 | (up->cbuf[i + 4] & 0xf);
        int j = chu_dist_impl(temp, 0x63);
        temp = (up->cbuf[i + 5] & 0xf) << 4 | (i + 9 < nchar ? up->cbuf[i + 9] & 0xf : 0);
        j += chu_dist_impl(temp, 0x63);
        if (j > up->syndist) {
            up->syndist = j;
            k = i;
        }
    }
    int s = (up->cbuf[k + 4] >> 4) & 0xf;
    // The seconds digit must be 2 to 9 and the same in both halves. Otherwise 0 marks it unusable,
    // as a stamp placed in the wrong second would be off by whole seconds.
    if (s < 2 || s > 9 || k + 9 >= nchar || ((up->cbuf[k + 9] >> 4) & 0xf) != s)
        s = 0;
    char tbuf[128];
    const int len = std::snprintf(tbuf, sizeof tbuf, "chuA %04x %4.0f %2d %2d %2d %2d %1d ",
                                  up->status, up->maxsignal, nchar, up->burdist, k, up->syndist, s);
    burst_line(tbuf, sizeof tbuf, len, up, nchar);
    chu_report_line(peer, tbuf);
    if (up->syndist < kMinSync) {
        up->status |= AFRAME;
        return;
    }
    if (s == 0) {
        up->status |= AFORMAT;
    } else {
        up->status |= AVALID;
        // Ties the local counter to the station's seconds, so that chu_second reaches 0 when the
        // station's minute ends.
        up->second = pp->second = 30 + s;
        for (int i = (k == 1) ? 1 : 0; i < nchar && i < k + 10; i++) {
            if (up->ntstamp >= kMaxStamp)
                break;
            l_fp offset;
            // The first character of the burst belongs to the full second and each later one to a
            // character time more. For the third character of second 35, 35 s and two character
            // times are taken off its arrival.
            DTOLFP(30.0 + s + (i - k) * CHU_CHARSTAMP, &offset);
            l_fp t = up->cstamp[i];
            L_SUB(&t, &offset);
            up->tstamp[up->ntstamp++] = t;
        }
        // The seconds digit votes shift with the seconds.
        while (s > up->prevsec) {
            for (int row : {9, 19}) {
                for (int j = 15; j > 0; j--)
                    up->decode[row][j] = up->decode[row][j - 1];
                up->decode[row][0] = 0;
            }
            up->prevsec++;
        }
    }
    // The digits vote even when the seconds digit was unusable, since day, hour and minute do not
    // depend on it. With k = 1 the leading noise character gets p = -2 and is skipped.
    for (int i = 0, p = -2 * k; i < nchar; i++, p += 2) {
        if (p < 0 || p > 18)
            continue;
        // Counters stop at their top: a minute holds far fewer votes.
        u_char &lo = up->decode[p][up->cbuf[i] & 0xf];
        u_char &hi = up->decode[p + 1][(up->cbuf[i] >> 4) & 0xf];
        lo = static_cast<u_char>(std::min(lo + 1, 255));
        hi = static_cast<u_char>(std::min(hi + 1, 255));
    }
    up->burstcnt++;
}

// Sorts the collected characters by comparing the two halves: nearly equal is an A burst, nearly
// inverted a B burst, anything between is noise. The caller empties the buffer afterwards.
void chu_burst(struct peer *peer)
{
    chuunit *up = unit_of(peer);
    if (up->ndx < kMinChars) {
        up->status |= RUNT;
        return;
    }
    up->burdist = 0;
    for (int i = 0; i < 5 && i < up->ndx - 5; i++)
        up->burdist += chu_dist_impl(up->cbuf[i], up->cbuf[i + 5]);
    if (up->burdist >= kMinDist) {
        chu_a(peer, up->ndx);
    } else if (up->burdist <= -kMinDist) {
        chu_b(peer, up->ndx);
    } else {
        up->status |= NOISE;
        return;
    }
    // The next poll after the bursts, unless one is going out now.
    if (peer->outdate != current_time)
        peer->nextdate = current_time + 10;
}

// Collects characters into bursts by the gaps between them. A burst is evaluated only when the
// first character of the next one arrives, which is why chu_second has to evaluate the last burst
// itself.
void chu_decode(struct peer *peer, int hexhex, l_fp cstamp)
{
    chuunit *up = unit_of(peer);
    if (!up->started) {
        up->laststamp = up->timestamp;
        up->started = true;
    }
    const u_int64 now = lfp64(up->timestamp);
    const u_int64 last = lfp64(up->laststamp);
    // A time stamp that runs backwards counts as no gap; the unsigned difference would otherwise
    // be huge and end the burst.
    const u_int64 gap = now >= last ? now - last : 0;
    up->laststamp = up->timestamp;
    const u_int64 cs = lfp64(up->charstamp);
    // More than eleven character times of silence ends a burst. A gap above two and a half but
    // below that is a break inside one, and what was collected is thrown away.
    if (gap > kBurst * cs) {
        chu_burst(peer);
        up->ndx = 0;
    } else if (gap > (5 * cs) / 2) {
        up->ndx = 0;
    }
    if (up->ndx < kBurst) {
        up->cbuf[up->ndx] = hexhex & 0xff;
        up->cstamp[up->ndx] = cstamp;
        up->ndx++;
    }
    up->chars++;
}

// One software UART at one sampling phase.
void chu_uart(chu_surv *sp, double sample)
{
    for (int i = 11; i > 1; i--)
        sp->shift[i] = sp->shift[i - 1];
    sp->shift[1] = sample;
    double maxs = -1e6, mins = 1e6;
    for (int i = 1; i < 12; i++) {
        maxs = std::max(maxs, sp->shift[i]);
        mins = std::min(mins, sp->shift[i]);
    }
    const double span = maxs - mins;
    // The threshold follows the signal, 45 percent of the way from the lowest to the highest of
    // the eleven samples, so it needs no fixed level.
    const double slice = mins + 0.45 * span;
    sp->span = span;
    sp->uart = 0;
    double dist = 0;
    // The newest sample ends up in bit 10 and the oldest in bit 0. Stop bits are thus bits 10 and
    // 9, the data bits 8 to 1 and the start bit bit 0; 0x63 reads 0x6c6.
    for (int i = 1; i < 12; i++) {
        sp->uart <<= 1;
        const double v = sp->shift[i];
        if (v > slice)
            sp->uart |= 1;
        if (i <= 2)
            dist += v - mins;  // stop bits
        else if (i == 11)
            dist += maxs - v;  // start bit
        else if (v > slice)
            dist += v - mins;
        else
            dist += maxs - v;
    }
    // Divided by the most the eleven samples can reach, so phases with different signal levels can
    // be compared. A flat signal rates 0 and avoids dividing by zero.
    sp->dist = span > 0 ? dist / (11 * span) : 0;
}

void chu_rf(struct peer *peer, chuunit *up, double sample)
{
    // Band-pass, direct form II.
    double w = sample;
    for (int k = 1; k <= 8; k++)
        w -= kBpfA[k] * up->bpf[k - 1];
    double signal = kBpfB[0] * w;
    for (int k = 1; k <= 8; k++)
        signal += kBpfB[k] * up->bpf[k - 1];
    for (int k = 7; k > 0; k--)
        up->bpf[k] = up->bpf[k - 1];
    up->bpf[0] = w;

    // Cuts off amplitude changes, since the tone's information lies in its frequency.
    const double limit = std::clamp(signal, -kLimit, kLimit);

    // Discriminator: the product with the signal 10 samples back.
    double disc = -(up->disc[up->discptr] * limit);
    up->disc[up->discptr] = limit;
    up->discptr = (up->discptr + 1) % 10;
    // The product grows with the square of the level; the signed root brings it back to the level
    // itself.
    disc = disc >= 0 ? std::sqrt(disc) : -std::sqrt(-disc);

    for (int i = 26; i > 0; i--)
        up->lpf[i] = up->lpf[i - 1];
    up->lpf[0] = disc;
    double lpf = 0;
    for (int i = 0; i < 27; i++)
        lpf += up->lpf[i] * kLpfHalf[i < 14 ? i : 26 - i];

    // Lets through 2400 of the 8000 samples a second, eight for each bit at 300 bit/s. The
    // remainder is carried over, so the average rate is exact although 8000 / 2400 is no whole
    // number.
    up->baud += 1.0 / kSecond;
    if (up->baud <= 1.0 / 2400)
        return;
    up->baud -= 1.0 / 2400;
    up->decptr = (up->decptr + 1) % 8;
    chu_surv *sp = &up->surv[up->decptr];
    sp->cstamp = up->timestamp;
    chu_uart(sp, -lpf * 6);
    // The UARTs above keep shifting during this pause; only the decision is held back until the
    // decoded character has left the registers.
    if (up->dbrk > 0) {
        up->dbrk--;
        if (up->dbrk > 0)
            return;
        up->decpha = up->decptr;
    }
    // One decision per bit time, after all eight phases have taken a new sample.
    if (up->decptr != up->decpha)
        return;
    int j = -1;
    double best = 0;
    for (int i = 0; i < 8; i++) {
        const chu_surv &s = up->surv[i];
        // Both stop bits must be 1 and the start bit 0, with enough signal. Of the phases that
        // pass, the one with the best fit supplies the character and its time stamp.
        if ((s.uart & 0x601) != 0x600 || s.span < kMinSpan)
            continue;
        if (s.dist > best) {
            best = s.dist;
            j = i;
        }
    }
    if (j < 0)
        return;
    up->maxsignal = up->surv[j].span;
    chu_decode(peer, (up->surv[j].uart >> 1) & 0xff, up->surv[j].cstamp);
    // Eleven bits of eight phases: the next decision falls one character later, at the same phase.
    up->dbrk = 88;
}

// Runs once per 8000 samples. No clipping raises the gain by 4, more than 100 clipped samples
// lower it by 4, and a count between leaves it alone. Port and monitor changes also take effect
// here.
void chu_gain(chuunit *up)
{
    if (up->clipcnt == 0)
        up->gain = std::min(up->gain + kGainStep, kMaxGain);
    else if (up->clipcnt > kMaxClip)
        up->gain = std::max(up->gain - kGainStep, 0);
    audio_gain(up->gain, up->mongain, up->port);
    up->clipcnt = 0;
}

void chu_audio_receive(struct recvbuf *rbufp, struct peer *peer, chuunit *up)
{
    struct refclockproc *pp = peer->procptr;
    u_char *dpt = rbufp->recv_space.X_recv_octets;
    const int n = std::clamp(rbufp->recv_length, 0, RX_BUFF_SIZE);
    audio_record(dpt, static_cast<size_t>(n));
    l_fp ltemp;
    // Each byte is one sample, so the first was taken n / 8000 s before the read: 30 ms for 240
    // bytes. The stamp then advances by one tick per sample.
    DTOLFP(static_cast<double>(n) / kSecond, &ltemp);
    up->timestamp = rbufp->recv_time;
    L_SUB(&up->timestamp, &ltemp);
    for (int i = 0; i < n; i++) {
        double sample = up->comp[~dpt[i] & 0xff];
        if (sample > kClip) {
            sample = kClip;
            up->clipcnt++;
        } else if (sample < -kClip) {
            sample = -kClip;
            up->clipcnt++;
        }
        chu_rf(peer, up, sample);
        L_ADD(&up->timestamp, &up->tick);
        up->seccnt = (up->seccnt + 1) % kSecond;
        if (up->seccnt == 0)
            chu_gain(up);
    }
    up->port = (pp->sloppyclockflag & CLK_FLAG2) ? 2 : 1;
    up->mongain = (pp->sloppyclockflag & CLK_FLAG3) ? 127 : 0;
}

// Every character of a read counts: characters that arrived together were
// sent one character time apart, the last of them before the read.
void chu_serial_receive(struct recvbuf *rbufp, struct peer *peer)
{
    const int n = std::clamp(rbufp->recv_length, 0, RX_BUFF_SIZE);
    const u_char *dpt = rbufp->recv_space.X_recv_octets;
    chuunit *up = unit_of(peer);
    for (int i = 0; i < n; i++) {
        l_fp back;
        // For a read of three characters the stamps lie two, one and zero character times before
        // the read, so chu_decode sees the usual spacing and finds no false gap.
        DTOLFP((n - 1 - i) * CHU_CHARSTAMP, &back);
        l_fp stamp = rbufp->recv_time;
        L_SUB(&stamp, &back);
        up->timestamp = stamp;
        chu_decode(peer, dpt[i], stamp);
    }
}

void chu_receive(struct recvbuf *rbufp)
{
    struct peer *peer = rbufp->recv_peer;
    chuunit *up = unit_of(peer);
    if (up == nullptr)
        return;
    if (up->fd_audio > 0)
        chu_audio_receive(rbufp, peer, up);
    else
        chu_serial_receive(rbufp, peer);
}

// The majority decision of the minute's A digits; the sum of the counts.
int chu_major(struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    chuunit *up = unit_of(peer);
    static const char hexchar[] = "0123456789abcdef";
    char digits[10];
    int metric = 0;
    for (int i = 0; i < 9; i++) {
        int val = 0, best = 0;
        for (int j = 0; j < 16; j++) {
            const int sum = up->decode[i][j] + up->decode[i + 10][j];
            if (sum > best) {
                best = sum;
                val = j;
            }
        }
        // Every burst casts two votes for a digit, so the winner needs more than half of them: at
        // least 9 of 16 after eight bursts. Without votes the test fails too.
        if (best <= up->burstcnt)
            up->status |= DECODE;
        digits[i] = hexchar[val];
        metric += best;
    }
    digits[9] = '\0';
    u_int marker = 0;
    // Reads eight digits: the leading 6, three for the day and two each for hour and minute. The
    // ninth, the tens of the seconds, counts only in the metric.
    if (std::sscanf(digits, "%1x%3d%2d%2d", &marker, &pp->day, &pp->hour, &pp->minute) != 4)
        up->status |= DECODE;
    if (up->ntstamp < kMinStamp)
        up->status |= STAMP;
    return metric;
}

void chu_clear(chuunit *up)
{
    up->ndx = up->prevsec = 0;
    up->burstcnt = up->ntstamp = 0;
    // INSYNC and METRIC outlast the minute; the other bits describe one minute only and start
    // afresh.
    up->status &= INSYNC | METRIC;
    std::memset(up->decode, 0, sizeof up->decode);
}

// Must be called once a second. It counts the seconds that chu_a sets right, and at the end of the
// minute it decides the digits, passes on the samples, picks the channel and clears the votes, in
// that order.
void chu_second(int, struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    chuunit *up = unit_of(peer);
    if (up == nullptr)
        return;
    up->second = (up->second + 1) % 60;
    if (up->second != 0)
        return;

    // The pending burst is the minute's last A burst, whose seconds digit
    // would set the counter back to 39: the minute ends here all the same,
    // or a second, empty minute would end 21 seconds later.
    chu_burst(peer);
    up->second = 0;
    // Minutes since the last update, rounded to the nearest: 90 s gives 2.
    const long minset = (static_cast<long>(current_time - peer->update) + 30) / 60;
    const int metric = chu_major(peer);
    int qual = 0;
    if (up->status & (BFRAME | AFRAME))
        qual |= 0x1;
    if (up->status & (BFORMAT | AFORMAT))
        qual |= 0x2;
    if (up->status & DECODE)
        qual |= 0x4;
    if (up->status & STAMP)
        qual |= 0x8;
    // Takes a valid B burst and enough votes in the same minute. Once set, the bit stays, so later
    // minutes can do without a B burst.
    if ((up->status & BVALID) && metric >= kMinMetric)
        up->status |= INSYNC;
    char synchar = ' ', leapchar = ' ';
    if (!(up->status & INSYNC)) {
        pp->leap = LEAP_NOTINSYNC;
        synchar = '?';
    } else if (up->leap & 0x2) {
        pp->leap = LEAP_ADDSECOND;
        leapchar = 'L';
    } else if (up->leap & 0x4) {
        pp->leap = LEAP_DELSECOND;
        leapchar = 'l';
    } else {
        pp->leap = LEAP_NOWARNING;
    }
    pp->lencode =
        std::snprintf(pp->a_lastcode, sizeof(pp->a_lastcode),
                      "%c%1X %04d %03d %02d:%02d:%02d %c%x %+d %ld %d %s %d %d", synchar, qual,
                      pp->year, pp->day, pp->hour, pp->minute, pp->second, leapchar, up->dst & 0xff,
                      up->dut, minset, up->gain, up->ident, metric, up->ntstamp);
    // snprintf returns the length the whole text would have had, which can exceed the buffer.
    pp->lencode = std::clamp(pp->lencode, 0, BMAX - 1);
    if (metric > 0)
        record_clock_stats(&peer->srcadr, pp->a_lastcode);
    if (debug)
        std::printf("chu: timecode %d %s\n", pp->lencode, pp->a_lastcode);

    // Stricter than INSYNC: this minute's digits need their majority and at least 20 stamps. That
    // also guarantees that tstamp[0] holds a stamp for clocktime.
    if ((up->status & INSYNC) && !(up->status & (DECODE | STAMP)) && metric > kMinMetric) {
        u_int32 secs = 0;
        if (!clocktime(pp->day, pp->hour, pp->minute, 0, 0, up->tstamp[0].l_ui, &pp->yearstart,
                       &secs)) {
            up->errflg = CEVNT_BADTIME;
        } else {
            l_fp offset{};
            offset.l_ui = secs;
            // The stamps all refer to the start of the decoded minute, so one reference time
            // serves for each of them.
            for (int i = 0; i < up->ntstamp; i++)
                refclock_process_offset(pp, offset, up->tstamp[i], kFudge + pp->fudgetime1);
            pp->lastref = up->timestamp;
            refclock_receive(peer);
        }
    }
    chu_newchan(peer, metric);
    chu_clear(up);
    if (up->errflg)
        refclock_report(peer, up->errflg);
    up->errflg = 0;
}

// Only counts; samples are passed on at the end of a minute in chu_second.
void chu_poll(int, struct peer *peer) { peer->procptr->polls++; }

// Keeps a three-minute metric per channel and tunes the best one, probing
// the one longest unheard every fifth minute or when none is heard.
int chu_newchan(struct peer *peer, double met)
{
    struct refclockproc *pp = peer->procptr;
    chuunit *up = unit_of(peer);
    if (up->fd_icom <= 0)
        return 0;
    chu_xmtr *sp = &up->xmtr[up->chan];
    // The oldest of the three minutes leaves the sum before its slot is reused, so metric stays
    // equal to the sum of integ.
    sp->metric -= sp->integ[sp->iptr];
    sp->integ[sp->iptr] = met;
    sp->metric += met;
    sp->probe = 0;
    sp->iptr = (sp->iptr + 1) % 3;
    double metric = 0;
    int j = 0;
    for (int i = 0; i < kNChan; i++) {
        up->xmtr[i].probe++;
        if (up->xmtr[i].metric > metric) {
            up->status |= METRIC;
            metric = up->xmtr[i].metric;
            j = i;
        }
    }
    up->dwell = (up->dwell + 1) % 5;
    // A probe overrides the best channel. The tuned channel was just set back to 1, so the others
    // get their turn, the lowest index first among equals.
    if (up->dwell == 0 || metric == 0) {
        int probe = 0;
        for (int i = 0; i < kNChan; i++) {
            if (up->xmtr[i].probe > probe) {
                probe = up->xmtr[i].probe;
                j = i;
            }
        }
    }
    up->chan = j;
    // The receiver is set 1 kHz above the listed frequency, 3.331 MHz for the first channel.
    const int rval = icom_freq(up->fd_icom, static_cast<int>(peer->ttl & 0x7f), kQsy[j] + 0.001);
    std::snprintf(up->ident, sizeof up->ident, "CHU%d", j);
    std::memcpy(&pp->refid, up->ident, 4);
    std::memcpy(&peer->refid, up->ident, 4);
    // METRIC remembers that some channel was heard, so the loss is reported once and not again in
    // each silent minute.
    if (metric == 0 && (up->status & METRIC)) {
        up->status &= ~METRIC;
        refclock_report(peer, CEVNT_PROP);
    }
    return rval;
}

}  // namespace

int chu_dist(int x, int y) { return chu_dist_impl(x, y); }

// Feeds one character past the input code: now drives the gap timing, while stamp becomes the
// character's own time.
void chu_char(struct peer *peer, int c, l_fp stamp, l_fp now)
{
    chuunit *up = unit_of(peer);
    if (up == nullptr)
        return;
    up->timestamp = now;
    chu_decode(peer, c & 0xff, stamp);
}

bool chu_unit_view(struct peer *peer, chu_view *out)
{
    const chuunit *up = unit_of(peer);
    if (up == nullptr)
        return false;
    *out = {up->status, up->burdist, up->syndist, up->ndx,      up->ntstamp, up->burstcnt,
            up->second, up->chan,    up->gain,    up->fd_audio, up->fd_icom, up->leap,
            up->dut,    up->tai,     up->dst,     up->prevsec,  up->ident,   up->chars};
    return true;
}

// Returns -1 without a unit or for a row outside 0 to 19 or a value outside 0 to 15, which no
// count can equal.
int chu_decode_count(struct peer *peer, int row, int value)
{
    const chuunit *up = unit_of(peer);
    if (up == nullptr || row < 0 || row > 19 || value < 0 || value > 15)
        return -1;
    return up->decode[row][value];
}

extern const struct refclock refclock_chu;
const struct refclock refclock_chu = {
    chu_start, chu_shutdown, chu_poll, nullptr, nullptr, nullptr, chu_second,
};
