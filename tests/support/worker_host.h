// A minimal host for the worker library in a test: it watches the
// response descriptors the library hands it and runs the completions on
// the calling (main) thread, as the daemon's main loop does.
#ifndef WORKER_HOST_H
#define WORKER_HOST_H

#include <poll.h>
#include <time.h>

#include <functional>
#include <mutex>
#include <vector>

#include "ntp_worker.h"
#include "waiting.h"

namespace worker_host {

struct hook_call {
    int fd;
    int remove_it;
};

// What the library told the host.
inline std::vector<hook_call> &hook_calls()
{
    static std::vector<hook_call> calls;
    return calls;
}
inline std::vector<unsigned> &timeout_calls()
{
    static std::vector<unsigned> calls;
    return calls;
}

inline void record_addremove(int fd, int, int remove_it)
{
    hook_calls().push_back({fd, remove_it});
}

using waiting::monotonic_now;

// Serves response descriptors until done() holds or seconds pass; true
// when done() held.
inline bool pump_until(const std::function<bool()> &done, double seconds)
{
    const double deadline = monotonic_now() + seconds;
    while (!done()) {
        const double left = deadline - monotonic_now();
        if (left <= 0) {
            return false;
        }
        std::vector<pollfd> fds;
        std::vector<blocking_child *> owners;
        for (size_t i = 0; i < blocking_children_alloc; i++) {
            blocking_child *c = blocking_children[i];
            if (c != nullptr && c->resp_read_pipe != -1) {
                fds.push_back({c->resp_read_pipe, POLLIN, 0});
                owners.push_back(c);
            }
        }
        const int wait_ms = static_cast<int>(left * 1000) + 1;
        const int n = poll(fds.data(), fds.size(), wait_ms < 50 ? wait_ms : 50);
        if (n <= 0) {
            continue;
        }
        for (size_t i = 0; i < fds.size(); i++) {
            if (fds[i].revents & (POLLIN | POLLHUP)) {
                process_blocking_resp(owners[i]);
            }
        }
    }
    return true;
}

}  // namespace worker_host

#endif
