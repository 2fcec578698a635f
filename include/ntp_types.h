// Fixed-width integer names used throughout the suite.
#ifndef NTP_TYPES_H
#define NTP_TYPES_H

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

typedef uint8_t u_int8;
typedef int8_t int8;
typedef uint16_t u_int16;
typedef int16_t int16;
typedef uint32_t u_int32;
typedef int32_t int32;
typedef uint64_t u_int64;
typedef int64_t int64;

typedef unsigned char u_char;
typedef unsigned short u_short;
typedef unsigned int u_int;
typedef unsigned long u_long;

typedef u_int32 tstamp_t;   // NTP seconds without fraction and era
typedef u_int32 keyid_t;    // symmetric key identifier
typedef u_int16 associd_t;  // association identifier

#endif
