// certsmith's generators: host and sign keys, the symmetric key file, the
// self-signed certificate and the exports of identity keys.
#include "certsmith.h"

#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "ntp_crypto_rand.h"
#include "ntp_fp.h"
#include "ntp_syslog.h"

namespace {

// Public exponent of every RSA key: what existing Autokey peers expect.
constexpr unsigned long kRsaExponent = 3;
// The ids follow on from each other: MD5 keys take 1 to 10, SHA1 keys start at kMd5Keys + 1 and
// take 11 to 20.
constexpr int kMd5Keys = 10;
constexpr int kSha1Keys = 10;
// Counted in printable characters, while the SHA1 size below counts raw octets, each written as
// two hex digits, so a SHA1 key is 40 characters long in the file.
constexpr size_t kMd5KeyChars = 20;
constexpr size_t kSha1KeyOctets = 20;

// Calls of the progress callback per type, for its count column.
unsigned long progress_calls[4];

// Writes one encrypted private key to a file of fheader.
void write_pkey_or_exit(keyfile_out *out, EVP_PKEY *pkey)
{
    // BIO_NOCLOSE keeps out->fp open when the BIO is freed, because the caller still hands the
    // stream to fclose_keyfile.
    bio_ptr bio(BIO_new_fp(out->fp, BIO_NOCLOSE));
    if (!bio || !keyfile_write_pkey(bio.get(), pkey, cipher, passwd1)) {
        fprintf(stderr, "Write %s key fails\n%s\n", out->kind.c_str(),
                keyfile_error_text().c_str());
        // exit never gets back to the caller's fclose_keyfile, so the temporary file has to be
        // removed here.
        unlink(out->tmpname.c_str());
        exit(CERTSMITH_FAIL);
    }
}

// A printable key character: codes 33 to 126 without "#", which would
// start a comment in the key file.
bool key_char(unsigned char ch) { return ch >= 33 && ch <= 126 && ch != '#'; }

// Adds one extension by its configuration text and announces it.
bool add_extension(X509 *cert, X509V3_CTX *ctx, int nid, const char *value, bool show_value)
{
    // X509_add_ext stores a copy, so ext stays owned here and is freed on both paths; freeing a
    // null ext does nothing. Position -1 appends, so the extensions stand in the order of the
    // calls.
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
    if (ext == nullptr || !X509_add_ext(cert, ext, -1)) {
        X509_EXTENSION_free(ext);
        fprintf(stderr, "Add extension field fails\n%s\n", keyfile_error_text().c_str());
        return false;
    }
    X509_EXTENSION_free(ext);
    if (show_value)
        fprintf(stderr, "%s: %s\n", OBJ_nid2ln(nid), value);
    else
        fprintf(stderr, "%s\n", OBJ_nid2ln(nid));
    return true;
}

}  // namespace

void cb(int type, int n, void *label)
{
    // type indexes both progress_calls and tabs, which have four entries each, so this test must
    // come before either is used.
    if (type < 0 || type > 3)
        return;
    const auto *text = static_cast<const char *>(label);
    // The counters are not reset between keys, so the last column runs on over all generations of
    // one program run.
    const unsigned long count = ++progress_calls[type];
    static const char *const tabs[] = {" ", "\t\t", "\t\t\t\t", "\t\t\t\t\t\t"};
    // The carriage return lets the next call overwrite this line, which is why the generators
    // print a newline once the library call is over.
    fprintf(stderr, "%s%s%d %d %lu\r", text, tabs[type], type, n, count);
}

// Both a null type and an unknown one give nullptr, but a null type does so without a message. The
// comparison is case-sensitive. A key that is returned belongs to the caller.
EVP_PKEY *genkey(const char *type, const char *name)
{
    if (type == nullptr)
        return nullptr;
    if (strcmp(type, "RSA") == 0)
        return gen_rsa(name);
    if (strcmp(type, "DSA") == 0)
        return gen_dsa(name);
    fprintf(stderr, "Invalid %s key type %s\n", name, type);
    return nullptr;
}

EVP_PKEY *gen_rsa(const char *name)
{
    fprintf(stderr, "Generating RSA keys (%d bits)...\n", static_cast<int>(modulus));
    char label[] = "RSA";
    pkey_ptr pkey(keyfile_rsa_generate(static_cast<int>(modulus), kRsaExponent, cb, label));
    fprintf(stderr, "\n");
    if (!pkey) {
        fprintf(stderr, "RSA generate keys fails\n%s\n", keyfile_error_text().c_str());
        return nullptr;
    }
    // The check comes before fheader, so a key that fails it leaves no file behind.
    if (!keyfile_check(pkey.get())) {
        fprintf(stderr, "Invalid RSA key\n%s\n", keyfile_error_text().c_str());
        return nullptr;
    }
    // The name "sign" selects the kind RSAsign and every other name RSAhost; name goes to strcmp
    // and must not be null.
    keyfile_out *out = fheader(strcmp(name, "sign") == 0 ? "RSAsign" : "RSAhost", name, hostname);
    write_pkey_or_exit(out, pkey.get());
    fclose_keyfile(out);
    if (debug > 0)
        fprintf(stderr, "%s", keyfile_public_text(pkey.get()).c_str());
    return pkey.release();
}

EVP_PKEY *gen_dsa(const char *name)
{
    fprintf(stderr, "Generating DSA parameters (%d bits)...\n", static_cast<int>(modulus));
    char label[] = "DSA";
    pkey_ptr params(keyfile_dsa_params(static_cast<int>(modulus), cb, label));
    fprintf(stderr, "\n");
    if (!params) {
        fprintf(stderr, "DSA generate parameters fails\n%s\n", keyfile_error_text().c_str());
        return nullptr;
    }
    fprintf(stderr, "Generating DSA keys (%d bits)...\n", static_cast<int>(modulus));
    pkey_ptr pkey(keyfile_dsa_key(params.get()));
    if (!pkey) {
        fprintf(stderr, "DSA generate keys fails\n%s\n", keyfile_error_text().c_str());
        return nullptr;
    }
    // Unlike in gen_rsa, the kind is DSAsign whatever name says.
    keyfile_out *out = fheader("DSAsign", name, hostname);
    write_pkey_or_exit(out, pkey.get());
    fclose_keyfile(out);
    if (debug > 0)
        fprintf(stderr, "%s", keyfile_public_text(pkey.get()).c_str());
    return pkey.release();
}

void gen_md5(const char *name)
{
    keyfile_out *out = fheader("MD5key", name, groupname);
    unsigned char pool[64];
    // Starting at the full size marks the pool as used up, so the first call of next_random fills
    // it before an octet is handed out.
    size_t used = sizeof pool;
    auto next_random = [&]() -> unsigned char {
        if (used == sizeof pool) {
            if (ntp_crypto_random_buf(pool, sizeof pool) != 0) {
                fprintf(stderr, "Random generator fails\n");
                unlink(out->tmpname.c_str());
                exit(CERTSMITH_FAIL);
            }
            used = 0;
        }
        return pool[used++];
    };
    // Sized for the longer form, 40 hex digits and the end mark; the 20 characters of an MD5 key
    // fit as well. Raising kMd5KeyChars above 40 would need a larger buffer.
    char key[kSha1KeyOctets * 2 + 1];
    for (int id = 1; id <= kMd5Keys; id++) {
        size_t len = 0;
        // Octets that are no key character are dropped, not mapped into the range, which keeps all
        // 93 allowed characters equally likely. About 256 / 93 = 2.75 octets go into each
        // character, so one key uses some 55 octets and the pool is refilled along the way.
        while (len < kMd5KeyChars) {
            const unsigned char ch = next_random();
            if (key_char(ch))
                key[len++] = static_cast<char>(ch);
        }
        key[len] = '\0';
        fprintf(out->fp, "%2d MD5 %s  # MD5 key\n", id, key);
    }
    static const char hex[] = "0123456789abcdef";
    for (int id = kMd5Keys + 1; id <= kMd5Keys + kSha1Keys; id++) {
        for (size_t i = 0; i < kSha1KeyOctets; i++) {
            const unsigned char octet = next_random();
            // High half first: octet 0xa7 at i = 0 puts "a" into key[0] and "7" into key[1].
            key[2 * i] = hex[octet >> 4];
            key[2 * i + 1] = hex[octet & 0xf];
        }
        key[2 * kSha1KeyOctets] = '\0';
        fprintf(out->fp, "%2d SHA1 %s  # SHA1 key\n", id, key);
    }
    // A plain memset could be optimised away here, as neither array is read again.
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(pool, sizeof pool);
    fclose_keyfile(out);
}

bool x509(EVP_PKEY *pkey, const EVP_MD *md, int scheme_nid, const char *ext_usage,
          const char *grpkey)
{
    fprintf(stderr, "Generating new certificate %s %s\n", certname.c_str(), OBJ_nid2sn(scheme_nid));
    x509_ptr cert(X509_new());
    if (!cert)
        return false;
    // The serial number and the file stamp are 32-bit NTP seconds; the
    // validity is computed on 64-bit time, so lifetimes reach past 2036.
    const auto serial = static_cast<u_int32>(static_cast<u_int64>(epoch) + JAN_1970);
    // Both ends of the validity are counted from this one value, so they lie exactly lifetime days
    // apart.
    time_t start = epoch;
    // NTP seconds can exceed 2^31 - 1; the 64-bit setter keeps the serial number positive even
    // where long has 32 bits.
    if (!X509_set_version(cert.get(), X509_VERSION_3) ||
        !ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial) ||
        X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, 0, &start) == nullptr) {
        fprintf(stderr, "Generating new certificate fails\n%s\n", keyfile_error_text().c_str());
        return false;
    }
    // Past the year 9999 no certificate time can say when it ends.
    if (lifetime < 0 || lifetime > INT32_MAX ||
        X509_time_adj_ex(X509_getm_notAfter(cert.get()), static_cast<int>(lifetime), 0, &start) ==
            nullptr) {
        // The message below does not use the library's error queue, so what the failed time call
        // left there is dropped, or a later keyfile_error_text could report it.
        ERR_clear_error();
        fprintf(stderr, "Invalid certificate lifetime %ld days\n", lifetime);
        return false;
    }
    X509_NAME *subj = X509_get_subject_name(cert.get());
    const auto *cn = reinterpret_cast<const unsigned char *>(certname.c_str());
    // The issuer is a copy of the subject, so the common name has to be in place first. The
    // library limits a common name to 64 characters, and a longer certname ends here.
    if (!X509_NAME_add_entry_by_txt(subj, "commonName", MBSTRING_ASC, cn, -1, -1, 0) ||
        !X509_set_issuer_name(cert.get(), subj)) {
        fprintf(stderr, "Generating new certificate fails\n%s\n", keyfile_error_text().c_str());
        return false;
    }
    if (!X509_set_pubkey(cert.get(), pkey)) {
        fprintf(stderr, "Assign certificate signing key fails\n%s\n", keyfile_error_text().c_str());
        return false;
    }
    X509V3_CTX ctx;
    // The certificate is its own issuer, so it fills both roles for extensions whose value is
    // worked out from a certificate.
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    if (!add_extension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE", true) ||
        !add_extension(cert.get(), &ctx, NID_key_usage, "digitalSignature,keyCertSign", true))
        return false;
    // The false keeps the value of grpkey out of the messages; just the extension's name is
    // printed.
    if (grpkey != nullptr &&
        !add_extension(cert.get(), &ctx, NID_subject_key_identifier, grpkey, false))
        return false;
    if (ext_usage != nullptr &&
        !add_extension(cert.get(), &ctx, NID_ext_key_usage, ext_usage, true))
        return false;

    // X509_sign returns the length of the signature, not 1, hence the test against 0. It covers
    // everything set above, so any field or extension must be added before this call.
    if (X509_sign(cert.get(), pkey, md) <= 0) {
        fprintf(stderr, "Sign %s certificate fails\n%s\n", OBJ_nid2sn(scheme_nid),
                keyfile_error_text().c_str());
        return false;
    }
    // A self-signed certificate must verify with its own key, so a mismatch shows before a file is
    // opened. The call can also return a negative value on errors, hence the test against 1.
    if (X509_verify(cert.get(), pkey) != 1) {
        fprintf(stderr, "Verify %s certificate fails\n%s\n", OBJ_nid2sn(scheme_nid),
                keyfile_error_text().c_str());
        return false;
    }

    // The file is named after the signature the certificate really carries.
    const std::string kind = std::string(OBJ_nid2sn(X509_get_signature_nid(cert.get()))) + "cert";
    // For an RSA signature with SHA-256 the kind is "RSA-SHA256cert". A certificate holds public
    // data, so it is given mode 0644, while the private keys above leave the mode to fheader's
    // default.
    keyfile_out *out = fheader(kind.c_str(), "cert", hostname, 0644);
    if (PEM_write_X509(out->fp, cert.get()) != 1) {
        fprintf(stderr, "Write %s fails\n%s\n", out->name.c_str(), keyfile_error_text().c_str());
        unlink(out->tmpname.c_str());
        exit(CERTSMITH_FAIL);
    }
    fclose_keyfile(out);
    if (debug > 0)
        X509_print_fp(stderr, cert.get());
    return true;
}

void write_export(const char *name, EVP_PKEY *pkey, const char *password)
{
    char when[64];
    // The text of ctime_r ends with a newline of its own, and the substitute does too, so either
    // way a blank line parts the heading from the key.
    if (ctime_r(&epoch, when) == nullptr)
        std::snprintf(when, sizeof when, "%s\n", "(unknown time)");
    fprintf(stdout, "# %s\n# %s\n", name, when);
    bio_ptr bio(BIO_new_fp(stdout, BIO_NOCLOSE));
    // Without a password no cipher is passed on either. The flush belongs to the test because
    // stdout is buffered: a full disk may show up only here, and the export would otherwise count
    // as written.
    if (!bio ||
        !(EVP_PKEY_is_a(pkey, "DSA")
              ? keyfile_write_pkey_traditional(bio.get(), pkey,
                                               password != nullptr ? cipher : nullptr, password)
              : keyfile_write_pkey(bio.get(), pkey, password != nullptr ? cipher : nullptr,
                                   password)) ||
        fflush(stdout) != 0) {
        fprintf(stderr, "Write %s fails\n%s\n", name, keyfile_error_text().c_str());
        exit(CERTSMITH_FAIL);
    }
    if (debug > 0)
        fprintf(stderr, "%s", keyfile_public_text(pkey).c_str());
}
