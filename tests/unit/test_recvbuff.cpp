// The receive-buffer pool: growth under exhaustion, the counters, the
// arrival order of the full queue, purging by descriptor, and the
// generic list's consistency check.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ntp_lists.h"
#include "recvbuff.h"

namespace {

class RecvbuffTest : public ::testing::Test {
protected:
    void SetUp() override {
        uninit_recvbuff();
        init_recvbuff(10);
    }
    void TearDown() override { uninit_recvbuff(); }

    // Takes a buffer, marks it with fd and a serial in its data, queues it.
    recvbuf_t *queue_one(int fd, int serial) {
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
    std::vector<int> drain() {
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

TEST_F(RecvbuffTest, StartsWithOneGrowthOfTheRequestedSize) {
    EXPECT_EQ(total_recvbuffs(), 10u);
    EXPECT_EQ(free_recvbuffs(), 10u);
    EXPECT_EQ(full_recvbuffs(), 0u);
    EXPECT_EQ(lowater_additions(), 1u);
    EXPECT_FALSE(has_full_recv_buffer());
    EXPECT_EQ(get_full_recv_buffer(), nullptr);
    // Nothing was short and the free list was not empty: no growth.
    EXPECT_EQ(lowater_additions(), 1u);
}

TEST_F(RecvbuffTest, TakenBufferIsClearedAndMarkedUsed) {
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

TEST_F(RecvbuffTest, ExhaustionCountsShortfallAndNextPassGrowsByFivePlusShortfall) {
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

TEST_F(RecvbuffTest, EmptyFreeListGrowsEvenWithoutShortfall) {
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

TEST_F(RecvbuffTest, FullQueueKeepsArrivalOrderAcrossGrowth) {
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

TEST_F(RecvbuffTest, PurgeRemovesOnlyThatDescriptorKeepingOrder) {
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

TEST_F(RecvbuffTest, PurgeDownToOneOrNoBufferLeavesAWorkingQueue) {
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

TEST_F(RecvbuffTest, NullArgumentsAreRefusedWithoutHarm) {
    add_full_recv_buffer(nullptr);
    freerecvbuf(nullptr);
    EXPECT_EQ(full_recvbuffs(), 0u);
    EXPECT_EQ(free_recvbuffs(), 10u);
}

using RecvbuffDeathTest = RecvbuffTest;

TEST_F(RecvbuffDeathTest, ReleasingTwiceIsAConsistencyFailure) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    recvbuf_t *rb = get_free_recv_buffer();
    freerecvbuf(rb);
    EXPECT_DEATH(freerecvbuf(rb), "used > 0");
}

struct node {
    node *link;
    int value;
};

TEST(GenFifo, LinkAndUnlinkKeepTheTailWhereTheWalkPutsIt) {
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

TEST(GenFifo, ConcatMovesEveryNodeInOrder) {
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

TEST(GenFifoDeathTest, BrokenAnchorsFailTheCheck) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    node n[3] = {};
    fifo_anchor<node> fifo = {};
    for (auto &x : n) {
        fifo_link_tail(fifo, &x);
    }
    fifo_anchor<node> wrong_tail = fifo;
    wrong_tail.pptail = &n[2].link;  // the last node's own link, not the one pointing at it
    EXPECT_DEATH(check_gen_fifo_consistency(&wrong_tail), "pptail == expected");
    fifo_anchor<node> half_empty = {&n[0], nullptr};
    EXPECT_DEATH(check_gen_fifo_consistency(&half_empty), "phead");
}

}  // namespace
