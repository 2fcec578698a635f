// Shared helpers of the configuration tests: texts as files, the scanner
// and the parser pointed at them, and the log lines they wrote.
#ifndef CONFIG_TESTLIB_H
#define CONFIG_TESTLIB_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "ntp_config.h"
#include "ntp_parser.h"
#include "ntp_scanner.h"
#include "ntp_syslog.h"
#include "log_capture.h"
#include "output_capture.h"

namespace config_test {

namespace fs = std::filesystem;

// A directory of the test's own, removed with everything in it.
class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/tempus-config-XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path_); }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    // Writes text into the named file of the directory; its path.
    std::string write(const std::string &name, const std::string &text) const
    {
        const std::string file = (fs::path(path_) / name).string();
        std::ofstream(file, std::ios::binary) << text;
        return file;
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

inline std::string slurp(const std::string &file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The shared capture of every log line of the test; the directory the
// callers name is not needed for it.
class LogCapture : public log_capture {
public:
    explicit LogCapture(const TempDir &) {}
};

// Parses the file at path into cfgt, as the start-up does.
inline void parse_file(const std::string &path)
{
    init_syntax_tree(&cfgt);
    ASSERT_EQ(lex_init_stack(path.c_str()), 0) << path;
    cfgt.source.value.s = estrdup(path.c_str());
    yyparse();
    lex_drain_stack();
}

// Parses text as run-time configuration text from the named requester.
inline void parse_remote(const std::string &text, const char *requester = "127.0.0.1")
{
    std::memset(&remote_config, 0, sizeof(remote_config));
    std::snprintf(remote_config.buffer, sizeof(remote_config.buffer), "%s", text.c_str());
    init_syntax_tree(&cfgt);
    const std::string name = std::string("remote config from ") + requester;
    lex_init_remote(name.c_str());
    yyparse();
    lex_drain_stack();
    input_from_file = 1;
    ip_file = nullptr;
    cfgt.source.attr = CONF_SOURCE_NTPQ;
    cfgt.source.value.s = estrdup(requester);
}

// The written-back text of a tree.
inline std::string dump(config_tree *tree, int comment = 0)
{
    return output_capture::written([&](FILE *f) { dump_config_tree(tree, f, comment); });
}

}  // namespace config_test

#endif
