// The worker thread: order of requests and responses, ring growth, the
// idle time-out and restart, a request that races the exit request, one
// child per request, the retry sleep, and the descriptor helpers.
//
// The test stands in for the name lookup: its blocking_getaddrinfo runs
// a scripted command from the request body on the worker thread.
#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "fresh_process.h"
#include "ntp_worker.h"
#include "worker_host.h"

namespace {

// The host's idle hook: records every request.
void record_idle_timeout(u_int seconds) { worker_host::timeout_calls().push_back(seconds); }

enum command : int {
    ECHO = 0,       // answer with the serial
    GATE = 1,       // wait until the test opens the gate, then answer
    SLEEP = 2,      // worker_sleep(arg seconds), answer with its result
    FAIL_AFTER = 3  // answer, then end the worker loop as a failing handler does
};

struct work {
    int cmd;
    int serial;
    int arg;
};

struct answer {
    int serial;
    int result;
    double elapsed;
};

std::mutex gate_lock;
std::condition_variable gate_cv;
bool gate_open;
std::atomic<int> worker_served{0};

void open_gate()
{
    std::lock_guard<std::mutex> g(gate_lock);
    gate_open = true;
    gate_cv.notify_all();
}

struct completion {
    int serial;
    int result;
    double elapsed;
    void *context;
};
std::vector<completion> completions;

void done(blocking_work_req rtype, void *context, size_t size, void *body)
{
    EXPECT_EQ(rtype, BLOCKING_GETADDRINFO);
    EXPECT_EQ(size, sizeof(answer));
    const auto *a = static_cast<const answer *>(body);
    completions.push_back({a->serial, a->result, a->elapsed, context});
}

int queue_work(int cmd, int serial, int arg = 0)
{
    work w{cmd, serial, arg};
    return queue_blocking_request(BLOCKING_GETADDRINFO, &w, sizeof w, done,
                                  reinterpret_cast<void *>(static_cast<intptr_t>(serial)));
}

bool wait_completions(size_t n, double seconds = 10)
{
    return worker_host::pump_until([n] { return completions.size() >= n; }, seconds);
}

blocking_child *shared_child()
{
    for (size_t i = 0; i < blocking_children_alloc; i++) {
        if (blocking_children[i] != nullptr) {
            return blocking_children[i];
        }
    }
    return nullptr;
}

void setup_host()
{
    addremove_io_fd = worker_host::record_addremove;
    intres_timeout_hook = record_idle_timeout;
}

}  // namespace

// The worker's handler for the scripted commands.
int blocking_getaddrinfo(blocking_child *c, blocking_pipe_header *req)
{
    const auto *w = reinterpret_cast<const work *>(req + 1);
    const double start = worker_host::monotonic_now();
    answer a{w->serial, 0, 0};
    if (w->cmd == GATE) {
        std::unique_lock<std::mutex> g(gate_lock);
        gate_cv.wait(g, [] { return gate_open; });
    } else if (w->cmd == SLEEP) {
        a.result = worker_sleep(c, w->arg);
    }
    a.elapsed = worker_host::monotonic_now() - start;
    worker_served++;
    auto *resp =
        static_cast<blocking_pipe_header *>(std::malloc(sizeof(blocking_pipe_header) + sizeof a));
    std::memcpy(resp + 1, &a, sizeof a);
    if (queue_blocking_response(c, resp, sizeof(blocking_pipe_header) + sizeof a, req) != 0) {
        return -1;
    }
    return w->cmd == FAIL_AFTER ? -1 : 0;
}

TEST(Worker, RequestsAndResponsesKeepTheirOrderWhileBothRingsGrow)
{
    if (!fresh_process::in_fresh_copy())
        return;
    setup_host();
    // The first request holds the worker while nineteen more queue up
    // behind it: the request ring must grow past its first 16 places.
    ASSERT_EQ(queue_work(GATE, 0), 0);
    for (int i = 1; i < 20; i++) {
        ASSERT_EQ(queue_work(ECHO, i), 0);
    }
    EXPECT_EQ(intres_req_pending, 20);
    open_gate();
    // Let the worker answer everything before the main thread takes any
    // response: the response ring must grow from its first 4 places.
    for (int spin = 0; spin < 1000 && worker_served < 20; spin++) {
        usleep(10000);
    }
    ASSERT_EQ(worker_served.load(), 20);
    ASSERT_TRUE(wait_completions(20));
    ASSERT_EQ(completions.size(), 20u);
    for (int i = 0; i < 20; i++) {
        EXPECT_EQ(completions[i].serial, i);
        EXPECT_EQ(completions[i].context, reinterpret_cast<void *>(static_cast<intptr_t>(i)));
    }
    EXPECT_EQ(intres_req_pending, 0);
    blocking_child *c = shared_child();
    ASSERT_NE(c, nullptr);
    EXPECT_GE(c->workitems_alloc, 32u);
    EXPECT_GE(c->responses_alloc, 20u);
    // Nothing pending: the idle timer is armed for the default time.
    ASSERT_FALSE(worker_host::timeout_calls().empty());
    EXPECT_EQ(worker_host::timeout_calls().back(), 180u);
}

TEST(Worker, HostWithoutAnIdleHookIsServedAndItsChildStays)
{
    if (!fresh_process::in_fresh_copy())
        return;
    addremove_io_fd = worker_host::record_addremove;
    ASSERT_EQ(intres_timeout_hook, nullptr);
    ASSERT_EQ(queue_work(ECHO, 1), 0);
    ASSERT_TRUE(wait_completions(1));
    EXPECT_EQ(completions[0].serial, 1);
    EXPECT_EQ(intres_req_pending, 0);
    EXPECT_TRUE(worker_host::timeout_calls().empty());
    blocking_child *c = shared_child();
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c->thread_ref, nullptr);
}

TEST(Worker, EmptyBodyIsRefused)
{
    if (!fresh_process::in_fresh_copy())
        return;
    setup_host();
    work w{};
    EXPECT_EQ(queue_blocking_request(BLOCKING_GETADDRINFO, &w, 0, done, nullptr), 1);
    EXPECT_EQ(intres_req_pending, 0);
    EXPECT_EQ(blocking_children_alloc, 0u);
}

TEST(Worker, IdleChildEndsAndTheNextRequestRestartsItInTheSameSlot)
{
    if (!fresh_process::in_fresh_copy())
        return;
    setup_host();
    worker_idle_seconds = 2;
    ASSERT_EQ(queue_work(ECHO, 1), 0);
    ASSERT_TRUE(wait_completions(1));
    EXPECT_EQ(worker_host::timeout_calls().back(), 2u);
    blocking_child *c = shared_child();
    ASSERT_NE(c, nullptr);
    const int first_fd = c->resp_read_pipe;
    ASSERT_NE(first_fd, -1);
    ASSERT_EQ(worker_host::hook_calls().size(), 1u);
    EXPECT_EQ(worker_host::hook_calls()[0].remove_it, 0);

    // The host's timer fires: the thread ends and the main thread notices.
    worker_idle_timer_fired();
    EXPECT_EQ(worker_host::timeout_calls().back(), 0u);
    ASSERT_TRUE(worker_host::pump_until([c] { return c->thread_ref == nullptr; }, 10));
    EXPECT_TRUE(c->reusable);
    EXPECT_EQ(c->resp_read_pipe, -1);
    EXPECT_EQ(c->resp_write_pipe, -1);
    ASSERT_EQ(worker_host::hook_calls().size(), 2u);
    EXPECT_EQ(worker_host::hook_calls()[1].fd, first_fd);
    EXPECT_EQ(worker_host::hook_calls()[1].remove_it, 1);
    // The gone notice re-arms the idle timer; its expiry sends nothing.
    EXPECT_EQ(worker_host::timeout_calls().back(), 2u);
    worker_idle_timer_fired();
    EXPECT_EQ(c->thread_ref, nullptr);

    ASSERT_EQ(queue_work(ECHO, 2), 0);
    EXPECT_EQ(shared_child(), c);
    EXPECT_FALSE(c->reusable);
    ASSERT_NE(c->thread_ref, nullptr);
    ASSERT_TRUE(wait_completions(2));
    EXPECT_EQ(completions[1].serial, 2);
    EXPECT_EQ(blocking_children_alloc, 4u);
    ASSERT_EQ(worker_host::hook_calls().size(), 3u);
    EXPECT_EQ(worker_host::hook_calls()[2].remove_it, 0);
}

TEST(Worker, RequestQueuedBehindTheExitRequestIsStillServedOnce)
{
    if (!fresh_process::in_fresh_copy())
        return;
    setup_host();
    ASSERT_EQ(queue_work(ECHO, 1), 0);
    ASSERT_TRUE(wait_completions(1));
    blocking_child *c = shared_child();
    for (int round = 0; round < 20; round++) {
        worker_idle_timer_fired();
        ASSERT_EQ(queue_work(ECHO, 100 + round), 0);
        ASSERT_TRUE(wait_completions(2 + round)) << "round " << round;
        EXPECT_EQ(completions.back().serial, 100 + round);
        EXPECT_EQ(intres_req_pending, 0);
        // Settle: whichever way the race went, the child ends up running
        // or cleaned up, never with a request stranded.
        worker_host::pump_until([] { return false; }, 0.05);
    }
    EXPECT_EQ(completions.size(), 21u);
    EXPECT_EQ(shared_child(), c);
}

TEST(Worker, WorkerThatEndsOnAFailureIsNoticedAndReplaced)
{
    if (!fresh_process::in_fresh_copy())
        return;
    setup_host();
    ASSERT_EQ(queue_work(FAIL_AFTER, 1), 0);
    blocking_child *c = shared_child();
    ASSERT_TRUE(worker_host::pump_until(
        [c] { return completions.size() == 1 && c->thread_ref == nullptr; }, 10));
    EXPECT_TRUE(c->reusable);
    ASSERT_EQ(queue_work(ECHO, 2), 0);
    ASSERT_TRUE(wait_completions(2));
    EXPECT_EQ(completions[1].serial, 2);
}

TEST(Worker, OneChildPerRequestEndsEachChildAndReusesTheFirstFreeSlot)
{
    if (!fresh_process::in_fresh_copy())
        return;
    setup_host();
    worker_per_query = 1;
    ASSERT_EQ(queue_work(GATE, 1), 0);
    ASSERT_EQ(queue_work(ECHO, 2), 0);
    ASSERT_NE(blocking_children[0], nullptr);
    ASSERT_NE(blocking_children[1], nullptr);
    blocking_child *first = blocking_children[0];
    blocking_child *second = blocking_children[1];
    // The second child answers while the first is held.
    ASSERT_TRUE(worker_host::pump_until([second] { return second->reusable != 0; }, 10));
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].serial, 2);
    EXPECT_EQ(first->reusable, 0);
    // The next request takes the first reusable slot: the second one.
    ASSERT_EQ(queue_work(ECHO, 3), 0);
    EXPECT_EQ(second->reusable, 0);
    open_gate();
    ASSERT_TRUE(worker_host::pump_until(
        [first, second] { return first->reusable && second->reusable; }, 10));
    ASSERT_EQ(completions.size(), 3u);
    EXPECT_EQ(intres_req_pending, 0);
    // No idle timer in this mode.
    EXPECT_TRUE(worker_host::timeout_calls().empty());
}

TEST(Worker, SleepRunsItsTimeOrEndsAtOnceWhenInterrupted)
{
    if (!fresh_process::in_fresh_copy())
        return;
    setup_host();
    ASSERT_EQ(queue_work(SLEEP, 1, 1), 0);
    ASSERT_TRUE(wait_completions(1));
    EXPECT_EQ(completions[0].result, 0);
    EXPECT_GE(completions[0].elapsed, 0.99);

    ASSERT_EQ(queue_work(SLEEP, 2, 30), 0);
    usleep(200000);
    interrupt_worker_sleep();
    ASSERT_TRUE(wait_completions(2, 10));
    EXPECT_EQ(completions[1].result, -1);
    EXPECT_LT(completions[1].elapsed, 5.0);
}

TEST(WorkerDescriptors, CloseAllExceptKeepsOnlyThatDescriptor)
{
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int fds[2];
        if (pipe(fds) != 0 || dup2(fds[0], 3) < 0 || open("/dev/null", O_RDONLY) < 0) {
            _exit(2);
        }
        close_all_except(3);
        // Only 3 may be open; list what is, from a descriptor that we
        // then account for.
        int open_count = 0;
        for (int fd = 0; fd < 1024; fd++) {
            if (fcntl(fd, F_GETFD) != -1) {
                open_count++;
                if (fd != 3) {
                    _exit(3);
                }
            }
        }
        _exit(open_count == 1 ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(WorkerDescriptors, PairCarriesBytesBothWays)
{
    int fds[2];
    int is_pipe = -1;
    ASSERT_EQ(pipe_socketpair(fds, &is_pipe), 0);
    EXPECT_EQ(is_pipe, 0);  // a socket pair is available here
    char byte = 7;
    ASSERT_EQ(write(fds[1], &byte, 1), 1);
    char got = 0;
    ASSERT_EQ(read(fds[0], &got, 1), 1);
    EXPECT_EQ(got, 7);
    close(fds[0]);
    close(fds[1]);
}
