// peerquery's part of the command shell: the built-in commands only the
// mode 6 shell has, the table of built-ins, the "&N" association index
// arguments and how its shell differs from privctl's.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ntp_keys.h"
#include "ntp_numparse.h"
#include "peerquery.h"

namespace {

void ntp_poll(parse *, FILE *fp) { std::fprintf(fp, "poll not implemented yet\n"); }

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
    const char *word = pcmd->argval[0].string;
    if (std::strcmp(word, "yes") == 0)
        always_auth = 1;
    else if (std::strcmp(word, "no") == 0)
        always_auth = 0;
    else
        std::fprintf(stderr, "What?\n");
}

void ntpversion(parse *pcmd, FILE *fp)
{
    if (pcmd->nargs == 0) {
        std::fprintf(fp, "NTP version being claimed is %d\n", pktversion);
        return;
    }
    const uint64_t v = pcmd->argval[0].uval;
    if (v < 1 || v > 4) {
        std::fprintf(stderr, "versions %d to %d, please\n", 1, 4);
        return;
    }
    pktversion = static_cast<u_char>(v);
}

// "&N": the id of the N-th association of the sorted list (the last for a
// larger N), the list read first when none is held.
int assoc_index(const char *str, arg_v *argp)
{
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
    return 1;
}

}  // namespace

const xcmd builtins[] = {
    SHELL_ROW_QUERY,
    SHELL_ROW_HELP,
    SHELL_ROW_TIMEOUT,
    SHELL_ROW_DELAY,
    SHELL_ROW_HOST,
    {"poll",
     ntp_poll,
     {OPT | NTP_UINT, OPT | NTP_STR, NO, NO},
     {"n", "verbose", "", ""},
     "poll an NTP server in client mode `n' times"},
    SHELL_ROW_PASSWD,
    SHELL_ROW_HOSTNAMES,
    SHELL_ROW_DEBUG,
    {"quit", quit, {NO, NO, NO, NO}, {"", "", "", ""}, "exit peerquery"},
    {"exit", quit, {NO, NO, NO, NO}, {"", "", "", ""}, "exit peerquery"},
    {"keyid",
     keyid,
     {OPT | NTP_UINT, NO, NO, NO},
     {"key#", "", "", ""},
     "set keyid to use for authenticated requests"},
    SHELL_ROW_VERSION,
    {"raw", raw, {NO, NO, NO, NO}, {"", "", "", ""}, "do raw mode variable output"},
    {"cooked", cooked, {NO, NO, NO, NO}, {"", "", "", ""}, "do cooked mode variable output"},
    {"authenticate",
     authenticate,
     {OPT | NTP_STR, NO, NO, NO},
     {"yes|no", "", "", ""},
     "always authenticate requests to this server"},
    {"ntpversion",
     ntpversion,
     {OPT | NTP_UINT, NO, NO, NO},
     {"version number", "", "", ""},
     "set the NTP version number to use for requests"},
    {"keytype",
     keytype,
     {OPT | NTP_STR, NO, NO, NO},
     {"key type (md5|des)", "", "", ""},
     "set key type to use for authenticated requests (des|md5)"},
    SHELL_ROW_END,
};

// The mode 6 shell: seven tokens, quoting and the ':' rule, no extra
// arguments, key ids of the symmetric range.
extern const shell_def pq_shell = {
    "peerquery",    // progname
    "peerquery> ",  // prompt
    builtins,
    opcmds,
    MAXTOKENS,  // maxtokens
    true,       // quoting
    0,          // moreargs
    false,      // family_words
    false,      // long_lines_refused
    false,      // decimal64_numbers
    true,       // symmetric_keys_only
    false,      // keyid_zero_sends_none
    true,       // bare_passwd_saved
    76,         // help_width
    openhost,
    assoc_index,
};

void docmd(const char *cmdline) { ::docmd(pq_shell, cmdline); }
void tokenize(const char *line, char **tokens, int *ntok)
{
    ::tokenize(pq_shell, line, tokens, ntok);
}
int getarg(const char *str, int code, arg_v *argp) { return ::getarg(pq_shell, str, code, argp); }
void printusage(const xcmd *xcp, FILE *fp) { ::printusage(pq_shell, xcp, fp); }
void getcmds(void) { ::getcmds(pq_shell); }
