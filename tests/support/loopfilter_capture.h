// What the clock discipline hands to its neighbours, captured for tests.
//
// A test binary that links the object library loopfilter_capture (with the
// seams LOOPFILTER_CAPTURE_SEAMS) gets the discipline's calls of
// the event sink, the loop statistics, the poll update and the timer
// re-arm redirected here instead of to the daemon's modules, and records
// them in order. The log capture points the
// library's logging at a file of its own and reads it back.
#ifndef LOOPFILTER_CAPTURE_H
#define LOOPFILTER_CAPTURE_H

#include <cstdio>
#include <string>
#include <vector>

namespace loopfilter_capture {

struct Event {
    int code;
    std::string detail;  // empty without a detail text
};

struct LoopStats {
    double offset, freq, jitter, wander;
    int poll;
};

// Everything recorded since the last clear().
const std::vector<Event> &events();
const std::vector<LoopStats> &loopstats();
const std::vector<int> &poll_updates();      // the poll exponents handed to poll_update
int timer_rearms();                          // reinit_timer calls
const std::vector<double> &tick_settings();  // set_sys_tick_precision arguments
// Forgets everything recorded.
void clear();
// Also writes each event to standard error as "event <code> <detail>".
void echo_events(bool on);

// Log lines of the library while it lives (syslog off, into a temporary file).
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;
    // Everything logged so far.
    std::string text() const;

private:
    FILE *file_;
    FILE *old_file_;
    int old_syslogit_;
    int old_term_;
};

}  // namespace loopfilter_capture

#endif
