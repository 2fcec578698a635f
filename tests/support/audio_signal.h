// Test signals for the audio decoders, as 8000-Hz G.711 mu-law: an IRIG-B
// or IRIG-E amplitude-modulated time code with its fields where the
// decoder reads them, and the CHU bursts, both as 300-baud FSK audio and as
// the characters a modem delivers. Optional level, noise and sampling-rate
// error. Used by the unit tests, the benchmark and the generator program.
#ifndef TESTS_SUPPORT_AUDIO_SIGNAL_H
#define TESTS_SUPPORT_AUDIO_SIGNAL_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <random>
#include <vector>

namespace audiosig {

constexpr int kRate = 8000;
constexpr double kPi = 3.14159265358979323846;

// G.711 mu-law of a linear value on the scale of a 14-bit codec (the
// decoders' table ends at 7903).
inline uint8_t mulaw(double v)
{
    int pcm = static_cast<int>(std::lround(v * 4));  // to 16 bits
    const int sign = pcm < 0 ? 0x80 : 0;
    if (pcm < 0)
        pcm = -pcm;
    pcm = std::min(pcm, 32635) + 0x84;
    int exponent = 7;
    for (int mask = 0x4000; (pcm & mask) == 0 && exponent > 0; mask >>= 1)
        exponent--;
    const int mantissa = (pcm >> (exponent + 3)) & 0x0f;
    return static_cast<uint8_t>(~(sign | exponent << 4 | mantissa) & 0xff);
}

// The civil fields of a UTC time.
struct civil {
    int year, yday, hour, minute, second;  // yday 1..366
};
inline civil civil_of(time_t t)
{
    struct tm tm {};
    gmtime_r(&t, &tm);
    return {tm.tm_year + 1900, tm.tm_yday + 1, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

struct options {
    double level = 1500;  // peak of the carrier's marked cycles
    double noise = 0;     // rms of added white noise
    double ppm = 0;       // the source's sampling rate error
    unsigned seed = 1;
};

// The 100 bits of the IRIG frame that starts at t (0, 1, 2 for P), with
// the fields where the decoder reads them: seconds in bits 1-8, minutes
// 10-17, hours 20-26, day 30-41, a check digit in 55-58 and the year in
// 60-68, BCD with the least significant bit first.
inline std::vector<int> irig_frame(time_t t)
{
    const civil c = civil_of(t);
    std::vector<int> bits(100, 0);
    for (int p = 9; p < 100; p += 10)
        bits[p] = 2;
    bits[0] = 2;
    auto put = [&](int at, int value, int width) {
        for (int i = 0; i < width; i++)
            bits[at + i] = (value >> i) & 1;
    };
    put(1, c.second % 10, 4);
    put(6, c.second / 10, 3);
    put(10, c.minute % 10, 4);
    put(15, c.minute / 10, 3);
    put(20, c.hour % 10, 4);
    put(25, c.hour / 10, 2);
    put(30, c.yday % 10, 4);
    put(35, c.yday / 10 % 10, 4);
    put(40, c.yday / 100, 2);
    put(55, 1, 4);  // check digit
    put(60, c.year % 10, 4);
    put(65, c.year / 10 % 10, 4);
    return bits;
}

// A source of mu-law samples from a start time on: sample n lies at
// start + n / (8000 (1 + ppm)).
class source {
public:
    source(double start, const options &o) : start_(start), opt_(o), rng_(o.seed) {}
    virtual ~source() = default;
    // The next n samples.
    void fill(uint8_t *out, size_t n)
    {
        for (size_t i = 0; i < n; i++, n_++) {
            const double t = time_of(n_);
            double v = value(t);
            if (opt_.noise > 0)
                v += gauss_(rng_) * opt_.noise;
            out[i] = mulaw(v);
        }
    }
    double time_of(uint64_t n) const
    {
        return start_ + static_cast<double>(n) / (kRate * (1 + opt_.ppm * 1e-6));
    }
    uint64_t produced() const { return n_; }

protected:
    virtual double value(double t) = 0;
    double start_;
    options opt_;

private:
    uint64_t n_ = 0;
    std::mt19937 rng_;
    std::normal_distribution<double> gauss_{0.0, 1.0};
};

// IRIG-B (e = false: 1000-Hz carrier, 100 bit/s) or IRIG-E (100 Hz, 10
// bit/s): a marked cycle has the full level, the rest of a bit 3/10 of it;
// a 0 marks 2 cycles of 10, a 1 five, a position marker eight.
class irig_source : public source {
public:
    irig_source(double start, const options &o, bool e) : source(start, o), e_(e) {}
    time_t glitch = -1;  // the frame that carries a stray marker

protected:
    double value(double t) override
    {
        const double bit_len = e_ ? 0.1 : 0.01;
        const double frame_len = 100 * bit_len;
        const double fstart = std::floor(t / frame_len) * frame_len;
        const time_t ft = static_cast<time_t>(std::llround(fstart));
        if (ft != frame_time_) {
            frame_ = irig_frame(ft);
            // A stray position marker after P5: two markers in a row in
            // mid-frame.
            if (ft == glitch)
                frame_[50] = 2;
            frame_time_ = ft;
        }
        const double in_frame = t - fstart;
        int bit = static_cast<int>(in_frame / bit_len);
        bit = std::min(bit, 99);
        const double in_bit = in_frame - bit * bit_len;
        static const int kMarked[3] = {2, 5, 8};
        const double mark = kMarked[frame_[static_cast<size_t>(bit)]] * bit_len / 10;
        const double amp = in_bit < mark ? opt_.level : opt_.level * 0.3;
        const double f = e_ ? 100.0 : 1000.0;
        return amp * std::sin(2 * kPi * f * in_frame);
    }

private:
    bool e_;
    time_t frame_time_ = -1;
    std::vector<int> frame_;
};

// The ten characters of the CHU burst sent in second s (31: B, 32-39: A)
// of the minute starting at minute_start.
inline std::vector<uint8_t> chu_burst(time_t minute_start, int s, int dut = 3, int tai = 37,
                                      int dst = 0, int leap = 0)
{
    const civil c = civil_of(minute_start);
    uint8_t d[5];
    if (s == 31) {
        d[0] = static_cast<uint8_t>((leap & 0xf) | (dut % 10) << 4);
        d[1] = static_cast<uint8_t>(c.year / 1000 % 10 | (c.year / 100 % 10) << 4);
        d[2] = static_cast<uint8_t>(c.year / 10 % 10 | (c.year % 10) << 4);
        d[3] = static_cast<uint8_t>(tai / 10 % 10 | (tai % 10) << 4);
        d[4] = static_cast<uint8_t>((dst >> 4 & 0xf) | (dst & 0xf) << 4);
    } else {
        d[0] = static_cast<uint8_t>(6 | (c.yday / 100) << 4);
        d[1] = static_cast<uint8_t>(c.yday / 10 % 10 | (c.yday % 10) << 4);
        d[2] = static_cast<uint8_t>(c.hour / 10 | (c.hour % 10) << 4);
        d[3] = static_cast<uint8_t>(c.minute / 10 | (c.minute % 10) << 4);
        d[4] = static_cast<uint8_t>(3 | (s % 10) << 4);
    }
    std::vector<uint8_t> out(d, d + 5);
    for (int i = 0; i < 5; i++)
        out.push_back(s == 31 ? static_cast<uint8_t>(~d[i]) : d[i]);
    return out;
}

constexpr double kChuChar = 11.0 / 300;  // s
// Character j of the burst of second s starts at s + j * 11/300 s.

// The CHU FSK audio: 2225 Hz for a one and for the idle line, 2025 Hz for
// a zero, continuous phase; the line idles from 300 ms before the first
// burst (second 31: its start-up clicks end well before the burst) to
// 500 ms after the last one (second 39); silence
// elsewhere.
class chu_source : public source {
public:
    chu_source(double start, const options &o) : source(start, o) {}

protected:
    double value(double t) override
    {
        const double minute = std::floor(t / 60) * 60;
        const double in_min = t - minute;
        double f = 0;
        if (in_min >= 30.7 && in_min < 39.5) {
            f = 2225;
            const int s = static_cast<int>(std::floor(in_min));
            const double in_sec = in_min - s;
            if (s >= 31 && in_sec < 10 * kChuChar) {
                const time_t mt = static_cast<time_t>(std::llround(minute));
                if (mt != burst_minute_ || s != burst_second_) {
                    burst_ = chu_burst(mt, s);
                    burst_minute_ = mt;
                    burst_second_ = s;
                }
                const int j = std::min(static_cast<int>(in_sec / kChuChar), 9);
                const int b = static_cast<int>((in_sec - j * kChuChar) * 300);
                int bit = 1;
                if (b == 0)
                    bit = 0;
                else if (b <= 8)
                    bit = (burst_[static_cast<size_t>(j)] >> (b - 1)) & 1;
                f = bit ? 2225 : 2025;
            }
        }
        if (f == 0) {
            phase_ = 0;
            return 0;
        }
        phase_ += 2 * kPi * f / kRate;
        if (phase_ > 2 * kPi)
            phase_ -= 2 * kPi;
        return opt_.level * std::sin(phase_);
    }

private:
    double phase_ = 0;
    time_t burst_minute_ = -1;
    int burst_second_ = -1;
    std::vector<uint8_t> burst_;
};

}  // namespace audiosig

#endif
