// The clock framework's neighbours in the daemon core for a program that
// feeds the drivers directly (the driver fuzz target, the driver
// benchmarks): samples, events, polls and statistics lines go nowhere.
// The program's seams are REFCLOCK_DRIVER_SEAMS (tests/support/seams.cmake);
// included by exactly one of its sources.
#ifndef TESTS_SUPPORT_REFCLOCK_SINKS_H
#define TESTS_SUPPORT_REFCLOCK_SINKS_H

#include "ntp.h"
#include "ntp_control_server.h"
#include "ntp_filter.h"
#include "ntp_proto.h"
#include "ntp_util.h"
#include "seam.h"

extern "C" {
void TEMPUS_WRAP(clock_filter)(struct peer *, double, double, double) {}
void TEMPUS_WRAP(report_event)(int, struct peer *, const char *) {}
void TEMPUS_WRAP(poll_update)(struct peer *, u_char) {}
void TEMPUS_WRAP(record_clock_stats)(sockaddr_u *, const char *) {}
}
TEMPUS_SEAM_OF(clock_filter);
TEMPUS_SEAM_OF(report_event);
TEMPUS_SEAM_OF(poll_update);
TEMPUS_SEAM_OF(record_clock_stats);

#endif
