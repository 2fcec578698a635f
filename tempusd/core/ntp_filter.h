// The clock filter: an association's eight-stage register of samples.
#ifndef NTP_FILTER_H
#define NTP_FILTER_H

struct peer;

// Takes one sample (offset, delay, dispersion, s) into the association's
// filter and passes the best on to clock selection.
void clock_filter(struct peer *peer, double sample_offset, double sample_delay, double sample_disp);

#endif
