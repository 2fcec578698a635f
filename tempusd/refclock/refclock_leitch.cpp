// Clock type 13: the Leitch CSD 5300 master clock on a 300 bit/s line.
// At a poll the driver asks for the date ("D"), then for the time ("T"),
// and pairs each of three time replies with its arrival; the pair with the
// smallest offset becomes the sample. Only unit 0 exists. The driver sets
// up its own terminal and keeps its own stratum and reference identifier,
// which the clock's fudge values may change.
#include <fcntl.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ntp.h"
#include "ntp_calendar.h"
#include "ntp_fp.h"
#include "ntp_io.h"
#include "ntp_refclock.h"
#include "ntp_refclock_driver.h"
#include "ntp_status.h"
#include "ntp_stdlib.h"
#include "ntp_syslog.h"
#include "recvbuff.h"

namespace {

// Polls and received lines drive one small state machine per unit. leitch_poll sends the date
// request, and leitch_receive then moves the state on with each accepted reply. The date reply
// must come first, because leitch_get_time needs the day of the year that leitch_get_date stores.
// Once three time replies are paired with their arrivals, leitch_process turns the best pair into
// a sample. Unit records live in static tables that leitch_init must set up before leitch_start
// runs, and leitch_control may change stratum and reference identifier before or after the start.
constexpr int kUnits = 1;
constexpr int kPrecision = -20;
constexpr int kReplyLength = 7;  // six digits and the line end
// Milliseconds, written as the fraction of a second into the reference times.
constexpr u_short kFudgeMs = 15;
constexpr char kDescription[] = "Leitch: CSD 5300 Master Clock System Driver";

// The three time states must stay consecutive and in this order: leitch_receive subtracts
// STATE_TIME1 to get a slot number and adds one to advance.
enum leitch_state : short { STATE_IDLE, STATE_DATE, STATE_TIME1, STATE_TIME2, STATE_TIME3 };

struct leitchunit {
    struct peer *peer;
    // The driver's own I/O record, registered in place of the one in the clock state; its
    // descriptor is -1 once closed.
    struct refclockio leitchio;
    u_char unit;
    short year;
    short yearday;
    short month;
    short day;
    short hour;
    short second;
    short minute;
    short state;
    u_short fudge1;
    l_fp reftime1, reftime2, reftime3;
    l_fp codetime1, codetime2, codetime3;
    u_long yearstart;
};

leitchunit leitchunits[kUnits];
// Set at the end of a successful start and cleared by leitch_init alone.
u_char unitinuse[kUnits];
// Not touched by leitch_init, so it is 0 until leitch_control sets it; leitch_start copies it to
// the peer.
u_char stratumtouse[kUnits];
u_int32 refid[kUnits];

// February counts 29 days here; leitch_get_date takes the extra day off again in common years.
constexpr short days_in_month[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// The bytes are copied in memory order, so the identifier reads the same on hosts of either byte
// order.
u_int32 atom_refid()
{
    u_int32 id = 0;
    std::memcpy(&id, "ATOM", 4);
    return id;
}

int days_per_year(int year)
{
    return ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0) ? 366 : 365;
}

// Reads six bytes unconditionally; leitch_receive has already checked that the line holds seven.
bool six_digits(const char *s)
{
    for (int i = 0; i < 6; i++) {
        if (s[i] < '0' || s[i] > '9')
            return false;
    }
    return true;
}

int two(const char *s) { return (s[0] - '0') * 10 + (s[1] - '0'); }

// Reads YYMMDD and stores the date after all checks have passed, so a bad reply leaves the
// previous one in place. "240301" gives 1 + 31 + 29 = day 61 of 2024; "230301" gives 61 - 1 = day
// 60 of 2023.
bool leitch_get_date(const char *b, leitchunit *up)
{
    if (!six_digits(b))
        return false;
    const int year = two(b);
    const int month = two(b + 2);
    const int day = two(b + 4);
    if (month < 1 || month > 12 || day < 1 || day > days_in_month[month - 1])
        return false;
    int yday = day;
    for (int i = 0; i < month - 1; i++)
        yday += days_in_month[i];
    // Years 91 to 99 mean 1991 to 1999, and 00 to 90 mean 2000 to 2090. The unit keeps the
    // two-digit form.
    const int full = year > 90 ? 1900 + year : 2000 + year;
    if (month > 2 && days_per_year(full) == 365)
        yday--;
    up->year = static_cast<short>(year);
    up->month = static_cast<short>(month);
    up->day = static_cast<short>(day);
    up->yearday = static_cast<short>(yday);
    return true;
}

// Turns HHMMSS into seconds in *reftime. The year from the date reply is not passed on: clocktime
// gets the stored day of the year and the arrival seconds. On failure *reftime is left untouched.
bool leitch_get_time(const char *b, leitchunit *up, int tz, l_fp arrival, l_fp *reftime)
{
    if (!six_digits(b))
        return false;
    const int hour = two(b);
    const int minute = two(b + 2);
    const int second = two(b + 4);
    if (hour > 23 || minute > 60 || second > 60)
        return false;
    up->hour = static_cast<short>(hour);
    up->minute = static_cast<short>(minute);
    up->second = static_cast<short>(second);
    u_int32 secs = 0;
    if (!clocktime(up->yearday, hour, minute, second, tz, arrival.l_ui, &up->yearstart, &secs))
        return false;
    reftime->l_ui = secs;
    // Milliseconds become a 32-bit binary fraction, rounded to nearest: 15 ms is 15000 us, and
    // 15000 * 2^32 / 1000000 gives 64424509. The product needs 64 bits, and the value must stay
    // below 1000 ms to fit the fraction.
    reftime->l_uf = static_cast<u_int32>(
        ((static_cast<uint64_t>(up->fudge1) * 1000u << 32) + 500000u) / 1000000u);
    return true;
}

// The three bytes are the letter, the carriage return and the string's terminating null, so cmd
// must be a two-character string. A failed write is only logged; the dialogue then stalls until a
// poll resets it.
void leitch_send(leitchunit *up, const char *cmd)
{
    if (write(up->leitchio.fd, cmd, 3) != 3)
        msyslog(LOG_ERR, "leitch_send: unit %d send failed %m", up->unit);
}

// Reference minus arrival in signed seconds. The arguments are copies, so the subtraction leaves
// the stored pair intact.
double offset_of(l_fp ref, l_fp code)
{
    L_SUB(&ref, &code);
    double d;
    LFPTOD(&ref, d);
    return d;
}

void leitch_process(leitchunit *up)
{
    struct peer *peer = up->peer;
    const l_fp *refs[] = {&up->reftime1, &up->reftime2, &up->reftime3};
    const l_fp *codes[] = {&up->codetime1, &up->codetime2, &up->codetime3};
    int best = 0;
    double smallest = 0.0;
    for (int i = 0; i < 3; i++) {
        const double off = offset_of(*refs[i], *codes[i]);
        // The first pair seeds the minimum, since nothing could be smaller than the initial 0.0.
        // Offsets of 0.040, -0.012 and 0.020 s select the second pair; on a tie the earlier one
        // stays.
        if (i == 0 || std::fabs(off) < std::fabs(smallest)) {
            smallest = off;
            best = i;
        }
    }
    // The pair with the smallest offset becomes the clock's sample, so
    // that the receive step has something to take.
    struct refclockproc *pp = peer->procptr;
    refclock_process_offset(pp, *refs[best], *codes[best], pp->fudgetime1);
    pp->lastref = *refs[best];
    refclock_receive(peer);
}

void leitch_receive(struct recvbuf *rbufp)
{
    struct peer *peer = rbufp->recv_peer;
    if (peer == nullptr || peer->procptr == nullptr)
        return;
    auto *up = static_cast<leitchunit *>(peer->procptr->unitptr);
    // A line of another length is ignored without changing the state, whereas a seven-byte line
    // that fails to parse ends the dialogue.
    if (up == nullptr || rbufp->recv_length != kReplyLength)
        return;
    const char *b = reinterpret_cast<const char *>(rbufp->recv_space.X_recv_octets);
    const l_fp arrival = rbufp->recv_time;
    switch (up->state) {
    // Late replies to a dialogue that a poll has abandoned are dropped here.
    case STATE_IDLE: return;
    case STATE_DATE:
        if (leitch_get_date(b, up)) {
            // The time is requested once; the second and third time replies are awaited without
            // another request.
            leitch_send(up, "T\r");
            up->state = STATE_TIME1;
        } else {
            up->state = STATE_IDLE;
        }
        return;
    case STATE_TIME1:
    case STATE_TIME2:
    case STATE_TIME3: {
        // The time-zone corrections are the receiver's: 1, 1 and 0 hours.
        const int n = up->state - STATE_TIME1;
        l_fp *refs[] = {&up->reftime1, &up->reftime2, &up->reftime3};
        l_fp *codes[] = {&up->codetime1, &up->codetime2, &up->codetime3};
        if (!leitch_get_time(b, up, n < 2 ? 1 : 0, arrival, refs[n])) {
            // One bad time reply discards the whole dialogue, including pairs already stored, so
            // no sample is ever chosen from fewer than three.
            up->state = STATE_IDLE;
            return;
        }
        *codes[n] = arrival;
        if (n < 2) {
            up->state = static_cast<short>(up->state + 1);
            return;
        }
        leitch_process(up);
        up->state = STATE_IDLE;
        return;
    }
    default:
        msyslog(LOG_ERR, "leitech_receive: invalid state %d unit %d", up->state, up->unit);
        return;
    }
}

void leitch_init(void)
{
    std::memset(leitchunits, 0, sizeof(leitchunits));
    std::memset(unitinuse, 0, sizeof(unitinuse));
    for (auto &r : refid)
        r = atom_refid();
}

bool set_terminal(int fd, const char *device)
{
    struct termios tio {};
    if (tcgetattr(fd, &tio) < 0) {
        msyslog(LOG_ERR, "leitch_start: tcgetattr(%s): %m", device);
        return false;
    }
    tio.c_iflag = IGNBRK | IGNPAR | ICRNL;
    tio.c_oflag = 0;
    // The flags are assigned before the speeds because Linux keeps the speed bits in c_cflag,
    // where a later assignment would erase them.
    tio.c_cflag = CS8 | CREAD | CLOCAL;
    cfsetispeed(&tio, B300);
    cfsetospeed(&tio, B300);
    // Canonical mode delivers whole lines, and ICRNL lets a carriage return end one, which the
    // fixed length test in leitch_receive depends on. Erase and kill are disabled so that no
    // received byte can edit the line.
    tio.c_lflag = ICANON;
    tio.c_cc[VERASE] = _POSIX_VDISABLE;
    tio.c_cc[VKILL] = _POSIX_VDISABLE;
    if (tcsetattr(fd, TCSANOW, &tio) < 0) {
        msyslog(LOG_ERR, "leitch_start: tcsetattr(%s): %m", device);
        return false;
    }
    if (tcflush(fd, TCIOFLUSH) < 0) {
        msyslog(LOG_ERR, "leitch_start: tcflush(%s): %m", device);
        return false;
    }
    return true;
}

// Returns 1 on success and 0 on failure. The failure paths after the open close the descriptor and
// leave the unit unmarked, so a start can be tried again.
int leitch_start(int unit, struct peer *peer)
{
    if (unit < 0 || unit >= kUnits) {
        msyslog(LOG_ERR, "leitch_start: unit %d invalid", unit);
        return 0;
    }
    if (unitinuse[unit]) {
        msyslog(LOG_ERR, "leitch_start: unit %d in use", unit);
        return 0;
    }
    char device[24];
    std::snprintf(device, sizeof(device), "/dev/leitch%d", unit);
    const int fd = refclock_fd_off_zero(open(device, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (fd < 0) {
        msyslog(LOG_ERR, "leitch_start: open of %s: %m", device);
        return 0;
    }
    leitchunit *up = &leitchunits[unit];
    *up = leitchunit{};
    if (!set_terminal(fd, device)) {
        close(fd);
        return 0;
    }
    struct refclockproc *pp = peer->procptr;
    up->peer = peer;
    up->unit = static_cast<u_char>(unit);
    up->state = STATE_IDLE;
    up->fudge1 = kFudgeMs;
    up->leitchio.clock_recv = leitch_receive;
    up->leitchio.srcclock = peer;
    up->leitchio.datalen = 0;
    up->leitchio.fd = fd;
    pp->unitptr = up;
    // The input goes through the driver's own record; the clock state names
    // the same consumer (without the descriptor) for whoever feeds readings
    // to a clock by hand.
    pp->io.clock_recv = leitch_receive;
    pp->io.srcclock = peer;
    if (!io_addclock(&up->leitchio)) {
        up->leitchio.fd = -1;
        close(fd);
        // Clearing the pointer makes leitch_receive ignore input for this clock.
        pp->unitptr = nullptr;
        return 0;
    }
    peer->precision = kPrecision;
    pp->clockdesc = kDescription;
    peer->stratum = pp->stratum = stratumtouse[unit];
    peer->refid = pp->refid = refid[unit];
    unitinuse[unit] = 1;
    return 1;
}

void leitch_shutdown(int unit, struct peer *peer)
{
    if (unit >= kUnits || unit < 0)
        return;
    leitchunit *up = &leitchunits[unit];
    // A unit that never started has descriptor 0 from the cleared table, not -1, so the active
    // flag is tested as well.
    if (up->leitchio.fd != -1 && up->leitchio.active)
        io_closeclock(&up->leitchio);
    up->leitchio.fd = -1;
    if (peer->procptr != nullptr)
        peer->procptr->unitptr = nullptr;
    // The unit stays marked in use: it is not started again while the
    // daemon runs.
}

// A poll that finds a dialogue unfinished sends nothing, so a silent clock is asked on every
// second poll. Both kinds count as polls.
void leitch_poll(int unit, struct peer *peer)
{
    if (unit >= kUnits || unit < 0)
        return;
    leitchunit *up = &leitchunits[unit];
    peer->procptr->polls++;
    if (up->state != STATE_IDLE) {
        // An unfinished dialogue is abandoned; the next poll starts afresh.
        up->state = STATE_IDLE;
        return;
    }
    leitch_send(up, "D\r");
    up->state = STATE_DATE;
}

void leitch_control(int unit, const struct refclockstat *in, struct refclockstat *out,
                    struct peer *peer)
{
    if (unit >= kUnits || unit < 0) {
        msyslog(LOG_ERR, "leitch_control: unit %d invalid", unit);
        return;
    }
    // New values are applied before the report is filled in, so a call with both arguments returns
    // the values just set. Before a start they wait in the tables for leitch_start.
    if (in != nullptr) {
        if (in->haveflags & CLK_HAVEVAL1)
            stratumtouse[unit] = static_cast<u_char>(in->fudgeval1);
        if (in->haveflags & CLK_HAVEVAL2)
            refid[unit] = in->fudgeval2;
        if (unitinuse[unit] && peer != nullptr) {
            peer->stratum = stratumtouse[unit];
            peer->refid = refid[unit];
        }
    }
    if (out != nullptr) {
        *out = refclockstat{};
        out->type = 13;
        out->haveflags = CLK_HAVEVAL1 | CLK_HAVEVAL2;
        out->fudgeval1 = stratumtouse[unit];
        out->fudgeval2 = refid[unit];
        out->p_lastcode = "";
        out->clockdesc = kDescription;
    }
}

}  // namespace

// A const object has internal linkage in C++ by default; this declaration makes the driver table
// visible to other source files.
extern const struct refclock refclock_leitch;
const struct refclock refclock_leitch = {
    leitch_start, leitch_shutdown, leitch_poll, leitch_control, leitch_init, nullptr, nullptr,
};
