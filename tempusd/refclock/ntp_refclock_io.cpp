// Clock devices: opening and setting up a serial line, registering it as
// a clock's input and closing it again, the two readers of a device
// reading, the on-time mark of line ends, and the hand-over of a reading
// from the input handler.
#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

#include "ntp_fp.h"
#include "ntp_io.h"
#include "ntp_refclock.h"
#include "ntp_refclock_driver.h"
#include "ntp_stdlib.h"
#include "ntp_syslog.h"
#include "recvbuff.h"

namespace {

// The terminal speed code of a bit rate; the rates drivers use, and the
// codes themselves so that a driver may pass either.
speed_t speed_code(u_int speed)
{
    static constexpr struct {
        u_int rate;
        speed_t code;
    } kSpeeds[] = {{50, B50},         {75, B75},        {110, B110},     {134, B134},
                   {150, B150},       {200, B200},      {300, B300},     {600, B600},
                   {1200, B1200},     {1800, B1800},    {2400, B2400},   {4800, B4800},
                   {9600, B9600},     {19200, B19200},  {38400, B38400}, {57600, B57600},
                   {115200, B115200}, {230400, B230400}};
    for (const auto &s : kSpeeds) {
        // Either column may match: 9600 is found as a rate and B9600 as a code, and both give
        // B9600.
        if (s.rate == speed || s.code == speed)
            return s.code;
    }
    // A rate outside the table, such as 14400, silently becomes 9600 bit/s.
    return B9600;
}

// Reads until nothing is left. The descriptor must be non-blocking, as refclock_open makes it: an
// empty line then ends the loop with an error, where a blocking one would wait here for input.
// Only an interrupted read is tried again.
void drain_input(int fd)
{
    char trash[128];
    for (;;) {
        ssize_t n = read(fd, trash, sizeof(trash));
        if (n > 0)
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
}

}  // namespace

int refclock_fd_off_zero(int fd)
{
    if (fd != 0)
        return fd;
    // The flag is read while descriptor 0 is still open, since a plain F_DUPFD copy starts without
    // close-on-exec.
    const int fdflags = fcntl(0, F_GETFD);
    const bool cloexec = fdflags >= 0 && (fdflags & FD_CLOEXEC) != 0;
    // The last argument is the lowest number allowed, so the copy cannot be 0 again.
    const int other = fcntl(0, cloexec ? F_DUPFD_CLOEXEC : F_DUPFD, 1);
    const int saved = errno;
    // Descriptor 0 is closed even when the copy failed, so the caller has nothing to clean up;
    // errno is kept across the close.
    close(0);
    errno = saved;
    return other;
}

int refclock_open(const char *dev, u_int speed, u_int lflags)
{
    // O_NONBLOCK keeps the open from waiting for carrier and lets drain_input end; O_NOCTTY keeps
    // the line from becoming the daemon's controlling terminal.
    int fd = open(dev, O_RDWR | O_NONBLOCK | O_NOCTTY, 0777);
    if (fd == 0) {
        // The open's error number is kept for the caller.
        const int saved = errno;
        fd = refclock_fd_off_zero(fd);
        errno = saved;
    }
    if (fd < 0) {
        msyslog(LOG_ERR, "refclock_open %s: %m", dev);
        return -1;
    }
    if (!refclock_setup(fd, speed, lflags) || !refclock_ioctl(fd, lflags)) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    drain_input(fd);
    return fd;
}

int refclock_setup(int fd, u_int speed, u_int lflags)
{
    struct termios ttyb {};
    if (tcgetattr(fd, &ttyb) < 0) {
        const int saved = errno;
        msyslog(LOG_ERR, "refclock_setup fd %d tcgetattr: %m", fd);
        errno = saved;
        return 0;
    }
    // Speed 0 keeps the line's present input, output and control modes, so LINE_7O1 and LINE_MODEM
    // have no effect then; only the local modes below are still set.
    if (speed != 0) {
        // ICRNL turns CR into a line end, so in canonical mode a code ending in CR LF arrives as
        // two lines, the second one empty.
        ttyb.c_iflag = IGNBRK | IGNPAR | ICRNL;
        ttyb.c_oflag = 0;
        ttyb.c_cflag = CLOCAL | CREAD | CS8;
        if (lflags & LINE_7O1)
            ttyb.c_cflag = CLOCAL | CREAD | PARENB | PARODD | CS7;
        const speed_t code = speed_code(speed);
        cfsetispeed(&ttyb, code);
        cfsetospeed(&ttyb, code);
        for (auto &cc : ttyb.c_cc)
            cc = 0;
        int ltemp = 0;
        // A device without modem lines fails here, which is only logged: ltemp stays 0, so the DSR
        // test below fails and CLOCAL stays set.
        if (ioctl(fd, TIOCMGET, &ltemp) < 0) {
            const int saved = errno;
            msyslog(LOG_ERR, "refclock_setup fd %d TIOCMGET: %m", fd);
            errno = saved;
        }
        if (debug)
            std::printf("refclock_setup fd %d modem status: 0x%x\n", fd,
                        static_cast<unsigned>(ltemp));
        if ((ltemp & TIOCM_DSR) && (lflags & LINE_MODEM))
            ttyb.c_cflag &= ~static_cast<tcflag_t>(CLOCAL);
    }
    ttyb.c_lflag = ICANON;
    // Raw mode undoes the canonical setting and the input translation, so CR arrives as it was
    // sent. VMIN is set here, after the loop above cleared the control characters.
    if (lflags & LINE_RAW) {
        ttyb.c_lflag = 0;
        ttyb.c_iflag = 0;
        ttyb.c_cc[VMIN] = 1;
    }
    if (lflags & LINE_ECHO)
        ttyb.c_lflag |= ECHO;
    if (tcsetattr(fd, TCSANOW, &ttyb) < 0) {
        const int saved = errno;
        msyslog(LOG_ERR, "refclock_setup fd %d TCSANOW: %m", fd);
        errno = saved;
        return 0;
    }
    // The flush follows the new settings, so that bytes received under the old ones are dropped. A
    // failure is logged but does not fail the setup.
    if (tcflush(fd, TCIOFLUSH) < 0) {
        const int saved = errno;
        msyslog(LOG_ERR, "refclock_setup fd %d tcflush(): %m", fd);
        errno = saved;
    }
    return 1;
}

int refclock_ioctl(int fd, u_int lflags)
{
    if (debug)
        std::printf("refclock_ioctl: fd %d flags 0x%x\n", fd, lflags);
    return 1;
}

int refclock_attach(struct peer *peer, int fd, void (*recv)(struct recvbuf *))
{
    struct refclockproc *pp = peer->procptr;
    // The record is filled in before io_addclock, because input may arrive as soon as the clock is
    // registered.
    pp->io.clock_recv = recv;
    pp->io.srcclock = peer;
    pp->io.datalen = 0;
    pp->io.fd = fd;
    // This function owns fd from the call on, so a caller must not close it after a failure.
    // Setting io.fd back to -1 keeps a later refclock_detach from closing a number that may by
    // then belong to something else.
    if (!io_addclock(&pp->io)) {
        const int saved = errno;  // for the caller's message
        close(fd);
        errno = saved;
        pp->io.fd = -1;
        return 0;
    }
    return 1;
}

int refclock_open_attach(struct peer *peer, const char *dev, u_int speed, u_int lflags,
                         void (*recv)(struct recvbuf *))
{
    const int fd = refclock_open(dev, speed, lflags);
    if (fd <= 0)
        return 0;
    return refclock_attach(peer, fd, recv);
}

void refclock_detach(struct refclockproc *pp)
{
    if (pp->io.fd != -1)
        io_closeclock(&pp->io);
}

void refclock_shutdown_device(int, struct peer *peer) { refclock_detach(peer->procptr); }

void refclock_line_code(struct refclockproc *pp, l_fp *mark, l_fp stamp)
{
    // With a line end kept at 10.000 and the code arriving at 10.050, lastrec becomes 10.000 and
    // the mark 10.050. If another code follows with no line end between, it gets 10.050.
    pp->lastrec = *mark;
    *mark = stamp;
}

int refclock_gtlin(struct recvbuf *rbufp, char *lineptr, int bmax, l_fp *tsptr)
{
    if (bmax <= 0)
        return 0;
    const int len = rbufp->recv_length < 0              ? 0
                    : rbufp->recv_length > RX_BUFF_SIZE ? RX_BUFF_SIZE
                                                        : rbufp->recv_length;
    const u_char *sp = rbufp->recv_space.X_recv_octets;
    int kept = 0;
    for (int i = 0; i < len && kept < bmax - 1; i++) {
        // The top bit is dropped as parity: 0xB5 becomes 0x35, the digit 5. Control characters, CR
        // and LF among them, are left out.
        const u_char c = sp[i] & 0x7f;
        if (c >= 0x20 && c <= 0x7e)
            lineptr[kept++] = static_cast<char>(c);
    }
    // When nothing is kept the buffer is not touched, so an empty line leaves the previous code in
    // a_lastcode. Callers must go by the returned length.
    if (kept > 0)
        lineptr[kept] = '\0';
    *tsptr = rbufp->recv_time;
    if (debug > 1)
        std::printf("refclock_gtlin: fd %d time %s timecode %d %s\n", rbufp->fd,
                    dolfptoa(rbufp->recv_time.l_ui, rbufp->recv_time.l_uf, 0, 6, 0), kept,
                    kept > 0 ? lineptr : "");
    return kept;
}

int refclock_gtraw(struct recvbuf *rbufp, char *lineptr, int bmax, l_fp *tsptr)
{
    if (bmax <= 0)
        return 0;
    int n = rbufp->recv_length < 0              ? 0
            : rbufp->recv_length > RX_BUFF_SIZE ? RX_BUFF_SIZE
                                                : rbufp->recv_length;
    if (n > bmax - 1)
        n = bmax - 1;
    for (int i = 0; i < n; i++)
        lineptr[i] = static_cast<char>(rbufp->recv_space.X_recv_octets[i]);
    // Unlike refclock_gtlin, this ends the buffer even for an empty reading. The bytes may
    // themselves include NUL, so the returned length is what counts.
    lineptr[n] = '\0';
    *tsptr = rbufp->recv_time;
    if (debug > 1)
        std::printf("refclock_gtraw: fd %d time %s timecode %d %s\n", rbufp->fd,
                    dolfptoa(rbufp->recv_time.l_ui, rbufp->recv_time.l_uf, 0, 6, 0), n, lineptr);
    return n;
}

// Runs inside the input signal handler: it only queues or frees.
int indicate_refclock_packet(struct refclockio *rio, struct recvbuf *rb)
{
    // Without an io_input, or when it returns non-zero, the buffer is queued for the main loop. A
    // zero return means the reading is used up, and the buffer is freed here, so io_input must not
    // free it itself.
    if (rio->io_input == nullptr || rio->io_input(rb) != 0) {
        add_full_recv_buffer(rb);
        return 0;
    }
    freerecvbuf(rb);
    return 1;
}
