// Statistics file generation sets: the registry, file naming and rotation.
#include "ntp_filegen.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "ntp_calendar.h"
#include "ntp_malloc.h"
#include "ntp_sysclock.h"
#include "ntp_syslog.h"
#include "ntp_systime.h"
#include "ntp_timer.h"
#include "ntp_util.h"

namespace {

// Keeps a linked list of statistics file sets by name and moves a set to a new file when its
// period is over. A set must be registered before it is configured, because configuring compares
// against its stored texts. The regular entry point takes the current time, tests it against the
// bounds saved in the set, and only outside them builds a new name, opens that file and links the
// base name to it. A configuration change closes the file first and goes through the same path
// again if one was open; a new statistics directory reaches the registered sets that way too.
struct filegen_entry {
    char *name;
    FILEGEN *filegen;
    filegen_entry *next;
};

// The list owns its nodes and their names; the FILEGEN objects stay with whoever registered them
// and must outlive their entry.
filegen_entry *filegen_registry = nullptr;
u_long conflicts = 0;  // gives each saved file a distinct name

constexpr u_long kSecsPerDay = 86400;
constexpr u_long kSecsPerWeek = 7 * kSecsPerDay;
constexpr size_t kSuffixRoom = 64;

// The current time as the era pivot of date conversions, through the clock seam.
time_t current_pivot()
{
    struct timespec ts {};
    sysclock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
}

// printf into a buffer of the given size; false when the text was cut.
bool format_name(std::vector<char> &buf, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
bool format_name(std::vector<char> &buf, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf.data(), buf.size(), fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the whole text needs without its terminator, so a result equal
    // to the size is already a cut: ten characters in a buffer of ten leave only nine.
    return n >= 0 && static_cast<size_t>(n) < buf.size();
}

void close_file(FILEGEN *gen)
{
    if (gen->fp != nullptr) {
        std::fclose(gen->fp);
        gen->fp = nullptr;
    }
}

// The file is opened for appending without following a link planted at its name.
FILE *open_append(const char *name)
{
    const int fd = open(name, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return nullptr;
    FILE *fp = fdopen(fd, "a");
    if (fp == nullptr) {
        // The caller decides from errno whether to log, and close may overwrite it.
        const int saved = errno;
        close(fd);
        errno = saved;
    }
    return fp;
}

// Clears the base name for the link to the new generation: a real file is
// moved aside, an old link removed.
void clear_base_name(const char *basename)
{
    struct stat st;
    if (stat(basename, &st) != 0) {
        if (errno != ENOENT)
            msyslog(LOG_ERR, "stat(%s) failed: %m", basename);
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        msyslog(LOG_ERR, "expected regular file for %s (found mode 0%lo)", basename,
                static_cast<unsigned long>(st.st_mode));
        return;
    }
    // With a single link the base name is the only way to the data, so the file is renamed; with
    // more, the dated name still holds it and the base name can go. Process 1234 saves "peerstats"
    // as "peerstats.1234C0", then "peerstats.1234C1".
    if (st.st_nlink == 1) {
        const std::string saved = std::string(basename) + "." + std::to_string(getpid()) + "C" +
                                  std::to_string(conflicts++);
        if (rename(basename, saved.c_str()) != 0)
            msyslog(LOG_ERR, "couldn't save %s: %m", basename);
    } else if (unlink(basename) != 0) {
        msyslog(LOG_ERR, "couldn't unlink %s: %m", basename);
    }
}

void filegen_open(FILEGEN *gen, u_int32 now, const time_t *pivot)
{
    // The base name fits by construction, so only the results for the suffixed name are checked.
    const size_t room = std::strlen(gen->dir) + std::strlen(gen->fname) + kSuffixRoom + 1;
    std::vector<char> basename(room);
    std::vector<char> filename(room);
    format_name(basename, "%s%s", gen->dir, gen->fname);

    // Worked on as copies, so that a failed open leaves the set's bounds as they were.
    u_long id_lo = gen->id_lo;
    u_long id_hi = gen->id_hi;
    bool fits = true;
    calendar cal{};
    isodate iso{};

    switch (gen->type) {
    case FILEGEN_BY_PID:
        id_lo = static_cast<u_long>(getpid());
        id_hi = 0;
        fits = format_name(filename, "%s%c#%ld", basename.data(), '.', static_cast<long>(id_lo));
        break;
    case FILEGEN_BY_DAY:
        ntpcal_ntp_to_date(&cal, now, pivot);
        fits = format_name(filename, "%s%c%04d%02d%02d", basename.data(), '.', cal.year, cal.month,
                           cal.monthday);
        // The name is already made, so the date can be cut back to midnight: 13:45 on 29 February
        // 2024 gives ".20240229" and a period ending at 00:00 on 1 March.
        cal.hour = cal.minute = cal.second = 0;
        id_lo = ntpcal_date_to_ntp(&cal);
        id_hi = id_lo + kSecsPerDay;
        break;
    case FILEGEN_BY_WEEK:
        isocal_ntp_to_date(&iso, now, pivot);
        fits = format_name(filename, "%s%c%04dw%02d", basename.data(), '.', iso.year, iso.week);
        // Weeks start on Monday and use the ISO year, so 1 January 2021 falls in ".2020w53", which
        // starts on 28 December 2020.
        iso.weekday = 1;
        iso.hour = iso.minute = iso.second = 0;
        id_lo = isocal_date_to_ntp(&iso);
        id_hi = id_lo + kSecsPerWeek;
        break;
    case FILEGEN_BY_MONTH: {
        ntpcal_ntp_to_date(&cal, now, pivot);
        fits = format_name(filename, "%s%c%04d%02d", basename.data(), '.', cal.year, cal.month);
        // The day of the year would still describe the original date once the day is set to 1.
        cal.yearday = 0;
        cal.monthday = 1;
        cal.hour = cal.minute = cal.second = 0;
        id_lo = ntpcal_date_to_ntp(&cal);
        // Months differ in length, so the end is the converted first of the next month; December
        // 2024 ends at 1 January 2025.
        if (cal.month == 12) {
            cal.month = 1;
            cal.year++;
        } else {
            cal.month++;
        }
        id_hi = ntpcal_date_to_ntp(&cal);
        break;
    }
    case FILEGEN_BY_YEAR:
        ntpcal_ntp_to_date(&cal, now, pivot);
        fits = format_name(filename, "%s%c%04d", basename.data(), '.', cal.year);
        cal.yearday = 0;
        cal.month = 1;
        cal.monthday = 1;
        cal.hour = cal.minute = cal.second = 0;
        id_lo = ntpcal_date_to_ntp(&cal);
        cal.year++;
        id_hi = ntpcal_date_to_ntp(&cal);
        break;
    case FILEGEN_BY_AGE:
        // Counts uptime, not the calendar, so setting the clock does not rotate it. At 200000
        // seconds the block is 172800 to 259200 and the suffix ".a00172800".
        id_lo = current_time - current_time % kSecsPerDay;
        id_hi = id_lo + kSecsPerDay;
        fits = format_name(filename, "%s%ca%08ld", basename.data(), '.', static_cast<long>(id_lo));
        break;
    default:
        msyslog(LOG_ERR,
                "unsupported file generations type %d for \"%s\" - reverting to FILEGEN_NONE",
                gen->type, basename.data());
        // Stored in the set, so later calls take it as a plain single file and the message is not
        // repeated.
        gen->type = FILEGEN_NONE;
        [[fallthrough]];
    case FILEGEN_NONE: fits = format_name(filename, "%s", basename.data()); break;
    }
    if (!fits)
        msyslog(LOG_ERR, "logfile name truncated: \"%s\"", filename.data());

    // Without rotation the base name is the log itself and must not be moved aside.
    if (gen->type != FILEGEN_NONE)
        clear_base_name(basename.data());

    FILE *fp = open_append(filename.data());
    if (fp == nullptr) {
        // A missing directory is how statistics stay off without a message.
        if (errno != ENOENT)
            msyslog(LOG_ERR, "can't open %s: %m", filename.data());
        return;
    }
    // The old file is closed only now, so a failed open leaves it in use and the next setup call
    // tries again.
    close_file(gen);
    gen->fp = fp;
    gen->id_lo = id_lo;
    gen->id_hi = id_hi;

    // EEXIST is expected without rotation, where both names are the same.
    if ((gen->flag & FILEGEN_FLAG_LINK) && link(filename.data(), basename.data()) != 0 &&
        errno != EEXIST)
        msyslog(LOG_ERR, "can't link(%s, %s): %m", filename.data(), basename.data());
}

bool file_is_current(const FILEGEN *gen, u_int32 now)
{
    switch (gen->type) {
    case FILEGEN_BY_PID: return gen->id_lo == static_cast<u_long>(getpid());
    case FILEGEN_BY_DAY:
    case FILEGEN_BY_WEEK:
    case FILEGEN_BY_MONTH:
    // A clock set back before the start also makes the file out of date, not just one past the
    // end.
    case FILEGEN_BY_YEAR: return gen->id_lo <= now && now < gen->id_hi;
    case FILEGEN_BY_AGE: return gen->id_lo <= current_time && current_time < gen->id_hi;
    default: return true;
    }
}

// Replaces an owned text by a copy of text unless they are equal.
void replace_text(char **slot, const char *text)
{
    // This test also protects a caller that passes the stored pointer itself, as filegen_statsdir
    // does with fname; it would otherwise be freed before being copied.
    if (*slot != nullptr && std::strcmp(*slot, text) == 0)
        return;
    std::free(*slot);
    *slot = estrdup(text);
}

u_int32 ntp_now()
{
    l_fp now;
    get_systime(&now);
    return now.l_ui;
}

}  // namespace

void filegen_register(const char *dir, const char *name, FILEGEN *set)
{
    set->fp = nullptr;
    set->dir = estrdup(dir);
    set->fname = estrdup(name);
    set->id_lo = 0;
    set->id_hi = 0;
    set->type = FILEGEN_BY_DAY;
    set->flag = FILEGEN_FLAG_LINK;

    // Walking the links rather than the nodes lets an empty list and the tail be extended alike.
    filegen_entry **ppfe = &filegen_registry;
    for (; *ppfe != nullptr; ppfe = &(*ppfe)->next) {
        // A name already known is redirected to the new set, so lookups never see two entries.
        if (std::strcmp((*ppfe)->name, name) == 0) {
            (*ppfe)->filegen = set;
            return;
        }
    }
    auto *pfe = static_cast<filegen_entry *>(emalloc(sizeof(filegen_entry)));
    pfe->name = estrdup(name);
    pfe->filegen = set;
    pfe->next = nullptr;
    *ppfe = pfe;
}

void filegen_unregister(const char *name)
{
    for (filegen_entry **ppfe = &filegen_registry; *ppfe != nullptr; ppfe = &(*ppfe)->next) {
        filegen_entry *pfe = *ppfe;
        if (std::strcmp(pfe->name, name) != 0)
            continue;
        *ppfe = pfe->next;
        FILEGEN *gen = pfe->filegen;
        std::free(gen->dir);
        std::free(gen->fname);
        // The set itself is not freed, and needs registering again before it can be configured.
        gen->dir = nullptr;
        gen->fname = nullptr;
        std::free(pfe->name);
        std::free(pfe);
        return;
    }
}

FILEGEN *filegen_get(const char *name)
{
    for (filegen_entry *pfe = filegen_registry; pfe != nullptr; pfe = pfe->next)
        if (std::strcmp(pfe->name, name) == 0)
            return pfe->filegen;
    return nullptr;
}

void filegen_setup(FILEGEN *set, u_int32 now)
{
    if (!(set->flag & FILEGEN_FLAG_ENABLED)) {
        close_file(set);
        return;
    }
    // A set whose last open failed has no file, so each call retries.
    if (set->fp == nullptr || !file_is_current(set, now)) {
        const time_t pivot = current_pivot();
        filegen_open(set, now, &pivot);
    }
}

void filegen_config(FILEGEN *set, const char *dir, const char *fname, u_int type, u_int flag)
{
    if (std::strcmp(set->dir, dir) == 0 && std::strcmp(set->fname, fname) == 0 &&
        set->type == type && set->flag == flag)
        return;
    if (!valid_fileref(dir, fname))
        return;
    // A set without an open file stays closed here, even if just enabled, until the next
    // filegen_setup.
    const bool reopen = set->fp != nullptr;
    close_file(set);
    replace_text(&set->dir, dir);
    replace_text(&set->fname, fname);
    set->type = static_cast<u_char>(type);
    set->flag = static_cast<u_char>(flag);
    if (reopen)
        filegen_setup(set, ntp_now());
}

void filegen_statsdir(void)
{
    for (filegen_entry *f = filegen_registry; f != nullptr; f = f->next) {
        FILEGEN *gen = f->filegen;
        filegen_config(gen, statsdir, gen->fname, gen->type, gen->flag);
    }
}

bool valid_fileref(const char *dir, const char *fname)
{
    if (dir == nullptr || *dir == '\0' || fname == nullptr)
        return false;
    for (const char *p = fname; p != nullptr;) {
        // Tested at the start of each component, so "a/../b" and ".." are refused while "..a" and
        // "a..b" pass.
        if (p[0] == '.' && p[1] == '.' && (p[2] == '/' || p[2] == '\0'))
            return false;
        p = std::strchr(p, '/');
        if (p != nullptr)
            ++p;
    }
    return true;
}
