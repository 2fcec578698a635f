// The peers billboard: one line per association with its remote, reference
// id (or local address in the old form), stratum, type, the time since its
// last packet, poll, reach, delay, offset and jitter (or dispersion).
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "lib_strbuf.h"
#include "ntp.h"
#include "ntp_stdlib.h"
#include "ntp_systime.h"
#include "pq_commands.h"
#include "peerquery.h"

// Reads the associations of a server, queries their variables one association at a time and
// formats the replies as table rows. dogetpeers_all loads the association cache, prints the
// headings and passes the replies to doprintpeers. That sends the items through take_item into a
// fresh peer_line, settles the type letter once the items are in, and prints the row. maxhostlen
// is the server column's width, shared by headings and rows, so with several hosts it must be set
// before the first row is printed.
int maxhostlen;

namespace {

constexpr int kMaxPollShown = 17;  // larger exponents would overflow the shift

// An address that is neither IPv4 nor IPv6 counts as zero too, so a srcadr that was never
// received, still zero-initialized, passes this test.
bool addr_all_zero(const sockaddr_u *a)
{
    if (IS_IPV4(a))
        return NSRCADR(a) == 0;
    if (IS_IPV6(a)) {
        static const in6_addr zero{};
        return std::memcmp(PSOCK_ADDR6(a), &zero, sizeof zero) == 0;
    }
    return true;
}

bool addr_is_multicast(const sockaddr_u *a)
{
    if (IS_IPV4(a))
        return (SRCADR(a) & 0xf0000000u) == 0xe0000000u;
    if (IS_IPV6(a))
        return NSRCADR6(a)[0] == 0xff;
    return false;
}

bool addr_is_refclock(const sockaddr_u *a)
{
    return IS_IPV4(a) && (SRCADR(a) & 0xffff0000u) == 0x7f7f0000u;
}

// One association's variables as the billboard reads them.
struct peer_line {
    sockaddr_u srcadr{};
    sockaddr_u dstadr{};
    bool have_srchost = false;
    char srchost[256] = {};
    bool have_dstadr = false;
    char local[32] = {};   // old form: the local address column
    char refid[128] = {};  // current form: the reference id column
    long hmode = 0;
    u_long stratum = 0;
    long hpoll = 0;
    long ppoll = 0;
    u_long reach = 0;
    l_fp delay{};
    l_fp offset{};
    l_fp jitter{};
    l_fp disp{};
    // Set only when a jitter value was decoded; otherwise the row's last column shows disp.
    bool have_jitter = false;
    l_fp rec{};
    l_fp reftime{};
    char type = '?';
};

void decode_refid(const char *value, peer_line *pl)
{
    const size_t len = std::strlen(value);
    if (len == 0) {
        pl->refid[0] = '\0';
        return;
    }
    // Up to four characters are taken as a textual id: the bytes go unchanged into a zeroed word,
    // so "GPS" becomes G, P, S and a zero byte. Longer values must decode as a numeric address or
    // the column stays blank.
    if (len <= 4) {
        u_int32 refid = 0;
        std::memcpy(&refid, value, len);
        std::snprintf(pl->refid, sizeof pl->refid, "%s", refid_str(refid, 1));
        return;
    }
    sockaddr_u num;
    if (!decodenetnum(value, &num)) {
        pl->refid[0] = '\0';
        return;
    }
    const char *text;
    if (addr_all_zero(&num))
        text = "0.0.0.0";
    else if (addr_is_refclock(&num))
        text = refnumtoa(&num);
    else
        text = socktoa(&num);
    std::snprintf(pl->refid, sizeof pl->refid, "%s", text);
}

// Stores one item in pl. Unknown names are ignored, and so are srchost, refid and jitter in the
// old form. Items may come in any order, so nothing here relies on another item having been seen.
void take_item(int kind, const char *name, const char *value, peer_line *pl)
{
    if (std::strcmp(name, "srcadr") == 0 || std::strcmp(name, "peeradr") == 0) {
        if (!decodenetnum(value, &pl->srcadr))
            std::fprintf(stderr, "malformed %s=%s\n", name, value);
    } else if (kind == PEERS_CURRENT && std::strcmp(name, "srchost") == 0) {
        const size_t len = std::strlen(value);
        // The first and last characters, normally the quotes, are dropped without looking at them.
        // A minimum of 3 leaves at least one character of name, and a maximum of 255 leaves 253
        // plus the terminator, which fits srchost.
        if (len >= 3 && len <= 255) {
            std::memcpy(pl->srchost, value + 1, len - 2);
            pl->srchost[len - 2] = '\0';
            pl->have_srchost = true;
        }
    } else if (std::strcmp(name, "dstadr") == 0) {
        if (decodenetnum(value, &pl->dstadr)) {
            pl->have_dstadr = true;
            // A provisional letter from the local address; type_by_mode keeps it for server mode
            // and for modes it does not list.
            pl->type = decodeaddrtype(&pl->dstadr);
            if (kind == PEERS_OLD)
                std::snprintf(pl->local, sizeof pl->local, "%s",
                              trunc_left(socktoa(&pl->dstadr), 15));
        } else {
            std::fprintf(stderr, "malformed %s=%s\n", name, value);
        }
    } else if (std::strcmp(name, "hmode") == 0) {
        (void)decodeint(value, &pl->hmode);
    } else if (std::strcmp(name, "stratum") == 0) {
        (void)decodeuint(value, &pl->stratum);
    } else if (std::strcmp(name, "hpoll") == 0) {
        // A negative exponent is raised to NTP_MINPOLL because doprintpeers later uses it as a
        // shift count, and shifting by a negative amount is undefined.
        if (decodeint(value, &pl->hpoll) && pl->hpoll < 0)
            pl->hpoll = NTP_MINPOLL;
    } else if (std::strcmp(name, "ppoll") == 0) {
        if (decodeint(value, &pl->ppoll) && pl->ppoll < 0)
            pl->ppoll = NTP_MINPOLL;
    } else if (std::strcmp(name, "reach") == 0) {
        (void)decodeuint(value, &pl->reach);
    } else if (kind == PEERS_CURRENT && std::strcmp(name, "refid") == 0) {
        decode_refid(value, pl);
    } else if (std::strcmp(name, "delay") == 0) {
        (void)decodetime(value, &pl->delay);
    } else if (std::strcmp(name, "offset") == 0) {
        (void)decodetime(value, &pl->offset);
    } else if (kind == PEERS_CURRENT && std::strcmp(name, "jitter") == 0) {
        if (decodetime(value, &pl->jitter))
            pl->have_jitter = true;
    } else if (std::strcmp(name, "dispersion") == 0 || std::strcmp(name, "rootdisp") == 0) {
        (void)decodetime(value, &pl->disp);
    } else if (std::strcmp(name, "rec") == 0) {
        (void)decodets(value, &pl->rec);
    } else if (std::strcmp(name, "reftime") == 0) {
        // A zero reftime makes when() treat it as absent, so a bad timestamp cannot yield a bogus
        // age.
        if (!decodets(value, &pl->reftime))
            pl->reftime = l_fp{};
    }
}

// Picks the type letter from the association mode, using the source address to tell client and
// broadcast cases apart. It needs hmode, srcadr and the letter from dstadr, so it must run after
// the last item is stored.
char type_by_mode(const peer_line *pl)
{
    switch (pl->hmode) {
    case MODE_ACTIVE: return 's';
    case MODE_PASSIVE: return 'S';
    case MODE_CLIENT:
        if (addr_is_refclock(&pl->srcadr))
            return 'l';
        if (addr_all_zero(&pl->srcadr))
            return 'p';
        if (addr_is_multicast(&pl->srcadr))
            return 'a';
        return 'u';
    case MODE_SERVER: return pl->type;
    case MODE_BROADCAST: return addr_is_multicast(&pl->srcadr) ? 'M' : 'B';
    case MODE_BCLIENT: return 'b';
    default: return pl->type;
    }
}

char tally_of(int rstatus)
{
    // The selection code from the status word indexes a string of tally characters: code 6 gives
    // '*' above version 1. For version 1 only two bits are used, so code 3 gives '*' and the
    // trailing blanks are never reached.
    const u_int sel = CTL_PEER_SEL(static_cast<u_int>(rstatus));
    if (pktversion > 1)
        return " x.-+#*o"[sel & 0x7];
    return " .+*    "[sel & 0x3];
}

// Escaped text padded to 15 characters counted as they came.
void print_column(const char *text, FILE *fp)
{
    const size_t len = std::strlen(text);
    makeascii(len, text, fp);
    // Text of 15 characters or more gets no padding and is not cut, so a long id pushes the rest
    // of the row to the right.
    for (size_t i = len; i < 15; ++i)
        std::putc(' ', fp);
}

void dogetpeers_all(int kind, int showall, FILE *fp, int af)
{
    if (!dogetassoc(fp))
        return;
    if (numhosts > 1) {
        for (int i = 0; i < numhosts; ++i) {
            sockaddr_u netnum;
            char fullname[LENHOSTNAME];
            // Hosts that do not resolve are left out of the width. The current form measures the
            // name found for the address, the old form the full name filled in by the lookup.
            if (!getnetnum(chosts[i].name, &netnum, kind == PEERS_OLD ? fullname : nullptr, 0))
                continue;
            const size_t len = std::strlen(kind == PEERS_CURRENT ? nntohost(&netnum) : fullname);
            // The width only grows and is kept between commands, so a later table can be wider
            // than its own hosts need.
            maxhostlen = std::max(maxhostlen, static_cast<int>(len));
        }
        std::fprintf(fp, "%-*.*s ", maxhostlen, maxhostlen,
                     kind == PEERS_CURRENT ? "server (local)" : "server");
    }
    if (kind == PEERS_CURRENT)
        std::fprintf(
            fp, "     remote           refid      st t when poll reach   delay   offset  jitter\n");
    else
        std::fprintf(
            fp, "     remote           local      st t when poll reach   delay   offset    disp\n");
    // Runs one past maxhostlen to cover the space that follows the server column.
    if (numhosts > 1)
        for (int i = 0; i <= maxhostlen; ++i)
            std::putc('=', fp);
    std::fprintf(
        fp, "==============================================================================\n");

    for (int i = 0; i < numassoc; ++i) {
        const u_short status = assoc_cache[i].status;
        // The peer status bits sit in the high byte of the status word, hence the shift by 8.
        // Without showall, an association that is neither configured nor reachable is skipped
        // before any query is sent for it.
        if (!showall && !(status & ((CTL_PST_CONFIG | CTL_PST_REACH) << 8))) {
            if (debug && kind == PEERS_CURRENT)
                std::fprintf(stderr, "eliding [%d]\n", static_cast<int>(assoc_cache[i].assid));
            continue;
        }
        u_short rstatus = 0;
        size_t dsize = 0;
        const char *datap = nullptr;
        // A failed query ends the whole table, not just this row; an empty reply below does the
        // same.
        if (doquery(CTL_OP_READVAR, assoc_cache[i].assid, 0, 0, nullptr, &rstatus, &dsize,
                    &datap) != 0)
            return;
        if (dsize == 0) {
            if (numhosts > 1)
                std::fprintf(stderr, "server=%s ", currenthost);
            std::fprintf(stderr, "***No information returned for association %u\n",
                         assoc_cache[i].assid);
            return;
        }
        (void)doprintpeers(kind, assoc_cache[i].assid, rstatus, dsize, datap, fp, af);
    }
}

int family_of(parse *pcmd)
{
    if (pcmd->nargs == 0)
        return AF_UNSPEC;
    // 6 selects IPv6 and any other number selects IPv4.
    return pcmd->argval[0].ival == 6 ? AF_INET6 : AF_INET;
}

}  // namespace

// Seconds since the last packet, or since reftime when no receive time is known; 0 when both are
// missing, which prettyinterval prints as "-".
long when(const l_fp *now, const l_fp *rec, const l_fp *reftime)
{
    u_int32 last;
    if (rec->l_ui != 0)
        last = rec->l_ui;
    else if (reftime->l_ui != 0)
        last = reftime->l_ui;
    else
        return 0;
    // The unsigned subtraction wraps modulo 2^32 and is then read as signed, so the age survives a
    // rollover of the seconds field: now 5 and last 0xfffffffb give 10. A time ahead of now comes
    // out negative.
    return static_cast<long>(static_cast<int32_t>(now->l_ui - last));
}

// Moves to a larger unit once the number passes that unit's limit, rounding at each step. 3000
// seconds becomes 3029 / 60 = "50m"; 20000 seconds becomes 333 minutes, over 300, and then 362 /
// 60 = "6h". Returns buf so the call can be used in an expression.
char *prettyinterval(char *buf, size_t cb, long diff)
{
    if (diff <= 0) {
        std::snprintf(buf, cb, "-");
        return buf;
    }
    if (diff <= 2048) {
        std::snprintf(buf, cb, "%ld", diff);
        return buf;
    }
    diff = (diff + 29) / 60;
    if (diff <= 300) {
        std::snprintf(buf, cb, "%ldm", diff);
        return buf;
    }
    diff = (diff + 29) / 60;
    if (diff <= 96) {
        std::snprintf(buf, cb, "%ldh", diff);
        return buf;
    }
    diff = (diff + 11) / 24;
    std::snprintf(buf, cb, "%ldd", diff);
    return buf;
}

char decodeaddrtype(const sockaddr_u *sock)
{
    if (IS_IPV4(sock)) {
        const u_int32 a = SRCADR(sock);
        if ((a & 0xf0000000u) == 0xe0000000u)
            return 'm';
        // No netmask is available here, so any other address ending in 255 is taken as broadcast.
        if ((a & 0xff) == 0xff)
            return 'b';
        if (a == 0x7f000001u)
            return 'l';
        if (a < 0x20)
            return '-';
        return 'u';
    }
    if (IS_IPV6(sock))
        return NSRCADR6(sock)[0] == 0xff ? 'm' : 'u';
    return '-';
}

// Parses one reply and prints its row. It returns 1 whether the row was printed or dropped by the
// address family filter.
int doprintpeers(int kind, associd_t associd, int rstatus, size_t datalen, const char *data,
                 FILE *fp, int af)
{
    (void)associd;
    l_fp now;
    get_systime(&now);
    peer_line pl;
    char *name;
    char *value;
    // nextvar advances data and datalen through the reply; a name without a value is passed on as
    // an empty string, since take_item uses the value as a C string.
    while (nextvar(&datalen, &data, &name, &value))
        take_item(kind, name, value != nullptr ? value : "", &pl);
    pl.type = type_by_mode(&pl);

    // With a family requested, an entry that never supplied srcadr has neither family and is
    // dropped as well.
    if (af != AF_UNSPEC && AF(&pl.srcadr) != af)
        return 1;

    if (numhosts > 1) {
        const char *server;
        // The current form names the local address the server reported, matching its "server
        // (local)" heading, and falls back to the host being queried when no dstadr was decoded.
        if (kind == PEERS_CURRENT && pl.have_dstadr)
            server = nntohost_col(&pl.dstadr, static_cast<size_t>(std::min(maxhostlen, 127)), 1);
        else if (currenthostisnum)
            server = trunc_left(currenthost, static_cast<size_t>(maxhostlen));
        else
            server = currenthost;
        char esc[LIB_BUFLENGTH];
        std::fprintf(fp, "%-*s ", maxhostlen, atoascii(server, LIB_BUFLENGTH, esc, sizeof esc));
    }

    // Leaves room for each of 256 source characters to grow to four when escaped.
    char remote[256 * 4];
    if (pl.have_srchost)
        atoascii(pl.srchost, sizeof pl.srchost, remote, sizeof remote);
    else
        atoascii(nntohost(&pl.srcadr), LIB_BUFLENGTH, remote, sizeof remote);
    std::fprintf(fp, "%c%-15.15s ", tally_of(rstatus), remote);

    print_column(kind == PEERS_CURRENT ? pl.refid : pl.local, fp);

    char whenbuf[8];
    char pollbuf[8];
    // The shorter of the two intervals is shown: ppoll 10 and hpoll 6 give 1 << 6, printed as
    // "64". Capped at 17, the longest is 131072 seconds, printed as "36h".
    long pollexp = std::min(pl.ppoll, pl.hpoll);
    pollexp = std::min<long>(pollexp, kMaxPollShown);
    prettyinterval(whenbuf, sizeof whenbuf, when(&now, &pl.rec, &pl.reftime));
    prettyinterval(pollbuf, sizeof pollbuf, 1L << pollexp);
    const l_fp *last = (kind == PEERS_CURRENT && pl.have_jitter) ? &pl.jitter : &pl.disp;
    // reach is printed in octal, so a full eight-bit register reads 377. The precisions cut the
    // strings to keep the columns aligned.
    std::fprintf(fp, " %2ld %c %4.4s %4.4s  %3lo  %7.7s %8.7s %7.7s\n",
                 static_cast<long>(pl.stratum), pl.type, whenbuf, pollbuf, pl.reach,
                 lfptoms(&pl.delay, 3), lfptoms(&pl.offset, 3), lfptoms(last, 3));
    return 1;
}

// The four commands differ only in form and filter: peers and opeers skip associations neither
// configured nor reachable, while lpeers and lopeers pass showall as 1.
void peers(parse *pcmd, FILE *fp) { dogetpeers_all(PEERS_CURRENT, 0, fp, family_of(pcmd)); }

void lpeers(parse *pcmd, FILE *fp) { dogetpeers_all(PEERS_CURRENT, 1, fp, family_of(pcmd)); }

void opeers(parse *pcmd, FILE *fp) { dogetpeers_all(PEERS_OLD, 0, fp, family_of(pcmd)); }

void lopeers(parse *pcmd, FILE *fp) { dogetpeers_all(PEERS_OLD, 1, fp, family_of(pcmd)); }
