// Texts of status words, event codes and flag bits.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib_strbuf.h"
#include "ntp_status.h"

namespace {

// Checks the texts that numeric status codes, event codes, flag bits and packed status words turn
// into. The cases build up from single table lookups, through event codes and flag lists, to whole
// words that join those parts with commas. Expected texts are written out by hand, so an edit to a
// code table has to be matched here. Texts without a table row are built in a shared ring of
// buffers, so a returned pointer is good for a limited number of further conversions, and cases
// that keep a result longer copy it into a std::string.
struct CodeCase {
    int code;
    const char *text;
};

// Every row of every code table, as operators and peers read them.
TEST(StatusCodeTables, EveryRowReadsItsText)
{
    const std::vector<CodeCase> leap = {
        {0, "leap_none"}, {1, "leap_add_sec"}, {2, "leap_del_sec"}, {3, "leap_alarm"}};
    const std::vector<CodeCase> sync = {
        {0, "sync_unspec"},     {1, "sync_pps"},      {2, "sync_lf_radio"}, {3, "sync_hf_radio"},
        {4, "sync_uhf_radio"},  {5, "sync_local"},    {6, "sync_ntp"},      {7, "sync_other"},
        {8, "sync_wristwatch"}, {9, "sync_telephone"}};
    const std::vector<CodeCase> select = {
        {0, "sel_reject"},    {1, "sel_falsetick"}, {2, "sel_excess"},   {3, "sel_outlyer"},
        {4, "sel_candidate"}, {5, "sel_backup"},    {6, "sel_sys.peer"}, {7, "sel_pps.peer"}};
    const std::vector<CodeCase> sys = {{0, "unspecified"},    {1, "freq_not_set"},
                                       {2, "freq_set"},       {3, "spike_detect"},
                                       {4, "freq_mode"},      {5, "clock_sync"},
                                       {6, "restart"},        {7, "panic_stop"},
                                       {8, "no_sys_peer"},    {9, "leap_armed"},
                                       {10, "leap_disarmed"}, {11, "leap_event"},
                                       {12, "clock_step"},    {13, "kern"},
                                       {14, "TAI"},           {15, "stale_leapsecond_values"}};
    // This table starts at 1, unlike the others here. Code 0 therefore has no row and reads "_0"
    // through getcode, while a whole association word with event 0 leaves the event text out.
    const std::vector<CodeCase> peer = {
        {1, "mobilize"},   {2, "demobilize"},       {3, "unreachable"},      {4, "reachable"},
        {5, "restart"},    {6, "no_reply"},         {7, "rate_exceeded"},    {8, "access_denied"},
        {9, "leap_armed"}, {10, "sys_peer"},        {11, "clock_event"},     {12, "bad_auth"},
        {13, "popcorn"},   {14, "interleave_mode"}, {15, "interleave_error"}};
    const std::vector<CodeCase> clock = {
        {0, "clk_unspec"},     {1, "clk_no_reply"}, {2, "clk_bad_format"}, {3, "clk_fault"},
        {4, "clk_bad_signal"}, {5, "clk_bad_date"}, {6, "clk_bad_time"}};
    const std::vector<CodeCase> crypto = {
        {0, "success"},
        {1, "bad_field_format_or_length"},
        {2, "bad_timestamp"},
        {3, "bad_filestamp"},
        {4, "bad_or_missing_public_key"},
        {5, "unsupported_digest_type"},
        {6, "unsupported_identity_type"},
        {7, "bad_signature_length"},
        {8, "signature_not_verified"},
        {9, "certificate_not_verified"},
        {10, "host_certificate_expired"},
        {11, "bad_or_missing_cookie"},
        {12, "bad_or_missing_leapseconds"},
        {13, "bad_or_missing_certificate"},
        {14, "bad_or_missing_group key"},  // a blank, not an underscore
        {15, "protocol_error"}};

    // The rows are held by reference, so the vectors above must stay alive while the loop runs.
    const struct {
        const char *name;
        const codestring *table;
        const std::vector<CodeCase> &rows;
    } tables[] = {{"leap", leap_codes, leap},       {"sync", sync_codes, sync},
                  {"select", select_codes, select}, {"sys", sys_codes, sys},
                  {"peer", peer_codes, peer},       {"clock", clock_codes, clock},
                  {"crypto", crypto_codes, crypto}};
    for (const auto &t : tables) {
        size_t count = 0;
        // Counts the rows up to the end row, whose code is -1. Without the size comparison, a row
        // added to a code table but not listed here would go unnoticed, because the inner loop
        // looks up listed codes only.
        while (t.table[count].code != -1)
            ++count;
        EXPECT_EQ(count, t.rows.size()) << t.name;
        for (const auto &row : t.rows)
            EXPECT_STREQ(getcode(row.code, t.table), row.text) << t.name << " " << row.code;
    }
}

// A code with a row costs no ring buffer; one without gets a fresh one.
TEST(StatusGetcode, KnownCodesUseNoBufferUnknownCodesUseOne)
{
    // The ring position is shared by the whole process and earlier cases may have moved it, so the
    // checks compare with this starting value and not with zero.
    const int before = lib_nextbuf.load();
    const char *known = getcode(6, sync_codes);
    EXPECT_EQ(lib_nextbuf.load(), before);
    // Compares pointers, not text: a known code returns the table's own string. Indexing by 6
    // works because the sync codes run from 0 without gaps; in the peer table, index 6 holds code
    // 7.
    EXPECT_EQ(known, sync_codes[6].string);

    // Both results are held at once before either is read. If the two lookups shared a buffer, the
    // second would overwrite "sync_12" with "_16".
    const char *first = getcode(12, sync_codes);
    const char *second = getcode(16, sys_codes);
    EXPECT_EQ(lib_nextbuf.load(), before + 2);
    EXPECT_NE(first, second);
    EXPECT_STREQ(first, "sync_12");
    EXPECT_STREQ(second, "_16");
}

TEST(StatusGetcode, UnknownCodesReadFallbackAndNumber)
{
    // The prefix depends on the table: clock, sync, leap and select codes keep theirs, while
    // system, peer and crypto codes have just an underscore. The number is printed in signed
    // decimal, hence "clk_-5".
    const struct {
        int code;
        const codestring *table;
        const char *text;
    } cases[] = {
        {9, clock_codes, "clk_9"},
        {0, peer_codes, "_0"},
        {10, sync_codes, "sync_10"},
        {63, sync_codes, "sync_63"},
        {4, leap_codes, "leap_4"},
        {8, select_codes, "sel_8"},
        {16, crypto_codes, "_16"},
        {-5, clock_codes, "clk_-5"},
        // The end row is a terminator, not a row for code -1.
        {-1, leap_codes, "leap_-1"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(getcode(c.code, c.table), c.text) << c.code;
}

TEST(StatusGetevents, CountsReadWithPlural)
{
    // Just 1 takes the singular and 0 is spelled "no". The largest case, 15, is the most that the
    // four-bit count in a status word can hold.
    EXPECT_STREQ(getevents(0), "no events");
    EXPECT_STREQ(getevents(1), "1 event");
    EXPECT_STREQ(getevents(2), "2 events");
    EXPECT_STREQ(getevents(15), "15 events");
}

TEST(StatusEventstr, PicksTableByEventBits)
{
    // Bit 0x80 selects the association table and is removed before the lookup: 0x8a leaves 10,
    // "sys_peer". Bit 0x100 does the same for the crypto table: 0x10b leaves 11. With neither bit
    // the system table is used, so 0x20 is looked up as 32 and finds no row. With both, 0x181
    // loses just 0x80, and 0x101 is 257.
    const CodeCase cases[] = {
        {0x8a, "sys_peer"},
        {0x10b, "bad_or_missing_cookie"},
        {5, "clock_sync"},
        {0x20, "_32"},
        {0x80, "_0"},
        {0x100, "success"},
        {0x10e, "bad_or_missing_group key"},
        {PEVNT_MOBIL, "mobilize"},
        {EVNT_LEAPVAL, "stale_leapsecond_values"},
        {XEVNT_ERR, "protocol_error"},
        // Both bits: the association table is searched with 0x100 still set.
        {0x181, "_257"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(eventstr(c.code), c.text) << std::hex << c.code;
}

TEST(StatusEventstr, ClockStatusCodes)
{
    // Clock codes carry no selecting bit; they go straight to the clock table, so 7, one past its
    // last row, gets the clock prefix.
    EXPECT_STREQ(ceventstr(CEVNT_FAULT), "clk_fault");
    EXPECT_STREQ(ceventstr(CEVNT_NOMINAL), "clk_unspec");
    EXPECT_STREQ(ceventstr(7), "clk_7");
}

TEST(StatusBitNames, NamesFollowTableOrderAndSeparator)
{
    const struct {
        const char *what;
        // A std::string, so each result is copied as the array is built and does not depend on how
        // many ring buffers the later rows use.
        std::string got;
        const char *text;
    } cases[] = {
        {"peer none", peer_st_flags(0), ""},
        {"peer all", peer_st_flags(0xF8), "conf, authenb, auth, reach, bcast"},
        {"peer selection bits", peer_st_flags(0x07), ""},
        {"peer two", peer_st_flags(0x90), "conf, reach"},
        {"access table order", res_access_flags(0x00D0), "noquery nomodify nopeer"},
        {"access unnamed bit", res_access_flags(0x0800), ""},
        {"access all", res_access_flags(0xFFFF),
         "ignore noserve notrust noquery nomodify nopeer notrap lptrap limited version kod flake"},
        {"match all", res_match_flags(0x7000), "ntpport interface source"},
        {"match source", res_match_flags(0x4000), "source"},
        {"match unnamed", res_match_flags(0x0FFF), ""},
        {"kernel two", k_st_flags(0x0041), "pll unsync"},
        {"kernel all", k_st_flags(0x1FFF),
         "pll ppsfreq ppstime fll ins del unsync freqhold ppssignal ppsjitter ppswander ppserror "
         "clockerr"},
        {"kernel high bits", k_st_flags(0xFFFF0000u), ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.got, c.text) << c.what;
}

// The bit names fill at most 127 characters; one more gives the
// explanation, and the caller's errno survives either way.
TEST(StatusBitNames, OverflowGivesExplanationAndKeepsErrno)
{
    // These strings must outlive the tables below, which store bare c_str() pointers.
    const std::string sixty(60, 'a');
    const std::string fits(66, 'b');     // 60 + 1 + 66 = 127 characters
    const std::string toolong(67, 'c');  // 60 + 1 + 67 = 128 characters
    // Here the code field is a bit mask, not a number to match. There is no end row, so the row
    // count passed to decode_bitflags has to be right.
    const codestring fit_table[] = {{0x1, sixty.c_str()}, {0x2, fits.c_str()}};
    const codestring long_table[] = {{0x1, sixty.c_str()}, {0x2, toolong.c_str()}};

    // A nonzero value that differs from what a failed conversion might plausibly leave, so both
    // clearing and overwriting errno would show.
    errno = EDOM;
    EXPECT_EQ(std::string(decode_bitflags(3, " ", fit_table, 2)), sixty + " " + fits);
    EXPECT_EQ(errno, EDOM);
    // The joined names need 128 characters plus the terminating null, one byte more than the
    // buffer has. The explanation replaces the whole list; the first name is not returned as a
    // partial result.
    EXPECT_STREQ(decode_bitflags(3, " ", long_table, 2),
                 "decode_bitflags() can't decode 0x3 in 128 bytes");
    EXPECT_EQ(errno, EDOM);
    // One name alone still fits.
    EXPECT_EQ(std::string(decode_bitflags(2, " ", long_table, 2)), toolong);
}

// The explanation names the association and kernel tables; a separator
// too long for the buffer is the only way their rows overflow it.
TEST(StatusBitNames, OverflowNamesTheKnownTables)
{
    // Two names still fit with this separator: "pll" and "ppsfreq" take 3 + 100 + 7 = 110
    // characters. It is the second separator that overflows, so each mask needs at least three
    // named bits.
    const std::string wide(100, '-');
    EXPECT_STREQ(decode_bitflags(0xF8, wide.c_str(), peer_st_bits, PEER_ST_BITS_CT),
                 "decode_bitflags(peer_st) can't decode 0xf8 in 128 bytes");
    EXPECT_STREQ(decode_bitflags(0x0043, wide.c_str(), k_st_bits, K_ST_BITS_CT),
                 "decode_bitflags(kern_st) can't decode 0x43 in 128 bytes");
    // The access table is not one of those named, so the parentheses stay empty.
    EXPECT_STREQ(decode_bitflags(0x0007, wide.c_str(), res_access_bits, RES_ACCESS_BITS_CT),
                 "decode_bitflags() can't decode 0x7 in 128 bytes");
}

TEST(StatusStatustoa, SystemWords)
{
    // From the top, a system word holds two bits of leap, six of sync source, four of event count
    // and four of event code. 0x0635 splits into 0, 6, 3 and 5. 0xBFFF gives 2, 63, 15 and 15,
    // which shows that a full sync field does not spill into leap.
    const struct {
        int st;
        const char *text;
    } cases[] = {
        {0x0635, "leap_none, sync_ntp, 3 events, clock_sync"},
        {0xC000, "leap_alarm, sync_unspec, no events, unspecified"},
        {0x0C00, "leap_none, sync_12, no events, unspecified"},
        {0x4118, "leap_add_sec, sync_pps, 1 event, no_sys_peer"},
        {0xBFFF, "leap_del_sec, sync_63, 15 events, stale_leapsecond_values"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(statustoa(TYPE_SYS, c.st), c.text) << std::hex << c.st;
}

TEST(StatusStatustoa, AssociationWords)
{
    // The high byte holds five flag bits above a three-bit selection; the low byte holds count and
    // event. 0xD62A has flags 0xD0, selection 6, count 2 and event 10. With no flags set the
    // separator after them remains, so 0x0000 starts with a comma.
    const struct {
        int st;
        const char *text;
    } cases[] = {
        {0xD62A, "conf, authenb, reach, sel_sys.peer, 2 events, sys_peer"},
        {0x9610, "conf, reach, sel_sys.peer, 1 event"},
        {0x0000, ", sel_reject, no events"},
        {0xFF5F, "conf, authenb, auth, reach, bcast, sel_pps.peer, 5 events, interleave_error"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(statustoa(TYPE_PEER, c.st), c.text) << std::hex << c.st;
}

TEST(StatusStatustoa, ClockWordsAndOtherKinds)
{
    // The low byte splits as in the other words: 0x23 is count 2, code 3. A kind that is none of
    // the three gives an empty string, not a null pointer.
    EXPECT_STREQ(statustoa(TYPE_CLOCK, 0x0023), "2 events, clk_fault");
    EXPECT_STREQ(statustoa(TYPE_CLOCK, 0x0009), "no events, clk_9");
    EXPECT_STREQ(statustoa(0, 0x0635), "");
    EXPECT_STREQ(statustoa(4, 0x0635), "");
}

// The result is taken from the ring after its parts, so it outlives 15
// further conversions like any other ring result.
TEST(StatusStatustoa, ResultSurvivesFifteenFurtherConversions)
{
    for (int type : {TYPE_SYS, TYPE_PEER, TYPE_CLOCK}) {
        char *word = statustoa(type, 0x9435);
        // The copy is independent of the ring, while word still points into it, so a reused buffer
        // shows up as a difference.
        const std::string copy = word;
        // Stops one short of the ring size: one more buffer taken would come round to the one that
        // word points to.
        for (int i = 0; i < LIB_NUMBUF - 1; ++i)
            getevents(3);
        EXPECT_EQ(std::string(word), copy) << type;
    }
    // Pins the actual text for one kind, since the loop above would also pass if the results were
    // stable but wrong.
    EXPECT_STREQ(statustoa(TYPE_PEER, 0x9435), "conf, reach, sel_candidate, 3 events, restart");
}

}  // namespace
