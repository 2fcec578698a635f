// How well the daemon keeps a clock, in simulated time: one client and one
// server with 100 us base delay and 100 us of exponential jitter each way,
// a clock that starts 0.1 s off with a frequency error of 100 PPM and a
// random-walk wander of 1 ppb/s, for 10,000 simulated seconds, once with
// the daemon's own loop and once with the kernel's. Reports the time to
// synchronise (offset below 1 ms and staying there) and, after it, the RMS
// and maximum offset and the RMS frequency error.
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "keeps_clock/simnet.h"
#include "ntp_loopfilter.h"

namespace {

constexpr long kSeconds = 10000;
constexpr double kSyncedWithin = 1e-3;

struct Figures {
    double sync_s;      // seconds to synchronise, -1 never
    double rms_offset;  // s, after synchronising
    double max_offset;  // s
    double rms_freq;    // PPM
};

// The frequency error left after the correction in use, PPM.
double residual_ppm(bool kernel)
{
    double correction = drift_comp * 1e6;
    if (kernel)
        correction = static_cast<double>(simclock::kernel().time_freq) / (1000.0 * 4294967296.0);
    return simclock::frequency_error_ppm() + correction;
}

Figures run(bool kernel)
{
    simnet::Options opt;
    opt.clock.offset_s = 0.1;
    opt.clock.freq_ppm = 100.0;
    opt.clock.wander_ppm = 0.001;
    opt.clock.wander_seed = 7;
    // The simulation ticks on whole true seconds and the simulated kernel
    // hands out an adjtime slew at each whole second of the clock's own.
    // Once the clock is within microseconds, the two coincide and every
    // crossing of zero either drops a second's slew or lets the next one
    // replace it, a 100 us jolt of the daemon's loop that no real timer,
    // free-running against the clock's seconds, would see. Half a second
    // apart they never meet.
    opt.clock.true_start_ns = simclock::kDefaultStart + 500000000;
    opt.kernel_loop = kernel;
    opt.seed = 3;
    simnet::start(opt);
    simnet::Server srv;
    srv.delay = 100e-6;
    srv.jitter = 100e-6;
    simnet::add_server(srv);

    std::vector<double> offset(kSeconds), freq(kSeconds);
    simnet::run_each(static_cast<double>(kSeconds), [&](long s) {
        offset[s] = simclock::true_offset();
        freq[s] = residual_ppm(kernel);
    });

    long synced = kSeconds;
    while (synced > 0 && std::fabs(offset[synced - 1]) < kSyncedWithin)
        synced--;
    Figures f{-1, 0, 0, 0};
    if (synced >= kSeconds)
        return f;
    f.sync_s = static_cast<double>(synced + 1);
    double so = 0, sf = 0;
    for (long s = synced; s < kSeconds; s++) {
        so += offset[s] * offset[s];
        sf += freq[s] * freq[s];
        f.max_offset = std::max(f.max_offset, std::fabs(offset[s]));
    }
    const auto n = static_cast<double>(kSeconds - synced);
    f.rms_offset = std::sqrt(so / n);
    f.rms_freq = std::sqrt(sf / n);
    return f;
}

// The daemon's state is process-wide: each loop runs in a child of its own.
bool run_in_child(bool kernel, Figures &out)
{
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    const pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        close(fds[0]);
        const Figures f = run(kernel);
        const bool ok = write(fds[1], &f, sizeof f) == static_cast<ssize_t>(sizeof f);
        _exit(ok ? 0 : 1);
    }
    close(fds[1]);
    const bool got = read(fds[0], &out, sizeof out) == static_cast<ssize_t>(sizeof out);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return got && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void print(const char *name, const Figures &f)
{
    if (f.sync_s < 0) {
        std::printf("%s loop: never synchronised within %ld s\n", name, kSeconds);
        return;
    }
    std::printf(
        "%s loop: synchronised after %.0f s; then RMS offset %.1f us, max %.1f us, "
        "RMS frequency error %.3f PPM\n",
        name, f.sync_s, f.rms_offset * 1e6, f.max_offset * 1e6, f.rms_freq);
}

}  // namespace

int main()
{
    Figures daemon{}, kernel{};
    if (!run_in_child(false, daemon) || !run_in_child(true, kernel)) {
        std::fprintf(stderr, "bench_discipline: a simulation run failed\n");
        return 1;
    }
    std::printf(
        "goal: synchronised within 1000 s; then RMS offset <= 300 us, max <= 1000 us, "
        "RMS frequency error <= 10 PPM\n");
    print("daemon", daemon);
    print("kernel", kernel);
    std::printf(
        "daemon sync %.0f s rms %.1f us max %.1f us freq %.3f ppm | kernel sync %.0f s "
        "rms %.1f us max %.1f us freq %.3f ppm\n",
        daemon.sync_s, daemon.rms_offset * 1e6, daemon.max_offset * 1e6, daemon.rms_freq,
        kernel.sync_s, kernel.rms_offset * 1e6, kernel.max_offset * 1e6, kernel.rms_freq);
    return 0;
}
