// kerntune: reports the kernel's clock tick and tick adjustment and the
// adjustment to recommend, and writes new values of the kernel variables
// tick, tickadj, dosynctodr and noprintf when it can locate them.
//
// On Linux it locates none of them: there is no kernel memory device to
// read them from and no name list to find them in. The kernel's tick
// exists only as adjtimex's clock-rate control (a value per user tick,
// which changes the clock's rate when set), so it is neither read nor
// set here: the report holds the values derived from the clock-tick rate
// and every write is refused.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ntp_getopt.h"
#include "ntp_stdlib.h"
#include "ntp_syslog.h"
#include "ntp_types.h"

namespace {

int writetickadj = 0;
int writeopttickadj = 0;
int unsetdosync = 0;
int writetick = 0;
int quiet = 0;
int setnoprintf = 0;
int dokmem = 1;

const char *kmem = "/dev/kmem";  // the kernel memory device, were there one
const char *file = nullptr;      // what the write path opens; never located here
int fd = -1;

// What the open-failure line names when no file was located.
constexpr char kNoFile[] = "(no kernel variable file)";

[[noreturn]] void usage()
{
    std::fprintf(stderr, "usage: %s [-Adkpqs] [-a newadj] [-t newtick]\n", progname);
    std::exit(2);
}

// The offsets of the four variables; 0 for each one not found, which on
// this platform is every one.
void getoffsets(u_long *tick, u_long *tickadj, u_long *dosync, u_long *noprintf)
{
    *tick = 0;
    *tickadj = 0;
    *dosync = 0;
    *noprintf = 0;
}

int openfile(const char *name, int mode)
{
    if (name == nullptr) {
        std::fprintf(stderr, "%s: open %s: ", progname, kNoFile);
        errno = ENOENT;
        std::perror("");
        std::exit(1);
    }
    const int ifd = open(name, mode);
    if (ifd < 0) {
        std::fprintf(stderr, "%s: open %s: ", progname, name);
        std::perror("");
        std::exit(1);
    }
    return ifd;
}

void readvar(int ifd, u_long off, int32 *var)
{
    if (lseek(ifd, static_cast<off_t>(off), SEEK_SET) == -1) {
        std::fprintf(stderr, "%s: lseek fails: ", progname);
        std::perror("");
        std::exit(1);
    }
    const ssize_t i = read(ifd, var, sizeof(int32));
    if (i < 0) {
        std::fprintf(stderr, "%s: read fails: ", progname);
        std::perror("");
        std::exit(1);
    }
    if (i != sizeof(int32)) {
        std::fprintf(stderr, "%s: read expected %d, got %d\n", progname,
                     static_cast<int>(sizeof(int32)), static_cast<int>(i));
        std::exit(1);
    }
}

void writevar(int ofd, u_long off, int32 var)
{
    if (lseek(ofd, static_cast<off_t>(off), SEEK_SET) == -1) {
        std::fprintf(stderr, "%s: lseek fails: ", progname);
        std::perror("");
        std::exit(1);
    }
    if (write(ofd, &var, sizeof var) != static_cast<ssize_t>(sizeof var)) {
        std::fprintf(stderr, "%s: write fails: ", progname);
        std::perror("");
        std::exit(1);
    }
}

// A progress text (with value in place of its %d, if it has one).
void progress(const char *fmt, int value)
{
    if (!quiet) {
        if (std::strchr(fmt, '%') != nullptr)
            std::fprintf(stderr, fmt, value);
        else
            std::fputs(fmt, stderr);
        std::fflush(stderr);
    }
}

void done()
{
    if (!quiet)
        std::fprintf(stderr, "done!\n");
}

// A decimal option value of 1 or more; the message and an error otherwise.
bool positive(const char *text, const char *what, int *out)
{
    long v;
    if (!atoint(text, &v) || v < 1) {
        std::fprintf(stderr, "%s: unlikely value for %s: %s\n", progname, what, text);
        return false;
    }
    *out = static_cast<int>(v);
    return true;
}

}  // namespace

int main(int argc, char *argv[])
{
    init_lib();
    progname = argv[0];

    int c;
    bool errflg = false;
    while ((c = ntp_getopt(argc, argv, "a:Adkpqst:")) != -1) {
        switch (c) {
        case 'a':
            if (!positive(ntp_optarg, "tickadj", &writetickadj))
                errflg = true;
            break;
        case 'A': writeopttickadj = 1; break;
        case 'd': ++debug; break;
        case 'k': dokmem = 1; break;
        case 'p': setnoprintf = 1; break;
        case 'q': quiet = 1; break;
        case 's': unsetdosync = 1; break;
        case 't':
            if (!positive(ntp_optarg, "tick", &writetick))
                errflg = true;
            break;
        default: errflg = true; break;
        }
    }
    if (errflg || ntp_optind != argc)
        usage();
    // Nothing reads the device or the -k switch: no variable is ever located.
    (void)kmem;
    (void)dokmem;

    u_long tick_offset, tickadj_offset, dosync_offset, noprintf_offset;
    getoffsets(&tick_offset, &tickadj_offset, &dosync_offset, &noprintf_offset);
    if (debug) {
        std::printf("tick offset = %lu\n", tick_offset);
        std::printf("tickadj offset = %lu\n", tickadj_offset);
        std::printf("dosynctodr offset = %lu\n", dosync_offset);
        std::printf("noprintf offset = %lu\n", noprintf_offset);
    }

    int errs = 0;
    if (writetick && tick_offset == 0) {
        std::fprintf(stderr, "No tick kernel variable\n");
        ++errs;
    }
    if (writeopttickadj && tickadj_offset == 0) {
        std::fprintf(stderr, "No tickadj kernel variable\n");
        ++errs;
    }
    if (unsetdosync && dosync_offset == 0) {
        std::fprintf(stderr, "No dosynctodr kernel variable\n");
        ++errs;
    }
    if (setnoprintf && noprintf_offset == 0) {
        std::fprintf(stderr, "No noprintf kernel variable\n");
        ++errs;
    }

    int32 tick = 0, tickadj = 0, dosynctodr = 0, noprintf = 0;
    if (tick_offset != 0) {
        int32 tmp;
        readvar(fd, tick_offset, &tmp);
        if (!quiet)
            std::printf("KERNEL %s = %d nsec\n", "nsec_per_tick", tmp);
        tick = tmp / 1000;
    }
    if (tickadj_offset != 0) {
        int32 tmp;
        readvar(fd, tickadj_offset, &tmp);
        tickadj = (tmp + 999) / 1000;
        tickadj /= 1000;
        if (tickadj == 0)
            tickadj = 1;
    }
    if (dosync_offset != 0)
        readvar(fd, dosync_offset, &dosynctodr);
    if (noprintf_offset != 0)
        readvar(fd, noprintf_offset, &noprintf);
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }

    if (unsetdosync && dosync_offset == 0) {
        std::fprintf(stderr, "%s: can't find %s in namelist\n", progname, "dosynctodr");
        std::exit(1);
    }

    const long hz = sysconf(_SC_CLK_TCK);
    const int ptick = hz > 0 ? static_cast<int>(1000000 / hz) : 0;
    int ptickadj = hz > 0 ? static_cast<int>(500 / hz) : 0;
    if (ptickadj == 0)
        ptickadj = 1;

    if (!quiet) {
        if (tick_offset != 0)
            std::printf("KERNEL tick = %d usec (from %s kernel variable)\n", tick, "nsec_per_tick");
        std::printf("PRESET tick = %d usec\n", ptick);
        if (tickadj_offset != 0)
            std::printf("KERNEL tickadj = %d usec (from %s kernel variable)\n", tickadj,
                        "<this can't happen>");
        std::printf("PRESET tickadj = %d usec\n", ptickadj);
        if (dosync_offset != 0)
            std::printf("dosynctodr is %s\n", dosynctodr ? "on" : "off");
        if (noprintf_offset != 0)
            std::printf("kernel level printf's: %s\n", noprintf ? "off" : "on");
    }

    if (tick == 0)
        tick = ptick;
    if (tick <= 0) {
        std::fprintf(stderr, "%s: the value of tick is silly!\n", progname);
        std::exit(1);
    }

    if (!quiet) {
        std::printf("KERNEL hz = %d\n", static_cast<int>(hz));
        std::printf("calculated hz = %d.%02d Hz\n", 1000000 / tick,
                    100000000 / tick - 100 * (1000000 / tick));
    }

    const int recommend_tickadj = (tick * 500 + 999999) / 1000000;
    if (tickadj_offset != 0 && !quiet)
        std::printf("recommended value of tickadj = %d us\n", recommend_tickadj);

    if (writetickadj == 0 && !writeopttickadj && !unsetdosync && writetick == 0 && !setnoprintf)
        std::exit(errs ? 1 : 0);

    if (writetickadj == 0 && writeopttickadj)
        writetickadj = recommend_tickadj;

    fd = openfile(file, O_WRONLY);

    if (setnoprintf && noprintf_offset != 0) {
        progress("setting noprintf: ", 0);
        writevar(fd, noprintf_offset, 1);
        done();
    }
    if (writetick && tick_offset != 0) {
        progress("writing tick, value %d: ", writetick);
        writevar(fd, tick_offset, writetick);
        done();
    }
    if (writetickadj && tickadj_offset != 0) {
        progress("writing tickadj, value %d: ", writetickadj);
        writevar(fd, tickadj_offset, writetickadj);
        done();
    }
    if (unsetdosync && dosync_offset != 0) {
        progress("zeroing dosynctodr: ", 0);
        writevar(fd, dosync_offset, 0);
        done();
    }
    close(fd);
    std::exit(errs ? 1 : 0);
}
