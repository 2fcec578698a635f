// What the framework offers the drivers beyond the clock records: a clock
// device opened and registered as the clock's input, the driver's unit
// record owned by a holder, the shutdown that closes the one and frees
// the other, and the on-time mark of receivers that end each code with a
// line end of its own.
#ifndef NTP_REFCLOCK_DRIVER_H
#define NTP_REFCLOCK_DRIVER_H

#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

#include "ntp.h"
#include "ntp_fp.h"
#include "ntp_io.h"
#include "ntp_malloc.h"
#include "ntp_refclock.h"
#include "recvbuff.h"

// ---- the clock's device ----
// A descriptor that an open made 0 (a daemon started without standard
// input), moved to another one with its close-on-exec flag, 0 closed:
// descriptor 0 is never a clock's. Others, and -1, come back unchanged;
// -1 (and errno) when it cannot be moved.
int refclock_fd_off_zero(int fd);
// Registers the open descriptor fd as the clock's input, read by recv (the
// association as source, whole buffers); 1 done, 0 failed: fd is then
// closed and io.fd is -1.
int refclock_attach(struct peer *peer, int fd, void (*recv)(struct recvbuf *));
// Opens dev with refclock_open and registers it with refclock_attach;
// 1 done, 0 failed with nothing left open.
int refclock_open_attach(struct peer *peer, const char *dev, u_int speed, u_int lflags,
                         void (*recv)(struct recvbuf *));
// Unregisters and closes the clock's device, when it has one (io.fd not -1).
void refclock_detach(struct refclockproc *pp);

// ---- the unit record ----
// A driver's unit record lives from its start to its shutdown: made
// zero-filled through emalloc_zero (running out of memory ends the
// program), parked behind the clock's unitptr while the clock runs, and
// freed by the holder that takes it back.
template <class T>
struct refclock_unit_free {
    void operator()(T *up) const noexcept
    {
        up->~T();
        std::free(up);
    }
};
template <class T>
using refclock_unit = std::unique_ptr<T, refclock_unit_free<T>>;

// A new unit record: zero-filled, then its members' own initial values.
template <class T>
refclock_unit<T> refclock_unit_new()
{
    return refclock_unit<T>(::new (emalloc_zero(sizeof(T))) T());
}

// Hands the record to the clock until refclock_unit_take; the record.
template <class T>
T *refclock_unit_give(struct refclockproc *pp, refclock_unit<T> up)
{
    pp->unitptr = up.release();
    return static_cast<T *>(pp->unitptr);
}

// Takes the clock's record back (none after a start that failed early);
// unitptr is empty afterwards, and the record goes with the holder.
template <class T>
refclock_unit<T> refclock_unit_take(struct refclockproc *pp)
{
    T *up = static_cast<T *>(pp->unitptr);
    pp->unitptr = nullptr;
    return refclock_unit<T>(up);
}

// ---- shutdown ----
// The shutdown of a driver whose clock has a device and a unit record T:
// the device is closed, then the record freed.
template <class T>
void refclock_shutdown_unit(int, struct peer *peer)
{
    refclock_detach(peer->procptr);
    refclock_unit<T> up = refclock_unit_take<T>(peer->procptr);
}
// The shutdown of a driver whose clock has a device and no unit record.
void refclock_shutdown_device(int unit, struct peer *peer);

// ---- the on-time mark ----
// A receiver that ends each code with CR LF hands over two lines per code
// in canonical mode: the code, and an empty line. The arrival of a line
// end marks the second of the code that follows it.

// A line end: it flips the driver's switch, which a code line sets; one
// that finds the switch clear is the mark, and its arrival is kept in
// *mark. True when it was the mark.
template <class Switch>
bool refclock_line_end(Switch *sw, l_fp *mark, l_fp stamp)
{
    const bool is_mark = *sw == 0;
    if (is_mark)
        *mark = stamp;
    *sw = is_mark ? 1 : 0;
    return is_mark;
}
// A code line: its receive time is the mark kept before it, and its own
// arrival is kept in the mark's place (for a code that no line end marks).
void refclock_line_code(struct refclockproc *pp, l_fp *mark, l_fp stamp);

// Reads a reading of such a receiver into the clock's a_lastcode
// (refclock_gtlin): a line end is taken by refclock_line_end and gives 0;
// a code gets its lencode and its receive time (refclock_line_code) and
// sets the switch. The code's length.
template <class Switch>
int refclock_gtlin_marked(struct recvbuf *rbufp, Switch *sw, l_fp *mark)
{
    struct refclockproc *pp = rbufp->recv_peer->procptr;
    l_fp stamp{};
    const int len = refclock_gtlin(rbufp, pp->a_lastcode, BMAX, &stamp);
    if (len <= 0) {
        refclock_line_end(sw, mark, stamp);
        return 0;
    }
    pp->lencode = len;
    refclock_line_code(pp, mark, stamp);
    *sw = 1;
    return len;
}

#endif
