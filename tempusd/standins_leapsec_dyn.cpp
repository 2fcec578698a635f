// Until the leap-second table is built, a leap second the servers announce
// is not kept. Weak, so that the real one wins as soon as it is in the
// library.
#include "ntp_select_neighbours.h"

__attribute__((weak)) bool leapsec_add_dyn(int, u_int32, const time_t *)
{
    return false;
}
