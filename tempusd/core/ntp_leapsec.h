// The leap-second table: the leaps the daemon knows of with their TAI
// offsets and the table's expiry, filled from the leap-second file, from
// a trusted server's values and from the servers' announcement. Every
// change is made on the second buffer and then swapped in, so a failed
// load or a refused update never disturbs the table in use.
#ifndef NTP_LEAPSEC_H
#define NTP_LEAPSEC_H

#include <cstdio>
#include <ctime>

#include "ntp_calendar.h"
#include "ntp_types.h"

// Leap-second proximity levels.
#define LSPROX_NOWARN 0    // no leap second pending
#define LSPROX_SCHEDULE 1  // one is scheduled
#define LSPROX_ANNOUNCE 2  // within one day
#define LSPROX_ALERT 3     // within ten seconds

// At most this many leaps are kept; adding one more drops the oldest.
#define MAX_HIST 10

// The table's public summary (control server, Autokey).
typedef struct leap_signature {
    u_int32 etime;  // expiry, NTP seconds without era
    u_int32 ttime;  // instant of the last leap entry read
    int16 taiof;    // TAI offset after it
} leap_signature_t;

// One leap.
typedef struct leap_info {
    vint64 ttime;   // the leap's instant: the first second after it
    u_int32 stime;  // lead time in seconds: the length of the month before
    int16 taiof;    // TAI offset from ttime on
    u_int8 dynls;   // 1: added from the servers' announcement
} leap_info_t;

// The table's state and the cached frame around the time last looked up.
typedef struct leap_head {
    vint64 update;   // the file's last-update time
    vint64 expire;   // expiry
    u_int16 size;    // entries in use
    int16 base_tai;  // TAI offset before the oldest entry
    int16 this_tai;  // offset in the current frame
    int16 next_tai;  // offset after the next leap
    vint64 dtime;    // instant at which the next leap is executed
    vint64 ttime;    // the next leap's instant
    vint64 stime;    // when the next leap's lead time begins
    vint64 ebase;    // start of the current frame
    u_int8 dynls;    // the next leap is dynamic
} leap_head_t;

typedef struct leap_table {
    leap_signature_t lsig;
    leap_head_t head;
    leap_info_t info[MAX_HIST];  // newest first
} leap_table_t;

// A query's answer.
typedef struct leap_result {
    u_int64 ttime;     // next leap instant, NTP seconds with era
    u_int32 ddist;     // seconds from now to the execution instant
    int16_t tai_offs;  // current TAI offset
    int16_t tai_diff;  // change at the next leap: +1 insert, -1 delete
    int16_t warped;    // seconds the clock must move now, else 0
    u_int8 proximity;  // LSPROX_*
    u_int8 dynamic;    // the next leap came from the servers
} leap_result_t;

// Reads one character from src, EOF at the end.
typedef int (*leapsec_reader)(void *src);

// The active table, or (alternate) the other buffer, first made a copy of the active one.
leap_table_t *leapsec_get_table(int alternate);
// Makes pt active when it is one of the two buffers; true when pt is now active.
bool leapsec_set_table(leap_table_t *pt);
// The previous electric flag; on < 0 changes nothing (the kernel executes leaps).
int leapsec_electric(int on);
// Zeroes the signature and head of pt and forgets its frame.
void leapsec_clear(leap_table_t *pt);
// Parses a leap-second file read through func into pt; false (errno set) on a bad file.
bool leapsec_load(leap_table_t *pt, leapsec_reader func, void *src, int use_build_limit);
// Loads fp into the other buffer and makes it active; false (active table kept) on failure,
// with errno EFBIG for a file longer than any leap-second file (1 MiB).
bool leapsec_load_file(FILE *fp, int use_build_limit);
// The table's state at ntpnow; true when the leap second has just passed.
bool leapsec_query(leap_result_t *qr, u_int32 ntpnow, const time_t *pivot);
// Forgets the cached frame of the active table.
void leapsec_reset_frame(void);
// Copies the active table's signature.
void leapsec_getsig(leap_signature_t *psig);
// True when when is at or after the active table's expiry (always without one).
bool leapsec_expired(u_int32 when, const time_t *pivot);
// Whole days from when until the expiry, negative once expired.
int32 leapsec_daystolive(u_int32 when, const time_t *pivot);
// A leap from a trusted server: offset total from ttime on, valid until etime; null pivot: now.
bool leapsec_add_fix(int total, u_int32 ttime, u_int32 etime, const time_t *pivot);
// A leap the servers announce for the end of ntpnow's month; insert 0 deletes a second.
bool leapsec_add_dyn(int insert, u_int32 ntpnow, const time_t *pivot);
// Back to the start state: no active table, electric off (for tests).
void leapsec_reset(void);

#endif
