// Clock type 44: the NeoClock4X radio clock on a serial line at 2400 8N2.
// The receiver draws its power from RTS and DTR, tells its firmware on
// request at start, and then sends on its own a 37-character time code of
// German local time (UTC + 1 h, + 2 h in summer). One code per poll is
// checked (length, checksum, quartz and time-source status against the
// flags), turned into UTC with the driver's own calendar arithmetic (the
// host's time zone plays no part) and taken as a sample.
#include "refclock_neoclock4x.h"

#include <errno.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ntp.h"
#include "ntp_calendar.h"
#include "ntp_control_vars.h"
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

// Start opens and powers the line, then runs the firmware dialogue with direct reads before the
// descriptor is attached to the daemon's input. After that a poll merely arms the unit, and the
// next line to arrive is decoded by neol_decode, whose verdict decides between an event report and
// a sample. The unit record keeps the last decoded values, which the control routine publishes as
// variables. The neol_ functions work from their arguments without a unit record, so they can be
// called without a running clock.
constexpr const char kDevice[] = "/dev/neoclock4x-%d";
constexpr const char kDescription[] = "NeoClock4X";
constexpr int kPrecision = -10;
// 35 characters covered by the checksum, then the checksum as two hexadecimal digits.
constexpr int kCodeLength = 37;
// 37 characters of 11 bits (start, eight data, two stop) make the 407 bits, about 0.170 s. This is
// the default for fudgetime1.
constexpr double kTime1 = 407.0 / 2400.0;  // 407 bits on the line at 2400 bit/s
constexpr u_int32 kClockInfo = 0x100;      // message class of clock information
constexpr u_int32 kClockEvent = 0x200;     // message class of clock events
constexpr int kWork = 256;                 // the firmware dialogue's work buffer

struct neoclock4x_unit {
    short unit;
    // Set by a poll and cleared by the first line received after it, so the codes in between are
    // ignored.
    int recvnow;
    char firmware[80];
    char firmwaretag;
    // Six characters and the terminating null; radiosignal likewise holds three and the null.
    char serial[7];
    char radiosignal[4];
    char timesource;
    char dststatus;
    char quarzstatus;
    int antenna1;
    int antenna2;
    int utc_year, utc_month, utc_day, utc_hour, utc_minute, utc_second, utc_msec;
};

bool logs(u_int32 cls) { return (ntp_syslogmask & cls) != 0; }

// Null means the clock is not running: the pointer is handed over as the last step of the start.
// The peer itself must not be null.
neoclock4x_unit *unit_of(struct peer *peer)
{
    return peer->procptr ? static_cast<neoclock4x_unit *>(peer->procptr->unitptr) : nullptr;
}

// Powers the receiver (on) or takes its power away.
bool set_power(int fd, int unit, bool on)
{
    int lines = 0;
    // The current state is read first so that changing RTS and DTR leaves the other modem lines as
    // they were.
    if (ioctl(fd, TIOCMGET, &lines) == -1) {
        msyslog(LOG_CRIT, "NeoClock4X(%d): can't query RTS/DTR state: %m", unit);
        return false;
    }
    if (on)
        lines |= TIOCM_RTS | TIOCM_DTR;
    else
        lines &= ~(TIOCM_RTS | TIOCM_DTR);
    if (ioctl(fd, TIOCMSET, &lines) == -1) {
        msyslog(LOG_CRIT, "NeoClock4X(%d): can't set RTS/DTR to power neoclock4x: %m", unit);
        return false;
    }
    return true;
}

bool set_line(int fd, int unit)
{
    struct termios t {};
    if (tcgetattr(fd, &t) == -1) {
        msyslog(LOG_CRIT, "NeoClock4X(%d): (tcgetattr) can't query serial port settings: %m", unit);
        return false;
    }
    t.c_iflag = IGNBRK | IGNPAR | ICRNL;
    t.c_oflag = 0;
    // Two stop bits are part of the 11-bit character that kTime1 counts. The flags come before the
    // speeds, which Linux stores in the same word. Local modes stay as the port was opened.
    t.c_cflag = CS8 | CSTOPB | CREAD | CLOCAL;
    cfsetispeed(&t, B2400);
    cfsetospeed(&t, B2400);
    if (tcsetattr(fd, TCSANOW, &t) == -1) {
        msyslog(LOG_CRIT, "NeoClock4X(%d): (tcsetattr) can't set serial port 2400 8N2: %m", unit);
        return false;
    }
    return true;
}

// Takes one armed line through decoding, bookkeeping and sampling. Values are stored in the unit
// as far as the decoder got, so even a refused code can update the published status.
void neoclock4x_receive(struct recvbuf *rbufp)
{
    struct peer *peer = rbufp->recv_peer;
    struct refclockproc *pp = peer->procptr;
    neoclock4x_unit *up = unit_of(peer);
    if (up == nullptr || !up->recvnow)
        return;
    up->recvnow = 0;
    pp->lencode = refclock_gtlin(rbufp, pp->a_lastcode, BMAX, &pp->lastrec);
    // A failed read becomes an empty code, which the decoder then refuses for its length, so it is
    // reported like any other bad reply.
    if (pp->lencode <= 0) {
        pp->lencode = 0;
        pp->a_lastcode[0] = '\0';
    }
    pp->leap = LEAP_NOWARNING;
    const u_char flags = pp->sloppyclockflag;

    // Zeroed because the decoder fills it step by step and an early refusal leaves the later
    // fields unset.
    neol_code c{};
    const neol_verdict v = neol_decode(pp->a_lastcode, pp->lencode, flags, &c);
    // Every refusal ends here: a refused code never becomes a sample.
    switch (v) {
    case NEOL_BAD_LENGTH:
        if (logs(kClockEvent))
            msyslog(LOG_WARNING,
                    "NeoClock4X(%d): received data has invalid length, expected %d bytes, "
                    "received %d bytes: %s",
                    up->unit, kCodeLength, pp->lencode, pp->a_lastcode);
        refclock_report(peer, CEVNT_BADREPLY);
        return;
    case NEOL_BAD_CHECKSUM:
        if (logs(kClockEvent))
            msyslog(LOG_WARNING, "NeoClock4X(%d): received data has invalid chksum: %s", up->unit,
                    pp->a_lastcode);
        refclock_report(peer, CEVNT_BADREPLY);
        return;
    default: break;
    }
    // Stored before the quartz verdict is acted on, so the published status shows why a code was
    // refused. Length and checksum failures have already returned, as the field is not filled for
    // them.
    up->quarzstatus = c.quarzstatus;
    if (v == NEOL_QUARTZ) {
        if (logs(kClockEvent))
            msyslog(LOG_NOTICE, "NeoClock4X(%d): quartz clock is not initialized: %s", up->unit,
                    pp->a_lastcode);
        pp->leap = LEAP_NOTINSYNC;
        refclock_report(peer, CEVNT_BADDATE);
        return;
    }
    // A status other than 'I' gets this far only when flag 2 permits it.
    if (c.quarzstatus != 'I' && logs(kClockEvent))
        msyslog(LOG_NOTICE,
                "NeoClock4X(%d): using uninitialized quartz clock for time synchronization: %s",
                up->unit, pp->a_lastcode);
    up->timesource = c.timesource;
    if (v == NEOL_SOURCE) {
        refclock_report(peer, CEVNT_BADTIME);
        pp->leap = LEAP_NOTINSYNC;
        return;
    }
    if (flags & CLK_FLAG4)
        msyslog(LOG_DEBUG, "NeoClock4X(%d): received data: %s", up->unit, pp->a_lastcode);
    // These fields are filled once the time source is accepted, and so are valid for an
    // out-of-range date too.
    std::memcpy(up->serial, c.serial, sizeof(up->serial));
    std::memcpy(up->radiosignal, c.radiosignal, sizeof(up->radiosignal));
    up->dststatus = c.dststatus;
    up->antenna1 = c.antenna1;
    up->antenna2 = c.antenna2;
    if (v == NEOL_RANGE) {
        if (logs(kClockEvent))
            msyslog(LOG_WARNING, "NeoClock4X(%d): date/time out of range: %s", up->unit,
                    pp->a_lastcode);
        refclock_report(peer, CEVNT_BADDATE);
        return;
    }

    // One hundredth of a second is 10,000,000 ns: 37 hundredths give 370,000,000 ns, published
    // later as 370 ms.
    pp->nsec = static_cast<long>(c.hsec) * 10000000L;
    pp->year = c.utc_year;
    // The clock state takes a day of the year, not a month and day.
    pp->day = ymd2yd(c.utc_year, c.utc_month, c.utc_day);
    pp->hour = c.utc_hour;
    pp->minute = c.utc_minute;
    pp->second = c.utc_second;
    pp->leap = LEAP_NOWARNING;
    if (flags & CLK_FLAG4)
        msyslog(LOG_DEBUG,
                "NeoClock4X(%d): calculated UTC date/time: %04d-%02d-%02d %02d:%02d:%02d.%03ld",
                up->unit, c.utc_year, c.utc_month, c.utc_day, c.utc_hour, c.utc_minute,
                c.utc_second, pp->nsec / 1000000);
    up->utc_year = c.utc_year;
    up->utc_month = c.utc_month;
    up->utc_day = c.utc_day;
    up->utc_hour = c.utc_hour;
    up->utc_minute = c.utc_minute;
    up->utc_second = c.utc_second;
    up->utc_msec = static_cast<int>(pp->nsec / 1000000);

    // The sample must be processed before refclock_receive can use it; a failure is reported as a
    // fault and ends the cycle.
    if (!refclock_process(pp)) {
        if (logs(kClockEvent))
            msyslog(LOG_WARNING, "NeoClock4X(%d): refclock_process failed!", up->unit);
        refclock_report(peer, CEVNT_FAULT);
        return;
    }
    refclock_receive(peer);
    refclock_report(peer, CEVNT_NOMINAL);
    record_clock_stats(&peer->srcadr, pp->a_lastcode);
}

// Returns 1 when the receiver runs and 0 otherwise. The unit record stays in a local owner until
// everything has succeeded, so an early return leaves no half-built unit behind in the clock
// state.
int neoclock4x_start(int unit, struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    char device[32];
    snprintf(device, sizeof(device), kDevice, unit);
    const int fd = refclock_open(device, 2400, 0);
    if (fd <= 0)
        return 0;
    if (!set_line(fd, unit) || !set_power(fd, unit, true)) {
        close(fd);
        return 0;
    }
    refclock_unit<neoclock4x_unit> held = refclock_unit_new<neoclock4x_unit>();
    neoclock4x_unit *up = held.get();
    pp->clockdesc = kDescription;
    // A default that the control routine replaces when a time value is configured.
    pp->fudgetime1 = kTime1;
    peer->precision = kPrecision;
    std::memcpy(&pp->refid, "neol", 4);

    up->unit = static_cast<short>(unit);
    // Question marks and -1 stand for "not known yet", so that the variables are readable before
    // the first code arrives.
    std::strcpy(up->firmware, "?");
    up->firmwaretag = '?';
    std::strcpy(up->serial, "?");
    std::strcpy(up->radiosignal, "?");
    up->timesource = '?';
    up->dststatus = '?';
    up->quarzstatus = '?';
    up->antenna1 = -1;
    up->antenna2 = -1;

    // The dialogue blocks the start: a few seconds with an answering
    // receiver, about a minute with a silent one.
    for (int attempt = 0; attempt < 5; attempt++) {
        if (logs(kClockInfo))
            msyslog(LOG_INFO, "NeoClock4X(%d): checking NeoClock4X firmware version (%d/5)", unit,
                    attempt);
        // With a silent receiver an attempt takes 3 s here, 2 s around the request and six empty
        // reads of 1 s: 11 s, or 55 s for all five.
        sleep(3);
        if (neol_query_firmware(fd, unit, up->firmware, sizeof(up->firmware)))
            break;
    }
    // The loop's outcome is not tested separately: the text left by a timeout or by garbage has no
    // "NDF:" mark, so it fails this check.
    if (!neol_check_firmware(unit, up->firmware, &up->firmwaretag)) {
        close(fd);
        return 0;
    }
    if (!refclock_attach(peer, fd, neoclock4x_receive)) {
        msyslog(LOG_ERR, "NeoClock4X(%d): error add peer to tempusd: %m", unit);
        return 0;
    }
    refclock_unit_give(pp, std::move(held));
    if (logs(kClockInfo))
        msyslog(LOG_INFO, "NeoClock4X(%d): receiver setup successful done", unit);
    return 1;
}

void neoclock4x_shutdown(int unit, struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    if (pp != nullptr && pp->unitptr != nullptr) {
        // Power is removed while the descriptor is still open; detaching comes next, and the unit
        // is released last so that no input can reach a freed record.
        if (pp->io.fd != -1)
            set_power(pp->io.fd, unit, false);
        refclock_detach(pp);
        refclock_unit<neoclock4x_unit> up = refclock_unit_take<neoclock4x_unit>(pp);
    }
    msyslog(LOG_ERR, "NeoClock4X(%d): shutdown", unit);
    if (logs(kClockInfo))
        msyslog(LOG_INFO, "NeoClock4X(%d): receiver shutdown done", unit);
}

void neoclock4x_poll(int, struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    neoclock4x_unit *up = unit_of(peer);
    if (up == nullptr)
        return;
    pp->polls++;
    // Nothing is sent, since the receiver transmits on its own; this only admits the next code.
    up->recvnow = 1;
}

// One read-only, default-listed clock variable: name="value", cut to
// one character less than its entry's size.
void add_clock_var(ctl_var **kv, u_long size, const char *name, const char *value)
{
    char *text = add_var(kv, size, RO | DEF);
    const std::string item = std::string(name) + "=\"" + value + "\"";
    // The size must be at least 2, or the subtraction wraps. An entry of 80 holds 78 characters:
    // after the ten of firmware=" there is room for 68 of the value, and a longer one also loses
    // its closing quote.
    const size_t n = std::min<size_t>(item.size(), size - 2);
    std::memcpy(text, item.data(), n);
    text[n] = '\0';
}

// The letters are those neol_decode tests: 'A' is the source it accepts without any flag.
const char *timesource_text(char c) { return c == 'A' ? "radio" : c == 'C' ? "quartz" : "unknown"; }

// 'I' is the one status neol_decode accepts without flag 2.
const char *quartz_text(char c)
{
    return c == 'I' ? "synchronized" : c == 'X' ? "not synchronized" : "unknown";
}

const char *dst_text(char c) { return c == 'S' ? "summer" : c == 'W' ? "winter" : "unknown"; }

// The receiver's state as clock variables, for the control servers.
void publish_variables(const neoclock4x_unit *up, ctl_var **kv)
{
    char buf[80];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", up->utc_year,
                  up->utc_month, up->utc_day, up->utc_hour, up->utc_minute, up->utc_second,
                  up->utc_msec);
    add_clock_var(kv, 79, "calc_utc", buf);
    // One byte longer than the field and zeroed, so the copy is terminated even if the field is
    // full. The firmware and serial copies below do the same.
    char radio[sizeof up->radiosignal + 1] = {};
    std::memcpy(radio, up->radiosignal, sizeof up->radiosignal);
    add_clock_var(kv, 40, "radiosignal", radio);
    std::snprintf(buf, sizeof buf, "%d", up->antenna1);
    add_clock_var(kv, 40, "antenna1", buf);
    std::snprintf(buf, sizeof buf, "%d", up->antenna2);
    add_clock_var(kv, 40, "antenna2", buf);
    add_clock_var(kv, 40, "timesource", timesource_text(up->timesource));
    add_clock_var(kv, 40, "quartzstatus", quartz_text(up->quarzstatus));
    add_clock_var(kv, 40, "dststatus", dst_text(up->dststatus));
    char firmware[sizeof up->firmware + 1] = {};
    std::memcpy(firmware, up->firmware, sizeof up->firmware);
    add_clock_var(kv, 80, "firmware", firmware);
    const char tag[2] = {up->firmwaretag, '\0'};
    add_clock_var(kv, 40, "firmwaretag", tag);
    add_clock_var(kv, 80, "driver version", "1.16 (2009-12-04)");
    char serial[sizeof up->serial + 1] = {};
    std::memcpy(serial, up->serial, sizeof up->serial);
    add_clock_var(kv, 80, "serialnumber", serial);
}

// Does nothing but log when the clock is not running. Settings are taken before the state is
// reported.
void neoclock4x_control(int unit, const struct refclockstat *in, struct refclockstat *out,
                        struct peer *peer)
{
    neoclock4x_unit *up = peer ? unit_of(peer) : nullptr;
    if (up == nullptr) {
        msyslog(LOG_ERR, "NeoClock4X(%d): control: unit invalid/inactive", unit);
        return;
    }
    struct refclockproc *pp = peer->procptr;
    if (in != nullptr) {
        if (in->haveflags & CLK_HAVETIME1) {
            pp->fudgetime1 = in->fudgetime1;
            if (logs(kClockInfo))
                msyslog(LOG_NOTICE, "NeoClock4X(%d): using fudgetime1 with %0.5fs from ntp.conf.",
                        unit, pp->fudgetime1);
        }
        if (logs(kClockInfo)) {
            if (pp->sloppyclockflag & CLK_FLAG1)
                msyslog(LOG_NOTICE,
                        "NeoClock4X(%d): quartz clock is used to synchronize time if radio clock "
                        "has no reception.",
                        unit);
            else
                msyslog(LOG_NOTICE,
                        "NeoClock4X(%d): time is only adjusted with radio signal reception.", unit);
        }
    }
    if (out != nullptr) {
        // The list must start empty, because publish_variables appends its entries to whatever it
        // is given.
        out->kv_list = nullptr;
        out->type = 44;
        publish_variables(up, &out->kv_list);
    }
}

}  // namespace

extern const struct refclock refclock_neoclock4x;
const struct refclock refclock_neoclock4x = {
    neoclock4x_start, neoclock4x_shutdown, neoclock4x_poll, neoclock4x_control, nullptr, nullptr,
    nullptr,
};

// Reads at most maxlen digits and stops at the first other character: "07" gives 7, "4x" gives 4,
// and no digit at all gives 0. Errors are not signalled, so callers must check the range.
int neol_atoi_len(const char *str, int *result, int maxlen)
{
    int v = 0;
    for (int i = 0; i < maxlen && str[i] >= '0' && str[i] <= '9'; i++)
        v = v * 10 + (str[i] - '0');
    *result = v;
    return v;
}

// Takes either letter case and stops like the decimal reader: "3F" gives 3 * 16 + 15 = 63.
int neol_hexatoi_len(const char *str, int *result, int maxlen)
{
    int v = 0;
    for (int i = 0; i < maxlen; i++) {
        const char c = str[i];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            break;
        v = v * 16 + d;
    }
    *result = v;
    return v;
}

// Seconds since 1970 for a Gregorian date taken as UTC, without the host's time zone. For
// 1970-01-01 the month becomes 11 of 1969, and the terms 477 + 336 + 1 + 718685 - 719499 add up to
// day 0.
long neol_mktime(int year, int mon, int day, int hour, int min, int sec)
{
    // Months counted from March, so that the leap day ends the year.
    if (0 >= (mon -= 2)) {
        mon += 12;
        year -= 1;
    }
    // 367 * mon / 12 in whole numbers yields the uneven month lengths: 30, 61 and 91 for March,
    // April and May, steps of 31 and 30. The quotients by 4, 100 and 400 add the leap days.
    const long days = static_cast<long>(year) / 4 - year / 100 + year / 400 + 367L * mon / 12 +
                      day + 365L * year - 719499L;
    return ((days * 24 + hour) * 60 + min) * 60 + sec;
}

// Converts a Julian day number to a Gregorian date in integer arithmetic; the truncating divisions
// are part of the method and must not be reordered. 2440588 passes through n = 68, i = 69, j = 11
// and k = 1 to 1970-01-01.
void neol_jdn_to_ymd(long jdn, int *yy, int *mm, int *dd)
{
    long l = jdn + 68569;
    // 146097 is the number of days in 400 years, so n counts centuries and the next line leaves
    // the day within the century.
    const long n = 4 * l / 146097;
    l = l - (146097 * n + 3) / 4;
    const long i = 4000 * (l + 1) / 1461001;
    l = l - 1461 * i / 4 + 31;
    const long j = 80 * l / 2447;
    const long k = l - 2447 * j / 80;
    // 1 for January and February (j of 11 or 12), which the March-based count puts at the end of
    // the year before; it brings the month back to 1 or 2 and adds a year.
    l = j / 11;
    const long m = j + 2 - 12 * l;
    const long y = 100 * (n - 49) + i + l;
    *yy = static_cast<int>(y);
    *mm = static_cast<int>(m);
    *dd = static_cast<int>(k);
}

// Despite the name no time zone enters: the seconds are split as they are. They must not be
// negative, which holds for the years 2000 to 2099 that the decoder passes.
void neol_localtime(long secs, int *year, int *month, int *day, int *hour, int *min, int *sec)
{
    *sec = static_cast<int>(secs % 60);
    secs /= 60;
    *min = static_cast<int>(secs % 60);
    secs /= 60;
    *hour = static_cast<int>(secs % 24);
    secs /= 24;
    // 2440588 is the Julian day number of 1970-01-01, day 0 of the seconds count.
    neol_jdn_to_ymd(secs + 2440588L, year, month, day);
}

// The length is tested first because everything after it reads fixed positions up to 36. The
// checksum comes before any field is believed, then the two status letters, then the ranges; *out
// is filled only as far as the tests went.
neol_verdict neol_decode(const char *code, int len, unsigned flags, neol_code *out)
{
    if (len != kCodeLength)
        return NEOL_BAD_LENGTH;
    int sum = 0;
    for (int i = 0; i < 35; i++)
        sum += static_cast<unsigned char>(code[i]);
    int want = 0;
    neol_hexatoi_len(code + 35, &want, 2);
    // Only the low byte of the sum is sent: a sum of 1802 is 0x70A, so the code must end in "0A".
    if ((sum & 0xff) != want)
        return NEOL_BAD_CHECKSUM;
    out->quarzstatus = code[30];
    // Flag 2 admits a quartz that is not initialized.
    if (out->quarzstatus != 'I' && !(flags & CLK_FLAG2))
        return NEOL_QUARTZ;
    out->timesource = code[28];
    // Either flag admits a source other than radio, so flag 2 alone passes both tests.
    if (out->timesource != 'A' && !(flags & (CLK_FLAG1 | CLK_FLAG2)))
        return NEOL_SOURCE;

    // The date comes day first: "310124" is 31 January 2024. The time follows from position 18 and
    // the hundredths from 24.
    neol_atoi_len(code + 12, &out->day, 2);
    neol_atoi_len(code + 14, &out->month, 2);
    neol_atoi_len(code + 16, &out->year, 2);
    neol_atoi_len(code + 18, &out->hour, 2);
    neol_atoi_len(code + 20, &out->minute, 2);
    neol_atoi_len(code + 22, &out->second, 2);
    neol_atoi_len(code + 24, &out->hsec, 2);
    std::memcpy(out->serial, code + 3, 6);
    out->serial[6] = '\0';
    std::memcpy(out->radiosignal, code + 9, 3);
    out->radiosignal[3] = '\0';
    out->dststatus = code[29];
    neol_hexatoi_len(code + 31, &out->antenna1, 2);
    neol_hexatoi_len(code + 33, &out->antenna2, 2);

    // Lower bounds are needed for day and month alone, since the digit reader never returns a
    // negative number. Second 60 is let through for a leap second and becomes second 0 of the next
    // minute in the conversion.
    if (out->hour > 23 || out->minute > 59 || out->second > 60 || out->day < 1 || out->day > 31 ||
        out->month < 1 || out->month > 12 || out->year > 99)
        return NEOL_RANGE;

    const int year = out->year + 2000;
    long secs = neol_mktime(year, out->month, out->day, out->hour, out->minute, out->second);
    // Going through seconds lets the shift cross day, month and year ends: 01:30 on 1 July in
    // summer time becomes 23:30 UTC on 30 June. Any letter other than 'S' counts as winter.
    secs -= 3600;
    if (out->dststatus == 'S')
        secs -= 3600;
    neol_localtime(secs, &out->utc_year, &out->utc_month, &out->utc_day, &out->utc_hour,
                   &out->utc_minute, &out->utc_second);
    return NEOL_GOOD;
}

namespace {

// The firmware text being read, bounded in the work buffer including the
// " / " that joins its lines.
struct fw_text {
    char buf[kWork] = {};
    int len = 0;
    // Adds the whole string or nothing; a string that would leave no room for the terminating null
    // is refused and the text stays unchanged.
    bool add(const char *s)
    {
        const int n = static_cast<int>(std::strlen(s));
        if (len + n >= kWork)
            return false;
        std::memcpy(buf + len, s, static_cast<size_t>(n));
        len += n;
        buf[len] = '\0';
        return true;
    }
    void set(const char *s)
    {
        len = 0;
        buf[0] = '\0';
        add(s);
    }
};

}  // namespace

// Sends the version request and assembles the reply byte by byte. Returns 1 only when the
// serial-number line was seen. The text is stored either way, so after a failure it tells the
// reason.
int neol_query_firmware(int fd, int unit, char *firmware, int maxlen)
{
    fw_text t;
    bool success = false;
    sleep(1);
    if (write(fd, "V", 1) != 1) {
        msyslog(LOG_ERR, "NeoClock4X(%d): can't query firmware version", unit);
        t.set("unknown error");
    } else {
        sleep(1);
        bool started = false;
        // A line ends with two end-of-line bytes, and the second one closes it.
        bool last_was_eol = false;
        int line_start = 0;  // where the line being read begins
        int prev_end = 0;    // where the text ended before its " / "
        int failed = 0;
        int chars = 0;
        for (;;) {
            unsigned char c = 0;
            const ssize_t n = read(fd, &c, 1);
            // The three excepted errors mean that no byte is ready, and share the waiting branch.
            // Both branches count towards the limit, and the count is never reset by a byte that
            // does arrive.
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                msyslog(LOG_DEBUG, "NeoClock4x(%d): read: %m", unit);
                failed++;
            } else if (n <= 0) {
                // Nothing yet on the non-blocking line.
                sleep(1);
                failed++;
            } else {
                chars++;
                if (!started) {
                    // Bytes before the 0xA9 mark are skipped, though they still count towards the
                    // garbage limit.
                    if (c == 0xA9) {
                        t.add("(c)");
                        started = true;
                    }
                } else if (c == '\r' || c == '\n') {
                    if (last_was_eol) {
                        if (std::strstr(t.buf + line_start, "S/N") != nullptr) {
                            // The serial-number line is not part of the text.
                            t.buf[prev_end] = '\0';
                            // Cutting at prev_end removes the serial-number line together with the
                            // separator before it. If it was the first line, the text becomes
                            // empty.
                            t.len = prev_end;
                            success = true;
                            break;
                        }
                        // The end is noted before the separator is added and the new line's start
                        // after it, so the search for "S/N" covers the current line only.
                        prev_end = t.len;
                        t.add(" / ");
                        line_start = t.len;
                        last_was_eol = false;
                    } else {
                        last_was_eol = true;
                    }
                } else if (c != 0) {
                    const char s[2] = {static_cast<char>(c), '\0'};
                    t.add(s);
                    last_was_eol = false;
                }
            }
            if (chars > 500) {
                msyslog(LOG_ERR, "NeoClock4X(%d): can't read firmware version (garbage)", unit);
                t.set("unknown due to garbage input");
                break;
            }
            if (failed > 5) {
                msyslog(LOG_ERR, "NeoClock4X(%d): can't read firmware version (timeout)", unit);
                t.set("unknown due to timeout");
                break;
            }
            // Stops while there is still room: from 251 characters a separator makes 254, which
            // fits the 256-byte buffer with its null. The text is kept, but the query counts as
            // unsuccessful.
            if (t.len > 251)
                break;
        }
    }
    if (maxlen > 0) {
        // The extra byte copies the terminating null. A text that does not fit is replaced by a
        // notice, not cut.
        if (t.len < maxlen)
            std::memcpy(firmware, t.buf, static_cast<size_t>(t.len) + 1);
        else
            snprintf(firmware, static_cast<size_t>(maxlen), "%s", "buffer too small");
    }
    if (success) {
        if (logs(kClockInfo))
            msyslog(LOG_INFO, "NeoClock4X(%d): firmware version: %s", unit, firmware);
        if (std::strstr(firmware, "/R2") != nullptr)
            msyslog(LOG_INFO,
                    "NeoClock4X(%d): Your NeoClock4X uses the new R2 firmware release. Please "
                    "note the changed LED behaviour.",
                    unit);
    }
    return success ? 1 : 0;
}

// Looks for "NDF:" followed by one letter and ":*", at least seven characters into the text.
// "NDF:A:*" yields the tag 'A', the only one accepted; a missing or malformed mark leaves '?' and
// is refused. The length test keeps the fixed positions inside the string.
int neol_check_firmware(int unit, const char *firmware, char *firmwaretag)
{
    *firmwaretag = '?';
    const char *p = std::strstr(firmware, "NDF:");
    if (p != nullptr && p - firmware >= 7 && std::strlen(p) >= 7 && p[5] == ':' && p[6] == '*')
        *firmwaretag = p[4];
    if (*firmwaretag != 'A') {
        msyslog(LOG_CRIT,
                "NeoClock4X(%d): firmware version \"%c\" not supported with this driver version!",
                unit, *firmwaretag);
        return 0;
    }
    return 1;
}
