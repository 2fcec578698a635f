// Until the key and certificate set-up is built this host holds no sign
// key and no identity keys, so values stay unsigned and every challenge
// is refused as a scheme this host does not have.
#include "ntp_crypto.h"

#include "ntp_systime.h"
#include "tempusd.h"

EVP_PKEY *sign_pkey = nullptr;
const EVP_MD *sign_digest = nullptr;
u_int sign_siglen = 0;
pkey_info *iffkey_info = nullptr;
pkey_info *gqkey_info = nullptr;
pkey_info *mvkey_info = nullptr;

tstamp_t crypto_time(void)
{
    if (sys_leap == LEAP_NOTINSYNC)
        return 0;
    l_fp now;
    get_systime(&now);
    return now.l_ui;
}
