// What code under test writes, caught: into a stream handed to it, into
// the process's standard output or error, or from a child process that is
// to end the program. The tests' one set of such captures (GoogleTest's
// own capture of the standard streams stands beside them).
#ifndef TESTS_SUPPORT_OUTPUT_CAPTURE_H
#define TESTS_SUPPORT_OUTPUT_CAPTURE_H

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace output_capture {

// Runs fn with a memory stream (fn(FILE *)); what it wrote.
template <typename Fn>
std::string written(Fn fn)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *fp = open_memstream(&buf, &len);
    if (fp == nullptr)
        std::abort();
    fn(fp);
    std::fclose(fp);
    std::string out(buf, len);
    std::free(buf);
    return out;
}

// Redirects one descriptor (1 or 2) into a temporary file for the life
// of the object; text() ends the capture and returns what was written.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd)
    {
        std::fflush(nullptr);
        saved_ = dup(fd_);
        char tmpl[] = "/tmp/tempus-capture-XXXXXX";
        file_ = mkstemp(tmpl);
        unlink(tmpl);
        dup2(file_, fd_);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    ~Descriptor() { text(); }

    std::string text()
    {
        if (file_ < 0)
            return captured_;
        std::fflush(nullptr);
        dup2(saved_, fd_);
        close(saved_);
        lseek(file_, 0, SEEK_SET);
        char buf[4096];
        ssize_t n;
        while ((n = read(file_, buf, sizeof buf)) > 0)
            captured_.append(buf, static_cast<size_t>(n));
        close(file_);
        file_ = -1;
        return captured_;
    }

private:
    int fd_;
    int saved_ = -1;
    int file_ = -1;
    std::string captured_;
};

// How a child ended: its exit status (1000 + the wait status when it did
// not exit), and what it wrote to its standard output.
struct ChildResult {
    int status;
    std::string out;
};

// Runs body in a child whose standard output goes to the test; body is to
// end the program itself (a return exits 99).
template <typename F>
ChildResult in_child(F body)
{
    int fds[2];
    if (pipe(fds) != 0)
        return {-1, {}};
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDOUT_FILENO);
        body();
        _exit(99);
    }
    close(fds[1]);
    ChildResult r{-1, {}};
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        r.out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status;
    return r;
}

}  // namespace output_capture

#endif
