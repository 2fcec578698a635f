// The receive-buffer pool. The input signal handler and the main loop
// share it without a lock and without blocking the signal on the busy
// path:
// - buffers are taken off the free stack only in the handler, or in the
//   main loop with the input signal blocked; they are given back by a
//   compare-and-swap push that a signal cannot tear (a handler that takes
//   or returns buffers in the middle of the push only makes the swap fail
//   and retry; a push depends on nothing but the top it links to, so a
//   taken buffer coming back on top is harmless);
// - filled buffers are pushed the same way onto the full stack (newest
//   first), and the main loop takes that stack whole with one atomic
//   exchange, which the handler cannot interrupt, and turns it into its
//   pass in arrival order;
// - the pass is the main loop's own, so taking the next of its buffers
//   needs no signal block either.
// Purging runs with the signal blocked and reaches both the full stack
// and the pass. The counters shared by both sides are lock-free atomics.
#include "recvbuff.h"

#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "ntp_assert.h"
#include "ntp_malloc.h"
#include "ntp_syslog.h"

namespace {

static_assert(std::atomic<recvbuf_t *>::is_always_lock_free, "pointer atomics are signal safe");
static_assert(std::atomic<u_long>::is_always_lock_free, "counter atomics are signal safe");

std::atomic<recvbuf_t *> free_recv_list;   // stack: last returned is first taken
std::atomic<recvbuf_t *> full_recv_stack;  // filled buffers, newest first
fifo_anchor<recvbuf> pass_fifo;            // taken by the main loop, not yet consumed
std::atomic<u_long> free_recvbufs;
std::atomic<u_long> full_recvbufs;   // full queue and pass together
std::atomic<u_long> total_recvbufs;  // grown by the main loop, read by the handler
u_long lowater_adds;
std::atomic<u_long> buffer_shortfall;  // wanted and missing since the last growth
bool exit_hook_registered;

// Growth when the pool ran short: the step plus what was missed meanwhile.
constexpr int RECV_INC = 5;

// The most buffers the pool grows to: about 9 MB.
constexpr u_long RECV_LIMIT_DEFAULT = 4096;
std::atomic<u_long> recv_limit{RECV_LIMIT_DEFAULT};

// The bound of the buffers in use. What waits in the pool has been stamped
// on arrival, so a client sees that wait between the receive and transmit
// stamps; it still lengthens the round trip, so the pool holds no more
// than a few milliseconds of work at the measured rate. Beyond it a flood
// costs neither memory nor the reading: the handler leaves what finds no
// buffer in the socket's queue, where the kernel drops what does not fit,
// and counts those drops as when no buffer is free. The floor is one
// read's worth, so that the reads stay batched whatever the estimate.
constexpr double RECV_WAIT_BUDGET = 0.002;  // s of work
constexpr u_long RECV_BOUND_FLOOR = 64;
std::atomic<u_long> recv_bound{RECV_BOUND_FLOOR};

// The service rate: measured over windows of at least this much work and
// this many buffers, and followed by a moving average that takes a
// quarter of each new measurement, so one odd window moves it little.
constexpr double RATE_WINDOW_SECONDS = 0.02;
constexpr u_long RATE_WINDOW_SERVED = 64;
constexpr double RATE_WEIGHT = 0.25;
double service_rate;  // buffers a second; 0 before the first window
u_long window_served;
double window_seconds;

void update_bound()
{
    const u_long limit = recv_limit.load(std::memory_order_relaxed);
    u_long bound = RECV_BOUND_FLOOR;
    const double wanted = service_rate * RECV_WAIT_BUDGET;
    if (wanted > static_cast<double>(bound)) {
        bound = wanted < static_cast<double>(limit) ? static_cast<u_long>(wanted) : limit;
    }
    recv_bound.store(bound < limit ? bound : limit, std::memory_order_relaxed);
}

// Datagrams that found no buffer while the pool was at its limit, and
// when that was last logged (one line a minute at most).
constexpr double LIMIT_LOG_INTERVAL = 60.0;
u_long limit_missed;
double limit_logged_at = -1.0;

double mono_now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Any context.
void push_free(recvbuf_t *rb)
{
    rb->link = free_recv_list.load(std::memory_order_relaxed);
    while (!free_recv_list.compare_exchange_weak(rb->link, rb, std::memory_order_release,
                                                 std::memory_order_relaxed)) {}
    free_recvbufs.fetch_add(1, std::memory_order_relaxed);
}

// Handler, or main loop with the signal blocked: nothing else takes
// meanwhile, and a push cannot run in the middle.
recvbuf_t *pop_free()
{
    recvbuf_t *rb = free_recv_list.load(std::memory_order_acquire);
    if (rb == nullptr) {
        return nullptr;
    }
    free_recv_list.store(rb->link, std::memory_order_relaxed);
    free_recvbufs.fetch_sub(1, std::memory_order_relaxed);
    return rb;
}

bool pool_empty() { return free_recv_list.load(std::memory_order_relaxed) == nullptr; }

void log_limit_reached()
{
    const double now = mono_now();
    if (limit_logged_at >= 0.0 && now - limit_logged_at < LIMIT_LOG_INTERVAL) {
        return;
    }
    limit_logged_at = now;
    msyslog(LOG_WARNING,
            "receive buffers: the pool is at its limit of %lu buffers; %lu datagrams found none "
            "free and were dropped",
            recv_bound.load(), limit_missed);
    limit_missed = 0;
}

// Creates nbufs buffers and one for each datagram that found none since
// the last growth, up to cap buffers in all. Datagrams that found none
// while the pool could not grow are those the line reports.
void create_buffers(int nbufs, u_long cap)
{
    const u_long missed = buffer_shortfall.exchange(0, std::memory_order_relaxed);
    u_long count = static_cast<u_long>(nbufs > 0 ? nbufs : 0) + missed;
    const u_long total = total_recvbufs.load(std::memory_order_relaxed);
    const u_long room = total < cap ? cap - total : 0;
    if (count > room) {
        count = room;
        limit_missed += missed;
        if (limit_missed > 0) {
            log_limit_reached();
        }
    }
    if (count == 0) {
        return;
    }
    for (u_long i = 0; i < count; i++) {
        auto *rb = static_cast<recvbuf_t *>(emalloc_zero(sizeof(recvbuf_t)));
        push_free(rb);
        total_recvbufs.fetch_add(1, std::memory_order_relaxed);
    }
    lowater_adds++;
}

void grow_if_short()
{
    if (pool_empty() || buffer_shortfall.load(std::memory_order_relaxed) > 0) {
        create_buffers(RECV_INC, recv_bound.load(std::memory_order_relaxed));
    }
}

void release_list(recvbuf_t *rb)
{
    while (rb != nullptr) {
        recvbuf_t *next = rb->link;
        std::free(rb);
        rb = next;
    }
}

// Removes every buffer of fd from one queue, keeping the others' order.
void purge_queue(fifo_anchor<recvbuf> &queue, int fd)
{
    check_gen_fifo_consistency(&queue);
    recvbuf_t *rb = queue.phead;
    queue = {};
    while (rb != nullptr) {
        recvbuf_t *next = rb->link;
        if (rb->fd == fd) {
            full_recvbufs.fetch_sub(1, std::memory_order_relaxed);
            freerecvbuf(rb);
        } else {
            fifo_link_tail(queue, rb);
        }
        rb = next;
    }
    check_gen_fifo_consistency(&queue);
}

}  // namespace

void check_gen_fifo_consistency(void *fifo)
{
    REQUIRE(fifo != nullptr);
    // Any fifo_anchor is two pointers; nodes begin with their link. Read
    // them as raw pointer values so that one check serves every node type.
    void *phead = nullptr;
    void *pptail = nullptr;
    std::memcpy(&phead, fifo, sizeof phead);
    std::memcpy(&pptail, static_cast<char *>(fifo) + sizeof(void *), sizeof pptail);
    INSIST((phead == nullptr && pptail == nullptr) || (phead != nullptr && pptail != nullptr));
    if (pptail == nullptr) {
        return;
    }
    // What constant time can tell: the tail link points at a node, and
    // that node ends the list.
    void *last = nullptr;
    std::memcpy(&last, pptail, sizeof last);
    INSIST(last != nullptr);
    void *last_link = nullptr;
    std::memcpy(&last_link, last, sizeof last_link);
    INSIST(last_link == nullptr);
#ifndef NDEBUG
    // Debug builds also walk the list: its cost grows with the list, which
    // the receive path of a release build cannot afford.
    void *expected = fifo;  // the address of phead
    void *node = phead;
    for (;;) {
        void *next = nullptr;
        std::memcpy(&next, node, sizeof next);
        if (next == nullptr) {
            break;
        }
        expected = node;  // the address of this node's link field
        node = next;
    }
    INSIST(pptail == expected);
#endif
}

void init_recvbuff(int nbufs)
{
    free_recvbufs = 0;
    full_recvbufs = 0;
    total_recvbufs = 0;
    lowater_adds = 0;
    create_buffers(nbufs, recv_limit.load(std::memory_order_relaxed));
    if (!exit_hook_registered) {
        exit_hook_registered = true;
        std::atexit(uninit_recvbuff);
    }
}

void uninit_recvbuff(void)
{
    release_list(free_recv_list.exchange(nullptr));
    release_list(full_recv_stack.exchange(nullptr));
    release_list(pass_fifo.phead);
    pass_fifo = {};
    free_recvbufs = 0;
    full_recvbufs = 0;
    total_recvbufs = 0;
    lowater_adds = 0;
    buffer_shortfall = 0;
    limit_missed = 0;
    limit_logged_at = -1.0;
    service_rate = 0.0;
    window_served = 0;
    window_seconds = 0.0;
    update_bound();
}

recvbuf_t *get_free_recv_buffer(void)
{
    recvbuf_t *rb = pop_free();
    if (rb == nullptr) {
        buffer_shortfall.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }
    std::memset(static_cast<void *>(rb), 0, sizeof *rb);
    rb->used = 1;
    return rb;
}

int list_free_recv_buffers(recvbuf_t **out, int max)
{
    const u_long in_use = total_recvbufs.load(std::memory_order_relaxed) -
                          free_recvbufs.load(std::memory_order_relaxed);
    const u_long bound = recv_bound.load(std::memory_order_relaxed);
    const u_long room = in_use < bound ? bound - in_use : 0;
    int n = 0;
    for (recvbuf_t *rb = free_recv_list.load(std::memory_order_acquire);
         rb != nullptr && n < max && static_cast<u_long>(n) < room; rb = rb->link) {
        out[n++] = rb;
    }
    return n;
}

void take_listed_recv_buffers(recvbuf_t *const *listed, int n)
{
    for (int i = 0; i < n; i++) {
        recvbuf_t *rb = pop_free();
        INSIST(rb != nullptr && rb == listed[i]);
        std::memset(static_cast<void *>(rb), 0, offsetof(recvbuf_t, recv_space));
        rb->used = 1;
    }
}

void note_recv_buffer_shortfall(u_long missing)
{
    buffer_shortfall.fetch_add(missing, std::memory_order_relaxed);
}

void add_full_recv_buffer(recvbuf_t *rb)
{
    if (rb == nullptr) {
        msyslog(LOG_ERR, "add_full_recv_buffer received NULL buffer");
        return;
    }
    rb->link = full_recv_stack.load(std::memory_order_relaxed);
    while (!full_recv_stack.compare_exchange_weak(rb->link, rb, std::memory_order_release,
                                                  std::memory_order_relaxed)) {}
    full_recvbufs.fetch_add(1, std::memory_order_relaxed);
}

bool take_full_recv_buffers(void)
{
    grow_if_short();
    recvbuf_t *newest = full_recv_stack.exchange(nullptr, std::memory_order_acquire);
    // Newest first: reversed, the chain is in arrival order behind the
    // buffers of the pass still unserved.
    fifo_anchor<recvbuf> arrived = {};
    recvbuf_t *oldest = nullptr;
    while (newest != nullptr) {
        recvbuf_t *next = newest->link;
        newest->link = oldest;
        oldest = newest;
        newest = next;
    }
    while (oldest != nullptr) {
        recvbuf_t *next = oldest->link;
        fifo_link_tail(arrived, oldest);
        oldest = next;
    }
    check_gen_fifo_consistency(&pass_fifo);
    fifo_concat(pass_fifo, arrived);
    check_gen_fifo_consistency(&pass_fifo);
    return pass_fifo.phead != nullptr;
}

recvbuf_t *get_full_recv_buffer(void)
{
    if (pass_fifo.phead == nullptr) {
        take_full_recv_buffers();
    } else {
        grow_if_short();
    }
    return next_taken_recv_buffer();
}

int peek_taken_recv_buffers(recvbuf_t **out, int max)
{
    int n = 0;
    for (recvbuf_t *rb = pass_fifo.phead; rb != nullptr && n < max; rb = rb->link)
        out[n++] = rb;
    return n;
}

recvbuf_t *next_taken_recv_buffer(void)
{
    recvbuf_t *rb = fifo_unlink_head(pass_fifo);
    if (rb != nullptr) {
        full_recvbufs.fetch_sub(1, std::memory_order_relaxed);
    }
    return rb;
}

bool has_full_recv_buffer(void)
{
    return full_recv_stack.load(std::memory_order_relaxed) != nullptr || pass_fifo.phead != nullptr;
}

void freerecvbuf(recvbuf_t *rb)
{
    if (rb == nullptr) {
        msyslog(LOG_ERR, "freerecvbuff received NULL buffer");
        return;
    }
    // A buffer that is already free would be pushed a second time and turn
    // the free stack into a loop that hands one buffer to two readers.
    INSIST(rb->used > 0);
    rb->used--;
    if (rb->used != 0) {
        msyslog(LOG_ERR, "******** freerecvbuff non-zero usage: %d *******", rb->used);
    }
    push_free(rb);
}

void purge_recv_buffers_for_fd(int fd)
{
    purge_queue(pass_fifo, fd);
    // The handler cannot push meanwhile: the signal is blocked.
    recvbuf_t *rb = full_recv_stack.exchange(nullptr);
    recvbuf_t *kept = nullptr;
    recvbuf_t **tail = &kept;
    while (rb != nullptr) {
        recvbuf_t *next = rb->link;
        if (rb->fd == fd) {
            full_recvbufs.fetch_sub(1, std::memory_order_relaxed);
            freerecvbuf(rb);
        } else {
            rb->link = nullptr;
            *tail = rb;
            tail = &rb->link;
        }
        rb = next;
    }
    full_recv_stack.store(kept);
}

void set_recvbuff_limit(u_long limit)
{
    recv_limit = limit;
    update_bound();
}

u_long recvbuff_limit(void) { return recv_limit.load(std::memory_order_relaxed); }

u_long recv_pool_bound(void) { return recv_bound.load(std::memory_order_relaxed); }

bool recv_pool_at_limit(void)
{
    const u_long in_use = total_recvbufs.load(std::memory_order_relaxed) -
                          free_recvbufs.load(std::memory_order_relaxed);
    return in_use >= recv_bound.load(std::memory_order_relaxed);
}

void note_recv_service(u_long served, double seconds)
{
    if (!(seconds > 0.0)) {
        return;
    }
    window_served += served;
    window_seconds += seconds;
    if (window_seconds < RATE_WINDOW_SECONDS || window_served < RATE_WINDOW_SERVED) {
        return;
    }
    const double rate = static_cast<double>(window_served) / window_seconds;
    service_rate = service_rate > 0.0 ? service_rate + (rate - service_rate) * RATE_WEIGHT : rate;
    window_served = 0;
    window_seconds = 0.0;
    update_bound();
}

double recv_service_rate(void) { return service_rate; }

u_long free_recvbuffs(void) { return free_recvbufs.load(std::memory_order_relaxed); }
u_long full_recvbuffs(void) { return full_recvbufs.load(std::memory_order_relaxed); }
u_long total_recvbuffs(void) { return total_recvbufs.load(std::memory_order_relaxed); }
u_long lowater_additions(void) { return lowater_adds; }
