// Texts of status words, event codes and flag bits.
#include "ntp_status.h"

#include <cerrno>
#include <cstdio>
#include <sys/timex.h>

#include "lib_strbuf.h"

// Turns status words, event codes and flag masks into text by searching constant tables. getcode
// scans a table up to its row with code -1, whose string starts the text of an unlisted code,
// while decode_bitflags takes a row count and joins the names of the set bits. statustoa cuts a
// status word into fields and combines both kinds of lookup, and eventstr picks a table by the
// class bit of the event number. Built text lives in the shared buffers of lib_getbuf, which are
// reused in turn, so a caller must copy what it wants to keep.
const codestring leap_codes[] = {
    {0, "leap_none"}, {1, "leap_add_sec"}, {2, "leap_del_sec"}, {3, "leap_alarm"}, {-1, "leap"},
};

// The field looked up here is six bits wide and has far more values than there are rows; a value
// without a row reads as sync_ and its number.
const codestring sync_codes[] = {
    {CTL_SST_TS_UNSPEC, "sync_unspec"},
    {CTL_SST_TS_PPS, "sync_pps"},
    {CTL_SST_TS_LF_RADIO, "sync_lf_radio"},
    {CTL_SST_TS_HF_RADIO, "sync_hf_radio"},
    {CTL_SST_TS_UHF_RADIO, "sync_uhf_radio"},
    {CTL_SST_TS_LOCAL, "sync_local"},
    {CTL_SST_TS_NTP, "sync_ntp"},
    {CTL_SST_TS_OTHER, "sync_other"},
    {CTL_SST_TS_WRISTWATCH, "sync_wristwatch"},
    {CTL_SST_TS_TELEPHONE, "sync_telephone"},
    {-1, "sync"},
};

const codestring select_codes[] = {
    {CTL_PST_SEL_REJECT, "sel_reject"},
    {CTL_PST_SEL_FALSETICK, "sel_falsetick"},
    {CTL_PST_SEL_EXCESS, "sel_excess"},
    {CTL_PST_SEL_OUTLYER, "sel_outlyer"},
    {CTL_PST_SEL_CANDIDATE, "sel_candidate"},
    {CTL_PST_SEL_BACKUP, "sel_backup"},
    {CTL_PST_SEL_SYSPEER, "sel_sys.peer"},
    {CTL_PST_SEL_PPS, "sel_pps.peer"},
    {-1, "sel"},
};

// statustoa looks up a four-bit field here, eventstr a whole number, so a row above 15 could be
// reached through eventstr alone.
const codestring sys_codes[] = {
    {EVNT_UNSPEC, "unspecified"},
    {EVNT_NSET, "freq_not_set"},
    {EVNT_FSET, "freq_set"},
    {EVNT_SPIK, "spike_detect"},
    {EVNT_FREQ, "freq_mode"},
    {EVNT_SYNC, "clock_sync"},
    {EVNT_SYSRESTART, "restart"},
    {EVNT_SYSFAULT, "panic_stop"},
    {EVNT_NOPEER, "no_sys_peer"},
    {EVNT_ARMED, "leap_armed"},
    {EVNT_DISARMED, "leap_disarmed"},
    {EVNT_LEAP, "leap_event"},
    {EVNT_CLOCKRESET, "clock_step"},
    {EVNT_KERN, "kern"},
    {EVNT_TAI, "TAI"},
    {EVNT_LEAPVAL, "stale_leapsecond_values"},
    {-1, ""},
};

// Rows hold the event number without PEER_EVENT.
const codestring peer_codes[] = {
    {PEVNT_MOBIL & ~PEER_EVENT, "mobilize"},        {PEVNT_DEMOBIL & ~PEER_EVENT, "demobilize"},
    {PEVNT_UNREACH & ~PEER_EVENT, "unreachable"},   {PEVNT_REACH & ~PEER_EVENT, "reachable"},
    {PEVNT_RESTART & ~PEER_EVENT, "restart"},       {PEVNT_REPLY & ~PEER_EVENT, "no_reply"},
    {PEVNT_RATE & ~PEER_EVENT, "rate_exceeded"},    {PEVNT_DENY & ~PEER_EVENT, "access_denied"},
    {PEVNT_ARMED & ~PEER_EVENT, "leap_armed"},      {PEVNT_NEWPEER & ~PEER_EVENT, "sys_peer"},
    {PEVNT_CLOCK & ~PEER_EVENT, "clock_event"},     {PEVNT_AUTH & ~PEER_EVENT, "bad_auth"},
    {PEVNT_POPCORN & ~PEER_EVENT, "popcorn"},       {PEVNT_XLEAVE & ~PEER_EVENT, "interleave_mode"},
    {PEVNT_XERR & ~PEER_EVENT, "interleave_error"}, {-1, ""},
};

const codestring clock_codes[] = {
    {CEVNT_NOMINAL, "clk_unspec"},      {CEVNT_TIMEOUT, "clk_no_reply"},
    {CEVNT_BADREPLY, "clk_bad_format"}, {CEVNT_FAULT, "clk_fault"},
    {CEVNT_PROP, "clk_bad_signal"},     {CEVNT_BADDATE, "clk_bad_date"},
    {CEVNT_BADTIME, "clk_bad_time"},    {-1, "clk"},
};

// Rows hold the result number without CRPT_EVENT.
const codestring crypto_codes[] = {
    {XEVNT_OK & ~CRPT_EVENT, "success"},
    {XEVNT_LEN & ~CRPT_EVENT, "bad_field_format_or_length"},
    {XEVNT_TSP & ~CRPT_EVENT, "bad_timestamp"},
    {XEVNT_FSP & ~CRPT_EVENT, "bad_filestamp"},
    {XEVNT_PUB & ~CRPT_EVENT, "bad_or_missing_public_key"},
    {XEVNT_MD & ~CRPT_EVENT, "unsupported_digest_type"},
    {XEVNT_KEY & ~CRPT_EVENT, "unsupported_identity_type"},
    {XEVNT_SGL & ~CRPT_EVENT, "bad_signature_length"},
    {XEVNT_SIG & ~CRPT_EVENT, "signature_not_verified"},
    {XEVNT_VFY & ~CRPT_EVENT, "certificate_not_verified"},
    {XEVNT_PER & ~CRPT_EVENT, "host_certificate_expired"},
    {XEVNT_CKY & ~CRPT_EVENT, "bad_or_missing_cookie"},
    {XEVNT_DAT & ~CRPT_EVENT, "bad_or_missing_leapseconds"},
    {XEVNT_CRT & ~CRPT_EVENT, "bad_or_missing_certificate"},
    {XEVNT_ID & ~CRPT_EVENT, "bad_or_missing_group key"},
    {XEVNT_ERR & ~CRPT_EVENT, "protocol_error"},
    {-1, ""},
};

// Bit-name tables have no closing -1 row, so they must go to decode_bitflags with their count;
// getcode would run past the end. These masks apply to the upper byte of a peer word after it has
// been shifted down.
const codestring peer_st_bits[PEER_ST_BITS_CT] = {
    {CTL_PST_CONFIG, "conf"}, {CTL_PST_AUTHENABLE, "authenb"}, {CTL_PST_AUTHENTIC, "auth"},
    {CTL_PST_REACH, "reach"}, {CTL_PST_BCAST, "bcast"},
};

// The kernel's status bits; the masks are those of the kernel interface.
const codestring k_st_bits[K_ST_BITS_CT] = {
    {0x0001, "pll"},       {0x0002, "ppsfreq"},   {0x0004, "ppstime"},   {0x0008, "fll"},
    {0x0010, "ins"},       {0x0020, "del"},       {0x0040, "unsync"},    {0x0080, "freqhold"},
    {0x0100, "ppssignal"}, {0x0200, "ppsjitter"}, {0x0400, "ppswander"}, {0x0800, "ppserror"},
    {0x1000, "clockerr"},
};

// The table spells its masks as numbers, so a platform header with other values must stop the
// build rather than let bits be shown under wrong names.
static_assert(STA_PLL == 0x0001 && STA_PPSFREQ == 0x0002 && STA_PPSTIME == 0x0004 &&
                  STA_FLL == 0x0008 && STA_INS == 0x0010 && STA_DEL == 0x0020 &&
                  STA_UNSYNC == 0x0040 && STA_FREQHOLD == 0x0080 && STA_PPSSIGNAL == 0x0100 &&
                  STA_PPSJITTER == 0x0200 && STA_PPSWANDER == 0x0400 && STA_PPSERROR == 0x0800 &&
                  STA_CLOCKERR == 0x1000,
              "the kernel's status bits are the ones named here");

// Row order is output order: 0x3000 reads "ntpport interface", although 0x1000 is the lower bit.
const codestring res_match_bits[RES_MATCH_BITS_CT] = {
    {0x2000, "ntpport"},
    {0x1000, "interface"},
    {0x4000, "source"},
};

// Listed in the order the restriction list shows them, not by bit;
// 0x0800 has no name.
const codestring res_access_bits[RES_ACCESS_BITS_CT] = {
    {0x0001, "ignore"},   {0x0002, "noserve"}, {0x0004, "notrust"}, {0x0040, "noquery"},
    {0x0080, "nomodify"}, {0x0010, "nopeer"},  {0x0100, "notrap"},  {0x0200, "lptrap"},
    {0x0020, "limited"},  {0x0008, "version"}, {0x0400, "kod"},     {0x1000, "flake"},
};

namespace {

// Fields of the 16-bit status words.
constexpr int sys_leap(int st) { return (st >> 14) & 0x3; }
// The mask drops the two leap bits that the shift leaves on top: 0x4625 splits into leap 1, source
// 6, count 2 and event 5.
constexpr int sys_source(int st) { return (st >> 8) & 0x3f; }
constexpr int word_nevents(int st) { return (st >> 4) & 0xf; }
constexpr int word_event(int st) { return st & 0xf; }
// Keeps flags and selection together; peer_select then takes the low three bits. 0x9614 gives
// 0x96, and from that selection 6.
constexpr u_char peer_status_byte(int st) { return static_cast<u_char>((st >> 8) & 0xff); }
constexpr int peer_select(u_char pst) { return pst & 0x7; }

// The name the overflow text gives a bit-name table.
const char *bits_table_name(const codestring *tab)
{
    // Compares addresses, not contents, so a copy of a table would not be recognised.
    if (tab == peer_st_bits)
        return "peer_st";
    if (tab == k_st_bits)
        return "kern_st";
    return "";
}

// Appends text to buf (holding len characters) within size; false when it
// would not fit with room to spare for the terminator.
bool append(char *buf, size_t size, size_t &len, const char *text)
{
    // Writing starts on the old terminator. Each success leaves len below size, so the subtraction
    // cannot wrap.
    const int n = std::snprintf(buf + len, size - len, "%s", text);
    // snprintf returns the length it needed, not what it stored. With 4 bytes left, 3 characters
    // fit and 4 do not.
    if (n < 0 || static_cast<size_t>(n) >= size - len)
        return false;
    len += static_cast<size_t>(n);
    return true;
}

}  // namespace

// The result is either a table string or a shared buffer, so it must be neither freed nor written
// to. Code 7 in leap_codes has no row and gives "leap_7".
const char *getcode(int code, const codestring *codetab)
{
    for (; codetab->code != -1; ++codetab)
        if (codetab->code == code)
            return codetab->string;
    char *buf = lib_getbuf();
    // The loop has left codetab on the closing row, so its string is the prefix.
    std::snprintf(buf, LIB_BUFLENGTH, "%s_%d", codetab->string, code);
    return buf;
}

const char *getevents(int cnt)
{
    if (cnt == 0)
        return "no events";
    char *buf = lib_getbuf();
    std::snprintf(buf, LIB_BUFLENGTH, "%d event%s", cnt, cnt == 1 ? "" : "s");
    return buf;
}

// Names appear in table order and set bits without a row are skipped: 0x0003 with the kernel table
// and a space gives "pll ppsfreq".
const char *decode_bitflags(int bits, const char *sep2, const codestring *tab, size_t tab_ct)
{
    char *buf = lib_getbuf();
    const int saved_errno = errno;
    size_t len = 0;
    // Stays empty until one name is written, so the list never starts with a separator.
    const char *sep = "";
    for (size_t i = 0; i < tab_ct; ++i) {
        if ((tab[i].code & bits) == 0)
            continue;
        if (!append(buf, LIB_BUFLENGTH, len, sep) ||
            !append(buf, LIB_BUFLENGTH, len, tab[i].string)) {
            // Overwrites the partial list from the start, so a cut-off list is never returned as
            // if it were complete.
            std::snprintf(buf, LIB_BUFLENGTH, "decode_bitflags(%s) can't decode 0x%x in %d bytes",
                          bits_table_name(tab), static_cast<unsigned>(bits), LIB_BUFLENGTH);
            errno = saved_errno;
            return buf;
        }
        sep = sep2;
    }
    // When no bit matched, nothing was written, so this relies on lib_getbuf handing out an empty
    // string.
    return buf;
}

// Expects the byte from peer_status_byte; a whole status word would be narrowed to its count and
// event bits.
const char *peer_st_flags(u_char pst)
{
    return decode_bitflags(pst, ", ", peer_st_bits, PEER_ST_BITS_CT);
}

const char *res_match_flags(u_short mf)
{
    return decode_bitflags(mf, " ", res_match_bits, RES_MATCH_BITS_CT);
}

const char *res_access_flags(u_short af)
{
    return decode_bitflags(af, " ", res_access_bits, RES_ACCESS_BITS_CT);
}

const char *k_st_flags(u_int32 st)
{
    // The cast matters only for the type, since the value is just masked bit by bit.
    return decode_bitflags(static_cast<int>(st), " ", k_st_bits, K_ST_BITS_CT);
}

// The parts come from the ring (or the tables) before the result's own
// buffer is taken, so that the result, like any other, outlives 15
// further conversions.
char *statustoa(int type, int st)
{
    switch (type) {
    case TYPE_SYS: {
        // Two bits give 0 to 3 and each has a row, so this part never needs a buffer. For 0x4625
        // the text starts with "leap_add_sec" and has "2 events" third.
        const char *leap = getcode(sys_leap(st), leap_codes);
        const char *source = getcode(sys_source(st), sync_codes);
        const char *count = getevents(word_nevents(st));
        const char *event = getcode(word_event(st), sys_codes);
        char *buf = lib_getbuf();
        std::snprintf(buf, LIB_BUFLENGTH, "%s, %s, %s, %s", leap, source, count, event);
        return buf;
    }
    case TYPE_PEER: {
        const u_char pst = peer_status_byte(st);
        const char *flags = peer_st_flags(pst);
        const char *select = getcode(peer_select(pst), select_codes);
        const char *count = getevents(word_nevents(st));
        char *buf = lib_getbuf();
        const int n = std::snprintf(buf, LIB_BUFLENGTH, "%s, %s, %s", flags, select, count);
        // Event 0 adds nothing to the text. The checks on n keep buf + n inside the buffer if the
        // first write failed or was cut.
        if (word_event(st) != 0 && n >= 0 && n < LIB_BUFLENGTH)
            std::snprintf(buf + n, LIB_BUFLENGTH - static_cast<size_t>(n), ", %s",
                          getcode(word_event(st), peer_codes));
        return buf;
    }
    case TYPE_CLOCK: {
        // Count and event sit in the same low byte as in the other words; the upper byte is not
        // shown.
        const char *count = getevents(word_nevents(st));
        const char *status = getcode(word_event(st), clock_codes);
        char *buf = lib_getbuf();
        std::snprintf(buf, LIB_BUFLENGTH, "%s, %s", count, status);
        return buf;
    }
    // An unknown type is no error for the caller: it gets a fresh buffer with nothing written to
    // it.
    default: return lib_getbuf();
    }
}

// The class bit selects the table and is then cleared to match the rows, so PEER_EVENT | 3 is
// looked up as 3.
const char *eventstr(int num)
{
    // The association bit is tested first, so a code carrying both bits
    // is looked up among the association events and reads as unknown.
    if (num & PEER_EVENT)
        return getcode(num & ~PEER_EVENT, peer_codes);
    if (num & CRPT_EVENT)
        return getcode(num & ~CRPT_EVENT, crypto_codes);
    // With neither class bit set, the number is a system event and needs no masking.
    return getcode(num, sys_codes);
}

// Clock event numbers carry no class bit, so they cannot go through eventstr, which would read
// them as system events.
const char *ceventstr(int num) { return getcode(num, clock_codes); }
