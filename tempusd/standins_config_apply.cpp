// Until the configuration's appliers are built, command-line servers are
// only recorded and resource limits are left as they are.
#include "ntpd.h"

int cmdline_server_count = 0;
char **cmdline_servers = nullptr;

void ntp_rlimit(int, rlim_t, int, const char *) {}
