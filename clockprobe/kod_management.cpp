// The kiss-of-death database: a sorted array in memory, a text file on disk.
#include "kod_management.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "ntp_malloc.h"
#include "ntp_sysclock.h"
#include "ntp_syslog.h"

namespace {

// Loads remembered servers from a text file into one vector, answers lookups on it, changes it and
// saves it again. kod_init_kod_db must run first: it clears the shared state, keeps the file name,
// reads and checks the text, and ends with a trial write whose success sets writeback. After that
// search_entry hands out copies, while add_entry and delete_entry change only memory. The exit
// handler saves the vector through write_kod_db, which tries a replacement file first and writes
// in place otherwise.
constexpr size_t kMaxLine = 271;              // characters of a line
constexpr size_t kMaxFile = 4 * 1024 * 1024;  // octets of the file
constexpr size_t kMaxHostname = 254;
constexpr size_t kMaxType = 4;

std::vector<kod_entry> kod_db;  // sorted by address text, byte-wise
std::string kod_db_file;
// Guards the file: it stays false after a failed load, so the exit handler cannot replace a file
// that was not fully understood with a shorter list.
bool writeback = false;  // the load and its trial write worked
// kod_reset leaves this set, because a registered exit handler stays registered; a second load
// then does not add it twice.
bool atexit_registered = false;

int kod_db_cnt() { return static_cast<int>(kod_db.size()); }

time_t now_seconds()
{
    struct timespec ts;
    if (sysclock_gettime(CLOCK_REALTIME, &ts) != 0)
        return 0;
    return ts.tv_sec;
}

struct file_closer {
    void operator()(FILE *f) const { std::fclose(f); }
};

// The whole file, at most kMaxFile octets; false when it cannot be read.
bool read_all(FILE *f, std::string *out, bool *too_big)
{
    char buf[4096];
    size_t n;
    *too_big = false;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        // Tested before the append, so out never grows past the limit; a file of exactly kMaxFile
        // octets still passes.
        if (out->size() + n > kMaxFile) {
            *too_big = true;
            return false;
        }
        out->append(buf, n);
    }
    return !std::ferror(f);
}

bool all_hex(const std::string &s)
{
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// "%16.16llx %s %s": the time stamp, the code and the address of a line
// whose two spaces have been counted already.
bool parse_entry(const std::string &line, kod_entry *e)
{
    const size_t sp1 = line.find(' ');
    const size_t sp2 = line.find(' ', sp1 + 1);
    const std::string stamp = line.substr(0, sp1);
    const std::string type = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string host = line.substr(sp2 + 1);
    // Sixteen hex digits fill 64 bits exactly, so strtoull below cannot overflow; the digit test
    // also bars a sign or 0x, which strtoull would accept.
    if (stamp.empty() || stamp.size() > 16 || !all_hex(stamp))
        return false;
    if (type.empty() || type.size() > kMaxType || host.empty() || host.size() > kMaxHostname)
        return false;
    *e = kod_entry{};
    e->timestamp = static_cast<time_t>(std::strtoull(stamp.c_str(), nullptr, 16));
    std::memcpy(e->type, type.data(), type.size());
    std::memcpy(e->hostname, host.data(), host.size());
    return true;
}

// Writes every entry to f; false when a write or the flush failed.
bool write_entries(FILE *f)
{
    for (const kod_entry &e : kod_db) {
        if (std::fprintf(f, "%16.16llx %s %s\n", static_cast<unsigned long long>(e.timestamp),
                         e.type, e.hostname) < 0)
            return false;
    }
    // Small writes may sit in the stdio buffer, so a full disk can show up only at this flush;
    // replace_file also needs the data in the kernel before its fsync.
    return std::fflush(f) == 0 && !std::ferror(f);
}

// A regular file is replaced by a complete new one beside it, so that a
// write that fails half-way leaves the old file whole. 1 written, 0 failed,
// -1 when the name is no regular file or no new file can be made there.
int replace_file(const std::string &name)
{
    struct stat st;
    // lstat does not follow links, so a symbolic link, like a device such as /dev/null, gives -1
    // and write_kod_db writes in place instead of renaming over it.
    if (lstat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; attempt++) {
        tmp = name + ".tmp" + std::to_string(getpid()) + "." + std::to_string(attempt);
        fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  st.st_mode & 07777);
        if (fd < 0 && errno != EEXIST)
            return -1;
    }
    if (fd < 0)
        return -1;
    (void)fchmod(fd, st.st_mode & 07777);
    FILE *f = fdopen(fd, "w");
    if (f == nullptr) {
        close(fd);
        unlink(tmp.c_str());
        return -1;
    }
    bool ok = write_entries(f) && fsync(fd) == 0;
    // fclose comes first in the expression so that f is closed even when the write failed; it also
    // closes fd.
    ok = (std::fclose(f) == 0) && ok;
    // The rename swaps the complete file in as one step, and only after fsync and fclose
    // succeeded; otherwise the old file stays and the temporary one is removed.
    if (ok && std::rename(tmp.c_str(), name.c_str()) == 0)
        return 1;
    const int saved = errno;
    unlink(tmp.c_str());
    errno = saved;
    msyslog(LOG_WARNING, "Can't write KOD db file %s: %m", name.c_str());
    return 0;
}

// Opens the name itself for writing; as root never through a link planted there.
FILE *open_in_place(const std::string &name)
{
    int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    if (geteuid() == 0)
        flags |= O_NOFOLLOW;
    const int fd = open(name.c_str(), flags, 0644);
    if (fd < 0)
        return nullptr;
    FILE *f = fdopen(fd, "w");
    if (f == nullptr)
        close(fd);
    return f;
}

// Creates every missing directory of the name with mode 0755.
bool make_parents(const std::string &name)
{
    // Starting at 1 skips the root slash: for "/var/db/kod" the calls make "/var" and "/var/db",
    // and the last component is left for open to create.
    for (size_t at = name.find('/', 1); at != std::string::npos; at = name.find('/', at + 1)) {
        const std::string part = name.substr(0, at);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            msyslog(LOG_ERR, "mkdir(%s) failed: %m", part.c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

void kod_reset(void)
{
    kod_db.clear();
    kod_db_file.clear();
    writeback = false;
}

int search_entry(const char *hostname, struct kod_entry **eptr)
{
    // Counted first so that the array is allocated at its exact size; more than one match is
    // possible because loaded lines are not checked for duplicate addresses.
    int resc = 0;
    for (const kod_entry &e : kod_db)
        if (std::strcmp(e.hostname, hostname) == 0)
            resc++;
    if (resc == 0) {
        *eptr = nullptr;
        return 0;
    }
    *eptr = static_cast<kod_entry *>(emalloc(static_cast<size_t>(resc) * sizeof(kod_entry)));
    int b = 0;
    for (const kod_entry &e : kod_db)
        if (std::strcmp(e.hostname, hostname) == 0)
            (*eptr)[b++] = e;
    return resc;
}

void add_entry(const char *hostname, const char *type)
{
    kod_entry pke{};
    pke.timestamp = now_seconds();
    // Copies four octets whatever they hold, so type must point to at least four readable ones.
    std::memcpy(pke.type, type, kMaxType);
    pke.type[kMaxType] = '\0';
    std::snprintf(pke.hostname, sizeof pke.hostname, "%.254s", hostname);

    auto it = kod_db.begin();
    while (it != kod_db.end() && std::strcmp(it->hostname, pke.hostname) < 0)
        ++it;
    if (it != kod_db.end() && std::strcmp(it->hostname, pke.hostname) == 0) {
        it->timestamp = pke.timestamp;
        return;
    }
    kod_db.insert(it, pke);
}

void delete_entry(const char *hostname, const char *type)
{
    for (auto it = kod_db.begin(); it != kod_db.end(); ++it) {
        if (std::strcmp(it->hostname, hostname) == 0 && std::strcmp(it->type, type) == 0) {
            kod_db.erase(it);
            return;
        }
    }
}

void atexit_write_kod_db(void)
{
    if (writeback)
        write_kod_db();
}

int write_kod_db(void)
{
    const std::string &name = kod_db_file;
    // 1 and 0 are final; only -1 falls through to the in-place write, so a failed replacement
    // never truncates the old file.
    const int replaced = replace_file(name);
    if (replaced >= 0)
        return replaced;

    FILE *f = open_in_place(name);
    if (f == nullptr && !name.empty()) {
        if (!make_parents(name))
            return 0;
        f = open_in_place(name);
    }
    if (f == nullptr) {
        msyslog(LOG_WARNING, "Can't open KOD db file %s for writing: %m", name.c_str());
        return 0;
    }
    const bool ok = write_entries(f);
    if (std::fclose(f) != 0 || !ok) {
        msyslog(LOG_WARNING, "Can't write KOD db file %s: %m", name.c_str());
        return 0;
    }
    return 1;
}

void kod_init_kod_db(const char *db_file, int readonly)
{
    if (debug > 1)
        std::printf("Initializing KOD DB...\n");
    kod_reset();
    kod_db_file = db_file;

    std::unique_ptr<FILE, file_closer> db_s(std::fopen(db_file, "r"));
    if (!db_s) {
        msyslog(LOG_WARNING, "kod_init_kod_db(): Cannot open KoD db file %s: %m", db_file);
        return;
    }
    if (debug)
        std::printf("Starting to read KoD file %s...\n", db_file);

    std::string text;
    bool too_big = false;
    if (!read_all(db_s.get(), &text, &too_big)) {
        if (too_big)
            msyslog(LOG_WARNING, "KoD db file %s is larger than %zu octets, not read", db_file,
                    kMaxFile);
        else
            msyslog(LOG_WARNING, "An error occured while parsing the KoD db file %s", db_file);
        return;
    }
    db_s.reset();

    // Lines that hold exactly two spaces; the last one may lack its newline.
    std::vector<std::string> lines;
    const bool quiet = std::strcmp(db_file, "/dev/null") == 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos)
            nl = text.size();
        const std::string line = text.substr(at, nl - at);
        at = nl + 1;
        if (line.empty())
            continue;
        const char *why = nullptr;
        if (line.size() > kMaxLine)
            why = "line too long";
        else if (std::count(line.begin(), line.end(), ' ') != 2)
            why = "missing space";
        if (why != nullptr) {
            if (!quiet)
                msyslog(LOG_DEBUG, "Syntax error in KoD db file %s in line %i (%s)", db_file,
                        static_cast<int>(lines.size()) + 1, why);
            // Every line is checked before any is parsed, so a syntax error leaves the database
            // empty and writeback false.
            return;
        }
        lines.push_back(line);
    }

    if (lines.empty()) {
        if (debug > 1)
            std::printf("KoD DB %s empty.\n", db_file);
    } else {
        if (debug > 1)
            std::printf("KoD DB %s contains %d entries, reading...\n", db_file,
                        static_cast<int>(lines.size()));
        kod_db.reserve(lines.size());
        for (const std::string &line : lines) {
            kod_entry e;
            if (!parse_entry(line, &e)) {
                msyslog(LOG_WARNING, "An error occured while parsing the KoD db file %s", db_file);
                // Entries from earlier lines stay in memory, but writeback stays false, so the
                // exit handler leaves the file alone.
                return;
            }
            kod_db.push_back(e);
        }
    }

    if (debug > 1)
        for (int a = 0; a < kod_db_cnt(); a++)
            std::printf("KoD entry %d: %s at %llx type %s\n", a, kod_db[a].hostname,
                        static_cast<unsigned long long>(kod_db[a].timestamp), kod_db[a].type);

    if (!readonly && write_kod_db()) {
        writeback = true;
        if (!atexit_registered) {
            atexit_registered = true;
            // Registered after the globals above were constructed, so at exit the handler runs
            // before kod_db and kod_db_file are destroyed.
            std::atexit(atexit_write_kod_db);
        }
    }
}
