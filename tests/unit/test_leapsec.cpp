// The leap-second table: loading files (fixtures and crafted lines), the
// ring of ten entries, queries around a leap in both modes, the servers'
// announcements and a trusted server's values, expiry.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

#include "ntp_calendar.h"
#include "ntp_leapsec.h"

namespace {

// 2017-01-01, the last leap of the fixtures, and its neighbours.
constexpr u_int32 k2012Jul = 3550089600U;
constexpr u_int32 k2015Jul = 3644697600U;
constexpr u_int32 k2017Jan = 3692217600U;
constexpr u_int32 kFixtureExpiry = 4275590400U;  // 2035-06-28
const time_t kPivot = 1767225600;                // 2026-01-01

u_int32 ntp_of(int y, int m, int d, int hh = 0, int mm = 0, int ss = 0)
{
    calendar c{};
    c.year = static_cast<u_int16>(y);
    c.month = static_cast<u_int8>(m);
    c.monthday = static_cast<u_int8>(d);
    c.hour = static_cast<u_int8>(hh);
    c.minute = static_cast<u_int8>(mm);
    c.second = static_cast<u_int8>(ss);
    return ntpcal_date_to_ntp(&c);
}

struct string_source {
    const std::string *text;
    size_t pos;
};

int string_reader(void *src)
{
    auto *s = static_cast<string_source *>(src);
    if (s->pos >= s->text->size())
        return EOF;
    return static_cast<unsigned char>((*s->text)[s->pos++]);
}

// Loads text into the other buffer and, on success, makes it active.
bool load_text(const std::string &text, int use_build_limit = 0)
{
    string_source src{&text, 0};
    leap_table_t *pt = leapsec_get_table(1);
    if (!leapsec_load(pt, string_reader, &src, use_build_limit))
        return false;
    return leapsec_set_table(pt);
}

std::string fixture(const char *name)
{
    return std::string(TEMPUS_SOURCE_DIR) + "/tests/data/leap/" + name;
}

class LeapTable : public ::testing::Test {
protected:
    void SetUp() override { leapsec_reset(); }
    void TearDown() override { leapsec_reset(); }
};

struct FileCase {
    const char *file;
    bool loads;
    int err;
    int use_build_limit;
    u_int16 size;
    int16 base_tai;
    u_int32 etime;
};

TEST_F(LeapTable, FixtureFiles)
{
    const FileCase cases[] = {
        // Without a limit the ten newest leaps are kept; the one before
        // them gives the base offset.
        {"valid.list", true, 0, 0, 10, 27, kFixtureExpiry},
        // With the build date as limit every historic leap only sets the base.
        {"valid.list", true, 0, 1, 0, 37, kFixtureExpiry},
        // An expired list still loads; expiry is the caller's concern.
        {"expired.list", true, 0, 0, 10, 27, 3786825600U},
        // The hash line is a comment.
        {"badhash.list", true, 0, 0, 10, 27, kFixtureExpiry},
        {"garbage.list", false, EILSEQ, 0, 0, 0, 0},
        {"bad_expiry.list", false, EILSEQ, 0, 0, 0, 0},
    };
    for (const FileCase &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " limit " + std::to_string(c.use_build_limit));
        leapsec_reset();
        FILE *fp = std::fopen(fixture(c.file).c_str(), "r");
        ASSERT_NE(fp, nullptr);
        errno = 0;
        const bool ok = leapsec_load_file(fp, c.use_build_limit);
        const int err = errno;
        std::fclose(fp);
        ASSERT_EQ(ok, c.loads);
        if (!ok) {
            EXPECT_EQ(err, c.err);
            EXPECT_EQ(leapsec_get_table(0)->head.size, 0);
            continue;
        }
        const leap_table_t *pt = leapsec_get_table(0);
        EXPECT_EQ(pt->head.size, c.size);
        EXPECT_EQ(pt->head.base_tai, c.base_tai);
        leap_signature_t sig;
        leapsec_getsig(&sig);
        EXPECT_EQ(sig.etime, c.etime);
        EXPECT_EQ(sig.ttime, k2017Jan);
        EXPECT_EQ(sig.taiof, 37);
        if (c.size > 0) {
            EXPECT_EQ(pt->info[0].ttime.Q_s, k2017Jan);
            EXPECT_EQ(pt->info[0].taiof, 37);
            // The lead time is the month before the leap: December 2016.
            EXPECT_EQ(pt->info[0].stime, 31U * 86400U);
        }
    }
}

TEST_F(LeapTable, BuildDateLimitKeepsLaterLeaps)
{
    calendar bd{};
    ASSERT_TRUE(ntpcal_get_build_date(&bd));
    // One leap before the build date and one well after it.
    const u_int32 before = ntp_of(bd.year - 2, 7, 1);
    const u_int32 after = ntp_of(bd.year + 2, 1, 1);
    ASSERT_TRUE(load_text(
        "#@ 9999999999\n" + std::to_string(before) + " 35\n" + std::to_string(after) + " 36\n", 1));
    const leap_table_t *pt = leapsec_get_table(0);
    EXPECT_EQ(pt->head.base_tai, 35);
    ASSERT_EQ(pt->head.size, 1);
    EXPECT_EQ(pt->info[0].ttime.Q_s, after);
    leap_signature_t sig;
    leapsec_getsig(&sig);
    EXPECT_EQ(sig.ttime, after);
    EXPECT_EQ(sig.taiof, 36);
}

struct LineCase {
    const char *what;
    std::string text;
    bool loads;
    int err;
    u_int16 size;
};

TEST_F(LeapTable, LineForms)
{
    const std::string e2012 = std::to_string(k2012Jul);
    const std::string e2015 = std::to_string(k2015Jul);
    const LineCase cases[] = {
        {"noon is no leap instant", std::to_string(k2015Jul + 43200) + " 36\n", false, EINVAL, 0},
        {"the 2nd of a month is no leap instant", std::to_string(k2015Jul + 86400) + " 36\n", false,
         EINVAL, 0},
        {"entries out of order", e2015 + " 36\n" + e2012 + " 35\n", false, ERANGE, 0},
        {"a repeated entry", e2015 + " 36\n" + e2015 + " 36\n", false, ERANGE, 0},
        {"expiry with a trailing comment", "#@ 3707856000 # comment\n", true, 0, 0},
        {"expiry followed by a letter", "#@ 3707856000x\n", false, EILSEQ, 0},
        {"expiry without a number", "#@\n", false, EILSEQ, 0},
        {"update followed by a letter", "#$ 3707856000z\n", false, EILSEQ, 0},
        {"offset out of range", e2015 + " 40000\n", false, EILSEQ, 0},
        {"offset missing", e2015 + "\n", false, EILSEQ, 0},
        {"offset not a number", e2015 + " x\n", false, EILSEQ, 0},
        {"instant followed by a letter", e2015 + "a 36\n", false, EILSEQ, 0},
        {"an instant beyond 64 bits", "99999999999999999999999 36\n", false, EILSEQ, 0},
        {"an indented entry is ignored", " " + e2015 + " 36\n", true, 0, 0},
        {"entry with a trailing comment", e2015 + "\t36# comment\n", true, 0, 1},
        {"negative offset", e2015 + " -5\n", true, 0, 1},
        {"last line without newline", e2012 + " 35\n" + e2015 + " 36", true, 0, 2},
        {"carriage returns are trailing white space", e2015 + " 36\r\n", true, 0, 1},
        {"other lines are ignored", "\nx junk\n# plain comment\n#h 1 2 3\n", true, 0, 0},
        // Only the first 49 characters count: the tail of a long line is lost.
        {"a long comment line", "#" + std::string(200, 'x') + "\n" + e2015 + " 36\n", true, 0, 1},
    };
    for (const LineCase &c : cases) {
        SCOPED_TRACE(c.what);
        leapsec_reset();
        // An earlier table stays in use when a load fails.
        ASSERT_TRUE(load_text("#@ 4000000000\n" + e2012 + " 35\n"));
        errno = 0;
        const bool ok = load_text(c.text);
        const int err = errno;
        ASSERT_EQ(ok, c.loads);
        if (ok) {
            EXPECT_EQ(leapsec_get_table(0)->head.size, c.size);
        } else {
            EXPECT_EQ(err, c.err);
            const leap_table_t *pt = leapsec_get_table(0);
            EXPECT_EQ(pt->head.size, 1);
            EXPECT_EQ(pt->head.expire.Q_s, 4000000000U);
        }
    }
}

TEST_F(LeapTable, ElevenEntriesKeepTheTenNewest)
{
    std::string text;
    for (int i = 0; i < 11; ++i)
        text += std::to_string(ntp_of(2000 + i, 1, 1)) + " " + std::to_string(20 + i) + "\n";
    ASSERT_TRUE(load_text(text));
    const leap_table_t *pt = leapsec_get_table(0);
    ASSERT_EQ(pt->head.size, 10);
    EXPECT_EQ(pt->head.base_tai, 20);
    EXPECT_EQ(pt->info[0].taiof, 30);
    EXPECT_EQ(pt->info[9].taiof, 21);
    EXPECT_EQ(pt->info[0].ttime.Q_s, ntp_of(2010, 1, 1));
}

// A table with one coming insertion at t (2017-01-01), 36 before and 37 after.
void load_insertion()
{
    ASSERT_TRUE(load_text("#@ " + std::to_string(kFixtureExpiry) + "\n" + std::to_string(k2015Jul) +
                          " 36\n" + std::to_string(k2017Jan) + " 37\n"));
}

TEST_F(LeapTable, ProximityBeforeAnInsertion)
{
    load_insertion();
    struct {
        u_int32 when;
        int proximity;
    } steps[] = {
        {k2017Jan - 60 * 86400, LSPROX_NOWARN},    // two months before
        {k2017Jan - 20 * 86400, LSPROX_SCHEDULE},  // within the month before
        {k2017Jan - 23 * 3600, LSPROX_ANNOUNCE},   // within the last day
        {k2017Jan - 1, LSPROX_ALERT},              // within ten seconds
    };
    for (const auto &s : steps) {
        leap_result_t qr;
        EXPECT_FALSE(leapsec_query(&qr, s.when, &kPivot));
        EXPECT_EQ(qr.proximity, s.proximity) << s.when;
        EXPECT_EQ(qr.tai_offs, 36);
        if (s.proximity != LSPROX_NOWARN) {
            EXPECT_EQ(qr.tai_diff, 1);
            EXPECT_EQ(qr.ttime, k2017Jan);
            EXPECT_EQ(qr.ddist, k2017Jan + 1 - s.when);  // executed one second after t
        }
    }
}

TEST_F(LeapTable, InsertionFiresOneSecondAfterTheInstant)
{
    load_insertion();
    leap_result_t qr;
    EXPECT_FALSE(leapsec_query(&qr, k2017Jan - 1, &kPivot));
    EXPECT_EQ(qr.ddist, 2U);
    EXPECT_FALSE(leapsec_query(&qr, k2017Jan, &kPivot));
    EXPECT_EQ(qr.tai_offs, 36);
    ASSERT_TRUE(leapsec_query(&qr, k2017Jan + 1, &kPivot));
    EXPECT_EQ(qr.warped, -1);
    EXPECT_EQ(qr.tai_offs, 37);
    EXPECT_EQ(qr.proximity, LSPROX_NOWARN);
    // After the warp the clock reads t again: nothing fires twice.
    EXPECT_FALSE(leapsec_query(&qr, k2017Jan, &kPivot));
    EXPECT_EQ(qr.warped, 0);
    EXPECT_EQ(qr.tai_offs, 37);
}

TEST_F(LeapTable, ElectricModeFiresAtTheInstantWithoutWarp)
{
    load_insertion();
    leapsec_electric(1);
    leap_result_t qr;
    EXPECT_FALSE(leapsec_query(&qr, k2017Jan - 1, &kPivot));
    EXPECT_EQ(qr.ddist, 1U);
    ASSERT_TRUE(leapsec_query(&qr, k2017Jan, &kPivot));
    EXPECT_EQ(qr.warped, 0);
    EXPECT_EQ(qr.tai_offs, 37);
    EXPECT_EQ(leapsec_electric(-1), 1);
    EXPECT_EQ(leapsec_electric(0), 1);
    EXPECT_EQ(leapsec_electric(-1), 0);
}

TEST_F(LeapTable, ClockGoingBackOverALeapRecomputes)
{
    load_insertion();
    leap_result_t qr;
    leapsec_query(&qr, k2017Jan + 100, &kPivot);
    EXPECT_EQ(qr.tai_offs, 37);
    EXPECT_FALSE(leapsec_query(&qr, k2017Jan - 100, &kPivot));
    EXPECT_EQ(qr.tai_offs, 36);
    EXPECT_EQ(qr.proximity, LSPROX_ANNOUNCE);
}

TEST_F(LeapTable, EmptyStartTableFiresOnceWithoutWarp)
{
    leap_result_t qr;
    EXPECT_TRUE(leapsec_query(&qr, k2017Jan, &kPivot));
    EXPECT_EQ(qr.warped, 0);
    EXPECT_EQ(qr.proximity, LSPROX_NOWARN);
    leapsec_reset_frame();
    EXPECT_FALSE(leapsec_query(&qr, k2017Jan, &kPivot));
}

TEST_F(LeapTable, DynamicLeaps)
{
    // Without a table (expiry 0) the servers' announcement is taken.
    errno = 0;
    EXPECT_FALSE(leapsec_add_dyn(1, ntp_of(2026, 3, 1, 0, 30), &kPivot));
    EXPECT_EQ(errno, EINVAL);
    ASSERT_TRUE(leapsec_add_dyn(1, ntp_of(2026, 2, 15, 12), &kPivot));
    const leap_table_t *pt = leapsec_get_table(0);
    ASSERT_EQ(pt->head.size, 1);
    EXPECT_EQ(pt->info[0].ttime.Q_s, ntp_of(2026, 3, 1));
    EXPECT_EQ(pt->info[0].stime, 28U * 86400U);
    EXPECT_EQ(pt->info[0].taiof, 1);
    EXPECT_EQ(pt->info[0].dynls, 1);
    // The same month again is no later than the newest entry.
    errno = 0;
    EXPECT_FALSE(leapsec_add_dyn(1, ntp_of(2026, 2, 20), &kPivot));
    EXPECT_EQ(errno, ERANGE);
    // A deletion the next month counts down from the newest offset.
    ASSERT_TRUE(leapsec_add_dyn(0, ntp_of(2026, 12, 15), &kPivot));
    EXPECT_EQ(leapsec_get_table(0)->info[0].taiof, 0);
    EXPECT_EQ(leapsec_get_table(0)->info[0].ttime.Q_s, ntp_of(2027, 1, 1));

    leap_result_t qr;
    EXPECT_FALSE(leapsec_query(&qr, ntp_of(2026, 12, 31, 23, 59, 50), &kPivot));
    EXPECT_EQ(qr.dynamic, 1);
    EXPECT_EQ(qr.tai_diff, -1);
    EXPECT_EQ(qr.proximity, LSPROX_ALERT);
    // A deletion is executed one second before the instant and warps forward.
    ASSERT_TRUE(leapsec_query(&qr, ntp_of(2026, 12, 31, 23, 59, 59), &kPivot));
    EXPECT_EQ(qr.warped, 1);
}

TEST_F(LeapTable, DynamicLeapRefusedWhileTheTableIsValid)
{
    load_insertion();
    errno = 0;
    EXPECT_FALSE(leapsec_add_dyn(1, ntp_of(2026, 6, 15), &kPivot));
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(leapsec_get_table(0)->head.size, 2);
}

TEST_F(LeapTable, TrustedServerValues)
{
    load_insertion();
    // An expiry that is not later than the table's is refused.
    errno = 0;
    EXPECT_FALSE(leapsec_add_fix(38, ntp_of(2027, 1, 1), kFixtureExpiry, &kPivot));
    EXPECT_EQ(errno, ERANGE);
    // A later one with a new leap at a month boundary is taken.
    const u_int32 etime = kFixtureExpiry + 86400;
    ASSERT_TRUE(leapsec_add_fix(38, ntp_of(2027, 1, 1), etime, &kPivot));
    leap_signature_t sig;
    leapsec_getsig(&sig);
    EXPECT_EQ(sig.etime, etime);
    EXPECT_EQ(sig.ttime, ntp_of(2027, 1, 1));
    EXPECT_EQ(sig.taiof, 38);
    EXPECT_EQ(leapsec_get_table(0)->head.size, 3);
    // Not at a month boundary: refused, table unchanged.
    errno = 0;
    EXPECT_FALSE(leapsec_add_fix(39, ntp_of(2027, 7, 2), etime + 86400, &kPivot));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(leapsec_get_table(0)->head.size, 3);
}

TEST_F(LeapTable, ExpiryAndDaysToLive)
{
    EXPECT_TRUE(leapsec_expired(k2017Jan, &kPivot)) << "a table without expiry is expired";
    load_insertion();
    EXPECT_FALSE(leapsec_expired(kFixtureExpiry - 1, &kPivot));
    EXPECT_TRUE(leapsec_expired(kFixtureExpiry, &kPivot));
    EXPECT_EQ(leapsec_daystolive(kFixtureExpiry - 43200, &kPivot), 0);
    EXPECT_EQ(leapsec_daystolive(kFixtureExpiry + 43200, &kPivot), -1);
    EXPECT_EQ(leapsec_daystolive(kFixtureExpiry - 10 * 86400, &kPivot), 10);
}

TEST_F(LeapTable, TablesSwapOnlyBetweenTheTwoBuffers)
{
    leap_table_t foreign{};
    EXPECT_FALSE(leapsec_set_table(&foreign));
    leap_table_t *alt = leapsec_get_table(1);
    EXPECT_NE(alt, leapsec_get_table(0));
    EXPECT_TRUE(leapsec_set_table(alt));
    EXPECT_EQ(leapsec_get_table(0), alt);
    leapsec_clear(alt);
    EXPECT_EQ(alt->head.ebase.Q_s, ~u_int64{0});
}

}  // namespace
