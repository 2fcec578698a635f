// privctl's command shell: start-up, the line loop, the tokenizer, command
// lookup, argument conversion, redirection, the current host and the
// built-in commands.
#include "privctl.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "iosignal.h"
#include "isc/net.h"
#include "ntp_keys.h"
#include "ntp_libopts.h"
#include "ntp_lineedit.h"
#include "ntp_ssl.h"
#include <openssl/obj_mac.h>
#include "ntp_stdlib.h"
#include "ntp_syslog.h"
#include "ntp_systime.h"
#include "privctl-opts.h"

namespace privctl {

namespace {

void help(parse *, FILE *);
void timeout(parse *, FILE *);
void my_delay(parse *, FILE *);
void host(parse *, FILE *);
void passwd(parse *, FILE *);
void hostnames(parse *, FILE *);
void setdebug(parse *, FILE *);
void quit(parse *, FILE *);
void keyid(parse *, FILE *);
void keytype(parse *, FILE *);
void version(parse *, FILE *);

} // namespace

const xcmd builtins[] = {
    {"?", help, {OPT | NTP_STR, NO, NO, NO}, {"command", "", "", ""},
     "tell the use and syntax of commands"},
    {"help", help, {OPT | NTP_STR, NO, NO, NO}, {"command", "", "", ""},
     "tell the use and syntax of commands"},
    {"timeout", timeout, {OPT | NTP_UINT, NO, NO, NO}, {"msec", "", "", ""},
     "set the primary receive time out"},
    {"delay", my_delay, {OPT | NTP_INT, NO, NO, NO}, {"msec", "", "", ""},
     "set the delay added to encryption time stamps"},
    {"host", host, {OPT | NTP_STR, OPT | NTP_STR, NO, NO}, {"-4|-6", "hostname", "", ""},
     "specify the host whose NTP server we talk to"},
    {"passwd", passwd, {OPT | NTP_STR, NO, NO, NO}, {"", "", "", ""},
     "specify a password to use for authenticated requests"},
    {"hostnames", hostnames, {OPT | NTP_STR, NO, NO, NO}, {"yes|no", "", "", ""},
     "specify whether hostnames or net numbers are printed"},
    {"debug", setdebug, {OPT | NTP_STR, NO, NO, NO}, {"no|more|less", "", "", ""},
     "set/change debugging level"},
    {"quit", quit, {NO, NO, NO, NO}, {"", "", "", ""}, "exit privctl"},
    {"exit", quit, {NO, NO, NO, NO}, {"", "", "", ""}, "exit privctl"},
    {"keyid", keyid, {OPT | NTP_UINT, NO, NO, NO}, {"key#", "", "", ""},
     "set/show keyid to use for authenticated requests"},
    {"keytype", keytype, {OPT | NTP_STR, NO, NO, NO}, {"(md5|des)", "", "", ""},
     "set/show key authentication type for authenticated requests (des|md5)"},
    {"version", version, {NO, NO, NO, NO}, {"", "", "", ""}, "print version number"},
    {nullptr, nullptr, {NO, NO, NO, NO}, {"", "", "", ""}, ""},
};

std::vector<std::string> chosts;
std::vector<std::string> ccmds;
int interactive = 0;
const char *prompt = "privctl> ";
int havehost = 0;
int sockfd = -1;
char currenthost[MAXHOSTNAME + 1];
u_short s_port = 0;
int impl_ver = PRIV_IMPL_CURRENT;
int req_pkt_size = REQ_LEN_NOMAC;
struct timeval tvout = {5, 0};
struct timeval tvsout = {2, 0};
l_fp delay_time;
keyid_t info_auth_keyid = 0;
int keyid_entered = 0;
int info_auth_keytype = NID_md5;
size_t info_auth_hashlen = 16;
int showhostnames = 1;
int ai_fam_default = AF_UNSPEC;
int ai_fam_templ = AF_UNSPEC;
FILE *current_output = nullptr;
const char *progname_shown = "privctl";

volatile sig_atomic_t jump = 0;
volatile sig_atomic_t interrupted = 0;
volatile sig_atomic_t sigint_count = 0;

namespace {

// ---- messages ----

void vwarning(const char *fmt, const char *st1, const char *st2, int err)
{
    std::fprintf(stderr, "%s: ", progname_shown);
    std::fprintf(stderr, fmt, st1, st2);
    std::fprintf(stderr, ": %s\n", std::strerror(err));
    std::fflush(stderr);
}

} // namespace

void warning(const char *fmt, const char *st1, const char *st2)
{
    vwarning(fmt, st1, st2, errno);
}

void error(const char *fmt, const char *st1, const char *st2)
{
    warning(fmt, st1, st2);
    std::exit(1);
}

// ---- the interrupt key ----

void abortcmd(int)
{
    // Only what is safe in a handler: the newline, and a flag that the
    // running command looks at once its wait or read returns with EINTR.
    const int saved = errno;
    ssize_t n = write(STDERR_FILENO, "\n", 1);
    (void)n;
    sigint_count = sigint_count + 1;
    if (jump)
        interrupted = 1;
    errno = saved;
}

// ---- the tokenizer and the command tables ----

void tokenize(const char *line, char **tokens, int *ntok)
{
    static char tspace[MAXLINE];
    char *sp = tspace;
    const char *cp = line;
    *ntok = 0;
    for (int i = 0; i < MAXTOKENS; i++) {
        tokens[i] = sp;
        while (*cp == ' ' || *cp == '\t')
            cp++;
        if (*cp == '\0' || *cp == '\n' || *cp == '\r')
            break;
        // The line is shorter than the area (docmd refuses longer ones),
        // and each token takes at most its own length plus a terminator.
        while (*cp != '\0' && *cp != ' ' && *cp != '\t' && *cp != '\n' && *cp != '\r' &&
               sp < tspace + MAXLINE - 1)
            *sp++ = *cp++;
        *sp++ = '\0';
        (*ntok)++;
        if (sp >= tspace + MAXLINE)
            break;
    }
}

int findcmd(const char *str, const xcmd *clist1, const xcmd *clist2, const xcmd **cmd)
{
    const size_t clen = std::strlen(str);
    int nmatch = 0;
    const xcmd *nearmatch = nullptr;
    for (const xcmd *clist : {clist1, clist2}) {
        if (clist == nullptr)
            continue;
        for (const xcmd *cl = clist; cl->keyword != nullptr; cl++) {
            if (std::strcmp(cl->keyword, str) == 0) {
                *cmd = cl;
                return 1;
            }
            if (std::strncmp(cl->keyword, str, clen) == 0) {
                nmatch++;
                nearmatch = cl;
            }
        }
    }
    if (nmatch == 1) {
        *cmd = nearmatch;
        return 1;
    }
    return nmatch;
}

namespace {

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
    const uint64_t limit = *neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
    uint64_t v = 0;
    for (; *cp != '\0'; cp++) {
        if (*cp < '0' || *cp > '9')
            return false;
        const unsigned d = unsigned(*cp - '0');
        if (v > (limit - d) / 10)
            return false;
        v = v * 10 + d;
    }
    *mag = v;
    return true;
}

} // namespace

int getarg(const char *str, int code, arg_v *argp)
{
    *argp = arg_v{};
    argp->string = str;
    argp->type = static_cast<u_char>(code & ~OPT);
    switch (argp->type) {
    case NTP_STR:
        break;
    case NTP_UINT:
    case NTP_INT: {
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
        argp->uval = mag;
        argp->ival = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
        break;
    }
    case NTP_ADD:
        if (std::strcmp("-6", str) == 0) {
            ai_fam_templ = AF_INET6;
            return -1;
        }
        if (std::strcmp("-4", str) == 0) {
            ai_fam_templ = AF_INET;
            return -1;
        }
        if (!getnetnum(str, &argp->netnum, nullptr, 0))
            return 0;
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
        break;
    }
    return 1;
}

namespace {

void copy_name(char *dst, const char *src)
{
    std::snprintf(dst, MAXHOSTNAME + 1, "%.255s", src);
}

// The name of an address, any answer accepted (the numeric text at worst).
void name_of(const sockaddr_u *num, char *fullhost)
{
    char name[NI_MAXHOST];
    if (getnameinfo(&num->sa, SOCKLEN(num), name, sizeof name, nullptr, 0, 0) == 0)
        copy_name(fullhost, name);
    else
        copy_name(fullhost, socktoa(num));
}

} // namespace

int getnetnum(const char *hname, sockaddr_u *num, char *fullhost, int)
{
    if (decodenetnum(hname, num)) {
        if (fullhost != nullptr)
            name_of(num, fullhost);
        return 1;
    }
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_CANONNAME | AI_ADDRCONFIG;
    struct addrinfo *ai = nullptr;
    if (getaddrinfo(hname, "ntp", &hints, &ai) == 0 && ai != nullptr) {
        if (ai->ai_addrlen <= sizeof(*num)) {
            ZERO_SOCK(num);
            std::memcpy(num, ai->ai_addr, ai->ai_addrlen);
            if (fullhost != nullptr) {
                if (ai->ai_canonname != nullptr)
                    copy_name(fullhost, ai->ai_canonname);
                else
                    name_of(num, fullhost);
            }
            freeaddrinfo(ai);
            return 1;
        }
        freeaddrinfo(ai);
    }
    std::fprintf(stderr, "***Can't find host %s\n", hname);
    return 0;
}

const char *nntohost(const sockaddr_u *netnum)
{
    static const u_char zero6[16] = {};
    const bool unspec = IS_IPV4(netnum) ? NSRCADR(netnum) == 0
                                        : std::memcmp(NSRCADR6(netnum), zero6, 16) == 0;
    if (!showhostnames || unspec)
        return socktoa(netnum);
    if (IS_IPV4(netnum) && (SRCADR(netnum) & 0xffff0000u) == 0x7f7f0000u)
        return refnumtoa(netnum);
    return socktohost(netnum);
}

int openhost(const char *hname)
{
    char name[MAXHOSTNAME + 1];
    if (*hname == '[') {
        const char *end = std::strchr(hname + 1, ']');
        if (end == nullptr || end - (hname + 1) > MAXHOSTNAME)
            return 0;
        std::memcpy(name, hname + 1, size_t(end - (hname + 1)));
        name[end - (hname + 1)] = '\0';
    } else {
        if (std::strlen(hname) > MAXHOSTNAME)
            return 0;
        copy_name(name, hname);
    }

    struct addrinfo hints {};
    hints.ai_family = ai_fam_templ;
    hints.ai_protocol = IPPROTO_UDP;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICHOST;
    struct addrinfo *ai = nullptr;
    int a_info = getaddrinfo(name, "ntp", &hints, &ai);
    if (a_info == EAI_NONAME
#ifdef EAI_NODATA
        || a_info == EAI_NODATA
#endif
    ) {
        hints.ai_flags = AI_CANONNAME | AI_ADDRCONFIG;
        a_info = getaddrinfo(name, "ntp", &hints, &ai);
        if (a_info == EAI_BADFLAGS) {
            hints.ai_flags = AI_CANONNAME;
            a_info = getaddrinfo(name, "ntp", &hints, &ai);
        }
    }
    if (a_info != 0) {
        std::fprintf(stderr, "%s\n", gai_strerror(a_info));
        return 0;
    }
    if (ai->ai_addrlen > sizeof(sockaddr_u)) {
        std::fprintf(stderr, "***Can't find host %s\n", name);
        freeaddrinfo(ai);
        return 0;
    }
    sockaddr_u addr;
    ZERO_SOCK(&addr);
    std::memcpy(&addr, ai->ai_addr, ai->ai_addrlen);
    char display[MAXHOSTNAME + 1];
    if (ai->ai_canonname != nullptr)
        copy_name(display, ai->ai_canonname);
    else
        copy_name(display, socktoa(&addr));
    if (debug > 2)
        std::printf("Opening host %s\n", display);

    if (havehost) {
        if (debug > 2)
            std::printf("Closing old host %s\n", currenthost);
        close(sockfd);
        havehost = 0;
    }
    copy_name(currenthost, display);
    s_port = NSRCPORT(&addr);

    sockfd = socket(ai->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sockfd < 0)
        error("socket");
    if (connect(sockfd, ai->ai_addr, ai->ai_addrlen) < 0)
        error("connect");
    freeaddrinfo(ai);
    havehost = 1;
    req_pkt_size = REQ_LEN_NOMAC;
    impl_ver = PRIV_IMPL_CURRENT;
    level_confirmed = 0;
    return 1;
}

keyid_t getkeyid(const char *keyprompt)
{
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    const bool own = fd >= 0;
    if (!own)
        fd = STDIN_FILENO;
    std::fputs(keyprompt, stderr);
    std::fflush(stderr);
    char pbuf[20];
    size_t used = 0;
    for (;;) {
        char c;
        const ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) {
            if (interrupted)
                break;
            continue;
        }
        if (n <= 0 || c == '\n')
            break;
        if (used < sizeof pbuf - 1)
            pbuf[used++] = c;
    }
    pbuf[used] = '\0';
    if (own)
        close(fd);
    if (interrupted)
        return 0;
    u_long v = 0;
    for (const char *cp = pbuf; *cp >= '0' && *cp <= '9'; cp++) {
        v = v * 10 + u_long(*cp - '0');
        if (v > 0xffffffffUL)
            return 0;
    }
    return static_cast<keyid_t>(v);
}

void printusage(const xcmd *xcp, FILE *fp)
{
    std::fprintf(fp, "usage: %s", xcp->keyword);
    bool opt46 = false;
    for (int i = 0; i < MAXARGS && xcp->arg[i] != NO; i++) {
        if (!opt46 && (xcp->arg[i] & ~OPT) == NTP_ADD) {
            std::fprintf(fp, " [ -4|-6 ]");
            opt46 = true;
        }
        if (xcp->arg[i] & OPT)
            std::fprintf(fp, " [ %s ]", xcp->desc[i]);
        else
            std::fprintf(fp, " %s", xcp->desc[i]);
    }
    std::fprintf(fp, "\n");
}

// ---- one command line ----

void docmd(const char *cmdline)
{
    ai_fam_templ = ai_fam_default;
    if (std::strlen(cmdline) >= MAXLINE) {
        std::fprintf(stderr, "***Command ignored, more than %d characters:\n%s\n", MAXLINE - 1,
                     cmdline);
        return;
    }
    char *tokens[MAXTOKENS];
    int ntok = 0;
    tokenize(cmdline, tokens, &ntok);
    if (ntok == 0)
        return;

    const xcmd *xcmd = nullptr;
    const int i = findcmd(tokens[0], builtins, opcmds, &xcmd);
    if (i == 0) {
        std::fprintf(stderr, "***Command `%s' unknown\n", tokens[0]);
        return;
    }
    if (i >= 2) {
        std::fprintf(stderr, "***Command `%s' ambiguous\n", tokens[0]);
        return;
    }

    static parse pcmd;
    pcmd = parse{};
    pcmd.keyword = tokens[0];
    int ti = 1;
    for (int ai = 0; ai < MAXARGS && xcmd->arg[ai] != NO;) {
        if (ti >= ntok) {
            if (!(xcmd->arg[ai] & OPT)) {
                printusage(xcmd, stderr);
                return;
            }
            break;
        }
        if ((xcmd->arg[ai] & OPT) && *tokens[ti] == '>')
            break;
        const int rval = getarg(tokens[ti], xcmd->arg[ai], &pcmd.argval[ai]);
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
    // Extra arguments, taken as optional strings.
    for (size_t ai = pcmd.nargs; ai < MAXARGS + MOREARGS && ti < ntok; ) {
        if (*tokens[ti] == '>')
            break;
        const int rval = getarg(tokens[ti], OPT | NTP_STR, &pcmd.argval[ai]);
        if (rval == 0)
            return;
        ti++;
        if (rval == 1) {
            pcmd.nargs++;
            ai++;
        }
    }
    // Beyond the fourteenth argument, tokens up to a redirection are ignored.
    while (ti < ntok && *tokens[ti] != '>')
        ti++;

    FILE *output = stdout;
    const char *fname = nullptr;
    if (ti < ntok && *tokens[ti] == '>') {
        if (tokens[ti][1] != '\0')
            fname = &tokens[ti][1];
        else if (ti + 1 < ntok)
            fname = tokens[ti + 1];
        else {
            std::fprintf(stderr, "***No file for redirect\n");
            return;
        }
        output = std::fopen(fname, "w");
        if (output == nullptr) {
            std::fprintf(stderr, "***Error opening %s: ", fname);
            std::fprintf(stderr, "%s\n", std::strerror(errno));
            return;
        }
    }

    current_output = output;
    interrupted = 0;
    jump = 1;
    (xcmd->handler)(&pcmd, output);
    jump = 0;
    if (interrupted) {
        // The command gave up; what it printed still reaches its reader.
        interrupted = 0;
    }
    if (output == stdout)
        std::fflush(stdout);
    else
        std::fclose(output);
    current_output = nullptr;
}

void getcmds(void)
{
    ntp_readline_init(interactive ? prompt : nullptr);
    for (;;) {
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
        docmd(line);
        std::free(line);
    }
    ntp_readline_uninit();
}

// ---- the option handler's queue ----

void queue_command(const char *text)
{
    if (ccmds.size() < MAXCMDS)
        ccmds.emplace_back(text);
}

bool names_passwd(const char *cmdline)
{
    char *tokens[MAXTOKENS];
    int ntok = 0;
    if (std::strlen(cmdline) >= MAXLINE)
        return false;
    tokenize(cmdline, tokens, &ntok);
    const xcmd *cmd = nullptr;
    return ntok > 0 && findcmd(tokens[0], builtins, opcmds, &cmd) == 1 && cmd->handler == passwd;
}

namespace {

// ---- the built-in commands ----

bool helpsort(const char *a, const char *b)
{
    return std::strcmp(a, b) < 0;
}

void help(parse *pcmd, FILE *fp)
{
    if (pcmd->nargs == 0) {
        std::vector<const char *> list;
        for (const xcmd *xcp = builtins; xcp->keyword != nullptr; xcp++)
            if (*xcp->keyword != '?' && list.size() < 100)
                list.push_back(xcp->keyword);
        for (const xcmd *xcp = opcmds; xcp->keyword != nullptr; xcp++)
            if (list.size() < 100)
                list.push_back(xcp->keyword);
        std::sort(list.begin(), list.end(), helpsort);
        int col = 0;
        for (const char *w : list)
            col = std::max(col, int(std::strlen(w)));
        col++;
        const int cols = std::max(1, 78 / col);
        const int words = int(list.size());
        const int rows = (words + cols - 1) / cols;
        std::fprintf(fp, "privctl commands:\n");
        for (int row = 0; row < rows; row++) {
            for (int word = row; word < words; word += rows)
                std::fprintf(fp, "%-*.*s", col, col - 1, list[size_t(word)]);
            std::fprintf(fp, "\n");
        }
        return;
    }
    const char *cmd = pcmd->argval[0].string;
    const xcmd *xcp = nullptr;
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
        const long val = long(tvout.tv_sec) * 1000 + long(tvout.tv_usec) / 1000;
        std::fprintf(fp, "primary timeout %ld ms\n", val);
        return;
    }
    const uint64_t ms = pcmd->argval[0].uval;
    tvout.tv_sec = static_cast<time_t>(ms / 1000);
    tvout.tv_usec = static_cast<suseconds_t>((ms * 1000) % 1000000);
}

void my_delay(parse *pcmd, FILE *fp)
{
    if (pcmd->nargs == 0) {
        const u_long val = u_long(delay_time.l_ui) * 1000 + delay_time.l_uf / 4294967;
        std::fprintf(fp, "delay %lu ms\n", val);
        return;
    }
    const int64_t n = pcmd->argval[0].ival;
    const uint64_t mag = n < 0 ? 0 - uint64_t(n) : uint64_t(n);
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
    int i = 0;
    ai_fam_templ = ai_fam_default;
    bool bad = false;
    if (pcmd->nargs == 2) {
        if (std::strcmp(pcmd->argval[i].string, "-4") == 0)
            ai_fam_templ = AF_INET;
        else if (std::strcmp(pcmd->argval[i].string, "-6") == 0)
            ai_fam_templ = AF_INET6;
        else
            bad = true;
        i = 1;
    }
    if (!bad && openhost(pcmd->argval[i].string)) {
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
    if (info_auth_keyid == 0) {
        info_auth_keyid = getkeyid("Keyid: ");
        if (info_auth_keyid == 0) {
            if (!interrupted)
                std::fprintf(fp, "Keyid must be defined\n");
            return;
        }
    }
    const char *pass;
    if (pcmd->nargs >= 1) {
        pass = pcmd->argval[0].string;
    } else {
        pass = getpass_keytype(info_auth_keytype);
        if (interrupted) {
            getpass_wipe();
            return;
        }
        if (*pass == '\0') {
            std::fprintf(fp, "Password unchanged\n");
            return;
        }
    }
    if (authusekey(info_auth_keyid, info_auth_keytype, reinterpret_cast<const u_char *>(pass)))
        authtrust(info_auth_keyid, 1);
}

void hostnames(parse *pcmd, FILE *fp)
{
    if (pcmd->nargs == 0) {
        std::fprintf(fp, showhostnames ? "hostnames being shown\n" : "hostnames not being shown\n");
        return;
    }
    if (std::strcmp(pcmd->argval[0].string, "yes") == 0)
        showhostnames = 1;
    else if (std::strcmp(pcmd->argval[0].string, "no") == 0)
        showhostnames = 0;
    else
        std::fprintf(stderr, "What?\n");
}

void setdebug(parse *pcmd, FILE *fp)
{
    if (pcmd->nargs == 0) {
        std::fprintf(fp, "debug level is %d\n", debug);
        return;
    }
    const char *w = pcmd->argval[0].string;
    if (std::strcmp(w, "no") == 0)
        debug = 0;
    else if (std::strcmp(w, "more") == 0)
        debug++;
    else if (std::strcmp(w, "less") == 0)
        debug--;
    else {
        std::fprintf(fp, "What?\n");
        return;
    }
    std::fprintf(fp, "debug level set to %d\n", debug);
}

void quit(parse *, FILE *)
{
    if (havehost)
        close(sockfd);
    std::fflush(stdout);
    std::exit(0);
}

void keyid(parse *pcmd, FILE *fp)
{
    if (pcmd->nargs == 0) {
        if (info_auth_keyid == 0 && !keyid_entered)
            std::fprintf(fp, "no keyid defined\n");
        else if (info_auth_keyid == 0 && keyid_entered)
            std::fprintf(fp, "no keyid will be sent\n");
        else
            std::fprintf(fp, "keyid is %lu\n", u_long(info_auth_keyid));
        return;
    }
    // Key ids are 32-bit on the wire; a larger number names no key.
    const uint64_t v = pcmd->argval[0].uval;
    if (v > 0xffffffffULL) {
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
                     u_long(info_auth_hashlen));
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

void version(parse *, FILE *fp)
{
    std::fprintf(fp, "%s\n", Version);
}

// ---- start-up ----

} // namespace

int privctlmain(int argc, char **argv)
{
    delay_time.l_ui = 0;
    delay_time.l_uf = 0x051eb852;
    init_lib();
    init_auth();
    if (!ipv6_works)
        ai_fam_default = AF_INET;
    progname_shown = argv[0];

    ntp_trust_rcdir(".ntprc");
    const int optct = ntpOptionProcess(&privctlOptions, argc, argv);
    argc -= optct;
    argv += optct;

    if (HAVE_OPT(IPV4))
        ai_fam_templ = AF_INET;
    else if (HAVE_OPT(IPV6))
        ai_fam_templ = AF_INET6;
    else
        ai_fam_templ = ai_fam_default;

    debug = int(OPT_VALUE_SET_DEBUG_LEVEL);
    if (HAVE_OPT(INTERACTIVE))
        interactive = 1;
    if (HAVE_OPT(NUMERIC))
        showhostnames = 0;
    if (HAVE_OPT(LISTPEERS))
        queue_command("listpeers");
    if (HAVE_OPT(PEERS))
        queue_command("peers");
    if (HAVE_OPT(SHOWPEERS))
        queue_command("dmpeers");

    for (int i = 0; i < argc; i++)
        if (chosts.size() < MAXHOSTS)
            chosts.emplace_back(argv[i]);
    if (chosts.empty())
        chosts.emplace_back("localhost");

    if (ccmds.empty() && !interactive && isatty(fileno(stdin)) && isatty(fileno(stderr)))
        interactive = 1;

    if (interactive) {
        signal_no_reset(SIGINT, abortcmd);
        // An interrupt at the password prompt abandons the command with
        // the terminal's echo restored.
        getpass_abort_flag(&interrupted);
    }

    pktdata.assign(INITDATASIZE, 0);

    if (ccmds.empty()) {
        (void)openhost(chosts[0].c_str());
        getcmds();
    } else {
        for (const std::string &h : chosts) {
            if (!openhost(h.c_str()))
                continue;
            for (const std::string &c : ccmds) {
                if (chosts.size() > 1) {
                    std::printf("--- %s ---\n", h.c_str());
                    std::fflush(stdout);
                }
                docmd(c.c_str());
            }
        }
    }
    return 0;
}

} // namespace privctl

extern "C" void privctl_command_opt(tOptions *pOpts, tOptDesc *pOD)
{
    // The library also calls handlers to emit usage or reset state.
    if (pOpts <= OPTPROC_EMIT_LIMIT)
        return;
    const char *text = pOD->optArg.argString;
    privctl::queue_command(text);
    // The option state holds the commands as a stacked list, so that
    // --save-opts writes each of them, and never a password.
    pOD->fOptState |= OPTST_STACKED;
    if (!privctl::names_passwd(text))
        optionStackArg(pOpts, pOD);
    else if (pOD->optCookie == nullptr)
        pOD->fOptState &= ~OPTST_SET_MASK;  // nothing to save yet
}
