// The Autokey key files (private keys, parameters, certificates) as both
// certsmith, which writes them, and the daemon, which reads them, see them:
// the file stamp on the first line, PEM private keys, the password that
// opens them, the names of signature schemes and ciphers, the members of a
// key, and the generation of RSA and DSA keys of every size the programs
// allow. Everything the cryptographic library offers here goes through its
// 3.0 interfaces; the rest of the suite never calls its key internals.
#ifndef NTP_KEYFILE_H
#define NTP_KEYFILE_H

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "ntp_types.h"

// A key file is read whole; a bigger one is refused (a device named as a
// key file gives an error, never a hang or an unbounded read).
constexpr size_t KEYFILE_MAX_SIZE = 4u << 20;
// The longest first line: a file name of 255 bytes and its "# " mark fit.
constexpr size_t KEYFILE_MAX_LINE = 511;

// What the first line of a key file says about its file stamp. Each
// program has its own text for the three errors.
enum keyfile_stamp_rc {
    KEYFILE_STAMP_OK = 0,  // the stamp was read
    KEYFILE_EMPTY,         // there is no first line
    KEYFILE_NO_STAMP,      // the first line holds no "."
    KEYFILE_BAD_STAMP,     // no decimal number after its last "." (or the line is too long)
};

// Parses the first line of text: the file stamp is the decimal number after
// its last ".", up to the end of the line (blanks allowed after it). With
// line, the first line without its newline is stored there.
keyfile_stamp_rc keyfile_stamp(std::string_view text, tstamp_t *fstamp,
                               std::string *line = nullptr);

// Reads a regular file of at most max bytes whole into out; false with
// errno set when it cannot be opened, is no regular file (EINVAL) or is
// bigger (EFBIG). Never blocks on a FIFO or device.
bool keyfile_load(const char *path, std::string *out, size_t max = KEYFILE_MAX_SIZE);

// The system's host name ("localhost" when it cannot be had): certsmith's
// default host name and the password it encrypts key files with when it
// is given none, so the password the daemon falls back on too.
std::string keyfile_host_name();

// The password callback of every PEM read and write: copies the password
// handed over as user data (a text), never prompts; with none it supplies
// nothing, so an encrypted key fails instead of asking on the terminal.
extern "C" int keyfile_passwd_cb(char *buf, int size, int rwflag, void *userdata);

// The next PEM private key in bio, PKCS#8 (plain or encrypted) or in the
// traditional form, decrypted with passwd (none: only unencrypted keys
// open); other text before it is skipped. Null at the end or on failure.
EVP_PKEY *keyfile_read_pkey(BIO *bio, const char *passwd);
// Writes pkey as a PKCS#8 PEM block, encrypted with cipher and passwd
// when a cipher is given; false on failure.
bool keyfile_write_pkey(BIO *bio, EVP_PKEY *pkey, const EVP_CIPHER *cipher, const char *passwd);

// Writes pkey as a traditional PEM block ("DSA PRIVATE KEY", "RSA PRIVATE
// KEY"), encrypted with cipher and passwd when a cipher is given. PKCS#8
// carries no DSA public member (a reader recomputes it from the private
// one), so the identity keys whose public member is no such power of g
// travel in this form; false on failure.
bool keyfile_write_pkey_traditional(BIO *bio, EVP_PKEY *pkey, const EVP_CIPHER *cipher,
                                    const char *passwd);

// The library's most recent error as one text ("unknown error" when the
// queue is empty); empties the error queue.
std::string keyfile_error_text();

// The digest of a signature scheme named like "RSA-MD5", "RSA-SHA256" or
// "DSA-SHA1" (a short or long name of a digest-with-key signature
// algorithm); null for a name that is none, or whose digest no provider
// offers. sig_nid receives the scheme's signature NID, pkey_nid its key
// type's. The digest is the support library's (ntp_ssl.h), never freed.
const EVP_MD *keyfile_scheme_digest(const char *scheme, int *sig_nid = nullptr,
                                    int *pkey_nid = nullptr);

// The cipher of that name when encrypted PKCS#8 files can be written with
// it (it has an object identifier and is no authenticated, key-wrap or XTS
// mode); null otherwise. The caller frees it (EVP_CIPHER_free).
EVP_CIPHER *keyfile_cipher(const char *name);

// One big-number member of a key by its parameter name (such as
// OSSL_PKEY_PARAM_RSA_N); null when the key has none. The caller frees it.
BIGNUM *keyfile_get_bn(const EVP_PKEY *pkey, const char *param);

// One member for keyfile_fromdata: a parameter name and its value.
struct keyfile_member {
    const char *param;
    const BIGNUM *value;
};
// A key of the type ("RSA", "DSA") made of the members given, with the
// selection of EVP_PKEY_fromdata (EVP_PKEY_KEYPAIR, EVP_PKEY_PUBLIC_KEY,
// EVP_PKEY_KEY_PARAMETERS); null on failure.
EVP_PKEY *keyfile_fromdata(const char *type, const keyfile_member *members, size_t count,
                           int selection = EVP_PKEY_KEYPAIR);

// Progress of key and prime generation: type and n as the library reports
// them (0 a candidate, 1 a test round, 2 a rejection, 3 found).
using keyfile_progress = void (*)(int type, int n, void *arg);

// An RSA key of bits bits with that public exponent; where the library's
// generator refuses the size (below 512 bits) the key is built from primes
// of its own. Null on failure (the error queue says why).
EVP_PKEY *keyfile_rsa_generate(int bits, unsigned long exponent, keyfile_progress progress,
                               void *arg);
// TRUE when the key passes the library's consistency check.
bool keyfile_check(EVP_PKEY *pkey);
// DSA parameters with a prime p of exactly bits bits and a 160-bit q (the
// FIPS 186-2 kind, up to 2048 bits), from a random 20-byte seed; built from
// primes of its own where the library refuses the size or would round it
// up (to a multiple of 64 bits). Null on failure.
EVP_PKEY *keyfile_dsa_params(int bits, keyfile_progress progress, void *arg);
// A DSA key on the given parameters; built from its members where the
// library refuses the size. Null on failure.
EVP_PKEY *keyfile_dsa_key(const EVP_PKEY *params);

// The key's public part as the library prints it (never private members).
std::string keyfile_public_text(const EVP_PKEY *pkey);

// Ownership of the library's records.
struct keyfile_deleter {
    void operator()(EVP_PKEY *p) const noexcept { EVP_PKEY_free(p); }
    void operator()(EVP_PKEY_CTX *p) const noexcept { EVP_PKEY_CTX_free(p); }
    void operator()(EVP_MD *p) const noexcept { EVP_MD_free(p); }
    void operator()(EVP_CIPHER *p) const noexcept { EVP_CIPHER_free(p); }
    void operator()(BIGNUM *p) const noexcept { BN_clear_free(p); }
    void operator()(BN_CTX *p) const noexcept { BN_CTX_free(p); }
    void operator()(BIO *p) const noexcept { BIO_free_all(p); }
    void operator()(X509 *p) const noexcept { X509_free(p); }
};
using pkey_ptr = std::unique_ptr<EVP_PKEY, keyfile_deleter>;
using pkey_ctx_ptr = std::unique_ptr<EVP_PKEY_CTX, keyfile_deleter>;
using md_ptr = std::unique_ptr<EVP_MD, keyfile_deleter>;
using cipher_ptr = std::unique_ptr<EVP_CIPHER, keyfile_deleter>;
using bn_ptr = std::unique_ptr<BIGNUM, keyfile_deleter>;
using bn_ctx_ptr = std::unique_ptr<BN_CTX, keyfile_deleter>;
using bio_ptr = std::unique_ptr<BIO, keyfile_deleter>;
using x509_ptr = std::unique_ptr<X509, keyfile_deleter>;

#endif
