// Statistics records and the daemon's small state files: the eight
// statistics generation sets and the exact form of their lines, the drift
// file, the process-id file, the leap-second file with its hourly
// freshness check, the key file's name and the step callback.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib_strbuf.h"
#include "ntp_calendar.h"
#include "ntp_control_server.h"
#include "ntp_filegen.h"
#include "ntp_keys.h"
#include "ntp_leapsec.h"
#include "ntp_loopfilter.h"
#include "ntp_loopfilter_codes.h"
#include "ntp_malloc.h"
#include "ntp_monitor.h"
#include "ntp_proto.h"
#include "ntp_status.h"
#include "ntp_stdlib.h"
#include "ntp_syslog.h"
#include "ntp_systime.h"
#include "ntp_timer.h"
#include "ntp_util.h"

// Turns daemon state into text lines and small files, and reads some of it back at configuration
// time. init_util registers the statistics sets and the step callback; stats_config then hands
// each file item to its own helper. A record writer takes one clock reading, lets that reading
// choose the set's file, then prints and flushes one line, provided stats_control is on.
// write_stats adds the system line and decides whether the frequency has moved enough to rewrite
// the drift file. The file names are owned heap strings changed through replace_name, and a null
// name means that the feature is off.
char statsdir[256] = "/var/NTP/";
double wander_threshold = 1e-7;
char *leapseconds_file = nullptr;
char *key_file_name = nullptr;
char *stats_drift_file = nullptr;

namespace {

FILEGEN peerstats;
FILEGEN loopstats;
FILEGEN clockstats;
FILEGEN rawstats;
FILEGEN sysstats;
FILEGEN protostats;
FILEGEN cryptostats;
FILEGEN timingstats;

char *stats_temp_file = nullptr;
// Frequency (s/s) at the last decision to write or after the drift file was read; write_stats
// measures the change from here.
double prev_drift_comp = 0.0;
// Change below which write_stats skips the drift file. It starts at zero, so the first call with a
// drift file named always writes.
double wander_resid = 0.0;
// Stamps of the leap-second file at the last load attempt. check_leap_file compares a fresh fstat
// in the second structure with these to see whether the file changed.
struct stat leapseconds_file_sb1;
struct stat leapseconds_file_sb2;

// Modified Julian day of 1 January 1900, where NTP seconds start.
constexpr u_long kMjdOf1900 = 15020;
constexpr u_int32 kSecsPerDay = 86400;
constexpr size_t kClockTextMax = 512;
// Frequencies the discipline can hold; a drift file outside is not ours.
constexpr double kMaxDriftPpm = 500.0;

// The registered sets, in registration order.
struct named_set {
    const char *name;
    FILEGEN *set;
};
// init_util registers from this table and uninit_util unregisters by the same names, so a new set
// needs an entry here.
const named_set kSets[] = {
    {"peerstats", &peerstats},     {"loopstats", &loopstats},     {"clockstats", &clockstats},
    {"rawstats", &rawstats},       {"sysstats", &sysstats},       {"protostats", &protostats},
    {"cryptostats", &cryptostats}, {"timingstats", &timingstats},
};

// The two leading fields of every line: modified Julian day and the time of day.
struct stats_head {
    u_long day;
    const char *sec;
    // Kept so that the file is chosen by the same reading that is printed; a second reading could
    // fall on the other side of midnight.
    u_int32 ntp_seconds;
};

// Splits the NTP seconds into whole days and a remainder. For 3900000000 the quotient is 45138,
// giving day 60158, and the remainder 76800 prints as 76800.000, which is 21:20 UTC.
stats_head read_head()
{
    l_fp now;
    get_systime(&now);
    stats_head h;
    h.ntp_seconds = now.l_ui;
    h.day = now.l_ui / kSecsPerDay + kMjdOf1900;
    h.sec = dolfptoa(now.l_ui % kSecsPerDay, now.l_uf, 0, 3, 0);
    return h;
}

// Opens the set's file for the head's time; the stream to write to, or none.
FILE *stats_file(FILEGEN *set, const stats_head &h)
{
    // The setup may switch to another file, so set->fp is read only after it. The set keeps
    // ownership of the stream: writers flush it and must not close it.
    filegen_setup(set, h.ntp_seconds);
    return set->fp;
}

// Takes ownership of value, which must come from the malloc family or be null, and frees the old
// string. Pointers to the old name are dead afterwards.
void replace_name(char **slot, char *value)
{
    std::free(*slot);
    *slot = value;
}

// Opens name without following a link planted in its place.
int open_nofollow(const char *name, int flags)
{
    // O_NOFOLLOW covers the last path component only. The mode counts only when O_CREAT is among
    // the flags, and the umask still trims it.
    return open(name, flags | O_NOFOLLOW | O_CLOEXEC, 0644);
}

// record_raw_stats holds four of these results in one call, so dolfptoa must give each its own
// buffer.
const char *ts_text(const l_fp *t) { return dolfptoa(t->l_ui, t->l_uf, 0, 9, 0); }

constexpr size_t kDriftFileMax = 4096;

// Leaves the frequency untouched unless the file yields a finite number within 500 ppm either way.
// Text after the first number is ignored.
void read_drift_file()
{
    const int fd = open_nofollow(stats_drift_file, O_RDONLY);
    if (fd < 0)
        return;  // a first start has no drift file
    FILE *fp = fdopen(fd, "r");
    if (fp == nullptr) {
        close(fd);
        return;
    }
    // A drift file is one number; reading stops at a bound far above it,
    // so that a device named as the file cannot be read for ever.
    char text[kDriftFileMax + 1];
    // Asks for one octet more than the limit: 4097 octets read means too long, while 4096 or fewer
    // leave room for the terminator.
    const size_t got = std::fread(text, 1, sizeof text, fp);
    std::fclose(fp);
    if (got > kDriftFileMax) {
        msyslog(LOG_ERR, "frequency file %s: longer than %zu octets, ignored", stats_drift_file,
                kDriftFileMax);
        return;
    }
    text[got] = '\0';
    double freq;
    const int n = std::sscanf(text, "%lf", &freq);
    if (n != 1) {
        msyslog(LOG_ERR, "format error frequency file %s", stats_drift_file);
        return;
    }
    // The finiteness test is needed for NaN, which compares false with the limit and would pass
    // the range test alone.
    if (!std::isfinite(freq) || std::fabs(freq) > kMaxDriftPpm) {
        msyslog(LOG_ERR, "frequency file %s: frequency out of range, ignored", stats_drift_file);
        return;
    }
    loop_config(DISC_INITIAL_FREQUENCY, freq);
    // Copied from drift_comp and not from freq, because the file holds ppm and drift_comp is in
    // s/s: 12.345 in the file stands for 1.2345e-5.
    prev_drift_comp = drift_comp;
}

// Writes the frequency to the temporary file and renames it into place
// only when the whole write succeeded, so a full disk keeps the old file.
void write_drift_file()
{
    // A fresh file: nothing planted at the temporary name is written through.
    if (unlink(stats_temp_file) != 0 && errno != ENOENT) {
        msyslog(LOG_ERR, "frequency file %s: %m", stats_temp_file);
        return;
    }
    // O_EXCL makes the open fail if the name has reappeared since the unlink.
    const int fd = open_nofollow(stats_temp_file, O_WRONLY | O_CREAT | O_EXCL);
    FILE *fp = fd < 0 ? nullptr : fdopen(fd, "w");
    if (fp == nullptr) {
        msyslog(LOG_ERR, "frequency file %s: %m", stats_temp_file);
        if (fd >= 0)
            close(fd);
        return;
    }
    // The flush brings a write error out here, while errno still describes it.
    const bool written = std::fprintf(fp, "%.3f\n", drift_comp * 1e6) > 0 && std::fflush(fp) == 0;
    int saved = errno;
    // The close runs even after a failed write, to release the descriptor. It may change errno,
    // hence the saved copy, which %m needs below.
    const bool closed = std::fclose(fp) == 0;
    if (!closed)
        saved = errno;
    if (!written || !closed) {
        errno = saved;
        msyslog(LOG_ERR, "frequency file %s: %m", stats_temp_file);
        unlink(stats_temp_file);
        return;
    }
    // Both names lie in one directory, so the rename replaces the old file in one step and a
    // reader sees either the old or the new number.
    if (rename(stats_temp_file, stats_drift_file) != 0) {
        msyslog(LOG_WARNING, "Unable to rename temp drift file %s to %s, %m", stats_temp_file,
                stats_drift_file);
        unlink(stats_temp_file);
    }
}

// Sets the drift name and its temporary name together, so write_stats needs to test only the
// first. A null or empty value keeps the earlier names.
void set_drift_file(const char *value)
{
    if (value == nullptr || *value == '\0')
        return;
    replace_name(&stats_drift_file, estrdup(value));
    // sizeof counts the terminator too: a name of 8 characters gets 8 + 6 = 14 octets.
    const size_t len = std::strlen(value) + sizeof ".TEMP";
    auto *temp = static_cast<char *>(emalloc(len));
    std::snprintf(temp, len, "%s.TEMP", value);
    replace_name(&stats_temp_file, temp);
    read_drift_file();
}

void set_statsdir(const char *value)
{
    if (value == nullptr)
        return;
    const size_t len = std::strlen(value);
    // Two octets stay free for an added slash and the terminator, so 254 characters is the longest
    // name taken. A longer one leaves the old directory in force.
    if (len >= sizeof statsdir - 1) {
        msyslog(LOG_ERR, "statsdir too long (>%d, sigh)", static_cast<int>(sizeof statsdir) - 2);
        return;
    }
    std::memcpy(statsdir, value, len + 1);
    // An empty value stays empty and gets no slash, so file names then have no directory prefix.
    if (len > 0 && statsdir[len - 1] != '/') {
        statsdir[len] = '/';
        statsdir[len + 1] = '\0';
    }
    filegen_statsdir();
}

void write_pid_file(const char *value)
{
    if (value == nullptr || *value == '\0')
        return;
    const int fd = open_nofollow(value, O_WRONLY | O_CREAT | O_TRUNC);
    FILE *fp = fd < 0 ? nullptr : fdopen(fd, "w");
    if (fp == nullptr) {
        msyslog(LOG_ERR, "pid file %s: %m", value);
        if (fd >= 0)
            close(fd);
        return;
    }
    std::fprintf(fp, "%d", static_cast<int>(getpid()));
    // The number may sit in the stream's buffer until the close, so a write failure can first show
    // here.
    if (std::fclose(fp) != 0)
        msyslog(LOG_ERR, "pid file %s: %m", value);
}

void report_leap_table()
{
    leap_signature_t lsig;
    leapsec_getsig(&lsig);
    l_fp now;
    get_systime(&now);
    const bool expired = leapsec_expired(now.l_ui, nullptr);
    mprintf_event(EVNT_TAI, nullptr, "%d leap %s %s %s", lsig.taiof, fstostr(lsig.ttime),
                  expired ? "expired" : "expires", fstostr(lsig.etime));
}

// Call directly after a failed leapsec_load_file: errno selects the message.
void report_leap_load_failure()
{
    if (errno == EFBIG)
        msyslog(LOG_ERR, "leapseconds file %s: longer than any leap-second file, not loaded",
                leapseconds_file);
    else
        msyslog(LOG_ERR, "format error leapseconds file %s", leapseconds_file);
}

// The name is kept even when opening or loading fails, so the later calls of check_leap_file try
// that file again or watch it for a change.
void load_leap_file(const char *value)
{
    if (value == nullptr || *value == '\0')
        return;
    replace_name(&leapseconds_file, estrdup(value));
    FILE *fp = std::fopen(leapseconds_file, "r");
    if (fp == nullptr) {
        msyslog(LOG_ERR, "leapseconds file %s: %m", leapseconds_file);
        return;
    }
    if (fstat(fileno(fp), &leapseconds_file_sb1) != 0) {
        msyslog(LOG_ERR, "leapseconds: stat(%s) failed: %m", leapseconds_file);
    } else if (!leapsec_load_file(fp, 1)) {
        report_leap_load_failure();
    } else {
        report_leap_table();
    }
    std::fclose(fp);
}

}  // namespace

void record_peer_stats(sockaddr_u *addr, int status, double offset, double delay, double dispersion,
                       double jitter)
{
    if (!stats_control)
        return;
    const stats_head h = read_head();
    FILE *fp = stats_file(&peerstats, h);
    if (fp == nullptr)
        return;
    // The status word prints in hexadecimal without a prefix. The flush after each line lets
    // readers of the file see it at once.
    std::fprintf(fp, "%lu %s %s %x %.9f %.9f %.9f %.9f\n", h.day, h.sec, socktoa(addr),
                 static_cast<unsigned>(status), offset, delay, dispersion, jitter);
    std::fflush(fp);
}

void record_loop_stats(double offset, double freq, double jitter, double wander, int spoll)
{
    if (!stats_control)
        return;
    const stats_head h = read_head();
    FILE *fp = stats_file(&loopstats, h);
    if (fp == nullptr)
        return;
    // Frequency and wander are scaled from s/s to ppm: 1.5e-5 prints as 15.000.
    std::fprintf(fp, "%lu %s %.9f %.3f %.9f %.6f %d\n", h.day, h.sec, offset, freq * 1e6, jitter,
                 wander * 1e6, spoll);
    std::fflush(fp);
}

void record_clock_stats(sockaddr_u *addr, const char *text)
{
    if (!stats_control)
        return;
    const stats_head h = read_head();
    FILE *fp = stats_file(&clockstats, h);
    if (fp == nullptr)
        return;
    std::fprintf(fp, "%lu %s %s %s\n", h.day, h.sec, socktoa(addr), text);
    std::fflush(fp);
}

// The text is formatted even with statistics off, so the return value does not depend on
// stats_control.
int mprintf_clock_stats(sockaddr_u *addr, const char *fmt, ...)
{
    char msg[kClockTextMax];
    va_list ap;
    va_start(ap, fmt);
    const int rc = mvsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    if (stats_control)
        record_clock_stats(addr, msg);
    return rc;
}

void record_raw_stats(sockaddr_u *srcadr, sockaddr_u *dstadr, l_fp *t1, l_fp *t2, l_fp *t3,
                      l_fp *t4, int leap, int version, int mode, int stratum, int ppoll,
                      int precision, double root_delay, double root_dispersion, u_int32 refid)
{
    if (!stats_control)
        return;
    const stats_head h = read_head();
    FILE *fp = stats_file(&rawstats, h);
    if (fp == nullptr)
        return;
    // A missing destination prints as "-" to keep the column count fixed. Up to eight text results
    // are in use at once, h.sec being the oldest, so the shared string buffers must not be reused
    // within that many requests.
    std::fprintf(fp, "%lu %s %s %s %s %s %s %s %d %d %d %d %d %d %.6f %.6f %s\n", h.day, h.sec,
                 socktoa(srcadr), dstadr != nullptr ? socktoa(dstadr) : "-", ts_text(t1),
                 ts_text(t2), ts_text(t3), ts_text(t4), leap, version, mode, stratum, ppoll,
                 precision, root_delay, root_dispersion, refid_str(refid, stratum));
    std::fflush(fp);
}

void record_sys_stats(void)
{
    if (!stats_control)
        return;
    const stats_head h = read_head();
    FILE *fp = stats_file(&sysstats, h);
    if (fp == nullptr)
        return;
    // The first value is the number of seconds the counters cover, counted from sys_stattime.
    std::fprintf(fp, "%lu %s %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu\n", h.day, h.sec,
                 current_time - sys_stattime, sys_received, sys_processed, sys_newversion,
                 sys_oldversion, sys_restricted, sys_badlength, sys_badauth, sys_declined,
                 sys_limitrejected, sys_kodsent);
    std::fflush(fp);
    // Reached only after a line was written. With statistics off or no open file the counters keep
    // adding up, and the next line covers the longer span.
    proto_clr_stats();
}

void record_proto_stats(char *str)
{
    if (!stats_control)
        return;
    const stats_head h = read_head();
    FILE *fp = stats_file(&protostats, h);
    if (fp == nullptr)
        return;
    std::fprintf(fp, "%lu %s %s\n", h.day, h.sec, str);
    std::fflush(fp);
}

void record_crypto_stats(sockaddr_u *addr, const char *text)
{
    if (!stats_control)
        return;
    const stats_head h = read_head();
    FILE *fp = stats_file(&cryptostats, h);
    if (fp == nullptr)
        return;
    if (addr != nullptr)
        std::fprintf(fp, "%lu %s %s %s\n", h.day, h.sec, socktoa(addr), text);
    else
        std::fprintf(fp, "%lu %s 0.0.0.0 %s\n", h.day, h.sec, text);
    std::fflush(fp);
}

// Writes the drift file at once for a large change and later for a small one, because each skipped
// call halves the limit. With a threshold of 1e-7 and a steady change of 3e-8, the limit goes
// 1e-7, 5e-8, 2.5e-8, and the third call writes.
void write_stats(void)
{
    record_sys_stats();
    if (stats_drift_file == nullptr)
        return;
    const double d = std::fabs(prev_drift_comp - drift_comp);
    if (d < wander_resid) {
        wander_resid *= 0.5;
        return;
    }
    prev_drift_comp = drift_comp;
    wander_resid = wander_threshold;
    write_drift_file();
}

void stats_config(int item, const char *invalue)
{
    switch (item) {
    case STATS_FREQ_FILE: set_drift_file(invalue); break;
    case STATS_STATSDIR: set_statsdir(invalue); break;
    case STATS_PID_FILE: write_pid_file(invalue); break;
    case STATS_LEAP_FILE: load_leap_file(invalue); break;
    default: break;
    }
}

// Reloads the table only when the file's stamps changed, then reports the days left from the table
// in memory. An expired table gives 0, which keeps -1 for errors alone.
int check_leap_file(void)
{
    if (leapseconds_file == nullptr)
        return INT_MAX;
    l_fp now;
    get_systime(&now);

    FILE *fp = std::fopen(leapseconds_file, "r");
    if (fp == nullptr) {
        msyslog(LOG_ERR, "check_leap_file: fopen(%s): %m", leapseconds_file);
        return -1;
    }
    int rc = 0;
    if (fstat(fileno(fp), &leapseconds_file_sb2) != 0) {
        msyslog(LOG_ERR, "check_leap_file: stat(%s): %m", leapseconds_file);
        rc = -1;
    } else if (leapseconds_file_sb2.st_mtime != leapseconds_file_sb1.st_mtime ||
               leapseconds_file_sb2.st_ctime != leapseconds_file_sb1.st_ctime) {
        // Stored before the load, so a file that fails to load is reported once and not read again
        // until its stamps change.
        leapseconds_file_sb1 = leapseconds_file_sb2;
        if (!leapsec_load_file(fp, 1)) {
            report_leap_load_failure();
            rc = -1;
        }
    }
    if (rc != -1) {
        const int32 days = leapsec_daystolive(now.l_ui, nullptr);
        rc = days < 0 ? 0 : days;
    }
    std::fclose(fp);
    return rc;
}

void getauthkeys(const char *keyfile)
{
    if (keyfile == nullptr || *keyfile == '\0')
        return;
    // The copy is made before the old name is freed, so passing key_file_name itself works. The
    // name stays set whatever the read brings, and rereadkeys can try again.
    replace_name(&key_file_name, estrdup(keyfile));
    authreadkeys(key_file_name);
}

void rereadkeys(void)
{
    if (key_file_name != nullptr)
        authreadkeys(key_file_name);
}

// The stamp is cut to 32 bits and no pivot is given, so ntpcal_ntp_to_date settles the era.
// 3900000000 gives 202308022120. The result lives in a shared buffer: use it soon and do not free
// it.
char *fstostr(time_t ntp_stamp)
{
    char *buf;
    LIB_GETBUF(buf);
    calendar tm{};
    if (ntpcal_ntp_to_date(&tm, static_cast<u_int32>(ntp_stamp), nullptr) < 0)
        std::snprintf(buf, LIB_BUFLENGTH, "ntpcal_ntp_to_date: %ld: range error",
                      static_cast<long>(ntp_stamp));
    else
        std::snprintf(buf, LIB_BUFLENGTH, "%04d%02d%02d%02d%02d", tm.year, tm.month, tm.monthday,
                      tm.hour, tm.minute);
    return buf;
}

void tempusd_time_stepped(void)
{
    // The list's time stamps belong to the old time scale.
    if (mon_enabled == 0)
        return;
    // Copied first, since mon_stop works on the same variable and mon_start must get the full set
    // of reasons back.
    const int reasons = static_cast<int>(mon_enabled);
    mon_stop(reasons);
    mon_start(reasons);
}

// Hands out the address of statsdir and of the static sets, which live as long as the program.
void init_util(void)
{
    for (const named_set &s : kSets)
        filegen_register(statsdir, s.name, s.set);
    step_callback = &tempusd_time_stepped;
    std::atexit(uninit_util);
}

// replace_name leaves each slot null, so a later write_stats finds no drift file and rereadkeys no
// key file.
void uninit_util(void)
{
    replace_name(&stats_drift_file, nullptr);
    replace_name(&stats_temp_file, nullptr);
    replace_name(&key_file_name, nullptr);
    // The timing set stays registered: no writer uses it.
    for (const named_set &s : kSets)
        if (s.set != &timingstats)
            filegen_unregister(s.name);
}
