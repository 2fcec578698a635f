// The association table: every association, its hashes by address and by
// identifier, the free list of records, and the functions that create,
// find, move and remove associations.
#ifndef NTP_PEER_H
#define NTP_PEER_H

#include "ntp_net.h"
#include "ntp_types.h"

struct peer;
struct recvbuf;
struct interface;
typedef struct interface endpt;

// The association-mode matrix: row the association's host mode (0 for none),
// column the packet's mode; entries are the AM_* actions of ntp.h.
extern int AM[7][7];
extern struct peer *peer_list;       // every association, newest first
extern struct peer *peer_hash[128];  // by sock_hash(srcadr) & 127
extern int peer_hash_count[128];
extern struct peer *assoc_hash[128];  // by associd & 127
extern int assoc_hash_count[128];
extern struct peer *peer_free;            // free records
extern int peer_free_count;               // records on the free list
extern int total_peer_structs;            // records in existence
extern int peer_associations;             // mobilised associations
extern int peer_preempt;                  // of them preemptible
extern u_long peer_demobilizations;       // removed since the counters were cleared
extern u_long peer_allocations;           // cleared and reported; nothing counts it
extern u_long findpeer_calls;             // lookups by address
extern u_long assocpeer_calls;            // lookups by association identifier
extern u_long peer_timereset;             // when these counters were cleared
extern int peer_clockstep;                // associations to answer in the one-shot mode
extern associd_t current_association_ID;  // identifier of the next association

// Puts the static records on the free list and draws the first identifier.
void init_peer(void);
// Creates an association; none for a duplicate, refused Autokey or clock.
struct peer *newpeer(sockaddr_u *srcadr, const char *hostname, endpt *dstadr, u_char hmode,
                     u_char version, u_char minpoll, u_char maxpoll, u_int flags, u_char cast_flags,
                     u_int32 ttl, keyid_t key, const char *ident);
// The configuration's entry: chooses the cast flags, adjusts the flags, calls newpeer.
struct peer *peer_config(sockaddr_u *srcadr, const char *hostname, endpt *dstadr, u_char hmode,
                         u_char version, u_char minpoll, u_char maxpoll, u_int flags, u_int32 ttl,
                         keyid_t key, const char *ident);
// Removes an association: event, source restriction, endpoint, counters, free list.
void unpeer(struct peer *peer);
// Unlinks (when asked), frees hostname, ident and addrs (one heap block),
// zeroes the record and returns it to the free list.
void free_peer(struct peer *p, int unlink_peer);
// The first association for addr or hostname (after start_peer) of mode (-1 any).
struct peer *findexistingpeer(sockaddr_u *addr, const char *hostname, struct peer *start_peer,
                              int mode, u_char cast_flags);
// By host name, without regard to case, of a matching family (AF_UNSPEC: any).
struct peer *findexistingpeer_name(const char *hostname, u_short hname_fam, struct peer *start_peer,
                                   int mode);
// By address and port through the address hash.
struct peer *findexistingpeer_addr(sockaddr_u *addr, struct peer *start_peer, int mode,
                                   u_char cast_flags);
// The association a received packet belongs to, or none; *action gets the AM action.
struct peer *findpeer(struct recvbuf *rbufp, int pkt_mode, int *action);
// The association with that identifier, or none (counts assocpeer_calls).
struct peer *findpeerbyassoc(associd_t assoc);
// The pool or manycast prototype whose aorg is the packet's origin stamp, or none.
struct peer *findmanycastpeer(struct recvbuf *rbufp);
// Moves an association to another endpoint or to none.
void set_peerdstadr(struct peer *p, endpt *dstadr);
// Chooses the endpoint of one association anew after a rescan.
void peer_refresh_interface(struct peer *p);
// Chooses the endpoint of every association anew.
void refresh_all_peerinterfaces(void);
// The preemption score 0..6: higher is more useful.
int score(struct peer *peer);
// The lowest score of the preemptible associations when peer has it, else 0.
int score_all(struct peer *peer);
// Restarts every association that is not a prototype or broadcast after a step.
void clear_all(void);
// Zeroes the table's counters and stamps peer_timereset.
void peer_clr_stats(void);
// Zeroes one association's packet counters and stamps its timereset.
void peer_reset(struct peer *peer);
// peer_reset for every association.
void peer_all_reset(void);

#endif
