// Until the mode 6 server is built, events go nowhere: no count, no log
// line, no trap.
#include <cstdarg>

#include "ntp_syslog.h"
#include "tempusd.h"

void report_event(int, struct peer *, const char *) {}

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

// Until the mode 6 server is built, system variables are kept nowhere.
void set_sys_var(const char *, u_long, u_short) {}

// Until the mode 6 server is built it has nothing to set up.
void init_control(void) {}
