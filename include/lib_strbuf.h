// The string-buffer ring that every to-text conversion returns into.
#ifndef LIB_STRBUF_H
#define LIB_STRBUF_H

#include <atomic>
#include <cstring>

#include "ntp_types.h"

#define LIB_NUMBUF 16
#define LIB_BUFLENGTH 128

typedef char libbufstr[LIB_BUFLENGTH];
extern libbufstr lib_stringbuf[LIB_NUMBUF];
// Counts the buffers handed out; the next buffer is this count modulo
// LIB_NUMBUF (the count is only ever advanced by one atomic step).
extern std::atomic<int32> lib_nextbuf;
extern int lib_inited;

// Takes the next ring buffer, cleared; safe from two threads at once.
char *lib_getbuf();
#define LIB_GETBUF(bufp) ((bufp) = lib_getbuf())

#endif
