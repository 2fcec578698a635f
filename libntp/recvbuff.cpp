// The receive-buffer pool. The input signal handler and the main loop
// share it without a lock: the main loop touches the lists only with the
// input signal blocked, and the handler is not re-entered.
#include "recvbuff.h"

#include <cstdlib>
#include <cstring>

#include "ntp_assert.h"
#include "ntp_malloc.h"
#include "ntp_syslog.h"

namespace {

recvbuf_t *free_recv_list;             // stack: last returned is first taken
fifo_anchor<recvbuf> full_recv_fifo;   // filled buffers in arrival order
u_long free_recvbufs;
u_long full_recvbufs;
u_long total_recvbufs;
u_long lowater_adds;
u_long buffer_shortfall;  // buffers wanted and missing since the last growth
bool exit_hook_registered;

// Growth when the pool ran short: the step plus what was missed meanwhile.
constexpr int RECV_INC = 5;

void push_free(recvbuf_t *rb) {
    rb->link = free_recv_list;
    free_recv_list = rb;
    free_recvbufs++;
}

void create_buffers(int nbufs) {
    const u_long count = static_cast<u_long>(nbufs > 0 ? nbufs : 0) + buffer_shortfall;
    buffer_shortfall = 0;
    for (u_long i = 0; i < count; i++) {
        auto *rb = static_cast<recvbuf_t *>(emalloc_zero(sizeof(recvbuf_t)));
        push_free(rb);
        total_recvbufs++;
    }
    lowater_adds++;
}

void release_list(recvbuf_t *rb) {
    while (rb != nullptr) {
        recvbuf_t *next = rb->link;
        std::free(rb);
        rb = next;
    }
}

}  // namespace

void check_gen_fifo_consistency(void *fifo) {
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
}

void init_recvbuff(int nbufs) {
    free_recvbufs = 0;
    full_recvbufs = 0;
    total_recvbufs = 0;
    lowater_adds = 0;
    create_buffers(nbufs);
    if (!exit_hook_registered) {
        exit_hook_registered = true;
        std::atexit(uninit_recvbuff);
    }
}

void uninit_recvbuff(void) {
    release_list(free_recv_list);
    free_recv_list = nullptr;
    release_list(full_recv_fifo.phead);
    full_recv_fifo = {};
    free_recvbufs = 0;
    full_recvbufs = 0;
    total_recvbufs = 0;
    lowater_adds = 0;
    buffer_shortfall = 0;
}

recvbuf_t *get_free_recv_buffer(void) {
    recvbuf_t *rb = free_recv_list;
    if (rb == nullptr) {
        buffer_shortfall++;
        return nullptr;
    }
    free_recv_list = rb->link;
    free_recvbufs--;
    std::memset(static_cast<void *>(rb), 0, sizeof *rb);
    rb->used = 1;
    return rb;
}

void add_full_recv_buffer(recvbuf_t *rb) {
    if (rb == nullptr) {
        msyslog(LOG_ERR, "add_full_recv_buffer received NULL buffer");
        return;
    }
    check_gen_fifo_consistency(&full_recv_fifo);
    fifo_link_tail(full_recv_fifo, rb);
    full_recvbufs++;
    check_gen_fifo_consistency(&full_recv_fifo);
}

recvbuf_t *get_full_recv_buffer(void) {
    if (free_recv_list == nullptr || buffer_shortfall > 0) {
        create_buffers(RECV_INC);
    }
    check_gen_fifo_consistency(&full_recv_fifo);
    recvbuf_t *rb = fifo_unlink_head(full_recv_fifo);
    check_gen_fifo_consistency(&full_recv_fifo);
    if (rb != nullptr) {
        full_recvbufs--;
    }
    return rb;
}

bool has_full_recv_buffer(void) {
    return full_recv_fifo.phead != nullptr;
}

void freerecvbuf(recvbuf_t *rb) {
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

void purge_recv_buffers_for_fd(int fd) {
    check_gen_fifo_consistency(&full_recv_fifo);
    recvbuf_t *rb = full_recv_fifo.phead;
    full_recv_fifo = {};
    while (rb != nullptr) {
        recvbuf_t *next = rb->link;
        if (rb->fd == fd) {
            full_recvbufs--;
            freerecvbuf(rb);
        } else {
            fifo_link_tail(full_recv_fifo, rb);
        }
        rb = next;
    }
    check_gen_fifo_consistency(&full_recv_fifo);
}

u_long free_recvbuffs(void) { return free_recvbufs; }
u_long full_recvbuffs(void) { return full_recvbufs; }
u_long total_recvbuffs(void) { return total_recvbufs; }
u_long lowater_additions(void) { return lowater_adds; }
