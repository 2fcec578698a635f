// Mutex creation with an error report.
#include "isc/mutex.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "isc/error.h"
#include "isc/strerror.h"

extern "C" int __xpg_strerror_r(int errnum, char *buf, size_t buflen);

namespace {

// The error-text lock is itself created here, so the report cannot go
// through isc__strerror: a failure while creating that lock would wait
// on its own once-only control.
void error_text(int err, char *buf, size_t size)
{
    if (size == 0)
        return;
    char text[256];
    if (__xpg_strerror_r(err, text, sizeof text) != 0)
        std::snprintf(text, sizeof text, "Unknown error: %u", static_cast<unsigned int>(err));
    const size_t len = std::min(std::strlen(text), size - 1);
    std::memcpy(buf, text, len);
    buf[len] = '\0';
}

}  // namespace

isc_result_t isc__mutex_init(isc_mutex_t *mp, const char *file, unsigned int line)
{
    const int err = pthread_mutex_init(mp, nullptr);
    if (err == 0)
        return ISC_R_SUCCESS;
    if (err == ENOMEM)
        return ISC_R_NOMEMORY;

    char strbuf[ISC_STRERRORSIZE];
    error_text(err, strbuf, sizeof strbuf);
    isc_error_unexpected(file, static_cast<int>(line), "isc_mutex_init() failed: %s", strbuf);
    return ISC_R_UNEXPECTED;
}
