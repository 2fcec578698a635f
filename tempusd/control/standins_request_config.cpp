// Until the private-request server is built its key is only recorded.
#include "ntp_config_neighbours.h"

keyid_t info_auth_keyid = 0;

void reset_auth_stats(void) {}
