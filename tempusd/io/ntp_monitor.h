// The recently-seen list: one entry per remote address that sent the
// daemon a packet, found through a hash table by address and kept in a
// doubly linked list ordered by the time of its last packet. The list's
// state and functions are declared in tempusd.h (ntp_monitor section).
#ifndef NTP_MONITOR_H
#define NTP_MONITOR_H

#include "ntp_fp.h"
#include "ntp_net.h"
#include "ntp_types.h"

struct interface;
typedef struct interface endpt;

// ---- defaults of the limits and tunables ----
#define MRU_MINDEPTH_DEF 600     // below this many entries a new source always gets one
#define MRU_MAXAGE_DEF 64        // seconds of silence before the oldest entry is reused
#define MRU_MAXDEPTH_DEF 10922   // no allocation beyond this many entries
#define MRU_INITALLOC_DEF 42     // entries of the first allocation
#define MRU_INCALLOC_DEF 42      // entries of every later allocation
#define MON_AGE_DEF 3000         // age scale, s, for replacing beyond the maximum
#define NTP_MINPKT_DEF 2         // minimum seconds between packets
#define NTP_MINAVG_DEF 3         // log2 of the average headway, s
#define MRU_MAXDEPTH_UNLIMITED 4294967295U  // "maxdepth -1"

// ---- the hash table ----
#define MON_HASH_BITS_MIN 4   // at least 16 buckets
#define MON_HASH_BITS_MAX 16  // at most 65536 buckets

// ---- reasons the list is on (bits of mon_enabled) ----
#define MON_OFF 0x00
#define MON_ON 0x01           // monitoring switched on
#define MON_RESTRICT 0x02     // a restriction entry has limited

typedef struct mon_data mon_entry;

// One remote address. The list runs from the sentinel mon_mru_list through
// f to ever older entries and back to the sentinel; b runs the other way.
struct mon_data {
    mon_entry *hash_next;  // next in the same bucket (also the free-list link)
    struct {
        mon_entry *b;      // towards newer entries
        mon_entry *f;      // towards older entries
    } mru;
    endpt *lcladr;         // endpoint on which the first packet arrived
    l_fp first;            // arrival of the first packet
    l_fp last;             // arrival of the latest packet
    int leak;              // leaky-bucket level, s
    int count;             // packets received
    u_short flags;         // access flags returned for the latest packet
    u_char vn_mode;        // version * 8 + mode of the latest packet
    u_char cast_flags;     // how the first packet came: MDF_UCAST, MDF_MCAST or MDF_BCAST
    sockaddr_u rmtadr;     // remote address; port of the latest packet
};

#endif
