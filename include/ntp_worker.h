// Blocking work on a worker thread ("blocking child"): the main thread
// queues a request, the worker does the work and queues a response and
// writes one byte to a descriptor the host watches; the host then lets
// process_blocking_resp run the completion functions on its main thread.
#ifndef NTP_WORKER_H
#define NTP_WORKER_H

#include <pthread.h>
#include <semaphore.h>

#include <cstddef>
#include <ctime>

#include "ntp_types.h"

// The kinds of blocking work.
typedef enum {
    BLOCKING_GETNAMEINFO = 0,  // reserved: no program issues it
    BLOCKING_GETADDRINFO = 1,
} blocking_work_req;

// The mark in every message header.
typedef enum : u_int32 {
    BLOCKING_REQ_MAGIC = 0x510c7ecf,
    BLOCKING_RESP_MAGIC = 0x510c7e54,
} blocking_magic_sig;

// A completion: kind, the requester's context, body size and body.
typedef void (*blocking_work_callback)(blocking_work_req, void *context, size_t bodysize,
                                       void *body);

// The head of every request and response; the body follows it in the
// same allocation.
struct blocking_pipe_header {
    size_t octets;  // the whole message, header included
    blocking_magic_sig magic_sig;
    blocking_work_req rtype;
    u_int32 child_idx;  // the slot the request was queued to
    blocking_work_callback done_func;
    void *context;
};

static_assert(sizeof(blocking_pipe_header) == 40, "the message header is 40 octets");

typedef pthread_t *thr_ref;
typedef sem_t *sem_ref;

// One worker. The two rings and their indices are guarded by `lock`.
struct blocking_child {
    int reusable;                      // the thread has ended and was cleaned up
    thr_ref thread_ref;                // present while a thread has been started
    u_int32 thread_id;                 // cleared when the thread ends
    blocking_pipe_header **workitems;  // request ring
    size_t workitems_alloc;
    size_t next_workitem;              // main thread puts here
    size_t next_workeritem;            // worker takes here
    blocking_pipe_header **responses;  // response ring
    size_t responses_alloc;
    size_t next_response;          // worker puts here
    size_t next_workresp;          // main thread takes here
    sem_ref blocking_req_ready;    // posted once per queued request
    sem_ref wake_scheduled_sleep;  // posted to cut a retry sleep short
    int resp_read_pipe;            // -1 when closed
    int resp_write_pipe;           // -1 when closed
    int ispipe;                    // the pair is a pipe, not a socket pair
    void *resp_read_ctx;           // the host's own
    pthread_mutex_t lock;
};

// The host hook that starts (remove_it 0) or stops (1) watching a
// response descriptor.
typedef void (*addremove_io_fd_func)(int fd, int is_pipe, int remove_it);

extern blocking_child **blocking_children;  // slots; an empty one holds none
extern size_t blocking_children_alloc;
extern int worker_per_query;    // 0: one shared child; 1: one child per request
extern int intres_req_pending;  // requests queued and not yet completed
extern addremove_io_fd_func addremove_io_fd;
// Seconds without work after which the shared child is stopped (180).
extern int worker_idle_seconds;

// The host hook for the shared child's idle timer: a positive value arms
// it that many seconds from now, 0 cancels it. A host that sets none has
// no idle timer, and its shared child lives until the program ends.
typedef void (*intres_timeout_func)(u_int seconds);
extern intres_timeout_func intres_timeout_hook;

// Queues a copy of body for a worker; 0 when queued, 1 for an empty body.
int queue_blocking_request(blocking_work_req rtype, void *req, size_t reqsize,
                           blocking_work_callback done_func, void *context);
// Runs the completion functions of every response waiting for c.
void process_blocking_resp(blocking_child *c);
// The host's idle deadline passed: asks every running child to end.
void worker_idle_timer_fired(void);
// Wakes every child sleeping before a retry.
void interrupt_worker_sleep(void);
// Closes every descriptor but keep.
void close_all_except(int keep);
// Closes every descriptor above keep.
void close_all_beyond(int keep);
// Two connected descriptors (a socket pair, else a pipe); 0, or -1.
int pipe_socketpair(int fds[2], int *is_pipe);

// Worker side: fills the header from the request's and queues it; 0, or -1.
int queue_blocking_response(blocking_child *c, blocking_pipe_header *resp, size_t respsize,
                            const blocking_pipe_header *req);
// Sleeps seconds or until woken; 0 after the full time, -1 when woken or on error.
int worker_sleep(blocking_child *c, time_t seconds);

// The worker's handler for BLOCKING_GETADDRINFO (name resolution); 0 to go on.
int blocking_getaddrinfo(blocking_child *c, blocking_pipe_header *req);

// ---- between the portable part and the thread part of this module ----

// Main thread: stores a copy of hdr and its body in c's request ring
// (starting c's thread when it has none) and wakes the worker; 0.
int send_blocking_req_internal(blocking_child *c, blocking_pipe_header *hdr, void *data);
// Main thread: the next response of c, or none. A gone notice cleans up
// the child (restarting it for requests that were still waiting) and
// also yields none.
blocking_pipe_header *receive_blocking_resp_internal(blocking_child *c);
// Main thread: asks c's thread to end.
void req_child_exit(blocking_child *c);
// Worker: the next request, or none for the exit request.
blocking_pipe_header *receive_blocking_req_internal(blocking_child *c);
// Worker: serves requests until the exit request or a failure.
int blocking_child_common(blocking_child *c);

#endif
