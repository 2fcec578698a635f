// Fuzz target over the reference clock drivers' input: the first octet of
// an input picks a registered driver (fuzz_refclock_targets.cpp); the rest
// is split at 0x0a-terminated pieces (at most 200 octets each) into device
// readings handed to the driver's receive routine as the main loop would,
// or given whole to the row's own feed. Now and then a second passes (the
// clock's timer runs) and the clock is polled.
// The daemon core beyond the framework is left out (wrapped at link time),
// so samples and events go nowhere. Runs in an IPC namespace of its own.
#include <sched.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz_refclock_targets.h"
#include "ntp.h"
#include "ntp_proto.h"
#include "ntp_refclock.h"
#include "ntp_stdlib.h"
#include "ntp_syslog.h"
#include "ntp_systime.h"
#include "ntp_timer.h"
#include "recvbuff.h"
#include "refclock_sinks.h"

namespace {

constexpr size_t kPiece = 200;

struct peer *start(const fuzz_refclock_target &t, struct peer *p)
{
    std::memset(p, 0, sizeof(*p));
    p->srcadr.sa4.sin_family = AF_INET;
    p->srcadr.sa4.sin_addr.s_addr =
        htonl(0x7f7f0000u | (static_cast<u_int32>(t.type) << 8) | static_cast<u_int32>(t.unit));
    p->hmode = MODE_CLIENT;
    p->minpoll = p->maxpoll = p->hpoll = 4;
    p->ttl = t.mode;
    if (t.prepare)
        t.prepare(t.unit);
    return refclock_newpeer(p) ? p : nullptr;
}

void feed_readings(struct peer *p, const uint8_t *data, size_t size)
{
    struct refclockproc *pp = p->procptr;
    if (pp->io.clock_recv == nullptr)
        return;
    size_t at = 0;
    while (at < size) {
        size_t n = 0;
        while (at + n < size && n < kPiece && data[at + n] != 0x0a)
            n++;
        if (at + n < size && n < kPiece)
            n++;  // the newline belongs to the reading
        recvbuf rb{};
        std::memcpy(rb.recv_space.X_recv_octets, data + at, n);
        rb.recv_length = static_cast<int>(n);
        rb.recv_peer = p;
        rb.fd = pp->io.fd;
        get_systime(&rb.recv_time);
        rb.receiver = pp->io.clock_recv;
        pp->io.clock_recv(&rb);
        if (p->procptr == nullptr)
            return;
        if (n > 0 && (data[at] & 0x80)) {
            // A second passes: the clock's timed action may fall due.
            current_time++;
            refclock_timer(p);
            if (p->procptr == nullptr)
                return;
            refclock_transmit(p);
        }
        at += n;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The segments of the fuzz run are its own, never the host's.
    if (unshare(CLONE_NEWIPC) != 0)
        return 1;
    change_logfile("/dev/null", 0);
    init_lib();
    sys_precision = -20;
    init_refclock();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const fuzz_refclock_target &t = fuzz_refclock_targets[data[0] % fuzz_refclock_ntargets];
    auto p = std::make_unique<struct peer>();
    if (start(t, p.get()) == nullptr)
        return 0;
    if (t.feed == fuzz_feed::custom)
        t.custom(p.get(), data + 1, size - 1);
    else
        feed_readings(p.get(), data + 1, size - 1);
    refclock_unpeer(p.get());
    return 0;
}
