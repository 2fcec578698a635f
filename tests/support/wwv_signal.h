// A WWV/WWVH broadcast as a shortwave receiver's audio would carry it,
// sampled at 8000 Hz: each second a 5-ms tick (1000 Hz for WWV, 1200 Hz
// for WWVH), the 800-ms minute pulse in second 0, and the 100-Hz BCD
// subcarrier at full level for 200, 500 or 800 ms and at a low level for
// the rest of the second. The minute's bits give the time at the start of
// the minute, the DUT1, daylight-time and leap-warning bits; a minute
// ending a June or December day with the warning set has a 61st second.
// Optional: the other station, weaker and later; white noise; a sampling
// frequency error of the codec. Encoded as G.711 mu-law.
#ifndef TESTS_SUPPORT_WWV_SIGNAL_H
#define TESTS_SUPPORT_WWV_SIGNAL_H

#include <cmath>
#include <cstdint>

namespace wwvgen {

struct options {
    int year = 2026;  // the first minute's time, UTC
    int yday = 100;   // day of the year, 1..366
    int hour = 12;
    int minute = 0;
    double start_second = 0;  // where in the first minute the audio begins
    bool wwvh = false;        // the heard station is WWVH
    bool second_station = false;
    double second_ratio = 0.3;     // the other station's amplitude, relative
    double second_delay = 0.0085;  // and its extra delay, s
    double noise = 0;              // RMS of white noise, linear units
    double ppm = 0;                // the codec samples this much fast
    bool leap_warning = false;
    int dst = 0;   // 0..3: bit 0 in second 55, bit 1 in second 2
    int dut1 = 0;  // tenths of a second, -7..7
    double tick_amp = 4000;
    double minute_amp = 4000;
    double data_high = 1000;
    double data_low = 150;
    double level = 1;  // scales everything
    unsigned seed = 1;
};

// Width codes of a second's data pulse.
enum { BIT0 = 0, BIT1 = 1, MARK = 2, HOLE = 3 };

inline bool leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

class signal {
public:
    explicit signal(const options &o) : o_(o), rng_(o.seed ? o.seed : 1)
    {
        year_ = o.year;
        yday_ = o.yday;
        hour_ = o.hour;
        minute_ = o.minute;
        build_minute();
        const double rate = 8000.0 * (1 + o.ppm * 1e-6);
        dt_ = 1.0 / rate;
        t_ = o.start_second;
    }

    // The next linear sample (G.711's 14-bit scale, +-8159).
    double next()
    {
        while (t_ >= seconds_in_minute_) {
            t_ -= seconds_in_minute_;
            advance_minute();
        }
        const int sec = static_cast<int>(t_);
        const double ts = t_ - sec;
        double v = station(sec, ts, o_.wwvh, 1.0);
        if (o_.second_station) {
            double t2 = t_ - o_.second_delay;
            int sec2 = sec;
            double ts2 = ts - o_.second_delay;
            if (t2 >= 0 && ts2 < 0) {
                sec2 = sec - 1;
                ts2 += 1;
            }
            if (t2 >= 0)
                v += station(sec2, ts2, !o_.wwvh, o_.second_ratio);
        }
        if (o_.noise > 0)
            v += o_.noise * gauss();
        t_ += dt_;
        samples_++;
        return v * o_.level;
    }

    // The seconds since the audio began of the sample next() gives next,
    // in true time.
    double elapsed() const { return static_cast<double>(samples_) * dt_; }

    // The minute now being sent, and the second within it.
    int year() const { return year_; }
    int yday() const { return yday_; }
    int hour() const { return hour_; }
    int minute() const { return minute_; }
    double second() const { return t_; }
    const int *bits() const { return bits_; }
    int seconds_in_minute() const { return seconds_in_minute_; }
    // Moves on to the next minute without sampling the rest of this one.
    void skip_minute()
    {
        t_ = 0;
        advance_minute();
    }

    static uint8_t encode(double x)
    {
        const bool neg = x < 0;
        double mag = std::fabs(x);
        if (mag > 8158)
            mag = 8158;
        const int v = static_cast<int>(mag) + 33;
        int e = 0;
        while (e < 7 && (v >> (e + 6)) != 0)
            e++;
        const int m = (v >> (e + 1)) & 0xf;
        const int code = (e << 4) | m;
        return static_cast<uint8_t>(neg ? (0x7f ^ code) : (0xff ^ code));
    }

private:
    double station(int sec, double ts, bool h, double ratio) const
    {
        constexpr double kTwoPi = 6.283185307179586;
        const double f = h ? 1200 : 1000;
        double v = 0;
        if (sec == 0) {
            if (ts < 0.8)
                v += o_.minute_amp * std::sin(kTwoPi * f * ts);
        } else if (ts < 0.005) {
            v += o_.tick_amp * std::sin(kTwoPi * f * ts);
        }
        const int code = sec < 61 ? bits_[sec] : BIT0;
        const double width = code == BIT1 ? 0.5 : code == MARK ? 0.8 : code == HOLE ? 0.03 : 0.2;
        double level = 0;
        if (ts >= 0.03 && ts < width)
            level = o_.data_high;
        else if (ts >= 0.03 && ts < 0.99)
            level = o_.data_low;
        v += level * std::sin(kTwoPi * 100 * ts);
        return v * ratio;
    }

    void put(int first, int value, int nbits)
    {
        for (int i = 0; i < nbits; i++)
            bits_[first + i] = (value >> i) & 1;
    }

    void build_minute()
    {
        for (int &b : bits_)
            b = BIT0;
        bits_[0] = HOLE;
        for (int s = 9; s < 60; s += 10)
            bits_[s] = MARK;
        const int yy = year_ % 100;
        bits_[2] = (o_.dst >> 1) & 1;
        bits_[3] = o_.leap_warning ? 1 : 0;
        put(4, yy % 10, 4);
        put(10, minute_ % 10, 4);
        put(15, minute_ / 10, 3);
        put(20, hour_ % 10, 4);
        put(25, hour_ / 10, 2);
        put(30, yday_ % 10, 4);
        put(35, yday_ / 10 % 10, 4);
        put(40, yday_ / 100, 2);
        bits_[50] = o_.dut1 >= 0 ? 1 : 0;
        put(51, yy / 10, 4);
        bits_[55] = o_.dst & 1;
        put(56, o_.dut1 < 0 ? -o_.dut1 : o_.dut1, 3);
        bits_[60] = BIT0;
        const bool last_day =
            yday_ == (leap_year(year_) ? 182 : 181) || yday_ == (leap_year(year_) ? 366 : 365);
        seconds_in_minute_ =
            (o_.leap_warning && last_day && hour_ == 23 && minute_ == 59) ? 61 : 60;
    }

    void advance_minute()
    {
        if (++minute_ == 60) {
            minute_ = 0;
            if (++hour_ == 24) {
                hour_ = 0;
                if (++yday_ > (leap_year(year_) ? 366 : 365)) {
                    yday_ = 1;
                    year_++;
                }
            }
        }
        build_minute();
    }

    double uniform()
    {
        rng_ = rng_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return (static_cast<double>(rng_ >> 11) + 0.5) / 9007199254740992.0;
    }

    double gauss()
    {
        if (have_spare_) {
            have_spare_ = false;
            return spare_;
        }
        const double u1 = uniform(), u2 = uniform();
        const double r = std::sqrt(-2 * std::log(u1));
        spare_ = r * std::sin(6.283185307179586 * u2);
        have_spare_ = true;
        return r * std::cos(6.283185307179586 * u2);
    }

    options o_;
    uint64_t rng_;
    double spare_ = 0;
    bool have_spare_ = false;
    int year_, yday_, hour_, minute_;
    int bits_[61] = {};
    int seconds_in_minute_ = 60;
    double dt_;
    double t_;
    uint64_t samples_ = 0;
};

}  // namespace wwvgen

#endif
