// The recently-seen list and the rate limits: an entry per remote address,
// found through a hash table and kept in most-recently-used order, with a
// leaky bucket per source that decides whether a packet is over its rate.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <syslog.h>

#include "ntp.h"
#include "ntp_assert.h"
#include "ntp_crypto_rand.h"
#include "ntp_io.h"
#include "ntp_malloc.h"
#include "ntp_monitor.h"
#include "ntp_random.h"
#include "ntp_restrict.h"
#include "ntp_syslog.h"
#include "recvbuff.h"

namespace {
// The empty list: the sentinel's links point at itself.
constexpr mon_entry empty_list(mon_entry *self)
{
    mon_entry e{};
    e.mru.b = e.mru.f = self;
    return e;
}
}  // namespace

mon_entry mon_mru_list = empty_list(&mon_mru_list);
mon_entry **mon_hash;
u_int mon_hash_bits;
u_int mon_enabled;
u_int mru_entries;
u_int mru_peakentries;
u_int mru_alloc;
u_int mru_mindepth = MRU_MINDEPTH_DEF;
int mru_maxage = MRU_MAXAGE_DEF;
u_int mru_maxdepth = MRU_MAXDEPTH_DEF;
u_int mru_initalloc = MRU_INITALLOC_DEF;
u_int mru_incalloc = MRU_INCALLOC_DEF;
int mon_age = MON_AGE_DEF;
u_char ntp_minpoll = NTP_MINAVG_DEF;
int ntp_minpkt = NTP_MINPKT_DEF;

namespace {

mon_entry *mon_free;       // zeroed entries, linked through hash_next
u_int mon_mem_increments;  // allocations made so far
struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
std::unique_ptr<mon_entry *[], FreeDeleter> hash_heads;  // what mon_hash points at

// The bucket choice is keyed with a secret drawn at start, so that a sender
// forging source addresses cannot pile them all into one bucket.
u_int64 hash_key[2];
bool hash_key_drawn;

// Beyond this exponent 8 * 2^exponent + 2^exponent leaves 32 bits.
constexpr int kMaxHeadwayExp = 27;

constexpr u_short kRateFlags = RES_LIMITED | RES_KOD;

mon_entry *sentinel() { return &mon_mru_list; }

void draw_hash_key()
{
    if (ntp_crypto_random_buf(hash_key, sizeof(hash_key)) != 0)
        msyslog(LOG_ERR, "MRU: no strong random secret for the address hash, using a fixed one");
    hash_key_drawn = true;
}

u_int64 rotl(u_int64 x, int b) { return (x << b) | (x >> (64 - b)); }

u_int64 load_le64(const u_char *p)
{
    u_int64 v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

// SipHash-2-4: a keyed hash whose output an outsider cannot steer without
// the key.
u_int64 siphash24(const u_char *in, size_t len, const u_int64 key[2])
{
    u_int64 v0 = 0x736f6d6570736575ULL ^ key[0];
    u_int64 v1 = 0x646f72616e646f6dULL ^ key[1];
    u_int64 v2 = 0x6c7967656e657261ULL ^ key[0];
    u_int64 v3 = 0x7465646279746573ULL ^ key[1];
    auto sipround = [&] {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    };
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        const u_int64 m = load_le64(in + i);
        v3 ^= m;
        sipround();
        sipround();
        v0 ^= m;
    }
    u_int64 b = static_cast<u_int64>(len) << 56;
    for (size_t j = 0; i + j < len; ++j)
        b |= static_cast<u_int64>(in[i + j]) << (8 * j);
    v3 ^= b;
    sipround();
    sipround();
    v0 ^= b;
    v2 ^= 0xff;
    for (int r = 0; r < 4; ++r)
        sipround();
    return v0 ^ v1 ^ v2 ^ v3;
}

// Same family and address, and for IPv6 the same scope; never the port.
bool same_source(const sockaddr_u *a, const sockaddr_u *b)
{
    if (AF(a) != AF(b))
        return false;
    if (IS_IPV4(a))
        return NSRCADR(a) == NSRCADR(b);
    if (IS_IPV6(a))
        return std::memcmp(PSOCK_ADDR6(a), PSOCK_ADDR6(b), sizeof(SOCK_ADDR6(a))) == 0 &&
               SCOPE(a) == SCOPE(b);
    return false;
}

// The time from earlier to later rounded to the nearest second: the signed
// seconds of the 32.32 difference plus one half.
int32 whole_seconds(const l_fp &later, const l_fp &earlier)
{
    const u_int64 d = lfp_to_u64(later) - lfp_to_u64(earlier) + 0x80000000ULL;
    return static_cast<int32>(static_cast<u_int32>(d >> 32));
}

int clamp_to_int(int64 v) { return static_cast<int>(std::clamp<int64>(v, INT_MIN, INT_MAX)); }

void zero_entry(mon_entry *mon) { std::memset(static_cast<void *>(mon), 0, sizeof(*mon)); }

void push_free(mon_entry *mon)
{
    zero_entry(mon);
    mon->hash_next = mon_free;
    mon_free = mon;
}

void mon_getmoremem()
{
    const u_int entries = (mon_mem_increments == 0) ? mru_initalloc : mru_incalloc;
    if (entries > 0) {
        auto *chunk = static_cast<mon_entry *>(emalloc_zero(size_t{entries} * sizeof(mon_entry)));
        // The block's first entry ends at the head of the free list.
        for (u_int i = entries; i-- > 0;) {
            chunk[i].hash_next = mon_free;
            mon_free = &chunk[i];
        }
    }
    mru_alloc += entries;
    mon_mem_increments++;
}

// A zeroed entry off the free list, allocating a block when it is empty;
// none when the allocation yields nothing.
mon_entry *take_free()
{
    if (mon_free == nullptr)
        mon_getmoremem();
    mon_entry *mon = mon_free;
    if (mon != nullptr) {
        mon_free = mon->hash_next;
        mon->hash_next = nullptr;
    }
    return mon;
}

void list_unlink(mon_entry *mon)
{
    mon->mru.b->mru.f = mon->mru.f;
    mon->mru.f->mru.b = mon->mru.b;
    mon->mru.b = mon->mru.f = nullptr;
}

void list_link_head(mon_entry *mon)
{
    mon->mru.b = sentinel();
    mon->mru.f = mon_mru_list.mru.f;
    mon_mru_list.mru.f->mru.b = mon;
    mon_mru_list.mru.f = mon;
}

void bucket_unlink(mon_entry *mon)
{
    mon_entry **pp = &mon_hash[mon_hash_index(&mon->rmtadr)];
    while (*pp != nullptr && *pp != mon)
        pp = &(*pp)->hash_next;
    INSIST(*pp == mon);
    *pp = mon->hash_next;
    mon->hash_next = nullptr;
}

// Takes an entry out of the list and its bucket and zeroes it.
void forget_entry(mon_entry *mon)
{
    list_unlink(mon);
    bucket_unlink(mon);
    mru_entries--;
    zero_entry(mon);
}

mon_entry *find_entry(const sockaddr_u *addr)
{
    for (mon_entry *mon = mon_hash[mon_hash_index(addr)]; mon != nullptr; mon = mon->hash_next)
        if (same_source(&mon->rmtadr, addr))
            return mon;
    return nullptr;
}

// Whether a new source may replace the oldest entry of age seconds once
// the list is at its maximum: a chance that grows with the age.
bool replace_by_chance(int32 age)
{
    const double r = ntp_random() / 8589934592.0;
    if (mon_age == 0)  // the ratio is infinite for a positive age
        return age >= 0;
    return !(r > static_cast<double>(age) / mon_age);
}

// The leaky bucket of a known source; returns the flags the packet gets.
u_short rate_limit(mon_entry *mon, int32 interval, u_short flags)
{
    const int exponent = std::min<int>(ntp_minpoll, kMaxHeadwayExp);
    const int64 head = int64{1} << exponent;
    const int64 limit = 8 * head;
    int64 leak = std::max<int64>(0, int64{mon->leak} - interval);
    const int64 headway = leak + head;
    if (debug >= 2)
        mprintf("MRU: interval %d headway %d limit %d\n", interval, clamp_to_int(headway),
                clamp_to_int(limit));

    u_short result;
    if (int64{interval} + 1 >= ntp_minpkt && headway < limit) {
        leak = headway - 2;
        result = flags & static_cast<u_short>(~kRateFlags);
    } else if (leak < limit) {
        // Over the rate: limited, and a kiss-of-death when the entry asks.
        leak = limit + head;
        result = flags;
    } else {
        // Still over: at most one kiss-of-death per average headway.
        result = flags & static_cast<u_short>(~RES_KOD);
    }
    mon->leak = clamp_to_int(leak);
    return result;
}

u_char cast_flags_of(const recvbuf *rbufp)
{
    const endpt *ep = rbufp->dstadr;
    if (ep == nullptr)
        return MDF_UCAST;
    if ((ep->flags & ENDPT_MCAST_JOINED) && rbufp->fd == ep->fd)
        return MDF_MCAST;
    if (ep->bfd != INVALID_SOCKET && rbufp->fd == ep->bfd)
        return MDF_BCAST;
    return MDF_UCAST;
}

// An entry for a source not in the list, or none when it is not recorded.
mon_entry *entry_for_new_source(const l_fp &arrival)
{
    if (mru_entries < mru_mindepth)
        return take_free();

    mon_entry *oldest = mon_mru_list.mru.b;
    const bool have_oldest = oldest != sentinel();
    const int32 age = have_oldest ? whole_seconds(arrival, oldest->last) : 0;
    if (have_oldest && age > mru_maxage) {
        forget_entry(oldest);
        return oldest;
    }
    if (mon_free != nullptr || mru_alloc < mru_maxdepth)
        return take_free();
    if (have_oldest && replace_by_chance(age)) {
        forget_entry(oldest);
        return oldest;
    }
    return nullptr;
}

// log2 of the bucket count for a maximum depth: about eight entries a
// bucket when the list is full, within the table's bounds.
u_int hash_bits_for(u_int maxdepth)
{
    const u_int min_hash_slots = maxdepth / 8 + 1;
    u_int bits = 0;
    while ((min_hash_slots >> (bits + 1)) != 0)
        bits++;
    return std::clamp<u_int>(bits, MON_HASH_BITS_MIN, MON_HASH_BITS_MAX);
}

// A table of 2^bits buckets in place of the old one, with every entry of
// the list filed in its new bucket. The list itself is not touched. Going
// from the oldest entry to the newest, each to the head of its bucket,
// leaves every chain ordered from the most recently heard.
void make_hash(u_int bits)
{
    const size_t slots = size_t{1} << bits;
    hash_heads.reset(static_cast<mon_entry **>(emalloc_zero(slots * sizeof(mon_entry *))));
    mon_hash = hash_heads.get();
    mon_hash_bits = bits;
    for (mon_entry *mon = mon_mru_list.mru.b; mon != sentinel(); mon = mon->mru.b) {
        mon_entry **head = &mon_hash[mon_hash_index(&mon->rmtadr)];
        mon->hash_next = *head;
        *head = mon;
    }
}

}  // namespace

u_int mon_hash_index(const sockaddr_u *addr)
{
    u_char key[2 + sizeof(in6_addr)];
    const u_short family = AF(addr);
    std::memcpy(key, &family, sizeof(family));
    size_t len = sizeof(family);
    if (IS_IPV4(addr)) {
        std::memcpy(key + len, &NSRCADR(addr), sizeof(NSRCADR(addr)));
        len += sizeof(NSRCADR(addr));
    } else if (IS_IPV6(addr)) {
        std::memcpy(key + len, PSOCK_ADDR6(addr), sizeof(SOCK_ADDR6(addr)));
        len += sizeof(SOCK_ADDR6(addr));
    }
    const u_int64 h = siphash24(key, len, hash_key);
    return static_cast<u_int>(h & ((u_int64{1} << mon_hash_bits) - 1));
}

void init_mon(void)
{
    mon_enabled = MON_OFF;
    mon_mru_list.mru.f = mon_mru_list.mru.b = sentinel();
    if (!hash_key_drawn)
        draw_hash_key();
}

void mon_start(int mode)
{
    if (mode == MON_OFF)
        return;
    if (mon_enabled != MON_OFF) {
        mon_enabled |= static_cast<u_int>(mode);
        return;
    }
    if (!hash_key_drawn)
        draw_hash_key();
    if (mon_mem_increments == 0)
        mon_getmoremem();

    make_hash(hash_bits_for(mru_maxdepth));
    mon_enabled = static_cast<u_int>(mode);
}

void mon_setmaxdepth(u_int maxdepth)
{
    mru_maxdepth = maxdepth;
    if (mon_enabled == MON_OFF)
        return;  // mon_start sizes the table from it
    const u_int bits = hash_bits_for(maxdepth);
    if (bits != mon_hash_bits)
        make_hash(bits);
}

void mon_stop(int mode)
{
    if (mode == MON_OFF || (mon_enabled & static_cast<u_int>(mode)) == 0)
        return;
    mon_enabled &= ~static_cast<u_int>(mode);
    if (mon_enabled != MON_OFF)
        return;

    mon_entry *mon = mon_mru_list.mru.f;
    while (mon != sentinel()) {
        mon_entry *older = mon->mru.f;
        push_free(mon);
        mon = older;
    }
    mru_entries = 0;
    mon_mru_list.mru.f = mon_mru_list.mru.b = sentinel();
    std::fill(mon_hash, mon_hash + (size_t{1} << mon_hash_bits), nullptr);
}

u_short ntp_monitor(struct recvbuf *rbufp, u_short flags)
{
    const u_short unlimited = flags & static_cast<u_short>(~kRateFlags);
    if (mon_enabled == MON_OFF)
        return unlimited;

    const sockaddr_u *src = &rbufp->recv_srcadr;
    const u_char li_vn_mode = rbufp->recv_pkt.li_vn_mode;
    const u_char vn_mode =
        static_cast<u_char>((PKT_VERSION(li_vn_mode) << 3) | PKT_MODE(li_vn_mode));

    mon_entry *mon = find_entry(src);
    if (mon != nullptr) {
        const int32 interval = whole_seconds(rbufp->recv_time, mon->last);
        mon->last = rbufp->recv_time;
        NSRCPORT(&mon->rmtadr) = NSRCPORT(src);
        if (mon->count < INT_MAX)
            mon->count++;
        mon->vn_mode = vn_mode;
        list_unlink(mon);
        list_link_head(mon);
        mon->flags = rate_limit(mon, interval, flags);
        return mon->flags;
    }

    mon = entry_for_new_source(rbufp->recv_time);
    if (mon == nullptr)
        return unlimited;

    mru_entries++;
    mru_peakentries = std::max(mru_peakentries, mru_entries);
    mon->first = mon->last = rbufp->recv_time;
    mon->count = 1;
    mon->flags = unlimited;  // a first packet is never over the rate
    mon->leak = 0;
    std::memcpy(&mon->rmtadr, src, sizeof(mon->rmtadr));
    mon->vn_mode = vn_mode;
    mon->lcladr = rbufp->dstadr;
    mon->cast_flags = cast_flags_of(rbufp);

    mon_entry **head = &mon_hash[mon_hash_index(&mon->rmtadr)];
    mon->hash_next = *head;
    *head = mon;
    list_link_head(mon);
    return mon->flags;
}

void mon_prefetch(const sockaddr_u *const *srcs, int n)
{
    if (mon_enabled == MON_OFF || mon_hash == nullptr)
        return;
    constexpr int kMaxWalks = 16;
    const mon_entry *at[kMaxWalks];
    const sockaddr_u *of[kMaxWalks];
    int walks = 0;
    for (int i = 0; i < n && walks < kMaxWalks; ++i) {
        if (srcs[i] == nullptr)
            continue;
        at[walks] = mon_hash[mon_hash_index(srcs[i])];
        of[walks] = srcs[i];
        if (at[walks] != nullptr) {
            __builtin_prefetch(at[walks]);
            __builtin_prefetch(&at[walks]->rmtadr);
        }
        ++walks;
    }
    // One step of every walk a round: the entries a round reads were asked
    // for in the round before, all at once.
    for (bool stepped = true; stepped;) {
        stepped = false;
        for (int w = 0; w < walks; ++w) {
            const mon_entry *mon = at[w];
            if (mon == nullptr)
                continue;
            if (same_source(&mon->rmtadr, of[w])) {
                at[w] = nullptr;
                continue;
            }
            at[w] = mon->hash_next;
            if (at[w] != nullptr) {
                __builtin_prefetch(at[w]);
                __builtin_prefetch(&at[w]->rmtadr);
            }
            stepped = true;
        }
    }
}

void mon_clearinterface(endpt *lcladr)
{
    mon_entry *mon = mon_mru_list.mru.f;
    while (mon != sentinel()) {
        mon_entry *older = mon->mru.f;
        if (mon->lcladr == lcladr) {
            forget_entry(mon);
            push_free(mon);
        }
        mon = older;
    }
}
