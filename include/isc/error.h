// Error reports of the portability layer: unexpected errors the caller
// survives, fatal errors that end the process, and run-time checks on
// system calls that must not fail.
#ifndef ISC_ERROR_H
#define ISC_ERROR_H

#include <cstdarg>

typedef void (*isc_errorcallback_t)(const char *file, int line, const char *format, va_list args);

// Installs the unexpected-error callback; null restores the default.
void isc_error_setunexpected(isc_errorcallback_t cb);
// Installs the fatal-error callback; null restores the default.
void isc_error_setfatal(isc_errorcallback_t cb);
// Reports an unexpected error through its callback and returns.
void isc_error_unexpected(const char *file, int line, const char *format, ...)
    __attribute__((__format__(__printf__, 3, 4)));
// Reports a fatal error through its callback, then aborts.
[[noreturn]] void isc_error_fatal(const char *file, int line, const char *format, ...)
    __attribute__((__format__(__printf__, 3, 4)));
// Reports "RUNTIME_CHECK(expression) failed" as a fatal error.
[[noreturn]] void isc_error_runtimecheck(const char *file, int line, const char *expression);

// UNEXPECTED_ERROR(__FILE__, __LINE__, format, ...)
#define UNEXPECTED_ERROR isc_error_unexpected
// FATAL_ERROR(__FILE__, __LINE__, format, ...)
#define FATAL_ERROR isc_error_fatal
// Guards the result of a system call that must not fail.
#define RUNTIME_CHECK(cond) \
    ((void)((cond) ? 0 : (isc_error_runtimecheck(__FILE__, __LINE__, #cond), 0)))

#endif
