// Signal-driven input: arming descriptors so that the kernel raises the
// input signal (SIGPOLL, which is SIGIO here) on their input, the handler
// that stamps the arrival time and calls the host's input function, the
// masks around critical sections, the main loop's sleep, and the helpers
// for new descriptors.
#ifndef IOSIGNAL_H
#define IOSIGNAL_H

#include <csignal>

#include "ntp_fp.h"
#include "ntp_types.h"

struct peer;
struct recvbuf;

// One clock device's input: the descriptor this module arms, and what the
// daemon's reference-clock framework keeps with it.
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

// The host's input function, called in signal context with the arrival time.
typedef void(input_handler_t)(l_fp *);
// The host's sleep on its descriptors: waits with mask in force until one
// has input or a handler has run, then reads what is ready, stamped first.
typedef void(input_sleep_t)(const sigset_t *mask);
// A signal disposition: a handler, SIG_IGN or SIG_DFL.
typedef void (*signal_handler_t)(int);
// What the interrupt key runs in the interactive programs.
typedef void (*ctrl_c_hook_t)(void);

// Keeps input as the input function, marks signal-driven input in use and
// installs the input signal's handler.
void set_signal(input_handler_t *input);
// Arms a socket (or socket pair end) to signal this process on input;
// any failure is logged and ends the process with status 1.
void init_socket_sig(int fd);
// Arms a reference-clock device to signal on input; 0, or 1 after logging.
int init_clock_sig(struct refclockio *rio);

// Blocks the input and timer signals together (main loop only).
void block_io_and_alarm(void);
// Unblocks the input and timer signals together.
void unblock_io_and_alarm(void);
// Blocks the input signal around changes of descriptors; no-op in the handler.
void block_sigio(void);
// Unblocks the input signal (calls do not nest); no-op in the handler.
void unblock_sigio(void);
// Sleeps with the input and timer signals unblocked until a handler has run.
void wait_for_signal(void);

// For a main loop that looks for input itself instead of being
// interrupted for every datagram. hold_input_signal blocks the input
// signal for good (leaving the block_sigio balance alone): unblock_sigio
// and unblock_io_and_alarm leave it blocked, and only wait_for_signal
// unblocks it, for its sleep. A signal raised meanwhile stays pending and
// is taken by the next sleep, so no arrival waits unnoticed.
// hold_io_and_alarm holds the timer signal the same way; a loop that
// sleeps seldom then lets a pending tick run with run_pending_alarm (1
// when it ran). poll_input runs the input function as the signal handler
// would: the time stamp first, then the reads; an input signal that comes
// while it runs (one not held) does not run the function again but is
// noted, and take_missed_input reports (and forgets) such a signal, so
// that the caller looks once more.
// With both held and a sleep set by set_input_sleep, wait_for_signal
// sleeps in that one call instead of waiting for the input signal and then
// asking which descriptor has input: the descriptors are what wakes it,
// the timer signal runs its handler, and an input signal raised meanwhile
// stays pending, held, unused.
void hold_input_signal(void);
void hold_io_and_alarm(void);
void set_input_sleep(input_sleep_t *sleep);
int run_pending_alarm(void);
void poll_input(void);
int take_missed_input(void);

// Installs handler for sig so that it stays installed; only the input
// signal restarts interrupted calls. A failure other than EINTR prints
// "sigaction" and ends the process with status 1.
void signal_no_reset(int sig, signal_handler_t handler);
// Runs c_hook on the interrupt key; none restores the default disposition.
void set_ctrl_c_hook(ctrl_c_hook_t c_hook);

// Moves a descriptor at or above the socket boundary (20, or less when
// descriptors are scarce) so low numbers stay free; the descriptor in use.
int move_fd(int fd);
// Makes a descriptor non-blocking (its other status flags are replaced);
// a failure is logged and ends the process with status 1.
void make_socket_nonblocking(int fd);

#endif
