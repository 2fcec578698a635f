// Shared by the key-store tests: a fresh store for each case and the log
// lines the store writes.
#ifndef AUTHTEST_SUPPORT_H
#define AUTHTEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "ntp_keys.h"
#include "ntp_syslog.h"
#include "log_capture.h"

namespace authtest {

// Empties the store and its counters and sets the clock of lifetimes to 0.
inline void fresh_store()
{
    free_auth_mem();
    init_auth();
    authkeylookups = authkeynotfound = authkeyuncached = authnokey = 0;
    authencryptions = authdecryptions = authkeyexpired = 0;
    current_time = 0;
}

// The shared capture: lines() returns the messages (without the
// "name[pid]: " prefix) logged since the last call.
using LogCapture = log_capture;

// The stored secret of a key as a string, or "<none>" without entry or secret.
inline std::string secret_of(keyid_t id)
{
    const symkey *sk = auth_findkey(id);
    if (sk == nullptr || sk->secret == nullptr)
        return "<none>";
    return std::string(reinterpret_cast<const char *>(sk->secret), sk->secretsize);
}

// Octets given as hexadecimal text.
inline std::string unhex(const std::string &hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string hex(const u_char *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; i++) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 15]);
    }
    return out;
}

}  // namespace authtest

#endif
