// The recently-seen list: the leaky bucket's decisions packet by packet,
// one entry per address, how entries are obtained and recycled at the
// depth limits, switching the list off and on, clearing an endpoint, a
// bucket choice that is keyed per process, and a hash table that follows
// the configured maximum while the list runs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config_testlib.h"
#include "fresh_process.h"
#include "ntp.h"
#include "ntp_config_apply.h"
#include "ntp_io.h"
#include "ntp_monitor.h"
#include "ntp_restrict.h"
#include "ntp_timer.h"
#include "recvbuff.h"
#include "test_addr.h"

namespace {

// Drives ntp_monitor and its companion calls directly with hand-built packets and simulated
// arrival times, so no test has to wait for real time to pass. The Monitor fixture turns a source,
// a time and restriction flags into one receive buffer, and the tests compare the returned flags,
// the list entry and the global counters with worked-out figures. A test first calls fresh(), or
// in_fresh_copy() itself, and returns at once when that is false, because the list, its blocks and
// the hash key are process-wide. Entries are looked up by walking the list, which lets the tests
// catch a hash table that disagrees with it.
constexpr u_short kLK = RES_LIMITED | RES_KOD;

// The n-th of many distinct IPv4 sources.
sockaddr_u nth_source(u_int n)
{
    sockaddr_u a;
    ZERO_SOCK(&a);
    a.sa4.sin_family = AF_INET;
    SET_ADDR4(&a, 0x0a000000u + n);
    SET_PORT(&a, 123);
    return a;
}

// Arrival times: seconds (with fraction) after a fixed NTP time.
l_fp at(double seconds)
{
    // The upper 32 bits of an NTP timestamp are seconds and the lower 32 the fraction. Scaling by
    // 2^32 and rounding makes 0.5 s exactly 2^31 units, which matters to the cases that sit on a
    // half-second rounding edge.
    const u_int64 base = u_int64{3900000000u} << 32;
    return lfp_from_u64(base + static_cast<u_int64>(std::llround(seconds * 4294967296.0)));
}

// Bare endpoint with only the fields these tests need: the ordinary socket, the broadcast socket
// (-1 for none) and the flags. Entries keep a pointer to the endpoint, so it has to outlive the
// packets sent through it.
struct Endpoint {
    endpt ep{};
    Endpoint(int fd, int bfd, u_int32 flags)
    {
        ep.fd = fd;
        ep.bfd = bfd;
        ep.flags = flags;
    }
};

// Fixture that owns one receive buffer and a default endpoint. It keeps no list state of its own:
// what packets leave behind lives in the monitor's globals, so the order of packets within a test
// is significant.
class Monitor : public ::testing::Test {
protected:
    // Fresh process per case: the list, its blocks and the key last a process.
    bool fresh(bool start = true)
    {
        // False means this process is not the fresh copy, and the caller must return without
        // touching the monitor. With start false the list is initialised but still off, which lets
        // a test set depths that are only read when the list is switched on.
        if (!fresh_process::in_fresh_copy())
            return false;
        init_mon();
        if (start)
            mon_start(MON_ON);
        return true;
    }

    // Sends one packet through the monitor and returns the restriction flags it leaves. The buffer
    // is reused, so every field a test can vary is written again on each call. The default
    // descriptor 3 is the ordinary socket of the default endpoint; a test that passes another
    // endpoint normally passes the matching descriptor too.
    u_short packet(const sockaddr_u &src, double t, u_short flags = kLK, endpt *ep = nullptr,
                   int fd = 3, u_char li_vn_mode = PKT_LI_VN_MODE(0, 4, MODE_CLIENT))
    {
        rb->recv_srcadr = src;
        rb->recv_time = at(t);
        rb->dstadr = ep ? ep : &local.ep;
        rb->fd = fd;
        rb->recv_pkt.li_vn_mode = li_vn_mode;
        return ntp_monitor(rb.get(), flags);
    }

    // Found by walking the list, independent of the hash table.
    static mon_entry *entry(const sockaddr_u &a)
    {
        // The list is circular and mon_mru_list is its head, not an entry, so reaching it again
        // ends the walk. Ports are left out of the comparison on purpose, while for IPv6 the scope
        // counts as part of the address.
        for (mon_entry *m = mon_mru_list.mru.f; m != &mon_mru_list; m = m->mru.f)
            if (AF(&m->rmtadr) == AF(&a) &&
                (IS_IPV4(&a) ? NSRCADR(&m->rmtadr) == NSRCADR(&a)
                             : std::memcmp(NSRCADR6(&m->rmtadr), NSRCADR6(&a), 16) == 0 &&
                                   SCOPE(&m->rmtadr) == SCOPE(&a)))
                return m;
        return nullptr;
    }

    // Collects the entries from most to least recently heard, checking on the way that each
    // successor points back. A broken backward link would otherwise go unnoticed, since the walk
    // itself follows forward links only.
    static std::vector<mon_entry *> newest_first()
    {
        std::vector<mon_entry *> all;
        for (mon_entry *m = mon_mru_list.mru.f; m != &mon_mru_list; m = m->mru.f) {
            EXPECT_EQ(m->mru.f->mru.b, m) << "list links agree";
            all.push_back(m);
        }
        return all;
    }

    std::unique_ptr<recvbuf> rb{new recvbuf()};
    Endpoint local{3, -1, ENDPT_UP};
};

TEST_F(Monitor, OncePerSecondReachesTheLimitWhereExpected)
{
    if (!fresh())
        return;
    // Packet n (from 1): the flags it gets and the bucket level after it.
    struct Step {
        u_short flags;
        int leak;
    };
    // The first packet creates the entry with an empty bucket. The second finds nothing to drain
    // and leaves 6; after that each packet drains 1 for the elapsed second and adds 6, a net 5: 6,
    // 11, 16 and so on up to 61 at packet 13.
    std::vector<Step> want = {{0, 0}};
    for (int n = 2; n <= 13; ++n)
        want.push_back({0, 6 + 5 * (n - 2)});
    for (int round = 0; round < 3; ++round) {
        // Packet 14 goes over the limit: the level jumps to 72 and both flags stay. The next eight
        // packets add nothing and drain one each, 71 down to 64, keeping only RES_LIMITED. The
        // packet after that would find 63, so it jumps to 72 again and the cycle of nine repeats.
        want.push_back({kLK, 72});
        for (int leak = 71; leak >= 64; --leak)
            want.push_back({RES_LIMITED, leak});
    }
    const sockaddr_u src = addr("192.0.2.1");
    const u_short restrict_flags = kLK | RES_NOQUERY;
    for (size_t i = 0; i < want.size(); ++i) {
        const u_short got = packet(src, static_cast<double>(i), restrict_flags);
        // RES_NOQUERY goes in with every packet and has to come back untouched, showing that the
        // monitor removes only the two rate flags.
        EXPECT_EQ(got, want[i].flags | RES_NOQUERY) << "packet " << i + 1;
        ASSERT_NE(entry(src), nullptr);
        EXPECT_EQ(entry(src)->leak, want[i].leak) << "packet " << i + 1;
        EXPECT_EQ(entry(src)->flags, got);
    }
    EXPECT_EQ(entry(src)->count, static_cast<int>(want.size()));
    // Packets 14, 23 and 32: one kiss-of-death per nine packets.
}

// The last flags and level after a run of evenly spaced packets. With minimum poll exponent 3 an
// accepted packet adds 2^3 - 2 = 6 after draining. At 2 s spacing the net gain is 4, so packet 15
// stands at 6 + 13 * 4 = 58 and packet 16 is limited. Spacing is rounded: 0.49 s counts as 0 and
// 0.5 s as 1. The last row sets exponent 200 and expects the figures of 27, which keeps the sum
// within an int.
TEST_F(Monitor, SpacingDecidesTheRate)
{
    if (!fresh())
        return;
    const struct {
        const char *what;
        double spacing;
        int packets;
        u_char minpoll;
        u_short last_flags;
        int last_leak;
    } cases[] = {
        {"every 8 s", 8.0, 40, 3, 0, 6},
        {"every 100 s", 100.0, 5, 3, 0, 6},
        {"a second packet after 0.49 s", 0.49, 2, 3, kLK, 72},
        {"a second packet after 0.5 s", 0.5, 2, 3, 0, 6},
        {"every 2 s, average 8 s", 2.0, 15, 3, 0, 58},
        {"every 2 s, the 16th", 2.0, 16, 3, kLK, 72},
        {"every 2 s, average 2 s", 2.0, 50, 1, 0, 0},
        {"average exponent beyond 27", 1.0, 8, 200, 0, (1 << 27) - 2 + 6 * ((1 << 27) - 3)},
    };
    u_int n = 0;
    for (const auto &c : cases) {
        ntp_minpoll = c.minpoll;
        // A new source per case starts with an empty bucket, and start times 1000 s apart keep
        // time from running backwards: the longest run, 100 s times 4, ends well before the next
        // case begins.
        const sockaddr_u src = nth_source(++n);
        u_short got = 0;
        for (int i = 0; i < c.packets; ++i)
            got = packet(src, 1000.0 * n + c.spacing * i);
        EXPECT_EQ(got, c.last_flags) << c.what;
        EXPECT_EQ(entry(src)->leak, c.last_leak) << c.what;
    }
}

// `discard minimum 5`: a packet counts as spaced once the whole seconds
// since the last one, plus one, reach the minimum; the spacing is rounded
// to whole seconds.
TEST_F(Monitor, ConfiguredMinimumSpacing)
{
    if (!fresh())
        return;
    ntp_minpkt = 5;
    const struct {
        // With the minimum at 5, a gap of 3.49 s rounds to 3, and 3 + 1 falls short; 3.5 s rounds
        // to 4, and 4 + 1 just reaches it.
        double spacing;
        u_short flags;
    } cases[] = {{3.49, kLK}, {3.5, 0}, {10.0, 0}};
    u_int n = 0;
    for (const auto &c : cases) {
        const sockaddr_u src = nth_source(++n);
        packet(src, 1000.0 * n);
        EXPECT_EQ(packet(src, 1000.0 * n + c.spacing), c.flags) << "after " << c.spacing << " s";
    }
}

// Without an earlier packet on record there is nothing to measure a rate against, so the rate
// flags are removed both while the list is off and for a source's first packet. RES_NOPEER is
// passed along to show that other restrictions survive.
TEST_F(Monitor, FirstPacketAndListOffAreNeverLimited)
{
    if (!fresh(false))
        return;
    const sockaddr_u src = addr("192.0.2.7");
    EXPECT_EQ(packet(src, 0, kLK | RES_NOPEER), RES_NOPEER) << "list off";
    EXPECT_EQ(packet(src, 0.1, kLK | RES_NOPEER), RES_NOPEER);
    EXPECT_EQ(mru_entries, 0u);
    mon_start(MON_ON);
    EXPECT_EQ(packet(src, 0.2, kLK | RES_NOPEER), RES_NOPEER) << "first packet";
    // Only 0.1 s after the recorded packet, which rounds to 0 s: this is the first call with
    // something to compare against, so it is limited. The two packets sent while the list was off
    // left no trace.
    EXPECT_EQ(packet(src, 0.3, kLK | RES_NOPEER), kLK | RES_NOPEER);
    EXPECT_EQ(packet(src, 0.4, RES_NOPEER), RES_NOPEER) << "no limited restriction: unchanged";
}

TEST_F(Monitor, OneEntryPerAddress)
{
    if (!fresh())
        return;
    const sockaddr_u a1 = addr("192.0.2.1", 123);
    const sockaddr_u a2 = addr("192.0.2.1", 40000);
    const sockaddr_u b = addr("198.51.100.2");
    const sockaddr_u ll1 = addr("fe80::1", 123, 1);
    const sockaddr_u ll2 = addr("fe80::1", 123, 2);
    // Leap bits, version and mode differ between the first and the last packet of this address, so
    // the checks below can tell which of the two an entry remembers.
    packet(a1, 0, 0, nullptr, 3, PKT_LI_VN_MODE(0, 4, MODE_CLIENT));
    packet(b, 1, 0);
    packet(ll1, 2, 0);
    packet(ll2, 3, 0);
    packet(a2, 10, 0, nullptr, 3, PKT_LI_VN_MODE(3, 3, MODE_ACTIVE));
    EXPECT_EQ(mru_entries, 4u) << "the port does not count, the scope does";
    EXPECT_EQ(mru_peakentries, 4u);

    mon_entry *e = entry(a1);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->count, 2);
    EXPECT_EQ(SRCPORT(&e->rmtadr), 40000) << "the port of the latest packet";
    // Version and mode are packed as version * 8 + mode, here 3 * 8 + 1 = 25. The leap bits of 3
    // sent with the packet are not part of it.
    EXPECT_EQ(e->vn_mode, 3 * 8 + MODE_ACTIVE);
    EXPECT_EQ(lfp_to_u64(e->first), lfp_to_u64(at(0)));
    EXPECT_EQ(lfp_to_u64(e->last), lfp_to_u64(at(10)));

    auto order = newest_first();
    ASSERT_EQ(order.size(), 4u);
    EXPECT_EQ(order[0], e) << "heard last, so first";
    EXPECT_EQ(order[1], entry(ll2));
    EXPECT_EQ(order[3], entry(b));
    EXPECT_EQ(mon_mru_list.mru.b, entry(b));
}

// How an entry is classed depends on both the endpoint's flags and the socket the packet came in
// on: the same multicast endpoint gives MDF_MCAST on its ordinary socket and MDF_BCAST on its
// broadcast one. The class and the endpoint are fixed when the entry is created.
TEST_F(Monitor, HowTheFirstPacketArrived)
{
    if (!fresh())
        return;
    Endpoint group{5, 6, ENDPT_UP | ENDPT_MCAST_JOINED};
    Endpoint bcast{7, 8, ENDPT_UP | ENDPT_BROADCAST | ENDPT_BCAST_RECV};
    const struct {
        endpt *ep;
        int fd;
        u_char want;
    } cases[] = {
        {&local.ep, 3, MDF_UCAST}, {&group.ep, 5, MDF_MCAST}, {&group.ep, 6, MDF_BCAST},
        {&bcast.ep, 7, MDF_UCAST}, {&bcast.ep, 8, MDF_BCAST},
    };
    u_int n = 0;
    for (const auto &c : cases) {
        const sockaddr_u src = nth_source(++n);
        packet(src, n, 0, c.ep, c.fd);
        packet(src, n + 100, 0, &local.ep, 3);  // later packets change neither
        EXPECT_EQ(entry(src)->cast_flags, c.want) << "case " << n;
        EXPECT_EQ(entry(src)->lcladr, c.ep);
    }
}

// Below the minimum depth, entries are handed out without recycling. From 600 entries on, the
// oldest is reused if its silence, rounded to whole seconds, exceeds 64 s; otherwise a free entry
// is taken, as source 600 shows at exactly 64 s.
TEST_F(Monitor, RecyclingBelowTheMaximum)
{
    if (!fresh())
        return;
    EXPECT_EQ(mru_alloc, 42u) << "the first block";
    for (u_int i = 0; i < 600; ++i)
        packet(nth_source(i), 0, 0);
    EXPECT_EQ(mru_entries, 600u);
    EXPECT_EQ(mru_alloc, 630u);

    packet(nth_source(600), 64, 0);  // the oldest is 64 s silent: not yet
    EXPECT_EQ(mru_entries, 601u);
    ASSERT_NE(entry(nth_source(0)), nullptr);

    // Reuse trades one source for another, so the entry count, the peak and the allocation all
    // stay put while source 0 disappears.
    packet(nth_source(601), 64.5, 0);  // 65 s, rounded: reused
    EXPECT_EQ(mru_entries, 601u);
    EXPECT_EQ(entry(nth_source(0)), nullptr);
    mon_entry *e = entry(nth_source(601));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->count, 1);
    EXPECT_EQ(newest_first().size(), 601u);
    EXPECT_EQ(mru_peakentries, 601u);
    EXPECT_EQ(mru_alloc, 630u);

    // The reused address comes back as a new source.
    packet(nth_source(0), 70, 0);
    ASSERT_NE(entry(nth_source(0)), nullptr);
    EXPECT_EQ(entry(nth_source(0))->count, 1);
}

TEST_F(Monitor, BeyondTheMaximumTheOldestGoesByChance)
{
    if (!fresh())
        return;
    mru_maxdepth = 100;
    mru_mindepth = 10;
    mru_maxage = 1000000;  // never reused for silence alone
    // Blocks of 42 give 42, 84, then 126 entries. At 84 the allocation is still under the maximum
    // of 100, so one more whole block is taken, and its spare entries are filled even past 100.
    for (u_int i = 0; i < 126; ++i)
        packet(nth_source(i), 0, 0);
    ASSERT_EQ(mru_alloc, 126u);
    ASSERT_EQ(mru_entries, 126u);

    // Age 0: refused, and never limited.
    EXPECT_EQ(packet(nth_source(1000), 0, kLK | RES_NOQUERY), RES_NOQUERY);
    EXPECT_EQ(entry(nth_source(1000)), nullptr);

    // Age 300 s: replaced with probability 4 * 300 / 3000.
    int replaced = 0;
    // A new address for each try makes the draws separate. The chance is 0.4, so about 80 of 200
    // succeed; the standard deviation is about 7, which puts both bounds more than four deviations
    // away.
    for (u_int i = 0; i < 200; ++i) {
        packet(nth_source(2000 + i), 300, 0);
        replaced += entry(nth_source(2000 + i)) != nullptr;
    }
    EXPECT_GE(replaced, 50);
    EXPECT_LE(replaced, 110);
    EXPECT_EQ(mru_entries, 126u);
    EXPECT_EQ(mru_alloc, 126u);

    // From 750 s on, certainly.
    for (u_int i = 0; i < 20; ++i) {
        packet(nth_source(3000 + i), 750, 0);
        EXPECT_NE(entry(nth_source(3000 + i)), nullptr);
    }
    EXPECT_EQ(newest_first().size(), 126u);
}

TEST_F(Monitor, LaterBlocksUseTheIncrement)
{
    if (!fresh())
        return;
    mru_initalloc = 1000;  // configured after start-up: no effect
    mru_incalloc = 10;
    // The first block of 42 serves packets 1 to 42. Packet 43 needs a new block of 10, giving 52,
    // and in the next loop packet 53 needs another, giving 62.
    for (u_int i = 0; i < 43; ++i)
        packet(nth_source(i), 0, 0);
    EXPECT_EQ(mru_alloc, 52u);
    for (u_int i = 43; i < 53; ++i)
        packet(nth_source(i), 0, 0);
    EXPECT_EQ(mru_alloc, 62u);

    mru_incalloc = 0;  // an allocation yields nothing: not recorded
    // Nine more sources use up the last spare entries. The next one finds neither a free entry nor
    // a block to be had, and is let through unrecorded and unlimited.
    for (u_int i = 53; i < 62; ++i)
        packet(nth_source(i), 0, 0);
    EXPECT_EQ(mru_entries, 62u);
    EXPECT_EQ(packet(nth_source(99), 0, kLK), 0);
    EXPECT_EQ(entry(nth_source(99)), nullptr);
    EXPECT_EQ(mru_entries, 62u);
}

TEST_F(Monitor, NoEntriesAtAllIsHandled)
{
    if (!fresh(false))
        return;
    // These must be set before mon_start, which obtains the first block; that is why the list is
    // not started by fresh().
    mru_initalloc = 0;
    mru_mindepth = 0;
    mru_maxdepth = 0;
    mon_start(MON_ON);
    EXPECT_EQ(packet(addr("192.0.2.1"), 0, kLK), 0);
    EXPECT_EQ(packet(addr("192.0.2.2"), 500, kLK), 0);
    EXPECT_EQ(mru_entries, 0u);
    // With no entries the oldest element is the list head itself. Both links still pointing to it
    // show that the head was not recycled as if it were an entry, even for a packet 500 s later.
    EXPECT_EQ(mon_mru_list.mru.f, &mon_mru_list);
    EXPECT_EQ(mon_mru_list.mru.b, &mon_mru_list);
}

// mon_enabled holds a set of reasons as bits. Stopping for one reason clears its bit, and the
// entries are dropped only when the last bit goes. Stopping for no reason, or for one already
// cleared, changes nothing.
TEST_F(Monitor, SwitchingOffForgetsOnlyWhenNoReasonIsLeft)
{
    if (!fresh())
        return;
    mon_start(MON_RESTRICT);
    EXPECT_EQ(mon_enabled, u_int{MON_ON | MON_RESTRICT});
    const sockaddr_u src = addr("192.0.2.1");
    for (int i = 0; i < 3; ++i)
        packet(nth_source(i), 0, 0);
    packet(src, 0, 0);
    packet(src, 1, 0);

    mon_stop(0);
    mon_stop(MON_ON);
    mon_stop(MON_ON);  // no longer on: nothing
    EXPECT_EQ(mon_enabled, u_int{MON_RESTRICT});
    EXPECT_EQ(mru_entries, 4u) << "limited restrictions keep the list";

    mon_stop(MON_RESTRICT);
    EXPECT_EQ(mon_enabled, 0u);
    EXPECT_EQ(mru_entries, 0u);
    // Dropping the entries resets the current count but neither the peak nor the allocation,
    // because the memory stays with the monitor for the next start.
    EXPECT_EQ(mru_peakentries, 4u);
    EXPECT_EQ(mru_alloc, 42u);
    EXPECT_TRUE(newest_first().empty());

    mru_maxdepth = 1000;
    mon_start(MON_ON);
    EXPECT_EQ(mon_hash_bits, 6u) << "sized from the current maximum";
    packet(src, 2, 0);
    ASSERT_NE(entry(src), nullptr);
    EXPECT_EQ(entry(src)->count, 1) << "forgotten sources start anew";
    EXPECT_EQ(mru_alloc, 42u) << "the entries were kept for reuse";
}

// The expected figures fit the whole part of log2(maxdepth / 8 + 1), kept between 4 and 16. For
// 1000 that is 125 + 1 = 126, so 6 bits; for 255 it is 31 + 1 = 32, so 5.
TEST_F(Monitor, HashSizeFollowsTheMaximumDepth)
{
    if (!fresh(false))
        return;
    const struct {
        u_int maxdepth, bits;
    } cases[] = {
        {0, 4},    {127, 4},    {128, 4},      {255, 5},
        {1000, 6}, {10922, 10}, {1000000, 16}, {MRU_MAXDEPTH_UNLIMITED, 16},
    };
    for (const auto &c : cases) {
        mru_maxdepth = c.maxdepth;
        mon_start(MON_ON);
        EXPECT_EQ(mon_hash_bits, c.bits) << c.maxdepth;
        mon_stop(MON_ON);
    }
}

// The access section of run-time configuration text, applied as the mode 6
// configure request applies it, while the list runs.
void configure(const std::string &text)
{
    config_test::parse_remote(text);
    config_access(&cfgt);
    // The options are applied by now. Freeing them and clearing the pointer keeps a freed list out
    // of the shared configuration tree before the next call.
    destroy_attr_val_fifo(cfgt.mru_opts);
    cfgt.mru_opts = nullptr;
}

// The daemon switches the list on before it reads its configuration; the
// configured maximum then sizes the running table.
TEST_F(Monitor, ConfiguredMaximumSizesTheRunningTable)
{
    if (!fresh())
        return;
    ASSERT_EQ(mon_hash_bits, 10u) << "sized for the default maximum at start";
    // Pairs such as 247 and 248 straddle a step in the table size: 30 + 1 = 31 gives 4 bits, 31 +
    // 1 = 32 gives 5. maxmem is in kibibytes and is divided by the entry size; 10 bits holds for
    // entries of 65 to 128 bytes. A value of -1 means unlimited, and when an option is repeated
    // the last one counts.
    const struct {
        const char *text;
        u_int maxdepth, bits;
    } cases[] = {
        {"mru maxdepth 1000000", 1000000, 16},
        {"mru maxdepth 1000", 1000, 6},
        {"mru maxdepth 0", 0, 4},
        {"mru maxdepth 247", 247, 4},
        {"mru maxdepth 248", 248, 5},
        {"mru maxdepth 524279", 524279, 15},
        {"mru maxdepth 524280", 524280, 16},
        {"mru maxdepth -1", MRU_MAXDEPTH_UNLIMITED, 16},
        {"mru maxdepth 10922", 10922, 10},
        {"mru maxmem -1", MRU_MAXDEPTH_UNLIMITED, 16},
        {"mru maxmem 1024", 1024u * 1024 / sizeof(mon_entry), 10},
        {"mru maxdepth 100 maxdepth 2000000", 2000000, 16},
    };
    for (const auto &c : cases) {
        configure(c.text);
        EXPECT_EQ(mru_maxdepth, c.maxdepth) << c.text;
        EXPECT_EQ(mon_hash_bits, c.bits) << c.text;
    }

    // Off and on again, for one reason or all: the configured size stays.
    configure("mru maxdepth 1000000");
    // With a second reason set, stopping the first leaves the list running. Only the later stop
    // for MON_RESTRICT switches it off, so both paths are covered.
    mon_start(MON_RESTRICT);
    mon_stop(MON_ON);
    EXPECT_EQ(mon_hash_bits, 16u);
    mon_stop(MON_RESTRICT);
    mon_start(MON_ON);
    EXPECT_EQ(mon_hash_bits, 16u) << "switched on again";

    // Configured while off: the next start takes it.
    mon_stop(MON_ON);
    configure("mru maxdepth 200");
    mon_start(MON_ON);
    EXPECT_EQ(mon_hash_bits, 4u);
}

// Every entry in the bucket its address belongs to, each once; the number
// filed.
size_t check_buckets()
{
    // Comparing the returned total with the list length matters as much as the bucket check: an
    // entry lost from its chain would not be visited at all, and one filed twice would be counted
    // twice.
    size_t total = 0;
    for (u_int b = 0; b < (1u << mon_hash_bits); ++b)
        for (mon_entry *m = mon_hash[b]; m != nullptr; m = m->hash_next) {
            EXPECT_EQ(mon_hash_index(&m->rmtadr), b);
            total++;
        }
    return total;
}

TEST_F(Monitor, ResizingKeepsEveryEntryInItsPlace)
{
    if (!fresh())
        return;
    // The arrival times span about 5000 s, far beyond the age at which entries are reused. A
    // minimum depth equal to the number of sources keeps all of them on the list.
    mru_mindepth = 5000;
    std::vector<sockaddr_u> sources;
    for (u_int i = 0; i < 4990; ++i)
        sources.push_back(nth_source(i));
    for (u_int i = 0; i < 10; ++i)
        sources.push_back(addr(("2001:db8::" + std::to_string(i + 1)).c_str(), 123, i % 2));
    for (size_t i = 0; i < sources.size(); ++i)
        for (size_t k = 0; k <= i % 3; ++k)  // one to three packets each
            packet(sources[i], static_cast<double>(i) + 0.1 * k, 0);
    packet(sources[7], 6000, 0);  // heard again: moved to the front
    ASSERT_EQ(mru_entries, 5000u);

    struct Seen {
        mon_entry *entry;
        int count;
        u_int64 last;
    };
    std::vector<Seen> before;
    for (mon_entry *m : newest_first())
        before.push_back({m, m->count, lfp_to_u64(m->last)});
    const u_int peak = mru_peakentries, alloc = mru_alloc;

    // Grows the table to 16 bits, shrinks it to 4, then settles at 12, since 40000 / 8 + 1 = 5001
    // lies between 2^12 and 2^13. A maximum of 0 shrinks only the table; the 5000 entries stay.
    for (const char *text : {"mru maxdepth 1000000", "mru maxdepth 0", "mru maxdepth 40000"}) {
        configure(text);
        std::vector<mon_entry *> now = newest_first();
        ASSERT_EQ(now.size(), before.size()) << text;
        for (size_t i = 0; i < now.size(); ++i) {
            EXPECT_EQ(now[i], before[i].entry) << text << ": list position " << i;
            EXPECT_EQ(now[i]->count, before[i].count) << text;
            EXPECT_EQ(lfp_to_u64(now[i]->last), before[i].last) << text;
        }
        EXPECT_EQ(check_buckets(), before.size()) << text;
        EXPECT_EQ(mru_entries, 5000u);
        EXPECT_EQ(mru_peakentries, peak);
        EXPECT_EQ(mru_alloc, alloc);
    }
    EXPECT_EQ(mon_hash_bits, 12u);

    // Each source is still found: its next packet updates its own entry.
    for (size_t i = 0; i < sources.size(); ++i) {
        // The entry is found through the list, while packet() goes through the hash table. If
        // resizing had lost a chain link, the packet would not raise this entry's count.
        mon_entry *e = entry(sources[i]);
        ASSERT_NE(e, nullptr) << i;
        const int count = e->count;
        packet(sources[i], 7000 + static_cast<double>(i), 0);
        EXPECT_EQ(e->count, count + 1) << i;
        EXPECT_EQ(mon_mru_list.mru.f, e) << i;
    }
    EXPECT_EQ(mru_entries, 5000u) << "no source came back as new";
}

// Reading the chains ahead of the look-ups changes nothing: not the list,
// not a chain, not an entry; sources found, missing, null or beyond the
// sixteen walked, and a list switched off, are all taken.
TEST_F(Monitor, ReadingChainsAheadChangesNothing)
{
    if (!fresh(false))
        return;
    // The maximum of 64 sets the table size but does not hold the list to 64: the 300 sources stay
    // below the default minimum depth and are all recorded, about 19 to a bucket.
    mon_setmaxdepth(64);  // 16 buckets: long chains
    mon_start(MON_ON);
    std::vector<sockaddr_u> sources;
    for (u_int i = 0; i < 290; ++i)
        sources.push_back(nth_source(i));
    for (u_int i = 0; i < 10; ++i)
        sources.push_back(addr(("2001:db8::" + std::to_string(i + 1)).c_str(), 123, i % 2));
    for (size_t i = 0; i < sources.size(); ++i)
        packet(sources[i], static_cast<double>(i), 0);
    ASSERT_EQ(mru_entries, 300u);
    struct Seen {
        mon_entry *entry, *hash_next;
        int count;
        u_int64 last;
    };
    auto snapshot = [] {
        std::vector<Seen> all;
        for (mon_entry *m : newest_first())
            all.push_back({m, m->hash_next, m->count, lfp_to_u64(m->last)});
        return all;
    };
    const std::vector<Seen> before = snapshot();
    // The bucket heads are saved separately because the snapshot's hash_next values cover only the
    // links between entries, not where each chain starts.
    const std::vector<mon_entry *> heads(mon_hash, mon_hash + (size_t{1} << mon_hash_bits));

    const sockaddr_u missing4 = nth_source(5000);
    const sockaddr_u missing6 = addr("2001:db8::99", 123, 0);
    // With the 14 added below this makes 21 pointers: known and unknown IPv4 and IPv6 sources, a
    // null, and sources[0] twice.
    std::vector<const sockaddr_u *> ahead = {&sources[0],   &missing4, nullptr,      &sources[299],
                                             &sources[150], &missing6, &sources[295]};
    for (u_int i = 0; i < 14; ++i)
        ahead.push_back(&sources[i * 20]);
    mon_prefetch(ahead.data(), static_cast<int>(ahead.size()));
    mon_prefetch(ahead.data(), 0);

    const std::vector<Seen> after = snapshot();
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].entry, before[i].entry) << i;
        EXPECT_EQ(after[i].hash_next, before[i].hash_next) << i;
        EXPECT_EQ(after[i].count, before[i].count) << i;
        EXPECT_EQ(after[i].last, before[i].last) << i;
    }
    EXPECT_EQ(std::vector<mon_entry *>(mon_hash, mon_hash + heads.size()), heads);
    EXPECT_EQ(mru_entries, 300u);

    mon_stop(MON_ON);
    mon_prefetch(ahead.data(), static_cast<int>(ahead.size()));
    EXPECT_EQ(mru_entries, 0u);
}

// An entry belongs to the endpoint of its first packet. Source 0 is later heard on the other
// endpoint but stays with local, so clearing the other endpoint removes just the five odd-numbered
// sources.
TEST_F(Monitor, ClearingAnEndpointTakesItsEntriesOnly)
{
    if (!fresh())
        return;
    Endpoint other{9, -1, ENDPT_UP};
    for (u_int i = 0; i < 10; ++i)
        packet(nth_source(i), i, 0, i % 2 ? &other.ep : &local.ep, i % 2 ? 9 : 3);
    packet(nth_source(0), 20, 0, &other.ep, 9);  // first heard on local
    mon_clearinterface(&other.ep);
    EXPECT_EQ(mru_entries, 5u);
    for (u_int i = 0; i < 10; ++i)
        EXPECT_EQ(entry(nth_source(i)) != nullptr, i % 2 == 0) << i;
    EXPECT_EQ(newest_first().size(), 5u);

    // The hash no longer knows them: they come back as new sources.
    packet(nth_source(1), 30, 0, &local.ep, 3);
    EXPECT_EQ(entry(nth_source(1))->count, 1);
    EXPECT_EQ(entry(nth_source(1))->lcladr, &local.ep);
    packet(nth_source(0), 31, 0);
    // Packets at 0, 20 and 31 s: the count carried on, so this entry was never dropped and created
    // anew.
    EXPECT_EQ(entry(nth_source(0))->count, 3);
}

// The bucket of each of a fixed set of addresses, in a child that draws
// its own secret.
std::vector<u_int> buckets_in_child()
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        init_mon();
        mon_start(MON_ON);
        for (u_int i = 0; i < 64; ++i) {
            sockaddr_u a = nth_source(i);
            const u_int b = mon_hash_index(&a);
            if (write(fds[1], &b, sizeof b) != static_cast<ssize_t>(sizeof b))
                _exit(1);
        }
        // _exit ends the child without running the exit handlers and stream flushes it inherited
        // from the test program.
        _exit(0);
    }
    // The parent has to close its own write end, or read() would never report end of file if the
    // child stopped early. The loop then gathers short reads until all 64 numbers are in.
    close(fds[1]);
    std::vector<u_int> got(64);
    size_t have = 0;
    while (have < got.size() * sizeof(u_int)) {
        const ssize_t n = read(fds[0], reinterpret_cast<char *>(got.data()) + have,
                               got.size() * sizeof(u_int) - have);
        if (n <= 0)
            break;
        have += static_cast<size_t>(n);
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(have, got.size() * sizeof(u_int));
    return got;
}

TEST_F(Monitor, BucketsAreKeyedPerProcess)
{
    // fresh() is avoided here because it would start the list in the parent. The children are
    // forked copies, and a secret already drawn would be shared by both and give equal layouts.
    if (!fresh_process::in_fresh_copy())  // no secret drawn yet
        return;
    const std::vector<u_int> first = buckets_in_child();
    const std::vector<u_int> second = buckets_in_child();
    for (u_int b : first)
        EXPECT_LT(b, 1024u);
    EXPECT_NE(first, second) << "another secret, another layout";
}

// Fills the list to the default maximum and measures the chains. The key differs from run to run,
// so the test bounds the longest chain instead of expecting an exact layout. The total shows that
// no entry is missing from the table or filed twice.
TEST_F(Monitor, FullListSpreadsOverTheBuckets)
{
    if (!fresh())
        return;
    ASSERT_EQ(mon_hash_bits, 10u);
    mru_mindepth = MRU_MAXDEPTH_DEF;
    for (u_int i = 0; i < MRU_MAXDEPTH_DEF; ++i)
        packet(nth_source(i), 0, 0);
    ASSERT_EQ(mru_entries, u_int{MRU_MAXDEPTH_DEF});
    size_t longest = 0, total = 0;
    for (u_int b = 0; b < (1u << mon_hash_bits); ++b) {
        size_t len = 0;
        for (mon_entry *m = mon_hash[b]; m != nullptr; m = m->hash_next) {
            EXPECT_EQ(mon_hash_index(&m->rmtadr), b);
            len++;
        }
        longest = std::max(longest, len);
        total += len;
    }
    EXPECT_EQ(total, size_t{MRU_MAXDEPTH_DEF});
    EXPECT_LE(longest, 40u) << "about eight per bucket expected";
}

}  // namespace
