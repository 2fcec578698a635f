// Autokey set-up: the crypto statement's settings, the key files certsmith
// writes (read once and cached), the host certificate and the host status
// word.
#include "ntp_crypto.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <unistd.h>

#include "ntp_crypto_rand.h"
#include "ntp_keyfile.h"
#include "ntp_ssl.h"
#include "ntp_malloc.h"
#include "ntp_stdlib.h"
#include "ntp_syslog.h"
#include "ntp_systime.h"
#include "ntp_util.h"

namespace {

// Settings of the crypto statement, held until set-up.
char *host_filename = nullptr;
// When null, the identity keys are looked up under the host name.
char *ident_filename = nullptr;
// When null, the library's default seed file name is used.
char *rand_file = nullptr;
// When null at set-up, it becomes the host name.
char *passwd = nullptr;

// While set-up runs an unreadable key ends the daemon; later (the remote
// picks the scheme whose file is read) it is only logged.
bool in_setup = false;

// The password a key tried at set-up with the host item's name gets a
// second chance with, when no pw item is configured: certsmith, given no
// password, encrypts with the system's host name, whatever host it makes
// the files for. Empty when there is no second password to try.
std::string fallback_passwd;

// Counts characters without the terminator, hence the + 1 on the buffers sized with it.
constexpr size_t MAX_PATH_LEN = 255;

// The slot owns a heap copy of its text, and null empties it. The old text is freed first, so text
// must not point into the slot's own string.
void replace(char **slot, const char *text)
{
    std::free(*slot);
    *slot = text != nullptr ? estrdup(text) : nullptr;
}

// The path of a key file: absolute names as they are, others under the
// keys directory; false when it would be longer than 255 characters.
bool key_path(const char *name, std::string *path)
{
    if (name[0] == '/')
        *path = name;
    else
        *path = std::string(keysdir) + "/" + name;
    // The path has been written even when the result is false; a caller that goes on regardless
    // must clear it, as seed_random does.
    return path->size() <= MAX_PATH_LEN;
}

// Reads a key file whole and its file stamp; logs the first-line errors
// with the caller's prefix. False (silently) when it cannot be read.
bool read_key_file(const char *who, const char *name, std::string *text, tstamp_t *fstamp,
                   std::string *line, std::string *path)
{
    if (!key_path(name, path)) {
        msyslog(LOG_ERR, "%s: file name too long %s", who, name);
        return false;
    }
    // An unreadable file is not logged, because several keys are optional and crypto_setup simply
    // tries their names. Files that are present but lack a good stamp are reported below.
    if (!keyfile_load(path->c_str(), text))
        return false;
    switch (keyfile_stamp(*text, fstamp, line)) {
    case KEYFILE_STAMP_OK: return true;
    case KEYFILE_EMPTY: msyslog(LOG_ERR, "%s: empty file %s", who, path->c_str()); return false;
    case KEYFILE_NO_STAMP:
        msyslog(LOG_ERR, "%s: no filestamp %s", who, path->c_str());
        return false;
    case KEYFILE_BAD_STAMP:
    default: msyslog(LOG_ERR, "%s: invalid filestamp %s", who, path->c_str()); return false;
    }
}

// The first line without its "# " mark.
std::string stamp_text(const std::string &line) { return line.size() > 2 ? line.substr(2) : ""; }

[[noreturn]] void setup_fail() { std::exit(-1); }

// The first private key of a key file's text, decrypted with passwd.
EVP_PKEY *decode_key(const std::string &text, const char *passwd1)
{
    // The BIO reads straight from text, which must outlive it. Each call makes a new one, so a
    // second try with another password starts again at the first octet.
    bio_ptr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    return bio ? keyfile_read_pkey(bio.get(), passwd1) : nullptr;
}

}  // namespace

// Settings are only stored and take effect when crypto_setup runs; the digest is the exception, as
// it is looked up and applied at once. A null text clears a stored setting.
void crypto_config(int item, const char *text)
{
    if (debug > 1)
        mprintf("crypto_config: item %d %s\n", item, text != nullptr ? text : "");
    switch (item) {
    case CRYPTO_CONF_PRIV: replace(&host_filename, text); break;
    case CRYPTO_CONF_IDENT: replace(&ident_filename, text); break;
    case CRYPTO_CONF_RAND: replace(&rand_file, text); break;
    case CRYPTO_CONF_PW: replace(&passwd, text); break;
    case CRYPTO_CONF_NID: {
        // A digest the library cannot give would leave every session key
        // uncomputable: refused like an unknown name.
        const EVP_MD *md = text != nullptr ? ntp_digest_byname(text) : nullptr;
        if (md == nullptr) {
            msyslog(LOG_ERR, "crypto_config: invalid digest name %s", text != nullptr ? text : "");
            break;
        }
        // Reached only with a digest the library supplied, so a bad name leaves the previous
        // choice in force.
        crypto_nid = EVP_MD_get_type(md);
        break;
    }
    default: break;
    }
}

// Returns the cached entry for a name or loads its file. The cache owns the result, so callers
// must not free it. A cached name returns before the password is looked at, and later changes to
// the file are not seen.
pkey_info *crypto_key(const char *cp, const char *passwd1, sockaddr_u *addr)
{
    for (pkey_info *pkp = pkinfo; pkp != nullptr; pkp = pkp->link)
        if (std::strcmp(pkp->name, cp) == 0)
            return pkp;
    std::string text, line, path;
    tstamp_t fstamp = 0;
    if (!read_key_file("crypto_key", cp, &text, &fstamp, &line, &path))
        return nullptr;
    EVP_PKEY *pkey = decode_key(text, passwd1);
    // The second password is tried only if it differs from the first; outside set-up
    // fallback_passwd is empty and this is skipped. The error queue is cleared first, so the
    // message below describes the last attempt.
    if (pkey == nullptr && passwd1 != nullptr && !fallback_passwd.empty() &&
        fallback_passwd != passwd1) {
        ERR_clear_error();
        pkey = decode_key(text, fallback_passwd.c_str());
    }
    if (pkey == nullptr) {
        msyslog(LOG_ERR, "crypto_key: %s", keyfile_error_text().c_str());
        // Only a file that was read but could not be decoded gets here. A missing file has
        // returned null above, even during set-up, which is how optional keys may be absent.
        if (in_setup)
            setup_fail();
        return nullptr;
    }
    // The entry comes from the C allocator and its name from estrdup, so crypto_reset_for_test
    // releases both with free and the key with the library's own call.
    auto *pkp = static_cast<pkey_info *>(emalloc_zero(sizeof(pkey_info)));
    pkp->link = pkinfo;
    pkp->pkey = pkey;
    pkp->name = estrdup(cp);
    pkp->fstamp = fstamp;
    pkinfo = pkp;
    char statstr[600];
    std::snprintf(statstr, sizeof statstr, "%s mod %d", stamp_text(line).c_str(),
                  EVP_PKEY_get_bits(pkey));
    record_crypto_stats(addr, statstr);
    if (debug)
        mprintf("crypto_key: %s\n", statstr);
    if (debug > 1)
        mprintf("%s", keyfile_public_text(pkey).c_str());
    return pkp;
}

// Only the first PEM block of the file is looked at, and it must be a certificate. The result is
// not cached, and null means the reason was logged, unless the file could not be read or
// cert_parse refused it.
cert_info *crypto_cert(const char *cp)
{
    std::string text, line, path;
    tstamp_t fstamp = 0;
    if (!read_key_file("crypto_cert", cp, &text, &fstamp, &line, &path))
        return nullptr;
    bio_ptr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    char *name = nullptr, *header = nullptr;
    u_char *data = nullptr;
    long len = 0;
    if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
        msyslog(LOG_ERR, "crypto_cert: %s", keyfile_error_text().c_str());
        return nullptr;
    }
    cert_info *ret = nullptr;
    if (std::strcmp(name, "CERTIFICATE") != 0)
        msyslog(LOG_NOTICE, "crypto_cert: wrong PEM type %s", name);
    else
        ret = cert_parse(data, len, fstamp);
    // The three buffers belong to the library's allocator and are released whether or not the
    // parse succeeded. len is a plain number and is still good for the log line below.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (ret == nullptr)
        return nullptr;
    char statstr[600];
    std::snprintf(statstr, sizeof statstr, "%s 0x%x len %lu", stamp_text(line).c_str(), ret->flags,
                  static_cast<u_long>(len));
    record_crypto_stats(nullptr, statstr);
    if (debug)
        mprintf("crypto_cert: %s\n", statstr);
    return ret;
}

namespace {

void seed_random()
{
    // If the library already has enough entropy the seed file is neither read nor rewritten, and a
    // missing file does no harm.
    if (RAND_status() == 1)
        return;
    std::string file;
    if (rand_file != nullptr) {
        if (!key_path(rand_file, &file))
            file.clear();
    } else {
        char buf[MAX_PATH_LEN + 1];
        if (RAND_file_name(buf, sizeof buf) != nullptr)
            file = buf;
    }
    // The limit of -1 reads the whole file. No name, an unreadable file or an empty one gives zero
    // or less, which ends the daemon.
    const int bytes = file.empty() ? 0 : RAND_load_file(file.c_str(), -1);
    if (bytes <= 0) {
        msyslog(LOG_ERR, "crypto_setup: random seed file %s missing",
                file.empty() ? "(none)" : file.c_str());
        setup_fail();
    }
    // The clock is mixed in so that two starts from the same file differ, and the file is then
    // rewritten with fresh octets for the next start.
    l_fp seed;
    get_systime(&seed);
    RAND_seed(&seed, sizeof seed);
    RAND_write_file(file.c_str());
    if (debug)
        mprintf("crypto_setup: OpenSSL version %lx random seed file %s bytes read %d\n",
                static_cast<unsigned long>(OPENSSL_VERSION_NUMBER), file.c_str(), bytes);
}

// "ntpkey_<what>_<name>".
std::string key_name(const char *what, const char *name)
{
    // key_name("cert", "alpha") gives "ntpkey_cert_alpha".
    return std::string("ntpkey_") + what + "_" + name;
}

}  // namespace

// The order matters: the random source is seeded first, the sign key falls back to the host key,
// the signature size is taken once the sign key is settled, and AK_ENABLED is set last. Host key
// and certificate are required; the sign key and identity keys may be missing.
void crypto_setup(void)
{
    if (crypto_flags & AK_ENABLED) {
        msyslog(LOG_NOTICE, "crypto_setup: spurious crypto command");
        return;
    }
    ssl_check_version();
    seed_random();
    in_setup = true;

    char hostname[MAX_PATH_LEN + 1] = "";
    if (host_filename != nullptr) {
        std::snprintf(hostname, sizeof hostname, "%s", host_filename);
    } else if (gethostname(hostname, sizeof hostname) != 0) {
        hostname[0] = '\0';
    }
    // gethostname need not terminate a name it had to cut short.
    hostname[MAX_PATH_LEN] = '\0';
    if (passwd == nullptr) {
        passwd = estrdup(hostname);
        // Set only when no password was configured, so a configured one is never silently replaced
        // by the host name.
        fallback_passwd = keyfile_host_name();
    }

    value_free(&hostval);
    value_free(&pubkey);
    value_free(&tai_leap);

    std::string filename = key_name("host", hostname);
    pkey_info *pinfo = crypto_key(filename.c_str(), passwd, nullptr);
    if (pinfo == nullptr) {
        msyslog(LOG_ERR, "crypto_setup: host key file %s not found or corrupt", filename.c_str());
        setup_fail();
    }
    if (EVP_PKEY_get_base_id(pinfo->pkey) != EVP_PKEY_RSA) {
        msyslog(LOG_ERR, "crypto_setup: host key is not RSA key type");
        setup_fail();
    }
    host_pkey = pinfo->pkey;
    // The default, replaced further down if a separate sign key file exists.
    sign_pkey = host_pkey;
    hostval.fstamp = htonl(pinfo->fstamp);
    // The public key as peers decode it: PKCS#1 RSAPublicKey.
    const int dlen = i2d_PublicKey(host_pkey, nullptr);
    if (dlen <= 0) {
        msyslog(LOG_ERR, "crypto_setup: host key file %s not found or corrupt", filename.c_str());
        setup_fail();
    }
    pubkey.ptr = static_cast<u_char *>(emalloc(static_cast<size_t>(dlen)));
    // i2d_PublicKey advances the pointer it is given, so a copy is passed and pubkey.ptr still
    // points at the start of the buffer.
    u_char *ptr = pubkey.ptr;
    i2d_PublicKey(host_pkey, &ptr);
    pubkey.vallen = htonl(static_cast<u_int32>(dlen));
    pubkey.fstamp = hostval.fstamp;

    filename = key_name("sign", hostname);
    if ((pinfo = crypto_key(filename.c_str(), passwd, nullptr)) != nullptr)
        sign_pkey = pinfo->pkey;

    filename = key_name("cert", hostname);
    cert_info *cinf = crypto_cert(filename.c_str());
    if (cinf == nullptr) {
        msyslog(LOG_ERR, "crypto_setup: certificate file %s not found or corrupt",
                filename.c_str());
        setup_fail();
    }
    // cert_host and the head of the cinfo list are the same object. The list owns it, so
    // crypto_reset_for_test frees it through cinfo and merely clears cert_host.
    cert_host = cinf;
    cinfo = cinf;
    sign_digest = cinf->digest;
    sign_siglen = static_cast<u_int>(EVP_PKEY_get_size(sign_pkey));
    if (cinf->flags & CERT_PRIVATE)
        crypto_flags |= AK_PC;
    // Only the two names are compared here, as text; no signature is checked at this point.
    if (std::strcmp(cinf->subject, cinf->issuer) != 0) {
        msyslog(LOG_ERR, "crypto_setup: certificate %s is not self-signed", filename.c_str());
        setup_fail();
    }

    hostval.ptr = reinterpret_cast<u_char *>(estrdup(cinf->subject));
    hostval.vallen = htonl(static_cast<u_int32>(std::strlen(cinf->subject)));
    // sys_hostname shares the buffer of hostval and must not be freed separately; freeing hostval
    // leaves it dangling until it is reset.
    sys_hostname = reinterpret_cast<char *>(hostval.ptr);
    const char *at = std::strchr(sys_hostname, '@');
    // The group is what follows the first '@': "alpha@lab" gives "lab". Without one the group name
    // is left alone.
    if (at != nullptr) {
        std::free(sys_groupname);
        sys_groupname = estrdup(at + 1);
    }

    const char *ident = ident_filename != nullptr ? ident_filename : hostname;
    struct {
        const char *what;
        pkey_info **slot;
        u_int32 flag;
    } const idents[] = {{"iffkey", &iffkey_info, AK_IFF},
                        {"gqkey", &gqkey_info, AK_GQ},
                        {"mvkey", &mvkey_info, AK_MV}};
    for (const auto &id : idents) {
        filename = key_name(id.what, ident);
        // A missing file leaves the slot null and the flag clear, so that scheme is not offered. A
        // file that cannot be decrypted still ends the daemon, as in_setup is set.
        if ((*id.slot = crypto_key(filename.c_str(), passwd, nullptr)) != nullptr)
            crypto_flags |= id.flag;
    }

    // Anyone who knew the server seed could compute every client's cookie.
    if (ntp_crypto_random_buf(&sys_private, sizeof sys_private) != 0) {
        msyslog(LOG_ERR, "crypto_setup: no random numbers for the server seed");
        setup_fail();
    }

    // The digest's NID goes into the upper 16 bits, from which recv_assoc reads the other side's.
    // AK_ENABLED makes a second call return at the top.
    crypto_flags |= AK_ENABLED | (static_cast<u_int32>(cinf->nid) << 16);
    in_setup = false;
    // From here on an undecodable key is only logged, and the second password is no longer tried.
    fallback_passwd.clear();
    const char *ln = OBJ_nid2ln(cinf->nid);
    char statstr[MAX_PATH_LEN + 100];
    std::snprintf(statstr, sizeof statstr, "setup 0x%x host %s %s", crypto_flags, hostname,
                  ln != nullptr ? ln : "unknown");
    record_crypto_stats(nullptr, statstr);
    if (debug)
        mprintf("crypto_setup: %s\n", statstr);
}

void crypto_reset_for_test(void)
{
    // The cache owns the keys, so host_pkey, sign_pkey and the identity slots are only cleared
    // below. The link is saved before its entry is freed.
    while (pkinfo != nullptr) {
        pkey_info *next = pkinfo->link;
        EVP_PKEY_free(pkinfo->pkey);
        std::free(pkinfo->name);
        std::free(pkinfo);
        pkinfo = next;
    }
    while (cinfo != nullptr) {
        cert_info *next = cinfo->link;
        cert_free(cinfo);
        cinfo = next;
    }
    cert_host = nullptr;
    host_pkey = sign_pkey = nullptr;
    sign_digest = nullptr;
    sign_siglen = 0;
    iffkey_info = gqkey_info = mvkey_info = nullptr;
    // This also frees the text behind sys_hostname, which is why that pointer is cleared next
    // without a free of its own.
    value_free(&hostval);
    value_free(&pubkey);
    value_free(&tai_leap);
    sys_hostname = nullptr;
    std::free(sys_groupname);
    sys_groupname = nullptr;
    replace(&host_filename, nullptr);
    replace(&ident_filename, nullptr);
    replace(&rand_file, nullptr);
    replace(&passwd, nullptr);
    // Clearing the flags removes AK_ENABLED, so crypto_setup can run again.
    crypto_flags = 0;
    crypto_nid = KEY_TYPE_MD5;
    in_setup = false;
    fallback_passwd.clear();
}
