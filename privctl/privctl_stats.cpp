// privctl's statistics and table displays: iostats, memstats, timerstats,
// authinfo, ctlstats, reslist, monlist, traps, clockstat, clkbug, kerninfo,
// ifstats and ifreload; and the restriction flag tables the restrict
// commands build their items from.
#include "privctl.h"

#include <cstring>

#include "ntp_numparse.h"
#include "ntp_restrict_flags.h"
#include "ntp_shortfp.h"
#include "ntp_stdlib.h"

namespace privctl {

// The current servers' access and match bits are the daemon's own.
const flag_name resflagsV3[] = {
    {"ignore", RES_IGNORE},
    {"noserve", RES_NOSERVE},
    {"notrust", RES_NOTRUST},
    {"noquery", RES_NOQUERY},
    {"nomodify", RES_NOMODIFY},
    {"nopeer", RES_NOPEER},
    {"notrap", RES_NOTRAP},
    {"lptrap", RES_LPTRAP},
    {"limited", RES_LIMITED},
    {"version", RES_VERSION},
    {"kod", RES_KOD},
    {"flake", RES_FLAKE},
    {"", 0},
};

// Used instead of resflagsV3 when the implementation is PRIV_IMPL_LEGACY. It has no names for
// version, kod or flake, so text built from it cannot show them. The empty name ends the table, so
// a new entry must go before it.
const flag_name resflagsV2[] = {
    {"ignore", LEGACY_RES_IGNORE},     {"noserve", LEGACY_RES_DONTSERVE},
    {"notrust", LEGACY_RES_DONTTRUST}, {"noquery", LEGACY_RES_NOQUERY},
    {"nomodify", LEGACY_RES_NOMODIFY}, {"nopeer", LEGACY_RES_NOPEER},
    {"notrap", LEGACY_RES_NOTRAP},     {"lptrap", LEGACY_RES_LPTRAP},
    {"limited", LEGACY_RES_LIMITED},   {"", 0},
};

// Match flags, kept apart from the access flags because they travel in their own word (mflags).
// One table serves both implementations.
const flag_name resmflags[] = {
    {"ntpport", RESM_NTPPORT},
    {"interface", RESM_INTERFACE},
    {"source", RESM_SOURCE},
    {"", 0},
};

// Looks a flag name up by exact, case-sensitive comparison: "ntpport" in resmflags gives
// RESM_NTPPORT, while "ntp" gives 0.
u_int32 flag_of(const flag_name *table, const char *name)
{
    // The loop is bounded only by the empty name, so a table without that entry would be read past
    // its end.
    for (; *table->str != '\0'; table++)
        if (std::strcmp(table->str, name) == 0)
            return table->bit;
    // Zero means "no such name". A caller can rely on that only while no named entry has a zero
    // bit.
    return 0;
}

// Makes an octet string printable. High-bit octets get an "M-" prefix and control codes a caret
// form, so 0x81 becomes "M-^A" and 0xff becomes "M-^?".
std::string escaped_text(const char *in, size_t len)
{
    std::string out;
    // Both limits matter: a fixed-size field may be filled to its last octet with no terminator,
    // and a shorter string ends at its NUL.
    for (size_t i = 0; i < len && in[i] != '\0'; i++) {
        u_char c = static_cast<u_char>(in[i]);
        if (c & 0x80) {
            out += "M-";
            c &= 0x7f;
        }
        // Tested after the high bit has been stripped, so one octet can receive both prefixes.
        // Adding 64 maps 0x01 to 'A' and 0x1b to '['.
        if (c < 0x20) {
            out += '^';
            out += static_cast<char>(c + 64);
        } else if (c == 0x7f) {
            out += "^?";
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

namespace {

// One reply: its items, their size and their octets.
struct reply {
    size_t items = 0;
    size_t size = 0;
    // Only a pointer: the struct neither copies nor frees the octets, so they must stay valid
    // until the display is done.
    const char *data = nullptr;
};

// One item of exactly the record's size.
template <class R>
bool one_item(const reply &r, FILE *fp)
{
    // The count is checked first, and the size only if the count passes. The displays built on
    // this then read index 0 alone.
    return check1item(r.items, fp) && checkitemsize(r.size, wire_size<R>());
}

// Items of the record's current or legacy size.
template <class R>
bool items_of(const reply &r, FILE *fp)
{
    // Both sizes are accepted here, so callers must step through the items by the size that
    // arrived, not by sizeof the record. They do this by passing r.size to item_at.
    if (!checkitems(r.items, fp))
        return false;
    if (r.size != wire_size<R>() && r.size != legacy_size<R>()) {
        // The result is dropped because the outcome is settled: neither size matched, so the reply
        // is refused whatever this returns.
        checkitemsize(r.size, wire_size<R>());
        return false;
    }
    return true;
}

// A request without items and without authentication, with the
// implementation fallback; the same expected size at both levels.
int plain_query(int reqcode, const parse *pcmd, reply *r, int esize, int esize_legacy)
{
    // The null pointer stands where clock_display passes its item builder, so nothing is added to
    // the request. The reply's three fields are filled through the pointers.
    return query(reqcode, 0, pcmd, nullptr, &r->items, &r->size, &r->data, esize, esize_legacy);
}

// ---- the counters ----

void show_iostats(FILE *fp, const reply &r)
{
    // A reply of the wrong shape ends the display before a single line is printed, so no partial
    // table appears.
    if (!one_item<info_io_stats>(r, fp))
        return;
    const auto io = item_at<info_io_stats>(r.data, r.size, 0);
    // The casts here and in the other displays make each argument the exact type its format names.
    // A 32-bit field passed straight to %lu would be wrong where long is 64 bits.
    std::fprintf(fp, "time since reset:     %lu\n", u_long(io.timereset));
    std::fprintf(fp, "receive buffers:      %u\n", unsigned(io.totalrecvbufs));
    std::fprintf(fp, "free receive buffers: %u\n", unsigned(io.freerecvbufs));
    std::fprintf(fp, "used receive buffers: %u\n", unsigned(io.fullrecvbufs));
    std::fprintf(fp, "low water refills:    %u\n", unsigned(io.lowwater));
    std::fprintf(fp, "dropped packets:      %lu\n", u_long(io.dropped));
    std::fprintf(fp, "ignored packets:      %lu\n", u_long(io.ignored));
    std::fprintf(fp, "received packets:     %lu\n", u_long(io.received));
    std::fprintf(fp, "packets sent:         %lu\n", u_long(io.sent));
    std::fprintf(fp, "packets not sent:     %lu\n", u_long(io.notsent));
    std::fprintf(fp, "interrupts handled:   %lu\n", u_long(io.interrupts));
    std::fprintf(fp, "received by int:      %lu\n", u_long(io.int_received));
}

void show_memstats(FILE *fp, const reply &r)
{
    if (!one_item<info_mem_stats>(r, fp))
        return;
    const auto ms = item_at<info_mem_stats>(r.data, r.size, 0);
    std::fprintf(fp, "time since reset:     %lu\n", u_long(ms.timereset));
    std::fprintf(fp, "total peer memory:    %u\n", unsigned(ms.totalpeermem));
    std::fprintf(fp, "free peer memory:     %u\n", unsigned(ms.freepeermem));
    std::fprintf(fp, "calls to findpeer:    %lu\n", u_long(ms.findpeer_calls));
    std::fprintf(fp, "new peer allocations: %lu\n", u_long(ms.allocations));
    std::fprintf(fp, "peer demobilizations: %lu\n", u_long(ms.demobilizations));
    std::fprintf(fp, "hash table counts:   ");
    // Eight counts of four columns go on a row, and the continuation indent is as wide as the
    // label, 21 columns. The break falls after indexes 7, 15 and so on, but not after the last
    // count, which would leave an empty indented row.
    for (int i = 0; i < REQ_HASH_SIZE; i++) {
        std::fprintf(fp, "%4d", int(ms.hashcount[i]));
        if ((i % 8) == 7 && i != REQ_HASH_SIZE - 1)
            std::fprintf(fp, "\n                     ");
    }
    std::fprintf(fp, "\n");
}

void show_timerstats(FILE *fp, const reply &r)
{
    // The legacy record size is not accepted here or in the other single-record displays, unlike
    // in the lists that go through items_of.
    if (!one_item<info_timer_stats>(r, fp))
        return;
    const auto ts = item_at<info_timer_stats>(r.data, r.size, 0);
    std::fprintf(fp, "time since reset:  %lu\n", u_long(ts.timereset));
    std::fprintf(fp, "alarms handled:    %lu\n", u_long(ts.alarms));
    std::fprintf(fp, "alarm overruns:    %lu\n", u_long(ts.overflows));
    std::fprintf(fp, "calls to transmit: %lu\n", u_long(ts.xmtcalls));
}

void show_authinfo(FILE *fp, const reply &r)
{
    // The reply must hold one record for the whole key store; it carries totals, not a line per
    // key.
    if (!one_item<info_auth>(r, fp))
        return;
    const auto ia = item_at<info_auth>(r.data, r.size, 0);
    std::fprintf(fp, "time since reset:     %lu\n", u_long(ia.timereset));
    std::fprintf(fp, "stored keys:          %lu\n", u_long(ia.numkeys));
    std::fprintf(fp, "free keys:            %lu\n", u_long(ia.numfreekeys));
    std::fprintf(fp, "key lookups:          %lu\n", u_long(ia.keylookups));
    std::fprintf(fp, "keys not found:       %lu\n", u_long(ia.keynotfound));
    std::fprintf(fp, "uncached keys:        %lu\n", u_long(ia.keyuncached));
    std::fprintf(fp, "encryptions:          %lu\n", u_long(ia.encryptions));
    std::fprintf(fp, "decryptions:          %lu\n", u_long(ia.decryptions));
    std::fprintf(fp, "expired keys:         %lu\n", u_long(ia.expired));
}

void show_ctlstats(FILE *fp, const reply &r)
{
    if (!one_item<info_control>(r, fp))
        return;
    // The record is taken as a decoded copy, so the prints below use plain fields and no longer
    // touch the reply's octets.
    const auto ic = item_at<info_control>(r.data, r.size, 0);
    std::fprintf(fp, "time since reset:       %lu\n", u_long(ic.ctltimereset));
    std::fprintf(fp, "requests received:      %lu\n", u_long(ic.numctlreq));
    std::fprintf(fp, "responses sent:         %lu\n", u_long(ic.numctlresponses));
    std::fprintf(fp, "fragments sent:         %lu\n", u_long(ic.numctlfrags));
    std::fprintf(fp, "async messages sent:    %lu\n", u_long(ic.numasyncmsgs));
    std::fprintf(fp, "error msgs sent:        %lu\n", u_long(ic.numctlerrors));
    std::fprintf(fp, "total bad pkts:         %lu\n", u_long(ic.numctlbadpkts));
    std::fprintf(fp, "packet too short:       %lu\n", u_long(ic.numctltooshort));
    std::fprintf(fp, "response on input:      %lu\n", u_long(ic.numctlinputresp));
    std::fprintf(fp, "fragment on input:      %lu\n", u_long(ic.numctlinputfrag));
    std::fprintf(fp, "error set on input:     %lu\n", u_long(ic.numctlinputerr));
    std::fprintf(fp, "bad offset on input:    %lu\n", u_long(ic.numctlbadoffset));
    std::fprintf(fp, "bad version packets:    %lu\n", u_long(ic.numctlbadversion));
    std::fprintf(fp, "data in pkt too short:  %lu\n", u_long(ic.numctldatatooshort));
    std::fprintf(fp, "unknown op codes:       %lu\n", u_long(ic.numctlbadop));
}

// ---- the restriction list ----

void show_reslist(const parse *pcmd, FILE *fp, const reply &r, int impl)
{
    // Old and new servers send records of different sizes, and both are listed. The size says
    // nothing about what the flag bits mean; that is decided by impl.
    if (!items_of<info_restrict>(r, fp))
        return;
    std::fprintf(fp, "   address          mask            count        flags\n");
    std::fprintf(fp, "=====================================================================\n");
    for (size_t i = 0; i < r.items; i++) {
        const auto rl = item_at<info_restrict>(r.data, r.size, i);
        // Entries of an address family the command line excluded are skipped after the headings
        // are out, so a list filtered to nothing still shows its headings.
        if (!version_passes(pcmd, rl.v6_flag))
            continue;
        const sockaddr_u addr = record_addr(rl.v6_flag, rl.addr, rl.addr6);
        const sockaddr_u mask = record_addr(rl.v6_flag, rl.mask, rl.mask6);
        const char *addrtext =
            (rl.v6_flag != 0 || rl.mask == 0xffffffffu) ? nntohost(&addr) : socktoa(&addr);
        const std::string flags = restrict_flag_text(rl.mflags, rl.flags, impl);
        // addrtext is still in use while socktoa formats the mask, so the two texts must sit in
        // different buffers. The precision in %-15.15s cuts long names and IPv6 addresses to keep
        // the columns aligned.
        std::fprintf(fp, "%-15.15s %-15.15s %9lu  %s\n", addrtext, socktoa(&mask), u_long(rl.count),
                     flags.c_str());
    }
}

// ---- the recently-seen list ----

void show_monlist(FILE *fp, const reply &r)
{
    // Only the count is checked up front, because more than one item size is valid here and the
    // size selects the branch below.
    if (!checkitems(r.items, fp))
        return;
    // The fullest layout, the only one of the three whose table has a local address column.
    // Current and legacy sizes share the loop, since r.size is also the step between items.
    if (r.size == wire_size<info_monitor_1>() || r.size == legacy_size<info_monitor_1>()) {
        std::fprintf(
            fp,
            "remote address          port local address      count m ver rstr avgint  lstint\n");
        std::fprintf(
            fp,
            "===============================================================================\n");
        for (size_t i = 0; i < r.items; i++) {
            const auto ml = item_at<info_monitor_1>(r.data, r.size, i);
            const sockaddr_u addr = record_addr(ml.v6_flag, ml.addr, ml.addr6);
            const sockaddr_u daddr = record_addr(ml.v6_flag, ml.daddr, ml.daddr6);
            // Copied into a string before socktoa runs for the local address, so the name does not
            // depend on how long the returned buffer keeps its contents.
            const std::string remote = nntohost(&addr);
            std::fprintf(fp, "%-22.22s %5d %-15s %8lu %1u %1u %6lx %6lu %7lu\n", remote.c_str(),
                         int(ml.port), socktoa(&daddr), u_long(ml.count), unsigned(ml.mode),
                         unsigned(ml.version), u_long(ml.restr), u_long(ml.avg_int),
                         u_long(ml.last_int));
        }
    } else if (r.size == wire_size<info_monitor>() || r.size == legacy_size<info_monitor>()) {
        // This layout's table has no local address, and the remote address gets the wider
        // 25-column field.
        std::fprintf(fp,
                     "     address               port     count mode ver rstr avgint  lstint\n");
        std::fprintf(
            fp,
            "===============================================================================\n");
        for (size_t i = 0; i < r.items; i++) {
            const auto ml = item_at<info_monitor>(r.data, r.size, i);
            const sockaddr_u addr = record_addr(ml.v6_flag, ml.addr, ml.addr6);
            std::fprintf(fp, "%-25.25s %5u %9lu %4u %2u %9lx %9lu %9lu\n", nntohost(&addr),
                         unsigned(ml.port), u_long(ml.count), unsigned(ml.mode),
                         unsigned(ml.version), u_long(ml.restr), u_long(ml.avg_int),
                         u_long(ml.last_int));
        }
    } else if (r.size == wire_size<old_info_monitor>()) {
        // The oldest layout is matched by one size only. It is shown with last and first times in
        // place of the average interval and last interval columns.
        std::fprintf(fp,
                     "     address          port     count  mode version  lasttime firsttime\n");
        std::fprintf(fp,
                     "======================================================================\n");
        for (size_t i = 0; i < r.items; i++) {
            const auto om = item_at<old_info_monitor>(r.data, r.size, i);
            const sockaddr_u addr = record_addr(om.v6_flag, om.addr, om.addr6);
            std::fprintf(fp, "%-20.20s %5u %9lu %4u   %3u %9lu %9lu\n", nntohost(&addr),
                         unsigned(om.port), u_long(om.count), unsigned(om.mode),
                         unsigned(om.version), u_long(om.lasttime), u_long(om.firsttime));
        }
    } else {
        // No known layout has this size, so no heading or row is printed; the size is only checked
        // against the info_monitor record.
        checkitemsize(r.size, wire_size<info_monitor>());
    }
}

// ---- traps ----

void show_traps(FILE *fp, const reply &r)
{
    if (!items_of<info_trap>(r, fp))
        return;
    for (size_t i = 0; i < r.items; i++) {
        const auto it = item_at<info_trap>(r.data, r.size, i);
        const sockaddr_u trap = record_addr(it.v6_flag, it.trap_address, it.trap_address6);
        // Each record ends its own last line, so the newline put before every record but the first
        // leaves one blank line between traps.
        std::fprintf(fp, "%saddress %s, port %d\n", i == 0 ? "" : "\n", socktoa(&trap),
                     int(it.trap_port));
        const sockaddr_u local = record_addr(it.v6_flag, it.local_address, it.local_address6);
        std::fprintf(fp, "interface: %s, ", it.local_address == 0 ? "wildcard" : socktoa(&local));
        // The order decides when both bits are set: a configured trap is reported as configured
        // even if it is also low priority. With neither bit it is normal.
        if (it.flags & TRAP_INFO_CONFIGURED)
            std::fprintf(fp, "configured\n");
        else if (it.flags & TRAP_INFO_LOWPRIO)
            std::fprintf(fp, "low priority\n");
        else
            std::fprintf(fp, "normal priority\n");
        std::fprintf(fp, "set for %ld secs, last set %ld secs ago\n", long(it.origtime),
                     long(it.settime));
        std::fprintf(fp, "sequence %d, number of resets %ld\n", int(it.sequence), long(it.resets));
    }
}

// ---- reference clocks ----

void show_clockstat(FILE *fp, const reply &r)
{
    // Only the current record size is taken. The || makes a failed count check return without
    // looking at the size.
    if (!checkitems(r.items, fp) || !checkitemsize(r.size, wire_size<info_clock>()))
        return;
    for (size_t i = 0; i < r.items; i++) {
        if (i > 0)
            std::fprintf(fp, "\n");
        const auto cl = item_at<info_clock>(r.data, r.size, i);
        // numtoa takes an address in network order, while clockadr is held in host order, as
        // clock_items also fills it, hence the htonl.
        std::fprintf(fp, "clock address:        %s\n", numtoa(htonl(cl.clockadr)));
        // The table ends at a negative code. The search stops there or at a match, so the code's
        // sign afterwards tells whether the type was found; an unknown one is shown by its number.
        const clktype *ct = clktypes;
        while (ct->code >= 0 && ct->code != int(cl.type))
            ct++;
        if (ct->code >= 0)
            std::fprintf(fp, "clock type:           %s\n", ct->clocktype);
        else
            std::fprintf(fp, "clock type:           unknown type (%d)\n", int(cl.type));
        std::fprintf(fp, "last event:           %d\n", int(cl.lastevent));
        std::fprintf(fp, "current status:       %d\n", int(cl.currentstatus));
        std::fprintf(fp, "number of polls:      %lu\n", u_long(cl.polls));
        std::fprintf(fp, "no response to poll:  %lu\n", u_long(cl.noresponse));
        std::fprintf(fp, "bad format responses: %lu\n", u_long(cl.badformat));
        std::fprintf(fp, "bad data responses:   %lu\n", u_long(cl.baddata));
        std::fprintf(fp, "running time:         %lu\n", u_long(cl.timestarted));
        // Fixed-point fudge times are printed with six decimals, which is microsecond resolution.
        std::fprintf(fp, "fudge time 1:         %s\n", lfptoa(&cl.fudgetime1, 6));
        std::fprintf(fp, "fudge time 2:         %s\n", lfptoa(&cl.fudgetime2, 6));
        std::fprintf(fp, "stratum:              %ld\n", long(cl.fudgeval1));
        std::fprintf(fp, "reference ID:         %s\n", refid_string(cl.fudgeval2, 0));
        std::fprintf(fp, "fudge flags:          0x%x\n", unsigned(cl.flags));
    }
}

void show_clkbug(FILE *fp, const reply &r)
{
    // As for clockstat, several clocks may answer in one reply, but each item must have the
    // current record size.
    if (!checkitems(r.items, fp) || !checkitemsize(r.size, wire_size<info_clkbug>()))
        return;
    for (size_t i = 0; i < r.items; i++) {
        if (i > 0)
            std::fprintf(fp, "\n");
        const auto cb = item_at<info_clkbug>(r.data, r.size, i);
        std::fprintf(fp, "clock address:        %s\n", numtoa(htonl(cb.clockadr)));
        std::fprintf(fp, "values: %d", int(cb.nvalues));
        // The count comes from the server and is printed as sent, but the loop is held to the
        // array's size so that a larger count cannot read past the record.
        const int nv = cb.nvalues < NTP_MAXCLKBUGVALUES ? cb.nvalues : NTP_MAXCLKBUGVALUES;
        for (int v = 0; v < nv; v++) {
            // Four values go on a row. The newline comes before a row rather than after it, so
            // index 0 also ends the "values:" line.
            if ((v & 3) == 0)
                std::fprintf(fp, "\n");
            // Bit v of svalues marks value v as signed: 0xffffffff prints as -1 with the bit set
            // and as 4294967295 without it. Going through int32 first keeps the sign where long is
            // 64 bits.
            if (cb.svalues & (1u << v))
                std::fprintf(fp, "%12ld", long(int32(cb.values[v])));
            else
                std::fprintf(fp, "%12lu", u_long(cb.values[v]));
        }
        std::fprintf(fp, "\n");
        std::fprintf(fp, "times: %d", int(cb.ntimes));
        // The times are held to their array in the same way as the values.
        const int nt = cb.ntimes < NTP_MAXCLKBUGTIMES ? cb.ntimes : NTP_MAXCLKBUGTIMES;
        // Width of the gap before the right-hand column, set by what the left-hand entry printed.
        // A 17-column interval plus 22, or a 37-column date plus 2, both come to 39, so the second
        // column lines up.
        int needsp = 0;
        for (int t = 0; t < nt; t++) {
            if ((t & 1) == 0)
                std::fprintf(fp, "\n");
            else
                std::fprintf(fp, "%*s", needsp, "");
            // Bit t of stimes picks the form: set, the time is a signed interval in seconds;
            // clear, it is a date.
            if (cb.stimes & (1u << t)) {
                std::fprintf(fp, "%17s", lfptoa(&cb.times[t], 6));
                needsp = 22;
            } else {
                std::fprintf(fp, "%37s", uglydate(&cb.times[t]));
                needsp = 2;
            }
        }
        std::fprintf(fp, "\n");
    }
}

// ---- the kernel clock ----

void show_kerninfo(FILE *fp, const reply &r)
{
    if (!one_item<info_kernel>(r, fp))
        return;
    const auto k = item_at<info_kernel>(r.data, r.size, 0);
    // The offset, errors, precision and jitter arrive in microseconds and are shown in seconds: an
    // offset of 1500 prints as 0.0015 s.
    const double s = 1e-6;
    std::fprintf(fp, "pll offset:           %g s\n", double(k.offset) * s);
    std::fprintf(fp, "pll frequency:        %s ppm\n", fptoa(k.freq, 3));
    std::fprintf(fp, "maximum error:        %g s\n", double(k.maxerror) * s);
    std::fprintf(fp, "estimated error:      %g s\n", double(k.esterror) * s);
    std::fprintf(fp, "status:               %04x ", unsigned(k.status));
    // Each name starts with a space, so the set ones can be printed one after another behind the
    // hex value without a separator.
    static const flag_name status_bits[] = {
        {" pll", 0x0001},       {" ppsfreq", 0x0002},
        {" ppstime", 0x0004},   {" fll", 0x0008},
        {" ins", 0x0010},       {" del", 0x0020},
        {" unsync", 0x0040},    {" freqhold", 0x0080},
        {" ppssignal", 0x0100}, {" ppsjitter", 0x0200},
        {" ppswander", 0x0400}, {" ppserror", 0x0800},
        {" clockerr", 0x1000},  {"", 0},
    };
    // Bits with no entry are not named, but they remain visible in the hex value already printed.
    for (const flag_name *b = status_bits; *b->str != '\0'; b++)
        if (k.status & b->bit)
            std::fprintf(fp, "%s", b->str);
    std::fprintf(fp, "\n");
    std::fprintf(fp, "pll time constant:    %ld\n", long(k.constant));
    std::fprintf(fp, "precision:            %g s\n", double(k.precision) * s);
    std::fprintf(fp, "frequency tolerance:  %s ppm\n", fptoa(k.tolerance, 0));
    // With a zero shift the display ends here, and the pulse-per-second and calibration lines are
    // left out.
    if (k.shift == 0)
        return;
    std::fprintf(fp, "pps frequency:        %s ppm\n", fptoa(k.ppsfreq, 3));
    std::fprintf(fp, "pps stability:        %s ppm\n", fptoa(k.stabil, 3));
    std::fprintf(fp, "pps jitter:           %g s\n", double(k.jitter) * s);
    // The shift is the server's: a power of two that fits, or its bare value.
    if (k.shift < 31)
        std::fprintf(fp, "calibration interval: %d s\n", 1 << k.shift);
    else
        std::fprintf(fp, "calibration interval: 2^%d s\n", int(k.shift));
    std::fprintf(fp, "calibration cycles:   %ld\n", long(k.calcnt));
    std::fprintf(fp, "jitter exceeded:      %ld\n", long(k.jitcnt));
    std::fprintf(fp, "stability exceeded:   %ld\n", long(k.stbcnt));
    std::fprintf(fp, "calibration errors:   %ld\n", long(k.errcnt));
}

// The 4-octet IPv4 addresses of the arguments, at most four.
bool clock_items(const parse *pcmd, int, query_items *q)
{
    // Set before the loop, so the item size is right even when no address was given and no item is
    // added.
    q->size = wire_size<clock_item>();
    // Bounded by both the argument count and the array that holds the arguments.
    for (size_t i = 0; i < pcmd->nargs && i < size_t(MAXARGS); i++) {
        const sockaddr_u *a = &pcmd->argval[i].netnum;
        // The item has room for an IPv4 address only. One bad argument fails the whole build,
        // though items from earlier arguments are already in q.
        if (!IS_IPV4(a)) {
            std::fprintf(stderr, "***%s is not a clock address\n", pcmd->argval[i].string);
            return false;
        }
        // Zeroed first, so that octets not set below do not carry stack contents into the request.
        clock_item ci{};
        // SRCADR gives host order, the same order in which the displays read clockadr back.
        ci.clockadr = SRCADR(a);
        add_item(q, ci);
    }
    return true;
}

}  // namespace

// Match flags come first, then access flags, each in table order: RESM_NTPPORT with RES_NOQUERY
// and RES_KOD gives "ntpport, noquery, kod" for a current server.
std::string restrict_flag_text(u_int32 mflags, u_int32 flags, int impl)
{
    std::string text;
    // The text is captured by reference, so both calls extend one string and the comma is placed
    // correctly between the last match flag and the first access flag.
    auto name_bits = [&text](const flag_name *table, u_int32 bits) {
        for (; *table->str != '\0'; table++) {
            if (!(bits & table->bit))
                continue;
            if (!text.empty())
                text += ", ";
            text += table->str;
        }
    };
    name_bits(resmflags, mflags);
    // The table must fit the server that answered, because the two implementations have separate
    // constants for flags of the same name.
    name_bits(impl == PRIV_IMPL_LEGACY ? resflagsV2 : resflagsV3, flags);
    // Also the answer when bits are set but none of them has a name in the tables.
    if (text.empty())
        return "none";
    // A hard cap on the length, which may cut in the middle of a name.
    if (text.size() > 299)
        text.resize(299);
    return text;
}

// ---- iflist ----

void iflist(FILE *fp, const char *ifs, size_t items, size_t itemsize, int res)
{
    // Indexed by the record's action, 0 to 3; any higher value is shown as '?', the character for
    // 0.
    static const char actions[] = "?.+-";
    // A failed request is dropped before the item fields are looked at, so callers can pass the
    // result on unchecked.
    if (res != 0)
        return;
    if (!checkitems(items, fp))
        return;
    if (!checkitemsize(itemsize, wire_size<info_if_stats>()))
        return;
    // The headings use the widths of the row format below, so a change to one needs the same
    // change in the other.
    std::fprintf(fp, "%2s %c %48s %c %c %12.12s %3s %3s %2s %5s %5s %5s %2s %3s %7s\n", "#", 'A',
                 "Address/Mask/Broadcast", 'T', 'E', "IF name", "Flg", "TL", "#M", "recv", "sent",
                 "drop", "S", "PC", "uptime");
    // The field widths and the single spaces between them add up to 114.
    std::fprintf(fp, "%s\n", std::string(114, '=').c_str());
    for (size_t i = 0; i < items; i++) {
        const auto is = item_at<info_if_stats>(ifs, itemsize, i);
        const bool v6 = is.v6_flag != 0;
        // Builds a socket address from the raw octets, already in network order: 16 for IPv6, 4
        // for IPv4. Clearing it first leaves port and scope at zero. One flag gives the family of
        // address, mask and broadcast alike.
        auto addr_of = [v6](const u_char *octets) {
            sockaddr_u a;
            ZERO_SOCK(&a);
            if (v6) {
                AF(&a) = AF_INET6;
                std::memcpy(NSRCADR6(&a), octets, 16);
            } else {
                AF(&a) = AF_INET;
                std::memcpy(&NSRCADR(&a), octets, 4);
            }
            return a;
        };
        const sockaddr_u addr = addr_of(is.unaddr);
        const sockaddr_u mask = addr_of(is.unmask);
        const sockaddr_u bcast = addr_of(is.unbcast);
        // The name is text from the server; escaping it keeps control characters out of the
        // terminal, and the field size bounds the read if the NUL is absent.
        const std::string name = escaped_text(is.name, sizeof is.name);
        // Casting to u_int32 before widening stops a value with its top bit set from being
        // sign-extended to 64 bits. The letter E or D tells whether the interface takes packets or
        // ignores them.
        std::fprintf(
            fp, "%2d %c %48s %c %c %12.12s %03lx %3lu %2lu %5lu %5lu %5lu %2lu %3lu %7lu\n",
            int(is.ifnum), actions[is.action <= 3 ? is.action : 0], socktoa(&addr), 'A',
            is.ignore_packets == 0 ? 'E' : 'D', name.c_str(), u_long(u_int32(is.flags)),
            u_long(u_int32(is.last_ttl)), u_long(u_int32(is.num_mcast)),
            u_long(u_int32(is.received)), u_long(u_int32(is.sent)), u_long(u_int32(is.notsent)),
            u_long(is.scopeid), u_long(is.peercnt), u_long(u_int32(is.uptime)));
        // Five spaces stand for the number and action columns, which puts the mask directly under
        // the address.
        std::fprintf(fp, "     %48s %c\n", socktoa(&mask), 'M');
        // Printed only for IPv4 interfaces that have this bit in their flags; others end with the
        // mask line.
        if (!v6 && (is.flags & 0x20))
            std::fprintf(fp, "     %48s %c\n", socktoa(&bcast), 'B');
    }
}

// Picks the display from the request code, so the code must be the one the data was asked with.
// Each display checks count and size itself; impl matters only to the restriction list. An
// unlisted code prints nothing.
void show_stats_reply(int reqcode, const parse *pcmd, FILE *fp, size_t items, size_t itemsize,
                      const char *data, int impl)
{
    const reply r{items, itemsize, data};
    switch (reqcode) {
    case REQ_IO_STATS: show_iostats(fp, r); break;
    case REQ_MEM_STATS: show_memstats(fp, r); break;
    case REQ_TIMER_STATS: show_timerstats(fp, r); break;
    case REQ_AUTHINFO: show_authinfo(fp, r); break;
    case REQ_GET_CTLSTATS: show_ctlstats(fp, r); break;
    case REQ_GET_RESTRICT: show_reslist(pcmd, fp, r, impl); break;
    // Both codes share one display, because it goes by the item size and not by what was asked.
    case REQ_MON_GETLIST:
    case REQ_MON_GETLIST_1: show_monlist(fp, r); break;
    case REQ_TRAPS: show_traps(fp, r); break;
    case REQ_GET_CLOCKINFO: show_clockstat(fp, r); break;
    case REQ_GET_CLKBUGINFO: show_clkbug(fp, r); break;
    case REQ_GET_KERNEL: show_kerninfo(fp, r); break;
    // The zero tells iflist that the request succeeded.
    case REQ_IF_STATS:
    case REQ_IF_RELOAD: iflist(fp, data, items, itemsize, 0); break;
    default: break;
    }
}

// ---- the commands ----

namespace {

// Common path of the commands without request items: query, stop on any failure, then display.
void simple_display(int reqcode, parse *pcmd, FILE *fp, size_t esize, size_t esize_legacy)
{
    reply r;
    if (plain_query(reqcode, pcmd, &r, int(esize), int(esize_legacy)) != 0)
        return;
    // impl_ver is read after the query, so a fallback made during it is reflected in how the flags
    // are named.
    show_stats_reply(reqcode, pcmd, fp, r.items, r.size, r.data, impl_ver);
}

// Takes both expected sizes from one record type. That type must be the one show_stats_reply
// decodes for the same request code.
template <class R>
void display_of(int reqcode, parse *pcmd, FILE *fp)
{
    simple_display(reqcode, pcmd, fp, wire_size<R>(), legacy_size<R>());
}

// Like simple_display, but the addresses on the command line go out as items, and the same record
// size is expected at both levels.
void clock_display(int reqcode, size_t esize, parse *pcmd, FILE *fp)
{
    reply r;
    if (query(reqcode, 0, pcmd, clock_items, &r.items, &r.size, &r.data, int(esize), int(esize)) !=
        0)
        return;
    show_stats_reply(reqcode, pcmd, fp, r.items, r.size, r.data, impl_ver);
}

// Calls doquery directly with impl_ver as it stands, and passes 1 where the other displays pass 0
// after the request code. The result goes to iflist, which prints nothing when it is nonzero.
void if_request(int reqcode, FILE *fp)
{
    reply r;
    const int res = doquery(impl_ver, reqcode, 1, 0, 0, nullptr, &r.items, &r.size, &r.data, 0,
                            int(wire_size<info_if_stats>()));
    iflist(fp, r.data, r.items, r.size, res);
}

}  // namespace

// Each of these commands only pairs a request code with its record type; the work is in
// simple_display and the matching display.
void iostats(parse *pcmd, FILE *fp) { display_of<info_io_stats>(REQ_IO_STATS, pcmd, fp); }
void memstats(parse *pcmd, FILE *fp) { display_of<info_mem_stats>(REQ_MEM_STATS, pcmd, fp); }
void timerstats(parse *pcmd, FILE *fp) { display_of<info_timer_stats>(REQ_TIMER_STATS, pcmd, fp); }
void authinfo(parse *pcmd, FILE *fp) { display_of<info_auth>(REQ_AUTHINFO, pcmd, fp); }
void ctlstats(parse *pcmd, FILE *fp) { display_of<info_control>(REQ_GET_CTLSTATS, pcmd, fp); }
void kerninfo(parse *pcmd, FILE *fp) { display_of<info_kernel>(REQ_GET_KERNEL, pcmd, fp); }
void reslist(parse *pcmd, FILE *fp) { display_of<info_restrict>(REQ_GET_RESTRICT, pcmd, fp); }
void traps(parse *pcmd, FILE *fp) { display_of<info_trap>(REQ_TRAPS, pcmd, fp); }
void clockstat(parse *pcmd, FILE *fp)
{
    clock_display(REQ_GET_CLOCKINFO, wire_size<info_clock>(), pcmd, fp);
}
void clkbug(parse *pcmd, FILE *fp)
{
    clock_display(REQ_GET_CLKBUGINFO, wire_size<info_clkbug>(), pcmd, fp);
}
void get_if_stats(parse *, FILE *fp) { if_request(REQ_IF_STATS, fp); }
// The reload reply has the same records as the statistics one, so both end in the same table.
// Command arguments are ignored by both.
void do_if_reload(parse *, FILE *fp) { if_request(REQ_IF_RELOAD, fp); }

void monlist(parse *pcmd, FILE *fp)
{
    // -1 stands for "no version given", which is what permits the fallback below.
    const long version = pcmd->nargs > 0 ? long(pcmd->argval[0].ival) : -1;
    // No argument or 1 asks for the newer list; any other number, such as 0 or 3, asks for the
    // older one.
    const int reqcode = (version == 1 || version == -1) ? REQ_MON_GETLIST_1 : REQ_MON_GETLIST;
    // Items are taken at the size they come in, unpadded: the size alone
    // tells the three record layouts apart, and padding a 40-octet record
    // to 48 would show it in the wrong layout.
    reply r;
    // The last argument singles out INFO_ERR_REQ, the one error that is expected when no version
    // was given and that leads to the second request.
    int res = query(reqcode, 0, pcmd, nullptr, &r.items, &r.size, &r.data, 0, 0,
                    version == -1 ? (1 << INFO_ERR_REQ) : 0);
    // Retried only when the user left the choice open. An explicit "monlist 1" that the server
    // refuses stays a failure.
    if (res == INFO_ERR_REQ && version == -1)
        res = query(REQ_MON_GETLIST, 0, pcmd, nullptr, &r.items, &r.size, &r.data, 0, 0);
    if (res != 0)
        return;
    show_monlist(fp, r);
}

}  // namespace privctl
