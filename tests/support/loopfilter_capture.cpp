// The redirected neighbours of the clock discipline. The linker's --wrap
// sends every call the daemon's objects make to these definitions; their
// symbol names are the wrapped functions' own (C++) names with the wrap
// prefix, see loopfilter_capture.cmake.
#include "loopfilter_capture.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ntp_control_server.h"
#include "ntp_proto.h"
#include "ntp_syslog.h"
#include "ntp_timer.h"
#include "ntp_types.h"
#include "ntp_util.h"
#include "seam.h"

struct peer;

namespace loopfilter_capture {
namespace {

// Never destroyed: the discipline reports at exit too.
struct Record {
    std::vector<Event> events;
    std::vector<LoopStats> loopstats;
    std::vector<int> polls;
    std::vector<double> ticks;
    int rearms = 0;
    bool echo = false;
};
Record &rec()
{
    static Record *r = new Record;
    return *r;
}

void add_event(int code, const char *detail)
{
    rec().events.push_back({code, detail ? detail : ""});
    if (rec().echo) {
        std::fprintf(stderr, "event %d %s\n", code, detail ? detail : "");
        std::fflush(stderr);
    }
}

}  // namespace

const std::vector<Event> &events() { return rec().events; }
const std::vector<LoopStats> &loopstats() { return rec().loopstats; }
const std::vector<int> &poll_updates() { return rec().polls; }
int timer_rearms() { return rec().rearms; }
const std::vector<double> &tick_settings() { return rec().ticks; }
void echo_events(bool on) { rec().echo = on; }

void clear()
{
    rec().events.clear();
    rec().loopstats.clear();
    rec().polls.clear();
    rec().ticks.clear();
    rec().rearms = 0;
}

LogCapture::LogCapture()
    : file_(std::tmpfile()),
      old_file_(syslog_file),
      old_syslogit_(syslogit),
      old_term_(msyslog_term)
{
    syslogit = 0;
    msyslog_term = 0;
    syslog_file = file_;
}

LogCapture::~LogCapture()
{
    syslog_file = old_file_;
    syslogit = old_syslogit_;
    msyslog_term = old_term_;
    if (file_)
        std::fclose(file_);
}

std::string LogCapture::text() const
{
    std::string out;
    if (!file_)
        return out;
    std::fflush(file_);
    const long end = std::ftell(file_);
    std::rewind(file_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0)
        out.append(buf, n);
    std::fseek(file_, end, SEEK_SET);
    return out;
}

}  // namespace loopfilter_capture

using namespace loopfilter_capture;

// report_event(int, peer *, const char *)
extern "C" void TEMPUS_WRAP(report_event)(int code, struct peer *, const char *str)
{
    add_event(code, str);
}

// mprintf_event(int, peer *, const char *, ...)
extern "C" int TEMPUS_WRAP(mprintf_event)(int code, struct peer *, const char *fmt, ...)
{
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    const int len = mvsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    add_event(code, text);
    return len;
}

// record_loop_stats(double, double, double, double, int)
extern "C" void TEMPUS_WRAP(record_loop_stats)(double offset, double freq, double jitter,
                                               double wander, int poll)
{
    rec().loopstats.push_back({offset, freq, jitter, wander, poll});
}

// poll_update(peer *, u_char)
extern "C" void TEMPUS_WRAP(poll_update)(struct peer *, u_char mpoll)
{
    rec().polls.push_back(mpoll);
}

// reinit_timer()
extern "C" void TEMPUS_WRAP(reinit_timer)(void) { rec().rearms++; }

// set_sys_tick_precision(double)
extern "C" void TEMPUS_WRAP(set_sys_tick_precision)(double tick) { rec().ticks.push_back(tick); }

// Each substitute has the type of the function it stands in for.
TEMPUS_SEAM_OF(report_event);
TEMPUS_SEAM_OF(mprintf_event);
TEMPUS_SEAM_OF(record_loop_stats);
TEMPUS_SEAM_OF(poll_update);
TEMPUS_SEAM_OF(reinit_timer);
TEMPUS_SEAM_OF(set_sys_tick_precision);
