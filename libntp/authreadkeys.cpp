// The symmetric key file: one key a line, "identifier type key", read into
// the key store in place of the symmetric keys read before.
#include "ntp_keys.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <openssl/crypto.h>

#include "ntp_syslog.h"

namespace {

// fgets buffer: a longer line is read, and parsed, in pieces.
constexpr int kLineBuffer = 512;
// Keys up to this many characters are their own secret; longer ones are
// hexadecimal.
constexpr size_t kMaxTextKey = 20;
// Hexadecimal digits read at most (a secret of 20 octets).
constexpr size_t kMaxHexDigits = 40;

struct FileClose {
    void operator()(FILE *fp) const noexcept { std::fclose(fp); }
};
using file_ptr = std::unique_ptr<FILE, FileClose>;

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The identifier's value as atoi reads it (sign, leading digits, the rest
// ignored), but saturated instead of wrapping, so that no huge number
// becomes a small identifier.
long long key_number(const char *token)
{
    return std::strtoll(token, nullptr, 10);
}

// Stores the key of one line; a bad key is logged and stores nothing.
void store_key(keyid_t keyno, int keytype, const char *token)
{
    const size_t len = std::strlen(token);
    if (len <= kMaxTextKey) {
        MD5auth_setkey(keyno, keytype, reinterpret_cast<const u_char *>(token),
                       static_cast<int>(len));
        return;
    }

    u_char secret[kMaxHexDigits / 2] = {};
    size_t digits = 0;
    for (; digits < len && digits < kMaxHexDigits; digits++) {
        const int value = hex_value(token[digits]);
        if (value < 0) {
            msyslog(LOG_ERR, "authreadkeys: invalid hex digit for key %d", static_cast<int>(keyno));
            OPENSSL_cleanse(secret, sizeof secret);
            return;
        }
        if (digits % 2 == 0)
            secret[digits / 2] = static_cast<u_char>(value << 4);
        else
            secret[digits / 2] |= static_cast<u_char>(value);
    }
    MD5auth_setkey(keyno, keytype, secret, static_cast<int>(digits / 2));
    OPENSSL_cleanse(secret, sizeof secret);
}

// Reads one line (or piece of one) into the store.
void read_key_line(char *line)
{
    char *cursor = line;
    char *token = nexttok(&cursor);
    if (token == nullptr)
        return;

    const long long number = key_number(token);
    if (number == 0) {
        msyslog(LOG_ERR, "authreadkeys: cannot change key %s", token);
        return;
    }
    if (number < 0 || number > NTP_MAXKEY) {
        msyslog(LOG_ERR, "authreadkeys: key %s > %d reserved for Autokey", token, NTP_MAXKEY);
        return;
    }
    const auto keyno = static_cast<keyid_t>(number);
    const int keyno_text = static_cast<int>(keyno);

    token = nexttok(&cursor);
    if (token == nullptr) {
        msyslog(LOG_ERR, "authreadkeys: no key type for key %d", keyno_text);
        return;
    }
    const int keytype = keytype_from_text(token, nullptr);
    if (keytype == 0) {
        msyslog(LOG_ERR, "authreadkeys: invalid type for key %d", keyno_text);
        return;
    }
    if (ntp_digest_bytype(keytype) == nullptr) {
        msyslog(LOG_ERR, "authreadkeys: no algorithm for key %d", keyno_text);
        return;
    }

    token = nexttok(&cursor);
    if (token == nullptr) {
        msyslog(LOG_ERR, "authreadkeys: no key for key %d", keyno_text);
        return;
    }
    store_key(keyno, keytype, token);
}

} // namespace

char *nexttok(char **cursor)
{
    char *cp = *cursor;
    while (*cp == ' ' || *cp == '\t')
        cp++;
    char *start = cp;
    while (*cp != '\0' && *cp != '\n' && *cp != ' ' && *cp != '\t' && *cp != '#')
        cp++;
    if (cp == start) {
        *cursor = cp;
        return nullptr;
    }
    // After a newline, a comment or the end nothing more is read.
    const bool blank = *cp == ' ' || *cp == '\t';
    *cp = '\0';
    if (blank)
        cp++;
    *cursor = cp;
    return start;
}

int authreadkeys(const char *file)
{
    file_ptr fp(std::fopen(file, "r"));
    if (!fp) {
        msyslog(LOG_ERR, "authreadkeys: file %s: %m", file);
        return 0;
    }
    if (!ssl_init_done)
        ssl_init();
    auth_delkeys();

    char buf[kLineBuffer];
    while (std::fgets(buf, sizeof buf, fp.get()) != nullptr) {
        read_key_line(buf);
        OPENSSL_cleanse(buf, sizeof buf);
    }
    return 1;
}
