// Clock type 18: a telephone time service reached through a modem, or such
// a service's time code on a directly connected line. At a poll the driver
// opens the line, sets the modem up, dials the configured numbers one after
// another until one answers, and reads time-code lines until the call's
// time-out or its twentieth code; the samples of the call are filtered when
// it ends. The NIST, USNO, PTB and WWVB formats are told apart by length.
// Every on-time mark ("*" or "#") goes straight back to the line: NIST's
// service measures the round trip by it and then sends "#" marks.
#include "refclock_acts.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ntp.h"
#include "ntp_calendar.h"
#include "ntp_control_server.h"
#include "ntp_fp.h"
#include "ntp_io.h"
#include "ntp_proto.h"
#include "ntp_refclock.h"
#include "ntp_refclock_driver.h"
#include "ntp_status.h"
#include "ntp_stdlib.h"
#include "ntp_syslog.h"
#include "ntp_syslog_limit.h"
#include "ntp_util.h"
#include "recvbuff.h"

namespace {

constexpr int kPrecision = -10;
constexpr u_int kSpeed = 19200;
constexpr u_char kClockSource = 9;  // "telephone" in the system status word
constexpr char kDescription[] = "Automated Computer Time Service";
constexpr char kDefaultSetup[] = "ATB1&C0&D2E0L1M1Q0V1Y1";
constexpr char kDevice[] = "/dev/acts%d";
constexpr char kLockFile[] = "/var/spool/lock/LCK..cua%d";

// Dialogue states.
constexpr int S_IDLE = 0;
constexpr int S_OK = 1;       // set-up string sent, waiting for "OK"
constexpr int S_CONNECT = 2;  // number dialled, waiting for "CONNECT"
constexpr int S_MSG = 3;      // receiving time codes

// Seconds.
constexpr int kSetupTimeout = 3;
constexpr int kAnswerTimeout = 60;
constexpr int kCodeTimeout = 60;
constexpr int kRedialPause = 30;

constexpr int kMaxCodes = 20;   // time codes in one call
constexpr int kNistTrust = 10;  // NIST codes with "*" marks taken after this many

constexpr int kPhones = 10;  // sys_phone entries, the last one always empty

struct actsunit {
    int unit;
    int state;
    int timer;     // seconds left in the state, 0 none
    int retry;     // index of the next number to dial
    int msgcnt;    // codes accepted in this call
    l_fp tstamp;   // arrival of the latest on-time mark
    int buflen;    // characters assembled in buf
    bool discard;  // buf overflowed: skip to the next newline
    bool locked;   // this unit made the lock file it holds
    char buf[BMAX];
};

// The set-up string; a "modemsetup" variable replaces the default once.
std::string modem_setup = kDefaultSetup;

actsunit *unit_of(struct peer *peer) { return static_cast<actsunit *>(peer->procptr->unitptr); }

void event(struct peer *peer, const char *text) { report_event(PEVNT_CLOCK, peer, text); }

void acts_receive(struct recvbuf *rbufp);

const char *phone_at(int index)
{
    return index >= 0 && index < kPhones ? sys_phone[index] : nullptr;
}

bool put(int fd, const char *data, size_t len)
{
    return write(fd, data, len) == static_cast<ssize_t>(len);
}

void lock_name(int unit, char *out, size_t room) { std::snprintf(out, room, kLockFile, unit); }

void set_dtr(int fd, bool up)
{
    int dtr = TIOCM_DTR;
    if (ioctl(fd, up ? TIOCMBIS : TIOCMBIC, &dtr) < 0)
        msyslog(LOG_ERR,
                up ? "acts: ioctl(TIOCMBIS) failed: %m" : "acts: ioctl(TIOCMBIC) failed: %m");
}

// Removes the lock file, when this unit made it: another program's lock
// guards a call that is not ours (flag2 may also have changed meanwhile).
void release_lock(struct peer *peer)
{
    actsunit *up = unit_of(peer);
    if (!up->locked)
        return;
    char name[128];
    lock_name(up->unit, name, sizeof(name));
    if (unlink(name) < 0 && errno != ENOENT)
        msyslog(LOG_ERR, "acts: unlink lock %s fails %m", name);
    up->locked = false;
}

void acts_close(struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    actsunit *up = unit_of(peer);
    if (pp->io.fd != -1) {
        event(peer, "close");
        set_dtr(pp->io.fd, false);
        refclock_detach(pp);
    }
    release_lock(peer);
    up->state = S_IDLE;
    up->timer =
        (up->msgcnt == 0 && up->retry > 0 && phone_at(up->retry) != nullptr) ? kRedialPause : 0;
}

// With fudge flag2: takes the UUCP lock of the line. false: no call.
bool take_lock(struct peer *peer)
{
    actsunit *up = unit_of(peer);
    char name[128];
    lock_name(up->unit, name, sizeof(name));
    const int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == EEXIST)
            event(peer, "acts: port busy");
        else
            msyslog(LOG_ERR, "acts: create lock %s fails %m", name);
        return false;
    }
    up->locked = true;
    char pid[24];
    const int n = std::snprintf(pid, sizeof(pid), "%d\n", static_cast<int>(getpid()));
    if (!put(fd, pid, static_cast<size_t>(n)))
        msyslog(LOG_ERR, "acts: write lock fails %m");
    close(fd);
    return true;
}

void start_call(struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    actsunit *up = unit_of(peer);
    if (pp->io.fd != -1)
        return;
    if ((pp->sloppyclockflag & CLK_FLAG2) && !take_lock(peer))
        return;
    char device[20];
    std::snprintf(device, sizeof(device), kDevice, up->unit);
    const int fd = refclock_open(device, kSpeed, LINE_RAW | LINE_MODEM | LINE_DIALUP);
    if (fd <= 0) {
        msyslog(LOG_ERR, "acts: open fails %m");
        release_lock(peer);  // else every later call would find it "busy"
        return;
    }
    if (!refclock_attach(peer, fd, acts_receive)) {
        msyslog(LOG_ERR, "acts: addclock fails");
        release_lock(peer);
        return;
    }
    up->msgcnt = 0;
    up->buflen = 0;
    up->discard = false;
    if (phone_at(up->retry) != nullptr) {
        char text[BMAX + 16];
        std::snprintf(text, sizeof(text), "SETUP %s", modem_setup.c_str());
        event(peer, text);
        if (!put(fd, modem_setup.data(), modem_setup.size()))
            msyslog(LOG_ERR, "acts: write SETUP fails %m");
        (void)put(fd, "\r", 1);
        up->state = S_OK;
        up->timer = kSetupTimeout;
        return;
    }
    if (!put(fd, "T", 1))
        msyslog(LOG_ERR, "acts: write T fails %m");
    up->state = S_MSG;
    up->timer = kCodeTimeout;
}

void acts_timeout(struct peer *peer, int state)
{
    struct refclockproc *pp = peer->procptr;
    actsunit *up = unit_of(peer);
    switch (state) {
    case S_IDLE: start_call(peer); return;
    case S_OK: event(peer, "no modem"); break;
    case S_CONNECT: event(peer, "no answer"); break;
    case S_MSG:
        if (up->msgcnt == 0) {
            event(peer, "no timecodes");
        } else {
            pp->lastref = pp->lastrec;
            record_clock_stats(&peer->srcadr, pp->a_lastcode);
            refclock_receive(peer);
        }
        break;
    default: break;
    }
    acts_close(peer);
}

// The sample of the latest code, stamped at the latest on-time mark.
void take_sample(struct peer *peer, const char *line)
{
    struct refclockproc *pp = peer->procptr;
    actsunit *up = unit_of(peer);
    peer->refid = pp->refid;
    pp->lastrec = up->tstamp;
    if (up->msgcnt == 0)
        return;
    std::snprintf(pp->a_lastcode, sizeof(pp->a_lastcode), "%s", line);
    pp->lencode = static_cast<int>(std::strlen(pp->a_lastcode));
    if (!refclock_process(pp)) {
        refclock_report(peer, CEVNT_BADTIME);
        return;
    }
    pp->lastref = pp->lastrec;
}

void acts_timecode(struct peer *peer, const char *line)
{
    struct refclockproc *pp = peer->procptr;
    actsunit *up = unit_of(peer);
    pp->nsec = 0;
    acts_code code{};
    const acts_kind kind = acts_decode(line, &code);
    switch (kind) {
    case ACTS_IGNORED: return;
    case ACTS_BADFORMAT: refclock_report(peer, CEVNT_BADREPLY); return;
    case ACTS_MARK:
        if (up->msgcnt > 0)
            take_sample(peer, line);
        return;
    default: break;
    }
    if (code.year != 0)
        pp->year = code.year;
    pp->day = code.day;
    pp->hour = code.hour;
    pp->minute = code.minute;
    pp->second = code.second;
    pp->nsec = code.nsec;
    pp->leap = code.leap;
    pp->refid = 0;
    std::memcpy(&pp->refid, acts_service_name(kind), std::strlen(acts_service_name(kind)));
    up->msgcnt++;
    if (kind == ACTS_NIST && code.onmark != '#' && up->msgcnt < kNistTrust)
        return;
    take_sample(peer, line);
}

void acts_message(struct peer *peer, const char *msg)
{
    struct refclockproc *pp = peer->procptr;
    actsunit *up = unit_of(peer);
    if (debug)
        std::printf("acts: %d %s\n", static_cast<int>(std::strlen(msg)), msg);
    char word[BMAX];
    const size_t wl = std::strcspn(msg, " ");
    std::memcpy(word, msg, wl);
    word[wl] = '\0';

    switch (up->state) {
    case S_OK:
        if (std::strcmp(word, "OK") == 0) {
            const char *number = phone_at(up->retry);
            if (number == nullptr) {
                acts_close(peer);
                return;
            }
            char text[BMAX + 16];
            std::snprintf(text, sizeof(text), "DIAL #%d %s", up->retry, number);
            event(peer, text);
            set_dtr(pp->io.fd, true);
            if (!put(pp->io.fd, number, std::strlen(number)))
                msyslog(LOG_ERR, "acts: write DIAL fails %m");
            (void)put(pp->io.fd, "\r", 1);
            up->retry++;
            up->state = S_CONNECT;
            up->timer = kAnswerTimeout;
            return;
        }
        if (modem_setup == word)  // the modem's echo of the set-up string
            return;
        event(peer, msg);
        acts_close(peer);
        return;
    case S_CONNECT:
        event(peer, msg);
        if (std::strcmp(word, "CONNECT") == 0) {
            up->state = S_MSG;
            up->timer = kCodeTimeout;
            return;
        }
        acts_close(peer);
        return;
    case S_MSG:
        if (std::strcmp(word, "NO") == 0)
            event(peer, msg);
        if (up->msgcnt < kMaxCodes)
            acts_timecode(peer, msg);
        if (up->msgcnt >= kMaxCodes)
            acts_timeout(peer, S_MSG);
        return;
    default:
        event(peer, msg);
        acts_close(peer);
        return;
    }
}

void acts_receive(struct recvbuf *rbufp)
{
    struct peer *peer = rbufp->recv_peer;
    struct refclockproc *pp = peer->procptr;
    actsunit *up = unit_of(peer);

    // The whole reading is taken: a line longer than buf is dropped below
    // rather than leaving the bytes after it unread.
    char work[RX_BUFF_SIZE + 1];
    const int n = refclock_gtraw(rbufp, work, sizeof(work), &pp->lastrec);
    for (int i = 0; i < n; i++) {
        const unsigned char c = static_cast<unsigned char>(work[i]);
        if (c == '\n') {
            if (up->discard) {
                up->discard = false;
                up->buflen = 0;
            } else if (up->buflen == 0) {
                up->tstamp = pp->lastrec;  // an empty line is an on-time mark
            } else {
                up->buf[up->buflen] = '\0';
                up->buflen = 0;
                acts_message(peer, up->buf);
            }
            continue;
        }
        if (c < 0x20 || c == 0x7f || up->discard)
            continue;
        if (up->buflen >= BMAX - 1) {
            // A line that fills buf is no code of any service.
            up->discard = true;
            up->buflen = 0;
            continue;
        }
        up->buf[up->buflen++] = static_cast<char>(c);
        if (c == '*' || c == '#') {
            up->tstamp = pp->lastrec;
            if (!put(pp->io.fd, reinterpret_cast<const char *>(&c), 1)) {
                // The line sends the marks: as many failures as it likes.
                static msyslog_limit site = MSYSLOG_LIMIT("acts echo");
                msyslog_limited(&site, LOG_ERR, "acts: write echo fails %m");
            }
        }
    }
}

int acts_start(int unit, struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    actsunit *up = refclock_unit_give(pp, refclock_unit_new<actsunit>());
    up->unit = unit;
    pp->io.clock_recv = acts_receive;
    pp->io.srcclock = peer;
    pp->io.datalen = 0;
    pp->io.fd = -1;  // the line is opened for each call
    peer->precision = kPrecision;
    pp->clockdesc = kDescription;
    std::memcpy(&pp->refid, "NONE", 4);
    peer->sstclktype = kClockSource;
    if (modem_setup == kDefaultSetup) {
        if (const char *setup = get_ext_sys_var("modemsetup"))
            modem_setup = setup;
    }
    return 1;
}

void acts_shutdown(int, struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    if (pp->unitptr == nullptr)
        return;
    acts_close(peer);
    refclock_unit<actsunit> up = refclock_unit_take<actsunit>(pp);
}

void acts_poll(int, struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    actsunit *up = unit_of(peer);
    switch (peer->ttl) {
    case 0:  // backup: only without another system peer
        if (sys_peer != nullptr && sys_peer != peer)
            return;
        break;
    case 2:  // manual: calls come from fudge flag1 only
        return;
    default: break;
    }
    pp->polls++;
    if (up->state == S_IDLE) {
        up->retry = 0;
        acts_timeout(peer, S_IDLE);
    }
}

void acts_timer(int, struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    actsunit *up = unit_of(peer);
    if (up->timer > 0) {
        if (--up->timer == 0)
            acts_timeout(peer, up->state);
        return;
    }
    if (pp->sloppyclockflag & CLK_FLAG1) {
        pp->sloppyclockflag &= static_cast<u_char>(~CLK_FLAG1);
        // Like a poll, a call on demand begins at the first number.
        up->retry = 0;
        acts_timeout(peer, S_IDLE);
    }
}

}  // namespace

acts_kind acts_decode(const char *line, acts_code *c)
{
    *c = acts_code{};
    const size_t len = std::strlen(line);
    switch (len) {
    case 1: return line[0] == '*' ? ACTS_MARK : ACTS_IGNORED;
    case 20: {  // USNO
        long mjd = 0;
        char scale[4] = "";
        if (std::sscanf(line, "%5ld %3d %2d%2d%2d %3s", &mjd, &c->day, &c->hour, &c->minute,
                        &c->second, scale) < 6)
            return ACTS_BADFORMAT;
        c->leap = LEAP_NOWARNING;
        return ACTS_USNO;
    }
    case 22: {  // WWVB format 0
        char sync = 0, dst = 0;
        int zone = 0;
        if (std::sscanf(line, "%c %3d %2d:%2d:%2d %cTZ=%2d", &sync, &c->day, &c->hour, &c->minute,
                        &c->second, &dst, &zone) < 7)
            return ACTS_BADFORMAT;
        c->leap = sync != ' ' ? LEAP_NOTINSYNC : LEAP_NOWARNING;
        return ACTS_WWVB;
    }
    case 24: {  // WWVB format 2
        char sync = 0, quality = 0, dst1 = 0, leapch = 0, dst2 = 0;
        int yy = 0;
        long ms = 0;
        if (std::sscanf(line, "%c%c%2d %3d %2d:%2d:%2d.%3ld%c%c%c", &sync, &quality, &yy, &c->day,
                        &c->hour, &c->minute, &c->second, &ms, &dst1, &leapch, &dst2) < 11)
            return ACTS_BADFORMAT;
        c->year = 2000 + yy;
        c->nsec = ms * 1000000L;
        c->leap = sync != ' ' ? LEAP_NOTINSYNC : leapch == 'L' ? LEAP_ADDSECOND : LEAP_NOWARNING;
        return ACTS_WWVB;
    }
    case 50: {  // NIST
        long mjd = 0;
        int yy = 0, month = 0, mday = 0, dst = 0, leap = 0;
        double dut1 = 0, msadv = 0;
        char station[10] = "";
        if (std::sscanf(line, "%5ld %2d-%2d-%2d %2d:%2d:%2d %2d %1d %3lf %5lf %9s %c", &mjd, &yy,
                        &month, &mday, &c->hour, &c->minute, &c->second, &dst, &leap, &dut1, &msadv,
                        station, &c->onmark) < 13)
            return ACTS_BADFORMAT;
        c->year = 2000 + yy;
        c->leap = leap == 1 ? LEAP_ADDSECOND : leap == 2 ? LEAP_DELSECOND : LEAP_NOWARNING;
        c->day = month >= 1 && month <= 12 && mday >= 1 && mday <= 31
                     ? static_cast<int>(ymd2yd(c->year, month, mday))
                     : 0;
        return ACTS_NIST;
    }
    case 78: {  // PTB
        int year = 0, month = 0, mday = 0, leapmonth = 0;
        long mjd = 0;
        double dut1 = 0, msadv = 0;
        char leapdir = 0;
        if (std::sscanf(line,
                        "%*4d-%*2d-%*2d %*2d:%*2d:%2d %*5c%*12c%4d%2d%2d%2d%2d%5ld%2lf%c%2d%3lf"
                        "%*15c%c",
                        &c->second, &year, &month, &mday, &c->hour, &c->minute, &mjd, &dut1,
                        &leapdir, &leapmonth, &msadv, &c->onmark) < 12)
            return ACTS_BADFORMAT;
        c->year = year;
        c->leap = LEAP_NOWARNING;
        if (leapmonth == month)
            c->leap = leapdir == '+'   ? LEAP_ADDSECOND
                      : leapdir == '-' ? LEAP_DELSECOND
                                       : LEAP_NOWARNING;
        c->day = month >= 1 && month <= 12 && mday >= 1 && mday <= 31
                     ? static_cast<int>(ymd2yd(year, month, mday))
                     : 0;
        return ACTS_PTB;
    }
    default: return ACTS_IGNORED;
    }
}

const char *acts_service_name(acts_kind kind)
{
    switch (kind) {
    case ACTS_USNO: return "USNO";
    case ACTS_WWVB: return "WWVB";
    case ACTS_NIST: return "NIST";
    case ACTS_PTB: return "PTB";
    default: return nullptr;
    }
}

extern const struct refclock refclock_acts;
const struct refclock refclock_acts = {
    acts_start, acts_shutdown, acts_poll, nullptr, nullptr, nullptr, acts_timer,
};
