// The portable part of the worker: choosing a child for each request,
// running completions on the main thread, the idle time-out, and the
// worker's dispatch loop. Threads, semaphores and rings live in
// work_thread.cpp.
#include "ntp_worker.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "ntp_assert.h"
#include "ntp_malloc.h"
#include "ntp_syslog.h"

// Passes blocking work, here address lookups, to worker children and delivers the results through
// callbacks. queue_blocking_request picks a child slot, stamps a header and sends it;
// blocking_child_common serves requests in the child until one fails or none comes;
// process_blocking_resp then runs the completion callbacks. intres_req_pending links the two ends:
// it rises before a send and falls before a callback, and at zero in shared-child mode the idle
// timer is armed. With worker_per_query set, a request takes a free slot instead and the child is
// told to exit after answering.
blocking_child **blocking_children;
size_t blocking_children_alloc;
int worker_per_query;
int intres_req_pending;
addremove_io_fd_func addremove_io_fd;
intres_timeout_func intres_timeout_hook;
int worker_idle_seconds = 180;

namespace {

constexpr u_int32 NO_CHILD = 4294967295u;
constexpr size_t CHILDREN_ALLOC_INC = 4;
constexpr size_t RESP_DRAIN_BYTES = 32;

u_int32 base_child_slot = NO_CHILD;  // the shared child, once chosen

// The input signal's handler reads the children array: it must never
// see it half moved.
void grow_children()
{
    sigset_t block, saved;
    sigemptyset(&block);
    sigaddset(&block, SIGIO);
    pthread_sigmask(SIG_BLOCK, &block, &saved);
    const size_t old_alloc = blocking_children_alloc;
    const size_t new_alloc = old_alloc + CHILDREN_ALLOC_INC;
    // Null marks a free slot, so the four added entries have to come back zeroed. The array and
    // its size change under the same signal block.
    blocking_children = static_cast<blocking_child **>(
        ereallocz(blocking_children, new_alloc * sizeof(blocking_child *),
                  old_alloc * sizeof(blocking_child *), 1));
    blocking_children_alloc = new_alloc;
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

// The first empty or reusable slot (its reusable mark cleared), else a
// new one at the end.
u_int32 available_blocking_child_slot()
{
    for (size_t idx = 0; idx < blocking_children_alloc; idx++) {
        blocking_child *c = blocking_children[idx];
        if (c == nullptr) {
            return static_cast<u_int32>(idx);
        }
        if (c->reusable) {
            c->reusable = 0;
            return static_cast<u_int32>(idx);
        }
    }
    // The old size is the index of the first new entry: with 4 slots all taken, the array grows to
    // 8 and slot 4 is returned.
    const size_t slot = blocking_children_alloc;
    grow_children();
    return static_cast<u_int32>(slot);
}

blocking_child *new_child()
{
    auto *c = static_cast<blocking_child *>(emalloc_zero(sizeof(blocking_child)));
    // 0 is a valid descriptor, so the zero fill cannot stand for an unopened pipe;
    // process_blocking_resp tests for -1.
    c->resp_read_pipe = -1;
    c->resp_write_pipe = -1;
    pthread_mutex_init(&c->lock, nullptr);
    return c;
}

void drain_response_pipe(blocking_child *c)
{
    char scratch[RESP_DRAIN_BYTES];
    ssize_t rc;
    do {
        rc = read(c->resp_read_pipe, scratch, sizeof scratch);
    } while (rc == -1 && errno == EINTR);
}

int open_file_limit()
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
        return static_cast<int>(rl.rlim_cur);
    }
    return static_cast<int>(sysconf(_SC_OPEN_MAX));
}

// Arms (seconds > 0) or cancels (0) the host's idle timer, if it has one.
void intres_timeout_req(u_int seconds)
{
    if (intres_timeout_hook != nullptr) {
        intres_timeout_hook(seconds);
    }
}

}  // namespace

int queue_blocking_request(blocking_work_req rtype, void *req, size_t reqsize,
                           blocking_work_callback done_func, void *context)
{
    if (req == nullptr || reqsize == 0) {
        return 1;
    }
    blocking_pipe_header hdr = {};
    hdr.octets = sizeof(hdr) + reqsize;
    hdr.magic_sig = BLOCKING_REQ_MAGIC;
    hdr.rtype = rtype;
    hdr.done_func = done_func;
    hdr.context = context;

    u_int32 slot;
    if (worker_per_query) {
        slot = available_blocking_child_slot();
    } else {
        if (base_child_slot == NO_CHILD) {
            base_child_slot = available_blocking_child_slot();
        } else if (blocking_children[base_child_slot] != nullptr) {
            blocking_children[base_child_slot]->reusable = 0;
        }
        slot = base_child_slot;
        // The first outstanding request stops the idle timer, whose handler insists that nothing
        // is pending.
        if (intres_req_pending == 0) {
            intres_timeout_req(0);
        }
    }
    intres_req_pending++;
    INSIST(slot < blocking_children_alloc);
    if (blocking_children[slot] == nullptr) {
        blocking_children[slot] = new_child();
    }
    hdr.child_idx = slot;
    return send_blocking_req_internal(blocking_children[slot], &hdr, req);
}

void process_blocking_resp(blocking_child *c)
{
    REQUIRE(c != nullptr);
    for (;;) {
        // Emptied before the response is fetched, so that a wake-up written after this point is
        // not swallowed along with the earlier ones.
        if (c->resp_read_pipe != -1) {
            drain_response_pipe(c);
        }
        blocking_pipe_header *resp = receive_blocking_resp_internal(c);
        if (resp == nullptr) {
            break;
        }
        INSIST(resp->magic_sig == BLOCKING_RESP_MAGIC);
        // Counted down before the callback, which may queue another request. With a shared child,
        // the count drops from 1 to 0, the new request cancels the timer and makes it 1 again, and
        // the test after the loop then leaves the timer alone.
        intres_req_pending--;
        // The payload starts right behind the header and is freed after the call, so the callback
        // must copy what it wants to keep.
        resp->done_func(resp->rtype, resp->context, resp->octets - sizeof(*resp), resp + 1);
        std::free(resp);
    }
    if (!worker_per_query) {
        if (intres_req_pending == 0) {
            intres_timeout_req(static_cast<u_int>(worker_idle_seconds));
        }
    } else if (c->thread_ref != nullptr) {
        req_child_exit(c);
    }
}

void worker_idle_timer_fired(void)
{
    INSIST(intres_req_pending == 0);
    intres_timeout_req(0);
    for (size_t idx = 0; idx < blocking_children_alloc; idx++) {
        blocking_child *c = blocking_children[idx];
        if (c != nullptr && c->thread_ref != nullptr) {
            req_child_exit(c);
        }
    }
}

int blocking_child_common(blocking_child *c)
{
    for (;;) {
        blocking_pipe_header *req = receive_blocking_req_internal(c);
        if (req == nullptr) {
            break;
        }
        INSIST(req->magic_sig == BLOCKING_REQ_MAGIC);
        int rc;
        switch (req->rtype) {
        case BLOCKING_GETADDRINFO: rc = blocking_getaddrinfo(c, req); break;
        default:
            msyslog(LOG_ERR, "unknown req %d to blocking worker", static_cast<int>(req->rtype));
            rc = -1;
            break;
        }
        std::free(req);
        if (rc != 0) {
            break;
        }
    }
    return 0;
}

void close_all_beyond(int keep)
{
    const int limit = open_file_limit();
    // One call closes the whole range; if it fails, the loop closes descriptors one by one up to
    // the open-file limit. With keep = 2, both start at 3.
    if (close_range(static_cast<unsigned>(keep) + 1, ~0u, 0) == 0) {
        return;
    }
    for (int fd = keep + 1; fd < limit; fd++) {
        close(fd);
    }
}

void close_all_except(int keep)
{
    for (int fd = 0; fd < keep; fd++) {
        close(fd);
    }
    close_all_beyond(keep);
}

int pipe_socketpair(int fds[2], int *is_pipe)
{
    int pipe_used = 0;
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        // A pipe is one-way, fds[0] reading and fds[1] writing, unlike the socket pair, so a
        // caller that has to know the difference passes is_pipe.
        if (pipe(fds) != 0) {
            return -1;
        }
        pipe_used = 1;
    }
    if (is_pipe != nullptr) {
        *is_pipe = pipe_used;
    }
    return 0;
}
