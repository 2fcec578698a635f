// The recently-seen list: one entry per remote address that sent the
// daemon a packet, found through a hash table by address and kept in a
// doubly linked list ordered by the time of its last packet; the list's
// state, its limits and its functions.
#ifndef NTP_MONITOR_H
#define NTP_MONITOR_H

#include "ntp_fp.h"
#include "ntp_net.h"
#include "ntp_types.h"

struct interface;
typedef struct interface endpt;

// ---- defaults of the limits and tunables ----
#define MRU_MINDEPTH_DEF 600                // below this many entries a new source always gets one
#define MRU_MAXAGE_DEF 64                   // seconds of silence before the oldest entry is reused
#define MRU_MAXDEPTH_DEF 10922              // no allocation beyond this many entries
#define MRU_INITALLOC_DEF 42                // entries of the first allocation
#define MRU_INCALLOC_DEF 42                 // entries of every later allocation
#define MON_AGE_DEF 3000                    // age scale, s, for replacing beyond the maximum
#define NTP_MINPKT_DEF 2                    // minimum seconds between packets
#define NTP_MINAVG_DEF 3                    // log2 of the average headway, s
#define MRU_MAXDEPTH_UNLIMITED 4294967295U  // "maxdepth -1"

// ---- the hash table ----
#define MON_HASH_BITS_MIN 4   // at least 16 buckets
#define MON_HASH_BITS_MAX 16  // at most 65536 buckets

// ---- reasons the list is on (bits of mon_enabled) ----
#define MON_OFF 0x00
#define MON_ON 0x01        // monitoring switched on
#define MON_RESTRICT 0x02  // a restriction entry has limited

typedef struct mon_data mon_entry;

// One remote address. The list runs from the sentinel mon_mru_list through
// f to ever older entries and back to the sentinel; b runs the other way.
struct mon_data {
    mon_entry *hash_next;  // next in the same bucket (also the free-list link)
    struct {
        mon_entry *b;  // towards newer entries
        mon_entry *f;  // towards older entries
    } mru;
    endpt *lcladr;      // endpoint on which the first packet arrived
    l_fp first;         // arrival of the first packet
    l_fp last;          // arrival of the latest packet
    int leak;           // leaky-bucket level, s
    int count;          // packets received
    u_short flags;      // access flags returned for the latest packet
    u_char vn_mode;     // version * 8 + mode of the latest packet
    u_char cast_flags;  // how the first packet came: MDF_UCAST, MDF_MCAST or MDF_BCAST
    sockaddr_u rmtadr;  // remote address; port of the latest packet
};

// ---- the list ----

struct recvbuf;

extern mon_entry mon_mru_list;  // sentinel: mru.f the newest entry, mru.b the oldest
extern mon_entry **mon_hash;    // 2^mon_hash_bits bucket heads (mon_hash_index)
extern u_int mon_hash_bits;     // log2 of the bucket count
extern u_int mon_enabled;       // reasons the list is on (MON_ON, MON_RESTRICT); 0 off
extern u_int mru_entries;       // entries in the list
extern u_int mru_peakentries;   // the most entries the list ever held
extern u_int mru_alloc;         // entries allocated in total
// Limits and tunables, set by the configuration.
extern u_int mru_mindepth;   // below this many entries a new source always gets one
extern int mru_maxage;       // seconds of silence after which the oldest is reused
extern u_int mru_maxdepth;   // no allocation beyond this many entries
extern u_int mru_initalloc;  // entries of the first allocation
extern u_int mru_incalloc;   // entries of every later allocation
extern int mon_age;          // age scale, s, for replacing beyond the maximum
extern u_char ntp_minpoll;   // log2 of the average headway, s (rate limit)
extern int ntp_minpkt;       // minimum seconds between packets (rate limit)

// Empty list, off; draws the secret the bucket choice is keyed with.
void init_mon(void);
// Switches the list on for reason mode (0 does nothing).
void mon_start(int mode);
// Switches reason mode off; with no reason left forgets every entry.
void mon_stop(int mode);
// Sets mru_maxdepth; while the list is on, sizes its hash table for the
// new maximum, every entry kept in its place in the list.
void mon_setmaxdepth(u_int maxdepth);
// Records the packet's source and applies the rate limit; flags keep
// limited and kod only when the packet is over its rate.
u_short ntp_monitor(struct recvbuf *rbufp, u_short flags);
// Reads the bucket chains of up to 16 sources into the cache without
// changing anything, walking them side by side so that their memory reads
// overlap: the main loop calls it for the next packets of a pass before
// ntp_monitor looks each one up in turn. Null sources are passed over.
void mon_prefetch(const sockaddr_u *const *srcs, int n);
// Forgets every entry whose first packet arrived on that endpoint.
void mon_clearinterface(endpt *lcladr);
// The bucket of mon_hash an address belongs to (keyed; port and scope ignored).
u_int mon_hash_index(const sockaddr_u *addr);

#endif
