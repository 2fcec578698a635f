// The receive-buffer pool: growth under exhaustion, the counters, the
// arrival order of the full queue, purging by descriptor, and the
// generic list's consistency check.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <csignal>
#include <cstring>
#include <set>
#include <vector>

#include "log_capture.h"
#include "ntp_lists.h"
#include "recvbuff.h"

namespace {

class RecvbuffTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        uninit_recvbuff();
        init_recvbuff(10);
    }
    void TearDown() override
    {
        uninit_recvbuff();
        set_recvbuff_limit(default_limit);
    }
    const u_long default_limit = recvbuff_limit();

    // Takes a buffer, marks it with fd and a serial in its data, queues it.
    recvbuf_t *queue_one(int fd, int serial)
    {
        recvbuf_t *rb = get_free_recv_buffer();
        EXPECT_NE(rb, nullptr);
        if (rb == nullptr) {
            return nullptr;
        }
        rb->fd = fd;
        rb->recv_length = serial;
        add_full_recv_buffer(rb);
        return rb;
    }

    // Drains the full queue, returning each buffer's serial in order.
    std::vector<int> drain()
    {
        std::vector<int> serials;
        while (has_full_recv_buffer()) {
            recvbuf_t *rb = get_full_recv_buffer();
            serials.push_back(rb->recv_length);
            freerecvbuf(rb);
        }
        return serials;
    }
};

void noop_receiver(recvbuf *) {}

TEST_F(RecvbuffTest, StartsWithOneGrowthOfTheRequestedSize)
{
    EXPECT_EQ(total_recvbuffs(), 10u);
    EXPECT_EQ(free_recvbuffs(), 10u);
    EXPECT_EQ(full_recvbuffs(), 0u);
    EXPECT_EQ(lowater_additions(), 1u);
    EXPECT_FALSE(has_full_recv_buffer());
    EXPECT_EQ(get_full_recv_buffer(), nullptr);
    // Nothing was short and the free list was not empty: no growth.
    EXPECT_EQ(lowater_additions(), 1u);
}

TEST_F(RecvbuffTest, TakenBufferIsClearedAndMarkedUsed)
{
    recvbuf_t *rb = get_free_recv_buffer();
    ASSERT_NE(rb, nullptr);
    rb->receiver = noop_receiver;
    rb->fd = 7;
    rb->recv_length = 99;
    std::memset(rb->recv_space.X_recv_octets, 0xa5, RX_BUFF_SIZE);
    freerecvbuf(rb);
    recvbuf_t *again = get_free_recv_buffer();
    ASSERT_EQ(again, rb);  // last returned is first taken
    EXPECT_EQ(again->used, 1);
    EXPECT_EQ(again->receiver, nullptr);
    EXPECT_EQ(again->fd, 0);
    EXPECT_EQ(again->recv_length, 0);
    EXPECT_EQ(again->link, nullptr);
    for (int i = 0; i < RX_BUFF_SIZE; i++) {
        ASSERT_EQ(again->recv_space.X_recv_octets[i], 0) << "octet " << i;
    }
    freerecvbuf(again);
}

TEST_F(RecvbuffTest, ExhaustionCountsShortfallAndNextPassGrowsByFivePlusShortfall)
{
    std::vector<recvbuf_t *> taken;
    for (int i = 0; i < 10; i++) {
        taken.push_back(get_free_recv_buffer());
        ASSERT_NE(taken.back(), nullptr);
    }
    EXPECT_EQ(free_recvbuffs(), 0u);
    // Three datagrams arrive with no buffer: each is a shortfall, and the
    // handler's path never allocates.
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(get_free_recv_buffer(), nullptr);
    }
    EXPECT_EQ(total_recvbuffs(), 10u);
    for (auto *rb : taken) {
        add_full_recv_buffer(rb);
    }
    EXPECT_EQ(full_recvbuffs(), 10u);

    recvbuf_t *first = get_full_recv_buffer();
    ASSERT_EQ(first, taken.front());
    EXPECT_EQ(lowater_additions(), 2u);
    EXPECT_EQ(total_recvbuffs(), 18u);  // 10 + 5 + 3
    EXPECT_EQ(free_recvbuffs(), 8u);
    EXPECT_EQ(full_recvbuffs(), 9u);
    freerecvbuf(first);

    // The shortfall was consumed: the next pass does not grow again.
    recvbuf_t *second = get_full_recv_buffer();
    EXPECT_EQ(lowater_additions(), 2u);
    EXPECT_EQ(total_recvbuffs(), 18u);
    freerecvbuf(second);
    drain();
    EXPECT_EQ(free_recvbuffs(), 18u);
    EXPECT_EQ(full_recvbuffs(), 0u);
}

TEST_F(RecvbuffTest, EmptyFreeListGrowsEvenWithoutShortfall)
{
    std::vector<recvbuf_t *> taken;
    for (int i = 0; i < 10; i++) {
        taken.push_back(get_free_recv_buffer());
    }
    EXPECT_EQ(get_full_recv_buffer(), nullptr);
    EXPECT_EQ(lowater_additions(), 2u);
    EXPECT_EQ(total_recvbuffs(), 15u);
    for (auto *rb : taken) {
        freerecvbuf(rb);
    }
    EXPECT_EQ(free_recvbuffs(), 15u);
}

TEST_F(RecvbuffTest, FullQueueKeepsArrivalOrderAcrossGrowth)
{
    std::vector<int> expected;
    for (int round = 0; round < 4; round++) {
        // Fill past the free list so the queue is drained across growths.
        for (int i = 0; i < 10; i++) {
            const int serial = round * 100 + i;
            if (recvbuf_t *rb = get_free_recv_buffer()) {
                rb->recv_length = serial;
                add_full_recv_buffer(rb);
                expected.push_back(serial);
            }
        }
        recvbuf_t *rb = get_full_recv_buffer();
        ASSERT_NE(rb, nullptr);
        EXPECT_EQ(rb->recv_length, expected.front());
        expected.erase(expected.begin());
        freerecvbuf(rb);
    }
    EXPECT_EQ(drain(), expected);
    EXPECT_EQ(free_recvbuffs(), total_recvbuffs());
}

TEST_F(RecvbuffTest, PurgeRemovesOnlyThatDescriptorKeepingOrder)
{
    // fd 3 sits first, in the middle and last of the queue.
    const int fds[] = {3, 4, 5, 3, 4, 3};
    for (int i = 0; i < 6; i++) {
        queue_one(fds[i], i);
    }
    purge_recv_buffers_for_fd(3);
    EXPECT_EQ(full_recvbuffs(), 3u);
    EXPECT_EQ(free_recvbuffs(), 7u);
    // Appending after the purge must land behind the survivors.
    queue_one(9, 6);
    EXPECT_EQ(drain(), (std::vector<int>{1, 2, 4, 6}));
}

TEST_F(RecvbuffTest, PurgeDownToOneOrNoBufferLeavesAWorkingQueue)
{
    queue_one(3, 0);
    queue_one(4, 1);
    purge_recv_buffers_for_fd(3);
    queue_one(5, 2);
    EXPECT_EQ(drain(), (std::vector<int>{1, 2}));

    queue_one(3, 3);
    purge_recv_buffers_for_fd(3);
    EXPECT_FALSE(has_full_recv_buffer());
    queue_one(5, 4);
    EXPECT_EQ(drain(), (std::vector<int>{4}));
    EXPECT_EQ(free_recvbuffs(), total_recvbuffs());
}

TEST_F(RecvbuffTest, NullArgumentsAreRefusedWithoutHarm)
{
    add_full_recv_buffer(nullptr);
    freerecvbuf(nullptr);
    EXPECT_EQ(full_recvbuffs(), 0u);
    EXPECT_EQ(free_recvbuffs(), 10u);
}

TEST_F(RecvbuffTest, APassTakesTheQueueWholeAndPurgeStillReachesIt)
{
    for (int i = 0; i < 4; i++) {
        queue_one(i == 2 ? 3 : 4, i);
    }
    ASSERT_TRUE(take_full_recv_buffers());
    EXPECT_EQ(full_recvbuffs(), 4u);
    // Arrivals while the pass is served queue behind it.
    queue_one(4, 4);
    // What the pass still holds can be looked at, next first, without
    // taking it.
    auto peeked = [](int max) {
        recvbuf_t *out[8] = {};
        std::vector<int> lengths;
        const int n = peek_taken_recv_buffers(out, max);
        for (int i = 0; i < n; ++i)
            lengths.push_back(out[i]->recv_length);
        return lengths;
    };
    EXPECT_EQ(peeked(2), (std::vector<int>{0, 1}));
    EXPECT_EQ(peeked(8), (std::vector<int>{0, 1, 2, 3})) << "the pass only";
    EXPECT_EQ(full_recvbuffs(), 5u);
    recvbuf_t *rb = next_taken_recv_buffer();
    ASSERT_NE(rb, nullptr);
    EXPECT_EQ(rb->recv_length, 0);
    freerecvbuf(rb);
    EXPECT_EQ(peeked(8), (std::vector<int>{1, 2, 3}));
    // A device closed meanwhile: its reading still in the pass never
    // reaches a consumer.
    purge_recv_buffers_for_fd(3);
    EXPECT_EQ(full_recvbuffs(), 3u);
    EXPECT_EQ(peeked(8), (std::vector<int>{1, 3}));
    std::vector<int> got;
    while (recvbuf_t *next = next_taken_recv_buffer()) {
        got.push_back(next->recv_length);
        freerecvbuf(next);
    }
    EXPECT_EQ(got, (std::vector<int>{1, 3}));
    EXPECT_TRUE(has_full_recv_buffer());
    EXPECT_EQ(drain(), (std::vector<int>{4}));
    EXPECT_FALSE(take_full_recv_buffers());
    EXPECT_EQ(full_recvbuffs(), 0u);
    EXPECT_EQ(free_recvbuffs(), total_recvbuffs());
}

TEST_F(RecvbuffTest, OnlyTheBuffersAReadFillsAreTakenAndCleared)
{
    recvbuf_t *one = get_free_recv_buffer();
    one->fd = 9;
    one->receiver = noop_receiver;
    freerecvbuf(one);
    // Listing offers every free buffer, next to be taken first, and takes
    // none of them.
    recvbuf_t *listed[16] = {};
    ASSERT_EQ(list_free_recv_buffers(listed, 16), 10);
    EXPECT_EQ(listed[0], one);
    EXPECT_EQ(std::set<recvbuf_t *>(listed, listed + 10).size(), 10u);
    EXPECT_EQ(free_recvbuffs(), 10u);
    // A read that filled three takes those three, cleared and used.
    take_listed_recv_buffers(listed, 3);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(listed[i]->used, 1);
        EXPECT_EQ(listed[i]->fd, 0);
        EXPECT_EQ(listed[i]->receiver, nullptr);
        EXPECT_EQ(listed[i]->link, nullptr);
    }
    EXPECT_EQ(free_recvbuffs(), 7u);
    // The seven it did not fill are still free, in the same order.
    recvbuf_t *again[16] = {};
    ASSERT_EQ(list_free_recv_buffers(again, 16), 7);
    for (int i = 0; i < 7; i++) {
        EXPECT_EQ(again[i], listed[3 + i]);
        EXPECT_EQ(again[i]->used, 0);
    }
    take_listed_recv_buffers(again, 7);
    EXPECT_EQ(free_recvbuffs(), 0u);
    // Listing with none free counts no shortfall by itself: only
    // datagrams that found no buffer do.
    EXPECT_EQ(list_free_recv_buffers(again + 7, 6), 0);
    note_recv_buffer_shortfall(7);
    EXPECT_EQ(get_full_recv_buffer(), nullptr);
    EXPECT_EQ(total_recvbuffs(), 22u);  // 10 + 5 + 7
    for (int i = 0; i < 3; i++) {
        freerecvbuf(listed[i]);
    }
    for (int i = 0; i < 7; i++) {
        freerecvbuf(again[i]);
    }
    EXPECT_EQ(free_recvbuffs(), 22u);
}

using RecvbuffDeathTest = RecvbuffTest;

TEST_F(RecvbuffDeathTest, TakingABufferThatIsNotTheNextFreeOneFails)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    recvbuf_t *listed[2] = {};
    ASSERT_EQ(list_free_recv_buffers(listed, 2), 2);
    std::swap(listed[0], listed[1]);
    EXPECT_DEATH(take_listed_recv_buffers(listed, 1), "");
}

TEST_F(RecvbuffTest, TheBoundFollowsTheMeasuredServiceRate)
{
    // Before any measurement: one read's worth.
    EXPECT_EQ(recv_service_rate(), 0.0);
    EXPECT_EQ(recv_pool_bound(), 64u);
    struct step {
        u_long served;
        double seconds;
        double rate;   // the estimate after the step
        u_long bound;  // 2 ms of it, 64 at least
    };
    const step steps[] = {
        {100000, 1.0, 100000, 200},  // the first measurement is taken whole
        {50000, 1.0, 87500, 175},    // later ones move it by a quarter
        {10, 0.001, 87500, 175},     // too little work to measure alone ...
        {90, 0.029, 66458, 132},     // ... counted with what follows
        {0, 0.0, 66458, 132},        // no work is nothing
        {100, 1.0, 49869, 99},       // slow work lowers it
        {1000, 1.0, 37652, 75},     {10000, 1.0, 30739, 64},  // never below the floor
        {500, 1.0, 23179, 64},
    };
    for (const step &st : steps) {
        note_recv_service(st.served, st.seconds);
        EXPECT_NEAR(recv_service_rate(), st.rate, 1.0) << st.served << " in " << st.seconds;
        EXPECT_EQ(recv_pool_bound(), st.bound) << st.served << " in " << st.seconds;
    }
    // Nor above the pool's limit.
    note_recv_service(10000000, 1.0);
    EXPECT_EQ(recv_pool_bound(), 4096u);
    set_recvbuff_limit(150);
    EXPECT_EQ(recv_pool_bound(), 150u);
    // Starting afresh forgets the estimate.
    uninit_recvbuff();
    EXPECT_EQ(recv_service_rate(), 0.0);
    EXPECT_EQ(recv_pool_bound(), 64u);
    init_recvbuff(10);
}

TEST_F(RecvbuffTest, NoMoreBuffersThanTheBoundGoIntoUseAndGrownOnesStay)
{
    log_capture cap;
    // At 50 k/s the bound is 100 buffers: the pool grows to it and no
    // further, and the line names it.
    note_recv_service(50000, 1.0);
    ASSERT_EQ(recv_pool_bound(), 100u);
    std::vector<recvbuf_t *> taken;
    for (int round = 0; round < 40 && taken.size() < 120; round++) {
        while (recvbuf_t *rb = get_free_recv_buffer()) {
            taken.push_back(rb);
        }
        EXPECT_EQ(get_full_recv_buffer(), nullptr);
    }
    EXPECT_EQ(total_recvbuffs(), 100u);
    EXPECT_EQ(taken.size(), 100u);
    EXPECT_TRUE(recv_pool_at_limit());
    EXPECT_EQ(cap.count("the pool is at its limit of 100 buffers"), 1);
    for (auto *rb : taken) {
        freerecvbuf(rb);
    }
    // The rate falls: the bound shrinks to 64, the buffers stay, and no
    // read may take more than the bound lets into use.
    for (int i = 0; i < 8; i++) {
        note_recv_service(1000, 1.0);
    }
    ASSERT_EQ(recv_pool_bound(), 64u);
    EXPECT_EQ(total_recvbuffs(), 100u);
    EXPECT_EQ(free_recvbuffs(), 100u);
    recvbuf_t *listed[64] = {};
    ASSERT_EQ(list_free_recv_buffers(listed, 40), 40);
    take_listed_recv_buffers(listed, 40);
    EXPECT_FALSE(recv_pool_at_limit());
    recvbuf_t *more[64] = {};
    EXPECT_EQ(list_free_recv_buffers(more, 64), 24) << "64 in use at most";
    take_listed_recv_buffers(more, 24);
    EXPECT_TRUE(recv_pool_at_limit());
    EXPECT_EQ(list_free_recv_buffers(more + 24, 8), 0);
    EXPECT_EQ(free_recvbuffs(), 36u);
    for (int i = 0; i < 40; i++) {
        freerecvbuf(listed[i]);
    }
    for (int i = 0; i < 24; i++) {
        freerecvbuf(more[i]);
    }
    EXPECT_FALSE(recv_pool_at_limit());
}

TEST_F(RecvbuffTest, GrowthStopsAtTheLimitAndSaysSoOnceAMinute)
{
    log_capture cap;
    set_recvbuff_limit(17);
    std::vector<recvbuf_t *> taken;
    for (int round = 0; round < 4; round++) {
        while (recvbuf_t *rb = get_free_recv_buffer()) {
            taken.push_back(rb);
        }
        EXPECT_EQ(get_full_recv_buffer(), nullptr);
    }
    EXPECT_EQ(total_recvbuffs(), 17u);
    EXPECT_EQ(taken.size(), 17u);
    // 10, then 6 more (5 and the one found missing), then the one left
    // to the limit; a growth at the limit is no growth.
    EXPECT_EQ(lowater_additions(), 3u);
    EXPECT_EQ(cap.count("the pool is at its limit of 17 buffers"), 1);
    // It counts the datagrams that found no buffer (one, when the limit
    // was reached), not the growth step it could not add.
    EXPECT_EQ(cap.count("17 buffers; 1 datagrams found none free"), 1);
    for (auto *rb : taken) {
        freerecvbuf(rb);
    }
    EXPECT_EQ(free_recvbuffs(), 17u);
}

// The signal handler's side of the pool: take buffers, queue some, give
// the others back, as the input handler does on every datagram.
volatile sig_atomic_t handler_runs;
int handler_serial;
void taking_handler(int)
{
    recvbuf_t *rbs[4];
    const int n = list_free_recv_buffers(rbs, 4);
    take_listed_recv_buffers(rbs, n);
    for (int i = 0; i < n; i++) {
        if (i % 2 == 0) {
            rbs[i]->recv_length = ++handler_serial;
            add_full_recv_buffer(rbs[i]);
        } else {
            freerecvbuf(rbs[i]);
        }
    }
    handler_runs = handler_runs + 1;
}

TEST_F(RecvbuffTest, ConsumersReturnBuffersWhileTheHandlerTakesThem)
{
    // The main loop takes queued buffers and gives them back with the
    // input signal unblocked: a handler running in the middle of that
    // must neither lose a buffer nor hand one out twice, nor lose or
    // repeat a queued one.
    uninit_recvbuff();
    init_recvbuff(64);
    struct sigaction sa = {}, old = {};
    sa.sa_handler = taking_handler;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
    itimerval fast = {{0, 20}, {0, 20}};
    ASSERT_EQ(setitimer(ITIMER_REAL, &fast, nullptr), 0);
    u_long consumed = 0;
    int last = 0;
    while (handler_runs < 2000) {
        // Taking the queued buffers needs no block either.
        if (!take_full_recv_buffers()) {
            continue;
        }
        while (recvbuf_t *rb = next_taken_recv_buffer()) {
            EXPECT_EQ(rb->used, 1);
            // In arrival order, each once.
            EXPECT_GT(rb->recv_length, last);
            last = rb->recv_length;
            freerecvbuf(rb);
            consumed++;
        }
    }
    itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    while (recvbuf_t *rb = get_full_recv_buffer()) {
        freerecvbuf(rb);
    }
    EXPECT_GT(consumed, 0u);
    EXPECT_EQ(full_recvbuffs(), 0u);
    EXPECT_EQ(free_recvbuffs(), total_recvbuffs());
    recvbuf_t *rbs[4096];
    const int n = list_free_recv_buffers(rbs, 4096);
    take_listed_recv_buffers(rbs, n);
    EXPECT_EQ(static_cast<u_long>(n), total_recvbuffs());
    EXPECT_EQ(std::set<recvbuf_t *>(rbs, rbs + n).size(), static_cast<size_t>(n));
    for (int i = 0; i < n; i++) {
        freerecvbuf(rbs[i]);
    }
}

TEST_F(RecvbuffDeathTest, ReleasingTwiceIsAConsistencyFailure)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    recvbuf_t *rb = get_free_recv_buffer();
    freerecvbuf(rb);
    EXPECT_DEATH(freerecvbuf(rb), "used > 0");
}

struct node {
    node *link;
    int value;
};

TEST(GenFifo, LinkAndUnlinkKeepTheTailWhereTheWalkPutsIt)
{
    fifo_anchor<node> fifo = {};
    node n[4] = {};
    check_gen_fifo_consistency(&fifo);
    for (int i = 0; i < 4; i++) {
        n[i].value = i;
        n[i].link = &n[0];  // stale link: appending must clear it
        fifo_link_tail(fifo, &n[i]);
        check_gen_fifo_consistency(&fifo);
    }
    EXPECT_EQ(fifo.pptail, &n[2].link);
    EXPECT_EQ(*fifo.pptail, &n[3]);
    for (int i = 0; i < 4; i++) {
        node *got = fifo_unlink_head(fifo);
        ASSERT_EQ(got, &n[i]);
        EXPECT_EQ(got->link, nullptr);
        check_gen_fifo_consistency(&fifo);
    }
    EXPECT_EQ(fifo.phead, nullptr);
    EXPECT_EQ(fifo.pptail, nullptr);
    EXPECT_EQ(fifo_unlink_head(fifo), nullptr);
}

TEST(GenFifo, ConcatMovesEveryNodeInOrder)
{
    fifo_anchor<node> a = {}, b = {};
    node n[5] = {};
    for (int i = 0; i < 5; i++) {
        n[i].value = i;
        fifo_link_tail(i < 2 ? a : b, &n[i]);
    }
    fifo_concat(a, b);
    check_gen_fifo_consistency(&a);
    check_gen_fifo_consistency(&b);
    EXPECT_EQ(b.phead, nullptr);
    int expect = 0;
    for (node *p = a.phead; p != nullptr; p = p->link) {
        EXPECT_EQ(p->value, expect++);
    }
    EXPECT_EQ(expect, 5);
}

TEST(GenFifo, ConcatOfOneNodeListsKeepsTheTailInTheRightAnchor)
{
    node n[3] = {};
    for (int round = 0; round < 3; round++) {
        fifo_anchor<node> to = {}, from = {};
        if (round > 0) {
            fifo_link_tail(to, &n[0]);
        }
        if (round > 1) {
            fifo_link_tail(to, &n[1]);
        }
        fifo_link_tail(from, &n[2]);
        fifo_concat(to, from);
        check_gen_fifo_consistency(&to);
        EXPECT_EQ(*to.pptail, &n[2]);
        EXPECT_EQ(from.phead, nullptr);
        EXPECT_EQ(from.pptail, nullptr);
        // The list still appends and unlinks properly afterwards.
        node extra = {};
        fifo_link_tail(to, &extra);
        check_gen_fifo_consistency(&to);
        EXPECT_EQ(*to.pptail, &extra);
        int count = 0;
        while (fifo_unlink_head(to) != nullptr) {
            check_gen_fifo_consistency(&to);
            count++;
        }
        EXPECT_EQ(count, round + 2);
    }
}

TEST(GenFifoDeathTest, BrokenAnchorsFailTheCheck)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    node n[3] = {};
    fifo_anchor<node> fifo = {};
    for (auto &x : n) {
        fifo_link_tail(fifo, &x);
    }
    fifo_anchor<node> wrong_tail = fifo;
    wrong_tail.pptail = &n[2].link;  // the last node's own link, not the one pointing at it
    EXPECT_DEATH(check_gen_fifo_consistency(&wrong_tail), "last != nullptr");
    fifo_anchor<node> short_tail = fifo;
    short_tail.pptail = &n[0].link;  // points at a node that is not the last
    EXPECT_DEATH(check_gen_fifo_consistency(&short_tail), "last_link == nullptr");
    fifo_anchor<node> half_empty = {&n[0], nullptr};
    EXPECT_DEATH(check_gen_fifo_consistency(&half_empty), "phead");
}

}  // namespace
