// The device shim (test-only, LD_PRELOAD): makes devices of a device
// namespace look like the hardware a program expects. So far one kind:
// DEVSHIM_SERIAL names devices (colon-separated, such as /dev/gps0) whose
// pty is reported by stat and fstat as a serial port (major 4), because
// receiver daemons treat a pty as a test feed and do not export its time.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>

#include <cstdlib>
#include <cstring>

#define SHIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr int kMaxDevices = 8;
constexpr unsigned kSerialMajor = 4;
constexpr unsigned kSerialMinorBase = 64;  // ttyS0

struct Mapped {
    dev_t from;
};

Mapped mapped[kMaxDevices];
int nmapped = -1;

using stat_fn = int (*)(const char *, struct stat *);
using fstat_fn = int (*)(int, struct stat *);
using fstatat_fn = int (*)(int, const char *, struct stat *, int);

template <typename F>
F next(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void load()
{
    if (nmapped >= 0)
        return;
    nmapped = 0;
    const char *list = std::getenv("DEVSHIM_SERIAL");
    if (list == nullptr)
        return;
    static stat_fn real_stat = next<stat_fn>("stat");
    char buf[512];
    std::strncpy(buf, list, sizeof(buf) - 1);
    buf[sizeof(buf) - 1] = '\0';
    for (char *save = nullptr, *p = strtok_r(buf, ":", &save); p && nmapped < kMaxDevices;
         p = strtok_r(nullptr, ":", &save)) {
        struct stat st {};
        if (real_stat && real_stat(p, &st) == 0 && S_ISCHR(st.st_mode))
            mapped[nmapped++].from = st.st_rdev;
    }
}

void rewrite(int rc, struct stat *st)
{
    if (rc != 0 || st == nullptr || !S_ISCHR(st->st_mode))
        return;
    load();
    for (int i = 0; i < nmapped; i++) {
        if (st->st_rdev == mapped[i].from) {
            st->st_rdev = makedev(kSerialMajor, kSerialMinorBase + static_cast<unsigned>(i));
            return;
        }
    }
}

}  // namespace

SHIM_EXPORT int stat(const char *path, struct stat *st)
{
    static stat_fn real = next<stat_fn>("stat");
    const int rc = real(path, st);
    rewrite(rc, st);
    return rc;
}

SHIM_EXPORT int fstat(int fd, struct stat *st)
{
    static fstat_fn real = next<fstat_fn>("fstat");
    const int rc = real(fd, st);
    rewrite(rc, st);
    return rc;
}

SHIM_EXPORT int fstatat(int dirfd, const char *path, struct stat *st, int flags)
{
    static fstatat_fn real = next<fstatat_fn>("fstatat");
    const int rc = real(dirfd, path, st, flags);
    rewrite(rc, st);
    return rc;
}
