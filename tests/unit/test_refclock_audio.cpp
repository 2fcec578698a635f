// The audio decoders, fed faster than real time with synthetic arrival
// stamps: IRIG-B and IRIG-E from the test generator (lock, frames and
// samples, the decimation switch, the sampling phase's dropped and doubled
// samples, the gain loop through the codec), and CHU (burst distance and
// classification, frame alignment and majority, the time stamp limit, the
// burst gap, characters that arrive together from the modem, the FSK
// demodulator, the radio's channel frames), and the one audio clock per
// daemon. Devices live in the test's own /dev.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "audio.h"
#include "audio_signal.h"
#include "log_capture.h"
#include "ntp_proto.h"
#include "ntp_refclock.h"
#include "ntp_stdlib.h"
#include "ntp_status.h"
#include "ntp_timer.h"
#include "private_dev.h"
#include "recvbuff.h"
#include "refclock_chu.h"
#include "refclock_fakes.h"
#include "refclock_irig.h"

using rcfake::Assoc;

namespace {

constexpr unsigned kIrig = 6;
constexpr unsigned kChu = 7;
constexpr u_int32 kUnixEpoch = 2208988800u;
// A Monday in October, at the start of a minute.
constexpr time_t kStart = 1791460800;

l_fp ntp_of(double unix_time)
{
    l_fp t{};
    const double ntp = unix_time + kUnixEpoch;
    t.l_ui = static_cast<u_int32>(std::floor(ntp));
    t.l_uf = static_cast<u_int32>(std::ldexp(ntp - std::floor(ntp), 32));
    return t;
}

void feed(Assoc &a, const u_char *bytes, size_t n, double arrival)
{
    struct refclockproc *pp = a->procptr;
    recvbuf rb{};
    std::memcpy(rb.recv_space.X_recv_octets, bytes, n);
    rb.recv_length = static_cast<int>(n);
    rb.recv_peer = a.get();
    rb.fd = pp->io.fd;
    rb.recv_time = ntp_of(arrival);
    rb.receiver = pp->io.clock_recv;
    pp->io.clock_recv(&rb);
}

class AudioClock : public ::testing::Test {
protected:
    std::vector<int> masters;
    void SetUp() override
    {
        if (!privdev::enter())
            GTEST_SKIP() << "no mount namespace of our own (needs CAP_SYS_ADMIN)";
        init_lib();
        rcfake::reset();
        audio_codec_reset();
        current_time = 1000;
        sys_precision = -20;
        sys_peer = nullptr;
        for (const char *d : {"/dev/audio", "/dev/audioctl", "/dev/chu0", "/dev/chu1", "/dev/icom"})
            unlink(d);
    }
    void TearDown() override
    {
        for (int m : masters)
            close(m);
        audio_codec_reset();
    }
    static void audio_devices()
    {
        ASSERT_EQ(mkfifo("/dev/audio", 0600), 0);
        const int fd = open("/dev/audioctl", O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    int pty(const std::string &name)
    {
        const int m = privdev::pty(name);
        if (m >= 0)
            masters.push_back(m);
        return m;
    }
    // Runs a source through the driver for the given seconds in blocks of
    // 320 samples, each arriving when its last sample is due, and the
    // one-second timer once a second.
    static void run(Assoc &a, audiosig::source &src, double seconds, double from)
    {
        u_char block[320];
        const int blocks = static_cast<int>(seconds * 8000 / 320);
        for (int b = 0; b < blocks; b++) {
            src.fill(block, sizeof block);
            feed(a, block, sizeof block, src.time_of(src.produced()));
            const double t = src.time_of(src.produced());
            if (std::floor(t) != std::floor(src.time_of(src.produced() - 320)) || b == 0) {
                current_time++;
                refclock_timer(a.get());
            }
        }
        (void)from;
    }
};

// ---------------------------------------------------------------- IRIG --

TEST(IrigBits, EnvelopePatterns)
{
    const struct {
        int dcycles, bit, err;
    } cases[] = {
        {0x00, IRIG_BIT0, 0},    {0x80, IRIG_BIT0, 0},
        {0xc0, IRIG_BIT1, 0},    {0xe0, IRIG_BIT1, 0},
        {0xf0, IRIG_BIT1, 0},    {0xf8, IRIG_BITP, 0},
        {0xfc, IRIG_BITP, 0},    {0xfe, IRIG_BITP, 0},
        {0xaa, IRIG_BIT0, 0x10}, {0xff, IRIG_BIT0, 0x10},
        {0x01, IRIG_BIT0, 0x10}, {0x1e0, IRIG_BIT1, 0},  // only the last eight cycles count
    };
    for (const auto &c : cases) {
        int err = 0;
        EXPECT_EQ(irig_bit(c.dcycles, &err), c.bit) << std::hex << c.dcycles;
        EXPECT_EQ(err, c.err) << std::hex << c.dcycles;
    }
}

TEST_F(AudioClock, IrigBLocksAndGivesSamplesNearTheTrueTime)
{
    audio_devices();
    Assoc a(kIrig, 0);
    ASSERT_EQ(refclock_newpeer(a.get()), 1);
    a->procptr->sloppyclockflag = CLK_FLAG4;
    audiosig::options o;
    o.level = 2200;  // below the loop's window: the gain has to rise
    o.noise = 30;
    o.ppm = 20;  // a codec a little fast, as real ones are
    audiosig::irig_source src(kStart, o, false);
    run(a, src, 45, kStart);
    irig_view v{};
    ASSERT_TRUE(irig_unit_view(a.get(), &v));
    EXPECT_EQ(v.decim, 1);
    EXPECT_EQ(v.tc, 10);
    EXPECT_GE(v.frames, 43u);
    EXPECT_GT(v.gain, 127);
    EXPECT_GE(v.maxsignal, 1900);
    // The codec was asked for the gain the driver holds.
    EXPECT_EQ(audio_codec_info().record.gain, static_cast<u_int>(v.gain));
    struct refclockproc *pp = a->procptr;
    // The last frames decode cleanly: the time of their reference marker.
    ASSERT_FALSE(rcfake::clockstats.empty());
    const std::string &last = rcfake::clockstats.back();
    EXPECT_EQ(last.substr(0, 2), "00") << last;
    const audiosig::civil c = audiosig::civil_of(kStart + 43);
    char want[32];
    std::snprintf(want, sizeof want, "%02d %03d %02d:%02d:", c.year % 100, c.yday, c.hour,
                  c.minute);
    EXPECT_EQ(last.substr(3, std::strlen(want)), want) << last;
    const int nsamples = refclock_sample(pp);
    EXPECT_GE(nsamples, 5);
    EXPECT_LE(nsamples, 37);  // none before the loop settled
    EXPECT_NEAR(pp->offset, 0.0, 0.003) << "offset " << pp->offset;
    EXPECT_LT(pp->jitter, 0.0005);
}

TEST_F(AudioClock, IrigESwitchesDecimationAndStepsTenSeconds)
{
    audio_devices();
    Assoc a(kIrig, 0);
    ASSERT_EQ(refclock_newpeer(a.get()), 1);
    a->procptr->sloppyclockflag = CLK_FLAG4;
    audiosig::options o;
    o.level = 2500;
    o.ppm = 20;
    audiosig::irig_source src(kStart, o, true);
    run(a, src, 1.2, kStart);
    irig_view v{};
    ASSERT_TRUE(irig_unit_view(a.get(), &v));
    EXPECT_EQ(v.decim, 10);
    // The loop settles ten times slower than for B: the last frames of a
    // few minutes are clean, their seconds ten apart.
    run(a, src, 238.8, kStart);
    ASSERT_TRUE(irig_unit_view(a.get(), &v));
    EXPECT_EQ(v.decim, 10);
    EXPECT_EQ(v.tc, 10);
    ASSERT_GE(rcfake::clockstats.size(), 23u);
    int clean = 0, prev = -1;
    for (size_t i = rcfake::clockstats.size() - 6; i < rcfake::clockstats.size(); i++) {
        const std::string &line = rcfake::clockstats[i];
        const int sec = std::stoi(line.substr(16, 2));
        clean += line.substr(0, 2) == "00";
        EXPECT_EQ(sec % 10, 0) << line;
        if (prev >= 0) {
            EXPECT_EQ(sec, (prev + 10) % 60) << line;
        }
        prev = sec;
    }
    EXPECT_GE(clean, 5);
    EXPECT_GE(refclock_sample(a->procptr), 4);
    EXPECT_NEAR(a->procptr->offset, 0.0, 0.005);
}

TEST_F(AudioClock, IrigMarkersInARowInMidFrameResynchronise)
{
    audio_devices();
    Assoc a(kIrig, 0);
    ASSERT_EQ(refclock_newpeer(a.get()), 1);
    a->procptr->sloppyclockflag = CLK_FLAG4;
    audiosig::options o;
    o.level = 2200;
    o.ppm = 20;
    audiosig::irig_source src(kStart, o, false);
    src.glitch = kStart + 20;
    run(a, src, 20, kStart);
    irig_view v{};
    ASSERT_TRUE(irig_unit_view(a.get(), &v));
    ASSERT_EQ(v.tc, 10);
    const size_t before = rcfake::clockstats.size();
    run(a, src, 8, kStart);
    ASSERT_GT(rcfake::clockstats.size(), before + 5);
    // The stray marker restarts the frame count in mid-frame: the frame
    // that ends there is short and out of sync (0x08), the loop starts
    // over at tc 2, and the frames after it read cleanly again.
    size_t hit = before;
    while (hit < rcfake::clockstats.size() &&
           !(std::stoi(rcfake::clockstats[hit].substr(0, 2), nullptr, 16) & 0x08))
        hit++;
    ASSERT_LT(hit, before + 3) << "no frame out of sync";
    const std::string &line = rcfake::clockstats[hit];
    EXPECT_EQ(line.substr(35, 2), " 2") << line;  // tc
    EXPECT_NE(line.find(" 12:00:20 "), std::string::npos) << line;
    const std::string &later = rcfake::clockstats.back();
    EXPECT_EQ(later.substr(0, 2), "00") << later;
}

TEST_F(AudioClock, IrigPhaseDropsOrDoublesOneSample)
{
    audio_devices();
    const struct {
        double ppm;
        u_long fed;
    } cases[] = {{0, 8000}, {100, 7999}, {-100, 8001}, {250, 7998}};
    for (const auto &c : cases) {
        Assoc a(kIrig, 0);
        ASSERT_EQ(refclock_newpeer(a.get()), 1);
        a->procptr->fudgetime2 = c.ppm;
        std::vector<u_char> silence(8000, 0xff);
        for (size_t at = 0; at < silence.size(); at += 320)
            feed(a, silence.data() + at, 320, kStart + (at + 320) / 8000.0);
        irig_view v{};
        ASSERT_TRUE(irig_unit_view(a.get(), &v));
        EXPECT_EQ(v.fed, c.fed) << c.ppm;
    }
}

TEST_F(AudioClock, MissingDevicesGiveTheTexts)
{
    log_capture log;
    Assoc a(kIrig, 0);
    EXPECT_EQ(refclock_newpeer(a.get()), 0);
    EXPECT_TRUE(log.has("audio_init: /dev/audio No such file or directory")) << log.text();
    ASSERT_EQ(mkfifo("/dev/audio", 0600), 0);
    EXPECT_EQ(refclock_newpeer(a.get()), 0);
    EXPECT_TRUE(log.has("audio_init: invalid control device </dev/audioctl>")) << log.text();
    // CHU without either: no modem device either, the start fails.
    Assoc c(kChu, 0);
    EXPECT_EQ(refclock_newpeer(c.get()), 0);
}

TEST_F(AudioClock, OneAudioClockPerDaemon)
{
    audio_devices();
    log_capture log;
    Assoc first(kIrig, 0);
    ASSERT_EQ(refclock_newpeer(first.get()), 1);
    Assoc second(kIrig, 1);
    EXPECT_EQ(refclock_newpeer(second.get()), 0);
    EXPECT_TRUE(
        log.has("audio: IRIG_AUDIO(1) refused: the audio device already serves another clock"))
        << log.text();
    // A CHU refused the audio falls back to its modem, when it has one.
    Assoc chu0(kChu, 0);
    EXPECT_EQ(refclock_newpeer(chu0.get()), 0);
    ASSERT_GE(pty("chu1"), 0);
    Assoc chu1(kChu, 1);
    ASSERT_EQ(refclock_newpeer(chu1.get()), 1);
    chu_view v{};
    ASSERT_TRUE(chu_unit_view(chu1.get(), &v));
    EXPECT_LE(v.fd_audio, 0);
    // The first clock's settings are its own: nobody else set a gain.
    for (const std::string &r : audio_request_log())
        EXPECT_EQ(r.find("record.buffer_size=240"), std::string::npos) << r;
    // Once the first clock is gone, the device is free again.
    refclock_unpeer(first.get());
    EXPECT_EQ(refclock_newpeer(second.get()), 1);
}

// ----------------------------------------------------------------- CHU --

TEST(ChuDistance, BitAgreement)
{
    EXPECT_EQ(chu_dist(0x63, 0x63), 8);
    EXPECT_EQ(chu_dist(0x63, 0x9c), -8);
    EXPECT_EQ(chu_dist(0x00, 0x01), 6);
    EXPECT_EQ(chu_dist(0x100, 0x00), 8);  // only the low eight bits count
}

class ChuModem : public AudioClock {
protected:
    std::unique_ptr<Assoc> a;
    void SetUp() override
    {
        AudioClock::SetUp();
        if (IsSkipped())
            return;
        ASSERT_GE(pty("chu0"), 0);
        a = std::make_unique<Assoc>(kChu, 0);
        ASSERT_EQ(refclock_newpeer(a->get()), 1);
    }
    void TearDown() override
    {
        a.reset();
        AudioClock::TearDown();
    }
    // The characters of a burst at their ends from at on, one read each.
    void burst(const std::vector<uint8_t> &chars, double at)
    {
        for (size_t j = 0; j < chars.size(); j++) {
            const double t = at + (j + 1) * audiosig::kChuChar;
            chu_char(a->get(), chars[j], ntp_of(t), ntp_of(t));
        }
    }
    chu_view view()
    {
        chu_view v{};
        EXPECT_TRUE(chu_unit_view(a->get(), &v));
        return v;
    }
    // A quiet second long enough to close the pending burst.
    void close_burst(double at) { chu_char(a->get(), 0, ntp_of(at), ntp_of(at)); }
    // The timer up to the end of the minute, then once more.
    void end_minute()
    {
        for (int i = 0; i < 61 && view().second != 0; i++) {
            current_time++;
            refclock_timer(a->get());
        }
    }
};

TEST_F(ChuModem, BurstClassification)
{
    const auto a_burst = audiosig::chu_burst(kStart, 35);
    const auto b_burst = audiosig::chu_burst(kStart, 31);
    burst(a_burst, kStart + 35);
    close_burst(kStart + 36);
    chu_view v = view();
    EXPECT_EQ(v.burdist, 40);
    EXPECT_TRUE(v.status & 0x100);
    EXPECT_EQ(v.syndist, 16);
    EXPECT_EQ(v.second, 35);

    burst(b_burst, kStart + 37);
    close_burst(kStart + 38);
    v = view();
    EXPECT_EQ(v.burdist, -40);
    EXPECT_TRUE(v.status & 0x200);
    EXPECT_EQ(a->get()->procptr->year, audiosig::civil_of(kStart).year);
    EXPECT_EQ(v.dut, 3);
    EXPECT_EQ(v.tai, 37);

    // A B burst with one pair only partly inverted: still B, not decoded.
    auto weak_b = b_burst;
    weak_b[9] = static_cast<uint8_t>(weak_b[4] ^ 0x07);  // distance +2 for the last pair
    const int before = view().status;
    burst(weak_b, kStart + 39);
    close_burst(kStart + 40);
    v = view();
    EXPECT_EQ(v.burdist, -30);
    EXPECT_TRUE(v.status & 0x004);
    EXPECT_EQ(v.status & 0x008, before & 0x008);

    // Neither A nor B, and a runt.
    std::vector<uint8_t> noise = {0x12, 0x34, 0x56, 0x78, 0x9a, 0x12, 0xcb, 0xa9, 0x87, 0x65};
    burst(noise, kStart + 41);
    close_burst(kStart + 42);
    EXPECT_TRUE(view().status & 0x002);
    burst({0x12, 0x34, 0x56}, kStart + 43);
    close_burst(kStart + 44);
    EXPECT_TRUE(view().status & 0x001);
}

TEST_F(ChuModem, AlignmentMajorityAndBadSecondsDigit)
{
    // The first character lost: the frame is found one character early.
    auto a_burst = audiosig::chu_burst(kStart, 34);
    std::vector<uint8_t> short_burst(a_burst.begin() + 1, a_burst.end());
    burst(short_burst, kStart + 34 + audiosig::kChuChar);
    close_burst(kStart + 35);
    chu_view v = view();
    EXPECT_EQ(v.syndist, 12);
    EXPECT_EQ(v.ntstamp, 9);
    EXPECT_EQ(v.second, 34);
    // Its characters vote from frame position 1 on: the day's hundreds
    // digit (row 1) kept no vote from character 0.
    const auto c = audiosig::civil_of(kStart);
    EXPECT_EQ(chu_decode_count(a->get(), 1, c.yday / 100), 0);
    EXPECT_EQ(chu_decode_count(a->get(), 2, c.yday / 10 % 10), 1);
    EXPECT_EQ(chu_decode_count(a->get(), 12, c.yday / 10 % 10), 1);
    // A seconds digit of 1 is no A second: flagged, yet it votes.
    auto bad = audiosig::chu_burst(kStart, 35);
    bad[4] = static_cast<uint8_t>((bad[4] & 0x0f) | 0x10);
    bad[9] = bad[4];
    burst(bad, kStart + 36);
    close_burst(kStart + 37);
    v = view();
    EXPECT_TRUE(v.status & 0x020);
    EXPECT_EQ(v.ntstamp, 9);  // no stamps from it
    EXPECT_EQ(v.burstcnt, 2);
    EXPECT_EQ(chu_decode_count(a->get(), 2, c.yday / 10 % 10), 2);
}

TEST_F(ChuModem, AtMostFiftyNineStampsAMinute)
{
    for (int s = 32; s <= 38; s++)
        burst(audiosig::chu_burst(kStart, s), kStart + s);
    close_burst(kStart + 39.5);
    EXPECT_EQ(view().ntstamp, 59);
    EXPECT_EQ(view().burstcnt, 7);
}

TEST_F(ChuModem, BurstGapOfElevenCharactersDoesNotEndABurst)
{
    const auto a_burst = audiosig::chu_burst(kStart, 33);
    l_fp cs;
    DTOLFP(CHU_CHARSTAMP, &cs);
    for (const bool longer : {false, true}) {
        burst(a_burst, kStart + 33);
        l_fp last = ntp_of(kStart + 33 + 10 * audiosig::kChuChar);
        l_fp gap{};
        for (int i = 0; i < 11; i++)
            L_ADD(&gap, &cs);
        if (longer)
            gap.l_uf += 1;
        L_ADD(&last, &gap);
        const int before = view().burstcnt;
        chu_char(a->get(), 0x55, last, last);
        EXPECT_EQ(view().burstcnt, before + (longer ? 1 : 0)) << longer;
        EXPECT_EQ(view().ndx, 1);
        close_burst(kStart + 50);
    }
}

// A whole minute: B at 31, A at 32 to 39, the minute's end; the stamps
// as the modem gives them, each character read by itself or all of a
// burst in one read.
TEST_F(ChuModem, MinuteGivesSamplesAlsoFromCharactersReadTogether)
{
    for (const bool together : {false, true}) {
        rcfake::samples.clear();
        const time_t minute = kStart + (together ? 60 : 0);
        for (int s = 31; s <= 39; s++) {
            const auto chars = audiosig::chu_burst(minute, s);
            if (together) {
                // The whole burst in one read, after its last character.
                feed(*a, chars.data(), chars.size(), minute + s + 10 * audiosig::kChuChar);
            } else {
                for (size_t j = 0; j < chars.size(); j++)
                    feed(*a, &chars[j], 1, minute + s + (j + 1) * audiosig::kChuChar);
            }
        }
        end_minute();
        EXPECT_EQ(view().status & 0x400, 0x400) << together;
        ASSERT_EQ(rcfake::samples.size(), 1u) << together;
        // Every stamp says the minute began one character before it.
        const double want = (170 + 0.8 + 4.7 + 1.3) / 1000 - audiosig::kChuChar;
        EXPECT_NEAR(rcfake::samples[0].offset, want, 1e-5) << together;
        EXPECT_LT(a->get()->procptr->jitter, 1e-5) << together;
        const std::string code = a->get()->procptr->a_lastcode;
        const auto c = audiosig::civil_of(minute);
        char want_code[64];
        std::snprintf(want_code, sizeof want_code, " %04d %03d %02d:%02d:", c.year, c.yday, c.hour,
                      c.minute);
        EXPECT_NE(code.find(want_code), std::string::npos) << code << " / " << want_code;
        EXPECT_NE(code.find(" CHU 144 59"), std::string::npos) << code;
        // The burst of second 39, taken at the minute's end, does not move
        // the minute: the next one ends sixty seconds on, not earlier.
        EXPECT_EQ(view().second, 0);
        for (int i = 0; i < 59; i++) {
            current_time++;
            refclock_timer(a->get());
        }
        EXPECT_EQ(std::string(a->get()->procptr->a_lastcode), code);
    }
}

TEST_F(AudioClock, ChuFskAudioDecodesTheBurstsAndGivesSamples)
{
    audio_devices();
    Assoc a(kChu, 0);
    ASSERT_EQ(refclock_newpeer(a.get()), 1);
    a->procptr->sloppyclockflag = CLK_FLAG4;
    chu_view v{};
    ASSERT_TRUE(chu_unit_view(a.get(), &v));
    EXPECT_GT(v.fd_audio, 0);
    audiosig::options o;
    // Low enough that the idle tone's ripple after the discriminator stays
    // under the UARTs' smallest span, also once the gain has doubled it.
    o.level = 200;
    audiosig::chu_source src(kStart + 25, o);
    run(a, src, 40, kStart + 25);
    ASSERT_TRUE(chu_unit_view(a.get(), &v));
    EXPECT_GE(v.chars, 90u) << "status " << std::hex << v.status;
    int alines = 0, blines = 0;
    for (const std::string &l : rcfake::clockstats) {
        alines += l.rfind("chuA", 0) == 0;
        blines += l.rfind("chuB", 0) == 0;
    }
    EXPECT_EQ(alines, 8);
    EXPECT_EQ(blines, 1);
    EXPECT_TRUE(v.status & 0x400);
    ASSERT_EQ(rcfake::samples.size(), 1u);
    const double want = (170 + 0.8 + 4.7 + 1.3) / 1000 - audiosig::kChuChar;
    EXPECT_NEAR(rcfake::samples[0].offset, want, 0.004) << rcfake::samples[0].offset;
}

TEST_F(AudioClock, ChuTunesTheRadioByteForByte)
{
    const int master = pty("icom");
    ASSERT_GE(master, 0);
    ASSERT_GE(pty("chu0"), 0);
    log_capture log;
    Assoc a(kChu, 0);
    a->ttl = 0x70;
    ASSERT_EQ(refclock_newpeer(a.get()), 1);
    EXPECT_TRUE(log.has("icom: autotune enabled")) << log.text();
    const std::string got = privdev::drain(master);
    const std::string want("\xff\xfe\xfe\x70\xe0\x05\x00\x10\x33\x03\x00\xfd", 12);
    EXPECT_EQ(got, want);
    chu_view v{};
    ASSERT_TRUE(chu_unit_view(a.get(), &v));
    EXPECT_STREQ(v.ident, "CHU0");
    EXPECT_EQ(std::memcmp(&a->refid, "CHU0", 4), 0);
    // With no channel heard, each minute probes the one longest unheard.
    std::string tuned;
    for (int m = 0; m < 3; m++) {
        for (int i = 0; i < 60; i++) {
            current_time++;
            refclock_timer(a.get());
        }
        tuned += privdev::drain(master);
    }
    ASSERT_EQ(tuned.size(), 36u);
    EXPECT_EQ(tuned.substr(6, 5), std::string("\x00\x10\x85\x07\x00", 5));
    EXPECT_EQ(tuned.substr(18, 5), std::string("\x00\x10\x67\x14\x00", 5));
    EXPECT_EQ(tuned.substr(30, 5), std::string("\x00\x10\x33\x03\x00", 5));
}

}  // namespace
