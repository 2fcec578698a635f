// Configuration file lookup.
#include "ntp_findconfig.h"

const char *FindConfig(const char *base)
{
    // No platform here keeps configuration files anywhere but where named.
    return base;
}
