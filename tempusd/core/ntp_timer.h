// The one-second timer: the seconds since start-up every module reads, the
// tick handler and the periodic work, and the leap-second and key-ageing
// state the timer advances.
#ifndef NTP_TIMER_H
#define NTP_TIMER_H

#include <ctime>

#include "ntp_types.h"

extern u_long current_time;             // seconds since start-up, advanced by the timer
extern volatile int alarm_flag;         // a tick waits for timer()
extern volatile u_long alarm_overflow;  // ticks lost while one was waiting
extern u_long timer_timereset;          // current_time when the timer counters were cleared
extern u_long timer_xmtcalls;           // reported by the control servers; nothing counts it
extern int interface_interval;          // seconds between interface rescans; 0 none
extern u_long leapsec;                  // leap-second proximity level (LSPROX_*)
extern int leapdif;                     // TAI change of the coming leap second, or 0
extern u_long sys_automax;              // key ageing every 2^sys_automax s
extern u_long sys_revoke;               // Autokey seed refresh every 2^sys_revoke s
extern u_long sys_tai;                  // TAI offset from the leap-second table; 0 unknown

// Clears the counters and starts the one-second timer (SIGALRM).
void init_timer(void);
// Arms the timer with the setting; ends the daemon with status 1 on failure.
void set_timer_or_die(const struct itimerspec *ptimer);
// Re-arms the timer at one-second intervals after a clock step.
void reinit_timer(void);
// The SIGALRM handler: records a tick, or counts it lost when one waits.
void alarming(int sig);
// The periodic work, once per tick; main loop only, signals unblocked.
void timer(void);
// Brings the next interface rescan to current_time value timeout.
void timer_interfacetimeout(u_long timeout);
// Clears the timer counters.
void timer_clr_stats(void);
// (init_timer also sets the worker library's idle hook, intres_timeout_hook
// of ntp_worker.h, to the timer's own idle deadline.)
// The leap-second step: queries the table for now and moves leapsec.
void check_leapsec(u_int32 now, const time_t *tpiv, int reset);

#endif
