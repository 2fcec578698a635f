// The audio and radio helpers: the decoders' mu-law table, the BCD
// frequency packing and the CI-V frame, the radio line's terminal mode, and
// the virtual codec behind audio_init/audio_gain (the failure texts, the
// requests each call applies, the overrun flag, the record gain on the
// samples) and the one-audio-clock claim. The device files live in the
// test's own /dev.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "audio.h"
#include "icom.h"
#include "log_capture.h"
#include "ntp_stdlib.h"
#include "private_dev.h"

namespace {

// Each int is narrowed to one octet, so the callers keep their values within 0 to 0xff. The int
// parameter lets frames be written as plain hex literals.
std::vector<u_char> bytes(std::initializer_list<int> v) { return {v.begin(), v.end()}; }

TEST(AudioMulaw, TableFollowsTheStepRule)
{
    // The magnitude steps by 2 up to entry 16 (1 + 15 * 2 = 31), and the step then doubles every
    // 16 entries: 31 + 4 = 35 at 17, 95 at 32, 95 + 8 = 103 at 33. The last segment runs from 4063
    // at 112 in steps of 256, so entry 127 is 4063 + 15 * 256 = 7903. Entries from 128 on hold the
    // same magnitudes negated, so 144 = 128 + 16 gives -31.
    double comp[256];
    audio_mulaw_table(comp);
    const struct {
        int index;
        double value;
    } cases[] = {{0, 0},    {1, 1},      {2, 3},   {3, 5},    {16, 31},   {17, 35},    {32, 95},
                 {33, 103}, {127, 7903}, {128, 0}, {129, -1}, {144, -31}, {255, -7903}};
    // Exact comparison of doubles is sound here, because the expected values are small integers
    // that a double holds exactly.
    for (const auto &c : cases)
        EXPECT_EQ(comp[c.index], c.value) << "entry " << c.index;
    // Strict growth also covers the entries of the lower half that the case list leaves out.
    for (int i = 1; i < 128; i++)
        EXPECT_GT(comp[i], comp[i - 1]);
    // The decoders complement the byte: 0xFF is silence, 0x00 the largest
    // negative value, 0x80 the largest positive one.
    EXPECT_EQ(comp[~0xff & 0xff], 0.0);
    // The operand is promoted to int before the complement, so the mask is needed to bring the
    // index back into 0 to 255.
    EXPECT_EQ(comp[~0x00 & 0xff], -7903.0);
    EXPECT_EQ(comp[~0x80 & 0xff], 7903.0);
}

TEST(IcomFrequency, BcdPacking)
{
    // n counts the BCD bytes. Each holds two decimal digits, the lowest pair first, and 0xfd
    // closes them, so n + 1 bytes are written. 14671000 splits into 14 67 10 00 and goes out as 00
    // 10 67 14 fd; with n = 5 a further zero pair comes before the 0xfd.
    const struct {
        double hz;
        int n;
        std::vector<u_char> want;
    } cases[] = {
        {15e6, 5, bytes({0x00, 0x00, 0x00, 0x15, 0x00, 0xfd})},
        {7.85e6, 5, bytes({0x00, 0x00, 0x85, 0x07, 0x00, 0xfd})},
        {3331000, 5, bytes({0x00, 0x10, 0x33, 0x03, 0x00, 0xfd})},
        {14671000, 4, bytes({0x00, 0x10, 0x67, 0x14, 0xfd})},
        {10000000.4, 5, bytes({0x00, 0x00, 0x00, 0x10, 0x00, 0xfd})},  // whole hertz
        {99999999, 4, bytes({0x99, 0x99, 0x99, 0x99, 0xfd})},
        {0, 5, bytes({0x00, 0x00, 0x00, 0x00, 0x00, 0xfd})},
    };
    for (const auto &c : cases) {
        // The largest case writes 6 bytes, which leaves out[6] inside the array as a guard. The
        // 0xee filling differs from the bytes expected in the frames, so a write past the end
        // shows.
        u_char out[8];
        std::memset(out, 0xee, sizeof out);
        ASSERT_EQ(doublefreq(c.hz, out, c.n), c.n + 1) << c.hz;
        EXPECT_EQ(std::vector<u_char>(out, out + c.n + 1), c.want) << c.hz;
        EXPECT_EQ(out[c.n + 1], 0xee) << "wrote past the frame";
    }
    // More digits than the bytes hold, or no frequency at all: refused, and
    // nothing is written.
    for (double bad : {100e6, 1e300, -1.0, std::nan("")}) {
        // Four bytes hold eight digits: 99999999 still fits above, and 100e6 is the first whole
        // value that does not.
        u_char out[6];
        std::memset(out, 0xee, sizeof out);
        EXPECT_EQ(doublefreq(bad, out, 4), -1) << bad;
        EXPECT_EQ(out[0], 0xee);
    }
}

TEST(IcomFrequency, FrameLengthDependsOnTheAddress)
{
    // Six bytes come before the digits (ff fe fe, the address, e0 05) and one after them. Address
    // 4 gets four digit bytes, so 6 + 4 + 1 = 11, and 0x70 gets five, so 12. The frequency is
    // given in megahertz here but in hertz to doublefreq: 7.851 becomes 7851000, sent as 00 10 85
    // 07.
    u_char f[ICOM_MAXFRAME];
    ASSERT_EQ(icom_frame(4, 7.851, f), 11);
    EXPECT_EQ(std::vector<u_char>(f, f + 11),
              bytes({0xff, 0xfe, 0xfe, 0x04, 0xe0, 0x05, 0x00, 0x10, 0x85, 0x07, 0xfd}));
    ASSERT_EQ(icom_frame(0x70, 14.671, f), 12);
    EXPECT_EQ(std::vector<u_char>(f, f + 12),
              bytes({0xff, 0xfe, 0xfe, 0x70, 0xe0, 0x05, 0x00, 0x10, 0x67, 0x14, 0x00, 0xfd}));
}

TEST(IcomFrequency, WritesTheFrameInOneWriteAndReportsShortWrites)
{
    // By default a write to a pipe without a reader kills the process. With the signal ignored the
    // write returns an error, which the check after close(p[0]) depends on.
    signal(SIGPIPE, SIG_IGN);  // as in the daemon
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_EQ(icom_freq(p[1], 0x70, 3.331), 0);
    u_char got[32];
    EXPECT_EQ(read(p[0], got, sizeof got), 12);
    EXPECT_EQ(std::vector<u_char>(got, got + 12),
              bytes({0xff, 0xfe, 0xfe, 0x70, 0xe0, 0x05, 0x00, 0x10, 0x33, 0x03, 0x00, 0xfd}));
    // A pipe with room for fewer bytes than the frame: a short write fails.
    ASSERT_EQ(fcntl(p[1], F_SETFL, O_NONBLOCK), 0);
    // The frame read above has emptied the pipe, so the filling fits whole and leaves 5 bytes free
    // for a 12-byte frame. Without O_NONBLOCK the next call would wait for ever, since nothing
    // drains the pipe.
    const int room = fcntl(p[1], F_GETPIPE_SZ);
    std::vector<char> fill(static_cast<size_t>(room) - 5, 'x');
    ASSERT_EQ(write(p[1], fill.data(), fill.size()), static_cast<ssize_t>(fill.size()));
    EXPECT_NE(icom_freq(p[1], 0x70, 3.331), 0);
    close(p[0]);
    EXPECT_NE(icom_freq(p[1], 0x70, 3.331), 0);  // nobody reads: EPIPE
    close(p[1]);
    EXPECT_NE(icom_freq(-1, 0x70, 3.331), 0);
}

class AudioDevice : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The private /dev has to be entered before the unlink calls below, or they would remove
        // device files of the host. A skip here also keeps the test body from running.
        if (!privdev::enter())
            GTEST_SKIP() << "no mount namespace of our own (needs CAP_SYS_ADMIN)";
        init_lib();
        audio_codec_reset();
        unlink("/dev/audio");
        unlink("/dev/audioctl");
        unlink("/dev/icom");
    }
    // The codec's state is global to the process, so settings, logged requests or an injected
    // error must not reach the next test.
    void TearDown() override { audio_codec_reset(); }
    static void make_devices(bool ctl = true)
    {
        // A second call keeps the FIFO of the first, because mkfifo fails on an existing path.
        // With ctl false the control file is not made, which is how the failure test gets an audio
        // device without its control device.
        if (access("/dev/audio", F_OK) != 0) {
            ASSERT_EQ(mkfifo("/dev/audio", 0600), 0);
        }
        if (ctl) {
            const int fd = open("/dev/audioctl", O_CREAT | O_WRONLY, 0600);
            ASSERT_GE(fd, 0);
            close(fd);
        }
    }
};

TEST_F(AudioDevice, IcomInitSetsARawWriteOnlyLine)
{
    const int master = privdev::pty("icom");
    ASSERT_GE(master, 0);
    for (int speed : {1200, 9600}) {
        const int fd = icom_init("/dev/icom", speed, 0);
        ASSERT_GT(fd, 0);
        EXPECT_TRUE(fcntl(fd, F_GETFL) >= 0);
        struct termios t {};
        ASSERT_EQ(tcgetattr(fd, &t), 0);
        // With VMIN 0 and VTIME 5 a read returns after at most half a second, even if no byte
        // arrives.
        EXPECT_EQ(t.c_cc[VMIN], 0);
        EXPECT_EQ(t.c_cc[VTIME], 5);
        // CSIZE is a field of several bits, so it is masked and compared as a whole; testing for
        // CS8 bits alone would not do.
        EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_TRUE(t.c_cflag & CLOCAL);
        // (A pty keeps its receiver on whatever is asked: CREAD is not checked.)
        EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG));
        EXPECT_FALSE(t.c_oflag & OPOST);
        EXPECT_EQ(cfgetospeed(&t), speed == 1200 ? B1200 : B9600);
        close(fd);
    }
    close(master);
    EXPECT_EQ(icom_init("/dev/icom-missing", 9600, 0), -1);
    EXPECT_EQ(errno, ENOENT);
    // Not a terminal: the settings cannot be read; the error is ENOTTY.
    EXPECT_EQ(icom_init("/dev/null", 9600, 0), -1);
    EXPECT_EQ(errno, ENOTTY);
}

TEST_F(AudioDevice, InitFailureTexts)
{
    log_capture log;
    // The capture object already exists at this point, so a descriptor it may hold is not mistaken
    // for a leak. Descriptors are handed out lowest first, so the successful init at the end gets
    // this number only if the three failed ones closed what they had opened.
    const int lowest = dup(0);  // the lowest free descriptor
    close(lowest);
    EXPECT_LT(audio_init("/dev/audio", 320), 0);
    EXPECT_TRUE(log.has("audio_init: /dev/audio No such file or directory")) << log.text();
    // Each attempt gets one step further than the last: no device, then a device without its
    // control file, then both with a codec that answers EIO.
    make_devices(false);
    EXPECT_LT(audio_init("/dev/audio", 320), 0);
    EXPECT_TRUE(log.has("audio_init: invalid control device </dev/audioctl>")) << log.text();
    make_devices(true);
    audio_codec_fail(EIO);
    EXPECT_LT(audio_init("/dev/audio", 320), 0);
    EXPECT_TRUE(log.has("audio: invalid control device parameters")) << log.text();
    audio_codec_fail(0);
    // None of the failures left a descriptor open.
    const int fd = audio_init("/dev/audio", 320);
    EXPECT_EQ(fd, lowest);
    close(fd);
}

TEST_F(AudioDevice, InitSetsPlayAndBufferAndReadsWithoutBlocking)
{
    make_devices();
    const int fd = audio_init("/dev/audio", 240);
    ASSERT_GT(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    // The log holds one request, so init applies its settings together. Rate and encoding are not
    // part of it; the 8000 and mu-law checked below are the codec's own state.
    EXPECT_EQ(audio_request_log(),
              std::vector<std::string>{"SETINFO play.gain=255 play.port=1 record.buffer_size=240"});
    const audio_info i = audio_codec_info();
    EXPECT_EQ(i.record.buffer_size, 240u);
    EXPECT_EQ(i.play.gain, 255u);
    EXPECT_EQ(i.record.sample_rate, 8000u);
    EXPECT_EQ(i.record.encoding, static_cast<u_int>(AUDIO_ENCODING_ULAW));
    char b[16];
    EXPECT_EQ(read(fd, b, sizeof b), -1);  // nothing yet, and no writer: no block
    EXPECT_EQ(errno, EAGAIN);
    close(fd);
}

TEST_F(AudioDevice, GainSetsMonitorAndPortOnlyWhenTheyChange)
{
    make_devices();
    const int fd = audio_init("/dev/audio", 320);
    ASSERT_GT(fd, 0);
    EXPECT_EQ(audio_gain(127, 0, 1), 0);
    EXPECT_EQ(audio_gain(131, 0, 1), 0);
    EXPECT_EQ(audio_gain(131, 127, 2), 0);
    const std::vector<std::string> log = audio_request_log();
    // Each gain call reads the state and then sets encoding, gain and a cleared error. Monitor
    // gain and port are added on the first call and again on the third, where they go from 0 and 1
    // to 127 and 2; the second call changes only the gain and leaves them out.
    const std::vector<std::string> want = {
        "SETINFO play.gain=255 play.port=1 record.buffer_size=320",
        "GETINFO",
        "SETINFO record.encoding=1 record.gain=127 record.port=1 record.error=0 monitor_gain=0",
        "GETINFO",
        "SETINFO record.encoding=1 record.gain=131 record.error=0",
        "GETINFO",
        "SETINFO record.encoding=1 record.gain=131 record.port=2 record.error=0 monitor_gain=127",
    };
    EXPECT_EQ(log, want);
    const audio_info i = audio_codec_info();
    EXPECT_EQ(i.record.gain, 131u);
    EXPECT_EQ(i.record.port, 2u);
    EXPECT_EQ(i.monitor_gain, 127u);
    close(fd);
}

TEST_F(AudioDevice, RequestLogKeepsTheLatestSixtyFour)
{
    make_devices();
    const int fd = audio_init("/dev/audio", 320);
    ASSERT_GT(fd, 0);
    for (int g = 0; g < 40; g++)
        audio_gain(g, 0, 1);
    const std::vector<std::string> log = audio_request_log();
    // Init logs 1 request and the 40 gain calls log 2 each, 81 in all, so the oldest 17 are
    // dropped: init's and those of gains 0 to 7. The log then starts with the GETINFO of gain 8.
    ASSERT_EQ(log.size(), 64u);
    EXPECT_EQ(log.back(), "SETINFO record.encoding=1 record.gain=39 record.error=0");
    EXPECT_EQ(log.front(), "GETINFO");
    EXPECT_EQ(log[1], "SETINFO record.encoding=1 record.gain=8 record.error=0");
    close(fd);
}

TEST_F(AudioDevice, GainReportsAnOverrunOnceAndClearsIt)
{
    make_devices();
    const int fd = audio_init("/dev/audio", 320);
    ASSERT_GT(fd, 0);
    EXPECT_EQ(audio_gain(127, 0, 1), 0);
    // audio_gain reads the state before its SETINFO writes record.error=0. That is why the overrun
    // is returned as 1 by the next call and is gone for the one after it.
    audio_codec_overrun();
    EXPECT_EQ(audio_gain(127, 0, 1), 1);
    EXPECT_EQ(audio_gain(127, 0, 1), 0);
    log_capture log;
    audio_codec_fail(EIO);
    EXPECT_LT(audio_gain(127, 0, 1), 0);
    EXPECT_TRUE(log.has("audio_gain: Input/output error")) << log.text();
    close(fd);
}

TEST_F(AudioDevice, RecordGainScalesTheSamples)
{
    make_devices();
    const int fd = audio_init("/dev/audio", 320);
    ASSERT_GT(fd, 0);
    double comp[256];
    audio_mulaw_table(comp);
    // Reads a sample byte the way the decoders do, by complementing it and looking it up in the
    // table.
    auto value = [&](u_char b) { return comp[~b & 0xff]; };
    // Bytes for +1000, -1000, +5000 and silence in the decoders' table.
    auto byte_of = [&](double v) {
        // Tries all 256 bytes and keeps the nearest; a tie stays with the lower byte. 1000 has no
        // exact entry and becomes 991, and 5000 becomes 5087.
        int best = 0;
        for (int b = 0; b < 256; b++)
            if (std::abs(value(static_cast<u_char>(b)) - v) <
                std::abs(value(static_cast<u_char>(best)) - v))
                best = b;
        return static_cast<u_char>(best);
    };
    const u_char in[4] = {byte_of(1000), byte_of(-1000), byte_of(5000), 0xff};
    u_char buf[4];
    std::memcpy(buf, in, 4);
    audio_gain(127, 0, 1);
    audio_record(buf, 4);
    // The later step relies on this as well: audio_record works in place, and the buffer is passed
    // on without being copied afresh.
    EXPECT_EQ(std::memcmp(buf, in, 4), 0);  // unity
    audio_gain(254, 0, 1);
    audio_record(buf, 4);
    // The factor is gain / 127, so 254 doubles. Twice 991 is 1982, which lies between the entries
    // 1951 and 2015; the tolerance of 70 accepts either.
    EXPECT_NEAR(value(buf[0]), 2 * value(in[0]), 70);
    EXPECT_NEAR(value(buf[1]), 2 * value(in[1]), 70);
    EXPECT_EQ(value(buf[2]), 7903);  // clipped at the table's end
    EXPECT_EQ(value(buf[3]), 0);
    // The doubled samples have to be replaced, since the clipped one no longer holds its input.
    std::memcpy(buf, in, 4);
    audio_gain(0, 0, 1);
    audio_record(buf, 4);
    for (u_char b : buf)
        EXPECT_EQ(value(b), 0);
    close(fd);
}

TEST_F(AudioDevice, ShowPrintsDeviceAndSettings)
{
    make_devices();
    const int fd = audio_init("/dev/audio", 320);
    ASSERT_GT(fd, 0);
    audio_gain(140, 0, 2);
    testing::internal::CaptureStdout();
    audio_show();
    const std::string out = testing::internal::GetCapturedStdout();
    // The lines are searched for one by one, so other output of audio_show does not disturb the
    // test.
    EXPECT_NE(out.find("audio: name tempus-codec, version 1, config mulaw-8000\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("audio: rate 8000, chan 1, prec 8, code 1, gain 140, mon 0, port 2\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("audio: samples 0, eof 0, pause 0, error 0, waiting 0, balance 0\n"),
              std::string::npos)
        << out;
    close(fd);
}

TEST(AudioClaim, OneClockHoldsTheDevice)
{
    audio_codec_reset();
    log_capture log;
    // The holder is known by its address, not its name; the name serves the refusal message. A
    // repeated claim by the holder succeeds and needs no second release.
    int a = 0, b = 0;
    EXPECT_EQ(audio_claim(&a, "IRIG(0)"), 1);
    EXPECT_EQ(audio_claim(&a, "IRIG(0)"), 1);
    EXPECT_EQ(audio_claim(&b, "CHU(1)"), 0);
    EXPECT_TRUE(log.has("audio: CHU(1) refused: the audio device already serves another clock"))
        << log.text();
    audio_release(&b);  // not the holder: nothing changes
    EXPECT_EQ(audio_claim(&b, "CHU(1)"), 0);
    audio_release(&a);
    EXPECT_EQ(audio_claim(&b, "CHU(1)"), 1);
    // The claim must not outlive the test, as it is keyed to the address of a local variable.
    audio_release(&b);
}

}  // namespace
