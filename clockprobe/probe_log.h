// Where clockprobe's messages go: syslog and the terminal, or a log file.
#ifndef CLOCKPROBE_LOG_H
#define CLOCKPROBE_LOG_H

// Terminal echo on, logging under the base name of the program path.
void clockprobe_init_logging(const char *prog);
// Switches logging to the file (syslog off); closed again at exit.
void open_logfile(const char *logfile);
// Exit handler: syslog back on, the log file flushed and closed.
void cleanup_log(void);

#endif
