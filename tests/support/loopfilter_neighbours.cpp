// Globals of neighbouring daemon modules that the clock discipline reads,
// for the discipline's test binaries while those modules are not in the
// daemon's library yet. Weak, so that a real definition wins once it is.
#include "ntp_types.h"

__attribute__((weak)) u_char sys_poll = 3;
__attribute__((weak)) double sys_rootdisp = 0.0;
__attribute__((weak)) double sys_rootdelay = 0.0;
__attribute__((weak)) u_char sys_leap = 3;
__attribute__((weak)) u_long current_time = 0;
__attribute__((weak)) signed char sys_precision = -20;
