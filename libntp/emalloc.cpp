// Allocation that never fails for the caller: running out of memory is
// reported, on the terminal as well, and ends the process.
#include "ntp_malloc.h"

#include <cstdlib>
#include <cstring>

#include "ntp_syslog.h"

void *ereallocz(void *ptr, size_t newsz, size_t priorsz, int zero_init)
{
    // realloc may answer a size of 0 with none, which would read as failure.
    const size_t allocsz = newsz != 0 ? newsz : 1;
    auto *mem = static_cast<char *>(std::realloc(ptr, allocsz));
    if (mem == nullptr) {
        msyslog_term = 1;
        msyslog(LOG_ERR, "fatal out of memory (%lu bytes)", static_cast<unsigned long>(newsz));
        std::exit(1);
    }
    if (zero_init && priorsz < allocsz)
        std::memset(mem + priorsz, 0, allocsz - priorsz);
    return mem;
}

void *emalloc(size_t newsz) { return ereallocz(nullptr, newsz, 0, 0); }

void *emalloc_zero(size_t newsz) { return ereallocz(nullptr, newsz, 0, 1); }

void *erealloc(void *ptr, size_t newsz) { return ereallocz(ptr, newsz, 0, 0); }

char *estrdup_impl(const char *str)
{
    const size_t bytes = std::strlen(str) + 1;
    auto *copy = static_cast<char *>(ereallocz(nullptr, bytes, 0, 0));
    std::memcpy(copy, str, bytes);
    return copy;
}
