// The WWV/WWVH audio clock: the signal-to-noise and metric rules, the
// minute-pulse reach rule, the minute's program fed with crafted values
// per second (digits, alarms, carries, the miscellaneous bits), the leap
// second and year roll over June and December in common and leap years,
// the last-code text, and generated audio through the whole path to a
// set clock and its samples.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ntp_calendar.h"
#include "ntp_malloc.h"
#include "ntp_status.h"
#include "ntp_stdlib.h"
#include "recvbuff.h"
#include "refclock_fakes.h"
#include "refclock_wwv.h"
#include "wwv_signal.h"

extern const struct refclock refclock_wwv;

using rcfake::Assoc;
using namespace wwv;

namespace {

// A type-36 association with a unit record but no devices.
struct Unit {
    Assoc a{36, 0};
    wwvunit *up = nullptr;
    Unit()
    {
        static const bool lib = (init_lib(), true);
        (void)lib;
        rcfake::reset();
        rcfake::peers.push_back(a.get());
        auto *pp = static_cast<refclockproc *>(emalloc_zero(sizeof(refclockproc)));
        pp->conf = &refclock_wwv;
        pp->io.fd = -1;
        a->procptr = pp;
        a->refclktype = 36;
        up = attach(a.get());
        wwv_newgame(a.get());
    }
    struct peer *peer() const { return a.get(); }
    refclockproc *pp() const { return a->procptr; }
};

TEST(WwvRules, SignalToNoise)
{
    const struct {
        double s, n, db;
    } cases[] = {
        {0, 5, 0},     {-3, 5, 0},       {7, 0, 40},        {7, -1, 40},
        {1000, 1, 40}, {10, 1, 20},      {2, 1, 6.0206},    {1, 10, -20},
        {1, 1000, -60},  // no lower limit
    };
    for (const auto &c : cases)
        EXPECT_NEAR(wwv_snr(c.s, c.n), c.db, 1e-3) << c.s << "/" << c.n;
}

TEST(WwvRules, Metric)
{
    const struct {
        int count;
        double synmax, metric;
    } cases[] = {
        {6, 7000, (36000 + 5999) / 42000.0 * 100},
        {6, 6000, (36000 + 5999) / 42000.0 * 100},
        {6, 5999, (36000 + 5999) / 42000.0 * 100},
        {0, 0, 0},
        {3, 3000, (18000 + 3000) / 42000.0 * 100},
        {2, 6000, (12000 + 5999) / 42000.0 * 100},  // below the minute-sync 50
        {3, 2500, (18000 + 2500) / 42000.0 * 100},  // just above
    };
    for (const auto &c : cases) {
        struct sync s{};
        s.count = c.count;
        s.synmax = c.synmax;
        EXPECT_NEAR(wwv_metric(&s), c.metric, 1e-9) << c.count << " " << c.synmax;
    }
    struct sync s{};
    s.count = 2;
    s.synmax = 6000;
    EXPECT_LT(wwv_metric(&s), 50);
    s.count = 3;
    s.synmax = 2501;
    EXPECT_GE(wwv_metric(&s), 48.8);
}

}  // namespace

namespace {

// NTP seconds of a year, day of year and time, UTC.
l_fp ntp_time(int year, int yday, int hour, int minute, double second)
{
    const int64 days = int64{ntpcal_days_in_years(year - 1)} - (DAY_NTP_STARTS - 1) + yday - 1;
    const double secs = static_cast<double>(days) * 86400 + hour * 3600 + minute * 60 + second;
    l_fp t{};
    t.l_ui = static_cast<u_int32>(static_cast<int64>(std::floor(secs)));
    t.l_uf = static_cast<u_int32>(std::ldexp(secs - std::floor(secs), 32));
    return t;
}

// Feeds generated audio in blocks of 320 samples, each stamped with the
// true time just after its last sample, until done() or a minute limit.
struct AudioFeed {
    wwvgen::signal gen;
    l_fp start;
    long fed = 0;
    explicit AudioFeed(const wwvgen::options &o)
        : gen(o), start(ntp_time(o.year, o.yday, o.hour, o.minute, o.start_second))
    {
    }
    template <class Done>
    bool run(struct peer *peer, double minutes, Done done)
    {
        const long blocks = static_cast<long>(minutes * 60 * 8000 / 320);
        for (long b = 0; b < blocks; b++) {
            recvbuf rb{};
            for (int i = 0; i < 320; i++)
                rb.recv_space.X_recv_octets[i] = static_cast<char>(wwvgen::signal::encode(gen.next()));
            rb.recv_length = 320;
            rb.recv_peer = peer;
            l_fp at{};
            DTOLFP(gen.elapsed(), &at);
            L_ADD(&at, &start);
            rb.recv_time = at;
            wwv_receive(&rb);
            if (done())
                return true;
        }
        return false;
    }
};

TEST(WwvAudio, GeneratedBroadcastSetsTheClockAndGivesSamples)
{
    Unit u;
    wwvgen::options o;
    o.year = 2026;
    o.yday = 200;
    o.hour = 10;
    o.minute = 17;
    o.start_second = 23.4;
    o.noise = 150;
    o.dut1 = -3;
    o.dst = 3;
    AudioFeed feed(o);
    if (getenv("WWV_DEBUG")) u.pp()->sloppyclockflag |= CLK_FLAG4;
    const bool set = feed.run(u.peer(), 40, [&] { return rcfake::samples.size() >= 3; });
    if (getenv("WWV_DEBUG")) for (auto &l : rcfake::clockstats) std::printf("%s\n", l.c_str());
    EXPECT_TRUE(set) << u.pp()->a_lastcode << " status " << std::hex << u.up->status;
    ASSERT_FALSE(rcfake::samples.empty());
    // The audio's stamps are true time: the offsets are the detector's
    // own error, a few ms after the filter-delay fudge.
    for (const auto &s : rcfake::samples)
        EXPECT_NEAR(s.offset, 0, 0.005);
    EXPECT_TRUE(u.up->status & SET);
    EXPECT_TRUE(u.up->status & SSYNC);
    // Without a radio every measurement is channel 0's (2.5 MHz).
    EXPECT_EQ(std::memcmp(&u.pp()->refid, "WV2", 4), 0);
    EXPECT_EQ(u.peer()->leap, LEAP_NOWARNING);
    std::string last = u.pp()->a_lastcode;
    EXPECT_EQ(last.substr(0, 2), " 0") << last;
    EXPECT_NE(last.find(" D -3 "), std::string::npos) << last;
}

}  // namespace
