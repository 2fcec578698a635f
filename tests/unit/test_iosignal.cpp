// Signal-driven input: arming descriptors, the input signal reaching the
// host's input function with a time stamp, the block/unblock balance, the
// sleep of the main loop, and the descriptor helpers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "iosignal.h"
#include "ntp_refclock.h"
#include "ntp_syslog.h"
#include "ntp_systime.h"

namespace {

bool sigio_blocked()
{
    sigset_t now;
    sigprocmask(SIG_BLOCK, nullptr, &now);
    return sigismember(&now, SIGIO) == 1;
}

volatile sig_atomic_t inputs_seen;
volatile sig_atomic_t stamp_seconds;
bool block_inside_handler;

void counting_input(l_fp *ts)
{
    inputs_seen = inputs_seen + 1;
    stamp_seconds = static_cast<sig_atomic_t>(ts->l_ui);
    if (block_inside_handler) {
        block_sigio();
        unblock_sigio();
    }
}

// Runs body in a child process and returns its exit status.
template <typename F>
int in_child(F body)
{
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

}  // namespace

TEST(BlockSigio, CallsDoNotNestAndUnbalancedCountsAreLogged)
{
    log_capture logs;
    block_sigio();
    EXPECT_TRUE(sigio_blocked());
    EXPECT_EQ(logs.count("sigio_block_count"), 0);
    block_sigio();
    EXPECT_EQ(logs.count("block_sigio: sigio_block_count > 1"), 1);
    EXPECT_TRUE(sigio_blocked());
    unblock_sigio();
    EXPECT_FALSE(sigio_blocked());
    EXPECT_EQ(logs.count("unblock_sigio: sigio_block_count > 0"), 1);
    unblock_sigio();
    EXPECT_EQ(logs.count("sigio_block_count"), 2);
    unblock_sigio();
    EXPECT_EQ(logs.count("unblock_sigio: sigio_block_count < 0"), 1);
    block_sigio();
    EXPECT_EQ(logs.count("block_sigio: sigio_block_count < 1"), 1);
    // The count is back at 0; the signal is let through again without
    // counting, so that the cases after this one start as the first did.
    sigset_t io;
    sigemptyset(&io);
    sigaddset(&io, SIGIO);
    sigprocmask(SIG_UNBLOCK, &io, nullptr);
    EXPECT_FALSE(sigio_blocked());
}

TEST(BlockSigio, BlockAndUnblockWithAlarm)
{
    block_io_and_alarm();
    sigset_t now;
    sigprocmask(SIG_BLOCK, nullptr, &now);
    EXPECT_TRUE(sigismember(&now, SIGIO));
    EXPECT_TRUE(sigismember(&now, SIGALRM));
    unblock_io_and_alarm();
    sigprocmask(SIG_BLOCK, nullptr, &now);
    EXPECT_FALSE(sigismember(&now, SIGIO));
    EXPECT_FALSE(sigismember(&now, SIGALRM));
}

TEST(SignalInput, DatagramRaisesTheSignalAndTheHandlerLeavesTheCountAlone)
{
    const int status = in_child([] {
        init_systime();
        log_capture logs;
        block_inside_handler = true;
        set_signal(counting_input);
        if (!using_sigio)
            return 1;

        int rx = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(rx, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
            return 2;
        getsockname(rx, reinterpret_cast<sockaddr *>(&addr), &len);
        make_socket_nonblocking(rx);
        init_socket_sig(rx);
        const int fl = fcntl(rx, F_GETFL);
        if (!(fl & O_NONBLOCK) || !(fl & O_ASYNC))
            return 3;
        if (fcntl(rx, F_GETOWN) != getpid())
            return 4;

        block_io_and_alarm();
        int tx = socket(AF_INET, SOCK_DGRAM, 0);
        sendto(tx, "x", 1, 0, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        alarm(5);  // a lost signal must fail, not hang
        signal(SIGALRM, [](int) { _exit(5); });
        while (inputs_seen == 0) {
            wait_for_signal();
        }
        alarm(0);
        unblock_io_and_alarm();
        // The handler's block/unblock pair changed nothing: one pair now
        // balances without a count message.
        block_sigio();
        unblock_sigio();
        if (logs.count("sigio_block_count") != 0)
            return 6;
        if (stamp_seconds == 0)
            return 7;
        return 0;
    });
    EXPECT_EQ(status, 0);
}

// The busy main loop's way of reading: the input signal held, the input
// function run directly. The socket and counters the reading input
// function below uses.
namespace {

int busy_rx = -1;
int busy_tx = -1;
sockaddr_in busy_addr{};
volatile sig_atomic_t busy_calls;
volatile sig_atomic_t busy_read;
volatile sig_atomic_t busy_depth;
volatile sig_atomic_t busy_max_depth;
volatile sig_atomic_t busy_late_stamp;
volatile sig_atomic_t send_behind_read;
volatile sig_atomic_t raise_inside;

void send_one()
{
    sendto(busy_tx, "x", 1, 0, reinterpret_cast<sockaddr *>(&busy_addr), sizeof busy_addr);
}

// Reads everything queued, as the daemon's input handler does; on request
// a datagram then arrives right behind that read, or the input signal
// comes while the function runs.
void reading_input(l_fp *ts)
{
    busy_depth = busy_depth + 1;
    if (busy_depth > busy_max_depth)
        busy_max_depth = busy_depth;
    busy_calls = busy_calls + 1;
    l_fp now;
    get_systime(&now);
    if (lfp_to_u64(*ts) > lfp_to_u64(now))
        busy_late_stamp = 1;
    char b[16];
    while (recv(busy_rx, b, sizeof b, MSG_DONTWAIT) > 0)
        busy_read = busy_read + 1;
    if (send_behind_read) {
        send_behind_read = 0;
        send_one();
    }
    if (raise_inside) {
        raise_inside = 0;
        raise(SIGIO);
    }
    busy_depth = busy_depth - 1;
}

int open_busy_sockets()
{
    busy_rx = socket(AF_INET, SOCK_DGRAM, 0);
    busy_addr.sin_family = AF_INET;
    busy_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof busy_addr;
    if (bind(busy_rx, reinterpret_cast<sockaddr *>(&busy_addr), sizeof busy_addr) != 0)
        return 1;
    getsockname(busy_rx, reinterpret_cast<sockaddr *>(&busy_addr), &len);
    make_socket_nonblocking(busy_rx);
    init_socket_sig(busy_rx);
    busy_tx = socket(AF_INET, SOCK_DGRAM, 0);
    return 0;
}

bool sigio_pending()
{
    sigset_t p;
    sigpending(&p);
    return sigismember(&p, SIGIO) == 1;
}

}  // namespace

TEST(BusyInput, HeldSignalWaitsAndADatagramBehindTheLastReadWakesTheSleep)
{
    const int status = in_child([] {
        init_systime();
        log_capture logs;
        set_signal(reading_input);
        if (open_busy_sockets() != 0)
            return 1;
        alarm(5);  // a lost wake-up must fail, not hang
        signal(SIGALRM, [](int) { _exit(9); });

        hold_input_signal();
        if (!sigio_blocked())
            return 2;
        send_one();
        usleep(20000);
        // Held: nothing ran, the signal waits.
        if (busy_calls != 0 || !sigio_pending())
            return 3;
        poll_input();
        if (busy_calls != 1 || busy_read != 1 || busy_late_stamp)
            return 4;

        // The last look before sleeping, and a datagram arriving right
        // behind its read, at the switch back to signal-driven input.
        send_behind_read = 1;
        poll_input();
        if (busy_read != 1)
            return 5;
        block_io_and_alarm();
        if (take_missed_input())
            return 6;  // held, so none was missed
        while (busy_read < 2)
            wait_for_signal();
        unblock_io_and_alarm();
        alarm(0);
        if (busy_max_depth != 1)
            return 7;
        // Holding left the block_sigio balance alone.
        block_sigio();
        unblock_sigio();
        if (logs.count("sigio_block_count") != 0)
            return 8;
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST(BusyInput, HeldSignalsAreTakenOnlyBySleepsWhichDoWhatTheirHandlersWould)
{
    const int status = in_child([] {
        init_systime();
        log_capture logs;
        set_signal(reading_input);
        if (open_busy_sockets() != 0)
            return 1;
        // A lost wake-up must fail, not hang: the timer signal is held.
        // Only the test's own process is ended: once it is gone, the
        // watchdog's parent is whoever adopted it.
        const pid_t watched = getpid();
        const pid_t watchdog = fork();
        if (watchdog == 0) {
            sleep(5);
            if (getppid() == watched)
                kill(watched, SIGKILL);
            _exit(0);
        }
        static volatile sig_atomic_t ticks;
        static volatile sig_atomic_t usr1;
        signal_no_reset(SIGALRM, [](int) { ticks = ticks + 1; });
        signal_no_reset(SIGUSR1, [](int) { usr1 = 1; });
        auto blocked = [](int sig) {
            sigset_t now;
            sigprocmask(SIG_BLOCK, nullptr, &now);
            return sigismember(&now, sig) == 1;
        };

        hold_io_and_alarm();
        // The unblocking calls leave both held.
        unblock_io_and_alarm();
        block_sigio();
        unblock_sigio();
        if (!blocked(SIGIO) || !blocked(SIGALRM))
            return 2;
        // Neither is delivered while held.
        send_one();
        raise(SIGALRM);
        usleep(20000);
        if (busy_calls != 0 || ticks != 0 || !sigio_pending())
            return 3;
        // A loop that does not sleep lets a pending tick run, once.
        if (run_pending_alarm() != 1 || ticks != 1)
            return 4;
        if (run_pending_alarm() != 0 || ticks != 1)
            return 5;
        // The sleep takes the pending input signal and reads at once,
        // stamped first, as the handler would.
        wait_for_signal();
        if (busy_calls != 1 || busy_read != 1 || busy_late_stamp || sigio_pending())
            return 6;
        // A tick runs the timer signal's handler.
        raise(SIGALRM);
        wait_for_signal();
        if (ticks != 2 || busy_calls != 1)
            return 7;
        // Input arriving during the sleep wakes it.
        const pid_t sender = fork();
        if (sender == 0) {
            usleep(30000);
            send_one();
            usleep(30000);
            if (getppid() == watched)
                kill(watched, SIGUSR1);
            _exit(0);
        }
        wait_for_signal();
        if (busy_calls != 2 || busy_read != 2)
            return 8;
        // Another signal ends the sleep as it ends a sigsuspend.
        wait_for_signal();
        if (!usr1 || busy_calls != 2)
            return 9;
        waitpid(sender, nullptr, 0);
        // Still held after the sleeps, and the block_sigio balance intact.
        if (!blocked(SIGIO) || !blocked(SIGALRM))
            return 10;
        if (logs.count("sigio_block_count") != 0)
            return 11;
        kill(watchdog, SIGKILL);
        waitpid(watchdog, nullptr, 0);
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST(BusyInput, SignalDuringAPollIsNotedAndDoesNotRunTheFunctionAgain)
{
    const int status = in_child([] {
        init_systime();
        set_signal(reading_input);
        if (open_busy_sockets() != 0)
            return 1;
        // The signal unblocked (as after an interface update's
        // unblock_sigio): it comes while the loop's own read runs.
        raise_inside = 1;
        poll_input();
        if (busy_calls != 1 || busy_max_depth != 1)
            return 2;
        if (!take_missed_input())
            return 3;
        if (take_missed_input())
            return 4;  // reported once
        // Outside a poll the signal runs the function as always.
        raise(SIGIO);
        if (busy_calls != 2 || take_missed_input())
            return 5;
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST(BusyInput, WithTheHostsSleepBothHeldSignalsAreLeftToIt)
{
    const int status = in_child([] {
        init_systime();
        static int sleeps;
        static bool io_blocked, alarm_open, usr1_open;
        set_signal(reading_input);
        set_input_sleep([](const sigset_t *mask) {
            ++sleeps;
            io_blocked = sigismember(mask, SIGIO) == 1;
            alarm_open = sigismember(mask, SIGALRM) == 0;
            usr1_open = sigismember(mask, SIGUSR1) == 0;
        });
        hold_io_and_alarm();
        // A pending input signal is no reason to leave the sleep out.
        raise(SIGIO);
        wait_for_signal();
        if (sleeps != 1 || busy_calls != 0)
            return 1;
        // Input stays held in the sleep; the tick and other signals reach
        // their handlers there.
        if (!io_blocked || !alarm_open || !usr1_open)
            return 2;
        wait_for_signal();
        if (sleeps != 2 || busy_calls != 0)
            return 4;
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST(SignalInput, InstalledHandlersStayAndOnlyTheInputSignalRestartsCalls)
{
    const int status = in_child([] {
        static volatile sig_atomic_t usr1;
        signal_no_reset(SIGUSR1, [](int) { usr1 = usr1 + 1; });
        raise(SIGUSR1);
        raise(SIGUSR1);
        if (usr1 != 2)
            return 1;
        struct sigaction sa;
        sigaction(SIGUSR1, nullptr, &sa);
        if (sa.sa_flags & (SA_RESTART | SA_RESETHAND))
            return 2;
        signal_no_reset(SIGIO, SIG_IGN);
        signal_no_reset(SIGIO, [](int) {});
        sigaction(SIGIO, nullptr, &sa);
        if (!(sa.sa_flags & SA_RESTART))
            return 3;
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST(SignalInput, CtrlCHookRunsAndCanBeRemoved)
{
    const int status = in_child([] {
        static volatile sig_atomic_t hits;
        set_ctrl_c_hook([] { hits = hits + 1; });
        raise(SIGINT);
        if (hits != 1)
            return 1;
        set_ctrl_c_hook(nullptr);
        struct sigaction sa;
        sigaction(SIGINT, nullptr, &sa);
        return sa.sa_handler == SIG_DFL ? 0 : 2;
    });
    EXPECT_EQ(status, 0);
}

TEST(ClockSignal, TerminalIsArmedAndABadDescriptorFails)
{
    log_capture logs;
    refclockio rio{};
    rio.fd = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(rio.fd, 0);
    EXPECT_EQ(init_clock_sig(&rio), 0);
    EXPECT_TRUE(fcntl(rio.fd, F_GETFL) & O_ASYNC);
    EXPECT_EQ(fcntl(rio.fd, F_GETOWN), getpid());
    close(rio.fd);
    EXPECT_EQ(init_clock_sig(&rio), 1);
    EXPECT_EQ(logs.count("init_clock_sig: ioctl(I_SETSIG, S_INPUT) failed: Bad file descriptor"),
              1);
}

TEST(MoveFd, BoundaryFollowsTheDescriptorLimit)
{
    struct row {
        rlim_t limit;
        int boundary;
    };
    for (const row r : {row{25, 15}, row{1024, 20}, row{8, 0}, row{12, 2}}) {
        const int status = in_child([r] {
            struct rlimit rl;
            getrlimit(RLIMIT_NOFILE, &rl);
            rl.rlim_cur = r.limit;
            // Start from a clean low range so descriptor 3 is free.
            for (int fd = 3; fd < 64; fd++)
                close(fd);
            if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
                return 10;
            const int fd = open("/dev/null", O_RDONLY);
            if (fd != 3)
                return 11;
            const int moved = move_fd(fd);
            if (r.boundary <= fd) {
                return moved == fd ? 0 : 12;
            }
            // The lowest free descriptor at or above the boundary; the old one closed.
            if (moved != r.boundary)
                return 13;
            if (fcntl(fd, F_GETFD) != -1)
                return 14;
            // A descriptor already above the boundary stays.
            const int high = fcntl(moved, F_DUPFD, r.boundary + 1);
            return move_fd(high) == high ? 0 : 15;
        });
        EXPECT_EQ(status, 0) << "limit " << r.limit;
    }
}

TEST(MoveFd, KeepsCloseOnExec)
{
    const int status = in_child([] {
        const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        const int moved = move_fd(fd);
        if (moved < 20)
            return 1;
        return (fcntl(moved, F_GETFD) & FD_CLOEXEC) ? 0 : 2;
    });
    EXPECT_EQ(status, 0);
}
