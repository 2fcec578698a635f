// Mode 6 replies: items appended as text lines of about 72 columns, cut
// into fragments of 468 data octets with consecutive offsets, each sent
// with the request's MAC rule; the value formatters; and the reader of a
// request's "name=value" items.
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "ntp.h"
#include "ntp_control_internal.h"
#include "ntp_io.h"
#include "ntp_keys.h"
#include "ntp_proto.h"
#include "ntp_stdlib.h"
#include "ntp_syslog.h"
#include "ntp_syslog_limit.h"
#include "ntp_timer.h"

namespace {

constexpr int kLineWidth = 72;         // a text line breaks before reaching this
constexpr unsigned kTextOverhead = 3;  // room a text item keeps for the next separator
constexpr size_t kNumBuf = 200;        // numbers, time stamps, addresses, arrays
constexpr size_t kStrBuf = 512;        // quoted and unquoted strings
constexpr size_t kRefidBuf = 16;       // reference identifiers

size_t room(const ctl_response &c) { return static_cast<size_t>(c.dataend - c.datapt); }

bool fragment_empty(const ctl_response &c) { return c.datapt == c.rpkt.u.data; }

// "tag=" into buf; the length written, or 0 when the name alone leaves no
// room for a value (a name of the tables never does).
size_t put_tag(char *buf, size_t size, const char *tag)
{
    const size_t n = std::strlen(tag);
    if (n + 2 > size)
        return 0;
    std::memcpy(buf, tag, n);
    buf[n] = '=';
    return n + 1;
}

// Appends "tag=" and the printf result; a result cut at the buffer's end
// is sent cut rather than overrunning it.
void put_formatted(const char *tag, const char *fmt, ...) NTP_PRINTF(2, 3);
void put_formatted(const char *tag, const char *fmt, ...)
{
    char buf[kNumBuf];
    const size_t n = put_tag(buf, sizeof buf, tag);
    if (n == 0)
        return;
    va_list ap;
    va_start(ap, fmt);
    const int w = std::vsnprintf(buf + n, sizeof buf - n, fmt, ap);
    va_end(ap);
    if (w < 0)
        return;
    size_t total = n + static_cast<size_t>(w);
    if (total > sizeof buf - 1)
        total = sizeof buf - 1;
    ctl_putdata(buf, static_cast<unsigned>(total), 0);
}

}  // namespace

void ctl_putdata(const char *dp, unsigned dlen, int bin)
{
    ctl_response &c = *ctl_ctx;
    unsigned overhead = 0;
    if (!bin) {
        c.datanotbinflag = true;
        overhead = kTextOverhead;
        if (!fragment_empty(c)) {
            // Only the tail of an item carried over from an earlier
            // fragment can leave less than the separator's room.
            if (room(c) < kTextOverhead)
                ctl_flushpkt(CTL_MORE);
        }
        if (!fragment_empty(c)) {
            *c.datapt++ = ',';
            c.datalinelen++;
            if (dlen + static_cast<unsigned>(c.datalinelen) + 1 < kLineWidth) {
                *c.datapt++ = ' ';
                c.datalinelen++;
            } else {
                *c.datapt++ = '\r';
                *c.datapt++ = '\n';
                c.datalinelen = 0;
            }
        }
    }
    // An item that does not fit moves whole into the next fragment.
    if (dlen + overhead > room(c) && !fragment_empty(c))
        ctl_flushpkt(CTL_MORE);
    // One longer than an empty fragment continues in the next ones; the
    // requester joins them by offset.
    while (dlen + overhead > room(c) && dlen > room(c)) {
        const size_t part = room(c);
        std::memcpy(c.datapt, dp, part);
        c.datapt += part;
        dp += part;
        dlen -= static_cast<unsigned>(part);
        c.datalinelen += static_cast<int>(part);
        ctl_flushpkt(CTL_MORE);
    }
    std::memcpy(c.datapt, dp, dlen);
    c.datapt += dlen;
    c.datalinelen += static_cast<int>(dlen);
}

void ctl_flushpkt(u_char more)
{
    ctl_response &c = *ctl_ctx;
    if (c.res_done)
        return;  // an error reply already answered this request
    size_t dlen = static_cast<size_t>(c.datapt - c.rpkt.u.data);
    if (!more && c.datanotbinflag && dlen + 2 < CTL_MAX_DATA_LEN) {
        *c.datapt++ = '\r';
        *c.datapt++ = '\n';
        dlen += 2;
    }
    size_t sendlen = ctl_padded_len(dlen);
    std::memset(c.rpkt.u.data + dlen, 0, sendlen - CTL_HEADER_LEN - dlen);

    c.rpkt.r_m_e_op = static_cast<u_char>(CTL_RESPONSE | more | (c.res_opcode & CTL_OP_MASK));
    c.rpkt.count = ctl_put16(static_cast<unsigned>(dlen));
    c.rpkt.offset = ctl_put16(static_cast<unsigned>(c.res_offset));

    if (c.res_async) {
        ctl_send_async(c, sendlen, more);
    } else if (c.res_authenticate && sys_authenticate) {
        const size_t maclen_at = ctl_mac_offset(dlen);
        std::memset(ctl_octets(&c.rpkt) + sendlen, 0, maclen_at - sendlen);
        ctl_put_be32(ctl_octets(&c.rpkt) + maclen_at, c.res_keyid);
        const int maclen = authencrypt(c.res_keyid, c.words, static_cast<int>(maclen_at));
        sendlen = maclen_at + static_cast<size_t>(maclen > 0 ? maclen : 0);
        if (sendlen > CTL_MAX_MSG_LEN)
            sendlen = maclen_at;  // no key makes a digest past 20 octets
        sendpkt(c.rmt_addr, c.lcl_inter, -5, reinterpret_cast<struct pkt *>(&c.rpkt),
                static_cast<int>(sendlen));
    } else {
        sendpkt(c.rmt_addr, c.lcl_inter, -6, reinterpret_cast<struct pkt *>(&c.rpkt),
                static_cast<int>(sendlen));
    }
    if (!c.res_async) {  // event messages are counted per trap holder
        if (more)
            numctlfrags++;
        else
            numctlresponses++;
    }

    c.res_frags++;
    c.res_offset += static_cast<int>(dlen);
    c.start_data();
}

// ---- value formatters ----

namespace {

// Appends tag="data" (quoted) or tag=data; an outsider's text (a host
// name, a time code) must not close the quote or forge items, so quotes
// and control characters in a quoted value become '?'. A value too long
// for the item buffer is cut.
void put_string(const char *tag, const char *data, size_t len, bool quoted)
{
    char buf[kStrBuf];
    const size_t tl = std::strlen(tag);
    if (tl + 1 > sizeof buf)
        return;
    std::memcpy(buf, tag, tl);
    if (len == 0 || data == nullptr) {
        ctl_putdata(buf, static_cast<unsigned>(tl), 0);
        return;
    }
    size_t n = tl;
    buf[n++] = '=';
    if (quoted)
        buf[n++] = '"';
    const size_t closing = quoted ? 1 : 0;
    const size_t fit = sizeof buf - n - closing;
    if (len > fit)
        len = fit;
    for (size_t i = 0; i < len; i++) {
        const u_char ch = static_cast<u_char>(data[i]);
        buf[n++] = (quoted && (ch == '"' || std::iscntrl(ch))) ? '?' : static_cast<char>(ch);
    }
    if (quoted)
        buf[n++] = '"';
    ctl_putdata(buf, static_cast<unsigned>(n), 0);
}

}  // namespace

void ctl_putstr(const char *tag, const char *data, size_t len) { put_string(tag, data, len, true); }

void ctl_putunqstr(const char *tag, const char *data, size_t len)
{
    put_string(tag, data, len, false);
}

void ctl_putdblf(const char *tag, const char *fmt, double d)
{
    char buf[kNumBuf];
    const size_t n = put_tag(buf, sizeof buf, tag);
    if (n == 0)
        return;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int w = std::snprintf(buf + n, sizeof buf - n, fmt, d);
#pragma GCC diagnostic pop
    if (w < 0)
        return;
    size_t total = n + static_cast<size_t>(w);
    if (total > sizeof buf - 1)
        total = sizeof buf - 1;
    ctl_putdata(buf, static_cast<unsigned>(total), 0);
}

void ctl_putuint(const char *tag, u_long uval) { put_formatted(tag, "%lu", uval); }

void ctl_putint(const char *tag, long ival) { put_formatted(tag, "%ld", ival); }

void ctl_puthex(const char *tag, u_long uval) { put_formatted(tag, "0x%lx", uval); }

void ctl_putts(const char *tag, const l_fp *ts)
{
    put_formatted(tag, "0x%08x.%08x", static_cast<u_int>(ts->l_ui), static_cast<u_int>(ts->l_uf));
}

void ctl_putfs(const char *tag, tstamp_t uval)
{
    const time_t fstamp = static_cast<time_t>(static_cast<u_int32>(uval - JAN_1970));
    struct tm tm {};
    if (gmtime_r(&fstamp, &tm) == nullptr)
        return;
    put_formatted(tag, "%04d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min);
}

void ctl_putadr(const char *tag, u_int32 addr32, const sockaddr_u *addr)
{
    put_formatted(tag, "%s", addr != nullptr ? socktoa(addr) : numtoa(addr32));
}

void ctl_putrefid(const char *tag, u_int32 refid)
{
    char buf[kRefidBuf];
    size_t n = put_tag(buf, sizeof buf, tag);
    if (n == 0)
        return;
    u_char octets[4];
    std::memcpy(octets, &refid, sizeof octets);  // network order as stored
    for (u_char ch : octets) {
        if (ch == 0 || n >= sizeof buf - 1)
            break;
        buf[n++] = std::isprint(ch) ? static_cast<char>(ch) : '.';
    }
    ctl_putdata(buf, static_cast<unsigned>(n), 0);
}

void ctl_putarray(const char *tag, const double *arr, int start)
{
    char buf[kNumBuf];
    size_t n = put_tag(buf, sizeof buf, tag);
    if (n == 0)
        return;
    int i = ((start % NTP_SHIFT) + NTP_SHIFT) % NTP_SHIFT;
    for (int k = 0; k < NTP_SHIFT; k++) {
        i = (i + NTP_SHIFT - 1) % NTP_SHIFT;
        const int w = std::snprintf(buf + n, sizeof buf - n, " %.2f", arr[i] * 1e3);
        if (w < 0 || static_cast<size_t>(w) >= sizeof buf - n) {
            n = sizeof buf - 1;
            break;
        }
        n += static_cast<size_t>(w);
    }
    ctl_putdata(buf, static_cast<unsigned>(n), 0);
}

// ---- request items ----

const ctl_var ctl_item_bad = {0, EOV, nullptr};

namespace {

const ctl_var eol_row = {0, EOV, nullptr};
msyslog_limit exploit_site = MSYSLOG_LIMIT("Possible 'tempusdx' exploit");
u_long exploit_logged_at;
bool exploit_logged;

bool is_space(u_char ch) { return std::isspace(ch) != 0; }

// An over-long value: the error reply, the count and the warning (at most
// once per 300 s, and through the rate limit, since any sender can cause it).
void value_too_long()
{
    ctl_response &c = *ctl_ctx;
    ctl_error(CERR_BADFMT);
    numctlbadpkts++;
    if (!(ntp_syslogmask & NLOG_SYSEVENT))
        return;
    if (exploit_logged && current_time - exploit_logged_at < 300)
        return;
    exploit_logged = true;
    exploit_logged_at = current_time;
    msyslog_limited(&exploit_site, LOG_WARNING,
                    "Possible 'tempusdx' exploit from %s#%u (possibly spoofed)",
                    socktoa(c.rmt_addr), static_cast<u_int>(SRCPORT(c.rmt_addr)));
}

}  // namespace

const ctl_var *ctl_getitem(const ctl_var *var_list, char **data)
{
    static char buf[CTL_MAX_VALUE_LEN + 1];
    ctl_response &c = *ctl_ctx;

    while (c.reqpt < c.reqend && (*c.reqpt == ',' || is_space(*c.reqpt)))
        c.reqpt++;
    if (c.reqpt >= c.reqend)
        return nullptr;
    if (var_list == nullptr)
        return &eol_row;

    const ctl_var *v = var_list;
    for (; !(v->flags & EOV); v++) {
        if ((v->flags & PADDING) || v->text == nullptr)
            continue;
        const char *tp = v->text;
        const u_char *cp = c.reqpt;
        if (*tp == '\0' || *tp == '=' || static_cast<u_char>(*tp) != *cp)
            continue;
        while (*tp != '\0' && *tp != '=' && cp < c.reqend && *cp == static_cast<u_char>(*tp)) {
            cp++;
            tp++;
        }
        if (*tp != '\0' && *tp != '=')
            continue;
        while (cp < c.reqend && is_space(*cp))
            cp++;
        if (cp == c.reqend || *cp == ',') {
            buf[0] = '\0';
            *data = buf;
            if (cp < c.reqend)
                cp++;
            c.reqpt = cp;
            return v;
        }
        if (*cp != '=')
            continue;  // the name only began like this row's
        cp++;
        while (cp < c.reqend && is_space(*cp))
            cp++;
        size_t n = 0;
        while (cp < c.reqend && *cp != ',') {
            if (n == CTL_MAX_VALUE_LEN) {
                value_too_long();
                return &ctl_item_bad;
            }
            buf[n++] = static_cast<char>(*cp++);
        }
        if (cp < c.reqend)
            cp++;  // the comma
        while (n > 0 && is_space(static_cast<u_char>(buf[n - 1])))
            n--;
        buf[n] = '\0';
        *data = buf;
        c.reqpt = cp;
        return v;
    }
    return v;
}
