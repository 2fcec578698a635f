// Reply decoding and value display: splitting name=value text, raw and
// cooked printing of variable lists, the value decoders, addresses as
// text, cutting texts to a column and control-character escaping. Every
// text a server sends reaches the terminal through the escaping here.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "lib_strbuf.h"
#include "ntp.h"
#include "ntp_calendar.h"
#include "ntp_numparse.h"
#include "ntp_status.h"
#include "ntp_stdlib.h"
#include "peerquery.h"

namespace {

// Bounds both decodearr's scratch array and cookedprint's lfparr, and sizes the text buffer in
// outputarr, so the three change together.
constexpr int kMaxArray = 8;          // values of an interval array
constexpr size_t kMaxArrayItem = 60;  // characters of one array value
constexpr size_t kLineWidth = 72;     // where the wrapped list breaks
constexpr size_t kArrayNameWidth = 11;
constexpr size_t kMaxQuotedDate = 29;
constexpr int kFlashRing = 6;
constexpr size_t kFlashLen = 80;

// startoutput clears both counters, output advances them and endoutput reads out_chars, so one
// list must be finished before the next starts.
size_t out_chars;      // characters written in the current list
size_t out_linecount;  // characters on the current line

// The index is the bit number tstflags tests: bit 0 is pkt_dup and bit 12 is peer_unreach.
// Reordering the names would mislabel flags.
const char *const tstflagnames[] = {
    "pkt_dup",     "pkt_bogus",  "pkt_unsync",   "pkt_denied", "pkt_auth",
    "pkt_stratum", "pkt_header", "pkt_autokey",  "pkt_crypto", "peer_stratum",
    "peer_dist",   "peer_loop",  "peer_unreach",
};

// The cast matters because isspace is undefined for negative values, which octets above 0x7f
// become where char is signed.
bool is_space(char c) { return std::isspace(static_cast<u_char>(c)) != 0; }

// Appends the escaped form of one octet to out (room for at most left
// characters); returns the characters written.
size_t escape_octet(u_char c, char *out, size_t left)
{
    // Four characters is the longest form: 0xff loses its high bit, becomes 0x7f and gives "M-^?".
    // Likewise 0x8a gives "M-^J".
    char tmp[4];
    size_t n = 0;
    if (c & 0x80) {
        tmp[n++] = 'M';
        tmp[n++] = '-';
        c &= 0x7f;
    }
    if (c < 0x20) {
        tmp[n++] = '^';
        tmp[n++] = static_cast<char>(c + 64);
    } else if (c == 0x7f) {
        tmp[n++] = '^';
        tmp[n++] = '?';
    } else {
        tmp[n++] = static_cast<char>(c);
    }
    // Near the end of the caller's buffer the form is cut short rather than overrun, so a text may
    // end in a partial escape.
    if (n > left)
        n = left;
    std::memcpy(out, tmp, n);
    return n;
}

// The item shown as it came, escaped, with the '?' marker when it could
// not be decoded.
void output_raw(FILE *fp, const char *name, const char *value, bool marker)
{
    char bn[2 * MAXVARLEN];
    char bv[2 * MAXVALLEN];
    atoascii(name, MAXVARLEN - 1, bn, sizeof bn);
    // One octet less is offered when the marker is wanted, so that strcat has room for the '?'
    // even after a value that filled the buffer.
    atoascii(value, MAXVALLEN - 1, bv, sizeof bv - (marker ? 1 : 0));
    if (marker)
        std::strcat(bv, "?");
    output(fp, bn, bv);
}

// Pads with blanks after the '=' so that the columns line up under names of different length:
// "filtdelay" (9) gets two blanks, "filtoffset" (10) gets one, and names of 11 or more get none.
void outputarr(FILE *fp, const char *name, int narr, const l_fp *lfp)
{
    char buf[kArrayNameWidth + kMaxArray * 8 + 1];
    size_t used = 0;
    for (size_t i = std::strlen(name); i < kArrayNameWidth; ++i)
        buf[used++] = ' ';
    for (int i = 0; i < narr; ++i) {
        if (i != 0)
            buf[used++] = ' ';
        // "%7.7s" both pads and cuts to seven characters, so each value advances used by exactly
        // 7. Eight values need at most 11 + 8*7 + 7 = 74 characters, which fits with the
        // terminator.
        used += static_cast<size_t>(
            std::snprintf(buf + used, sizeof buf - used, "%7.7s", lfptoms(&lfp[i], 2)));
    }
    buf[used] = '\0';
    output(fp, name, buf);
}

void rawprint(size_t length, const char *data, int status, int quiet, FILE *fp)
{
    if (!quiet)
        std::fprintf(fp, "status=0x%04x,\n", status);
    const char *cp = data;
    const char *cpend = data + length;
    for (; cp < cpend; ++cp) {
        const u_char c = static_cast<u_char>(*cp);
        // Only the CR of a CR LF pair is dropped. A lone CR goes on to makeascii and shows as
        // "^M", so it cannot move the cursor back over printed text.
        if (c == '\r' && cp + 1 < cpend && cp[1] == '\n')
            continue;
        if ((c >= 0x20 && c < 0x7f) || c == '\n' || c == '\t')
            std::putc(c, fp);
        else
            makeascii(1, cp, fp);
    }
}

// Walks the reply with nextvar, picks a decoder through varfmt and falls back to output_raw when
// nothing was shown. name and value point into nextvar's static buffers, so each item must be
// printed before the next call.
void cookedprint(size_t length, const char *data, int status, int sttype, int quiet, FILE *fp)
{
    if (!quiet)
        std::fprintf(fp, "status=%04x %s,\n", status, statustoa(sttype, status));
    startoutput();
    char *name;
    char *value;
    while (nextvar(&length, &data, &name, &value)) {
        const int fmt = varfmt(name);
        // The marker stays set for a known variable whose value is missing or fails to decode, so
        // a bad reach of "zz" prints as "reach=zz?". VF_RAW clears it, since plain text was never
        // meant to be decoded.
        bool marker = true;
        bool shown = false;
        l_fp lfp;
        sockaddr_u hval;
        u_long uval;
        l_fp lfparr[kMaxArray];
        int narr;
        char text[16];
        switch (fmt) {
        case VF_RAW: marker = false; break;
        case VF_TIMESTAMP:
            if (value != nullptr && decodets(value, &lfp)) {
                output(fp, name, prettydate(&lfp));
                shown = true;
            }
            break;
        case VF_HOSTADDR:
            if (value != nullptr && decodenetnum(value, &hval)) {
                output(fp, name, nntohost(&hval));
                shown = true;
            }
            break;
        case VF_NETADDR:
            if (value != nullptr && decodenetnum(value, &hval)) {
                output(fp, name, socktoa(&hval));
                shown = true;
            }
            break;
        case VF_REFID:
            if (value == nullptr)
                break;
            // An address is tried first; only a text that is not one and has at most four
            // characters is shown as an identifier. Anything longer falls through to the marked
            // raw form.
            if (decodenetnum(value, &hval)) {
                output(fp, name, ISREFCLOCKADR(&hval) ? refnumtoa(&hval) : socktoa(&hval));
                shown = true;
            } else if (std::strlen(value) <= 4) {
                // Four octets at up to four escaped characters each, plus the terminator.
                char esc[4 * 4 + 1];
                output(fp, name, atoascii(value, 4, esc, sizeof esc));
                shown = true;
            }
            break;
        case VF_LEAP:
            // The two leap bits print as binary digits, so 1 gives "01" and 2 gives "10". A value
            // above 3 is not a leap code and is shown raw with the marker.
            if (value != nullptr && decodeuint(value, &uval) && uval <= 3) {
                std::snprintf(text, sizeof text, "%c%c", (uval & 2) ? '1' : '0',
                              (uval & 1) ? '1' : '0');
                output(fp, name, text);
                shown = true;
            }
            break;
        case VF_OCTAL:
            if (value != nullptr && decodeuint(value, &uval)) {
                // An eight-bit shift register reads best in octal: a value of 255 prints as 377.
                std::snprintf(text, sizeof text, "%03lo", uval);
                output(fp, name, text);
                shown = true;
            }
            break;
        case VF_TIMEARRAY:
            if (value != nullptr && decodearr(value, &narr, lfparr, kMaxArray)) {
                outputarr(fp, name, narr, lfparr);
                shown = true;
            }
            break;
        case VF_FLASH:
            if (value != nullptr && decodeuint(value, &uval)) {
                output(fp, name, tstflags(uval));
                shown = true;
            }
            break;
        default: {
            char bn[2 * MAXVARLEN];
            char bv[2 * MAXVALLEN];
            // Reached when varfmt returns a format with no case above, as after adding a table row
            // without its decoder. The item is still printed afterwards, with the marker.
            std::fprintf(stderr, "Internal error in cookedprint, %s=%s, fmt %d\n",
                         atoascii(name, MAXVARLEN - 1, bn, sizeof bn),
                         atoascii(value, MAXVALLEN - 1, bv, sizeof bv), fmt);
            break;
        }
        }
        if (!shown)
            output_raw(fp, name, value, marker);
    }
    endoutput(fp);
}

}  // namespace

// Names match exactly, including case, and the null name ends the search in varfmt. A new format
// here also needs a case in cookedprint.
const var_format cookedvars[] = {
    {"leap", VF_LEAP},           {"reach", VF_OCTAL},
    {"refid", VF_REFID},         {"reftime", VF_TIMESTAMP},
    {"clock", VF_TIMESTAMP},     {"org", VF_TIMESTAMP},
    {"rec", VF_TIMESTAMP},       {"xmt", VF_TIMESTAMP},
    {"flash", VF_FLASH},         {"srcadr", VF_HOSTADDR},
    {"peeradr", VF_HOSTADDR},    {"dstadr", VF_NETADDR},
    {"filtdelay", VF_TIMEARRAY}, {"filtoffset", VF_TIMEARRAY},
    {"filtdisp", VF_TIMEARRAY},  {"filterror", VF_TIMEARRAY},
    {nullptr, VF_RAW},
};

// Takes one item off the front of the text and moves *datap and *datalen past it. Returns 0 at the
// end of the data and also at a malformed or overlong value, so a caller's loop stops there. The
// name and value live in static buffers that the next call overwrites.
int nextvar(size_t *datalen, const char **datap, char **vname, char **vvalue)
{
    static char name[MAXVARLEN];
    static char value[MAXVALLEN];

    const char *cp = *datap;
    const char *const cpend = cp + *datalen;

    // Line ends count as whitespace here, so items split over lines by CR LF and stray empty items
    // such as ",," are skipped alike.
    while (cp < cpend && (*cp == ',' || is_space(*cp)))
        ++cp;
    if (cp >= cpend)
        return 0;

    const char *np = cp;
    while (cp < cpend && *cp != ',' && *cp != '=' && *cp != '\r' && *cp != '\n')
        ++cp;
    size_t len = static_cast<size_t>(cp - np);
    while (len > 0 && is_space(np[len - 1]))
        --len;
    // An overlong name is cut and parsing goes on, whereas an overlong value further down ends the
    // list.
    if (len > MAXVARLEN - 1)
        len = MAXVARLEN - 1;
    std::memcpy(name, np, len);
    name[len] = '\0';
    *vname = name;

    // A bare name yields a null value, distinct from the empty string that "name=" gives. Callers
    // must test for null before decoding.
    if (cp >= cpend || *cp != '=') {
        if (cp < cpend)
            ++cp;  // the separator
        *vvalue = nullptr;
        *datap = cp;
        *datalen = static_cast<size_t>(cpend - cp);
        return 1;
    }

    ++cp;  // the '='
    // Line ends are not skipped, so "a=" followed by CR LF yields an empty value instead of taking
    // the next line's text.
    while (cp < cpend && *cp != '\r' && *cp != '\n' && is_space(*cp))
        ++cp;
    const char *vp = cp;
    // Commas inside quotes belong to the value. The quotes stay in the copied text, where decodets
    // looks for them; without a closing quote the value runs to the end of the data.
    if (cp < cpend && *cp == '"') {
        ++cp;
        while (cp < cpend && *cp != '"')
            ++cp;
        if (cp < cpend)
            ++cp;  // the closing quote
        // After the closing quote only a comma, a CR or the end of the data may follow; other text
        // makes the item malformed.
        if (cp < cpend && *cp != ',' && *cp != '\r')
            return 0;
    } else {
        while (cp < cpend && *cp != ',' && *cp != '\r')
            ++cp;
    }
    len = static_cast<size_t>(cp - vp);
    // Tested before trailing blanks are trimmed, so they count towards the limit. This check is
    // what keeps the copy and its terminator inside value.
    if (len >= MAXVALLEN)
        return 0;
    while (len > 0 && is_space(vp[len - 1]))
        --len;
    std::memcpy(value, vp, len);
    value[len] = '\0';
    *vvalue = value;
    if (cp < cpend && *cp == ',')
        ++cp;
    *datap = cp;
    *datalen = static_cast<size_t>(cpend - cp);
    return 1;
}

int varfmt(const char *varname)
{
    for (const var_format *vf = cookedvars; vf->varname != nullptr; ++vf)
        if (std::strcmp(varname, vf->varname) == 0)
            return vf->fmt;
    // An unknown name is not an error: it prints as escaped text without a marker.
    return VF_RAW;
}

void printvars(size_t length, const char *data, int status, int sttype, int quiet, FILE *fp)
{
    if (rawmode)
        rawprint(length, data, status, quiet, fp);
    else
        cookedprint(length, data, status, sttype, quiet, fp);
}

void startoutput(void)
{
    out_chars = 0;
    out_linecount = 0;
}

// Writes one name=value item, separated from the one before. It does no escaping, so server text
// must already have been through atoascii or a decoder.
void output(FILE *fp, const char *name, const char *value)
{
    const size_t len = std::strlen(name) + std::strlen(value);
    if (out_chars != 0) {
        out_chars += 2;
        // The 3 covers ", " and the '='. With 60 characters on the line, a name and value of 9
        // together reach 72 and stay, while 10 start a new line. An item longer than a line is not
        // split.
        if (out_linecount + len + 3 > kLineWidth) {
            std::fputs(",\n", fp);
            out_linecount = 0;
        } else {
            std::fputs(", ", fp);
            out_linecount += 2;
        }
    }
    std::fputs(name, fp);
    std::putc('=', fp);
    std::fputs(value, fp);
    out_chars += len + 1;
    out_linecount += len + 1;
}

void endoutput(FILE *fp)
{
    // An empty list gets no line end, so no blank line appears.
    if (out_chars != 0)
        std::putc('\n', fp);
}

// The first characters choose the form: "0x" or a leading hex letter means hexadecimal, a quote
// means a date, and the rest is tried as a decimal number and then as a date. Hex digits that
// begin with a decimal digit therefore need the "0x".
int decodets(const char *str, l_fp *lfp)
{
    if (str[0] == '0' && (str[1] == 'x' || str[1] == 'X'))
        return hextolfp(str + 2, lfp);
    if (std::isxdigit(static_cast<u_char>(*str)) && !std::isdigit(static_cast<u_char>(*str)))
        return hextolfp(str, lfp);
    if (*str == '"') {
        const char *end = std::strchr(str + 1, '"');
        // The limit of 29 characters leaves room for the terminator in buf. An unclosed quote is
        // refused.
        if (end == nullptr || static_cast<size_t>(end - str - 1) > kMaxQuotedDate)
            return 0;
        char buf[kMaxQuotedDate + 1];
        const size_t n = static_cast<size_t>(end - str - 1);
        std::memcpy(buf, str + 1, n);
        buf[n] = '\0';
        return rtdatetolfp(buf, lfp);
    }
    if (atolfp(str, lfp))
        return 1;
    return rtdatetolfp(str, lfp);
}

int decodetime(const char *str, l_fp *lfp) { return mstolfp(str, lfp); }

// The prefix picks the base as in C: "0x1f" is 31, "017" is 15 and "17" is 17. A plain "0" goes
// through the octal branch with the same result.
int decodeint(const char *str, long *val)
{
    u_long u;
    if (str[0] == '0') {
        const int ok = (str[1] == 'x' || str[1] == 'X') ? hextoint(str + 2, &u) : octtoint(str, &u);
        // For hexadecimal and octal texts, *val is left alone when the conversion fails.
        if (ok)
            *val = static_cast<long>(u);
        return ok;
    }
    return atoint(str, val);
}

// Uses the same prefixes as decodeint, so "010" is read as 8, not 10.
int decodeuint(const char *str, u_long *val)
{
    if (str[0] == '0') {
        if (str[1] == 'x' || str[1] == 'X')
            return hextoint(str + 2, val);
        return octtoint(str, val);
    }
    return atouint(str, val);
}

// Reads up to amax blank-separated times, ignoring further ones. Results are gathered locally and
// copied only at the end, so on failure lfpa and *narr are untouched. An empty text succeeds with
// a count of 0.
int decodearr(const char *cp, int *narr, l_fp *lfpa, int amax)
{
    l_fp values[kMaxArray];
    if (amax > kMaxArray)
        amax = kMaxArray;
    int n = 0;
    while (n < amax) {
        while (is_space(*cp))
            ++cp;
        if (*cp == '\0')
            break;
        char buf[kMaxArrayItem];
        size_t len = 0;
        while (*cp != '\0' && !is_space(*cp)) {
            // Items of up to 59 characters fit with the terminator; a longer one fails the whole
            // array.
            if (len + 1 >= sizeof buf)
                return 0;
            buf[len++] = *cp++;
        }
        buf[len] = '\0';
        if (!decodetime(buf, &values[n]))
            return 0;
        ++n;
    }
    for (int i = 0; i < n; ++i)
        lfpa[i] = values[i];
    *narr = n;
    return 1;
}

namespace {

// 1 or 2 digits into *v; false without a digit.
bool small_number(const char **cpp, int maxdigits, int *v)
{
    const char *cp = *cpp;
    int n = 0;
    int value = 0;
    // Stops at maxdigits even if more digits follow: "123" with a limit of 2 gives 12 and leaves
    // "3", which then fails the caller's separator check. *cpp moves only on success.
    while (n < maxdigits && std::isdigit(static_cast<u_char>(*cp))) {
        value = value * 10 + (*cp++ - '0');
        ++n;
    }
    if (n == 0)
        return false;
    *v = value;
    *cpp = cp;
    return true;
}

}  // namespace

// Reads texts such as "5-Mar-2024 10:20:30" into whole seconds; a leading '-' stands for the zero
// timestamp. Each separator is checked as it is passed, so a short text fails at its terminator
// and is not read beyond.
int rtdatetolfp(const char *str, l_fp *lfp)
{
    if (*str == '-') {
        lfp->l_ui = 0;
        lfp->l_uf = 0;
        return 1;
    }
    const char *cp = str;
    int day, year, hour, minute, second;
    if (!small_number(&cp, 2, &day) || *cp++ != '-')
        return 0;
    int month = 0;
    for (int m = 0; m < 12; ++m) {
        if (std::strncmp(cp, months[m], 3) == 0) {
            month = m + 1;
            break;
        }
    }
    if (month == 0)
        return 0;
    cp += 3;
    if (*cp++ != '-' || !small_number(&cp, 4, &year))
        return 0;
    if (*cp++ != ' ' || !small_number(&cp, 2, &hour) || *cp++ != ':' ||
        !small_number(&cp, 2, &minute) || *cp++ != ':' || !small_number(&cp, 2, &second))
        return 0;
    // Year 0 means no time was set and gives the zero timestamp before the other fields are
    // checked for range.
    if (year == 0) {
        lfp->l_ui = 0;
        lfp->l_uf = 0;
        return 1;
    }
    if (day > 32 || hour > 24 || minute > 60 || second > 60)
        return 0;
    // Two-digit years pivot at 72: 71 becomes 2071 and 72 becomes 1972. Years already moved to
    // 2000 or later fail the second test, and a full year such as 2024 passes both unchanged.
    if (year < 72)
        year += 2000;
    if (year < 100)
        year += 1900;
    calendar cal{};
    cal.year = static_cast<u_int16>(year);
    cal.month = static_cast<u_int8>(month);
    cal.monthday = static_cast<u_int8>(day);
    cal.hour = static_cast<u_int8>(hour);
    cal.minute = static_cast<u_int8>(minute);
    cal.second = static_cast<u_int8>(second);
    lfp->l_ui = caltontp(&cal);
    lfp->l_uf = 0;
    return 1;
}

namespace {

// Tells the name printers that there is nothing to look up. Families other than IPv4 and IPv6
// count as zero too, so they are printed in numeric form.
bool all_zero(const sockaddr_u *a)
{
    if (IS_IPV4(a))
        return NSRCADR(a) == 0;
    if (IS_IPV6(a)) {
        static const in6_addr zero{};
        return std::memcmp(PSOCK_ADDR6(a), &zero, sizeof zero) == 0;
    }
    return true;
}

}  // namespace

const char *nntohost(const sockaddr_u *netnum)
{
    // This width is the value at which trunc_right returns its input, so the name is not cut.
    return nntohost_col(netnum, LIB_BUFLENGTH - 1, 0);
}

const char *nntohost_col(const sockaddr_u *netnum, size_t width, int preserve_lowaddrbits)
{
    if (showhostnames && !all_zero(netnum)) {
        if (ISREFCLOCKADR(netnum))
            return refnumtoa(netnum);
        return trunc_right(socktohost(netnum), width);
    }
    const char *out = socktoa(netnum);
    // Numeric addresses can keep their tail instead, since the low part is what tells hosts on one
    // network apart.
    return preserve_lowaddrbits ? trunc_left(out, width) : trunc_right(out, width);
}

const char *nntohostp(const sockaddr_u *netnum)
{
    if (!showhostnames || all_zero(netnum))
        return sockporttoa(netnum);
    // A reference clock's name is printed without a port.
    if (ISREFCLOCKADR(netnum))
        return refnumtoa(netnum);
    const char *host = socktohost(netnum);
    char *buf = lib_getbuf();
    std::snprintf(buf, LIB_BUFLENGTH, "%s:%u", host, SRCPORT(netnum));
    return buf;
}

// Returns src itself when no cut is needed, otherwise a library buffer, so the result must not be
// freed or kept for long. "localhost" at width 5 gives "local".
const char *trunc_right(const char *src, size_t width)
{
    const size_t sl = std::strlen(src);
    if (width == 0 || width >= LIB_BUFLENGTH - 1 || sl <= width)
        return src;
    char *out = lib_getbuf();
    std::memcpy(out, src, width);
    out[width] = '\0';
    return out;
}

const char *trunc_left(const char *src, size_t width)
{
    const size_t sl = std::strlen(src);
    if (width <= 1 || width >= LIB_BUFLENGTH - 1 || sl <= width)
        return src;
    char *out = lib_getbuf();
    out[0] = '_';
    std::memcpy(out + 1, src + sl - (width - 1), width - 1);
    out[width] = '\0';
    return out;
}

// Stops at in_octets, at a terminator or when out is full, and terminates out unless it has no
// room at all. A null input gives an empty string, which lets callers pass the null value of a
// bare name.
char *atoascii(const char *in, size_t in_octets, char *out, size_t out_octets)
{
    if (out == nullptr || out_octets == 0)
        return out;
    size_t used = 0;
    if (in != nullptr) {
        for (size_t i = 0; i < in_octets && in[i] != '\0' && used + 1 < out_octets; ++i)
            used += escape_octet(static_cast<u_char>(in[i]), out + used, out_octets - 1 - used);
    }
    out[used] = '\0';
    return out;
}

// Unlike atoascii, it does not stop at a zero octet, which prints as "^@"; exactly length octets
// are read.
void makeascii(size_t length, const char *data, FILE *fp)
{
    for (size_t i = 0; i < length; ++i) {
        char tmp[4];
        const size_t n = escape_octet(static_cast<u_char>(data[i]), tmp, sizeof tmp);
        std::fwrite(tmp, 1, n, fp);
    }
}

void asciize(size_t length, const char *data, FILE *fp)
{
    makeascii(length, data, fp);
    std::putc('\n', fp);
}

// Gives the hex value followed by the names of the set bits: 6 yields "06 pkt_bogus, pkt_unsync".
// Six static buffers rotate, so a result lasts until the sixth call after it.
const char *tstflags(u_long val)
{
    static char bufs[kFlashRing][kFlashLen];
    static int next;
    char *buf = bufs[next];
    next = (next + 1) % kFlashRing;

    int used = std::snprintf(buf, kFlashLen, "%02lx", val);
    if (val == 0) {
        std::snprintf(buf + used, kFlashLen - static_cast<size_t>(used), " ok");
        return buf;
    }
    const char *sep = " ";
    // Bits beyond the table have no name and show up only in the hex number.
    for (size_t i = 0; i < sizeof tstflagnames / sizeof tstflagnames[0]; ++i) {
        if ((val & (1UL << i)) == 0)
            continue;
        const int n = std::snprintf(buf + used, kFlashLen - static_cast<size_t>(used), "%s%s", sep,
                                    tstflagnames[i]);
        if (n < 0 || used + n >= static_cast<int>(kFlashLen) - 1) {
            buf[kFlashLen - 1] = '\0';
            break;
        }
        used += n;
        sep = ", ";
    }
    return buf;
}
