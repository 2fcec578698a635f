// Until the leap-second table is built, the table is empty: no leap second
// is ever pending and the TAI offset stays unknown.
#include "ntpd.h"

namespace {
int electric = 0;
}

int leapsec_electric(int on)
{
    const int previous = electric;
    if (on >= 0)
        electric = on != 0;
    return previous;
}

void leapsec_reset_frame(void) {}

bool leapsec_query(leap_result_t *qr, u_int32, const time_t *)
{
    *qr = leap_result_t{};
    return false;
}

// A table without an expiry is always expired.
bool leapsec_expired(u_int32, const time_t *)
{
    return true;
}
