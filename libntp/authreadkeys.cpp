// The symmetric key file: one key a line, "identifier type key", read into
// the key store in place of the symmetric keys read before.
#include "ntp_keys.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <openssl/crypto.h>

#include "ntp_syslog.h"

namespace {

// The longest line read: a longer one is refused whole, so that no text
// past this column (even inside a comment) can ever define a key.
constexpr size_t kMaxLine = 511;
// The most octets read from one file: a file of every possible key is
// about 4 MB, so anything beyond this is not a key file (a device such as
// /dev/zero would otherwise be read for ever).
constexpr long kMaxFileOctets = 16L * 1024 * 1024;
// Bad lines reported one by one, per file; the rest are counted.
constexpr int kMaxLineMessages = 20;
// The most octets of digest a MAC field carries after the key identifier.
constexpr size_t kMaxDigest = 20;
// Keys up to this many characters are their own secret; longer ones are
// hexadecimal.
constexpr size_t kMaxTextKey = 20;
// Hexadecimal digits read at most (a secret of 20 octets).
constexpr size_t kMaxHexDigits = 40;

struct FileClose {
    void operator()(FILE *fp) const noexcept { std::fclose(fp); }
};
using file_ptr = std::unique_ptr<FILE, FileClose>;

// Messages about bad lines left for the file being read: a file that is
// not a key file at all (random data) must not flood the log.
int line_messages_left;
long line_messages_unshown;

void bad_line(const char *fmt, ...) NTP_PRINTF(1, 2);
void bad_line(const char *fmt, ...)
{
    if (line_messages_left <= 0) {
        line_messages_unshown++;
        return;
    }
    line_messages_left--;
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    msyslog(LOG_ERR, "%s", text);
}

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
long long key_number(const char *token) { return std::strtoll(token, nullptr, 10); }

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
            bad_line("authreadkeys: invalid hex digit for key %d", static_cast<int>(keyno));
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

// Whether a token is a decimal number and nothing else (a sign allowed).
bool is_number(const char *token)
{
    const char *cp = token;
    if (*cp == '+' || *cp == '-')
        cp++;
    if (*cp == '\0')
        return false;
    for (; *cp != '\0'; cp++)
        if (*cp < '0' || *cp > '9')
            return false;
    return true;
}

// Reads one line (or piece of one) into the store.
void read_key_line(char *line, const char *file, int lineno)
{
    char *cursor = line;
    char *token = nexttok(&cursor);
    if (token == nullptr)
        return;

    // An identifier that is no number is not shown: a file named as the
    // key file by mistake (one of passwords, say) must not reach the log.
    const long long number = key_number(token);
    const bool shown = is_number(token);
    if (number == 0) {
        if (shown)
            bad_line("authreadkeys: cannot change key %s", token);
        else
            bad_line(
                "authreadkeys: file %s line %d: cannot change key, its identifier is no "
                "number",
                file, lineno);
        return;
    }
    if (number < 0 || number > NTP_MAXKEY) {
        if (shown)
            bad_line("authreadkeys: key %s > %d reserved for Autokey", token, NTP_MAXKEY);
        else
            bad_line("authreadkeys: file %s line %d: key > %d reserved for Autokey", file, lineno,
                     NTP_MAXKEY);
        return;
    }
    const auto keyno = static_cast<keyid_t>(number);
    const int keyno_text = static_cast<int>(keyno);

    token = nexttok(&cursor);
    if (token == nullptr) {
        bad_line("authreadkeys: no key type for key %d", keyno_text);
        return;
    }
    const int keytype = keytype_from_text(token, nullptr);
    if (keytype == 0) {
        bad_line("authreadkeys: invalid type for key %d", keyno_text);
        return;
    }
    if (ntp_digest_bytype(keytype) == nullptr) {
        bad_line("authreadkeys: no algorithm for key %d", keyno_text);
        return;
    }
    // A longer digest makes a MAC that every receiver, this one included,
    // takes for an extension field: the key could never authenticate.
    const size_t digest_len = ntp_digest_length(keytype);
    if (digest_len > kMaxDigest) {
        bad_line(
            "authreadkeys: key %d type %s: its %zu-octet digests are longer than the %zu "
            "octets a MAC can carry; key ignored",
            keyno_text, keytype_name(keytype), digest_len, kMaxDigest);
        return;
    }

    token = nexttok(&cursor);
    if (token == nullptr) {
        bad_line("authreadkeys: no key for key %d", keyno_text);
        return;
    }
    store_key(keyno, keytype, token);
}

}  // namespace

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

    char buf[kMaxLine + 2];
    long octets = 0;
    int lineno = 0;
    line_messages_left = kMaxLineMessages;
    line_messages_unshown = 0;
    bool too_big = false;
    for (;;) {
        // One line, bounded: at most kMaxLine characters are kept; a longer
        // line is read to its end and refused.
        size_t len = 0;
        bool too_long = false;
        int c;
        while ((c = std::getc(fp.get())) != EOF) {
            if (++octets > kMaxFileOctets) {
                too_big = true;
                break;
            }
            if (c == '\n')
                break;
            if (len < kMaxLine)
                buf[len++] = static_cast<char>(c);
            else
                too_long = true;
        }
        if (too_big)
            break;
        if (c == EOF && len == 0 && !too_long)
            break;
        lineno++;
        buf[len] = '\0';
        if (too_long) {
            bad_line("authreadkeys: file %s line %d: longer than %zu characters, ignored", file,
                     lineno, kMaxLine);
        } else {
            read_key_line(buf, file, lineno);
        }
        OPENSSL_cleanse(buf, sizeof buf);
        if (c == EOF)
            break;
    }
    if (line_messages_unshown > 0)
        msyslog(LOG_ERR, "authreadkeys: file %s: %ld more bad lines ignored", file,
                line_messages_unshown);
    if (too_big) {
        // Not a key file: none of what was read from it stays.
        msyslog(LOG_ERR, "authreadkeys: file %s: longer than %ld octets, no keys read from it",
                file, kMaxFileOctets);
        auth_delkeys();
        return 0;
    }
    return 1;
}
