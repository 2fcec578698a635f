// The virtual codec behind the audio decoders. Linux offers no audio
// device with a control device of this kind, so the codec's settings live
// here: the information requests read and write them, a set request's
// fields are noted in a short log, and the record path applies the record
// gain to the samples, so that a decoder's gain loop acts on what it reads.
#include "audio.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <array>

#include "ntp_syslog.h"

namespace {

constexpr char kCtlDevice[] = "/dev/audioctl";
constexpr size_t kLogRoom = 64;
constexpr u_int kUnity = 127;  // the record gain that passes samples unchanged

// The request log is a fixed ring, so that the once-a-second gain request
// allocates nothing.
constexpr size_t kLogLine = 160;
struct codec {
    audio_info state{};
    std::array<std::array<char, kLogLine>, kLogRoom> log{};
    size_t log_next = 0;  // slot of the next line
    size_t log_used = 0;
    // When nonzero, audio_ioctl fails with this errno for every open descriptor.
    int fail_errno = 0;
    // Identity of the clock holding the device; it is compared, never dereferenced.
    const void *owner = nullptr;
};

audio_info power_on()
{
    audio_info i{};
    for (audio_prinfo *p : {&i.play, &i.record}) {
        p->sample_rate = 8000;
        p->channels = 1;
        p->precision = 8;
        p->encoding = AUDIO_ENCODING_ULAW;
        p->gain = kUnity;
        p->port = 1;
        p->buffer_size = 1024;
        p->avail_ports = AUDIO_MICROPHONE | AUDIO_LINE_IN;
    }
    return i;
}

codec &the_codec()
{
    static codec c = [] {
        codec n;
        n.state = power_on();
        return n;
    }();
    return c;
}

// The process's audio module: one device, whose control descriptor and
// remembered settings every audio clock would share.
int ctl_fd = -1;
// Serves as both request and reply: a set request overwrites it with the codec's full state.
audio_info info;
audio_device device;
// The monitor gain and port last requested; -1 means none yet, so the next audio_gain sends them.
int o_mongain = -1;
int o_port = -1;

// Magnitudes of the decoding table, entries 0 to 127.
struct mulaw_mag {
    // Ascending order is required here, because audio_record searches the array with
    // std::lower_bound.
    double m[128];
    mulaw_mag()
    {
        double comp[256];
        audio_mulaw_table(comp);
        std::copy(comp, comp + 128, m);
    }
};

const mulaw_mag &magnitudes()
{
    static const mulaw_mag t;
    return t;
}

// A line being built, cut at the ring's line length.
struct line_buf {
    std::array<char, kLogLine> text{};
    size_t len = 0;
    void add(const char *fmt, const char *name, unsigned v)
    {
        if (len >= text.size() - 1)
            return;
        const int n = std::snprintf(text.data() + len, text.size() - len, fmt, name, v);
        // snprintf returns the length it wanted, not what it wrote, so a cut line has to be
        // clamped to the last usable position.
        if (n > 0)
            len = std::min(text.size() - 1, len + static_cast<size_t>(n));
    }
};

void note(const char *line)
{
    codec &c = the_codec();
    std::snprintf(c.log[c.log_next].data(), kLogLine, "%s", line);
    // Once the ring is full, the next slot holds the oldest line, which the next note overwrites.
    c.log_next = (c.log_next + 1) % kLogRoom;
    c.log_used = std::min(c.log_used + 1, kLogRoom);
}

// Applies one set-request field; its note when given.
template <typename T>
void apply(line_buf &line, const char *name, T &dst, T src)
{
    // An all-ones field means "leave unchanged" and is neither stored nor noted. The cast matters
    // for types narrower than int: ~ promotes to int and gives -1, which becomes 255 again as
    // u_char.
    if (src == static_cast<T>(~T{0}))
        return;
    dst = src;
    line.add(" %s=%u", name, static_cast<unsigned>(src));
}

void apply_prinfo(line_buf &line, const char *dir, audio_prinfo &dst, const audio_prinfo &src)
{
    char n[32];
    // Every call reuses the one buffer, so a returned name lasts only until the next call; apply
    // formats it at once.
    auto f = [&](const char *field) {
        std::snprintf(n, sizeof n, "%s.%s", dir, field);
        return n;
    };
    apply(line, f("sample_rate"), dst.sample_rate, src.sample_rate);
    apply(line, f("channels"), dst.channels, src.channels);
    apply(line, f("precision"), dst.precision, src.precision);
    apply(line, f("encoding"), dst.encoding, src.encoding);
    apply(line, f("gain"), dst.gain, src.gain);
    apply(line, f("port"), dst.port, src.port);
    apply(line, f("buffer_size"), dst.buffer_size, src.buffer_size);
    apply(line, f("pause"), dst.pause, src.pause);
    apply(line, f("error"), dst.error, src.error);
    apply(line, f("balance"), dst.balance, src.balance);
    // Clamped after the note is written, so the log shows the gain as requested while the state
    // holds the limited one.
    dst.gain = std::min<u_int>(dst.gain, AUDIO_MAX_GAIN);
}

void set_info(audio_info *req)
{
    codec &c = the_codec();
    // Saved before the request is applied, since the request may clear the flag. The reply then
    // carries the old value, so the caller that clears an overrun also learns of it.
    const u_char lost = c.state.record.error;
    line_buf line;
    line.add("%s", "SETINFO", 0);
    apply_prinfo(line, "play", c.state.play, req->play);
    apply_prinfo(line, "record", c.state.record, req->record);
    apply(line, "monitor_gain", c.state.monitor_gain, req->monitor_gain);
    c.state.monitor_gain = std::min<u_int>(c.state.monitor_gain, AUDIO_MAX_GAIN);
    note(line.text.data());
    *req = c.state;
    req->record.error = lost;
}

void close_ctl()
{
    if (ctl_fd >= 0)
        close(ctl_fd);
    ctl_fd = -1;
}

}  // namespace

// Magnitudes rise in steps that double after every 16th entry: entries 1 to 16 are 1, 3, 5 up to
// 31, entry 17 is 35, entry 32 is 95 and entry 33 is 103. The upper half mirrors the lower with
// the sign reversed.
void audio_mulaw_table(double comp[256])
{
    comp[0] = 0.0;
    comp[1] = 1.0;
    comp[2] = 3.0;
    double step = 2.0;
    for (int i = 3; i < 128; i++) {
        comp[i] = comp[i - 1] + step;
        if (i % 16 == 0)
            step *= 2.0;
    }
    for (int i = 0; i < 128; i++)
        comp[i + 128] = -comp[i];
}

// No request reaches the kernel. The descriptor only has to be open, and whichever one is passed,
// the same process-wide codec answers.
int audio_ioctl(int fd, int request, void *arg)
{
    codec &c = the_codec();
    if (fd < 0 || fcntl(fd, F_GETFD) < 0) {
        errno = EBADF;
        return -1;
    }
    if (c.fail_errno != 0) {
        errno = c.fail_errno;
        return -1;
    }
    switch (request) {
    // Reading leaves the record error flag as it is.
    case AUDIO_GETINFO:
        *static_cast<audio_info *>(arg) = c.state;
        note("GETINFO");
        return 0;
    case AUDIO_SETINFO: set_info(static_cast<audio_info *>(arg)); return 0;
    case AUDIO_GETDEV: {
        auto *d = static_cast<audio_device *>(arg);
        std::memset(d, 0, sizeof *d);
        std::snprintf(d->name, sizeof d->name, "%s", "tempus-codec");
        std::snprintf(d->version, sizeof d->version, "%s", "1");
        std::snprintf(d->config, sizeof d->config, "%s", "mulaw-8000");
        note("GETDEV");
        return 0;
    }
    default: errno = EINVAL; return -1;
    }
}

// Returns the audio descriptor, which the caller then owns, or a negative value. The control
// descriptor stays here in ctl_fd until close_ctl.
int audio_init(const char *dname, int bufsiz)
{
    const int fd = open(dname, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        msyslog(LOG_ERR, "audio_init: %s %m", dname);
        return fd;
    }
    // A clock that starts again after a release opens the control anew.
    close_ctl();
    ctl_fd = open(kCtlDevice, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (ctl_fd < 0) {
        msyslog(LOG_ERR, "audio_init: invalid control device <%s>", kCtlDevice);
        // On failure the caller gets no descriptor to close, so the audio device is closed here.
        close(fd);
        return ctl_fd;
    }
    AUDIO_INITINFO(&info);
    info.play.gain = AUDIO_MAX_GAIN;
    info.play.port = AUDIO_SPEAKER;
    info.record.buffer_size = static_cast<u_int>(bufsiz);
    const int rval = audio_ioctl(ctl_fd, AUDIO_SETINFO, &info);
    if (rval < 0) {
        msyslog(LOG_ERR, "audio: invalid control device parameters");
        close(fd);
        close_ctl();
        return rval;
    }
    return fd;
}

// Returns a negative value when the request fails, 1 when the record error flag was set before
// this call, and 0 otherwise. Both gains are limited to 0 to AUDIO_MAX_GAIN.
int audio_gain(int gain, int mongain, int port)
{
    audio_ioctl(ctl_fd, AUDIO_GETINFO, &info);
    // Only what this call changes goes in the request.
    AUDIO_INITINFO(&info);
    info.record.encoding = AUDIO_ENCODING_ULAW;
    // Sending 0 clears the flag in the codec; the reply puts its earlier value back in this field,
    // which the return below tests.
    info.record.error = 0;
    info.record.gain = static_cast<u_int>(std::clamp(gain, 0, AUDIO_MAX_GAIN));
    // The comparison uses the caller's unclamped value, so repeating an out-of-range gain does not
    // send it again.
    if (o_mongain != mongain) {
        info.monitor_gain = static_cast<u_int>(std::clamp(mongain, 0, AUDIO_MAX_GAIN));
        o_mongain = mongain;
    }
    if (o_port != port) {
        info.record.port = static_cast<u_int>(port);
        o_port = port;
    }
    const int rval = audio_ioctl(ctl_fd, AUDIO_SETINFO, &info);
    if (rval < 0) {
        msyslog(LOG_ERR, "audio_gain: %m");
        return rval;
    }
    return info.record.error ? 1 : 0;
}

void audio_show(void)
{
    audio_ioctl(ctl_fd, AUDIO_GETDEV, &device);
    std::printf("audio: name %s, version %s, config %s\n", device.name, device.version,
                device.config);
    audio_ioctl(ctl_fd, AUDIO_GETINFO, &info);
    std::printf("audio: rate %d, chan %d, prec %d, code %d, gain %d, mon %d, port %d\n",
                static_cast<int>(info.record.sample_rate), static_cast<int>(info.record.channels),
                static_cast<int>(info.record.precision), static_cast<int>(info.record.encoding),
                static_cast<int>(info.record.gain), static_cast<int>(info.monitor_gain),
                static_cast<int>(info.record.port));
    std::printf("audio: samples %d, eof %d, pause %d, error %d, waiting %d, balance %d\n",
                static_cast<int>(info.record.samples), static_cast<int>(info.record.eof),
                info.record.pause, info.record.error, info.record.waiting, info.record.balance);
}

// Scales mu-law samples in place by decoding, multiplying and picking the nearest code. With gain
// 63, byte 0xFD is entry 2, magnitude 3, scaled to about 1.49; entry 1 (magnitude 1) is nearer
// than entry 2, so 0xFE is stored.
void audio_record(u_char *buf, size_t n)
{
    codec &c = the_codec();
    // Samples are counted before the unity shortcut, so the total does not depend on the gain.
    c.state.record.samples += static_cast<u_int>(n);
    const u_int gain = c.state.record.gain;
    if (gain == kUnity)
        return;
    const double scale = static_cast<double>(gain) / kUnity;
    const double *m = magnitudes().m;
    for (size_t i = 0; i < n; i++) {
        // The bytes carry the code inverted. After flipping, bit 7 is the sign, which is kept
        // unchanged, and the low 7 bits index the magnitudes.
        const int idx = ~buf[i] & 0xff;
        const int neg = idx & 0x80;
        const double v = m[idx & 0x7f] * scale;
        // The nearest magnitude of the table, at most entry 127 (clipping).
        const double *hi = std::lower_bound(m, m + 128, v);
        // An index of 128 means the value lies above the whole table. Index 0 has no lower
        // neighbour to compare, and a tie keeps the larger magnitude.
        int k = static_cast<int>(hi - m);
        if (k >= 128)
            k = 127;
        else if (k > 0 && v - m[k - 1] < m[k] - v)
            k--;
        buf[i] = static_cast<u_char>(~(k | neg) & 0xff);
    }
}

// Returns 1 when the device is free or already held by this owner, so claiming again is harmless;
// another owner gets 0 and a log entry.
int audio_claim(const void *owner, const char *who)
{
    codec &c = the_codec();
    if (c.owner == nullptr || c.owner == owner) {
        c.owner = owner;
        return 1;
    }
    msyslog(LOG_ERR, "audio: %s refused: the audio device already serves another clock", who);
    return 0;
}

void audio_release(const void *owner)
{
    codec &c = the_codec();
    // A call from anyone but the holder changes nothing, so a refused clock cannot take the device
    // from the one using it.
    if (owner == nullptr || c.owner != owner)
        return;
    c.owner = nullptr;
    close_ctl();
    // Forgetting these makes the next holder's first audio_gain send monitor gain and port again.
    // The codec's own settings survive a release.
    o_mongain = -1;
    o_port = -1;
}

audio_info audio_codec_info(void) { return the_codec().state; }

std::vector<std::string> audio_request_log(void)
{
    const codec &c = the_codec();
    std::vector<std::string> out;
    // Oldest line first. With 3 lines noted the index starts at (3 + 64 - 3) % 64 = 0; in a full
    // ring it starts at log_next. Adding kLogRoom keeps the unsigned subtraction from wrapping.
    for (size_t i = 0; i < c.log_used; i++)
        out.emplace_back(c.log[(c.log_next + kLogRoom - c.log_used + i) % kLogRoom].data());
    return out;
}

// The flag stays up until a set request writes the field or the codec is reset.
void audio_codec_overrun(void) { the_codec().state.record.error = 1; }

// Passing 0 ends the forced failures.
void audio_codec_fail(int err) { the_codec().fail_errno = err; }

void audio_codec_reset(void)
{
    codec &c = the_codec();
    close_ctl();
    o_mongain = -1;
    o_port = -1;
    c.state = power_on();
    // The old text stays in the slots, but with log_used at 0 it is no longer returned.
    c.log_next = c.log_used = 0;
    c.fail_errno = 0;
    c.owner = nullptr;
}
