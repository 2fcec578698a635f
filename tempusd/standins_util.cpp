// Until the statistics and daemon-file module is built, no statistics are
// written, no drift, pid or key file is named and no leap-second file is
// configured.
#include <climits>

#include "ntpd.h"

char *leapseconds_file = nullptr;

void init_util(void) {}

void stats_config(int, const char *) {}

void write_stats(void) {}

int check_leap_file(void)
{
    return INT_MAX;
}

void getauthkeys(const char *) {}

void record_loop_stats(double, double, double, double, int) {}
