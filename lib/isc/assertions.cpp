// Failed consistency checks: report through the installed callback, then
// abort.
#include "isc/assertions.h"

#include <cstdio>
#include <cstdlib>

#include "isc/backtrace.h"
#include "isc/msgcat.h"
#include "isc/result.h"

namespace {

constexpr int kMaxFrames = 128;

void default_callback(const char *file, int line, isc_assertiontype_t type, const char *cond)
{
    void *frames[kMaxFrames];
    int nframes = 0;
    // This platform collects no traces, so the report never carries any.
    (void)isc_backtrace_gettrace(frames, kMaxFrames, &nframes);

    const char *kind = isc_assertion_typetotext(type);
    // A type outside the four enumerators has no text, so the null from isc_assertion_typetotext
    // is replaced here before it can reach %s.
    std::fprintf(stderr, "%s:%d: %s(%s) %s%s\n", file, line, kind != nullptr ? kind : "UNKNOWN",
                 cond, isc_msgcat_get(isc_msgcat, ISC_MSGSET_GENERAL, ISC_MSG_FAILED, "failed"),
                 ".");
    std::fflush(stderr);
}

// Never null: it starts as default_callback and the setter swaps null for that, so
// isc_assertion_failed calls it unchecked.
isc_assertioncallback_t isc_assertion_failed_cb = default_callback;

}  // namespace

void isc_assertion_failed(const char *file, int line, isc_assertiontype_t type, const char *cond)
{
    isc_assertion_failed_cb(file, line, type, cond);
    // Reached whenever the callback returns, so execution never resumes after the failed check.
    std::abort();
}

// Replaces the callback for the whole process; null restores the default report to standard error.
void isc_assertion_setcallback(isc_assertioncallback_t cb)
{
    isc_assertion_failed_cb = cb != nullptr ? cb : default_callback;
}

const char *isc_assertion_typetotext(isc_assertiontype_t type)
{
    switch (type) {
    case isc_assertiontype_require: return "REQUIRE";
    case isc_assertiontype_ensure: return "ENSURE";
    case isc_assertiontype_insist: return "INSIST";
    case isc_assertiontype_invariant: return "INVARIANT";
    }
    return nullptr;
}
