// The daemon as a process: start-up in its fixed order, detaching, the
// signal handlers that only record, and the main loop that acts on what
// they recorded, runs the timer and hands received buffers to consumers.
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "iosignal.h"
#include "isc/assertions.h"
#include "isc/error.h"
#include "ntp.h"
#include "ntp_assert.h"
#include "ntp_config.h"
#include "ntp_control_server.h"
#include "ntp_io.h"
#include "ntp_keys.h"
#include "ntp_libopts.h"
#include "ntp_loopfilter.h"
#include "ntp_loopfilter_codes.h"
#include "ntp_peer.h"
#include "ntp_proto.h"
#include "ntp_random.h"
#include "ntp_refclock.h"
#include "ntp_request_server.h"
#include "ntp_restrict.h"
#include "ntp_monitor.h"
#include "ntp_ssl.h"
#include "ntp_status.h"
#include "ntp_stdlib.h"
#include "ntp_syslog.h"
#include "ntp_systime.h"
#include "ntp_timer.h"
#include "ntp_util.h"
#include "ntp_worker.h"
#include "tempusd.h"
#include "recvbuff.h"
#include "tempusd-opts.h"

int saved_argc = 0;
char **saved_argv = nullptr;
int initializing = 0;
int nofork = 0;
int waitsync_fd_to_close = -1;
int priority_done = 2;
int config_priority = 0;
int config_priority_override = 0;
int droproot = 0;
char *user = nullptr;
char *group = nullptr;
char *chrootdir = nullptr;
uid_t sw_uid = 0;
gid_t sw_gid = 0;
int do_memlock = 1;
int unexpected_error_cnt = 0;

namespace {

// What the handlers of the termination and debug signals recorded. The
// main loop keeps its own count of the debug requests it has applied.
volatile sig_atomic_t finish_signal = 0;
volatile sig_atomic_t debug_raises = 0;
volatile sig_atomic_t debug_lowers = 0;
sig_atomic_t debug_raises_done = 0;
sig_atomic_t debug_lowers_done = 0;

int was_alarmed = 0;

constexpr int kMaxDebug = 255;
constexpr int kUnexpectedErrorLimit = 100;
constexpr long kStackLimitUnits = 50;
constexpr int kWaitSyncTimedOut = 145;
constexpr int kChildEndPolls = 25;
constexpr useconds_t kChildEndPollMicros = 10000;

// ---- signal handlers: record only ----

void finish(int sig)
{
    if (finish_signal == 0)
        finish_signal = sig;
}

// A bus error the kernel raised for a bad memory access would repeat on
// return; it ends the process at once, without buffered output.
void finish_bus(int sig, siginfo_t *info, void *)
{
    if (info != nullptr && info->si_code > 0)
        _exit(0);
    finish(sig);
}

void moredebug(int) { debug_raises = debug_raises + 1; }

void lessdebug(int) { debug_lowers = debug_lowers + 1; }

bool signals_recorded()
{
    return finish_signal != 0 || debug_raises != debug_raises_done ||
           debug_lowers != debug_lowers_done;
}

// ---- callbacks of the portability layer ----

void assertion_failed(const char *file, int line, isc_assertiontype_t type, const char *cond)
{
    isc_assertion_setcallback(nullptr);
    const char *kind = isc_assertion_typetotext(type);
    msyslog(LOG_ERR, "%s:%d: %s(%s) failed", file, line, kind ? kind : "", cond);
    msyslog(LOG_ERR, "exiting (due to assertion failure)");
    std::abort();
}

void library_fatal_error(const char *file, int line, const char *format, va_list args)
    NTP_PRINTF(3, 0);
void library_fatal_error(const char *file, int line, const char *format, va_list args)
{
    isc_error_setfatal(nullptr);
    msyslog(LOG_ERR, "%s:%d: fatal error:", file, line);
    char errbuf[256];
    std::vsnprintf(errbuf, sizeof errbuf, format, args);
    msyslog(LOG_ERR, "%s", errbuf);
    msyslog(LOG_ERR, "exiting (due to fatal error in library)");
    std::abort();
}

void library_unexpected_error(const char *file, int line, const char *format, va_list args)
    NTP_PRINTF(3, 0);
void library_unexpected_error(const char *file, int line, const char *format, va_list args)
{
    if (unexpected_error_cnt >= kUnexpectedErrorLimit)
        return;
    msyslog(LOG_ERR, "%s:%d: unexpected error:", file, line);
    char errbuf[256];
    std::vsnprintf(errbuf, sizeof errbuf, format, args);
    msyslog(LOG_ERR, "%s", errbuf);
    if (++unexpected_error_cnt >= kUnexpectedErrorLimit)
        msyslog(LOG_ERR, "Too many errors.  Shutting up.");
}

// ---- start-up pieces ----

void restore_umask()
{
    const mode_t old = umask(0);
    umask(old != 0 ? old : 022);
}

void log_command_line()
{
    char buf[1024];
    std::size_t used = static_cast<std::size_t>(std::snprintf(buf, sizeof buf, "Command line:"));
    for (int i = 0; i < saved_argc && used < sizeof buf - 1; ++i) {
        const int n = std::snprintf(buf + used, sizeof buf - used, " %s", saved_argv[i]);
        if (n < 0)
            break;
        used += static_cast<std::size_t>(n);
    }
    msyslog(LOG_INFO, "%s", buf);
}

void refuse_non_root()
{
    if (getuid() == 0 || HAVE_OPT(SAVECONFIGQUIT))
        return;
    msyslog_term = 1;
    msyslog(LOG_ERR, "must be run as root, not uid %ld", static_cast<long>(getuid()));
    std::exit(1);
}

void interface_options()
{
    if (HAVE_OPT(NOVIRTUALIPS))
        listen_to_virtual_ips = 0;
    if (!HAVE_OPT(INTERFACE))
        return;
    const int count = STACKCT_OPT(INTERFACE);
    const char **names = STACKLST_OPT(INTERFACE);
    for (int i = 0; i < count; ++i) {
        sockaddr_u addr;
        const nic_rule_match match =
            is_ip_address(names[i], AF_UNSPEC, &addr) ? MATCH_IFADDR : MATCH_IFNAME;
        add_nic_rule(match, names[i], -1, ACTION_LISTEN);
    }
}

[[noreturn]] void exit_errno() { std::exit(errno != 0 ? errno : -1); }

// The write end stays with the child; returns the read end, or -1 without -w.
int wait_sync_pipe(long wait_sync)
{
    if (wait_sync <= 0)
        return -1;
    nofork = 0;
    int fds[2];
    if (pipe(fds) != 0) {
        msyslog(LOG_ERR, "Pipe creation failed for --wait-sync: %m");
        exit_errno();
    }
    waitsync_fd_to_close = fds[1];
    return fds[0];
}

void seed_random()
{
    l_fp now;
    get_systime(&now);
    const u_int32 product = now.l_ui * now.l_uf;
    ntp_srandom(static_cast<unsigned long>(static_cast<long>(static_cast<int32_t>(product))));
}

void detach(int pipe_read_fd, long wait_sync)
{
    const pid_t pid = fork();
    if (pid < 0) {
        msyslog(LOG_ERR, "fork: %m");
        exit_errno();
    }
    if (pid > 0)
        std::exit(wait_child_sync_if(pipe_read_fd, wait_sync));

    closelog();
    if (syslog_file != nullptr) {
        std::fclose(syslog_file);
        syslog_file = nullptr;
        syslogit = 1;
    }
    close_all_except(waitsync_fd_to_close);
    const int null_in = open("/dev/null", O_RDONLY);
    INSIST(null_in == 0);
    const int null_out = dup2(0, 1);
    INSIST(null_out == 1);
    const int null_err = dup2(0, 2);
    INSIST(null_err == 2);
    init_logging(progname, 0, 1);
    setup_logfile(HAVE_OPT(LOGFILE) ? OPT_ARG(LOGFILE) : nullptr);
    if (setsid() == static_cast<pid_t>(-1))
        msyslog(LOG_ERR, "setsid(): %m");
}

void install_signal_handlers()
{
    signal_no_reset(SIGHUP, finish);
    signal_no_reset(SIGINT, finish);
    signal_no_reset(SIGQUIT, finish);
    signal_no_reset(SIGTERM, finish);
    struct sigaction sa {};
    sa.sa_sigaction = finish_bus;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    while (sigaction(SIGBUS, &sa, nullptr) != 0) {
        if (errno != EINTR) {
            std::perror("sigaction");
            std::exit(1);
        }
    }
    signal_no_reset(SIGUSR1, moredebug);
    signal_no_reset(SIGUSR2, lessdebug);
    signal_no_reset(SIGPIPE, SIG_IGN);
}

void init_subsystems(int argc, char *argv[])
{
    if (!ssl_init_done)
        ssl_init();
    init_auth();
    init_util();
    init_restrict();
    init_mon();
    init_timer();
    init_request();
    init_control();
    init_peer();
    init_refclock();
    set_process_priority();
    init_proto();
    init_io();
    init_loopfilter();
    mon_start(MON_ON);
    getconfig(argc, argv);
}

// Without the right to lock memory, which goes with the privileges, every
// locked page counts against the lock limit, and with future mappings
// locked each later one (a thread stack, a grown buffer pool) fails once
// the limit is reached. So the limit is lifted; where that is not allowed
// and the rights will go, only the pages of now are locked.
bool lift_lock_limit()
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_MEMLOCK, &rl) != 0)
        return false;
    if (rl.rlim_cur == RLIM_INFINITY)
        return true;
    const struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
    return setrlimit(RLIMIT_MEMLOCK, &unlimited) == 0;
}

void lock_memory()
{
    const bool unlimited = lift_lock_limit();
    const int how = unlimited || !droproot ? MCL_CURRENT | MCL_FUTURE : MCL_CURRENT;
    if (mlockall(how) != 0)
        msyslog(LOG_ERR, "mlockall(): %m");
}

// ---- main loop ----

void take_alarm()
{
    if (alarm_flag) {
        was_alarmed = 1;
        alarm_flag = 0;
    }
}

void run_pending_tick()
{
    if (!was_alarmed)
        return;
    timer();
    was_alarmed = 0;
}

// The loop holds the input and timer signals blocked for the life of the
// process and takes them only in its sleep (wait_for_signal, which reads
// the input or runs the tick): no signal is delivered while there is work,
// however many datagrams arrive, and deciding to sleep takes no mask call.
// A tick and an arrival that come just before the sleep stay pending and
// end it at once. It reads input itself: after
// a pass of POLL_EVERY buffers or more, and within a pass every POLL_EVERY
// buffers, so that an arrival waits at most that many consumers for its
// time stamp. After a shorter pass it sleeps at once: a datagram that
// came meanwhile left the input signal pending, so the sleep returns at
// once with it read. While it does not sleep it looks for a pending tick
// every TICK_LOOK seconds.
constexpr int POLL_EVERY = 16;
constexpr double TICK_LOOK = 0.005;
// Every WORK_REPORT seconds of work without a sleep, and at each sleep,
// the loop reports what it served to the pool, which sizes its bound (and
// the sockets' queues) from that rate.
constexpr double WORK_REPORT = 0.01;

double work_since;   // when the loop last woke, or last reported
u_long work_served;  // buffers served since then
double tick_looked;  // when it last looked for a pending tick

double mono_now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void look_for_tick(double now)
{
    if (now - tick_looked < TICK_LOOK)
        return;
    tick_looked = now;
    if (run_pending_alarm())
        take_alarm();
}

void report_work(double now, bool idle)
{
    note_recv_service(work_served, now - work_since);
    io_size_receive_queues(idle);
    work_since = now;
    work_served = 0;
}

bool serve_input_marks()
{
    if (!io_marks_pending())
        return false;
    io_take_marks();
    io_serve_marks();
    return true;
}

// Reads the recently-seen list's entries for the sources of the next
// buffers of the pass into the cache, all at once, before they are served
// one by one.
void prefetch_sources()
{
    recvbuf_t *next[POLL_EVERY];
    const sockaddr_u *srcs[POLL_EVERY];
    const int n = peek_taken_recv_buffers(next, POLL_EVERY);
    if (n < 2)
        return;  // one look-up has nothing to overlap with
    for (int i = 0; i < n; ++i)
        srcs[i] = next[i]->dstadr != nullptr ? &next[i]->recv_srcadr : nullptr;
    mon_prefetch(srcs, n);
}

// Serves one pass: every full buffer queued by now; the count served.
// One pass at a time, so that the loop acts on a termination request even
// under a flood.
int serve_full_buffers()
{
    if (!take_full_recv_buffers())
        return 0;
    int served = 0;
    for (;;) {
        if (served % POLL_EVERY == 0)
            prefetch_sources();
        recvbuf_t *rbuf = next_taken_recv_buffer();
        if (rbuf == nullptr)
            break;
        if (++served % POLL_EVERY == 0) {
            poll_input();
            look_for_tick(mono_now());
        }
        take_alarm();
        run_pending_tick();
        if (rbuf->receiver == nullptr) {
            msyslog(LOG_ERR, "fatal: receive buffer callback NULL");
            std::abort();
        }
        rbuf->receiver(rbuf);
        freerecvbuf(rbuf);
    }
    work_served += static_cast<u_long>(served);
    return served;
}

void act_on_signals()
{
    if (finish_signal != 0) {
        const int sig = finish_signal;
        const char *text = strsignal(sig);
        msyslog(LOG_NOTICE, "%s exiting on signal %d (%s)", progname, sig, text ? text : "");
        std::exit(0);
    }
    while (debug_raises_done != debug_raises) {
        ++debug_raises_done;
        if (debug < kMaxDebug) {
            ++debug;
            msyslog(LOG_DEBUG, "debug raised to %d", debug);
        }
    }
    while (debug_lowers_done != debug_lowers) {
        ++debug_lowers_done;
        if (debug > 0) {
            --debug;
            msyslog(LOG_DEBUG, "debug lowered to %d", debug);
        }
    }
}

[[noreturn]] void main_loop()
{
    hold_io_and_alarm();
    was_alarmed = 0;
    work_since = tick_looked = mono_now();
    for (;;) {
        take_alarm();
        run_pending_tick();
        bool worked = serve_input_marks();
        const int served = serve_full_buffers();
        worked = worked || served > 0;
        act_on_signals();
        const double now = mono_now();
        look_for_tick(now);
        if (now - work_since >= WORK_REPORT)
            report_work(now, false);
        if (served >= POLL_EVERY) {
            poll_input();
            continue;
        }
        if (worked && has_full_recv_buffer())
            continue;
        // Datagrams left in a queue for want of a buffer are read now that
        // buffers are back: their signal came and went.
        if (io_input_left() || take_missed_input())
            poll_input();
        if (!was_alarmed && !has_full_recv_buffer() && !io_marks_pending() && !signals_recorded()) {
            report_work(mono_now(), true);
            io_handler();
            take_alarm();
            work_since = tick_looked = mono_now();
        }
    }
}

}  // namespace

void parse_cmdline_opts(int *pargc, char ***pargv)
{
    static bool parsed = false;
    static int optct = 0;
    if (!parsed) {
        optct = ntpOptionProcess(&tempusdOptions, *pargc, *pargv);
        parsed = true;
    }
    *pargc -= optct;
    *pargv += optct;
}

void set_process_priority(void)
{
    if (debug > 1)
        msyslog(LOG_DEBUG, "set_process_priority: %s: priority_done is <%d>",
                priority_done ? "Leave priority alone" : "Attempt to set priority", priority_done);

    if (priority_done == 0) {
        int prio = sched_get_priority_max(SCHED_FIFO);
        if (config_priority_override) {
            const int lo = sched_get_priority_min(SCHED_FIFO);
            prio = config_priority < lo ? lo : config_priority > prio ? prio : config_priority;
        }
        struct sched_param sp {};
        sp.sched_priority = prio;
        if (sched_setscheduler(0, SCHED_FIFO, &sp) == -1)
            msyslog(LOG_ERR, "sched_setscheduler(): %m");
        else
            ++priority_done;
    }
    if (priority_done == 0) {
        if (setpriority(PRIO_PROCESS, 0, -12) == -1)
            msyslog(LOG_ERR, "setpriority() error: %m");
        else
            ++priority_done;
    }
    if (priority_done == 0)
        msyslog(LOG_ERR, "set_process_priority: No way found to improve our priority");
}

int wait_child_sync_if(int pipe_read_fd, long wait_sync)
{
    if (wait_sync == 0)
        return 0;

    if (waitsync_fd_to_close >= 0) {
        close(waitsync_fd_to_close);
        waitsync_fd_to_close = -1;
    }
    const time_t deadline = time(nullptr) + wait_sync;
    for (;;) {
        time_t remaining = deadline - time(nullptr);
        if (remaining < 0)
            remaining = 0;
        fd_set readset;
        FD_ZERO(&readset);
        FD_SET(pipe_read_fd, &readset);
        struct timeval tv = {remaining, 0};
        int rc = select(pipe_read_fd + 1, &readset, nullptr, nullptr, &tv);
        if (rc < 0 && errno == EINTR) {
            if (remaining > 0)
                continue;
            rc = 0;
        }
        if (rc < 0) {
            msyslog(LOG_ERR, "--wait-sync select failed: %m");
            return errno != 0 ? errno : -1;
        }
        if (rc == 0) {
            struct timeval zero = {0, 0};
            FD_ZERO(&readset);
            FD_SET(pipe_read_fd, &readset);
            rc = select(pipe_read_fd + 1, &readset, nullptr, nullptr, &zero);
        }
        if (rc > 0)
            break;
        std::fprintf(stderr, "%s: -w/--wait-sync %ld timed out.\n", progname, wait_sync);
        return kWaitSyncTimedOut;
    }

    // A byte, or the end of the pipe while the child still runs, is its
    // first synchronisation; a child that ended has not synchronised.
    char note;
    if (read(pipe_read_fd, &note, 1) == 1)
        return 0;
    // The pipe closes a moment before an ending child can be waited for.
    int status = 0;
    pid_t ended = 0;
    for (int tries = 0; tries < kChildEndPolls && ended == 0; ++tries) {
        ended = waitpid(-1, &status, WNOHANG);
        if (ended == 0)
            usleep(kChildEndPollMicros);
    }
    if (ended <= 0)
        return 0;
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return 1;
}

int tempusdmain(int argc, char *argv[])
{
    restore_umask();
    saved_argc = argc;
    saved_argv = argv;
    progname = argv[0];
    initializing = 1;

    parse_cmdline_opts(&argc, &argv);
    debug = static_cast<int>(OPT_VALUE_SET_DEBUG_LEVEL);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    if (HAVE_OPT(NOFORK) || HAVE_OPT(QUIT) || debug || HAVE_OPT(SAVECONFIGQUIT))
        nofork = 1;

    init_logging(progname, 0xF000, 1);
    if (HAVE_OPT(LOGFILE)) {
        syslogit = 0;
        change_logfile(OPT_ARG(LOGFILE), 0);
    } else {
        if (nofork)
            msyslog_term = 1;
        if (HAVE_OPT(SAVECONFIGQUIT))
            syslogit = 0;
    }
    msyslog(LOG_NOTICE, "%s: Starting", Version);
    log_command_line();

    isc_assertion_setcallback(assertion_failed);
    isc_error_setfatal(library_fatal_error);
    isc_error_setunexpected(library_unexpected_error);

    refuse_non_root();
    interface_options();
    if (HAVE_OPT(NICE))
        priority_done = 0;
    if (HAVE_OPT(PRIORITY)) {
        config_priority = static_cast<int>(OPT_VALUE_PRIORITY);
        config_priority_override = 1;
        priority_done = 0;
    }
    const long wait_sync =
        HAVE_OPT(WAIT_SYNC) && OPT_VALUE_WAIT_SYNC > 0 ? static_cast<long>(OPT_VALUE_WAIT_SYNC) : 0;
    const int pipe_read_fd = wait_sync_pipe(wait_sync);

    init_lib();
    seed_random();
    if (!nofork)
        detach(pipe_read_fd, wait_sync);

    ntp_rlimit(RLIMIT_STACK, static_cast<rlim_t>(kStackLimitUnits * 4096), 4096, "4k");
    install_signal_handlers();
    init_subsystems(argc, argv);

    if (do_memlock && !HAVE_OPT(SAVECONFIGQUIT))
        lock_memory();
    loop_config(DISC_DRIFT_INIT, 0.0);
    report_event(EVNT_SYSRESTART, nullptr, nullptr);
    initializing = 0;
    if (droproot)
        ntpd_drop_privileges();
    main_loop();
}
