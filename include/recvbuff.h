// Receive buffers: the pool the input signal handler fills and the main
// loop drains, in arrival order. The handler only takes and queues; the
// pool grows from the main loop alone, so nothing allocates in signal
// context.
#ifndef RECVBUFF_H
#define RECVBUFF_H

#include "ntp.h"
#include "ntp_fp.h"
#include "ntp_lists.h"
#include "ntp_net.h"
#include "ntp_types.h"

struct peer;
struct interface;
typedef struct interface endpt;

// Octets of a buffer's data area: the largest packet record and the size
// of every network read.
#define RX_BUFF_SIZE 2120
// Octets of raw text a reference-clock reading may use.
#define RX_CLOCK_TEXT_SIZE 1000

static_assert(sizeof(pkt) <= RX_BUFF_SIZE, "a packet record fits the data area");

struct recvbuf;
typedef struct recvbuf recvbuf_t;

// The consumer of a filled buffer, run by the main loop.
typedef void (*recvbuf_receiver)(struct recvbuf *);

// One received datagram or reference-clock reading.
struct recvbuf {
    recvbuf_t *link;  // next in the free list or the full queue
    union {
        sockaddr_u X_recv_srcadr;  // sender of a network datagram
        void *X_recv_srcclock;     // a clock source
        struct peer *X_recv_peer;  // the association of a reference clock
    } X_from_where;
    sockaddr_u srcadr;          // spare source slot; network input does not fill it
    endpt *dstadr;              // local endpoint the datagram arrived on
    int fd;                     // descriptor it was read from
    int msg_flags;              // flags reported with the datagram
    l_fp recv_time;             // arrival time, taken before the read
    recvbuf_receiver receiver;  // the consumer
    int recv_length;            // octets received
    union {
        struct pkt X_recv_pkt;                     // a network packet
        u_char X_recv_buffer[RX_CLOCK_TEXT_SIZE];  // raw clock text
        u_char X_recv_octets[RX_BUFF_SIZE];        // the whole area as octets
    } recv_space;
    int used;  // 1 while taken out of the pool, 0 in the free list
};

static_assert(sizeof(recvbuf::recv_space) == RX_BUFF_SIZE, "the data area is 2120 octets");

// The short names the daemon's modules use for the union members.
#define recv_srcadr X_from_where.X_recv_srcadr
#define recv_srcclock X_from_where.X_recv_srcclock
#define recv_peer X_from_where.X_recv_peer
#define recv_pkt recv_space.X_recv_pkt
#define recv_buffer recv_space.X_recv_buffer

// Zeroes the counters, creates nbufs buffers (one growth) and registers
// uninit_recvbuff to run at exit.
void init_recvbuff(int nbufs);
// Releases every free and every queued buffer and forgets the pool; a
// later init_recvbuff starts afresh.
void uninit_recvbuff(void);

// A cleared buffer with used 1, or none (counted as a shortfall). Never
// allocates: safe in the input signal handler.
recvbuf_t *get_free_recv_buffer(void);
// Lists into out, next to be taken first, up to max of the free buffers
// that a read may fill: as many as are free and the pool's bound lets
// into use (see recv_pool_bound). They stay free until
// take_listed_recv_buffers takes as many as the read filled. Input
// handler, or main loop with the input signal blocked: nothing takes or
// returns a buffer between the listing and the taking.
int list_free_recv_buffers(recvbuf_t **out, int max);
// Takes the first n of the buffers just listed, in their order: each has
// its fields cleared and used 1, but not its data area, which the reader
// fills and clears behind what it read. A buffer that is not the next
// free one is a consistency failure.
void take_listed_recv_buffers(recvbuf_t *const *listed, int n);
// Counts datagrams that wanted a buffer and found none.
void note_recv_buffer_shortfall(u_long missing);
// Queues a filled buffer behind those queued before. Any context.
void add_full_recv_buffer(recvbuf_t *rb);
// Grows the pool when it ran short, then takes the oldest full buffer, or
// none. Main loop only.
recvbuf_t *get_full_recv_buffer(void);
// The main loop's pass: grows the pool when it ran short, then takes every
// full buffer at once, behind those of the pass not yet handed out; true
// when the pass holds any. next_taken_recv_buffer then hands them out
// oldest first. Neither needs the input signal blocked. Buffers of a pass
// stay subject to purge_recv_buffers_for_fd until they are handed out.
bool take_full_recv_buffers(void);
recvbuf_t *next_taken_recv_buffer(void);
// Lists into out up to max of the buffers the pass still holds, the next
// to be handed out first, without taking them; their count. Main loop only.
int peek_taken_recv_buffers(recvbuf_t **out, int max);
// True when the full queue or the pass holds a buffer.
bool has_full_recv_buffer(void);
// Returns a buffer to the pool; a buffer already free is a consistency
// failure. Safe in any context, the input signal blocked or not.
void freerecvbuf(recvbuf_t *rb);
// Returns every queued buffer read from fd to the pool, keeping the
// others' order. Main loop, input signal blocked.
void purge_recv_buffers_for_fd(int fd);

// The most buffers the pool grows to (4096 unless set), logged once a
// minute at most when reached.
void set_recvbuff_limit(u_long limit);
u_long recvbuff_limit(void);
// The pool's bound: the most buffers in use at once (filled and not yet
// returned), so that a datagram waits in the pool no longer than a few
// milliseconds of work at the rate the main loop serves. It follows that
// rate (note_recv_service), never below a floor of one read's worth and
// never above the limit; past it a datagram finds no buffer and waits in
// its socket's queue, and one the kernel drops from there is counted like
// any shortfall. Buffers grown while the bound was higher stay.
u_long recv_pool_bound(void);
// Whether the buffers in use have reached the bound, so that no growth
// can add a buffer for a datagram that finds none free. Any context.
bool recv_pool_at_limit(void);
// The main loop's report of its work: served buffers handed to consumers
// in seconds of work (time it did not sleep). Every few tens of
// milliseconds of work make one measurement of the rate; the estimate
// follows them and the bound follows the estimate.
void note_recv_service(u_long served, double seconds);
// The estimated service rate (buffers a second), 0 before the first
// measurement.
double recv_service_rate(void);

// Buffers in the free list.
u_long free_recvbuffs(void);
// Buffers in the full queue.
u_long full_recvbuffs(void);
// Buffers ever created.
u_long total_recvbuffs(void);
// Times the pool was grown, the initial creation included.
u_long lowater_additions(void);

#endif
