// Clock selection, clustering and combining across the associations.
#ifndef NTP_SELECT_H
#define NTP_SELECT_H

struct peer;

// One candidate of clock selection.
typedef struct peer_select {
    struct peer *peer;  // the association
    double synch;       // its root distance, s
    double error;       // its jitter, s
    double seljit;      // its selection jitter, s
} peer_select;
extern int leap_vote_ins;  // survivors announcing an inserted leap second
extern int leap_vote_del;  // survivors announcing a deleted leap second

// Chooses the survivors and the system peer and combines their offsets.
void clock_select(void);
// Sets sys_offset and sys_jitter from the survivors, weighted by distance.
void clock_combine(peer_select *peers, int npeers, int syspeer);
// The synchronisation distance of an association, s (at least sys_mindisp).
double root_distance(struct peer *peer);

#endif
