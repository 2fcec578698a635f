// The daemon's globals and the functions its modules offer one another.
// One section per module; each global is defined by the module that owns it.
#ifndef TEMPUSD_H
#define TEMPUSD_H

#include <ctime>
#include <sys/resource.h>
#include <sys/types.h>

#include "ntp_types.h"
#include "ntp_fp.h"
#include "ntp_net.h"
#include "ntp_refclock.h"

struct peer;
struct pkt;
struct recvbuf;
struct interface;
typedef struct interface endpt;

// ---- tempusdmain (start-up, signals and main loop) ----
extern int saved_argc;             // the command line as given
extern char **saved_argv;
extern int initializing;           // start-up has not ended; timer ticks are ignored
extern int nofork;                 // stay in the foreground
extern int waitsync_fd_to_close;   // write end of the --wait-sync pipe, or -1
extern int priority_done;          // non-zero: leave the scheduling priority alone
extern int config_priority;        // real-time priority asked for with -P
extern int config_priority_override;
extern int droproot;               // drop privileges at the end of start-up
extern char *user;                 // user to run as, or none
extern char *group;                // group to run as, or none
extern char *chrootdir;            // directory to confine the daemon to, or none
extern uid_t sw_uid;               // numeric user and group switched to
extern gid_t sw_gid;
extern int do_memlock;             // lock the process in memory
extern int unexpected_error_cnt;   // portability-layer errors logged so far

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

// ---- ntp_restrict (restriction lists) ----
// Records, flags and operations: ntp_restrict.h.
struct restrict_u_tag;
typedef struct restrict_u_tag restrict_u;
extern restrict_u *restrictlist4;       // IPv4 entries, most specific first, default last
extern restrict_u *restrictlist6;       // IPv6 entries, likewise
extern int restrict_source_enabled;     // the "restrict source" template is configured
extern u_short restrict_source_flags;   // the template's access flags
extern u_short restrict_source_mflags;  // the template's match flags
extern u_long res_limited_refcnt;       // entries whose flags contain limited

// Puts the two default entries at the head of the empty lists.
void init_restrict(void);
// The access flags for a source (ignore for multicast); counts a hit.
u_short restrictions(sockaddr_u *srcadr);
// Edits the lists (RESOP_*); no resaddr sets the "restrict source" template.
void hack_restrict(int op, sockaddr_u *resaddr, sockaddr_u *resmask, u_short mflags,
                   u_short flags, u_long expire);
// Adds (farewell 0) or removes (1) the host entry of a server address.
void restrict_source(sockaddr_u *addr, int farewell, u_long expire);

// ---- ntp_refclock (reference clock framework): declared in ntp_refclock.h ----

// ---- ntp_util (statistics, drift and pid files) ----
// Daemon file items of stats_config.
#define STATS_FREQ_FILE 1  // the drift file
#define STATS_STATSDIR  2  // the statistics directory
#define STATS_PID_FILE  3  // the process-id file
#define STATS_LEAP_FILE 4  // the leap-second file
extern char statsdir[256];         // directory prefix of every statistics file
extern double wander_threshold;    // frequency change that forces a drift-file write, s/s
extern char *stats_drift_file;     // the drift file's name, or none (no drift file)
extern char *leapseconds_file;     // the leap-second file's name, or none
extern char *key_file_name;        // the symmetric key file's name, or none
// Registers the statistics sets, the step callback and uninit_util at exit.
void init_util(void);
// Releases the file names and unregisters the statistics sets.
void uninit_util(void);
// Sets daemon file item (1 drift, 2 statistics directory, 3 pid, 4 leap-second file).
void stats_config(int item, const char *invalue);
// The hourly system statistics line and drift file.
void write_stats(void);
// Days until the leap-second table expires, 0 expired, -1 on an error, INT_MAX without a file.
int check_leap_file(void);
// Names the symmetric key file and reads it (an empty name does nothing).
void getauthkeys(const char *keyfile);
// Reads the named symmetric key file again, if one was given.
void rereadkeys(void);
// The UTC date and time of NTP seconds as "YYYYMMDDhhmm" (ring buffer).
char *fstostr(time_t ntp_stamp);
// The step callback: restarts the recently-seen list on the new time scale.
void tempusd_time_stepped(void);
// One peer statistics line: address, status word, offset, delay, dispersion, jitter.
void record_peer_stats(sockaddr_u *addr, int status, double offset, double delay,
                       double dispersion, double jitter);
// One loop statistics line: offset (s), frequency and wander (s/s), jitter, poll exponent.
void record_loop_stats(double offset, double freq, double jitter, double wander, int spoll);
// One clock statistics line with a driver's text.
void record_clock_stats(sockaddr_u *addr, const char *text);
// printf-style clock statistics text ("%m" allowed, cut at 512 bytes); the formatted length.
int mprintf_clock_stats(sockaddr_u *addr, const char *fmt, ...)
    __attribute__((__format__(__printf__, 2, 3)));
// One raw statistics line: addresses, the four time stamps and the packet's header values.
void record_raw_stats(sockaddr_u *srcadr, sockaddr_u *dstadr, l_fp *t1, l_fp *t2, l_fp *t3,
                      l_fp *t4, int leap, int version, int mode, int stratum, int ppoll,
                      int precision, double root_delay, double root_dispersion, u_int32 refid);
// One system statistics line; the packet counters are cleared after it.
void record_sys_stats(void);
// One protocol statistics line with an event text.
void record_proto_stats(char *str);
// One cryptographic statistics line; no address prints as 0.0.0.0.
void record_crypto_stats(sockaddr_u *addr, const char *text);

// ---- ntp_leapsec (leap-second table) ----
// The table, its file and its queries: ntp_leapsec.h.
#include "ntp_leapsec.h"

#endif
