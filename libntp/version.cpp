// The version text, put together from what the build records.
#include "ntp_libopts.h"

#include <cstdio>

// The build names the release, change set, build date and build number.
#if !defined(TEMPUS_RELEASE) || !defined(TEMPUS_CHANGESET) || !defined(TEMPUS_BUILD_DATE) || \
    !defined(TEMPUS_BUILD_NUMBER)
#error \
    "the build must define TEMPUS_RELEASE, TEMPUS_CHANGESET, TEMPUS_BUILD_DATE and TEMPUS_BUILD_NUMBER"
#endif

// Everything after the program name.
#define VERSION_TAIL \
    TEMPUS_RELEASE "@" TEMPUS_CHANGESET "-o " TEMPUS_BUILD_DATE " (" TEMPUS_BUILD_NUMBER ")"

namespace {

constexpr const char version_tail[] = VERSION_TAIL;
constexpr const char daemon_version[] = "tempusd " VERSION_TAIL;

// Program names are short (the option tables allow 16 characters); the
// rest is the fixed tail.
char named_version[64 + sizeof version_tail];

}  // namespace

const char *Version = daemon_version;

const char *ntp_version_text(const char *program)
{
    std::snprintf(named_version, sizeof named_version, "%.63s %s", program, version_tail);
    return named_version;
}
