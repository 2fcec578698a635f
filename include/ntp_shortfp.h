// Text forms of the short 16.16 fixed-point values and the compact date
// text of a time stamp. Results live in the string-buffer ring.
#ifndef NTP_SHORTFP_H
#define NTP_SHORTFP_H

#include "ntp_fp.h"
#include "ntp_types.h"

// Decimal text of the unsigned 16.16 value: ndec decimals (at most 6), in
// milliseconds when msec (then at least 3 digits after the seconds), with
// a leading '-' when neg.
char *dofptoa(u_fp fpv, int neg, short ndec, int msec);
// Decimal seconds of a signed 16.16 value.
char *fptoa(s_fp fpv, short ndec);
// Decimal milliseconds of a signed 16.16 value.
char *fptoms(s_fp fpv, short ndec);

// A time stamp as "<seconds since 1900 with 6 decimals, 17 wide>
// yy:ddd:hh:mm:ss.mmm" (UTC, day of the year counted from 0).
char *uglydate(const l_fp *ts);

#endif
