// Until the certificate trail and identity requests are built: no
// received certificate is installed, no certificate is signed for another
// host, and no identity parameters are found.
#include "ntp_crypto.h"
#include "ntp_status.h"

cert_info *cert_install(struct exten *, struct peer *) { return nullptr; }

int cert_hike(struct peer *, cert_info *) { return XEVNT_CRT; }

int cert_sign(struct exten *, struct value *) { return XEVNT_CRT; }

u_int crypto_ident(struct peer *) { return CRYPTO_NULL; }
