// The mode 6 control server as the rest of the daemon sees it: start-up,
// the entry from the receive path, the event reports every module makes,
// the control key, the counters the private-request server reports, the
// status words, the growable variable lists that the configuration and the
// reference-clock drivers fill (their rows come with it from
// ntp_control_vars.h), and the event sink's state. (The wire layout is
// include/ntp_control.h.)
#ifndef NTP_CONTROL_SERVER_H
#define NTP_CONTROL_SERVER_H

#include "ntp_control_vars.h"
#include "ntp_net.h"
#include "ntp_types.h"

struct peer;
struct recvbuf;
struct refclockstat;

// ---- the server ----

// Clears the control server's state and counters at start-up.
void init_control(void);
// Sets the system variable "name=value" in data (size counts the zero byte)
// with the variable flags def.
void set_sys_var(const char *data, u_long size, u_short def);
// Reports event err (a system event when peer is none) with an optional detail text.
void report_event(int err, struct peer *peer, const char *str);
// Formats the detail text (printf style, "%m" allowed) and reports the event; the length.
int mprintf_event(int evcode, struct peer *p, const char *fmt, ...)
    __attribute__((__format__(__printf__, 3, 4)));
// Validates, authenticates and answers one mode 6 request.
void process_control(struct recvbuf *rbufp, int restrict_mask);
// Clears the control-message counters and stamps ctltimereset.
void ctl_clr_stats(void);
// The key authenticated requests must use; 0 none.
extern keyid_t ctl_auth_keyid;

// Counters (read by the private-request server, cleared by ctl_clr_stats).
extern u_long ctltimereset;        // current_time of the last clearing
extern u_long numctlreq;           // datagrams handed over
extern u_long numctlbadpkts;       // malformed request items
extern u_long numctlresponses;     // response messages sent
extern u_long numctlfrags;         // response fragments sent (not the last)
extern u_long numctlerrors;        // error responses sent
extern u_long numctltooshort;      // shorter than the header
extern u_long numctlinputresp;     // response bit set
extern u_long numctlinputfrag;     // more bit set
extern u_long numctlinputerr;      // error bit set
extern u_long numctlbadoffset;     // offset not 0
extern u_long numctlbadversion;    // version 0 or above 4
extern u_long numctldatatooshort;  // length not a multiple of 4 or short of count
extern u_long numctlbadop;         // operation code without a handler
extern u_long numasyncmsgs;        // asynchronous event messages sent

// ---- status words ----

// The system status word: leap, clock source, event count, last event.
u_short ctlsysstatus(void);
// An association's status word.
u_short ctlpeerstatus(struct peer *p);
// A reference clock's status word from its status record.
u_short ctlclkstatus(struct refclockstat *pcs);

// ---- traps ----

struct interface;
typedef struct interface endpt;

// One registration for asynchronous event messages.
struct ctl_trap {
    sockaddr_u tr_addr;   // where the messages go
    endpt *tr_localaddr;  // the endpoint they are sent from
    u_long tr_settime;    // current_time of the last registration or refresh
    u_long tr_count;      // 0 when taken; not otherwise used
    u_long tr_origtime;   // current_time when the slot was taken
    u_long tr_resets;     // refreshes since
    u_short tr_sequence;  // sequence number of the next message, from 1
    u_char tr_flags;      // TRAP_INUSE, TRAP_NONPRIO, TRAP_CONFIGURED
    u_char tr_version;    // protocol version of the messages
};

#define CTL_MAXTRAPS 3     // trap slots
#define CTL_TRAPTIME 3600  // seconds a trap not registered again lives
#define TRAP_INUSE 0x01
#define TRAP_NONPRIO 0x02
#define TRAP_CONFIGURED 0x04
// Trap types of ctlsettrap and ctlclrtrap.
constexpr int TRAP_TYPE_CONFIG = 0;   // configured: never expires, never taken over
constexpr int TRAP_TYPE_PRIO = 1;     // priority
constexpr int TRAP_TYPE_NONPRIO = 2;  // non-priority
constexpr int TRAP_VERSION = 4;       // protocol version of configured traps

extern ctl_trap ctl_traps[CTL_MAXTRAPS];
extern int num_ctl_traps;  // slots in use

// Registers or refreshes a trap; 1 set, 0 no slot can be had.
int ctlsettrap(sockaddr_u *raddr, endpt *linter, int traptype, int version);
// Removes a trap; 1 removed, 0 none, or a configured one without type 0.
int ctlclrtrap(sockaddr_u *raddr, endpt *linter, int traptype);
// The slot in use for this address and endpoint, or none.
ctl_trap *ctlfindtrap(sockaddr_u *raddr, endpt *linter);
// An endpoint goes: its traps are freed, configured ones move to the wildcard.
void ctl_endpoint_gone(endpt *ep);

// ---- run-time configuration ----

// The directory saved configurations go to, ending in '/', or none.
extern char *saveconfigdir;

// ---- the event sink's state (shown in the system status word) ----

#define CTL_SYS_MAXEVENTS 15  // reports of one event in a row, then silence
extern u_char ctl_sys_last_event;
extern u_char ctl_sys_num_events;

#endif
