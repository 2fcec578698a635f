// Names of neighbouring daemon modules that the clock filter, selection and
// the system variable update use and whose owners have not declared them in
// a header yet. Each line goes once its owner declares it.
#ifndef NTP_SELECT_NEIGHBOURS_H
#define NTP_SELECT_NEIGHBOURS_H

#include "ntp_types.h"

struct peer;

// ntp_control: the association's status word.
u_short ctlpeerstatus(struct peer *p);

#endif
