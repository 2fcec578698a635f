// privctl's peer and system displays: listpeers, peers, dmpeers,
// showpeer, pstats, loopinfo, sysinfo and sysstats.
#include "privctl.h"

#include <cstring>

#include "ntp_numparse.h"
#include "ntp_shortfp.h"
#include "ntp_stdlib.h"

namespace privctl {

// Fetches peer and system records from the current server and prints them as text. Each command
// handler sends one request through query and, if that succeeds, gives the item count, item size
// and data to a display function, which checks both before decoding records with item_at.
// show_reply enters the same display functions with a reply already in hand, so they can't rely on
// checks made in the handlers. Addresses pass through record_addr, which picks the family from the
// record's v6_flag. Nearly all displays accept both the current record size and a shorter older
// one.
sockaddr_u record_addr(u_int32 v6_flag, u_int32 addr, const u_char *addr6)
{
    sockaddr_u a;
    // Clearing first leaves the port and the other unset fields zero whichever family is chosen
    // below.
    ZERO_SOCK(&a);
    // Any non-zero flag selects IPv6. The 16 address bytes are copied as they stand, while the
    // IPv4 address is an integer in host order that SET_ADDR4 converts.
    if (v6_flag != 0) {
        AF(&a) = AF_INET6;
        std::memcpy(NSRCADR6(&a), addr6, 16);
    } else {
        AF(&a) = AF_INET;
        SET_ADDR4(&a, addr);
    }
    return a;
}

bool version_passes(const parse *pcmd, u_int32 v6_flag)
{
    // Without an argument both families pass. Otherwise the first argument must match the record's
    // family: 6 keeps only records with v6_flag set, 4 only those without it, and another number
    // keeps none.
    if (pcmd->nargs == 0)
        return true;
    const int64_t v = pcmd->argval[0].ival;
    return (v == 6 && v6_flag != 0) || (v == 4 && v6_flag == 0);
}

const char *refid_string(u_int32 refid, int stratum)
{
    // Room for four characters and the terminator. The buffer is static, so the text from the last
    // branch lasts only until the next such call.
    static char junk[5];
    // Above stratum 1 the reference ID is shown in address form. numtoa expects network order and
    // refid is held in host order, hence htonl.
    if (stratum > 1)
        return numtoa(htonl(refid));
    // The server's four octets as text: anything that is not printable
    // ASCII is shown as '.', so no control sequence reaches the terminal.
    const u_char b[4] = {u_char(refid >> 24), u_char(refid >> 16), u_char(refid >> 8),
                         u_char(refid)};
    // Copying stops at the first zero octet, so short names carry no padding: 0x47505300 gives
    // 'G', 'P', 'S' and then 0, which prints as GPS.
    size_t n = 0;
    for (; n < 4 && b[n] != 0; n++)
        junk[n] = (b[n] >= 0x20 && b[n] < 0x7f) ? char(b[n]) : '.';
    junk[n] = '\0';
    return junk;
}

void print_pflag(FILE *fp, u_int32 flags)
{
    // A zero word still ends the line here, as the other path does, so callers print their label
    // without a newline and continue on a fresh line afterwards.
    if (flags == 0) {
        std::fprintf(fp, " none\n");
        return;
    }
    // The separator stays empty until a name has been printed. With INFO_FLAG_SYSPEER and
    // INFO_FLAG_CONFIG set the result is " system_peer, config"; with INFO_FLAG_CONFIG alone it is
    // " config".
    const char *comma = "";
    if (flags & INFO_FLAG_SYSPEER) {
        std::fprintf(fp, " system_peer");
        comma = ",";
    }
    // Names appear in table order, not bit order. A bit that is missing from the table prints
    // nothing, so a word holding only such bits gives an empty list.
    static const struct {
        u_int32 bit;
        const char *name;
    } names[] = {
        {INFO_FLAG_CONFIG, "config"},           {INFO_FLAG_REFCLOCK, "refclock"},
        {INFO_FLAG_AUTHENABLE, "auth"},         {INFO_FLAG_PREFER, "prefer"},
        {INFO_FLAG_IBURST, "iburst"},           {INFO_FLAG_BURST, "burst"},
        {INFO_FLAG_SEL_CANDIDATE, "candidate"}, {INFO_FLAG_SHORTLIST, "shortlist"},
    };
    for (const auto &n : names) {
        if (flags & n.bit) {
            std::fprintf(fp, "%s %s", comma, n.name);
            comma = ",";
        }
    }
    std::fprintf(fp, "\n");
}

// ---- listpeers ----

void show_peerlist(const parse *pcmd, FILE *fp, size_t items, size_t itemsize, const char *data)
{
    (void)pcmd;
    // The current layout is tried first and the legacy one second; a reply matching neither is
    // dropped before any record is decoded.
    const size_t full = wire_size<info_peer_list>();
    if (!checkitems(items, fp))
        return;
    if (!checkitemsize(itemsize, full) && !checkitemsize(itemsize, legacy_size<info_peer_list>()))
        return;
    for (size_t i = 0; i < items; i++) {
        // The stride is the size the reply reported, not full, so that legacy records, which are
        // shorter, are found at their right offsets.
        const auto pl = item_at<info_peer_list>(data, itemsize, i);
        // The family filter is applied here, on each record received, because the request itself
        // carries no items.
        if (!version_passes(pcmd, pl.v6_flag))
            continue;
        const sockaddr_u a = record_addr(pl.v6_flag, pl.addr, pl.addr6);
        std::fprintf(fp, "%-9s %s\n", modetoa(pl.hmode), nntohost(&a));
    }
}

void peerlist(parse *pcmd, FILE *fp)
{
    // Both counts and the data pointer are filled in by query. This function does not free the
    // data.
    size_t items = 0, itemsize = 0;
    const char *data = nullptr;
    const size_t full = wire_size<info_peer_list>();
    // A non-zero result ends the command with no display. The null argument means that no request
    // items are built.
    if (query(REQ_PEER_LIST, 0, pcmd, nullptr, &items, &itemsize, &data, int(full), int(full)) != 0)
        return;
    show_peerlist(pcmd, fp, items, itemsize, data);
}

// ---- peers and dmpeers ----

namespace {

void show_peers(const parse *pcmd, FILE *fp, bool dmstyle, size_t items, size_t itemsize,
                const char *data)
{
    (void)pcmd;
    // Both header lines are held back until the count and size checks have passed, so a rejected
    // reply leaves no empty table.
    const size_t full = wire_size<info_peer_summary>();
    if (!checkitems(items, fp))
        return;
    if (!checkitemsize(itemsize, full) &&
        !checkitemsize(itemsize, legacy_size<info_peer_summary>()))
        return;
    std::fprintf(fp, "     remote           local      st poll reach  delay   offset    disp\n");
    std::fprintf(fp, "=======================================================================\n");
    for (size_t i = 0; i < items; i++) {
        const auto ps = item_at<info_peer_summary>(data, itemsize, i);
        if (!version_passes(pcmd, ps.v6_flag))
            continue;
        // One v6_flag covers both addresses of a record, so source and destination are in the same
        // family.
        const sockaddr_u src = record_addr(ps.v6_flag, ps.srcadr, ps.srcadr6);
        const sockaddr_u dst = record_addr(ps.v6_flag, ps.dstadr, ps.dstadr6);
        char c;
        // The system peer's mark takes precedence in both styles. After that dmpeers shows
        // selection state and peers shows the association mode.
        if (ps.flags & INFO_FLAG_SYSPEER)
            c = '*';
        else if (dmstyle)
            c = (ps.flags & INFO_FLAG_SHORTLIST)       ? '+'
                : (ps.flags & INFO_FLAG_SEL_CANDIDATE) ? '.'
                                                       : ' ';
        else
            switch (ps.hmode) {
            // These are NTP association modes: 1 is symmetric active, 2 symmetric passive, 3
            // client and 5 broadcast. A mode without a case leaves the column blank.
            case 1: c = '+'; break;
            case 2: c = '-'; break;
            case 3: c = '='; break;
            case 5: c = '^'; break;
            case 6: c = '~'; break;
            default: c = ' '; break;
            }
        // The interval shown is the shorter of the two sides' polls. With hpoll 10 and ppoll 6 the
        // exponent is 6, and the column reads 64 seconds.
        int hpoll = ps.hpoll;
        if (ps.ppoll < hpoll)
            hpoll = ps.ppoll;
        // The limits are applied after the minimum is taken, so they hold for whichever side won.
        // They keep the shift below between 1 << 3, which is 8, and 1 << 17, which is 131072; a
        // ppoll of 0 therefore shows as 8.
        if (hpoll > 17)
            hpoll = 17;
        if (hpoll < 3)
            hpoll = 3;
        const char *srchost = nntohost(&src);
        // Precisions cut the text to its column: a host name or IPv6 address longer than 15
        // characters is shortened. Reach is an eight-bit history printed in octal, so 377 means
        // that the last eight polls were all answered.
        std::fprintf(fp, "%c%-15.15s %-15.15s %2u %4d  %3o %7.7s %9.9s %7.7s\n", c, srchost,
                     socktoa(&dst), unsigned(ps.stratum), 1 << hpoll, unsigned(ps.reach),
                     fptoa(ps.delay, 5), lfptoa(&ps.offset, 6), dofptoa(ps.dispersion, 0, 5, 0));
    }
}

void dopeers(parse *pcmd, FILE *fp, bool dmstyle)
{
    // Shared by peers and dmpeers, which send the same request and differ only in how show_peers
    // picks the first column.
    size_t items = 0, itemsize = 0;
    const char *data = nullptr;
    const size_t full = wire_size<info_peer_summary>();
    // No item builder is passed, so a family argument never reaches the server; show_peers applies
    // it to the reply.
    if (query(REQ_PEER_LIST_SUM, 0, pcmd, nullptr, &items, &itemsize, &data, int(full),
              int(full)) != 0)
        return;
    show_peers(pcmd, fp, dmstyle, items, itemsize, data);
}

}  // namespace

// The false selects marks based on the association mode.
void peers(parse *pcmd, FILE *fp) { dopeers(pcmd, fp, false); }

// The true selects marks based on the shortlist and candidate flags.
void dmpeers(parse *pcmd, FILE *fp) { dopeers(pcmd, fp, true); }

// ---- showpeer and pstats ----

namespace {

// One info_peer_list per address argument, at most four.
bool peer_items(const parse *pcmd, int impl, query_items *q)
{
    // The item size follows the protocol form in impl, and encode below must be given this same
    // size so that the items lie back to back.
    q->size =
        impl == PRIV_IMPL_CURRENT ? wire_size<info_peer_list>() : legacy_size<info_peer_list>();
    // The MAXARGS bound keeps the index inside argval whatever nargs says.
    for (size_t i = 0; i < pcmd->nargs && i < size_t(MAXARGS); i++) {
        const sockaddr_u *a = &pcmd->argval[i].netnum;
        info_peer_list pl{};
        // An IPv6 address is refused for the legacy form. Returning false reports the failure to
        // the caller, even if earlier arguments have already been added to q.
        if (IS_IPV6(a)) {
            if (impl == PRIV_IMPL_LEGACY) {
                std::fprintf(stderr, "***Server doesn't understand IPv6 addresses\n");
                return false;
            }
            // v6_flag must go with addr6, since it tells the reader of the item which of the two
            // address fields counts.
            std::memcpy(pl.addr6, NSRCADR6(a), 16);
            pl.v6_flag = 1;
        } else {
            // SRCADR yields host order, the same form record_addr takes for IPv4. addr6 and
            // v6_flag stay zero from the initializer.
            pl.addr = SRCADR(a);
        }
        // The port is that of the current host, not one given with the argument. openhost stores
        // it in network order, hence ntohs.
        pl.port = ntohs(s_port);
        // The old length is the new item's offset: the first item goes at 0 and the second at
        // q->size. The data pointer is taken only after resize, because growing the vector may
        // move its storage.
        const size_t at = q->data.size();
        q->data.resize(at + q->size);
        encode(pl, q->data.data() + at, q->size);
        q->count++;
    }
    return true;
}

void print_fp8(FILE *fp, const char *label, const char *(*text)(const info_peer &, int),
               const info_peer &pp)
{
    // Labels are 14 characters wide, matching the indent after the fourth value, so that the
    // second row of four lines up under the first.
    std::fprintf(fp, "%s", label);
    for (int i = 0; i < 8; i++) {
        // The callback turns entry i into text, which lets delays and offsets share this layout
        // although their number formats differ. Each value is cut or padded to eight characters.
        std::fprintf(fp, " %-8.8s", text(pp, i));
        if (i == 3)
            std::fprintf(fp, "\n              ");
    }
    std::fprintf(fp, "\n");
}

}  // namespace

void printpeer(const info_peer *pp, FILE *fp)
{
    // Expects a record already decoded by item_at; show_showpeer passes a local copy, so nothing
    // here may keep the pointer.
    const sockaddr_u src = record_addr(pp->v6_flag, pp->srcadr, pp->srcadr6);
    const sockaddr_u dst = record_addr(pp->v6_flag, pp->dstadr, pp->dstadr6);
    std::fprintf(fp, "remote %s, local %s\n", socktoa(&src), socktoa(&dst));
    std::fprintf(fp, "hmode %s, pmode %s, stratum %d, precision %d\n", modetoa(pp->hmode),
                 modetoa(pp->pmode), pp->stratum, pp->precision);
    // The two leap bits are printed high bit first, so a leap of 2 shows as 10. Root delay and
    // root dispersion are 16.16 fixed point: 0x00018000 prints as 1.50000.
    std::fprintf(fp, "leap %c%c, refid [%s], rootdistance %s, rootdispersion %s\n",
                 (pp->leap & 0x2) ? '1' : '0', (pp->leap & 0x1) ? '1' : '0',
                 refid_string(pp->refid, pp->stratum), fptoa(pp->rootdelay, 5),
                 dofptoa(pp->rootdispersion, 0, 5, 0));
    std::fprintf(fp, "ppoll %d, hpoll %d, keyid %lu, version %d, association %u\n", pp->ppoll,
                 pp->hpoll, u_long(pp->keyid), pp->version, unsigned(pp->associd));
    // This line is left open, and the next call finishes it with the broadcast offset and ttl.
    std::fprintf(fp, "reach %03o, unreach %d, flash 0x%04x, ", pp->reach, pp->unreach,
                 unsigned(pp->flash2));
    std::fprintf(fp, "boffset %s, ttl/mode %d\n", fptoa(pp->estbdelay, 5), pp->ttl);
    // print_pflag adds the leading space and the newline, so none belong here.
    std::fprintf(fp, "timer %lds, flags", long(pp->timer));
    print_pflag(fp, pp->flags);
    std::fprintf(fp, "reference time:      %s\n", prettydate(&pp->reftime));
    std::fprintf(fp, "originate timestamp: %s\n", prettydate(&pp->org));
    std::fprintf(fp, "receive timestamp:   %s\n", prettydate(&pp->rec));
    std::fprintf(fp, "transmit timestamp:  %s\n", prettydate(&pp->xmt));
    // The lambdas capture nothing, which is what lets them convert to the plain function pointer
    // print_fp8 takes; the record comes in as their argument instead.
    print_fp8(
        fp, "filter delay: ",
        [](const info_peer &p, int i) -> const char * { return fptoa(p.filtdelay[i], 5); }, *pp);
    print_fp8(
        fp, "filter offset:",
        [](const info_peer &p, int i) -> const char * { return lfptoa(&p.filtoffset[i], 6); }, *pp);
    // The order entries are integers rather than formatted times, so this repeats the print_fp8
    // layout with its own format to keep the columns aligned.
    std::fprintf(fp, "filter order: ");
    for (int i = 0; i < 8; i++) {
        std::fprintf(fp, " %-8d", pp->order[i]);
        if (i == 3)
            std::fprintf(fp, "\n              ");
    }
    std::fprintf(fp, "\n");
    std::fprintf(fp, "offset %s, delay %s, error bound %s, filter error %s\n",
                 lfptoa(&pp->offset, 6), fptoa(pp->delay, 5), dofptoa(pp->dispersion, 0, 5, 0),
                 dofptoa(pp->selectdisp, 0, 5, 0));
}

void show_showpeer(const parse *pcmd, FILE *fp, size_t items, size_t itemsize, const char *data)
{
    (void)pcmd;
    const size_t full = wire_size<info_peer>();
    if (!checkitems(items, fp))
        return;
    if (!checkitemsize(itemsize, full) && !checkitemsize(itemsize, legacy_size<info_peer>()))
        return;
    for (size_t i = 0; i < items; i++) {
        // A blank line goes between records but not before the first.
        if (i > 0)
            std::fprintf(fp, "\n");
        // The record is decoded into a local copy, so a legacy reply reaches printpeer in the same
        // structure as a current one.
        const auto pp = item_at<info_peer>(data, itemsize, i);
        printpeer(&pp, fp);
    }
}

void showpeer(parse *pcmd, FILE *fp)
{
    size_t items = 0, itemsize = 0;
    const char *data = nullptr;
    const size_t full = wire_size<info_peer>();
    // peer_items builds one request item for each address argument.
    if (query(REQ_PEER_INFO, 0, pcmd, peer_items, &items, &itemsize, &data, int(full), int(full)) !=
        0)
        return;
    show_showpeer(pcmd, fp, items, itemsize, data);
}

void show_peerstats(const parse *pcmd, FILE *fp, size_t items, size_t itemsize, const char *data)
{
    (void)pcmd;
    // Both record sizes are accepted, and item_at turns either into the same structure, so the
    // lines below need no branch on the form.
    const size_t full = wire_size<info_peer_stats>();
    if (!checkitems(items, fp))
        return;
    if (!checkitemsize(itemsize, full) && !checkitemsize(itemsize, legacy_size<info_peer_stats>()))
        return;
    for (size_t i = 0; i < items; i++) {
        const auto ps = item_at<info_peer_stats>(data, itemsize, i);
        const sockaddr_u src = record_addr(ps.v6_flag, ps.srcadr, ps.srcadr6);
        const sockaddr_u dst = record_addr(ps.v6_flag, ps.dstadr, ps.dstadr6);
        std::fprintf(fp, "remote host:          %s\n", nntohost(&src));
        std::fprintf(fp, "local interface:      %s\n", socktoa(&dst));
        std::fprintf(fp, "time last received:   %lus\n", u_long(ps.timereceived));
        std::fprintf(fp, "time until next send: %lus\n", u_long(ps.timetosend));
        std::fprintf(fp, "reachability change:  %lus\n", u_long(ps.timereachable));
        std::fprintf(fp, "packets sent:         %lu\n", u_long(ps.sent));
        std::fprintf(fp, "packets received:     %lu\n", u_long(ps.processed));
        std::fprintf(fp, "bad authentication:   %lu\n", u_long(ps.badauth));
        std::fprintf(fp, "bogus origin:         %lu\n", u_long(ps.bogusorg));
        std::fprintf(fp, "duplicate:            %lu\n", u_long(ps.oldpkt));
        std::fprintf(fp, "bad dispersion:       %lu\n", u_long(ps.seldisp));
        std::fprintf(fp, "bad reference time:   %lu\n", u_long(ps.selbroken));
        std::fprintf(fp, "candidate order:      %u\n", unsigned(ps.candidate));
        if (i + 1 < items)
            std::fprintf(fp, "\n");
        std::fprintf(fp, "flags:\t");
        print_pflag(fp, ps.flags);
    }
}

void peerstats(parse *pcmd, FILE *fp)
{
    size_t items = 0, itemsize = 0;
    const char *data = nullptr;
    const size_t full = wire_size<info_peer_stats>();
    // Shares peer_items with showpeer, so both commands take the same arguments and refuse IPv6
    // addresses to a legacy server.
    if (query(REQ_PEER_STATS, 0, pcmd, peer_items, &items, &itemsize, &data, int(full),
              int(full)) != 0)
        return;
    show_peerstats(pcmd, fp, items, itemsize, data);
}

// ---- loopinfo, sysinfo, sysstats ----

void show_loopinfo(const parse *pcmd, FILE *fp, size_t items, size_t itemsize, const char *data)
{
    (void)pcmd;
    const size_t full = wire_size<info_loop>();
    // The argument is read again here because show_reply can call this function without going
    // through loopinfo. Anything but "oneline", including no argument, gives the layout with one
    // value to a line.
    const bool oneline = pcmd->nargs > 0 && std::strcmp(pcmd->argval[0].string, "oneline") == 0;
    // Exactly one record is expected, so the item read below is always number 0.
    if (!check1item(items, fp))
        return;
    // Only one size is accepted for this record; there is no legacy form to try.
    if (!checkitemsize(itemsize, full))
        return;
    const auto il = item_at<info_loop>(data, itemsize, 0);
    if (oneline) {
        std::fprintf(fp, "offset %s, frequency %s, time_const %ld, watchdog %ld\n",
                     lfptoa(&il.last_offset, 6), lfptoa(&il.drift_comp, 3), long(il.compliance),
                     long(il.watchdog_timer));
    } else {
        std::fprintf(fp, "offset:               %s s\n", lfptoa(&il.last_offset, 6));
        std::fprintf(fp, "frequency:            %s ppm\n", lfptoa(&il.drift_comp, 3));
        std::fprintf(fp, "poll adjust:          %ld\n", long(il.compliance));
        std::fprintf(fp, "watchdog timer:       %ld s\n", long(il.watchdog_timer));
    }
}

void loopinfo(parse *pcmd, FILE *fp)
{
    // The word is checked before the request is sent, so a mistyped one costs no exchange with the
    // server. With no argument the check is skipped.
    if (pcmd->nargs > 0) {
        if (std::strcmp(pcmd->argval[0].string, "oneline") != 0 &&
            std::strcmp(pcmd->argval[0].string, "multiline") != 0) {
            std::fprintf(stderr, "How many lines?\n");
            return;
        }
    }
    size_t items = 0, itemsize = 0;
    const char *data = nullptr;
    const size_t full = wire_size<info_loop>();
    if (query(REQ_LOOP_INFO, 0, pcmd, nullptr, &items, &itemsize, &data, int(full), int(full)) != 0)
        return;
    show_loopinfo(pcmd, fp, items, itemsize, data);
}

void show_sysinfo(const parse *pcmd, FILE *fp, size_t items, size_t itemsize, const char *data)
{
    (void)pcmd;
    const size_t full = wire_size<info_sys>();
    if (!check1item(items, fp))
        return;
    if (!checkitemsize(itemsize, full) && !checkitemsize(itemsize, legacy_size<info_sys>()))
        return;
    const auto is = item_at<info_sys>(data, itemsize, 0);
    // An unset peer address, all zeros, is printed in numeric form, because nntohost does not look
    // such addresses up.
    const sockaddr_u peer = record_addr(is.v6_flag, is.peer, is.peer6);
    std::fprintf(fp, "system peer:          %s\n", nntohost(&peer));
    std::fprintf(fp, "system peer mode:     %s\n", modetoa(is.peer_mode));
    std::fprintf(fp, "leap indicator:       %c%c\n", (is.leap & 0x2) ? '1' : '0',
                 (is.leap & 0x1) ? '1' : '0');
    std::fprintf(fp, "stratum:              %d\n", is.stratum);
    std::fprintf(fp, "precision:            %d\n", is.precision);
    std::fprintf(fp, "root distance:        %s s\n", fptoa(is.rootdelay, 5));
    std::fprintf(fp, "root dispersion:      %s s\n", dofptoa(is.rootdispersion, 0, 5, 0));
    std::fprintf(fp, "reference ID:         [%s]\n", refid_string(is.refid, is.stratum));
    std::fprintf(fp, "reference time:       %s\n", prettydate(&is.reftime));
    std::fprintf(fp, "system flags:         ");
    // Only the low eight bits are tested, matching the u_int8 bits in the table. Higher bits alone
    // therefore still print "none".
    if ((is.flags & 0xff) == 0) {
        std::fprintf(fp, "none\n");
    } else {
        static const struct {
            u_int8 bit;
            const char *name;
        } names[] = {
            {INFO_FLAG_BCLIENT, "bclient "}, {INFO_FLAG_AUTHENTICATE, "auth "},
            {INFO_FLAG_MONITOR, "monitor "}, {INFO_FLAG_NTP, "ntp "},
            {INFO_FLAG_KERNEL, "kernel "},   {INFO_FLAG_FILEGEN, "stats "},
            {INFO_FLAG_CAL, "calibrate "},   {INFO_FLAG_PPS_SYNC, "pps "},
        };
        // Each name brings its own trailing space, so no separator logic is needed as in
        // print_pflag.
        for (const auto &n : names)
            if (is.flags & n.bit)
                std::fprintf(fp, "%s", n.name);
        std::fprintf(fp, "\n");
    }
    std::fprintf(fp, "jitter:               %s s\n", fptoa(is.frequency, 6));
    std::fprintf(fp, "stability:            %s ppm\n", dofptoa(is.stability, 0, 3, 0));
    std::fprintf(fp, "broadcastdelay:       %s s\n", fptoa(is.bdelay, 6));
    std::fprintf(fp, "authdelay:            %s s\n", lfptoa(&is.authdelay, 6));
}

void sysinfo(parse *pcmd, FILE *fp)
{
    size_t items = 0, itemsize = 0;
    const char *data = nullptr;
    const size_t full = wire_size<info_sys>();
    // The shared pattern again: the reply may still have the legacy size, which show_sysinfo
    // checks for itself.
    if (query(REQ_SYS_INFO, 0, pcmd, nullptr, &items, &itemsize, &data, int(full), int(full)) != 0)
        return;
    show_sysinfo(pcmd, fp, items, itemsize, data);
}

void show_sysstats(const parse *pcmd, FILE *fp, size_t items, size_t itemsize, const char *data)
{
    (void)pcmd;
    const size_t full = wire_size<info_sys_stats>();
    if (!check1item(items, fp))
        return;
    // Sizes are compared directly because two are valid and the difference matters further down.
    // checkitemsize is called only once both are ruled out, and its result is ignored since the
    // reply is dropped either way.
    if (itemsize != full && itemsize != INFO_SYS_STATS_OLD_SIZE) {
        checkitemsize(itemsize, full);
        return;
    }
    const auto ss = item_at<info_sys_stats>(data, itemsize, 0);
    std::fprintf(fp, "time since restart:     %lu\n", u_long(ss.timeup));
    std::fprintf(fp, "time since reset:       %lu\n", u_long(ss.timereset));
    std::fprintf(fp, "packets received:       %lu\n", u_long(ss.received));
    std::fprintf(fp, "packets processed:      %lu\n", u_long(ss.processed));
    std::fprintf(fp, "current version:        %lu\n", u_long(ss.newversionpkt));
    std::fprintf(fp, "previous version:       %lu\n", u_long(ss.oldversionpkt));
    std::fprintf(fp, "declined:               %lu\n", u_long(ss.unknownversion));
    std::fprintf(fp, "access denied:          %lu\n", u_long(ss.denied));
    std::fprintf(fp, "bad length or format:   %lu\n", u_long(ss.badlength));
    std::fprintf(fp, "bad authentication:     %lu\n", u_long(ss.badauth));
    // The older record ends before limitrejected, so this line is printed only when the server
    // sent the full size; otherwise a count would appear that it never reported.
    if (itemsize == full)
        std::fprintf(fp, "rate exceeded:          %lu\n", u_long(ss.limitrejected));
}

void sysstats(parse *pcmd, FILE *fp)
{
    size_t items = 0, itemsize = 0;
    const char *data = nullptr;
    // Padding stops at the older size, so that the two forms stay apart.
    const int esize = int(INFO_SYS_STATS_OLD_SIZE);
    // Both size arguments are the older size here, unlike the other handlers, which pass the full
    // one.
    if (query(REQ_SYS_STATS, 0, pcmd, nullptr, &items, &itemsize, &data, esize, esize) != 0)
        return;
    show_sysstats(pcmd, fp, items, itemsize, data);
}

void show_reply(int reqcode, const parse *pcmd, FILE *fp, size_t items, size_t itemsize,
                const char *data, bool dmstyle)
{
    // The caller supplies the reply, so no request is sent. dmstyle matters only for
    // REQ_PEER_LIST_SUM, and codes without a case here go to show_stats_reply along with the
    // current impl_ver.
    switch (reqcode) {
    case REQ_PEER_LIST: show_peerlist(pcmd, fp, items, itemsize, data); break;
    case REQ_PEER_LIST_SUM: show_peers(pcmd, fp, dmstyle, items, itemsize, data); break;
    case REQ_PEER_INFO: show_showpeer(pcmd, fp, items, itemsize, data); break;
    case REQ_PEER_STATS: show_peerstats(pcmd, fp, items, itemsize, data); break;
    case REQ_LOOP_INFO: show_loopinfo(pcmd, fp, items, itemsize, data); break;
    case REQ_SYS_INFO: show_sysinfo(pcmd, fp, items, itemsize, data); break;
    case REQ_SYS_STATS: show_sysstats(pcmd, fp, items, itemsize, data); break;
    default: show_stats_reply(reqcode, pcmd, fp, items, itemsize, data, impl_ver); break;
    }
}

}  // namespace privctl
