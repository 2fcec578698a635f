// Run-time configuration over mode 6: operation 8 applies configuration
// text like the configuration file, operation 9 writes the running
// configuration into the directory the configuration named. Both need the
// control key (the dispatch table checks it) and are refused to nomodify.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "ntp.h"
#include "ntp_config.h"
#include "ntp_control_internal.h"
#include "ntp_control_server.h"
#include "ntp_proto.h"
#include "ntp_restrict.h"
#include "ntp_stdlib.h"
#include "ntp_syslog.h"

// Handles two control requests that share the current exchange in ctl_ctx and answer through the
// reply builder. One copies the request's data into the shared remote_config record, logs a masked
// copy, has the text parsed and applied, and returns the message collected there. The other turns
// a requested name pattern into a file name, writes the configuration trees beneath saveconfigdir
// and reports the outcome. Both test the requester's restrictions before they read any request
// data. While saveconfigdir is null, nothing can be saved.
char *saveconfigdir;

namespace {

// With the longest accepted text, the added newline lands at index CONFIG_TEXT_SIZE - 2 and the
// zero at CONFIG_TEXT_SIZE - 1.
constexpr size_t kMaxText = CONFIG_TEXT_SIZE - 2;  // room for a newline and the zero
constexpr size_t kMaxPattern = 127;
constexpr size_t kMaxPath = 511;

// Sends text as the whole answer: the flush with 0 marks the fragment as the last one.
void reply_text(const std::string &text)
{
    ctl_putdata(text.data(), static_cast<unsigned>(text.size()), 0);
    ctl_flushpkt(0);
}

// Writes the configuration history to path in dir: into a fresh file of
// that directory, then renamed onto the name. Whatever stood there (a
// link, a file linked from elsewhere, a FIFO) is replaced, never written
// through, and a half-written file never bears the name. False on failure.
bool write_saved_config(const char *dir, const std::string &path)
{
    // The temporary file is made in the target's own directory because rename cannot cross file
    // systems. mkostemp overwrites the X characters in place, so tmp afterwards holds the real
    // name for the rename and the unlinks.
    std::string tmp = std::string(dir) + ".saveconfig-XXXXXX";
    const int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    FILE *fp = nullptr;
    // Until fdopen succeeds the descriptor belongs to this function and must be closed here;
    // afterwards fclose releases it.
    if (fchmod(fd, 0600) != 0 || (fp = fdopen(fd, "w")) == nullptr) {
        close(fd);
        unlink(tmp.c_str());
        return false;
    }
    const int werr = dump_all_config_trees(fp, 1);
    // The data is flushed and synced before the rename, so the final name is not given to contents
    // still waiting in a buffer. fclose runs even when this fails, so the stream is not leaked.
    const bool written = werr == 0 && std::fflush(fp) == 0 && fsync(fileno(fp)) == 0;
    const bool closed = std::fclose(fp) == 0;
    if (!written || !closed || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace

// Walks the text word by word, keeping two flags for the current line. For example, "crypto pw
// abc" becomes "crypto pw ********", while "pw abc" on a line without an earlier crypto is copied
// unchanged.
std::string remote_config_log_text(const char *text, size_t len)
{
    // The Autokey password given to pw in a crypto statement is masked,
    // and control characters are shown escaped so that the text cannot
    // forge log lines.
    std::string out;
    bool in_crypto = false;
    bool mask_next = false;
    size_t i = 0;
    while (i < len) {
        const u_char ch = static_cast<u_char>(text[i]);
        // A newline ends the statement, so neither flag may carry over to the next line.
        if (ch == '\n') {
            in_crypto = mask_next = false;
            out += "\\n";
            i++;
            continue;
        }
        if (std::isspace(ch)) {
            out += std::iscntrl(ch) && ch != ' '
                       ? (ch == '\t' ? std::string("\\t") : std::string("\\r"))
                       : std::string(1, static_cast<char>(ch));
            i++;
            continue;
        }
        size_t j = i;
        while (j < len && !std::isspace(static_cast<u_char>(text[j])))
            j++;
        const std::string word(text + i, j - i);
        if (mask_next) {
            out += "********";
            mask_next = false;
        } else {
            for (char c : word) {
                // The unsigned copy keeps bytes above 127 from being sign-extended, so each escape
                // is exactly four characters, such as \x1b.
                const u_char uc = static_cast<u_char>(c);
                if (std::iscntrl(uc) || uc >= 0x7f) {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\x%02x", uc);
                    out += esc;
                } else {
                    out += c;
                }
            }
            if (word == "crypto")
                in_crypto = true;
            else if (in_crypto && word == "pw")
                mask_next = true;
        }
        i = j;
    }
    return out;
}

void configure(struct recvbuf *, int restrict_mask)
{
    ctl_response &c = *ctl_ctx;
    if (c.res_associd != 0) {
        ctl_error(CERR_BADVALUE);
        return;
    }
    // A refusal is counted in sys_restricted even when the log mask suppresses its message.
    if (restrict_mask & RES_NOMODIFY) {
        reply_text("runtime configuration prohibited by restrict ... nomodify");
        if (ntp_syslogmask & NLOG_SYSINFO)
            msyslog(LOG_NOTICE, "runtime config from %s rejected due to nomodify restriction",
                    stoa(c.rmt_addr));
        sys_restricted++;
        return;
    }
    const size_t len = static_cast<size_t>(c.reqend - c.reqpt);
    if (len > kMaxText) {
        // Nothing of an over-long text is applied.
        ctl_error(CERR_BADFMT);
        return;
    }
    std::memcpy(remote_config.buffer, c.reqpt, len);
    size_t n = len;
    // The final statement gets its line end even if the sender left it out. An empty text stays
    // empty.
    if (n > 0 && remote_config.buffer[n - 1] != '\n')
        remote_config.buffer[n++] = '\n';
    remote_config.buffer[n] = '\0';
    // The read position, message length and error count are left over from the previous request
    // and must be cleared before parsing.
    remote_config.pos = 0;
    remote_config.err_pos = 0;
    remote_config.no_errors = 0;

    // Leaves the final newline out of the log, which would otherwise end in a visible \n.
    const size_t shown = (n > 0 && remote_config.buffer[n - 1] == '\n') ? n - 1 : n;
    const std::string logged = remote_config_log_text(remote_config.buffer, shown);
    if (debug > 0)
        mprintf("Got Remote Configuration Command: %s\n", logged.c_str());
    msyslog(LOG_NOTICE, "%s config: %s", stoa(c.rmt_addr), logged.c_str());

    // An empty text holds no statement: nothing to parse or apply.
    if (n > 0)
        config_remotely(c.rmt_addr);

    // Without errors the message is the fixed text: from a position of 0, err_pos becomes 16, the
    // length sent below.
    if (remote_config.no_errors == 0) {
        static const char ok[] = "Config Succeeded";
        const size_t okl = sizeof ok - 1;
        std::memcpy(remote_config.err_msg, ok, okl);
        remote_config.err_pos += static_cast<int>(okl);
        if (remote_config.err_pos > CONFIG_TEXT_SIZE - 1)
            remote_config.err_pos = CONFIG_TEXT_SIZE - 1;
    }
    // The length is forced into range before the cast, since a negative value would turn into a
    // huge unsigned one.
    int err_pos = remote_config.err_pos;
    if (err_pos < 0)
        err_pos = 0;
    if (err_pos > CONFIG_TEXT_SIZE - 1)
        err_pos = CONFIG_TEXT_SIZE - 1;
    ctl_putdata(remote_config.err_msg, static_cast<unsigned>(err_pos), 0);
    ctl_flushpkt(0);
    if (debug > 0)
        mprintf("Reply: %.*s\n", err_pos, remote_config.err_msg);
    if (remote_config.no_errors > 0)
        msyslog(LOG_NOTICE, "%d error in %s config", remote_config.no_errors, stoa(c.rmt_addr));
}

void save_config(struct recvbuf *, int restrict_mask)
{
    ctl_response &c = *ctl_ctx;
    if (restrict_mask & RES_NOMODIFY) {
        reply_text("saveconfig prohibited by restrict ... nomodify");
        if (ntp_syslogmask & NLOG_SYSINFO)
            msyslog(LOG_NOTICE, "saveconfig from %s rejected due to nomodify restriction",
                    stoa(c.rmt_addr));
        sys_restricted++;
        return;
    }
    if (saveconfigdir == nullptr) {
        reply_text("saveconfig prohibited, no saveconfigdir configured");
        if (ntp_syslogmask & NLOG_SYSINFO)
            msyslog(LOG_NOTICE, "saveconfig from %s rejected, no saveconfigdir", stoa(c.rmt_addr));
        return;
    }
    size_t len = static_cast<size_t>(c.reqend - c.reqpt);
    if (len == 0)
        return;
    if (len > kMaxPattern)
        len = kMaxPattern;
    // The request data is a counted run of octets, so strnlen bounds the search for a zero; the
    // name ends at the first zero or at len.
    const std::string pattern(reinterpret_cast<const char *>(c.reqpt),
                              strnlen(reinterpret_cast<const char *>(c.reqpt), len));

    char expanded[kMaxPattern + 1];
    const time_t now = time(nullptr);
    struct tm local {};
    size_t el = 0;
    if (localtime_r(&now, &local) != nullptr) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        el = std::strftime(expanded, sizeof expanded, pattern.c_str(), &local);
#pragma GCC diagnostic pop
    }
    // strftime returns 0 when the result does not fit, leaving the buffer unspecified, so the
    // pattern is then used literally. Normally "ntp-%Y.conf" becomes, say, "ntp-2024.conf".
    const std::string filename = el > 0 ? std::string(expanded, el) : pattern;

    // Tested after expansion because a conversion can itself produce slashes: %D gives
    // month/day/year.
    if (filename.find_first_of("/\\") != std::string::npos) {
        reply_text("saveconfig does not allow directory in filename");
        msyslog(LOG_NOTICE, "saveconfig with path from %s rejected", stoa(c.rmt_addr));
        return;
    }
    // No separator is inserted, so saveconfigdir has to end with its own slash.
    std::string path = std::string(saveconfigdir) + filename;
    if (path.size() > kMaxPath)
        path.resize(kMaxPath);

    char reply[kMaxPattern + 64];
    if (!write_saved_config(saveconfigdir, path)) {
        std::snprintf(reply, sizeof reply, "Unable to save configuration to file %s",
                      filename.c_str());
        msyslog(LOG_ERR, "saveconfig %s from %s failed", filename.c_str(), stoa(c.rmt_addr));
    } else {
        std::snprintf(reply, sizeof reply, "Configuration saved to %s", filename.c_str());
        msyslog(LOG_NOTICE, "Configuration saved to %s (requested by %s)", path.c_str(),
                stoa(c.rmt_addr));
        // Publishes the name of the last successful save as a read-only system variable; the
        // length passed includes the terminating zero.
        const std::string var = "savedconfig=" + filename;
        set_sys_var(var.c_str(), var.size() + 1, RO);
    }
    std::string r(reply);
    // A long file name may appear shortened in the reply, although the file was written under the
    // name built above.
    if (r.size() > kMaxPattern)
        r.resize(kMaxPattern);
    reply_text(r);
}
