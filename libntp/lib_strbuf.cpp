// The string-buffer ring and the library's initialisation flag.
#include "lib_strbuf.h"

static_assert((LIB_NUMBUF & (LIB_NUMBUF - 1)) == 0,
              "the ring index wraps with the 32-bit counter only for a power of two");

libbufstr lib_stringbuf[LIB_NUMBUF];
std::atomic<int32> lib_nextbuf{0};
int lib_inited = 0;

char *lib_getbuf()
{
    // The resolver worker formats into the ring too: one fetch-and-add
    // hands each taker a buffer of its own. The counter wraps modulo 2^32,
    // which keeps its residue modulo 16 in step.
    const int32 taken = lib_nextbuf.fetch_add(1, std::memory_order_relaxed);
    char *buf = lib_stringbuf[static_cast<u_int32>(taken) % LIB_NUMBUF];
    std::memset(buf, 0, LIB_BUFLENGTH);
    return buf;
}
