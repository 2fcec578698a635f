// Until the daemon's command line is applied by its own module, there is
// nothing to apply.
#include "ntpd.h"

void getCmdOpts(int, char *[]) {}
