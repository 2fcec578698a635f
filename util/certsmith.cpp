// certsmith's driver: the command line, the keys reused or made, the
// identity keys exported and the certificate renewed.
#include "certsmith.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <unistd.h>
#include <utility>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/opensslv.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "certsmith-opts.h"
#include "certsmith_opts_hooks.h"
#include "ntp_fp.h"
#include "ntp_libopts.h"
#include "ntp_ssl.h"
#include "ntp_syslog.h"
#include "ntp_sysclock.h"

const char *hostname = nullptr;
const char *groupname = nullptr;
std::string certname;
const char *passwd1 = nullptr;
const char *passwd2 = nullptr;
u_int modulus = 512;
u_int modulus2 = 256;
long lifetime = 365;
int nkeys = 0;
const EVP_CIPHER *cipher = nullptr;
time_t epoch = 0;
u_int fstamp = 0;

namespace {

constexpr int kMaxMvKeys = KEY_LIST_SIZE - 3;
// "ntpkey_" + the longest fixed kind + "_" + name + "." + ten digits.
constexpr size_t kFixedNameParts = 7 + 7 + 1 + 1 + 10;

char hostbuf[512];
std::string host_arg;   // the host part of -s
std::string group_arg;  // the group of -i or -s
// The passwords, taken out of the option state as soon as they are seen.
std::string secret_local;
std::string secret_export;
bool have_local = false;
bool have_export = false;

void wipe_secrets()
{
    OPENSSL_cleanse(secret_local.data(), secret_local.size());
    OPENSSL_cleanse(secret_export.data(), secret_export.size());
}

[[noreturn]] void fail() { exit(CERTSMITH_FAIL); }

void report_library()
{
    if (static_cast<unsigned long>(OPENSSL_VERSION_NUMBER) == OpenSSL_version_num())
        fprintf(stderr, "Using OpenSSL version %s\n", OPENSSL_VERSION_TEXT);
    else
        fprintf(stderr, "Built against OpenSSL %s, using version %s\n", OPENSSL_VERSION_TEXT,
                OpenSSL_version(OPENSSL_VERSION));
}

void check_name(const char *what, const char *name)
{
    if (!name_is_safe(name)) {
        fprintf(stderr, "Invalid %s name: it holds \"/\" or a control character\n", what);
        fail();
    }
    if (std::strlen(name) + kFixedNameParts > MAX_FILE_NAME) {
        fprintf(stderr, "Invalid %s name %s: the file names made of it pass %zu bytes\n", what,
                name, MAX_FILE_NAME);
        fail();
    }
}

// The random generator needs no seed file where the platform seeds it;
// elsewhere the library's default seed file must exist.
void seed_random()
{
    if (RAND_status() == 1)
        return;
    char seedfile[1024];
    if (RAND_file_name(seedfile, sizeof seedfile) == nullptr) {
        fprintf(stderr, "RAND_file_name %s\n", keyfile_error_text().c_str());
        fail();
    }
    const int got = RAND_load_file(seedfile, -1);
    if (got <= 0) {
        fprintf(stderr, "RAND_load_file %s not found or empty\n", seedfile);
        fail();
    }
    fprintf(stderr, "Random seed file %s %u bytes\n", seedfile, static_cast<u_int>(got));
    RAND_add(&epoch, sizeof epoch, 4.0);
}

// A scheme no digest or no key of ours signs with ends the run.
[[noreturn]] void combination_fails(const std::string &scheme)
{
    fprintf(stderr, "Invalid digest/signature combination %s\n", scheme.c_str());
    fail();
}

// The key type of a -S argument; none for a type genkey refuses (the host
// key then signs).
int key_type_of(const char *type)
{
    if (std::strcmp(type, "RSA") == 0)
        return EVP_PKEY_RSA;
    if (std::strcmp(type, "DSA") == 0)
        return EVP_PKEY_DSA;
    return EVP_PKEY_NONE;
}

// Whether a key of key_type can sign under a scheme whose key is
// scheme_pkey (an alias such as the old "rsa" object counts as its type).
bool scheme_fits(int scheme_pkey, int key_type)
{
    return scheme_pkey != NID_undef && EVP_PKEY_type(scheme_pkey) == key_type;
}

// What an existing certificate carries over into the new one.
struct OldCert {
    std::string scheme;
    const char *ext_usage = nullptr;
};

void read_old_certificate(OldCert *old)
{
    const std::string path = std::string("ntpkey_cert_") + hostname;
    std::string text;
    if (!keyfile_load(path.c_str(), &text))
        return;
    bio_ptr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    x509_ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    ERR_clear_error();
    if (!cert)
        return;
    if (!HAVE_OPT(CERTIFICATE))
        old->scheme = OBJ_nid2sn(X509_get_signature_nid(cert.get()));
    if (HAVE_OPT(PVT_CERT) || HAVE_OPT(TRUSTED_CERT))
        return;
    const int at = X509_get_ext_by_NID(cert.get(), NID_ext_key_usage, -1);
    X509_EXTENSION *ext = at >= 0 ? X509_get_ext(cert.get(), at) : nullptr;
    if (ext == nullptr)
        return;
    bio_ptr mem(BIO_new(BIO_s_mem()));
    if (!mem || X509V3_EXT_print(mem.get(), ext, 0, 0) != 1)
        return;
    char *data = nullptr;
    const long len = BIO_get_mem_data(mem.get(), &data);
    const std::string usage(data, len > 0 ? static_cast<size_t>(len) : 0);
    if (usage == "Trust Root")
        old->ext_usage = "trustRoot";
    else if (usage == "Private")
        old->ext_usage = "private";
    // The subject as the daemon reads it: the one commonName entry; none
    // is taken when there are several or it holds a "/".
    X509_NAME *subject = X509_get_subject_name(cert.get());
    const int cn_at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (cn_at < 0 || X509_NAME_get_index_by_NID(subject, NID_commonName, cn_at) >= 0)
        return;
    u_char *utf8 = nullptr;
    const int n =
        ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, cn_at)));
    if (n > 0) {
        const std::string cn(reinterpret_cast<char *>(utf8), static_cast<size_t>(n));
        if (cn.find('/') == std::string::npos && cn.find('\0') == std::string::npos)
            certname = cn;
    }
    OPENSSL_free(utf8);
    ERR_clear_error();
}

// A copy of a key with some of its members replaced.
EVP_PKEY *copy_with(EVP_PKEY *pkey, const char *type, std::initializer_list<const char *> keep,
                    std::initializer_list<const char *> as_one)
{
    bn_ptr one(BN_new());
    if (!one || !BN_one(one.get()))
        return nullptr;
    std::vector<bn_ptr> held;
    std::vector<keyfile_member> members;
    for (const char *param : keep) {
        held.emplace_back(keyfile_get_bn(pkey, param));
        if (!held.back())
            return nullptr;
        members.push_back({param, held.back().get()});
    }
    for (const char *param : as_one)
        members.push_back({param, one.get()});
    return keyfile_fromdata(type, members.data(), members.size());
}

std::string export_name(const char *kind)
{
    return std::string("ntpkey_") + kind + "_" + groupname + "." + std::to_string(fstamp);
}

void export_gq(EVP_PKEY *gqkey)
{
    if (HAVE_OPT(ID_KEY)) {
        const std::string name = export_name("gqpar");
        fprintf(stderr, "Writing GQ parameters %s to stdout\n", name.c_str());
        pkey_ptr par(copy_with(gqkey, "RSA",
                               {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_D,
                                OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2,
                                OSSL_PKEY_PARAM_RSA_COEFFICIENT1},
                               {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2}));
        if (!par) {
            fprintf(stderr, "Write %s fails\n%s\n", name.c_str(), keyfile_error_text().c_str());
            fail();
        }
        write_export(name.c_str(), par.get(), nullptr);
    }
    if (passwd2 != nullptr) {
        const std::string name = export_name("gqkey");
        fprintf(stderr, "Writing GQ keys %s to stdout\n", name.c_str());
        write_export(name.c_str(), gqkey, passwd2);
    }
}

void export_iff(EVP_PKEY *iffkey)
{
    if (HAVE_OPT(ID_KEY)) {
        const std::string name = export_name("iffpar");
        fprintf(stderr, "Writing IFF parameters %s to stdout\n", name.c_str());
        pkey_ptr par(copy_with(iffkey, "DSA",
                               {OSSL_PKEY_PARAM_FFC_P, OSSL_PKEY_PARAM_FFC_Q, OSSL_PKEY_PARAM_FFC_G,
                                OSSL_PKEY_PARAM_PUB_KEY},
                               {OSSL_PKEY_PARAM_PRIV_KEY}));
        if (!par) {
            fprintf(stderr, "Write %s fails\n%s\n", name.c_str(), keyfile_error_text().c_str());
            fail();
        }
        write_export(name.c_str(), par.get(), nullptr);
    }
    if (passwd2 != nullptr) {
        const std::string name = export_name("iffkey");
        fprintf(stderr, "Writing IFF keys %s to stdout\n", name.c_str());
        write_export(name.c_str(), iffkey, passwd2);
    }
}

void export_mv(EVP_PKEY **mvlist)
{
    if (HAVE_OPT(ID_KEY) && mvlist[1] != nullptr && mvlist[2] != nullptr) {
        const std::string name = export_name("mvpar");
        fprintf(stderr, "Writing MV parameters %s to stdout\n", name.c_str());
        write_export(name.c_str(), mvlist[2], nullptr);
    }
    if (passwd2 != nullptr && mvlist[1] != nullptr) {
        const std::string name = export_name("mvkey");
        fprintf(stderr, "Writing MV keys %s to stdout\n", name.c_str());
        write_export(name.c_str(), mvlist[1], passwd2);
    }
}

// A key file of the group read with the local password, announced with
// the file its link names.
EVP_PKEY *read_group_key(const char *kind, const char *announce, EVP_PKEY **list)
{
    const std::string link = std::string("ntpkey_") + kind + "_" + groupname;
    EVP_PKEY *pkey = readkey(link.c_str(), passwd1, &fstamp, list);
    if (pkey != nullptr)
        fprintf(stderr, announce, followlink(link.c_str()).c_str());
    return pkey;
}

void process_options(int argc, char **argv)
{
    ntp_trust_rcdir(".ntprc");
    ntpOptionProcess(&certsmithOptions, argc, argv);

    debug = static_cast<int>(OPT_VALUE_SET_DEBUG_LEVEL);
    if (HAVE_OPT(IMBITS))
        modulus2 = static_cast<u_int>(OPT_VALUE_IMBITS);
    if (HAVE_OPT(IDENT))
        group_arg = OPT_ARG(IDENT);
    if (HAVE_OPT(LIFETIME))
        lifetime = OPT_VALUE_LIFETIME;
    if (HAVE_OPT(MODULUS))
        modulus = static_cast<u_int>(OPT_VALUE_MODULUS);
    if (HAVE_OPT(MV_PARAMS))
        nkeys = static_cast<int>(OPT_VALUE_MV_PARAMS);
    if (HAVE_OPT(MV_KEYS))
        nkeys = static_cast<int>(OPT_VALUE_MV_KEYS);
    // The MV key list has room for the trusted-authority key, the server
    // key, the client keys and its end mark.
    if (HAVE_OPT(MV_PARAMS) && (nkeys < 1 || nkeys > kMaxMvKeys)) {
        fprintf(stderr, "%s error: %d MV keys is out of range (1 to %d)\n",
                certsmithOptions.pzProgName, nkeys, kMaxMvKeys);
        optionUsage(&certsmithOptions, EXIT_FAILURE);
    }
    // Too few primes of modulus2 / nkeys bits: the search would never end.
    if (HAVE_OPT(MV_PARAMS) && !mv_keys_possible(nkeys, modulus2)) {
        fprintf(stderr,
                "%s error: %d MV keys of %u bits need more distinct %u-bit primes than there are\n",
                certsmithOptions.pzProgName, nkeys, modulus2, modulus2 / static_cast<u_int>(nkeys));
        optionUsage(&certsmithOptions, EXIT_FAILURE);
    }
}

}  // namespace

extern "C" void certsmith_take_password(struct opt_desc *od, int which)
{
    std::string &dst = which == 1 ? secret_local : secret_export;
    OPENSSL_cleanse(dst.data(), dst.size());
    dst.clear();
    if (od->optArg.argString != nullptr) {
        dst = od->optArg.argString;
        // The text in argv (or the preset copy) is blanked where it lies.
        auto *text = const_cast<char *>(od->optArg.argString);
        OPENSSL_cleanse(text, std::strlen(text));
    }
    (which == 1 ? have_local : have_export) = true;
    // An option that looks unused is never written by --save-opts; later
    // presets and the command line still replace the value.
    od->fOptState &= ~OPTST_SET_MASK;
}

int main(int argc, char **argv)
{
    std::atexit(wipe_secrets);
    ssl_check_version();
    // The daemon falls back on the same name as the password.
    std::snprintf(hostbuf, sizeof hostbuf, "%s", keyfile_host_name().c_str());
    struct timespec now {};
    sysclock_gettime(CLOCK_REALTIME, &now);
    epoch = now.tv_sec;
    fstamp = static_cast<u_int>(static_cast<u_int64>(epoch) + JAN_1970);

    process_options(argc, argv);
    report_library();

    hostname = hostbuf;
    passwd1 = have_local ? secret_local.c_str() : hostbuf;
    passwd2 = have_export ? secret_export.c_str() : nullptr;
    if (HAVE_OPT(SUBJECT_NAME)) {
        const std::string subject = OPT_ARG(SUBJECT_NAME);
        const size_t at = subject.find('@');
        if (at != std::string::npos)
            group_arg = subject.substr(at + 1);
        host_arg = subject.substr(0, at);
        if (!host_arg.empty())
            hostname = host_arg.c_str();
    }
    const bool have_group = HAVE_OPT(IDENT) || (HAVE_OPT(SUBJECT_NAME) &&
                                                std::strchr(OPT_ARG(SUBJECT_NAME), '@') != nullptr);
    groupname = have_group ? group_arg.c_str() : hostname;
    check_name("host", hostname);
    check_name("group", groupname);
    certname = have_group ? std::string(hostname) + "@" + groupname : std::string(hostname);

    seed_random();

    if (HAVE_OPT(MD5KEY)) {
        gen_md5("md5");
        return 0;
    }

    OldCert old;
    read_old_certificate(&old);
    const std::string scheme = HAVE_OPT(CERTIFICATE) ? std::string(OPT_ARG(CERTIFICATE))
                               : !old.scheme.empty() ? old.scheme
                                                     : std::string("RSA-MD5");
    const char *ext_usage = HAVE_OPT(TRUSTED_CERT) ? "trustRoot"
                            : HAVE_OPT(PVT_CERT)   ? "private"
                                                   : old.ext_usage;
    const char *cipher_name = HAVE_OPT(CIPHER) ? OPT_ARG(CIPHER) : "des-ede3-cbc";
    cipher_ptr owned_cipher(keyfile_cipher(cipher_name));
    if (!owned_cipher) {
        fprintf(stderr, "Unknown cipher %s\n", cipher_name);
        fail();
    }
    cipher = owned_cipher.get();
    fprintf(stderr, "Using host %s group %s\n", hostname, groupname);

    // The scheme and the key that is to sign with it agree before any key
    // is made: a new key must never be left without its certificate.
    int scheme_nid = NID_undef;
    int scheme_pkey = NID_undef;
    const EVP_MD *md = keyfile_scheme_digest(scheme.c_str(), &scheme_nid, &scheme_pkey);
    if (md == nullptr)
        combination_fails(scheme);
    // An existing sign key is read first (its stamp applies where it
    // always did, after the host key's), a new one is of the -S type.
    pkey_ptr old_sign;
    u_int sign_stamp = fstamp;
    const std::string sign_link = std::string("ntpkey_sign_") + hostname;
    int sign_type = EVP_PKEY_NONE;  // none: the host key signs
    if (HAVE_OPT(SIGN_KEY)) {
        sign_type = key_type_of(OPT_ARG(SIGN_KEY));
    } else {
        old_sign.reset(readkey(sign_link.c_str(), passwd1, &sign_stamp, nullptr));
        if (old_sign)
            sign_type = EVP_PKEY_get_base_id(old_sign.get());
    }
    if (sign_type != EVP_PKEY_NONE && !scheme_fits(scheme_pkey, sign_type))
        combination_fails(scheme);

    // The host key.
    pkey_ptr host_key;
    const std::string host_link = std::string("ntpkey_host_") + hostname;
    if (!HAVE_OPT(HOST_KEY)) {
        host_key.reset(readkey(host_link.c_str(), passwd1, &fstamp, nullptr));
        if (host_key)
            fprintf(stderr, "Using host key %s\n", followlink(host_link.c_str()).c_str());
    }
    if (sign_type == EVP_PKEY_NONE &&
        !scheme_fits(scheme_pkey, host_key ? EVP_PKEY_get_base_id(host_key.get()) : EVP_PKEY_RSA))
        combination_fails(scheme);
    if (!host_key)
        host_key.reset(genkey("RSA", "host"));
    if (!host_key) {
        fprintf(stderr, "Generating host key fails\n");
        fail();
    }

    // The sign key; the host key serves when there is none.
    pkey_ptr sign_key;
    if (HAVE_OPT(SIGN_KEY)) {
        sign_key.reset(genkey(OPT_ARG(SIGN_KEY), "sign"));
    } else if (old_sign) {
        sign_key = std::move(old_sign);
        fstamp = sign_stamp;
        fprintf(stderr, "Using sign key %s\n", followlink(sign_link.c_str()).c_str());
    }
    EVP_PKEY *signer = sign_key ? sign_key.get() : host_key.get();
    if (!sign_key)
        fprintf(stderr, "Using host key as sign key\n");

    // Identity keys: made on request, else those held are used.
    std::string grpkey;
    pkey_ptr gq_key(HAVE_OPT(GQ_PARAMS)
                        ? gen_gqkey("gqkey")
                        : read_group_key("gqkey", "Using GQ parameters %s\n", nullptr));
    if (gq_key) {
        bn_ptr pub(keyfile_get_bn(gq_key.get(), OSSL_PKEY_PARAM_RSA_FACTOR2));
        char *hex = pub ? BN_bn2hex(pub.get()) : nullptr;
        if (hex != nullptr)
            grpkey = hex;
        OPENSSL_free(hex);
        export_gq(gq_key.get());
    }
    pkey_ptr iff_key(HAVE_OPT(IFFKEY) ? gen_iffkey("iffkey")
                                      : read_group_key("iffkey", "Using IFF keys %s\n", nullptr));
    if (iff_key)
        export_iff(iff_key.get());
    EVP_PKEY *mvlist[KEY_LIST_SIZE] = {};
    EVP_PKEY *mv_key = HAVE_OPT(MV_PARAMS) ? gen_mvkey("mvta", mvlist)
                                           : read_group_key("mvta", "Using MV keys %s\n", mvlist);
    if (mv_key != nullptr)
        export_mv(mvlist);

    // The certificate.
    if (!x509(signer, md, scheme_nid, ext_usage, grpkey.empty() ? nullptr : grpkey.c_str()))
        fail();
    for (EVP_PKEY *key : mvlist)
        EVP_PKEY_free(key);
    return 0;
}
