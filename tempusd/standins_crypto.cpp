// Until Autokey is built this host has no Autokey: the flags stay 0, so
// associations that would need it are refused.
#include "ntpd.h"

u_int32 crypto_flags = 0;
