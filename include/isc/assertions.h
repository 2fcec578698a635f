// Consistency checks: REQUIRE, ENSURE, INSIST, INVARIANT.
#ifndef ISC_ASSERTIONS_H
#define ISC_ASSERTIONS_H

typedef enum {
    isc_assertiontype_require = 0,
    isc_assertiontype_ensure = 1,
    isc_assertiontype_insist = 2,
    isc_assertiontype_invariant = 3
} isc_assertiontype_t;

typedef void (*isc_assertioncallback_t)(const char *file, int line, isc_assertiontype_t type,
                                        const char *cond);

// Reports a failed check through the callback, then aborts.
[[noreturn]] void isc_assertion_failed(const char *file, int line, isc_assertiontype_t type,
                                       const char *cond);
// Installs the assertion callback; null restores the default.
void isc_assertion_setcallback(isc_assertioncallback_t cb);
// "REQUIRE", "ENSURE", "INSIST" or "INVARIANT"; null for other kinds.
const char *isc_assertion_typetotext(isc_assertiontype_t type);

#define ISC_ASSERT_CHECK(kind, cond) \
    ((void)((cond) ? 0 : (isc_assertion_failed(__FILE__, __LINE__, kind, #cond), 0)))

// A precondition of the function.
#define REQUIRE(cond) ISC_ASSERT_CHECK(isc_assertiontype_require, cond)
// A postcondition of the function.
#define ENSURE(cond) ISC_ASSERT_CHECK(isc_assertiontype_ensure, cond)
// A condition inside the function.
#define INSIST(cond) ISC_ASSERT_CHECK(isc_assertiontype_insist, cond)
// An invariant of a structure.
#define INVARIANT(cond) ISC_ASSERT_CHECK(isc_assertiontype_invariant, cond)

#endif
