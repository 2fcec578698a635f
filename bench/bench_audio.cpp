// Decoding speed of the audio time-code clocks: IRIG-B, IRIG-E and CHU FSK
// from the test generator, fed to the running driver in blocks of the
// device's size with their arrival stamps, as fast as it takes them.
// Prints the decoded audio seconds per CPU second and the allocations made
// while decoding (there should be none per sample). The devices are in a
// /dev of the process's own (needs the super-user).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "../tests/support/audio_signal.h"
#include "../tests/support/private_dev.h"
#include "ntp.h"
#include "ntp_proto.h"
#include "ntp_refclock.h"
#include "ntp_stdlib.h"
#include "ntp_syslog.h"
#include "ntp_timer.h"
#include "recvbuff.h"
#include "refclock_sinks.h"

extern "C" {
// Every allocation of the process is counted.
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
}

namespace {
unsigned long allocations = 0;
}

extern "C" {
void *malloc(size_t n)
{
    ++allocations;
    return __libc_malloc(n);
}
void *calloc(size_t n, size_t m)
{
    ++allocations;
    return __libc_calloc(n, m);
}
void *realloc(void *p, size_t n)
{
    ++allocations;
    return __libc_realloc(p, n);
}
}

namespace {

constexpr double kSeconds = 120;

double cpu_now()
{
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

l_fp ntp_of(double unix_time)
{
    l_fp t{};
    const double ntp = unix_time + JAN_1970;
    t.l_ui = static_cast<u_int32>(std::floor(ntp));
    t.l_uf = static_cast<u_int32>(std::ldexp(ntp - std::floor(ntp), 32));
    return t;
}

void run(const char *name, int type, audiosig::source &src, size_t block)
{
    const size_t total = static_cast<size_t>(kSeconds * audiosig::kRate);
    std::vector<u_char> samples(total);
    src.fill(samples.data(), total);
    auto p = std::make_unique<struct peer>();
    p->srcadr.sa4.sin_family = AF_INET;
    p->srcadr.sa4.sin_addr.s_addr = htonl(0x7f7f0000u | static_cast<u_int32>(type) << 8);
    p->hmode = MODE_CLIENT;
    p->minpoll = p->maxpoll = p->hpoll = 4;
    if (!refclock_newpeer(p.get())) {
        std::printf("%s: the clock does not start\n", name);
        return;
    }
    struct refclockproc *pp = p->procptr;
    recvbuf rb{};
    rb.recv_peer = p.get();
    rb.fd = pp->io.fd;
    rb.receiver = pp->io.clock_recv;
    const unsigned long allocs_before = allocations;
    const double t0 = cpu_now();
    for (size_t at = 0; at + block <= total; at += block) {
        std::memcpy(rb.recv_space.X_recv_octets, samples.data() + at, block);
        rb.recv_length = static_cast<int>(block);
        rb.recv_time = ntp_of(src.time_of(at + block));
        pp->io.clock_recv(&rb);
        if ((at + block) % audiosig::kRate < block) {
            current_time++;
            refclock_timer(p.get());
        }
    }
    const double cpu = cpu_now() - t0;
    const unsigned long allocs = allocations - allocs_before;
    std::printf(
        "%-8s %6.0f audio seconds in %.3f CPU s: %7.1f audio seconds per CPU second, "
        "%.2f us per sample, %lu allocations while decoding\n",
        name, kSeconds, cpu, kSeconds / cpu, cpu / static_cast<double>(total) * 1e6, allocs);
    refclock_unpeer(p.get());
}

}  // namespace

int main()
{
    if (!privdev::enter()) {
        std::printf("bench_audio: needs a /dev of its own (the super-user)\n");
        return 0;
    }
    mkfifo("/dev/audio", 0600);
    const int fd = open("/dev/audioctl", O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0)
        close(fd);
    change_logfile("/dev/null", 0);
    init_lib();
    sys_precision = -20;
    init_refclock();
    const double start = 1791460800;
    audiosig::options o;
    o.level = 2200;
    o.ppm = 20;
    o.noise = 30;
    audiosig::irig_source b(start, o, false);
    run("irig-b", 6, b, 320);
    audiosig::irig_source e(start, o, true);
    run("irig-e", 6, e, 320);
    audiosig::options c;
    c.level = 200;
    audiosig::chu_source chu(start, c);
    run("chu-fsk", 7, chu, 240);
    return 0;
}
