// Back traces. This platform collects none and has no symbol table.
#ifndef ISC_BACKTRACE_H
#define ISC_BACKTRACE_H

#include "isc/result.h"

// Fills addrs with up to maxaddrs return addresses: ISC_R_NOTIMPLEMENTED
// here, ISC_R_FAILURE when addrs or nframes is null.
isc_result_t isc_backtrace_gettrace(void **addrs, int maxaddrs, int *nframes);
// Looks addr up in the symbol table: ISC_R_NOTFOUND here, ISC_R_FAILURE
// when symbolp is null or already points to a name, or offsetp is null.
isc_result_t isc_backtrace_getsymbol(const void *addr, const char **symbolp,
                                     unsigned long *offsetp);

#endif
