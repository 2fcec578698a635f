// Clock type 27: the Arcron MSF/DCF/WWVB radio clock at 300 bit/s 8N2.
// The receiver answers "o\r" with a 16-character time code and "g" with
// its signal quality, and resynchronises on "h\r". Commands leave through
// a four-slot queue drained one character every 2 s by the clock's timed
// action, since the receiver cannot take them faster. Each block of a code
// is stamped and corrected by the line time of the characters before its
// last one; the earliest corrected stamp is the code's. Once an hour the
// receiver resynchronises and its averaged quality decides whether the
// clock is used until the next resynchronisation.
#include "refclock_arc.h"

#include <errno.h>
#include <fcntl.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ntp.h"
#include "ntp_calendar.h"
#include "ntp_io.h"
#include "ntp_refclock.h"
#include "ntp_refclock_driver.h"
#include "ntp_status.h"
#include "ntp_stdlib.h"
#include "ntp_syslog.h"
#include "ntp_timer.h"
#include "ntp_util.h"
#include "recvbuff.h"

namespace {

// Polling, writing and reading run as separate steps that meet only in the unit record. arc_poll
// puts commands in the queue, arc_event_handler writes them out later, and arc_receive gathers the
// answers in a_lastcode, with lencode counting the characters kept from one block to the next. A
// full answer goes to time_code, which checks it and hands a sample to the reference clock code,
// or to quality_reply, which settles the quality that arc_poll consults before asking for the time
// again. The functions after the driver table do the queue and calendar arithmetic on values
// passed in, so they need no open device.
constexpr const char kVersion[] = "V1.3 2003/02/21";
constexpr const char kDevice[] = "/dev/arc%d";
constexpr const char kDescription[] = "ARCRON MSF/DCF/WWVB Receiver";
constexpr int kMinQuality = 3;
// 57 minutes between resynchronisations; quality_reply shortens the wait to kRetryResync, 27
// minutes, when the signal was too poor.
constexpr u_long kResyncPeriod = 3420;
constexpr u_long kRetryResync = 1620;
constexpr int kQueue = 4;
constexpr int kCodeLength = 16;

// Fractions of a second in units of 2^-32, indexed by the number of characters before the last one
// of a block. Entry 1 is 35 ms and each further entry adds 11 bits at 300 bit/s, 36.67 ms, so
// entry 4 is 145 ms. The steps hold only for the framing set in arc_start.
constexpr u_int32 charoffsets[kCodeLength + 1] = {
    0,          150323855,  307805989,  465288124,  622770258,  780252392,
    937734526,  1095216660, 1252698794, 1410180929, 1567663063, 1725145197,
    1882627331, 2040109465, 2197591600, 2355073734, 2512555868,
};

// Days before each month in a common year; arc_mode0_yday adds the leap day itself.
constexpr int moff[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

struct arcunit {
    // Earliest corrected stamp of the code being gathered; zero means that no block has given one
    // yet.
    l_fp lastrec;
    int status;
    // 0 to 5 after a resynchronisation, or -1 while unknown. Unknown counts as usable, so the
    // clock can serve before its first result.
    int quality;
    // End of the current averaging window, on the current_time scale.
    u_long quality_stamp;
    u_long next_resync;
    int resyncing;
    // Pending characters sit at the front and free slots are NUL; the fifth byte stays NUL as
    // terminator.
    char cmdqueue[kQueue + 1];
    u_long saved_flags;
    // The running quality average of this unit's resynchronisation: kept
    // per unit so that two clocks never mix their averages.
    int quality_sum;
    int quality_polls;
    int quality_average;
};

arcunit *unit_of(struct peer *peer)
{
    return peer->procptr ? static_cast<arcunit *>(peer->procptr->unitptr) : nullptr;
}

int send_slow(arcunit *up, int, const char *s)
{
    const int n = static_cast<int>(std::strlen(s));
    const int space = arc_space_left(up->cmdqueue);
    if (n > space) {
        msyslog(LOG_NOTICE, "ARCRON: send-buffer overrun (%d/%d)", n, space);
        return 0;
    }
    return arc_queue(up->cmdqueue, s);
}

void dummy_event_handler(struct peer *)
{
    if (debug)
        printf("arc: dummy_event_handler() called.\n");
}

// The action has to set nextaction again on each run, even with an empty queue, or later commands
// would never leave. A NUL in the first slot means there is nothing to write.
void arc_event_handler(struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    arcunit *up = unit_of(peer);
    if (up == nullptr)
        return;
    const char c = up->cmdqueue[0];
    std::memmove(up->cmdqueue, up->cmdqueue + 1, kQueue - 1);
    up->cmdqueue[kQueue - 1] = '\0';
    if (c != '\0' && write(pp->io.fd, &c, 1) != 1)
        msyslog(LOG_NOTICE, "ARCRON: write to fd %d failed", pp->io.fd);
    pp->nextaction = current_time + 2;
}

int get2(const char *p, int *val)
{
    if (p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9')
        return 0;
    *val = (p[0] - '0') * 10 + (p[1] - '0');
    return 1;
}

int get1(const char *p, int *val)
{
    if (p[0] < '0' || p[0] > '9')
        return 0;
    *val = p[0] - '0';
    return 1;
}

// Clearing lencode makes the next block start a new answer instead of being added to the rejected
// one.
void bad(struct peer *peer, int event)
{
    peer->procptr->lencode = 0;
    refclock_report(peer, event);
}

// Expects "g", a quality digit 0 to 5 and a status character. Status '3' adds to the average;
// another status during a resynchronisation ends it and publishes the average. A malformed answer
// keeps its lencode, while a well-formed one clears it.
void quality_reply(struct peer *peer, arcunit *up, const l_fp &stamp)
{
    struct refclockproc *pp = peer->procptr;
    const int q = pp->a_lastcode[1] & 0x7f;
    const int r = pp->a_lastcode[2] & 0x7f;
    if ((q & 0x70) != 0x30 || (q & 0x0f) >= 6 || (r & 0x70) != 0x30)
        return;  // left to be discarded once more gathers
    if (r == '3') {
        // A new window drops the earlier sums, so the published average covers only the last
        // window. A reply at second 20 sets the end 45 s ahead.
        if (up->quality_stamp < current_time) {
            // A window ends five seconds into the next minute.
            const u_long sec_of_minute = stamp.l_ui % 60;
            up->quality_stamp = current_time - sec_of_minute + 65;
            up->quality_sum = 0;
            up->quality_polls = 0;
        }
        up->quality_sum += q & 0x0f;
        up->quality_polls++;
        // Integer division rounds down: replies 2, 3 and 3 give 8 / 3 = 2, which is below
        // kMinQuality.
        up->quality_average = up->quality_sum / up->quality_polls;
    } else if (up->resyncing) {
        up->quality = up->quality_average;
        msyslog(LOG_NOTICE, "ARCRON: sync finished, signal quality %d: %s", up->quality,
                up->quality == -1           ? "UNKNOWN, will use clock anyway"
                : up->quality < kMinQuality ? "TOO POOR, will not use clock"
                                            : "OK, will use clock");
        up->resyncing = 0;
        up->quality_sum = 0;
        up->quality_polls = 0;
        up->quality_average = 0;
        if (up->quality == -1 || up->quality < kMinQuality)
            up->next_resync = current_time + kRetryResync;
    }
    pp->lencode = 0;
}

// Modes 1 to 3 with flag1: the host's local time to UTC.
bool local_to_utc(int mode, int status, int *year, int *month, int *day, int *hour, int *minute,
                  int *second)
{
    // mktime reads the fields in the host's time zone, so the result is right only when that zone
    // is the one the receiver shows. The year, month and day are written back too, since the shift
    // can cross midnight or New Year.
    struct tm t {};
    t.tm_sec = *second;
    t.tm_min = *minute;
    t.tm_hour = *hour;
    t.tm_mday = *day;
    t.tm_mon = *month - 1;
    t.tm_year = *year - 1900;
    if (mode == 3) {
        switch (status & 3) {
        case 0: t.tm_isdst = 0; break;
        case 3: t.tm_isdst = 1; break;
        // The two bits disagree, so mktime is left to decide from the zone's own rules.
        default: t.tm_isdst = -1; break;
        }
    } else {
        t.tm_isdst = (status & 2) ? 1 : 0;
    }
    const time_t secs = mktime(&t);
    if (secs == static_cast<time_t>(-1))
        return false;
    struct tm u {};
    if (gmtime_r(&secs, &u) == nullptr)
        return false;
    *year = u.tm_year + 1900;
    *month = u.tm_mon + 1;
    *day = u.tm_mday;
    *hour = u.tm_hour;
    *minute = u.tm_min;
    *second = u.tm_sec;
    return true;
}

void time_code(struct peer *peer, arcunit *up)
{
    struct refclockproc *pp = peer->procptr;
    char *code = pp->a_lastcode;
    // The quality is added as a 17th character for the log and statistics; '6' stands for unknown
    // because real values end at 5.
    code[kCodeLength] = static_cast<char>(up->quality < 0 ? '6' : '0' + up->quality);
    code[kCodeLength + 1] = '\0';
    pp->nsec = 0;

    int hour, minute, second, wday, day, month, yy;
    // Fixed columns after the "o": hour, minute, second, one weekday digit, day, month, two-digit
    // year, then status and flags. Second 60 is let through for a leap second.
    if (!get2(code + 1, &hour) || hour > 23 || !get2(code + 3, &minute) || minute > 59 ||
        !get2(code + 5, &second) || second > 60 || !get1(code + 7, &wday) || wday < 1 || wday > 7 ||
        !get2(code + 8, &day) || day < 1 || day > 31 || !get2(code + 10, &month) || month < 1 ||
        month > 12 || !get2(code + 12, &yy)) {
        bad(peer, CEVNT_BADREPLY);
        return;
    }
    const int mode = peer->ttl;
    const int status = code[14];
    const int flags = code[15];
    // Exactly one of these two bits must be set; both or neither makes the hour's offset
    // ambiguous, so the code is refused.
    if (mode == 0 && ((status & 0x2) != 0) == ((status & 0x4) != 0)) {
        bad(peer, CEVNT_BADREPLY);
        return;
    }
    if (flags & 0x8)
        msyslog(LOG_NOTICE, "ARCRON: battery low");
    int year = arc_full_year(yy);
    if (year > 2095)
        msyslog(LOG_NOTICE,
                "ARCRON: fix me!  EITHER YOUR DATE IS BADLY WRONG or else I will break soon!");

    pp->leap = LEAP_NOWARNING;
    const int s = flags & 7;
    if (s == 3 && up->status != 3)
        msyslog(LOG_NOTICE, "ARCRON: signal acquired");
    // Only a change is refused. The new value is stored before returning, so a following code with
    // the same value goes on to be processed.
    if (s != 3 && s != up->status) {
        msyslog(LOG_NOTICE, "ARCRON: signal lost");
        pp->leap = LEAP_NOTINSYNC;
        up->status = s;
        bad(peer, CEVNT_FAULT);
        return;
    }
    up->status = s;

    const u_char fl = pp->sloppyclockflag;
    int yday;
    if (mode == 0) {
        // May step hour back, so it has to run before hour is copied to pp.
        yday = arc_mode0_yday(year, month, day, &hour, (status & 0x2) != 0);
        if (yday < 0) {
            bad(peer, CEVNT_BADTIME);
            return;
        }
    } else if (fl & CLK_FLAG1) {
        if (!local_to_utc(mode, status, &year, &month, &day, &hour, &minute, &second)) {
            bad(peer, CEVNT_FAULT);
            return;
        }
        yday = ymd2yd(year, month, day);
    } else {
        yday = ymd2yd(year, month, day);
    }
    pp->year = year;
    pp->day = yday;
    pp->hour = hour;
    pp->minute = minute;
    pp->second = second;

    // With flag2 arc_poll starts no resynchronisation and the quality can stay -1, so in modes 1
    // to 3 a signal value of 3 is accepted in its place. The precision is then 2^-5 s, about 31
    // ms, instead of 2^-4 s, about 63 ms.
    const bool fine =
        (fl & CLK_FLAG3) && (up->quality >= 0 || (mode >= 1 && s == 3 && (fl & CLK_FLAG2)));
    peer->precision = fine ? -5 : -4;

    if (fl != up->saved_flags) {
        msyslog(LOG_NOTICE, "ARCRON: flags enabled: %s%s%s%s", (fl & CLK_FLAG1) ? "1" : ".",
                (fl & CLK_FLAG2) ? "2" : ".", (fl & CLK_FLAG3) ? "3" : ".",
                (fl & CLK_FLAG4) ? "4" : ".");
        up->saved_flags = fl;
    }

    // The sample's arrival time must be in place before refclock_process computes the offset from
    // it.
    pp->lastrec = up->lastrec;
    if (!refclock_process(pp)) {
        bad(peer, CEVNT_BADTIME);
        return;
    }
    record_clock_stats(&peer->srcadr, pp->a_lastcode);
    refclock_receive(peer);
}

void arc_receive(struct recvbuf *rbufp)
{
    struct peer *peer = rbufp->recv_peer;
    struct refclockproc *pp = peer->procptr;
    arcunit *up = unit_of(peer);
    if (up == nullptr)
        return;
    const char *c = reinterpret_cast<const char *>(rbufp->recv_space.X_recv_octets);
    int n = rbufp->recv_length;
    if (n < 0)
        n = 0;
    const l_fp stamp = rbufp->recv_time;

    // During a resynchronisation incoming data drives the quality requests. Waiting for an empty
    // queue keeps them from piling up or taking the slots of a time request.
    if (up->resyncing && arc_space_left(up->cmdqueue) == kQueue)
        send_slow(up, pp->io.fd, "g");

    // Index in the code of this block's last character: with 1 character held and 4 arriving it is
    // 4, and 145 ms are subtracted from the stamp. A lone carriage return right after the "o" is
    // left out, as it is not stored and has no place in the code.
    const int pos = pp->lencode + n - 1;
    if (pp->a_lastcode[0] == 'o' && pos > 0 && !(pp->lencode == 1 && n > 0 && c[0] == '\r')) {
        if (pos > kCodeLength) {
            bad(peer, CEVNT_BADREPLY);
            return;
        }
        l_fp st = stamp;
        const l_fp off = arc_charoffset(pos);
        L_SUB(&st, &off);
        // Delays only make a stamp later, so the smallest corrected value is nearest to the true
        // start.
        if (L_ISZERO(&up->lastrec) || !L_ISGTU(&st, &up->lastrec))
            up->lastrec = st;
    }
    // A successful code leaves lencode at 16; the next block is then dropped whole and only resets
    // the count.
    if (pp->lencode > kCodeLength - 1) {
        pp->lencode = 0;
        return;
    }
    for (int i = 0; i < n && pp->lencode <= kCodeLength - 1; i++) {
        const char ch = c[i];
        if (ch == '\r' || ch == 'h')
            continue;
        pp->a_lastcode[pp->lencode++] = ch;
        // The block that brings the "o" gives no stamp, as its value is cleared here. A code that
        // arrives entirely in one block is therefore refused below for want of a stamp.
        if (pp->lencode == 1 && ch == 'o')
            up->lastrec = l_fp{};  // a new code begins
    }
    pp->a_lastcode[pp->lencode] = '\0';
    if (pp->lencode == 0)
        return;
    if (pp->a_lastcode[0] == 'g') {
        if (pp->lencode >= 3)
            quality_reply(peer, up, stamp);
        return;
    }
    if (pp->a_lastcode[0] != 'o') {
        bad(peer, CEVNT_BADREPLY);
        return;
    }
    if (pp->lencode < kCodeLength)
        return;
    if (L_ISZERO(&up->lastrec)) {
        bad(peer, CEVNT_BADREPLY);
        return;
    }
    time_code(peer, up);
}

int arc_start(int unit, struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    msyslog(LOG_NOTICE, "MSF_ARCRON %s: opening unit %d", kVersion, unit);
    char device[20];
    snprintf(device, sizeof(device), kDevice, unit);
    const int first = refclock_open(device, 300, LINE_CLOCK);
    if (first <= 0)
        return 0;
    // The second descriptor is opened before the first is closed, so this process never lets go of
    // the port in between.
    const int fd = open(device, O_RDWR | O_NOCTTY, 0777);
    if (fd < 0) {
        msyslog(LOG_ERR, "MSF_ARCRON(%d): failed second open(%s, 0777): %m.", unit, device);
        close(first);
        return 0;
    }
    close(first);
    if (fcntl(fd, F_SETFL, 0) < 0)
        msyslog(LOG_ERR, "MSF_ARCRON(%d): fcntl(F_SETFL, 0): %m.", unit);

    struct termios t {};
    if (tcgetattr(fd, &t) < 0) {
        msyslog(LOG_ERR, "MSF_ARCRON(%d): tcgetattr(%s): %m.", unit, device);
        close(fd);
        return 0;
    }
    // Raw input without carriage return translation, because arc_receive looks for '\r' itself;
    // ISTRIP clears the eighth bit. Eight data bits and two stop bits, with the start bit, make
    // the 11 bits assumed by charoffsets.
    t.c_iflag = IGNBRK | ISTRIP;
    t.c_oflag = 0;
    t.c_cflag = CS8 | CSTOPB | CREAD | CLOCAL;
    t.c_lflag = 0;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, B300);
    cfsetospeed(&t, B300);
    if (tcsetattr(fd, TCSANOW, &t) < 0) {
        msyslog(LOG_ERR, "MSF_ARCRON(%d): tcsetattr(%s): %m.", unit, device);
        close(fd);
        return 0;
    }

    // Registration makes the descriptor non-blocking, so that the input
    // handler can never hang in a read of this line.
    if (!refclock_attach(peer, fd, arc_receive))
        return 0;
    arcunit *up = refclock_unit_give(pp, refclock_unit_new<arcunit>());

    peer->precision = -4;
    peer->stratum = 2;
    pp->clockdesc = kDescription;
    static constexpr const char *kRefids[] = {"MSFa", "MSF", "DCF", "WWVB"};
    const int mode = peer->ttl;
    if (mode > 3) {
        msyslog(LOG_NOTICE, "ARCRON: Invalid mode %d", mode);
        return 0;
    }
    // Zeroed first because the names are copied without a terminator and "MSF" and "DCF" fill only
    // three of the four bytes.
    pp->refid = 0;
    std::memcpy(&pp->refid, kRefids[mode], std::strlen(kRefids[mode]));
    // Spreads the first resynchronisation of several units: unit 0 waits 500 s, unit 3 waits 701
    // s, and unit 16 wraps round to 563 s.
    up->next_resync = current_time + 500 + (67 * static_cast<u_long>(unit)) % 1009;
    up->quality = -1;
    pp->action = arc_event_handler;
    pp->nextaction = current_time + 2;
    return 1;
}

void arc_shutdown(int unit, struct peer *peer)
{
    // The action is replaced before the unit is released, so a timer call after that cannot reach
    // the old queue.
    peer->procptr->action = dummy_event_handler;
    refclock_shutdown_unit<arcunit>(unit, peer);
}

void request_time(struct peer *peer, arcunit *up)
{
    struct refclockproc *pp = peer->procptr;
    // Counts as a poll only when both characters fit in the queue; otherwise nothing is queued and
    // a fault is reported.
    if (!send_slow(up, pp->io.fd, "o\r")) {
        pp->lencode = 0;
        refclock_report(peer, CEVNT_FAULT);
        return;
    }
    pp->polls++;
}

void arc_poll(int unit, struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    arcunit *up = unit_of(peer);
    if (up == nullptr)
        return;
    // The resynchronisation is queued ahead of the time request, and "h\r" plus "o\r" exactly fill
    // the four slots. Setting the quality to unknown lets that request through even when the last
    // result was too poor.
    if (!(pp->sloppyclockflag & CLK_FLAG2) && current_time >= up->next_resync) {
        up->quality = -1;
        up->resyncing = 1;
        msyslog(LOG_NOTICE, "ARCRON: unit %d: sending resync command", unit);
        send_slow(up, pp->io.fd, "h\r");
        up->next_resync = current_time + kResyncPeriod;
    }
    if (up->quality == -1 || up->quality >= kMinQuality) {
        request_time(peer, up);
        return;
    }
    // With a quality of 0 to 2 no time is requested, and each poll reports a fault until a
    // resynchronisation is due.
    pp->lencode = 0;
    refclock_report(peer, CEVNT_FAULT);
}

}  // namespace

extern const struct refclock refclock_arc;
const struct refclock refclock_arc = {
    arc_start, arc_shutdown, arc_poll, nullptr, nullptr, nullptr, nullptr,
};

// Counts NULs from the end and stops at the first pending character: a queue holding "o\r" has 2
// free slots.
int arc_space_left(const char cmdqueue[5])
{
    int space = 0;
    for (int i = kQueue - 1; i >= 0 && cmdqueue[i] == '\0'; i--)
        space++;
    return space;
}

// All or nothing: a text that does not fit leaves the queue unchanged, so half a command is never
// sent.
int arc_queue(char cmdqueue[5], const char *text)
{
    const int n = static_cast<int>(std::strlen(text));
    const int space = arc_space_left(cmdqueue);
    if (n > space)
        return 0;
    std::memcpy(cmdqueue + (kQueue - space), text, static_cast<size_t>(n));
    cmdqueue[kQueue] = '\0';
    return 1;
}

// A position outside the table gives zero, which leaves the stamp uncorrected.
l_fp arc_charoffset(int pos)
{
    l_fp f{};
    if (pos >= 0 && pos <= kCodeLength)
        f.l_uf = charoffsets[pos];
    return f;
}

// Day of the year with 1 January as 1. In summer the hour goes back by one: 00 on 1 April of a
// common year becomes 23 on day 90, which is 31 March.
int arc_mode0_yday(int year, int month, int day, int *hour, bool summer)
{
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    int yday = day + moff[month < 1 || month > 12 ? 0 : month - 1];
    if (leap && month > 2)
        yday++;
    if (summer && --*hour < 0) {
        *hour = 23;
        yday--;
    }
    return yday;
}

// Two-digit years turn over at 98: 98 gives 1998, while 97 gives 2097.
int arc_full_year(int yy)
{
    if (yy < 98)
        yy += 100;
    return yy + 1900;
}

// Returns false and leaves out untouched when the peer has no unit.
bool arc_unit_view(struct peer *peer, arc_view *out)
{
    arcunit *up = unit_of(peer);
    if (up == nullptr)
        return false;
    out->cmdqueue = up->cmdqueue;
    out->quality = up->quality;
    out->resyncing = up->resyncing;
    out->next_resync = up->next_resync;
    out->quality_polls = up->quality_polls;
    out->quality_average = up->quality_average;
    out->lastrec = up->lastrec;
    return true;
}
