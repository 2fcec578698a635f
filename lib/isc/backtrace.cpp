// Back traces: not collected on this platform, and the symbol table is
// empty, so every lookup misses.
#include "isc/backtrace.h"

isc_result_t isc_backtrace_gettrace(void **addrs, int maxaddrs, int *nframes)
{
    (void)maxaddrs;
    if (addrs == nullptr || nframes == nullptr)
        return ISC_R_FAILURE;
    return ISC_R_NOTIMPLEMENTED;
}

isc_result_t isc_backtrace_getsymbol(const void *addr, const char **symbolp, unsigned long *offsetp)
{
    (void)addr;
    if (symbolp == nullptr || *symbolp != nullptr || offsetp == nullptr)
        return ISC_R_FAILURE;
    return ISC_R_NOTFOUND;
}
