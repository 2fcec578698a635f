// Statistics, drift, leap-second, key and pid files: their names, the
// periodic writes and one line of each statistics file.
#ifndef NTP_UTIL_H
#define NTP_UTIL_H

#include <ctime>

#include "ntp_fp.h"
#include "ntp_net.h"
#include "ntp_types.h"

// Daemon file items of stats_config.
#define STATS_FREQ_FILE 1        // the drift file
#define STATS_STATSDIR 2         // the statistics directory
#define STATS_PID_FILE 3         // the process-id file
#define STATS_LEAP_FILE 4        // the leap-second file
extern char statsdir[256];       // directory prefix of every statistics file
extern double wander_threshold;  // frequency change that forces a drift-file write, s/s
extern char *stats_drift_file;   // the drift file's name, or none (no drift file)
extern char *leapseconds_file;   // the leap-second file's name, or none
extern char *key_file_name;      // the symmetric key file's name, or none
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
void record_peer_stats(sockaddr_u *addr, int status, double offset, double delay, double dispersion,
                       double jitter);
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

#endif
