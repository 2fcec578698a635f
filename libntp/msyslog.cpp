// Logging for every program: the "%m"-expanding printf family and the
// choice among syslog, the log file and the terminal.
#include "ntp_syslog.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "ntp_assert.h"
#include "ntp_malloc.h"
#include "ntp_stdlib.h"

// The XSI form reports an unknown error number as a failure of the
// lookup instead of inventing a text.
extern "C" int __xpg_strerror_r(int errnum, char *buf, size_t buflen);

namespace {

constexpr u_int32 kInitialSyslogMask = ~static_cast<u_int32>(0);

}  // namespace

int syslogit = 1;
int msyslog_term = 0;
int msyslog_term_pid = 1;
int msyslog_include_timestamp = 1;
FILE *syslog_file = nullptr;
char *syslog_fname = nullptr;
char *syslog_abs_fname = nullptr;
u_int32 ntp_syslogmask = kInitialSyslogMask;
const char *progname = nullptr;
int debug = 0;

namespace {

constexpr size_t kWorkSize = 256;             // the expanded format, terminated
constexpr size_t kWorkChars = kWorkSize - 1;  // characters it may hold
constexpr size_t kErrTextSize = 256;          // one error text
constexpr size_t kMsgSize = 1024;             // one formatted message
constexpr size_t kCwdSize = 512;              // the working directory

int logged_as_daemon = 0;
char *owned_progname = nullptr;  // the copy of the name that syslog holds

// Appends the error text for "%m" at work[n] when it fits wholly and
// returns the new length. Every "%" in it goes in doubled: the text is
// data and must not be read as conversions by the formatter.
size_t append_errtext(char *work, size_t n, int errval)
{
    char text[kErrTextSize];
    errno_to_str(errval, text, sizeof text);

    size_t needed = 0;
    for (const char *t = text; *t != '\0'; ++t)
        needed += (*t == '%') ? 2 : 1;
    if (needed > kWorkChars - n)
        return n;

    for (const char *t = text; *t != '\0'; ++t) {
        work[n++] = *t;
        if (*t == '%')
            work[n++] = '%';
    }
    return n;
}

// Copies fmt into work with every "%m" replaced by the text of errval;
// all other conversions pass to the formatter unchanged.
void expand_errmsg(char *work, const char *fmt, int errval)
{
    size_t n = 0;
    const char *f = fmt;
    while (*f != '\0' && n < kWorkChars) {
        const char c = *f++;
        if (c != '%') {
            work[n++] = c;
            continue;
        }
        if (*f == 'm') {
            ++f;
            n = append_errtext(work, n, errval);
            continue;
        }
        if (*f == '\0') {
            // A lone "%" ends the format. The formatter would swallow it,
            // so it is handed over as "%%" to come out as itself.
            if (kWorkChars - n >= 2) {
                work[n++] = '%';
                work[n++] = '%';
            }
            break;
        }
        if (kWorkChars - n < 2)
            break;
        work[n++] = '%';
        work[n++] = *f++;
    }
    work[n] = '\0';
}

// The text after the last "/" of progname. Worked out on each call rather
// than remembered, so that the main thread and the resolver thread never
// race on a cache.
const char *progname_base()
{
    if (progname == nullptr)
        return "";
    const char *slash = std::strrchr(progname, '/');
    return slash != nullptr ? slash + 1 : progname;
}

// Makes fname absolute against the working directory; null when the
// working directory cannot be read. The caller frees the result.
char *make_absolute(const char *fname)
{
    char curdir[kCwdSize];
    if (getcwd(curdir, sizeof curdir) == nullptr)
        return nullptr;
    size_t cd_octets = std::strlen(curdir);
    if (cd_octets > 1 && curdir[cd_octets - 1] == '/')
        --cd_octets;
    const size_t octets = cd_octets + 1 + std::strlen(fname) + 1;
    auto *abs = static_cast<char *>(emalloc(octets));
    std::snprintf(abs, octets, "%.*s%c%s", static_cast<int>(cd_octets), curdir, '/', fname);
    return abs;
}

}  // namespace

void errno_to_str(int err, char *buf, size_t size)
{
    const int rc = __xpg_strerror_r(err, buf, size);
    if (rc != 0) {
        const int lookup_err = (rc == -1) ? errno : rc;
        std::snprintf(buf, size, "strerror_r(%d): errno %d", err, lookup_err);
    }
}

int mvsnprintf(char *buf, size_t size, const char *fmt, va_list ap)
{
    const int errval = errno;
    char work[kWorkSize];
    expand_errmsg(work, fmt, errval);
    return std::vsnprintf(buf, size, work, ap);
}

int msnprintf(char *buf, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const int rc = mvsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return rc;
}

int mvfprintf(FILE *fp, const char *fmt, va_list ap)
{
    const int errval = errno;
    char work[kWorkSize];
    expand_errmsg(work, fmt, errval);
    return std::vfprintf(fp, work, ap);
}

int mfprintf(FILE *fp, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const int rc = mvfprintf(fp, fmt, ap);
    va_end(ap);
    return rc;
}

int mprintf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const int rc = mvfprintf(stdout, fmt, ap);
    va_end(ap);
    return rc;
}

void msyslog(int level, const char *fmt, ...)
{
    // Callers often log an error and then look at errno again.
    const int saved_errno = errno;
    char buf[kMsgSize];
    va_list ap;
    va_start(ap, fmt);
    mvsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    addto_syslog(level, buf);
    errno = saved_errno;
}

void addto_syslog(int level, const char *msg)
{
    const char *prog = progname_base();

    bool log_to_term = msyslog_term != 0;
    bool log_to_file = false;
    if (syslogit)
        syslog(level, "%s", msg);
    else if (syslog_file != nullptr)
        log_to_file = true;
    else
        log_to_term = true;
    if (debug > 0)
        log_to_term = true;
    if (!log_to_term && !log_to_file)
        return;

    const char *human_time = msyslog_include_timestamp ? humanlogtime() : nullptr;
    const int pid = (msyslog_term_pid || log_to_file) ? static_cast<int>(getpid()) : -1;
    const size_t len = std::strlen(msg);
    const char *nl = (len == 0 || msg[len - 1] != '\n') ? "\n" : "";

    if (log_to_term) {
        FILE *term = (level <= LOG_ERR) ? stderr : stdout;
        if (human_time != nullptr)
            std::fprintf(term, "%s ", human_time);
        if (msyslog_term_pid)
            std::fprintf(term, "%s[%d]: ", prog, pid);
        std::fprintf(term, "%s%s", msg, nl);
        std::fflush(term);
    }
    if (log_to_file) {
        if (human_time != nullptr)
            std::fprintf(syslog_file, "%s ", human_time);
        std::fprintf(syslog_file, "%s[%d]: %s%s", prog, pid, msg, nl);
        std::fflush(syslog_file);
    }
}

void init_logging(const char *name, u_int32 def_syslogmask, int is_daemon)
{
    const char *base = std::strrchr(name, '/');
    char *copy = estrdup(base != nullptr ? base + 1 : name);
    progname = copy;

    if (ntp_syslogmask == kInitialSyslogMask && def_syslogmask != 0)
        ntp_syslogmask = def_syslogmask;
    if (is_daemon)
        logged_as_daemon = 1;

    // syslog keeps the ident pointer: the previous copy (which name may
    // have been) goes only once the new one has taken its place.
    openlog(copy, LOG_PID | LOG_NDELAY, logged_as_daemon ? LOG_DAEMON : LOG_USER);
    setlogmask(LOG_UPTO(LOG_DEBUG));
    std::free(owned_progname);
    owned_progname = copy;
}

int change_logfile(const char *fname, int leave_crumbs)
{
    REQUIRE(fname != nullptr);

    if (syslog_file != nullptr && syslog_fname != nullptr && std::strcmp(fname, syslog_fname) == 0)
        return 0;

    FILE *new_file = nullptr;
    const char *log_fname = fname;  // the name asked for, or the stored absolute one
    const char *abs_fname = fname;  // the name opened
    char *abs_buffer = nullptr;     // abs_fname when made here

    if (std::strcmp(fname, "stderr") == 0) {
        new_file = stderr;
    } else if (std::strcmp(fname, "stdout") == 0) {
        new_file = stdout;
    } else {
        if (syslog_fname != nullptr && std::strcmp(fname, syslog_fname) == 0)
            log_fname = syslog_abs_fname;
        abs_fname = log_fname;
        if (log_fname != syslog_abs_fname && log_fname[0] != '/') {
            abs_buffer = make_absolute(log_fname);
            if (abs_buffer != nullptr)
                abs_fname = abs_buffer;
        }
        if (debug > 0)
            std::printf("attempting to open log %s\n", abs_fname);
        new_file = std::fopen(abs_fname, "a");
    }

    if (new_file == nullptr) {
        std::free(abs_buffer);
        return -1;
    }

    if (leave_crumbs && (syslogit || log_fname != syslog_abs_fname))
        msyslog(LOG_NOTICE, "switching logging to file %s", abs_fname);

    if (syslog_file != nullptr && syslog_file != stderr && syslog_file != stdout &&
        fileno(syslog_file) != fileno(new_file))
        std::fclose(syslog_file);
    syslog_file = new_file;

    if (log_fname != syslog_abs_fname) {
        // Copy before freeing: fname may be one of the stored names.
        char *new_fname = estrdup(fname);
        char *new_abs = abs_buffer != nullptr ? abs_buffer : estrdup(abs_fname);
        std::free(syslog_fname);
        std::free(syslog_abs_fname);
        syslog_fname = new_fname;
        syslog_abs_fname = new_abs;
    }

    syslogit = 0;
    return 0;
}

void setup_logfile(const char *name)
{
    if (syslog_fname == nullptr) {
        if (name != nullptr && change_logfile(name, 1) == -1)
            msyslog(LOG_ERR, "Cannot open log file %s, %m", name);
        return;
    }
    if (change_logfile(syslog_fname, 0) == -1)
        msyslog(LOG_ERR, "Cannot reopen log file %s, %m", syslog_fname);
}
