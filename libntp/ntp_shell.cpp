// The query programs' command shell: splitting a line into tokens, finding
// the command in the two tables, converting its arguments, redirecting its
// output, the shared built-in commands, the key-number prompt, the reading
// loop and the interrupt key.
#include "ntp_shell.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "ntp_keys.h"
#include "ntp_libopts.h"
#include "ntp_lineedit.h"
#include "ntp_numparse.h"
#include "ntp_ssl.h"
#include "ntp_stdlib.h"
#include "ntp_syslog.h"

// Turns each input line into one call of a command handler. getcmds reads a line and passes it to
// docmd, which tokenizes it, looks the command up, fills a parse record through getarg and runs
// the handler with stdout or a redirection file. The tokens, and the argument strings taken from
// them, live in one static buffer and last only until the next tokenize call. Handlers keep their
// settings in the globals below, so a keyid, keytype or timeout command changes what later
// commands use. The interrupt handler reaches the running command through the jump and
// abort_pending flags.
int interactive = 0;
int havehost = 0;
int sockfd = -1;
char currenthost[LENHOSTNAME];
int showhostnames = 1;
int ai_fam_default = AF_UNSPEC;
int ai_fam_templ = AF_UNSPEC;
struct timeval tvout = {5, 0};
l_fp delay_time;
keyid_t info_auth_keyid = 0;
// Tells a key number of 0 set on purpose with the keyid command from one never given; both leave
// info_auth_keyid at 0.
int keyid_entered = 0;
// Type and digest length form a pair: keytype sets both or neither, and passwd stores its key
// under the type in force at that moment.
int info_auth_keytype = KEY_TYPE_MD5;
size_t info_auth_hashlen = 16;
FILE *current_output = nullptr;
volatile sig_atomic_t jump = 0;
volatile sig_atomic_t abort_pending = 0;
volatile sig_atomic_t sigint_count = 0;

namespace {

constexpr size_t kMaxHelpNames = 100;
constexpr u_long kMaxKeyNumber = 0xffffffffUL;

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_eol(char c) { return c == '\n' || c == '\r' || c == '\0'; }

// Decimal digits with an optional '-': false for anything else or for a
// magnitude beyond what a signed 64-bit number holds.
bool parse_integer(const char *str, bool *neg, uint64_t *mag)
{
    const char *cp = str;
    *neg = *cp == '-';
    if (*neg)
        cp++;
    if (*cp == '\0')
        return false;
    // The negative side reaches one further: 9223372036854775808 is accepted after a '-' and
    // refused without it.
    const uint64_t limit = *neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
    uint64_t v = 0;
    for (; *cp != '\0'; cp++) {
        if (*cp < '0' || *cp > '9')
            return false;
        const unsigned d = unsigned(*cp - '0');
        // Tested before multiplying, so v * 10 + d cannot pass the limit. With limit
        // 9223372036854775807 and v 922337203685477580, d = 7 gives a bound of 922337203685477580
        // and passes, while d = 8 gives 922337203685477579 and is refused.
        if (v > (limit - d) / 10)
            return false;
        v = v * 10 + d;
    }
    *mag = v;
    return true;
}

// A number argument: 1 converted, 0 refused (message printed).
int getnumber(const shell_def &sh, const char *str, arg_v *argp)
{
    if (sh.decimal64_numbers) {
        bool neg = false;
        uint64_t mag = 0;
        if (!parse_integer(str, &neg, &mag)) {
            std::fprintf(stderr, "***Illegal integer value %s\n", str);
            return 0;
        }
        if (neg && argp->type == NTP_UINT) {
            std::fprintf(stderr, "***Value %s should be unsigned\n", str);
            return 0;
        }
        // uval gets the magnitude without its sign, ival the signed value. Negating in unsigned
        // arithmetic lets the magnitude 9223372036854775808 become the smallest int64_t without
        // signed overflow.
        argp->uval = mag;
        argp->ival = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
        return 1;
    }
    // Here just the member for the declared type is written, so a handler has to read uval for
    // NTP_UINT and ival for NTP_INT.
    if (argp->type == NTP_UINT) {
        u_long v = 0;
        if (!atouint(str, &v)) {
            std::fprintf(stderr, "***Illegal unsigned value %s\n", str);
            return 0;
        }
        argp->uval = v;
        return 1;
    }
    long v = 0;
    if (!atoint(str, &v)) {
        std::fprintf(stderr, "***Illegal integer value %s\n", str);
        return 0;
    }
    argp->ival = v;
    return 1;
}

// "yes" / "no" into *flag; false for any other word.
bool yes_or_no(const char *word, int *flag)
{
    if (std::strcmp(word, "yes") == 0)
        *flag = 1;
    else if (std::strcmp(word, "no") == 0)
        *flag = 0;
    else
        return false;
    return true;
}

}  // namespace

// ---- the tokenizer and the command tables ----

void tokenize(const shell_def &sh, const char *line, char **tokens, int *ntok)
{
    // One buffer serves all calls, so each call overwrites the tokens of the one before. A handler
    // that tokenizes again loses its own argument strings.
    static char tspace[MAXLINE];
    char *sp = tspace;
    // The last octet is kept for the terminator of the last token.
    char *const spend = tspace + sizeof tspace - 1;
    const char *cp = line;
    const int maxtokens = std::min(sh.maxtokens, SHELL_MAXTOKENS);
    int n;
    for (n = 0; n < maxtokens; ++n) {
        // A token that fills the buffer puts its terminator in the last octet and leaves sp past
        // spend; this test stops another token from starting there.
        if (sp >= spend)
            break;
        tokens[n] = sp;
        while (is_blank(*cp))
            ++cp;
        if (is_eol(*cp))
            break;
        // After a first word beginning with ':' the rest of the line is one token, blanks and
        // quotes included: ':config a "b c"' gives ':config' and 'a "b c"'.
        if (sh.quoting && n == 1 && tokens[0][0] == ':') {
            while (!is_eol(*cp)) {
                if (sp < spend)
                    *sp++ = *cp;
                ++cp;
            }
        } else if (sh.quoting && *cp == '"') {
            // The quotes themselves are not kept. An empty pair gives an empty token, and without
            // a closing quote the token runs to the end of the line.
            ++cp;
            while (!is_eol(*cp) && *cp != '"') {
                if (sp < spend)
                    *sp++ = *cp;
                ++cp;
            }
            if (*cp == '"')
                ++cp;
        } else {
            // With quoting on, a quote also ends a bare word: ab"c d" becomes the two tokens ab
            // and c d.
            while (!is_eol(*cp) && !is_blank(*cp) && !(sh.quoting && *cp == '"')) {
                if (sp < spend)
                    *sp++ = *cp;
                ++cp;
            }
        }
        *sp++ = '\0';
    }
    *ntok = n;
}

// Returns 1 with *cmd set for an exact name or a single prefix match, 0 for none, and the number
// of candidates when several share the prefix, leaving *cmd untouched. An exact name wins at once,
// even after prefix matches were counted, so a command whose name begins another's stays
// reachable. Either list may be null; a list ends at a null keyword.
int findcmd(const char *str, const xcmd *clist1, const xcmd *clist2, const xcmd **cmd)
{
    const size_t clen = std::strlen(str);
    int nmatch = 0;
    const xcmd *nearmatch = nullptr;
    for (const xcmd *clist : {clist1, clist2}) {
        if (clist == nullptr)
            continue;
        for (const xcmd *cl = clist; cl->keyword != nullptr; ++cl) {
            if (std::strcmp(cl->keyword, str) == 0) {
                *cmd = cl;
                return 1;
            }
            if (std::strncmp(cl->keyword, str, clen) == 0) {
                ++nmatch;
                nearmatch = cl;
            }
        }
    }
    if (nmatch == 1)
        *cmd = nearmatch;
    return nmatch;
}

// Converts one token for the slot type in code. Returns 1 when the slot is filled, 0 when the
// token is refused, and -1 when a -4 or -6 was taken as a family choice, after which the caller
// must offer the next token for the same slot. An '&' value goes to assoc_index, if the shell has
// one, and its result is passed on.
int getarg(const shell_def &sh, const char *str, int code, arg_v *argp)
{
    *argp = arg_v{};
    argp->string = str;
    argp->type = static_cast<u_char>(code & ~OPT);
    switch (argp->type) {
    case NTP_STR: break;
    case NTP_ADD:
        if (sh.family_words) {
            if (std::strcmp("-6", str) == 0) {
                ai_fam_templ = AF_INET6;
                return -1;
            }
            if (std::strcmp("-4", str) == 0) {
                ai_fam_templ = AF_INET;
                return -1;
            }
        }
        if (!getnetnum(str, &argp->netnum, nullptr, AF_UNSPEC))
            return 0;
        break;
    case NTP_UINT:
        if (str[0] == '&' && sh.assoc_index != nullptr)
            return sh.assoc_index(str, argp);
        return getnumber(sh, str, argp);
    case NTP_INT: return getnumber(sh, str, argp);
    case IP_VERSION:
        if (std::strcmp("-6", str) == 0) {
            argp->ival = 6;
        } else if (std::strcmp("-4", str) == 0) {
            argp->ival = 4;
        } else {
            std::fprintf(stderr, "***Version must be either 4 or 6\n");
            return 0;
        }
        break;
    default: break;
    }
    return 1;
}

// Fills *num from a text that decodenetnum accepts, or else from the first address the resolver
// returns. Returns 1 on success and 0 after printing a message. fullhost may be null; otherwise it
// must hold LENHOSTNAME octets and gets a name, or the address as text when no name is found.
int getnetnum(const char *hname, sockaddr_u *num, char *fullhost, int af)
{
    if (decodenetnum(hname, num)) {
        if (fullhost != nullptr &&
            getnameinfo(&num->sa, SOCKLEN(num), fullhost, LENHOSTNAME, nullptr, 0, 0) != 0)
            std::snprintf(fullhost, LENHOSTNAME, "%s", socktoa(num));
        return 1;
    }
    addrinfo hints{};
    hints.ai_family = af;
    hints.ai_flags = AI_CANONNAME | AI_ADDRCONFIG;
    addrinfo *ai = nullptr;
    // The length is checked before the copy below, since an address larger than *num would be
    // written past its end.
    if (getaddrinfo(hname, "ntp", &hints, &ai) != 0 || ai == nullptr ||
        ai->ai_addrlen > sizeof *num) {
        if (ai != nullptr)
            freeaddrinfo(ai);
        std::fprintf(stderr, "***Can't find host %s\n", hname);
        return 0;
    }
    ZERO_SOCK(num);
    std::memcpy(num, ai->ai_addr, ai->ai_addrlen);
    if (fullhost != nullptr) {
        if (ai->ai_canonname != nullptr)
            std::snprintf(fullhost, LENHOSTNAME, "%s", ai->ai_canonname);
        else if (getnameinfo(&num->sa, SOCKLEN(num), fullhost, LENHOSTNAME, nullptr, 0, 0) != 0)
            std::snprintf(fullhost, LENHOSTNAME, "%s", socktoa(num));
    }
    freeaddrinfo(ai);
    return 1;
}

// Shows [ -4|-6 ] once, before the first address argument. The bound on i matters when a command
// uses all MAXARGS slots, as no NO entry then stops the loop.
void printusage(const shell_def &sh, const xcmd *xcp, FILE *fp)
{
    std::fprintf(fp, "usage: %s", xcp->keyword);
    bool opt46 = false;
    for (int i = 0; i < MAXARGS && xcp->arg[i] != NO; ++i) {
        if (sh.family_words && !opt46 && (xcp->arg[i] & ~OPT) == NTP_ADD) {
            std::fprintf(fp, " [ -4|-6 ]");
            opt46 = true;
        }
        if (xcp->arg[i] & OPT)
            std::fprintf(fp, " [ %s ]", xcp->desc[i]);
        else
            std::fprintf(fp, " %s", xcp->desc[i]);
    }
    std::fputc('\n', fp);
}

// ---- one command line ----

void docmd(const shell_def &sh, const char *cmdline)
{
    if (sh.family_words)
        ai_fam_templ = ai_fam_default;
    // tokenize would cut an overlong line silently and the shortened command could still run, so
    // shells with this setting refuse it whole.
    if (sh.long_lines_refused && std::strlen(cmdline) >= MAXLINE) {
        std::fprintf(stderr, "***Command ignored, more than %d characters:\n%s\n", MAXLINE - 1,
                     cmdline);
        return;
    }
    char *tokens[SHELL_MAXTOKENS];
    int ntok = 0;
    tokenize(sh, cmdline, tokens, &ntok);
    if (ntok == 0)
        return;

    const xcmd *xcp = nullptr;
    const int found = findcmd(tokens[0], sh.builtins, sh.opcmds, &xcp);
    if (found == 0) {
        std::fprintf(stderr, "***Command `%s' unknown\n", tokens[0]);
        return;
    }
    if (found >= 2) {
        std::fprintf(stderr, "***Command `%s' ambiguous\n", tokens[0]);
        return;
    }
    if (sh.moreargs == 0)
        for (int i = MAXARGS + 1; i < ntok; ++i)
            std::fprintf(stderr, "***Extra arg `%s' ignored\n", tokens[i]);

    parse pcmd{};
    pcmd.keyword = tokens[0];
    pcmd.shell = &sh;
    int ti = 1;
    // ti walks the tokens and ai the slots; they part when a family word uses up a token without
    // filling a slot. For 'cmd -4 name', ti goes 1, 2, 3 while ai goes 0, 0, 1.
    for (int ai = 0; ai < MAXARGS && xcp->arg[ai] != NO;) {
        if (ti >= ntok) {
            if (!(xcp->arg[ai] & OPT)) {
                printusage(sh, xcp, stderr);
                return;
            }
            break;
        }
        // Only an optional slot gives way to a redirection; a required one takes a token starting
        // with '>' as its value.
        if ((xcp->arg[ai] & OPT) && *tokens[ti] == '>')
            break;
        const int rval = getarg(sh, tokens[ti], xcp->arg[ai], &pcmd.argval[ai]);
        if (rval == -1) {
            ti++;
            continue;
        }
        if (rval == 0)
            return;
        pcmd.nargs++;
        ti++;
        ai++;
    }
    if (sh.moreargs > 0) {
        // Extra arguments, taken as optional strings.
        const size_t most = MAXARGS + std::min(sh.moreargs, static_cast<size_t>(MOREARGS));
        // Extras follow directly on the arguments already stored, so a command with fewer declared
        // slots can take more of them. The cap above holds even if the shell asks for more than
        // MOREARGS.
        for (size_t ai = pcmd.nargs; ai < most && ti < ntok;) {
            if (*tokens[ti] == '>')
                break;
            const int rval = getarg(sh, tokens[ti], OPT | NTP_STR, &pcmd.argval[ai]);
            if (rval == 0)
                return;
            ti++;
            if (rval == 1) {
                pcmd.nargs++;
                ai++;
            }
        }
        // Beyond them, tokens up to a redirection are ignored.
        while (ti < ntok && *tokens[ti] != '>')
            ti++;
    }

    FILE *fp = stdout;
    // Both '>file' and '> file' are accepted. The file is opened for writing, and so emptied,
    // before the command runs.
    if (ti < ntok && *tokens[ti] == '>') {
        const char *fname;
        if (tokens[ti][1] != '\0') {
            fname = tokens[ti] + 1;
        } else if (ti + 1 < ntok) {
            fname = tokens[ti + 1];
        } else {
            std::fprintf(stderr, "***No file for redirect\n");
            return;
        }
        fp = std::fopen(fname, "w");
        if (fp == nullptr) {
            // Taken at once, because the first fprintf may change errno.
            const int err = errno;
            std::fprintf(stderr, "***Error opening %s: ", fname);
            std::fprintf(stderr, "%s\n", std::strerror(err));
            return;
        }
    }

    current_output = fp;
    // Cleared before jump is raised: in the other order, an interrupt arriving between the two
    // would be erased.
    abort_pending = 0;
    jump = 1;
    xcp->handler(&pcmd, fp);
    jump = 0;
    // A command that gave up has unwound; what it printed still reaches
    // its reader.
    abort_pending = 0;
    std::fflush(stdout);
    current_output = stdout;
    if (fp != stdout)
        std::fclose(fp);
}

void getcmds(const shell_def &sh)
{
    ntp_readline_init(interactive ? sh.prompt : nullptr);
    for (;;) {
        // Only an interrupt during this read counts; one that came while the previous command ran
        // has already changed the counter.
        const sig_atomic_t before = sigint_count;
        int count = 0;
        char *line = ntp_readline(&count);
        if (line == nullptr) {
            // A read that the interrupt key cut short is no end of input.
            if (sigint_count != before && std::ferror(stdin) && !std::feof(stdin)) {
                std::clearerr(stdin);
                continue;
            }
            break;
        }
        docmd(sh, line);
        std::free(line);
    }
    ntp_readline_uninit();
}

// Only marks the running command as abandoned: the waits and reads it is
// in return with EINTR (the handler is installed without SA_RESTART) and
// the command unwinds normally, releasing what it holds.
void abortcmd(int)
{
    // The interrupted code may be about to test errno, for EINTR for instance, and write can
    // change it.
    const int saved = errno;
    ssize_t ignored = write(STDERR_FILENO, "\n", 1);
    (void)ignored;
    sigint_count = sigint_count + 1;
    if (jump)
        abort_pending = 1;
    errno = saved;
}

// Reads a key number from the terminal, or from standard input when /dev/tty cannot be opened.
// Returns 0 for an interrupt, for text that is no number and for a value above 4294967295, so
// passwd checks abort_pending first to tell an interrupt from bad input.
keyid_t getkeyid(const char *keyprompt)
{
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    const bool own = fd >= 0;
    if (!own)
        fd = STDIN_FILENO;
    std::fprintf(stderr, "%s", keyprompt);
    std::fflush(stderr);

    char buf[20];
    size_t used = 0;
    for (;;) {
        char c;
        const ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) {
            if (abort_pending)
                break;
            continue;
        }
        if (n <= 0 || c == '\n')
            break;
        // Keeps 19 characters, more than the 10 digits of the largest key number, and reads the
        // rest of the line without storing it.
        if (used < sizeof buf - 1)
            buf[used++] = c;
    }
    if (own)
        close(fd);
    if (abort_pending)
        return 0;
    while (used > 0 && (buf[used - 1] == '\r' || buf[used - 1] == ' ' || buf[used - 1] == '\t'))
        --used;
    buf[used] = '\0';
    u_long value = 0;
    if (!atouint(buf, &value) || value > kMaxKeyNumber)
        return 0;
    return static_cast<keyid_t>(value);
}

// ---- the built-in commands ----

void help(parse *pcmd, FILE *fp)
{
    const shell_def &sh = *pcmd->shell;
    const xcmd *xcp = nullptr;
    if (pcmd->nargs == 0) {
        std::vector<const char *> list;
        for (xcp = sh.builtins; xcp->keyword != nullptr; ++xcp)
            if (xcp->keyword[0] != '?' && list.size() < kMaxHelpNames)
                list.push_back(xcp->keyword);
        for (xcp = sh.opcmds; xcp->keyword != nullptr; ++xcp)
            if (list.size() < kMaxHelpNames)
                list.push_back(xcp->keyword);
        std::sort(list.begin(), list.end(),
                  [](const char *a, const char *b) { return std::strcmp(a, b) < 0; });
        int col = 0;
        for (const char *w : list)
            col = std::max(col, static_cast<int>(std::strlen(w)));
        col += 1;
        const size_t words = list.size();
        const size_t cols = static_cast<size_t>(std::max(1, sh.help_width / col));
        // Rounds up, and the loop below fills the grid by columns. Ten names in three columns need
        // (10 + 2) / 3 = 4 rows, and the first row shows names 0, 4 and 8.
        const size_t rows = (words + cols - 1) / cols;
        std::fprintf(fp, "%s commands:\n", sh.progname);
        for (size_t row = 0; row < rows; ++row) {
            for (size_t word = row; word < words; word += rows)
                std::fprintf(fp, "%-*.*s", col, col - 1, list[word]);
            std::fprintf(fp, "\n");
        }
        return;
    }
    const char *cmd = pcmd->argval[0].string;
    const int n = findcmd(cmd, sh.builtins, sh.opcmds, &xcp);
    if (n == 0) {
        std::fprintf(stderr, "Command `%s' is unknown\n", cmd);
        return;
    }
    if (n >= 2) {
        std::fprintf(stderr, "Command `%s' is ambiguous\n", cmd);
        return;
    }
    std::fprintf(fp, "function: %s\n", xcp->comment);
    printusage(sh, xcp, fp);
}

void timeout(parse *pcmd, FILE *fp)
{
    if (pcmd->nargs == 0) {
        const long val = static_cast<long>(tvout.tv_sec) * 1000 + tvout.tv_usec / 1000;
        std::fprintf(fp, "primary timeout %ld ms\n", val);
        return;
    }
    const uint64_t ms = pcmd->argval[0].uval;
    tvout.tv_sec = static_cast<time_t>(ms / 1000);
    tvout.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
}

void auth_delay(parse *pcmd, FILE *fp)
{
    if (pcmd->nargs == 0) {
        const u_long val = static_cast<u_long>(delay_time.l_ui) * 1000 + delay_time.l_uf / 4294967;
        std::fprintf(fp, "delay %lu ms\n", val);
        return;
    }
    const int64_t n = pcmd->argval[0].ival;
    const uint64_t mag = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
    // 4294967 is 2^32 / 1000 rounded down, the fraction units in a millisecond. Setting 1250
    // stores l_ui 1 and l_uf 250 * 4294967 = 1073741750, which the display branch turns back into
    // 1250.
    delay_time.l_ui = static_cast<u_int32>(mag / 1000);
    delay_time.l_uf = static_cast<u_int32>((mag % 1000) * 4294967);
    if (n < 0)
        L_NEG(&delay_time);
}

void host(parse *pcmd, FILE *fp)
{
    if (pcmd->nargs == 0) {
        if (havehost)
            std::fprintf(fp, "current host is %s\n", currenthost);
        else
            std::fprintf(fp, "no current host\n");
        return;
    }
    size_t i = 0;
    bool try_open = true;
    ai_fam_templ = ai_fam_default;
    // With two arguments the first must be -4 or -6. Any other word skips the open, and the
    // command reports the host as unchanged.
    if (pcmd->nargs == 2) {
        if (std::strcmp("-4", pcmd->argval[0].string) == 0)
            ai_fam_templ = AF_INET;
        else if (std::strcmp("-6", pcmd->argval[0].string) == 0)
            ai_fam_templ = AF_INET6;
        else
            try_open = false;
        i = 1;
    }
    if (try_open && pcmd->shell->openhost(pcmd->argval[i].string, ai_fam_templ)) {
        std::fprintf(fp, "current host set to %s\n", currenthost);
        return;
    }
    if (havehost)
        std::fprintf(fp, "current host remains %s\n", currenthost);
    else
        std::fprintf(fp, "still no current host\n");
}

void passwd(parse *pcmd, FILE *fp)
{
    // The number is asked for once and kept, even if the password step is then given up; the next
    // passwd goes straight to the password.
    if (info_auth_keyid == 0) {
        const keyid_t id = getkeyid("Keyid: ");
        if (abort_pending)
            return;
        if (id == 0) {
            std::fprintf(fp, "Keyid must be defined\n");
            return;
        }
        // Identifiers above the symmetric range belong to Autokey.
        if (pcmd->shell->symmetric_keys_only && id > NTP_MAXKEY) {
            std::fprintf(stderr, "Invalid key identifier\n");
            return;
        }
        info_auth_keyid = id;
    }
    const char *pass;
    if (pcmd->nargs >= 1) {
        pass = pcmd->argval[0].string;
    } else {
        pass = getpass_keytype(info_auth_keytype);
        if (abort_pending) {
            getpass_wipe();
            return;
        }
        if (*pass == '\0') {
            std::fprintf(fp, "Password unchanged\n");
            return;
        }
    }
    // The key is trusted only once authusekey has accepted the password for this number and type.
    if (authusekey(info_auth_keyid, info_auth_keytype, reinterpret_cast<const u_char *>(pass)))
        authtrust(info_auth_keyid, 1);
}

void hostnames(parse *pcmd, FILE *fp)
{
    if (pcmd->nargs == 0) {
        std::fprintf(fp, showhostnames ? "hostnames being shown\n" : "hostnames not being shown\n");
        return;
    }
    if (!yes_or_no(pcmd->argval[0].string, &showhostnames))
        std::fprintf(stderr, "What?\n");
}

void setdebug(parse *pcmd, FILE *fp)
{
    if (pcmd->nargs == 0) {
        std::fprintf(fp, "debug level is %d\n", debug);
        return;
    }
    const char *word = pcmd->argval[0].string;
    if (std::strcmp(word, "no") == 0) {
        debug = 0;
    } else if (std::strcmp(word, "more") == 0) {
        ++debug;
    } else if (std::strcmp(word, "less") == 0) {
        --debug;
    } else {
        std::fprintf(fp, "What?\n");
        return;
    }
    std::fprintf(fp, "debug level set to %d\n", debug);
}

void quit(parse *, FILE *)
{
    if (havehost)
        close(sockfd);
    // docmd's own flush and close are not reached after this, so output still buffered, a
    // redirection file's included, is written out here.
    std::fflush(nullptr);
    std::exit(0);
}

void keyid(parse *pcmd, FILE *fp)
{
    if (pcmd->nargs == 0) {
        if (info_auth_keyid == 0 && keyid_entered && pcmd->shell->keyid_zero_sends_none)
            std::fprintf(fp, "no keyid will be sent\n");
        else if (info_auth_keyid == 0)
            std::fprintf(fp, "no keyid defined\n");
        else
            std::fprintf(fp, "keyid is %lu\n", static_cast<u_long>(info_auth_keyid));
        return;
    }
    const uint64_t v = pcmd->argval[0].uval;
    // The bound depends on the shell: NTP_MAXKEY where only symmetric keys are used, otherwise the
    // largest 32-bit number. 0 passes both and unsets the key number.
    if (pcmd->shell->symmetric_keys_only) {
        if (v > NTP_MAXKEY) {
            std::fprintf(fp, "Invalid key identifier\n");
            return;
        }
    } else if (v > kMaxKeyNumber) {
        // Key ids are 32-bit on the wire; a larger number names no key.
        std::fprintf(stderr, "***Illegal integer value %s\n", pcmd->argval[0].string);
        return;
    }
    info_auth_keyid = static_cast<keyid_t>(v);
    keyid_entered = 1;
}

void keytype(parse *pcmd, FILE *fp)
{
    if (pcmd->nargs == 0) {
        std::fprintf(fp, "keytype is %s with %lu octet digests\n", keytype_name(info_auth_keytype),
                     static_cast<u_long>(info_auth_hashlen));
        return;
    }
    size_t digest_len = 0;
    const int key_type = keytype_from_text(pcmd->argval[0].string, &digest_len);
    if (key_type == 0) {
        std::fprintf(fp, "keytype must be 'md5'%s\n", " or a digest type provided by OpenSSL");
        return;
    }
    info_auth_keytype = key_type;
    info_auth_hashlen = digest_len;
}

void version(parse *, FILE *fp) { std::fprintf(fp, "%s\n", Version); }

// ---- the option library's queue ----

bool carries_password(const shell_def &sh, const char *cmdline)
{
    char *tokens[SHELL_MAXTOKENS];
    int ntok = 0;
    tokenize(sh, cmdline, tokens, &ntok);
    // A lone passwd holds no password, so shells with bare_passwd_saved ask for a second token
    // before counting it.
    if (ntok < (sh.bare_passwd_saved ? 2 : 1))
        return false;
    const size_t len = std::strlen(tokens[0]);
    // Prefixes count because findcmd accepts them too: 'pas secret' is caught, 'passwdx secret' is
    // not. Even a 'p' that findcmd might call ambiguous is kept from being saved.
    return len > 0 && len <= 6 && std::strncmp(tokens[0], "passwd", len) == 0;
}

// Queues the text with the option library unless it carries a password. OPTST_NO_INIT is set only
// while nothing has been queued, and queuing a command clears it, so ordinary commands are treated
// alike wherever a passwd stood among them.
void stack_command_opt(const shell_def &sh, tOptions *pOpts, tOptDesc *pOD, const char *text)
{
    if (!carries_password(sh, text)) {
        optionStackArg(pOpts, pOD);
        pOD->fOptState |= OPTST_STACKED;
        pOD->fOptState &= ~OPTST_NO_INIT;
    } else if ((pOD->fOptState & OPTST_STACKED) == 0) {
        pOD->fOptState |= OPTST_NO_INIT;  // nothing of it is to be saved
    }
}
