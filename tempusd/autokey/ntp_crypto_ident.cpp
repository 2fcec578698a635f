// The Autokey identity schemes: IFF (Schnorr-style, on a prime-order
// subgroup), GQ (Guillou-Quisquater, on an RSA modulus) and MV (Mu-
// Varadharajan, a polynomial with one server key and revocable client
// keys). The client challenges with a random r, the server answers with
// its group key and a fresh random k, the client checks the answer with
// its parameters; the challenge answers once.
#include "ntp_crypto_ident.h"

#include <cstdlib>
#include <cstring>
#include <syslog.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/dsa.h>
#include <openssl/err.h>

#include "ntp_keyfile.h"
#include "ntp_status.h"
#include "ntp_syslog.h"
#include "ntp_syslog_limit.h"

// Every line here can be caused by what a peer sends, once a datagram.
#define IDENT_LOG(level, ...)                                                \
    do {                                                                     \
        static msyslog_limit ident_site_ = MSYSLOG_LIMIT("crypto identity"); \
        msyslog_limited(&ident_site_, (level), __VA_ARGS__);                 \
    } while (0)

namespace {

// A value of an identity field is a modulus-sized number or its answer;
// it never passes the 2048 octets of extension fields a packet carries.
constexpr u_int32 kMaxIdentValue = 2048;
// Draws of k before an injected or broken random source is given up.
constexpr int kMaxDraws = 1000;

int default_rand(BIGNUM *rnd, int bits, int top, int bottom)
{
    return BN_priv_rand(rnd, bits, top, bottom);
}

struct DsaSigFree {
    void operator()(DSA_SIG *p) const noexcept { DSA_SIG_free(p); }
};
using dsa_sig_ptr = std::unique_ptr<DSA_SIG, DsaSigFree>;

bn_ptr new_bn() { return bn_ptr(BN_new()); }

// A member of the key of a file read, or null.
bn_ptr member(const pkey_info *info, const char *param)
{
    return bn_ptr(info != nullptr ? keyfile_get_bn(info->pkey, param) : nullptr);
}

// The value octets of field ep, when they lie inside the field's own length.
bool value_octets(const struct exten *ep, const u_char **data, u_int32 *len)
{
    const u_int32 fieldlen = ntohl(ep->opcode) & 0xffffu;
    const u_int32 vallen = ntohl(ep->vallen);
    if (fieldlen < sizeof(struct exten) || vallen == 0 || vallen > kMaxIdentValue ||
        vallen > fieldlen - sizeof(struct exten))
        return false;
    *data = reinterpret_cast<const u_char *>(ep) + sizeof(struct exten);
    *len = vallen;
    return true;
}

// Fills a result value: now, the file stamp, the octets; then signed.
bool fill_value(struct value *vp, tstamp_t fstamp, const u_char *data, size_t len)
{
    std::memset(vp, 0, sizeof *vp);
    vp->ptr = static_cast<u_char *>(std::malloc(len));
    if (vp->ptr == nullptr)
        return false;
    std::memcpy(vp->ptr, data, len);
    vp->tstamp = htonl(crypto_time());
    vp->fstamp = htonl(fstamp);
    vp->vallen = htonl(static_cast<u_int32>(len));
    crypto_sign_value(vp);
    return true;
}

// The library's error text, or ours when it has none.
std::string error_text(const char *ours)
{
    if (ERR_peek_last_error() == 0)
        return ours;
    return keyfile_error_text();
}

// The challenge of every scheme: r, random of the modulus' octets with
// its lowest bit set, reduced by the modulus, sent in exactly as many
// octets (zeros in front).
int alice(struct peer *peer, struct value *vp, const char *fn, const char *modulus_param)
{
    if (peer->ident_pkey == nullptr)
        return XEVNT_ID;
    bn_ptr modulus = member(peer->ident_pkey, modulus_param);
    if (!modulus || BN_is_zero(modulus.get())) {
        IDENT_LOG(LOG_NOTICE, "%s: defective key", fn);
        return XEVNT_PUB;
    }
    BN_clear_free(peer->iffval);
    peer->iffval = nullptr;
    const int octets = BN_num_bytes(modulus.get());
    bn_ptr r = new_bn();
    bn_ctx_ptr ctx(BN_CTX_new());
    std::vector<u_char> buf(static_cast<size_t>(octets));
    if (!r || !ctx ||
        crypto_ident_rand(r.get(), 8 * octets, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ODD) != 1 ||
        !BN_mod(r.get(), r.get(), modulus.get(), ctx.get()) ||
        BN_bn2binpad(r.get(), buf.data(), octets) != octets ||
        !fill_value(vp, peer->ident_pkey->fstamp, buf.data(), buf.size())) {
        IDENT_LOG(LOG_ERR, "%s: %s", fn, error_text("no challenge made").c_str());
        return XEVNT_ERR;
    }
    peer->iffval = r.release();
    return XEVNT_OK;
}

// The challenge r of a request field, for the responses.
bn_ptr challenge_of(struct exten *ep, const char *fn, u_int32 *vallen)
{
    const u_char *data = nullptr;
    if (!value_octets(ep, &data, vallen)) {
        IDENT_LOG(LOG_ERR, "%s: %s", fn, "challenge length outside the field");
        return nullptr;
    }
    bn_ptr r(BN_bin2bn(data, static_cast<int>(*vallen), nullptr));
    if (!r)
        IDENT_LOG(LOG_ERR, "%s: %s", fn, error_text("challenge unreadable").c_str());
    return r;
}

// The checks' common start: parameters held, the file stamp accepted, the
// parameters usable and a challenge outstanding. XEVNT_OK to go on.
int check_start(struct exten *ep, struct peer *peer, const char *fn, bool newer_ok)
{
    if (peer->ident_pkey == nullptr) {
        IDENT_LOG(LOG_NOTICE, "%s: scheme unavailable", fn);
        return XEVNT_ID;
    }
    const tstamp_t fstamp = ntohl(ep->fstamp);
    const tstamp_t ours = peer->ident_pkey->fstamp;
    if (newer_ok ? fstamp < ours : fstamp != ours) {
        IDENT_LOG(LOG_NOTICE, "%s: invalid filestamp %u", fn, fstamp);
        return XEVNT_FSP;
    }
    if (peer->ident_pkey->pkey == nullptr) {
        IDENT_LOG(LOG_NOTICE, "%s: defective key", fn);
        return XEVNT_PUB;
    }
    if (peer->iffval == nullptr) {
        IDENT_LOG(LOG_NOTICE, "%s: missing challenge", fn);
        return XEVNT_ID;
    }
    return XEVNT_OK;
}

// Reads the two numbers of a DSA signature structure filling the value.
bool read_sig(struct exten *ep, dsa_sig_ptr *sig, const BIGNUM **first, const BIGNUM **second)
{
    const u_char *data = nullptr;
    u_int32 len = 0;
    if (!value_octets(ep, &data, &len))
        return false;
    const u_char *cursor = data;
    sig->reset(d2i_DSA_SIG(nullptr, &cursor, static_cast<long>(len)));
    if (!*sig || cursor != data + len)
        return false;
    DSA_SIG_get0(sig->get(), first, second);
    return *first != nullptr && *second != nullptr && !BN_is_negative(*first) &&
           !BN_is_negative(*second);
}

// The response of IFF and GQ: the DER of a DSA signature structure
// carrying y and the hash z.
int answer_sig(struct value *vp, const pkey_info *info, bn_ptr y, bn_ptr z, const char *fn)
{
    dsa_sig_ptr sig(DSA_SIG_new());
    if (!sig || !DSA_SIG_set0(sig.get(), y.get(), z.get())) {
        IDENT_LOG(LOG_ERR, "%s: %s", fn, error_text("no response made").c_str());
        return XEVNT_ERR;
    }
    y.release();
    z.release();
    const int len = i2d_DSA_SIG(sig.get(), nullptr);
    std::vector<u_char> der(len > 0 ? static_cast<size_t>(len) : 0);
    u_char *cursor = der.data();
    if (len <= 0 || i2d_DSA_SIG(sig.get(), &cursor) != len) {
        IDENT_LOG(LOG_ERR, "%s: %s", fn, error_text("empty encoding").c_str());
        return XEVNT_ERR;
    }
    if (debug > 1)
        printf("%s", keyfile_public_text(info->pkey).c_str());
    if (!fill_value(vp, info->fstamp, der.data(), der.size())) {
        IDENT_LOG(LOG_ERR, "%s: %s", fn, "out of memory");
        return XEVNT_ERR;
    }
    return XEVNT_OK;
}

// Consumes the association's challenge.
void drop_challenge(struct peer *peer)
{
    BN_clear_free(peer->iffval);
    peer->iffval = nullptr;
}

void append_length(std::vector<u_char> *out, size_t len)
{
    if (len < 0x80) {
        out->push_back(static_cast<u_char>(len));
        return;
    }
    u_char octets[sizeof(size_t)];
    int count = 0;
    for (size_t rest = len; rest != 0; rest >>= 8)
        octets[count++] = static_cast<u_char>(rest & 0xff);
    out->push_back(static_cast<u_char>(0x80 | count));
    while (count > 0)
        out->push_back(octets[--count]);
}

// The content length of a DER element of tag at *cursor; the cursor
// moves to its content. Definite, minimal lengths inside end only.
bool read_header(const u_char **cursor, const u_char *end, u_char tag, size_t *len)
{
    const u_char *p = *cursor;
    if (end - p < 2 || *p++ != tag)
        return false;
    const u_char first = *p++;
    size_t value = first;
    if (first & 0x80) {
        const int count = first & 0x7f;
        if (count == 0 || count > 4 || end - p < count || *p == 0)
            return false;
        value = 0;
        for (int i = 0; i < count; i++)
            value = (value << 8) | *p++;
        if (value < 0x80)
            return false;
    }
    if (value > static_cast<size_t>(end - p))
        return false;
    *cursor = p;
    *len = value;
    return true;
}

}  // namespace

crypto_rand_fn crypto_ident_rand = default_rand;

BIGNUM *bighash(const BIGNUM *bn)
{
    std::vector<u_char> octets(static_cast<size_t>(BN_num_bytes(bn)));
    if (!octets.empty())
        BN_bn2bin(bn, octets.data());
    u_char digest[EVP_MAX_MD_SIZE];
    u_int len = 0;
    if (EVP_Digest(octets.data(), octets.size(), digest, &len, EVP_md5(), nullptr) != 1)
        return nullptr;
    OPENSSL_cleanse(octets.data(), octets.size());
    return BN_bin2bn(digest, static_cast<int>(len), nullptr);
}

std::vector<u_char> der_write_ints(const BIGNUM *const *nums, size_t count)
{
    std::vector<u_char> body;
    for (size_t i = 0; i < count; i++) {
        if (nums[i] == nullptr || BN_is_negative(nums[i]))
            return {};
        std::vector<u_char> content(static_cast<size_t>(BN_num_bytes(nums[i])));
        if (!content.empty())
            BN_bn2bin(nums[i], content.data());
        // A set top bit would read as negative; zero is one octet.
        if (content.empty() || (content[0] & 0x80) != 0)
            content.insert(content.begin(), 0);
        body.push_back(0x02);
        append_length(&body, content.size());
        body.insert(body.end(), content.begin(), content.end());
    }
    std::vector<u_char> der{0x30};
    append_length(&der, body.size());
    der.insert(der.end(), body.begin(), body.end());
    return der;
}

bool der_read_ints(const u_char *der, size_t len, BIGNUM **nums, size_t count)
{
    const u_char *end = der + len;
    const u_char *cursor = der;
    size_t seqlen = 0;
    if (!read_header(&cursor, end, 0x30, &seqlen) || cursor + seqlen != end)
        return false;
    std::vector<bn_ptr> got;
    for (size_t i = 0; i < count; i++) {
        size_t intlen = 0;
        if (!read_header(&cursor, end, 0x02, &intlen) || intlen == 0)
            return false;
        // Negative, or a leading zero octet that is not needed.
        if ((cursor[0] & 0x80) != 0 || (intlen > 1 && cursor[0] == 0 && (cursor[1] & 0x80) == 0))
            return false;
        got.emplace_back(BN_bin2bn(cursor, static_cast<int>(intlen), nullptr));
        if (!got.back())
            return false;
        cursor += intlen;
    }
    if (cursor != end)
        return false;
    for (size_t i = 0; i < count; i++)
        nums[i] = got[i].release();
    return true;
}

int crypto_alice(struct peer *peer, struct value *vp)
{
    return alice(peer, vp, "crypto_alice", OSSL_PKEY_PARAM_FFC_Q);
}

int crypto_alice2(struct peer *peer, struct value *vp)
{
    return alice(peer, vp, "crypto_alice2", OSSL_PKEY_PARAM_RSA_N);
}

int crypto_alice3(struct peer *peer, struct value *vp)
{
    return alice(peer, vp, "crypto_alice3", OSSL_PKEY_PARAM_FFC_P);
}

int crypto_bob(struct exten *ep, struct value *vp)
{
    static const char fn[] = "crypto_bob";
    if (iffkey_info == nullptr) {
        IDENT_LOG(LOG_NOTICE, "%s: scheme unavailable", fn);
        return XEVNT_ID;
    }
    u_int32 vallen = 0;
    bn_ptr r = challenge_of(ep, fn, &vallen);
    if (!r)
        return XEVNT_ERR;
    bn_ptr p = member(iffkey_info, OSSL_PKEY_PARAM_FFC_P);
    bn_ptr q = member(iffkey_info, OSSL_PKEY_PARAM_FFC_Q);
    bn_ptr g = member(iffkey_info, OSSL_PKEY_PARAM_FFC_G);
    bn_ptr b = member(iffkey_info, OSSL_PKEY_PARAM_PRIV_KEY);
    bn_ctx_ptr ctx(BN_CTX_new());
    bn_ptr k = new_bn(), y = new_bn(), t = new_bn();
    // k of the challenge's bits, not reduced; y = b r + k mod q;
    // z = hash(g^k mod p).
    if (!p || !q || !g || !b || !ctx || !k || !y || !t || BN_is_zero(q.get()) ||
        crypto_ident_rand(k.get(), 8 * static_cast<int>(vallen), BN_RAND_TOP_ANY,
                          BN_RAND_BOTTOM_ODD) != 1 ||
        !BN_mod_mul(y.get(), b.get(), r.get(), q.get(), ctx.get()) ||
        !BN_mod_add(y.get(), y.get(), k.get(), q.get(), ctx.get()) ||
        !BN_mod_exp(t.get(), g.get(), k.get(), p.get(), ctx.get())) {
        IDENT_LOG(LOG_ERR, "%s: %s", fn, error_text("defective key").c_str());
        return XEVNT_ERR;
    }
    bn_ptr z(bighash(t.get()));
    if (!z) {
        IDENT_LOG(LOG_ERR, "%s: %s", fn, error_text("no hash").c_str());
        return XEVNT_ERR;
    }
    return answer_sig(vp, iffkey_info, std::move(y), std::move(z), fn);
}

int crypto_iff(struct exten *ep, struct peer *peer)
{
    static const char fn[] = "crypto_iff";
    const int rc = check_start(ep, peer, fn, false);
    if (rc != XEVNT_OK)
        return rc;
    bn_ptr p = member(peer->ident_pkey, OSSL_PKEY_PARAM_FFC_P);
    bn_ptr g = member(peer->ident_pkey, OSSL_PKEY_PARAM_FFC_G);
    bn_ptr v = member(peer->ident_pkey, OSSL_PKEY_PARAM_PUB_KEY);
    if (!p || !g || !v) {
        IDENT_LOG(LOG_NOTICE, "%s: defective key", fn);
        return XEVNT_PUB;
    }
    dsa_sig_ptr sig;
    const BIGNUM *y = nullptr;
    const BIGNUM *z = nullptr;
    if (!read_sig(ep, &sig, &y, &z)) {
        IDENT_LOG(LOG_ERR, "%s: %s", fn, error_text("undecodable response").c_str());
        return XEVNT_ERR;
    }
    // v^r g^y = g^(k + b r - b r) = g^k, whose hash the server sent.
    bn_ctx_ptr ctx(BN_CTX_new());
    bn_ptr t = new_bn(), u = new_bn();
    if (!ctx || !t || !u || !BN_mod_exp(t.get(), v.get(), peer->iffval, p.get(), ctx.get()) ||
        !BN_mod_exp(u.get(), g.get(), y, p.get(), ctx.get()) ||
        !BN_mod_mul(t.get(), t.get(), u.get(), p.get(), ctx.get())) {
        IDENT_LOG(LOG_ERR, "%s: %s", fn, error_text("defective key").c_str());
        return XEVNT_ERR;
    }
    bn_ptr w(bighash(t.get()));
    drop_challenge(peer);
    if (!w || BN_cmp(w.get(), z) != 0) {
        IDENT_LOG(LOG_NOTICE, "%s: identity not verified", fn);
        return XEVNT_ID;
    }
    return XEVNT_OK;
}

int crypto_bob2(struct exten *ep, struct value *vp)
{
    static const char fn[] = "crypto_bob2";
    if (gqkey_info == nullptr) {
        IDENT_LOG(LOG_NOTICE, "%s: scheme unavailable", fn);
        return XEVNT_ID;
    }
    u_int32 vallen = 0;
    bn_ptr r = challenge_of(ep, fn, &vallen);
    if (!r)
        return XEVNT_ERR;
    bn_ptr n = member(gqkey_info, OSSL_PKEY_PARAM_RSA_N);
    bn_ptr b = member(gqkey_info, OSSL_PKEY_PARAM_RSA_E);
    bn_ptr u = member(gqkey_info, OSSL_PKEY_PARAM_RSA_FACTOR1);
    bn_ctx_ptr ctx(BN_CTX_new());
    bn_ptr k = new_bn(), y = new_bn(), t = new_bn();
    // k mod n; y = k u^r mod n; z = hash(k^b mod n).
    if (!n || !b || !u || !ctx || !k || !y || !t || BN_is_zero(n.get()) ||
        crypto_ident_rand(k.get(), 8 * static_cast<int>(vallen), BN_RAND_TOP_ANY,
                          BN_RAND_BOTTOM_ODD) != 1 ||
        !BN_mod(k.get(), k.get(), n.get(), ctx.get()) ||
        !BN_mod_exp(t.get(), u.get(), r.get(), n.get(), ctx.get()) ||
        !BN_mod_mul(y.get(), k.get(), t.get(), n.get(), ctx.get()) ||
        !BN_mod_exp(t.get(), k.get(), b.get(), n.get(), ctx.get())) {
        IDENT_LOG(LOG_ERR, "%s: %s", fn, error_text("defective key").c_str());
        return XEVNT_ERR;
    }
    bn_ptr z(bighash(t.get()));
    if (!z) {
        IDENT_LOG(LOG_ERR, "%s: %s", fn, error_text("no hash").c_str());
        return XEVNT_ERR;
    }
    return answer_sig(vp, gqkey_info, std::move(y), std::move(z), fn);
}

int crypto_gq(struct exten *ep, struct peer *peer)
{
    static const char fn[] = "crypto_gq";
    const int rc = check_start(ep, peer, fn, true);
    if (rc != XEVNT_OK)
        return rc;
    bn_ptr n = member(peer->ident_pkey, OSSL_PKEY_PARAM_RSA_N);
    bn_ptr b = member(peer->ident_pkey, OSSL_PKEY_PARAM_RSA_E);
    if (!n || !b) {
        IDENT_LOG(LOG_NOTICE, "%s: defective key", fn);
        return XEVNT_PUB;
    }
    dsa_sig_ptr sig;
    const BIGNUM *y = nullptr;
    const BIGNUM *z = nullptr;
    if (!read_sig(ep, &sig, &y, &z)) {
        IDENT_LOG(LOG_ERR, "%s: %s", fn, error_text("undecodable response").c_str());
        return XEVNT_ERR;
    }
    if (peer->grpkey == nullptr) {
        IDENT_LOG(LOG_NOTICE, "%s: missing group key", fn);
        return XEVNT_ID;
    }
    // y^b v^r = k^b u^(r b) u^(-r b) = k^b, whose hash the server sent.
    bn_ctx_ptr ctx(BN_CTX_new());
    bn_ptr t = new_bn(), u = new_bn();
    if (!ctx || !t || !u || BN_is_zero(n.get()) ||
        !BN_mod_exp(t.get(), y, b.get(), n.get(), ctx.get()) ||
        !BN_mod_exp(u.get(), peer->grpkey, peer->iffval, n.get(), ctx.get()) ||
        !BN_mod_mul(t.get(), t.get(), u.get(), n.get(), ctx.get())) {
        IDENT_LOG(LOG_ERR, "%s: %s", fn, error_text("defective key").c_str());
        return XEVNT_ERR;
    }
    bn_ptr w(bighash(t.get()));
    drop_challenge(peer);
    if (!w || BN_cmp(w.get(), z) != 0) {
        IDENT_LOG(LOG_NOTICE, "%s: identity not verified", fn);
        return XEVNT_ID;
    }
    return XEVNT_OK;
}

int crypto_bob3(struct exten *ep, struct value *vp)
{
    static const char fn[] = "crypto_bob3";
    if (mvkey_info == nullptr) {
        IDENT_LOG(LOG_NOTICE, "%s: scheme unavailable", fn);
        return XEVNT_ID;
    }
    u_int32 vallen = 0;
    bn_ptr r = challenge_of(ep, fn, &vallen);
    if (!r)
        return XEVNT_ERR;
    bn_ptr p = member(mvkey_info, OSSL_PKEY_PARAM_FFC_P);
    bn_ptr q = member(mvkey_info, OSSL_PKEY_PARAM_FFC_Q);
    bn_ptr g = member(mvkey_info, OSSL_PKEY_PARAM_FFC_G);
    bn_ptr gbar = member(mvkey_info, OSSL_PKEY_PARAM_PRIV_KEY);
    bn_ptr ghat = member(mvkey_info, OSSL_PKEY_PARAM_PUB_KEY);
    bn_ctx_ptr ctx(BN_CTX_new());
    bn_ptr k = new_bn(), t = new_bn(), big_y = new_bn(), gk = new_bn(), hk = new_bn();
    bool ok = p && q && g && gbar && ghat && ctx && k && t && big_y && gk && hk &&
              !BN_is_zero(q.get()) && !BN_is_zero(p.get());
    // k of exactly the bits of q, prime to q.
    bool prime_to_q = false;
    for (int draw = 0; ok && !prime_to_q && draw < kMaxDraws; draw++) {
        ok = crypto_ident_rand(k.get(), BN_num_bits(q.get()), BN_RAND_TOP_ONE,
                               BN_RAND_BOTTOM_ANY) == 1 &&
             BN_mod(k.get(), k.get(), q.get(), ctx.get()) &&
             BN_gcd(t.get(), k.get(), q.get(), ctx.get());
        prime_to_q = ok && BN_is_one(t.get());
    }
    // Y = r g^k, ḡ^k, ĝ^k, mod p.
    if (!ok || !prime_to_q || !BN_mod_exp(t.get(), g.get(), k.get(), p.get(), ctx.get()) ||
        !BN_mod_mul(big_y.get(), r.get(), t.get(), p.get(), ctx.get()) ||
        !BN_mod_exp(gk.get(), gbar.get(), k.get(), p.get(), ctx.get()) ||
        !BN_mod_exp(hk.get(), ghat.get(), k.get(), p.get(), ctx.get())) {
        IDENT_LOG(LOG_ERR, "%s: %s", fn, error_text("defective key").c_str());
        return XEVNT_ERR;
    }
    const BIGNUM *nums[] = {big_y.get(), gk.get(), hk.get()};
    const std::vector<u_char> der = der_write_ints(nums, 3);
    if (der.empty()) {
        IDENT_LOG(LOG_ERR, "%s: %s", fn, "empty encoding");
        return XEVNT_ERR;
    }
    if (debug > 1)
        printf("%s", keyfile_public_text(mvkey_info->pkey).c_str());
    if (!fill_value(vp, mvkey_info->fstamp, der.data(), der.size())) {
        IDENT_LOG(LOG_ERR, "%s: %s", fn, "out of memory");
        return XEVNT_ERR;
    }
    return XEVNT_OK;
}

int crypto_mv(struct exten *ep, struct peer *peer)
{
    static const char fn[] = "crypto_mv";
    const int rc = check_start(ep, peer, fn, false);
    if (rc != XEVNT_OK)
        return rc;
    bn_ptr p = member(peer->ident_pkey, OSSL_PKEY_PARAM_FFC_P);
    bn_ptr xbar = member(peer->ident_pkey, OSSL_PKEY_PARAM_PRIV_KEY);
    bn_ptr xhat = member(peer->ident_pkey, OSSL_PKEY_PARAM_PUB_KEY);
    if (!p || !xbar || !xhat || BN_is_zero(p.get())) {
        IDENT_LOG(LOG_NOTICE, "%s: defective key", fn);
        return XEVNT_PUB;
    }
    const u_char *data = nullptr;
    u_int32 len = 0;
    BIGNUM *nums[3] = {};
    if (!value_octets(ep, &data, &len) || !der_read_ints(data, len, nums, 3)) {
        IDENT_LOG(LOG_ERR, "%s: %s", fn, error_text("undecodable response").c_str());
        return XEVNT_ERR;
    }
    bn_ptr big_y(nums[0]), gk(nums[1]), hk(nums[2]);
    // ḡ^(k x̂) ĝ^(k x̄) A^(s k) r = r for a client key that is not revoked.
    bn_ctx_ptr ctx(BN_CTX_new());
    bn_ptr t = new_bn(), u = new_bn();
    if (!ctx || !t || !u || !BN_mod_exp(t.get(), gk.get(), xhat.get(), p.get(), ctx.get()) ||
        !BN_mod_exp(u.get(), hk.get(), xbar.get(), p.get(), ctx.get()) ||
        !BN_mod_mul(t.get(), t.get(), u.get(), p.get(), ctx.get()) ||
        !BN_mod_mul(t.get(), t.get(), big_y.get(), p.get(), ctx.get())) {
        IDENT_LOG(LOG_ERR, "%s: %s", fn, error_text("defective key").c_str());
        return XEVNT_ERR;
    }
    const bool equal = BN_cmp(t.get(), peer->iffval) == 0;
    drop_challenge(peer);
    if (!equal) {
        IDENT_LOG(LOG_NOTICE, "%s: identity not verified", fn);
        return XEVNT_ID;
    }
    return XEVNT_OK;
}
