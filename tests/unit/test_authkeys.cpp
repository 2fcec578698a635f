// The key store: hash sizing, lookups with their counters and the cache,
// trust and lifetimes, reloads, and keys typed by the operator.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include <openssl/obj_mac.h>

#include "authtest_support.h"
#include "ntp_keys.h"

namespace {

using authtest::fresh_store;
using authtest::secret_of;

const u_char kSecret[] = "0123456789";

// The length comes from strlen, so the terminator is not part of the stored secret and a secret
// with a zero byte inside would be cut short.
void set_key(keyid_t id, const char *secret, int type = KEY_TYPE_MD5)
{
    MD5auth_setkey(id, type, reinterpret_cast<const u_char *>(secret),
                   static_cast<int>(std::strlen(secret)));
}

// The list is circular and key_listhead is only its anchor, so the walk ends when it is back at
// the head. An empty list gives an empty result.
std::vector<keyid_t> key_list_order()
{
    std::vector<keyid_t> ids;
    for (symkey *sk = key_listhead.llink.f; sk != &key_listhead; sk = sk->llink.f)
        ids.push_back(sk->keyid);
    return ids;
}

// The store, its cache and its counters are globals, so each test both starts from and leaves
// behind a fresh store.
class KeyStore : public ::testing::Test {
protected:
    void SetUp() override { fresh_store(); }
    void TearDown() override { fresh_store(); }
};

// ---- table, free list and hash ----

TEST_F(KeyStore, StartsEmptyWith64BucketsAndGrowsInBlocksOf16)
{
    EXPECT_EQ(authhashbuckets, 64);
    EXPECT_EQ(authhashmask, 63);
    EXPECT_EQ(authnumkeys, 0u);
    EXPECT_EQ(authnumfreekeys, 0);

    // The first key brings a block of 16 entries and takes one, leaving 15. The 17th key finds the
    // block used up and brings a second one: 32 entries, 17 used, again 15 free.
    set_key(1, "a");
    EXPECT_EQ(authnumkeys, 1u);
    EXPECT_EQ(authnumfreekeys, 15);
    for (keyid_t id = 2; id <= 17; id++)
        set_key(id, "b");
    EXPECT_EQ(authnumkeys, 17u);
    EXPECT_EQ(authnumfreekeys, 15);

    // A count of 0 asks for a standard block (15 + 16 = 31), any other count for just that many
    // (31 + 5 = 36).
    auth_moremem(0);
    EXPECT_EQ(authnumfreekeys, 31);
    auth_moremem(5);
    EXPECT_EQ(authnumfreekeys, 36);
}

TEST_F(KeyStore, HashTableSizeFollowsTheEntriesInExistence)
{
    // One key brings a block of 16 entries: 16 buckets.
    set_key(1, "a");
    // Free entries count as much as used ones, so a single key already sizes the table for 16.
    auth_resize_hashtable();
    EXPECT_EQ(authhashbuckets, 16);

    // The bucket count is half the largest power of two not above the entries, kept within 16 and
    // 32768. 1000 entries give 512 / 2 = 256; 63 give 32 / 2 = 16 and 64 give 32; 200000 would
    // give 65536 and is capped.
    struct Case {
        int entries;
        int buckets;
    };
    // Powers of two are where a floating-point logarithm would go wrong.
    const Case cases[] = {{63, 16},        {64, 32},       {127, 32},      {128, 64},
                          {256, 128},      {1000, 256},    {65535, 16384}, {65536, 32768},
                          {131072, 32768}, {200000, 32768}};
    for (const Case &c : cases) {
        // The call tops the store up to a total and does not shrink it, so the cases have to stay
        // in ascending order.
        auth_prealloc_symkeys(c.entries);
        EXPECT_EQ(static_cast<long>(authnumkeys) + authnumfreekeys, std::max<long>(c.entries, 16))
            << c.entries;
        EXPECT_EQ(authhashbuckets, c.buckets) << c.entries;
        // A mask can stand in for a modulo only because the bucket count is a power of two.
        EXPECT_EQ(authhashmask, c.buckets - 1) << c.entries;
    }
}

TEST_F(KeyStore, KeysAreFoundAgainAfterEveryResize)
{
    for (keyid_t id = 1; id <= 300; id++)
        set_key(id * 7, "s");
    set_key(70001, "autokey");
    // These totals give 256, 2048 and 16384 buckets. The mask changes each time, so every key has
    // to be chained again under its new bucket or the lookup would miss it.
    for (int entries : {512, 4096, 40000}) {
        auth_prealloc_symkeys(entries);
        for (keyid_t id = 1; id <= 300; id++)
            ASSERT_NE(auth_findkey(id * 7), nullptr) << id << " at " << entries;
        EXPECT_EQ(secret_of(70001), "autokey");
        // 8 is not a multiple of 7, so it was never stored; a resize must not make it appear.
        EXPECT_EQ(auth_findkey(8), nullptr);
    }
}

TEST_F(KeyStore, NewKeysGoToTheTailOfTheKeyList)
{
    set_key(5, "a");
    set_key(3, "b");
    // Trusting an unknown identifier makes an entry too, and it joins the tail like a key with a
    // secret.
    authtrust(9, 1);
    set_key(3, "c");  // an update keeps its place
    EXPECT_EQ(key_list_order(), (std::vector<keyid_t>{5, 3, 9}));
    authtrust(5, 0);
    EXPECT_EQ(key_list_order(), (std::vector<keyid_t>{3, 9}));
}

TEST_F(KeyStore, FreedEntriesAreReused)
{
    set_key(1, "a");
    // Only the address is compared later. Entries live in blocks that stay allocated when a key is
    // freed, so the pointer does not dangle.
    const symkey *first = auth_findkey(1);
    authtrust(1, 0);
    EXPECT_EQ(authnumkeys, 0u);
    EXPECT_EQ(authnumfreekeys, 16);
    set_key(2, "b");
    // The entry freed last is the first one handed out again.
    EXPECT_EQ(auth_findkey(2), first);
    EXPECT_EQ(authnumfreekeys, 15);
}

TEST_F(KeyStore, FreeingAnEntryFromTheWrongBucketIsACheckFailure)
{
    // The table is shrunk before the key is stored, so that the bucket passed below is valid but
    // not the one key 1 is chained in.
    auth_resize_hashtable();  // 16 buckets
    set_key(1, "a");
    symkey *sk = auth_findkey(1);
    // The death test runs the call in a child process, so the failed check leaves this process's
    // store intact.
    EXPECT_DEATH(freesymkey(sk, &key_hash[2]), "INSIST\\(sk == unlinked\\) failed");
}

TEST_F(KeyStore, FreeAuthMemReturnsToTheStartingState)
{
    for (keyid_t id = 1; id <= 40; id++)
        set_key(id, "s");
    auth_prealloc_symkeys(1000);
    free_auth_mem();
    // The blocks, the table and the cache all go together; a cache that stayed filled would still
    // refer to a secret whose memory is gone.
    EXPECT_EQ(key_hash, nullptr);
    EXPECT_EQ(authallocs, nullptr);
    EXPECT_EQ(authnumkeys, 0u);
    EXPECT_EQ(authnumfreekeys, 0);
    EXPECT_EQ(cache_keyid, 0u);
    // key_hash is null after the release, so the table has to be built again before the next
    // lookup.
    init_auth();
    EXPECT_EQ(authhashbuckets, 64);
    EXPECT_EQ(auth_findkey(1), nullptr);
}

// ---- lookups and counters ----

struct Counters {
    // The order of these fields is the order of the numbers in every braced expectation below.
    u_long lookups, notfound, uncached, nokey;
    // The counters are running totals of the whole process, so the tests take a snapshot and
    // compare differences instead of absolute values.
    static Counters now() { return {authkeylookups, authkeynotfound, authkeyuncached, authnokey}; }
    Counters since(const Counters &before) const
    {
        return {lookups - before.lookups, notfound - before.notfound, uncached - before.uncached,
                nokey - before.nokey};
    }
    bool operator==(const Counters &) const = default;
};

// Lets a failed comparison print the counts by name. It has to stay in the namespace of Counters
// for the test library to find it.
std::ostream &operator<<(std::ostream &os, const Counters &c)
{
    return os << "{lookups " << c.lookups << ", notfound " << c.notfound << ", uncached "
              << c.uncached << ", nokey " << c.nokey << "}";
}

TEST_F(KeyStore, AuthhavekeyCountsEachOutcome)
{
    set_key(2, "untrusted");
    authtrust(3, 1);  // a trust mark without secret
    set_key(4, "usable");
    authtrust(4, 1);

    struct Case {
        keyid_t id;
        int usable;
        Counters counted;
    };
    // The rows run in order and depend on each other: the first lookup of key 4 fills the cache,
    // so the second is no longer counted as uncached. Key 3 has an entry but no secret and counts
    // as not found, while key 2 has a secret without trust and counts as nokey.
    const Case cases[] = {
        {0, 1, {1, 0, 0, 0}},  // no key: always usable
        {9, 0, {1, 1, 1, 0}},  // unknown
        {2, 0, {1, 0, 1, 1}},  // not trusted
        {3, 0, {1, 1, 1, 0}},  // no secret
        {4, 1, {1, 0, 1, 0}},  // loads the cache
        {4, 1, {1, 0, 0, 0}},  // served by the cache
    };
    for (const Case &c : cases) {
        const Counters before = Counters::now();
        EXPECT_EQ(authhavekey(c.id), c.usable) << c.id;
        EXPECT_EQ(Counters::now().since(before), c.counted) << c.id;
    }
    EXPECT_EQ(cache_keyid, 4u);
    EXPECT_EQ(cache_type, KEY_TYPE_MD5);
    EXPECT_EQ(cache_flags & KEY_TRUSTED, KEY_TRUSTED);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(cache_secret), cache_secretsize), "usable");
}

TEST_F(KeyStore, AuthHavekeyTellsAnyEntryAndCountsNothing)
{
    // The name differs from authhavekey by one underscore, but the question is another: whether an
    // entry exists at all. Key 2 without trust and key 3 without secret therefore both pass.
    set_key(2, "untrusted");
    authtrust(3, 1);
    const Counters before = Counters::now();
    EXPECT_TRUE(auth_havekey(0));
    EXPECT_TRUE(auth_havekey(2));
    EXPECT_TRUE(auth_havekey(3));
    EXPECT_FALSE(auth_havekey(4));
    EXPECT_EQ(Counters::now().since(before), (Counters{0, 0, 0, 0}));
}

TEST_F(KeyStore, AuthistrustedLooksPastTheCache)
{
    set_key(2, "untrusted");
    authtrust(3, 1);
    set_key(4, "usable");
    authtrust(4, 1);

    Counters before = Counters::now();
    // An empty cache has key number 0, so this question is answered from the cache and touches no
    // counter.
    EXPECT_FALSE(authistrusted(0));  // the empty cache is not trusted
    EXPECT_EQ(Counters::now().since(before), (Counters{0, 0, 0, 0}));

    before = Counters::now();
    EXPECT_TRUE(authistrusted(3));  // trusted, with or without secret
    EXPECT_FALSE(authistrusted(2));
    EXPECT_FALSE(authistrusted(9));
    // None of the three is cached, so uncached grows by 3; the two refused, 2 and 9, also count as
    // not found. Unlike authhavekey, the function adds nothing to lookups.
    EXPECT_EQ(Counters::now().since(before), (Counters{0, 2, 3, 0}));

    // Loads key 4 into the cache, which is what lets the next question go uncounted.
    ASSERT_TRUE(authhavekey(4));
    before = Counters::now();
    EXPECT_TRUE(authistrusted(4));
    EXPECT_EQ(Counters::now().since(before), (Counters{0, 0, 0, 0}));
}

// ---- trust and lifetimes ----

TEST_F(KeyStore, TrustZeroForgetsTheKeySecretIncluded)
{
    set_key(7, "secret");
    authtrust(7, 1);
    // Filling the cache first gives the checks below their meaning: forgetting the key must empty
    // it as well, or the secret would stay usable.
    ASSERT_TRUE(authhavekey(7));
    authtrust(7, 0);
    EXPECT_EQ(auth_findkey(7), nullptr);
    EXPECT_EQ(cache_keyid, 0u);
    EXPECT_EQ(cache_secret, nullptr);
    EXPECT_FALSE(authhavekey(7));
    EXPECT_FALSE(auth_havekey(7));
    // Setting a secret again makes a new, untrusted key.
    set_key(7, "again");
    EXPECT_FALSE(authistrusted(7));
}

TEST_F(KeyStore, TrustOnANewIdentifierMakesAMarkWithLifetime)
{
    current_time = 100;
    // The second argument has three meanings: 0 forgets the key, 1 trusts it without end, and a
    // larger value is a lifetime in seconds from current_time, here 100 + 5 = 105.
    authtrust(20, 5);
    const symkey *sk = auth_findkey(20);
    ASSERT_NE(sk, nullptr);
    EXPECT_EQ(sk->type, 0);
    EXPECT_EQ(sk->secret, nullptr);
    EXPECT_EQ(sk->secretsize, 0);
    EXPECT_EQ(sk->flags, KEY_TRUSTED);
    EXPECT_EQ(sk->lifetime, 105u);

    authtrust(21, 1);
    // A stored lifetime of 0 means no expiry, not expiry at time 0.
    EXPECT_EQ(auth_findkey(21)->lifetime, 0u);
    authtrust(22, 0);  // nothing to forget, nothing made
    EXPECT_EQ(auth_findkey(22), nullptr);
    authtrust(0, 1);  // key 0 is never stored
    EXPECT_EQ(auth_findkey(0), nullptr);
}

TEST_F(KeyStore, TrustChangesOnAnExistingKeyEmptyTheCache)
{
    current_time = 10;
    set_key(8, "secret");
    authtrust(8, 1);
    ASSERT_TRUE(authhavekey(8));
    // The cache holds a copy of the flags, so a change of trust has to drop it. The deadline
    // becomes 10 + 30 = 40 and the secret stays.
    authtrust(8, 30);
    EXPECT_EQ(cache_keyid, 0u);
    EXPECT_EQ(auth_findkey(8)->lifetime, 40u);
    EXPECT_EQ(secret_of(8), "secret");
    // Trust without end also removes a deadline set earlier.
    authtrust(8, 1);
    EXPECT_EQ(auth_findkey(8)->lifetime, 0u);
}

TEST_F(KeyStore, AgeingFreesKeysWhoseLifetimeHasPassed)
{
    current_time = 1000;
    authtrust(1, 10);  // until 1010
    set_key(2, "s");
    authtrust(2, 20);  // until 1020
    set_key(70000, "session");
    authtrust(70000, 5);  // until 1005
    authtrust(3, 1);      // never

    // A key goes only when current_time is greater than its deadline: 1005 has passed, while 1010
    // is equal and stays.
    current_time = 1010;
    auth_agekeys();
    EXPECT_EQ(auth_findkey(70000), nullptr);
    EXPECT_NE(auth_findkey(1), nullptr);  // expires only once past its time
    EXPECT_EQ(authkeyexpired, 1u);

    current_time = 1021;
    // The deadline of 1020 has passed, yet the key is still usable: lookups do not check
    // lifetimes, only auth_agekeys acts on them. The call also fills the cache, so that the ageing
    // has something to empty.
    ASSERT_TRUE(authhavekey(2));
    auth_agekeys();
    EXPECT_EQ(auth_findkey(1), nullptr);
    EXPECT_EQ(auth_findkey(2), nullptr);
    EXPECT_EQ(cache_keyid, 0u);
    EXPECT_NE(auth_findkey(3), nullptr);
    // The counter adds up over both runs: 1 from the first, then keys 1 and 2.
    EXPECT_EQ(authkeyexpired, 3u);
    EXPECT_EQ(authnumkeys, 1u);
}

TEST_F(KeyStore, AgeingPrintsItsSummaryAtDebugLevelOne)
{
    current_time = 50;
    authtrust(1, 1);
    debug = 1;
    testing::internal::CaptureStdout();
    auth_agekeys();
    const std::string out = testing::internal::GetCapturedStdout();
    // Set back before the comparison, so the level does not leak into later tests.
    debug = 0;
    EXPECT_EQ(out, "auth_agekeys: at 50 keys 1 expired 0\n");
}

// ---- secrets ----

TEST_F(KeyStore, SetkeyMakesAnUntrustedKeyWithACopyOfTheSecret)
{
    u_char secret[] = "abcdef";
    MD5auth_setkey(11, NID_sha1, secret, 6);
    // Changing the caller's buffer after the call shows that the store holds its own copy.
    secret[0] = 'X';
    const symkey *sk = auth_findkey(11);
    ASSERT_NE(sk, nullptr);
    EXPECT_EQ(sk->type, NID_sha1);
    EXPECT_EQ(sk->flags, 0);
    EXPECT_EQ(sk->lifetime, 0u);
    EXPECT_EQ(secret_of(11), "abcdef");

    // A negative length is taken as no secret: the entry is made, with size 0 and a null pointer.
    MD5auth_setkey(12, NID_sha1, secret, -3);
    EXPECT_EQ(auth_findkey(12)->secretsize, 0);
    EXPECT_EQ(auth_findkey(12)->secret, nullptr);

    MD5auth_setkey(0, NID_sha1, secret, 6);  // key 0 is never stored
    EXPECT_EQ(auth_findkey(0), nullptr);
}

TEST_F(KeyStore, SetkeyOnAnExistingKeyKeepsTrustAndLifetime)
{
    current_time = 7;
    authtrust(13, 100);
    set_key(13, "first", NID_sha1);
    ASSERT_TRUE(authhavekey(13));
    // Type, text and length all change (5 to 13 octets), while trust and the deadline of 7 + 100 =
    // 107 stay as authtrust set them.
    set_key(13, "second-secret");
    EXPECT_EQ(cache_keyid, 0u);  // the cache must not keep the old secret
    const symkey *sk = auth_findkey(13);
    EXPECT_EQ(sk->type, KEY_TYPE_MD5);
    EXPECT_EQ(sk->flags, KEY_TRUSTED);
    EXPECT_EQ(sk->lifetime, 107u);
    EXPECT_EQ(secret_of(13), "second-secret");
    ASSERT_TRUE(authhavekey(13));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(cache_secret), cache_secretsize),
              "second-secret");
}

TEST_F(KeyStore, SetkeyNeverPrintsTheSecret)
{
    debug = 4;
    testing::internal::CaptureStdout();
    set_key(14, "do-not-show");
    const std::string out = testing::internal::GetCapturedStdout();
    debug = 0;
    // The whole output is compared, so a secret printed anywhere in it would fail the test. Only
    // its length, 11, may show.
    EXPECT_EQ(out, "auth_setkey: key 14 type 4 len 11 \n");
}

TEST_F(KeyStore, SetkeyChecksTypeAndLength)
{
    std::vector<u_char> big(4096, 'k');
    EXPECT_DEATH(MD5auth_setkey(1, 65536, kSecret, 10), "REQUIRE\\(keytype <= 65535\\) failed");
    EXPECT_DEATH(MD5auth_setkey(1, KEY_TYPE_MD5, big.data(), 4096),
                 "REQUIRE\\(len < 4 \\* 1024\\) failed");
    // 4095 is the longest length accepted; 4096 already fails the check above, which ends the
    // process.
    MD5auth_setkey(1, KEY_TYPE_MD5, big.data(), 4095);
    EXPECT_EQ(auth_findkey(1)->secretsize, 4095);
}

// ---- reload ----

TEST_F(KeyStore, DelkeysKeepsTrustMarksAndAutokeyKeys)
{
    current_time = 10;
    set_key(1, "trusted");
    authtrust(1, 60);
    set_key(2, "untrusted");
    set_key(70000, "session");
    authtrust(70000, 5);
    set_key(70001, "untrusted-session");
    ASSERT_TRUE(authhavekey(1));

    // A key with trust shrinks to a mark: secret and type go, and so does its deadline of 70, so
    // ageing cannot remove the mark before a new secret arrives. Key 2 has no trust to keep and is
    // freed. The 70000 keys are left alone, trusted or not, including the deadline of 10 + 5 = 15.
    auth_delkeys();
    const symkey *mark = auth_findkey(1);
    ASSERT_NE(mark, nullptr);
    EXPECT_EQ(mark->flags, KEY_TRUSTED);
    EXPECT_EQ(mark->type, 0);
    EXPECT_EQ(mark->secret, nullptr);
    EXPECT_EQ(mark->secretsize, 0);
    EXPECT_EQ(mark->lifetime, 0u);
    EXPECT_EQ(cache_keyid, 0u);
    // The mark is trusted but has no secret, so the two questions get different answers.
    EXPECT_FALSE(authhavekey(1));
    EXPECT_TRUE(authistrusted(1));

    EXPECT_EQ(auth_findkey(2), nullptr);
    EXPECT_EQ(secret_of(70000), "session");
    EXPECT_EQ(auth_findkey(70000)->lifetime, 15u);
    EXPECT_EQ(secret_of(70001), "untrusted-session");
    EXPECT_EQ(authnumkeys, 3u);

    // A new secret is enough to make the key usable again; the trust came through the reload.
    set_key(1, "new");
    EXPECT_TRUE(authhavekey(1));
}

// ---- keys typed by the operator ----

TEST_F(KeyStore, AuthusekeyInstallsTheTextAsAnUntrustedSecret)
{
    // An empty text is refused with 0 and leaves no entry behind.
    EXPECT_EQ(authusekey(5, KEY_TYPE_MD5, reinterpret_cast<const u_char *>("")), 0);
    EXPECT_EQ(auth_findkey(5), nullptr);
    EXPECT_EQ(authusekey(5, NID_sha1, reinterpret_cast<const u_char *>("pass word")), 1);
    EXPECT_EQ(secret_of(5), "pass word");
    EXPECT_EQ(auth_findkey(5)->type, NID_sha1);
    EXPECT_FALSE(authistrusted(5));
}

TEST_F(KeyStore, AuthusekeyRefusesAnOverlongTextWithAMessage)
{
    authtest::LogCapture log;
    const std::string longest(4095, 'p');
    // 4095 is also the limit of MD5auth_setkey, where a longer secret ends the process. Here an
    // overlong text has to be refused with a message, on standard error and in the log, before it
    // gets that far.
    const std::string too_long(5000, 'p');
    testing::internal::CaptureStderr();
    EXPECT_EQ(authusekey(6, KEY_TYPE_MD5, reinterpret_cast<const u_char *>(too_long.c_str())), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "key 6: a secret of 5000 octets is too long, max 4095\n");
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"key 6: a secret of 5000 octets is too long, max 4095"}));
    EXPECT_EQ(auth_findkey(6), nullptr);
    EXPECT_EQ(authusekey(6, KEY_TYPE_MD5, reinterpret_cast<const u_char *>(longest.c_str())), 1);
    EXPECT_EQ(secret_of(6), longest);
}

// ---- the password prompt ----

// Runs fn in a child that is the leader of a new session; with a terminal,
// a new pseudo-terminal becomes its controlling terminal and the parent
// holds the master side. The child reports one text through a pipe.
struct TtyChild {
    // The value -1 marks what is not open or not running, so the destructor can clean up after a
    // start that failed halfway.
    pid_t pid = -1;
    int master = -1;
    int report = -1;

    template <class Fn>
    void start(bool with_terminal, Fn fn)
    {
        std::string slave_name;
        if (with_terminal) {
            // O_NOCTTY keeps the test process itself from taking the new terminal as its
            // controlling one.
            master = posix_openpt(O_RDWR | O_NOCTTY);
            ASSERT_GE(master, 0);
            ASSERT_EQ(grantpt(master), 0);
            ASSERT_EQ(unlockpt(master), 0);
            slave_name = ptsname(master);
        }
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // Buffered output is written out before the fork; otherwise the child would carry a copy
        // and could print it a second time.
        std::fflush(nullptr);
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Ends a child that waits for input that never comes, so finish cannot block for ever.
            alarm(20);
            close(fds[0]);
            // Leaves the old controlling terminal behind and makes the child a session leader,
            // which TIOCSCTTY requires.
            setsid();
            if (with_terminal) {
                const int slave = open(slave_name.c_str(), O_RDWR);
                if (slave < 0 || ioctl(slave, TIOCSCTTY, 0) != 0)
                    _exit(3);
            }
            // fn works on the child's copy of the key store. Its changes are not seen by the
            // parent, so everything to be checked has to go into the returned text.
            const std::string text = fn();
            if (write(fds[1], text.data(), text.size()) < 0)
                _exit(4);
            _exit(0);
        }
        // The parent's write end must be closed, or the read in finish would never see the end of
        // the pipe.
        close(fds[1]);
        report = fds[0];
    }

    // Reads the master side until want has appeared (or 10 s passed).
    std::string read_terminal_until(const std::string &want)
    {
        std::string seen;
        // Each round waits at most 100 ms, and a round that reads something counts as well. When
        // the rounds run out, the text seen so far is returned, so the caller has to check it.
        for (int rounds = 0; rounds < 100 && seen.find(want) == std::string::npos; rounds++) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                char buf[256];
                const ssize_t n = read(master, buf, sizeof buf);
                if (n <= 0)
                    break;
                seen.append(buf, static_cast<size_t>(n));
            }
        }
        return seen;
    }

    std::string finish(int *status)
    {
        std::string text;
        char buf[256];
        ssize_t n;
        // The pipe is read to its end before waiting, so a child with a long text cannot block on
        // a full pipe while the parent waits for its exit.
        while ((n = read(report, buf, sizeof buf)) > 0)
            text.append(buf, static_cast<size_t>(n));
        pid_t got;
        do
            got = waitpid(pid, status, 0);
        while (got < 0 && errno == EINTR);
        // The child has been collected; clearing the number keeps the destructor from signalling a
        // process that may have been given the same one.
        pid = -1;
        return text;
    }

    ~TtyChild()
    {
        // Reached with a live child only when a test stopped before finish, for example on a
        // failed assertion.
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (master >= 0)
            close(master);
        if (report >= 0)
            close(report);
    }
};

TEST_F(KeyStore, PasswordIsReadWithoutEchoAndWipedOnceInstalled)
{
    TtyChild child;
    child.start(true, [] {
        char *typed = getpass_keytype(NID_sha1);
        // The copy has to be taken before authusekey, which leaves the typed text empty. The
        // report joins the text, the result 1, the stored secret and the length left afterwards,
        // 0.
        const std::string got = typed;
        const int installed = authusekey(3, NID_sha1, reinterpret_cast<u_char *>(typed));
        return got + "|" + std::to_string(installed) + "|" + secret_of(3) + "|" +
               std::to_string(std::strlen(typed));
    });
    // A failed assertion inside start returns from start only, so the test has to check for itself
    // that there is a child.
    ASSERT_GT(child.pid, 0);
    // The answer is sent only after the prompt has shown, since text arriving while the terminal
    // still echoes would come back on the master side.
    const std::string prompt = child.read_terminal_until("SHA1 Password: ");
    EXPECT_EQ(prompt, "SHA1 Password: ");
    const char answer[] = "hunter2 with blanks\n";
    ASSERT_EQ(write(child.master, answer, sizeof answer - 1),
              static_cast<ssize_t>(sizeof answer - 1));
    const std::string after = child.read_terminal_until("\n");
    int status = 0;
    const std::string report = child.finish(&status);
    // Exit status 3 means the child did not get its terminal, and 4 that it could not write its
    // report.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Only the newline ending the answer shows, never the answer.
    EXPECT_EQ(after.find("hunter2"), std::string::npos) << after;
    EXPECT_NE(after.find('\n'), std::string::npos);
    EXPECT_EQ(report, "hunter2 with blanks|1|hunter2 with blanks|0");
}

TEST_F(KeyStore, PasswordWithoutATerminalIsEmpty)
{
    TtyChild child;
    child.start(false, [] { return std::string("[") + getpass_keytype(KEY_TYPE_MD5) + "]"; });
    ASSERT_GT(child.pid, 0);
    int status = 0;
    // The brackets tell an empty answer from a child that reported nothing at all.
    EXPECT_EQ(child.finish(&status), "[]");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
