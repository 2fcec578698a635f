// Arbitrary identity fields through the responses and checks of IFF, GQ
// and MV on small fixed groups: the value a peer sends is read only
// inside its field, whatever its length words and its DER say. The first
// octet chooses the scheme and the step (response to a challenge, or
// check of a response against an outstanding challenge); the rest is the
// field as it arrived (header words, value, padding).
#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <openssl/core_names.h>

#include "ntp_crypto_ident.h"
#include "ntp_keyfile.h"
#include "ntp_proto.h"
#include "ntp_status.h"
#include "ntp_syslog.h"

namespace {

struct ident_group {
    pkey_info client{};
    pkey_info server{};
    struct peer peer {};
};

ident_group groups[3];
bool ready = false;

bn_ptr word(unsigned long w)
{
    bn_ptr num(BN_new());
    BN_set_word(num.get(), w);
    return num;
}

EVP_PKEY *dsa(unsigned long p, unsigned long q, unsigned long g, unsigned long pub,
              unsigned long priv)
{
    bn_ptr bp = word(p), bq = word(q), bg = word(g), bpub = word(pub), bpriv = word(priv);
    const keyfile_member members[] = {
        {OSSL_PKEY_PARAM_FFC_P, bp.get()},       {OSSL_PKEY_PARAM_FFC_Q, bq.get()},
        {OSSL_PKEY_PARAM_FFC_G, bg.get()},       {OSSL_PKEY_PARAM_PUB_KEY, bpub.get()},
        {OSSL_PKEY_PARAM_PRIV_KEY, bpriv.get()},
    };
    return keyfile_fromdata("DSA", members, std::size(members));
}

EVP_PKEY *gq(unsigned long u, unsigned long v)
{
    bn_ptr n = word(3233), b = word(7), bu = word(u), bv = word(v), one = word(1);
    const keyfile_member members[] = {
        {OSSL_PKEY_PARAM_RSA_N, n.get()},           {OSSL_PKEY_PARAM_RSA_E, b.get()},
        {OSSL_PKEY_PARAM_RSA_D, one.get()},         {OSSL_PKEY_PARAM_RSA_FACTOR1, bu.get()},
        {OSSL_PKEY_PARAM_RSA_FACTOR2, bv.get()},    {OSSL_PKEY_PARAM_RSA_EXPONENT1, one.get()},
        {OSSL_PKEY_PARAM_RSA_EXPONENT2, one.get()}, {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, one.get()},
    };
    return keyfile_fromdata("RSA", members, std::size(members));
}

void setup()
{
    syslogit = 0;
    msyslog_term = 0;
    sys_leap = LEAP_NOTINSYNC;  // values unsigned, no clock needed
    // IFF: p 23, q 11, g 4, b 3, v = 4^8 mod 23 = 9.
    groups[0].client.pkey = dsa(23, 11, 4, 9, 1);
    groups[0].server.pkey = dsa(23, 11, 4, 9, 3);
    // GQ: n 3233, b 7, u 5, v = (5^-1)^7 mod 3233.
    bn_ptr u = word(5), n = word(3233), b = word(7), v(BN_new());
    bn_ctx_ptr ctx(BN_CTX_new());
    BN_mod_inverse(v.get(), u.get(), n.get(), ctx.get());
    BN_mod_exp(v.get(), v.get(), b.get(), n.get(), ctx.get());
    groups[1].client.pkey = gq(1, 1);
    groups[1].server.pkey = gq(5, BN_get_word(v.get()));
    groups[1].peer.grpkey = v.release();
    // MV: p 31, q 15; server g 2, ḡ 8, ĝ 2; client x̄ 2, x̂ 9.
    groups[2].client.pkey = dsa(31, 1, 1, 9, 2);
    groups[2].server.pkey = dsa(31, 15, 2, 2, 8);
    for (ident_group &g : groups) {
        g.client.fstamp = g.server.fstamp = 100;
        g.peer.ident_pkey = &g.client;
    }
    iffkey_info = &groups[0].server;
    gqkey_info = &groups[1].server;
    mvkey_info = &groups[2].server;
    ready = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!ready)
        setup();
    if (size < 1 + sizeof(struct exten) || size > 1 + 2048)
        return 0;
    const int which = data[0] % 3;
    const bool check = (data[0] & 0x80) != 0;
    // The field exactly as long as its octets, as the engine hands it on.
    std::vector<u_int32> words((size - 1 + 3) / 4, 0);
    std::memcpy(words.data(), data + 1, size - 1);
    const u_int32 opcode = (ntohl(words[0]) & 0xffff0000u) | static_cast<u_int32>(size - 1);
    words[0] = htonl(opcode);
    auto *ep = reinterpret_cast<struct exten *>(words.data());

    ident_group &g = groups[which];
    static int (*const alices[])(struct peer *, struct value *) = {crypto_alice, crypto_alice2,
                                                                   crypto_alice3};
    static int (*const bobs[])(struct exten *, struct value *) = {crypto_bob, crypto_bob2,
                                                                  crypto_bob3};
    static int (*const checks[])(struct exten *, struct peer *) = {crypto_iff, crypto_gq,
                                                                   crypto_mv};
    struct value v {};
    if (check) {
        if (alices[which](&g.peer, &v) == XEVNT_OK)
            value_free(&v);
        checks[which](ep, &g.peer);
    } else if (bobs[which](ep, &v) == XEVNT_OK) {
        value_free(&v);
    }
    return 0;
}
