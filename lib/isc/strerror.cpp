// Error numbers as text. The main thread and the worker thread both ask,
// so the lookup and the copy run under one lock created on first use.
#include "isc/strerror.h"

#include <cstdio>
#include <pthread.h>

#include "isc/assertions.h"
#include "isc/error.h"
#include "isc/mutex.h"

// The XSI form reports an unknown number as a failure instead of
// inventing a text, which is what tells the two answers apart.
extern "C" int __xpg_strerror_r(int errnum, char *buf, size_t buflen);

namespace {

pthread_once_t once = PTHREAD_ONCE_INIT;
isc_mutex_t isc_strerror_lock;

void init_lock() { RUNTIME_CHECK(isc_mutex_init(&isc_strerror_lock) == ISC_R_SUCCESS); }

}  // namespace

void isc__strerror(int num, char *buf, size_t size)
{
    REQUIRE(buf != nullptr);
    RUNTIME_CHECK(pthread_once(&once, init_lock) == 0);
    RUNTIME_CHECK(isc_mutex_lock(&isc_strerror_lock) == ISC_R_SUCCESS);

    char text[256];
    if (__xpg_strerror_r(num, text, sizeof text) == 0)
        std::snprintf(buf, size, "%s", text);
    else
        std::snprintf(buf, size, "Unknown error: %u", static_cast<unsigned int>(num));

    RUNTIME_CHECK(isc_mutex_unlock(&isc_strerror_lock) == ISC_R_SUCCESS);
}
