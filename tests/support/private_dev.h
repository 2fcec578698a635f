// A test process's own /dev: a private mount namespace with a tmpfs over
// /dev, a devpts instance of its own and a /dev/null, so that a test can
// name a pty as a clock device (/dev/jjy0 -> /dev/pts/N) without touching
// the host's /dev. Needs CAP_SYS_ADMIN (the super-user); a test without it
// skips. The one fixture of its kind: the driver tests, the driver fuzz
// target and the audio benchmark all use it.
#ifndef TESTS_SUPPORT_PRIVATE_DEV_H
#define TESTS_SUPPORT_PRIVATE_DEV_H

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

namespace privdev {

// Makes the private /dev once per process; false when it cannot be had.
inline bool enter()
{
    static const bool done = [] {
        if (unshare(CLONE_NEWNS) != 0)
            return false;
        // Nothing mounted from here on may reach the host.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return false;
        if (mount("privdev", "/dev", "tmpfs", MS_NOSUID, "mode=755") != 0)
            return false;
        if (mkdir("/dev/pts", 0755) != 0)
            return false;
        if (mount("devpts", "/dev/pts", "devpts", 0, "newinstance,ptmxmode=0666,mode=620") != 0)
            return false;
        if (symlink("pts/ptmx", "/dev/ptmx") != 0)
            return false;
        return mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3)) == 0;
    }();
    return done;
}

// A pty whose slave is also /dev/<name>; the master's descriptor
// (non-blocking) or -1.
inline int pty(const std::string &name)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master < 0)
        return -1;
    if (grantpt(master) != 0 || unlockpt(master) != 0) {
        close(master);
        return -1;
    }
    const std::string dev = "/dev/" + name;
    unlink(dev.c_str());
    if (symlink(ptsname(master), dev.c_str()) != 0) {
        close(master);
        return -1;
    }
    return master;
}

// Everything the driver wrote so far.
inline std::string drain(int master)
{
    std::string out;
    char buf[256];
    for (;;) {
        const ssize_t n = read(master, buf, sizeof(buf));
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

}  // namespace privdev

#endif
