// Until Autokey is built this host has no Autokey: the flags stay 0, so
// associations that would need it are refused.
#include "tempusd.h"

u_int32 crypto_flags = 0;

// The server seed Autokey would draw; unused until Autokey exists.
u_int32 sys_private = 0;

void crypto_update(void) {}

// Until Autokey is built this host holds no certificates and signs with
// the default digest (MD5).
#include "ntp_control_neighbours.h"

struct cert_info *cinfo = nullptr;
int crypto_nid = 4;
