// Allocation that never fails: exhaustion is logged and ends the process.
#ifndef NTP_MALLOC_H
#define NTP_MALLOC_H

#include <cstddef>

// realloc that ends the process on failure; with zero_init, the bytes
// from priorsz to newsz are cleared.
void *ereallocz(void *ptr, size_t newsz, size_t priorsz, int zero_init);
// malloc that ends the process on failure (contents not cleared).
void *emalloc(size_t newsz);
// Zero-filled emalloc.
void *emalloc_zero(size_t newsz);
// realloc that ends the process on failure.
void *erealloc(void *ptr, size_t newsz);
// strdup that ends the process on failure.
char *estrdup_impl(const char *str);
#define estrdup(s) estrdup_impl(s)

#endif
