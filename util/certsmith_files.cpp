// certsmith's files: writing a key file and its link without ever writing
// through a link planted in their place, and reading the keys of one.
#include "certsmith.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include "ntp_crypto_rand.h"
#include "ntp_syslog.h"

namespace {

// Bounds both loops that create a temporary entry. A further try is made only when the random name
// already exists; other errors end the loop at once.
constexpr int kTempTries = 100;

// A name for a temporary entry in the current directory that no one can
// have guessed beforehand.
std::string temp_name(const char *what)
{
    // Eight random bytes become sixteen hex digits, high half first: 0x3f is appended as "3" and
    // then "f".
    unsigned char raw[8];
    // An empty string means that no random bytes were to be had, so callers must test for it
    // before using the name.
    if (ntp_crypto_random_buf(raw, sizeof raw) != 0)
        return {};
    std::string name = std::string(".") + what + "-";
    static const char hex[] = "0123456789abcdef";
    for (const unsigned char byte : raw) {
        name += hex[byte >> 4];
        name += hex[byte & 0xf];
    }
    return name;
}

// perror prints the current errno, so callers put the error they mean to report back into errno
// after any cleanup.
[[noreturn]] void write_failed(const char *what)
{
    perror(what);
    exit(CERTSMITH_FAIL);
}

// Replaces the link of a file just completed: a new link under a
// temporary name is renamed onto the link's name, so that whatever stood
// there (a link, a file) is replaced and never written through.
void replace_link(const keyfile_out &out)
{
    for (int i = 0; i < kTempTries; i++) {
        const std::string tmp = temp_name("ntpkey-link");
        if (tmp.empty())
            break;
        if (symlink(out.name.c_str(), tmp.c_str()) != 0) {
            if (errno == EEXIST)
                continue;
            break;
        }
        if (rename(tmp.c_str(), out.linkname.c_str()) == 0)
            return;
        // unlink may overwrite errno, and the message below has to give the reason the rename
        // failed.
        const int saved = errno;
        unlink(tmp.c_str());
        errno = saved;
        break;
    }
    // Every failure ends here with a message only: the key file already stands under its final
    // name, so the run goes on without the new link.
    perror(out.kind.c_str());
}

}  // namespace

bool name_is_safe(const char *name)
{
    for (const char *cp = name; *cp != '\0'; cp++) {
        // Where char is signed, a byte such as 0xc3 would be negative and pass for a control
        // character; as unsigned it is 195 and is accepted.
        const auto ch = static_cast<unsigned char>(*cp);
        if (ch == '/' || ch < 0x20 || ch == 0x7f)
            return false;
    }
    return true;
}

// The caller owns the result and hands it to fclose_keyfile, which deletes it. The file name
// carries owner and the fstamp of this moment, while the link always carries hostname, so the two
// can differ for group files.
keyfile_out *fheader(const char *kind, const char *link, const char *owner, mode_t mode)
{
    auto *out = new keyfile_out;
    out->kind = kind;
    out->name = std::string("ntpkey_") + kind + "_" + owner + "." + std::to_string(fstamp);
    if (link != nullptr)
        out->linkname = std::string("ntpkey_") + link + "_" + hostname;
    if (out->name.size() > MAX_FILE_NAME || out->linkname.size() > MAX_FILE_NAME) {
        fprintf(stderr, "File name %s is longer than %zu bytes\n", out->name.c_str(),
                MAX_FILE_NAME);
        exit(CERTSMITH_FAIL);
    }

    int fd = -1;
    for (int i = 0; i < kTempTries && fd < 0; i++) {
        out->tmpname = temp_name("ntpkey");
        if (out->tmpname.empty())
            break;
        // O_EXCL makes open fail on an existing entry, even a link, so the descriptor always
        // belongs to a new file.
        fd = open(out->tmpname.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
        write_failed("Write");
    // The mode exactly, whatever the umask says.
    if (fchmod(fd, mode) != 0 || (out->fp = fdopen(fd, "w")) == nullptr) {
        const int saved = errno;
        close(fd);
        unlink(out->tmpname.c_str());
        errno = saved;
        write_failed("Write");
    }
    if (link != nullptr) {
        fprintf(stderr, "Generating new %s file and link\n", link);
        fprintf(stderr, "%s->%s\n", out->linkname.c_str(), out->name.c_str());
    }
    char when[64];
    // ctime_r ends its text with a newline, as the substitute does, so the format below leaves a
    // blank line after the two header lines.
    if (ctime_r(&epoch, when) == nullptr)
        std::snprintf(when, sizeof when, "%s\n", "(unknown time)");
    fprintf(out->fp, "# %s\n# %s\n", out->name.c_str(), when);
    return out;
}

void fclose_keyfile(keyfile_out *out)
{
    // The data is flushed and synced before the rename, so that the final name is not given to a
    // half-written file. errno is saved next because fclose may change it.
    const bool written = fflush(out->fp) == 0 && fsync(fileno(out->fp)) == 0;
    const int saved = errno;
    const bool closed = fclose(out->fp) == 0;
    out->fp = nullptr;
    // The tests run in order, so the rename happens only after a good write and close.
    if (!written || !closed || rename(out->tmpname.c_str(), out->name.c_str()) != 0) {
        const int err = written ? errno : saved;
        unlink(out->tmpname.c_str());
        errno = err;
        write_failed("Write");
    }
    // The link comes last, when the file it names exists.
    if (!out->linkname.empty())
        replace_link(*out);
    delete out;
}

std::string followlink(const char *name)
{
    char target[MAX_FILE_NAME + 1];
    // readlink adds no terminator, so the returned length sets the size of the string; an entry
    // that is no link gives -1 and thus an empty result.
    const ssize_t len = readlink(name, target, sizeof target - 1);
    if (len <= 0)
        return {};
    return std::string(target, static_cast<size_t>(len));
}

// The caller owns the returned key. With list, it is the same pointer as list[0] and must be freed
// only once. A null return leaves *stamp and list untouched, so main's fstamp then keeps its
// earlier value.
EVP_PKEY *readkey(const char *path, const char *password, u_int *stamp, EVP_PKEY **list)
{
    std::string text;
    if (!keyfile_load(path, &text)) {
        // Absent is the usual case; anything else is worth a line.
        if (errno != ENOENT)
            fprintf(stderr, "%s: %s\n", path, strerror(errno));
        return nullptr;
    }
    tstamp_t filestamp = 0;
    switch (keyfile_stamp(text, &filestamp)) {
    case KEYFILE_STAMP_OK: break;
    case KEYFILE_EMPTY: fprintf(stderr, "Empty key file %s\n", path); return nullptr;
    case KEYFILE_NO_STAMP:
        fprintf(stderr, "No filestamp found in %s\n", path);
        OPENSSL_cleanse(text.data(), text.size());
        return nullptr;
    case KEYFILE_BAD_STAMP:
        fprintf(stderr, "Invalid filestamp found in %s\n", path);
        OPENSSL_cleanse(text.data(), text.size());
        return nullptr;
    }

    bio_ptr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    EVP_PKEY *first = nullptr;
    int count = 0;
    // The limit keeps one slot for the end mark: 99 keys fill entries 0 to 98 and the null goes
    // into entry 99.
    while (bio && count < MAX_KEYS_READ) {
        EVP_PKEY *key = keyfile_read_pkey(bio.get(), password);
        if (key == nullptr)
            break;
        if (debug > 0)
            fprintf(stderr, "%s", keyfile_public_text(key).c_str());
        if (list != nullptr)
            list[count] = key;
        // Without list, only the first key is kept; later ones are freed here, since nothing else
        // would hold them.
        if (first == nullptr)
            first = key;
        else if (list == nullptr)
            EVP_PKEY_free(key);
        count++;
    }
    if (list != nullptr)
        list[count] = nullptr;
    if (first == nullptr) {
        // The password is not named: it may be someone's secret mistyped.
        fprintf(stderr, "Corrupt file %s or wrong password\n%s\n", path,
                keyfile_error_text().c_str());
        exit(CERTSMITH_FAIL);
    }
    // The loop normally ends on a failed read at the end of the text, whose errors would otherwise
    // show up in a later message.
    ERR_clear_error();
    // The memory BIO reads text in place, so it is released before the buffer is wiped.
    bio.reset();
    OPENSSL_cleanse(text.data(), text.size());
    *stamp = filestamp;
    return first;
}
