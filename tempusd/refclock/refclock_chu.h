// The CHU decoder's character distance, the character and burst collection
// entry, and a view of a unit's state, shared by the driver and its unit
// tests.
#ifndef REFCLOCK_CHU_H
#define REFCLOCK_CHU_H

#include "ntp_fp.h"
#include "ntp_types.h"

struct peer;

#define CHU_CHARSTAMP (11.0 / 300.0)  // one character at 300 bit/s, s

// Over the 8 bits of x and y: +1 for each equal bit, -1 for each other.
int chu_dist(int x, int y);
// One decoded character with its time stamp, as the demodulator or the
// modem delivers it; the unit's current time is taken to be now.
void chu_char(struct peer *peer, int c, l_fp stamp, l_fp now);

// What a running unit shows (tests and the benchmark).
struct chu_view {
    int status;
    int burdist;
    int syndist;
    int ndx;
    int ntstamp;
    int burstcnt;
    int second;
    int chan;
    int gain;
    int fd_audio;
    int fd_icom;
    int leap;
    int dut;
    int tai;
    int dst;
    int prevsec;
    const char *ident;
    u_long chars;  // characters decoded
};
bool chu_unit_view(struct peer *peer, chu_view *out);
// The majority count of nibble row i (0..19) for value v (0..15).
int chu_decode_count(struct peer *peer, int row, int value);

#endif
