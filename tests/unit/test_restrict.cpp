// Restriction lists: the first match of a sorted list decides, for both
// families and both ways of writing a mask; entries come, expire and go;
// the limited count switches the recently-seen list; host entries from the
// "restrict source" template; misuse is a consistency failure.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fresh_process.h"
#include "ntp_monitor.h"
#include "ntp_net.h"
#include "ntp_restrict.h"
#include "ntp_timer.h"
#include "test_addr.h"

namespace {

// A mask given as a prefix length.
sockaddr_u prefix_mask(int family, int bits)
{
    sockaddr_u m;
    // The prefix bits are ORed in below, so the whole address must start at zero. A length of 0
    // then leaves the all-zero mask of a default entry.
    ZERO_SOCK(&m);
    AF(&m) = static_cast<sa_family_t>(family);
    u_char *bytes = family == AF_INET ? reinterpret_cast<u_char *>(&NSRCADR(&m)) : NSRCADR6(&m);
    // Bits are set from the most significant end of each byte in network order. For /25 the first
    // three bytes become 0xff and the fourth 0x80, giving 255.255.255.128. The length must not
    // exceed 32 or 128 bits, as the loop writes wherever it points.
    for (int i = 0; i < bits; ++i)
        bytes[i / 8] |= static_cast<u_char>(0x80 >> (i % 8));
    return m;
}

// "a.b.c.d/len", "addr mask-text" or a bare host address.
struct Spec {
    // Kept as written, host bits included; masking is left to hack_restrict() and find().
    sockaddr_u address;
    sockaddr_u mask;
};

// Splits at a slash first, then at a blank. Neither character occurs in an address, so the colons
// of IPv6 text cannot confuse the forms.
Spec spec(const std::string &text)
{
    Spec s;
    if (auto slash = text.find('/'); slash != std::string::npos) {
        s.address = addr(text.substr(0, slash).c_str());
        s.mask = prefix_mask(AF(&s.address), std::stoi(text.substr(slash + 1)));
    } else if (auto blank = text.find(' '); blank != std::string::npos) {
        s.address = addr(text.substr(0, blank).c_str());
        s.mask = addr(text.substr(blank + 1).c_str(), 0);
    } else {
        s.address = addr(text.c_str());
        // A full-length mask makes the entry match this one host.
        s.mask = prefix_mask(AF(&s.address), IS_IPV4(&s.address) ? 32 : 128);
    }
    return s;
}

// Adds flags to the entry for this address, mask and match flags, creating it if there is none.
// The expiry is an absolute time on the clock of current_time, and 0 means the entry stays.
void add(const std::string &text, u_short flags, u_short mflags = 0, u_long expire = 0)
{
    Spec s = spec(text);
    // hack_restrict() takes the match flags before the restriction flags, the reverse of this
    // helper's own order.
    hack_restrict(RESOP_ADD_FLAGS, &s.address, &s.mask, mflags, flags, expire);
}

// Clears flags or removes entries, according to op. A removal finds its entry by address, mask and
// match flags; the restriction flags passed along do not have to agree with those stored.
void edit(int op, const std::string &text, u_short flags, u_short mflags = 0)
{
    Spec s = spec(text);
    hack_restrict(op, &s.address, &s.mask, mflags, flags, 0);
}

// A lookup is not a pure read: it counts a hit on the deciding entry and releases expired entries
// it walks over. Where it stands in a test therefore matters. The port decides whether
// RESM_NTPPORT entries can match.
u_short flags_for(const char *text, int port = 123)
{
    sockaddr_u a = addr(text, port);
    return restrictions(&a);
}

// Copies the pointers in list order, the default entry included, so sizes are one more than the
// entries a test added. The pointers go stale once an entry is removed or expires, so take a new
// copy after such a step.
std::vector<restrict_u *> entries(restrict_u *list)
{
    std::vector<restrict_u *> all;
    for (restrict_u *r = list; r != nullptr; r = r->link)
        all.push_back(r);
    return all;
}

// Searches the list directly rather than through restrictions(), so it neither counts a hit nor
// releases an expired entry. The match flags must be equal, not just overlap; the result is null
// if no entry fits.
restrict_u *find(const std::string &text, u_short mflags = 0)
{
    Spec s = spec(text);
    for (restrict_u *r : entries(IS_IPV4(&s.address) ? restrictlist4 : restrictlist6)) {
        if (r->mflags != mflags)
            continue;
        if (IS_IPV4(&s.address)) {
            if (r->u.v4.mask == SRCADR(&s.mask) &&
                r->u.v4.addr == (SRCADR(&s.address) & r->u.v4.mask))
                return r;
            continue;
        }
        // IPv6 addresses have no single integer to compare, so mask and masked address must agree
        // in all 16 bytes.
        bool same = true;
        for (int i = 0; i < 16; ++i)
            same = same && r->u.v6.mask.s6_addr[i] == NSRCADR6(&s.mask)[i] &&
                   r->u.v6.addr.s6_addr[i] == (NSRCADR6(&s.address)[i] & NSRCADR6(&s.mask)[i]);
        if (same)
            return r;
    }
    return nullptr;
}

// Every case starts with fresh() and returns at once when it yields false; only in the fresh copy
// are the lists set up and the body run.
class Restrict : public ::testing::Test {
protected:
    // Each case runs in a fresh process: the lists, their free lists and
    // the recently-seen switch last a process.
    bool fresh()
    {
        if (!fresh_process::in_fresh_copy())
            return false;
        // Leaves one default entry without flags in each list, which the sizes expected in the
        // tests include.
        init_restrict();
        init_mon();
        return true;
    }
};

TEST_F(Restrict, EmptyConfigurationServesEveryoneAndIgnoresMulticast)
{
    if (!fresh())
        return;
    EXPECT_EQ(flags_for("192.0.2.1"), 0);
    EXPECT_EQ(flags_for("2001:db8::1"), 0);
    EXPECT_EQ(flags_for("224.0.1.1"), RES_IGNORE);
    EXPECT_EQ(flags_for("239.255.255.255"), RES_IGNORE);
    EXPECT_EQ(flags_for("ff02::101"), RES_IGNORE);
    // An address of neither family gets no restrictions, rather than a failure as in
    // hack_restrict().
    sockaddr_u unknown;
    ZERO_SOCK(&unknown);
    AF(&unknown) = AF_UNIX;
    EXPECT_EQ(restrictions(&unknown), 0);

    // Only unicast lookups land on an entry.
    ASSERT_EQ(entries(restrictlist4).size(), 1u);
    // One unicast lookup was made in each family. The multicast and AF_UNIX lookups were answered
    // without touching the default's count.
    EXPECT_EQ(restrictlist4->count, 1u);
    EXPECT_EQ(restrictlist6->count, 1u);
}

TEST_F(Restrict, FirstMatchIsTheMostSpecificEntry)
{
    if (!fresh())
        return;
    // Inserted out of order; masks written as prefixes and as addresses.
    add("0.0.0.0 0.0.0.0", RES_NOQUERY);  // the IPv4 default
    add("10.0.0.0/8", RES_NOPEER);
    add("192.0.2.0 255.255.255.0", RES_NOMODIFY);
    add("192.0.2.1", RES_NOTRAP);
    add("192.0.2.128/25", RES_LPTRAP);
    add("10.1.0.0 255.255.0.0", RES_VERSION);
    add("10.1.2.3", RES_IGNORE);
    add("198.51.0.0 255.255.0.255", RES_NOTRUST);  // not contiguous: matches 198.51.x.0
    add("::/0", RES_FLAKE);                        // the IPv6 default
    add("2001:db8::/32", RES_NOPEER);
    add("2001:db8:1:: ffff:ffff:ffff::", RES_NOSERVE);
    add("2001:db8:1::5", RES_IGNORE);
    add("fe80::/10", RES_NOQUERY);

    const struct {
        const char *source;
        u_short want;
    } cases[] = {
        {"192.0.2.1", RES_NOTRAP},
        {"192.0.2.2", RES_NOMODIFY},
        {"192.0.2.200", RES_LPTRAP},
        {"192.0.3.1", RES_NOQUERY},
        {"10.200.0.1", RES_NOPEER},
        {"10.1.99.1", RES_VERSION},
        {"10.1.2.3", RES_IGNORE},
        {"10.1.2.4", RES_VERSION},
        {"198.51.7.0", RES_NOTRUST},
        {"198.51.7.1", RES_NOQUERY},
        {"2001:db8::1", RES_NOPEER},
        {"2001:db8:1::1", RES_NOSERVE},
        {"2001:db8:1::5", RES_IGNORE},
        {"2001:db8:2::5", RES_NOPEER},
        {"fe80::1", RES_NOQUERY},
        {"2001:db9::1", RES_FLAKE},
        {"::1", RES_FLAKE},
    };
    for (const auto &c : cases)
        EXPECT_EQ(flags_for(c.source), c.want) << c.source;
}

// Lookups stop at the first match, so an entry placed behind a wider one would never be reached.
// The test checks the order itself rather than lookup results.
TEST_F(Restrict, ListsStaySortedWithTheDefaultLast)
{
    if (!fresh())
        return;
    const char *v4[] = {"10.0.0.0/8", "192.0.2.0/24", "10.1.0.0/16", "192.0.2.1",
                        "0.0.0.0/1",  "192.0.2.0/25", "10.1.2.3",    "128.0.0.0/1"};
    for (const char *s : v4)
        add(s, RES_NOQUERY);
    add("10.1.0.0/16", RES_NOQUERY, RESM_NTPPORT);
    const char *v6[] = {"2001:db8::/32", "2001:db8::1", "2001:db8:8000::/33", "::/1"};
    for (const char *s : v6)
        add(s, RES_NOQUERY);

    // The outer entry contains the inner one if the inner address falls in its range and the inner
    // mask has at least all of its bits.
    auto contains4 = [](const restrict_u *outer, const restrict_u *inner) {
        return (inner->u.v4.addr & outer->u.v4.mask) == outer->u.v4.addr &&
               (inner->u.v4.mask & outer->u.v4.mask) == outer->u.v4.mask;
    };
    auto list4 = entries(restrictlist4);
    ASSERT_EQ(list4.size(), 10u);
    EXPECT_EQ(list4.back()->u.v4.mask, 0u);
    EXPECT_EQ(list4.back()->mflags, 0);
    // Checks every pair, not just neighbours. Two entries with equal address and mask contain each
    // other, and the second half of the condition lets such a pair pass.
    for (size_t i = 0; i < list4.size(); ++i)
        for (size_t j = i + 1; j < list4.size(); ++j)
            EXPECT_FALSE(contains4(list4[i], list4[j]) && !contains4(list4[j], list4[i]))
                << "entry " << i << " contains the later entry " << j;
    // At equal address and mask the entry with match flags comes first.
    auto it = std::find(list4.begin(), list4.end(), find("10.1.0.0/16", RESM_NTPPORT));
    // Also catches a failed find(), since a null pointer is never in the list. The plain entry or
    // the default follows, so the next element can be read.
    ASSERT_NE(it, list4.end());
    EXPECT_EQ(*(it + 1), find("10.1.0.0/16"));

    auto list6 = entries(restrictlist6);
    ASSERT_EQ(list6.size(), 5u);
    // Greater addresses first: the /33 does not contain the host.
    EXPECT_EQ(list6[0], find("2001:db8:8000::/33"));
    EXPECT_EQ(list6[1], find("2001:db8::1"));
    EXPECT_EQ(list6[2], find("2001:db8::/32"));
    // Has the same address as the default; its longer mask puts it in front.
    EXPECT_EQ(list6[3], find("::/1"));
}

TEST_F(Restrict, BothMaskFormsNameOneEntry)
{
    if (!fresh())
        return;
    add("203.0.113.77/24", RES_NOQUERY);  // stored ANDed with its mask
    add("203.0.113.0 255.255.255.0", RES_NOMODIFY);
    add("2001:db8:aa::/48", RES_NOQUERY);
    add("2001:db8:aa:: ffff:ffff:ffff::", RES_NOPEER);
    // The default and one shared entry: the second spelling added its flags to the first instead
    // of making another entry.
    EXPECT_EQ(entries(restrictlist4).size(), 2u);
    EXPECT_EQ(entries(restrictlist6).size(), 2u);
    EXPECT_EQ(flags_for("203.0.113.5"), RES_NOQUERY | RES_NOMODIFY);
    EXPECT_EQ(flags_for("2001:db8:aa::9"), RES_NOQUERY | RES_NOPEER);
    restrict_u *r = find("203.0.113.0/24");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->u.v4.addr, 0xcb007100u);
}

TEST_F(Restrict, NtpPortEntryBeforeTheDefault)
{
    if (!fresh())
        return;
    add("0.0.0.0/0", RES_NOQUERY);
    // The first add only changed the flags of the existing default; the match flag here makes a
    // separate entry, hence two in all.
    add("0.0.0.0/0", RES_NOPEER, RESM_NTPPORT);
    auto list4 = entries(restrictlist4);
    ASSERT_EQ(list4.size(), 2u);
    EXPECT_EQ(list4[0]->mflags, RESM_NTPPORT);
    EXPECT_EQ(flags_for("192.0.2.9", 123), RES_NOPEER);
    // A source port other than 123 skips the RESM_NTPPORT entry and reaches the plain default.
    EXPECT_EQ(flags_for("192.0.2.9", 1123), RES_NOQUERY);
}

TEST_F(Restrict, HitsCountOnTheDecidingEntry)
{
    if (!fresh())
        return;
    add("192.0.2.0/24", RES_NOQUERY);
    for (int i = 0; i < 3; ++i)
        flags_for("192.0.2.1");
    flags_for("198.51.100.1");
    EXPECT_EQ(find("192.0.2.0/24")->count, 3u);
    EXPECT_EQ(find("0.0.0.0/0")->count, 1u);
}

TEST_F(Restrict, ExpiredEntriesGoOnTheFirstWalkOverThem)
{
    if (!fresh())
        return;
    // The clock is set by hand, so expiry depends on these assignments and not on how long the
    // test runs.
    current_time = 100;
    add("198.51.100.7", RES_NOSERVE, 0, 110);  // sorts before the 192.0.2 entries
    add("192.0.2.1", RES_NOPEER, 0, 110);
    add("192.0.2.0/24", RES_NOQUERY);
    EXPECT_EQ(flags_for("192.0.2.1"), RES_NOPEER);
    EXPECT_EQ(entries(restrictlist4).size(), 4u);

    // Adding flags never changes the expiry.
    add("192.0.2.1", RES_NOTRAP, 0, 0);
    EXPECT_EQ(find("192.0.2.1")->expire, 110u);

    current_time = 109;
    EXPECT_EQ(flags_for("192.0.2.1"), RES_NOPEER | RES_NOTRAP) << "a second before it expires";
    // An entry holds while current_time is below its expiry: at 109 it still decides, at 110 it is
    // gone.
    current_time = 110;
    EXPECT_EQ(flags_for("192.0.2.1"), RES_NOQUERY) << "the walk goes on past the expired entry";
    EXPECT_EQ(find("192.0.2.1"), nullptr);
    EXPECT_EQ(find("198.51.100.7"), nullptr) << "released on the way though it did not match";
    EXPECT_EQ(entries(restrictlist4).size(), 2u);

    // Released entries are reused, zeroed.
    add("203.0.113.1", RES_KOD);
    // The released entries both had expiry 110, and one had been hit twice, so leftovers would
    // show in these fields.
    restrict_u *r = find("203.0.113.1");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->count, 0u);
    EXPECT_EQ(r->expire, 0u);
    EXPECT_EQ(r->flags, RES_KOD);
}

TEST_F(Restrict, ClearingAndRemoving)
{
    if (!fresh())
        return;
    add("192.0.2.0/24", RES_NOQUERY | RES_NOPEER);
    edit(RESOP_CLEAR_FLAGS, "192.0.2.0/24", RES_NOQUERY | RES_NOPEER);
    ASSERT_NE(find("192.0.2.0/24"), nullptr) << "clearing never removes an entry";
    // An entry without flags still decides its range, and so shields it from wider entries.
    EXPECT_EQ(find("192.0.2.0/24")->flags, 0);
    edit(RESOP_CLEAR_FLAGS, "198.51.100.0/24", RES_NOQUERY);  // none: nothing
    edit(RESOP_REMOVE, "198.51.100.0/24", 0);
    EXPECT_EQ(entries(restrictlist4).size(), 2u);

    // An endpoint's own-address entry outlives a plain removal.
    add("192.0.2.10", RES_IGNORE, RESM_INTERFACE | RESM_NTPPORT);
    edit(RESOP_REMOVE, "192.0.2.10", RES_IGNORE, RESM_INTERFACE | RESM_NTPPORT);
    EXPECT_NE(find("192.0.2.10", RESM_INTERFACE | RESM_NTPPORT), nullptr);
    edit(RESOP_REMOVE_IFACE, "192.0.2.10", RES_IGNORE, RESM_INTERFACE | RESM_NTPPORT);
    EXPECT_EQ(find("192.0.2.10", RESM_INTERFACE | RESM_NTPPORT), nullptr);

    // Removal needs the same match flags.
    add("192.0.2.20", RES_NOQUERY, RESM_NTPPORT);
    edit(RESOP_REMOVE, "192.0.2.20", 0);
    EXPECT_NE(find("192.0.2.20", RESM_NTPPORT), nullptr);
    // The stored entry has RES_NOQUERY, yet 0 is passed: only the match flags have to agree.
    edit(RESOP_REMOVE, "192.0.2.20", 0, RESM_NTPPORT);
    EXPECT_EQ(find("192.0.2.20", RESM_NTPPORT), nullptr);

    // The defaults only change flags.
    add("0.0.0.0/0", RES_NOQUERY);
    add("::/0", RES_NOQUERY);
    for (int op : {RESOP_REMOVE, RESOP_REMOVE_IFACE}) {
        edit(op, "0.0.0.0/0", 0);
        edit(op, "::/0", 0);
    }
    EXPECT_EQ(entries(restrictlist4).back()->flags, RES_NOQUERY);
    EXPECT_EQ(entries(restrictlist6).size(), 1u);
    EXPECT_EQ(flags_for("::1"), RES_NOQUERY);
}

TEST_F(Restrict, LimitedEntriesSwitchTheRecentlySeenList)
{
    if (!fresh())
        return;
    ASSERT_EQ(mon_enabled, 0u);
    add("192.0.2.0/24", RES_LIMITED);
    EXPECT_EQ(mon_enabled, u_int{MON_RESTRICT});
    // The count is of entries that have the flag, not of calls that set it, so this add leaves it
    // at 1.
    add("192.0.2.0/24", RES_LIMITED | RES_KOD);  // already counted
    add("2001:db8::/32", RES_LIMITED);
    EXPECT_EQ(res_limited_refcnt, 2u);
    current_time = 50;
    add("198.51.100.1", RES_LIMITED, 0, 60);
    EXPECT_EQ(res_limited_refcnt, 3u);

    edit(RESOP_CLEAR_FLAGS, "192.0.2.0/24", RES_LIMITED);
    // Counting down again here would give 1 and later switch the list off while a limited entry
    // remained.
    edit(RESOP_CLEAR_FLAGS, "192.0.2.0/24", RES_LIMITED);  // no longer has it
    EXPECT_EQ(res_limited_refcnt, 2u);
    edit(RESOP_REMOVE, "2001:db8::/32", 0);
    EXPECT_EQ(res_limited_refcnt, 1u);
    EXPECT_EQ(mon_enabled, u_int{MON_RESTRICT});

    current_time = 60;
    flags_for("192.0.2.1");  // walks over the expired limited entry
    EXPECT_EQ(res_limited_refcnt, 0u);
    EXPECT_EQ(mon_enabled, 0u);

    // The monitor option keeps the list on when the last limited entry goes.
    mon_start(MON_ON);
    add("192.0.2.0/24", RES_LIMITED);
    edit(RESOP_CLEAR_FLAGS, "192.0.2.0/24", RES_LIMITED);
    // Equality shows both halves: MON_RESTRICT was cleared and MON_ON was left alone.
    EXPECT_EQ(mon_enabled, u_int{MON_ON});
}

TEST_F(Restrict, SourceTemplateMakesHostEntries)
{
    if (!fresh())
        return;
    sockaddr_u server = addr("192.0.2.50");
    restrict_source(&server, 0, 0);
    EXPECT_EQ(entries(restrictlist4).size(), 1u) << "no template: nothing";

    // Null address and mask together with RESM_SOURCE set the template; no list entry is made by
    // this call.
    hack_restrict(RESOP_ADD_FLAGS, nullptr, nullptr, RESM_SOURCE, RES_NOQUERY | RES_NOMODIFY, 0);
    EXPECT_EQ(restrict_source_enabled, 1);
    // Gives the default a flag the template lacks, so a lookup shows which of the two answered.
    add("0.0.0.0/0", RES_NOSERVE);

    // Nothing for unspecified, multicast and reference-clock addresses.
    for (const char *s : {"0.0.0.0", "::", "224.0.1.1", "ff05::101", "127.127.1.0"}) {
        sockaddr_u a = addr(s);
        restrict_source(&a, 0, 0);
    }
    EXPECT_EQ(entries(restrictlist4).size(), 1u);
    EXPECT_EQ(entries(restrictlist6).size(), 1u);

    // A pool solicitation's passing entry, then the association's own.
    current_time = 1000;
    restrict_source(&server, 0, current_time + 9);
    restrict_u *r = find("192.0.2.50", RESM_SOURCE);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->expire, 1009u);
    EXPECT_EQ(r->count, 0u) << "the lookup behind it counts no hit";
    EXPECT_EQ(flags_for("192.0.2.50"), RES_NOQUERY | RES_NOMODIFY);
    restrict_source(&server, 0, current_time + 9);  // a second solicitation: kept
    EXPECT_EQ(find("192.0.2.50", RESM_SOURCE)->expire, 1009u);
    restrict_source(&server, 0, 0);
    r = find("192.0.2.50", RESM_SOURCE);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->expire, 0u) << "the permanent entry replaces the passing one";
    EXPECT_EQ(entries(restrictlist4).size(), 2u);
    // Well past 1009, so an entry that had kept the passing expiry would be gone by now.
    current_time = 2000;
    EXPECT_EQ(flags_for("192.0.2.50"), RES_NOQUERY | RES_NOMODIFY);

    // A nonzero second argument removes the host's entry, and lookups fall back to the default.
    restrict_source(&server, 1, 0);
    EXPECT_EQ(find("192.0.2.50", RESM_SOURCE), nullptr);
    EXPECT_EQ(flags_for("192.0.2.50"), RES_NOSERVE);

    // A configured host entry stays as it is, and no template entry joins it.
    add("198.51.100.3", RES_NOPEER);
    sockaddr_u configured = addr("198.51.100.3");
    restrict_source(&configured, 0, 0);
    EXPECT_EQ(find("198.51.100.3", RESM_SOURCE), nullptr);
    EXPECT_EQ(flags_for("198.51.100.3"), RES_NOPEER);
    restrict_source(&configured, 1, 0);
    EXPECT_NE(find("198.51.100.3"), nullptr) << "removal takes only the template's entries";

    sockaddr_u server6 = addr("2001:db8::50");
    restrict_source(&server6, 0, 0);
    EXPECT_EQ(flags_for("2001:db8::50"), RES_NOQUERY | RES_NOMODIFY);
    // The neighbouring address is unaffected, as the template makes entries for single hosts.
    EXPECT_EQ(flags_for("2001:db8::51"), 0);
}

TEST_F(Restrict, FreeListGrowsInBlocks)
{
    if (!fresh())
        return;
    // More entries than one block of either family holds.
    for (int i = 1; i <= 70; ++i) {
        // The decimal digits are read as hexadecimal in the IPv6 text, so 70 becomes ::70. The
        // addresses still differ from each other, which is all the count needs.
        add("10.0.0." + std::to_string(i), RES_NOQUERY);
        add("2001:db8::" + std::to_string(i), RES_NOQUERY);
    }
    EXPECT_EQ(entries(restrictlist4).size(), 71u);
    EXPECT_EQ(entries(restrictlist6).size(), 71u);
    for (int i = 1; i <= 70; ++i) {
        edit(RESOP_REMOVE, "10.0.0." + std::to_string(i), 0);
        edit(RESOP_REMOVE, "2001:db8::" + std::to_string(i), 0);
    }
    EXPECT_EQ(entries(restrictlist4).size(), 1u);
    EXPECT_EQ(entries(restrictlist6).size(), 1u);
    EXPECT_EQ(flags_for("10.0.0.5"), 0);
}

using RestrictDeathTest = Restrict;

TEST_F(RestrictDeathTest, MisuseIsAConsistencyFailure)
{
    if (!fresh())
        return;
    Spec s = spec("192.0.2.0/24");
    EXPECT_DEATH(hack_restrict(5, &s.address, &s.mask, 0, 0, 0), "");
    // A null address is accepted only with a null mask and RESM_SOURCE, and only for adding flags
    // or similar template changes, not for removing an ordinary entry.
    EXPECT_DEATH(hack_restrict(RESOP_ADD_FLAGS, nullptr, &s.mask, 0, 0, 0), "");
    EXPECT_DEATH(hack_restrict(RESOP_REMOVE, nullptr, nullptr, 0, 0, 0), "");
    sockaddr_u odd;
    ZERO_SOCK(&odd);
    AF(&odd) = AF_UNIX;
    EXPECT_DEATH(hack_restrict(RESOP_ADD_FLAGS, &odd, &odd, 0, 0, 0), "");
    // Without a template restrict_source() makes no entry at all, so one is set before the odd
    // family is tried. It is set outside EXPECT_DEATH, whose statement runs in a child process and
    // leaves nothing behind here.
    hack_restrict(RESOP_ADD_FLAGS, nullptr, nullptr, RESM_SOURCE, 0, 0);
    EXPECT_DEATH(restrict_source(&odd, 0, 0), "");
}

}  // namespace
