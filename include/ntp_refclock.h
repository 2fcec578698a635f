// The records the daemon exchanges with the reference clock framework:
// status and fudge settings, debug values, and one clock device's input.
#ifndef NTP_REFCLOCK_H
#define NTP_REFCLOCK_H

#include "ntp_fp.h"
#include "ntp_types.h"

struct peer;
struct recvbuf;
struct ctl_var;

// Which settings of a refclockstat are present (haveflags).
#define CLK_HAVETIME1 0x01  // fudgetime1
#define CLK_HAVETIME2 0x02  // fudgetime2
#define CLK_HAVEVAL1 0x04   // fudgeval1, the fudge stratum
#define CLK_HAVEVAL2 0x08   // fudgeval2, the fudge reference identifier
#define CLK_HAVEFLAG1 0x10  // clock flag 1
#define CLK_HAVEFLAG2 0x20  // clock flag 2
#define CLK_HAVEFLAG3 0x40  // clock flag 3
#define CLK_HAVEFLAG4 0x80  // clock flag 4

// The clock flags 1 to 4 (flags).
#define CLK_FLAG1 0x01
#define CLK_FLAG2 0x02
#define CLK_FLAG3 0x04
#define CLK_FLAG4 0x08

// Status and fudge exchange record; callers zero-fill it before use.
struct refclockstat {
    u_char type;             // clock type
    u_char flags;            // clock flags 1 to 4
    u_char haveflags;        // CLK_HAVE* of the settings present
    u_short lencode;         // length of the last time code
    const char *p_lastcode;  // the last time code text
    u_int32 polls;
    u_int32 noresponse;
    u_int32 badformat;
    u_int32 baddata;
    u_int32 timereset;       // seconds since the counters were reset
    const char *clockdesc;   // description text
    double fudgetime1;       // seconds
    double fudgetime2;       // seconds
    int32 fudgeval1;         // stratum
    u_int32 fudgeval2;       // reference identifier, characters in stored order
    u_char currentstatus;    // clock status code
    u_char lastevent;        // clock status code
    u_char leap;
    struct ctl_var *kv_list; // the driver's "name=value" rows, or none
};

// Debug values of a clock.
struct refclockbug {
    u_char nvalues;      // values used
    u_char ntimes;       // times used
    u_short svalues;     // bit set of signed values
    u_int32 stimes;      // bit set of signed times
    u_int32 values[16];
    l_fp times[32];
};

// One clock device's input.
struct refclockio {
    struct refclockio *next;               // the daemon's device list
    void (*clock_recv)(struct recvbuf *);  // consumer of a reading
    int (*io_input)(struct recvbuf *);     // optional pre-filter; 0 consumed the reading
    struct peer *srcclock;                 // the reference-clock association
    int datalen;                           // bytes per reading; 0: a whole buffer
    int fd;                                // device descriptor; -1 once closed
    u_long recvcount;                      // readings queued
    int active;                            // registered with the daemon
};

#endif
