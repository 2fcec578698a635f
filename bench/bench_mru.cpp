// Admission cost of one packet against the depth of the recently-seen
// list: the update of a known source (hash look-up, move to the front,
// leaky bucket), the recycling of the oldest entry for a new source, and
// the whole admission (restriction match plus update), with 1,000 and with
// 1,000,000 entries. The hash table is capped at 2^16 buckets, so the
// chains of the deep list are what may make a packet dearer; the figures
// print the chain lengths next to the times. Also the memory per entry.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "ntp.h"
#include "ntp_io.h"
#include "ntp_monitor.h"
#include "ntp_restrict.h"
#include "ntp_timer.h"
#include "tempusd.h"
#include "recvbuff.h"

decltype(current_time) current_time = 0;

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_u nth_source(u_int32 n)
{
    sockaddr_u a;
    ZERO_SOCK(&a);
    a.sa4.sin_family = AF_INET;
    SET_ADDR4(&a, 0x0b000000u + n);  // 11.0.0.0 onwards
    SET_PORT(&a, 123);
    return a;
}

// A cheap generator for picking sources; the daemon's own stays untouched.
struct XorShift {
    u_int64 s = 0x9e3779b97f4a7c15ULL;
    u_int32 next()
    {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return static_cast<u_int32>(s >> 11);
    }
};

struct Feeder {
    std::unique_ptr<recvbuf> rb{new recvbuf()};
    endpt ep{};
    u_int64 now = u_int64{3900000000u} << 32;

    Feeder()
    {
        ep.fd = 3;
        ep.bfd = -1;
        rb->dstadr = &ep;
        rb->fd = 3;
        rb->recv_pkt.li_vn_mode = PKT_LI_VN_MODE(0, 4, MODE_CLIENT);
    }
    void at(const sockaddr_u &src)
    {
        rb->recv_srcadr = src;
        rb->recv_time = lfp_from_u64(now);
    }
    u_short monitor(const sockaddr_u &src)
    {
        at(src);
        return ntp_monitor(rb.get(), RES_LIMITED | RES_KOD);
    }
    u_short admit(const sockaddr_u &src)
    {
        at(src);
        const u_short flags = restrictions(&rb->recv_srcadr);
        return ntp_monitor(rb.get(), flags);
    }
    void advance(double seconds) { now += static_cast<u_int64>(seconds * 4294967296.0); }
};

struct Chains {
    double mean_len;      // entries per non-empty bucket
    double mean_probes;   // entries compared for a known source, on average
    size_t longest;
};

Chains chains()
{
    const size_t buckets = size_t{1} << mon_hash_bits;
    size_t used = 0, total = 0, probes = 0, longest = 0;
    for (size_t b = 0; b < buckets; ++b) {
        size_t len = 0;
        for (mon_entry *m = mon_hash[b]; m != nullptr; m = m->hash_next)
            probes += ++len;  // the k-th entry of a chain costs k comparisons
        used += len != 0;
        total += len;
        longest = std::max(longest, len);
    }
    return {used ? double(total) / used : 0.0, total ? double(probes) / total : 0.0, longest};
}

template <typename F>
double ns_per_op(size_t ops, F &&f)
{
    const auto t0 = Clock::now();
    for (size_t i = 0; i < ops; ++i)
        f(i);
    const auto t1 = Clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / double(ops);
}

// The latency of one dependent read of a random record among depth records
// of an entry's size: what every entry a look-up touches costs at least.
double miss_ns(u_int depth)
{
    struct Record {
        size_t next;
        char pad[sizeof(mon_entry) - sizeof(size_t)];
    };
    std::vector<Record> table(depth);
    for (size_t i = 0; i < depth; ++i)
        table[i].next = i;
    XorShift pick;
    for (size_t i = depth - 1; i > 0; --i)  // one cycle through every record
        std::swap(table[i].next, table[pick.next() % i].next);
    size_t at = 0;
    const double ns = ns_per_op(2000000, [&](size_t) { at = table[at].next; });
    volatile size_t sink = at;
    (void)sink;
    return ns;
}

struct Result {
    u_int depth;
    u_int buckets;
    Chains ch;
    double update_ns, recycle_ns, admit_ns, bytes_per_entry, miss_ns;
};

Result run(u_int depth)
{
    Feeder feed;
    mon_stop(MON_ON);
    mru_maxdepth = depth;
    mru_mindepth = depth;  // every source of the fill gets an entry of its own
    mon_start(MON_ON);

    const size_t heap_before = mallinfo2().uordblks;
    for (u_int32 i = 0; i < depth; ++i)
        feed.monitor(nth_source(i));
    const size_t heap_after = mallinfo2().uordblks;

    Result r{};
    r.depth = depth;
    r.buckets = 1u << mon_hash_bits;
    r.ch = chains();
    r.bytes_per_entry = double(heap_after - heap_before) / depth;

    // Known sources in random order, 1 ms apart: each comes back about
    // every 65 s, well under its rate.
    XorShift pick;
    std::vector<sockaddr_u> sources(1u << 16);
    for (auto &s : sources)
        s = nth_source(pick.next() % depth);
    const size_t ops = 1000000;
    volatile u_short sink = 0;
    r.update_ns = ns_per_op(ops, [&](size_t i) {
        feed.advance(0.001);
        sink = feed.monitor(sources[i & 0xffff]);
    });
    r.admit_ns = ns_per_op(ops, [&](size_t i) {
        feed.advance(0.001);
        sink = feed.admit(sources[i & 0xffff]);
    });

    // New sources once every entry has been silent beyond mru_maxage: each
    // takes over the oldest entry.
    feed.advance(1000.0);
    const size_t churn = std::min<size_t>(depth, 200000);
    r.recycle_ns = ns_per_op(churn, [&](size_t i) {
        sink = feed.monitor(nth_source(depth + static_cast<u_int32>(i)));
    });
    (void)sink;
    r.miss_ns = miss_ns(depth);
    return r;
}

} // namespace

int main()
{
    init_restrict();
    init_mon();
    // A small configuration like a server's: the lookup walks it linearly.
    const char *nets[] = {"10.0.0.0", "172.16.0.0", "192.168.0.0", "192.0.2.0", "198.51.100.0"};
    for (const char *n : nets) {
        sockaddr_u a, m;
        ZERO_SOCK(&a);
        ZERO_SOCK(&m);
        a.sa4.sin_family = m.sa4.sin_family = AF_INET;
        inet_pton(AF_INET, n, &a.sa4.sin_addr);
        SET_ADDR4(&m, 0xffffff00u);
        hack_restrict(RESOP_ADD_FLAGS, &a, &m, 0, RES_NOQUERY, 0);
    }
    mon_start(MON_ON);

    const Result small = run(1000);
    const Result large = run(1000000);

    std::printf("recently-seen list: cost per packet against its depth\n");
    std::printf("%10s %8s %7s %7s %8s %10s %10s %11s %8s %13s\n", "entries", "buckets", "chain",
                "probes", "longest", "update ns", "admit ns", "recycle ns", "miss ns",
                "update/miss");
    for (const Result &r : {small, large})
        std::printf("%10u %8u %7.2f %7.2f %8zu %10.1f %10.1f %11.1f %8.1f %13.1f\n", r.depth,
                    r.buckets, r.ch.mean_len, r.ch.mean_probes, r.ch.longest, r.update_ns,
                    r.admit_ns, r.recycle_ns, r.miss_ns, r.update_ns / r.miss_ns);
    std::printf("chain: entries per used bucket; probes: entries compared per known source\n");
    std::printf("update cost ratio (1,000,000 / 1,000): %.2f; probe ratio the chains imply: %.2f;\n"
                "record-read latency ratio: %.2f (%.0f MB of entries against %.0f kB)\n",
                large.update_ns / small.update_ns, large.ch.mean_probes / small.ch.mean_probes,
                large.miss_ns / small.miss_ns, large.depth * sizeof(mon_entry) / 1e6,
                small.depth * sizeof(mon_entry) / 1e3);
    std::printf("memory per entry: %zu octets of record; %.1f octets on the heap per entry "
                "(blocks of %u); hash heads %.2f octets per entry at 1,000,000\n",
                sizeof(mon_entry), large.bytes_per_entry, mru_incalloc,
                double((size_t{1} << 16) * sizeof(mon_entry *)) / large.depth);
    return 0;
}
