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

// Sends the log to a file of its own; lines() returns the messages
// (without the "name[pid]: " prefix) logged since the last call.
class LogCapture {
public:
    LogCapture()
    {
        char tmpl[] = "/tmp/tempus-authlog-XXXXXX";
        const int fd = mkstemp(tmpl);
        if (fd >= 0)
            close(fd);
        path_ = tmpl;
        msyslog_include_timestamp = 0;
        EXPECT_EQ(change_logfile(path_.c_str(), 0), 0);
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;
    ~LogCapture() { unlink(path_.c_str()); }

    std::vector<std::string> lines()
    {
        std::fflush(nullptr);
        std::ifstream in(path_);
        in.seekg(static_cast<std::streamoff>(seen_));
        std::vector<std::string> out;
        std::string line;
        while (std::getline(in, line)) {
            seen_ += line.size() + 1;
            const size_t mark = line.find("]: ");
            out.push_back(mark == std::string::npos ? line : line.substr(mark + 3));
        }
        return out;
    }

private:
    std::string path_;
    size_t seen_ = 0;
};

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

} // namespace authtest

#endif
