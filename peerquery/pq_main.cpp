// peerquery's start-up: the command line through the option library, the
// hosts and queued commands, the choice of interactive use, the reading
// loop, the interrupt handling and the key-number prompt.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "iosignal.h"
#include "isc/net.h"
#include "ntp_keys.h"
#include "ntp_libopts.h"
#include "ntp_lineedit.h"
#include "ntp_malloc.h"
#include "ntp_numparse.h"
#include "ntp_ssl.h"
#include "ntp_stdlib.h"
#include "ntp_syslog.h"
#include "peerquery.h"
#include "peerquery-opts.h"

namespace {

constexpr const char *kDefaultHost = "localhost";
constexpr const char *kPrompt = "peerquery> ";
constexpr u_int32 kDefaultDelayFraction = 0x051EB852;  // 0.020 s
constexpr u_char kDefaultVersion = 2;  // the version requests claim
constexpr const char *kRcFile = ".ntprc";
constexpr const char *kTrustedRcDirVar = "TEMPUS_TRUSTED_RCDIR";

void addhost(const char *name, int fam)
{
    if (numhosts >= MAXHOSTS)
        return;
    chosts[numhosts].name = name;
    chosts[numhosts].fam = fam;
    ++numhosts;
}

// True when the first word of a command line may stand for the passwd
// command and a password follows it: such a line must never reach a saved
// option file. Any abbreviation counts, also one that other commands share
// ("pa" is passwd and passociations): the operator may have meant a password.
bool carries_password(const char *cmdline)
{
    char *tokens[MAXTOKENS];
    int ntok = 0;
    tokenize(cmdline, tokens, &ntok);
    if (ntok < 2)
        return false;
    const size_t len = std::strlen(tokens[0]);
    return len > 0 && std::strncmp(tokens[0], "passwd", len) == 0 && len <= 6;
}

// An rc file in the current directory is read only when it is a regular
// file (not a link) of the user's own that nobody else may write: anyone
// who can plant or change it there could queue commands and presets.
void choose_rc_dirs()
{
    unsetenv(kTrustedRcDirVar);
    struct stat st;
    if (lstat(kRcFile, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return;
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr)
        return;
    // $HOME's file is already read; the same directory twice would read it twice.
    const char *home = std::getenv("HOME");
    if (home != nullptr) {
        struct stat hs, cs;
        if (stat(home, &hs) == 0 && stat(cwd, &cs) == 0 && hs.st_dev == cs.st_dev &&
            hs.st_ino == cs.st_ino)
            return;
    }
    setenv(kTrustedRcDirVar, cwd, 1);
}

} // namespace

// ---- program state ----

chost chosts[MAXHOSTS];
int numhosts;
const char *ccmds[MAXCMDS];
int numcmds;
int interactive;
int showhostnames = 1;
int old_rv;
int rawmode;
int always_auth;
u_char pktversion = kDefaultVersion;
keyid_t info_auth_keyid;
int info_auth_keytype = KEY_TYPE_MD5;
u_int info_auth_hashlen = 16;
l_fp delay_time;
struct timeval tvout = {5, 0};
struct timeval tvsout = {3, 0};
int ai_fam_default = AF_UNSPEC;
int ai_fam_templ = AF_UNSPEC;
FILE *current_output;
volatile sig_atomic_t jump;
volatile sig_atomic_t abort_pending;

void peerquery_reset_settings(void)
{
    numhosts = 0;
    numcmds = 0;
    interactive = 0;
    showhostnames = 1;
    old_rv = 0;
    rawmode = 0;
    always_auth = 0;
    pktversion = kDefaultVersion;
    info_auth_keyid = 0;
    info_auth_keytype = KEY_TYPE_MD5;
    info_auth_hashlen = 16;
    delay_time.l_ui = 0;
    delay_time.l_uf = kDefaultDelayFraction;
    tvout = {5, 0};
    tvsout = {3, 0};
    debug = 0;
    jump = 0;
    abort_pending = 0;
}

extern "C" void peerquery_custom_opt_handler(tOptions *pOptions, tOptDesc *pOptDesc)
{
    if (pOptions <= OPTPROC_EMIT_LIMIT)
        return;
    switch (pOptDesc->optValue) {
    case 'c':
        // A value from an rc file lives only until the next one is read.
        if (numcmds < MAXCMDS)
            ccmds[numcmds++] = estrdup(pOptDesc->pzLastArg);
        // --save-opts writes the stacked texts; a password stays out.
        if (!carries_password(pOptDesc->pzLastArg)) {
            optionStackArg(pOptions, pOptDesc);
            pOptDesc->fOptState |= OPTST_STACKED;
            pOptDesc->fOptState &= ~OPTST_NO_INIT;
        } else if ((pOptDesc->fOptState & OPTST_STACKED) == 0) {
            pOptDesc->fOptState |= OPTST_NO_INIT;  // nothing of it is to be saved
        }
        break;
    case 'p':
        if (numcmds < MAXCMDS)
            ccmds[numcmds++] = "peers";
        break;
    default:
        std::fprintf(stderr, "peerquery_custom_opt_handler unexpected option '%c' (%d)\n",
                     pOptDesc->optValue, pOptDesc->optValue);
        std::exit(1);
    }
}

int peerquerymain(int argc, char *argv[])
{
    delay_time.l_ui = 0;
    delay_time.l_uf = kDefaultDelayFraction;
    init_lib();
    init_auth();
    ssl_check_version();
    if (!ipv6_works)
        ai_fam_default = AF_INET;
    if (argc > 0 && argv[0] != nullptr)
        progname = argv[0];

    choose_rc_dirs();
    const int optct = ntpOptionProcess(&peerqueryOptions, argc, argv);
    unsetenv(kTrustedRcDirVar);
    argc -= optct;
    argv += optct;

    debug = static_cast<int>(OPT_VALUE_SET_DEBUG_LEVEL);
    if (HAVE_OPT(IPV4))
        ai_fam_templ = AF_INET;
    else if (HAVE_OPT(IPV6))
        ai_fam_templ = AF_INET6;
    else
        ai_fam_templ = ai_fam_default;
    if (HAVE_OPT(INTERACTIVE))
        interactive = 1;
    if (HAVE_OPT(NUMERIC))
        showhostnames = 0;
    old_rv = HAVE_OPT(OLD_RV) ? 1 : 0;

    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "-4") == 0)
            ai_fam_templ = AF_INET;
        else if (std::strcmp(argv[i], "-6") == 0)
            ai_fam_templ = AF_INET6;
        else
            addhost(argv[i], ai_fam_templ);
    }
    if (numhosts == 0)
        addhost(kDefaultHost, ai_fam_templ);

    if (numcmds == 0 && !interactive && isatty(STDIN_FILENO) && isatty(STDERR_FILENO))
        interactive = 1;
    if (interactive) {
        signal_no_reset(SIGINT, abortcmd);
        // The password reader gives up when Ctrl-C abandons the command.
        getpass_abort_flag(&abort_pending);
    }

    if (numcmds == 0) {
        (void)openhost(chosts[0].name, chosts[0].fam);
        getcmds();
    } else {
        for (int ihost = 0; ihost < numhosts; ++ihost) {
            if (openhost(chosts[ihost].name, chosts[ihost].fam))
                for (int icmd = 0; icmd < numcmds; ++icmd)
                    docmd(ccmds[icmd]);
        }
    }
    return 0;
}

void getcmds(void)
{
    ntp_readline_init(interactive ? kPrompt : nullptr);
    for (;;) {
        int count = 0;
        char *line = ntp_readline(&count);
        if (line == nullptr)
            break;
        docmd(line);
        std::free(line);
    }
    ntp_readline_uninit();
}

// Only marks the running command as abandoned: the waits and reads it is
// in return with EINTR (the handler is installed without SA_RESTART) and
// the command unwinds normally, releasing what it holds.
void abortcmd(int sig)
{
    (void)sig;
    const int saved = errno;
    const char nl = '\n';
    ssize_t ignored = write(STDERR_FILENO, &nl, 1);
    (void)ignored;
    if (jump)
        abort_pending = 1;
    errno = saved;
}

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
            if (interrupted())
                break;
            continue;
        }
        if (n <= 0 || c == '\n')
            break;
        if (used < sizeof buf - 1)
            buf[used++] = c;
    }
    if (own)
        close(fd);
    if (interrupted())
        return 0;
    while (used > 0 && (buf[used - 1] == '\r' || buf[used - 1] == ' ' || buf[used - 1] == '\t'))
        --used;
    buf[used] = '\0';
    u_long value = 0;
    if (!atouint(buf, &value))
        return 0;
    return static_cast<keyid_t>(value);
}

void warning(const char *fmt, const char *st1, const char *st2)
{
    const int saved = errno;
    std::fprintf(stderr, "%s: ", progname);
    std::fprintf(stderr, fmt, st1, st2);
    std::fprintf(stderr, ": %s\n", std::strerror(saved));
}

void error(const char *fmt, const char *st1, const char *st2)
{
    warning(fmt, st1, st2);
    std::exit(1);
}
