// The interface and restriction tables, read as ordered lists of indexed
// items, and the eight summaries that print a fixed set of variables
// under their labels.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ntp_numparse.h"
#include "ntp_status.h"
#include "ntp_stdlib.h"
#include "pq_commands.h"
#include "pq_varlist.h"
#include "peerquery.h"

namespace {

// The number of items that make up one interface row: addr, bcast, en, flags, mc, name, pc, rx,
// tl, tx, txerr and up. It must match the branches of ifstats_field, because a row is printed when
// its item count reaches this number.
constexpr int kIfstatsFields = 12;
// The same for a restriction row: addr, mask, hits and flags, as reslist_field accepts them.
constexpr int kReslistFields = 4;

// A name "stem.N" with nothing after the number.
bool indexed(const char *name, const char *stem, u_int *idx)
{
    // The dot must follow the stem directly, which keeps stems with a common beginning apart:
    // "txerr.3" is refused for stem "tx" because its third character is 'e'. A name shorter than
    // the stem already fails the strncmp, so name[sl] is not read past its end.
    const size_t sl = std::strlen(stem);
    if (std::strncmp(name, stem, sl) != 0 || name[sl] != '.')
        return false;
    const char *cp = name + sl + 1;
    // At least one digit is required, so "addr." and "addr.-1" are refused.
    if (*cp < '0' || *cp > '9')
        return false;
    unsigned long long v = 0;
    for (; *cp >= '0' && *cp <= '9'; ++cp) {
        // The 64-bit accumulator is checked after each digit. It is at most 0xffffffff before the
        // multiplication, so the product cannot wrap: 4294967295 is accepted and 4294967296 is
        // refused.
        v = v * 10 + static_cast<unsigned>(*cp - '0');
        if (v > 0xffffffffull)
            return false;
    }
    if (*cp != '\0')
        return false;
    *idx = static_cast<u_int>(v);
    // The index is written on success alone; a caller trying several stems in turn keeps its
    // earlier value until one matches.
    return true;
}

// Text after the number is ignored, so "12 s" gives 12. A value without a leading number, such as
// an empty one, fails and leaves *v alone.
bool scan_int(const char *value, int *v) { return std::sscanf(value, "%d", v) == 1; }

bool all_zero_addr(const sockaddr_u *a)
{
    if (IS_IPV4(a))
        return NSRCADR(a) == 0;
    if (IS_IPV6(a)) {
        static const in6_addr zero{};
        return std::memcmp(PSOCK_ADDR6(a), &zero, sizeof zero) == 0;
    }
    // An address of neither family counts as zero. A row whose broadcast address was never filled
    // in has family 0 and so gets no broadcast line.
    return true;
}

// Escapes at most 255 characters of text. The result lives in one static buffer that the next call
// overwrites, so a single print call may use esc only once.
const char *esc(const char *text)
{
    static char buf[4 * 256];
    return atoascii(text, 255, buf, sizeof buf);
}

// Guards the address formatters and the mask conversion against a value-initialized address, whose
// family is neither IPv4 nor IPv6.
bool has_family(const sockaddr_u *a) { return IS_IPV4(a) || IS_IPV6(a); }

// A row counts items, not distinct fields: one that repeated a field may be
// "complete" without an address.
const char *addr_port_text(const sockaddr_u *a)
{
    return has_family(a) ? sockporttoa(a) : "(null)";
}

const char *addr_text(const sockaddr_u *a) { return has_family(a) ? socktoa(a) : "(null)"; }

void rule78(FILE *fp)
{
    std::fprintf(
        fp, "==============================================================================\n");
}

// One interface being collected. The defaults double as the cleared state between rows; ifnum is
// the index the items share and is not itself counted as a field.
struct ifstats_row {
    u_int ifnum = 0;
    sockaddr_u addr{};
    sockaddr_u bcast{};
    int enabled = 0;
    u_int flags = 0;
    int mcast_count = 0;
    char name[33] = {};
    int peer_count = 0;
    int received = 0;
    int sent = 0;
    int send_errors = 0;
    u_int ttl = 0;
    u_int uptime = 0;
};

// Stores one item in the row. *idx is set as soon as the name matches, even if the value is then
// refused; ifstats_display relies on this to learn the index with an empty value. False means an
// unknown name or an unreadable value. The value must not be null.
bool ifstats_field(const char *name, const char *value, ifstats_row *row, u_int *idx)
{
    int iv;
    if (indexed(name, "addr", idx))
        return decodenetnum(value, &row->addr);
    if (indexed(name, "bcast", idx))
        return decodenetnum(value, &row->bcast);
    if (indexed(name, "en", idx)) {
        if (!scan_int(value, &iv))
            return false;
        row->enabled = iv;
        return true;
    }
    // The 0x prefix is part of the format: "0x1f" is read as 31, while "1f" is refused.
    if (indexed(name, "flags", idx))
        return std::sscanf(value, "0x%x", &row->flags) == 1;
    if (indexed(name, "mc", idx))
        return scan_int(value, &row->mcast_count);
    if (indexed(name, "name", idx)) {
        const size_t len = std::strlen(value);
        // The first and last characters, the quotes around the name, are dropped without being
        // looked at, hence the minimum of 2. At 33 characters 31 remain, which fit name[33] with
        // the terminating NUL.
        if (len < 2 || len > 33)
            return false;
        std::memcpy(row->name, value + 1, len - 2);
        row->name[len - 2] = '\0';
        return true;
    }
    if (indexed(name, "pc", idx))
        return scan_int(value, &row->peer_count);
    if (indexed(name, "rx", idx))
        return scan_int(value, &row->received);
    if (indexed(name, "tl", idx)) {
        if (!scan_int(value, &iv))
            return false;
        // Read as signed and converted; ifstats_print converts back, so -1 is displayed as -1 and
        // not as a huge number. The uptime is handled the same way.
        row->ttl = static_cast<u_int>(iv);
        return true;
    }
    if (indexed(name, "tx", idx))
        return scan_int(value, &row->sent);
    if (indexed(name, "txerr", idx))
        return scan_int(value, &row->send_errors);
    if (indexed(name, "up", idx)) {
        if (!scan_int(value, &iv))
            return false;
        row->uptime = static_cast<u_int>(iv);
        return true;
    }
    return false;
}

void ifstats_print(const ifstats_row &row, FILE *fp)
{
    // A disabled interface shows 'D' in the drop column and an enabled one a dot. The name is cut
    // to 24 characters after escaping, which keeps the columns aligned.
    std::fprintf(fp, "%3u %-24.24s %c %4x %3d %2d %6d %6d %6d %5d %8d\n    %s\n", row.ifnum,
                 esc(row.name), row.enabled ? '.' : 'D', row.flags, static_cast<int>(row.ttl),
                 row.mcast_count, row.received, row.sent, row.send_errors, row.peer_count,
                 static_cast<int>(row.uptime), addr_port_text(&row.addr));
    if (!all_zero_addr(&row.bcast))
        std::fprintf(fp, "    %s\n", addr_port_text(&row.bcast));
}

// One restriction entry being collected; idx is the shared index and not one of the four counted
// fields.
struct reslist_row {
    u_int idx = 0;
    sockaddr_u addr{};
    sockaddr_u mask{};
    u_long hits = 0;
    char flagstr[128] = {};
};

// Works like ifstats_field, including setting *idx before the value is judged, but accepts a null
// value. Such an item is refused for addr, mask and hits.
bool reslist_field(const char *name, const char *value, reslist_row *row, u_int *idx)
{
    if (indexed(name, "addr", idx))
        return value != nullptr && decodenetnum(value, &row->addr);
    if (indexed(name, "mask", idx))
        return value != nullptr && decodenetnum(value, &row->mask);
    if (indexed(name, "hits", idx))
        return value != nullptr && std::sscanf(value, "%lu", &row->hits) == 1;
    if (indexed(name, "flags", idx)) {
        // Flags without a value are a valid field with empty text, so an entry with no
        // restrictions still reaches four items and is shown. Text beyond 127 characters is cut.
        std::snprintf(row->flagstr, sizeof row->flagstr, "%s", value != nullptr ? value : "");
        return true;
    }
    return false;
}

void reslist_print(const reslist_row &row, FILE *fp)
{
    char addrtext[128];
    // A mask with 24 leading one bits gives "/24" after the address. A negative result, or a mask
    // that was never filled in, selects the other form with address and mask side by side.
    const int prefix = has_family(&row.mask) ? sockaddr_masktoprefixlen(&row.mask) : -1;
    if (prefix >= 0)
        std::snprintf(addrtext, sizeof addrtext, "%s/%d", addr_text(&row.addr), prefix);
    else
        std::snprintf(addrtext, sizeof addrtext, "%s %s", addr_text(&row.addr),
                      addr_text(&row.mask));
    std::fprintf(fp, "%10lu %s\n           %s\n", row.hits, addrtext, esc(row.flagstr));
}

// The index rules of both lists: the row's index counts the field, any
// higher one starts a new row, a lower one is an inconsistency.
// Returns 1 to go on, 0 to end the display.
template <typename Row>
int take_indexed(Row *row, u_int *rowidx, int *count, u_int idx, int full, const char *what,
                 FILE *fp)
{
    // Both index and count start at 0, so a first item with index 0 lands here and makes the count
    // 1.
    if (idx == *rowidx) {
        ++*count;
        return 1;
    }
    if (idx > *rowidx) {
        // A count of 0 means nothing was collected yet, and a full count means the previous row
        // was already printed; neither deserves a warning. Going from index 3 with 5 of 12 items
        // to index 4 warns, then restarts the count at 1 for the item just taken.
        if (*count > 0 && *count < full)
            std::fprintf(fp, "Warning: incomplete row with %d (of %d) fields", *count, full);
        *count = 1;
        *rowidx = idx;
        return 1;
    }
    // Items are expected in ascending index order. A step back ends the display, while rows
    // printed before it stay in the output.
    std::fprintf(stderr, "received %s index %u, have %d of %d fields for index %u, aborting.\n",
                 what, idx, *count, full, *rowidx);
    (void)row;
    return 0;
}

}  // namespace

// Prints each interface row once its twelve items have arrived. Returns 1 when the whole reply was
// read and 0 when an index went backwards. An incomplete row is warned about but does not change
// the result.
int ifstats_display(size_t dsize, const char *datap, FILE *fp)
{
    std::fprintf(
        fp,
        "    interface name                                        send\n"
        " #  address/broadcast     drop flag ttl mc received sent failed peers   uptime\n");
    rule78(fp);
    ifstats_row row;
    int count = 0;
    char *name;
    char *value;
    int ok = 1;
    while (nextvar(&dsize, &datap, &name, &value)) {
        if (debug > 1)
            std::fprintf(stderr, "nextvar gave: %s = %s\n", name, value ? value : "");
        // The index comes from the name alone; a new row starts from
        // nothing but what this item brings.
        u_int idx = 0;
        // A scratch row takes whatever the parser writes while only the index is wanted. An
        // unknown name leaves idx at 0 and is skipped further down.
        ifstats_row probe;
        (void)ifstats_field(name, "", &probe, &idx);
        // The item is applied to a copy: a blank one if it opens a new row, otherwise the row so
        // far. With the row at 2, "addr.3" starts from blank fields. The copy replaces the row
        // only after value and index are accepted, so a refused item cannot damage what was
        // collected.
        ifstats_row fields = idx > row.ifnum ? ifstats_row{} : row;
        if (value == nullptr) {
            // The daemon names an endpoint without a broadcast socket by
            // a bare "bcast.N": that is the row's broadcast field, left
            // all zero, or such rows would never be complete and never
            // shown. Any other item without a value is skipped.
            if (!indexed(name, "bcast", &idx))
                continue;
        } else if (!ifstats_field(name, value, &fields, &idx)) {
            continue;
        }
        if (!take_indexed(&row, &row.ifnum, &count, idx, kIfstatsFields, "if", fp)) {
            ok = 0;
            break;
        }
        // take_indexed has moved row.ifnum on, but a blank copy still holds 0; without this the
        // new index would be lost when the copy is assigned.
        fields.ifnum = row.ifnum;
        row = fields;
        // The fields are cleared after printing but the index is kept, so the next item is still
        // compared with it. The count also stays full, which keeps take_indexed and the final
        // check from reporting the finished row as incomplete.
        if (count >= kIfstatsFields) {
            ifstats_print(row, fp);
            const u_int keep = row.ifnum;
            row = ifstats_row{};
            row.ifnum = keep;
        }
    }
    // After an index error the message has already been given. A reply with no usable item ends
    // with count 0 and is reported here too.
    if (ok && count != kIfstatsFields)
        std::fprintf(fp, "Warning: incomplete row with %d (of %d) fields", count, kIfstatsFields);
    std::fflush(fp);
    return ok;
}

// Follows the same steps as ifstats_display with four items per row: find the index, fill a copy,
// check the order, then commit and perhaps print.
int reslist_display(size_t dsize, const char *datap, FILE *fp)
{
    std::fprintf(fp, "   hits    addr/prefix or addr mask\n           restrictions\n");
    rule78(fp);
    reslist_row row;
    int count = 0;
    char *name;
    char *value;
    int ok = 1;
    while (nextvar(&dsize, &datap, &name, &value)) {
        if (debug > 1)
            std::fprintf(stderr, "nextvar gave: %s = %s\n", name, value ? value : "");
        u_int idx = 0;
        reslist_row probe;
        (void)reslist_field(name, "", &probe, &idx);
        reslist_row fields = idx > row.idx ? reslist_row{} : row;
        // Null values are passed on here, since reslist_field decides per field whether a missing
        // value is acceptable.
        if (!reslist_field(name, value, &fields, &idx))
            continue;
        if (!take_indexed(&row, &row.idx, &count, idx, kReslistFields, "reslist", fp)) {
            ok = 0;
            break;
        }
        fields.idx = row.idx;
        row = fields;
        if (count >= kReslistFields) {
            reslist_print(row, fp);
            const u_int keep = row.idx;
            row = reslist_row{};
            row.idx = keep;
        }
    }
    if (ok && count != kReslistFields)
        std::fprintf(fp, "Warning: incomplete row with %d (of %d) fields", count, kReslistFields);
    std::fflush(fp);
    return ok;
}

// Sends the request without data, whereas reslist uses the same operation with a text naming its
// list. When the query fails nothing is printed here, not even the heading.
void ifstats(parse *, FILE *fp)
{
    u_short rstatus = 0;
    size_t dsize = 0;
    const char *datap = nullptr;
    if (doquery(CTL_OP_READ_ORDLIST_A, 0, 1, 0, nullptr, &rstatus, &dsize, &datap) != 0)
        return;
    (void)ifstats_display(dsize, datap, fp);
}

void reslist(parse *, FILE *fp)
{
    static const char kWhat[] = "addr_restrictions";
    u_short rstatus = 0;
    size_t dsize = 0;
    const char *datap = nullptr;
    // The length leaves out the terminating NUL, so 17 characters are sent.
    if (doquery(CTL_OP_READ_ORDLIST_A, 0, 1, sizeof kWhat - 1, kWhat, &rstatus, &dsize, &datap) !=
        0)
        return;
    (void)reslist_display(dsize, datap, fp);
}

// ---- summaries ----

#define VDC_STRING 1
// The tag is a stem for two variables: "src" stands for srcadr and srcport, which are merged into
// one printed line.
#define VDC_ADDR 4
// One variable whose text is decoded as a whole into an address.
#define VDC_ADDRPORT 6
#define VDC_TIMESTAMP 7
// Mode and leap values are kept as text and translated when printed, so a value that is not a
// number can still be shown.
#define VDC_MODE 8
#define VDC_LEAP 9

// One line of a summary: the variable to ask for, its label and how to treat the value. A table
// ends with a null tag, and its order is both the order of the request and that of the output.
// Labels within a table are padded to equal width.
struct vdc {
    const char *tag;
    const char *display;
    u_char type;
};

namespace {

const vdc sysstats_vdc[] = {
    {"ss_uptime", "uptime:               ", VDC_STRING},
    {"ss_reset", "sysstats reset:       ", VDC_STRING},
    {"ss_received", "packets received:     ", VDC_STRING},
    {"ss_thisver", "current version:      ", VDC_STRING},
    {"ss_oldver", "older version:        ", VDC_STRING},
    {"ss_badformat", "bad length or format: ", VDC_STRING},
    {"ss_badauth", "authentication failed:", VDC_STRING},
    {"ss_declined", "declined:             ", VDC_STRING},
    {"ss_restricted", "restricted:           ", VDC_STRING},
    {"ss_limited", "rate limited:         ", VDC_STRING},
    {"ss_kodsent", "KoD responses:        ", VDC_STRING},
    {"ss_processed", "processed for time:   ", VDC_STRING},
    {nullptr, nullptr, 0},
};

const vdc sysinfo_vdc[] = {
    {"peeradr", "system peer:      ", VDC_ADDRPORT},
    {"peermode", "system peer mode: ", VDC_MODE},
    {"leap", "leap indicator:   ", VDC_LEAP},
    {"stratum", "stratum:          ", VDC_STRING},
    {"precision", "log2 precision:   ", VDC_STRING},
    {"rootdelay", "root delay:       ", VDC_STRING},
    {"rootdisp", "root dispersion:  ", VDC_STRING},
    {"refid", "reference ID:     ", VDC_STRING},
    {"reftime", "reference time:   ", VDC_TIMESTAMP},
    {"sys_jitter", "system jitter:    ", VDC_STRING},
    {"clk_jitter", "clock jitter:     ", VDC_STRING},
    {"clk_wander", "clock wander:     ", VDC_STRING},
    {"bcastdelay", "broadcast delay:  ", VDC_STRING},
    {"authdelay", "symm. auth. delay:", VDC_STRING},
    {nullptr, nullptr, 0},
};

const vdc kerninfo_vdc[] = {
    {"koffset", "pll offset:          ", VDC_STRING},
    {"kfreq", "pll frequency:       ", VDC_STRING},
    {"kmaxerr", "maximum error:       ", VDC_STRING},
    {"kesterr", "estimated error:     ", VDC_STRING},
    {"kstflags", "kernel status:       ", VDC_STRING},
    {"ktimeconst", "pll time constant:   ", VDC_STRING},
    {"kprecis", "precision:           ", VDC_STRING},
    {"kfreqtol", "frequency tolerance: ", VDC_STRING},
    {"kppsfreq", "pps frequency:       ", VDC_STRING},
    {"kppsstab", "pps stability:       ", VDC_STRING},
    {"kppsjitter", "pps jitter:          ", VDC_STRING},
    {"kppscalibdur", "calibration interval ", VDC_STRING},
    {"kppscalibs", "calibration cycles:  ", VDC_STRING},
    {"kppsjitexc", "jitter exceeded:     ", VDC_STRING},
    {"kppsstbexc", "stability exceeded:  ", VDC_STRING},
    {"kppscaliberrs", "calibration errors:  ", VDC_STRING},
    {nullptr, nullptr, 0},
};

const vdc monstats_vdc[] = {
    {"mru_enabled", "enabled:            ", VDC_STRING},
    {"mru_depth", "addresses:          ", VDC_STRING},
    {"mru_deepest", "peak addresses:     ", VDC_STRING},
    {"mru_maxdepth", "maximum addresses:  ", VDC_STRING},
    {"mru_mindepth", "reclaim above count:", VDC_STRING},
    {"mru_maxage", "reclaim older than: ", VDC_STRING},
    {"mru_mem", "kilobytes:          ", VDC_STRING},
    {"mru_maxmem", "maximum kilobytes:  ", VDC_STRING},
    {nullptr, nullptr, 0},
};

const vdc iostats_vdc[] = {
    {"iostats_reset", "time since reset:     ", VDC_STRING},
    {"total_rbuf", "receive buffers:      ", VDC_STRING},
    {"free_rbuf", "free receive buffers: ", VDC_STRING},
    {"used_rbuf", "used receive buffers: ", VDC_STRING},
    {"rbuf_lowater", "low water refills:    ", VDC_STRING},
    {"io_dropped", "dropped packets:      ", VDC_STRING},
    {"io_ignored", "ignored packets:      ", VDC_STRING},
    {"io_received", "received packets:     ", VDC_STRING},
    {"io_sent", "packets sent:         ", VDC_STRING},
    {"io_sendfailed", "packet send failures: ", VDC_STRING},
    {"io_wakeups", "input wakeups:        ", VDC_STRING},
    {"io_goodwakeups", "useful input wakeups: ", VDC_STRING},
    {nullptr, nullptr, 0},
};

const vdc timerstats_vdc[] = {
    {"timerstats_reset", "time since reset:  ", VDC_STRING},
    {"timer_overruns", "timer overruns:    ", VDC_STRING},
    {"timer_xmts", "calls to transmit: ", VDC_STRING},
    {nullptr, nullptr, 0},
};

const vdc authinfo_vdc[] = {
    {"authreset", "time since reset:", VDC_STRING},
    {"authkeys", "stored keys:     ", VDC_STRING},
    {"authfreek", "free keys:       ", VDC_STRING},
    {"authklookups", "key lookups:     ", VDC_STRING},
    {"authknotfound", "keys not found:  ", VDC_STRING},
    {"authkuncached", "uncached keys:   ", VDC_STRING},
    {"authkexpired", "expired keys:    ", VDC_STRING},
    {"authencrypts", "encryptions:     ", VDC_STRING},
    {"authdecrypts", "decryptions:     ", VDC_STRING},
    {nullptr, nullptr, 0},
};

// The thirteen rows request fifteen variables, because src and dst each expand to an address and a
// port. Names such as timer, timerec and timereach share a beginning, so plain tags have to be
// compared in full.
const vdc pstats_vdc[] = {
    {"src", "remote host:         ", VDC_ADDR},
    {"dst", "local address:       ", VDC_ADDR},
    {"timerec", "time last received:  ", VDC_STRING},
    {"timer", "time until next send:", VDC_STRING},
    {"timereach", "reachability change: ", VDC_STRING},
    {"sent", "packets sent:        ", VDC_STRING},
    {"received", "packets received:    ", VDC_STRING},
    {"badauth", "bad authentication:  ", VDC_STRING},
    {"bogusorg", "bogus origin:        ", VDC_STRING},
    {"oldpkt", "duplicate:           ", VDC_STRING},
    {"seldisp", "bad dispersion:      ", VDC_STRING},
    {"selbroken", "bad reference time:  ", VDC_STRING},
    {"candidate", "candidate order:     ", VDC_STRING},
    {nullptr, nullptr, 0},
};

// Indexed by the SUM_ constants, so the order here has to agree with their values. The index is
// used directly; callers must pass a valid one.
const vdc *const summary_tables[] = {sysstats_vdc, sysinfo_vdc,    kerninfo_vdc, monstats_vdc,
                                     iostats_vdc,  timerstats_vdc, authinfo_vdc, pstats_vdc};

// The two leap bits as binary text: value 2 gives "10".
const char *const leapbits[] = {"00", "01", "10", "11"};

// What one row received.
struct vdc_value {
    // Set once a usable value is stored. String, mode and leap rows are left out without it;
    // address and timestamp rows are printed regardless.
    bool have = false;
    std::string str;
    sockaddr_u sau{};
    // The port is kept apart from the address because the two variables may arrive in either
    // order; they are joined at printing.
    bool have_port = false;
    u_long port = 0;
    l_fp lfp{};
};

// Adds the names a table needs to the list. The list must be zeroed beforehand, since the first
// entry without a name marks its end.
void fill_list(const vdc *table, varlist *list)
{
    for (const vdc *row = table; row->tag != nullptr; ++row) {
        // Has to hold the longest tag, plus "port" for an address stem, and the NUL; a longer name
        // would be cut and ask for a different variable.
        char name[32];
        if (row->type == VDC_ADDR) {
            std::snprintf(name, sizeof name, "%sadr", row->tag);
            doaddvlist(list, name);
            std::snprintf(name, sizeof name, "%sport", row->tag);
            doaddvlist(list, name);
        } else {
            std::snprintf(name, sizeof name, "%s", row->tag);
            doaddvlist(list, name);
        }
    }
}

// Converts one value according to its row type. The caller has already matched the name to the
// row, which is what makes skipping the tag's length in the name valid. A repeated variable
// overwrites the earlier value.
void store(const vdc *row, vdc_value *v, const char *name, const char *value)
{
    switch (row->type) {
    case VDC_STRING: {
        const size_t len = std::strlen(value);
        // Quotes are removed only as a pair, and a lone quote character is kept as it came.
        if (len >= 2 && value[0] == '"' && value[len - 1] == '"')
            v->str.assign(value + 1, len - 2);
        else
            v->str = value;
        v->have = true;
        break;
    }
    case VDC_ADDR:
        // For "srcport" with tag "src" the remainder is "port". An unreadable port or one above
        // 65535 is ignored, leaving the port decoded with the address in place.
        if (std::strcmp(name + std::strlen(row->tag), "port") == 0) {
            u_long port;
            if (atouint(value, &port) && port <= 65535) {
                v->port = port;
                v->have_port = true;
            }
            break;
        }
        // The remaining name ends in "adr", and its value is decoded just like a combined address.
        [[fallthrough]];
    case VDC_ADDRPORT:
        if (decodenetnum(value, &v->sau))
            v->have = true;
        else
            std::fprintf(stderr, "malformed %s=%s\n", row->tag, esc(value));
        break;
    case VDC_TIMESTAMP:
        if (decodets(value, &v->lfp))
            v->have = true;
        break;
    default:
        v->str = value;
        v->have = true;
        break;
    }
}

// A number of the whole text, for the mode and leap rows.
bool unsigned_value(const std::string &s, u_long *v) { return !s.empty() && atouint(s.c_str(), v); }

}  // namespace

// Builds the request text that collect_display_vdc would send for the same table, without sending
// it. *len is the room in buf on entry and the text length on return. The list is freed once its
// text is in buf.
void summary_request(int table, char *buf, size_t *len)
{
    varlist list[MAXLIST] = {};
    fill_list(summary_tables[table], list);
    makequerydata(list, len, buf);
    doclearvlist(list);
}

// Works in two passes: first every value of the reply is stored under its row, then the rows are
// printed in table order. The server's order therefore does not affect the output.
void summary_display(int table, associd_t associd, int decodestatus, u_short rstatus, size_t dsize,
                     const char *datap, FILE *fp)
{
    const vdc *rows = summary_tables[table];
    size_t nrows = 0;
    while (rows[nrows].tag != nullptr)
        ++nrows;
    std::vector<vdc_value> values(nrows);
    // Address rows are printed even when no value came, so the formatter needs a valid family.
    for (auto &v : values)
        v.sau.sa.sa_family = AF_INET;  // absent: the all-zero address

    char *name;
    char *value;
    while (nextvar(&dsize, &datap, &name, &value)) {
        if (value == nullptr)
            continue;
        for (size_t i = 0; i < nrows; ++i) {
            const vdc *row = &rows[i];
            bool match;
            // An address row accepts exactly its stem plus "adr" or "port"; comparing just the
            // stem would also catch unrelated variables that begin the same way.
            if (row->type == VDC_ADDR) {
                const size_t tl = std::strlen(row->tag);
                match = std::strncmp(name, row->tag, tl) == 0 &&
                        (std::strcmp(name + tl, "adr") == 0 || std::strcmp(name + tl, "port") == 0);
            } else {
                match = std::strcmp(name, row->tag) == 0;
            }
            if (match) {
                store(row, &values[i], name, value);
                break;
            }
        }
    }

    // Association 0 is the daemon itself, so its status word is decoded as a system status and
    // that of any other association as a peer status.
    if (decodestatus)
        std::fprintf(fp, "associd=%u status=%04x %s,\n", associd, rstatus,
                     statustoa(associd == 0 ? TYPE_SYS : TYPE_PEER, rstatus));
    for (size_t i = 0; i < nrows; ++i) {
        const vdc *row = &rows[i];
        vdc_value &v = values[i];
        switch (row->type) {
        case VDC_STRING:
            if (v.have)
                std::fprintf(fp, "%s  %s\n", row->display, esc(v.str.c_str()));
            break;
        case VDC_ADDR:
        case VDC_ADDRPORT:
            // Applied now and not while storing, so that decoding an address that arrives after
            // its port cannot overwrite the port.
            if (v.have_port)
                SET_PORT(&v.sau, v.port);
            std::fprintf(fp, "%s  %s\n", row->display, nntohostp(&v.sau));
            break;
        // Printed without looking at have: a missing or unreadable timestamp appears as whatever
        // date the stored value gives.
        case VDC_TIMESTAMP: std::fprintf(fp, "%s  %s\n", row->display, prettydate(&v.lfp)); break;
        case VDC_MODE:
        case VDC_LEAP: {
            if (!v.have)
                break;
            u_long n;
            const char *text;
            if (!unsigned_value(v.str, &n))
                text = esc(v.str.c_str());  // shown as it came
            else if (row->type == VDC_MODE)
                text = modetoa(static_cast<int>(n & 0x7fffffff));
            else
                text = leapbits[n & 0x3];
            // The mode was masked to 31 bits so that the conversion to int cannot turn negative,
            // and the leap value to 2 bits so that it stays inside leapbits: 7 becomes 3 and
            // prints "11".
            std::fprintf(fp, "%s  %s\n", row->display, text);
            break;
        }
        default:
            std::fprintf(stderr, "unexpected vdc type %d for %s\n", row->type, row->tag);
            break;
        }
    }
}

namespace {

// Asks for the variables of one table and prints the reply. The list is freed before the result is
// examined, so a failed query releases it as well.
void collect_display_vdc(associd_t associd, int table, int decodestatus, FILE *fp)
{
    varlist list[MAXLIST] = {};
    fill_list(summary_tables[table], list);
    u_short rstatus = 0;
    size_t dsize = 0;
    const char *datap = nullptr;
    const int res = doquerylist(list, CTL_OP_READVAR, associd, 0, &rstatus, &dsize, &datap);
    doclearvlist(list);
    if (res != 0)
        return;
    summary_display(table, associd, decodestatus, rstatus, dsize, datap, fp);
}

}  // namespace

// In this group the first argument 0 addresses the daemon instead of a peer, and the third chooses
// whether a status line precedes the values; sysinfo and kerninfo ask for it.
void sysstats(parse *, FILE *fp) { collect_display_vdc(0, SUM_SYSSTATS, 0, fp); }
void sysinfo(parse *, FILE *fp) { collect_display_vdc(0, SUM_SYSINFO, 1, fp); }
void kerninfo(parse *, FILE *fp) { collect_display_vdc(0, SUM_KERNINFO, 1, fp); }
void monstats(parse *, FILE *fp) { collect_display_vdc(0, SUM_MONSTATS, 0, fp); }
void iostats(parse *, FILE *fp) { collect_display_vdc(0, SUM_IOSTATS, 0, fp); }
void timerstats(parse *, FILE *fp) { collect_display_vdc(0, SUM_TIMERSTATS, 0, fp); }
void authinfo(parse *, FILE *fp) { collect_display_vdc(0, SUM_AUTHINFO, 0, fp); }

void pstats(parse *pcmd, FILE *fp)
{
    // checkassocid has already printed a message when it returns 0, so the command just stops.
    // Zero must not go on, as it would query the daemon's own variables instead of a peer's.
    const associd_t associd = checkassocid(pcmd->argval[0].uval);
    if (associd == 0)
        return;
    collect_display_vdc(associd, SUM_PSTATS, 1, fp);
}
