// Statistics file generation sets: named families of dated files, one of
// which (the current period's) is open at a time, with the plain base
// name kept as a hard link to the newest. The type codes and flags are
// shared with the configuration.
#ifndef NTP_FILEGEN_H
#define NTP_FILEGEN_H

#include <cstdio>

#include "ntp_types.h"

// How periods are formed (the configuration keyword in the comment).
#define FILEGEN_NONE 255    // "none": one file, never rotated
#define FILEGEN_BY_PID 1    // "pid": one file per daemon process
#define FILEGEN_BY_DAY 2    // "day": UTC calendar day
#define FILEGEN_BY_WEEK 3   // "week": ISO 8601 week
#define FILEGEN_BY_MONTH 4  // "month": UTC calendar month
#define FILEGEN_BY_YEAR 5   // "year": UTC calendar year
#define FILEGEN_BY_AGE 6    // "age": 24-hour block of daemon uptime

// Flags.
#define FILEGEN_FLAG_LINK 0x01     // keep the base name linked to the current file
#define FILEGEN_FLAG_ENABLED 0x80  // the set writes at all

typedef struct filegen_tag {
    FILE *fp;      // the current period's file, opened for appending, or none
    char *dir;     // directory prefix, joined to fname as it stands
    char *fname;   // base file name
    u_long id_lo;  // start of the current period
    u_long id_hi;  // end of the current period, exclusive
    u_char type;   // FILEGEN_* type
    u_char flag;   // FILEGEN_FLAG_*
} FILEGEN;

// Initialises set (daily, linked, disabled, no file) and registers it under name.
void filegen_register(const char *dir, const char *name, FILEGEN *set);
// Removes the named set from the registry and frees its names (its file stays open).
void filegen_unregister(const char *name);
// The set registered under name, or none.
FILEGEN *filegen_get(const char *name);
// Opens the file of the period holding now (NTP seconds), or closes it when disabled.
void filegen_setup(FILEGEN *set, u_int32 now);
// Changes a set's directory, name, type and flags; refuses names with a ".." component.
void filegen_config(FILEGEN *set, const char *dir, const char *fname, u_int type, u_int flag);
// Moves every registered set to the current statistics directory.
void filegen_statsdir(void);
// True when dir is not empty and no '/'-separated component of fname is "..".
bool valid_fileref(const char *dir, const char *fname);

#endif
