// Text to numbers and time stamps. Each parser returns 1 and stores its
// result, or returns 0 and leaves the output untouched. Character classes
// are those of the "C" locale.
#ifndef NTP_NUMPARSE_H
#define NTP_NUMPARSE_H

#include "ntp_fp.h"
#include "ntp_types.h"

// Decimal seconds ("-1.5", ".25", "3"; up to 9 fraction digits count,
// text after white space is ignored) into *lfp. An integer part beyond
// 32 bits, or a negative value below -2^31 s, is refused.
int atolfp(const char *str, l_fp *lfp);
// Decimal milliseconds into *lfp as seconds.
int mstolfp(const char *str, l_fp *lfp);
// A hexadecimal time stamp "xxxxxxxx.xxxxxxxx" (the dot optional) into *lfp.
int hextolfp(const char *str, l_fp *lfp);
// An unsigned decimal of at most 4294967295 into *uval.
int atouint(const char *str, u_long *uval);
// An unsigned hexadecimal of at most 32 bits into *uval.
int hextoint(const char *str, u_long *uval);
// An unsigned octal of at most 32 bits into *uval.
int octtoint(const char *str, u_long *uval);

// The name of an association mode 0 to 8, else "mode#<n>" in the
// string-buffer ring.
const char *modetoa(int mode);

#endif
