// The support library's text forms of numbers, addresses and time stamps,
// the clock-type table and the library's one-time initialisation. Every
// text returned here lives in the string-buffer ring (lib_strbuf.h) unless
// said otherwise: use or copy it before 16 further conversions.
#ifndef NTP_STDLIB_H
#define NTP_STDLIB_H

#include <ctime>

#include "ntp_fp.h"
#include "ntp_net.h"
#include "ntp_types.h"

// One row of the clock-type table.
struct clktype {
    int code;               // clock type number, -1 in the end row
    const char *clocktype;  // long description with the number in parentheses
    const char *abbrev;     // short name
};

// The clock types: row n describes type n (types without a clock carry
// code 0 and are never found by number), then an end row of code -1.
extern const struct clktype clktypes[];

extern const char *const daynames[7];  // "Sun" .. "Sat"
extern const char *const months[12];   // "Jan" .. "Dec"

// Sets up the support library once (address-family probes, clock access);
// later calls do nothing.
void init_lib(void);

// Decimal text of the 32.32 magnitude (fpi, fpv): ndec decimals (at most
// 14, negative means none), in milliseconds when msec, '-' in front when neg.
char *dolfptoa(u_int32 fpi, u_int32 fpv, int neg, short ndec, int msec);
// Decimal seconds of the signed l_fp given as its halves.
char *mfptoa(u_int32 fpi, u_int32 fpf, short ndec);
// Decimal milliseconds of the signed l_fp given as its halves.
char *mfptoms(u_int32 fpi, u_int32 fpf, short ndec);
// Decimal seconds of a signed l_fp.
inline char *lfptoa(const l_fp *fpv, short ndec) { return mfptoa(fpv->l_ui, fpv->l_uf, ndec); }
// Decimal milliseconds of a signed l_fp.
inline char *lfptoms(const l_fp *fpv, short ndec) { return mfptoms(fpv->l_ui, fpv->l_uf, ndec); }

// "secs.fraction" with |prec| fraction digits; frac is in units of
// 10^-|prec| s and may lie outside [0, 10^|prec|). A negative prec prints
// the seconds unsigned; prec 0 is a programming error.
const char *format_time_fraction(time_t secs, long frac, int prec);

// Dotted quad of an IPv4 address held in network byte order.
char *numtoa(u_int32 netnum);
// A reference identifier: ".ABCD." at stratum 0 or 1, else its dotted quad.
char *refid_str(u_int32 refid, int stratum);
// "NAME(unit)" or "REFCLK(type,unit)" for a 127.127.t.u address, else the
// plain address text.
const char *refnumtoa(const sockaddr_u *num);
// The short name of a clock type, or null when the table has none.
const char *clockname(int num);

// An NTP time stamp as hexadecimal stamp and local date, or its UTC date
// when the local conversion fails.
char *prettydate(const l_fp *ts);
// The current local time as "dd Mmm hh:mm:ss", the prefix of log lines;
// a constant dash text when it cannot be converted.
const char *humanlogtime(void);
// A time as local "hh:mm:ss"; a constant dash text when it cannot be
// converted. Safe on the resolver worker thread.
const char *humantime(time_t cur);

// Reads an optionally negative decimal integer of 32-bit range into *ival;
// returns 1, or 0 (nothing stored) for any other text.
int atoint(const char *str, long *ival);

#endif
