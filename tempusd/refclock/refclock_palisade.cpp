// Clock type 29: Trimble GPS timing receivers speaking TSIP, binary
// packets framed by DLE and ETX at 9600 bit/s. The server line's mode
// picks the receiver: 0 Palisade, 1 Praecis, 2 Thunderbolt, 3 Acutime
// Gold. Each poll pulses RTS (the receiver's event input) and stamps the
// host time at the pulse; the receiver answers with the time of the
// event. With fudge flag2 the once-a-second synchronous packets are used
// instead, stamped at the arrival of their first byte.
#include "refclock_palisade.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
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
#include "ntp_syslog_limit.h"
#include "ntp_systime.h"
#include "ntp_util.h"
#include "recvbuff.h"

namespace palisade {

namespace {

// Precision is a power of two in seconds: 2^-20 is about one microsecond.
constexpr int kPrecision = -20;
constexpr u_int kSpeed = 9600;
constexpr char kDescription[] = "Trimble Palisade GPS";

// Indexed by the tracking status byte of 8F-AD. decode_ad clamps the byte to 14 first, so the
// table must keep all 15 entries.
constexpr const char *Tracking_Status[15] = {
    "Doing Fixes",   "Good 1SV",     "Approx. 1SV", "Need Time",     "Need INIT",
    "PDOP too High", "Bad 1SV",      "0SV Usable",  "1SV Usable",    "2SV Usable",
    "3SV Usable",    "No Integrity", "Diff Corr",   "Overdet Clock", "Invalid",
};

// Days before the first of each month in a common year; day_of_year adds the leap day itself.
constexpr int days_of_year[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

palisade_unit *unit_of(struct peer *peer)
{
    return static_cast<palisade_unit *>(peer->procptr->unitptr);
}

// ---- big-endian readers ----

double getdbl(const u_char *bp)
{
    // Gathers the eight bytes most significant first and then copies the bit pattern, so the
    // result does not depend on host byte order or on the alignment of bp. For example 40 59
    // followed by six zero bytes gives 100.0.
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v = (v << 8) | bp[i];
    double d;
    std::memcpy(&d, &v, sizeof(d));
    return d;
}

// The result is signed: FF FE gives -2. Callers that need the full 16-bit range, such as the year
// and the event number, cast it to u_short.
short getint(const u_char *bp) { return static_cast<short>((bp[0] << 8) | bp[1]); }

long getlong(const u_char *bp)
{
    // The bytes are widened to uint32_t before shifting, because a first byte of 0x80 or more
    // shifted by 24 would not fit an int. The int32_t cast below then keeps the sign where long is
    // 64 bits: four FF bytes give -1.
    const uint32_t v = (static_cast<uint32_t>(bp[0]) << 24) | (static_cast<uint32_t>(bp[1]) << 16) |
                       (static_cast<uint32_t>(bp[2]) << 8) | bp[3];
    return static_cast<int32_t>(v);
}

// ---- commands ----

struct packettx {
    // Bytes filled so far, and also the index of the next free one. Nothing checks it against the
    // buffer's capacity, so a longer command needs a look at kCmdMax.
    short size;
    // Borrowed from the caller, here a stack array that outlives the packet.
    u_char *data;
};

// A data byte equal to DLE goes out twice so that the receiver does not take it for the start of
// the closing DLE ETX; tsip_step undoes the same doubling on input. A data byte equal to ETX needs
// no such care, since it only counts right after a DLE.
void sendbyte(packettx *buffer, u_char b)
{
    if (b == DLE)
        buffer->data[buffer->size++] = DLE;
    buffer->data[buffer->size++] = b;
}

// Starts a packet by overwriting the buffer from index 0. The opening DLE and both identifiers are
// stored without doubling, so c1 and c2 must not be DLE.
void sendsupercmd(packettx *buffer, u_char c1, u_char c2)
{
    buffer->data[0] = DLE;
    buffer->data[1] = c1;
    buffer->data[2] = c2;
    buffer->size = 3;
}

// High byte first, each byte doubled separately if needed: 5 goes out as 00 05.
void sendint(packettx *buffer, int a)
{
    sendbyte(buffer, static_cast<u_char>((a >> 8) & 0xff));
    sendbyte(buffer, static_cast<u_char>(a & 0xff));
}

// Closes the packet and writes it in one write; the bytes written.
int sendetx(packettx *buffer, int fd)
{
    // The terminator is stored directly, because sendbyte would double the DLE and turn it into
    // data.
    buffer->data[buffer->size++] = DLE;
    buffer->data[buffer->size++] = ETX;
    const ssize_t n = write(fd, buffer->data, static_cast<size_t>(buffer->size));
    // Emptied even when the write failed or was short; a command is not retried.
    buffer->size = 0;
    return static_cast<int>(n);
}

// Every command here holds at most a few data bytes, each at most doubled.
constexpr int kCmdMax = 32;

// Sends two commands through one buffer, which works because sendetx writes the first out before
// sendsupercmd starts again at index 0. They take 3+1+2 = 6 and 3+2+2 = 7 bytes.
void init_thunderbolt(int fd)
{
    u_char data[kCmdMax];
    packettx tx{0, data};
    // Timing superpackets as the synchronous reports.
    sendsupercmd(&tx, 0x8E, 0xA2);
    sendbyte(&tx, 0x03);
    sendetx(&tx, fd);
    // 8F-AB and 8F-AC broadcast every second.
    sendsupercmd(&tx, 0x8F, 0xA5);
    sendint(&tx, 0x5);
    sendetx(&tx, fd);
}

// Sends a single command of 3+4+2 = 9 bytes; none of its data bytes needs doubling.
void init_acutime(int fd)
{
    u_char data[kCmdMax];
    packettx tx{0, data};
    // Report the time of each event input.
    sendsupercmd(&tx, 0x8E, 0xA5);
    sendbyte(&tx, 0x02);
    sendbyte(&tx, 0x00);
    sendbyte(&tx, 0x00);
    sendbyte(&tx, 0x00);
    sendetx(&tx, fd);
}

// ---- the event pulse ----

long HW_poll(struct refclockproc *pp)
{
    const palisade_unit *up = static_cast<palisade_unit *>(pp->unitptr);
    int x = 0;
    // The current modem lines are read first so that only RTS changes; TIOCMSET writes the whole
    // set, and the other lines must go back as they were.
    if (ioctl(pp->io.fd, TIOCMGET, &x) < 0) {
        msyslog(LOG_ERR, "Palisade(%d) HW_poll: ioctl(fd,GET): %m", up->unit);
        if (debug)
            std::printf("Palisade HW_poll: unit %d: GET %s\n", up->unit, std::strerror(errno));
        return -1;
    }
    // Changes only the local copy; the line itself moves at the TIOCMSET below.
    x |= TIOCM_RTS;
    // The Acutime's event input wants a byte on the line first.
    if (up->type == CLK_ACUTIME) {
        const u_char zero = 0;
        // A failed write is logged but does not stop the pulse.
        if (write(pp->io.fd, &zero, 1) != 1)
            msyslog(LOG_ERR, "Palisade(%d) HW_poll: write: %m", up->unit);
    }
    if (ioctl(pp->io.fd, TIOCMSET, &x) == -1) {
        msyslog(LOG_ERR, "Palisade(%d) HW_poll: ioctl(fd, SET, RTS_on): %m", up->unit);
        if (debug)
            std::printf("Palisade HW_poll: unit %d: SET \n", up->unit);
        return -1;
    }
    // Taken directly after RTS goes up and before it is lowered, since this stamp is what the
    // receiver's reported event time is compared with. Any work placed between the ioctl and this
    // line would add to the measured offset.
    get_systime(&pp->lastrec);
    // Lowering RTS again makes the next poll produce a new rising edge.
    x &= ~TIOCM_RTS;
    if (ioctl(pp->io.fd, TIOCMSET, &x) == -1) {
        msyslog(LOG_ERR, "Palisade(%d) HW_poll: ioctl(fd, UNSET, RTS_off): %m", up->unit);
        if (debug)
            std::printf("Palisade HW_poll: unit %d: UNSET \n", up->unit);
        return -1;
    }
    return 0;
}

// ---- decoding ----

int bad_packet(struct peer *peer, palisade_unit *up, int mcode, int event)
{
    refclock_report(peer, CEVNT_BADREPLY);
    // The poll's state: palisade_poll sets 2 while an answer is awaited, palisade_receive sets 0
    // once one is taken, and -1 marks a refused one. Since -1 is not above 0, later packets are
    // ignored until the next poll, and that poll does not report a timeout on top of this error.
    up->polled = -1;
    std::printf("TSIP_decode: unit %d: bad packet %02x-%02x event %d len %d\n", up->unit,
                static_cast<u_char>(up->rpt_buf[0]) & 0xff, mcode & 0xff, event, up->rpt_cnt);
    return 0;
}

// For packets that are well formed but whose content rules out using the time. It ends the poll as
// bad_packet does, but reports a bad time instead of a bad reply.
int cancel(struct peer *peer, palisade_unit *up)
{
    refclock_report(peer, CEVNT_BADTIME);
    up->polled = -1;
    return 0;
}

void print_timing_flags(int flags)
{
    std::printf("\nTiming Flags are:\n");
    std::printf("Timing flag value is: 0x%X\n", static_cast<unsigned>(flags));
    for (int b = 0; b < 8; b++)
        std::printf("Timing flag bit %d: %s\n", b, (flags >> b) & 1 ? "set" : "clear");
}

// Takes the time of day from the seconds of the week and the date from the packet's own day, month
// and year. Fields of pp may already be overwritten when a later check fails; that does no harm
// because the 0 returned keeps palisade_receive from using them.
int decode_0b(struct peer *peer, palisade_unit *up, const u_char *d, int len, int event)
{
    struct refclockproc *pp = peer->procptr;
    if (up->polled <= 0)
        return 0;
    // The length counts the subcode d[0] but not the 0x8F before it; the same holds in the other
    // decoders.
    if (len != 74)
        return bad_packet(peer, up, d[0], event);
    if (getint(d + 16) == 0) {
        std::printf("TSIP_decode: UTC Offset Unknown\n");
        return bad_packet(peer, up, d[0], event);
    }
    // Seconds of the week: anything outside one week is not a time.
    const double secs = getdbl(d + 3);
    // Written as a negated range test so that a NaN, which fails every comparison, is refused too.
    if (!(secs >= 0.0 && secs < 604800.0))
        return bad_packet(peer, up, d[0], event);
    // For example 93784.5 gives whole 93784, tod 7384 after the day is taken off, and so 02:03:04
    // with nsec 500000000.
    const long whole = static_cast<long>(secs);
    const long tod = whole % 86400;
    pp->nsec = static_cast<long>((secs - static_cast<double>(whole)) * 1e9);
    pp->hour = static_cast<int>(tod / 3600);
    pp->minute = static_cast<int>(tod % 3600 / 60);
    pp->second = static_cast<int>(tod % 60);
    const int yday = day_of_year(reinterpret_cast<const char *>(d + 11));
    if (yday < 0)
        return bad_packet(peer, up, d[0], event);
    pp->day = yday;
    pp->year = static_cast<u_short>(getint(d + 13));
    if (debug > 1)
        std::printf("TSIP_decode: unit %d: %02X #%d %02d:%02d:%02d.%09ld %02d/%02d/%04d UTC %02d\n",
                    up->unit, d[0], event, pp->hour, pp->minute, pp->second, pp->nsec, d[12], d[11],
                    pp->year, getint(d + 16));
    // 8F-AD packets are arriving: they carry the time, this one is not used.
    if (up->leap_status) {
        // Cleared so that each 8F-AD holds back one 8F-0B at most. If the 8F-AD packets stop, the
        // next 8F-0B but one is used again.
        up->leap_status = 0;
        return 0;
    }
    return 2;
}

// Supplies a complete reading: date, time, fraction and leap state. The checks on tracking and UTC
// come before any time field is stored.
int decode_ad(struct peer *peer, palisade_unit *up, const u_char *d, int len, int event)
{
    struct refclockproc *pp = peer->procptr;
    if (len != 22)
        return bad_packet(peer, up, d[0], event);
    // Stored before the polled test, so that decode_0b learns of 8F-AD packets even when they
    // arrive between polls.
    up->leap_status = static_cast<char>(d[19]);
    if (up->polled <= 0)
        return 0;
    // Status bytes above 14 are mapped to the last entry, which keeps the index inside
    // Tracking_Status.
    const int st = d[18] > 14 ? 14 : d[18];
    if ((st >= 2 && st <= 7) || st == 11 || st == 12) {
        std::printf("TSIP_decode: Not Tracking Sats : %s\n", Tracking_Status[st]);
        return cancel(peer, up);
    }
    const u_char ls = static_cast<u_char>(up->leap_status);
    if (ls & 0x02) {
        pp->leap = (ls & 0x01) ? LEAP_ADDSECOND : LEAP_DELSECOND;
    } else if (ls) {
        pp->leap = LEAP_NOWARNING;
    } else {
        pp->leap = LEAP_NOTINSYNC;
        std::printf("TSIP_decode: UTC Almanac unavailable: %d\n", ls);
        return cancel(peer, up);
    }
    // The fraction of the second: anything outside [0, 1) is not one.
    const double frac = getdbl(d + 3);
    // The negated form refuses NaN as well. It also keeps nsec below one full second.
    if (!(frac >= 0.0 && frac < 1.0))
        return bad_packet(peer, up, d[0], event);
    pp->nsec = static_cast<long>(frac * 1e9);
    const int yday = day_of_year(reinterpret_cast<const char *>(d + 14));
    if (yday < 0)
        return bad_packet(peer, up, d[0], event);
    pp->day = yday;
    pp->year = static_cast<u_short>(getint(d + 16));
    pp->hour = d[11];
    pp->minute = d[12];
    pp->second = d[13];
    if (debug > 1)
        std::printf(
            "TSIP_decode: unit %d: %02X #%d %02d:%02d:%02d.%09ld %02d/%02d/%04d "
            "UTC %02x %s\n",
            up->unit, d[0], event, pp->hour, pp->minute, pp->second, pp->nsec, d[15], d[14],
            pp->year, ls, Tracking_Status[st]);
    return 1;
}

// Never yields a reading: it only leaves the leap state in pp, and the time comes from 8F-AB.
// decode_ab does not touch that state when it accepts a packet.
int decode_ac(struct peer *peer, palisade_unit *up, const u_char *d, int len, int event)
{
    struct refclockproc *pp = peer->procptr;
    if (up->polled <= 0)
        return 0;
    if (len != 68)
        return bad_packet(peer, up, d[0], event);
    pp->leap = (getint(d + 10) & 0x0080) ? LEAP_ADDSECOND : LEAP_NOWARNING;
    if (debug > 1) {
        std::printf("Receiver MODE: 0x%02X\n", d[1]);
        std::printf("\n** Disciplining MODE 0x%02X:\n", d[2]);
        std::printf("Position: %f %f %f\n", getdbl(d + 36), getdbl(d + 44), getdbl(d + 52));
    }
    return 0;
}

int decode_ab(struct peer *peer, palisade_unit *up, const u_char *d, int len, int event)
{
    struct refclockproc *pp = peer->procptr;
    if (len != 17)
        return bad_packet(peer, up, d[0], event);
    if (up->polled <= 0)
        return 0;
    if (getint(d + 7) == 0) {
        std::printf("TSIP_decode: UTC Offset Unknown\n");
        return bad_packet(peer, up, d[0], event);
    }
    if ((d[9] & 0x1D) == 0) {
        pp->leap = LEAP_NOTINSYNC;
        return cancel(peer, up);
    }
    // This packet carries whole seconds only.
    pp->nsec = 0;
    const int yday = day_of_year(reinterpret_cast<const char *>(d + 13));
    if (yday < 0)
        return bad_packet(peer, up, d[0], event);
    pp->day = yday;
    pp->year = static_cast<u_short>(getint(d + 15));
    pp->second = d[10];
    pp->minute = d[11];
    pp->hour = d[12];
    print_timing_flags(d[9]);
    if (debug > 1)
        std::printf("TSIP_decode: unit %d: %02X #%ld %02d:%02d:%02d.%09ld %02d/%02d/%04d\n",
                    up->unit, d[0], getlong(d + 1), pp->hour, pp->minute, pp->second, pp->nsec,
                    d[14], d[13], pp->year);
    return 1;
}

int decode_superpacket(struct peer *peer, palisade_unit *up, const u_char *d, int len)
{
    const struct refclockproc *pp = peer->procptr;
    if (len < 1)
        return bad_packet(peer, up, 0, 0);
    // Bytes 1 and 2 are read as an unsigned event number; a packet too short to hold them counts
    // as event 0.
    const int event = len >= 3 ? static_cast<u_short>(getint(d + 1)) : 0;
    // Without flag2 only replies to the event pulse are used.
    if (!(pp->sloppyclockflag & CLK_FLAG2) && event == 0)
        return 0;
    switch (d[0]) {
    case 0x0B: return decode_0b(peer, up, d, len, event);
    case 0xAD: return decode_ad(peer, up, d, len, event);
    case 0xAC: return decode_ac(peer, up, d, len, event);
    case 0xAB: return decode_ab(peer, up, d, len, event);
    default: return 0;
    }
}

}  // namespace

// Feeds one byte to the packet framer and returns true when that byte completes a packet. The
// identifier is then in rpt_buf[0] and rpt_cnt data bytes follow it. The caller must decode before
// passing the next byte, because that byte resets rpt_cnt. For example DLE 8F DLE DLE DLE ETX
// yields identifier 8F and a single data byte, DLE.
bool tsip_step(palisade_unit *up, unsigned char c)
{
    bool append = false;
    switch (up->rpt_status) {
    case TSIP_PARSED_EMPTY:
    case TSIP_PARSED_FULL: up->rpt_status = c == DLE ? TSIP_PARSED_DLE_1 : TSIP_PARSED_EMPTY; break;
    case TSIP_PARSED_DLE_1:
        // None of these can be an identifier. DLE ETX here is typically the tail of a packet
        // joined midway, and going back to empty lets the framer lock on to the next DLE.
        if (c == 0x00 || c == DLE || c == ETX) {
            up->rpt_status = TSIP_PARSED_EMPTY;
        } else {
            up->rpt_status = TSIP_PARSED_DATA;
            up->rpt_buf[0] = static_cast<char>(c);
        }
        break;
    case TSIP_PARSED_DATA:
        if (c == DLE)
            up->rpt_status = TSIP_PARSED_DLE_2;
        else
            append = true;
        break;
    case TSIP_PARSED_DLE_2:
        // A doubled DLE stands for one data byte, so it is appended once and the packet goes on.
        if (c == DLE) {
            up->rpt_status = TSIP_PARSED_DATA;
            append = true;
        } else if (c == ETX) {
            up->rpt_status = TSIP_PARSED_FULL;
        } else {
            // A lone DLE in the data: the packet is lost, the next byte
            // is taken as a new identifier.
            up->rpt_status = TSIP_PARSED_DLE_1;
        }
        break;
    default: up->rpt_status = TSIP_PARSED_EMPTY; break;
    }
    if (append) {
        // Index 0 holds the identifier, so data may fill 1 to RMAX-1. A packet with more is
        // dropped whole, and the framer waits for the next DLE.
        if (up->rpt_cnt >= RMAX - 1) {
            up->rpt_status = TSIP_PARSED_EMPTY;
        } else {
            up->rpt_buf[1 + up->rpt_cnt++] = static_cast<char>(c);
        }
    }
    // A finished packet keeps its count for the decoder; entering either of these states means
    // that no data has been collected yet.
    if (up->rpt_status == TSIP_PARSED_DLE_1 || up->rpt_status == TSIP_PARSED_EMPTY)
        up->rpt_cnt = 0;
    return up->rpt_status == TSIP_PARSED_FULL;
}

// Expects day, month and a big-endian year in four bytes and returns the day of the year counting
// from 1, or -1 for a month outside 1 to 12. For 1 March 2024 it is 59 + 1, plus 1 for the leap
// day, so 61.
int day_of_year(const char *dt)
{
    const auto *b = reinterpret_cast<const u_char *>(dt);
    const int day = b[0];
    const int mon = b[1];
    const int year = static_cast<u_short>(getint(b + 2));
    if (mon < 1 || mon > 12)
        return -1;
    int yday = days_of_year[mon - 1] + day;
    // Only dates after February move by the leap day. Century years count only when divisible by
    // 400: 2000 does, 1900 does not.
    if (mon > 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0))
        yday++;
    return yday;
}

// Decodes the packet tsip_step has just completed. Nonzero means pp holds a new time; 0 means
// there is nothing to process, either because the packet is of no use now or because an error was
// already reported.
int TSIP_decode(struct peer *peer)
{
    palisade_unit *up = unit_of(peer);
    const u_char id = static_cast<u_char>(up->rpt_buf[0]);
    // Data starts after the identifier, so for a superpacket d[0] is the subcode and the decoders'
    // offsets count from there.
    const auto *d = reinterpret_cast<const u_char *>(up->rpt_buf + 1);
    const int len = up->rpt_cnt;

    if (up->type != CLK_THUNDERBOLT && up->type != CLK_ACUTIME &&
        (id == 0x41 || id == 0x46 || id == 0x54 || id == 0x4B || id == 0x6D)) {
        std::printf("Palisade Port B packets detected. Connect to Port A\n");
        return 0;
    }
    switch (id) {
    case 0x8F: return decode_superpacket(peer, up, d, len);
    case 0x42: std::printf("0x42\n"); return 0;
    case 0x43: std::printf("0x43\n"); return 0;
    case 0x41:
        if (up->type == CLK_THUNDERBOLT) {
            std::printf("Undocumented 0x41 packet on Thunderbolt\n");
        } else if (len >= 10) {
            std::printf("GPS TOW: %ld\n", getlong(d));
            std::printf("GPS WN: %d\n", getint(d + 4));
            std::printf("GPS UTC-GPS Offser: %ld\n", getlong(d + 6));
        }
        return 0;
    case 0x46:
        // Leaving the switch leads to bad_packet below, as do unknown identifiers.
        if (up->type != CLK_ACUTIME || len < 2)
            break;
        // Error bits 0: the receiver is healthy, nothing to act on.
        if (d[1] != 0)
            return cancel(peer, up);
        return 0;
    case 0x54: return 0;
    case 0x6D:
        if (len < 1)
            break;
        std::printf((d[0] & 0x07) == 0x03 ? "2d Fix Dimension\n" : "3d Fix Dimension\n");
        std::printf((d[0] & 0x08) ? "Fix Mode is MANUAL\n" : "Fix Mode is AUTO\n");
        std::printf("Tracking %d Satellites\n", (d[0] >> 4) & 0x0f);
        return 0;
    default: break;
    }
    return bad_packet(peer, up, len >= 1 ? d[0] : 0, 0);
}

namespace {

void palisade_receive(struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    palisade_unit *up = unit_of(peer);
    // The decoder has already reported whatever was wrong, so nothing is added here.
    if (!TSIP_decode(peer))
        return;
    if (up->polled <= 0)
        return;
    // Cleared before processing, so one poll takes one reading and further packets are ignored
    // until the next poll. It also means that a failure in refclock_process is not followed by a
    // timeout report.
    up->polled = 0;
    const int n = std::snprintf(pp->a_lastcode, BMAX, "%4d %03d %02d:%02d:%02d.%09ld", pp->year,
                                pp->day, pp->hour, pp->minute, pp->second, pp->nsec);
    // snprintf returns the length it wanted, which can exceed what was stored, so the value is
    // limited to the text really in the buffer. A usual line such as "2024 061 12:34:56.000000000"
    // is 27 characters.
    pp->lencode = n < 0 ? 0 : n >= BMAX ? BMAX - 1 : n;
    if (debug) {
        std::printf("palisade_receive: unit %d: %s\n", up->unit, pp->a_lastcode);
        std::printf("palisade_receive: unit %d: %s\n", up->unit, prettydate(&pp->lastrec));
    }
    if (!refclock_process(pp)) {
        refclock_report(peer, CEVNT_BADTIME);
        std::printf("palisade_receive: unit %d: refclock_process failed!\n", up->unit);
        return;
    }
    record_clock_stats(&peer->srcadr, pp->a_lastcode);
    // The stamp of the accepted reading: the event pulse, or the packet's arrival with flag2.
    pp->lastref = pp->lastrec;
    refclock_receive(peer);
}

// Collects a Praecis text reply; the bytes of the reading it took.
int praecis_parse(const u_char *data, int n, struct peer *peer)
{
    // Static, so the limit on this message is shared by all units.
    static msyslog_limit overlong = MSYSLOG_LIMIT("palisade_praecis_overlong");
    struct refclockproc *pp = peer->procptr;
    palisade_unit *up = unit_of(peer);
    for (int i = 0; i < n; i++) {
        const u_char c = data[i];
        if (!up->praecis_skip && up->praecis_len == PRAECIS_MAX) {
            // Too long for the buffer: drop the rest of the reply.
            up->praecis_skip = true;
            // The last stored byte is carried over, so a reply whose CR just filled the buffer is
            // still seen to end at the LF that follows.
            up->praecis_last = static_cast<u_char>(up->praecis_buf[PRAECIS_MAX - 1]);
        }
        bool ended = false;
        if (up->praecis_skip) {
            ended = up->praecis_last == '\r' && c == '\n';
            up->praecis_last = c;
            if (ended)
                msyslog_limited(&overlong, LOG_NOTICE,
                                "Palisade(%d) Praecis reply over %d bytes discarded", up->unit,
                                PRAECIS_MAX);
        } else {
            up->praecis_buf[up->praecis_len++] = static_cast<char>(c);
            // A reply ends at CR LF, which may arrive split over two reads; looking back into the
            // buffer covers that case.
            if (up->praecis_len >= 2 && up->praecis_buf[up->praecis_len - 2] == '\r' && c == '\n') {
                ended = true;
                char text[PRAECIS_MAX];
                // Copied without the CR LF. At most PRAECIS_MAX - 2 bytes are copied, so the
                // terminating zero fits.
                std::memcpy(text, up->praecis_buf, static_cast<size_t>(up->praecis_len - 2));
                text[up->praecis_len - 2] = '\0';
                record_clock_stats(&peer->srcadr, text);
            }
        }
        if (ended) {
            up->praecis_len = 0;
            up->praecis_skip = false;
            up->praecis_msg = 0;
            // The pulse that palisade_poll put off is sent now, once the text reply is complete,
            // so the binary answer does not mix with the text. This happens for an overlong reply
            // too, otherwise the poll would get no event.
            if (HW_poll(pp) < 0)
                refclock_report(peer, CEVNT_FAULT);
            // Bytes after the reply are left for palisade_io, which passes them to the packet
            // framer.
            return i + 1;
        }
    }
    return n;
}

void palisade_io(struct recvbuf *rbufp)
{
    struct peer *peer = rbufp->recv_peer;
    struct refclockproc *pp = peer->procptr;
    palisade_unit *up = unit_of(peer);
    const int n = rbufp->recv_length < 0              ? 0
                  : rbufp->recv_length > RX_BUFF_SIZE ? RX_BUFF_SIZE
                                                      : rbufp->recv_length;
    const u_char *c = rbufp->recv_space.X_recv_octets;
    int i = 0;
    // While a text reply is pending, its bytes must not reach tsip_step. praecis_parse returns n
    // if the reply has not ended, and the loop below then has nothing to do.
    if (up->type == CLK_PRAECIS && up->praecis_msg)
        i = praecis_parse(c, n, peer);
    for (; i < n; i++) {
        const bool full = tsip_step(up, c[i]);
        // A packet's first byte stamps the synchronous report.
        if (up->rpt_status == TSIP_PARSED_DLE_1 && (pp->sloppyclockflag & CLK_FLAG2))
            pp->lastrec = rbufp->recv_time;
        if (full)
            palisade_receive(peer);
    }
}

int palisade_start(int unit, struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    char device[20];
    std::snprintf(device, sizeof(device), "/dev/palisade%d", unit);
    const int fd = refclock_open(device, kSpeed, LINE_RAW);
    if (fd <= 0) {
        std::printf("Palisade(%d) start: open %s failed\n", unit, device);
        return 0;
    }
    msyslog(LOG_NOTICE, "Palisade(%d) fd: %d dev: %s", unit, fd, device);

    struct termios tio {};
    if (tcgetattr(fd, &tio) < 0) {
        msyslog(LOG_ERR, "Palisade(%d) tcgetattr(fd, &tio): %m", unit);
        std::printf("Palisade(%d) tcgetattr(fd, &tio)\n", unit);
        close(fd);
        return 0;
    }
    // Odd parity, for all receivers but the Thunderbolt, whose branch below replaces these flags.
    tio.c_cflag |= PARENB | PARODD;
    // Mapping CR to NL on input would alter binary data bytes and hide the CR LF that ends a
    // Praecis reply.
    tio.c_iflag &= ~static_cast<tcflag_t>(ICRNL);

    refclock_unit<palisade_unit> held = refclock_unit_new<palisade_unit>();
    palisade_unit *up = held.get();
    up->type = peer->ttl & 0x7f;
    switch (up->type) {
    case CLK_TRIMBLE: break;
    case CLK_PRAECIS: msyslog(LOG_NOTICE, "Palisade(%d) Praecis mode enabled", unit); break;
    case CLK_THUNDERBOLT:
        msyslog(LOG_NOTICE, "Palisade(%d) Thunderbolt mode enabled", unit);
        // Replaces all control flags: eight bits without parity. The speed is set again below
        // because some systems, Linux among them, keep it in these same flags.
        tio.c_cflag = CS8 | CLOCAL | CREAD;
        cfsetispeed(&tio, B9600);
        cfsetospeed(&tio, B9600);
        break;
    case CLK_ACUTIME: msyslog(LOG_NOTICE, "Palisade(%d) Acutime Gold mode enabled", unit); break;
    // An unknown mode is only logged; the unit then runs along the default path, with odd parity,
    // no setup command and a plain event pulse.
    default: msyslog(LOG_NOTICE, "Palisade(%d) mode unknown", unit); break;
    }
    if (tcsetattr(fd, TCSANOW, &tio) == -1) {
        msyslog(LOG_ERR, "Palisade(%d) tcsetattr(fd, &tio): %m", unit);
        std::printf("Palisade(%d) tcsetattr(fd, &tio)\n", unit);
        close(fd);
        return 0;
    }
    if (!refclock_attach(peer, fd, palisade_io)) {
        std::printf("Palisade(%d) io_addclock\n", unit);
        return 0;
    }
    // From here on unit_of finds the unit through pp, which the receive and poll paths depend on.
    refclock_unit_give(pp, std::move(held));
    pp->clockdesc = kDescription;
    peer->precision = kPrecision;
    peer->sstclktype = CTL_SST_TS_UHF_RADIO;
    // Poll intervals are powers of two: 4 and 5 mean 16 and 32 seconds.
    peer->minpoll = 4;
    peer->maxpoll = 5;
    std::memcpy(&pp->refid, "GPS\0", 4);
    up->leap_status = 0;
    up->unit = static_cast<short>(unit);
    up->rpt_status = TSIP_PARSED_EMPTY;
    up->rpt_cnt = 0;
    // Setup commands go out last, after the line settings are in force and the framer has been
    // reset for the replies.
    if (up->type == CLK_THUNDERBOLT)
        init_thunderbolt(fd);
    if (up->type == CLK_ACUTIME)
        init_acutime(fd);
    return 1;
}

void palisade_poll(int, struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    palisade_unit *up = unit_of(peer);
    pp->polls++;
    // Still above 0 means the previous poll got neither a usable nor a refused answer.
    if (up->polled > 0)
        refclock_report(peer, CEVNT_TIMEOUT);
    up->polled = 2;
    if (debug)
        std::printf("palisade_poll: unit %d: polling %s\n", up->unit,
                    (pp->sloppyclockflag & CLK_FLAG2) ? "synchronous packet" : "event");
    // The synchronous packets arrive without being asked for; setting polled is enough to let the
    // next one through.
    if (pp->sloppyclockflag & CLK_FLAG2)
        return;
    if (up->type == CLK_PRAECIS) {
        // The pulse waits for the end of this reply and is sent by praecis_parse. If the request
        // cannot be written in full, control falls through and the pulse is sent at once.
        if (write(pp->io.fd, "SPSTAT\r\n", 8) == 8) {
            up->praecis_msg = 1;
            return;
        }
        msyslog(LOG_ERR, "Palisade(%d) write: %m:", up->unit);
    }
    if (HW_poll(pp) < 0)
        refclock_report(peer, CEVNT_FAULT);
}

}  // namespace

}  // namespace palisade

// A const object at namespace scope has internal linkage in C++ unless it is declared extern, and
// other source files could not link to the table without this line.
extern const struct refclock refclock_palisade;
const struct refclock refclock_palisade = {
    palisade::palisade_start,
    refclock_shutdown_unit<palisade::palisade_unit>,
    palisade::palisade_poll,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};
