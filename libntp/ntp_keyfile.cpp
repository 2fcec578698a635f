// Key files, PEM private keys, scheme and cipher names, key members and
// key generation over the cryptographic library's 3.0 interfaces.
#include "ntp_keyfile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/rsa.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include "ntp_ssl.h"

namespace {

// The size of q of the DSA parameters, the FIPS 186-2 kind.
constexpr int kDsaQBits = 160;
// Candidates for p tried on one q before a new q is drawn.
constexpr int kDsaPTries = 4096;

struct ParamBldFree {
    void operator()(OSSL_PARAM_BLD *p) const noexcept { OSSL_PARAM_BLD_free(p); }
};
// Parameters that may hold private members are wiped before they go.
struct ParamsFree {
    // The key material sits in the array's own data buffers, so it has to be overwritten before
    // the array is freed; afterwards the pointers to it are gone.
    void operator()(OSSL_PARAM *params) const noexcept
    {
        // An OSSL_PARAM array carries no count; the element with a null key ends it.
        for (OSSL_PARAM *p = params; p != nullptr && p->key != nullptr; p++)
            if (p->data != nullptr)
                OPENSSL_cleanse(p->data, p->data_size);
        OSSL_PARAM_free(params);
    }
};
struct GencbFree {
    void operator()(BN_GENCB *p) const noexcept { BN_GENCB_free(p); }
};
using param_bld_ptr = std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree>;
using params_ptr = std::unique_ptr<OSSL_PARAM, ParamsFree>;
using gencb_ptr = std::unique_ptr<BN_GENCB, GencbFree>;

// Bundles the caller's callback and its argument behind one pointer, because both library callback
// styles hand back a single user pointer. It lives on the stack of the public generator functions
// and has to outlast the generation.
struct Progress {
    keyfile_progress fn;
    void *arg;
};

// Adapts the key generator's callback to keyfile_progress: items 0 and 1 of the keygen info are
// the same pair of numbers that bn_progress receives directly, so callers see one form of report
// from either route.
int evp_progress(EVP_PKEY_CTX *ctx)
{
    const auto *progress = static_cast<const Progress *>(EVP_PKEY_CTX_get_app_data(ctx));
    if (progress != nullptr && progress->fn != nullptr)
        progress->fn(EVP_PKEY_CTX_get_keygen_info(ctx, 0), EVP_PKEY_CTX_get_keygen_info(ctx, 1),
                     progress->arg);
    // Zero would tell the library to abandon the generation, so progress reporting can't stop a
    // key from being made.
    return 1;
}

int bn_progress(int type, int n, BN_GENCB *cb)
{
    const auto *progress = static_cast<const Progress *>(BN_GENCB_get_arg(cb));
    if (progress != nullptr && progress->fn != nullptr)
        progress->fn(type, n, progress->arg);
    return 1;
}

// The callback object keeps only the address of progress, which must stay valid for as long as the
// result is used. The result is null if allocation fails, and both users test for that.
gencb_ptr make_gencb(Progress *progress)
{
    gencb_ptr cb(BN_GENCB_new());
    if (cb)
        BN_GENCB_set(cb.get(), bn_progress, progress);
    return cb;
}

bn_ptr new_bn() { return bn_ptr(BN_new()); }

// Generation through the library's key generator; errors it raises stay
// off the queue, since the caller may go on with its own construction.
pkey_ptr evp_generate(EVP_PKEY_CTX *ctx, bool params, Progress *progress)
{
    // The context must already be initialised for the operation that params selects: paramgen for
    // true, keygen for false. The error mark that keeps failures off the queue is set and popped
    // by the callers.
    EVP_PKEY_CTX_set_app_data(ctx, progress);
    EVP_PKEY_CTX_set_cb(ctx, evp_progress);
    EVP_PKEY *out = nullptr;
    const int rc = params ? EVP_PKEY_paramgen(ctx, &out) : EVP_PKEY_keygen(ctx, &out);
    return pkey_ptr(rc > 0 ? out : nullptr);
}

// Returns null for any failure, including a size or exponent the library rejects;
// keyfile_rsa_generate takes null as the signal to build the key from its own primes.
pkey_ptr rsa_from_library(int bits, const BIGNUM *e, Progress *progress)
{
    // Popping to this mark drops only the errors raised here and leaves older ones queued. It has
    // to be reached on success as well, or the mark would stay behind.
    ERR_set_mark();
    pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    pkey_ptr key;
    if (ctx && EVP_PKEY_keygen_init(ctx.get()) > 0 &&
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) > 0 &&
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), const_cast<BIGNUM *>(e)) > 0)
        key = evp_generate(ctx.get(), false, progress);
    ERR_pop_to_mark();
    return key;
}

// A prime of exactly bits bits (the top two set, so that two of them make a
// modulus of their summed size) with p - 1 prime to e.
bool rsa_prime(BIGNUM *p, int bits, const BIGNUM *e, BN_CTX *bctx, BN_GENCB *cb)
{
    bn_ptr pm1 = new_bn(), gcd = new_bn();
    if (!pm1 || !gcd)
        return false;
    // Draws until e shares no factor with p - 1, since otherwise e has no inverse and no private
    // exponent exists. With e = 3, the prime 7 is dropped because gcd(6, 3) = 3, while 11 is kept
    // because gcd(10, 3) = 1.
    for (;;) {
        if (!BN_generate_prime_ex(p, bits, 0, nullptr, nullptr, cb))
            return false;
        if (!BN_sub(pm1.get(), p, BN_value_one()) || !BN_gcd(gcd.get(), pm1.get(), e, bctx))
            return false;
        if (BN_is_one(gcd.get()))
            return true;
    }
}

// An RSA key the library's generator refuses to make, from primes of our
// own: n = p q, d = e^-1 mod lcm(p - 1, q - 1), with the CRT members.
pkey_ptr rsa_from_primes(int bits, const BIGNUM *e, Progress *progress)
{
    // The secure context supplies the temporaries of the arithmetic, which hold values derived
    // from the secret primes.
    bn_ctx_ptr bctx(BN_CTX_secure_new());
    gencb_ptr cb = make_gencb(progress);
    bn_ptr p = new_bn(), q = new_bn(), n = new_bn(), d = new_bn(), pm1 = new_bn(), qm1 = new_bn(),
           phi = new_bn(), gcd = new_bn(), lcm = new_bn(), dmp1 = new_bn(), dmq1 = new_bn(),
           iqmp = new_bn();
    if (!bctx || !cb || !p || !q || !n || !d || !pm1 || !qm1 || !phi || !gcd || !lcm || !dmp1 ||
        !dmq1 || !iqmp)
        return nullptr;
    // The flag is set before any value is computed, so that the big-number routines that look at
    // it choose their constant-time paths for these operands.
    for (BIGNUM *secret : {p.get(), q.get(), d.get(), dmp1.get(), dmq1.get(), iqmp.get()})
        BN_set_flags(secret, BN_FLG_CONSTTIME);
    // An odd size gives the extra bit to p: 513 bits become a 257-bit p and a 256-bit q.
    const int pbits = (bits + 1) / 2;
    const int qbits = bits - pbits;
    // Equal primes are realistic at the smallest sizes, where each has just 16 bits, and would
    // leave q without an inverse mod p. The length test makes sure that n has precisely the
    // requested number of bits.
    do {
        if (!rsa_prime(p.get(), pbits, e, bctx.get(), cb.get()) ||
            !rsa_prime(q.get(), qbits, e, bctx.get(), cb.get()))
            return nullptr;
        if (!BN_mul(n.get(), p.get(), q.get(), bctx.get()))
            return nullptr;
    } while (BN_cmp(p.get(), q.get()) == 0 || BN_num_bits(n.get()) != bits);
    // Worked with small numbers, p = 11, q = 17 and e = 3 give phi = 160, gcd = 2 and lcm = 80, so
    // d = 27 because 3 * 27 = 81. Then dmp1 = 27 mod 10 = 7, dmq1 = 27 mod 16 = 11 and iqmp = 2,
    // as 17 * 2 = 34 is 1 mod 11. The inverse of e exists because rsa_prime checked both primes
    // against it.
    if (!BN_sub(pm1.get(), p.get(), BN_value_one()) ||
        !BN_sub(qm1.get(), q.get(), BN_value_one()) ||
        !BN_mul(phi.get(), pm1.get(), qm1.get(), bctx.get()) ||
        !BN_gcd(gcd.get(), pm1.get(), qm1.get(), bctx.get()) ||
        !BN_div(lcm.get(), nullptr, phi.get(), gcd.get(), bctx.get()) ||
        BN_mod_inverse(d.get(), e, lcm.get(), bctx.get()) == nullptr ||
        !BN_mod(dmp1.get(), d.get(), pm1.get(), bctx.get()) ||
        !BN_mod(dmq1.get(), d.get(), qm1.get(), bctx.get()) ||
        BN_mod_inverse(iqmp.get(), q.get(), p.get(), bctx.get()) == nullptr)
        return nullptr;
    // The table borrows the numbers; they stay owned by the smart pointers above, which outlive
    // the call that builds the key.
    const keyfile_member members[] = {
        {OSSL_PKEY_PARAM_RSA_N, n.get()},
        {OSSL_PKEY_PARAM_RSA_E, e},
        {OSSL_PKEY_PARAM_RSA_D, d.get()},
        {OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()},
        {OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()},
        {OSSL_PKEY_PARAM_RSA_EXPONENT1, dmp1.get()},
        {OSSL_PKEY_PARAM_RSA_EXPONENT2, dmq1.get()},
        {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmp.get()},
    };
    return pkey_ptr(keyfile_fromdata("RSA", members, std::size(members)));
}

// Yields an object with parameters but no key pair, or null for any refusal, in which case
// keyfile_dsa_params falls back to dsa_params_from_primes. The error mark works as in
// rsa_from_library.
pkey_ptr dsa_params_from_library(int bits, Progress *progress)
{
    ERR_set_mark();
    pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr));
    pkey_ptr params;
    if (ctx && EVP_PKEY_paramgen_init(ctx.get()) > 0 &&
        EVP_PKEY_CTX_set_dsa_paramgen_bits(ctx.get(), bits) > 0 &&
        EVP_PKEY_CTX_set_dsa_paramgen_q_bits(ctx.get(), kDsaQBits) > 0 &&
        EVP_PKEY_CTX_set_dsa_paramgen_type(ctx.get(), "fips186_2") > 0)
        params = evp_generate(ctx.get(), true, progress);
    ERR_pop_to_mark();
    return params;
}

// DSA parameters the library refuses to make: a 160-bit prime q, a prime p
// of bits bits with q dividing p - 1, and g = h^((p - 1) / q) mod p.
pkey_ptr dsa_params_from_primes(int bits, Progress *progress)
{
    // An ordinary context is enough here, unlike in rsa_from_primes, because p, q and g are all
    // public.
    bn_ctx_ptr bctx(BN_CTX_new());
    gencb_ptr cb = make_gencb(progress);
    bn_ptr p = new_bn(), q = new_bn(), q2 = new_bn(), x = new_bn(), c = new_bn(), e = new_bn(),
           h = new_bn(), g = new_bn();
    if (!bctx || !cb || !p || !q || !q2 || !x || !c || !e || !h || !g)
        return nullptr;
    bool found = false;
    // Each pass fixes one q and searches for a matching p; candidates of the wrong length count
    // towards the limit of tries too.
    while (!found) {
        if (!BN_generate_prime_ex(q.get(), kDsaQBits, 0, nullptr, nullptr, cb.get()) ||
            !BN_lshift1(q2.get(), q.get()))
            return nullptr;
        for (int i = 0; i < kDsaPTries && !found; i++) {
            // Subtracting x mod 2q and adding 1 makes p equal to 1 mod 2q, so p is odd and q
            // divides p - 1. With q = 11 and x = 100, c = 100 mod 22 = 12 and p = 89, where 88 = 8
            // * 11.
            if (!BN_rand(x.get(), bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) ||
                !BN_mod(c.get(), x.get(), q2.get(), bctx.get()) ||
                !BN_sub(p.get(), x.get(), c.get()) || !BN_add(p.get(), p.get(), BN_value_one()))
                return nullptr;
            // x has its top bit set, but the subtraction can take p below that power of two. For 7
            // bits and q = 11, x = 65 gives c = 21 and p = 45, which has only 6 bits.
            if (BN_num_bits(p.get()) != bits)
                continue;
            // The test has three outcomes: 1 for a prime, 0 for a composite and a negative value
            // for an error, which must not be taken for a composite and retried.
            const int prime = BN_check_prime(p.get(), bctx.get(), cb.get());
            if (prime < 0)
                return nullptr;
            found = prime == 1;
        }
    }
    // e = (p - 1) / q; the smallest h from 2 with h^e mod p above 1.
    if (!BN_sub(e.get(), p.get(), BN_value_one()) ||
        !BN_div(e.get(), nullptr, e.get(), q.get(), bctx.get()) || !BN_set_word(h.get(), 2))
        return nullptr;
    // By Fermat g^q = h^(p - 1) = 1 mod p, and as q is prime, a g other than 1 has order exactly
    // q. For p = 89 and q = 11, e is 8 and h = 2 gives g = 256 mod 89 = 78, which is accepted at
    // once.
    for (;;) {
        if (!BN_mod_exp(g.get(), h.get(), e.get(), p.get(), bctx.get()))
            return nullptr;
        if (!BN_is_one(g.get()))
            break;
        if (!BN_add_word(h.get(), 1))
            return nullptr;
    }
    const keyfile_member members[] = {
        {OSSL_PKEY_PARAM_FFC_P, p.get()},
        {OSSL_PKEY_PARAM_FFC_Q, q.get()},
        {OSSL_PKEY_PARAM_FFC_G, g.get()},
    };
    return pkey_ptr(keyfile_fromdata("DSA", members, std::size(members), EVP_PKEY_KEY_PARAMETERS));
}

}  // namespace

// Reads the decimal number after the last dot of the first line, so "# name.123" gives 123. Both
// output pointers may be null; *fstamp is written only on KEYFILE_STAMP_OK, and *line on every
// result except KEYFILE_EMPTY.
keyfile_stamp_rc keyfile_stamp(std::string_view text, tstamp_t *fstamp, std::string *line)
{
    if (text.empty())
        return KEYFILE_EMPTY;
    // Without a newline find returns npos, and substr then takes the whole text as the first line.
    std::string_view first = text.substr(0, text.find('\n'));
    if (!first.empty() && first.back() == '\r')
        first.remove_suffix(1);
    // Stored before the checks, so that a caller can show the offending line even when the stamp
    // is refused; an overlong line is stored cut to the limit.
    if (line != nullptr)
        line->assign(first.substr(0, KEYFILE_MAX_LINE));
    if (first.size() > KEYFILE_MAX_LINE)
        return KEYFILE_BAD_STAMP;
    const size_t dot = first.rfind('.');
    if (dot == std::string_view::npos)
        return KEYFILE_NO_STAMP;
    std::string_view digits = first.substr(dot + 1);
    while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t'))
        digits.remove_suffix(1);
    // A dot with nothing but blanks after it counts as a bad stamp, whereas a line with no dot has
    // no stamp at all.
    if (digits.empty())
        return KEYFILE_BAD_STAMP;
    unsigned long long value = 0;
    for (const char ch : digits) {
        if (ch < '0' || ch > '9')
            return KEYFILE_BAD_STAMP;
        value = value * 10 + static_cast<unsigned>(ch - '0');
        // Testing after every digit keeps value within 32 bits before the next multiplication, so
        // the 64-bit arithmetic can't wrap however many digits follow. 4294967295 is accepted and
        // 4294967296 is refused.
        if (value > 0xffffffffULL)
            return KEYFILE_BAD_STAMP;
    }
    if (fstamp != nullptr)
        *fstamp = static_cast<tstamp_t>(value);
    return KEYFILE_STAMP_OK;
}

// Reads a whole regular file of at most max bytes into *out, whose earlier content is dropped
// first. On failure errno holds the reason, which is why it is set or restored after close. The
// stack buffer is wiped on each way out of the read loop, as the file may hold a private key.
bool keyfile_load(const char *path, std::string *out, size_t max)
{
    out->clear();
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. Such files are then turned away by the check on
    // the open descriptor, which can't be misled by a later change of the path.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return false;
    }
    char buf[8192];
    for (;;) {
        const ssize_t got = read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            const int saved = errno;
            OPENSSL_cleanse(buf, sizeof buf);
            close(fd);
            errno = saved;
            return false;
        }
        if (got == 0)
            break;
        // A file of exactly max bytes passes. One byte more wipes and empties what was gathered,
        // so no truncated content is handed back.
        if (out->size() + static_cast<size_t>(got) > max) {
            OPENSSL_cleanse(buf, sizeof buf);
            OPENSSL_cleanse(out->data(), out->size());
            out->clear();
            close(fd);
            errno = EFBIG;
            return false;
        }
        out->append(buf, static_cast<size_t>(got));
    }
    OPENSSL_cleanse(buf, sizeof buf);
    close(fd);
    return true;
}

std::string keyfile_host_name()
{
    char name[512];
    // A name that had to be cut may come back without a terminator, so the last byte is held back
    // from the call and set to zero below.
    if (gethostname(name, sizeof name - 1) != 0)
        return "localhost";
    name[sizeof name - 1] = '\0';
    return name;
}

// Hands the library the password given as userdata. The bytes are copied without a terminator,
// since the returned length tells the library where they end; a password that fills buf completely
// is therefore still accepted.
extern "C" int keyfile_passwd_cb(char *buf, int size, int rwflag, void *userdata)
{
    (void)rwflag;
    if (userdata == nullptr || buf == nullptr || size <= 0)
        return 0;
    const auto *passwd = static_cast<const char *>(userdata);
    const size_t len = std::strlen(passwd);
    // A password cut short would silently be another password.
    if (len > static_cast<size_t>(size))
        return 0;
    std::memcpy(buf, passwd, len);
    return static_cast<int>(len);
}

// Supplying a callback even for a null passwd keeps the library from using its default one, which
// would prompt on the terminal. The caller owns the returned key; null means failure, with the
// reason on the error queue for keyfile_error_text.
EVP_PKEY *keyfile_read_pkey(BIO *bio, const char *passwd)
{
    if (!ssl_init_done)
        ssl_init();
    return PEM_read_bio_PrivateKey(bio, nullptr, keyfile_passwd_cb, const_cast<char *>(passwd));
}

bool keyfile_write_pkey(BIO *bio, EVP_PKEY *pkey, const EVP_CIPHER *cipher, const char *passwd)
{
    // The library would take a missing password for an empty one.
    if (cipher != nullptr && passwd == nullptr) {
        ERR_raise_data(ERR_LIB_PEM, PEM_R_READ_KEY, "no password to encrypt with");
        return false;
    }
    // The explicit password arguments are left null and zero so that the callback provides it. A
    // null cipher writes the key unencrypted, and then passwd isn't needed.
    return PEM_write_bio_PKCS8PrivateKey(bio, pkey, cipher, nullptr, 0, keyfile_passwd_cb,
                                         const_cast<char *>(passwd)) == 1;
}

// Follows the same password rules as keyfile_write_pkey, but writes the older PEM form specific to
// the key type instead of PKCS#8.
bool keyfile_write_pkey_traditional(BIO *bio, EVP_PKEY *pkey, const EVP_CIPHER *cipher,
                                    const char *passwd)
{
    if (cipher != nullptr && passwd == nullptr) {
        ERR_raise_data(ERR_LIB_PEM, PEM_R_READ_KEY, "no password to encrypt with");
        return false;
    }
    return PEM_write_bio_PrivateKey_traditional(bio, pkey, cipher, nullptr, 0, keyfile_passwd_cb,
                                                const_cast<char *>(passwd)) == 1;
}

std::string keyfile_error_text()
{
    // The newest error is picked and the whole queue is then emptied, so a second call in a row
    // gives "unknown error". Call it once per failure, before other library calls add to the
    // queue.
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0)
        return "unknown error";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// Splits a signature scheme into its digest and key type. Null means the scheme can't be used, and
// then neither output is written; both output pointers are optional.
const EVP_MD *keyfile_scheme_digest(const char *scheme, int *sig_nid, int *pkey_nid)
{
    if (!ssl_init_done)
        ssl_init();
    if (scheme == nullptr || scheme[0] == '\0')
        return nullptr;
    // Short names are tried before long ones, so "RSA-SHA256" and "sha256WithRSAEncryption" find
    // the same scheme.
    int nid = OBJ_sn2nid(scheme);
    if (nid == NID_undef)
        nid = OBJ_ln2nid(scheme);
    int md_nid = NID_undef;
    int pk_nid = NID_undef;
    // A plain digest name such as "SHA256" fails here because it is no signature algorithm, and
    // Ed25519 fails because its entry names no separate digest.
    if (nid == NID_undef || !OBJ_find_sigid_algs(nid, &md_nid, &pk_nid) || md_nid == NID_undef)
        return nullptr;
    const EVP_MD *md = ntp_digest_bytype(md_nid);
    if (md == nullptr)
        return nullptr;
    if (sig_nid != nullptr)
        *sig_nid = nid;
    if (pkey_nid != nullptr)
        *pkey_nid = pk_nid;
    return md;
}

// Returns a fetched cipher that the caller must free, or null if the name is unknown or the cipher
// can't protect a PKCS#8 file. A failed fetch leaves nothing on the error queue.
EVP_CIPHER *keyfile_cipher(const char *name)
{
    if (!ssl_init_done)
        ssl_init();
    if (name == nullptr || name[0] == '\0')
        return nullptr;
    ERR_set_mark();
    cipher_ptr cipher(EVP_CIPHER_fetch(nullptr, name, nullptr));
    ERR_pop_to_mark();
    if (!cipher)
        return nullptr;
    // An encrypted PKCS#8 file names its cipher by object identifier and
    // carries only an initialisation vector.
    const int nid = EVP_CIPHER_get_type(cipher.get());
    const ASN1_OBJECT *obj = nid != NID_undef ? OBJ_nid2obj(nid) : nullptr;
    // Some ciphers have a numeric id in the library but no encoded object identifier, so a known
    // nid alone isn't enough.
    if (obj == nullptr || OBJ_length(obj) == 0)
        return nullptr;
    // The authenticated modes among these need a tag stored beside the data, for which the file
    // format has no place; AES-128-CBC passes and AES-128-GCM doesn't. The flag test below catches
    // authenticated ciphers that report some other mode.
    switch (EVP_CIPHER_get_mode(cipher.get())) {
    case EVP_CIPH_GCM_MODE:
    case EVP_CIPH_CCM_MODE:
    case EVP_CIPH_XTS_MODE:
    case EVP_CIPH_WRAP_MODE:
    case EVP_CIPH_OCB_MODE:
    case EVP_CIPH_SIV_MODE: return nullptr;
    default: break;
    }
    if ((EVP_CIPHER_get_flags(cipher.get()) & EVP_CIPH_FLAG_AEAD_CIPHER) != 0)
        return nullptr;
    return cipher.release();
}

BIGNUM *keyfile_get_bn(const EVP_PKEY *pkey, const char *param)
{
    // Starting from null makes the library allocate the number, which the caller then owns and
    // must free.
    BIGNUM *bn = nullptr;
    if (pkey == nullptr || EVP_PKEY_get_bn_param(pkey, param, &bn) != 1)
        return nullptr;
    return bn;
}

// Builds a key or a parameter set from named numbers; the other constructions in this file end
// here. selection says which parts the object is to have, as with EVP_PKEY_KEY_PARAMETERS for bare
// DSA parameters. The caller owns the result and keeps its numbers.
EVP_PKEY *keyfile_fromdata(const char *type, const keyfile_member *members, size_t count,
                           int selection)
{
    param_bld_ptr bld(OSSL_PARAM_BLD_new());
    if (!bld)
        return nullptr;
    for (size_t i = 0; i < count; i++)
        if (!OSSL_PARAM_BLD_push_BN(bld.get(), members[i].param, members[i].value))
            return nullptr;
    // The builder holds only references to the pushed numbers until this call copies them into the
    // array, so the members must stay alive up to here.
    params_ptr params(OSSL_PARAM_BLD_to_param(bld.get()));
    pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY *pkey = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &pkey, selection, params.get()) <= 0)
        return nullptr;
    return pkey;
}

EVP_PKEY *keyfile_rsa_generate(int bits, unsigned long exponent, keyfile_progress progress,
                               void *arg)
{
    if (!ssl_init_done)
        ssl_init();
    Progress state{progress, arg};
    bn_ptr e = new_bn();
    // Below 32 bits the halves would be shorter than 16 bits, so such sizes are refused before
    // either route is tried.
    if (!e || !BN_set_word(e.get(), exponent) || bits < 2 * 16)
        return nullptr;
    pkey_ptr key = rsa_from_library(bits, e.get(), &state);
    if (!key)
        key = rsa_from_primes(bits, e.get(), &state);
    return key.release();
}

// The library can also answer with a negative value, for instance when a key type has no check, so
// only exactly 1 counts as valid.
bool keyfile_check(EVP_PKEY *pkey)
{
    pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
    return ctx && EVP_PKEY_check(ctx.get()) == 1;
}

EVP_PKEY *keyfile_dsa_params(int bits, keyfile_progress progress, void *arg)
{
    if (!ssl_init_done)
        ssl_init();
    Progress state{progress, arg};
    // p - 1 must be a multiple of the 160-bit q, so p has to be longer than q.
    if (bits <= kDsaQBits)
        return nullptr;
    // The library rounds p up to a multiple of 64 bits; other sizes are
    // made here, so that the parameters have the size asked for.
    pkey_ptr params;
    // 1024 goes to the library first, while 1000 leaves a remainder of 40 and goes straight to the
    // local construction.
    if (bits % 64 == 0)
        params = dsa_params_from_library(bits, &state);
    if (!params)
        params = dsa_params_from_primes(bits, &state);
    return params.release();
}

// Makes a new key pair on existing parameters, which are only read and remain the caller's. The
// library's generator is tried first and its errors are discarded, since a refusal merely leads to
// the construction below.
EVP_PKEY *keyfile_dsa_key(const EVP_PKEY *params)
{
    if (params == nullptr)
        return nullptr;
    ERR_set_mark();
    pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, const_cast<EVP_PKEY *>(params), nullptr));
    EVP_PKEY *key = nullptr;
    if (ctx && EVP_PKEY_keygen_init(ctx.get()) > 0 && EVP_PKEY_keygen(ctx.get(), &key) > 0) {
        ERR_pop_to_mark();
        return key;
    }
    ERR_pop_to_mark();

    // The library checks sizes on generation only: the key is x, random
    // in [1, q - 1], and y = g^x mod p.
    bn_ptr p(keyfile_get_bn(params, OSSL_PKEY_PARAM_FFC_P));
    bn_ptr q(keyfile_get_bn(params, OSSL_PKEY_PARAM_FFC_Q));
    bn_ptr g(keyfile_get_bn(params, OSSL_PKEY_PARAM_FFC_G));
    bn_ctx_ptr bctx(BN_CTX_secure_new());
    bn_ptr x(BN_secure_new()), y = new_bn();
    if (!p || !q || !g || !bctx || !x || !y)
        return nullptr;
    BN_set_flags(x.get(), BN_FLG_CONSTTIME);
    // The range call can return 0, which would give y = 1 and a useless key, so it is drawn again.
    do {
        if (!BN_priv_rand_range(x.get(), q.get()))
            return nullptr;
    } while (BN_is_zero(x.get()));
    if (!BN_mod_exp(y.get(), g.get(), x.get(), p.get(), bctx.get()))
        return nullptr;
    // The new object doesn't refer back to params, so p, q and g are passed along with the key
    // pair.
    const keyfile_member members[] = {
        {OSSL_PKEY_PARAM_FFC_P, p.get()},    {OSSL_PKEY_PARAM_FFC_Q, q.get()},
        {OSSL_PKEY_PARAM_FFC_G, g.get()},    {OSSL_PKEY_PARAM_PUB_KEY, y.get()},
        {OSSL_PKEY_PARAM_PRIV_KEY, x.get()},
    };
    return keyfile_fromdata("DSA", members, std::size(members));
}

std::string keyfile_public_text(const EVP_PKEY *pkey)
{
    bio_ptr bio(BIO_new(BIO_s_mem()));
    if (!bio || pkey == nullptr || EVP_PKEY_print_public(bio.get(), pkey, 0, nullptr) <= 0)
        return {};
    char *data = nullptr;
    // data points into the BIO's own buffer and carries no terminator, so the text is copied by
    // length before the BIO is freed on return. An empty string stands for failure.
    const long len = BIO_get_mem_data(bio.get(), &data);
    return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}
