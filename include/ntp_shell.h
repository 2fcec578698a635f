// The command shell of the query programs (peerquery over mode 6, privctl
// over mode 7): the command rows and converted lines, the tokenizer, the
// lookup in the built-in and protocol tables, argument conversion,
// redirection, the built-in commands both programs share, the key-number
// prompt, the reading loop and the interrupt key, and the filter that keeps
// passwords out of --save-opts. Where the two programs' shells differ, the
// program says how in its shell_def, which it hands to these functions; it
// keeps its own command tables, its connection to the current host and its
// protocol client, and names its shell's entries (docmd, tokenize, getarg,
// ...) for its own modules.
#ifndef NTP_SHELL_H
#define NTP_SHELL_H

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/time.h>

#include <autoopts/options.h>

#include "ntp_fp.h"
#include "ntp_net.h"
#include "ntp_types.h"

// ---- command rows and converted command lines ----

inline constexpr int MAXARGS = 4;           // declared arguments of a row
inline constexpr int MOREARGS = 10;         // at most this many extra string arguments
inline constexpr int SHELL_MAXTOKENS = 18;  // the most tokens any shell takes from a line
inline constexpr int MAXLINE = 512;         // the token space of one line
inline constexpr int MAXHOSTS = 200;        // hosts on the command line
inline constexpr int MAXCMDS = 100;         // queued -c commands
inline constexpr int LENHOSTNAME = 256;     // a host name and its terminator

// Argument types (the low seven bits of xcmd::arg); OPT is added to a type.
inline constexpr u_char NO = 0x0;
inline constexpr u_char NTP_STR = 0x1;
inline constexpr u_char NTP_UINT = 0x2;
inline constexpr u_char NTP_INT = 0x3;
inline constexpr u_char NTP_ADD = 0x4;
inline constexpr u_char IP_VERSION = 0x5;
inline constexpr u_char OPT = 0x80;

// One converted argument.
struct arg_v {
    u_char type;         // without OPT
    const char *string;  // the token as typed
    int64_t ival;        // with its sign; 4 or 6 for an IP version
    uint64_t uval;       // without its sign
    sockaddr_u netnum;   // an address argument
};

struct shell_def;

// One parsed command line.
struct parse {
    const char *keyword;
    arg_v argval[MAXARGS + MOREARGS];
    size_t nargs;
    const shell_def *shell;  // the shell that runs it
};

using cmd_handler = void (*)(parse *, FILE *);

// One command table row; a row without keyword ends a table.
struct xcmd {
    const char *keyword;
    cmd_handler handler;
    u_char arg[MAXARGS];
    const char *desc[MAXARGS];
    const char *comment;
};

// ---- what a program's shell is ----

struct shell_def {
    const char *progname;        // the heading of help ("peerquery commands:")
    const char *prompt;          // the interactive prompt
    const xcmd *builtins;        // the shell's own commands
    const xcmd *opcmds;          // the protocol commands
    int maxtokens;               // tokens taken from a line, at most SHELL_MAXTOKENS
    bool quoting;                // '"' groups words, and a command word starting
                                 // with ':' takes the rest of the line as one argument
    size_t moreargs;             // extra string arguments after the declared ones
                                 // (0: tokens past them are reported and ignored)
    bool family_words;           // "-4" or "-6" before an address argument chooses
                                 // its family and fills no argument
    bool long_lines_refused;     // a line of MAXLINE characters or more is refused
    bool decimal64_numbers;      // numbers are plain decimal within 64 bits and a
                                 // negative one for an unsigned argument is named so
    bool symmetric_keys_only;    // key ids above NTP_MAXKEY are refused as
                                 // "Invalid key identifier"
    bool keyid_zero_sends_none;  // "keyid 0" means: send no key
    bool bare_passwd_saved;      // --save-opts keeps a passwd command without password
    int help_width;              // the line width of the help list
    // Makes hname the current host: 1 opened, 0 not (the previous host stays).
    int (*openhost)(const char *hname, int fam);
    // Converts an "&N" unsigned argument: 1 converted, 0 refused (message
    // printed); null when the program has no such arguments.
    int (*assoc_index)(const char *str, arg_v *argp);
};

// ---- the shell's state, for the whole run ----

extern int interactive;
extern int havehost;
extern int sockfd;
extern char currenthost[LENHOSTNAME];
extern int showhostnames;
extern int ai_fam_default;
extern int ai_fam_templ;
extern struct timeval tvout;  // the wait for the first datagram of a reply
extern l_fp delay_time;
extern keyid_t info_auth_keyid;
extern int keyid_entered;  // a keyid command ran (with keyid_zero_sends_none)
extern int info_auth_keytype;
extern size_t info_auth_hashlen;
extern FILE *current_output;  // where the running command writes
// The interrupt key: the handler only counts and flags; a running command
// sees abort_pending and unwinds, its waits and reads return with EINTR.
extern volatile sig_atomic_t jump;           // a command is running
extern volatile sig_atomic_t abort_pending;  // SIGINT arrived while it ran
extern volatile sig_atomic_t sigint_count;

// ---- the shell ----

// Runs one command line.
void docmd(const shell_def &sh, const char *cmdline);
// Splits line into at most sh.maxtokens tokens kept in one static MAXLINE
// space; *ntok is the number taken.
void tokenize(const shell_def &sh, const char *line, char **tokens, int *ntok);
// Looks a word up in both tables: 1 found (*cmd set), 0 unknown, more than
// 1 ambiguous.
int findcmd(const char *str, const xcmd *clist1, const xcmd *clist2, const xcmd **cmd);
// Converts one argument by type: 1 converted, 0 refused (message printed),
// -1 a family word taken, no argument filled.
int getarg(const shell_def &sh, const char *str, int code, arg_v *argp);
// Resolves a host given as an argument: 1 resolved, 0 not (message
// printed). With fullhost, LENHOSTNAME octets receive a name for it.
int getnetnum(const char *hname, sockaddr_u *num, char *fullhost, int af);
// The usage line of a command row.
void printusage(const shell_def &sh, const xcmd *xcp, FILE *fp);
// Reads a key number from the terminal after prompting on standard error;
// 0 for text that is no number of 32 bits or when interrupted.
keyid_t getkeyid(const char *keyprompt);
// The reading loop of interactive (or piped) use; returns at end of input.
void getcmds(const shell_def &sh);
// The SIGINT handler: a newline, and the running command is abandoned.
void abortcmd(int sig);

// The built-in commands both programs have.
void help(parse *, FILE *);
void timeout(parse *, FILE *);
void auth_delay(parse *, FILE *);
void host(parse *, FILE *);
void passwd(parse *, FILE *);
void hostnames(parse *, FILE *);
void setdebug(parse *, FILE *);
[[noreturn]] void quit(parse *, FILE *);
void keyid(parse *, FILE *);
void keytype(parse *, FILE *);
void version(parse *, FILE *);

// The rows of the built-in commands that both shells word alike; each
// program's table lists them beside its own.
inline constexpr xcmd SHELL_ROW_QUERY = {"?",
                                         help,
                                         {OPT | NTP_STR, NO, NO, NO},
                                         {"command", "", "", ""},
                                         "tell the use and syntax of commands"};
inline constexpr xcmd SHELL_ROW_HELP = {"help",
                                        help,
                                        {OPT | NTP_STR, NO, NO, NO},
                                        {"command", "", "", ""},
                                        "tell the use and syntax of commands"};
inline constexpr xcmd SHELL_ROW_TIMEOUT = {"timeout",
                                           timeout,
                                           {OPT | NTP_UINT, NO, NO, NO},
                                           {"msec", "", "", ""},
                                           "set the primary receive time out"};
inline constexpr xcmd SHELL_ROW_DELAY = {"delay",
                                         auth_delay,
                                         {OPT | NTP_INT, NO, NO, NO},
                                         {"msec", "", "", ""},
                                         "set the delay added to encryption time stamps"};
inline constexpr xcmd SHELL_ROW_HOST = {"host",
                                        host,
                                        {OPT | NTP_STR, OPT | NTP_STR, NO, NO},
                                        {"-4|-6", "hostname", "", ""},
                                        "specify the host whose NTP server we talk to"};
inline constexpr xcmd SHELL_ROW_PASSWD = {"passwd",
                                          passwd,
                                          {OPT | NTP_STR, NO, NO, NO},
                                          {"", "", "", ""},
                                          "specify a password to use for authenticated requests"};
inline constexpr xcmd SHELL_ROW_HOSTNAMES = {
    "hostnames",
    hostnames,
    {OPT | NTP_STR, NO, NO, NO},
    {"yes|no", "", "", ""},
    "specify whether hostnames or net numbers are printed"};
inline constexpr xcmd SHELL_ROW_DEBUG = {"debug",
                                         setdebug,
                                         {OPT | NTP_STR, NO, NO, NO},
                                         {"no|more|less", "", "", ""},
                                         "set/change debugging level"};
inline constexpr xcmd SHELL_ROW_VERSION = {
    "version", version, {NO, NO, NO, NO}, {"", "", "", ""}, "print version number"};
inline constexpr xcmd SHELL_ROW_END = {nullptr, nullptr, {NO, NO, NO, NO}, {"", "", "", ""}, ""};

// Whether a command line must stay out of a saved options file: its first
// word may stand for passwd (any abbreviation, also one other commands
// share) and, unless bare_passwd_saved, with or without a password after it.
bool carries_password(const shell_def &sh, const char *cmdline);
// The option library's part of a -c option: its text is stacked for
// --save-opts unless it carries a password. The program queues the text.
void stack_command_opt(const shell_def &sh, tOptions *pOpts, tOptDesc *pOD, const char *text);

#endif
