// The recently-seen list: fetched in many requests, each with a nonce, a
// size and the newest entries held as resume points; entries kept in a
// hash table and a time-ordered list, an address reported again replacing
// its older entry; then sorted and printed.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "iosignal.h"
#include "ntp_malloc.h"
#include "ntp_numparse.h"
#include "ntp_status.h"
#include "pq_commands.h"
#include "peerquery.h"

// Retrieves a server's list of recently seen clients over repeated queries and prints it as a
// table. mrulist turns its arguments into request text, collect_mru_list runs the query loop,
// mru_take_reply parses a reply into rows, add_mru files a completed row, and mru_display sorts
// pointers to the entries and prints them. The list, the hash table and the counters are globals
// shared by these steps, so mru_begin must come before the first row and mru_free after the last
// use. The reply state carries the nonce, the row being filled and the number of resume points
// from one request to the next, while the mru_sizing functions adapt the request size to failures.
const char *const mru_sort_keywords[MRUSORT_MAX] = {"lstint", "-lstint", "avgint", "-avgint",
                                                    "addr",   "-addr",   "count",  "-count"};

// Ceiling for rows asked in one request. mru_sizing_badvalue lowers it and mru_sizing_start does
// not reset it, so a later retrieval begins from the reduced value.
int tempusd_row_limit = MRU_ROW_LIMIT;
// Must equal the number of linked entries: add_mru raises it for a new address, mru_toss_newest
// lowers it, and mru_display refuses to print on a mismatch.
u_int mru_count;
u_int mru_dupes;
// Set by the Ctrl-C hook and polled by the retrieval loop; this type makes a write from a signal
// handler well defined.
volatile sig_atomic_t mrulist_interrupted;
int mru_sort = MRUSORT_DEF;
// Sentinel of the circular time list, not an entry. mlink.f leads to the newest entry, mlink.b to
// the oldest, and both point back here when the list is empty.
mru mru_list;
// Second index over the same entries, chained through hlink. It is null after mru_free, so
// lookups, additions and removals belong between mru_begin and mru_free.
mru **hash_table;

namespace {

constexpr int kMaxRestarts = 8;
constexpr int kNonceUses = 4;

// One bit for each column of a row. A row is complete when all six are set: 0x01 + 0x02 + 0x04 +
// 0x08 + 0x10 + 0x20 = 0x3f.
#define HAVE_CT 0x01
#define HAVE_LAST 0x02
#define HAVE_FIRST 0x04
#define HAVE_MV 0x08
#define HAVE_RS 0x10
#define HAVE_ADDR 0x20
#define HAVE_ALL 0x3f

// add_mru searches just this one bucket for a same_host match, so finding a known host depends on
// equal hosts hashing alike.
size_t bucket_of(const sockaddr_u *addr) { return sock_hash(addr) % MRU_HASH_SIZE; }

// Same family and address (IPv6 also the scope); the port does not count.
bool same_host(const sockaddr_u *a, const sockaddr_u *b)
{
    // The family is compared first because the macros below read fields that belong to one family.
    if (AF(a) != AF(b))
        return false;
    if (IS_IPV4(a))
        return NSRCADR(a) == NSRCADR(b);
    // A link-local address such as fe80::1 can exist on two interfaces as two different hosts, and
    // the scope keeps them apart.
    if (IS_IPV6(a))
        return std::memcmp(PSOCK_ADDR6(a), PSOCK_ADDR6(b), sizeof(in6_addr)) == 0 &&
               SCOPE(a) == SCOPE(b);
    return false;
}

// The sentinel guarantees two neighbours, so the ends of the list need no special case. The entry
// must be linked: its own links become null, and a second call would follow them.
void unlink_list(mru *e)
{
    e->mlink.b->mlink.f = e->mlink.f;
    e->mlink.f->mlink.b = e->mlink.b;
    e->mlink.b = e->mlink.f = nullptr;
}

// Puts the entry between the sentinel and the present newest one. On an empty list that neighbour
// is the sentinel itself, so both of its links end up at the new entry.
void link_newest(mru *e)
{
    e->mlink.f = mru_list.mlink.f;
    e->mlink.b = &mru_list;
    // The former newest entry is reached through the sentinel's forward link, so this must happen
    // before the next line overwrites that link.
    mru_list.mlink.f->mlink.b = e;
    mru_list.mlink.f = e;
}

// Walks the address of the link rather than the entry, so the head of a chain and a later member
// are removed by the same assignment. The entry's address must be unchanged since insertion,
// because it selects the chain; an entry not found there is left as it is.
void unlink_bucket(mru *e)
{
    for (mru **pp = &hash_table[bucket_of(&e->addr)]; *pp != nullptr; pp = &(*pp)->hlink) {
        if (*pp == e) {
            *pp = e->hlink;
            e->hlink = nullptr;
            return;
        }
    }
}

// Meaningful once mru_begin or mru_free has closed the circle; the zeroed links of a fresh program
// would not compare equal.
bool list_empty() { return mru_list.mlink.f == &mru_list; }

// Gives a minus b. The first stamp is passed by value because L_SUB stores the difference in it,
// and the caller's stamp must stay intact.
double lfp_seconds(l_fp a, const l_fp &b)
{
    L_SUB(&a, &b);
    double d;
    LFPTOD(&a, d);
    return d;
}

// Divides the span from first to last by the packet count: 10 packets over 90 seconds give 9. A
// count of 0 divides by 1 instead.
double avgint_of(const mru *m)
{
    return lfp_seconds(m->last, m->first) / (m->count != 0 ? m->count : 1);
}

// Whole seconds decide and the fraction breaks a tie, both compared as unsigned numbers.
bool lfp_less(const l_fp &a, const l_fp &b)
{
    return a.l_ui != b.l_ui ? a.l_ui < b.l_ui : a.l_uf < b.l_uf;
}

bool lfp_equal(const l_fp &a, const l_fp &b) { return a.l_ui == b.l_ui && a.l_uf == b.l_uf; }

// qsort hands over the address of an array element, and the element is itself a pointer to an
// entry, hence the double indirection.
const mru *entry_of(const void *p) { return *static_cast<const mru *const *>(p); }

// "0x" and a hexadecimal time stamp.
bool hex_ts(const char *value, l_fp *ts)
{
    // A null value fails the first test, so callers may pass on what nextvar gave for a name
    // without a value.
    return value != nullptr && value[0] == '0' && value[1] == 'x' && hextolfp(value + 2, ts);
}

// A name "stem.N" with nothing after the number: its N, or -1.
int item_index(const char *name, const char *stem)
{
    const size_t sl = std::strlen(stem);
    // A matching strncmp proves the name has at least as many characters as the stem, so reading
    // name[sl] stays inside the string.
    if (std::strncmp(name, stem, sl) != 0 || name[sl] != '.')
        return -1;
    const char *cp = name + sl + 1;
    // Turns away names such as "last.older", which have a known stem and a dot but no number.
    if (*cp < '0' || *cp > '9')
        return -1;
    long v = 0;
    for (; *cp >= '0' && *cp <= '9'; ++cp) {
        v = v * 10 + (*cp - '0');
        // Checked after each digit, so v cannot pass 10000009 and the multiplication cannot
        // overflow.
        if (v > 1000000)
            return -1;
    }
    // "ct.12" gives 12, while "ct.12x" gives -1.
    return *cp == '\0' ? static_cast<int>(v) : -1;
}

// An unsigned decimal number of the whole text.
bool decimal(const char *value, u_long *v)
{
    return value != nullptr && *value != '\0' && atouint(value, v);
}

// The result lives in one static buffer that the next call overwrites, so a message can use it for
// one value at a time.
char *escaped(const char *text)
{
    static char buf[2 * MAXVALLEN];
    return atoascii(text, MAXVALLEN - 1, buf, sizeof buf);
}

// Stores one "stem.N" item in the row being filled and sets its bit if the value parses. A bad
// value leaves the bit clear, so the row does not complete. The result is 1 in every case: unknown
// names and items of other rows are passed over.
int take_row_item(mru_reply_state *st, const char *name, const char *value, int ci)
{
    static const char *const stems[] = {"addr", "last", "first", "ct", "mv", "rs"};
    for (const char *stem : stems) {
        const int idx = item_index(name, stem);
        if (idx < 0)
            continue;
        // N must equal the number of rows already completed in this reply. While row 2 is being
        // filled, an "addr.3" is dropped rather than stored early.
        if (idx != ci || value == nullptr)
            return 1;
        mru *r = st->recent;
        if (std::strcmp(stem, "addr") == 0) {
            if (decodenetnum(value, &r->addr))
                st->have |= HAVE_ADDR;
        } else if (std::strcmp(stem, "last") == 0) {
            if (hex_ts(value, &r->last)) {
                st->have |= HAVE_LAST;
                // Until now= has arrived, the latest last time read serves as the clock, so a
                // partial list still has a reference for its lstint column.
                if (!st->have_now)
                    st->now = r->last;
            }
        } else if (std::strcmp(stem, "first") == 0) {
            if (hex_ts(value, &r->first))
                st->have |= HAVE_FIRST;
        } else if (std::strcmp(stem, "ct") == 0) {
            u_long v;
            // The upper bound is 2147483647, the largest value the cast to int can hold; a count
            // of 0 is refused.
            if (decimal(value, &v) && v >= 1 && v <= 0x7fffffff) {
                r->count = static_cast<int>(v);
                st->have |= HAVE_CT;
            }
        } else if (std::strcmp(stem, "mv") == 0) {
            u_long v;
            if (decimal(value, &v)) {
                // The mode sits in the low three bits and the version in the next three: 35 is
                // 100011 in binary, giving mode 3 and version 4.
                r->mode = static_cast<u_char>(v & 0x7);
                r->ver = static_cast<u_char>((v >> 3) & 0x7);
                st->have |= HAVE_MV;
            }
        } else {
            u_long v;
            // Needs at least one digit after the prefix, and a value that fits the 16 bits of the
            // field.
            if (value[0] == '0' && value[1] == 'x' && value[2] != '\0' && hextoint(value + 2, &v) &&
                v <= 0xffff) {
                r->rs = static_cast<u_short>(v);
                st->have |= HAVE_RS;
            }
        }
        return 1;
    }
    return 1;
}

// Checks which resume point the server says it continued from. last.older must come first, then
// addr.older must name an entry that is held here with that same last time. A return of 0 makes
// mru_take_reply fail, which ends the retrieval and drops the list.
int take_older(mru_reply_state *st, const char *name, const char *value)
{
    if (std::strcmp(name, "last.older") == 0) {
        if (!hex_ts(value, &st->last_older)) {
            std::fprintf(stderr, "last.older %s garbled\n", escaped(value ? value : ""));
            return 0;
        }
        st->have_last_older = true;
        return 1;
    }
    // addr.older
    const char *v = value ? value : "";
    // mru_take_reply clears this flag at the start of a reply, so a last.older from an earlier
    // reply does not count.
    if (!st->have_last_older) {
        std::fprintf(stderr, "addr.older %s before last.older\n", escaped(v));
        return 0;
    }
    sockaddr_u addr;
    if (!decodenetnum(v, &addr)) {
        std::fprintf(stderr, "addr.older %s garbled\n", escaped(v));
        return 0;
    }
    const mru *held = hash_table[bucket_of(&addr)];
    for (; held != nullptr; held = held->hlink)
        if (SOCK_EQ(&held->addr, &addr))
            break;
    if (held == nullptr) {
        std::fprintf(stderr, "addr.older %s not in hash table\n", escaped(v));
        return 0;
    }
    // The right address with another time means the two sides do not share this entry, so rows
    // following it could not be joined to the list.
    if (!lfp_equal(held->last, st->last_older)) {
        std::fprintf(stderr, "last.older %08x.%08x mismatches %08x.%08x expected.\n",
                     st->last_older.l_ui, st->last_older.l_uf, held->last.l_ui, held->last.l_uf);
        return 0;
    }
    st->have_addr_older = true;
    return 1;
}

// Accepts the end-of-list marker if no row is half filled, now= has been read, and the marker's
// time equals that of the newest entry held.
int take_newest(mru_reply_state *st, const char *value)
{
    const char *v = value ? value : "";
    // The bits return to zero after each row that add_mru accepts, so any left here belong to an
    // unfinished row.
    if (st->have != 0) {
        std::fprintf(stderr, "last.newest %s before complete row, got = 0x%x\n", escaped(v),
                     static_cast<u_int>(st->have));
        return 0;
    }
    if (!st->have_now) {
        std::fprintf(stderr, "last.newest %s before now=\n", escaped(v));
        return 0;
    }
    // With no entries there is nothing to compare, and a server with an empty list can still
    // complete the retrieval.
    if (!list_empty()) {
        const mru *newest = mru_list.mlink.f;
        l_fp ts;
        if (!hex_ts(value, &ts) || !lfp_equal(ts, newest->last)) {
            std::fprintf(stderr, "last.newest %s mismatches %08x.%08x", escaped(v),
                         newest->last.l_ui, newest->last.l_uf);
            return 0;
        }
    }
    st->list_complete = true;
    return 1;
}

// ---- the Ctrl-C hook and the retrieval ----

struct sigaction saved_sigint;

// Sets flags and nothing more; collect_mru_list notices them and does the printing and clean-up
// outside the handler.
void mrulist_ctrl_c_hook()
{
    mrulist_interrupted = 1;
    // The wait for a reply returns at once, as the shell's abort does.
    abort_pending = 1;
}

// Reads the present SIGINT action before the hook goes in, because remove_hook needs it to restore
// the former state.
void install_hook()
{
    sigaction(SIGINT, nullptr, &saved_sigint);
    // Cleared before the hook is set, so a Ctrl-C arriving right afterwards is not wiped out.
    mrulist_interrupted = 0;
    set_ctrl_c_hook(mrulist_ctrl_c_hook);
}

// Puts back whatever SIGINT did before the retrieval: the shell's abort
// in interactive use, else the default.
void remove_hook()
{
    // Comes before sigaction so that the saved action is the one left in force.
    set_ctrl_c_hook(nullptr);
    sigaction(SIGINT, &saved_sigint, nullptr);
}

// Leaves the nonce as a terminated string without its line end. For "nonce=ab12" plus CR LF, 12
// octets, len starts at 6 and is trimmed to 4. Returns 0 if the query fails, the prefix is wrong,
// or the text and its terminator exceed cb.
int fetch_nonce(char *nonce, size_t cb)
{
    u_short rstatus = 0;
    size_t rsize = 0;
    const char *rdata = nullptr;
    if (doquery(CTL_OP_REQ_NONCE, 0, 0, 0, nullptr, &rstatus, &rsize, &rdata) != 0) {
        std::fprintf(stderr, "nonce request failed\n");
        return 0;
    }
    // The length is tested first, so the comparison stays inside the reply and at least one octet
    // follows the prefix.
    if (rsize <= 6 || std::strncmp(rdata, "nonce=", 6) != 0) {
        char esc[2 * DATASIZE];
        atoascii(rdata, rsize, esc, sizeof esc);
        std::fprintf(stderr, "unexpected nonce response format: %s\n", esc);
        return 0;
    }
    size_t len = rsize - 6;
    while (len > 0 && (rdata[6 + len - 1] == '\r' || rdata[6 + len - 1] == '\n'))
        --len;
    if (len + 1 > cb)
        return 0;
    std::memcpy(nonce, rdata + 6, len);
    nonce[len] = '\0';
    return 1;
}

// This clock does not jump when the system time is set, which keeps the five-second progress
// interval right.
double monotonic_now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// On 1 the list is filled, perhaps only partly after Ctrl-C, *pnow holds the reference time, and
// the caller must call mru_free. On 0 this function has already released what it allocated and
// *pnow is untouched.
int collect_mru_list(const char *parms, l_fp *pnow)
{
    mru_reply_state st;
    if (!fetch_nonce(st.nonce, sizeof st.nonce))
        return 0;
    mru_count = 0;
    mru_dupes = 0;
    mru_begin();
    // The spare row, held outside the list. add_mru takes it and hands back another, so there is
    // one spare at a time, freed after the loop.
    st.recent = static_cast<mru *>(emalloc_zero(sizeof(mru)));
    install_hook();
    std::fprintf(stderr, "Ctrl-C will stop MRU retrieval and display partial results.\n");
    double next_report = monotonic_now() + 5;

    mru_sizing sz;
    mru_sizing_start(&sz);
    char req[CTL_MAX_DATA_LEN];
    // The first request carries no resume points, as the list is empty. The filters in parms bring
    // their own leading comma, so they can follow directly.
    std::snprintf(req, sizeof req, "nonce=%s, frags=%d%s", st.nonce, sz.frags, parms);
    st.nonce_uses = 1;
    int restarts = 0;
    bool ok = false;

    // Marks the result as usable, which keeps the list from being freed below. An interrupt adds a
    // notice but does not spoil what was collected.
    const auto finish = [&]() {
        if (mrulist_interrupted)
            std::printf(
                "mrulist retrieval interrupted by operator.\n"
                "Displaying partial client list.\n");
        std::fprintf(stderr, "Retrieved %u unique MRU entries and %u updates.\n", mru_count,
                     mru_dupes);
        ok = true;
    };

    for (;;) {
        if (mrulist_interrupted) {
            finish();
            break;
        }
        if (debug)
            std::fprintf(stderr, "READ_MRU parms: %s\n", req);
        u_short rstatus = 0;
        size_t rsize = 0;
        const char *rdata = nullptr;
        const int res =
            doqueryex(CTL_OP_READ_MRU, 0, 0, std::strlen(req), req, &rstatus, &rsize, &rdata, 1);
        // The server recognised none of the resume points. Those sent were the newest st.priors
        // entries, so that many are tossed from the same end and older ones are offered next: with
        // 200 held and 12 sent, 188 remain.
        if (res == CERR_UNKNOWNVAR && st.priors > 0) {
            if (debug)
                std::fprintf(stderr, "no overlap between %d prior entries and server MRU list\n",
                             st.priors);
            for (int i = 0; i < st.priors && !list_empty(); ++i) {
                if (debug)
                    std::fprintf(stderr, "tossing prior entry %s to resync\n",
                                 sptoa(&mru_list.mlink.f->addr));
                mru_toss_newest();
            }
            // With nothing left to resume from, the next request starts the list over. The eighth
            // restart is still allowed; the ninth gives up.
            if (list_empty()) {
                if (++restarts > kMaxRestarts) {
                    std::fprintf(stderr,
                                 "Giving up after 8 restarts from the beginning.\n"
                                 "With high-traffic NTP servers, this can occur if the\n"
                                 "MRU list is limited to less than about 16 seconds' of\n"
                                 "entries.  See the 'mru' ntp.conf directive to adjust.\n");
                    break;
                }
                if (debug)
                    std::fprintf(stderr, "--->   Restarting from the beginning, retry #%u\n",
                                 static_cast<u_int>(restarts));
            }
        } else if (res == CERR_UNKNOWNVAR) {
            std::fprintf(stderr, "CERR_UNKNOWNVAR from tempusd but no priors given.\n");
            break;
        } else if (res == CERR_BADVALUE) {
            // A server that refuses every size would be asked for ever.
            if (!sz.frags_mode && sz.limit <= 1) {
                show_error_msg(res, 0);
                break;
            }
            mru_sizing_badvalue(&sz);
        } else if (res == ERR_INCOMPLETE || res == ERR_TIMEOUT) {
            mru_sizing_incomplete(&sz);
        } else if (res != 0) {
            // Ctrl-C can itself make the query fail. In that case no error is shown and control
            // falls through to the interrupt test below, which keeps the partial list.
            if (!mrulist_interrupted) {
                if (res > 0)
                    show_error_msg(res, 0);
                break;
            }
        } else {
            if (rawmode)
                printvars(rsize, rdata, rstatus, TYPE_SYS, 1, stdout);
            // Leaves ok false, so a contradictory reply discards the rows collected so far as
            // well.
            if (!mru_take_reply(&st, rsize, rdata))
                break;
        }

        if (st.list_complete || st.have_now || mrulist_interrupted) {
            finish();
            break;
        }
        const double t = monotonic_now();
        if (t >= next_report) {
            std::fprintf(stderr, "%u (%u updates) ", mru_count, mru_dupes);
            next_report = t + 5;
        }
        const timespec pause{0, 5000};
        nanosleep(&pause, nullptr);
        // Growth follows a successful reply; after a failure the size just reduced is used as it
        // stands.
        if (res == 0)
            mru_sizing_good(&sz);

        std::snprintf(req, sizeof req, "nonce=%s, %s=%d%s", st.nonce,
                      sz.frags_mode ? "frags" : "limit", sz.frags_mode ? sz.frags : sz.limit,
                      parms);
        // The request above was already built with the present nonce, so a nonce serves four
        // requests. The first one starts at 1 and is replaced while request 4 is prepared; a later
        // one starts at 0 because no request has used it yet.
        if (++st.nonce_uses >= kNonceUses) {
            if (!fetch_nonce(st.nonce, sizeof st.nonce)) {
                if (mrulist_interrupted)
                    finish();
                break;
            }
            st.nonce_uses = 0;
        }
        // Added last because the pairs take whatever room is left in the request. The count is
        // kept for the resync branch above and for the addr.older check in mru_take_reply.
        st.priors = mru_resume_pairs(req, sizeof req);
    }

    // The spare row is not linked anywhere, so mru_free would not reach it.
    std::free(st.recent);
    remove_hook();
    // A Ctrl-C the hook took must not abandon what the command does next.
    abort_pending = 0;
    if (!ok) {
        mru_free();
        return 0;
    }
    *pnow = st.now;
    return 1;
}

}  // namespace

// Closes the sentinel on itself and allocates zeroed buckets, zero being an empty chain. It
// releases nothing, so an earlier list must have gone through mru_free first.
void mru_begin(void)
{
    mru_list.mlink.f = mru_list.mlink.b = &mru_list;
    mru_list.hlink = nullptr;
    hash_table = static_cast<mru **>(emalloc_zero(MRU_HASH_SIZE * sizeof(mru *)));
}

// Frees entries along the time list, which holds the same entries as the buckets. The null test
// covers a call before any mru_begin. Afterwards the list is empty and the table null, so a second
// call finds nothing to free.
void mru_free(void)
{
    if (mru_list.mlink.f != nullptr) {
        for (mru *e = mru_list.mlink.f; e != &mru_list;) {
            mru *next = e->mlink.f;
            std::free(e);
            e = next;
        }
    }
    mru_list.mlink.f = mru_list.mlink.b = &mru_list;
    std::free(hash_table);
    hash_table = nullptr;
}

// Takes over the row and returns a zeroed one for the caller to fill next; on null the row was
// refused and still belongs to the caller. New rows go to the newest end whatever their time, so
// the list is in time order if rows arrive oldest first.
mru *add_mru(mru *add)
{
    const size_t b = bucket_of(&add->addr);
    mru *mon = hash_table[b];
    for (; mon != nullptr; mon = mon->hlink)
        if (same_host(&mon->addr, &add->addr))
            break;
    if (mon != nullptr) {
        // A known host may keep its first time or show a later one, but an earlier one contradicts
        // the entry already held.
        if (lfp_less(add->first, mon->first)) {
            std::fprintf(stderr,
                         "add_mru duplicate %s new first ts %08x.%08x precedes prior %08x.%08x\n",
                         sptoa(&add->addr), add->first.l_ui, add->first.l_uf, mon->first.l_ui,
                         mon->first.l_uf);
            return nullptr;
        }
        // The old entry must leave both structures before its memory is reused, and unlink_bucket
        // still needs its address, so the clearing comes last.
        unlink_list(mon);
        unlink_bucket(mon);
        ++mru_dupes;
        if (debug > 1)
            std::fprintf(stderr, "(updated from %08x.%08x) ", mon->last.l_ui, mon->last.l_uf);
    }
    link_newest(add);
    add->hlink = hash_table[b];
    hash_table[b] = add;
    if (debug > 1)
        std::fprintf(stderr, "add_mru %08x.%08x c %d m %d v %d rest %x first %08x.%08x %s\n",
                     add->last.l_ui, add->last.l_uf, add->count, add->mode, add->ver, add->rs,
                     add->first.l_ui, add->first.l_uf, sptoa(&add->addr));
    // A new address needs a fresh spare and raises the count. A replaced entry becomes the spare
    // itself, and the count stays because one entry took the place of another.
    if (mon == nullptr) {
        mon = static_cast<mru *>(emalloc_zero(sizeof(mru)));
        ++mru_count;
    } else {
        std::memset(mon, 0, sizeof *mon);
    }
    return mon;
}

// Drops a resume point the server no longer knows. The entry leaves both structures before it is
// freed.
void mru_toss_newest(void)
{
    if (list_empty())
        return;
    mru *e = mru_list.mlink.f;
    unlink_list(e);
    unlink_bucket(e);
    std::free(e);
    --mru_count;
}

// Compares instead of casting a difference to int, since 1.2 and 1.5 would then look equal.
int qcmp_mru_avgint(const void *a, const void *b)
{
    const mru *m1 = entry_of(a);
    const mru *m2 = entry_of(b);
    const double i1 = avgint_of(m1);
    const double i2 = avgint_of(m2);
    if (i1 < i2)
        return -1;
    if (i1 > i2)
        return 1;
    // Equal averages: the later last time first.
    if (lfp_less(m2->last, m1->last))
        return -1;
    if (lfp_less(m1->last, m2->last))
        return 1;
    return 0;
}

// Negation turns the tie-break round too: among equal averages the earlier last time comes first.
int qcmp_mru_r_avgint(const void *a, const void *b) { return -qcmp_mru_avgint(a, b); }

int qcmp_mru_addr(const void *a, const void *b)
{
    const mru *m1 = entry_of(a);
    const mru *m2 = entry_of(b);
    if (AF(&m1->addr) != AF(&m2->addr))
        return IS_IPV4(&m1->addr) ? -1 : 1;
    const int c =
        IS_IPV6(&m1->addr)
            ? std::memcmp(PSOCK_ADDR6(&m1->addr), PSOCK_ADDR6(&m2->addr), sizeof(in6_addr))
            : std::memcmp(&NSRCADR(&m1->addr), &NSRCADR(&m2->addr), sizeof(u_int32));
    // memcmp promises just a sign, so the result is folded to -1, 0 or 1, which the reversed
    // comparison can negate without overflow.
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int qcmp_mru_r_addr(const void *a, const void *b) { return -qcmp_mru_addr(a, b); }

int qcmp_mru_count(const void *a, const void *b)
{
    const mru *m1 = entry_of(a);
    const mru *m2 = entry_of(b);
    return m1->count < m2->count ? -1 : (m1->count > m2->count ? 1 : 0);
}

int qcmp_mru_r_count(const void *a, const void *b) { return -qcmp_mru_count(a, b); }

// Splits the arguments by who acts on them: filters are copied to parms for the server, while
// sort= sets *order here. A sort keyword not in the table leaves *order as it was, and with no
// filters parms is an empty string.
void mru_parameters(const char *const *args, size_t nargs, char *parms, size_t size, int *order)
{
    static const char *const passed[] = {"resall=", "resany=", "mincount=", "laddr=", "maxlstint="};
    parms[0] = '\0';
    const auto append = [&](const char *text) {
        const size_t used = std::strlen(parms);
        // Counts the comma and blank and leaves room for the terminator, so an item is added whole
        // or not at all.
        if (used + 2 + std::strlen(text) < size)
            std::snprintf(parms + used, size - used, ", %s", text);
    };
    for (size_t i = 0; i < nargs; ++i) {
        const char *arg = args[i];
        bool taken = false;
        for (const char *p : passed) {
            if (std::strncmp(arg, p, std::strlen(p)) == 0) {
                append(arg);
                taken = true;
                break;
            }
        }
        if (taken)
            continue;
        if (std::strncmp(arg, "sort=", 5) == 0) {
            for (int k = 0; k < MRUSORT_MAX; ++k)
                if (std::strcmp(arg + 5, mru_sort_keywords[k]) == 0)
                    *order = k;
        } else if (std::strcmp(arg, "limited") == 0 || std::strcmp(arg, "kod") == 0) {
            char text[32];
            // These are the bits mru_display shows as L and K: "limited" becomes resany=0x20 and
            // "kod" becomes resany=0x400.
            std::snprintf(text, sizeof text, "resany=0x%x", arg[0] == 'l' ? 0x20 : 0x400);
            append(text);
        } else {
            std::fprintf(stderr, "ignoring unrecognized mrulist parameter: %s\n", arg);
        }
    }
}

// Starts by counting fragments, but prepares the row limit too, since a refusal switches to it
// without further set-up.
void mru_sizing_start(mru_sizing *sz)
{
    sz->frags_mode = 1;
    sz->frags = MRU_FRAGS_LIMIT;
    sz->limit = std::min(tempusd_row_limit, MRU_LIMIT_LIMIT);
}

// The first refusal is answered by switching from fragments to rows. Later ones lower the shared
// ceiling by one: with ceiling and limit both at 100, the next request asks for 99.
void mru_sizing_badvalue(mru_sizing *sz)
{
    if (sz->frags_mode) {
        sz->frags_mode = 0;
        if (debug)
            std::fprintf(stderr, "Reverted to row limit from fragments limit.\n");
        return;
    }
    --tempusd_row_limit;
    sz->limit = std::min(sz->limit, tempusd_row_limit);
    std::fprintf(stderr, "Row limit reduced to %d following CERR_BADVALUE.\n", sz->limit);
}

// Halves the size but keeps at least 2, so 24 shrinks to 12, 6, 3 and then 2.
void mru_sizing_incomplete(mru_sizing *sz)
{
    if (sz->frags_mode) {
        sz->frags = std::max(2, sz->frags / 2);
        std::fprintf(stderr, "Frag limit reduced to %d following incomplete response.\n",
                     sz->frags);
    } else {
        sz->limit = std::max(2, sz->limit / 2);
        std::fprintf(stderr, "Row limit reduced to %d following incomplete response.\n", sz->limit);
    }
}

void mru_sizing_good(mru_sizing *sz)
{
    if (sz->frags_mode) {
        sz->frags = std::min(MRU_FRAGS_LIMIT, sz->frags + 1);
    } else {
        // Grows by a thirty-second, or by one where that rounds away: 10 becomes 11, 64 becomes
        // 66. Multiplying before dividing keeps the small gain.
        const int grown = std::max(sz->limit + 1, sz->limit * 33 / 32);
        sz->limit = std::min({grown, tempusd_row_limit, MRU_LIMIT_LIMIT});
    }
}

// Parses one reply. A row must be complete within its reply, since the row, its bits and the row
// index start afresh here. On 0 the rows already added stay in the list until collect_mru_list
// frees it.
int mru_take_reply(mru_reply_state *st, size_t rsize, const char *rdata)
{
    std::memset(st->recent, 0, sizeof *st->recent);
    st->have = 0;
    // The two resume flags describe a single reply; have_now, list_complete and the nonce carry
    // over to the next.
    st->have_last_older = false;
    st->have_addr_older = false;
    int ci = 0;
    char *name;
    char *value;
    while (nextvar(&rsize, &rdata, &name, &value)) {
        if (debug > 1)
            std::fprintf(stderr, "nextvar gave: %s = %s\n", name, value ? value : "");
        if (std::strcmp(name, "addr.older") == 0 || std::strcmp(name, "last.older") == 0) {
            if (!take_older(st, name, value))
                return 0;
        } else if (std::strcmp(name, "last.newest") == 0) {
            if (!take_newest(st, value))
                return 0;
        } else if (std::strcmp(name, "nonce") == 0) {
            // A nonce sent with the rows saves a separate request and starts with no uses counted.
            // One that would not fit is ignored and the old one stays.
            if (value != nullptr && std::strlen(value) < sizeof st->nonce) {
                std::snprintf(st->nonce, sizeof st->nonce, "%s", value);
                st->nonce_uses = 0;
            }
        } else if (std::strcmp(name, "now") == 0) {
            if (hex_ts(value, &st->now))
                st->have_now = true;
        } else {
            (void)take_row_item(st, name, value, ci);
            // The items of a row may come in any order; the one that sets the last bit completes
            // it.
            if (st->have == HAVE_ALL) {
                mru *next = add_mru(st->recent);
                if (next == nullptr) {
                    // The entry never made it into the list.
                    std::memset(st->recent, 0, sizeof *st->recent);
                    return 0;
                }
                st->recent = next;
                st->have = 0;
                ++ci;
            }
        }
    }
    // now= ends the list. If resume points were sent, the reply must confirm one of them,
    // otherwise nothing shows that its rows join those already held.
    if (st->have_now && st->priors > 0 && !st->have_addr_older) {
        std::fprintf(stderr, "reply completed the list without addr.older after %d prior entries\n",
                     st->priors);
        return 0;
    }
    return 1;
}

// Appends entries as resume points, newest first, so index 0 is the newest. It stops at the first
// pair that does not fit and returns how many went in.
int mru_resume_pairs(char *req, size_t size)
{
    size_t used = std::strlen(req);
    int n = 0;
    // The null test covers a sentinel whose links have not been set up yet.
    for (const mru *e = mru_list.mlink.f; e != &mru_list && e != nullptr; e = e->mlink.f, ++n) {
        char pair[128];
        const int len = std::snprintf(pair, sizeof pair, ", addr.%d=%s, last.%d=0x%08x.%08x", n,
                                      sptoa(&e->addr), n, e->last.l_ui, e->last.l_uf);
        if (len < 0 || used + static_cast<size_t>(len) + 1 > size)
            break;
        // The terminator is copied with the pair, so the request is a complete string wherever the
        // loop stops.
        std::memcpy(req + used, pair, static_cast<size_t>(len) + 1);
        used += static_cast<size_t>(len);
    }
    return n;
}

// Sorts a vector of pointers and leaves the list itself in order. Returns 0 without printing if
// the count and the list disagree.
int mru_display(int order, const l_fp *now, FILE *fp)
{
    std::vector<mru *> sorted;
    // The list is already ordered by last time, so the two lstint orders differ just in the
    // direction of the walk and need no sort.
    if (order == MRUSORT_R_DEF) {
        for (mru *e = mru_list.mlink.b; e != &mru_list; e = e->mlink.b)
            sorted.push_back(e);
    } else {
        for (mru *e = mru_list.mlink.f; e != &mru_list; e = e->mlink.f)
            sorted.push_back(e);
    }
    if (sorted.size() != mru_count) {
        std::fprintf(stderr, "mru_count %u should match MRU list depth %ld.\n", mru_count,
                     static_cast<long>(sorted.size()));
        return 0;
    }
    // Indexed like mru_sort_keywords, so the two tables must change together. The first two slots
    // are null, and the test below keeps qsort away from them.
    static int (*const table[MRUSORT_MAX])(const void *, const void *) = {
        nullptr,       nullptr,         qcmp_mru_avgint, qcmp_mru_r_avgint,
        qcmp_mru_addr, qcmp_mru_r_addr, qcmp_mru_count,  qcmp_mru_r_count};
    if (order >= MRUSORT_AVGINT && order < MRUSORT_MAX && !sorted.empty())
        std::qsort(sorted.data(), sorted.size(), sizeof(mru *), table[order]);
    std::fprintf(fp, "lstint avgint rstr r m v  count rport remote address\n");
    std::fprintf(
        fp, "==============================================================================\n");
    for (const mru *e : sorted) {
        // Adding a half rounds to the nearest second: 12.6 becomes 13.1 and is cut to 13.
        const int lstint = static_cast<int>(lfp_seconds(*now, e->last) + 0.5);
        const int avgint = static_cast<int>(avgint_of(e) + 0.5);
        // The 0x400 bit wins when both are set.
        const char r = (e->rs & 0x400) ? 'K' : ((e->rs & 0x20) ? 'L' : '.');
        std::fprintf(fp, "%6d %6d %4hx %c %d %d %6d %5hu %s\n", lstint, avgint, e->rs, r, e->mode,
                     e->ver, e->count, static_cast<u_short>(SRCPORT(&e->addr)), nntohost(&e->addr));
        // Finished rows appear at once while the names for later rows are looked up.
        if (showhostnames)
            std::fflush(fp);
    }
    std::fflush(fp);
    return 1;
}

void mrulist(parse *pcmd, FILE *fp)
{
    char parms[128];
    const char *args[MAXARGS];
    for (size_t i = 0; i < pcmd->nargs && i < MAXARGS; ++i)
        args[i] = pcmd->argval[i].string;
    // Reset for each command, so a sort= given earlier does not carry over.
    mru_sort = MRUSORT_DEF;
    mru_parameters(args, pcmd->nargs, parms, sizeof parms, &mru_sort);
    l_fp now{};
    // No mru_free is needed on this path, because a failed retrieval has already cleaned up.
    if (!collect_mru_list(parms, &now))
        return;
    if (!rawmode)
        (void)mru_display(mru_sort, &now, fp);
    if (debug)
        std::fprintf(stderr, "--- completed, freeing sorted[] pointers\n");
    if (debug)
        std::fprintf(stderr, "... freeing MRU entries\n");
    if (debug)
        std::fprintf(stderr, "... freeing hash_table[]\n");
    mru_free();
}
