// The CI-V control line of an ICOM communications receiver: set-up of the
// serial line and the set-frequency frame.
#ifndef ICOM_H
#define ICOM_H

#include "ntp_types.h"

#define ICOM_MAXFRAME 12  // longest set-frequency frame, bytes

// Opens the radio's control line device raw (8 bits, no receiver, reads
// return after at most 0.5 s) at speed bit/s (1200 or 9600); the
// descriptor, or -1 with errno set. trace has no effect.
int icom_init(const char *device, int speed, int trace);
// Tunes the radio at address ident to freq MHz; 0 when the whole frame was
// written, non-zero otherwise. Nothing is read back.
int icom_freq(int fd, int ident, double freq);
// Packs freq (Hz) as len bytes of BCD, least significant pair first, and
// 0xFD after them; the bytes written (len + 1), or -1 when freq does not
// fit in len bytes (x is then untouched).
int doublefreq(double freq, u_char *x, int len);
// The set-frequency frame for ident and freq MHz in frame; its length (11
// for address 4, else 12), or -1 when the frequency does not fit.
int icom_frame(int ident, double freq, u_char frame[ICOM_MAXFRAME]);

#endif
