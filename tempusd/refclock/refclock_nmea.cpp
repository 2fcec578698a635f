// Clock type 20: a GPS receiver speaking NMEA-0183 sentences on a serial
// line or over a TCP stream, optionally with a pulse per second. Every
// sentence is outside input: its syntax and checksum are checked before a
// field is looked at, and every field is bounded by the sentence text.
#include "refclock_nmea.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "ntp.h"
#include "ntp_io.h"
#include "ntp_proto.h"
#include "ntp_refclock.h"
#include "ntp_refclock_driver.h"
#include "ntp_status.h"
#include "ntp_stdlib.h"
#include "ntp_syslog.h"
#include "ntp_syslog_limit.h"
#include "ntp_timepps.h"
#include "ntp_util.h"
#include "recvbuff.h"

namespace nmea {

// Lower bounds for date repair: eval_gps_time starts its 1024-week window no earlier than
// g_gpsMinBase, a day count in the NTP era, and unfold_century starts its 100-year window no
// earlier than g_gpsMinYear. Both are zero until set_unfolding_base runs, so nmea_init has to come
// before the first sentence.
int32 g_gpsMinBase = 0;
int32 g_gpsMinYear = 0;

namespace {

constexpr int kPrecision = -9;      // about 2 ms: a sentence's arrival
constexpr int kPpsPrecision = -20;  // about 1 us: a pulse edge
constexpr char kRefid[] = "GPS";
constexpr char kDescription[] = "NMEA GPS Clock";
constexpr u_int32 kClockInfo = 0x100;  // the clock-information log class
constexpr int32 kGpsEpochRd = 722820;  // 1980-01-06
constexpr int32 kGpsCycleDays = 7168;  // 1024 weeks
constexpr int32 kSecsPerDay = 86400;
constexpr int kConnectTimeoutMs = 3000;  // each of resolving and connecting

constexpr u_int32 NMEA_MESSAGE_MASK = 0x0000ff0fu;
constexpr u_int32 NMEA_BAUDRATE_MASK = 0x00000070u;
constexpr int NMEA_BAUDRATE_SHIFT = 4;
constexpr u_int32 NMEA_DELAYMEAS_MASK = 0x80u;
constexpr u_int32 NMEA_EXTLOG_MASK = 0x00010000u;
constexpr u_int32 NMEA_DATETRUST_MASK = 0x02000000u;

// Indexed by sentence kind, so its order must follow the NMEA_GP* constants. The fourth and fifth
// entries share bit 0x8: one mode bit admits both ZDA and ZDG.
constexpr u_int32 sentence_mode[NMEA_ARRSIZE] = {0x1, 0x2, 0x4, 0x8, 0x8, 0x100};

// The mode word from the configuration travels in the peer's ttl field.
u_int32 clock_mode(const struct peer *peer) { return peer->ttl; }

nmeaunit *unit_of(const struct peer *peer)
{
    return static_cast<nmeaunit *>(peer->procptr->unitptr);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly n decimal digits at p.
bool digits(const char *p, int n, int *out)
{
    int v = 0;
    for (int i = 0; i < n; i++) {
        if (!is_digit(p[i]))
            return false;
        v = v * 10 + (p[i] - '0');
    }
    *out = v;
    return true;
}

// The text end counts as a field end because a sentence without a checksum has no "*" after its
// last field.
bool field_end(char c) { return c == ',' || c == '*' || c == '\0'; }

// Lower-case digits give -1, which makes field_init refuse a checksum written as "5c".
int hexval(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Stands in for fetch_pulse while no capture is open, so that pps.fetch can be called without a
// null test.
bool no_pulse(unsigned long, pps_pulse *) { return false; }

// The newest pulse through the capture interface, never waiting.
bool fetch_pulse(unsigned long handle, pps_pulse *out)
{
    pps_info_t info{};
    // A zero time-out makes time_pps_fetch return the last captured edge at once. Waiting here
    // would stall the main loop until the next pulse.
    const struct timespec no_wait {
    };
    if (time_pps_fetch(handle, PPS_TSFMT_TSPEC, &info, &no_wait) < 0)
        return false;
    out->mode = info.current_mode;
    out->assert_ts = info.assert_timestamp;
    out->clear_ts = info.clear_timestamp;
    return true;
}

bool pps_create(int fd, nmeaunit *up)
{
    if (!refclock_ppsapi(fd, &up->atom))
        return false;
    up->pps.handle = up->atom.handle;
    up->pps.fetch = fetch_pulse;
    return true;
}

// Can be called when no capture exists: the handle is tested first, and afterwards the source
// falls back to no_pulse, so a later fetch reports no pulse instead of using a dead handle.
void pps_destroy(nmeaunit *up)
{
    if (up->atom.handle != 0)
        time_pps_destroy(up->atom.handle);
    up->atom.handle = 0;
    up->pps = {0, no_pulse};
}

l_fp timespec_to_lfp(const struct timespec &ts)
{
    l_fp r{};
    // Moves the count from 1970 to the NTP epoch of 1900 and keeps the low 32 bits, so the era is
    // dropped. lfp_delta copes with that.
    r.l_ui = static_cast<u_int32>(static_cast<u_int64>(ts.tv_sec) + JAN_1970);
    long ns = ts.tv_nsec;
    if (ns < 0)
        ns = 0;
    // A full 1000000000 ns would scale to exactly 2^32 and wrap to a zero fraction, a second
    // early; hence the clamp. Half a second, 500000000 ns, becomes 0x80000000.
    if (ns > 999999999)
        ns = 999999999;
    r.l_uf = static_cast<u_int32>((static_cast<u_int64>(ns) << 32) / 1000000000u);
    return r;
}

double lfp_delta(const l_fp &a, const l_fp &b)
{
    // Subtracting as unsigned and then reading the result as signed gives the short way round, so
    // two stamps on either side of the 32-bit era wrap still differ by their true small amount. It
    // holds for distances below 2^31 seconds, about 68 years.
    const int64 d = static_cast<int64>(lfp_to_u64(a) - lfp_to_u64(b));
    return static_cast<double>(d) / 4294967296.0;
}

const char *speed_text(u_int code)
{
    static const char *const kText[] = {"4800",  "9600",   "19200",           "38400",
                                        "57600", "115200", "4800 (fallback)", "4800 (fallback)"};
    return kText[code & 7];
}

// The code is the three baud bits of the mode word, already shifted down: mode 0x20 gives code 2
// and 19200. This table and the one in speed_text must stay in step, or the log names a speed that
// is not in use.
u_int speed_value(u_int code)
{
    static constexpr u_int kSpeed[] = {4800, 9600, 19200, 38400, 57600, 115200, 4800, 4800};
    return kSpeed[code & 7];
}

// ---- the TCP source ----

int monotonic_ms()
{
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

// One asynchronous lookup, shared by the caller and the resolver's
// completion callback: whichever lets go last frees it, and a lookup the
// caller gave up on frees its own result.
struct lookup_state {
    // The request holds pointers into these strings and into hints, so they live in the shared
    // state and stay valid if the caller returns while the resolver is still working.
    std::string host, port;
    struct addrinfo hints {};
    struct gaicb req {};
    std::mutex lock;
    std::condition_variable cv;
    // Both flags are guarded by lock. done tells the caller that a result is ready; abandoned
    // tells the callback that nobody will collect it.
    bool done = false;
    bool abandoned = false;
};

// Runs on a thread of the resolver's own, so it touches the state under its lock. Its argument is
// a heap copy of the shared pointer, which keeps the state alive until the callback is finished.
void lookup_done(union sigval sv)
{
    auto *ref = static_cast<std::shared_ptr<lookup_state> *>(sv.sival_ptr);
    {
        std::lock_guard<std::mutex> hold((*ref)->lock);
        (*ref)->done = true;
        if ((*ref)->abandoned && (*ref)->req.ar_result != nullptr) {
            freeaddrinfo((*ref)->req.ar_result);
            (*ref)->req.ar_result = nullptr;
        }
        (*ref)->cv.notify_all();
    }
    // Comes after the lock's scope has closed: this may be the last reference, and deleting it
    // earlier would destroy a mutex that is still held.
    delete ref;
}

// Resolves host and port within the time-out: a numeric address at once,
// a name through an asynchronous lookup that is abandoned when it is late,
// so that a dead name server cannot hold the main loop.
struct addrinfo *resolve_bounded(const char *host, const char *port)
{
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // With these flags getaddrinfo parses text and sends no query, so the first attempt cannot
    // block on a name server. It fails for a real host name, which then takes the asynchronous
    // route.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    struct addrinfo *res = nullptr;
    if (getaddrinfo(host, port, &hints, &res) == 0)
        return res;

    auto state = std::make_shared<lookup_state>();
    state->host = host;
    state->port = port;
    state->hints = hints;
    // Clearing the flags allows names for the host and for the service as well.
    state->hints.ai_flags = 0;
    state->req.ar_name = state->host.c_str();
    state->req.ar_service = state->port.c_str();
    state->req.ar_request = &state->hints;
    struct gaicb *list[1] = {&state->req};
    struct sigevent sev {};
    sev.sigev_notify = SIGEV_THREAD;
    sev.sigev_notify_function = lookup_done;
    // The callback receives a plain pointer, so a counted reference is put on the heap for it.
    // lookup_done deletes it; when the request could not be queued no callback comes, and the
    // error branch below deletes it instead.
    auto *ref = new std::shared_ptr<lookup_state>(state);
    sev.sigev_value.sival_ptr = ref;
    if (getaddrinfo_a(GAI_NOWAIT, list, 1, &sev) != 0) {
        delete ref;
        return nullptr;
    }
    std::unique_lock<std::mutex> hold(state->lock);
    // The predicate is tested before the first wait, so a lookup that finished before the lock was
    // taken is not missed, and a spurious wake-up does not end the wait.
    if (!state->cv.wait_for(hold, std::chrono::milliseconds(kConnectTimeoutMs),
                            [&] { return state->done; })) {
        // Set while the lock is held, so the callback either completed before the time-out was
        // decided or sees the flag and frees the result. The lock is then released before
        // gai_cancel, so a callback can get through.
        state->abandoned = true;
        hold.unlock();
        (void)gai_cancel(&state->req);
        msyslog(LOG_ERR, "nmea: lookup of %s timed out", host);
        return nullptr;
    }
    if (gai_error(&state->req) != 0)
        return nullptr;
    // Ownership passes to the caller, who must call freeaddrinfo. Clearing the pointer leaves the
    // shared state with nothing that could be freed twice.
    res = state->req.ar_result;
    state->req.ar_result = nullptr;
    return res;
}

// A non-blocking connect that gives up at the deadline.
int connect_bounded(const struct addrinfo *ai, int deadline)
{
    const int fd = refclock_fd_off_zero(
        socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (fd < 0)
        return -1;
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0)
        return fd;
    if (errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    for (;;) {
        // Recomputed on each pass, so signals that interrupt poll cannot stretch the total wait.
        const int left = deadline - monotonic_ms();
        if (left <= 0)
            break;
        struct pollfd pfd {
            fd, POLLOUT, 0
        };
        const int n = poll(&pfd, 1, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        int err = 0;
        socklen_t len = sizeof(err);
        // A socket also becomes writable when the connection attempt has failed. SO_ERROR tells
        // the two apart, so without it a refused connection would be returned as a good one.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
            return fd;
        break;
    }
    close(fd);
    return -1;
}

}  // namespace

// A device name that is a symbolic link to "host:port" names a TCP source.
int nmead_open(const char *device)
{
    char target[80];
    const ssize_t n = readlink(device, target, sizeof(target));
    // readlink adds no NUL and cuts long targets silently. A result that fills all 80 bytes may be
    // cut and leaves no room for the terminator, so it is refused.
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof(target)))
        return -1;
    target[n] = '\0';
    char *colon = std::strchr(target, ':');
    if (colon == nullptr)
        return -1;
    *colon = '\0';
    struct addrinfo *res = resolve_bounded(target, colon + 1);
    if (res == nullptr)
        return -1;
    // One 3-second allowance covers the whole address list, and it starts after resolving has had
    // its own. A first address that never answers can use it up, leaving none for the next.
    const int deadline = monotonic_ms() + kConnectTimeoutMs;
    int fd = -1;
    for (const struct addrinfo *ai = res; ai != nullptr && fd < 0; ai = ai->ai_next)
        fd = connect_bounded(ai, deadline);
    freeaddrinfo(res);
    return fd;
}

// ---- sentence syntax ----

int field_init(nmea_data *data, char *line, int len)
{
    if (len < 0)
        len = 0;
    line[len] = '\0';
    data->base = data->cptr = line;
    data->cidx = 0;
    data->blen = len;
    if (len == 0)
        return -1;
    if (*data->base != '$')
        return 0;
    data->base++;
    data->cptr = data->base;
    data->blen--;

    const char *p = data->base;
    if (!(*p >= 'A' && *p <= 'Z'))
        return 0;
    while ((*p >= 'A' && *p <= 'Z') || is_digit(*p))
        p++;
    // At least five name characters and a comma are required, which sentence_kind and the delay
    // record in process_line rely on when they index the name and search for the comma.
    if (*p != ',' || (p - data->base) < 5)
        return 0;

    // The checksum is the exclusive-or of the characters between "$" and "*", both left out. The
    // two digits after "*" are its value in hexadecimal: "5C" stands for 5 * 16 + 12 = 92.
    u_char cs = 0;
    p = data->base;
    while (*p != '\0' && *p != '*')
        cs ^= static_cast<u_char>(*p++);
    if (*p == '\0')
        return CHECK_EMPTY;
    // "*" with exactly two characters ending the line, within 80 characters.
    if ((p - data->base) >= 80 || data->blen - (p - data->base) != 3)
        return 0;
    const int hi = hexval(p[1]), lo = hexval(p[2]);
    if (hi < 0 || lo < 0)
        return 0;
    return (hi * 16 + lo) == cs ? CHECK_VALID : 0;
}

// Returns the start of field fn, counting commas from the sentence name as field 0. The cursor is
// kept between calls, so rising field numbers cost one pass over the text and a lower one restarts
// at base. A field beyond the last yields a pointer to the terminating NUL, which the parsers see
// as empty.
char *field_parse(nmea_data *data, int fn)
{
    if (fn < data->cidx) {
        data->cidx = 0;
        data->cptr = data->base;
    }
    while (fn > data->cidx && *data->cptr != '\0') {
        if (*data->cptr++ == ',')
            data->cidx++;
    }
    return data->cptr;
}

// Overwrites the fields in the line buffer itself, so it must follow the parsing of the sentence,
// and the text kept later for the statistics is the masked one. Dots and commas stay, which keeps
// the layout: "4807.038" becomes "____.___".
void field_wipe(nmea_data *data, const int *fields, int nfields)
{
    for (int i = 0; i < nfields && i < 8; i++) {
        const int fn = fields[i];
        if (fn < 0 || fn > 32)
            break;
        for (char *cp = field_parse(data, fn); !field_end(*cp); cp++) {
            if (*cp != '.')
                *cp = '_';
        }
    }
    // The checksum would tell the hidden digits apart: it goes as well.
    char *end = data->base + data->blen;
    if (data->blen >= 3 && end[-3] == '*') {
        end[-2] = '_';
        end[-1] = '_';
    }
}

// ---- field parsers ----

bool parse_qual(nmea_data *rd, int idx, char tag, bool inverted)
{
    const char *dp = field_parse(rd, idx);
    if (field_end(*dp))
        return false;
    return (*dp == tag) != inverted;
}

bool parse_time(struct calendar *jd, long *ns, nmea_data *rd, int idx)
{
    const char *dp = field_parse(rd, idx);
    int h = 0, m = 0, s = 0;
    if (!digits(dp, 2, &h) || !digits(dp + 2, 2, &m) || !digits(dp + 4, 2, &s)) {
        if (debug)
            std::printf("nmea: invalid time code: '%.6s'\n", dp);
        return false;
    }
    long frac = 0;
    const char *p = dp + 6;
    if (*p == '.') {
        p++;
        // Scales the digits read to nanoseconds by their number: ".5" is 5 * 100000000 and ".25"
        // is 25 * 10000000. Digits after the third are ignored, and a dot with no digits gives
        // zero.
        static constexpr long kWeight[] = {0, 100000000L, 10000000L, 1000000L};
        int nd = 0;
        long v = 0;
        while (nd < 3 && is_digit(p[nd])) {
            v = v * 10 + (p[nd] - '0');
            nd++;
        }
        frac = v * kWeight[nd];
    }
    // Second 60 is let through for a leap second. Nothing is stored in jd or *ns before this
    // check, so a refused time leaves both as they were.
    if (h > 23 || m > 59 || s > 60) {
        if (debug)
            std::printf("nmea: invalid time spec %02u:%02u:%02u\n", static_cast<unsigned>(h),
                        static_cast<unsigned>(m), static_cast<unsigned>(s));
        return false;
    }
    jd->hour = static_cast<u_int8>(h);
    jd->minute = static_cast<u_int8>(m);
    jd->second = static_cast<u_int8>(s);
    *ns = frac;
    return true;
}

bool parse_date(struct calendar *jd, nmea_data *rd, int idx, date_fmt fmt)
{
    const char *dp = field_parse(rd, idx);
    int d = 0, m = 0, y = 0;
    switch (fmt) {
    // The year has two digits here and is stored as such, 0 to 99. The caller must complete it
    // with unfold_century or gpsfix_century before the date is used.
    case DATE_1_DDMMYY:
        if (!digits(dp, 2, &d) || !digits(dp + 2, 2, &m) || !digits(dp + 4, 2, &y) ||
            !field_end(dp[6])) {
            if (debug)
                std::printf("nmea: invalid date code: '%.6s'\n", dp);
            return false;
        }
        break;
    case DATE_3_DDMMYYYY:
        // The day, month and year are three comma-separated fields, read in one go at fixed
        // offsets: in "05,03,2024" the commas stand at 2 and 5 and the year starts at 6.
        if (!digits(dp, 2, &d) || dp[2] != ',' || !digits(dp + 3, 2, &m) || dp[5] != ',' ||
            !digits(dp + 6, 4, &y) || !field_end(dp[10])) {
            if (debug)
                std::printf("nmea: invalid date code: '%.10s'\n", dp);
            return false;
        }
        break;
    default:
        if (debug)
            std::printf("nmea: invalid parse format: %d\n", static_cast<int>(fmt));
        return false;
    }
    if (d < 1 || d > 31 || m < 1 || m > 12) {
        if (debug)
            std::printf("nmea: invalid date spec (YMD) %04u:%02u:%02u\n", static_cast<unsigned>(y),
                        static_cast<unsigned>(m), static_cast<unsigned>(d));
        return false;
    }
    jd->year = static_cast<u_int16>(y);
    jd->month = static_cast<u_int8>(m);
    jd->monthday = static_cast<u_int8>(d);
    return true;
}

namespace {

// A whole signed decimal field (with an optional fraction, ignored).
bool field_number(const char *dp, long *out)
{
    const char *p = dp;
    bool neg = false;
    if (*p == '-' || *p == '+')
        neg = *p++ == '-';
    if (!is_digit(*p))
        return false;
    long v = 0;
    int nd = 0;
    while (is_digit(*p)) {
        // Nine digits at most, so the value fits even a 32-bit long. A longer field is refused,
        // not cut.
        if (++nd > 9)
            return false;
        v = v * 10 + (*p++ - '0');
    }
    if (*p == '.') {
        p++;
        while (is_digit(*p))
            p++;
    }
    if (!field_end(*p))
        return false;
    *out = neg ? -v : v;
    return true;
}

}  // namespace

// The three fields are checked together and stored together: a week in the 1024-week cycle,
// seconds below the 604800 of a week, and a leap count that fits a short.
bool parse_weekdata(gps_weektm *wd, nmea_data *rd, int weekidx, int timeidx, int leapidx)
{
    long week = 0, secs = 0, leap = 0;
    if (!field_number(field_parse(rd, weekidx), &week) ||
        !field_number(field_parse(rd, timeidx), &secs) ||
        !field_number(field_parse(rd, leapidx), &leap) || week < 0 || week >= 1024 || secs < 0 ||
        secs >= 604800 || leap < -32768 || leap > 32767) {
        if (debug)
            std::printf("nmea: parse_weekdata: invalid weektime spec\n");
        return false;
    }
    wd->wt_week = static_cast<u_short>(week);
    wd->wt_time = static_cast<u_int32>(secs);
    wd->wt_leap = static_cast<short>(leap);
    return true;
}

// ---- date repairs ----

namespace {

int32 floor_mod(int32 a, int32 b)
{
    // The % operator takes the sign of the dividend, so -1905 % 100 is -5; adding 100 gives the 95
    // needed for a year or day before the base.
    const int32 r = a % b;
    return r < 0 ? r + b : r;
}

}  // namespace

// Picks the year with the given last two digits in the 100 years that start 20 before the receive
// time. Received in 2024 the base is 2004: 24 becomes 2024, 99 becomes 2099 and 03 becomes 2103. A
// higher g_gpsMinYear moves the window up.
bool unfold_century(struct calendar *jd, u_int32 rec_ui)
{
    struct calendar rec {};
    ntpcal_ntp_to_date(&rec, rec_ui, nullptr);
    int32 base = static_cast<int32>(rec.year) - 20;
    if (base < g_gpsMinYear)
        base = g_gpsMinYear;
    const int32 year = base + floor_mod(static_cast<int32>(jd->year) - base, 100);
    if (year < base || year >= base + 100 || year > 65535)
        return false;
    jd->year = static_cast<u_int16>(year);
    return true;
}

bool unfold_day(struct calendar *jd, u_int32 rec_ui)
{
    // Starts a 24-hour window half a day before reception; the time of day falls in it exactly
    // once. A sentence for 23:59:59 received at 00:00:10 has its window open at 12:00:10 the day
    // before, and 23:59:59 is later than that, so it gets the previous day. The hour, minute and
    // second in jd must be filled in already.
    const vint64 rec = ntpcal_ntp_to_ntp(rec_ui - 43200u, nullptr);
    const ntpcal_split rs = ntpcal_daysplit(&rec);
    const int32 tsod = ntpcal_date_to_daysec(jd);
    const int32 day = rs.hi + (tsod < rs.lo ? 1 : 0);
    struct calendar d {};
    if (ntpcal_rd_to_date(&d, day + DAY_NTP_STARTS) < 0)
        return false;
    jd->year = d.year;
    jd->yearday = d.yearday;
    jd->month = d.month;
    jd->monthday = d.monthday;
    jd->weekday = d.weekday;
    return true;
}

bool gpsfix_century(struct calendar *jd, const gps_weektm *wd, u_short *century)
{
    // The week number counts in GPS time while the date is UTC, so the leap seconds can put the
    // two on different days. At 23:59:50 with 18 leap seconds the sum is 86408, past 86400, and
    // the day count moves on by one.
    const int32 sod = ntpcal_date_to_daysec(jd) + wd->wt_leap;
    const int32 shift = sod >= kSecsPerDay ? 1 : sod < 0 ? -1 : 0;
    int32 cy = *century;
    if (cy < 19 || cy > 23)
        cy = 19;
    const int32 yy = jd->year % 100;
    // Tries the centuries 19 to 23 in a circle, beginning with the one that matched last time,
    // which normally hits at once. A match needs the date's week since the GPS epoch, modulo 1024,
    // to equal the receiver's week. When none fits, the year goes back to two digits and the date
    // is refused.
    for (int i = 0; i < 5; i++, cy = cy >= 23 ? 19 : cy + 1) {
        jd->year = static_cast<u_int16>(cy * 100 + yy);
        const int32 days = ntpcal_date_to_rd(jd) - kGpsEpochRd + shift;
        if (days >= 0 && (days / 7) % 1024 == wd->wt_week) {
            *century = static_cast<u_short>(cy);
            return true;
        }
    }
    jd->year = static_cast<u_int16>(yy);
    return false;
}

l_fp eval_gps_time(struct peer *peer, const struct calendar *gpst, long ns_off, int sec_off,
                   const l_fp *xrecv)
{
    int32 day = ntpcal_date_to_rd(gpst) - DAY_NTP_STARTS;
    int32 sec = ntpcal_date_to_daysec(gpst) + sec_off;
    long ns = ns_off;
    if (ns < 0)
        ns = 0;
    if (ns > 999999999)
        ns = 999999999;
    const u_int32 frac = static_cast<u_int32>((static_cast<u_int64>(ns) << 32) / 1000000000u);
    l_fp ret{};
    ret.l_uf = frac;
    // With this mode bit the receiver's date is taken as it stands. A negative sec still works,
    // because the sum is formed in 64 bits before it is cut to 32.
    if (clock_mode(peer) & NMEA_DATETRUST_MASK) {
        ret.l_ui =
            static_cast<u_int32>(static_cast<u_int64>(static_cast<int64>(day) * kSecsPerDay + sec));
        return ret;
    }
    // An offset can push the time out of its day. 00:00:00 with an offset of -1 gives -1 second,
    // which becomes 86399 on the day before.
    day += sec / kSecsPerDay;
    sec %= kSecsPerDay;
    if (sec < 0) {
        sec += kSecsPerDay;
        day--;
    }
    const vint64 rec = ntpcal_ntp_to_ntp(xrecv->l_ui, nullptr);
    const ntpcal_split rs = ntpcal_daysplit(&rec);
    // The window is 7168 days long and centred on the receive time, so a date is moved by whole
    // 1024-week cycles to the nearest one. The step by one day below accounts for the time of day,
    // making the window's edge exact to the fraction.
    int32 base = rs.hi - kGpsCycleDays / 2;
    if (sec < rs.lo || (sec == rs.lo && frac < xrecv->l_uf))
        base++;
    if (base < g_gpsMinBase)
        base = g_gpsMinBase;
    // A receiver whose week counter has rolled over reports a day 7168 too early; this returns the
    // same day plus 7168, and warp becomes 1024 weeks. A correct date comes back unchanged with
    // warp 0.
    const int32 newday = ntpcal_periodic_extend(base, day, kGpsCycleDays);
    const int32 warp = (newday - day) / 7;
    nmeaunit *up = peer->procptr != nullptr ? unit_of(peer) : nullptr;
    if (up != nullptr && warp != up->epoch_warp) {
        up->epoch_warp = static_cast<short>(warp);
        // A receiver flapping between eras would log at every sentence.
        static msyslog_limit warp_log = MSYSLOG_LIMIT("nmea epoch warp");
        if (ntp_syslogmask & kClockInfo)
            msyslog_limited(&warp_log, LOG_INFO, "%s Changed GPS epoch warp to %d weeks",
                            refnumtoa(&peer->srcadr), warp);
    }
    ret.l_ui =
        static_cast<u_int32>(static_cast<u_int64>(static_cast<int64>(newday) * kSecsPerDay + sec));
    return ret;
}

void set_unfolding_base(const struct calendar *build_date)
{
    // Two days before the build date, which leaves slack for time zones. With no build date the
    // GPS epoch is the floor, and an earlier build date is raised to it.
    int32 rd = build_date != nullptr ? ntpcal_date_to_rd(build_date) - 2 : 0;
    if (rd < kGpsEpochRd)
        rd = kGpsEpochRd;
    struct calendar jd {};
    ntpcal_rd_to_date(&jd, rd);
    g_gpsMinYear = jd.year;
    g_gpsMinBase = rd - DAY_NTP_STARTS;
}

// ---- the pulse relation ----

int refclock_ppsrelate(const struct refclockproc *pp, const pps_source *src, const l_fp *reftime,
                       l_fp *rd_stamp, double pp_fudge, double *rd_fudge)
{
    if (pp->leap == LEAP_NOTINSYNC || src == nullptr || src->fetch == nullptr)
        return PPS_RELATE_NONE;
    pps_pulse pulse{};
    if (!src->fetch(src->handle, &pulse))
        return PPS_RELATE_NONE;
    struct timespec ts {};
    if (pulse.mode & 0x01)
        ts = pulse.assert_ts;
    else if (pulse.mode & 0x02)
        ts = pulse.clear_ts;
    else
        return PPS_RELATE_NONE;
    const l_fp pp_stamp = timespec_to_lfp(ts);

    // The distance from the pulse to the sentence after both corrections. Beyond 1.5 s the pulse
    // is stale. The test is written as a negated <= so that a NaN is refused too.
    double delta = lfp_delta(*rd_stamp, pp_stamp) + pp_fudge - *rd_fudge;
    if (!(std::fabs(delta) <= 1.5))
        return PPS_RELATE_NONE;
    // Splits off whole seconds and moves them into the fudge. A sentence 0.9 s after the pulse
    // rounds to 1 and leaves -0.1, so it is taken to name the next second, with the fudge lowered
    // by 1. A remainder over 0.45 is too near the middle to say which second is meant.
    const double whole = std::floor(delta + 0.5);
    delta -= whole;
    pp_fudge -= whole;
    if (std::fabs(delta) > 0.45)
        return PPS_RELATE_NONE;

    *rd_stamp = pp_stamp;
    *rd_fudge = pp_fudge;
    // While the system clock is unsynchronised the pulse can still stamp the sample, but the
    // stronger PPS_RELATE_PHASE, for which process_line sets FLAG_PPS, is withheld. It also needs
    // the sentence's time to agree with the pulse to 0.45 s.
    if (sys_leap == LEAP_NOTINSYNC)
        return PPS_RELATE_EDGE;
    const double d = lfp_delta(*reftime, pp_stamp) + pp_fudge;
    return std::fabs(d) > 0.45 ? PPS_RELATE_EDGE : PPS_RELATE_PHASE;
}

// ---- the receive path ----

namespace {

void store_lastcode(struct refclockproc *pp, const char *line, int len)
{
    if (len > BMAX - 1)
        len = BMAX - 1;
    std::memcpy(pp->a_lastcode, line, static_cast<size_t>(len));
    pp->a_lastcode[len] = '\0';
    pp->lencode = len;
}

// Skips the two talker letters, so "GPRMC," and "GNRMC," are the same kind. The comma is part of
// each name, which keeps a longer name from matching by its beginning.
int sentence_kind(const nmea_data *rd)
{
    static constexpr struct {
        const char *name;
        int kind;
    } kKinds[] = {{"RMC,", NMEA_GPRMC},
                  {"GGA,", NMEA_GPGGA},
                  {"GLL,", NMEA_GPGLL},
                  {"ZDA,", NMEA_GPZDA},
                  {"ZDG,", NMEA_GPZDG}};
    // field_init vouched for at least five name characters and a comma.
    for (const auto &k : kKinds) {
        if (std::strncmp(rd->base + 2, k.name, 4) == 0)
            return k.kind;
    }
    if (std::strncmp(rd->base, "PGRMF,", 6) == 0)
        return NMEA_PGRMF;
    return -1;
}

}  // namespace

// Takes one sentence from syntax check to clock sample. Filters come first, then parsing and date
// repair, then the duplicate test, and last the pulse, which may replace the arrival stamp. line
// must have room for a NUL at len, and it is altered when positions are masked.
void process_line(struct peer *peer, char *line, int len, l_fp rd_timestamp)
{
    struct refclockproc *pp = peer->procptr;
    nmeaunit *up = unit_of(peer);
    nmea_data rdata{};
    const int rc_ok = field_init(&rdata, line, len);
    if (rc_ok == -1)
        return;
    if (rc_ok == 0) {
        if (debug)
            std::printf("%s invalid data: '%s'\n", refnumtoa(&peer->srcadr), line);
        refclock_report(peer, CEVNT_BADREPLY);
        return;
    }
    up->tally.total++;
    if (debug)
        std::printf("%s gpsread: %d '%s'\n", refnumtoa(&peer->srcadr), len, line);

    const int kind = sentence_kind(&rdata);
    if (kind < 0)
        return;

    const u_int32 mode = clock_mode(peer);
    if (mode & NMEA_DELAYMEAS_MASK) {
        const char *comma = std::strchr(rdata.base, ',');
        char buf[160];
        std::snprintf(buf, sizeof(buf), "delay %0.6f %.*s",
                      std::ldexp(static_cast<double>(rd_timestamp.l_uf), -32),
                      static_cast<int>(comma - rdata.base), rdata.base);
        record_clock_stats(&peer->srcadr, buf);
    }
    // An empty message mask admits every known kind; otherwise the sentence's own bit must be set.
    if ((mode & NMEA_MESSAGE_MASK) && !(mode & sentence_mode[kind])) {
        up->tally.filtered++;
        return;
    }
    // Once a kind has arrived with a valid checksum, a later one without it is refused, so a line
    // that lost its tail is not taken for a receiver that sends no checksums. Each kind keeps its
    // own state.
    if (up->cksum_type[kind] > rc_ok) {
        if (debug)
            std::printf("%s checksum missing: '%s'\n", refnumtoa(&peer->srcadr), line);
        refclock_report(peer, CEVNT_BADREPLY);
        up->tally.malformed++;
        return;
    }
    up->cksum_type[kind] = static_cast<u_char>(rc_ok);
    // After a ZDG sentence has been used, the receiver is read in GPS time. That differs from UTC
    // by whole seconds, so mixing in the other kinds would make the clock jump between two scales.
    if (up->gps_time && kind != NMEA_GPZDG) {
        up->tally.filtered++;
        return;
    }

    struct calendar date {};
    long tofs_ns = 0;
    int tofs_sec = 0;
    gps_weektm gpsw{};
    bool rc_time = false, rc_date = false;
    const bool wipe = (pp->sloppyclockflag & CLK_FLAG4) != 0;
    switch (kind) {
    case NMEA_GPRMC: {
        pp->leap = parse_qual(&rdata, 2, 'A', false) ? LEAP_NOWARNING : LEAP_NOTINSYNC;
        rc_time = parse_time(&date, &tofs_ns, &rdata, 1);
        rc_date =
            parse_date(&date, &rdata, 9, DATE_1_DDMMYY) && unfold_century(&date, rd_timestamp.l_ui);
        static constexpr int kWipe[] = {3, 4, 5, 6};
        if (wipe)
            field_wipe(&rdata, kWipe, 4);
        break;
    }
    case NMEA_GPGGA: {
        pp->leap = parse_qual(&rdata, 6, '0', true) ? LEAP_NOWARNING : LEAP_NOTINSYNC;
        rc_time = parse_time(&date, &tofs_ns, &rdata, 1);
        // GGA and GLL carry no date, so the day is derived from the receive time. parse_time must
        // run first, since unfold_day compares the time of day it stored.
        rc_date = unfold_day(&date, rd_timestamp.l_ui);
        static constexpr int kWipe[] = {2, 4};
        if (wipe)
            field_wipe(&rdata, kWipe, 2);
        break;
    }
    case NMEA_GPGLL: {
        pp->leap = parse_qual(&rdata, 6, 'A', false) ? LEAP_NOWARNING : LEAP_NOTINSYNC;
        rc_time = parse_time(&date, &tofs_ns, &rdata, 5);
        rc_date = unfold_day(&date, rd_timestamp.l_ui);
        static constexpr int kWipe[] = {1, 3};
        if (wipe)
            field_wipe(&rdata, kWipe, 2);
        break;
    }
    case NMEA_GPZDA:
        pp->leap = LEAP_NOWARNING;
        rc_time = parse_time(&date, &tofs_ns, &rdata, 1);
        rc_date = parse_date(&date, &rdata, 2, DATE_3_DDMMYYYY);
        break;
    case NMEA_GPZDG:
        pp->leap = parse_qual(&rdata, 4, '0', true) ? LEAP_NOWARNING : LEAP_NOTINSYNC;
        rc_time = parse_time(&date, &tofs_ns, &rdata, 1);
        rc_date = parse_date(&date, &rdata, 2, DATE_3_DDMMYYYY);
        // ZDG names the second that follows, so one second is taken off in eval_gps_time.
        tofs_sec = -1;
        break;
    case NMEA_PGRMF: {
        pp->leap = parse_qual(&rdata, 11, '0', true) ? LEAP_NOWARNING : LEAP_NOTINSYNC;
        rc_time = parse_weekdata(&gpsw, &rdata, 1, 2, 5) && parse_time(&date, &tofs_ns, &rdata, 4);
        // The century search needs the week data and the time of day, so it is skipped when either
        // failed; such a sentence is refused for its time anyway.
        rc_date = parse_date(&date, &rdata, 3, DATE_1_DDMMYY) &&
                  (!rc_time || gpsfix_century(&date, &gpsw, &up->century_cache));
        static constexpr int kWipe[] = {6, 8};
        if (wipe)
            field_wipe(&rdata, kWipe, 2);
        break;
    }
    default: return;
    }

    // The order decides the report: a receiver without a fix that leaves the time field empty
    // counts as malformed, while one that sends time and date with a bad quality flag counts as
    // rejected. The text is stored first, so the statistics show what was refused.
    if (!rc_time || !rc_date || pp->leap == LEAP_NOTINSYNC) {
        store_lastcode(pp, line, len);
        if (!rc_time) {
            refclock_report(peer, CEVNT_BADTIME);
            up->tally.malformed++;
        } else if (!rc_date) {
            refclock_report(peer, CEVNT_BADDATE);
            up->tally.malformed++;
        } else {
            refclock_report(peer, CEVNT_BADREPLY);
            up->tally.rejected++;
        }
        return;
    }
    if (kind == NMEA_GPZDG && !up->gps_time) {
        up->gps_time = 1;
        msyslog(LOG_INFO, "%s using GPS time as if it were UTC", refnumtoa(&peer->srcadr));
    }
    if (debug)
        std::printf("%s effective timecode: %04u-%02u-%02u %02d:%02d:%02d\n",
                    refnumtoa(&peer->srcadr), date.year, date.month, date.monthday, date.hour,
                    date.minute, date.second);

    const l_fp rd_reftime = eval_gps_time(peer, &date, tofs_ns, tofs_sec, &rd_timestamp);
    // Receivers send several sentences for the same second. The first one accepted gives the
    // sample and the rest are dropped, as they arrive later and would add their own delay.
    if (lfp_to_u64(rd_reftime) == lfp_to_u64(up->last_reftime)) {
        up->tally.filtered++;
        return;
    }
    up->last_reftime = rd_reftime;
    up->tally.accepted++;
    store_lastcode(pp, line, len);
    pp->lastrec = rd_timestamp;
    // Starts with the correction for a sentence's arrival. When a pulse is related,
    // refclock_ppsrelate puts the one derived from fudgetime1 in its place.
    double rd_fudge = pp->fudgetime2;
    if (debug) {
        std::printf("%s processing %d bytes, timecode '%s'\n", refnumtoa(&peer->srcadr), len, line);
        std::printf("%s using '%s'\n", refnumtoa(&peer->srcadr), line);
    }

    if (up->ppsapi_lit) {
        switch (refclock_ppsrelate(pp, &up->pps, &rd_reftime, &rd_timestamp, pp->fudgetime1,
                                   &rd_fudge)) {
        case PPS_RELATE_PHASE:
            up->ppsapi_gate = 1;
            peer->precision = kPpsPrecision;
            peer->flags |= FLAG_PPS;
            up->tally.pps_used++;
            if (debug > 1)
                std::printf("%s PPS_RELATE_PHASE\n", refnumtoa(&peer->srcadr));
            break;
        case PPS_RELATE_EDGE:
            up->ppsapi_gate = 1;
            peer->precision = kPpsPrecision;
            if (debug > 1)
                std::printf("%s PPS_RELATE_EDGE\n", refnumtoa(&peer->srcadr));
            break;
        default:
            if (debug > 1)
                std::printf("%s PPS_RELATE_NONE\n", refnumtoa(&peer->srcadr));
            break;
        }
    }
    refclock_process_offset(pp, rd_reftime, rd_timestamp, rd_fudge);
}

namespace {

void nmea_receive(struct recvbuf *rbufp)
{
    struct peer *peer = rbufp->recv_peer;
    if (peer == nullptr || peer->procptr == nullptr || peer->procptr->unitptr == nullptr)
        return;
    nmeaunit *up = unit_of(peer);
    if (!up->stream) {
        char line[kLineMax];
        l_fp stamp{};
        const int n = refclock_gtlin(rbufp, line, kLineMax, &stamp);
        process_line(peer, line, n, stamp);
        return;
    }
    // A stream has no line framing: a read may hold several sentences or
    // part of one. A sentence carries the stamp of the read completing it.
    int len = rbufp->recv_length;
    if (len < 0)
        len = 0;
    if (len > RX_BUFF_SIZE)
        len = RX_BUFF_SIZE;
    const l_fp stamp = rbufp->recv_time;
    // Sentences are assembled in the unit, so one split over two reads is completed by the second.
    // They are also cleaned here: the top bit is masked off and control characters are dropped,
    // with one byte kept free for the terminator field_init writes.
    up->lines.feed(reinterpret_cast<const char *>(rbufp->recv_space.X_recv_octets), len,
                   [&](const char *text, int n) {
                       char line[kLineMax];
                       int kept = 0;
                       for (int i = 0; i < n && kept < kLineMax - 1; i++) {
                           const u_char c = static_cast<u_char>(text[i]) & 0x7f;
                           if (c >= 0x20 && c <= 0x7e)
                               line[kept++] = static_cast<char>(c);
                       }
                       process_line(peer, line, kept, stamp);
                   });
}

void pps_close(struct peer *peer, nmeaunit *up)
{
    struct refclockproc *pp = peer->procptr;
    if (up->ppsapi_lit)
        pps_destroy(up);
    // When no separate pulse device could be opened, the capture runs on the clock line itself.
    // That descriptor belongs to pp->io and must not be closed here.
    if (up->ppsapi_tried && up->ppsapi_fd >= 0 && up->ppsapi_fd != pp->io.fd)
        close(up->ppsapi_fd);
}

void nmea_init(void)
{
    struct calendar date {};
    set_unfolding_base(ntpcal_get_build_date(&date) ? &date : nullptr);
}

int nmea_start(int unit, struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    nmeaunit *up = refclock_unit_give(pp, refclock_unit_new<nmeaunit>());
    // All bits set is a time no real first sentence is expected to have; a zeroed field would be
    // an ordinary time stamp.
    up->last_reftime = lfp_from_u64(~u_int64{0});
    // RMC must carry a checksum from the first sentence on; the other kinds need one after they
    // have sent one.
    up->cksum_type[NMEA_GPRMC] = CHECK_VALID;
    up->ppsapi_fd = -1;
    up->pps.fetch = no_pulse;

    peer->precision = kPrecision;
    pp->clockdesc = kDescription;
    std::memcpy(&pp->refid, kRefid, 4);

    char device[20];
    const int dn = std::snprintf(device, sizeof(device), "/dev/gps%d", unit);
    if (dn < 0 || dn >= static_cast<int>(sizeof(device))) {
        msyslog(LOG_ERR, "%s clock device name too long", refnumtoa(&peer->srcadr));
        return 0;
    }
    const u_int code = (clock_mode(peer) & NMEA_BAUDRATE_MASK) >> NMEA_BAUDRATE_SHIFT;
    int fd = refclock_open(device, speed_value(code), LINE_CLOCK);
    // The serial device is tried first. When it cannot be opened as a line, the same path is read
    // as a link to "host:port", and stream tells nmea_receive to do its own framing.
    if (fd <= 0) {
        fd = nmead_open(device);
        if (fd == -1)
            return 0;
        up->stream = true;
    }
    if (ntp_syslogmask & kClockInfo)
        msyslog(LOG_NOTICE, "%s serial %s open at %s bps", refnumtoa(&peer->srcadr), device,
                speed_text(code));
    return refclock_attach(peer, fd, nmea_receive);
}

void nmea_shutdown(int, struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    // The pulse side goes first, because pps_close compares its descriptor with pp->io.fd to see
    // whether it is shared. The unit itself is freed when up leaves this scope.
    if (refclock_unit<nmeaunit> up = refclock_unit_take<nmeaunit>(pp))
        pps_close(peer, up.get());
    refclock_detach(pp);
}

void nmea_control(int unit, const struct refclockstat *, struct refclockstat *, struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    nmeaunit *up = unit_of(peer);
    if (up == nullptr)
        return;
    if (pp->sloppyclockflag & CLK_FLAG1) {
        // This is called for any change of the clock's settings, so one attempt is remembered
        // whether it worked or not. To try again, flag1 has to be cleared and set.
        if (up->ppsapi_tried)
            return;
        up->ppsapi_tried = 1;
        char device[32];
        const int dn = std::snprintf(device, sizeof(device), "/dev/gpspps%d", unit);
        if (dn < 0 || dn >= static_cast<int>(sizeof(device))) {
            msyslog(LOG_ERR, "%s PPS device name too long", refnumtoa(&peer->srcadr));
        } else {
            up->ppsapi_fd = refclock_fd_off_zero(
                open(device, O_RDWR | O_NONBLOCK | O_NOCTTY, S_IRUSR | S_IWUSR));
        }
        // Without a pulse device of its own, the capture is tried on the clock's line, where the
        // pulse can arrive on a modem control signal.
        if (up->ppsapi_fd < 0)
            up->ppsapi_fd = pp->io.fd;
        if (up->ppsapi_fd >= 0 && pps_create(up->ppsapi_fd, up)) {
            up->ppsapi_lit = 1;
            refclock_params(pp->sloppyclockflag, &up->atom);
        } else {
            msyslog(LOG_WARNING, "%s flag1 1 but PPSAPI fails", refnumtoa(&peer->srcadr));
        }
        return;
    }
    if (!up->ppsapi_tried)
        return;
    // Reads ppsapi_lit and ppsapi_tried to decide what to release, so the flags are cleared after
    // it. Precision and FLAG_PPS then return to what sentences alone justify.
    pps_close(peer, up);
    up->ppsapi_fd = -1;
    up->ppsapi_gate = up->ppsapi_lit = up->ppsapi_tried = 0;
    peer->flags &= ~static_cast<u_int>(FLAG_PPS);
    peer->precision = kPrecision;
}

void nmea_poll(int, struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    nmeaunit *up = unit_of(peer);
    // process_line sets the gate when it relates a pulse, and each poll consumes it. One poll
    // interval without a pulse therefore drops FLAG_PPS and the pulse precision.
    if (up->ppsapi_gate) {
        up->ppsapi_gate = 0;
    } else {
        peer->flags &= ~static_cast<u_int>(FLAG_PPS);
        peer->precision = kPrecision;
    }
    // Equal counters mean that no sample is waiting since the last poll, so there is nothing to
    // hand to the filter and the interval is reported as a time-out.
    if (pp->coderecv == pp->codeproc) {
        refclock_report(peer, CEVNT_TIMEOUT);
    } else {
        pp->polls++;
        pp->lastref = pp->lastrec;
        refclock_receive(peer);
    }
    if (clock_mode(peer) & NMEA_EXTLOG_MASK) {
        char buf[BMAX + 100];
        const nmea_tally &t = up->tally;
        std::snprintf(buf, sizeof(buf), "%s  %u %u %u %u %u %u",
                      pp->lencode > 0 ? pp->a_lastcode : "(none)", t.total, t.accepted, t.rejected,
                      t.malformed, t.filtered, t.pps_used);
        record_clock_stats(&peer->srcadr, buf);
    } else {
        record_clock_stats(&peer->srcadr, pp->a_lastcode);
    }
    // The counts cover one poll interval, so they are cleared after the record is written, also
    // when the extended log is off.
    up->tally = {};
}

void nmea_timer(int, struct peer *) {}

}  // namespace
}  // namespace nmea

extern const struct refclock refclock_nmea = {
    nmea::nmea_start, nmea::nmea_shutdown, nmea::nmea_poll, nmea::nmea_control, nmea::nmea_init,
    nullptr,          nmea::nmea_timer,
};
