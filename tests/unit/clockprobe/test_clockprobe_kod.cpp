// clockprobe's kiss-of-death file: loading fixtures, the sorted inserts,
// and the write-back (a complete new file renamed over the old one).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "clockprobe_test_support.h"
#include "kod_management.h"
#include "log_capture.h"
#include "ntp_stdlib.h"
#include "ntp_syslog.h"
#include "simclock.h"

namespace {

using cp_test::read_file;
using cp_test::write_file;

// Loads small database files into the in-memory kiss-of-death list, changes the list and compares
// what is written back with the original text. The list is program-wide, so it is emptied before
// and after each test, and the simulated clock is reset to make the stored times predictable.
// Tests run in the order load, change, write: whether and how a file is written back depends on
// how its load went.
class KodTest : public ::testing::Test {
protected:
    cp_test::scratch_dir dir;
    // Members are initialised in order of declaration, so dir must stay above db.
    std::string db = dir.file("ntp-kod");
    void SetUp() override
    {
        init_lib();
        simclock::reset();
        kod_reset();
    }
    void TearDown() override { kod_reset(); }

    // Returns the number of matches. search_entry hands over an allocated result that the caller
    // frees; with no match e stays null, which free accepts.
    int count(const char *host)
    {
        kod_entry *e = nullptr;
        const int n = search_entry(host, &e);
        std::free(e);
        return n;
    }
};

TEST_F(KodTest, Fixtures)
{
    struct tc {
        const char *what;
        std::string text;
        int entries;        // -1: not loaded
        bool written_back;  // the file is rewritten at exit
        const char *log;    // expected in the log, or null
        const char *after;  // the file after the write-back (null: as before)
    };
    const tc cases[] = {
        {"empty", "", 0, true, nullptr, ""},
        {"blank lines only", "\n\n", 0, true, nullptr, ""},
        {"one entry", "000000005f5e1000 DENY 192.0.2.7\n", 1, true, nullptr,
         "000000005f5e1000 DENY 192.0.2.7\n"},
        {"three spaces", "000000005f5e1000 DENY 192.0.2.7 x\n", -1, false,
         "Syntax error in KoD db file", nullptr},
        {"one space", "000000005f5e1000 DENY\n", -1, false, "in line 1 (missing space)", nullptr},
        {"second line bad", "000000005f5e1000 DENY 192.0.2.7\n\nDENY 192.0.2.8\n", -1, false,
         "in line 2 (missing space)", nullptr},
        {"bad hex", "zzzz DENY 192.0.2.7\n", -1, false,
         "An error occured while parsing the KoD db file", nullptr},
        {"code too long", "0000000000000001 DENIED 192.0.2.7\n", -1, false,
         "An error occured while parsing", nullptr},
        {"no trailing newline", "000000005f5e1000 DENY 192.0.2.7\n0000000000000002 RSTR 192.0.2.8",
         2, true, nullptr, "000000005f5e1000 DENY 192.0.2.7\n0000000000000002 RSTR 192.0.2.8\n"},
        {"over-long line", "0000000000000001 DENY " + std::string(260, 'a') + "\n", -1, false,
         "(line too long)", nullptr},
    };
    for (const tc &c : cases) {
        SCOPED_TRACE(c.what);
        kod_reset();
        const std::string before = c.text;
        write_file(db, before);
        log_capture log;
        kod_init_kod_db(db.c_str(), 0);
        if (c.log != nullptr) {
            EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
        }
        if (c.entries == 1) {
            kod_entry *e = nullptr;
            ASSERT_EQ(search_entry("192.0.2.7", &e), 1);
            // The time field is hexadecimal seconds: 5f5e1000 is 1600000000.
            EXPECT_EQ(e->timestamp, 0x5f5e1000);
            EXPECT_STREQ(e->type, "DENY");
            std::free(e);
        }
        if (c.entries == 2) {
            EXPECT_EQ(count("192.0.2.8"), 1);
        }
        if (c.entries < 0) {
            EXPECT_EQ(count("192.0.2.7"), 0);
        }
        // A new entry gives the exit handler something to write in every case, so an unchanged
        // file after a failed load means that writing was held back.
        add_entry("198.51.100.1", "DENY");
        atexit_write_kod_db();
        const std::string after = read_file(db);
        if (c.written_back) {
            EXPECT_NE(after.find(" DENY 198.51.100.1\n"), std::string::npos) << after;
            std::string rest = after;
            const size_t at = rest.find(" DENY 198.51.100.1\n");
            // Cuts the added entry out again so that the rest can be compared exactly. It is 16
            // hex digits of time, then 19 characters: " DENY " (6), the address (12) and the
            // newline.
            rest.erase(at - 16, 16 + 19);
            EXPECT_EQ(rest, c.after);
        } else {
            EXPECT_EQ(after, before) << "a file that did not load is left untouched";
        }
    }
}

TEST_F(KodTest, InsertsKeepByteWiseOrder)
{
    write_file(db, "");
    kod_init_kod_db(db.c_str(), 0);
    add_entry("192.0.2.9", "DENY");
    add_entry("10.0.0.1", "RSTR");
    add_entry("192.0.2.10", "DENY");
    ASSERT_EQ(write_kod_db(), 1);
    const std::string t = read_file(db);
    const size_t a = t.find("10.0.0.1"), b = t.find("192.0.2.10"), c = t.find("192.0.2.9");
    EXPECT_TRUE(a < b && b < c) << t;

    // An address already stored keeps its code; only its time moves on.
    simclock::advance(100);
    add_entry("192.0.2.9", "RSTR");
    kod_entry *e = nullptr;
    ASSERT_EQ(search_entry("192.0.2.9", &e), 1);
    EXPECT_STREQ(e->type, "DENY");
    // kDefaultStart is in nanoseconds, hence the division. The 100 seconds advanced above show
    // that the second add_entry renewed the time.
    EXPECT_EQ(e->timestamp, simclock::kDefaultStart / 1000000000 + 100);
    std::free(e);

    delete_entry("192.0.2.9", "RSTR");
    EXPECT_EQ(count("192.0.2.9"), 1) << "the code must match as well";
    delete_entry("192.0.2.9", "DENY");
    EXPECT_EQ(count("192.0.2.9"), 0);
    EXPECT_EQ(count("192.0.2"), 0) << "addresses match whole";
}

TEST_F(KodTest, UnsortedFileKeepsItsOrder)
{
    // Byte-wise, "192.0.2.10" sorts before "192.0.2.9": this file is unsorted.
    write_file(db, "0000000000000001 DENY 192.0.2.9\n0000000000000002 DENY 192.0.2.10\n");
    kod_init_kod_db(db.c_str(), 0);
    add_entry("192.0.2.8", "RATE");
    ASSERT_EQ(write_kod_db(), 1);
    const std::string t = read_file(db);
    const size_t a = t.find("192.0.2.8"), b = t.find("192.0.2.9"), c = t.find("192.0.2.10");
    EXPECT_TRUE(a < b && b < c) << t;
}

TEST_F(KodTest, WriteBackReplacesTheFile)
{
    write_file(db, "000000005f5e1000 DENY 192.0.2.7\n");
    chmod(db.c_str(), 0640);
    kod_init_kod_db(db.c_str(), 0);
    // A second name for the file as it is now: writing in place would change it.
    const std::string old_name = dir.file("old");
    // Both names refer to one inode. If the write-back renames a new file over db, "old" keeps the
    // former contents; a write in place would show through both names.
    ASSERT_EQ(link(db.c_str(), old_name.c_str()), 0);
    add_entry("192.0.2.8", "DENY");
    ASSERT_EQ(write_kod_db(), 1);
    EXPECT_EQ(read_file(old_name), "000000005f5e1000 DENY 192.0.2.7\n")
        << "a new file took the old one's place";
    struct stat after;
    ASSERT_EQ(stat(db.c_str(), &after), 0);
    // The replacement is a different file, so the mode of the old one has to be carried over to it
    // explicitly.
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    // The two names expected are db and "old".
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path),
                            std::filesystem::directory_iterator()),
              2)
        << "no temporary file is left behind";
    EXPECT_NE(read_file(db).find("DENY 192.0.2.8\n"), std::string::npos);
}

TEST_F(KodTest, OtherNamesAreWrittenInPlace)
{
    // /dev/null loads empty and takes the write-back in place.
    {
        log_capture log;
        // A device must not be replaced by a renamed regular file, which is why this name is
        // written directly.
        kod_init_kod_db("/dev/null", 0);
        EXPECT_EQ(write_kod_db(), 1);
        EXPECT_EQ(log.text(), "");
    }
    // A missing file is never created.
    kod_reset();
    {
        log_capture log;
        kod_init_kod_db(dir.file("missing").c_str(), 0);
        EXPECT_NE(log.text().find("kod_init_kod_db(): Cannot open KoD db file"), std::string::npos);
        add_entry("192.0.2.7", "DENY");
        // The failed load also switches off the write at exit, even though an entry has been added
        // since.
        atexit_write_kod_db();
        EXPECT_FALSE(std::filesystem::exists(dir.file("missing")));
    }
    // As root a link planted at the name is not written through.
    if (geteuid() == 0) {
        kod_reset();
        const std::string target = dir.file("target");
        write_file(target, "");
        // Nothing has been created at db in this test so far, so the name is free for the link.
        // Loading through it works on an empty target; the refusal comes when the file is opened
        // for writing.
        ASSERT_EQ(symlink(target.c_str(), db.c_str()), 0);
        log_capture log;
        kod_init_kod_db(db.c_str(), 0);
        add_entry("192.0.2.7", "DENY");
        atexit_write_kod_db();
        EXPECT_NE(log.text().find("Can't open KOD db file"), std::string::npos) << log.text();
        EXPECT_EQ(read_file(target), "");
    }
}

}  // namespace
