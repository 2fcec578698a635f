// How fast the WWV/WWVH audio clock decodes: ten minutes of generated
// broadcast (with noise and a second station), encoded as mu-law once,
// then fed through the receive routine in the device's 320-byte blocks.
// Prints the audio seconds decoded per CPU second (the accelerated
// end-to-end runs need well above 100) and whether the clock was set.
// The daemon core beyond the clock framework is left out (wrapped at link
// time): samples and events go nowhere.
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "ntp.h"
#include "ntp_malloc.h"
#include "ntp_refclock.h"
#include "ntp_stdlib.h"
#include "ntp_systime.h"
#include "recvbuff.h"
#include "refclock_wwv.h"
#include "../tests/support/wwv_signal.h"
#include "refclock_sinks.h"

extern const struct refclock refclock_wwv;

namespace {

constexpr int kMinutes = 20;

double cpu_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

}  // namespace

int main()
{
    init_lib();
    wwvgen::options o;
    o.start_second = 17.5;
    o.noise = 200;
    o.second_station = true;
    wwvgen::signal gen(o);
    std::vector<unsigned char> audio(static_cast<size_t>(kMinutes) * 480000);
    for (auto &b : audio)
        b = wwvgen::signal::encode(gen.next());

    auto peer = std::make_unique<struct peer>();
    peer->srcadr.sa4.sin_family = AF_INET;
    auto *pp = static_cast<refclockproc *>(emalloc_zero(sizeof(refclockproc)));
    pp->conf = &refclock_wwv;
    pp->io.fd = -1;
    peer->procptr = pp;
    wwv::attach(peer.get());
    wwv::wwv_newgame(peer.get());

    const double t0 = cpu_seconds();
    recvbuf rb{};
    rb.recv_peer = peer.get();
    for (size_t at = 0; at + 320 <= audio.size(); at += 320) {
        std::memcpy(rb.recv_space.X_recv_octets, audio.data() + at, 320);
        rb.recv_length = 320;
        get_systime(&rb.recv_time);
        wwv::wwv_receive(&rb);
    }
    const double cpu = cpu_seconds() - t0;
    const auto *up = static_cast<wwv::wwvunit *>(pp->unitptr);
    std::printf("wwv: %d audio minutes decoded in %.3f CPU s: %.0f audio seconds per CPU second\n",
                kMinutes, cpu, kMinutes * 60 / cpu);
    std::printf("wwv: status %04x, clock %s, last code \"%s\"\n", up->status,
                (up->status & wwv::SET) ? "set" : "not set", pp->a_lastcode);
    wwv::detach(peer.get());
    std::free(pp);
    return 0;
}
