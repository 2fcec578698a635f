// Shared pieces of clockprobe's unit tests: a scratch directory, file
// helpers and a rate-limit clock that opens a fresh window for every line.
#ifndef CLOCKPROBE_TEST_SUPPORT_H
#define CLOCKPROBE_TEST_SUPPORT_H

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ntp_syslog_limit.h"

namespace cp_test {

struct scratch_dir {
    std::filesystem::path path;
    scratch_dir()
    {
        char tmpl[] = "/tmp/clockprobe-unit-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~scratch_dir() { std::filesystem::remove_all(path); }
    std::string file(const std::string &name) const { return (path / name).string(); }
};

inline void write_file(const std::string &path, const std::string &text)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

inline std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Every rate-limited line finds a window of its own, so tables of cases
// see every line.
inline double far_apart_clock()
{
    static double t = 0;
    t += 1000.0;
    return t;
}

inline void log_every_line() { msyslog_limit_set_clock(&far_apart_clock); }

}  // namespace cp_test

#endif
