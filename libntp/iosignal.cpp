// Signal-driven input. The kernel raises SIGIO (the input signal) when an
// armed descriptor has input; the one handler stamps the arrival time
// before anything else and lets the host's input function read what is
// ready. Descriptors are armed with the asynchronous-notification status
// flag and owned by this process, for sockets and terminals alike.
#include "iosignal.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "ntp_assert.h"
#include "ntp_syslog.h"
#include "ntp_systime.h"

namespace {

input_handler_t *input_handler_callback;
input_sleep_t *input_sleep_callback;
volatile sig_atomic_t sigio_handler_active;
// Set while the main loop runs the input function itself: an input
// signal arriving then must not run it a second time on top of the first;
// it is noted instead, for the main loop to look again.
volatile sig_atomic_t input_polling;
volatile sig_atomic_t input_missed;
// The signals a busy main loop holds blocked (hold_input_signal,
// hold_io_and_alarm): the unblocking calls leave them blocked, and only
// the sleep, which unblocks them for its wait, takes them.
bool input_held;
bool alarm_held;
// The two held signals, which the sleep waits for.
sigset_t held_signals;
// The mask of the host's sleep: the one in force when both were held,
// with the timer signal let through.
sigset_t sleep_mask;
int sigio_block_count;
volatile ctrl_c_hook_t ctrl_c_hook;
int socket_boundary = -1;

// Descriptors below this stay free for files opened later.
constexpr int FOPEN_MAX_RESERVE = 20;
constexpr int BOUNDARY_STEP = 10;

void sigio_handler(int)
{
    const int saved_errno = errno;
    l_fp ts;
    get_systime(&ts);
    if (input_polling) {
        input_missed = 1;
        errno = saved_errno;
        return;
    }
    sigio_handler_active = 1;
    INSIST(input_handler_callback != nullptr);
    input_handler_callback(&ts);
    sigio_handler_active = 0;
    errno = saved_errno;
}

void sigint_handler(int)
{
    const int saved_errno = errno;
    if (ctrl_c_hook_t hook = ctrl_c_hook) {
        hook();
    }
    errno = saved_errno;
}

// Adds or removes the listed signals in the process mask; each failing
// step is logged with the caller's name and the work goes on. Held
// signals are not removed.
void change_mask(int how, const char *who, bool with_alarm)
{
    const bool unblock = how == SIG_UNBLOCK;
    const bool io = !(unblock && input_held);
    const bool alarm = with_alarm && !(unblock && alarm_held);
    if (!io && !alarm) {
        return;
    }
    sigset_t set;
    if (sigemptyset(&set) != 0) {
        msyslog(LOG_ERR, "%s: sigemptyset() failed: %m", who);
    }
    if (io && sigaddset(&set, SIGIO) != 0) {
        msyslog(LOG_ERR, "%s: sigaddset(SIGIO) failed: %m", who);
    }
    if (alarm && sigaddset(&set, SIGALRM) != 0) {
        msyslog(LOG_ERR, "%s: sigaddset(SIGALRM) failed: %m", who);
    }
    if (sigprocmask(how, &set, nullptr) != 0) {
        msyslog(LOG_ERR, "%s: sigprocmask() failed: %m", who);
    }
}

// Runs the handler installed for sig, as a delivery would.
void run_handler_of(int sig)
{
    struct sigaction now = {};
    if (sigaction(sig, nullptr, &now) != 0 || (now.sa_flags & SA_SIGINFO) ||
        now.sa_handler == SIG_IGN || now.sa_handler == SIG_DFL) {
        return;
    }
    const int saved_errno = errno;
    now.sa_handler(sig);
    errno = saved_errno;
}

int descriptor_limit()
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) {
        return static_cast<int>(sysconf(_SC_OPEN_MAX));
    }
    return static_cast<int>(std::min<rlim_t>(rl.rlim_cur, 1 << 20));
}

void lower_socket_boundary()
{
    socket_boundary = std::max(0, socket_boundary - BOUNDARY_STEP);
    if (debug > 0) {
        std::printf("move_fd: selecting new socket boundary: %d\n", socket_boundary);
    }
}

}  // namespace

void set_signal(input_handler_t *input)
{
    REQUIRE(input != nullptr);
    input_handler_callback = input;
    using_sigio = 1;
    signal_no_reset(SIGIO, sigio_handler);
}

void init_socket_sig(int fd)
{
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags == -1) {
        msyslog(LOG_ERR, "fcntl(F_GETFL) fails: %m - EXITING");
        std::exit(1);
    }
    if (fcntl(fd, F_SETFL, flags | O_ASYNC) == -1) {
        msyslog(LOG_ERR, "fcntl(...|FASYNC) fails: %m - EXITING");
        std::exit(1);
    }
    if (fcntl(fd, F_SETOWN, getpid()) == -1) {
        msyslog(LOG_ERR, "ioctl(SIOCSPGRP) fails: %m - EXITING");
        std::exit(1);
    }
}

int init_clock_sig(struct refclockio *rio)
{
    REQUIRE(rio != nullptr);
    const int flags = fcntl(rio->fd, F_GETFL, 0);
    if (flags == -1 || fcntl(rio->fd, F_SETFL, flags | O_ASYNC) == -1 ||
        fcntl(rio->fd, F_SETOWN, getpid()) == -1) {
        msyslog(LOG_ERR, "init_clock_sig: ioctl(I_SETSIG, S_INPUT) failed: %m");
        return 1;
    }
    return 0;
}

void block_io_and_alarm(void) { change_mask(SIG_BLOCK, "block_io_and_alarm", true); }

void unblock_io_and_alarm(void) { change_mask(SIG_UNBLOCK, "unblock_io_and_alarm", true); }

void block_sigio(void)
{
    if (sigio_handler_active) {
        return;
    }
    sigio_block_count++;
    if (sigio_block_count > 1) {
        msyslog(LOG_INFO, "block_sigio: sigio_block_count > 1");
    }
    if (sigio_block_count < 1) {
        msyslog(LOG_INFO, "block_sigio: sigio_block_count < 1");
    }
    change_mask(SIG_BLOCK, "block_sigio", false);
}

void unblock_sigio(void)
{
    if (sigio_handler_active) {
        return;
    }
    sigio_block_count--;
    if (sigio_block_count > 0) {
        msyslog(LOG_INFO, "unblock_sigio: sigio_block_count > 0");
    }
    if (sigio_block_count < 0) {
        msyslog(LOG_INFO, "unblock_sigio: sigio_block_count < 0");
    }
    change_mask(SIG_UNBLOCK, "unblock_sigio", false);
}

void poll_input(void)
{
    INSIST(input_handler_callback != nullptr);
    input_polling = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    l_fp ts;
    get_systime(&ts);
    sigio_handler_active = 1;
    input_handler_callback(&ts);
    sigio_handler_active = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    input_polling = 0;
}

int take_missed_input(void)
{
    if (!input_missed) {
        return 0;
    }
    input_missed = 0;
    return 1;
}

void hold_input_signal(void)
{
    change_mask(SIG_BLOCK, "hold_input_signal", false);
    input_held = true;
}

void hold_io_and_alarm(void)
{
    change_mask(SIG_BLOCK, "hold_io_and_alarm", true);
    sigemptyset(&held_signals);
    sigaddset(&held_signals, SIGIO);
    sigaddset(&held_signals, SIGALRM);
    if (sigprocmask(SIG_BLOCK, nullptr, &sleep_mask) != 0) {
        msyslog(LOG_ERR, "hold_io_and_alarm: sigprocmask() failed: %m");
        sigemptyset(&sleep_mask);
        sigaddset(&sleep_mask, SIGIO);
    }
    sigdelset(&sleep_mask, SIGALRM);
    input_held = true;
    alarm_held = true;
}

void set_input_sleep(input_sleep_t *sleep) { input_sleep_callback = sleep; }

int run_pending_alarm(void)
{
    sigset_t pending;
    if (sigpending(&pending) != 0 || sigismember(&pending, SIGALRM) != 1) {
        return 0;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    // The handler runs as the unblocking call returns.
    if (sigprocmask(SIG_UNBLOCK, &set, nullptr) != 0) {
        msyslog(LOG_ERR, "run_pending_alarm: sigprocmask() failed: %m");
        return 0;
    }
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) {
        msyslog(LOG_ERR, "run_pending_alarm: sigprocmask() failed: %m");
    }
    return 1;
}

void wait_for_signal(void)
{
    if (input_held && alarm_held && input_sleep_callback != nullptr) {
        // One call waits and finds the ready descriptors; the reads run as
        // poll_input runs them.
        input_polling = 1;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        sigio_handler_active = 1;
        input_sleep_callback(&sleep_mask);
        sigio_handler_active = 0;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        input_polling = 0;
        return;
    }
    if (input_held && alarm_held) {
        // Both held: the sleep takes the signal itself rather than have it
        // delivered to its handler, which spares the signal frame and its
        // return, and does what the handler would: input is stamped and
        // read at once, the tick runs the timer signal's handler. Another
        // signal ends the wait as it ends a sigsuspend.
        const int sig = sigwaitinfo(&held_signals, nullptr);
        if (sig == SIGIO) {
            poll_input();
        } else if (sig == SIGALRM) {
            run_handler_of(SIGALRM);
        } else if (sig < 0 && errno != EINTR) {
            msyslog(LOG_ERR, "wait_for_signal: sigwaitinfo() failed: %m");
        }
        return;
    }
    sigset_t old;
    if (sigprocmask(SIG_BLOCK, nullptr, &old) != 0) {
        msyslog(LOG_ERR, "wait_for_signal: sigprocmask() failed: %m");
    }
    if (sigdelset(&old, SIGIO) != 0) {
        msyslog(LOG_ERR, "wait_for_signal: sigdelset(SIGIO) failed: %m");
    }
    if (sigdelset(&old, SIGALRM) != 0) {
        msyslog(LOG_ERR, "wait_for_signal: sigdelset(SIGALRM) failed: %m");
    }
    if (sigsuspend(&old) != 0 && errno != EINTR) {
        msyslog(LOG_ERR, "wait_for_signal: sigsuspend() failed: %m");
    }
}

void signal_no_reset(int sig, signal_handler_t handler)
{
    struct sigaction vec = {};
    vec.sa_handler = handler;
    sigemptyset(&vec.sa_mask);
    vec.sa_flags = (sig == SIGIO) ? SA_RESTART : 0;
    int rc;
    do {
        rc = sigaction(sig, &vec, nullptr);
    } while (rc == -1 && errno == EINTR);
    if (rc == -1) {
        std::perror("sigaction");
        std::exit(1);
    }
}

void set_ctrl_c_hook(ctrl_c_hook_t c_hook)
{
    ctrl_c_hook = c_hook;
    signal_no_reset(SIGINT, c_hook != nullptr ? sigint_handler : SIG_DFL);
}

int move_fd(int fd)
{
    REQUIRE(fd >= 0);
    if (socket_boundary == -1) {
        const int limit = descriptor_limit();
        socket_boundary = std::max(0, std::min(FOPEN_MAX_RESERVE, limit - BOUNDARY_STEP));
        if (debug > 0) {
            std::printf("move_fd: estimated max descriptors: %d, initial socket boundary: %d\n",
                        limit, socket_boundary);
        }
    }
    while (fd < socket_boundary) {
        // Keep close-on-exec as the caller had it: a plain duplicate drops it.
        const int fdflags = fcntl(fd, F_GETFD);
        const int cmd = (fdflags != -1 && (fdflags & FD_CLOEXEC)) ? F_DUPFD_CLOEXEC : F_DUPFD;
        const int newfd = fcntl(fd, cmd, socket_boundary);
        if (newfd != -1) {
            close(fd);
            return newfd;
        }
        lower_socket_boundary();
        if (socket_boundary == 0) {
            break;
        }
    }
    return fd;
}

void make_socket_nonblocking(int fd)
{
    if (fcntl(fd, F_SETFL, O_NONBLOCK) == -1) {
        msyslog(LOG_ERR, "fcntl(O_NONBLOCK) fails on fd #%d: %m", fd);
        std::exit(1);
    }
}
