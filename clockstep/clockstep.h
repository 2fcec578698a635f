// clockstep: sets the system clock once from the servers named on its
// command line. The per-server record, the program's settings and run
// state, and the functions the start-up half (sockets, timer, receive
// loop) and the measuring half (request, reply, filter, selection,
// adjustment) call of each other.
#ifndef CLOCKSTEP_H
#define CLOCKSTEP_H

#include <poll.h>
#include <sys/socket.h>

#include <csignal>
#include <cstdio>
#include <ctime>

#include "ntp.h"
#include "ntp_fp.h"
#include "ntp_net.h"
#include "ntp_types.h"
#include "recvbuff.h"

// Samples a record keeps at most.
#define NTP_SHIFT_CLOCKSTEP 8
// Sockets at most: one per address family.
#define MAX_AF 2
// Records that replies to a multicast query may add; beyond them further
// responders are ignored.
#define MAX_MCAST_RESPONDERS 64
// A tick of the timer: 0.2 s.
#define TIMER_HZ 5

// 16.16 constants of the filter and the selection.
#define CS_MAXDISPERSE 0x400000   // 64 s: the dispersion of an empty sample
#define CS_MAXDELAY 0x80000       // 8 s: the largest delay a usable server may have
#define CS_PRECISION 1679         // 2^-6 s of our own precision plus 0.01 s of skew
#define CS_MINDELAY 1311          // the smallest delay a sample is given (~0.02 s)
#define CS_STEP_THRESHOLD 0x8000  // 0.5 s: offsets from here on are stepped
#define CS_MAXAGE 86400           // seconds a server's reference time may be old
#define CS_NCANDIDATES 5          // servers the selection considers at most

// One record per reachable server address.
struct server {
    struct server *next_server;                // next record
    sockaddr_u srcadr;                         // server address, port 123
    u_char version;                            // (not used)
    u_char leap;                               // leap indicator of the last reply
    u_char stratum;                            // stratum of the last reply (0 stored as 16)
    s_char precision;                          // precision of the last reply, log2 s
    u_char trust;                              // one bit per reply, set when it was not authentic
    u_fp rootdelay;                            // root delay of the last reply
    u_fp rootdisp;                             // root dispersion of the last reply
    u_int32 refid;                             // reference identifier of the last reply
    l_fp reftime;                              // reference time of the last reply
    u_long event_time;                         // tick of the next request; 0: complete
    u_long last_xmit;                          // (not used)
    u_short xmtcnt;                            // requests sent
    u_short rcvcnt;                            // (not used)
    u_char reach;                              // (not used)
    u_short filter_nextpt;                     // samples stored
    s_fp filter_delay[NTP_SHIFT_CLOCKSTEP];    // sample delays (0: no sample)
    l_fp filter_offset[NTP_SHIFT_CLOCKSTEP];   // sample offsets
    s_fp filter_soffset[NTP_SHIFT_CLOCKSTEP];  // sample offsets in 16.16 form
    u_fp filter_error[NTP_SHIFT_CLOCKSTEP];    // sample dispersions (always 0)
    l_fp org;                                  // the server's transmit stamp of the last reply
    l_fp xmt;                                  // transmit stamp of the last request sent
    u_fp delay;                                // filtered delay (0: no usable sample)
    u_fp dispersion;                           // filtered dispersion
    l_fp offset;                               // filtered offset
    s_fp soffset;                              // filtered offset in 16.16 form
};

// ---- settings ----
extern int sys_samples;       // requests per server (-p, 1..8)
extern u_long sys_timeout;    // ticks between requests to one server (-t)
extern int sys_version;       // version sent (-o; its low three bits)
extern int sys_authenticate;  // authenticate requests and replies (-a)
extern u_int32 sys_authkey;   // the key (-a)
extern u_long sys_authdelay;  // added to the transmit stamp, 2^-32 s (-e)
extern const char *key_file;  // the symmetric key file (-k)
extern int always_step;       // -b
extern int never_step;        // -B
extern int simple_query;      // -q: report only, never touch the clock
extern int unpriv_port;       // -u: do not bind port 123
extern int verbose;           // -v
extern int ai_fam_templ;      // address family names resolve to (-4, -6)

// ---- run state ----
extern struct server *sys_servers;        // the records, in order of addition
extern int sys_numservers;                // records made
extern int complete_servers;              // records that need no more requests
extern volatile sig_atomic_t alarm_flag;  // ticks arrived, set by the signal handler
extern int initializing;                  // 1 until the receive loop starts
extern int nbsock;                        // sockets open
extern int mcast_responders;              // records made from multicast replies

// ---- start-up, sockets and timer ----

// The whole run; the exit status.
int clockstepmain(int argc, char *argv[]);
// Resolves host and appends a record per reachable address; ends the run
// with status 1 when the name service cannot be used.
void addserver(const char *host);
// True when a datagram socket of the address's family can be connected to it.
bool is_reachable(const sockaddr_u *addr);
// Appends a zero-filled record for addr whose first request is due at the
// tick numbered like the new count of records.
struct server *new_server(const sockaddr_u *addr);
// The record of a reply's sender, or none. A reply from a responder to a
// multicast query whose origin is that query's transmit stamp makes a new
// record for the responder (which is queried at once) and gives none.
struct server *findserver(const sockaddr_u *addr, const l_fp *org);
// Opens the sockets; ends the run with status 1 on failure.
void init_io(void);
// Starts the 5 Hz timer; ends the run with status 1 when it cannot be made.
void init_alarm(void);
// SIGALRM: counts a tick.
void alarming(int sig);
// One tick: sends the requests that are due.
void timer(void);
// Reads every datagram waiting on the sockets into receive buffers.
void input_handler(void);
// Sends len octets to dest from the socket of its family.
void sendpkt(const sockaddr_u *dest, const pkt *p, int len);
// Marks the record complete; a record is counted once however often.
void server_complete(struct server *server);

// ---- sampling, filter, selection and adjustment ----

// Sends the next request to the server, or completes the record.
void transmit(struct server *server);
// Checks one received reply and records its sample.
void receive(struct recvbuf *rbuf);
// Stores a sample in the next slot (none once 8 are stored).
void server_data(struct server *server, s_fp delay, const l_fp *offset, u_fp dispersion);
// Filters the record's samples into delay, offset and dispersion.
void clock_filter(struct server *server);
// The best server among all records, or none.
struct server *clock_select(void);
// Filters, selects, reports and steps or slews the clock; the exit status.
int clock_adjust(void);
// Slews by offset plus an overshoot; 1, or ends the run with status 1.
int l_adj_systime(const l_fp *offset);
// Steps by offset (not at a nonzero debug level); 1 on success.
int l_step_systime(const l_fp *offset);
// Prints the record (short form at debug level 0, long form otherwise).
void printserver(const struct server *server, FILE *fp);

// An l_fp interval as 16.16, saturating at the largest values of either sign.
s_fp lfp_to_sfp(const l_fp *v);
// 65536 shifted right by minus the precision, the shift bounded to 0..31
// (a precision of 0 or more counts as 65536).
u_int32 precision_fp(int precision);

#endif
