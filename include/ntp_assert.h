// The consistency checks every module uses.
#ifndef NTP_ASSERT_H
#define NTP_ASSERT_H

#include "isc/assertions.h"

#endif
