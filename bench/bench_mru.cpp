// Cost of one packet against the depth of the recently-seen list, with
// 1,000 and with 1,000,000 entries. As in the daemon, the list is switched
// on for the default maximum before the configuration is read; each depth
// is then set by the run-time text "mru maxdepth N mindepth N" through the
// configuration's parser and applier, and the list is filled to it.
// Figures per packet: the update of a known source by ntp_monitor (hash
// look-up, move to the front, leaky bucket), the whole admission
// (restriction match plus update), the recycling of the oldest entry for a
// new source, and a request served over loopback through the daemon's own
// path (the read, receive() with fast_xmit, and the reply's send) from
// sources the full list holds, the median of five rounds. The chain lengths and the latency of one
// read of a random entry are printed beside the times; also the memory per
// entry. Traffic stays on the loopback interface; run by hand.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ntp.h"
#include "ntp_config.h"
#include "ntp_config_apply.h"
#include "ntp_io.h"
#include "ntp_keys.h"
#include "ntp_monitor.h"
#include "ntp_parser.h"
#include "ntp_peer.h"
#include "ntp_proto.h"
#include "ntp_restrict.h"
#include "ntp_scanner.h"
#include "ntp_systime.h"
#include "ntp_timer.h"
#include "recvbuff.h"

namespace {

using Clock = std::chrono::steady_clock;

// Loopback addresses from 127.1.0.0 on (1,200,000 of them stay below the
// reference-clock range 127.127/16), so that replies to them stay on the host.
sockaddr_u nth_source(u_int32 n)
{
    sockaddr_u a;
    ZERO_SOCK(&a);
    a.sa4.sin_family = AF_INET;
    SET_ADDR4(&a, 0x7f010000u + n);
    SET_PORT(&a, 123);
    return a;
}

// Applies run-time configuration text as the daemon's configure request
// does: parsed by the configuration grammar, its access section applied.
void configure(const std::string &text)
{
    std::memset(&remote_config, 0, sizeof(remote_config));
    std::snprintf(remote_config.buffer, sizeof(remote_config.buffer), "%s\n", text.c_str());
    init_syntax_tree(&cfgt);
    lex_init_remote("bench");
    yyparse();
    lex_drain_stack();
    config_access(&cfgt);
    destroy_attr_val_fifo(cfgt.mru_opts);
    cfgt.mru_opts = nullptr;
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
    double mean_len;     // entries per non-empty bucket
    double mean_probes;  // entries compared for a known source, on average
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

double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Runs f(0), f(1), ... up to ops times, or fewer when they take longer than
// budget seconds (a table far too small for its list); the mean cost in ns.
template <typename F>
double ns_per_op(size_t ops, F &&f, double budget = 3.0)
{
    const auto t0 = Clock::now();
    size_t i = 0;
    while (i < ops) {
        f(i++);
        if ((i & 255) == 0 && seconds_since(t0) > budget)
            break;
    }
    return seconds_since(t0) * 1e9 / double(i);
}

// ---- a request served over loopback ----

constexpr int kBatch = 64;
constexpr int kPacket = 48;
constexpr int kAhead = 16;  // the main loop's group between two reads

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

int udp_bound(u_int32 host_order_addr)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(host_order_addr);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

struct Served {
    double us = 0;  // per request, read to reply sent (median of the rounds)
    size_t requests = 0;
    size_t replies = 0;
};

// Client requests from the given sources (each sent from its own loopback
// address) to a socket of the daemon's on 127.0.0.1, read and handed to
// receive() as the main loop does: the batch read first, then served 16 at
// a time, the recently-seen list's chains of each 16 read ahead
// (mon_prefetch); the replies go back through sendpkt to a socket that
// takes every loopback address's port. Only the daemon's side is timed:
// from the read of a batch to the last reply's send.
Served serve(const std::vector<sockaddr_u> &from, size_t requests, double budget = 1.0)
{
    Served r;
    Fd daemon_fd(udp_bound(INADDR_LOOPBACK));
    Fd client_fd(udp_bound(INADDR_ANY));
    if (daemon_fd.fd < 0 || client_fd.fd < 0) {
        std::perror("bench_mru: socket");
        return r;
    }
    sockaddr_in to{}, back{};
    socklen_t len = sizeof to;
    getsockname(daemon_fd.fd, reinterpret_cast<sockaddr *>(&to), &len);
    len = sizeof back;
    getsockname(client_fd.fd, reinterpret_cast<sockaddr *>(&back), &len);

    endpt ep{};
    ep.fd = daemon_fd.fd;
    ep.bfd = -1;
    ep.family = AF_INET;
    ep.flags = ENDPT_UP;
    std::memcpy(&ep.sin, &to, sizeof to);
    std::strcpy(ep.name, "lo");
    std::vector<recvbuf> rbs(kBatch);

    unsigned char req[kBatch][kPacket] = {};
    unsigned char reply[kBatch][kPacket + 16];
    mmsghdr out[kBatch], in[kBatch];
    iovec out_iov[kBatch], in_iov[kBatch];
    union Cmsg {
        cmsghdr h;
        char space[CMSG_SPACE(sizeof(in_pktinfo))];
    } cmsg[kBatch];
    for (int i = 0; i < kBatch; ++i) {
        req[i][0] = PKT_LI_VN_MODE(0, 4, MODE_CLIENT);
        req[i][2] = 6;
        out_iov[i] = {req[i], kPacket};
        out[i] = {};
        out[i].msg_hdr.msg_iov = &out_iov[i];
        out[i].msg_hdr.msg_iovlen = 1;
        out[i].msg_hdr.msg_name = &to;
        out[i].msg_hdr.msg_namelen = sizeof to;
        out[i].msg_hdr.msg_control = cmsg[i].space;
        out[i].msg_hdr.msg_controllen = sizeof cmsg[i].space;
        cmsghdr *c = CMSG_FIRSTHDR(&out[i].msg_hdr);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_iov[i] = {reply[i], sizeof reply[i]};
        in[i] = {};
        in[i].msg_hdr.msg_iov = &in_iov[i];
        in[i].msg_hdr.msg_iovlen = 1;
    }

    XorShift pick;
    double timed = 0;
    const auto start = Clock::now();
    while (r.requests < requests && seconds_since(start) < budget) {
        for (int i = 0; i < kBatch; ++i) {
            in_pktinfo info{};
            info.ipi_spec_dst = from[pick.next() % from.size()].sa4.sin_addr;
            std::memcpy(CMSG_DATA(CMSG_FIRSTHDR(&out[i].msg_hdr)), &info, sizeof info);
            const u_int32 seq = htonl(static_cast<u_int32>(r.requests + i) | 1u);
            std::memcpy(req[i] + 44, &seq, sizeof seq);
        }
        const int sent = sendmmsg(client_fd.fd, out, kBatch, 0);
        if (sent <= 0) {
            std::perror("bench_mru: sendmmsg");
            break;
        }
        const auto t0 = Clock::now();
        l_fp ts;
        get_systime(&ts);
        for (;;) {
            int got = 0;
            while (got < kBatch) {
                recvbuf *rb = &rbs[static_cast<size_t>(got)];
                socklen_t alen = sizeof rb->recv_srcadr;
                const ssize_t n = recvfrom(daemon_fd.fd, rb->recv_space.X_recv_octets, RX_BUFF_SIZE,
                                           MSG_DONTWAIT, &rb->recv_srcadr.sa, &alen);
                if (n < 0)
                    break;
                rb->recv_time = ts;
                rb->recv_length = static_cast<int>(n);
                rb->dstadr = &ep;
                rb->fd = daemon_fd.fd;
                ++got;
            }
            if (got == 0)
                break;
            for (int i = 0; i < got; ++i) {
                if (i % kAhead == 0) {
                    const sockaddr_u *srcs[kAhead];
                    const int n = std::min(kAhead, got - i);
                    for (int k = 0; k < n; ++k)
                        srcs[k] = &rbs[static_cast<size_t>(i + k)].recv_srcadr;
                    if (n >= 2)
                        mon_prefetch(srcs, n);
                }
                receive(&rbs[static_cast<size_t>(i)]);
                r.requests++;
            }
        }
        timed += seconds_since(t0);
        for (;;) {
            const int got = recvmmsg(client_fd.fd, in, kBatch, MSG_DONTWAIT, nullptr);
            if (got <= 0)
                break;
            r.replies += static_cast<size_t>(got);
        }
    }
    r.us = r.requests ? timed * 1e6 / double(r.requests) : 0.0;
    return r;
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
    u_int start_buckets, buckets;
    Chains ch;
    double update_ns, recycle_ns, admit_ns, bytes_per_entry, miss_ns, fill_s;
    Served served;
};

Result run(u_int depth)
{
    Feeder feed;
    // The list as the daemon starts it, before its configuration is read.
    mon_stop(MON_ON);
    mru_maxdepth = MRU_MAXDEPTH_DEF;
    mru_mindepth = MRU_MINDEPTH_DEF;
    mon_start(MON_ON);
    Result r{};
    r.start_buckets = 1u << mon_hash_bits;
    // Every source of the fill gets an entry of its own.
    configure("mru maxdepth " + std::to_string(depth) + " mindepth " + std::to_string(depth));

    const auto fill_start = Clock::now();
    const size_t heap_before = mallinfo2().uordblks;
    for (u_int32 i = 0; i < depth; ++i)
        feed.monitor(nth_source(i));
    const size_t heap_after = mallinfo2().uordblks;
    r.fill_s = seconds_since(fill_start);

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
    r.recycle_ns = ns_per_op(
        churn, [&](size_t i) { sink = feed.monitor(nth_source(depth + static_cast<u_int32>(i))); });
    (void)sink;

    // Requests from sources the full list holds, in random order.
    std::vector<sockaddr_u> held;
    held.reserve(mru_entries);
    for (mon_entry *m = mon_mru_list.mru.f; m != &mon_mru_list; m = m->mru.f)
        held.push_back(m->rmtadr);
    // The median of five rounds, against the noise of a shared machine.
    std::vector<double> rounds;
    for (int round = 0; round < 5; ++round) {
        const Served one = serve(held, 60000);
        rounds.push_back(one.us);
        r.served.requests += one.requests;
        r.served.replies += one.replies;
    }
    std::sort(rounds.begin(), rounds.end());
    r.served.us = rounds[rounds.size() / 2];
    r.miss_ns = miss_ns(depth);
    return r;
}

}  // namespace

int main()
{
    init_auth();
    init_restrict();
    init_mon();
    init_peer();
    sys_leap = LEAP_NOTINSYNC;
    sys_stratum = STRATUM_UNSPEC;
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

    std::printf("recently-seen list: cost per packet against its depth, set by \"mru maxdepth\"\n");
    std::printf("%10s %8s %8s %7s %7s %8s %7s %10s %10s %11s %8s %10s\n", "entries", "buckets",
                "(start)", "chain", "probes", "longest", "fill s", "update ns", "admit ns",
                "recycle ns", "miss ns", "served us");
    for (const Result &r : {small, large})
        std::printf("%10u %8u %8u %7.2f %7.2f %8zu %7.1f %10.1f %10.1f %11.1f %8.1f %10.2f\n",
                    r.depth, r.buckets, r.start_buckets, r.ch.mean_len, r.ch.mean_probes,
                    r.ch.longest, r.fill_s, r.update_ns, r.admit_ns, r.recycle_ns, r.miss_ns,
                    r.served.us);
    std::printf(
        "buckets: after the configuration, (start) before it; chain: entries per used "
        "bucket; probes: entries compared per known source\n");
    for (const Result &r : {small, large})
        std::printf("served at %u entries: %zu requests, %zu replies\n", r.depth, r.served.requests,
                    r.served.replies);
    std::printf(
        "update cost ratio (1,000,000 / 1,000): %.2f; probe ratio the chains imply: %.2f;\n"
        "record-read latency ratio: %.2f (%.0f MB of entries against %.0f kB)\n",
        large.update_ns / small.update_ns, large.ch.mean_probes / small.ch.mean_probes,
        large.miss_ns / small.miss_ns, large.depth * sizeof(mon_entry) / 1e6,
        small.depth * sizeof(mon_entry) / 1e3);
    const double served_ratio = small.served.us > 0 ? large.served.us / small.served.us : 0.0;
    std::printf("served cost ratio (1,000,000 / 1,000): %.2f (goal: at most 1.5) %s\n",
                served_ratio, served_ratio > 0 && served_ratio <= 1.5 ? "met" : "NOT met");
    std::printf(
        "memory per entry: %zu octets of record; %.1f octets on the heap per entry "
        "(blocks of %u); hash heads %.2f octets per entry at 1,000,000\n",
        sizeof(mon_entry), large.bytes_per_entry, mru_incalloc,
        double((size_t{1} << mon_hash_bits) * sizeof(mon_entry *)) / large.depth);
    return 0;
}
