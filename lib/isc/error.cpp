// Unexpected and fatal errors of the portability layer. The daemon routes
// both into its log; the other programs keep these defaults, which write
// to standard error.
#include "isc/error.h"

#include <cstdio>
#include <cstdlib>

#include "isc/msgcat.h"

namespace {

// Declared ahead of the definitions to carry the format attribute: argument 3 is the printf
// format, and 0 means the values come as a va_list, so only the format string itself is checked.
void default_unexpected_callback(const char *file, int line, const char *format, va_list args)
    __attribute__((__format__(__printf__, 3, 0)));
void default_fatal_callback(const char *file, int line, const char *format, va_list args)
    __attribute__((__format__(__printf__, 3, 0)));

void default_unexpected_callback(const char *file, int line, const char *format, va_list args)
{
    std::fprintf(stderr, "%s:%d: ", file, line);
    // The newline is added afterwards, so a caller's format needs none of its own.
    std::vfprintf(stderr, format, args);
    std::fprintf(stderr, "\n");
    std::fflush(stderr);
}

void default_fatal_callback(const char *file, int line, const char *format, va_list args)
{
    std::fprintf(stderr, "%s:%d: %s: ", file, line,
                 isc_msgcat_get(isc_msgcat, ISC_MSGSET_GENERAL, ISC_MSG_FATALERROR, "fatal error"));
    std::vfprintf(stderr, format, args);
    std::fprintf(stderr, "\n");
    std::fflush(stderr);
}

// Neither pointer is ever null, since the setters turn null into the default; the reporting
// functions therefore call them unchecked.
isc_errorcallback_t unexpected_callback = default_unexpected_callback;
isc_errorcallback_t fatal_callback = default_fatal_callback;

}  // namespace

void isc_error_setunexpected(isc_errorcallback_t cb)
{
    unexpected_callback = cb != nullptr ? cb : default_unexpected_callback;
}

void isc_error_setfatal(isc_errorcallback_t cb)
{
    fatal_callback = cb != nullptr ? cb : default_fatal_callback;
}

// Returns to the caller once the callback does, unlike isc_error_fatal. The callback gets a
// va_list it can walk once; a second pass needs va_copy.
void isc_error_unexpected(const char *file, int line, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    unexpected_callback(file, line, format, args);
    va_end(args);
}

void isc_error_fatal(const char *file, int line, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    fatal_callback(file, line, format, args);
    va_end(args);
    // Ends the process even when an installed callback returns.
    std::abort();
}

void isc_error_runtimecheck(const char *file, int line, const char *expression)
{
    // The expression is passed as a %s value, not as the format, so a check such as n % 2 == 0
    // prints literally.
    isc_error_fatal(file, line, "RUNTIME_CHECK(%s) %s", expression,
                    isc_msgcat_get(isc_msgcat, ISC_MSGSET_GENERAL, ISC_MSG_FAILED, "failed"));
}
