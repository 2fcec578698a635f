// The IRIG decoder's bit classification and a view of a unit's state,
// shared by the driver and its unit tests.
#ifndef REFCLOCK_IRIG_H
#define REFCLOCK_IRIG_H

#include "ntp_types.h"

struct peer;

#define IRIG_BIT0 0
#define IRIG_BIT1 1
#define IRIG_BITP 2

// The bit of the last eight carrier cycles' envelope decisions (oldest in
// bit 7); an unknown pattern is a BIT0 with error 0x10 in *errflg.
int irig_bit(int dcycles, int *errflg);

// What a running unit shows (tests and the benchmark).
struct irig_view {
    int tc;
    int decim;
    int gain;
    int errflg;
    int frmcnt;
    int second;
    double phase;
    double freq;  // samples per second
    double maxsignal;
    double modndx;
    u_long fed;     // samples passed to the filters
    u_long frames;  // frames decoded
};
bool irig_unit_view(struct peer *peer, irig_view *out);

#endif
