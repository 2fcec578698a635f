// The cryptographic library's set-up and digests by name, for every
// program of the suite. The library's older initialisation and clean-up
// calls are macros over OPENSSL_init_crypto (or nothing at all) in the 3.0
// series; they are spelt out here once, so nothing else needs them.
#include "ntp_ssl.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <strings.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/opensslv.h>
#include <openssl/provider.h>

#include "lib_strbuf.h"
#include "ntp_stdlib.h"
#include "ntp_syslog.h"

static_assert(KEY_TYPE_MD5 == NID_md5, "MD5's key type is its NID");

int ssl_init_done = 0;

namespace {

// The most octets of digest a key type given by the operator may have: a
// MAC field of 24 octets leaves 20 after the key identifier.
constexpr unsigned long kMaxOperatorDigest = 20;

// The patch number of the library's version number (0xMNN00PP0) may differ
// between build and run.
constexpr unsigned long kVersionPatchBits = 0xff0UL;

// Digests fetched from the providers, by key type; a null entry remembers
// that none offers it. The pointers are released by atexit_ssl_cleanup,
// which runs before the library's own clean-up at exit.
std::map<int, EVP_MD *> &fetched_digests()
{
    static auto *digests = new std::map<int, EVP_MD *>;
    return *digests;
}

OSSL_PROVIDER *default_provider = nullptr;
OSSL_PROVIDER *legacy_provider = nullptr;
bool legacy_tried = false;
EVP_MD *nonfips_md5 = nullptr;
bool cleanup_registered = false;

struct MdCtxFree {
    void operator()(EVP_MD_CTX *ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};
using md_ctx_ptr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Old digests (MD4, MDC2, ...) live in the legacy provider, which is not
// loaded by default. Loading any provider explicitly stops the library
// from loading the default one on its own, so that one is loaded too.
bool load_legacy_provider()
{
    if (legacy_tried)
        return legacy_provider != nullptr;
    legacy_tried = true;
    if (default_provider == nullptr)
        default_provider = OSSL_PROVIDER_load(nullptr, "default");
    legacy_provider = OSSL_PROVIDER_load(nullptr, "legacy");
    return legacy_provider != nullptr;
}

// The provider's implementation of a digest, trying the legacy provider
// when the loaded ones lack it; null when none has it.
EVP_MD *fetch_digest(const char *name, const char *properties)
{
    // The library's name table resolves aliases ("RSA-SHA1" is SHA1) to
    // the name the providers know.
    const EVP_MD *known = EVP_get_digestbyname(name);
    const char *fetch_name = known != nullptr ? EVP_MD_get0_name(known) : name;
    if (fetch_name == nullptr)
        return nullptr;
    ERR_set_mark();
    EVP_MD *md = EVP_MD_fetch(nullptr, fetch_name, properties);
    if (md == nullptr && load_legacy_provider())
        md = EVP_MD_fetch(nullptr, fetch_name, properties);
    ERR_pop_to_mark();
    return md;
}

// The NID of a digest whose short name is text in any case, else NID_undef.
int digest_short_name_nocase(const char *text)
{
    const EVP_MD *md = EVP_get_digestbyname(text);
    if (md == nullptr)
        return NID_undef;
    const int nid = EVP_MD_get_type(md);
    const char *sn = OBJ_nid2sn(nid);
    if (sn == nullptr || strcasecmp(sn, text) != 0)
        return NID_undef;
    return nid;
}

bool digest_into(const EVP_MD *md, const void *part1, size_t len1, const void *part2, size_t len2,
                 u_char *out, u_int *outlen)
{
    md_ctx_ptr ctx(EVP_MD_CTX_new());
    if (!ctx || md == nullptr)
        return false;
    if (!EVP_DigestInit_ex(ctx.get(), md, nullptr))
        return false;
    if (len1 > 0 && !EVP_DigestUpdate(ctx.get(), part1, len1))
        return false;
    if (len2 > 0 && !EVP_DigestUpdate(ctx.get(), part2, len2))
        return false;
    return EVP_DigestFinal_ex(ctx.get(), out, outlen) == 1;
}

}  // namespace

void ssl_init(void)
{
    if (ssl_init_done)
        return;
    init_lib();
    // Error texts, every cipher and digest, and no configuration file.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                            OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_NO_LOAD_CONFIG,
                        nullptr);
    // Registered after the library's own exit handler, so it runs first.
    if (!cleanup_registered) {
        std::atexit(atexit_ssl_cleanup);
        cleanup_registered = true;
    }
    ssl_init_done = 1;
}

void atexit_ssl_cleanup(void)
{
    if (!ssl_init_done)
        return;
    ssl_init_done = 0;
    // The algorithm tables and error texts themselves are the library's
    // to release at exit; what was fetched or loaded here is ours.
    for (auto &entry : fetched_digests())
        EVP_MD_free(entry.second);
    fetched_digests().clear();
    EVP_MD_free(nonfips_md5);
    nonfips_md5 = nullptr;
    if (legacy_provider != nullptr)
        OSSL_PROVIDER_unload(legacy_provider);
    if (default_provider != nullptr)
        OSSL_PROVIDER_unload(default_provider);
    legacy_provider = nullptr;
    default_provider = nullptr;
    legacy_tried = false;
}

void ssl_check_version(void)
{
    const unsigned long built = static_cast<unsigned long>(OPENSSL_VERSION_NUMBER);
    const unsigned long in_use = OpenSSL_version_num();
    if (((built ^ in_use) & ~kVersionPatchBits) != 0) {
        msyslog(LOG_WARNING, "OpenSSL version mismatch. Built against %lx, you have %lx", built,
                in_use);
        std::fprintf(stderr, "OpenSSL version mismatch. Built against %lx, you have %lx\n", built,
                     in_use);
    }
    if (!ssl_init_done)
        ssl_init();
}

int keytype_from_text(const char *text, size_t *pdigest_len)
{
    if (!ssl_init_done)
        ssl_init();
    if (text == nullptr || text[0] == '\0')
        return 0;

    char *upcased;
    LIB_GETBUF(upcased);
    std::snprintf(upcased, LIB_BUFLENGTH, "%s", text);
    for (char *cp = upcased; *cp != '\0'; cp++)
        *cp = static_cast<char>(std::toupper(static_cast<unsigned char>(*cp)));

    int key_type = OBJ_sn2nid(upcased);
    // Some digests' short names are not all capitals (BLAKE2b512).
    if (key_type == NID_undef)
        key_type = digest_short_name_nocase(text);
    if (key_type == NID_undef && (text[0] == 'm' || text[0] == 'M'))
        key_type = NID_md5;
    if (key_type == NID_undef)
        return 0;

    if (pdigest_len != nullptr) {
        u_char digest[EVP_MAX_MD_SIZE];
        u_int digest_len = 0;
        // A name that is no digest the library can compute is no key type.
        if (!ntp_digest_parts(key_type, nullptr, 0, nullptr, 0, digest, &digest_len))
            return 0;
        if (digest_len > kMaxOperatorDigest) {
            std::fprintf(stderr, "key type %s %u octet digests are too big, max %lu\n",
                         keytype_name(key_type), digest_len, kMaxOperatorDigest);
            msyslog(LOG_ERR, "key type %s %u octet digests are too big, max %lu",
                    keytype_name(key_type), digest_len, kMaxOperatorDigest);
            return 0;
        }
        *pdigest_len = digest_len;
    }
    return key_type;
}

const char *keytype_name(int nid)
{
    const char *name = OBJ_nid2sn(nid);
    return name != nullptr ? name : "(unknown key type)";
}

const EVP_MD *ntp_digest_bytype(int type)
{
    if (!ssl_init_done)
        ssl_init();
    auto &digests = fetched_digests();
    const auto found = digests.find(type);
    if (found != digests.end())
        return found->second;
    const char *name = type != NID_undef ? OBJ_nid2sn(type) : nullptr;
    EVP_MD *md = name != nullptr ? fetch_digest(name, nullptr) : nullptr;
    digests.emplace(type, md);
    return md;
}

const EVP_MD *ntp_digest_byname(const char *name)
{
    if (!ssl_init_done)
        ssl_init();
    if (name == nullptr)
        return nullptr;
    const EVP_MD *known = EVP_get_digestbyname(name);
    const int nid = known != nullptr ? EVP_MD_get_type(known) : OBJ_sn2nid(name);
    return nid != NID_undef ? ntp_digest_bytype(nid) : nullptr;
}

size_t ntp_digest_length(int type)
{
    const EVP_MD *md = ntp_digest_bytype(type);
    const int size = md != nullptr ? EVP_MD_get_size(md) : 0;
    return size > 0 ? static_cast<size_t>(size) : 0;
}

bool ntp_digest_parts(int type, const void *part1, size_t len1, const void *part2, size_t len2,
                      u_char *md, u_int *mdlen)
{
    return digest_into(ntp_digest_bytype(type), part1, len1, part2, len2, md, mdlen);
}

bool ntp_md5_nonfips(const void *data, size_t len, u_char *md)
{
    if (!ssl_init_done)
        ssl_init();
    // The reference identifier is no security use of MD5: a host whose
    // default properties demand FIPS digests still computes it.
    if (nonfips_md5 == nullptr)
        nonfips_md5 = fetch_digest("MD5", "-fips");
    u_int mdlen = 0;
    return digest_into(nonfips_md5, data, len, nullptr, 0, md, &mdlen) && mdlen == 16;
}
