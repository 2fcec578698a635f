// Until the identity schemes and the value signing land: every challenge
// and response is refused as missing parameters and values stay unsigned.
#include "ntp_crypto.h"
#include "ntp_crypto_ident.h"

#include <cstdlib>
#include <cstring>

#include "ntp_status.h"

int crypto_alice(struct peer *, struct value *) { return XEVNT_ID; }
int crypto_alice2(struct peer *, struct value *) { return XEVNT_ID; }
int crypto_alice3(struct peer *, struct value *) { return XEVNT_ID; }
int crypto_bob(struct exten *, struct value *) { return XEVNT_ID; }
int crypto_bob2(struct exten *, struct value *) { return XEVNT_ID; }
int crypto_bob3(struct exten *, struct value *) { return XEVNT_ID; }
int crypto_iff(struct exten *, struct peer *) { return XEVNT_ID; }
int crypto_gq(struct exten *, struct peer *) { return XEVNT_ID; }
int crypto_mv(struct exten *, struct peer *) { return XEVNT_ID; }

void crypto_sign_value(struct value *vp) { vp->siglen = 0; }

void value_free(struct value *vp)
{
    std::free(vp->ptr);
    std::free(vp->sig);
    std::memset(vp, 0, sizeof *vp);
}
