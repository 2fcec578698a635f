// What the daemon reports through mode 6: the three status words, the
// fixed variable tables with the text form of every variable, and the
// growable "name=value" lists of user variables and clock drivers.
#include <sys/timex.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <openssl/evp.h>
#include <openssl/objects.h>

#include "ntp.h"
#include "ntp_assert.h"
#include "ntp_control_internal.h"
#include "ntp_control_server.h"
#include "ntp_crypto.h"
#include "ntp_io.h"
#include "ntp_keys.h"
#include "ntp_leapsec.h"
#include "ntp_libopts.h"
#include "ntp_loopfilter.h"
#include "ntp_malloc.h"
#include "ntp_monitor.h"
#include "ntp_proto.h"
#include "ntp_refclock.h"
#include "ntp_request_server.h"
#include "ntp_status.h"
#include "ntp_stdlib.h"
#include "ntp_syslog.h"
#include "ntp_syslog_limit.h"
#include "ntp_sysclock.h"
#include "ntp_systime.h"
#include "ntp_timer.h"
#include "recvbuff.h"

// Turns daemon state into the text items of a control reply. Callers pick a variable by its code,
// and ctl_putsys, ctl_putpeer and ctl_putclock use that code both as index into a name table and
// as switch label, then pass name and value to the ctl_put* writers; a value that does not apply
// is often left out. Kernel values come through a cache shared by the system variables. User
// variables live in lists closed by an EOV entry, which set_var replaces in or extends through
// add_var; ext_sys_var is such a list for the system and stays null until the first set_sys_var.
ctl_var *ext_sys_var;

// The position of a row must equal its code, because ctl_putsys reads sys_var[varid].text without
// searching. Row 0 is padding so that codes can start at 1, and the EOV row stops scans such as
// the one in put_var_list. A new variable needs a row here, a higher CS_MAXCODE and a case in
// ctl_putsys.
const ctl_var sys_var[] = {
    {0, PADDING, ""},
    {1, RW, "leap"},
    {2, RO, "stratum"},
    {3, RO, "precision"},
    {4, RO, "rootdelay"},
    {5, RO, "rootdisp"},
    {6, RO, "refid"},
    {7, RO, "reftime"},
    {8, RO, "tc"},
    {9, RO, "peer"},
    {10, RO, "offset"},
    {11, RO, "frequency"},
    {12, RO, "sys_jitter"},
    {13, RO, "clk_jitter"},
    {14, RO, "clock"},
    {15, RO, "processor"},
    {16, RO, "system"},
    {17, RO, "version"},
    {18, RO, "clk_wander"},
    {19, RO, "sys_var_list"},
    {20, RO, "tai"},
    {21, RO, "leapsec"},
    {22, RO, "expire"},
    {23, RO, "mintc"},
    {24, RO, "mru_enabled"},
    {25, RO, "mru_depth"},
    {26, RO, "mru_deepest"},
    {27, RO, "mru_mindepth"},
    {28, RO, "mru_maxage"},
    {29, RO, "mru_maxdepth"},
    {30, RO, "mru_mem"},
    {31, RO, "mru_maxmem"},
    {32, RO, "ss_uptime"},
    {33, RO, "ss_reset"},
    {34, RO, "ss_received"},
    {35, RO, "ss_thisver"},
    {36, RO, "ss_oldver"},
    {37, RO, "ss_badformat"},
    {38, RO, "ss_badauth"},
    {39, RO, "ss_declined"},
    {40, RO, "ss_restricted"},
    {41, RO, "ss_limited"},
    {42, RO, "ss_kodsent"},
    {43, RO, "ss_processed"},
    {44, RO, "peeradr"},
    {45, RO, "peermode"},
    {46, RO, "bcastdelay"},
    {47, RO, "authdelay"},
    {48, RO, "authkeys"},
    {49, RO, "authfreek"},
    {50, RO, "authklookups"},
    {51, RO, "authknotfound"},
    {52, RO, "authkuncached"},
    {53, RO, "authkexpired"},
    {54, RO, "authencrypts"},
    {55, RO, "authdecrypts"},
    {56, RO, "authreset"},
    {57, RO, "koffset"},
    {58, RO, "kfreq"},
    {59, RO, "kmaxerr"},
    {60, RO, "kesterr"},
    {61, RO, "kstflags"},
    {62, RO, "ktimeconst"},
    {63, RO, "kprecis"},
    {64, RO, "kfreqtol"},
    {65, RO, "kppsfreq"},
    {66, RO, "kppsstab"},
    {67, RO, "kppsjitter"},
    {68, RO, "kppscalibdur"},
    {69, RO, "kppscalibs"},
    {70, RO, "kppscaliberrs"},
    {71, RO, "kppsjitexc"},
    {72, RO, "kppsstbexc"},
    {73, RO, "iostats_reset"},
    {74, RO, "total_rbuf"},
    {75, RO, "free_rbuf"},
    {76, RO, "used_rbuf"},
    {77, RO, "rbuf_lowater"},
    {78, RO, "io_dropped"},
    {79, RO, "io_ignored"},
    {80, RO, "io_received"},
    {81, RO, "io_sent"},
    {82, RO, "io_sendfailed"},
    {83, RO, "io_wakeups"},
    {84, RO, "io_goodwakeups"},
    {85, RO, "timerstats_reset"},
    {86, RO, "timer_overruns"},
    {87, RO, "timer_xmts"},
    {88, RO, "fuzz"},
    {89, RO, "flags"},
    {90, RO, "host"},
    {91, RO, "update"},
    {92, RO, "cert"},
    {93, RO, "signature"},
    {94, RO, "until"},
    {95, RO, "ident"},
    {96, RO, "digest"},
    {0, EOV, ""},
};

// Codes in the order they are listed, not in numeric order, closed by a 0. Zero can serve as the
// end mark because row 0 of the table is padding and no real variable has that code.
const u_char def_sys_var[] = {17, 15, 16, 1,  2,  3,  4,  5,  6,  7,  14, 9,  8,  23, 10,
                              11, 12, 13, 18, 20, 21, 22, 90, 95, 89, 96, 93, 91, 92, 0};

// Indexed by code in the same way as sys_var. Codes 55 and 56 have names here but no case of their
// own in ctl_putpeer, which sends them together with code 54.
const ctl_var peer_var[] = {
    {0, PADDING, ""},         {1, RO, "config"},         {2, RO, "authenable"},
    {3, RO, "authentic"},     {4, RO, "srcadr"},         {5, RO, "srcport"},
    {6, RO, "dstadr"},        {7, RO, "dstport"},        {8, RO, "leap"},
    {9, RO, "hmode"},         {10, RO, "stratum"},       {11, RO, "ppoll"},
    {12, RO, "hpoll"},        {13, RO, "precision"},     {14, RO, "rootdelay"},
    {15, RO, "rootdisp"},     {16, RO, "refid"},         {17, RO, "reftime"},
    {18, RO, "org"},          {19, RO, "rec"},           {20, RO, "xleave"},
    {21, RO, "reach"},        {22, RO, "unreach"},       {23, RO, "timer"},
    {24, RO, "delay"},        {25, RO, "offset"},        {26, RO, "jitter"},
    {27, RO, "dispersion"},   {28, RO, "keyid"},         {29, RO, "filtdelay"},
    {30, RO, "filtoffset"},   {31, RO, "pmode"},         {32, RO, "received"},
    {33, RO, "sent"},         {34, RO, "filtdisp"},      {35, RO, "flash"},
    {36, RO, "ttl"},          {37, RO, "peer_var_list"}, {38, RO, "in"},
    {39, RO, "out"},          {40, RO, "headway"},       {41, RO, "bias"},
    {42, RO, "srchost"},      {43, RO, "timerec"},       {44, RO, "timereach"},
    {45, RO, "badauth"},      {46, RO, "bogusorg"},      {47, RO, "oldpkt"},
    {48, RO, "seldisp"},      {49, RO, "selbroken"},     {50, RO, "candidate"},
    {51, RO, "flags"},        {52, RO, "host"},          {53, RO, "valid"},
    {54, RO, "initsequence"}, {55, RO, "initkey"},       {56, RO, "timestamp"},
    {57, RO, "signature"},    {58, RO, "ident"},         {0, EOV, ""},
};

// Ends with 0 like the system list; every other entry must be a code from peer_var.
const u_char def_peer_var[] = {4,  5,  42, 6,  7,  39, 38, 8,  10, 13, 14, 15, 16, 17,
                               19, 21, 22, 9,  31, 12, 11, 40, 35, 28, 36, 25, 24, 27,
                               26, 20, 41, 29, 30, 34, 52, 51, 57, 53, 54, 58, 0};

// Indexed by code from ctl_putclock. The last name, clock_var_list, makes put_var_list print this
// very table followed by the clock's own kv_list.
const ctl_var clock_var[] = {
    {0, PADDING, ""},      {1, RO, "type"},
    {2, RO, "timecode"},   {3, RO, "poll"},
    {4, RO, "noreply"},    {5, RO, "badformat"},
    {6, RO, "baddata"},    {7, RO, "fudgetime1"},
    {8, RO, "fudgetime2"}, {9, RO, "stratum"},
    {10, RO, "refid"},     {11, RO, "flags"},
    {12, RO, "device"},    {13, RO, "clock_var_list"},
    {0, EOV, ""},
};

const u_char def_clock_var[] = {12, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0};

// Each table holds its highest code plus two rows, the padding row and the EOV row: 96 + 2 = 98
// for the system. The check catches a missing or extra row at build time but not two swapped rows,
// so the order has to be kept by hand.
static_assert(sizeof sys_var / sizeof sys_var[0] == CS_MAXCODE + 2, "98 system rows");
static_assert(sizeof peer_var / sizeof peer_var[0] == CP_MAXCODE + 2, "60 association rows");
static_assert(sizeof clock_var / sizeof clock_var[0] == CC_MAXCODE + 2, "15 clock rows");
// The sizes count octets, one per code, and include the closing 0, so the system list names 29
// variables.
static_assert(sizeof def_sys_var == 30 && sizeof def_peer_var == 41 && sizeof def_clock_var == 13,
              "default lists");

namespace {

// Clock source of the system status word by reference-clock type.
const u_char clocktypes[] = {6, 5, 4, 3, 2, 4, 4, 3, 2, 2, 4, 4, 4, 1, 2, 6, 4, 4, 9, 3, 4, 4, 1,
                             6, 6, 6, 4, 2, 4, 4, 4, 4, 2, 2, 2, 2, 3, 2, 4, 4, 2, 4, 4, 4, 4, 4};
// ctlsysstatus bounds its index by the size of this array, so a type of 46 or more falls back to
// source 0 instead of reading past the end.
static_assert(sizeof clocktypes == 46, "46 clock types");

// Filled by ctl_read_utsname and read for "processor" and "system". Until that call it is all
// zeros, so both variables come out as empty strings.
struct utsname utsnamebuf;

// The kernel's discipline values, read at most once per second.
struct timex ntx;
// The value of current_time at the last successful read; it means something only while ntx_valid
// is true.
u_long ntp_adjtime_time;
// Needed beside the time stamp because ntp_adjtime_time starts at 0, which could equal
// current_time before any read has taken place.
bool ntx_valid;
msyslog_limit adjtime_site = MSYSLOG_LIMIT("ntp_adjtime() for mode 6 query failed");

// Must be called before any use of ntx, as each kernel case in ctl_putsys does. A reply that asks
// for many kernel variables within one second then costs a single system call, and its values
// belong to the same reading.
void read_kernel()
{
    if (ntx_valid && ntp_adjtime_time == current_time)
        return;
    // Zeroing also clears the modes field, and with no mode bits set the call reads the kernel's
    // values without changing the clock.
    std::memset(&ntx, 0, sizeof ntx);
    // On failure the structure is cleared again, so the kernel variables are reported as zeros
    // rather than as half-filled data. The failed read is not cached: the next variable tries
    // again, which is why the log message goes through a rate limit.
    if (sysclock_ntp_adjtime(&ntx) < 0) {
        ntx_valid = false;
        std::memset(&ntx, 0, sizeof ntx);
        msyslog_limited(&adjtime_site, LOG_ERR, "ntp_adjtime() for mode 6 query failed: %m");
        return;
    }
    ntx_valid = true;
    ntp_adjtime_time = current_time;
}

// Kernel offsets and jitter in microseconds, whichever unit the kernel
// was left counting in by another program.
double kernel_usec(long v)
{
    // With STA_NANO set the kernel counts in nanoseconds, so 2500000 becomes 2500 microseconds;
    // without the flag the number is in microseconds already. The status must come from the same
    // reading as v.
    return (ntx.status & STA_NANO) ? static_cast<double>(v) * 1e-3 : static_cast<double>(v);
}

const char *digest_long_name(int nid)
{
    // OpenSSL returns null for a number it does not know. The empty string in its place lets
    // callers take strlen of the result without a test.
    const char *ln = OBJ_nid2ln(nid);
    return ln != nullptr ? ln : "";
}

// The long name of the public-key type of the signature digest number.
const char *signature_name(u_int32 flags)
{
    // The upper 16 bits of the flags carry an OpenSSL object number. For 0x029c0001 the shift
    // gives 668, sha256WithRSAEncryption, whose key type has the long name rsaEncryption.
    const int nid = static_cast<int>(flags >> 16);
    int pknid = 0;
    // The digest is not wanted, so its pointer is null. If the number is no known signature
    // algorithm, or has no key type, the name of the number itself is used instead.
    if (OBJ_find_sigid_algs(nid, nullptr, &pknid) && pknid != 0)
        return digest_long_name(pknid);
    return digest_long_name(nid);
}

// Appends a variable-name list item: the table's names, then the names of
// the second list, each while it fits into one fragment's data.
void put_var_list(const char *tag, const ctl_var *table, const ctl_var *extra)
{
    // The whole item, name and quotes included, is built here and handed over in one ctl_putdata
    // call, so the list is not split between fragments.
    char buf[CTL_MAX_DATA_LEN];
    const char *const end = buf + sizeof buf;
    const size_t tl = std::strlen(tag);
    if (tl + 4 > sizeof buf)
        return;
    char *s = buf;
    std::memcpy(s, tag, tl);
    s += tl;
    *s++ = '=';
    *s++ = '"';
    // Marks the place of the first name, so that add can tell whether a comma is due; an empty
    // list therefore has no leading comma.
    const char *const first = s;
    bool full = false;
    // Both loops append through this closure, which moves s forward. Once a name does not fit,
    // full makes it ignore the later names of that list as well, so what is sent is an unbroken
    // run from the list's start.
    auto add = [&](const char *name, size_t len) {
        if (full)
            return;
        // The extra 1 leaves room for the comma, and it is counted for the first name too, which
        // has none.
        if (s + len + 1 >= end) {
            full = true;
            return;
        }
        if (s != first)
            *s++ = ',';
        std::memcpy(s, name, len);
        s += len;
    };
    for (const ctl_var *k = table; !(k->flags & EOV); k++) {
        // Skips row 0, whose empty text would otherwise show up as an empty name.
        if (k->flags & PADDING)
            continue;
        add(k->text, std::strlen(k->text));
    }
    // The second list gets its own chance: a short user variable may still fit after a longer
    // table name was turned away.
    full = false;
    for (const ctl_var *k = extra; k != nullptr && !(k->flags & EOV); k++) {
        if (k->text == nullptr)
            continue;
        // Entries of the second list hold "name=value", and just the part before the equals sign
        // is listed. An entry without one is taken as a bare name.
        const char *eq = std::strchr(k->text, '=');
        add(k->text, eq != nullptr ? static_cast<size_t>(eq - k->text) : std::strlen(k->text));
    }
    if (s + 2 >= end)
        return;
    *s++ = '"';
    ctl_putdata(buf, static_cast<unsigned>(s - buf), 0);
}

double mru_kib(u_int entries)
{
    // Adding one half makes the callers' cast to an integer round to the nearest KiB: 1.7 becomes
    // 2.2 and is sent as 2, while 1.2 becomes 1.7 and is sent as 1.
    const double kib = static_cast<double>(entries) * sizeof(mon_entry) / 1024.0;
    return kib + 0.5;
}

// Sends two items for each certificate, "cert" with subject, issuer and flags, then "until". The
// pairs repeat under the same names, so their order is what ties an end time to its certificate.
void put_cert_list()
{
    for (const cert_info *cp = cinfo; cp != nullptr; cp = cp->link) {
        char buf[CTL_MAX_DATA_LEN];
        const int n = std::snprintf(buf, sizeof buf, "%s %s 0x%x", cp->subject ? cp->subject : "",
                                    cp->issuer ? cp->issuer : "", static_cast<u_int>(cp->flags));
        if (n < 0)
            continue;
        // snprintf returns the length the full text would have had. When that does not fit, the
        // length is cut to what was really written, without the terminator, so that ctl_putstr
        // does not read past buf.
        const size_t len =
            static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1;
        ctl_putstr(sys_var[92].text, buf, len);
        ctl_putfs(sys_var[94].text, cp->last);
    }
}

}  // namespace

// If uname fails the buffer is cleared, which keeps the strlen calls in ctl_putsys on valid, empty
// strings.
void ctl_read_utsname(void)
{
    if (uname(&utsnamebuf) != 0)
        std::memset(&utsnamebuf, 0, sizeof utsnamebuf);
}

// Makes the next kernel variable ask the kernel again even within the same second, for use when
// the cached values may no longer hold.
void ctl_forget_kernel_read(void) { ntx_valid = false; }

// ---- status words ----

u_short ctlsysstatus(void)
{
    u_char source = 0;
    if (sys_peer != nullptr) {
        // A nonzero sstclktype on the peer wins over the table. Without a system peer, or with a
        // type outside the table, the source stays 0.
        if (sys_peer->sstclktype != 0)
            source = sys_peer->sstclktype;
        else if (sys_peer->refclktype < sizeof clocktypes)
            source = clocktypes[sys_peer->refclktype];
    }
    return CTL_SYS_STATUS(sys_leap, source, ctl_sys_num_events, ctl_sys_last_event);
}

u_short ctlpeerstatus(struct peer *p)
{
    // Keeps the low three bits, the selection state, so that a larger value cannot spill into the
    // flag bits that are OR-ed in below.
    u_short pst = p->status & 0x7;
    if (p->flags & FLAG_CONFIG)
        pst |= CTL_PST_CONFIG;
    if (p->keyid != 0)
        pst |= CTL_PST_AUTHENABLE;
    if (p->flags & FLAG_AUTHENTIC)
        pst |= CTL_PST_AUTHENTIC;
    if (p->reach != 0)
        pst |= CTL_PST_REACH;
    // One bit stands for four kinds of association: broadcast, multicast, manycast and pool.
    if (p->cast_flags & (MDF_BCAST | MDF_MCAST | MDF_ACAST | MDF_POOL))
        pst |= CTL_PST_BCAST;
    return CTL_PEER_STATUS(pst, p->num_events, p->last_event);
}

u_short ctlclkstatus(struct refclockstat *pcs)
{
    return CTL_CLK_STATUS(pcs->lastevent, pcs->currentstatus);
}

// ---- system variables ----

void ctl_putsys(int varid)
{
    // The range test guards the table lookup below it. It shuts out the padding row at 0 and the
    // EOV row at CS_MAXCODE + 1; such codes send nothing.
    if (varid < 1 || varid > CS_MAXCODE)
        return;
    const char *tag = sys_var[varid].text;
    l_fp tmp;
    switch (varid) {
    case 1: ctl_putuint(tag, sys_leap); break;
    case 2: ctl_putuint(tag, sys_stratum); break;
    case 3: ctl_putint(tag, sys_precision); break;
    // Delays, offsets and jitter are kept in seconds and sent in milliseconds, hence the factor
    // 1e3 here and in the cases like it: 0.0125 is sent as 12.5.
    case 4: ctl_putdblf(tag, ctl_def_dbl_fmt, sys_rootdelay * 1e3); break;
    case 5: ctl_putdblf(tag, ctl_def_dbl_fmt, sys_rootdisp * 1e3); break;
    case 6:
        // At stratum 2 and above the reference id is handled as the IPv4-style address of the
        // upstream server. At stratum 0 or 1, or when unsynchronized, it goes to ctl_putrefid
        // instead.
        if (sys_stratum > 1 && sys_stratum < STRATUM_UNSPEC)
            ctl_putadr(tag, sys_refid, nullptr);
        else
            ctl_putrefid(tag, sys_refid);
        break;
    case 7: ctl_putts(tag, &sys_reftime); break;
    case 8: ctl_putuint(tag, sys_poll); break;
    case 9: ctl_putuint(tag, sys_peer != nullptr ? sys_peer->associd : 0); break;
    case 10: ctl_putdblf(tag, ctl_def_dbl6_fmt, last_offset * 1e3); break;
    // The frequency is held as a plain ratio and sent in parts per million: 0.000025 becomes 25.
    // The wander in case 18 is scaled the same way.
    case 11: ctl_putdblf(tag, ctl_def_dbl_fmt, drift_comp * 1e6); break;
    case 12: ctl_putdblf(tag, ctl_def_dbl6_fmt, sys_jitter * 1e3); break;
    case 13: ctl_putdblf(tag, ctl_def_dbl_fmt, clock_jitter * 1e3); break;
    case 14:
        // The clock is read when this variable is written, so it is not tied to the moment at
        // which other values of the reply were taken.
        get_systime(&tmp);
        ctl_putts(tag, &tmp);
        break;
    case 15: ctl_putstr(tag, utsnamebuf.machine, std::strlen(utsnamebuf.machine)); break;
    case 16: {
        // Both array sizes already count a terminator, so the buffer has room for the two longest
        // names, the slash and the end mark, and the text is not cut.
        char buf[sizeof utsnamebuf.sysname + sizeof utsnamebuf.release + 2];
        const int n =
            std::snprintf(buf, sizeof buf, "%s/%s", utsnamebuf.sysname, utsnamebuf.release);
        ctl_putstr(tag, buf, n > 0 ? std::strlen(buf) : 0);
        break;
    }
    case 17: ctl_putstr(tag, Version, std::strlen(Version)); break;
    case 18: ctl_putdblf(tag, ctl_def_dbl_fmt, clock_stability * 1e6); break;
    case 19: put_var_list(tag, sys_var, ext_sys_var); break;
    case 20:
        // A TAI offset of 0 counts as unknown, and the variable is left out rather than sent as 0.
        if (sys_tai != 0)
            ctl_putuint(tag, sys_tai);
        break;
    case 21:
    case 22: {
        leap_signature_t lsig;
        leapsec_getsig(&lsig);
        // Both variables come from one leap-second record: ttime for "leapsec", etime for
        // "expire". A zero time is not sent.
        const u_int32 t = varid == 21 ? lsig.ttime : lsig.etime;
        if (t != 0)
            ctl_putfs(tag, t);
        break;
    }
    case 23: ctl_putuint(tag, ntp_minpoll); break;
    case 24: ctl_puthex(tag, mon_enabled); break;
    case 25: ctl_putuint(tag, mru_entries); break;
    case 26: ctl_putuint(tag, mru_peakentries); break;
    case 27: ctl_putuint(tag, mru_mindepth); break;
    case 28: ctl_putint(tag, mru_maxage); break;
    case 29: ctl_putuint(tag, mru_maxdepth); break;
    case 30: ctl_putuint(tag, static_cast<u_long>(mru_kib(mru_entries))); break;
    case 31: ctl_putuint(tag, static_cast<u_long>(mru_kib(mru_maxdepth))); break;
    case 32: ctl_putuint(tag, current_time); break;
    // Sent as seconds elapsed since the counters were last reset, not as a time of day. The other
    // reset variables, such as authreset and iostats_reset, are worked out in the same way.
    case 33: ctl_putuint(tag, current_time - sys_stattime); break;
    case 34: ctl_putuint(tag, sys_received); break;
    case 35: ctl_putuint(tag, sys_newversion); break;
    case 36: ctl_putuint(tag, sys_oldversion); break;
    case 37: ctl_putuint(tag, sys_badlength); break;
    case 38: ctl_putuint(tag, sys_badauth); break;
    case 39: ctl_putuint(tag, sys_declined); break;
    case 40: ctl_putuint(tag, sys_restricted); break;
    case 41: ctl_putuint(tag, sys_limitrejected); break;
    case 42: ctl_putuint(tag, sys_kodsent); break;
    case 43: ctl_putuint(tag, sys_processed); break;
    case 44: {
        // This placeholder is sent when there is no system peer or the peer has no local address,
        // so the variable is present in either state.
        const char *ss = "0.0.0.0:0";
        if (sys_peer != nullptr && sys_peer->dstadr != nullptr)
            ss = sockporttoa(&sys_peer->srcadr);
        ctl_putunqstr(tag, ss, std::strlen(ss));
        break;
    }
    case 45: ctl_putuint(tag, sys_peer != nullptr ? sys_peer->hmode : 0); break;
    case 46: ctl_putdblf(tag, ctl_def_dbl_fmt, sys_bdelay * 1e3); break;
    case 47: {
        double d;
        LFPTOD(&sys_authdelay, d);
        ctl_putdblf(tag, ctl_def_dbl_fmt, d * 1e3);
        break;
    }
    case 48: ctl_putuint(tag, authnumkeys); break;
    case 49: ctl_putuint(tag, static_cast<u_long>(authnumfreekeys)); break;
    case 50: ctl_putuint(tag, authkeylookups); break;
    case 51: ctl_putuint(tag, authkeynotfound); break;
    case 52: ctl_putuint(tag, authkeyuncached); break;
    case 53: ctl_putuint(tag, authkeyexpired); break;
    case 54: ctl_putuint(tag, authencryptions); break;
    case 55: ctl_putuint(tag, authdecryptions); break;
    case 56: ctl_putuint(tag, current_time - auth_timereset); break;
    case 57:
        read_kernel();
        // Two steps lead to milliseconds: kernel_usec evens out the kernel's unit, then 1e-3
        // scales. With STA_NANO, 2500000 gives 2500 and then 2.5.
        ctl_putdblf(tag, ctl_def_sfp_fmt, kernel_usec(ntx.offset) * 1e-3);
        break;
    case 58:
        read_kernel();
        // The kernel keeps frequencies in parts per million with 16 fraction bits, so 1638400 /
        // 65536 is sent as 25. The tolerance, PPS frequency and stability use the same scale.
        ctl_putdblf(tag, ctl_def_sfp_fmt, static_cast<double>(ntx.freq) / 65536.0);
        break;
    case 59:
        read_kernel();
        // maxerror, esterror and precision are in microseconds whatever STA_NANO says, so they are
        // divided by 1000 directly and do not pass through kernel_usec.
        ctl_putdblf(tag, "%.6g", static_cast<double>(ntx.maxerror) * 1e-3);
        break;
    case 60:
        read_kernel();
        ctl_putdblf(tag, "%.6g", static_cast<double>(ntx.esterror) * 1e-3);
        break;
    case 61: {
        read_kernel();
        const char *ss = k_st_flags(static_cast<u_int32>(ntx.status));
        ctl_putstr(tag, ss, std::strlen(ss));
        break;
    }
    case 62:
        read_kernel();
        ctl_putint(tag, ntx.constant);
        break;
    case 63:
        read_kernel();
        ctl_putdblf(tag, "%.6g", static_cast<double>(ntx.precision) * 1e-3);
        break;
    case 64:
        read_kernel();
        ctl_putdblf(tag, ctl_def_sfp_fmt, static_cast<double>(ntx.tolerance) / 65536.0);
        break;
    case 65:
    case 66:
    case 67:
    case 68:
    case 69:
    case 70:
    case 71:
    case 72:
        read_kernel();
        // A shift of 0 is taken to mean that the kernel has no PPS discipline running, and all
        // eight PPS variables are then sent as a plain 0. The inner switch can therefore rely on a
        // nonzero shift.
        if (ntx.shift == 0) {
            ctl_putint(tag, 0);
            break;
        }
        switch (varid) {
        case 65:
            ctl_putdblf(tag, ctl_def_sfp_fmt, static_cast<double>(ntx.ppsfreq) / 65536.0);
            break;
        case 66:
            ctl_putdblf(tag, ctl_def_sfp_fmt, static_cast<double>(ntx.stabil) / 65536.0);
            break;
        case 67: ctl_putdblf(tag, ctl_def_dbl_fmt, kernel_usec(ntx.jitter) * 1e-3); break;
        // The calibration interval is a power of two seconds, so a shift of 4 is sent as 16. The
        // bounds keep a negative or too large shift out of the shift operation, where the result
        // would be undefined.
        case 68: ctl_putint(tag, (ntx.shift > 0 && ntx.shift < 31) ? (1L << ntx.shift) : 0); break;
        case 69: ctl_putint(tag, ntx.calcnt); break;
        case 70: ctl_putint(tag, ntx.errcnt); break;
        case 71: ctl_putint(tag, ntx.jitcnt); break;
        default: ctl_putint(tag, ntx.stbcnt); break;
        }
        break;
    case 73: ctl_putuint(tag, current_time - io_timereset); break;
    case 74: ctl_putuint(tag, total_recvbuffs()); break;
    case 75: ctl_putuint(tag, free_recvbuffs()); break;
    case 76: ctl_putuint(tag, full_recvbuffs()); break;
    case 77: ctl_putuint(tag, lowater_additions()); break;
    case 78: ctl_putuint(tag, packets_dropped); break;
    case 79: ctl_putuint(tag, packets_ignored); break;
    case 80: ctl_putuint(tag, packets_received); break;
    case 81: ctl_putuint(tag, packets_sent); break;
    case 82: ctl_putuint(tag, packets_notsent); break;
    case 83: ctl_putuint(tag, handler_calls); break;
    case 84: ctl_putuint(tag, handler_pkts); break;
    case 85: ctl_putuint(tag, current_time - timer_timereset); break;
    case 86: ctl_putuint(tag, alarm_overflow); break;
    case 87: ctl_putuint(tag, timer_xmtcalls); break;
    case 88: ctl_putdblf(tag, ctl_def_dbl_fmt, sys_fuzz * 1e3); break;
    case 89:
        // Zero flags mean that Autokey is not in use. The variable is then absent, as are
        // "signature" and "digest", which test the same word.
        if (crypto_flags != 0)
            ctl_puthex(tag, crypto_flags);
        break;
    case 90:
        if (hostval.ptr != nullptr) {
            const char *h = reinterpret_cast<const char *>(hostval.ptr);
            // The length is capped at 256 octets, so the scan ends there even if the host value
            // has no terminator.
            ctl_putstr(tag, h, strnlen(h, 256));
        }
        break;
    case 91:
        // The stamp is kept in network byte order and must be converted before it is formatted as
        // a time.
        if (hostval.tstamp != 0)
            ctl_putfs(tag, ntohl(hostval.tstamp));
        break;
    case 92: put_cert_list(); break;
    case 93:
        if (crypto_flags != 0) {
            const char *ss = signature_name(crypto_flags);
            ctl_putstr(tag, ss, std::strlen(ss));
        }
        break;
    case 95:
        if (sys_ident != nullptr)
            ctl_putstr(tag, sys_ident, std::strlen(sys_ident));
        break;
    case 96:
        if (crypto_flags != 0) {
            const char *ss = digest_long_name(crypto_nid);
            ctl_putstr(tag, ss, std::strlen(ss));
        }
        break;
    default:  // 94 "until" is sent only within "cert"
        break;
    }
}

// ---- association variables ----

void ctl_putpeer(int id, struct peer *p)
{
    // Plays the same part as the test in ctl_putsys: row 0 and the end row cannot be reached, and
    // an unknown code sends nothing.
    if (id < 1 || id > CP_MAXCODE)
        return;
    const char *tag = peer_var[id].text;
    switch (id) {
    case 1: ctl_putuint(tag, !(p->flags & FLAG_PREEMPT)); break;
    case 2: ctl_putuint(tag, p->keyid == 0); break;
    case 3: ctl_putuint(tag, !!(p->flags & FLAG_AUTHENTIC)); break;
    case 4: ctl_putadr(tag, 0, &p->srcadr); break;
    case 5: ctl_putuint(tag, SRCPORT(&p->srcadr)); break;
    case 6:
        // An association without a local interface still sends the variable, with a null address;
        // "dstport" then sends 0.
        if (p->dstadr != nullptr)
            ctl_putadr(tag, 0, &p->dstadr->sin);
        else
            ctl_putadr(tag, 0, nullptr);
        break;
    case 7: ctl_putuint(tag, p->dstadr != nullptr ? SRCPORT(&p->dstadr->sin) : 0); break;
    case 8: ctl_putuint(tag, p->leap); break;
    case 9: ctl_putuint(tag, p->hmode); break;
    case 10: ctl_putuint(tag, p->stratum); break;
    case 11: ctl_putuint(tag, p->ppoll); break;
    case 12: ctl_putuint(tag, p->hpoll); break;
    case 13: ctl_putint(tag, p->precision); break;
    case 14: ctl_putdblf(tag, ctl_def_dbl_fmt, p->rootdelay * 1e3); break;
    case 15: ctl_putdblf(tag, ctl_def_dbl_fmt, p->rootdisp * 1e3); break;
    case 16:
        // Reference clocks are tested first, so their id goes to ctl_putrefid whatever stratum
        // they claim. For network peers the stratum decides, as it does for the system's refid.
        if (p->flags & FLAG_REFCLOCK)
            ctl_putrefid(tag, p->refid);
        else if (p->stratum > 1 && p->stratum < STRATUM_UNSPEC)
            ctl_putadr(tag, p->refid, nullptr);
        else
            ctl_putrefid(tag, p->refid);
        break;
    case 17: ctl_putts(tag, &p->reftime); break;
    case 18: ctl_putts(tag, &p->aorg); break;
    case 19: ctl_putts(tag, &p->dst); break;
    case 20:
        // Zero means there is no interleave delay to report. This variable and "bias" are dropped
        // in that case instead of being sent as 0.
        if (p->xleave != 0)
            ctl_putdblf(tag, ctl_def_dbl_fmt, p->xleave * 1e3);
        break;
    case 21: ctl_puthex(tag, p->reach); break;
    case 22: ctl_putuint(tag, static_cast<u_long>(p->unreach)); break;
    case 23: ctl_putuint(tag, p->nextdate - current_time); break;
    case 24: ctl_putdblf(tag, ctl_def_dbl_fmt, p->delay * 1e3); break;
    case 25: ctl_putdblf(tag, ctl_def_dbl_fmt, p->offset * 1e3); break;
    case 26: ctl_putdblf(tag, ctl_def_dbl_fmt, p->jitter * 1e3); break;
    case 27: ctl_putdblf(tag, ctl_def_dbl_fmt, p->disp * 1e3); break;
    case 28:
        // Key numbers above NTP_MAXKEY are not those of configured symmetric keys, and they are
        // written in hexadecimal to set them apart.
        if (p->keyid > NTP_MAXKEY)
            ctl_puthex(tag, p->keyid);
        else
            ctl_putuint(tag, p->keyid);
        break;
    case 29: ctl_putarray(tag, p->filter_delay, p->filter_nextpt); break;
    case 30: ctl_putarray(tag, p->filter_offset, p->filter_nextpt); break;
    case 31: ctl_putuint(tag, p->pmode); break;
    case 32: ctl_putuint(tag, p->received); break;
    case 33: ctl_putuint(tag, p->sent); break;
    case 34: ctl_putarray(tag, p->filter_disp, p->filter_nextpt); break;
    case 35: ctl_puthex(tag, static_cast<u_long>(p->flash)); break;
    case 36:
        // The field has two meanings. For a reference clock it is sent as it stands; for a network
        // peer it is an index into sys_ttl, and just the values 1 to 7 are looked up, so an index
        // of 0 sends nothing.
        if (p->flags & FLAG_REFCLOCK)
            ctl_putuint(tag, p->ttl);
        else if (p->ttl > 0 && p->ttl < 8)
            ctl_putint(tag, sys_ttl[p->ttl]);
        break;
    case 37: put_var_list(tag, peer_var, nullptr); break;
    case 38:
        if (p->r21 > 0)
            ctl_putdblf(tag, ctl_def_dbl_fmt, p->r21 / 1e3);
        break;
    case 39:
        if (p->r34 > 0)
            ctl_putdblf(tag, ctl_def_dbl_fmt, p->r34 / 1e3);
        break;
    case 40: ctl_putuint(tag, static_cast<u_long>(p->throttle)); break;
    case 41:
        if (p->bias != 0)
            ctl_putdblf(tag, ctl_def_dbl_fmt, p->bias * 1e3);
        break;
    case 42:
        if (p->hostname != nullptr)
            ctl_putstr(tag, p->hostname, std::strlen(p->hostname));
        break;
    case 43: ctl_putuint(tag, current_time - p->timereceived); break;
    case 44: ctl_putuint(tag, current_time - p->timereachable); break;
    case 45: ctl_putuint(tag, p->badauth); break;
    case 46: ctl_putuint(tag, p->bogusorg); break;
    case 47: ctl_putuint(tag, p->oldpkt); break;
    case 48: ctl_putuint(tag, p->seldisptoolarge); break;
    case 49: ctl_putuint(tag, p->selbroken); break;
    case 50: ctl_putuint(tag, p->status); break;
    case 51:
        if (p->crypto != 0)
            ctl_puthex(tag, p->crypto);
        break;
    case 52:
        if (p->subject != nullptr)
            ctl_putstr(tag, p->subject, std::strlen(p->subject));
        break;
    case 54:
        // The value's length is in network order like its stamps; the
        // autokey record itself is kept in host order (the receive path
        // counts its sequence down).
        if (p->recval.ptr != nullptr && ntohl(p->recval.vallen) >= sizeof(autokey)) {
            // The record is copied out of the untyped buffer instead of being read through a cast
            // pointer, so the buffer's alignment does not matter. The length test before it
            // ensures a whole record is there to copy.
            autokey ap;
            std::memcpy(&ap, p->recval.ptr, sizeof ap);
            ctl_putint(tag, static_cast<long>(ap.seq));
            // One request for "initsequence" yields three items, so that sequence, key and time
            // stamp come from the same received value.
            ctl_puthex(peer_var[55].text, ap.key);
            ctl_putfs(peer_var[56].text, ntohl(p->recval.tstamp));
        }
        break;
    case 57:
        if (p->crypto != 0) {
            const char *ss = signature_name(p->crypto);
            ctl_putstr(tag, ss, std::strlen(ss));
        }
        break;
    case 58:
        if (p->ident != nullptr)
            ctl_putstr(tag, p->ident, std::strlen(p->ident));
        break;
    default:  // 53 "valid", 55 and 56 within "initsequence"
        break;
    }
}

// ---- reference-clock variables ----

void ctl_putclock(int id, struct refclockstat *pcs, int mustput)
{
    if (id < 1 || id > CC_MAXCODE)
        return;
    const char *tag = clock_var[id].text;
    // Treats a null and an empty description alike; "type" and "device" both depend on the answer.
    const bool has_desc = pcs->clockdesc != nullptr && pcs->clockdesc[0] != '\0';
    switch (id) {
    case 1:
        // The type number stands in for a missing description, so it is normally sent just when
        // there is none; mustput sends it regardless.
        if (mustput || !has_desc)
            ctl_putuint(tag, pcs->type);
        break;
    // With no last timecode the length is forced to 0, so a leftover lencode cannot go along with
    // a null pointer.
    case 2: ctl_putstr(tag, pcs->p_lastcode, pcs->p_lastcode != nullptr ? pcs->lencode : 0); break;
    case 3: ctl_putuint(tag, pcs->polls); break;
    case 4: ctl_putuint(tag, pcs->noresponse); break;
    case 5: ctl_putuint(tag, pcs->badformat); break;
    case 6: ctl_putuint(tag, pcs->baddata); break;
    case 7:
        if (mustput || (pcs->haveflags & CLK_HAVETIME1))
            ctl_putdblf(tag, ctl_def_dbl_fmt, pcs->fudgetime1 * 1e3);
        break;
    case 8:
        if (mustput || (pcs->haveflags & CLK_HAVETIME2))
            ctl_putdblf(tag, ctl_def_dbl_fmt, pcs->fudgetime2 * 1e3);
        break;
    case 9:
        if (mustput || (pcs->haveflags & CLK_HAVEVAL1))
            ctl_putint(tag, pcs->fudgeval1);
        break;
    case 10:
        if (mustput || (pcs->haveflags & CLK_HAVEVAL2)) {
            // fudgeval1 is what the "stratum" variable reports, so the choice follows the rule
            // used elsewhere: above 1 the id is written as an address, otherwise by ctl_putrefid.
            if (pcs->fudgeval1 > 1)
                ctl_putadr(tag, pcs->fudgeval2, nullptr);
            else
                ctl_putrefid(tag, pcs->fudgeval2);
        }
        break;
    case 11: ctl_putuint(tag, pcs->flags); break;
    case 12:
        if (has_desc)
            ctl_putstr(tag, pcs->clockdesc, std::strlen(pcs->clockdesc));
        else if (mustput)
            ctl_putdata(tag, static_cast<unsigned>(std::strlen(tag)), 0);
        break;
    case 13: put_var_list(tag, clock_var, pcs->kv_list); break;
    default: break;
    }
}

// ---- growable variable lists ----

u_short count_var(const ctl_var *k)
{
    if (k == nullptr)
        return 0;
    u_int c = 0;
    while (!(k[c].flags & EOV))
        c++;
    // The count is used as the 16-bit code of the next entry, so a larger one stops the daemon
    // instead of being cut silently.
    INSIST(c <= 0xffff);
    return static_cast<u_short>(c);
}

// Appends an entry whose text is a zeroed buffer of size octets for the caller to fill; the buffer
// belongs to the list and is released by free_varlist. The flags in def must not contain EOV, or
// later scans would stop at the new entry and lose it.
char *add_var(ctl_var **kv, u_long size, u_short def)
{
    const u_short c = count_var(*kv);
    // Two slots beyond the old count are needed, one for the new entry and one for the end mark.
    // Starting from null, c is 0 and two slots are allocated: k[0] becomes the entry and k[1] the
    // EOV entry.
    ctl_var *k =
        static_cast<ctl_var *>(erealloc(*kv, (static_cast<size_t>(c) + 2) * sizeof(ctl_var)));
    *kv = k;
    char *buf = static_cast<char *>(emalloc_zero(size > 0 ? size : 1));
    // Overwrites the old EOV entry, so the end mark has to be written again in the next slot
    // before anyone scans the list.
    k[c].code = c;
    k[c].flags = def;
    k[c].text = buf;
    k[c + 1].code = 0;
    k[c + 1].flags = EOV;
    k[c + 1].text = nullptr;
    return buf;
}

namespace {

// The length of a "name=value" text's name.
size_t name_len(const char *t)
{
    // set_var compares names by this length, so stored text with and without a value can match the
    // same name.
    const char *eq = std::strchr(t, '=');
    return eq != nullptr ? static_cast<size_t>(eq - t) : std::strlen(t);
}

// A zero-terminated copy of at most size octets of data.
char *copy_text(const char *data, u_long size)
{
    // The size must be at least 1, which set_var makes sure of; with 0 the subtraction below would
    // wrap around. At most size - 1 octets are copied into the zeroed buffer, so its last octet
    // remains as the terminator.
    char *t = static_cast<char *>(emalloc_zero(size));
    std::memcpy(t, data, strnlen(data, size - 1));
    return t;
}

}  // namespace

// Replaces the entry with the same name, or appends one if there is none. The size has to count
// the terminator: "leap=1" needs 7, and with 6 the final digit would be cut off. Null data or a
// zero size changes nothing.
void set_var(ctl_var **kv, const char *data, u_long size, u_short def)
{
    if (data == nullptr || size == 0)
        return;
    const size_t len = strnlen(data, size);
    ctl_var *k = *kv;
    if (k != nullptr) {
        for (; !(k->flags & EOV); k++) {
            // An entry without text is a free slot and takes the new variable at once, so the
            // array does not have to grow.
            if (k->text == nullptr) {
                k->text = copy_text(data, size);
                k->flags = def;
                return;
            }
            const size_t nl = name_len(k->text);
            size_t dl = 0;
            // Finds the end of the new name without going past len, since data need not be
            // terminated within its size.
            while (dl < len && data[dl] != '=')
                dl++;
            // The lengths must agree before the octets are compared. Otherwise "leap=1" would
            // replace "leapsec=5", whose name begins with the same four letters but is seven long.
            if (nl == dl && std::strncmp(k->text, data, nl) == 0) {
                // The old text is freed before the new one is copied, so data must not point into
                // the entry being replaced. Pointers obtained earlier from get_ext_sys_var for
                // this name become invalid here.
                std::free(const_cast<char *>(k->text));
                k->text = copy_text(data, size);
                k->flags = def;
                return;
            }
        }
    }
    // Reached when the list is null or has no such name. The new buffer is zeroed and one octet is
    // held back from the copy, which leaves the text terminated.
    char *t = add_var(kv, size, def);
    std::memcpy(t, data, strnlen(data, size - 1));
}

void set_sys_var(const char *data, u_long size, u_short def)
{
    set_var(&ext_sys_var, data, size, def);
}

// Returns a pointer into the list's own text, not a copy, so it must not be freed and lasts only
// until that variable is set again or the list is freed. The result is null if the name is
// unknown.
const char *get_ext_sys_var(const char *tag)
{
    if (ext_sys_var == nullptr || tag == nullptr)
        return nullptr;
    const size_t c = std::strlen(tag);
    for (const ctl_var *v = ext_sys_var; !(v->flags & EOV); v++) {
        // Compares just the length of the tag, so longer names pass as well; the character that
        // follows decides. For "leap" against "leapsec=5" it is 's', and the search goes on.
        if (v->text == nullptr || std::strncmp(tag, v->text, c) != 0)
            continue;
        if (v->text[c] == '=')
            return v->text + c + 1;
        // A variable stored without an equals sign exists but has no value; the pointer to its
        // terminator gives an empty string, which callers can tell from null.
        if (v->text[c] == '\0')
            return v->text + c;
    }
    return nullptr;
}

// Frees each text and then the array, in that order because the array holds the pointers. The
// texts must come from the malloc family, as those of add_var and set_var do, and the caller has
// to drop its own pointer to the list afterwards.
void free_varlist(ctl_var *kv)
{
    if (kv == nullptr)
        return;
    for (ctl_var *k = kv; !(k->flags & EOV); k++)
        std::free(const_cast<char *>(k->text));
    std::free(kv);
}
