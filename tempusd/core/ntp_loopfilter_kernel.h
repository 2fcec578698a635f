// What the clock discipline asks of the kernel's own discipline loop. The
// portable discipline (ntp_loopfilter.cpp) calls these; the platform's
// kernel interface sits behind them (ntp_loopfilter_kernel.cpp). Internal
// to the discipline: other modules use ntp_loopfilter.h.
#ifndef NTP_LOOPFILTER_KERNEL_H
#define NTP_LOOPFILTER_KERNEL_H

// The state the kernel update reads and replaces.
struct kern_loop_values {
    double clock_offset;  // phase still to be slewed, s
    double frequency;     // the loop's frequency, s/s
    double jitter;        // clock jitter, s
};

// Hands one accepted update to the kernel loop and takes back its offset,
// frequency and (with the pulse-per-second time) jitter. When the call
// fails the values are left as they were and false is returned.
bool kern_loop_update(kern_loop_values *v);

// The kernel side of set_freq: tells the kernel the frequency it is to use
// (drift_comp with the kernel loop wanted, else 0). True when the kernel
// loop wants the frequency and the kernel took it.
bool kern_set_freq(double freq);

#endif
