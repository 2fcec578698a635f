// The Arcron driver's send queue, stamp correction and calendar helpers,
// and a view of a unit's state, shared by the driver and its unit tests.
#ifndef REFCLOCK_ARC_H
#define REFCLOCK_ARC_H

#include "ntp_fp.h"
#include "ntp_types.h"

struct peer;

// Empty slots at the end of a four-slot queue (0..4).
int arc_space_left(const char cmdqueue[5]);
// Appends text behind the occupied slots; 0 (nothing queued) without room.
int arc_queue(char cmdqueue[5], const char *text);
// The correction of a block whose last character lands at position pos
// (0..16): the time its characters took on the line before it.
l_fp arc_charoffset(int pos);
// Mode 0's day of year; with summer time one hour less (hour and day of
// year adjusted). The day of year, negative when it fell before the year.
int arc_mode0_yday(int year, int month, int day, int *hour, bool summer);
// The full year of a two-digit year (98, 99: 1998, 1999; else 2000..2097).
int arc_full_year(int yy);

// What a running unit shows (tests and diagnostics).
struct arc_view {
    const char *cmdqueue;
    int quality;
    int resyncing;
    u_long next_resync;
    int quality_polls;
    int quality_average;
    l_fp lastrec;
};
bool arc_unit_view(struct peer *peer, arc_view *out);

#endif
