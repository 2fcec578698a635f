// privctl's part of the command shell: the built-in table and how its shell
// differs from peerquery's, the current host, the queue of -c commands and
// start-up.
#include "privctl.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include "iosignal.h"
#include "isc/net.h"
#include "ntp_keys.h"
#include "ntp_libopts.h"
#include "ntp_ssl.h"
#include "ntp_stdlib.h"
#include "ntp_syslog.h"
#include "ntp_systime.h"
#include "privctl-opts.h"

namespace privctl {

// Sets up the privctl shell and runs it, either on queued commands or by reading them from input.
// privctlmain processes the options, whose handler fills ccmds, then collects hosts in chosts and
// opens each through openhost. openhost replaces the shared socket and resets the protocol state,
// so it must succeed before commands can reach a server. Parsing and dispatch are done by shared
// shell functions, which privctl_shell adapts through this table and its settings.
const xcmd builtins[] = {
    SHELL_ROW_QUERY,
    SHELL_ROW_HELP,
    SHELL_ROW_TIMEOUT,
    SHELL_ROW_DELAY,
    SHELL_ROW_HOST,
    SHELL_ROW_PASSWD,
    SHELL_ROW_HOSTNAMES,
    SHELL_ROW_DEBUG,
    {"quit", quit, {NO, NO, NO, NO}, {"", "", "", ""}, "exit privctl"},
    {"exit", quit, {NO, NO, NO, NO}, {"", "", "", ""}, "exit privctl"},
    {"keyid",
     keyid,
     {OPT | NTP_UINT, NO, NO, NO},
     {"key#", "", "", ""},
     "set/show keyid to use for authenticated requests"},
    {"keytype",
     keytype,
     {OPT | NTP_STR, NO, NO, NO},
     {"(md5|des)", "", "", ""},
     "set/show key authentication type for authenticated requests (des|md5)"},
    SHELL_ROW_VERSION,
    SHELL_ROW_END,
};

// Hosts from the command line, in order. privctlmain adds "localhost" if none was given, so the
// list is never empty once commands start.
std::vector<std::string> chosts;
// A non-empty queue selects batch mode: the commands run on each host and the program ends without
// reading input.
std::vector<std::string> ccmds;
// Port of the current host in network byte order, set by openhost and put into request items by
// peer_items.
u_short s_port = 0;
// Protocol form in use with the current host; openhost puts it back to the current form for each
// new one.
int impl_ver = PRIV_IMPL_CURRENT;
int req_pkt_size = REQ_LEN_NOMAC;
struct timeval tvsout = {2, 0};
// Shown before each message. privctlmain points it at argv[0], which lasts as long as the process.
const char *progname_shown = "privctl";

namespace {

// ---- messages ----

void vwarning(const char *fmt, const char *st1, const char *st2, int err)
{
    // The error number arrives as a parameter, so these writes can't change it before strerror
    // uses it. fmt may consume up to two strings, and unused ones are ignored.
    std::fprintf(stderr, "%s: ", progname_shown);
    std::fprintf(stderr, fmt, st1, st2);
    std::fprintf(stderr, ": %s\n", std::strerror(err));
    std::fflush(stderr);
}

}  // namespace

// errno is read while the call is being made, before any output can overwrite it.
void warning(const char *fmt, const char *st1, const char *st2) { vwarning(fmt, st1, st2, errno); }

void error(const char *fmt, const char *st1, const char *st2)
{
    // The message comes first because exit does not return; callers need no recovery path after
    // error.
    warning(fmt, st1, st2);
    std::exit(1);
}

namespace {

// dst must hold MAXHOSTNAME + 1 bytes. Longer text is cut, and the result is always terminated.
void copy_name(char *dst, const char *src) { std::snprintf(dst, MAXHOSTNAME + 1, "%.255s", src); }

}  // namespace

const char *nntohost(const sockaddr_u *netnum)
{
    static const u_char zero6[16] = {};
    const bool unspec =
        IS_IPV4(netnum) ? NSRCADR(netnum) == 0 : std::memcmp(NSRCADR6(netnum), zero6, 16) == 0;
    if (!showhostnames || unspec)
        return socktoa(netnum);
    if (IS_IPV4(netnum) && (SRCADR(netnum) & 0xffff0000u) == 0x7f7f0000u)
        return refnumtoa(netnum);
    return socktohost(netnum);
}

int openhost(const char *hname)
{
    char name[MAXHOSTNAME + 1];
    // Brackets are stripped, so "[::1]" becomes "::1". A missing bracket or an overlong name
    // returns 0 before anything is copied, with the current host still open.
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
    // The first attempt accepts only numeric addresses, so a literal address needs no name lookup.
    // A real lookup follows only if that reports no such name.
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
        // AI_ADDRCONFIG is not accepted everywhere, so a flag error leads to one more try without
        // it.
        if (a_info == EAI_BADFLAGS) {
            hints.ai_flags = AI_CANONNAME;
            a_info = getaddrinfo(name, "ntp", &hints, &ai);
        }
    }
    if (a_info != 0) {
        std::fprintf(stderr, "%s\n", gai_strerror(a_info));
        return 0;
    }
    // This check keeps the memcpy below within addr.
    if (ai->ai_addrlen > sizeof(sockaddr_u)) {
        std::fprintf(stderr, "***Can't find host %s\n", name);
        freeaddrinfo(ai);
        return 0;
    }
    sockaddr_u addr;
    ZERO_SOCK(&addr);
    std::memcpy(&addr, ai->ai_addr, ai->ai_addrlen);
    char display[MAXHOSTNAME + 1];
    // The numeric attempt asks for no canonical name, so literal addresses are displayed through
    // socktoa.
    if (ai->ai_canonname != nullptr)
        copy_name(display, ai->ai_canonname);
    else
        copy_name(display, socktoa(&addr));
    if (debug > 2)
        std::printf("Opening host %s\n", display);

    // The old socket is closed only now that the new name has resolved, so a failed lookup leaves
    // the previous host usable.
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
    // Connecting a UDP socket sends nothing. It fixes the destination and limits what is received
    // to that peer, so success doesn't show that a server is there.
    if (connect(sockfd, ai->ai_addr, ai->ai_addrlen) < 0)
        error("connect");
    freeaddrinfo(ai);
    havehost = 1;
    // What was learned about the previous server may not hold for this one, so each host starts
    // again from the current form and the size without a MAC.
    req_pkt_size = REQ_LEN_NOMAC;
    impl_ver = PRIV_IMPL_CURRENT;
    level_confirmed = 0;
    return 1;
}

// ---- the option handler's queue ----

void queue_command(const char *text)
{
    // Commands beyond MAXCMDS are dropped silently. The text is copied, so the caller's string
    // need not last.
    if (ccmds.size() < MAXCMDS)
        ccmds.emplace_back(text);
}

namespace {

// The host command's way in: the family is already in ai_fam_templ.
int open_host(const char *hname, int) { return openhost(hname); }

}  // namespace

// The mode 7 shell: eighteen tokens without quoting, ten extra string
// arguments, "-4"/"-6" before addresses, 32-bit key ids.
extern const shell_def privctl_shell = {
    "privctl",    // progname
    "privctl> ",  // prompt
    builtins,    opcmds,
    MAXTOKENS,  // maxtokens
    false,      // quoting
    MOREARGS,   // moreargs
    true,       // family_words
    true,       // long_lines_refused
    true,       // decimal64_numbers
    false,      // symmetric_keys_only
    true,       // keyid_zero_sends_none
    false,      // bare_passwd_saved
    78,         // help_width
    open_host,
    nullptr,  // assoc_index
};

// These wrappers bind the shared shell to privctl_shell; the leading :: selects the global
// function over the wrapper of the same name.
void docmd(const char *cmdline) { ::docmd(privctl_shell, cmdline); }
void tokenize(const char *line, char **tokens, int *ntok)
{
    ::tokenize(privctl_shell, line, tokens, ntok);
}
int getarg(const char *str, int code, arg_v *argp)
{
    return ::getarg(privctl_shell, str, code, argp);
}
void printusage(const xcmd *xcp, FILE *fp) { ::printusage(privctl_shell, xcp, fp); }
void getcmds(void) { ::getcmds(privctl_shell); }

// ---- start-up ----

int privctlmain(int argc, char **argv)
{
    // l_uf counts units of 2^-32 second, so 0x051eb852, or 85899346, is 0.02 s.
    delay_time.l_ui = 0;
    delay_time.l_uf = 0x051eb852;
    // Must come before the ipv6_works test, since init_lib sets that flag.
    init_lib();
    init_auth();
    if (!ipv6_works)
        ai_fam_default = AF_INET;
    progname_shown = argv[0];

    ntp_trust_rcdir(".ntprc");
    // Handlers run inside this call, so -c commands are queued ahead of those added for the
    // listing options below.
    const int optct = ntpOptionProcess(&privctlOptions, argc, argv);
    // The count includes the program name. For "privctl -n a b" it is 2, leaving argv at "a" with
    // argc 2.
    argc -= optct;
    argv += optct;

    // If both families are requested, IPv4 wins.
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

    // Prompting starts by itself only when no command is queued and both input and error output
    // are terminals, so piped input is read without it.
    if (ccmds.empty() && !interactive && isatty(fileno(stdin)) && isatty(fileno(stderr)))
        interactive = 1;

    if (interactive) {
        // Installed only for interactive use; in batch mode an interrupt keeps its existing
        // effect.
        signal_no_reset(SIGINT, abortcmd);
        // An interrupt at the password prompt abandons the command with
        // the terminal's echo restored.
        getpass_abort_flag(&abort_pending);
    }

    pktdata.assign(INITDATASIZE, 0);

    // Only the first host is opened here. A failure is ignored so that the shell still starts and
    // another host can be chosen.
    if (ccmds.empty()) {
        (void)openhost(chosts[0].c_str());
        getcmds();
    } else {
        for (const std::string &h : chosts) {
            // A host that can't be opened is skipped, and the rest still get the commands.
            if (!openhost(h.c_str()))
                continue;
            for (const std::string &c : ccmds) {
                // With several hosts a heading precedes every command: two hosts and three
                // commands give six. The flush keeps headings in order with messages on stderr.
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

}  // namespace privctl

extern "C" void privctl_command_opt(tOptions *pOpts, tOptDesc *pOD)
{
    // The library also calls handlers to emit usage or reset state.
    if (pOpts <= OPTPROC_EMIT_LIMIT)
        return;
    // Queued first for this run, then recorded in the option state, which serves saving only.
    const char *text = pOD->optArg.argString;
    privctl::queue_command(text);
    // The option state holds the commands as a stacked list, so that
    // --save-opts writes each of them, and never a password.
    stack_command_opt(privctl::privctl_shell, pOpts, pOD, text);
}
