// A small program for the clock tests: it steps, slews, disciplines and
// reads the clock through the C library, one operation per argument, and
// prints one line per operation. Run only through the test runner.
//
//   read                  clock_gettime(CLOCK_REALTIME)
//   step:D                clock_settime to now + D seconds
//   settime:S.N           clock_settime to S seconds N nanoseconds
//   settimeofday:D        settimeofday to now + D seconds
//   slew:D                adjtime(D) and the slew it replaced
//   slewleft              adjtime(NULL) and the slew outstanding
//   ntpadj:M[:f=v,...]    ntp_adjtime with modes M and fields
//                         (offset freq maxerror esterror status constant tick)
//   kread                 ntp_adjtime with no mode bits
//   adjtimex:M[:f=v,...]  the same through adjtimex
//   clockadj:M[:f=v,...]  the same through clock_adjtime(CLOCK_REALTIME)
//   touch-maxerror        ntp_adjtime writing back the maximum error just read
//   gettime               ntp_gettime
//   sleep:S               waits S seconds (monotonic)
//   fork-step:D           a forked child steps by D; the parent reads after it
//   sigread:N             N slews while a 1 ms timer's handler reads the clock
//   mono                  realtime minus monotonic time
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <sys/time.h>
#include <sys/timex.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs clock operations in command-line order inside one process, so an argument sees the clock as
// the earlier ones left it. The main function first checks the process's capabilities, then splits
// an argument into operation and value and hands the value to a handler. Relative steps go through
// signed 64-bit nanoseconds and are converted to timespec or timeval just before the call. Refused
// calls are reported as text in the output line, not through the exit code. The signal counters
// are the state shared between the timer handler and the sigread loop.
constexpr int kCapSysTime = 25;

// Symbolic names keep output lines comparable as text; an errno outside this list prints as
// "other", so a test expecting a new code needs a case here.
const char *err_name(int e)
{
    switch (e) {
    case 0: return "0";
    case EPERM: return "EPERM";
    case EINVAL: return "EINVAL";
    case ENOSYS: return "ENOSYS";
    case EFAULT: return "EFAULT";
    case EOPNOTSUPP: return "EOPNOTSUPP";
    default: return "other";
    }
}

// True when any capability set of this process still holds the right to
// set the clock; the probe then refuses to do anything.
bool may_set_clock()
{
    // Being an ordinary user is not enough to pass: the bounding set counts too, so the right must
    // also be gone from CapBnd.
    std::ifstream in("/proc/self/status");
    std::string line;
    bool seen = false;
    while (std::getline(in, line)) {
        for (const char *key : {"CapInh:", "CapPrm:", "CapEff:", "CapBnd:", "CapAmb:"}) {
            if (line.rfind(key, 0) == 0) {
                seen = true;
                // The mask is hexadecimal after a tab, which strtoull skips. Bit 25 is 0x2000000,
                // so a mask of 000001ffffffffff makes the probe refuse.
                unsigned long long v = std::strtoull(line.c_str() + std::strlen(key), nullptr, 16);
                if (v & (1ULL << kCapSysTime))
                    return true;
            }
        }
    }
    // If the file can't be opened or holds none of the keys, nothing is proved about the process,
    // so the answer is "may set" and the probe stops.
    return !seen;
}

// Searches the process's own memory map for the library's file name. The result is only printed in
// the first output line; it does not decide whether the operations run. An unreadable map counts
// as not loaded.
bool shim_loaded()
{
    std::ifstream in("/proc/self/maps");
    std::string line;
    while (std::getline(in, line))
        if (line.find("libsimclock_preload") != std::string::npos)
            return true;
    return false;
}

int64_t now_ns(clockid_t clk)
{
    timespec ts;
    clock_gettime(clk, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Splits by floor, so the fraction stays between 0 and 999999999 for negative input too, as in a
// normalised timespec.
std::string fmt_ns(int64_t ns)
{
    char buf[64];
    int64_t s = ns / 1000000000LL, r = ns % 1000000000LL;
    if (r < 0) {
        r += 1000000000LL;
        --s;
    }
    std::snprintf(buf, sizeof buf, "%lld.%09lld", static_cast<long long>(s),
                  static_cast<long long>(r));
    return buf;
}

// Parses decimal seconds and rounds to the nearest nanosecond, halves away from zero; the cast
// alone would cut toward zero and could lose one. Text that is no number gives 0, so a step with
// an empty value sets the clock to the time just read.
int64_t seconds_to_ns(const std::string &s)
{
    char *end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    return static_cast<int64_t>(v * 1e9 + (v < 0 ? -0.5 : 0.5));
}

// Keeps tv_nsec within 0 to 999999999, which clock_settime demands. Division truncates toward
// zero, so -250000000 first gives 0 s and -250000000 ns, and the borrow turns that into -1 s and
// 750000000 ns.
timespec to_ts(int64_t ns)
{
    timespec ts;
    ts.tv_sec = ns / 1000000000LL;
    ts.tv_nsec = ns % 1000000000LL;
    if (ts.tv_nsec < 0) {
        ts.tv_nsec += 1000000000LL;
        --ts.tv_sec;
    }
    return ts;
}

// Prints errno as 0 unless rc is negative, because a successful call may leave an old value there.
// The callers pass errno in, since later library calls could change it.
void print_rc(const char *op, const std::string &arg, int rc, int e, const std::string &extra = "")
{
    std::printf("%s %s rc=%d errno=%s%s%s\n", op, arg.c_str(), rc, err_name(rc < 0 ? e : 0),
                extra.empty() ? "" : " ", extra.c_str());
}

// "M[:f=v,...]" into a timex request.
bool parse_timex(const std::string &spec, timex *tx)
{
    std::memset(tx, 0, sizeof *tx);
    size_t colon = spec.find(':');
    // Base 0 lets the modes be written as 0x2, 2 or 02. Without a colon the whole text is the
    // number and the other fields stay zero.
    tx->modes = static_cast<unsigned>(std::strtoul(spec.substr(0, colon).c_str(), nullptr, 0));
    if (colon == std::string::npos)
        return true;
    std::string rest = spec.substr(colon + 1);
    size_t pos = 0;
    while (pos < rest.size()) {
        size_t comma = rest.find(',', pos);
        std::string item =
            rest.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        // Moving to the end after the last item ends the loop, so a trailing comma is accepted; an
        // empty item between two commas has no "=" and is rejected.
        pos = comma == std::string::npos ? rest.size() : comma + 1;
        size_t eq = item.find('=');
        if (eq == std::string::npos)
            return false;
        std::string key = item.substr(0, eq);
        long v = std::strtol(item.c_str() + eq + 1, nullptr, 0);
        if (key == "offset")
            tx->offset = v;
        else if (key == "freq")
            tx->freq = v;
        else if (key == "maxerror")
            tx->maxerror = v;
        else if (key == "esterror")
            tx->esterror = v;
        else if (key == "status")
            tx->status = static_cast<int>(v);
        else if (key == "constant")
            tx->constant = v;
        else if (key == "tick")
            tx->tick = v;
        else
            return false;
    }
    return true;
}

std::string timex_fields(const timex &tx)
{
    char buf[256];
    std::snprintf(
        buf, sizeof buf,
        "offset=%ld freq=%ld maxerror=%ld esterror=%ld status=%d constant=%ld tick=%ld tai=%d",
        tx.offset, tx.freq, tx.maxerror, tx.esterror, tx.status, tx.constant, tx.tick, tx.tai);
    return buf;
}

// Shared by the three timex calls. A spec that doesn't parse makes no call at all. Success is rc
// >= 0 rather than 0, because these calls return the clock state, and the fields printed are those
// the call wrote back.
void op_timex(const char *name, const std::string &arg, int (*call)(timex *))
{
    timex tx;
    if (!parse_timex(arg, &tx)) {
        std::printf("%s %s bad-arguments\n", name, arg.c_str());
        return;
    }
    errno = 0;
    int rc = call(&tx);
    int e = errno;
    print_rc(name, arg, rc, e, rc >= 0 ? timex_fields(tx) : "");
}

// These wrappers give the three calls one signature, so that they can be passed as the call
// parameter; clock_adjtime needs its clock argument fixed here.
int call_ntp_adjtime(timex *tx) { return ntp_adjtime(tx); }
int call_adjtimex(timex *tx) { return adjtimex(tx); }
int call_clock_adjtime(timex *tx) { return clock_adjtime(CLOCK_REALTIME, tx); }

// The value printed after "set=" is the target asked for, shown whether or not the call succeeded,
// so a test can compare a later read with it.
void op_step(const std::string &arg)
{
    int64_t target = now_ns(CLOCK_REALTIME) + seconds_to_ns(arg);
    timespec ts = to_ts(target);
    errno = 0;
    int rc = clock_settime(CLOCK_REALTIME, &ts);
    print_rc("step", arg, rc, errno, "set=" + fmt_ns(target));
}

// The part after the dot is a count of nanoseconds, not a decimal fraction: 100.5 means 100 s and
// 5 ns. It is passed on without to_ts, so a test can hand over an out-of-range count such as
// 1000000000.
void op_settime(const std::string &arg)
{
    size_t dot = arg.find('.');
    timespec ts{};
    ts.tv_sec = std::strtoll(arg.substr(0, dot).c_str(), nullptr, 10);
    ts.tv_nsec =
        dot == std::string::npos ? 0 : std::strtol(arg.substr(dot + 1).c_str(), nullptr, 10);
    errno = 0;
    int rc = clock_settime(CLOCK_REALTIME, &ts);
    print_rc("settime", arg, rc, errno);
}

void op_settimeofday(const std::string &arg)
{
    int64_t target = now_ns(CLOCK_REALTIME) + seconds_to_ns(arg);
    timespec ts = to_ts(target);
    // Cuts to whole microseconds, 123456789 ns becoming 123456; "set=" prints this cut value, the
    // one really passed.
    timeval tv{ts.tv_sec, ts.tv_nsec / 1000};
    errno = 0;
    int rc = settimeofday(&tv, nullptr);
    char buf[64];
    std::snprintf(buf, sizeof buf, "set=%lld.%06ld", static_cast<long long>(tv.tv_sec),
                  static_cast<long>(tv.tv_usec));
    print_rc("settimeofday", arg, rc, errno, buf);
}

std::string fmt_tv(const timeval &tv)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "old=%lld.%06ld", static_cast<long long>(tv.tv_sec),
                  static_cast<long>(tv.tv_usec));
    return buf;
}

void op_slew(const std::string &arg)
{
    int64_t us = seconds_to_ns(arg) / 1000;
    // Both parts carry the sign of the delta: -1.5 s becomes -1 s and -500000 microseconds.
    timeval delta{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    timeval old{};
    errno = 0;
    int rc = adjtime(&delta, &old);
    print_rc("slew", arg, rc, errno, rc == 0 ? fmt_tv(old) : "");
}

void op_slewleft()
{
    timeval old{};
    errno = 0;
    int rc = adjtime(nullptr, &old);
    print_rc("slewleft", "-", rc, errno, rc == 0 ? fmt_tv(old) : "");
}

// The read goes through ntp_adjtime with no mode bits, while the write goes through the given
// call. Clearing the struct in between leaves just the one mode and its value in the request.
void op_touch_maxerror(int (*call)(timex *), const char *name)
{
    timex tx{};
    if (ntp_adjtime(&tx) < 0) {
        print_rc(name, "read", -1, errno);
        return;
    }
    long maxerror = tx.maxerror;
    std::memset(&tx, 0, sizeof tx);
    tx.modes = ADJ_MAXERROR;
    tx.maxerror = maxerror;
    errno = 0;
    int rc = call(&tx);
    print_rc(name, std::to_string(maxerror), rc, errno);
}

void op_gettime()
{
    ntptimeval ntv{};
    errno = 0;
    int rc = ntp_gettime(&ntv);
    char buf[128];
    std::snprintf(buf, sizeof buf, "time=%lld.%06ld maxerror=%ld esterror=%ld",
                  static_cast<long long>(ntv.time.tv_sec), static_cast<long>(ntv.time.tv_usec),
                  ntv.maxerror, ntv.esterror);
    print_rc("gettime", "-", rc, errno, rc >= 0 ? buf : "");
}

void op_sleep(const std::string &arg)
{
    timespec ts = to_ts(seconds_to_ns(arg));
    // clock_nanosleep returns the error number instead of setting errno. On a signal it stores the
    // time left in ts, so the next round waits for the remainder and not the full span.
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {}
    std::printf("sleep %s\n", arg.c_str());
}

void op_fork_step(const std::string &arg)
{
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        timespec ts = to_ts(now_ns(CLOCK_REALTIME) + seconds_to_ns(arg));
        // _exit skips the parent's inherited exit handlers and stdio buffers; the status tells the
        // parent whether the step was accepted.
        _exit(clock_settime(CLOCK_REALTIME, &ts) == 0 ? 0 : 1);
    }
    int status = 0;
    // Waiting first makes sure the parent's read comes after the child's step.
    waitpid(pid, &status, 0);
    std::printf("fork-step %s child=%d parent-read=%s\n", arg.c_str(),
                WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                fmt_ns(now_ns(CLOCK_REALTIME)).c_str());
}

volatile sig_atomic_t g_handler_reads = 0;
volatile sig_atomic_t g_handler_bad = 0;

void on_alarm(int)
{
    // The signal can land between a failed call and the code that reads its errno, so the handler
    // must put the old value back.
    int saved = errno;
    timespec a, b;
    clock_gettime(CLOCK_REALTIME, &a);
    clock_gettime(CLOCK_REALTIME, &b);
    // Going back by one in whole seconds is tolerated: from 100, a second read of 99 passes and 98
    // sets the flag, which then stays set.
    if (b.tv_sec < a.tv_sec - 1)
        g_handler_bad = 1;
    g_handler_reads = g_handler_reads + 1;
    errno = saved;
}

// The signal arrives on the thread doing the updates, so a handler's read may fall inside adjtime
// or ntp_adjtime. The counters are not reset, so a second sigread in one run adds to the first.
void op_sigread(const std::string &arg)
{
    long n = std::strtol(arg.c_str(), nullptr, 10);
    struct sigaction sa {};
    sa.sa_handler = on_alarm;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGALRM, &sa, nullptr);
    itimerval it{{0, 1000}, {0, 1000}};
    setitimer(ITIMER_REAL, &it, nullptr);
    int failures = 0;
    for (long i = 0; i < n; ++i) {
        // Alternating -100 and +100 microseconds keeps the requests from adding up in one
        // direction.
        timeval delta{0, (i % 2) ? 100 : -100}, old{};
        if (adjtime(&delta, &old) != 0)
            ++failures;
        timex tx{};
        ntp_adjtime(&tx);
        if (i % 64 == 0) {
            timespec ts{0, 200000};
            nanosleep(&ts, nullptr);
        }
    }
    // A zero timer value disarms it, so the counters have settled before they are printed.
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    // A zero delta replaces the last slew, so none of it carries over into the next operation.
    timeval zero{0, 0};
    adjtime(&zero, nullptr);
    std::printf("sigread %s failures=%d handler_reads=%d bad=%d\n", arg.c_str(), failures,
                static_cast<int>(g_handler_reads), static_cast<int>(g_handler_bad));
}

}  // namespace

int main(int argc, char **argv)
{
    // Must come before any output. Into a pipe stdout would otherwise be fully buffered, and lines
    // would not appear as the operations happen.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (may_set_clock()) {
        std::fprintf(stderr,
                     "simclock_probe: refusing to run while this process may set the clock\n");
        return 3;
    }
    std::printf("probe pid=%d shim=%d uid=%d\n", static_cast<int>(getpid()), shim_loaded() ? 1 : 0,
                static_cast<int>(getuid()));
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Splits at the first colon only: ntpadj:0x1:offset=5 gives the operation ntpadj and the
        // value 0x1:offset=5.
        size_t colon = a.find(':');
        std::string op = a.substr(0, colon);
        std::string arg = colon == std::string::npos ? "" : a.substr(colon + 1);
        if (op == "read")
            std::printf("read %s\n", fmt_ns(now_ns(CLOCK_REALTIME)).c_str());
        else if (op == "step")
            op_step(arg);
        else if (op == "settime")
            op_settime(arg);
        else if (op == "settimeofday")
            op_settimeofday(arg);
        else if (op == "slew")
            op_slew(arg);
        else if (op == "slewleft")
            op_slewleft();
        else if (op == "ntpadj")
            op_timex("ntpadj", arg, call_ntp_adjtime);
        else if (op == "adjtimex")
            op_timex("adjtimex", arg, call_adjtimex);
        else if (op == "clockadj")
            op_timex("clockadj", arg, call_clock_adjtime);
        else if (op == "kread")
            op_timex("kread", "0", call_ntp_adjtime);
        else if (op == "touch-maxerror")
            op_touch_maxerror(call_ntp_adjtime, "touch-maxerror");
        else if (op == "clockadj-maxerror")
            op_touch_maxerror(call_clock_adjtime, "clockadj-maxerror");
        else if (op == "gettime")
            op_gettime();
        else if (op == "sleep")
            op_sleep(arg);
        else if (op == "fork-step")
            op_fork_step(arg);
        else if (op == "sigread")
            op_sigread(arg);
        else if (op == "mono")
            std::printf("mono %s\n",
                        fmt_ns(now_ns(CLOCK_REALTIME) - now_ns(CLOCK_MONOTONIC)).c_str());
        else {
            // Operations before the unknown one have already run and printed their lines.
            std::fprintf(stderr, "simclock_probe: unknown operation %s\n", a.c_str());
            return 2;
        }
    }
    return 0;
}
