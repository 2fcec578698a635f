// A /dev of the test's own: a mount namespace with a tmpfs on /dev and a
// private devpts, so that a driver's device (/dev/wwvb0 and the like) can
// be a pty the test holds. Needs the super-user; the host's /dev is never
// touched.
#ifndef TESTS_SUPPORT_REFCLOCK_DEVFS_H
#define TESTS_SUPPORT_REFCLOCK_DEVFS_H

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace devfs {

// Makes the private /dev once per process; false when it cannot be had.
inline bool ready()
{
    static const bool ok = [] {
        if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0)
            return false;
        if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return false;
        if (mount("devfs-test", "/dev", "tmpfs", MS_NOSUID, "mode=755") != 0)
            return false;
        if (mkdir("/dev/pts", 0755) != 0 ||
            mount("devpts", "/dev/pts", "devpts", 0, "newinstance,ptmxmode=0666,mode=620") != 0)
            return false;
        if (symlink("pts/ptmx", "/dev/ptmx") != 0)
            return false;
        return true;
    }();
    return ok;
}

// A pty whose slave is /dev/<name>; the master, non-blocking, or -1.
inline int pty_as(const std::string &name)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        return -1;
    const std::string link = "/dev/" + name;
    unlink(link.c_str());
    if (symlink(ptsname(master), link.c_str()) != 0) {
        close(master);
        return -1;
    }
    return master;
}

// What the program wrote to the slave so far.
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

}  // namespace devfs

#endif
