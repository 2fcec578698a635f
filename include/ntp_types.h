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

// The widest scalar types; its size is the unit of aligned_ptr.
union max_alignment {
    long long_val;
    u_int64 u64_val;
    double double_val;
    void *ptr_val;
    void (*func_val)();
};
static_assert(sizeof(max_alignment) == 8, "alignment unit is 8 bytes");

// base advanced past an object of minsize bytes (at least one unit) to the
// next multiple of the alignment unit: where a following array may start.
inline char *aligned_ptr(char *base, size_t minsize) noexcept
{
    const size_t unit = sizeof(max_alignment);
    const size_t size = minsize < 1 ? 1 : minsize;
    return base + (size + unit - 1) / unit * unit;
}

#endif
