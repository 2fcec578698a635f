// The records the daemon exchanges with the reference clock framework:
// status and fudge settings and debug values; one clock device's input,
// refclockio, is iosignal.h's.
#ifndef NTP_REFCLOCK_H
#define NTP_REFCLOCK_H

#include "iosignal.h"
#include "ntp_fp.h"
#include "ntp_net.h"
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
    u_int32 timereset;      // seconds since the counters were reset
    const char *clockdesc;  // description text
    double fudgetime1;      // seconds
    double fudgetime2;      // seconds
    int32 fudgeval1;        // stratum
    u_int32 fudgeval2;      // reference identifier, characters in stored order
    u_char currentstatus;   // clock status code
    u_char lastevent;       // clock status code
    u_char leap;
    struct ctl_var *kv_list;  // the driver's "name=value" rows, or none
};

// Debug values of a clock.
struct refclockbug {
    u_char nvalues;   // values used
    u_char ntimes;    // times used
    u_short svalues;  // bit set of signed values
    u_int32 stimes;   // bit set of signed times
    u_int32 values[16];
    l_fp times[32];
};

// ---- line-discipline flags of refclock_open and refclock_setup ----
#define LINE_CLOCK 0x001   // the clock line discipline (no change)
#define LINE_DIALUP 0x004  // a dial-up modem line (no change)
#define LINE_RAW 0x020     // raw bytes, a read returns on one byte
#define LINE_ECHO 0x040    // the terminal echoes input
#define LINE_MODEM 0x080   // honour carrier when the modem shows DSR
#define LINE_7O1 0x100     // 7 data bits, odd parity

// ---- pseudo addresses 127.127.t.u ----
#define REFCLOCK_ADDR 0x7f7f0000u
#define REFCLOCK_MASK 0xffff0000u
#define REFCLOCKTYPE(srcadr) ((SRCADR(srcadr) >> 8) & 0xff)
#define REFCLOCKUNIT(srcadr) (SRCADR(srcadr) & 0xff)

#define MAXSTAGE 60                 // sample ring slots
#define BMAX 128                    // room of a time code text
#define NSTAGE_BURST 5              // further polls of a burst
#define REFCLOCK_NOREPLY_DISP 16.0  // dispersion of the no-reply sample, s
#define REFCLOCK_CAL_GAIN 0.1       // calibration gain

struct refclockproc;

// One driver's operations; any slot may be empty.
struct refclock {
    int (*clock_start)(int unit, struct peer *peer);
    void (*clock_shutdown)(int unit, struct peer *peer);
    void (*clock_poll)(int unit, struct peer *peer);
    void (*clock_control)(int unit, const struct refclockstat *in, struct refclockstat *out,
                          struct peer *peer);
    void (*clock_init)(void);
    void (*clock_buginfo)(int unit, struct refclockbug *bug, struct peer *peer);
    void (*clock_timer)(int unit, struct peer *peer);
};

// The state of one clock, shared by the framework and its driver.
struct refclockproc {
    void *unitptr;                  // the driver's unit record
    const struct refclock *conf;    // the driver's row
    struct refclockio io;           // device input
    u_char leap;                    // leap indicator of the latest sample
    u_char currentstatus;           // last clock event code reported
    u_char lastevent;               // events reported, stops at 15
    u_char type;                    // clock type
    const char *clockdesc;          // description text
    u_long nextaction;              // current_time at which action is due
    void (*action)(struct peer *);  // the driver's timed action, or none
    char a_lastcode[BMAX];          // last time code, NUL terminated
    int lencode;                    // its length
    int year;
    int day;  // day of the year, 1 to 366
    int hour;
    int minute;
    int second;
    long nsec;
    u_long yearstart;         // clocktime's cached start of the year
    int coderecv;             // newest sample in filter
    int codeproc;             // last sample taken by the filter
    l_fp lastref;             // reference time of the latest sample
    l_fp lastrec;             // receive time of the latest sample
    double offset;            // filtered offset, s
    double disp;              // dispersion, s
    double jitter;            // filtered jitter, s
    double filter[MAXSTAGE];  // sample ring, s
    double fudgetime1;        // s, added to samples
    double fudgetime2;        // s, the driver's
    u_char stratum;           // fudge stratum
    u_int32 refid;            // reference identifier, ASCII, NUL padded
    u_char sloppyclockflag;   // CLK_FLAG1..CLK_FLAG4
    u_long timestarted;       // current_time at creation
    u_long polls;
    u_long noreply;    // event 1 reports
    u_long badformat;  // event 2 reports
    u_long baddata;    // event 5 and 6 reports
};

// ---- the driver table ----
extern const struct refclock *refclock_conf[];
extern const u_char num_refclock_conf;  // 46
extern const struct refclock refclock_none;

// ---- what the daemon calls ----
// Runs every driver's initialiser, types 0 to 45 in order.
void init_refclock(void);
// Starts the clock of a 127.127.t.u association; 1 running, 0 refused.
int refclock_newpeer(struct peer *peer);
// Shuts the clock of an association down and frees its state.
void refclock_unpeer(struct peer *peer);
// Applies fudge values (in) and reports the clock's status (out); a
// srcadr that is not a running clock is ignored.
void refclock_control(sockaddr_u *srcadr, const struct refclockstat *in, struct refclockstat *out);
// Fills the (zero-filled) debug record of a running clock.
void refclock_buginfo(sockaddr_u *srcadr, struct refclockbug *bug);
// The poll of a clock association (in place of sending a packet).
void refclock_transmit(struct peer *peer);
// The once-a-second work of a clock association.
void refclock_timer(struct peer *peer);
// Hands a device reading on: 0 queued for the main loop, 1 consumed by io_input.
int indicate_refclock_packet(struct refclockio *rio, struct recvbuf *rb);
// The modem service's numbers, the entry after the last one empty.
extern const char *sys_phone[10];

// ---- what drivers call ----
// A clock event (CEVNT_*): counts it and raises "clock_event" on a change.
void refclock_report(struct peer *peer, int code);
// Stores one sample: reference time lasttim, receive time lastrec, plus fudge.
void refclock_process_offset(struct refclockproc *pp, l_fp lasttim, l_fp lastrec, double fudge);
// Stores the sample of the decoded day and time; 0 (nothing stored) when
// it lies more than 4 hours from lastrec.
int refclock_process_f(struct refclockproc *pp, double fudge);
// refclock_process_f with fudge time1.
int refclock_process(struct refclockproc *pp);
// Drains and filters the ring into offset and jitter; the samples drained.
int refclock_sample(struct refclockproc *pp);
// Passes the filtered result to the association's clock filter.
void refclock_receive(struct peer *peer);
// Opens and sets up a clock device; the descriptor (never 0) or -1.
int refclock_open(const char *dev, u_int speed, u_int lflags);
// Sets the terminal mode of an open descriptor; 1 done, 0 failed.
int refclock_setup(int fd, u_int speed, u_int lflags);
// The line-discipline hook; traces the flags and returns 1.
int refclock_ioctl(int fd, u_int lflags);
// The printable characters of a reading as a line (room bmax); its length.
int refclock_gtlin(struct recvbuf *rbufp, char *lineptr, int bmax, l_fp *tsptr);
// The bytes of a reading unchanged (at most bmax - 1); their number.
int refclock_gtraw(struct recvbuf *rbufp, char *lineptr, int bmax, l_fp *tsptr);

#endif
