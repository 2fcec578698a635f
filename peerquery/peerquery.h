// peerquery: the operator's query program for the daemon's mode 6 control
// protocol. Its part of the query programs' shell (ntp_shell.h: start-up,
// its command tables and built-ins), the mode 6 client and the decoding and
// display of replies share the declarations below; every protocol
// command's handler is called as handler(parsed command, stream).
#ifndef PEERQUERY_H
#define PEERQUERY_H

#include <csignal>
#include <cstddef>
#include <cstdio>

#include "ntp_control.h"
#include "ntp_fp.h"
#include "ntp_net.h"
#include "ntp_shell.h"
#include "ntp_syslog.h"
#include "ntp_types.h"

// ---- the command shell (ntp_shell.h) and peerquery's part of it ----

inline constexpr int MAXTOKENS = 7;  // tokens of one line (command word, 4 arguments, 2 extra)

// One host of the command line and the family for its lookup.
struct chost {
    const char *name;
    int fam;
};

extern const xcmd builtins[];  // the shell's own commands (18 rows)
extern const xcmd opcmds[];    // the protocol commands

// Program state, for the whole run.
extern chost chosts[MAXHOSTS];
extern int numhosts;
extern const char *ccmds[MAXCMDS];
extern int numcmds;
extern int old_rv;
extern int rawmode;
extern int always_auth;
extern u_char pktversion;
extern struct timeval tvsout;  // wait for further fragments

// peerquery's shell and its entries.
extern const shell_def pq_shell;
void docmd(const char *cmdline);
void tokenize(const char *line, char **tokens, int *ntok);
int getarg(const char *str, int code, arg_v *argp);
void printusage(const xcmd *xcp, FILE *fp);
void getcmds(void);

// The whole program; returns the exit status (0).
int peerquerymain(int argc, char *argv[]);
// The option library's callback for -c and -p.
extern "C" void peerquery_custom_opt_handler(struct options *pOptions, struct opt_desc *pOptDesc);
// "progname: <text>: <system error>" on standard error; error() exits 1.
void warning(const char *fmt, const char *st1 = "", const char *st2 = "");
[[noreturn]] void error(const char *fmt, const char *st1 = "", const char *st2 = "");
// True while an interrupt asks the running command to stop.
inline bool interrupted() { return abort_pending != 0; }
// Restores the start-up settings (for tests of the shell).
void peerquery_reset_settings(void);

// ---- the mode 6 client ----

#define DATASIZE (16 * 960)  // the reassembly buffer: 15360 octets
#define MAXFRAGS 32          // fragments of one reply

// Result codes of a transaction beyond the server's error codes 1 to 6.
#define ERR_UNSPEC 256
#define ERR_INCOMPLETE 257
#define ERR_TIMEOUT 258
#define ERR_TOOMUCH 259
#define ERR_NOTBELIEVED 260  // only replies without a valid MAC to an authenticated request

extern int currenthostisnum;
extern u_short sequence;
extern u_char pktdata[DATASIZE];

// Makes name the current host: 1 opened, 0 not (the previous host stays).
int openhost(const char *hname, int fam);
// One transaction with the error reported.
int doquery(int opcode, associd_t associd, int auth, size_t qsize, const char *qdata,
            u_short *rstatus, size_t *rsize, const char **rdata);
// The same; quiet suppresses the error report.
int doqueryex(int opcode, associd_t associd, int auth, size_t qsize, const char *qdata,
              u_short *rstatus, size_t *rsize, const char **rdata, int quiet);
// Builds and sends one request: 0 sent, 1 refused (message printed), -1 failed.
int sendrequest(int opcode, associd_t associd, int auth, size_t qsize, const char *qdata);
// Collects the reply to the request just sent.
int getresponse(int opcode, associd_t associd, u_short *rstatus, size_t *rsize, const char **rdata,
                int timeo);
// Prints the text of a result code on standard error.
void show_error_msg(int m6resp, associd_t associd);
// Sends on the current host's socket: 0 sent, -1 failed.
int sendpkt(void *xdata, size_t xdatalen);
// 16 octets a line: hexadecimal, then the printable characters.
void dump_hex_printable(const void *data, size_t len);

// The fragment table of one reply and what has been learned about it.
struct frag_table {
    u_int numfrags = 0;
    u_short offsets[MAXFRAGS + 1] = {};
    u_short counts[MAXFRAGS + 1] = {};
    bool seenlastfrag = false;
    u_short status = 0;
    // Authentication of the request: the key it was made with (0 none) and
    // whether every accepted fragment carried a MAC that verified.
    keyid_t req_keyid = 0;
    bool all_verified = true;
    // A reply came that was dropped for want of a valid MAC.
    bool refused_unverified = false;
};

// What one datagram did to the reply being collected.
#define FRAG_CONTINUE (-2)  // dropped or stored; the reply is not complete

// Takes one received datagram of n octets into the reply of (opcode,
// associd, seq): FRAG_CONTINUE to wait on, 0 complete (*rsize set), or a
// result code. Data lands in pktdata at the fragment's offset.
int take_fragment(frag_table *ft, const u_char *pkt, size_t n, int opcode, associd_t associd,
                  u_short seq, size_t *rsize);
// Operations whose success needs the server's proof (a verified MAC) when
// the request was authenticated.
bool op_needs_auth(int opcode);

// ---- the association cache (filled by dogetassoc) ----

struct association {
    associd_t assid;
    u_short status;
};
extern association *assoc_cache;
extern u_int assoc_cache_slots;
extern int numassoc;

// Reads the association list into the cache: 1 filled, 0 not.
int dogetassoc(FILE *fp);
// Empties the cache (a new host).
void clear_assoc_cache(void);

// ---- reply decoding and display ----

#define MAXVARLEN 256   // a variable name and its terminator
#define MAXVALLEN 2048  // a value and its terminator

// Cooked formats.
#define VF_RAW 0
#define VF_HOSTADDR 1
#define VF_NETADDR 2
#define VF_LEAP 3
#define VF_REFID 4
#define VF_TIMEARRAY 5
#define VF_FLASH 6
#define VF_TIMESTAMP 7
#define VF_OCTAL 8

struct var_format {
    const char *varname;
    u_short fmt;
};
extern const var_format cookedvars[];

// Splits off the next name[=value] item: 1 taken, 0 at the end or at
// malformed text. *vvalue is null for an item without "=".
int nextvar(size_t *datalen, const char **datap, char **vname, char **vvalue);
// Prints a variable list raw or cooked (by rawmode); quiet drops the status line.
void printvars(size_t length, const char *data, int status, int sttype, int quiet, FILE *fp);
// The wrapped list of name=value pairs.
void startoutput(void);
void output(FILE *fp, const char *name, const char *value);
void endoutput(FILE *fp);
// The cooked format of a variable name.
int varfmt(const char *varname);

int decodets(const char *str, l_fp *lfp);
int decodetime(const char *str, l_fp *lfp);
int decodeint(const char *str, long *val);
int decodeuint(const char *str, u_long *val);
int decodearr(const char *cp, int *narr, l_fp *lfpa, int amax);
// A date "dd-Mmm-yyyy hh:mm:ss" (or "-" for zero) as a time stamp.
int rtdatetolfp(const char *str, l_fp *lfp);

const char *nntohost(const sockaddr_u *netnum);
const char *nntohost_col(const sockaddr_u *netnum, size_t width, int preserve_lowaddrbits);
const char *nntohostp(const sockaddr_u *netnum);
const char *trunc_left(const char *src, size_t width);
const char *trunc_right(const char *src, size_t width);

// Escapes control and high characters of at most in_octets of in into
// out (always terminated); returns out.
char *atoascii(const char *in, size_t in_octets, char *out, size_t out_octets);
// Writes length octets of data escaped onto fp.
void makeascii(size_t length, const char *data, FILE *fp);
// makeascii and a newline.
void asciize(size_t length, const char *data, FILE *fp);
// The flash bits as text (one of 6 buffers).
const char *tstflags(u_long val);

#endif
