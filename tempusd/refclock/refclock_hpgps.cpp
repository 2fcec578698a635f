// Clock type 26: the HP 58503A GPS time and frequency reference and
// receivers with its SCPI command set. At start the driver asks for the
// identification and the time zone; each poll asks for the checksummed
// time code, given in the receiver's local time. With fudge flag4 the
// receiver's status screen follows each sample as one clockstats line.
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

constexpr int kPrecision = -10;
constexpr u_int kSpeed = 19200;
constexpr int kLineMax = 128;
constexpr int kScreenLines = 22;
constexpr char kDescription[] = "HP 58503A GPS Time and Frequency Reference Receiver";

constexpr int day1tab[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
constexpr int day2tab[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// State kept between lines. While linecnt is above zero, incoming lines belong to a screen and go
// through lastptr into statscrn; otherwise a line is judged as a reply. pollcnt is the number of
// polls that may still pass unanswered: it starts at 2, two silent polls bring it to 0, and the
// third reports a timeout.
struct hpgpsunit {
    int pollcnt;
    int tzhour;
    int tzminute;
    int linecnt;
    // Points at the terminating NUL of statscrn, where gather puts the next line.
    char *lastptr;
    char statscrn[1841];
};

hpgpsunit *unit_of(struct peer *peer) { return static_cast<hpgpsunit *>(peer->procptr->unitptr); }

bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

void hp_write(struct peer *peer, const char *cmd)
{
    // A short write counts as a failure too. It is only reported, so callers carry on as if the
    // command had gone out.
    const size_t len = std::strlen(cmd);
    if (write(peer->procptr->io.fd, cmd, len) != static_cast<ssize_t>(len))
        refclock_report(peer, CEVNT_FAULT);
}

// Appends one line of the status screen when it fits.
void gather(hpgpsunit *up, const char *line, int len)
{
    char *end = up->statscrn + sizeof(up->statscrn);
    // The line needs len bytes plus a newline and a NUL. One that does not fit is dropped whole,
    // so the screen stays terminated.
    if (end - up->lastptr < len + 2)
        return;
    *up->lastptr++ = '\n';
    std::memcpy(up->lastptr, line, static_cast<size_t>(len));
    up->lastptr += len;
    *up->lastptr = '\0';
}

// An "E" after the prompt's last "s" (or an "E" and no "s") marks an error.
bool prompt_error(const char *prompt, size_t plen)
{
    // In "scpi >" the last "s" is at 0, the search covers "cpi >" and finds no "E". "E-113>" has
    // no "s", is searched from its start and counts as an error.
    size_t from = 0;
    for (size_t i = 0; i < plen; i++) {
        if (prompt[i] == 's')
            from = i + 1;
    }
    return std::memchr(prompt + from, 'E', plen - from) != nullptr;
}

void time_code(struct peer *peer, const char *reply)
{
    struct refclockproc *pp = peer->procptr;
    hpgpsunit *up = unit_of(peer);
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    char tfom = 0, ffom = 0, leapchar = 0, servchar = 0, syncchar = 0;
    unsigned short expected = 0;
    // Two skipped characters, fourteen digits and five single characters make the 21 that are
    // summed. The two hex digits after them are the expected sum, compared with the low eight bits
    // only.
    const int m =
        std::sscanf(reply, "%*c%*c%4d%2d%2d%2d%2d%2d%c%c%c%c%c%2hx", &year, &month, &day, &hour,
                    &minute, &second, &tfom, &ffom, &leapchar, &servchar, &syncchar, &expected);
    // The checksum covers the 21 characters from "T" to the sync character.
    unsigned sum = 0;
    const size_t rlen = std::strlen(reply);
    if (m == 12 && rlen >= 21) {
        for (size_t i = 0; i < 21; i++)
            sum += static_cast<u_char>(reply[i]);
    }
    if (m != 12 || rlen < 21 || (sum & 0xff) != expected) {
        refclock_report(peer, CEVNT_BADREPLY);
        return;
    }
    const int *tab = leap_year(year) ? day2tab : day1tab;
    if (month < 1 || month > 12 || day < 1 || day > tab[month - 1]) {
        refclock_report(peer, CEVNT_BADTIME);
        return;
    }
    // Day of the year in local time: 1 March 2024 gives 1 + 31 + 29 = 61, and 60 in 2023.
    int yday = day;
    for (int i = 0; i < month - 1; i++)
        yday += tab[i];

    // The receiver's local time to UTC.
    minute -= up->tzminute;
    hour -= up->tzhour;
    // Minutes go first because their carry changes the hour, and the hour's carry changes the day.
    // With offsets limited to -12..13 hours and 59 minutes, one correction per field is enough. At
    // offset -5, local 20:00 becomes hour 25, so 01:00 on the next day.
    if (minute < 0) {
        minute += 60;
        hour--;
    } else if (minute > 59) {
        minute -= 60;
        hour++;
    }
    if (hour < 0) {
        hour += 24;
        if (--yday < 1) {
            // The year steps back before its length is asked for, since day 0 is the last day of
            // the year before.
            year--;
            yday = leap_year(year) ? 366 : 365;
        }
    } else if (hour > 23) {
        hour -= 24;
        if (++yday > (leap_year(year) ? 366 : 365)) {
            year++;
            yday = 1;
        }
    }
    pp->year = year;
    pp->day = yday;
    pp->hour = hour;
    pp->minute = minute;
    pp->second = second;
    pp->nsec = 0;

    if (syncchar != '0') {
        pp->leap = LEAP_NOTINSYNC;
    } else {
        pp->leap = LEAP_NOWARNING;
        // The month tested is that of the receiver's local date. A leap sign in another month
        // leaves the no-warning value.
        const bool leap_month = month == 6 || month == 12;
        if (leapchar == '+') {
            if (leap_month)
                pp->leap = LEAP_ADDSECOND;
        } else if (leapchar == '-') {
            if (leap_month)
                pp->leap = LEAP_DELSECOND;
        } else if (leapchar != '0') {
            refclock_report(peer, CEVNT_BADTIME);
            return;
        }
    }
    if (!refclock_process(pp)) {
        refclock_report(peer, CEVNT_BADTIME);
        return;
    }
    pp->lastref = pp->lastrec;
    refclock_receive(peer);
    if (pp->sloppyclockflag & CLK_FLAG4) {
        // Set after hpgps_receive has emptied statscrn, so that the next 22 non-empty lines are
        // gathered as the screen and not judged as replies.
        up->linecnt = kScreenLines;
        hp_write(peer, ":SYSTEM:PRINT?\r");
    }
}

void hpgps_receive(struct recvbuf *rbufp)
{
    struct peer *peer = rbufp->recv_peer;
    struct refclockproc *pp = peer->procptr;
    hpgpsunit *up = unit_of(peer);

    char line[kLineMax];
    l_fp stamp{};
    const int len = refclock_gtlin(rbufp, line, kLineMax, &stamp);
    // The empty line after each CR LF keeps the last time code shown.
    if (len <= 0)
        return;
    std::memset(pp->a_lastcode, 0, sizeof(pp->a_lastcode));
    pp->lencode = len;
    std::memcpy(pp->a_lastcode, line, static_cast<size_t>(len) + 1);

    // The line that brings the count to 0 completes the screen and writes it to clockstats. Screen
    // lines leave lastrec and pollcnt untouched.
    if (up->linecnt-- > 0) {
        gather(up, line, len);
        if (up->linecnt == 0)
            record_clock_stats(&peer->srcadr, up->statscrn);
        return;
    }
    // The test above has just taken the count to -1; this brings it back to zero.
    up->linecnt = 0;
    record_clock_stats(&peer->srcadr, line);
    // refclock_process works from lastrec, so the arrival stamp must be stored before time_code
    // runs.
    pp->lastrec = stamp;
    up->lastptr = up->statscrn;
    up->statscrn[0] = '\0';
    up->pollcnt = 2;

    const char *gt = std::strrchr(line, '>');
    const char *reply = line;
    if (gt != nullptr) {
        // The prompt, up to and including ">", stands in front of the reply on the same line.
        // After an error the status is cleared, but the reply is still judged.
        if (prompt_error(line, static_cast<size_t>(gt - line + 1)))
            hp_write(peer, "*CLS\r\r");
        reply = gt + 1;
    }
    while (*reply == ' ' || *reply == '\t')
        reply++;
    if (std::strlen(reply) < 2) {
        refclock_report(peer, CEVNT_BADREPLY);
        return;
    }
    // A sign marks the time zone answer, hours and minutes each with its own sign. It is kept for
    // time_code and gives no sample.
    if (reply[0] == '+' || reply[0] == '-') {
        int h = 0, mi = 0;
        if (std::sscanf(reply, "%d,%d", &h, &mi) != 2 || h < -12 || h > 13 || mi < -59 || mi > 59) {
            refclock_report(peer, CEVNT_BADREPLY);
            return;
        }
        up->tzhour = h;
        up->tzminute = mi;
        return;
    }
    if (reply[0] != 'T' || reply[1] != '2') {
        refclock_report(peer, CEVNT_BADREPLY);
        return;
    }
    time_code(peer, reply);
}

int hpgps_start(int unit, struct peer *peer)
{
    char device[20];
    std::snprintf(device, sizeof(device), "/dev/hpgps%d", unit);
    // Mode 1, carried in ttl, selects seven data bits with odd parity.
    u_int flags = LINE_CLOCK;
    if (peer->ttl == 1)
        flags |= LINE_7O1;
    if (!refclock_open_attach(peer, device, kSpeed, flags, hpgps_receive))
        return 0;
    struct refclockproc *pp = peer->procptr;
    hpgpsunit *up = refclock_unit_give(pp, refclock_unit_new<hpgpsunit>());
    peer->precision = kPrecision;
    pp->clockdesc = kDescription;
    std::memcpy(&pp->refid, "GPS\0", 4);
    // gather writes through lastptr, so it must point into the buffer before the first line comes.
    up->lastptr = up->statscrn;
    up->pollcnt = 2;
    // The first non-empty line is treated as a screen of one line: it is logged and not judged,
    // which suits the identification asked for below.
    up->linecnt = 1;
    hp_write(peer, "*IDN?\r:PTIME:TZONE?\r");
    return 1;
}

void hpgps_poll(int, struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    hpgpsunit *up = unit_of(peer);
    if (up->pollcnt == 0)
        refclock_report(peer, CEVNT_TIMEOUT);
    else
        up->pollcnt--;
    // The size less one leaves the terminating NUL unsent. polls counts only requests that were
    // written in full.
    const char cmd[] = ":PTIME:TCODE?\r";
    if (write(pp->io.fd, cmd, sizeof(cmd) - 1) != static_cast<ssize_t>(sizeof(cmd) - 1)) {
        refclock_report(peer, CEVNT_FAULT);
        return;
    }
    pp->polls++;
}

}  // namespace

extern const struct refclock refclock_hpgps;
const struct refclock refclock_hpgps = {
    hpgps_start, refclock_shutdown_unit<hpgpsunit>, hpgps_poll, nullptr, nullptr, nullptr, nullptr,
};
