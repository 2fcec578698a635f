// Clock type 11: the Arbiter 1088A/B GPS receiver. Each poll runs a short
// dialogue (time quality, status, optionally the position) before the
// receiver is asked for time codes; the quality character of the dialogue
// becomes the sample's dispersion. The association's mode picks the "B"
// (mode 0) or "O" (mode 1) command family.
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ntp.h"
#include "ntp_fp.h"
#include "ntp_io.h"
#include "ntp_refclock.h"
#include "ntp_refclock_driver.h"
#include "ntp_status.h"
#include "ntp_stdlib.h"
#include "ntp_syslog.h"
#include "ntp_util.h"
#include "recvbuff.h"

namespace {

constexpr int kPrecision = -20;
constexpr u_int kSpeed = 9600;
constexpr int kLineMax = 128;
constexpr char kDescription[] = "Arbiter 1088A/B GPS Receiver";

struct arbunit {
    l_fp laststamp;  // arrival of the previous line
    int tcswitch;    // lines since the poll
    char qualchar;
    char status[40];
    char latlon[80];
};

arbunit *unit_of(struct peer *peer) { return static_cast<arbunit *>(peer->procptr->unitptr); }

void arb_write(struct peer *peer, const char *cmd)
{
    const size_t len = std::strlen(cmd);
    if (write(peer->procptr->io.fd, cmd, len) != static_cast<ssize_t>(len))
        refclock_report(peer, CEVNT_FAULT);
}

const char *stop_cmd(struct peer *peer) { return peer->ttl == 0 ? "B0" : "O0"; }
const char *codes_cmd(struct peer *peer) { return peer->ttl == 0 ? "B5" : "O5"; }

// Appends text to a buffer of room n, truncating at its end: what the
// receiver sends never runs past the buffer.
void append_n(char *buf, size_t n, const char *text)
{
    const size_t have = strnlen(buf, n - 1);
    const size_t add = strnlen(text, n - 1 - have);
    std::memcpy(buf + have, text, add);
    buf[have + add] = '\0';
}

template <size_t N>
void append(char (&buf)[N], const char *text)
{
    append_n(buf, N, text);
}

template <size_t N>
void assign(char (&buf)[N], const char *text)
{
    buf[0] = '\0';
    append_n(buf, N, text);
}

// The dispersion of a quality character; 0 when the character is not one.
double quality_disp(char q)
{
    switch (q) {
    case '0': return 1e-7;
    case '4': return 1e-6;
    case '5': return 1e-5;
    case '6': return 1e-4;
    case '7': return 1e-3;
    case '8': return 1e-2;
    case '9': return 1e-1;
    case 'A': return 1.0;
    case 'B': return 10.0;
    default: return 0.0;
    }
}

// Step 2: a reply of the dialogue. True when the line's handling ends here.
bool dialogue(struct peer *peer, const char *line)
{
    struct refclockproc *pp = peer->procptr;
    arbunit *up = unit_of(peer);
    const char *text = line + 2;
    if (std::strncmp(line, "TQ", 2) == 0) {
        up->qualchar = line[2];
        arb_write(peer, "SR");
        return true;
    }
    if (std::strncmp(line, "SR", 2) == 0) {
        assign(up->status, text);
        arb_write(peer, (pp->sloppyclockflag & CLK_FLAG4) ? "LA" : codes_cmd(peer));
        return true;
    }
    if (std::strncmp(line, "LA", 2) == 0) {
        assign(up->latlon, text);
        arb_write(peer, "LO");
        return true;
    }
    if (std::strncmp(line, "LO", 2) == 0 || std::strncmp(line, "LH", 2) == 0) {
        append(up->latlon, " ");
        append(up->latlon, text);
        arb_write(peer, line[1] == 'O' ? "LH" : "DB");
        return true;
    }
    if (std::strncmp(line, "DB", 2) == 0) {
        append(up->latlon, " ");
        append(up->latlon, text);
        record_clock_stats(&peer->srcadr, up->latlon);
        if (debug)
            std::printf("arbiter: %s\n", up->latlon);
        arb_write(peer, codes_cmd(peer));
    }
    return false;
}

void arb_receive(struct recvbuf *rbufp)
{
    struct peer *peer = rbufp->recv_peer;
    struct refclockproc *pp = peer->procptr;
    arbunit *up = unit_of(peer);

    char line[kLineMax];
    l_fp stamp{};
    const int len = refclock_gtlin(rbufp, line, kLineMax, &stamp);
    if (len <= 0)
        return;
    refclock_line_code(pp, &up->laststamp, stamp);  // the previous line carries the mark
    if (len < 3)
        return;
    if (up->tcswitch == 0 && dialogue(peer, line))
        return;
    up->tcswitch++;
    if (up->tcswitch < 2 || len < 24)
        return;

    // The code with the quality character in place and the status after
    // it, bounded by the code's room.
    line[22] = up->qualchar;
    pp->a_lastcode[0] = '\0';
    append_n(pp->a_lastcode, sizeof(pp->a_lastcode), line);
    append_n(pp->a_lastcode, sizeof(pp->a_lastcode), up->status);
    pp->lencode = static_cast<int>(std::strlen(pp->a_lastcode));

    char sync = 0;
    int year = 0;
    if (std::sscanf(line, "%c%2d %3d %2d:%2d:%2d", &sync, &year, &pp->day, &pp->hour, &pp->minute,
                    &pp->second) != 6) {
        refclock_report(peer, CEVNT_BADREPLY);
        arb_write(peer, stop_cmd(peer));
        return;
    }
    pp->year = year;
    const double disp = quality_disp(up->qualchar);
    if (disp == 0.0) {
        pp->disp = 16.0;
        refclock_report(peer, up->qualchar == 'F' ? CEVNT_FAULT : CEVNT_BADREPLY);
        arb_write(peer, stop_cmd(peer));
        return;
    }
    pp->disp = disp;
    pp->leap = sync == ' ' ? LEAP_NOWARNING : LEAP_NOTINSYNC;
    if (!refclock_process(pp))
        refclock_report(peer, CEVNT_BADTIME);
    else if (peer->disp > 1.5)
        refclock_receive(peer);
    arb_write(peer, stop_cmd(peer));
}

int arb_start(int unit, struct peer *peer)
{
    char device[20];
    std::snprintf(device, sizeof(device), "/dev/gps%d", unit);
    if (!refclock_open_attach(peer, device, kSpeed, LINE_CLOCK, arb_receive))
        return 0;
    struct refclockproc *pp = peer->procptr;
    if (peer->ttl > 1) {
        msyslog(LOG_NOTICE, "ARBITER: Invalid mode %d", static_cast<int>(peer->ttl));
        refclock_detach(pp);
        return 0;
    }
    refclock_unit_give(pp, refclock_unit_new<arbunit>());
    if (debug)
        std::printf("arbiter: mode = %d.\n", static_cast<int>(peer->ttl));
    arb_write(peer, stop_cmd(peer));
    peer->precision = kPrecision;
    pp->clockdesc = kDescription;
    std::memcpy(&pp->refid, "GPS ", 4);
    return 1;
}

void arb_poll(int, struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    arbunit *up = unit_of(peer);
    pp->polls++;
    up->tcswitch = 0;
    arb_write(peer, "TQ");
    if (pp->coderecv == pp->codeproc) {
        refclock_report(peer, CEVNT_TIMEOUT);
        return;
    }
    refclock_receive(peer);
    record_clock_stats(&peer->srcadr, pp->a_lastcode);
    if (debug)
        std::printf("arbiter: timecode %d %s\n", pp->lencode, pp->a_lastcode);
}

}  // namespace

extern const struct refclock refclock_arbiter;
const struct refclock refclock_arbiter = {
    arb_start, refclock_shutdown_unit<arbunit>, arb_poll, nullptr, nullptr, nullptr, nullptr,
};
