// The NeoClock4X driver's calendar arithmetic, field readers, time-code
// decoder and firmware dialogue, shared by the driver and its unit tests.
#ifndef REFCLOCK_NEOCLOCK4X_H
#define REFCLOCK_NEOCLOCK4X_H

// Seconds since 1970 of a Gregorian date and time, no time zone.
long neol_mktime(int year, int mon, int day, int hour, int min, int sec);
// The date and time of seconds since 1970.
void neol_localtime(long secs, int *year, int *month, int *day, int *hour, int *min, int *sec);
// A Julian day number's Gregorian date.
void neol_jdn_to_ymd(long jdn, int *yy, int *mm, int *dd);

// Up to maxlen decimal (hexadecimal) digits; the value, also in *result.
int neol_atoi_len(const char *str, int *result, int maxlen);
int neol_hexatoi_len(const char *str, int *result, int maxlen);

// What a 37-character time code says.
struct neol_code {
    int year, month, day, hour, minute, second, hsec;  // local time as sent
    char serial[7];
    char radiosignal[4];
    char timesource, dststatus, quarzstatus;
    int antenna1, antenna2;
    // UTC, filled for a code that passed every check.
    int utc_year, utc_month, utc_day, utc_hour, utc_minute, utc_second;
};

// The verdict on a time code.
enum neol_verdict {
    NEOL_GOOD,
    NEOL_BAD_LENGTH,
    NEOL_BAD_CHECKSUM,
    NEOL_QUARTZ,  // quartz not synchronised and flag2 clear
    NEOL_SOURCE,  // not radio time and flags 1 and 2 clear
    NEOL_RANGE,   // a date or time field out of range
};

// Judges and decodes a time code under the clock flags (CLK_FLAG*).
neol_verdict neol_decode(const char *code, int len, unsigned flags, neol_code *out);

// Asks the receiver on fd for its firmware text (sleeps, several seconds);
// 1 when a text was read. buffer receives the text or the reason.
int neol_query_firmware(int fd, int unit, char *firmware, int maxlen);
// 1 when the firmware's tag (into *firmwaretag, "?" when none) is supported.
int neol_check_firmware(int unit, const char *firmware, char *firmwaretag);

#endif
