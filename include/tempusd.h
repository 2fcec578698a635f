// The daemon's own header: start-up, the command line, privileges and the
// main loop, and the settings of start-up that no one module owns. Each
// module declares what it offers in its own header beside its code.
#ifndef TEMPUSD_H
#define TEMPUSD_H

#include <sys/types.h>

// ---- tempusdmain (start-up, signals and main loop) ----
extern int saved_argc;  // the command line as given
extern char **saved_argv;
extern int initializing;          // start-up has not ended; timer ticks are ignored
extern int nofork;                // stay in the foreground
extern int waitsync_fd_to_close;  // write end of the --wait-sync pipe, or -1
extern int priority_done;         // non-zero: leave the scheduling priority alone
extern int config_priority;       // real-time priority asked for with -P
extern int config_priority_override;
extern int droproot;     // drop privileges at the end of start-up
extern char *user;       // user to run as, or none
extern char *group;      // group to run as, or none
extern char *chrootdir;  // directory to confine the daemon to, or none
extern uid_t sw_uid;     // numeric user and group switched to
extern gid_t sw_gid;
extern int do_memlock;            // lock the process in memory
extern int unexpected_error_cnt;  // portability-layer errors logged so far

// Start-up, then the main loop; returns only through exit.
int tempusdmain(int argc, char *argv[]);
// Runs the option library once; leaves *pargc/*pargv describing the operands.
void parse_cmdline_opts(int *pargc, char ***pargv);
// Applies the parsed command line (called first by getconfig).
void getCmdOpts(int argc, char *argv[]);
// Raises the scheduling priority when -N or -P asked for it.
void set_process_priority(void);
// The detaching parent's exit status: 0 once the child synchronised (or
// at once without -w), 145 after the wait timed out, non-zero when the
// child ended before it synchronised.
int wait_child_sync_if(int pipe_read_fd, long wait_sync);
// Switches to user, group and chroot directory and keeps, in every thread,
// only the rights to set the clock and bind privileged ports; exits with
// status -1 after its message on any failure.
void ntpd_drop_privileges(void);

#endif
