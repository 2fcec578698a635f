// The event sink: every notable event of the daemon, of the system or of
// one association, is counted in its status word, limited to a run of 15
// reports of the same event, and written to the log and to the protocol
// statistics as one line.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ntp.h"
#include "ntp_control_internal.h"
#include "ntp_control_server.h"
#include "ntp_status.h"
#include "ntp_stdlib.h"
#include "ntp_syslog.h"
#include "ntp_timer.h"
#include "ntp_util.h"

u_char ctl_sys_last_event;
u_char ctl_sys_num_events;

namespace {

constexpr size_t kEventLine = 256;

// Appends " detail" to the line, cut at the buffer's end.
void append_detail(char *line, size_t size, const char *str)
{
    if (str == nullptr)
        return;
    const size_t used = std::strlen(line);
    if (used + 1 < size)
        std::snprintf(line + used, size - used, " %s", str);
}

}  // namespace

void report_event(int err, struct peer *peer, const char *str)
{
    char statstr[kEventLine];
    if (peer == nullptr) {
        if (static_cast<u_char>(err) != ctl_sys_last_event)
            ctl_sys_num_events = 0;
        if (ctl_sys_num_events >= CTL_SYS_MAXEVENTS)
            return;
        ctl_sys_last_event = static_cast<u_char>(err);
        ctl_sys_num_events++;
        std::snprintf(statstr, sizeof statstr, "0.0.0.0 %04x %02x %s", ctlsysstatus(), err,
                      eventstr(err));
        append_detail(statstr, sizeof statstr, str);
        if (ntp_syslogmask & NLOG_SYSEVENT)
            msyslog(LOG_INFO, "%s", statstr);
    } else {
        const u_char errlast = static_cast<u_char>(err & ~PEER_EVENT);
        if (errlast != peer->last_event)
            peer->num_events = 0;
        if (peer->num_events >= CTL_SYS_MAXEVENTS)
            return;
        peer->last_event = errlast;
        peer->num_events++;
        const char *src =
            ISREFCLOCKADR(&peer->srcadr) ? refnumtoa(&peer->srcadr) : socktoa(&peer->srcadr);
        std::snprintf(statstr, sizeof statstr, "%s %04x %02x %s", src, ctlpeerstatus(peer), err,
                      eventstr(err));
        append_detail(statstr, sizeof statstr, str);
        if (ntp_syslogmask & NLOG_PEEREVENT)
            msyslog(LOG_INFO, "%s", statstr);
    }
    record_proto_stats(statstr);
    if (debug)
        mprintf("event at %lu %s\n", current_time, statstr);
    ctl_report_to_traps(err, peer);
}

int mprintf_event(int evcode, struct peer *p, const char *fmt, ...)
{
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    const int len = mvsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    report_event(evcode, p, text);
    return len;
}
