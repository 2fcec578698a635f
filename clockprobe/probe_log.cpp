// Where clockprobe's messages go.
#include "probe_log.h"

#include <cstdio>
#include <cstdlib>

#include "ntp_syslog.h"

namespace {
// Sets up message output and can move it to a file, with cleanup_log registered at most once
// however often the file changes.
bool cleanup_registered = false;
}

void clockprobe_init_logging(const char *prog)
{
    msyslog_term = 1;
    init_logging(prog, 0, 0);
    msyslog_term_pid = 0;
    msyslog_include_timestamp = 0;
}

void open_logfile(const char *logfile)
{
    if (change_logfile(logfile, 0) == 0 && !cleanup_registered) {
        cleanup_registered = true;
        std::atexit(cleanup_log);
    }
}

void cleanup_log(void)
{
    syslogit = 1;
    if (syslog_file != nullptr) {
        std::fflush(syslog_file);
        if (syslog_file != stdout && syslog_file != stderr)
            std::fclose(syslog_file);
        // Cleared so that a second call finds no stream to flush or close again.
        syslog_file = nullptr;
    }
}
