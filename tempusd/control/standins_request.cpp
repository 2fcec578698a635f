// Until the mode 7 server is built it has nothing to set up.
#include "tempusd.h"

void init_request(void) {}
