// Dropping privileges on Linux: user, group and jail as given, and of the
// capabilities only the rights to set the clock and to bind privileged
// ports. Capabilities belong to each thread, so the switch is arranged to
// strip every other thread (the resolver worker may already run) as well.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <memory>
#include <pwd.h>
#include <string>
#include <sys/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "ntp_syslog.h"
#include "tempusd.h"

namespace {

struct cap_deleter {
    void operator()(void *p) const { cap_free(p); }
};
using cap_ptr = std::unique_ptr<std::remove_pointer_t<cap_t>, cap_deleter>;

// The rights kept while the ids are switched, and for good.
constexpr cap_value_t kSwitchSet[] = {CAP_SYS_TIME, CAP_NET_BIND_SERVICE, CAP_SETUID, CAP_SETGID};
constexpr cap_value_t kKeptSet[] = {CAP_SYS_TIME, CAP_NET_BIND_SERVICE};

// A uid that is not root, used to pass the other threads through a switch
// away from root, which is what clears their capabilities.
constexpr uid_t kBounceUid = 65534;

[[noreturn]] void drop_failed() { std::exit(-1); }

bool wholly_number(const char *text, unsigned long *value)
{
    if (!std::isdigit(static_cast<unsigned char>(text[0])))
        return false;
    char *end = nullptr;
    errno = 0;
    *value = std::strtoul(text, &end, 0);
    return errno == 0 && *end == '\0';
}

template <std::size_t N>
bool wanted(cap_value_t cap, const cap_value_t (&set)[N])
{
    for (cap_value_t c : set)
        if (c == cap)
            return true;
    return false;
}

// Makes the calling thread's permitted and effective sets those members
// of set it holds now; nothing inheritable.
template <std::size_t N>
bool limit_caps(const cap_value_t (&set)[N])
{
    cap_ptr cur(cap_get_proc());
    cap_ptr next(cap_init());
    if (!cur || !next)
        return false;
    for (cap_value_t c : set) {
        cap_flag_value_t have = CAP_CLEAR;
        if (cap_get_flag(cur.get(), c, CAP_PERMITTED, &have) == 0 && have == CAP_SET) {
            cap_set_flag(next.get(), CAP_PERMITTED, 1, &c, CAP_SET);
            cap_set_flag(next.get(), CAP_EFFECTIVE, 1, &c, CAP_SET);
        }
    }
    return cap_set_proc(next.get()) == 0;
}

// Nothing outside the kept set can come back through a program run later.
bool limit_bounding_set()
{
    const int last = static_cast<int>(cap_max_bits());
    for (cap_value_t c = 0; c < last; ++c) {
        if (wanted(c, kKeptSet) || CAP_IS_SUPPORTED(c) == 0 || cap_get_bound(c) != 1)
            continue;
        if (cap_drop_bound(c) != 0)
            return false;
    }
    return true;
}

void find_user()
{
    unsigned long num = 0;
    struct passwd *pw = nullptr;
    if (wholly_number(user, &num)) {
        sw_uid = static_cast<uid_t>(num);
        errno = 0;
        pw = getpwuid(sw_uid);
        if (pw == nullptr) {
            errno = 0;
            msyslog(LOG_ERR, "Cannot find user ID %s", user);
            drop_failed();
        }
        std::free(user);
        user = strdup(pw->pw_name);
        if (user == nullptr)
            drop_failed();
    } else {
        errno = 0;
        pw = getpwnam(user);
        if (pw == nullptr) {
            if (errno != 0)
                msyslog(LOG_ERR, "getpwnam(%s) failed: %m", user);
            else
                msyslog(LOG_ERR, "Cannot find user `%s'", user);
            drop_failed();
        }
        sw_uid = pw->pw_uid;
    }
    sw_gid = pw->pw_gid;
}

void find_group()
{
    unsigned long num = 0;
    if (wholly_number(group, &num)) {
        sw_gid = static_cast<gid_t>(num);
        return;
    }
    struct group *gr = getgrnam(group);
    if (gr == nullptr) {
        msyslog(LOG_ERR, "Cannot find group `%s'", group);
        drop_failed();
    }
    sw_gid = gr->gr_gid;
}

void enter_jail()
{
    if (chdir(chrootdir) != 0) {
        msyslog(LOG_ERR, "Cannot chdir() to `%s': %m", chrootdir);
        drop_failed();
    }
    if (chroot(chrootdir) != 0) {
        msyslog(LOG_ERR, "Cannot chroot() to `%s': %m", chrootdir);
        drop_failed();
    }
    if (chdir("/") != 0) {
        msyslog(LOG_ERR, "Cannot chdir() to`root after chroot(): %m");
        drop_failed();
    }
}

// Staying root: leaving root, which the C library does in every thread,
// takes every capability from the threads that did not ask to keep them;
// only this thread then comes back, by a call that changes this thread
// alone. A thread that already ran stays on the other uid without rights.
void strip_other_threads()
{
    if (setresuid(kBounceUid, kBounceUid, kBounceUid) != 0) {
        msyslog(LOG_ERR, "Cannot setresuid() to %ld: %m", static_cast<long>(kBounceUid));
        drop_failed();
    }
    // Leaving root cleared the effective set; the permitted one is kept.
    if (!limit_caps(kSwitchSet)) {
        msyslog(LOG_ERR, "cap_set_proc() failed:%m");
        drop_failed();
    }
    if (syscall(SYS_setresuid, 0, 0, 0) != 0) {
        msyslog(LOG_ERR, "Cannot setresuid() to %ld: %m", 0L);
        drop_failed();
    }
}

}  // namespace

void ntpd_drop_privileges(void)
{
    if (user != nullptr)
        find_user();
    if (group != nullptr)
        find_group();
    if (chrootdir != nullptr)
        enter_jail();

    // Only this thread keeps its rights across the switch of ids.
    if (prctl(PR_SET_KEEPCAPS, 1L, 0L, 0L, 0L) != 0) {
        msyslog(LOG_ERR, "prctl(PR_SET_KEEPCAPS) failed:%m");
        drop_failed();
    }
    if (!limit_bounding_set()) {
        msyslog(LOG_ERR, "cap_drop_bound() failed:%m");
        drop_failed();
    }
    if (!limit_caps(kSwitchSet)) {
        msyslog(LOG_ERR, "cap_set_proc() failed:%m");
        drop_failed();
    }

    const std::string group_text = group ? group : std::to_string(sw_gid);
    if (user != nullptr && initgroups(user, sw_gid) != 0) {
        msyslog(LOG_ERR, "Cannot initgroups() to user `%s': %m", user);
        drop_failed();
    }
    if (setgid(sw_gid) != 0) {
        msyslog(LOG_ERR, "Cannot setgid() to group `%s': %m", group_text.c_str());
        drop_failed();
    }
    if (setegid(sw_gid) != 0) {
        msyslog(LOG_ERR, "Cannot setegid() to group `%s': %m", group_text.c_str());
        drop_failed();
    }
    if (user != nullptr && sw_uid != 0) {
        if (setuid(sw_uid) != 0) {
            msyslog(LOG_ERR, "Cannot setuid() to user `%s': %m", user);
            drop_failed();
        }
        if (seteuid(sw_uid) != 0) {
            msyslog(LOG_ERR, "Cannot seteuid() to user `%s': %m", user);
            drop_failed();
        }
    } else {
        strip_other_threads();
    }

    // The right to change ids goes last.
    if (!limit_caps(kKeptSet)) {
        msyslog(LOG_ERR, "cap_set_proc() failed:%m");
        drop_failed();
    }
    if (cap_reset_ambient() != 0 && errno != EINVAL) {
        msyslog(LOG_ERR, "cap_reset_ambient() failed:%m");
        drop_failed();
    }
    if (prctl(PR_SET_KEEPCAPS, 0L, 0L, 0L, 0L) != 0 ||
        prctl(PR_SET_NO_NEW_PRIVS, 1L, 0L, 0L, 0L) != 0) {
        msyslog(LOG_ERR, "prctl() failed:%m");
        drop_failed();
    }
}
