// Functions of neighbouring daemon modules that the network I/O module
// calls and whose owners have not declared them in tempusd.h yet. Each line
// goes once its owner's section declares it.
#ifndef NTP_IO_NEIGHBOURS_H
#define NTP_IO_NEIGHBOURS_H

#include "ntp_io.h"
#include "ntp_net.h"
#include "ntp_restrict.h"
#include "ntp_types.h"
#include "ntp_worker.h"

#endif
