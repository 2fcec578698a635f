// clockprobe's key file reader and its message authentication codes.
#include "clockprobe_crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ntp_malloc.h"
#include "ntp_ssl.h"
#include "ntp_syslog.h"

struct key *key_ptr;
int key_cnt;

namespace {

constexpr size_t kMaxLine = 199;          // characters of a key-file line
constexpr size_t kMaxFile = 1024 * 1024;  // octets read of a key file
constexpr size_t kMaxType = 9;
constexpr size_t kMaxSecretText = 128;
constexpr size_t kMaxTextSecret = 20;  // longer secrets are hexadecimal

struct file_closer {
    void operator()(FILE *f) const { std::fclose(f); }
};

// Every key read lives until exit; its secret is wiped then.
void wipe_keys()
{
    for (key *k = key_ptr; k != nullptr; k = k->next)
        OPENSSL_cleanse(k->key_seq, sizeof k->key_seq);
}

int hexval(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The next blank-separated token of line from *pos, or an empty view.
std::string_view next_token(std::string_view line, size_t *pos)
{
    size_t at = *pos;
    while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at])))
        at++;
    size_t end = at;
    while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end])))
        end++;
    *pos = end;
    return line.substr(at, end - at);
}

// A decimal int as "%d" reads it (optional sign); false outside int range
// or when the token is not a number.
bool parse_id(std::string_view tok, int *id)
{
    std::string text(tok);
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return false;
    *id = static_cast<int>(v);
    return true;
}

// Fills k's secret from its text: a text of up to 20 characters is the
// secret itself, a longer one an even count of hexadecimal digits.
bool decode_secret(std::string_view secret, key *k)
{
    if (secret.size() <= kMaxTextSecret) {
        std::memcpy(k->key_seq, secret.data(), secret.size());
        k->key_len = static_cast<int>(secret.size());
        return true;
    }
    if (secret.size() % 2 != 0)
        return false;
    for (size_t i = 0; i < secret.size(); i += 2) {
        const int hi = hexval(secret[i]);
        const int lo = hexval(secret[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        k->key_seq[i / 2] = static_cast<char>(hi * 16 + lo);
    }
    k->key_len = static_cast<int>(secret.size() / 2);
    return true;
}

// One line with the comment cut off: the parser's item count (-1 for a
// line without any item); *valid when all three are there and good.
int parse_line(std::string_view line, key *k, bool *valid)
{
    *valid = false;
    const size_t hash = line.find('#');
    if (hash != std::string_view::npos)
        line = line.substr(0, hash);
    size_t pos = 0;
    const std::string_view id_tok = next_token(line, &pos);
    if (id_tok.empty())
        return -1;
    if (!parse_id(id_tok, &k->key_id))
        return 0;
    const std::string_view type_tok = next_token(line, &pos);
    if (type_tok.empty() || type_tok.size() > kMaxType)
        return 1;
    std::memcpy(k->type, type_tok.data(), type_tok.size());
    k->type[type_tok.size()] = '\0';
    const std::string_view secret_tok = next_token(line, &pos);
    if (secret_tok.empty())
        return 2;
    // A secret that does not fit is refused, never cut to what fits.
    *valid = secret_tok.size() <= kMaxSecretText && decode_secret(secret_tok, k);
    return 3;
}

// A digest too long for a MAC can never authenticate: such a key is
// refused with the library's message. Unknown names stay (they make no
// digest, as the key-type look-up decides when the key is used).
bool usable_type(const char *type)
{
    if (keytype_from_text(type, nullptr) == 0)
        return true;
    size_t digest_len = 0;
    return keytype_from_text(type, &digest_len) != 0;
}

}  // namespace

int auth_init(const char *keyfile, struct key **keys)
{
    std::unique_ptr<FILE, file_closer> keyf(std::fopen(keyfile, "r"));
    if (!keyf) {
        if (debug)
            std::printf("clockprobe auth_init: Couldn't open key file %s for reading!\n", keyfile);
        return -1;
    }
    key_cnt = 0;
    key **tail = keys;
    while (*tail != nullptr)
        tail = &(*tail)->next;

    std::string line;
    size_t total = 0;
    int line_cnt = 0;
    bool eof = false;
    while (!eof) {
        line.clear();
        bool too_long = false;
        int c;
        // A line is read whole or refused whole: never in pieces.
        while ((c = std::fgetc(keyf.get())) != EOF && c != '\n') {
            if (++total > kMaxFile)
                break;
            if (line.size() < kMaxLine)
                line.push_back(static_cast<char>(c));
            else
                too_long = true;
        }
        if (total > kMaxFile) {
            msyslog(LOG_ERR, "auth_init: key file %s is longer than %zu octets, reading stopped",
                    keyfile, kMaxFile);
            break;
        }
        if (c == EOF) {
            eof = true;
            if (line.empty() && !too_long)
                break;
        }
        total++;
        if (too_long) {
            msyslog(LOG_DEBUG, "auth_init: line %d is longer than %zu characters, skipping it.",
                    line_cnt, kMaxLine);
        } else {
            key candidate{};
            bool valid = false;
            const int items = parse_line(line, &candidate, &valid);
            if (valid && usable_type(candidate.type)) {
                key *k = static_cast<key *>(emalloc_zero(sizeof(key)));
                *k = candidate;
                k->next = nullptr;
                *tail = k;
                tail = &k->next;
                key_cnt++;
            } else {
                msyslog(LOG_DEBUG, "auth_init: scanf %d items, skipping line %d.", items, line_cnt);
            }
            OPENSSL_cleanse(&candidate, sizeof candidate);
        }
        OPENSSL_cleanse(line.data(), line.size());
        line_cnt++;
    }
    static bool wipe_registered = false;
    if (!wipe_registered) {
        wipe_registered = true;
        std::atexit(wipe_keys);
    }
    key_ptr = *keys;
    return key_cnt;
}

void get_key(int key_id, struct key **d_key)
{
    for (key *itr = key_ptr; itr != nullptr; itr = itr->next) {
        if (itr->key_id == key_id) {
            *d_key = itr;
            return;
        }
    }
}

int make_mac(const void *pkt_data, int pkt_size, int mac_size, const struct key *cmp_key,
             void *digest)
{
    if (cmp_key->key_len < 0 || cmp_key->key_len > 64 || pkt_size < 0 || (pkt_size % 4) != 0)
        return 0;
    if (!ssl_init_done)
        ssl_init();
    const int type = keytype_from_text(cmp_key->type, nullptr);
    if (type == 0)
        return 0;
    u_char md[EVP_MAX_MD_SIZE];
    u_int len = 0;
    if (!ntp_digest_parts(type, cmp_key->key_seq, static_cast<size_t>(cmp_key->key_len), pkt_data,
                          static_cast<size_t>(pkt_size), md, &len))
        return 0;
    if (mac_size < 0 || len > static_cast<u_int>(mac_size))
        return 0;
    std::memcpy(digest, md, len);
    return static_cast<int>(len);
}

int auth_md5(const void *pkt_data, int pkt_size, int mac_size, const struct key *cmp_key)
{
    if (mac_size > CP_MAX_MAC_LEN || mac_size < 0)
        return 0;
    u_char digest[CP_MAX_MAC_LEN];
    const int hash_len = make_mac(pkt_data, pkt_size, CP_MAX_MAC_LEN, cmp_key, digest);
    if (hash_len == 0 || mac_size < hash_len)
        return 0;
    const u_char *received = static_cast<const u_char *>(pkt_data) + pkt_size + 4;
    return CRYPTO_memcmp(digest, received, static_cast<size_t>(hash_len)) == 0 ? 1 : 0;
}
