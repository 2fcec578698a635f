// The `ip` command for tests that build their own network namespace.
#ifndef TESTS_SUPPORT_NETNS_IP_H
#define TESTS_SUPPORT_NETNS_IP_H

#include <cstdlib>
#include <string>

// Runs /usr/sbin/ip with these arguments, its output discarded; whether it
// succeeded.
inline bool ip(const std::string &args)
{
    const std::string cmd = "/usr/sbin/ip " + args + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

#endif
