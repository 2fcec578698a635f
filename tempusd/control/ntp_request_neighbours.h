// Names of neighbouring daemon modules that the private-request server
// uses and whose owners have not declared them in a header yet. Each line
// goes once its owner declares it.
#ifndef NTP_REQUEST_NEIGHBOURS_H
#define NTP_REQUEST_NEIGHBOURS_H

#include "ntp_io.h"
#include "ntp_net.h"
#include "ntp_refclock.h"
#include "ntp_types.h"

// ntp_control: one trap slot.
struct ctl_trap {
    sockaddr_u tr_addr;     // where the messages go
    endpt *tr_localaddr;    // endpoint they are sent from
    u_long tr_settime;      // last registration or refresh
    u_long tr_count;
    u_long tr_origtime;     // when the slot was taken
    u_long tr_resets;       // refreshes since then
    u_short tr_sequence;    // sequence number of the next message
    u_char tr_flags;        // TRAP_INUSE, TRAP_NONPRIO, TRAP_CONFIGURED
    u_char tr_version;
};
#define CTL_MAXTRAPS 3
#define TRAP_INUSE 0x01
#define TRAP_NONPRIO 0x02
#define TRAP_CONFIGURED 0x04
// ntp_control: the trap slots and how many are in use.
extern struct ctl_trap ctl_traps[CTL_MAXTRAPS];
extern int num_ctl_traps;
// ntp_control: removes a trap; 1 removed, 0 none such.
int ctlclrtrap(sockaddr_u *raddr, endpt *linter, int traptype);
// ntp_control: registers or refreshes a trap; 1 set, 0 no slot free.
int ctlsettrap(sockaddr_u *raddr, endpt *linter, int traptype, int version);

// ntp_refclock: applies (in) or reports (out) a reference clock's settings.
void refclock_control(sockaddr_u *srcadr, const struct refclockstat *in,
                      struct refclockstat *out);
// ntp_refclock: fills a reference clock's debug record.
void refclock_buginfo(sockaddr_u *srcadr, struct refclockbug *bug);

#endif
