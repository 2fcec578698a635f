// Names of neighbouring daemon modules that the private-request server
// uses and whose owners have not declared them in a header yet. Each line
// goes once its owner declares it.
#ifndef NTP_REQUEST_NEIGHBOURS_H
#define NTP_REQUEST_NEIGHBOURS_H

#include "ntp_control_server.h"
#include "ntp_io.h"
#include "ntp_net.h"
#include "ntp_refclock.h"
#include "ntp_types.h"


#endif
