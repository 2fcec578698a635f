// Signing and freeing Autokey values: the one helper every producer of a
// signed value uses.
#include "ntp_crypto.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include "ntp_keyfile.h"

namespace {

struct MdCtxFree {
    void operator()(EVP_MD_CTX *p) const noexcept { EVP_MD_CTX_free(p); }
};

}  // namespace

void crypto_sign_value(struct value *vp)
{
    vp->siglen = 0;
    if (vp->tstamp == 0 || sign_pkey == nullptr || sign_digest == nullptr || sign_siglen == 0)
        return;
    if (vp->sig == nullptr)
        vp->sig = static_cast<u_char *>(std::calloc(1, sign_siglen));
    if (vp->sig == nullptr)
        return;
    const u_int32 vallen = ntohl(vp->vallen);
    if (vallen > 0 && vp->ptr == nullptr)
        return;
    // The 12 octets tstamp, fstamp, vallen as sent, then the value.
    std::vector<u_char> data(12 + vallen);
    std::memcpy(data.data(), &vp->tstamp, 4);
    std::memcpy(data.data() + 4, &vp->fstamp, 4);
    std::memcpy(data.data() + 8, &vp->vallen, 4);
    if (vallen > 0)
        std::memcpy(data.data() + 12, vp->ptr, vallen);
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    size_t len = sign_siglen;
    if (ctx && EVP_DigestSignInit(ctx.get(), nullptr, sign_digest, nullptr, sign_pkey) == 1 &&
        EVP_DigestSign(ctx.get(), vp->sig, &len, data.data(), data.size()) == 1) {
        // A DER DSA signature is often shorter than the key size: it goes
        // out with its own length. An RSA signature is the key's size.
        if (len < sign_siglen)
            std::memset(vp->sig + len, 0, sign_siglen - len);
        const bool dsa = EVP_PKEY_get_base_id(sign_pkey) == EVP_PKEY_DSA;
        vp->siglen = htonl(dsa ? static_cast<u_int32>(len) : sign_siglen);
        return;
    }
    ERR_clear_error();
}

void value_free(struct value *vp)
{
    if (vp->ptr != nullptr)
        std::free(vp->ptr);
    if (vp->sig != nullptr)
        std::free(vp->sig);
    std::memset(vp, 0, sizeof *vp);
}
