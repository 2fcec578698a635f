// Clock type 31: a Rockwell Jupiter GPS receiver on /dev/gpsN at 9600 bit/s,
// speaking messages of little-endian 16-bit words, with its pulse per
// second captured on the same line. Each second's time mark gives the GPS
// seconds into the week of the coming pulse; the week comes from the
// position message. The time code of one time mark labels the pulse
// stamped when the next one arrives; without pulse stamps the driver runs
// and writes its clockstats lines, but gives no samples.
#include "refclock_jupiter.h"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ntp.h"
#include "ntp_io.h"
#include "ntp_refclock.h"
#include "ntp_refclock_driver.h"
#include "ntp_status.h"
#include "ntp_stdlib.h"
#include "ntp_syslog.h"
#include "ntp_syslog_limit.h"
#include "ntp_util.h"
#include "recvbuff.h"

namespace jupiter {

namespace {

// As a power of two in seconds, 2^-18 is about 3.8 microseconds.
constexpr int kPrecision = -18;
constexpr u_int kSpeed = 9600;
constexpr char kDescription[] = "Rockwell Jupiter GPS Receiver";
constexpr u_char kSync0 = 0xFF, kSync1 = 0x81;

// Payload sizes (bytes, checksum included) of the messages read.
constexpr int kPulseSize = 30;
// These sizes are compared with cc - kHeaderBytes in jupiter_receive, so they leave out the header
// but include the two checksum bytes.
constexpr int kGposSize = 100;
constexpr int kIdSize = 108;

// Request flags of the sent headers.
constexpr u_char kFlagsCancel = 0x85;
constexpr u_char kFlagsOnce = 0x0D;
constexpr u_char kFlagsPeriodic = 0x65;
constexpr u_char kFlagsPlatform = 0x05;

// Time-mark flags.
constexpr u_int kMarkValid = 0x0001;
constexpr u_int kMarkUtc = 0x0002;

// The receiver's platform settings.
constexpr u_short kStatic = 2;
constexpr u_short kMobile = 5;

// A time mark this soon (hundredths of a second) after the last one is the
// firmware repeating itself, not a new second.
constexpr u_int32 kGuard = 21;

u_char *bytes_of(instance *up) { return reinterpret_cast<u_char *>(up->sbuf); }

// Assembling the value byte by byte makes the result independent of the host's byte order and of
// the alignment of p.
u_int get16(const u_char *p) { return static_cast<u_int>(p[0]) | static_cast<u_int>(p[1]) << 8; }

// The low word comes first: the bytes 01 00 02 00 give 0x00020001.
u_int32 get32(const u_char *p)
{
    return static_cast<u_int32>(get16(p)) | static_cast<u_int32>(get16(p + 2)) << 16;
}

// The checksum of count little-endian words at p.
u_short cksum_le(const u_char *p, int count)
{
    // count must not exceed kBufBytes / 2, as nothing here checks it. The callers pass the 4
    // header words or a payload length already bounded.
    u_short words[kBufBytes / 2];
    // The words are converted to host values first, because jupiter_cksum adds native integers and
    // would otherwise depend on the host's byte order.
    for (int i = 0; i < count; i++)
        words[i] = static_cast<u_short>(get16(p + 2 * i));
    return jupiter_cksum(words, count);
}

void put16(u_char *p, u_int v)
{
    p[0] = static_cast<u_char>(v & 0xff);
    p[1] = static_cast<u_char>((v >> 8) & 0xff);
}

// Writes the line to clockstats whatever the debug level, and to standard output only when debug
// is above 0. Text beyond 199 characters is cut. A format may use %m, so errno must still be
// intact at the call.
__attribute__((format(printf, 3, 4))) void jupiter_debug(struct peer *peer, const char *function,
                                                         const char *fmt, ...)
{
    char buf[200];
    va_list ap;
    va_start(ap, fmt);
    mvsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    record_clock_stats(&peer->srcadr, buf);
    if (debug > 0)
        std::printf("%s: %s\n", function, buf);
}

instance *unit_of(struct peer *peer) { return static_cast<instance *>(peer->procptr->unitptr); }

// t broken down in UTC into *tm, and its asctime text in buf ("?" when the
// calendar cannot hold it); false when t cannot be broken down.
bool utc_text(time_t t, struct tm *tm, char (&buf)[32])
{
    // Set first so that buf is a valid string even when gmtime_r fails and the function leaves
    // early.
    std::strcpy(buf, "?");
    if (gmtime_r(&t, tm) == nullptr)
        return false;
    if (asctime_r(tm, buf) == nullptr)
        std::strcpy(buf, "?");
    // A failed asctime_r still counts as success, since tm is filled in by then; only the text
    // stays "?". The callers print with %.24s, which drops the newline that asctime_r puts after
    // its 24 characters.
    return true;
}

// ---- sending ----

// A message of id with the request flags and payload words; both checksums
// are computed here.
const char *jupiter_send(instance *up, u_short id, u_char flags, const u_short *payload, u_int len)
{
    // There is room for at most 8 payload words, so len must not be larger. The requests below
    // send 0, 2 or 3.
    u_char msg[kHeaderBytes + 2 * 8 + 2] = {kSync0, kSync1};
    put16(msg + 2, id);
    put16(msg + 4, len);
    msg[6] = 0;
    msg[7] = flags;
    // The header checksum covers words 0 to 3, that is sync, id, length and flags, so it has to be
    // computed after all of them are in place.
    put16(msg + 8, cksum_le(msg, 4));
    size_t size = kHeaderBytes;
    // A message without payload is the bare header and carries no second checksum.
    if (len > 0) {
        for (u_int i = 0; i < len; i++)
            put16(msg + kHeaderBytes + 2 * i, payload[i]);
        put16(msg + kHeaderBytes + 2 * len, cksum_le(msg + kHeaderBytes, static_cast<int>(len)));
        // Ten header bytes, len words and two checksum bytes: three payload words make 2 * 3 + 12
        // = 18 bytes.
        size = 2 * len + 12;
    }
    // The returned text lives in this one static buffer and is overwritten by the next failure, so
    // a caller must use it at once, as report_send does.
    static char err[64];
    const ssize_t n = write(up->peer->procptr->io.fd, msg, size);
    if (n < 0) {
        msnprintf(err, sizeof(err), "write: %m");
        return err;
    }
    // A partial write is not continued; it is reported like an error.
    if (static_cast<size_t>(n) != size) {
        std::snprintf(err, sizeof(err), "short write (%d != %u)", static_cast<int>(n),
                      static_cast<u_int>(size));
        return err;
    }
    return nullptr;
}

// A failed request is only logged. The configuration goes on with its next message, and a silent
// receiver is noticed later by jupiter_poll.
void report_send(instance *up, u_short id, const char *cp)
{
    if (cp != nullptr)
        jupiter_debug(up->peer, "jupiter_send", "%u: %s", static_cast<u_int>(id), cp);
}

void jupiter_reqmsg(instance *up, u_short id, u_short interval)
{
    // The first word is 1 only for interval 0. An interval of 1, as jupiter_config uses, gives the
    // payload 0, 1, 0.
    const u_short payload[3] = {static_cast<u_short>(interval == 0 ? 1 : 0), interval, 0};
    report_send(up, id, jupiter_send(up, id, kFlagsPeriodic, payload, 3));
}

void jupiter_canmsg(instance *up, u_short id)
{
    report_send(up, id, jupiter_send(up, id, kFlagsCancel, nullptr, 0));
}

void jupiter_reqonemsg(instance *up, u_short id)
{
    report_send(up, id, jupiter_send(up, id, kFlagsOnce, nullptr, 0));
}

void jupiter_platform(instance *up, u_short platform)
{
    const u_short payload[2] = {0, platform};
    report_send(up, kPlatform, jupiter_send(up, kPlatform, kFlagsPlatform, payload, 2));
}

// ---- configuration and pulse capture ----

int jupiter_config(instance *up)
{
    struct peer *peer = up->peer;
    struct refclockproc *pp = peer->procptr;
    // Runs at start, when fudge flag 2 changes, and when the receiver identifies itself unasked.
    // It first forgets all decoding state, then sends the requests in a fixed order.
    jupiter_debug(peer, "jupiter_config", "init receiver");
    // This copy is what jupiter_control compares with later flags to see whether flag 2 has
    // changed.
    up->sloppyclockflag = pp->sloppyclockflag;
    up->moving = (pp->sloppyclockflag & CLK_FLAG2) ? 1 : 0;
    if (up->moving)
        jupiter_debug(peer, "jupiter_config", "mobile platform");
    // Allows two polls without a good message: they count 2 to 1 and 1 to 0, and the third reports
    // a timeout.
    up->pollcnt = 2;
    up->polled = 0;
    // A week of 0 means unknown. jupiter_parse_t refuses time marks until a position message has
    // supplied one.
    up->gpos_gweek = up->gpos_sweek = up->gweek = 0;
    // With no previous second, the first time mark is not logged as a jump.
    up->lastsweek = kNoSweek;
    // Zero means no earlier time mark, so the next one only sets the time code and gives no
    // sample.
    up->timecode = 0;
    // Zero also switches off the repeat check in time_mark for the first mark.
    up->stime = 0;
    up->ssize = 0;

    // Sent first, since it would otherwise cancel the periodic messages requested below.
    jupiter_canmsg(up, kAll);
    jupiter_reqonemsg(up, kId);
    // Marks the next identification as the answer to this request. If it stayed 0, the answer
    // would look like a restart and lead back here, over and over.
    up->wantid = 1;
    jupiter_reqmsg(up, kPulse, 1);
    jupiter_reqmsg(up, kGpos, 1);
    jupiter_platform(up, up->moving ? kMobile : kStatic);
    return 1;
}

int jupiter_ppsapi(instance *up)
{
    int capability = 0;
    if (time_pps_getcap(up->pps_handle, &capability) < 0) {
        msyslog(LOG_ERR, "refclock_jupiter: time_pps_getcap failed: %m");
        return 0;
    }
    up->pps_params = pps_params_t{};
    up->pps_params.api_version = TEMPUS_PPS_API_VERS;
    // Masking with the capability leaves 0 when the source cannot capture the chosen edge. That
    // stored 0 also makes jupiter_pps report no pulse.
    up->pps_params.mode = capability & (up->assert ? PPS_CAPTUREASSERT : PPS_CAPTURECLEAR);
    if (up->pps_params.mode == 0) {
        msyslog(LOG_ERR, "refclock_jupiter: invalid capture edge %d", static_cast<int>(up->assert));
        return 0;
    }
    // Added only after the test for 0 above, which could never succeed once this bit was set.
    up->pps_params.mode |= PPS_TSFMT_TSPEC;
    if (time_pps_setparams(up->pps_handle, &up->pps_params) < 0) {
        msyslog(LOG_ERR, "refclock_jupiter: time_pps_setparams failed: %m");
        return 0;
    }
    if (debug > 0) {
        pps_params_t now{};
        // The settings are read back only for the debug line; nothing else depends on them.
        time_pps_getparams(up->pps_handle, &now);
        jupiter_debug(
            up->peer, "jupiter_ppsapi", "pps capability 0x%x version %d mode 0x%x kern %d",
            static_cast<u_int>(capability), now.api_version, static_cast<u_int>(now.mode), 0);
    }
    return 1;
}

// 0 when a new pulse stamp became the clock's lastrec, 1 when there is none.
int jupiter_pps(instance *up)
{
    // Without a pulse source time marks are still decoded and logged, but time_mark takes no
    // samples.
    if (up->pps_handle == 0)
        return 1;
    pps_info_t info{};
    // A zero timeout makes the fetch return at once with the latest stamps instead of blocking the
    // daemon until the next pulse.
    const struct timespec no_wait {
    };
    if (time_pps_fetch(up->pps_handle, PPS_TSFMT_TSPEC, &info, &no_wait) < 0)
        return 1;
    // The previous result is kept because a new pulse shows only as a changed sequence number; an
    // unchanged one means this pulse was already seen.
    const pps_info_t before = up->pps_info;
    up->pps_info = info;
    struct timespec ts {};
    if (up->pps_params.mode & PPS_CAPTUREASSERT) {
        if (info.assert_sequence == before.assert_sequence)
            return 1;
        ts = info.assert_timestamp;
    } else if (up->pps_params.mode & PPS_CAPTURECLEAR) {
        if (info.clear_sequence == before.clear_sequence)
            return 1;
        ts = info.clear_timestamp;
    } else {
        return 1;
    }
    // A changed sequence number with the same stamp as the last accepted pulse is not counted as
    // new either.
    if (ts.tv_sec == up->ts.tv_sec && ts.tv_nsec == up->ts.tv_nsec)
        return 1;
    // A stamp no kernel source could give is no pulse.
    if (ts.tv_nsec < 0 || ts.tv_nsec >= 1000000000L)
        return 1;
    // Stored only once the stamp has passed the checks, so a rejected one never becomes the value
    // compared against.
    up->ts = ts;
    struct refclockproc *pp = up->peer->procptr;
    pp->lastrec.l_ui = static_cast<u_int32>(ts.tv_sec) + JAN_1970;
    // Nanoseconds become a fraction of 2^32: 500000000 gives 0x80000000, half a second. The shift
    // needs 64 bits, and the range check above keeps the result below one whole second.
    pp->lastrec.l_uf = static_cast<u_int32>((static_cast<u_int64>(ts.tv_nsec) << 32) / 1000000000u);
    return 0;
}

// ---- decoding ----

const char *jupiter_parse_t(instance *up, const u_char *payload)
{
    struct peer *peer = up->peer;
    struct refclockproc *pp = peer->procptr;
    // The remainder keeps the second inside the week, which the rollover tests and the week
    // arithmetic below rely on.
    const u_int32 sweek = get32(payload + 16) % kWeekSecs;
    const u_int flags = get16(payload + 26);

    // The week is unknown after a reset and after each valid position message, which clears it. It
    // is then derived from the position; between positions it is counted on from mark to mark.
    if (up->gweek == 0) {
        if (up->gpos_gweek == 0)
            return "jupiter_parse_t: Unknown gweek";
        up->gweek = up->gpos_gweek;
        // The position may be of the week before or after the time mark.
        if (up->gpos_sweek >= sweek) {
            // A gap of more than half a week means the two lie on either side of a rollover. With
            // the position at second 604799 and the mark at 0, the mark belongs to the following
            // week.
            if (up->gpos_sweek - sweek > kWeekSecs / 2)
                up->gweek++;
        } else if (sweek - up->gpos_sweek > kWeekSecs / 2) {
            // The opposite case: with the position at second 0 and the mark at 604799, the mark
            // still belongs to the week before.
            up->gweek--;
        }
    } else if (sweek == 0 && up->lastsweek == kWeekSecs - 1) {
        // Reached only when the week was already known, so a rollover is counted once, either here
        // or in the derivation above.
        up->gweek++;
        jupiter_debug(peer, "jupiter_parse_t", "NEW gps week %u", up->gweek);
    }

    if (sweek == up->lastsweek) {
        // Repeated and skipped seconds are only logged; the time code below follows the new value
        // all the same.
        jupiter_debug(peer, "jupiter_parse_t", "gps sweek not incrementing (%d)",
                      static_cast<int>(sweek));
    } else if (up->lastsweek != kNoSweek && sweek != up->lastsweek + 1 &&
               !(sweek == 0 && up->lastsweek == kWeekSecs - 1)) {
        jupiter_debug(peer, "jupiter_parse_t", "gps sweek jumped (was %d, now %d)",
                      static_cast<int>(up->lastsweek), static_cast<int>(sweek));
    }
    up->lastsweek = sweek;

    // The previous mark's time is what gets printed and stored in pp below, because it labels the
    // pulse just stamped. The new one waits for the next pulse.
    const time_t last_timecode = up->timecode;
    up->timecode = kGpsEpoch + static_cast<time_t>(up->gweek) * kWeekSecs + sweek;
    if (last_timecode == 0) {
        jupiter_debug(peer, "jupiter_parse_t", "UTC <none> (gweek/sweek %u/%u)", up->gweek,
                      static_cast<u_int>(sweek));
    } else {
        struct tm tm {};
        char text[32];
        const bool known = utc_text(last_timecode, &tm, text);
        jupiter_debug(peer, "jupiter_parse_t", "UTC %.24s (gweek/sweek %u/%u)", text, up->gweek,
                      static_cast<u_int>(sweek));
        if (known) {
            // tm_year counts from 1900 and tm_yday from 0, while pp wants the full year and a day
            // of year starting at 1: 1 January 2024 is 124 and 0 here, 2024 and 1 there.
            pp->year = tm.tm_year + 1900;
            pp->day = tm.tm_yday + 1;
            pp->hour = tm.tm_hour;
            pp->minute = tm.tm_min;
            pp->second = tm.tm_sec;
        }
    }

    // The flags are tested last, so week, second and time code have already moved on when a mark
    // is refused.
    if (!(flags & kMarkValid)) {
        refclock_report(peer, CEVNT_BADTIME);
        return "time mark not valid";
    }
    if (!(flags & kMarkUtc)) {
        refclock_report(peer, CEVNT_BADTIME);
        return "time mark not sync'ed to UTC";
    }
    return nullptr;
}

const char *jupiter_parse_gpos(instance *up, const u_char *payload)
{
    if (get16(payload + 8) != 0) {
        // Only the position's week is forgotten. A week already held in gweek stays, and time
        // marks keep counting from it.
        up->gpos_gweek = up->gpos_sweek = 0;
        return "Navigation solution not valid";
    }
    const u_int32 sweek = get32(payload + 18);
    // A second count past the end of the week carries over: week 100 with 604805 seconds becomes
    // week 101, second 5.
    up->gpos_gweek = get16(payload + 16) + sweek / kWeekSecs;
    up->gpos_sweek = sweek % kWeekSecs;
    // Makes the next time mark derive its week afresh from this position, which corrects a week
    // that was counted wrongly.
    up->gweek = 0;
    const time_t t = kGpsEpoch + static_cast<time_t>(up->gpos_gweek) * kWeekSecs + up->gpos_sweek;
    struct tm tm {};
    char text[32];
    utc_text(t, &tm, text);
    jupiter_debug(up->peer, "jupiter_parse_gpos", "GPS %.24s (gweek/sweek %u/%u)", text,
                  up->gpos_gweek, up->gpos_sweek);
    return nullptr;
}

// ---- input ----

// l_fp as a signed 64-bit count of 2^-32 s.
int64_t signed_of(const l_fp &v) { return static_cast<int64_t>(lfp_to_u64(v)); }

// Turns one time mark into at most one sample. It drops repeats, fetches the pulse, decodes the
// mark, and then pairs the pulse with the time code of the mark before.
void time_mark(instance *up, const u_char *payload, l_fp arrival)
{
    struct peer *peer = up->peer;
    struct refclockproc *pp = peer->procptr;
    const u_int32 laststime = up->stime;
    up->stime = get32(payload);
    // The count is in hundredths of a second: after 1000, a value of 1010 is dropped and 1100 is a
    // new second. Unsigned subtraction keeps the difference right when the counter wraps.
    if (laststime != 0 && up->stime - laststime <= kGuard) {
        jupiter_debug(peer, "jupiter_receive", "avoided firmware bug (stime %.2f, laststime %.2f)",
                      0.01 * up->stime, 0.01 * laststime);
        return;
    }
    // Fetched before the mark is decoded, so lastrec takes the new stamp even if the mark is then
    // refused.
    const int nopps = jupiter_pps(up);
    l_fp since = arrival;
    L_SUB(&since, &pp->lastrec);
    // since is the message's delay after the pulse, and limit is the size of fudge time 2. With a
    // limit of 0.2 s, a pulse at 10.00 and a message at 10.05, lastrec becomes 11.00. The
    // comparison is signed because the difference can be negative.
    if (nopps == 0 && signed_of(since) < signed_of(up->limit))
        pp->lastrec.l_ui++;  // the message came before the pulse it goes with

    // Must be read before jupiter_parse_t, which overwrites it with the time of the coming pulse.
    const time_t last_timecode = up->timecode;
    if (const char *cp = jupiter_parse_t(up, payload)) {
        jupiter_debug(peer, "jupiter_receive", "pulse: %s", cp);
        return;
    }
    // Without a new pulse there is nothing to measure, and without an earlier mark there is no
    // label for it.
    if (nopps != 0 || last_timecode == 0)
        return;
    l_fp reftime{};
    // Moves the Unix time to the NTP epoch of 1900. The cast keeps the low 32 bits, as NTP seconds
    // wrap.
    reftime.l_ui = static_cast<u_int32>(static_cast<u_int64>(last_timecode) + JAN_1970);
    reftime.l_uf = 0;
    refclock_process_offset(pp, reftime, pp->lastrec, pp->fudgetime1);
    // Every good mark adds a sample, but the collected samples are handed on only once per poll,
    // at the first good mark after it.
    if (up->polled) {
        up->polled = 0;
        pp->lastref = pp->lastrec;
        refclock_receive(peer);
        refclock_report(peer, CEVNT_NOMINAL);
    }
}

// A text field of the identification, bounded to its 20 bytes.
void id_text(const u_char *p, char (&out)[21])
{
    // The field need not contain a terminator, so all 20 bytes are copied and the end is set by
    // hand.
    std::memcpy(out, p, 20);
    out[20] = '\0';
}

void identification(instance *up, const u_char *payload, int cc)
{
    struct peer *peer = up->peer;
    char chans[21], vers[21], date[21], opts[21];
    // Four adjoining fields of 20 bytes, the last ending at byte 86. The length check in
    // jupiter_receive guarantees that they are there.
    id_text(payload + 6, chans);
    id_text(payload + 26, vers);
    id_text(payload + 46, date);
    id_text(payload + 66, opts);
    jupiter_debug(peer, "jupiter_receive", "%s chan ver %s, %s (%s)", chans, vers, date, opts);
    // A receiver may send this as often as it likes.
    static msyslog_limit site = MSYSLOG_LIMIT("jupiter_receive: identification");
    msyslog_limited(&site, LOG_DEBUG, "jupiter_receive: %s chan ver %s, %s (%s)", chans, vers, date,
                    opts);
    // An expected answer only clears the mark. An identification nobody asked for is taken as a
    // restart.
    if (up->wantid) {
        up->wantid = 0;
        return;
    }
    // The receiver restarted by itself: set it up again, keeping only this
    // message of what is held.
    jupiter_debug(peer, "jupiter_receive", "reset receiver");
    jupiter_config(up);
    // jupiter_config has emptied the buffer. Putting cc back lets the loop in jupiter_receive
    // remove exactly this message and end with nothing left.
    up->ssize = cc;
}

void jupiter_receive(struct recvbuf *rbufp)
{
    struct peer *peer = rbufp->recv_peer;
    instance *up = unit_of(peer);
    if (up == nullptr)
        return;
    u_char *buf = bytes_of(up);

    int n = rbufp->recv_length;
    if (n < 0)
        n = 0;
    if (n > static_cast<int>(sizeof(rbufp->recv_buffer)))
        n = static_cast<int>(sizeof(rbufp->recv_buffer));
    // Bytes that do not fit behind the held data are dropped. The checksums in jupiter_recv then
    // show the gap.
    if (n > kBufBytes - up->ssize)
        n = kBufBytes - up->ssize;
    std::memcpy(buf + up->ssize, rbufp->recv_buffer, static_cast<size_t>(n));
    up->ssize += n;

    int cc = 0;
    // jupiter_recv leaves a verified message at the front of the buffer and returns its length.
    // The loop decodes it there and removes it at the end, so one read may yield several messages
    // and a partial one waits for the next read.
    while (up->ssize > kHeaderBytes && (cc = jupiter_recv(up)) > 0) {
        // Any message with good checksums, even one of unknown id, counts as a sign of life for
        // jupiter_poll.
        up->pollcnt = 2;
        // All messages completed by one read share its receive time.
        const l_fp arrival = rbufp->recv_time;
        const u_int id = get16(buf + 2);
        const int size = cc - kHeaderBytes;
        const u_char *payload = buf + kHeaderBytes;
        switch (id) {
        case kPulse:
            // The decoders read fixed offsets without checking, so only the exact length may reach
            // them.
            if (size != kPulseSize) {
                jupiter_debug(peer, "jupiter_receive", "pulse: len %d != %u", size,
                              static_cast<u_int>(kPulseSize));
                refclock_report(peer, CEVNT_BADREPLY);
                break;
            }
            time_mark(up, payload, arrival);
            break;
        case kGpos:
            if (size != kGposSize) {
                jupiter_debug(peer, "jupiter_receive", "gpos: len %d != %u", size,
                              static_cast<u_int>(kGposSize));
                refclock_report(peer, CEVNT_BADREPLY);
                break;
            }
            if (const char *cp = jupiter_parse_gpos(up, payload))
                jupiter_debug(peer, "jupiter_receive", "gpos: %s", cp);
            break;
        case kId:
            if (size != kIdSize) {
                jupiter_debug(peer, "jupiter_receive", "id: len %d != %u", size,
                              static_cast<u_int>(kIdSize));
                refclock_report(peer, CEVNT_BADREPLY);
                break;
            }
            identification(up, payload, cc);
            break;
        default:
            jupiter_debug(peer, "jupiter_receive", "unknown message id %d", static_cast<int>(id));
            break;
        }
        // Never more than is held.
        const int take = cc < up->ssize ? cc : up->ssize;
        up->ssize -= take;
        // What follows moves to the front, where jupiter_recv expects the next header. The regions
        // can overlap, hence memmove.
        if (up->ssize > 0)
            std::memmove(buf, buf + take, static_cast<size_t>(up->ssize));
    }
}

// ---- the driver's slots ----

void jupiter_shutdown(int, struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    if (pp == nullptr)
        return;
    refclock_unit<instance> up = refclock_unit_take<instance>(pp);
    if (up != nullptr && up->pps_handle != 0) {
        // The handle was created on the port's descriptor, so it is destroyed before
        // refclock_detach lets go of the port.
        time_pps_destroy(up->pps_handle);
        up->pps_handle = 0;
    }
    refclock_detach(pp);
}

int jupiter_start(int unit, struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    char gpsdev[20];
    std::snprintf(gpsdev, sizeof(gpsdev), "/dev/gps%d", unit);
    // Raw mode matters because the messages are binary: line processing could alter or swallow
    // bytes.
    const int fd = refclock_open(gpsdev, kSpeed, LINE_RAW);
    if (fd <= 0) {
        jupiter_debug(peer, "jupiter_start", "open %s: %m", gpsdev);
        return 0;
    }
    if (!refclock_attach(peer, fd, jupiter_receive))
        return 0;
    instance *up = refclock_unit_give(pp, refclock_unit_new<instance>());
    // Must be set before jupiter_ppsapi and jupiter_config run, since both reach the log and the
    // port through it.
    up->peer = peer;
    peer->precision = kPrecision;
    pp->clockdesc = kDescription;
    std::memcpy(&pp->refid, "GPS\0", 4);

    // The assert edge is the default; jupiter_control selects the other one when flag 3 is set.
    up->assert = 1;
    if (time_pps_create(fd, &up->pps_handle) < 0) {
        // A port without pulse support is not fatal. The zero handle makes jupiter_pps report no
        // pulse and the driver runs on without samples, whereas a source that refuses its settings
        // ends the start below.
        up->pps_handle = 0;
        msyslog(LOG_ERR, "refclock_jupiter: time_pps_create failed: %m");
    } else if (!jupiter_ppsapi(up)) {
        jupiter_shutdown(unit, peer);
        return 0;
    }
    jupiter_config(up);
    return 1;
}

void jupiter_poll(int, struct peer *peer)
{
    instance *up = unit_of(peer);
    if (up == nullptr)
        return;
    // Good messages set the count back to 2, so it reaches 0 only when the receiver stays silent
    // between polls.
    if (up->pollcnt > 0) {
        up->pollcnt--;
    } else {
        refclock_report(peer, CEVNT_TIMEOUT);
        // The answer finds wantid clear and sets the receiver up again.
        jupiter_reqonemsg(up, kId);
        up->wantid = 0;
    }
    // Asks time_mark to hand on the collected samples at its next good mark.
    up->polled = 1;
    peer->procptr->polls++;
}

// Fudge changes; a status read (no settings given) changes nothing.
void jupiter_control(int, const struct refclockstat *in, struct refclockstat *, struct peer *peer)
{
    instance *up = unit_of(peer);
    if (up == nullptr || in == nullptr)
        return;
    struct refclockproc *pp = peer->procptr;
    // Only the size of fudge time 2 counts; its sign is ignored.
    DTOLFP(std::fabs(pp->fudgetime2), &up->limit);
    up->assert = (pp->sloppyclockflag & CLK_FLAG3) ? 0 : 1;
    // Applied on every control call, so a changed edge takes effect at once without resetting the
    // receiver.
    jupiter_ppsapi(up);
    // The exclusive or leaves only the flags that differ. jupiter_config saves the new flags, so
    // one change of flag 2 causes one reset.
    if ((pp->sloppyclockflag ^ up->sloppyclockflag) & CLK_FLAG2) {
        jupiter_debug(peer, "jupiter_control", "mode switch: reset receiver");
        jupiter_config(up);
    }
}

}  // namespace

// The negated sum, so that the words and their checksum add up to 0 modulo 65536: 0xFFFF and
// 0x0002 sum to 0x10001 and give 0xFFFF.
u_short jupiter_cksum(const u_short *words, int count)
{
    u_int sum = 0;
    for (int i = 0; i < count; i++)
        sum += words[i];
    return static_cast<u_short>(0u - sum);
}

// Returns the full length of a verified message at the front of the buffer, or 0 when more input
// is needed. It discards what cannot be a message but never removes a good one; that is the
// caller's part.
int jupiter_recv(instance *up)
{
    struct peer *peer = up->peer;
    u_char *buf = bytes_of(up);
    for (;;) {
        if (up->ssize < kHeaderBytes)
            return 0;
        if (buf[0] != kSync0 || buf[1] != kSync1) {
            jupiter_debug(peer, "jupiter_recv", "syncing");
            int at = 0;
            // The search stops with one byte left, so a first sync byte at the very end is kept
            // until its partner arrives.
            while (up->ssize - at >= 2) {
                if (buf[at] != kSync0) {
                    at++;
                } else if (buf[at + 1] == kSync1) {
                    break;
                } else {
                    at += 2;
                }
            }
            up->ssize -= at;
            std::memmove(buf, buf + at, static_cast<size_t>(up->ssize));
            if (up->ssize < kHeaderBytes)
                return 0;
        }
        // Checked before the length is used, since a damaged length would make the code wait for
        // the wrong number of bytes.
        if (cksum_le(buf, 4) != get16(buf + 8)) {
            jupiter_debug(peer, "jupiter_recv", "bad header checksum!");
            // On a bad checksum everything held is given up, and the next read starts afresh.
            up->ssize = 0;
            return 0;
        }
        // Counts payload words without their checksum: 14 words make a message of 40 bytes, of
        // which jupiter_receive sees 30 as payload.
        const u_int len = get16(buf + 4);
        if (len == 0)
            return kHeaderBytes;
        if (len > kMaxLen) {
            // Such a message can never be held whole: waiting for it would
            // stop the input for good. Drop its header and look again.
            jupiter_debug(peer, "jupiter_recv", "bad length %u!", len);
            up->ssize -= kHeaderBytes;
            std::memmove(buf, buf + kHeaderBytes, static_cast<size_t>(up->ssize));
            // Whatever now stands at the front is checked for sync bytes again, as it may be the
            // middle of the dropped message.
            continue;
        }
        const int size = static_cast<int>(2 * len + 12);
        // The rest has not arrived yet. The part held stays in place and is examined again at the
        // next read.
        if (up->ssize < size)
            return 0;
        if (cksum_le(buf + kHeaderBytes, static_cast<int>(len)) !=
            get16(buf + kHeaderBytes + 2 * len)) {
            jupiter_debug(peer, "jupiter_recv", "bad payload checksum!");
            up->ssize = 0;
            return 0;
        }
        return size;
    }
}

}  // namespace jupiter

// A const object at namespace scope is local to its source file in C++; this declaration gives the
// table external linkage so that other files can refer to it.
extern const struct refclock refclock_jupiter;
const struct refclock refclock_jupiter = {
    jupiter::jupiter_start,
    jupiter::jupiter_shutdown,
    jupiter::jupiter_poll,
    jupiter::jupiter_control,
    nullptr,
    nullptr,
    nullptr,
};
