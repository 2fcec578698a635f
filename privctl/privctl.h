// privctl: the operator's program for the daemon's private (mode 7)
// requests. Its part of the command shell, the connection to the current
// host, the mode 7 client and the command tables; every name of the
// program lives in namespace privctl.
#ifndef PRIVCTL_PRIVCTL_H
#define PRIVCTL_PRIVCTL_H

#include <csignal>
#include <functional>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/time.h>
#include <vector>

#include "ntp_fp.h"
#include "ntp_net.h"
#include "ntp_request.h"
#include "ntp_shell.h"
#include "ntp_types.h"

namespace privctl {

// ---- the command shell (ntp_shell.h) and privctl's part of it ----

inline constexpr int MAXTOKENS = 18;  // tokens taken from a line
inline constexpr int MAXHOSTNAME = 255;

extern const xcmd builtins[];
extern const xcmd opcmds[];
// privctl's shell: 18 tokens, no quoting, extra string arguments.
extern const shell_def privctl_shell;

extern std::vector<std::string> chosts;
extern std::vector<std::string> ccmds;
extern u_short s_port;  // network byte order
extern int impl_ver;
extern int req_pkt_size;
extern struct timeval tvsout;  // secondary time-out
extern const char *progname_shown;

int privctlmain(int argc, char **argv);
// Makes hname the current host (its family from ai_fam_templ): 1 opened,
// 0 not.
int openhost(const char *hname);
// The shell's entries for privctl.
void docmd(const char *cmdline);
void tokenize(const char *line, char **tokens, int *ntok);
int getarg(const char *str, int code, arg_v *argp);
void printusage(const xcmd *xcp, FILE *fp);
void getcmds(void);
const char *nntohost(const sockaddr_u *netnum);
void warning(const char *fmt, const char *st1 = "", const char *st2 = "");
[[noreturn]] void error(const char *fmt, const char *st1 = "", const char *st2 = "");
// The queue of -c texts, in order (the option handler fills it).
void queue_command(const char *text);

// ---- the mode 7 client ----

// Result codes of an exchange besides the server's error codes.
inline constexpr int INFO_ERR_INCOMPLETE = 16;
inline constexpr int INFO_ERR_TIMEOUT = 17;
// A request that could not be built here (no key, no password, MAC
// trouble): no fallback to an older implementation, no retry.
inline constexpr int INFO_ERR_LOCAL = 18;

inline constexpr size_t INITDATASIZE = 8128;  // 16 full responses
inline constexpr size_t INCDATASIZE = 4064;   // 8 full responses
// A reply may not make the buffer larger than this: padding of short
// items could otherwise add megabytes per datagram.
inline constexpr size_t MAXDATASIZE = 1024 * 1024;

extern std::vector<char> pktdata;

int doquery(int implcode, int reqcode, int auth, size_t qitems, size_t qsize, const char *qdata,
            size_t *ritems, size_t *rsize, const char **rdata, int quiet_mask, int esize);
int sendrequest(int implcode, int reqcode, int auth, size_t qitems, size_t qsize,
                const char *qdata);
int getresponse(int implcode, int reqcode, size_t *ritems, size_t *rsize, const char **rdata,
                int esize);
int sendpkt(const void *xdata, size_t xdatalen);
void growpktdata(void);
bool checkitems(size_t items, FILE *fp);
bool check1item(size_t items, FILE *fp);
bool checkitemsize(size_t itemsize, size_t expected);

// The reply assembly of getresponse without the socket: one datagram at a
// time. Used by getresponse and by the fuzz target.
struct reply_state {
    int implcode = 0;
    int reqcode = 0;
    int esize = 0;
    size_t items = 0;
    size_t size = 0;        // item size after padding, from the first packet
    size_t first_size = 0;  // item size on the wire of the first packet
    bool first = true;
    int lastseq = -1;  // -1: the last packet not seen yet
    bool seen[MAX_RESP_DATAGRAMS] = {};
    int numrecv = 0;
    size_t used = 0;  // octets of pktdata in use
    bool complete() const;
};
// What one datagram did to the reply.
enum class pkt_verdict { dropped, accepted, complete, error, overflow };
pkt_verdict reply_packet(reply_state &st, const u_char *pkt, size_t len, int *errcode);

// ---- the displays and the calling convention of the commands ----

// The calling convention of the commands: build the items for impl_ver
// (build returns false when the command must stop), query, and on the
// implementation error while at 3 lower impl_ver to 2 and start over. A
// fallback that error 3 set off is kept only when an authenticated
// exchange at the lowered level succeeds; otherwise the connection
// returns to where it was.
struct query_items {
    std::vector<u_char> data;
    size_t count = 0;
    size_t size = 0;
};
using item_builder = bool (*)(const parse *, int impl, query_items *);
int query(int reqcode, int auth, const parse *pcmd, item_builder build, size_t *ritems,
          size_t *rsize, const char **rdata, int esize_current, int esize_legacy,
          int quiet_mask = 0);
// The same with a builder that carries its own state (the configuration
// commands convert their words once and build per implementation).
using item_builder_fn = std::function<bool(int impl, query_items *)>;
int query_with(int reqcode, int auth, const item_builder_fn &build, size_t *ritems, size_t *rsize,
               const char **rdata, int esize_current, int esize_legacy, int quiet_mask = 0);
// Appends one item of record r, cut to size octets.
template <class R>
void add_item(query_items *q, const R &r)
{
    const size_t at = q->data.size();
    q->data.resize(at + q->size);
    encode(r, q->data.data() + at, q->size);
    q->count++;
}
// Set when an authenticated exchange succeeded at the current level.
extern int level_confirmed;

void peerlist(parse *, FILE *);
void peers(parse *, FILE *);
void dmpeers(parse *, FILE *);
void showpeer(parse *, FILE *);
void peerstats(parse *, FILE *);
void loopinfo(parse *, FILE *);
void sysinfo(parse *, FILE *);
void sysstats(parse *, FILE *);
// The display of a reply to request reqcode (0 to 5 or 8) from its items;
// the commands call it after their query, the fuzz target directly.
void show_reply(int reqcode, const parse *pcmd, FILE *fp, size_t items, size_t itemsize,
                const char *data, bool dmstyle = false);
const char *refid_string(u_int32 refid, int stratum);
// The address of a record: IPv6 when its v6_flag says so.
sockaddr_u record_addr(u_int32 v6_flag, u_int32 addr, const u_char *addr6);
// Shown unless a "-4"/"-6" argument asked for the other family.
bool version_passes(const parse *pcmd, u_int32 v6_flag);
template <class R>
R item_at(const char *data, size_t size, size_t i)
{
    return decode<R>(reinterpret_cast<const u_char *>(data) + i * size, size);
}

// ---- statistics and table displays ----

// One row of a word table: a name and its bit; the tables end with a row
// of an empty name and bit 0.
struct flag_name {
    const char *str;
    u_int32 bit;
};
extern const flag_name resflagsV3[];       // access flags of current servers
extern const flag_name resflagsV2[];       // access flags of implementation-2 servers
extern const flag_name resmflags[];        // match flags
extern const flag_name sysoption_words[];  // enable and disable
extern const flag_name sreset[];           // reset
extern const flag_name fudge_words[];      // fudge selectors
// The bit of name in table, 0 when it is not there.
u_int32 flag_of(const flag_name *table, const char *name);

void iostats(parse *, FILE *);
void memstats(parse *, FILE *);
void timerstats(parse *, FILE *);
void authinfo(parse *, FILE *);
void ctlstats(parse *, FILE *);
void reslist(parse *, FILE *);
void monlist(parse *, FILE *);
void traps(parse *, FILE *);
void clockstat(parse *, FILE *);
void clkbug(parse *, FILE *);
void kerninfo(parse *, FILE *);
void get_if_stats(parse *, FILE *);
void do_if_reload(parse *, FILE *);
void iflist(FILE *fp, const char *ifs, size_t items, size_t itemsize, int res);
// The restriction flag text of one entry, as reslist shows it.
std::string restrict_flag_text(u_int32 mflags, u_int32 flags, int impl);
// The texts of the reply displays of the statistics requests; impl chooses
// the restriction table of reslist.
void show_stats_reply(int reqcode, const parse *pcmd, FILE *fp, size_t items, size_t itemsize,
                      const char *data, int impl);
// A text from the server with control and high octets escaped, as the
// terminal must not see them; at most len octets, stopping at a NUL.
std::string escaped_text(const char *in, size_t len);

// ---- configuration commands ----

void addpeer(parse *, FILE *);
void addserver(parse *, FILE *);
void addrefclock(parse *, FILE *);
void broadcast(parse *, FILE *);
void unconfig(parse *, FILE *);
void set(parse *, FILE *);
void sys_clear(parse *, FILE *);
void new_restrict(parse *, FILE *);
void unrestrict(parse *, FILE *);
void delrestrict(parse *, FILE *);
void reset(parse *, FILE *);
void preset(parse *, FILE *);
void readkeys(parse *, FILE *);
void trustkey(parse *, FILE *);
void untrustkey(parse *, FILE *);
void addtrap(parse *, FILE *);
void clrtrap(parse *, FILE *);
void requestkey(parse *, FILE *);
void controlkey(parse *, FILE *);
void fudge(parse *, FILE *);

// The item builders of the configuration commands: each converts the
// command's words (messages on fp or standard error as the command prints
// them) and appends the items for implementation impl; false when nothing
// may be sent.
bool conf_peer_items(const parse *pcmd, FILE *fp, int mode, bool refc, int impl, query_items *q);
bool unpeer_items(const parse *pcmd, int impl, query_items *q);
bool sysflag_items(const parse *pcmd, FILE *fp, query_items *q);
bool restrict_items(const parse *pcmd, FILE *fp, int req_code, int impl, query_items *q);
bool reset_items(const parse *pcmd, FILE *fp, query_items *q);
bool trustkey_items(const parse *pcmd, query_items *q);
bool trap_items(const parse *pcmd, int impl, query_items *q);
bool changekey_items(const parse *pcmd, query_items *q);
bool fudge_items(const parse *pcmd, query_items *q);
void print_pflag(FILE *fp, u_int32 flags);
void printpeer(const info_peer *pp, FILE *fp);

}  // namespace privctl

#endif
