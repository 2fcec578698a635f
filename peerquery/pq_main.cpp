// peerquery's start-up: the command line through the option library, the
// hosts and queued commands and the choice of interactive use.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "iosignal.h"
#include "isc/net.h"
#include "ntp_keys.h"
#include "ntp_libopts.h"
#include "ntp_malloc.h"
#include "ntp_ssl.h"
#include "ntp_stdlib.h"
#include "ntp_syslog.h"
#include "peerquery.h"
#include "peerquery-opts.h"

namespace {

constexpr const char *kDefaultHost = "localhost";
// A binary fraction of a second: 0.020 * 2^32, rounded.
constexpr u_int32 kDefaultDelayFraction = 0x051EB852;  // 0.020 s
constexpr u_char kDefaultVersion = 2;                  // the version requests claim
constexpr const char *kRcFile = ".ntprc";

// Stores the pointer without copying, so the name must outlive the table, as argv strings and
// literals do. Hosts past MAXHOSTS are dropped without a message.
void addhost(const char *name, int fam)
{
    if (numhosts >= MAXHOSTS)
        return;
    chosts[numhosts].name = name;
    chosts[numhosts].fam = fam;
    ++numhosts;
}

}  // namespace

// ---- program state ----

chost chosts[MAXHOSTS];
int numhosts;
// Entries are either copies made by estrdup or the literal "peers", so they cannot all be freed
// alike.
const char *ccmds[MAXCMDS];
int numcmds;
int old_rv;
int rawmode;
int always_auth;
u_char pktversion = kDefaultVersion;
struct timeval tvsout = {3, 0};

// Puts the settings back to their defaults, including ones defined in other modules. Zero counts
// are enough to empty the host and command tables. A new setting with a default belongs here too.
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
    keyid_entered = 0;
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
    // The option library also calls handlers with small marker values in place of a real options
    // pointer; those must not be treated as an option to process.
    if (pOptions <= OPTPROC_EMIT_LIMIT)
        return;
    switch (pOptDesc->optValue) {
    case 'c':
        // A value from an rc file lives only until the next one is read.
        if (numcmds < MAXCMDS)
            ccmds[numcmds++] = estrdup(pOptDesc->pzLastArg);
        // --save-opts writes the stacked texts; a password stays out.
        stack_command_opt(pq_shell, pOptions, pOptDesc, pOptDesc->pzLastArg);
        break;
    case 'p':
        // Shares the queue with 'c', so mixed options run in the order they were given.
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

    ntp_trust_rcdir(kRcFile);
    // Runs the handler above for each such option, so the command queue is filled when this
    // returns. The result counts the arguments used up; what remains are the host operands.
    const int optct = ntpOptionProcess(&peerqueryOptions, argc, argv);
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
        // A family switch among the operands affects only the hosts after it: in "a -6 b", only b
        // is forced to IPv6.
        if (std::strcmp(argv[i], "-4") == 0)
            ai_fam_templ = AF_INET;
        else if (std::strcmp(argv[i], "-6") == 0)
            ai_fam_templ = AF_INET6;
        else
            addhost(argv[i], ai_fam_templ);
    }
    if (numhosts == 0)
        addhost(kDefaultHost, ai_fam_templ);

    // Both ends must be terminals, so commands piped into stdin are read without interactive mode.
    if (numcmds == 0 && !interactive && isatty(STDIN_FILENO) && isatty(STDERR_FILENO))
        interactive = 1;
    // Without interactive use SIGINT keeps its existing action, so Ctrl-C is not turned into a
    // mere command abort.
    if (interactive) {
        signal_no_reset(SIGINT, abortcmd);
        // The password reader gives up when Ctrl-C abandons the command.
        getpass_abort_flag(&abort_pending);
    }

    if (numcmds == 0) {
        (void)openhost(chosts[0].name, chosts[0].fam);
        getcmds();
    } else {
        // Every queued command runs against one host before the next host is opened; a host that
        // cannot be opened is skipped.
        for (int ihost = 0; ihost < numhosts; ++ihost) {
            if (openhost(chosts[ihost].name, chosts[ihost].fam))
                for (int icmd = 0; icmd < numcmds; ++icmd)
                    docmd(ccmds[icmd]);
        }
    }
    return 0;
}

// fmt is used as a printf format with two string arguments, so it may hold at most two "%s" and
// must not come from input.
void warning(const char *fmt, const char *st1, const char *st2)
{
    // Saved first because the prints below may change errno before strerror uses it.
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
