// Rate-limited logging for lines that an outside sender can cause once per
// datagram (a bad MAC, a malformed request): the first few of a minute are
// logged, the rest are counted and reported as one line at most once a
// minute, so a flood cannot fill the log or spend the daemon's time on it.
#ifndef NTP_SYSLOG_LIMIT_H
#define NTP_SYSLOG_LIMIT_H

#include "ntp_syslog.h"

// One call site's limit; define it with static storage and MSYSLOG_LIMIT.
struct msyslog_limit {
    const char *name;  // short text naming the line in the count report
    unsigned burst;    // lines logged per window
    unsigned window;   // seconds
    // State, owned by the helper.
    double window_start;       // monotonic seconds; < 0: no window open yet
    unsigned logged;           // lines logged in the current window
    unsigned long suppressed;  // lines counted since the last report
    int level;                 // priority of the latest line, for its report
    msyslog_limit *next;       // registration for msyslog_limit_tick
    bool registered;
};

// A call site's limit: at most five lines a minute.
#define MSYSLOG_LIMIT(name) \
    msyslog_limit { (name), 5, 60, -1.0, 0, 0, LOG_NOTICE, nullptr, false }

// Logs the message like msyslog unless the site's burst for this window is
// spent; then it only counts it. A window that has ended when a line comes
// first reports what it suppressed:
// "%lu messages like \"%s\" suppressed in %u s".
void msyslog_limited(msyslog_limit *lim, int level, const char *fmt, ...) NTP_PRINTF(3, 4);

// Reports the counts of every site whose window has ended with lines
// suppressed; called once a second by the daemon's timer, so the count
// of a flood that has stopped still reaches the log.
void msyslog_limit_tick();

// Tests: the monotonic clock the helper reads (nullptr: CLOCK_MONOTONIC).
void msyslog_limit_set_clock(double (*now)());

#endif
