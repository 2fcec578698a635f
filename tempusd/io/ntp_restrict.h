// Restriction lists: the entry record the lists are made of, the edit
// operations, the lists themselves and their functions; the access and
// match flags are ntp_restrict_flags.h.
#ifndef NTP_RESTRICT_H
#define NTP_RESTRICT_H

#include <netinet/in.h>

#include "ntp_net.h"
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

// ---- the lists ----

extern restrict_u *restrictlist4;       // IPv4 entries, most specific first, default last
extern restrict_u *restrictlist6;       // IPv6 entries, likewise
extern int restrict_source_enabled;     // the "restrict source" template is configured
extern u_short restrict_source_flags;   // the template's access flags
extern u_short restrict_source_mflags;  // the template's match flags
extern u_long res_limited_refcnt;       // entries whose flags contain limited

// Puts the two default entries at the head of the empty lists.
void init_restrict(void);
// The access flags for a source (ignore for multicast); counts a hit.
u_short restrictions(sockaddr_u *srcadr);
// Edits the lists (RESOP_*); no resaddr sets the "restrict source" template.
void hack_restrict(int op, sockaddr_u *resaddr, sockaddr_u *resmask, u_short mflags, u_short flags,
                   u_long expire);
// Adds (farewell 0) or removes (1) the host entry of a server address.
void restrict_source(sockaddr_u *addr, int farewell, u_long expire);

#endif
