// Until the mode 6 server is built, an association's status word is 0.
// Weak, so that the real one wins as soon as it is in the library.
#include "ntp_select_neighbours.h"

__attribute__((weak)) u_short ctlpeerstatus(struct peer *)
{
    return 0;
}
