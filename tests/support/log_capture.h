// Log lines of a test, caught in a temporary file of its own while the
// capture lives: syslog and the terminal are switched off meanwhile.
#ifndef TESTS_SUPPORT_LOG_CAPTURE_H
#define TESTS_SUPPORT_LOG_CAPTURE_H

#include <cstdio>
#include <string>
#include <vector>

#include "ntp_syslog.h"

struct log_capture {
    FILE *file;
    size_t seen = 0;  // how much of the log lines() has handed out
    log_capture() : file(std::tmpfile())
    {
        syslogit = 0;
        msyslog_term = 0;
        syslog_file = file;
    }
    ~log_capture()
    {
        syslog_file = nullptr;
        std::fclose(file);
    }
    log_capture(const log_capture &) = delete;
    log_capture &operator=(const log_capture &) = delete;

    // Everything logged so far.
    std::string text() const
    {
        std::fflush(file);
        std::rewind(file);
        std::string all;
        char buf[512];
        while (std::fgets(buf, sizeof buf, file) != nullptr)
            all += buf;
        return all;
    }
    // Whether needle stands in the log so far.
    bool has(const std::string &needle) const { return text().find(needle) != std::string::npos; }
    // The messages logged since the last call, without the time stamp and
    // the "name[pid]: " prefix, one per line.
    std::vector<std::string> lines()
    {
        const std::string all = text();
        std::vector<std::string> out;
        size_t at = seen;
        for (size_t nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1) {
            const std::string line = all.substr(at, nl - at);
            const size_t mark = line.find("]: ");
            out.push_back(mark == std::string::npos ? line : line.substr(mark + 3));
        }
        seen = at;
        return out;
    }
    // How often needle stands in the log so far.
    int count(const std::string &needle) const
    {
        const std::string all = text();
        int n = 0;
        for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1))
            ++n;
        return n;
    }
};

#endif
