// privctl's configuration commands: associations (addpeer, addserver,
// addrefclock, broadcast, unconfig), system options (enable, disable), the
// restriction list (restrict, unrestrict, delrestrict), statistics resets
// (reset, preset), keys (readkeys, trustedkey, untrustedkey, requestkey,
// controlkey), traps (addtrap, clrtrap) and clock fudge factors (fudge).
// Every request is authenticated; a word that is refused sends nothing.
#include "privctl.h"

#include <cstring>
#include <string>

#include "ntp.h"
#include "ntp_numparse.h"
#include "ntp_restrict_flags.h"
#include "ntp_stdlib.h"

namespace privctl {

// Turns the parsed words of a command into request items and has the server apply them. A command
// calls change with a request code and an item builder; query_with runs the builder with the level
// in use and sends what it has put into the query_items. A builder that returns false stops the
// command before that request goes out. Since a fallback runs the builder again, builders work
// from the parsed arguments alone and start with a fresh record. The word tables end in an empty
// name with the value 0, which the builders take from flag_of as an unknown word.
const flag_name sysoption_words[] = {
    {"auth", SYS_FLAG_AUTH},     {"bclient", SYS_FLAG_BCLIENT}, {"calibrate", SYS_FLAG_CAL},
    {"kernel", SYS_FLAG_KERNEL}, {"monitor", SYS_FLAG_MONITOR}, {"ntp", SYS_FLAG_NTP},
    {"pps", SYS_FLAG_PPS},       {"stats", SYS_FLAG_FILEGEN},   {"", 0},
};

// A new entry must have a nonzero value, since reset_items reads 0 as a word that is not in the
// table.
const flag_name sreset[] = {
    {"allpeers", RESET_FLAG_ALLPEERS}, {"io", RESET_FLAG_IO},
    {"sys", RESET_FLAG_SYS},           {"mem", RESET_FLAG_MEM},
    {"timer", RESET_FLAG_TIMER},       {"auth", RESET_FLAG_AUTH},
    {"ctl", RESET_FLAG_CTL},           {"", 0},
};

// Unlike the other two tables, these values are not combined: fudge_items switches on the one it
// finds, and that choice decides how the value is parsed.
const flag_name fudge_words[] = {
    {"time1", FUDGE_TIME1}, {"time2", FUDGE_TIME2}, {"val1", FUDGE_VAL1},
    {"val2", FUDGE_VAL2},   {"flags", FUDGE_FLAGS}, {"", 0},
};

namespace {

// True means refuse, with the message already printed. Because builders run again after a
// fallback, an IPv6 address that passed at the current level can still be refused on the legacy
// pass.
bool no_ipv6_here(const sockaddr_u *a, int impl)
{
    if (IS_IPV6(a) && impl == PRIV_IMPL_LEGACY) {
        std::fprintf(stderr, "***Server doesn't understand IPv6 addresses\n");
        return true;
    }
    return false;
}

// Sends the change and says "done!" when the server took it.
int change(int reqcode, FILE *fp, const item_builder_fn &build)
{
    // Replies to changes carry nothing that is shown, so the outputs are ignored and both expected
    // sizes are 0, which turns padding off. The result is returned for doconfig, which reacts to a
    // format error.
    size_t items = 0, size = 0;
    const char *data = nullptr;
    const int res = query_with(reqcode, 1, build, &items, &size, &data, 0, 0);
    if (res == 0)
        std::fprintf(fp, "done!\n");
    return res;
}

// The four-slot requests: more arguments than slots would be dropped
// without a word, so the command names them and sends nothing.
bool fits_four(const parse *pcmd, const char *what)
{
    if (pcmd->nargs <= size_t(MAXARGS))
        return true;
    std::string rest;
    // With MAXARGS at 4 and six arguments, the message lists the last two.
    for (size_t i = MAXARGS; i < pcmd->nargs; i++) {
        rest += ' ';
        rest += pcmd->argval[i].string;
    }
    std::fprintf(stderr, "***At most %d %s fit one request; nothing sent, left over:%s\n", MAXARGS,
                 what, rest.c_str());
    return false;
}

}  // namespace

// ---- associations ----

bool conf_peer_items(const parse *pcmd, FILE *fp, int mode, bool refc, int impl, query_items *q)
{
    // want names the field that the next bare number fills. After the address, "5 4 minpoll 4"
    // sets key id 5, then version 4, and then minpoll 4 through its keyword; one more number would
    // be refused, as nothing is wanted any longer.
    enum class pending { keyid, version, minpoll, maxpoll, clockmode, none };
    long keyid = 0, version = 3, minpoll = 6, maxpoll = 10, cmode = 0;
    u_int8 flags = 0;
    // For a clock the first bare number is its mode. The words keyid and version are not
    // recognised there and end up refused as bad numbers.
    pending want = refc ? pending::clockmode : pending::keyid;
    bool ok = true;

    for (size_t i = 1; i < pcmd->nargs && ok; i++) {
        const char *w = pcmd->argval[i].string;
        if (std::strcmp(w, "prefer") == 0) {
            flags |= CONF_FLAG_PREFER;
        } else if (std::strcmp(w, "burst") == 0) {
            flags |= CONF_FLAG_BURST;
        } else if (std::strcmp(w, "iburst") == 0) {
            flags |= CONF_FLAG_IBURST;
        } else if (!refc && std::strcmp(w, "keyid") == 0) {
            want = pending::keyid;
        } else if (!refc && std::strcmp(w, "version") == 0) {
            want = pending::version;
        } else if (std::strcmp(w, "minpoll") == 0) {
            want = pending::minpoll;
        } else if (std::strcmp(w, "maxpoll") == 0) {
            want = pending::maxpoll;
        } else {
            long val = 0;
            // A word lands here if it is neither a keyword nor a number, or if it is a number with
            // no field left to take it.
            if (!atoint(w, &val) || want == pending::none) {
                std::fprintf(fp, "*** '%s' not understood\n", w);
                ok = false;
                break;
            }
            if (val < 0) {
                std::fprintf(stderr, "*** Value '%s' should be unsigned\n", w);
                ok = false;
                break;
            }
            switch (want) {
            case pending::keyid:
                keyid = val;
                // A version may follow a key id without its keyword, also when the key id itself
                // was given by keyword.
                want = pending::version;
                break;
            case pending::version:
                version = val;
                want = pending::none;
                break;
            case pending::minpoll:
                minpoll = val;
                want = pending::none;
                break;
            case pending::maxpoll:
                maxpoll = val;
                want = pending::none;
                break;
            case pending::clockmode:
                cmode = val;
                want = pending::none;
                break;
            case pending::none: break;
            }
        }
    }
    if (!ok)
        return false;
    // Key id 0 stands for no key, so authentication is asked for just with a positive one.
    if (keyid > 0)
        flags |= CONF_FLAG_AUTHENABLE;
    // The ranges are tested while the values are still long; narrowed to one octet first, 260
    // would pass as 4.
    if (version < 1 || version > 4) {
        std::fprintf(fp, "***invalid version number: %u\n", unsigned(version));
        return false;
    }
    // The defaults take part in the comparison: "minpoll 12" alone is refused, because 12 exceeds
    // the default maxpoll of 10.
    if (minpoll < NTP_MINPOLL || minpoll > NTP_MAXPOLL || maxpoll < NTP_MINPOLL ||
        maxpoll > NTP_MAXPOLL || minpoll > maxpoll) {
        std::fprintf(fp, "***min/max-poll must be within %d..%d\n", int(NTP_MINPOLL),
                     int(NTP_MAXPOLL));
        return false;
    }
    // A clock mode travels in one octet.
    if (cmode > 255) {
        std::fprintf(fp, "*** '%ld' not understood\n", cmode);
        return false;
    }
    const sockaddr_u *a = &pcmd->argval[0].netnum;
    if (no_ipv6_here(a, impl))
        return false;
    // Zeroed first, so the address form that is not used and the fields not set below go out as
    // zeros.
    conf_peer cp{};
    if (IS_IPV6(a)) {
        cp.v6_flag = 1;
        std::memcpy(cp.peeraddr6, NSRCADR6(a), 16);
    } else {
        cp.peeraddr = SRCADR(a);
    }
    cp.hmode = u_int8(mode);
    cp.keyid = u_int32(keyid);
    cp.version = u_int8(version);
    cp.minpoll = u_int8(minpoll);
    cp.maxpoll = u_int8(maxpoll);
    cp.flags = flags;
    // The clock mode travels in the ttl field. For associations that are not clocks it is still 0
    // here.
    cp.ttl = u_int8(cmode);
    // The size is set before add_item, as in the other builders, and depends on the level the
    // request will be sent at.
    q->size = impl == PRIV_IMPL_CURRENT ? wire_size<conf_peer>() : legacy_size<conf_peer>();
    add_item(q, cp);
    return true;
}

namespace {

void doconfig(parse *pcmd, FILE *fp, int mode, bool refc)
{
    // The lambda holds copies of the pointers; pcmd and fp need to live just until change returns.
    const int res = change(REQ_CONFIG, fp, [=](int impl, query_items *q) {
        return conf_peer_items(pcmd, fp, mode, refc, impl, q);
    });
    if (res != INFO_ERR_FMT)
        return;
    // Still a format error after every fallback: the oldest servers take
    // only the item's first 16 octets.
    std::fprintf(fp, "***Retrying command with old conf_peer size\n");
    // This is a complete new attempt: if a fallback had been under way, settle_fallback has put
    // the starting level back, so the same steps may be walked again, now with the short item.
    change(REQ_CONFIG, fp, [=](int impl, query_items *q) {
        if (!conf_peer_items(pcmd, fp, mode, refc, impl, q))
            return false;
        // The data and the announced size have to shrink together, since sendrequest copies count
        // times size octets.
        q->data.resize(CONF_PEER_OLD_SIZE);
        q->size = CONF_PEER_OLD_SIZE;
        return true;
    });
}

}  // namespace

void addpeer(parse *pcmd, FILE *fp) { doconfig(pcmd, fp, MODE_ACTIVE, false); }
void addserver(parse *pcmd, FILE *fp) { doconfig(pcmd, fp, MODE_CLIENT, false); }
// A clock is sent with the same mode as a server; the last argument changes how the words are
// read, not the request.
void addrefclock(parse *pcmd, FILE *fp) { doconfig(pcmd, fp, MODE_CLIENT, true); }
void broadcast(parse *pcmd, FILE *fp) { doconfig(pcmd, fp, MODE_BROADCAST, false); }

bool unpeer_items(const parse *pcmd, int impl, query_items *q)
{
    q->size = impl == PRIV_IMPL_CURRENT ? wire_size<conf_unpeer>() : legacy_size<conf_unpeer>();
    for (size_t i = 0; i < pcmd->nargs && i < size_t(MAXARGS); i++) {
        const sockaddr_u *a = &pcmd->argval[i].netnum;
        // One IPv6 address refuses the whole list at the legacy level, including IPv4 addresses
        // added before it.
        if (no_ipv6_here(a, impl))
            return false;
        // A new zeroed record for each address, so an IPv6 entry leaves nothing behind in the IPv4
        // entry after it.
        conf_unpeer cu{};
        if (IS_IPV6(a)) {
            cu.v6_flag = 1;
            std::memcpy(cu.peeraddr6, NSRCADR6(a), 16);
        } else {
            cu.peeraddr = SRCADR(a);
        }
        add_item(q, cu);
    }
    return true;
}

void unconfig(parse *pcmd, FILE *fp)
{
    change(REQ_UNCONFIG, fp,
           [pcmd](int impl, query_items *q) { return unpeer_items(pcmd, impl, q); });
}

// Takes the same items as unconfig; the request code alone decides whether the associations are
// reset or removed.
void preset(parse *pcmd, FILE *fp)
{
    change(REQ_RESET_PEER, fp,
           [pcmd](int impl, query_items *q) { return unpeer_items(pcmd, impl, q); });
}

// ---- system options ----

bool sysflag_items(const parse *pcmd, FILE *fp, query_items *q)
{
    conf_sys_flags sf{};
    bool ok = true;
    // The loop goes on after an unknown word, so one run names all of them; the request is given
    // up afterwards.
    for (size_t i = 0; i < pcmd->nargs; i++) {
        const u_int32 bit = flag_of(sysoption_words, pcmd->argval[i].string);
        if (bit == 0) {
            std::fprintf(fp, "Unknown flag %s\n", pcmd->argval[i].string);
            ok = false;
        }
        sf.flags |= bit;
    }
    if (!ok)
        return false;
    // This record has one size at both levels, which is why the builder does not take impl.
    q->size = wire_size<conf_sys_flags>();
    add_item(q, sf);
    return true;
}

namespace {

void doset(parse *pcmd, FILE *fp, int req)
{
    change(req, fp, [pcmd, fp](int, query_items *q) { return sysflag_items(pcmd, fp, q); });
}

}  // namespace

// set and sys_clear send identical items: the bits say which options are meant and the request
// code says in which direction.
void set(parse *pcmd, FILE *fp) { doset(pcmd, fp, REQ_SET_SYS_FLAG); }
void sys_clear(parse *pcmd, FILE *fp) { doset(pcmd, fp, REQ_CLR_SYS_FLAG); }

// ---- restrictions ----

bool restrict_items(const parse *pcmd, FILE *fp, int req_code, int impl, query_items *q)
{
    // The first two arguments are address and mask, and flag words start at the third.
    const sockaddr_u *a = &pcmd->argval[0].netnum;
    const sockaddr_u *m = &pcmd->argval[1].netnum;
    conf_restrict cr{};
    bool ok = true;
    for (size_t i = 2; i < pcmd->nargs; i++) {
        const char *w = pcmd->argval[i].string;
        // ntpport belongs to the match flags, so it is taken before the table lookup. It is
        // therefore allowed when a whole entry is deleted, where other flags are refused: it helps
        // to identify the entry.
        if (std::strcmp(w, "ntpport") == 0) {
            cr.mflags |= RESM_NTPPORT;
            continue;
        }
        const u_int32 bit = flag_of(resflagsV3, w);
        if (bit == 0) {
            std::fprintf(fp, "Unknown flag %s\n", w);
            ok = false;
        } else if (req_code == REQ_UNRESTRICT) {
            std::fprintf(fp, "Flag %s inappropriate\n", w);
            ok = false;
        }
        cr.flags |= u_int16(bit);
    }
    if (!ok)
        return false;
    // Address and mask share one v6_flag in the record, so they must be of the same family.
    if (AF(a) != AF(m)) {
        std::fprintf(stderr, "***Cannot mix IPv4 and IPv6 addresses\n");
        return false;
    }
    if (no_ipv6_here(a, impl))
        return false;
    if (IS_IPV6(a)) {
        cr.v6_flag = 1;
        std::memcpy(cr.addr6, NSRCADR6(a), 16);
        std::memcpy(cr.mask6, NSRCADR6(m), 16);
    } else {
        cr.addr = SRCADR(a);
        cr.mask = SRCADR(m);
        if (cr.addr == 0) {
            // The default entry matches everything.
            cr.mask = 0;
        } else {
            // A run of ones from the top, then only zeros.
            const u_int32 inv = ~cr.mask;
            if ((inv & (inv + 1)) != 0) {
                // The record holds the mask in host order, while numtoa expects network order.
                std::fprintf(fp, "Invalid mask %s\n", numtoa(htonl(cr.mask)));
                return false;
            }
        }
    }
    q->size = impl == PRIV_IMPL_CURRENT ? wire_size<conf_restrict>() : legacy_size<conf_restrict>();
    add_item(q, cr);
    return true;
}

namespace {

// The code is used twice: as the request to send and, in the builder, to refuse flag words for
// REQ_UNRESTRICT.
void do_restrict(parse *pcmd, FILE *fp, int req_code)
{
    change(req_code, fp,
           [=](int impl, query_items *q) { return restrict_items(pcmd, fp, req_code, impl, q); });
}

}  // namespace

// Adding and removing flags differ in the request code; the words are checked alike for both.
void new_restrict(parse *pcmd, FILE *fp) { do_restrict(pcmd, fp, REQ_RESADDFLAGS); }
void unrestrict(parse *pcmd, FILE *fp) { do_restrict(pcmd, fp, REQ_RESSUBFLAGS); }
void delrestrict(parse *pcmd, FILE *fp) { do_restrict(pcmd, fp, REQ_UNRESTRICT); }

// ---- statistics resets ----

bool reset_items(const parse *pcmd, FILE *fp, query_items *q)
{
    reset_flags rf{};
    bool ok = true;
    for (size_t i = 0; i < pcmd->nargs; i++) {
        // Unknown words are reported one by one and the others still collected, but a single
        // unknown word means that no counter is reset.
        const u_int32 bit = flag_of(sreset, pcmd->argval[i].string);
        if (bit == 0) {
            std::fprintf(fp, "Flag %s unknown\n", pcmd->argval[i].string);
            ok = false;
        }
        rf.flags |= bit;
    }
    if (!ok) {
        std::fprintf(fp, "Not done due to errors\n");
        return false;
    }
    q->size = wire_size<reset_flags>();
    add_item(q, rf);
    return true;
}

void reset(parse *pcmd, FILE *fp)
{
    change(REQ_RESET_STATS, fp,
           [pcmd, fp](int, query_items *q) { return reset_items(pcmd, fp, q); });
}

// ---- keys ----

void readkeys(parse *, FILE *fp) { change(REQ_REREAD_KEYS, fp, nullptr); }

bool trustkey_items(const parse *pcmd, query_items *q)
{
    // Checked before the first item is added, so a list that is too long is refused whole instead
    // of being sent in part.
    if (!fits_four(pcmd, "key ids"))
        return false;
    q->size = wire_size<key_item>();
    // Each key id becomes an item of its own, so one request changes the trust of several keys.
    for (size_t i = 0; i < pcmd->nargs; i++) {
        key_item k{};
        k.keyid = pcmd->argval[i].uval;
        add_item(q, k);
    }
    return true;
}

namespace {

void do_trustkey(parse *pcmd, FILE *fp, int req)
{
    change(req, fp, [pcmd](int, query_items *q) { return trustkey_items(pcmd, q); });
}

}  // namespace

// trustkey and untrustkey share the builder and differ in the request code.
void trustkey(parse *pcmd, FILE *fp) { do_trustkey(pcmd, fp, REQ_TRUSTKEY); }
void untrustkey(parse *pcmd, FILE *fp) { do_trustkey(pcmd, fp, REQ_UNTRUSTKEY); }

bool changekey_items(const parse *pcmd, query_items *q)
{
    keyid_item k{};
    // The argument is narrowed to the 32 bits that a key id has on the wire.
    k.keyid = u_int32(pcmd->argval[0].uval);
    q->size = wire_size<keyid_item>();
    add_item(q, k);
    return true;
}

namespace {

void do_changekey(parse *pcmd, FILE *fp, int req)
{
    change(req, fp, [pcmd](int, query_items *q) { return changekey_items(pcmd, q); });
}

}  // namespace

// Both commands name a single key; the request code tells the server which of its two key settings
// to change.
void requestkey(parse *pcmd, FILE *fp) { do_changekey(pcmd, fp, REQ_REQUEST_KEY); }
void controlkey(parse *pcmd, FILE *fp) { do_changekey(pcmd, fp, REQ_CONTROL_KEY); }

// ---- traps ----

bool trap_items(const parse *pcmd, int impl, query_items *q)
{
    const sockaddr_u *trap = &pcmd->argval[0].netnum;
    conf_trap ct{};
    // The port is optional and defaults to TRAPPORT.
    ct.trap_port = pcmd->nargs > 1 ? u_int16(pcmd->argval[1].uval & 0xffff) : TRAPPORT;
    // Without a third argument the local address stays zero in the record. With one, it must be of
    // the trap address's family, because a single v6_flag describes both.
    const sockaddr_u *local = pcmd->nargs > 2 ? &pcmd->argval[2].netnum : nullptr;
    if (local != nullptr && AF(local) != AF(trap)) {
        std::fprintf(stderr, "***Cannot mix IPv4 and IPv6 addresses\n");
        return false;
    }
    if (no_ipv6_here(trap, impl))
        return false;
    if (IS_IPV6(trap)) {
        ct.v6_flag = 1;
        std::memcpy(ct.trap_address6, NSRCADR6(trap), 16);
        if (local != nullptr)
            std::memcpy(ct.local_address6, NSRCADR6(local), 16);
    } else {
        ct.trap_address = SRCADR(trap);
        if (local != nullptr)
            ct.local_address = SRCADR(local);
    }
    q->size = impl == PRIV_IMPL_CURRENT ? wire_size<conf_trap>() : legacy_size<conf_trap>();
    add_item(q, ct);
    return true;
}

namespace {

void do_addclr_trap(parse *pcmd, FILE *fp, int req)
{
    change(req, fp, [pcmd](int impl, query_items *q) { return trap_items(pcmd, impl, q); });
}

}  // namespace

// Clearing builds the same item as adding, defaults included, so a trap that was added with a port
// or local address is best cleared with the same arguments.
void addtrap(parse *pcmd, FILE *fp) { do_addclr_trap(pcmd, fp, REQ_ADD_TRAP); }
void clrtrap(parse *pcmd, FILE *fp) { do_addclr_trap(pcmd, fp, REQ_CLR_TRAP); }

// ---- fudge factors ----

bool fudge_items(const parse *pcmd, query_items *q)
{
    const sockaddr_u *a = &pcmd->argval[0].netnum;
    // The record has room for an IPv4 address alone, which is the form clock addresses take
    // (127.127.t.u).
    if (!IS_IPV4(a)) {
        std::fprintf(stderr, "***%s is not a clock address\n", pcmd->argval[0].string);
        return false;
    }
    conf_fudge cf{};
    cf.clockadr = SRCADR(a);
    cf.which = flag_of(fudge_words, pcmd->argval[1].string);
    const char *value = pcmd->argval[2].string;
    bool ok = false;
    // The word chosen decides both the parser and the field: times go into fudgetime as
    // fixed-point numbers, while values and flags share fudgeval_flags.
    switch (cf.which) {
    case FUDGE_TIME1:
    case FUDGE_TIME2: ok = atolfp(value, &cf.fudgetime) != 0; break;
    case FUDGE_VAL1:
    case FUDGE_VAL2: {
        long v = 0;
        ok = atoint(value, &v) != 0;
        // The value may be negative and keeps its bit pattern: -1 travels as ffffffff.
        cf.fudgeval_flags = u_int32(v);
        break;
    }
    case FUDGE_FLAGS: {
        u_long v = 0;
        ok = hextoint(value, &v) != 0;
        // The flags are read as hexadecimal and the low four bits are kept, so 1f is sent as f.
        cf.fudgeval_flags = u_int32(v & 0xf);
        break;
    }
    // Returns at once, because the message below would blame the value for a wrong word.
    default: std::fprintf(stderr, "What fudge is %s?\n", pcmd->argval[1].string); return false;
    }
    if (!ok) {
        std::fprintf(stderr, "Unknown fudge parameter %s\n", value);
        return false;
    }
    q->size = wire_size<conf_fudge>();
    add_item(q, cf);
    return true;
}

void fudge(parse *pcmd, FILE *fp)
{
    change(REQ_SET_CLKFUDGE, fp, [pcmd](int, query_items *q) { return fudge_items(pcmd, q); });
}

}  // namespace privctl
