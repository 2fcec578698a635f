// Logging: msyslog and the "%m"-expanding printf family, log file and
// terminal destinations.
#ifndef NTP_SYSLOG_H
#define NTP_SYSLOG_H

#include <cstdarg>
#include <cstdio>
#include <syslog.h>

#include "ntp_types.h"

#define NTP_PRINTF(fmt, args) __attribute__((__format__(__printf__, fmt, args)))

extern int syslogit;                   // messages go to syslog
extern int msyslog_term;               // every message also goes to the terminal
extern int msyslog_term_pid;           // terminal lines carry "name[pid]: "
extern int msyslog_include_timestamp;  // terminal and file lines start with the time
extern FILE *syslog_file;              // open log file, or none
extern char *syslog_fname;             // log file name as last given
extern char *syslog_abs_fname;         // the same, made absolute
extern u_int32 ntp_syslogmask;         // message classes the daemon logs
// Classes of ntp_syslogmask that the daemon's modules test before logging.
#define NLOG_SYSINFO 0x0001    // system information
#define NLOG_SYSEVENT 0x0002   // system events
#define NLOG_PEEREVENT 0x0020  // association events
extern const char *progname;   // ident and line prefix
extern int debug;              // debug level

// Formats and logs one message at a syslog priority; "%m" is the error text.
void msyslog(int level, const char *fmt, ...) NTP_PRINTF(2, 3);
// Formats into buf with "%m" expanded; returns vsnprintf's result.
int mvsnprintf(char *buf, size_t size, const char *fmt, va_list ap) NTP_PRINTF(3, 0);
// mvsnprintf with a variable argument list.
int msnprintf(char *buf, size_t size, const char *fmt, ...) NTP_PRINTF(3, 4);
// Prints to a stream with "%m" expanded; returns vfprintf's result.
int mvfprintf(FILE *fp, const char *fmt, va_list ap) NTP_PRINTF(2, 0);
// mvfprintf with a variable argument list.
int mfprintf(FILE *fp, const char *fmt, ...) NTP_PRINTF(2, 3);
// Prints to standard output with "%m" expanded (debug output).
int mprintf(const char *fmt, ...) NTP_PRINTF(1, 2);
// The system's text for an error number, into buf; when the lookup fails,
// "strerror_r(<err>): errno <lookup's error>".
void errno_to_str(int err, char *buf, size_t size);
// Hands one formatted message to syslog, the log file and/or the terminal.
void addto_syslog(int level, const char *msg);
// Sets progname and the class mask and opens syslog.
void init_logging(const char *name, u_int32 def_syslogmask, int is_daemon);
// Switches logging to a file ("stderr"/"stdout" name those streams); 0 or -1.
int change_logfile(const char *fname, int leave_crumbs);
// Reopens the known log file, or opens name.
void setup_logfile(const char *name);

#endif
