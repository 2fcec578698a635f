// Reading, slewing and stepping the system clock. Every program goes
// through here; the platform clock itself is reached only through the
// clock seam (ntp_sysclock.h).
#ifndef NTP_SYSTIME_H
#define NTP_SYSTIME_H

#include <ctime>
#include <sys/time.h>

#include "ntp_fp.h"

extern double sys_tick;     // the clock's tick in seconds; the slew quantum when above sys_fuzz
extern double sys_fuzz;     // granularity of readings in seconds (0 to 1); fuzz below it is added
extern long sys_fuzz_nsec;  // sys_fuzz in nanoseconds, rounded: the least advance between readings
extern double
    sys_residual;  // the part of the last slew not applied, carried to the next slew or step
extern int trunc_os_clock;  // readings are cut to whole multiples of sys_tick
extern int using_sigio;     // signal-driven input is installed: readings need not increase

typedef void (*time_stepped_callback)(void);
extern time_stepped_callback step_callback;  // called after every successful step, when set

typedef void (*pset_tod_using)(const char *);
extern pset_tod_using set_tod_using;  // told once which method first set the time, then cleared

// Names of the time-setting methods by number: 0 "undetermined",
// 1 "clock_settime", 2 "settimeofday", 3 "stime".
extern const char *const set_tod_used[4];

// Marks clock access initialised; reading the clock before is a consistency failure.
void init_systime(void);
// Sets sys_fuzz and sys_fuzz_nsec; fuzz must lie in 0 to 1.
void set_sys_fuzz(double fuzz);
// One raw reading of the platform clock (cut to ticks when trunc_os_clock
// is set); logs and ends the program with status 1 when the clock cannot be read.
void get_ostime(struct timespec *ts);
// The time stamp of now: fuzzed and, without signal-driven input, later
// than the previous one.
void get_systime(l_fp *now);
// Slews the clock by offset seconds in whole quanta, carrying the rest in
// sys_residual; 1 on success, 0 when the platform refused.
int adj_systime(double offset);
// Steps the clock by step seconds (plus sys_residual); 1 on success, 0
// when the time could not be set.
int step_systime(double step);
// Sets the time of day by the first method that works; 0 on success,
// otherwise the failing call's result with errno kept from it. tz is not
// passed on: the clock seam sets no time zone (every caller passes null).
int ntp_set_tod(struct timeval *tv, void *tz);

#endif
