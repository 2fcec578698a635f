// Rate-limited logging: see ntp_syslog_limit.h.
#include "ntp_syslog_limit.h"

#include <cstdarg>
#include <ctime>

namespace {

constexpr size_t kMsgSize = 1024;

double (*clock_now)() = nullptr;
msyslog_limit *registered_sites = nullptr;

double monotonic_now()
{
    if (clock_now != nullptr)
        return clock_now();
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void report_suppressed(msyslog_limit *lim, int level)
{
    if (lim->suppressed == 0)
        return;
    msyslog(level, "%lu messages like \"%s\" suppressed in %u s", lim->suppressed, lim->name,
            lim->window);
    lim->suppressed = 0;
}

// Opens a new window when the current one has ended, reporting first
// what the old one suppressed.
void roll_window(msyslog_limit *lim, double now)
{
    // A negative start means that no window is open. With a window of 60 s begun at 100, a call at
    // 159 stays in it and one at 160 opens the next.
    if (lim->window_start >= 0.0 && now - lim->window_start < lim->window)
        return;
    report_suppressed(lim, lim->level);
    lim->window_start = now;
    lim->logged = 0;
}

void register_site(msyslog_limit *lim)
{
    // A site links itself into the list through its own next field, so adding it twice could close
    // the list into a loop.
    if (lim->registered)
        return;
    lim->registered = true;
    lim->next = registered_sites;
    registered_sites = lim;
}

}  // namespace

void msyslog_limited(msyslog_limit *lim, int level, const char *fmt, ...)
{
    register_site(lim);
    // Kept for the summary, which may be logged later from the tick, where no caller supplies a
    // level.
    lim->level = level;
    roll_window(lim, monotonic_now());
    if (lim->logged >= lim->burst) {
        // The count stops at its maximum: wrapping to 0 would read as nothing suppressed.
        if (lim->suppressed < ~0UL)
            ++lim->suppressed;
        return;
    }
    ++lim->logged;

    char buf[kMsgSize];
    va_list ap;
    va_start(ap, fmt);
    mvsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // The finished text goes in as an argument, so a "%" in it is not expanded a second time.
    msyslog(level, "%s", buf);
}

void msyslog_limit_tick()
{
    const double now = monotonic_now();
    for (msyslog_limit *lim = registered_sites; lim != nullptr; lim = lim->next) {
        // Reports for sites that have gone quiet, whose summary would otherwise wait for their
        // next message.
        if (lim->suppressed != 0 && lim->window_start >= 0.0 &&
            now - lim->window_start >= lim->window) {
            report_suppressed(lim, lim->level);
            // The next line opens a window of its own.
            lim->window_start = -1.0;
            lim->logged = 0;
        }
    }
}

void msyslog_limit_set_clock(double (*now)()) { clock_now = now; }
