// The reproducible pseudo-random generator: an additive-feedback sequence
// whose values are fixed by the seed. It serves fuzz, identifiers and
// sampling; it is no source for secrets.
#ifndef NTP_RANDOM_H
#define NTP_RANDOM_H

// Seeds the generator and, with the last number the seeding draws, the
// C library's rand().
void ntp_srandom(unsigned long seed);
// The next number of the sequence, 0 to 2^31 - 1.
long ntp_random(void);

#endif
