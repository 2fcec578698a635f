// The test generator of audio time codes (see audio_signal.h):
//   tempus_audiogen --mode irig-b|irig-e|chu-fsk|chu-modem
//                   (--out PATH | --fd N) [--seconds S] [--start UNIX]
//                   [--realtime] [--shift S] [--level A] [--noise RMS]
//                   [--ppm F] [--together]
// Audio goes out as raw 8000-Hz mu-law in blocks of 320 bytes; with
// --realtime each block is written once its last sample's time has passed
// (blocks a full FIFO cannot take are dropped, as a codec overruns), and
// the modem's characters each once its last bit has passed. --shift
// sends now what a transmitter would send S seconds later (the signal's
// times, and --start, are true time plus S). --together writes each of
// the modem's bursts in one write, once its last character is done. Without
// --realtime the signal from --start on is written as fast as possible.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "audio_signal.h"

namespace {

volatile sig_atomic_t stop = 0;
double shift = 0;  // signal time minus true time

double now_real()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

// Sleeps until the true time of signal time t.
void sleep_until(double t)
{
    t -= shift;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(std::floor(t));
    ts.tv_nsec = static_cast<long>((t - std::floor(t)) * 1e9);
    while (!stop && clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &ts, nullptr) == EINTR) {}
}

int usage()
{
    std::fprintf(stderr,
                 "usage: tempus_audiogen --mode irig-b|irig-e|chu-fsk|chu-modem "
                 "(--out PATH | --fd N) [--seconds S] [--start UNIX] [--realtime] "
                 "[--shift S] [--level A] [--noise RMS] [--ppm F] [--together]\n");
    return 2;
}

int run_modem(int fd, double start, double seconds, bool realtime, bool together)
{
    const double end = seconds > 0 ? start + seconds : 1e18;
    for (double minute = std::floor(start / 60) * 60; !stop && minute < end; minute += 60) {
        for (int s = 31; s <= 39 && !stop; s++) {
            const auto burst = audiosig::chu_burst(static_cast<time_t>(minute), s);
            if (together) {
                const double done = minute + s + burst.size() * audiosig::kChuChar;
                if (done < start || done > end)
                    continue;
                if (realtime)
                    sleep_until(done);
                if (write(fd, burst.data(), burst.size()) < 0 && errno != EAGAIN)
                    return 1;
                continue;
            }
            for (size_t j = 0; j < burst.size() && !stop; j++) {
                const double done = minute + s + (j + 1) * audiosig::kChuChar;
                if (done < start || done > end)
                    continue;
                if (realtime)
                    sleep_until(done);
                if (write(fd, &burst[j], 1) != 1 && errno != EAGAIN)
                    return 1;
            }
        }
    }
    return 0;
}

int run_audio(int fd, audiosig::source &src, double start, double seconds, bool realtime)
{
    constexpr size_t kBlock = 320;
    uint8_t buf[kBlock];
    const uint64_t total =
        seconds > 0 ? static_cast<uint64_t>(seconds * audiosig::kRate) : UINT64_MAX;
    while (!stop && src.produced() < total) {
        src.fill(buf, kBlock);
        if (realtime) {
            sleep_until(src.time_of(src.produced() - 1) + 1.0 / audiosig::kRate);
            const ssize_t n = write(fd, buf, kBlock);
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return 1;
        } else {
            size_t off = 0;
            while (off < kBlock) {
                const ssize_t n = write(fd, buf + off, kBlock - off);
                if (n <= 0)
                    return 1;
                off += static_cast<size_t>(n);
            }
        }
    }
    (void)start;
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string mode, out;
    int fd = -1;
    double seconds = 0, start = -1;
    bool realtime = false, together = false;
    audiosig::options opt;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        auto next = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        const char *v = nullptr;
        if (a == "--realtime" || a == "--together") {
            (a == "--realtime" ? realtime : together) = true;
            continue;
        }
        if ((v = next()) == nullptr)
            return usage();
        if (a == "--mode")
            mode = v;
        else if (a == "--out")
            out = v;
        else if (a == "--fd")
            fd = std::atoi(v);
        else if (a == "--seconds")
            seconds = std::atof(v);
        else if (a == "--start")
            start = std::atof(v);
        else if (a == "--shift")
            shift = std::atof(v);
        else if (a == "--level")
            opt.level = std::atof(v);
        else if (a == "--noise")
            opt.noise = std::atof(v);
        else if (a == "--ppm")
            opt.ppm = std::atof(v);
        else
            return usage();
    }
    if (mode.empty() || (out.empty() && fd < 0))
        return usage();
    if (!out.empty()) {
        fd = open(out.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | (realtime ? O_NONBLOCK : 0));
        if (fd < 0 && errno == ENXIO)
            fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            std::perror(out.c_str());
            return 1;
        }
    }
    std::signal(SIGTERM, [](int) { stop = 1; });
    std::signal(SIGINT, [](int) { stop = 1; });
    std::signal(SIGPIPE, SIG_IGN);
    if (start < 0)
        start = std::floor(now_real() + shift) + 1;
    if (mode == "chu-modem")
        return run_modem(fd, start, seconds, realtime, together);
    std::unique_ptr<audiosig::source> src;
    if (mode == "irig-b" || mode == "irig-e")
        src = std::make_unique<audiosig::irig_source>(start, opt, mode == "irig-e");
    else if (mode == "chu-fsk")
        src = std::make_unique<audiosig::chu_source>(start, opt);
    else
        return usage();
    return run_audio(fd, *src, start, seconds, realtime);
}
