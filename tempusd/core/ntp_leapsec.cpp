// The leap-second table and the leap-second file.
//
// Times are 64-bit NTP seconds with era (unsigned, since 1900). The table
// keeps a cached "frame" around the time last asked about: the last leap
// at or before it, the next one after it and when that one is executed,
// so that the once-a-second query is a few comparisons.
#include "ntp_leapsec.h"

#include <cerrno>
#include <cstring>

#include "ntp_calendar.h"

namespace {

constexpr u_int64 kNever = ~u_int64{0};
constexpr int32 kSecsPerDay = 86400;
constexpr size_t kLineMax = 49;  // only this much of a line counts

leap_table_t ltab[2];
leap_table_t *lptr = nullptr;  // the active buffer; none means ltab[0]
int electric = 0;

leap_table_t *active_table() { return lptr != nullptr ? lptr : &ltab[0]; }

void reset_times(leap_table_t *pt)
{
    pt->head.ebase.Q_s = kNever;
    pt->head.dtime.Q_s = kNever;
    pt->head.ttime.Q_s = kNever;
    pt->head.stime.Q_s = kNever;
}

vint64 make_v64(u_int64 v)
{
    vint64 r;
    r.Q_s = v;
    return r;
}

// The civil date of t and the RD day number; false when t lies beyond
// what the calendar's day numbers can hold.
bool split_ntp64(u_int64 t, calendar *jd, int32 *rd)
{
    const u_int64 days = t / kSecsPerDay;
    if (days > static_cast<u_int64>(INT32_MAX - DAY_NTP_STARTS))
        return false;
    *rd = static_cast<int32>(days) + DAY_NTP_STARTS;
    std::memset(jd, 0, sizeof *jd);
    if (ntpcal_rd_to_date(jd, *rd) < 0)
        return false;
    ntpcal_daysec_to_date(jd, static_cast<int32>(t % kSecsPerDay));
    return true;
}

// NTP seconds (signed, may precede 1900) of 00:00 on the first of the
// month `shift` months after jd's month (months roll over into years).
int64 month_start(const calendar &jd, int shift)
{
    int32 year = jd.year;
    int32 month = jd.month - 1 + shift;  // 0-based
    year += month / 12;
    month %= 12;
    if (month < 0) {
        month += 12;
        year -= 1;
    }
    calendar c{};
    c.year = static_cast<u_int16>(year);
    c.month = static_cast<u_int8>(month + 1);
    c.monthday = 1;
    return static_cast<int64>(ntpcal_date_to_rd(&c) - DAY_NTP_STARTS) * kSecsPerDay;
}

// Inserts at the front, dropping the oldest entry when the table is full.
void insert_front(leap_table_t *pt, const leap_info_t &li)
{
    leap_head_t &h = pt->head;
    if (h.size >= MAX_HIST) {
        h.size = MAX_HIST - 1;
        h.base_tai = pt->info[h.size].taiof;
    }
    std::memmove(&pt->info[1], &pt->info[0], h.size * sizeof pt->info[0]);
    pt->info[0] = li;
    h.size++;
    reset_times(pt);
}

bool tai_in_range(long offset) { return offset >= INT16_MIN && offset <= INT16_MAX; }

// A leap at instant t (first second of a month) with offset o from then on.
bool add_fixed(leap_table_t *pt, u_int64 t, int o, u_int8 dynls)
{
    if (pt->head.size > 0 && t <= pt->info[0].ttime.Q_s) {
        errno = ERANGE;
        return false;
    }
    calendar jd;
    int32 rd;
    if (!split_ntp64(t, &jd, &rd) || jd.monthday != 1 || jd.hour != 0 || jd.minute != 0 ||
        jd.second != 0) {
        errno = EINVAL;
        return false;
    }
    if (!tai_in_range(o)) {
        errno = ERANGE;
        return false;
    }
    leap_info_t li{};
    li.ttime = make_v64(t);
    li.stime = static_cast<u_int32>(static_cast<int64>(t) - month_start(jd, -1));
    li.taiof = static_cast<int16>(o);
    li.dynls = dynls;
    insert_front(pt, li);
    return true;
}

// The frame around x: the newest leap at or before it and the one after.
void reload_limits(leap_table_t *pt, u_int64 x)
{
    leap_head_t &h = pt->head;
    int idx = 0;
    while (idx < h.size && x < pt->info[idx].ttime.Q_s)
        ++idx;
    if (idx < h.size) {
        h.ebase = pt->info[idx].ttime;
        h.this_tai = pt->info[idx].taiof;
    } else {
        h.ebase.Q_s = 0;
        h.this_tai = h.base_tai;
    }
    if (idx > 0) {
        const leap_info_t &next = pt->info[idx - 1];
        h.next_tai = next.taiof;
        h.dynls = next.dynls;
        h.ttime = next.ttime;
        h.stime.Q_s = next.ttime.Q_s - next.stime;
        h.dtime.Q_s = next.ttime.Q_s;
        if (!electric)
            h.dtime.Q_s += static_cast<u_int64>(static_cast<int64>(h.next_tai - h.this_tai));
    } else {
        h.ttime.Q_s = kNever;
        h.stime.Q_s = kNever;
        h.dtime.Q_s = kNever;
        h.next_tai = h.this_tai;
        h.dynls = 0;
    }
}

// x in [lo, hi) on the circle of 32-bit values.
bool between_u32(u_int32 lo, u_int32 x, u_int32 hi)
{
    return lo <= hi ? (lo <= x && x < hi) : (x >= lo || x < hi);
}

// One line, at most kLineMax characters kept, trailing white space cut;
// false at the end of the source with nothing read.
bool get_line(leapsec_reader func, void *src, char *buf)
{
    size_t len = 0;
    bool any = false;
    int c;
    while ((c = func(src)) != EOF) {
        any = true;
        if (c == '\n')
            break;
        if (len < kLineMax)
            buf[len++] = static_cast<char>(c);
    }
    while (len > 0 && (buf[len - 1] == ' ' || (buf[len - 1] >= '\t' && buf[len - 1] <= '\r')))
        --len;
    buf[len] = '\0';
    return any;
}

bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool is_number_end(char c) { return c == '\0' || c == '#' || is_blank(c); }

// An unsigned decimal number that must be followed by the end of the
// line, white space or '#'; false for no digits, overflow or other text.
bool parse_u64(const char **pp, u_int64 *out)
{
    const char *p = *pp;
    u_int64 v = 0;
    if (*p < '0' || *p > '9')
        return false;
    for (; *p >= '0' && *p <= '9'; ++p) {
        const u_int64 d = static_cast<u_int64>(*p - '0');
        if (v > (kNever - d) / 10)
            return false;
        v = v * 10 + d;
    }
    if (!is_number_end(*p))
        return false;
    *pp = p;
    *out = v;
    return true;
}

bool parse_tai(const char **pp, long *out)
{
    const char *p = *pp;
    bool neg = false;
    if (*p == '-' || *p == '+') {
        neg = *p == '-';
        ++p;
    }
    u_int64 mag;
    if (!parse_u64(&p, &mag) || mag > 32768)
        return false;
    const long v = neg ? -static_cast<long>(mag) : static_cast<long>(mag);
    if (!tai_in_range(v))
        return false;
    *pp = p;
    *out = v;
    return true;
}

const char *skip_blanks(const char *p)
{
    while (is_blank(*p))
        ++p;
    return p;
}

// One line of the file into pt; false with errno set when it is malformed
// or its entry cannot be added.
bool load_line(leap_table_t *pt, const char *line, u_int64 limit)
{
    if (line[0] == '#' && (line[1] == '@' || line[1] == '$')) {
        const char *p = skip_blanks(line + 2);
        u_int64 v;
        if (!parse_u64(&p, &v)) {
            errno = EILSEQ;
            return false;
        }
        if (line[1] == '@') {
            pt->head.expire = make_v64(v);
            pt->lsig.etime = static_cast<u_int32>(v);
        } else {
            pt->head.update = make_v64(v);
        }
        return true;
    }
    if (line[0] < '0' || line[0] > '9')
        return true;  // comments, blank and indented lines

    const char *p = line;
    u_int64 ttime;
    long taiof;
    if (!parse_u64(&p, &ttime) || !is_blank(*p)) {
        errno = EILSEQ;
        return false;
    }
    p = skip_blanks(p);
    if (!parse_tai(&p, &taiof)) {
        errno = EILSEQ;
        return false;
    }
    if (ttime < limit)
        pt->head.base_tai = static_cast<int16>(taiof);
    else if (!add_fixed(pt, ttime, static_cast<int>(taiof), 0))
        return false;
    pt->lsig.ttime = static_cast<u_int32>(ttime);
    pt->lsig.taiof = static_cast<int16>(taiof);
    return true;
}

u_int64 build_limit()
{
    calendar jd{};
    if (!ntpcal_get_build_date(&jd))
        return 0;
    const int32 rd = ntpcal_date_to_rd(&jd);
    const vint64 t = ntpcal_dayjoin(rd - DAY_NTP_STARTS, ntpcal_date_to_daysec(&jd));
    return t.q_s < 0 ? 0 : t.Q_s;
}

// A leap-second file is a few kilobytes; reading stops here, so that a
// device named as the file (/dev/zero) cannot be read for ever.
constexpr long kFileMax = 1024L * 1024;

struct bounded_file {
    FILE *fp;
    long left;
    bool cut;  // the bound was reached
};

int bounded_reader(void *src)
{
    auto *bf = static_cast<bounded_file *>(src);
    const int c = std::getc(bf->fp);
    if (c != EOF && bf->left-- <= 0) {
        bf->cut = true;
        return EOF;
    }
    return c;
}

}  // namespace

leap_table_t *leapsec_get_table(int alternate)
{
    leap_table_t *p = active_table();
    if (alternate) {
        leap_table_t *other = (p == &ltab[0]) ? &ltab[1] : &ltab[0];
        *other = *p;
        p = other;
    }
    return p;
}

bool leapsec_set_table(leap_table_t *pt)
{
    if (pt == &ltab[0] || pt == &ltab[1])
        lptr = pt;
    return pt == lptr;
}

int leapsec_electric(int on)
{
    const int previous = electric;
    if (on < 0)
        return previous;
    electric = on != 0;
    if (electric != previous && lptr != nullptr)
        reset_times(lptr);
    return previous;
}

void leapsec_clear(leap_table_t *pt)
{
    std::memset(&pt->lsig, 0, sizeof pt->lsig);
    std::memset(&pt->head, 0, sizeof pt->head);
    reset_times(pt);
}

bool leapsec_load(leap_table_t *pt, leapsec_reader func, void *src, int use_build_limit)
{
    leapsec_clear(pt);
    const u_int64 limit = use_build_limit ? build_limit() : 0;
    char line[kLineMax + 1];
    while (get_line(func, src, line)) {
        if (!load_line(pt, line, limit)) {
            const int saved = errno;
            leapsec_clear(pt);
            errno = saved;
            return false;
        }
    }
    return true;
}

bool leapsec_load_file(FILE *fp, int use_build_limit)
{
    leap_table_t *pt = leapsec_get_table(1);
    bounded_file bf = {fp, kFileMax, false};
    if (!leapsec_load(pt, bounded_reader, &bf, use_build_limit))
        return false;
    if (bf.cut) {
        leapsec_clear(pt);
        errno = EFBIG;
        return false;
    }
    return leapsec_set_table(pt);
}

bool leapsec_query(leap_result_t *qr, u_int32 ntpnow, const time_t *pivot)
{
    leap_table_t *pt = active_table();
    leap_head_t &h = pt->head;
    bool fired = false;
    u_int64 now = ntpcal_ntp_to_ntp(ntpnow, pivot).Q_s;
    std::memset(qr, 0, sizeof *qr);

    if (now < h.ebase.Q_s) {
        reload_limits(pt, now);
    } else if (now >= h.dtime.Q_s) {
        const u_int64 last = h.ttime.Q_s;
        qr->warped =
            static_cast<int16_t>(static_cast<u_int32>(last) - static_cast<u_int32>(h.dtime.Q_s));
        const u_int64 target = now + static_cast<u_int64>(static_cast<int64>(qr->warped));
        reload_limits(pt, target);
        fired = h.ebase.Q_s == last;
        if (fired) {
            now = target;
            ntpnow = static_cast<u_int32>(now);
        } else {
            qr->warped = 0;
        }
    }

    qr->tai_offs = h.this_tai;
    if (now >= h.stime.Q_s) {
        const u_int32 d = static_cast<u_int32>(h.dtime.Q_s);
        qr->tai_diff = static_cast<int16_t>(h.next_tai - h.this_tai);
        qr->ttime = h.ttime.Q_s;
        qr->ddist = d - ntpnow;
        qr->dynamic = h.dynls;
        qr->proximity = LSPROX_SCHEDULE;
        if (between_u32(d - kSecsPerDay, ntpnow, d))
            qr->proximity = LSPROX_ANNOUNCE;
        if (between_u32(d - 10, ntpnow, d))
            qr->proximity = LSPROX_ALERT;
    }
    return fired;
}

void leapsec_reset_frame(void) { reset_times(active_table()); }

void leapsec_getsig(leap_signature_t *psig) { *psig = active_table()->lsig; }

bool leapsec_expired(u_int32 when, const time_t *pivot)
{
    const u_int64 limit = ntpcal_ntp_to_ntp(when, pivot).Q_s;
    return limit >= active_table()->head.expire.Q_s;
}

int32 leapsec_daystolive(u_int32 when, const time_t *pivot)
{
    const u_int64 limit = ntpcal_ntp_to_ntp(when, pivot).Q_s;
    const int64 left = static_cast<int64>(active_table()->head.expire.Q_s - limit);
    int64 days = left / kSecsPerDay;
    if (left % kSecsPerDay < 0)
        --days;
    if (days > INT32_MAX)
        return INT32_MAX;
    if (days < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32>(days);
}

bool leapsec_add_fix(int total, u_int32 ttime, u_int32 etime, const time_t *pivot)
{
    const vint64 et = ntpcal_ntp_to_ntp(etime, pivot);
    const vint64 tt = ntpcal_ntp_to_ntp(ttime, pivot);
    leap_table_t *pt = leapsec_get_table(1);
    if (et.Q_s <= pt->head.expire.Q_s) {
        errno = ERANGE;
        return false;
    }
    if (!add_fixed(pt, tt.Q_s, total, 0))
        return false;
    pt->lsig.etime = etime;
    pt->lsig.ttime = ttime;
    pt->lsig.taiof = static_cast<int16>(total);
    pt->head.expire = et;
    return leapsec_set_table(pt);
}

bool leapsec_add_dyn(int insert, u_int32 ntpnow, const time_t *pivot)
{
    const u_int64 now = ntpcal_ntp_to_ntp(ntpnow, pivot).Q_s;
    leap_table_t *pt = leapsec_get_table(1);
    if (now < pt->head.expire.Q_s || (pt->head.size > 0 && now <= pt->info[0].ttime.Q_s)) {
        errno = ERANGE;
        return false;
    }
    calendar jd;
    int32 rd;
    if (!split_ntp64(now, &jd, &rd) || (jd.monthday == 1 && jd.hour == 0)) {
        errno = EINVAL;
        return false;
    }
    const long base = pt->head.size > 0 ? pt->info[0].taiof : pt->head.base_tai;
    const long offset = base + (insert ? 1 : -1);
    if (!tai_in_range(offset)) {
        errno = ERANGE;
        return false;
    }
    const int64 start = month_start(jd, 0);
    const int64 next = month_start(jd, 1);
    leap_info_t li{};
    li.ttime = make_v64(static_cast<u_int64>(next));
    li.stime = static_cast<u_int32>(next - start);
    li.taiof = static_cast<int16>(offset);
    li.dynls = 1;
    insert_front(pt, li);
    return leapsec_set_table(pt);
}

void leapsec_reset(void)
{
    std::memset(ltab, 0, sizeof ltab);
    lptr = nullptr;
    electric = 0;
}
