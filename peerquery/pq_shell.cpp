// The command shell: splitting a line into tokens, finding the command in
// the two tables, converting its arguments, redirecting its output, and
// the built-in commands that change the program's own settings.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "ntp_keys.h"
#include "ntp_libopts.h"
#include "ntp_numparse.h"
#include "ntp_ssl.h"
#include "ntp_stdlib.h"
#include "peerquery.h"

namespace {

constexpr size_t kMaxHelpNames = 100;
constexpr int kHelpLineWidth = 76;

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_eol(char c) { return c == '\n' || c == '\r' || c == '\0'; }

// ---- built-in handlers ----

void help(parse *pcmd, FILE *fp)
{
    xcmd *xcp = nullptr;
    if (pcmd->nargs == 0) {
        const char *list[kMaxHelpNames];
        size_t words = 0;
        for (xcp = builtins; xcp->keyword != nullptr && words < kMaxHelpNames; ++xcp)
            if (xcp->keyword[0] != '?')
                list[words++] = xcp->keyword;
        for (xcp = opcmds; xcp->keyword != nullptr && words < kMaxHelpNames; ++xcp)
            list[words++] = xcp->keyword;
        std::sort(list, list + words,
                  [](const char *a, const char *b) { return std::strcmp(a, b) < 0; });
        int col = 0;
        for (size_t w = 0; w < words; ++w)
            col = std::max(col, static_cast<int>(std::strlen(list[w])));
        col += 1;
        const size_t cols = static_cast<size_t>(std::max(1, kHelpLineWidth / col));
        const size_t rows = (words + cols - 1) / cols;
        std::fprintf(fp, "peerquery commands:\n");
        for (size_t row = 0; row < rows; ++row) {
            for (size_t word = row; word < words; word += rows)
                std::fprintf(fp, "%-*.*s", col, col - 1, list[word]);
            std::fprintf(fp, "\n");
        }
        return;
    }
    const char *cmd = pcmd->argval[0].string;
    const int n = findcmd(cmd, builtins, opcmds, &xcp);
    if (n == 0) {
        std::fprintf(stderr, "Command `%s' is unknown\n", cmd);
        return;
    }
    if (n >= 2) {
        std::fprintf(stderr, "Command `%s' is ambiguous\n", cmd);
        return;
    }
    std::fprintf(fp, "function: %s\n", xcp->comment);
    printusage(xcp, fp);
}

void timeout(parse *pcmd, FILE *fp)
{
    if (pcmd->nargs == 0) {
        const long val = static_cast<long>(tvout.tv_sec) * 1000 + tvout.tv_usec / 1000;
        std::fprintf(fp, "primary timeout %d ms\n", static_cast<int>(val));
        return;
    }
    const u_long val = pcmd->argval[0].uval;
    tvout.tv_sec = static_cast<time_t>(val / 1000);
    tvout.tv_usec = static_cast<suseconds_t>((val % 1000) * 1000);
}

void auth_delay(parse *pcmd, FILE *fp)
{
    if (pcmd->nargs == 0) {
        const u_long val = static_cast<u_long>(delay_time.l_ui) * 1000 + delay_time.l_uf / 4294967;
        std::fprintf(fp, "delay %lu ms\n", val);
        return;
    }
    const long ival = pcmd->argval[0].ival;
    const bool isneg = ival < 0;
    const u_long val = isneg ? 0UL - static_cast<u_long>(ival) : static_cast<u_long>(ival);
    delay_time.l_ui = static_cast<u_int32>(val / 1000);
    delay_time.l_uf = static_cast<u_int32>((val % 1000) * 4294967);
    if (isneg)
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
    if (pcmd->nargs == 2) {
        if (std::strcmp("-4", pcmd->argval[0].string) == 0) {
            ai_fam_templ = AF_INET;
            i = 1;
        } else if (std::strcmp("-6", pcmd->argval[0].string) == 0) {
            ai_fam_templ = AF_INET6;
            i = 1;
        } else {
            try_open = false;
        }
    }
    if (try_open && openhost(pcmd->argval[i].string, ai_fam_templ)) {
        std::fprintf(fp, "current host set to %s\n", currenthost);
        return;
    }
    if (havehost)
        std::fprintf(fp, "current host remains %s\n", currenthost);
    else
        std::fprintf(fp, "still no current host\n");
}

void ntp_poll(parse *, FILE *fp)
{
    std::fprintf(fp, "poll not implemented yet\n");
}

void passwd(parse *pcmd, FILE *fp)
{
    if (info_auth_keyid == 0) {
        const keyid_t id = getkeyid("Keyid: ");
        if (interrupted())
            return;
        if (id == 0) {
            std::fprintf(fp, "Keyid must be defined\n");
            return;
        }
        // Identifiers above the symmetric range belong to Autokey.
        if (id > NTP_MAXKEY) {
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
        if (interrupted()) {
            getpass_wipe();
            return;
        }
        if (*pass == '\0') {
            std::fprintf(fp, "Password unchanged\n");
            return;
        }
    }
    authusekey(info_auth_keyid, info_auth_keytype, reinterpret_cast<const u_char *>(pass));
    authtrust(info_auth_keyid, 1);
}

// "yes" / "no" into *flag; false for any other word ("What?" printed).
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

[[noreturn]] void quit(parse *, FILE *)
{
    if (havehost)
        close(sockfd);
    std::fflush(nullptr);
    std::exit(0);
}

void keyid(parse *pcmd, FILE *fp)
{
    if (pcmd->nargs == 0) {
        if (info_auth_keyid == 0)
            std::fprintf(fp, "no keyid defined\n");
        else
            std::fprintf(fp, "keyid is %lu\n", static_cast<u_long>(info_auth_keyid));
        return;
    }
    if (pcmd->argval[0].uval > NTP_MAXKEY) {
        std::fprintf(fp, "Invalid key identifier\n");
        return;
    }
    info_auth_keyid = static_cast<keyid_t>(pcmd->argval[0].uval);
}

void version(parse *, FILE *fp)
{
    std::fprintf(fp, "%s\n", Version);
}

void raw(parse *, FILE *fp)
{
    rawmode = 1;
    std::fprintf(fp, "Output set to raw\n");
}

void cooked(parse *, FILE *fp)
{
    rawmode = 0;
    std::fprintf(fp, "Output set to cooked\n");
}

void authenticate(parse *pcmd, FILE *fp)
{
    if (pcmd->nargs == 0) {
        std::fprintf(fp, always_auth ? "authenticated requests being sent\n"
                                     : "unauthenticated requests being sent\n");
        return;
    }
    if (!yes_or_no(pcmd->argval[0].string, &always_auth))
        std::fprintf(stderr, "What?\n");
}

void ntpversion(parse *pcmd, FILE *fp)
{
    if (pcmd->nargs == 0) {
        std::fprintf(fp, "NTP version being claimed is %d\n", pktversion);
        return;
    }
    const u_long v = pcmd->argval[0].uval;
    if (v < 1 || v > 4) {
        std::fprintf(stderr, "versions %d to %d, please\n", 1, 4);
        return;
    }
    pktversion = static_cast<u_char>(v);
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
    info_auth_hashlen = static_cast<u_int>(digest_len);
}

} // namespace

xcmd builtins[] = {
    {"?", help, {OPT | NTP_STR, NO, NO, NO}, {"command", "", "", ""},
     "tell the use and syntax of commands"},
    {"help", help, {OPT | NTP_STR, NO, NO, NO}, {"command", "", "", ""},
     "tell the use and syntax of commands"},
    {"timeout", timeout, {OPT | NTP_UINT, NO, NO, NO}, {"msec", "", "", ""},
     "set the primary receive time out"},
    {"delay", auth_delay, {OPT | NTP_INT, NO, NO, NO}, {"msec", "", "", ""},
     "set the delay added to encryption time stamps"},
    {"host", host, {OPT | NTP_STR, OPT | NTP_STR, NO, NO}, {"-4|-6", "hostname", "", ""},
     "specify the host whose NTP server we talk to"},
    {"poll", ntp_poll, {OPT | NTP_UINT, OPT | NTP_STR, NO, NO}, {"n", "verbose", "", ""},
     "poll an NTP server in client mode `n' times"},
    {"passwd", passwd, {OPT | NTP_STR, NO, NO, NO}, {"", "", "", ""},
     "specify a password to use for authenticated requests"},
    {"hostnames", hostnames, {OPT | NTP_STR, NO, NO, NO}, {"yes|no", "", "", ""},
     "specify whether hostnames or net numbers are printed"},
    {"debug", setdebug, {OPT | NTP_STR, NO, NO, NO}, {"no|more|less", "", "", ""},
     "set/change debugging level"},
    {"quit", quit, {NO, NO, NO, NO}, {"", "", "", ""}, "exit peerquery"},
    {"exit", quit, {NO, NO, NO, NO}, {"", "", "", ""}, "exit peerquery"},
    {"keyid", keyid, {OPT | NTP_UINT, NO, NO, NO}, {"key#", "", "", ""},
     "set keyid to use for authenticated requests"},
    {"version", version, {NO, NO, NO, NO}, {"", "", "", ""}, "print version number"},
    {"raw", raw, {NO, NO, NO, NO}, {"", "", "", ""}, "do raw mode variable output"},
    {"cooked", cooked, {NO, NO, NO, NO}, {"", "", "", ""}, "do cooked mode variable output"},
    {"authenticate", authenticate, {OPT | NTP_STR, NO, NO, NO}, {"yes|no", "", "", ""},
     "always authenticate requests to this server"},
    {"ntpversion", ntpversion, {OPT | NTP_UINT, NO, NO, NO}, {"version number", "", "", ""},
     "set the NTP version number to use for requests"},
    {"keytype", keytype, {OPT | NTP_STR, NO, NO, NO}, {"key type (md5|des)", "", "", ""},
     "set key type to use for authenticated requests (des|md5)"},
    {nullptr, nullptr, {NO, NO, NO, NO}, {"", "", "", ""}, ""},
};

void tokenize(const char *line, char **tokens, int *ntok)
{
    static char tspace[MAXLINE];
    char *sp = tspace;
    // The last octet is kept for the terminator of the last token.
    char *const spend = tspace + sizeof tspace - 1;
    const char *cp = line;
    int n;
    for (n = 0; n < MAXTOKENS; ++n) {
        if (sp >= spend)
            break;
        tokens[n] = sp;
        while (is_blank(*cp))
            ++cp;
        if (is_eol(*cp))
            break;
        if (n == 1 && tokens[0][0] == ':') {
            while (!is_eol(*cp)) {
                if (sp < spend)
                    *sp++ = *cp;
                ++cp;
            }
        } else if (*cp == '"') {
            ++cp;
            while (!is_eol(*cp) && *cp != '"') {
                if (sp < spend)
                    *sp++ = *cp;
                ++cp;
            }
            if (*cp == '"')
                ++cp;
        } else {
            while (!is_eol(*cp) && *cp != '"' && !is_blank(*cp)) {
                if (sp < spend)
                    *sp++ = *cp;
                ++cp;
            }
        }
        *sp++ = '\0';
    }
    *ntok = n;
}

int findcmd(const char *str, xcmd *clist1, xcmd *clist2, xcmd **cmd)
{
    const size_t clen = std::strlen(str);
    int nmatch = 0;
    xcmd *nearmatch = nullptr;
    for (xcmd *clist : {clist1, clist2}) {
        if (clist == nullptr)
            continue;
        for (xcmd *cl = clist; cl->keyword != nullptr; ++cl) {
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

int getarg(const char *str, int code, arg_v *argp)
{
    switch (code & ~OPT) {
    case NTP_STR:
        argp->string = str;
        break;
    case NTP_ADD:
        if (!getnetnum(str, &argp->netnum, nullptr, AF_UNSPEC))
            return 0;
        break;
    case NTP_UINT:
        if (str[0] == '&') {
            u_long index = 0;
            if (!atouint(str + 1, &index) || index < 1) {
                std::fprintf(stderr, "***Association index `%s' invalid/undecodable\n", str);
                return 0;
            }
            if (numassoc == 0) {
                dogetassoc(stdout);
                if (numassoc == 0) {
                    std::fprintf(stderr, "***No associations found, `%s' unknown\n", str);
                    return 0;
                }
            }
            index = std::min(index, static_cast<u_long>(numassoc));
            argp->uval = assoc_cache[index - 1].assid;
            break;
        }
        if (!atouint(str, &argp->uval)) {
            std::fprintf(stderr, "***Illegal unsigned value %s\n", str);
            return 0;
        }
        break;
    case NTP_INT:
        if (!atoint(str, &argp->ival)) {
            std::fprintf(stderr, "***Illegal integer value %s\n", str);
            return 0;
        }
        break;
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
    default:
        argp->string = str;
        break;
    }
    return 1;
}

void printusage(xcmd *xcp, FILE *fp)
{
    std::fprintf(fp, "usage: %s", xcp->keyword);
    for (int i = 0; i < MAXARGS && xcp->arg[i] != NO; ++i) {
        if (xcp->arg[i] & OPT)
            std::fprintf(fp, " [ %s ]", xcp->desc[i]);
        else
            std::fprintf(fp, " %s", xcp->desc[i]);
    }
    std::fputc('\n', fp);
}

void docmd(const char *cmdline)
{
    char *tokens[MAXTOKENS];
    int ntok = 0;
    tokenize(cmdline, tokens, &ntok);
    if (ntok == 0)
        return;

    xcmd *xcp = nullptr;
    const int found = findcmd(tokens[0], builtins, opcmds, &xcp);
    if (found == 0) {
        std::fprintf(stderr, "***Command `%s' unknown\n", tokens[0]);
        return;
    }
    if (found >= 2) {
        std::fprintf(stderr, "***Command `%s' ambiguous\n", tokens[0]);
        return;
    }
    for (int i = MAXARGS + 1; i < ntok; ++i)
        std::fprintf(stderr, "***Extra arg `%s' ignored\n", tokens[i]);

    parse pcmd{};
    pcmd.keyword = tokens[0];
    pcmd.nargs = 0;
    int i;
    for (i = 0; i < MAXARGS && xcp->arg[i] != ARG_NONE; ++i) {
        if (i + 1 >= ntok) {
            if (!(xcp->arg[i] & OPT)) {
                printusage(xcp, stderr);
                return;
            }
            break;
        }
        if ((xcp->arg[i] & OPT) && *tokens[i + 1] == '>')
            break;
        if (!getarg(tokens[i + 1], xcp->arg[i], &pcmd.argval[i]))
            return;
        ++pcmd.nargs;
    }

    ++i;
    FILE *fp = stdout;
    if (i < ntok && *tokens[i] == '>') {
        const char *fname;
        if (tokens[i][1] != '\0') {
            fname = tokens[i] + 1;
        } else if (i + 1 < ntok) {
            fname = tokens[i + 1];
        } else {
            std::fprintf(stderr, "***No file for redirect\n");
            return;
        }
        fp = std::fopen(fname, "w");
        if (fp == nullptr) {
            const int err = errno;
            std::fprintf(stderr, "***Error opening %s: ", fname);
            std::fprintf(stderr, "%s\n", std::strerror(err));
            return;
        }
    }

    current_output = fp;
    abort_pending = 0;
    jump = 1;
    xcp->handler(&pcmd, fp);
    jump = 0;
    abort_pending = 0;
    std::fflush(stdout);
    current_output = stdout;
    if (fp != stdout)
        std::fclose(fp);
}
