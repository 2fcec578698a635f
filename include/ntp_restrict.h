// Restriction entries: the access flags a remote address gets, the match
// flags that qualify an entry, the entry record the lists are made of and
// the edit operations. The lists themselves and their functions are
// declared in tempusd.h (ntp_restrict section).
#ifndef NTP_RESTRICT_H
#define NTP_RESTRICT_H

#include <netinet/in.h>

#include "ntp_types.h"

// ---- access flags, named by their configuration words ----
#define RES_IGNORE 0x0001     // drop every packet
#define RES_NOSERVE 0x0002    // no time service
#define RES_NOTRUST 0x0004    // service only for authenticated packets
#define RES_VERSION 0x0008    // only the current protocol version
#define RES_NOPEER 0x0010     // no new associations mobilised by packets
#define RES_LIMITED 0x0020    // rate limits apply
#define RES_NOQUERY 0x0040    // no mode 6 and mode 7 queries
#define RES_NOMODIFY 0x0080   // no mode 6 and mode 7 changes
#define RES_NOTRAP 0x0100     // no mode 6 traps
#define RES_LPTRAP 0x0200     // traps only with low priority ("lowpriotrap")
#define RES_KOD 0x0400        // answer rate-limited packets with a kiss-of-death
#define RES_MSSNTP 0x0800     // MS-SNTP signing: kept, but without effect here
#define RES_FLAKE 0x1000      // drop 10 % of packets at random
#define RES_NOMRULIST 0x2000  // no mode 6 recently-seen list

// ---- match flags ----
#define RESM_INTERFACE 0x1000  // a local endpoint's own address; only RESOP_REMOVE_IFACE removes it
#define RESM_NTPPORT 0x2000    // matches only packets from source port 123
#define RESM_SOURCE 0x4000     // host entry made from the "restrict source" template

// ---- operations of hack_restrict ----
#define RESOP_ADD_FLAGS 1     // add the entry, or OR the flags into the existing one
#define RESOP_CLEAR_FLAGS 2   // clear the flags in the existing entry
#define RESOP_REMOVE 3        // remove the entry unless it is an interface entry
#define RESOP_REMOVE_IFACE 4  // remove the entry, interface entries too

// An IPv4 address and mask as numbers, first octet most significant; addr
// is already ANDed with mask.
struct res_addr4 {
    u_int32 addr;
    u_int32 mask;
};

// An IPv6 address and mask; addr is already ANDed with mask.
struct res_addr6 {
    struct in6_addr addr;
    struct in6_addr mask;
};

typedef struct restrict_u_tag restrict_u;

// One entry of a restriction list. The lists are sorted so that an entry
// comes before every entry whose range contains it; the first match decides.
struct restrict_u_tag {
    restrict_u *link;  // next entry of its list (or of its free list)
    u_int32 count;     // lookups that ended on this entry
    u_short flags;     // access flags (RES_*)
    u_short mflags;    // match flags (RESM_*)
    u_long expire;     // current_time at or after which it is dropped; 0 never
    union {
        struct res_addr4 v4;
        struct res_addr6 v6;
    } u;
};

#endif
