// The clock discipline: its settings, the loop's state, the huff-n'-puff
// filter and the kernel discipline's switches, and the functions that
// update, slew and step the clock. (The parameter codes of loop_config are
// in ntp_loopfilter_codes.h.)
#ifndef NTP_LOOPFILTER_H
#define NTP_LOOPFILTER_H

#include "ntp_types.h"

struct peer;

// Settings of the discipline.
extern int ntp_enable;        // the discipline is active; when 0 offsets are only recorded
extern int mode_clockstep;    // one-shot mode: set the clock once and exit
extern int allow_panic;       // the next offset beyond the panic threshold is accepted
extern double clock_max;      // step threshold, s; 0 never steps
extern double clock_minstep;  // stepout interval, s
extern double clock_panic;    // panic threshold, s; 0 never panics
extern double clock_phi;      // dispersion growth rate, s/s
extern u_char allan_xpt;      // Allan intercept, log2 s
extern double clock_codec;    // audio codec frequency correction, kept for the audio drivers
// Loop state.
extern int state;               // discipline state: a system event code EVNT_UNSPEC..EVNT_SYNC
extern double last_offset;      // offset of the last accepted update, s
extern double drift_comp;       // frequency correction in use, s/s
extern double clock_jitter;     // RMS of offset differences, s
extern double clock_stability;  // RMS of frequency changes (wander), s/s
extern int tc_counter;          // poll-adjust counter, -30..30
extern int freq_cnt;            // start-up clamp, s: no frequency training while positive
extern int freq_set;            // non-zero once an initial frequency was given
// Huff-n'-puff filter, off while sys_huffpuff is null.
extern double *sys_huffpuff;  // least delay of each 900 s segment, s
extern int sys_hufflen;       // number of segments
extern int sys_huffptr;       // current segment
extern double sys_mindly;     // least delay in the window, s
// Kernel discipline; the kernel loop is in use when pll_control and kern_enable are both set.
extern int pll_control;  // the kernel interface answered and its loop was started
extern int kern_enable;  // the kernel loop is wanted
extern int pll_status;   // the kernel status word as last returned
extern int pps_enable;   // the kernel's pulse-per-second discipline is wanted

// Sets the start values of the poll exponent, the jitter and the start-up clamp.
void init_loopfilter(void);
// One update with the system peer's combined offset (s): -1 panic, 0 ignored, 1 updated, 2 stepped.
int local_clock(struct peer *peer, double offset);
// The once-a-second slew of the residual phase and the frequency correction.
void adj_host_clock(void);
// Enters discipline state trans with the given offset, reporting the change.
void rstclock(int trans, double offset);
// Sets the frequency from offset over the time since the last update; the new drift_comp.
double direct_freq(double offset);
// Sets drift_comp (and the kernel's frequency) and reports it.
void set_freq(double freq);
// Advances the huff-n'-puff window by one segment.
void huffpuff(void);
// Sets one discipline parameter (item DISC_* of ntp_loopfilter_codes.h).
void loop_config(int item, double value);
// Probes the kernel discipline interface and starts the kernel loop.
void start_kern_loop(void);
// Reports the end of kernel time sync when the kernel loop is in use.
void stop_kern_loop(void);
// Switches between the kernel loop (1) and the daemon's own loop (0).
void select_loop(int use_kern_loop);

#endif
