// The thread side of the worker: POSIX threads, counting semaphores and
// one mutex per child over its two rings. Waits are measured on the
// monotonic clock so that steps of the system clock never stretch or cut
// a retry sleep.
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "iosignal.h"
#include "ntp_assert.h"
#include "ntp_malloc.h"
#include "ntp_syslog.h"
#include "ntp_worker.h"

namespace {

// Ring markers: addresses no message can have.
blocking_pipe_header exit_request_marker;
blocking_pipe_header gone_notice_marker;
blocking_pipe_header *const CHILD_EXIT_REQ = &exit_request_marker;
blocking_pipe_header *const CHILD_GONE_RESP = &gone_notice_marker;

constexpr size_t WORKITEMS_ALLOC_INC = 16;
constexpr size_t RESPONSES_ALLOC_INC = 4;
constexpr size_t THREAD_MINSTACKSIZE = 0x10000;

u_int32 thread_serial;  // main thread only

class child_lock {
public:
    explicit child_lock(blocking_child *c) : c_(c) { pthread_mutex_lock(&c_->lock); }
    ~child_lock() { pthread_mutex_unlock(&c_->lock); }
    child_lock(const child_lock &) = delete;
    child_lock &operator=(const child_lock &) = delete;

private:
    blocking_child *c_;
};

// Grows a full (or not yet allocated) ring by inc places, moving the
// waiting entries in order to the front. Call with the child's lock held.
void ensure_ring_room(blocking_pipe_header **&ring, size_t &alloc, size_t &put, size_t &take,
                      size_t inc)
{
    if (alloc != 0 && ring[put] == nullptr) {
        return;
    }
    const size_t new_alloc = alloc + inc;
    auto **grown = static_cast<blocking_pipe_header **>(
        emalloc_zero(new_alloc * sizeof(blocking_pipe_header *)));
    // A full ring holds an entry in every place, starting at take.
    for (size_t i = 0; i < alloc; i++) {
        grown[i] = ring[(take + i) % alloc];
    }
    std::free(ring);
    ring = grown;
    take = 0;
    put = alloc;
    alloc = new_alloc;
}

void put_request(blocking_child *c, blocking_pipe_header *item)
{
    {
        child_lock guard(c);
        ensure_ring_room(c->workitems, c->workitems_alloc, c->next_workitem, c->next_workeritem,
                         WORKITEMS_ALLOC_INC);
        c->workitems[c->next_workitem] = item;
        c->next_workitem = (c->next_workitem + 1) % c->workitems_alloc;
    }
    sem_post(c->blocking_req_ready);
}

// Worker: stores a response and wakes the main thread's input wait.
int put_response(blocking_child *c, blocking_pipe_header *item)
{
    {
        child_lock guard(c);
        ensure_ring_room(c->responses, c->responses_alloc, c->next_response, c->next_workresp,
                         RESPONSES_ALLOC_INC);
        c->responses[c->next_response] = item;
        c->next_response = (c->next_response + 1) % c->responses_alloc;
    }
    const char zero = 0;
    ssize_t rc;
    do {
        rc = write(c->resp_write_pipe, &zero, 1);
    } while (rc == -1 && errno == EINTR);
    return rc == 1 ? 0 : -1;
}

void wait_semaphore(sem_ref sem)
{
    while (sem_wait(sem) != 0 && errno == EINTR) {}
}

sem_ref create_semaphore(sem_ref old)
{
    if (old != nullptr) {
        sem_destroy(old);
    } else {
        old = static_cast<sem_ref>(emalloc_zero(sizeof(sem_t)));
    }
    sem_init(old, 0, 0);
    return old;
}

void *blocking_thread(void *arg)
{
    auto *c = static_cast<blocking_child *>(arg);
    blocking_child_common(c);
    // However the loop ended, the main thread must learn that this child
    // has no thread any more, or its requests would wait for ever.
    put_response(c, CHILD_GONE_RESP);
    return nullptr;
}

void set_thread_stack(pthread_attr_t *attr)
{
    size_t stacksize = 0;
    int rc = pthread_attr_getstacksize(attr, &stacksize);
    if (rc != 0) {
        errno = rc;
        msyslog(LOG_ERR, "start_blocking_thread: pthread_attr_getstacksize %m");
        return;
    }
    if (stacksize < THREAD_MINSTACKSIZE) {
        rc = pthread_attr_setstacksize(attr, THREAD_MINSTACKSIZE);
        if (rc != 0) {
            errno = rc;
            msyslog(LOG_ERR, "start_blocking_thread: pthread_attr_setstacksize(0x%lx -> 0x%lx) %m",
                    static_cast<u_long>(stacksize), static_cast<u_long>(THREAD_MINSTACKSIZE));
        }
    }
}

void make_response_pair(blocking_child *c)
{
    int fds[2];
    int is_pipe = 0;
    if (pipe_socketpair(fds, &is_pipe) != 0) {
        msyslog(LOG_ERR, "start_blocking_thread: pipe_socketpair() %m");
        std::exit(1);
    }
    fds[0] = move_fd(fds[0]);
    fds[1] = move_fd(fds[1]);
    const int flags = fcntl(fds[0], F_GETFL, 0);
    if (flags == -1) {
        msyslog(LOG_ERR, "start_blocking_thread: fcntl(F_GETFL) %m");
        std::exit(1);
    }
    if (fcntl(fds[0], F_SETFL, flags | O_NONBLOCK) == -1) {
        msyslog(LOG_ERR, "start_blocking_thread: fcntl(F_SETFL, O_NONBLOCK) %m");
        std::exit(1);
    }
    c->resp_read_pipe = fds[0];
    c->resp_write_pipe = fds[1];
    c->ispipe = is_pipe;
    if (addremove_io_fd != nullptr) {
        addremove_io_fd(c->resp_read_pipe, c->ispipe, 0);
    }
}

void start_blocking_thread(blocking_child *c)
{
    REQUIRE(!c->reusable);
    c->blocking_req_ready = create_semaphore(c->blocking_req_ready);
    c->wake_scheduled_sleep = create_semaphore(c->wake_scheduled_sleep);
    make_response_pair(c);

    // Joinable, not detached: after its gone notice the thread still
    // writes the notification byte, and the main thread must not close
    // that descriptor (whose number could then be reused) before the
    // thread is through. The cleanup joins it, which returns at once.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
    set_thread_stack(&attr);

    c->thread_ref = static_cast<thr_ref>(emalloc_zero(sizeof(pthread_t)));
    c->thread_id = ++thread_serial;
    // The thread inherits this mask, so every signal of the host is
    // delivered to the main thread.
    sigset_t block, saved;
    sigemptyset(&block);
    for (int sig : {SIGIO, SIGALRM, SIGUSR1, SIGUSR2, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGBUS}) {
        sigaddset(&block, sig);
    }
    pthread_sigmask(SIG_BLOCK, &block, &saved);
    const int rc = pthread_create(c->thread_ref, &attr, blocking_thread, c);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        errno = rc;
        msyslog(LOG_ERR, "pthread_create() blocking child: %m");
        std::exit(1);
    }
}

// Main thread, after the gone notice: the thread has ended. Returns the
// requests that were queued behind its exit request, in order.
size_t cleanup_after_child(blocking_child *c, blocking_pipe_header ***left)
{
    pthread_join(*c->thread_ref, nullptr);
    std::free(c->thread_ref);
    c->thread_ref = nullptr;
    c->thread_id = 0;
    INSIST(c->resp_read_pipe != -1 && c->resp_write_pipe != -1);
    if (addremove_io_fd != nullptr) {
        addremove_io_fd(c->resp_read_pipe, c->ispipe, 1);
    }
    close(c->resp_read_pipe);
    close(c->resp_write_pipe);
    c->resp_read_pipe = -1;
    c->resp_write_pipe = -1;

    size_t count = 0;
    *left = nullptr;
    child_lock guard(c);
    if (c->workitems_alloc != 0) {
        *left = static_cast<blocking_pipe_header **>(
            emalloc_zero(c->workitems_alloc * sizeof(blocking_pipe_header *)));
    }
    for (size_t i = 0; i < c->workitems_alloc; i++) {
        const size_t at = (c->next_workeritem + i) % c->workitems_alloc;
        blocking_pipe_header *item = c->workitems[at];
        c->workitems[at] = nullptr;
        if (item != nullptr && item != CHILD_EXIT_REQ) {
            (*left)[count++] = item;
        }
    }
    for (size_t i = 0; i < c->responses_alloc; i++) {
        c->responses[i] = nullptr;
    }
    c->next_workitem = c->next_workeritem = 0;
    c->next_response = c->next_workresp = 0;
    c->reusable = 1;
    return count;
}

}  // namespace

int send_blocking_req_internal(blocking_child *c, blocking_pipe_header *hdr, void *data)
{
    REQUIRE(hdr != nullptr && data != nullptr);
    REQUIRE(hdr->octets > sizeof(*hdr));
    if (c->thread_ref == nullptr) {
        {
            child_lock guard(c);
            ensure_ring_room(c->responses, c->responses_alloc, c->next_response, c->next_workresp,
                             RESPONSES_ALLOC_INC);
        }
        start_blocking_thread(c);
    }
    auto *copy = static_cast<blocking_pipe_header *>(emalloc(hdr->octets));
    std::memcpy(copy, hdr, sizeof(*hdr));
    std::memcpy(copy + 1, data, hdr->octets - sizeof(*hdr));
    put_request(c, copy);
    return 0;
}

blocking_pipe_header *receive_blocking_req_internal(blocking_child *c)
{
    wait_semaphore(c->blocking_req_ready);
    blocking_pipe_header *req;
    {
        child_lock guard(c);
        INSIST(c->workitems_alloc != 0);
        req = c->workitems[c->next_workeritem];
        INSIST(req != nullptr);
        c->workitems[c->next_workeritem] = nullptr;
        c->next_workeritem = (c->next_workeritem + 1) % c->workitems_alloc;
    }
    return req == CHILD_EXIT_REQ ? nullptr : req;
}

int queue_blocking_response(blocking_child *c, blocking_pipe_header *resp, size_t respsize,
                            const blocking_pipe_header *req)
{
    resp->octets = respsize;
    resp->magic_sig = BLOCKING_RESP_MAGIC;
    resp->rtype = req->rtype;
    resp->child_idx = req->child_idx;
    resp->context = req->context;
    resp->done_func = req->done_func;
    return put_response(c, resp);
}

blocking_pipe_header *receive_blocking_resp_internal(blocking_child *c)
{
    blocking_pipe_header *resp = nullptr;
    {
        child_lock guard(c);
        if (c->responses_alloc != 0) {
            resp = c->responses[c->next_workresp];
            if (resp != nullptr) {
                c->responses[c->next_workresp] = nullptr;
                c->next_workresp = (c->next_workresp + 1) % c->responses_alloc;
            }
        }
    }
    if (resp != CHILD_GONE_RESP) {
        return resp;
    }
    blocking_pipe_header **left = nullptr;
    const size_t count = cleanup_after_child(c, &left);
    if (count > 0) {
        // Requests queued after the exit request are still owed an answer:
        // a fresh thread in the same slot serves them in their order.
        c->reusable = 0;
        start_blocking_thread(c);
        for (size_t i = 0; i < count; i++) {
            put_request(c, left[i]);
        }
    }
    std::free(left);
    return nullptr;
}

void req_child_exit(blocking_child *c)
{
    REQUIRE(c->thread_ref != nullptr);
    put_request(c, CHILD_EXIT_REQ);
}

int worker_sleep(blocking_child *c, time_t seconds)
{
    struct timespec until;
    if (clock_gettime(CLOCK_MONOTONIC, &until) != 0) {
        msyslog(LOG_ERR, "worker_sleep: clock_gettime() failed: %m");
        return -1;
    }
    until.tv_sec += seconds;
    int rc;
    do {
        rc = sem_clockwait(c->wake_scheduled_sleep, CLOCK_MONOTONIC, &until);
    } while (rc == -1 && errno == EINTR);
    if (rc == 0) {
        return -1;
    }
    if (errno == ETIMEDOUT) {
        return 0;
    }
    msyslog(LOG_ERR, "worker_sleep: sem_timedwait: %m");
    return -1;
}

void interrupt_worker_sleep(void)
{
    for (size_t idx = 0; idx < blocking_children_alloc; idx++) {
        blocking_child *c = blocking_children[idx];
        if (c != nullptr && c->thread_ref != nullptr && c->wake_scheduled_sleep != nullptr) {
            sem_post(c->wake_scheduled_sleep);
        }
    }
}
