// A clock line for driver unit tests that run in a private /dev: the
// receiver's end of a pty behind /dev/<name>, a reading handed to the
// driver's receive routine as the input handler would, and the NTP
// seconds of a UTC date and an arrival stamp to hand it with.
#ifndef TESTS_SUPPORT_REFCLOCK_LINE_H
#define TESTS_SUPPORT_REFCLOCK_LINE_H

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <string>

#include "ntp.h"
#include "ntp_refclock.h"
#include "recvbuff.h"

namespace refline {

// A receiver's end of the line: /dev/<name> leads to the pty's slave.
struct Receiver {
    int master = -1;
    int slave = -1;
    std::string link;
    explicit Receiver(const std::string &name)
    {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            return;
        const std::string path = ptsname(master);
        slave = open(path.c_str(), O_RDWR | O_NOCTTY);
        link = "/dev/" + name;
        unlink(link.c_str());
        if (symlink(path.c_str(), link.c_str()) != 0)
            link.clear();
    }
    ~Receiver()
    {
        if (!link.empty())
            unlink(link.c_str());
        if (slave >= 0)
            close(slave);
        if (master >= 0)
            close(master);
    }
    // Everything the driver wrote since the last call.
    std::string written()
    {
        std::string out;
        char buf[512];
        for (int tries = 0; tries < 20; tries++) {
            const ssize_t n = read(master, buf, sizeof(buf));
            if (n > 0) {
                out.append(buf, static_cast<size_t>(n));
                tries = 0;
                continue;
            }
            usleep(2000);
        }
        return out;
    }
};

constexpr u_int32 kUnixToNtp = 2208988800u;

// NTP seconds of a UTC date and time.
inline u_int32 ntp_of(int y, int mo, int d, int h, int mi, int s)
{
    struct tm t {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return static_cast<u_int32>(timegm(&t)) + kUnixToNtp;
}

// An arrival stamp: NTP seconds and a fraction of a second.
inline l_fp stamp_of(u_int32 secs, double frac = 0.0)
{
    l_fp t{};
    t.l_ui = secs;
    t.l_uf = static_cast<u_int32>(std::ldexp(frac, 32));
    return t;
}

inline void feed(struct peer *p, const std::string &data, l_fp when)
{
    recvbuf rb{};
    const size_t n = data.size() < sizeof(rb.recv_space.X_recv_octets)
                         ? data.size()
                         : sizeof(rb.recv_space.X_recv_octets);
    std::memcpy(rb.recv_space.X_recv_octets, data.data(), n);
    rb.recv_length = static_cast<int>(n);
    rb.recv_peer = p;
    rb.fd = p->procptr->io.fd;
    rb.recv_time = when;
    rb.receiver = p->procptr->io.clock_recv;
    p->procptr->io.clock_recv(&rb);
}

}  // namespace refline

#endif
