// peerquery's protocol commands on crafted replies: the association list,
// the billboard's columns and line, the recently-seen list's parameters,
// sizing, entry table, sort orders and reply items, the interface and
// restriction tables, the summaries and the configuration caret.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lfp_of.h"
#include "ntp.h"
#include "ntp_control.h"
#include "ntp_stdlib.h"
#include "output_capture.h"
#include "pq_commands.h"
#include "pq_varlist.h"
#include "peerquery.h"

namespace {

using output_capture::written;

// Standard error of fn.
template <typename Fn>
std::string errors_of(Fn fn)
{
    // GoogleTest allows one stderr capture at a time, so fn must not call errors_of itself.
    // Calling written inside fn is fine, since that gathers what goes to the FILE it hands out.
    testing::internal::CaptureStderr();
    fn();
    // Flushed before the capture is read, so text still held in the stdio buffer isn't lost from
    // the result.
    std::fflush(stderr);
    return testing::internal::GetCapturedStderr();
}

// Builds the expected date with the library's own formatter, so the summary test doesn't depend on
// how a timestamp is spelled out.
std::string prettydate_of(u_int32 i, u_int32 f)
{
    l_fp t{};
    t.l_ui = i;
    t.l_uf = f;
    return prettydate(&t);
}

class Quiet : public ::testing::Test {
protected:
    // Derived fixtures inherit this, and GoogleTest runs it once for each suite, so init_lib is
    // called again for every fixture class built on Quiet.
    static void SetUpTestSuite() { init_lib(); }
    // These settings are globals shared by all tests in the binary. The general reset comes first
    // and the explicit values after it, so the expected texts below don't depend on what an
    // earlier test left behind.
    void SetUp() override
    {
        peerquery_reset_settings();
        showhostnames = 0;
        numhosts = 1;
        debug = 0;
    }
};

// ---- associations ----

class PeerqueryAssoc : public Quiet {
protected:
    // The association cache is a global pointer with a separate count. Both are saved here because
    // use() redirects them to memory owned by the fixture.
    void SetUp() override
    {
        Quiet::SetUp();
        saved_ = assoc_cache;
        saved_num_ = numassoc;
    }
    // The globals must be put back before cache_ is destroyed, or assoc_cache would point at freed
    // storage. pktversion is restored here as well, because one test lowers it to 1 and a failed
    // assertion must not leave it that way.
    void TearDown() override
    {
        assoc_cache = saved_;
        numassoc = saved_num_;
        pktversion = NTP_VERSION;
    }
    // Takes over the vector and points the globals at its storage. That storage stays valid until
    // the next use() or the end of the fixture; an empty vector gives a count of 0.
    void use(std::vector<association> v)
    {
        cache_ = std::move(v);
        assoc_cache = cache_.data();
        numassoc = static_cast<int>(cache_.size());
    }
    std::vector<association> cache_;
    association *saved_ = nullptr;
    int saved_num_ = 0;
};

TEST_F(PeerqueryAssoc, PrintassocFields)
{
    // Each status word packs the columns. In 0x9614, 0x8000 gives conf yes, 0x1000 reach yes, the
    // digit 6 sys.peer, 1 the event count and 4 the event reachable. Auth needs two bits: 0x6524
    // has 0x4000 and 0x2000 and reads ok, while 0x4024 has only 0x4000 and reads bad. The 0x0800
    // bit turns reach to none, and event 15 in 0xc8ff has no name, so its column stays blank.
    use({{101, 0x9614},
         {102, 0xf63a},
         {103, 0x0011},
         {104, 0x4805},
         {105, 0xc8ff},
         {106, 0x6524},
         {107, 0x4024}});
    const std::string head = "\nind assid status  conf reach auth condition  last_event cnt\n" +
                             std::string(59, '=') + "\n";
    EXPECT_EQ(written([](FILE *fp) { printassoc(1, fp); }),
              head +
                  "  1   101  9614   yes   yes  none  sys.peer   reachable  1\n"
                  "  2   102  f63a   yes   yes   ok   sys.peer    sys_peer  3\n"
                  "  3   103  0011    no    no  none    reject    mobilize  1\n"
                  "  4   104  4805    no  none   yes    reject     restart  0\n"
                  "  5   105  c8ff   yes  none   yes    reject             15\n"
                  "  6   106  6524    no    no   ok     backup   reachable  2\n"
                  "  7   107  4024    no    no   bad    reject   reachable  2\n");
    // Without showall only the configured or reachable ones.
    EXPECT_EQ(written([](FILE *fp) { printassoc(0, fp); }),
              head +
                  "  1   101  9614   yes   yes  none  sys.peer   reachable  1\n"
                  "  2   102  f63a   yes   yes   ok   sys.peer    sys_peer  3\n"
                  "  5   105  c8ff   yes  none   yes    reject             15\n");
    // An empty list prints only the message, without the heading, even with showall set.
    use({});
    EXPECT_EQ(written([](FILE *fp) { printassoc(1, fp); }), "No association ID's in list\n");
}

TEST_F(PeerqueryAssoc, VersionOneConditions)
{
    // Under version 1 the condition comes from other bits of the same word: 0x8000 reads insane,
    // 0x8800 hi_disp and 0x8300 sys_peer, while 0x8c00 has no name and leaves the column blank.
    // The low byte is zero throughout, so no event is shown and the count is 0.
    pktversion = 1;
    use({{1, 0x8000}, {2, 0x8800}, {3, 0x8c00}, {4, 0x8100}, {5, 0x8200}, {6, 0x8300}});
    EXPECT_EQ(written([](FILE *fp) { printassoc(1, fp); }),
              "\nind assid status  conf reach auth condition  last_event cnt\n" +
                  std::string(59, '=') +
                  "\n  1     1  8000   yes    no  none    insane              0\n"
                  "  2     2  8800   yes  none  none   hi_disp              0\n"
                  "  3     3  8c00   yes  none  none                        0\n"
                  "  4     4  8100   yes    no  none  sel_cand              0\n"
                  "  5     5  8200   yes    no  none sync_cand              0\n"
                  "  6     6  8300   yes    no  none  sys_peer              0\n");
}

TEST_F(PeerqueryAssoc, RangesAndIds)
{
    use({{10, 0}, {20, 0}, {30, 0}});
    // Both start at -1, which is no valid index, so a result that was never written can't pass for
    // index 0.
    int from = -1;
    int to = -1;
    // The ids are given in descending order and still yield an ascending index range: 10 sits at
    // index 0 and 30 at index 2.
    ASSERT_EQ(findassidrange(30, 10, &from, &to, stdout), 1);
    EXPECT_EQ(from, 0);
    EXPECT_EQ(to, 2);
    std::string err = errors_of([&] { EXPECT_EQ(findassidrange(10, 25, &from, &to, stdout), 0); });
    EXPECT_EQ(err, "***Association ID 25 not found in list\n");
    // Association ids are 16 bits wide, so 65535 is the largest accepted value. A larger one is
    // reported and comes back as 0.
    err = errors_of([] { EXPECT_EQ(checkassocid(70000), 0); });
    EXPECT_EQ(err, "***Invalid association ID 70000 specified\n");
    EXPECT_EQ(checkassocid(65535), 65535);
}

// ---- variable lists ----

TEST(PeerqueryVarlistCommands, AddRemoveShow)
{
    varlist list[MAXLIST] = {};
    // The second call merges by name: a loses its value, b gains 2, and c, which it doesn't
    // mention, keeps 3 and its place.
    doaddvlist(list, "a=1,b,c=3");
    doaddvlist(list, "a,b=2");  // without a value the old one goes
    EXPECT_EQ(written([&](FILE *fp) { doprintvlist(list, fp); }), "a\nb=2\nc=3\n");
    // The unknown name in the middle is reported but doesn't stop the removal: a, which follows
    // it, is still taken off.
    const std::string err = errors_of([&] { dormvlist(list, "b,zz,a"); });
    EXPECT_EQ(err, "Variable `zz' not found\n");
    EXPECT_EQ(written([&](FILE *fp) { doprintvlist(list, fp); }), "c=3\n");
    doclearvlist(list);
    EXPECT_EQ(written([&](FILE *fp) { doprintvlist(list, fp); }), "No variables on list\n");

    std::string many;
    // More names than the list has slots. The message is expected exactly once, and the check of
    // the last slot shows that the names before the overflow were stored.
    for (int i = 0; i < 65; ++i)
        many += "v" + std::to_string(i) + ",";
    EXPECT_EQ(errors_of([&] { doaddvlist(list, many.c_str()); }), "Variable list full\n");
    EXPECT_NE(list[MAXLIST - 1].name, nullptr);
    doclearvlist(list);
}

// ---- the billboard ----

TEST(PeerqueryBillboard, WhenAndPrettyinterval)
{
    // Placed far enough from zero that the subtractions in the table, up to 400000 seconds, don't
    // wrap.
    const l_fp now = lfp_of(0xe0000000u + 500000, 0);
    const l_fp zero{};
    // The receive time wins when it is set, otherwise the reference time is used; in the sixth
    // case 2049 seconds beat 5. Values are rounded to the nearest unit: 2048 stays in seconds,
    // 2049 / 60 is 34m, 200000 / 3600 is 55.6 and shows 56h, and 400000 / 86400 is 4.6 and shows
    // 5d. Two unset times, or a time ahead of now, give a dash.
    const struct {
        l_fp rec;
        l_fp reftime;
        const char *want;
    } cases[] = {
        {zero, zero, "-"},
        {lfp_of(now.l_ui - 3000, 0), zero, "50m"},
        {lfp_of(now.l_ui - 200000, 0), zero, "56h"},
        {lfp_of(now.l_ui - 400000, 0), zero, "5d"},
        {zero, lfp_of(now.l_ui - 2048, 0), "2048"},
        {lfp_of(now.l_ui - 2049, 0), lfp_of(now.l_ui - 5, 0), "34m"},
        {lfp_of(now.l_ui + 10, 0), zero, "-"},
    };
    for (const auto &c : cases) {
        char buf[8];
        EXPECT_STREQ(prettyinterval(buf, sizeof buf, when(&now, &c.rec, &c.reftime)), c.want);
    }
    char buf[8];
    // Upper ends of the units: 300 minutes is still printed in minutes, and 96 hours still in
    // hours rather than as 4 days.
    EXPECT_STREQ(prettyinterval(buf, sizeof buf, 300 * 60), "300m");
    EXPECT_STREQ(prettyinterval(buf, sizeof buf, 96 * 3600), "96h");
}

TEST(PeerqueryBillboard, AddressTypes)
{
    const struct {
        const char *addr;
        char want;
    } cases[] = {
        {"224.0.1.1", 'm'}, {"10.0.0.255", 'b'}, {"127.0.0.1", 'l'}, {"0.0.0.31", '-'},
        {"0.0.0.0", '-'},   {"10.1.2.3", 'u'},   {"ff02::101", 'm'}, {"fd00::1", 'u'},
    };
    for (const auto &c : cases) {
        sockaddr_u a;
        ASSERT_TRUE(decodenetnum(c.addr, &a)) << c.addr;
        EXPECT_EQ(decodeaddrtype(&a), c.want) << c.addr;
    }
    // A zeroed address has no family, which also has to give the dash.
    sockaddr_u none{};
    EXPECT_EQ(decodeaddrtype(&none), '-');
}

class PeerqueryLine : public Quiet {
protected:
    // Runs one peer reply through doprintpeers and returns the printed line. The default status
    // 0x9614 selects sys.peer and puts the asterisk in the first column; AF_UNSPEC lets every
    // address family through.
    std::string line(int kind, const std::string &vars, int status = 0x9614, int af = AF_UNSPEC)
    {
        return written(
            [&](FILE *fp) { doprintpeers(kind, 1, status, vars.size(), vars.c_str(), fp, af); });
    }
    // The type character of a line (after remote, column and stratum).
    static char type_of(const std::string &l) { return l.at(1 + 15 + 1 + 15 + 4); }
};

TEST_F(PeerqueryLine, CurrentAndOldForms)
{
    // The poll column shows the smaller of the two exponents: hpoll 10 and ppoll 6 give 2^6 = 64.
    // No receive or reference time is present, so the when column is a dash.
    const std::string vars =
        "srcadr=10.1.2.3, dstadr=10.123.0.1, hmode=3, stratum=2, hpoll=10, ppoll=6, reach=0377, "
        "refid=GPS, delay=1.5, offset=-0.25, jitter=0.125, dispersion=7.5";
    EXPECT_EQ(line(PEERS_CURRENT, vars),
              "*10.1.2.3        .GPS.            2 u    -   64  377    1.500   -0.250   0.125\n");
    // The same variables in the old form: the local address takes the place of the reference ID,
    // and the last column is the dispersion, 7.5, instead of the jitter.
    EXPECT_EQ(line(PEERS_OLD, vars),
              "*10.1.2.3        10.123.0.1       2 u    -   64  377    1.500   -0.250   7.500\n");
    // The family filter.
    EXPECT_EQ(line(PEERS_CURRENT, vars, 0x9614, AF_INET6), "");
    // Without jitter the dispersion shows.
    EXPECT_NE(line(PEERS_CURRENT, "srcadr=10.1.2.3, rootdisp=3").find("   3.000\n"),
              std::string::npos);
}

TEST_F(PeerqueryLine, TypeCharacters)
{
    // hmode picks the group, then an address refines it. For mode 3 the source decides between l,
    // p, a and u; for mode 5 it separates multicast M from broadcast B. Mode 4 with a broadcast
    // destination and mode 6 both show b, and mode 7 has no letter.
    const struct {
        const char *vars;
        char want;
    } cases[] = {
        {"srcadr=10.1.2.3, dstadr=10.0.0.1, hmode=1", 's'},
        {"srcadr=10.1.2.3, dstadr=10.0.0.1, hmode=2", 'S'},
        {"srcadr=127.127.20.0, dstadr=127.0.0.1, hmode=3", 'l'},
        {"srcadr=0.0.0.0, dstadr=10.0.0.1, hmode=3", 'p'},
        {"srcadr=239.1.1.1, dstadr=10.0.0.1, hmode=3", 'a'},
        {"srcadr=10.1.2.3, dstadr=10.0.0.1, hmode=3", 'u'},
        {"srcadr=10.1.2.3, dstadr=10.0.0.255, hmode=4", 'b'},
        {"srcadr=239.1.1.1, dstadr=10.0.0.1, hmode=5", 'M'},
        {"srcadr=10.0.0.255, dstadr=10.0.0.1, hmode=5", 'B'},
        {"srcadr=10.1.2.3, dstadr=10.0.0.1, hmode=6", 'b'},
        {"srcadr=10.1.2.3, hmode=7", '?'},
    };
    for (const auto &c : cases)
        EXPECT_EQ(type_of(line(PEERS_CURRENT, c.vars)), c.want) << c.vars;
}

TEST_F(PeerqueryLine, PollRefidAndEscapes)
{
    // A negative hpoll counts as 3; exponents above 17 are clamped.
    EXPECT_NE(line(PEERS_CURRENT, "srcadr=10.1.2.3, hpoll=-2, ppoll=6").find("    8    0"),
              std::string::npos);
    // Both exponents are cut to 17, so the interval is 2^17 = 131072 seconds, or 36.4 hours. The
    // zero after it is the reach column, which the reply doesn't give.
    EXPECT_NE(line(PEERS_CURRENT, "srcadr=10.1.2.3, hpoll=60, ppoll=200").find("  36h    0"),
              std::string::npos);
    // A reference clock's address gives its name, which may run past 15 columns.
    sockaddr_u clk;
    // Decoded here only to ask refnumtoa for the expected name, so the test doesn't repeat the
    // table of clock names.
    ASSERT_TRUE(decodenetnum("127.127.20.0", &clk));
    const std::string l = line(PEERS_CURRENT, "srcadr=10.1.2.3, refid=127.127.20.0");
    // The reference ID starts at column 17, after the tally character, the 15 columns of the
    // remote name and a space. The comparison uses the name's own length because it isn't cut to
    // the column.
    EXPECT_EQ(l.substr(17, std::strlen(refnumtoa(&clk))), refnumtoa(&clk));
    EXPECT_EQ(line(PEERS_CURRENT, "srcadr=10.1.2.3, refid=0.0.0.0").substr(17, 15),
              "0.0.0.0        ");
    // Text that is neither a short name nor an address leaves the column blank but keeps its
    // width, so the later columns stay aligned.
    EXPECT_EQ(line(PEERS_CURRENT, "srcadr=10.1.2.3, refid=notanaddress").substr(17, 15),
              std::string(15, ' '));
    // Server texts reach the terminal escaped.
    const std::string esc = line(PEERS_CURRENT, "srcadr=10.1.2.3, srchost=\"a\x1b[2Jb\"");
    // Padding counts the escaped text: the single ESC byte becomes two characters, so the name
    // takes 7 columns and 8 spaces fill it up to 15, followed by the separating space.
    EXPECT_EQ(esc.substr(0, 17), "*a^[[2Jb         ");
    EXPECT_EQ(line(PEERS_CURRENT, "srcadr=10.1.2.3, refid=\x07\x08").substr(17, 15),
              ".^G^H.         ");
    // A malformed address is named and the line still printed.
    std::string out;
    // The complaint goes to standard error and the line to the FILE, so both can be checked from
    // one call.
    const std::string err =
        errors_of([&] { out = line(PEERS_CURRENT, "srcadr=banana, stratum=3"); });
    EXPECT_EQ(err, "malformed srcadr=banana\n");
    EXPECT_NE(out.find("  3 ?"), std::string::npos) << out;
}

// ---- the recently-seen list ----

TEST(PeerqueryMru, Parameters)
{
    // Accepted arguments are appended to the request text, each led by a comma and a space. sort
    // only sets the local order and isn't sent; kod and limited turn into resany masks. An unknown
    // sort name leaves the order alone without a message, while an unknown parameter is reported
    // and skipped without losing the sort set before it.
    const struct {
        std::vector<const char *> args;
        const char *parms;
        int order;
        const char *err;
    } cases[] = {
        {{}, "", MRUSORT_DEF, ""},
        {{"mincount=3", "resall=0x20", "laddr=10.0.0.1", "maxlstint=60"},
         ", mincount=3, resall=0x20, laddr=10.0.0.1, maxlstint=60",
         MRUSORT_DEF,
         ""},
        {{"sort=-count", "kod"}, ", resany=0x400", MRUSORT_R_COUNT, ""},
        {{"sort=addr", "limited"}, ", resany=0x20", MRUSORT_ADDR, ""},
        {{"sort=bogus"}, "", MRUSORT_DEF, ""},
        {{"sort=-lstint", "frob=1"},
         "",
         MRUSORT_R_DEF,
         "ignoring unrecognized mrulist parameter: frob=1\n"},
    };
    for (const auto &c : cases) {
        char parms[128];
        int order = MRUSORT_DEF;
        const std::string err = errors_of(
            [&] { mru_parameters(c.args.data(), c.args.size(), parms, sizeof parms, &order); });
        EXPECT_STREQ(parms, c.parms);
        EXPECT_EQ(order, c.order);
        EXPECT_EQ(err, c.err);
    }
    // An argument that would overflow the text is dropped.
    const std::string big = "mincount=" + std::string(120, '9');
    // With its separator the second argument needs 131 characters and can't fit into 128. It has
    // to vanish whole, leaving the first one as it was, because a truncated number would be a
    // different request.
    const char *args[] = {"resany=0x1", big.c_str()};
    char parms[128];
    int order = 0;
    mru_parameters(args, 2, parms, sizeof parms, &order);
    EXPECT_STREQ(parms, ", resany=0x1");
}

TEST(PeerqueryMru, SizingSteps)
{
    // This ceiling is a global that outlives sz, so it is set before the test and put back
    // afterwards.
    tempusd_row_limit = MRU_ROW_LIMIT;
    mru_sizing sz;
    mru_sizing_start(&sz);
    EXPECT_EQ(sz.frags, 32);
    EXPECT_EQ(sz.limit, 96);
    (void)errors_of([&] {
        for (int i = 0; i < 6; ++i)
            mru_sizing_incomplete(&sz);
    });
    EXPECT_EQ(sz.frags, 2);  // 16, 8, 4, 2, 2, 2
    // Growth from a small value: 2 * 33 / 32 is still 2 in integers, so the step of +1 applies and
    // gives 3.
    mru_sizing_good(&sz);
    EXPECT_EQ(sz.frags, 3);
    // The first refusal switches from counting fragments to counting rows. From here on, good and
    // incomplete replies move sz.limit instead of sz.frags.
    mru_sizing_badvalue(&sz);
    EXPECT_FALSE(sz.frags_mode);
    // Refusals lower the row limit; the limit follows below 96.
    std::string err = errors_of([&] {
        for (int i = 0; i < 161; ++i)
            mru_sizing_badvalue(&sz);
    });
    EXPECT_EQ(tempusd_row_limit, 95);
    EXPECT_EQ(sz.limit, 95);
    EXPECT_NE(err.find("Row limit reduced to 96 following CERR_BADVALUE.\n"), std::string::npos);
    // Growth: the larger of +1 and x33/32, under both ceilings.
    sz.limit = 64;
    // 64 * 33 / 32 = 66 beats 64 + 1. For 10 the product rounds down to 10, so +1 wins and gives
    // 11. At 95 the lowered ceiling holds the value where it is.
    mru_sizing_good(&sz);
    EXPECT_EQ(sz.limit, 66);
    sz.limit = 10;
    mru_sizing_good(&sz);
    EXPECT_EQ(sz.limit, 11);
    sz.limit = 95;
    mru_sizing_good(&sz);
    EXPECT_EQ(sz.limit, 95);
    // An incomplete reply halves the limit in integers: 95 becomes 47.
    err = errors_of([&] { mru_sizing_incomplete(&sz); });
    EXPECT_EQ(err, "Row limit reduced to 47 following incomplete response.\n");
    tempusd_row_limit = MRU_ROW_LIMIT;
    // A new start takes the full 96 again only because the ceiling was raised on the line before.
    mru_sizing_start(&sz);
    EXPECT_EQ(sz.limit, 96);
}

// Allocated with calloc because entries are released with free, and so that fields not set here,
// such as the time fractions, are zero. The caller owns the result until add_mru accepts it.
// EXPECT is used because a fatal assertion can't appear in a function that returns a value.
mru *entry(const char *addr, u_int32 first, u_int32 last, int count)
{
    auto *m = static_cast<mru *>(std::calloc(1, sizeof(mru)));
    EXPECT_TRUE(decodenetnum(addr, &m->addr)) << addr;
    m->first.l_ui = first;
    m->last.l_ui = last;
    m->count = count;
    return m;
}

class PeerqueryMruList : public Quiet {
protected:
    // The counters are globals and are cleared along with starting a new list, so each test can
    // check absolute counts.
    void SetUp() override
    {
        Quiet::SetUp();
        mru_count = 0;
        mru_dupes = 0;
        mru_begin();
    }
    void TearDown() override { mru_free(); }
    // Adds through add_mru the way the retrieval does.
    mru *add(const char *addr, u_int32 first, u_int32 last, int count)
    {
        mru *m = entry(addr, first, last, count);
        mru *next = add_mru(m);
        // Ownership depends on the result. On null the entry was refused and still belongs to the
        // caller, so it is freed here. Otherwise the list holds m, and the entry handed back is
        // the caller's to fill or free.
        if (next == nullptr) {
            std::free(m);
            return nullptr;
        }
        std::free(next);  // the retrieval would fill it next
        return m;
    }
    // Returns the addresses in the order mru_display prints them, so the sort orders are tested
    // through the real output rather than through the links of the list.
    std::vector<std::string> order(int sort)
    {
        // A fixed time later than every last time in the tests that use this helper, so no entry
        // lies in the future.
        const l_fp now = lfp_of(2000, 0);
        std::vector<std::string> out;
        const std::string text = written([&](FILE *fp) { mru_display(sort, &now, fp); });
        // Skips two line ends, those of the column titles and of the rule below them, to reach the
        // first entry.
        size_t pos = text.find('\n', text.find('\n') + 1) + 1;
        while (pos < text.size()) {
            const size_t nl = text.find('\n', pos);
            const std::string l = text.substr(pos, nl - pos);
            // The remote address is the last column and contains no space, so everything after the
            // last blank is the address.
            out.push_back(l.substr(l.rfind(' ') + 1));
            pos = nl + 1;
        }
        return out;
    }
};

TEST_F(PeerqueryMruList, AddReplacesAnAddressReportedAgain)
{
    ASSERT_NE(add("10.0.0.1:1000", 100, 200, 5), nullptr);
    ASSERT_NE(add("10.0.0.2:1000", 100, 300, 5), nullptr);
    // The same address on another port is the same host: replaced.
    ASSERT_NE(add("10.0.0.1:2000", 150, 400, 9), nullptr);
    // The replacement keeps the count at 2 and is tallied as a duplicate instead. With its last
    // time now 400, the first host comes out as the newest.
    EXPECT_EQ(mru_count, 2u);
    EXPECT_EQ(mru_dupes, 1u);
    EXPECT_EQ(order(MRUSORT_DEF), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
    // An earlier first time ends the retrieval, not the program.
    const std::string err = errors_of([&] { EXPECT_EQ(add("10.0.0.2:1", 50, 500, 1), nullptr); });
    EXPECT_EQ(err,
              "add_mru duplicate 10.0.0.2:1 new first ts 00000032.00000000 precedes prior "
              "00000064.00000000\n");
    EXPECT_EQ(mru_count, 2u);
    // The held entry is untouched.
    EXPECT_EQ(order(MRUSORT_R_DEF), (std::vector<std::string>{"10.0.0.2", "10.0.0.1"}));
    mru_toss_newest();
    EXPECT_EQ(mru_count, 1u);
    EXPECT_EQ(order(MRUSORT_DEF), (std::vector<std::string>{"10.0.0.2"}));
}

TEST_F(PeerqueryMruList, SortComparisons)
{
    // The average interval is the span from first to last divided by the count: 1000 / 10 and 400
    // / 4 both give 100, which sets up the tie. Entries are added by rising last time, so the
    // default order is the reverse of this one.
    add("10.0.0.9:1", 0, 1000, 10);    // avgint 100
    add("[fd00::1]:1", 0, 1100, 100);  // avgint 11
    add("10.0.0.10:1", 0, 1200, 1);    // avgint 1200
    add("9.0.0.1:1", 900, 1300, 4);    // avgint 100, later last
    EXPECT_EQ(order(MRUSORT_DEF),
              (std::vector<std::string>{"9.0.0.1", "10.0.0.10", "fd00::1", "10.0.0.9"}));
    EXPECT_EQ(order(MRUSORT_ADDR),
              (std::vector<std::string>{"9.0.0.1", "10.0.0.9", "10.0.0.10", "fd00::1"}));
    EXPECT_EQ(order(MRUSORT_R_ADDR),
              (std::vector<std::string>{"fd00::1", "10.0.0.10", "10.0.0.9", "9.0.0.1"}));
    EXPECT_EQ(order(MRUSORT_COUNT),
              (std::vector<std::string>{"10.0.0.10", "9.0.0.1", "10.0.0.9", "fd00::1"}));
    EXPECT_EQ(order(MRUSORT_R_COUNT),
              (std::vector<std::string>{"fd00::1", "10.0.0.9", "9.0.0.1", "10.0.0.10"}));
    // Equal averages: the later last time first.
    EXPECT_EQ(order(MRUSORT_AVGINT),
              (std::vector<std::string>{"fd00::1", "9.0.0.1", "10.0.0.9", "10.0.0.10"}));
    // The exact mirror of the ascending order, ties included: of the two averages of 100, the
    // earlier last time now comes first.
    EXPECT_EQ(order(MRUSORT_R_AVGINT),
              (std::vector<std::string>{"10.0.0.10", "10.0.0.9", "9.0.0.1", "fd00::1"}));
}

TEST_F(PeerqueryMruList, ResumePairsStayInsideTheRequest)
{
    // Each pair takes about 68 characters, so all 40 would need over 2700 and the request has to
    // stop early. The last times rise with i, which makes ::40 the newest.
    for (int i = 0; i < 40; ++i) {
        const std::string a = "[fd00:7e57:1234:5678::" + std::to_string(i + 1) + "]:65000";
        ASSERT_NE(add(a.c_str(), 10, 100 + i, 1), nullptr);
    }
    char req[CTL_MAX_DATA_LEN] = "nonce=0123456789abcdef01234567, limit=96, resany=0x400";
    // Remembers where the existing request ends, because the pairs are appended behind it.
    const size_t head = std::strlen(req);
    const int n = mru_resume_pairs(req, sizeof req);
    EXPECT_GT(n, 0);
    EXPECT_LT(n, 40);
    EXPECT_LT(std::strlen(req), sizeof req);
    // Newest first, and the last pair is whole.
    EXPECT_EQ(std::string(req + head, 48), ", addr.0=[fd00:7e57:1234:5678::40]:65000, last.0");
    // Pairs are numbered from 0, so n pairs end with index n - 1. Finding its last item, and the
    // full fraction at the very end, shows that no pair was cut in the middle.
    const std::string tail = "last." + std::to_string(n - 1) + "=0x";
    EXPECT_NE(std::string(req).rfind(tail), std::string::npos);
    EXPECT_EQ(std::string(req).substr(std::strlen(req) - 9), ".00000000");
}

TEST_F(PeerqueryMruList, DisplayLine)
{
    // The average is 1000 / 3, shown as 333. The time since last is 61.5 seconds because now
    // carries half a second, and it rounds to 62.
    mru *m = add("10.0.0.9:4123", 0x100, 0x100 + 1000, 3);
    ASSERT_NE(m, nullptr);
    // 0x400 is the bit that kod asks for and 0x20 the one for limited. The mask is printed in hex,
    // and with both set the r column shows K.
    m->rs = 0x420;
    m->mode = 3;
    m->ver = 4;
    const l_fp now = lfp_of(0x100 + 1000 + 61, 0x80000000u);
    EXPECT_EQ(written([&](FILE *fp) { mru_display(MRUSORT_DEF, &now, fp); }),
              "lstint avgint rstr r m v  count rport remote address\n" + std::string(78, '=') +
                  "\n    62    333  420 K 3 4      3  4123 10.0.0.9\n");
    // A count that disagrees with the list displays nothing.
    ++mru_count;
    const std::string err = errors_of(
        [&] { EXPECT_EQ(written([&](FILE *fp) { mru_display(MRUSORT_DEF, &now, fp); }), ""); });
    EXPECT_EQ(err, "mru_count 2 should match MRU list depth 1.\n");
    // Undoes the deliberate mismatch, so the count agrees with the list again before the teardown.
    --mru_count;
}

class PeerqueryMruReply : public Quiet {
protected:
    void SetUp() override
    {
        Quiet::SetUp();
        mru_count = 0;
        mru_dupes = 0;
        mru_begin();
        // The spare entry that rows are read into before they go onto the list. mru_take_reply
        // needs it in place from the first item on.
        st_.recent = static_cast<mru *>(std::calloc(1, sizeof(mru)));
    }
    void TearDown() override
    {
        // The spare isn't on the list, so mru_free doesn't cover it and it is released separately.
        std::free(st_.recent);
        mru_free();
    }
    // Feeds one reply into the state kept in st_, so successive calls act like successive
    // responses of one retrieval. The message text is handed out only when asked for.
    int take(const std::string &text, std::string *err = nullptr)
    {
        int r = 0;
        const std::string e =
            errors_of([&] { r = mru_take_reply(&st_, text.size(), text.c_str()); });
        if (err != nullptr)
            *err = e;
        return r;
    }
    // One complete row of six items with a trailing separator, so rows and further items can be
    // joined directly. mv packs version and mode: 35 = 4 * 8 + 3.
    static std::string row(int i, const char *addr, u_int32 first, u_int32 last)
    {
        char buf[256];
        std::snprintf(buf, sizeof buf,
                      "addr.%d=%s, last.%d=0x%08x.00000000, first.%d=0x%08x.00000000, ct.%d=2, "
                      "mv.%d=35, rs.%d=0x20, ",
                      i, addr, i, last, i, first, i, i, i);
        return buf;
    }
    mru_reply_state st_;
};

TEST_F(PeerqueryMruReply, ItemsAndCompletion)
{
    std::string err;
    // Index 1 before index 0 is ignored; an unknown item too.
    ASSERT_EQ(take("ct.1=5, junk=1, " + row(0, "10.0.0.1:1", 10, 20) +
                   row(1, "10.0.0.2:1", 10, 30) + "nonce=abc"),
              1);
    EXPECT_EQ(mru_count, 2u);
    EXPECT_STREQ(st_.nonce, "abc");
    EXPECT_FALSE(st_.have_now);
    EXPECT_EQ(st_.now.l_ui, 30u);  // provisional: the last entry's last time
    // The forward link of the head leads to the newest entry, and 35 has been split into mode 3
    // and version 4.
    EXPECT_EQ(mru_list.mlink.f->mode, 3);
    EXPECT_EQ(mru_list.mlink.f->ver, 4);

    // The resume pairs name the newest entries first.
    char req[CTL_MAX_DATA_LEN] = "nonce=abc, frags=32";
    // The times are written in hex: 30 is 0x1e and 20 is 0x14.
    EXPECT_EQ(mru_resume_pairs(req, sizeof req), 2);
    EXPECT_STREQ(req,
                 "nonce=abc, frags=32, addr.0=10.0.0.2:1, last.0=0x0000001e.00000000, "
                 "addr.1=10.0.0.1:1, last.1=0x00000014.00000000");
    // Set by hand to the number of pairs in the request above, because the next reply is checked
    // against what was sent.
    st_.priors = 2;

    // A continuation naming a held entry, then the end of the list.
    ASSERT_EQ(take("last.older=0x0000001e.00000000, addr.older=10.0.0.2:1, " +
                       row(0, "10.0.0.3:1", 10, 40) +
                       "now=0x00000064.00000000, last.newest=0x00000028.00000000",
                   &err),
              1)
        << err;
    EXPECT_TRUE(st_.list_complete);
    // The now item (0x64) replaces the provisional time. The list counts as complete because
    // last.newest, 0x28 = 40, equals the last time of the row just added.
    EXPECT_EQ(st_.now.l_ui, 100u);
    EXPECT_EQ(mru_count, 3u);
}

TEST_F(PeerqueryMruReply, Inconsistencies)
{
    // The one held entry, with last time 20 = 0x14, against which the older and newest items below
    // are compared.
    ASSERT_EQ(take(row(0, "10.0.0.1:1", 10, 20)), 1);
    st_.priors = 1;
    const struct {
        std::string reply;
        std::string message;
    } cases[] = {
        {"last.older=zz", "last.older zz garbled\n"},
        {"addr.older=10.0.0.1:1", "addr.older 10.0.0.1:1 before last.older\n"},
        {"last.older=0x00000014.00000000, addr.older=pear", "addr.older pear garbled\n"},
        {"last.older=0x00000014.00000000, addr.older=10.0.0.1:2",
         "addr.older 10.0.0.1:2 not in hash table\n"},
        {"last.older=0x00000015.00000000, addr.older=10.0.0.1:1",
         "last.older 00000015.00000000 mismatches 00000014.00000000 expected.\n"},
        {"addr.0=10.0.0.5:1, ct.0=1, last.newest=0x1",
         "last.newest 0x1 before complete row, got = 0x21\n"},
        {"last.newest=0x00000014.00000000", "last.newest 0x00000014.00000000 before now=\n"},
        {"now=0x00000064.00000000, last.newest=0x00000015.00000000",
         "last.newest 0x00000015.00000000 mismatches 00000014.00000000"},
        {"now=0x00000064.00000000, last.newest=0x00000014.00000000",
         "reply completed the list without addr.older after 1 prior entries\n"},
        {"last.older=\x1b[2J", "last.older ^[[2J garbled\n"},
    };
    for (const auto &c : cases) {
        mru_reply_state fresh;
        fresh.recent = st_.recent;
        fresh.priors = st_.priors;
        // Every case starts from a new state, so items seen in one, such as now, can't satisfy the
        // next. Only the spare entry and the number of priors are carried over.
        std::swap(st_, fresh);
        std::string err;
        EXPECT_EQ(take(c.reply, &err), 0) << c.reply;
        EXPECT_EQ(err, c.message) << c.reply;
        st_.recent = fresh.recent;
    }
    // None of the refused replies added an entry or removed the held one.
    EXPECT_EQ(mru_count, 1u);
}

// ---- ordered lists ----

std::string if_row(int i, const char *name, const char *addr)
{
    // A full row has twelve items. The index also varies the values: en is 1 for odd indexes only,
    // and flags is 0x10 plus the index, so a value printed in the wrong row shows up.
    char buf[512];
    std::snprintf(
        buf, sizeof buf,
        "addr.%d=%s, bcast.%d=0.0.0.0:0, en.%d=%d, flags.%d=0x%x, mc.%d=1, name.%d=\"%s\", "
        "pc.%d=2, rx.%d=30, tl.%d=4, tx.%d=40, txerr.%d=5, up.%d=600, ",
        i, addr, i, i, i % 2, i, 0x10 + i, i, i, name, i, i, i, i, i, i);
    return buf;
}

std::string if_line(int i, const char *name, const char *addr)
{
    // The expected text for if_row. An odd index has en=1 and shows a dot, an even one shows D for
    // drop. The name loses its quotes and is cut to 24 columns, and the all-zero broadcast address
    // gets no line.
    char buf[512];
    std::snprintf(buf, sizeof buf, "%3u %-24.24s %c %4x %3d %2d %6d %6d %6d %5d %8d\n    %s\n", i,
                  name, i % 2 ? '.' : 'D', 0x10 + i, 4, 1, 30, 40, 5, 2, 600, addr);
    return buf;
}

const std::string kIfTitle =
    "    interface name                                        send\n"
    " #  address/broadcast     drop flag ttl mc received sent failed peers   uptime\n" +
    std::string(78, '=') + "\n";

TEST_F(Quiet, IfstatsRows)
{
    // Gaps after rescans start new rows; the last row lacks a field.
    std::string reply = if_row(0, "lo", "127.0.0.1:123") + if_row(3, "eth\x01", "10.0.0.1:123");
    std::string last = if_row(7, "eth1", "10.0.0.2:123");
    // Cutting before up.7 leaves eleven of the twelve fields, so the row is never completed.
    last = last.substr(0, last.find("up.7"));
    reply += last;
    int ok = 0;
    const std::string out =
        written([&](FILE *fp) { ok = ifstats_display(reply.size(), reply.c_str(), fp); });
    // A short last row only draws a warning; the call still reports success.
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(out, kIfTitle + if_line(0, "lo", "127.0.0.1:123") +
                       if_line(3, "eth^A", "10.0.0.1:123") +
                       "Warning: incomplete row with 11 (of 12) fields");

    // A row left short before the next index is warned about there.
    const std::string shortrow = "addr.0=10.0.0.1:123, en.0=1, " + if_row(1, "x", "10.0.0.3:123");
    // Row 0 has just two fields when index 1 begins, so it is dropped with a warning and row 1 is
    // still shown. The warning has no line end of its own.
    const std::string out2 =
        written([&](FILE *fp) { ifstats_display(shortrow.size(), shortrow.c_str(), fp); });
    EXPECT_EQ(out2, kIfTitle + "Warning: incomplete row with 2 (of 12) fields" +
                        if_line(1, "x", "10.0.0.3:123"));

    // An endpoint without a broadcast socket comes with a bare "bcast.N":
    // its row is complete and shown, with no broadcast line.
    std::string bare = if_row(4, "eth2", "10.0.0.4:123");
    // Takes away only the value and leaves the bare name, so the item still counts towards the
    // twelve.
    bare.replace(bare.find("bcast.4=0.0.0.0:0"), std::strlen("bcast.4=0.0.0.0:0"), "bcast.4");
    EXPECT_EQ(written([&](FILE *fp) { ifstats_display(bare.size(), bare.c_str(), fp); }),
              kIfTitle + if_line(4, "eth2", "10.0.0.4:123"));

    // A lower index ends the display (and only the display).
    const std::string lower = if_row(2, "a", "10.0.0.1:123") + "en.1=1";
    std::string err = errors_of([&] {
        (void)written([&](FILE *fp) { ok = ifstats_display(lower.size(), lower.c_str(), fp); });
    });
    // Unlike a short row, an index that goes backwards makes the call fail, even though row 2
    // already had all its fields.
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(err, "received if index 1, have 12 of 12 fields for index 2, aborting.\n");
}

TEST_F(Quiet, ReslistRows)
{
    const std::string reply =
        "addr.0=10.1.0.0, mask.0=255.255.255.0, hits.0=12, flags.0=nopeer noquery, "
        "addr.1=10.2.0.0, mask.1=255.0.255.0, hits.1=3, flags.1, "
        "addr.2=fd00::, mask.2=ffff:ffff::, hits.2=0, flags.2=\"kod\x1b\"";
    EXPECT_EQ(written([&](FILE *fp) { reslist_display(reply.size(), reply.c_str(), fp); }),
              "   hits    addr/prefix or addr mask\n           restrictions\n" +
                  std::string(78, '=') +
                  "\n        12 10.1.0.0/24\n           nopeer noquery\n"
                  "         3 10.2.0.0 255.0.255.0\n           \n"
                  "         0 fd00::/32\n           \"kod^[\"\n");
    // Four items of one index without a mask (a repeated field) make a row.
    const std::string nomask = "addr.0=10.0.0.0, addr.0=10.0.0.1, hits.0=1, flags.0=x";
    EXPECT_NE(written([&](FILE *fp) {
                  reslist_display(nomask.size(), nomask.c_str(), fp);
              }).find("         1 10.0.0.1 (null)\n           x\n"),
              std::string::npos);
    // Rows are completed by counting items, not by checking which ones came: twelve times en makes
    // a row whose address was never set.
    const std::string noaddr =
        "en.0=1, en.0=1, en.0=1, en.0=1, en.0=1, en.0=1, en.0=1, en.0=1, "
        "en.0=1, en.0=1, en.0=1, en.0=1";
    EXPECT_NE(written([&](FILE *fp) {
                  ifstats_display(noaddr.size(), noaddr.c_str(), fp);
              }).find("\n    (null)\n"),
              std::string::npos);
    const std::string lower = "addr.3=10.0.0.0, hits.2=1";
    // Starts at 1 so that the 0 expected below must come from the call.
    int ok = 1;
    const std::string err = errors_of([&] {
        (void)written([&](FILE *fp) { ok = reslist_display(lower.size(), lower.c_str(), fp); });
    });
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(err, "received reslist index 2, have 1 of 4 fields for index 3, aborting.\n");
}

// ---- summaries ----

TEST_F(Quiet, SummaryTables)
{
    char req[CTL_MAX_DATA_LEN];
    // Holds the size of the buffer on entry and the length of the text afterwards, which is why
    // the result is built from req and len.
    size_t len = sizeof req;
    summary_request(SUM_PSTATS, req, &len);
    EXPECT_EQ(std::string(req, len),
              "srcadr,srcport,dstadr,dstport,timerec,timer,timereach,sent,received,badauth,"
              "bogusorg,oldpkt,seldisp,selbroken,candidate");

    const std::string sysinfo =
        "peermode=4, leap=3, stratum=\"2\", refid=GPS, reftime=0xe8a1b2c3.80000000, "
        "sys_jitter=0.1, authdelay=\"\x1b[2J\", other=1, precision=\"-20";
    EXPECT_EQ(written([&](FILE *fp) {
                  summary_display(SUM_SYSINFO, 0, 1, 0x0615, sysinfo.size(), sysinfo.c_str(), fp);
              }),
              std::string("associd=0 status=0615 ") + statustoa(TYPE_SYS, 0x0615) +
                  ",\n"
                  "system peer:        0.0.0.0:0\n"
                  "system peer mode:   server\n"
                  "leap indicator:     11\n"
                  "stratum:            2\n"
                  "log2 precision:     \"-20\n"
                  "reference ID:       GPS\n"
                  "reference time:     " +
                  prettydate_of(0xe8a1b2c3u, 0x80000000u) +
                  "\n"
                  "system jitter:      0.1\n"
                  "symm. auth. delay:  ^[[2J\n");

    // The port arrives before its address and is still joined to it. The local address has no port
    // in the reply and is shown with 123.
    const std::string pstats = "srcport=4123, srcadr=10.1.2.3, dstadr=10.123.0.1, sent=7";
    // With the third argument 0, the associd and status line seen in the sysinfo output is left
    // out.
    const std::string out = written(
        [&](FILE *fp) { summary_display(SUM_PSTATS, 5, 0, 0, pstats.size(), pstats.c_str(), fp); });
    EXPECT_EQ(out,
              "remote host:           10.1.2.3:4123\n"
              "local address:         10.123.0.1:123\n"
              "packets sent:          7\n");

    // An address that can't be decoded is named on standard error under the short label src.
    const std::string bad = "srcadr=nowhere";
    const std::string err = errors_of([&] {
        (void)written(
            [&](FILE *fp) { summary_display(SUM_PSTATS, 5, 0, 0, bad.size(), bad.c_str(), fp); });
    });
    EXPECT_EQ(err, "malformed src=nowhere\n");
}

// ---- configuration ----

TEST_F(Quiet, ConfigCaret)
{
    const std::string reply = "column 5 syntax error";
    // In interactive mode the command isn't repeated, so the caret line starts with 19 extra
    // underscores. Column 5 adds four more and puts the caret under the fifth character.
    interactive = 1;
    EXPECT_EQ(written([&](FILE *fp) { config_caret(reply.c_str(), reply.size(), "abcdefgh", fp); }),
              std::string(11 + 8, '_') + "____^\n");
    // Otherwise the command is printed first and the caret counts from its start: 5 - 1 = 4
    // underscores. The global also stays at 0 for the checks that follow.
    interactive = 0;
    EXPECT_EQ(written([&](FILE *fp) { config_caret(reply.c_str(), reply.size(), "abcdefgh", fp); }),
              "abcdefgh\n____^\n");
    // Out of range, or another reply: nothing.
    EXPECT_EQ(written([&](FILE *fp) { config_caret(reply.c_str(), reply.size(), "abc", fp); }), "");
    const std::string other = "column 2 is fine";
    // Starting with a column number isn't enough: without the syntax error text after it, no caret
    // is drawn.
    EXPECT_EQ(written([&](FILE *fp) { config_caret(other.c_str(), other.size(), "abcdef", fp); }),
              "");
    // CR LF is a line end; a CR elsewhere is escaped like any control.
    const std::string text = "a\tb\r\nc\x1b\rd\n\r";
    // The tab passes through and the CR before LF is dropped. The CR before d and the one at the
    // very end have no LF behind them, so each becomes ^M.
    EXPECT_EQ(written([&](FILE *fp) { print_config_text(text.size(), text.c_str(), fp); }),
              "a\tb\nc^[^Md\n^M");
    const std::string saved = "Configuration saved to x.conf\r\n";
    EXPECT_EQ(written([&](FILE *fp) { print_config_text(saved.size(), saved.c_str(), fp); }),
              "Configuration saved to x.conf\n");
}

}  // namespace
