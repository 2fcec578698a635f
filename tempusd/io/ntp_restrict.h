// Restriction entries: the entry record the lists are made of and the edit
// operations; the access and match flags are ntp_restrict_flags.h. The
// lists themselves and their functions are declared in tempusd.h
// (ntp_restrict section).
#ifndef NTP_RESTRICT_H
#define NTP_RESTRICT_H

#include <netinet/in.h>

#include "ntp_restrict_flags.h"
#include "ntp_types.h"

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
