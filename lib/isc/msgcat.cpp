// The message catalogue. None is ever opened: every lookup yields the
// caller's default text, after checking its arguments.
#include "isc/msgcat.h"

#include "isc/assertions.h"

isc_msgcat_t *isc_msgcat = nullptr;

const char *isc_msgcat_get(isc_msgcat_t *msgcat, int set, int message, const char *default_text)
{
    REQUIRE(msgcat == nullptr || msgcat->magic == ISC_MSGCAT_MAGIC);
    REQUIRE(set > 0);
    REQUIRE(message > 0);
    REQUIRE(default_text != nullptr);
    return default_text;
}
