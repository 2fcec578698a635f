// certsmith's identity-scheme keys: IFF (a prime-order subgroup), GQ (an
// RSA modulus) and MV (a polynomial with one server key and revocable
// client keys). Each generator checks its values with a sample exchange
// before anything is written.
#include "certsmith.h"

#include <cstring>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include "ntp_syslog.h"

namespace {

// Working arrays of MV: the trusted-authority key, the server key, the
// client keys and the end mark fit into a key list.
constexpr int kMvMax = KEY_LIST_SIZE;

struct GencbFree {
    void operator()(BN_GENCB *p) const noexcept { BN_GENCB_free(p); }
};
using gencb_ptr = std::unique_ptr<BN_GENCB, GencbFree>;

int gencb_progress(int type, int n, BN_GENCB *gencb)
{
    cb(type, n, BN_GENCB_get_arg(gencb));
    return 1;
}

gencb_ptr make_gencb(char *label)
{
    gencb_ptr gencb(BN_GENCB_new());
    if (gencb)
        BN_GENCB_set(gencb.get(), gencb_progress, label);
    return gencb;
}

bn_ptr new_bn() { return bn_ptr(BN_new()); }

// Every number of a generator, made at once; false when one is missing.
bool all_made(std::initializer_list<const bn_ptr *> nums)
{
    for (const bn_ptr *num : nums)
        if (!*num)
            return false;
    return true;
}

// A random number of at most bits bits, any parity.
bool rand_bits(BIGNUM *rnd, int bits)
{
    return BN_priv_rand(rnd, bits, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1;
}

// A random number of exactly bits bits (top bit set), any parity.
bool rand_exact(BIGNUM *rnd, int bits)
{
    return BN_priv_rand(rnd, bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) == 1;
}

// A random number below m: one of as many bits as m, reduced mod m.
bool rand_mod(BIGNUM *rnd, const BIGNUM *m, BN_CTX *ctx)
{
    return rand_bits(rnd, BN_num_bits(m)) && BN_mod(rnd, rnd, m, ctx) == 1;
}

// The end of a generator that a library call failed: its error text.
EVP_PKEY *generation_fails(const char *scheme)
{
    fprintf(stderr, "%s key generation fails\n%s\n", scheme, keyfile_error_text().c_str());
    return nullptr;
}

const char *yes_no(bool equal) { return equal ? "yes" : "no"; }

// Writes one identity key into a file of fheader, encrypted with the
// local password; a failure ends the program like every write failure.
void write_ident_key(keyfile_out *out, EVP_PKEY *pkey)
{
    bio_ptr bio(BIO_new_fp(out->fp, BIO_NOCLOSE));
    const bool ok = bio && (EVP_PKEY_is_a(pkey, "DSA")
                                ? keyfile_write_pkey_traditional(bio.get(), pkey, cipher, passwd1)
                                : keyfile_write_pkey(bio.get(), pkey, cipher, passwd1));
    if (!ok) {
        fprintf(stderr, "Write %s key fails\n%s\n", out->kind.c_str(),
                keyfile_error_text().c_str());
        unlink(out->tmpname.c_str());
        exit(CERTSMITH_FAIL);
    }
    if (debug > 0)
        fprintf(stderr, "%s", keyfile_public_text(pkey).c_str());
}

// A DSA-shaped key of the five members, in the order p, q, g, pub, priv.
EVP_PKEY *dsa_of(const BIGNUM *p, const BIGNUM *q, const BIGNUM *g, const BIGNUM *pub,
                 const BIGNUM *priv)
{
    const keyfile_member members[] = {
        {OSSL_PKEY_PARAM_FFC_P, p},       {OSSL_PKEY_PARAM_FFC_Q, q},
        {OSSL_PKEY_PARAM_FFC_G, g},       {OSSL_PKEY_PARAM_PUB_KEY, pub},
        {OSSL_PKEY_PARAM_PRIV_KEY, priv},
    };
    return keyfile_fromdata("DSA", members, std::size(members));
}

// The primes of exactly bits bits with the two top bits set (the only
// ones the library's prime generator makes), counted up to limit.
int count_mv_primes(int bits, int limit)
{
    if (bits < 2)
        return 0;
    if (bits > 16)
        return limit;  // thousands of them
    const unsigned lo = 3u << (bits - 2);
    const unsigned hi = 1u << bits;
    int count = 0;
    for (unsigned c = lo; c < hi && count < limit; c++) {
        bool prime = c >= 2;
        for (unsigned d = 2; d * d <= c && prime; d++)
            prime = c % d != 0;
        count += prime ? 1 : 0;
    }
    return count;
}

}  // namespace

bool mv_keys_possible(int keys, u_int bits)
{
    if (keys < 1)
        return false;
    // Step by step the generator needs keys distinct primes and, while
    // 2q + 1 is no prime, one more to replace one of them.
    const int m = static_cast<int>(bits) / keys;
    return count_mv_primes(m, keys + 1) > keys;
}

EVP_PKEY *gen_iffkey(const char *name)
{
    fprintf(stderr, "Generating IFF keys (%d bits)...\n", static_cast<int>(modulus2));
    char label[] = "IFF";
    pkey_ptr params(keyfile_dsa_params(static_cast<int>(modulus2), cb, label));
    fprintf(stderr, "\n");
    if (!params) {
        fprintf(stderr, "DSA generate parameters fails\n%s\n", keyfile_error_text().c_str());
        return nullptr;
    }
    bn_ptr p(keyfile_get_bn(params.get(), OSSL_PKEY_PARAM_FFC_P));
    bn_ptr q(keyfile_get_bn(params.get(), OSSL_PKEY_PARAM_FFC_Q));
    bn_ptr g(keyfile_get_bn(params.get(), OSSL_PKEY_PARAM_FFC_G));
    bn_ctx_ptr ctx(BN_CTX_new());
    bn_ptr b = new_bn(), v = new_bn(), t = new_bn(), u = new_bn(), r = new_bn(), k = new_bn(),
           y = new_bn(), w = new_bn();
    if (!ctx || !all_made({&p, &q, &g, &b, &v, &t, &u, &r, &k, &y, &w}))
        return generation_fails("IFF");

    // b the group key, v = g^(q - b) its public side; g^b v = 1.
    if (!rand_mod(b.get(), q.get(), ctx.get()) || !BN_sub(t.get(), q.get(), b.get()) ||
        !BN_mod_exp(v.get(), g.get(), t.get(), p.get(), ctx.get()) ||
        !BN_mod_exp(u.get(), g.get(), b.get(), p.get(), ctx.get()) ||
        !BN_mod_mul(u.get(), u.get(), v.get(), p.get(), ctx.get()))
        return generation_fails("IFF");
    const bool inverse = BN_is_one(u.get());
    fprintf(stderr, "Confirm g^(q - b) g^b = 1 mod p: %s\n", yes_no(inverse));
    if (!inverse)
        return nullptr;

    // A sample exchange: y = b r + k; g^y v^r = g^k.
    if (!rand_mod(r.get(), q.get(), ctx.get()) || !rand_mod(k.get(), q.get(), ctx.get()) ||
        !BN_mod_mul(y.get(), b.get(), r.get(), q.get(), ctx.get()) ||
        !BN_mod_add(y.get(), y.get(), k.get(), q.get(), ctx.get()) ||
        !BN_mod_exp(t.get(), g.get(), k.get(), p.get(), ctx.get()) ||
        !BN_mod_exp(u.get(), g.get(), y.get(), p.get(), ctx.get()) ||
        !BN_mod_exp(w.get(), v.get(), r.get(), p.get(), ctx.get()) ||
        !BN_mod_mul(u.get(), u.get(), w.get(), p.get(), ctx.get()))
        return generation_fails("IFF");
    const bool equal = BN_cmp(t.get(), u.get()) == 0;
    fprintf(stderr, "Confirm g^k = g^(k + b r) g^(q - b) r: %s\n", yes_no(equal));
    if (!equal)
        return nullptr;

    pkey_ptr key(dsa_of(p.get(), q.get(), g.get(), v.get(), b.get()));
    if (!key)
        return generation_fails("IFF");
    keyfile_out *out = fheader("IFFkey", name, groupname);
    write_ident_key(out, key.get());
    fclose_keyfile(out);
    return key.release();
}

EVP_PKEY *gen_gqkey(const char *name)
{
    fprintf(stderr, "Generating GQ parameters (%d bits)...\n", static_cast<int>(modulus2));
    char label[] = "GQ";
    gencb_ptr gencb = make_gencb(label);
    bn_ctx_ptr ctx(BN_CTX_new());
    bn_ptr p1 = new_bn(), p2 = new_bn(), n = new_bn(), b = new_bn(), u = new_bn(), v = new_bn(),
           t = new_bn(), r = new_bn(), k = new_bn(), y = new_bn(), g = new_bn(), w = new_bn(),
           one = new_bn();
    if (!gencb || !ctx || !all_made({&p1, &p2, &n, &b, &u, &v, &t, &r, &k, &y, &g, &w, &one}))
        return generation_fails("GQ");
    // Only the modulus is used: two primes with their two top bits set,
    // whose product has exactly the bits asked for (odd sizes too).
    const int bits = static_cast<int>(modulus2);
    if (!BN_generate_prime_ex(p1.get(), (bits + 1) / 2, 0, nullptr, nullptr, gencb.get()) ||
        !BN_generate_prime_ex(p2.get(), bits / 2, 0, nullptr, nullptr, gencb.get()) ||
        !BN_mul(n.get(), p1.get(), p2.get(), ctx.get())) {
        fprintf(stderr, "\n");
        fprintf(stderr, "RSA generate keys fails\n%s\n", keyfile_error_text().c_str());
        return nullptr;
    }
    fprintf(stderr, "\n");

    // b the group key, u the private key, v = (u^-1)^b; u^b v = 1.
    if (!rand_mod(b.get(), n.get(), ctx.get()) || !rand_mod(u.get(), n.get(), ctx.get()) ||
        BN_mod_inverse(v.get(), u.get(), n.get(), ctx.get()) == nullptr ||
        !BN_mod_exp(v.get(), v.get(), b.get(), n.get(), ctx.get()) ||
        !BN_mod_exp(t.get(), u.get(), b.get(), n.get(), ctx.get()) ||
        !BN_mod_mul(t.get(), t.get(), v.get(), n.get(), ctx.get()))
        return generation_fails("GQ");
    const bool inverse = BN_is_one(t.get());
    fprintf(stderr, "Confirm u^b (u^-1)^b = 1 mod n: %s\n", yes_no(inverse));
    if (!inverse)
        return nullptr;

    // A sample exchange: y = k u^r; v^r y^b = k^b.
    if (!rand_mod(r.get(), n.get(), ctx.get()) || !rand_mod(k.get(), n.get(), ctx.get()) ||
        !BN_mod_exp(t.get(), u.get(), r.get(), n.get(), ctx.get()) ||
        !BN_mod_mul(y.get(), k.get(), t.get(), n.get(), ctx.get()) ||
        !BN_mod_exp(g.get(), k.get(), b.get(), n.get(), ctx.get()) ||
        !BN_mod_exp(t.get(), v.get(), r.get(), n.get(), ctx.get()) ||
        !BN_mod_exp(w.get(), y.get(), b.get(), n.get(), ctx.get()) ||
        !BN_mod_mul(w.get(), w.get(), t.get(), n.get(), ctx.get()))
        return generation_fails("GQ");
    const bool equal = BN_cmp(g.get(), w.get()) == 0;
    fprintf(stderr, "Confirm g^k = v^r y^b mod n: %s\n", yes_no(equal));
    if (!equal)
        return nullptr;

    if (!BN_one(one.get()))
        return generation_fails("GQ");
    const keyfile_member members[] = {
        {OSSL_PKEY_PARAM_RSA_N, n.get()},           {OSSL_PKEY_PARAM_RSA_E, b.get()},
        {OSSL_PKEY_PARAM_RSA_D, one.get()},         {OSSL_PKEY_PARAM_RSA_FACTOR1, u.get()},
        {OSSL_PKEY_PARAM_RSA_FACTOR2, v.get()},     {OSSL_PKEY_PARAM_RSA_EXPONENT1, one.get()},
        {OSSL_PKEY_PARAM_RSA_EXPONENT2, one.get()}, {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, one.get()},
    };
    pkey_ptr key(keyfile_fromdata("RSA", members, std::size(members)));
    if (!key)
        return generation_fails("GQ");
    keyfile_out *out = fheader("GQkey", name, groupname);
    write_ident_key(out, key.get());
    fclose_keyfile(out);
    return key.release();
}

namespace {

// The working values of MV; index 0 of the per-key arrays stays unused,
// as keys count from 1.
struct MvState {
    int n = 0;
    bn_ctx_ptr ctx{BN_CTX_new()};
    std::vector<bn_ptr> s, x, a, g, xbar, xhat;
    bn_ptr p = new_bn(), q = new_bn(), g0 = new_bn(), big_a = new_bn(), b = new_bn(), bi = new_bn(),
           ss = new_bn(), t = new_bn(), u = new_bn(), w = new_bn(), v = new_bn();

    explicit MvState(int keys) : n(keys)
    {
        for (auto *arr : {&s, &x, &a, &g, &xbar, &xhat})
            for (int i = 0; i <= n + 1; i++)
                arr->push_back(new_bn());
    }
    bool made() const
    {
        if (!ctx || !all_made({&p, &q, &g0, &big_a, &b, &bi, &ss, &t, &u, &w, &v}))
            return false;
        for (const auto *arr : {&s, &x, &a, &g, &xbar, &xhat})
            for (const bn_ptr &num : *arr)
                if (!num)
                    return false;
        return true;
    }
    // True when prime equals one of s[1..n] but s[skip].
    bool repeats(const BIGNUM *prime, int upto, int skip = 0) const
    {
        for (int j = 1; j <= upto; j++)
            if (j != skip && BN_cmp(prime, s[j].get()) == 0)
                return true;
        return false;
    }
    // q = s1 s2 ... sn, p = 2q + 1.
    bool product()
    {
        if (!BN_one(q.get()))
            return false;
        for (int j = 1; j <= n; j++)
            if (!BN_mul(q.get(), q.get(), s[j].get(), ctx.get()))
                return false;
        return BN_lshift1(p.get(), q.get()) && BN_add_word(p.get(), 1);
    }
};

}  // namespace

EVP_PKEY *gen_mvkey(const char *name, EVP_PKEY **list)
{
    list[0] = nullptr;
    const int n = nkeys;
    if (n < 1 || n > kMvMax - 3 || !mv_keys_possible(n, modulus2)) {
        fprintf(stderr, "Invalid number of MV keys %d for %u bits\n", n, modulus2);
        return nullptr;
    }
    const int m = static_cast<int>(modulus2) / n;
    fprintf(stderr, "Generating MV parameters for %d keys (%d bits)...\n", n, m);
    char label[] = "MV";
    gencb_ptr gencb = make_gencb(label);
    MvState st(n);
    if (!gencb || !st.made())
        return generation_fails("MV");
    BN_CTX *ctx = st.ctx.get();

    // n distinct primes of m bits.
    int regenerated = 0;
    for (int j = 1; j <= n; j++) {
        for (;;) {
            if (!BN_generate_prime_ex(st.s[j].get(), m, 0, nullptr, nullptr, gencb.get()))
                return generation_fails("MV");
            if (!st.repeats(st.s[j].get(), j - 1))
                break;
            regenerated++;
        }
    }
    fprintf(stderr, "\n");
    fprintf(stderr, "Birthday keys regenerated %d\n", regenerated);

    // p = 2q + 1 must be prime: replace one prime at a time until it is.
    regenerated = 0;
    if (!st.product())
        return generation_fails("MV");
    for (;;) {
        const int prime = BN_check_prime(st.p.get(), ctx, gencb.get());
        if (prime < 0)
            return generation_fails("MV");
        if (prime == 1)
            break;
        regenerated++;
        const int j = regenerated % n + 1;
        do {
            if (!BN_generate_prime_ex(st.t.get(), m, 0, nullptr, nullptr, gencb.get()))
                return generation_fails("MV");
        } while (st.repeats(st.t.get(), n));
        if (!BN_copy(st.s[j].get(), st.t.get()) || !st.product())
            return generation_fails("MV");
    }
    fprintf(stderr, "\n");
    fprintf(stderr, "Defective keys regenerated %d\n", regenerated);

    // g0 of order dividing q.
    if (!BN_sub(st.v.get(), st.p.get(), BN_value_one()))
        return generation_fails("MV");
    for (;;) {
        if (!rand_exact(st.g0.get(), BN_num_bits(st.p.get()) - 1) ||
            !BN_mod(st.g0.get(), st.g0.get(), st.p.get(), ctx) ||
            !BN_gcd(st.t.get(), st.g0.get(), st.v.get(), ctx) ||
            !BN_mod_exp(st.u.get(), st.g0.get(), st.q.get(), st.p.get(), ctx))
            return generation_fails("MV");
        if (BN_is_one(st.t.get()) && BN_is_one(st.u.get()))
            break;
    }

    // The roots x1..xn, prime to q.
    const int qbits = BN_num_bits(st.q.get());
    fprintf(stderr, "Generating polynomial coefficients for %d roots (%d bits)\n", n, qbits);
    for (int j = 1; j <= n; j++) {
        for (;;) {
            if (!rand_exact(st.x[j].get(), qbits) ||
                !BN_mod(st.x[j].get(), st.x[j].get(), st.q.get(), ctx) ||
                !BN_gcd(st.t.get(), st.x[j].get(), st.q.get(), ctx))
                return generation_fails("MV");
            if (BN_is_one(st.t.get()))
                break;
        }
    }

    // The coefficients a0..an of the polynomial with these roots: each
    // root multiplies it by (x - xj), mod q.
    for (int i = 0; i <= n; i++)
        if (!BN_one(st.a[i].get()))
            return generation_fails("MV");
    for (int j = 1; j <= n; j++) {
        BN_zero(st.w.get());
        for (int i = 0; i < j; i++) {
            if (!BN_mod_mul(st.u.get(), st.a[i].get(), st.x[j].get(), st.q.get(), ctx) ||
                !BN_sub(st.t.get(), st.q.get(), st.u.get()) ||
                !BN_add(st.t.get(), st.t.get(), st.w.get()) ||
                !BN_copy(st.w.get(), st.a[i].get()) ||
                !BN_mod(st.a[i].get(), st.t.get(), st.q.get(), ctx))
                return generation_fails("MV");
        }
    }

    // gi = g0^ai.
    for (int i = 0; i <= n; i++)
        if (!BN_mod_exp(st.g[i].get(), st.g0.get(), st.a[i].get(), st.p.get(), ctx))
            return generation_fails("MV");

    // Every root is a root: prod over i of g0^(xj^i ai) = 1.
    bool roots = true;
    for (int j = 1; j <= n && roots; j++) {
        if (!BN_one(st.v.get()))
            return generation_fails("MV");
        for (int i = 0; i <= n; i++) {
            if (!BN_set_word(st.ss.get(), static_cast<BN_ULONG>(i)) ||
                !BN_mod_exp(st.t.get(), st.x[j].get(), st.ss.get(), st.q.get(), ctx) ||
                !BN_mod_mul(st.t.get(), st.t.get(), st.a[i].get(), st.q.get(), ctx) ||
                !BN_mod_exp(st.u.get(), st.g0.get(), st.t.get(), st.p.get(), ctx) ||
                !BN_mod_mul(st.v.get(), st.v.get(), st.u.get(), st.p.get(), ctx))
                return generation_fails("MV");
        }
        roots = BN_is_one(st.v.get());
    }
    fprintf(stderr, "Confirm prod(g[i]^(x[j]^i)) = 1 for all i, j: %s\n", yes_no(roots));
    if (!roots)
        return nullptr;

    // A = prod over j and i < n of gi^(xj^i).
    if (!BN_one(st.big_a.get()))
        return generation_fails("MV");
    for (int j = 1; j <= n; j++) {
        for (int i = 0; i < n; i++) {
            if (!BN_set_word(st.ss.get(), static_cast<BN_ULONG>(i)) ||
                !BN_mod_exp(st.t.get(), st.x[j].get(), st.ss.get(), st.q.get(), ctx) ||
                !BN_mod_exp(st.u.get(), st.g[i].get(), st.t.get(), st.p.get(), ctx) ||
                !BN_mod_mul(st.big_a.get(), st.big_a.get(), st.u.get(), st.p.get(), ctx))
                return generation_fails("MV");
        }
    }

    // b prime to q, and its inverse b'.
    for (;;) {
        if (!rand_exact(st.b.get(), qbits) || !BN_mod(st.b.get(), st.b.get(), st.q.get(), ctx) ||
            !BN_gcd(st.t.get(), st.b.get(), st.q.get(), ctx))
            return generation_fails("MV");
        if (BN_is_one(st.t.get()))
            break;
    }
    if (BN_mod_inverse(st.bi.get(), st.b.get(), st.q.get(), ctx) == nullptr)
        return generation_fails("MV");

    // The client keys: x̄j = b' (sum of xi^n over i != j), x̂j = xj^n t.
    bn_ptr nn = new_bn(), sum = new_bn();
    if (!nn || !sum || !BN_set_word(nn.get(), static_cast<BN_ULONG>(n)))
        return generation_fails("MV");
    std::vector<bn_ptr> xn;
    for (int i = 0; i <= n; i++) {
        xn.push_back(new_bn());
        if (!xn.back() ||
            (i > 0 && !BN_mod_exp(xn[i].get(), st.x[i].get(), nn.get(), st.q.get(), ctx)))
            return generation_fails("MV");
    }
    for (int j = 1; j <= n; j++) {
        BN_zero(sum.get());
        for (int i = 1; i <= n; i++)
            if (i != j && !BN_mod_add(sum.get(), sum.get(), xn[i].get(), st.q.get(), ctx))
                return generation_fails("MV");
        if (!BN_mod_mul(st.xbar[j].get(), st.bi.get(), sum.get(), st.q.get(), ctx) ||
            !BN_add(st.t.get(), st.q.get(), st.s[j].get()) ||
            !BN_div(st.t.get(), nullptr, st.t.get(), st.s[j].get(), ctx) ||
            !BN_mod_mul(st.xhat[j].get(), xn[j].get(), st.t.get(), st.q.get(), ctx))
            return generation_fails("MV");
    }

    // s = q / sn; the server's g = A^s, ḡ = g0^s, ĝ = g0^(s b).
    bn_ptr gs = new_bn(), gbar = new_bn(), ghat = new_bn(), one = new_bn(), sb = new_bn();
    if (!gs || !gbar || !ghat || !one || !sb || !BN_one(one.get()) ||
        !BN_div(st.ss.get(), nullptr, st.q.get(), st.s[n].get(), ctx) ||
        !BN_mod_exp(gs.get(), st.big_a.get(), st.ss.get(), st.p.get(), ctx) ||
        !BN_mod_exp(gbar.get(), st.g0.get(), st.ss.get(), st.p.get(), ctx) ||
        !BN_mod_mul(sb.get(), st.ss.get(), st.b.get(), st.q.get(), ctx) ||
        !BN_mod_exp(ghat.get(), st.g0.get(), sb.get(), st.p.get(), ctx))
        return generation_fails("MV");

    // All keys are made before the file is opened, so that a failure
    // leaves no half-written file.
    std::vector<pkey_ptr> keys;
    keys.emplace_back(dsa_of(st.p.get(), st.q.get(), st.g0.get(), st.b.get(), st.big_a.get()));
    keys.emplace_back(dsa_of(st.p.get(), st.q.get(), gs.get(), ghat.get(), gbar.get()));
    for (int j = 1; j <= n; j++)
        keys.emplace_back(
            dsa_of(st.p.get(), one.get(), one.get(), st.xhat[j].get(), st.xbar[j].get()));
    for (const pkey_ptr &key : keys)
        if (!key)
            return generation_fails("MV");

    keyfile_out *out = fheader("MVta", name, groupname);
    fprintf(stderr, "Generating MV trusted-authority keys\n");
    write_ident_key(out, keys[0].get());
    fprintf(stderr, "Generating MV server keys\n");
    write_ident_key(out, keys[1].get());
    fprintf(stderr, "Generating %d MV client keys\n", n);
    for (int j = 1; j <= n; j++) {
        write_ident_key(out, keys[static_cast<size_t>(j) + 1].get());
        // (g0^s)^x̂j (g0^(s b))^x̄j A^s = 1, else the key is revoked.
        if (!BN_mod_exp(st.t.get(), gbar.get(), st.xhat[j].get(), st.p.get(), ctx) ||
            !BN_mod_exp(st.u.get(), ghat.get(), st.xbar[j].get(), st.p.get(), ctx) ||
            !BN_mod_mul(st.t.get(), st.t.get(), st.u.get(), st.p.get(), ctx) ||
            !BN_mod_mul(st.t.get(), st.t.get(), gs.get(), st.p.get(), ctx)) {
            fclose_keyfile(out);
            return generation_fails("MV");
        }
        if (!BN_is_one(st.t.get()))
            fprintf(stderr, "Revoke key %d\n", j);
    }
    fclose_keyfile(out);
    for (size_t i = 0; i < keys.size(); i++)
        list[i] = keys[i].release();
    list[keys.size()] = nullptr;
    return list[0];
}
