// Applying parsed configuration trees: associations by address and by
// name (the lookups answered by the test), removals, restrictions and
// rate limits, keys, tos, interface rules, logging masks, ttl, traps,
// fudge values, resource limits, run-time refusals and the fixed order.
#include <gtest/gtest.h>

#include <climits>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/resource.h>

#include <cstring>
#include <string>
#include <vector>

#include "config_testlib.h"
#include "ntp.h"
#include "ntp_config.h"
#include "ntp_config_apply.h"
#include "ntp_control_server.h"
#include "ntp_crypto.h"
#include "ntp_loopfilter.h"
#include "ntp_peer.h"
#include "ntp_proto.h"
#include "ntp_request_server.h"
#include "ntp_status.h"
#include "ntp_io.h"
#include "ntp_keys.h"
#include "ntp_monitor.h"
#include "ntp_parser.h"
#include "ntp_refclock.h"
#include "ntp_restrict.h"
#include "ntp_syslog.h"
#include "ntp_systime.h"
#include "ntp_util.h"
#include "proto_capture.h"
#include "seam.h"

namespace cap = proto_capture;
using config_test::TempDir;

// ---- the redirected neighbours ----

namespace {
// Each call leaves a copy of the structure it was handed, so a test can look at the values after
// the caller's own structure is gone.
std::vector<refclockstat> fudges;
// The item number and text of each call, in call order. The numbers are compared raw, so the tests
// pin the codes that the configuration code passes on.
std::vector<std::pair<int, std::string>> crypto_items;
std::vector<std::pair<int, std::string>> stats_items;
std::vector<std::string> trap_calls;
std::vector<std::string> sys_vars;
std::vector<std::string> key_files;
std::vector<std::string> order;  // io_open_sockets and peer creation, in call order
int crypto_setups = 0;
// The blocking resolver's answers by name.
std::vector<std::pair<std::string, std::vector<std::string>>> hosts;
}  // namespace

// Opens no socket. It only leaves a mark in the sequence, which lets a test check that this call
// came first.
extern "C" void TEMPUS_WRAP(io_open_sockets)() { order.push_back("sockets"); }

extern "C" void TEMPUS_WRAP(refclock_control)(sockaddr_u *, const refclockstat *in, refclockstat *)
{
    fudges.push_back(*in);
}

extern "C" void TEMPUS_WRAP(crypto_config)(int item, const char *text)
{
    crypto_items.emplace_back(item, text);
}

extern "C" void TEMPUS_WRAP(crypto_setup)() { crypto_setups++; }

extern "C" int TEMPUS_WRAP(ctlsettrap)(sockaddr_u *raddr, endpt *, int type, int version)
{
    trap_calls.push_back(std::string(sockporttoa(raddr)) + " " + std::to_string(type) + " " +
                         std::to_string(version));
    // The answer is the same whatever the arguments, so the caller takes the same path for each
    // trap.
    return 1;
}

extern "C" void TEMPUS_WRAP(stats_config)(int item, const char *text)
{
    stats_items.emplace_back(item, text);
}

extern "C" void TEMPUS_WRAP(getauthkeys)(const char *name) { key_files.emplace_back(name); }

extern "C" void TEMPUS_WRAP(set_sys_var)(const char *data, u_long size, u_short def)
{
    // The size counts one byte past the text, which is left out here: "modemsetup=ATZ" arrives
    // with size 15 and 14 characters are kept. A size of 0 would wrap around, so callers must pass
    // at least 1.
    sys_vars.push_back(std::string(data, size - 1) + " " + std::to_string(def));
}

extern "C" int TEMPUS_REAL(intres_getaddrinfo)(const char *, const char *, const addrinfo *,
                                               addrinfo **);
// Answers from the hosts table instead of the network. The first entry whose name equals node
// wins, and its addresses are turned into one linked list in table order. Service and hints are
// not consulted: each result is a datagram address with port 123.
extern "C" int TEMPUS_WRAP(intres_getaddrinfo)(const char *node, const char *service,
                                               const addrinfo *hints, addrinfo **res)
{
    for (const auto &h : hosts) {
        if (h.first != node) {
            continue;
        }
        addrinfo *head = nullptr;
        addrinfo **tail = &head;
        for (const auto &a : h.second) {
            addrinfo *one = nullptr;
            addrinfo numeric{};
            // With this flag the real function only converts address text and never asks a name
            // server, so a mistyped table entry fails instead of causing a query.
            numeric.ai_flags = AI_NUMERICHOST;
            numeric.ai_socktype = SOCK_DGRAM;
            if (TEMPUS_REAL(intres_getaddrinfo)(a.c_str(), "123", &numeric, &one) != 0) {
                return EAI_FAIL;
            }
            *tail = one;
            // One conversion may yield more than one node, so tail moves on to the last null link.
            // Stopping earlier would make the next address overwrite part of the list.
            while (*tail != nullptr) {
                tail = &(*tail)->ai_next;
            }
        }
        *res = head;
        return 0;
    }
    (void)hints;
    (void)service;
    // A name absent from the table fails at once. The restriction test relies on this for
    // nowhere.example.
    return EAI_NONAME;
}

namespace {

// Accepts IPv4 and IPv6 text alike. Text that does not parse marks the test as failed but does not
// stop it, because the function still has to return a value.
sockaddr_u addr_of(const char *text)
{
    sockaddr_u a{};
    EXPECT_EQ(getnetnum(text, &a, 0, AF_UNSPEC), 1) << text;
    return a;
}

// An address list as the resolver gives it, freed with the object.
class Answer {
public:
    // Calls the real function directly, so the hosts table plays no part. Passing tail lets each
    // conversion write straight into the last null link, which keeps the addresses in the order
    // given. The port in each node is 123.
    explicit Answer(const std::vector<std::string> &addrs)
    {
        addrinfo **tail = &head_;
        for (const auto &a : addrs) {
            addrinfo hints{};
            hints.ai_flags = AI_NUMERICHOST;
            hints.ai_socktype = SOCK_DGRAM;
            EXPECT_EQ(TEMPUS_REAL(intres_getaddrinfo)(a.c_str(), "123", &hints, tail), 0);
            while (*tail != nullptr) {
                tail = &(*tail)->ai_next;
            }
        }
    }
    ~Answer() { intres_freeaddrinfo(head_); }
    // Two copies would hold the same list and free it twice.
    Answer(const Answer &) = delete;
    Answer &operator=(const Answer &) = delete;
    // The list stays owned by this object, so the pointer is good only while the Answer lives.
    const addrinfo *get() const { return head_; }

private:
    addrinfo *head_ = nullptr;
};

// Lists the current associations oldest first, each as its host name if it has one and otherwise
// as its numeric address. Tests can therefore compare the result with the order of the statements.
std::vector<std::string> association_addresses()
{
    std::vector<std::string> out;
    for (peer *p = peer_list; p != nullptr; p = p->p_link) {
        out.push_back(p->hostname != nullptr ? std::string(p->hostname)
                                             : std::string(stoa(&p->srcadr)));
    }
    // peer_list holds the newest first.
    return {out.rbegin(), out.rend()};
}

// Gives each test empty capture lists and no associations. Other daemon state, such as
// restrictions, interface rules and option values, is not reset here, so a test that depends on a
// starting value must set it or read it first.
class ConfigApply : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so what these calls build is shared by the
    // tests that follow.
    static void SetUpTestSuite()
    {
        init_systime();
        init_peer();
        init_restrict();
        init_mon();
    }

    void SetUp() override
    {
        cap::clear();
        cap::set_lookup_fails(false);
        cap::set_findinterface(nullptr);
        fudges.clear();
        crypto_items.clear();
        stats_items.clear();
        trap_calls.clear();
        sys_vars.clear();
        key_files.clear();
        order.clear();
        hosts.clear();
        crypto_setups = 0;
        // Each test starts in the state for reading from a file, whatever the test before it left
        // behind.
        input_from_file = 1;
    }

    void TearDown() override
    {
        // Takes the head again on each round instead of following links, since the entry just
        // removed can no longer be used to reach the next one.
        while (peer_list != nullptr) {
            unpeer(peer_list);
        }
        cmdline_server_count = 0;
        // The pointer may refer to an array local to the test body, which is gone by now, so it
        // must not survive into the next test.
        cmdline_servers = nullptr;
    }

    // Parses text as the configuration file and applies its tree.
    void apply_file(const std::string &text)
    {
        // The order matters: the text must be on disk before it is parsed, and the tree must be
        // marked as coming from a file before it is applied.
        const std::string path = dir_.write("tempusd.conf", text);
        config_test::parse_file(path);
        cfgt.source.attr = CONF_SOURCE_FILE;
        save_and_apply_config_tree();
    }

    // Parses and applies text as run-time text.
    void apply_remote(const std::string &text)
    {
        sockaddr_u from = addr_of("127.0.0.1");
        // Clears the reply text and counters of an earlier call, so that what a test reads there
        // comes from this text alone.
        std::memset(&remote_config, 0, sizeof(remote_config));
        // The text goes through "%s", so percent signs in it are harmless. Text longer than the
        // buffer is cut but still terminated.
        std::snprintf(remote_config.buffer, sizeof(remote_config.buffer), "%s", text.c_str());
        config_remotely(&from);
    }

    // Counts log entries that contain the text, not occurrences: an entry holding it twice adds 1.
    static size_t logged_count(const std::string &text)
    {
        size_t n = 0;
        for (const auto &l : cap::logs()) {
            n += l.text.find(text) != std::string::npos;
        }
        return n;
    }

    TempDir dir_;
};

// ---- associations ----

TEST_F(ConfigApply, AddressSanityByStatement)
{
    struct Case {
        const char *addr;
        int statement;
        bool sane;
    } cases[] = {
        {"127.0.0.2", T_Server, false},        {"127.0.0.1", T_Server, true},
        {"127.127.20.1", T_Server, true},      {"224.0.1.1", T_Server, false},
        {"224.0.1.1", T_Pool, false},          {"ff05::101", T_Peer, false},
        {"224.0.1.1", T_Manycastclient, true}, {"192.0.2.1", T_Manycastclient, false},
        {"192.0.2.1", T_Peer, true},           {"224.0.1.1", T_Broadcast, true},
    };
    for (const auto &c : cases) {
        cap::clear();
        sockaddr_u a = addr_of(c.addr);
        EXPECT_EQ(is_sane_resolved_address(&a, c.statement), c.sane) << c.addr;
        EXPECT_EQ(cap::logged(std::string("attempt to configure invalid address ") + c.addr),
                  !c.sane)
            << c.addr;
    }
}

TEST_F(ConfigApply, CommandLineServersComeFirstThenTheStatementsInOrder)
{
    // Writable arrays, because the server list is an array of plain char pointers and string
    // literals do not convert to those.
    char s1[] = "192.0.2.10";
    char s2[] = "192.0.2.11";
    char *servers[] = {s1, s2};
    cmdline_servers = servers;
    cmdline_server_count = 2;

    apply_file(
        "server 192.0.2.1 minpoll 5 maxpoll 7 prefer\n"
        "server 127.0.0.2\n"
        "pool pool.example iburst\n"
        "peer 224.0.1.1\n");

    // The count is used up by applying the tree, so applying another one does not add the same
    // servers again.
    EXPECT_EQ(cmdline_server_count, 0);
    // Two of the four statements are refused, which leaves two command-line servers and two from
    // the file. The pool appears under its name because its association exists before any address
    // is known.
    EXPECT_EQ(association_addresses(),
              (std::vector<std::string>{"192.0.2.10", "192.0.2.11", "192.0.2.1", "pool.example"}));
    EXPECT_TRUE(cap::logged("attempt to configure invalid address 127.0.0.2"));
    EXPECT_TRUE(cap::logged("attempt to configure invalid address 224.0.1.1"));

    sockaddr_u a = addr_of("192.0.2.1");
    peer *p = findexistingpeer(&a, nullptr, nullptr, -1, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->hmode, MODE_CLIENT);
    EXPECT_EQ(p->minpoll, 5);
    EXPECT_EQ(p->maxpoll, 7);
    EXPECT_TRUE(p->flags & FLAG_PREFER);
    sockaddr_u c = addr_of("192.0.2.10");
    peer *cl = findexistingpeer(&c, nullptr, nullptr, -1, 0);
    ASSERT_NE(cl, nullptr);
    // Nothing on the command line asked for iburst; servers given there get it by themselves.
    EXPECT_TRUE(cl->flags & FLAG_IBURST);
    // The sockets were opened before the first association was made.
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.front(), "sockets");
}

TEST_F(ConfigApply, NamesAreResolvedLaterAndTheFirstSaneAddressIsUsed)
{
    // Turns on all classes of message, so the DNS line expected below cannot be masked out.
    ntp_syslogmask = ~0u;
    apply_file("server time.example iburst\npeer other.example\n");
    EXPECT_EQ(peer_list, nullptr);
    ASSERT_EQ(cap::lookups().size(), 2u);
    // A copy, so it stays valid even if the list of recorded lookups grows or is cleared.
    const auto lookup = cap::lookups()[0];
    EXPECT_EQ(lookup.name, "time.example");
    EXPECT_EQ(lookup.service, "ntp");
    EXPECT_EQ(lookup.retry, 2);
    EXPECT_EQ(lookup.socktype, SOCK_DGRAM);
    EXPECT_EQ(lookup.protocol, IPPROTO_UDP);

    Answer answer({"127.0.0.5", "192.0.2.7", "192.0.2.8"});
    // The test plays the resolver: it hands back the context recorded with the request, which
    // carries the statement's options. That is how iburst reaches the new association.
    lookup.callback(0, 0, lookup.context, "time.example", "ntp", nullptr, answer.get());
    EXPECT_EQ(association_addresses(), std::vector<std::string>{"192.0.2.7"});
    EXPECT_TRUE(cap::logged("DNS time.example -> 192.0.2.7"));
    EXPECT_TRUE(peer_list->flags & FLAG_IBURST);

    // A lookup that finally fails configures nothing and says so.
    const auto other = cap::lookups()[1];
    other.callback(EAI_NONAME, 0, other.context, "other.example", "ntp", nullptr, nullptr);
    EXPECT_TRUE(cap::logged("giving up resolving host other.example: "));
    EXPECT_EQ(association_addresses().size(), 1u);
}

TEST_F(ConfigApply, UnpeerByIdentifierAddressAndName)
{
    apply_file("server 192.0.2.1\nserver 192.0.2.2\nserver 192.0.2.3\nserver 192.0.2.4\n");
    sockaddr_u first = addr_of("192.0.2.1");
    // Identifiers are given out at run time, so the number has to be read from the association
    // before the text can name it.
    const associd_t id = findexistingpeer(&first, nullptr, nullptr, -1, 0)->associd;

    // The third address matches no association. It must remove nothing and log no removal, hence
    // two messages for three statements.
    apply_remote("unpeer " + std::to_string(id) + "\nunpeer 192.0.2.2\nunpeer 192.0.2.99\n");
    EXPECT_EQ(association_addresses(), (std::vector<std::string>{"192.0.2.3", "192.0.2.4"}));
    EXPECT_EQ(logged_count("unpeered "), 2u);

    cap::clear();
    apply_remote("unpeer both.example\n");
    ASSERT_EQ(cap::lookups().size(), 1u);
    const auto lookup = cap::lookups()[0];
    // Unlike a server statement, which stops at the first usable address, unpeer by name acts on
    // each address in the answer.
    Answer answer({"192.0.2.3", "192.0.2.4"});
    lookup.callback(0, 0, lookup.context, "both.example", "ntp", nullptr, answer.get());
    EXPECT_EQ(peer_list, nullptr);
    EXPECT_TRUE(cap::logged("unpeered both.example (A) -> 192.0.2.3"));
    EXPECT_TRUE(cap::logged("unpeered both.example (A) -> 192.0.2.4"));
}

// ---- access, monitoring and authentication ----

TEST_F(ConfigApply, RestrictionsWithTheirWarnings)
{
    // Must be in place before the file is applied, because restrict looks names up while the
    // statement is being handled and does not wait for a callback.
    hosts.push_back({"two.example", {"198.51.100.1", "198.51.100.2"}});
    apply_file(
        "restrict default limited kod nomodify\n"
        "restrict 192.0.2.0 mask 255.255.255.0 kod\n"
        "restrict two.example noquery\n"
        "restrict nowhere.example\n"
        "restrict 192.0.2.9 mask bogus\n"
        "restrict 10.0.0.1 mssntp\nrestrict 10.0.0.2 mssntp\n"
        "restrict source notrap\n");

    bool v4_default = false;
    for (restrict_u *r = restrictlist4; r != nullptr; r = r->link) {
        // A default entry has address and mask both zero. The flag v4_default guards against the
        // loop passing just because no such entry was found.
        if (r->u.v4.addr == 0 && r->u.v4.mask == 0) {
            v4_default = true;
            EXPECT_EQ(r->flags, RES_LIMITED | RES_KOD | RES_NOMODIFY);
        }
    }
    EXPECT_TRUE(v4_default);
    restrict_u *last6 = restrictlist6;
    // The IPv6 default is expected at the end of its list, so the walk stops at the last entry.
    // One default statement must set both families.
    while (last6->link != nullptr) {
        last6 = last6->link;
    }
    EXPECT_EQ(last6->flags, RES_LIMITED | RES_KOD | RES_NOMODIFY);

    sockaddr_u net = addr_of("192.0.2.77");
    EXPECT_EQ(restrictions(&net) & RES_KOD, RES_KOD);
    // The second address of the name is checked, which shows that the restriction was not limited
    // to the first one in the answer.
    sockaddr_u second = addr_of("198.51.100.2");
    EXPECT_TRUE(restrictions(&second) & RES_NOQUERY);
    EXPECT_TRUE(restrict_source_enabled);
    EXPECT_EQ(restrict_source_flags, RES_NOTRAP);

    EXPECT_TRUE(cap::logged("restrict 192.0.2.0: KOD does nothing without LIMITED."));
    EXPECT_FALSE(cap::logged("restrict default: KOD"));
    EXPECT_TRUE(cap::logged("restrict: ignoring line 4, address/host 'nowhere.example' unusable."));
    EXPECT_TRUE(cap::logged("restrict: ignoring line 5, mask 'bogus' unusable."));
    // Two lines use mssntp, yet the warning comes once for the whole configuration.
    EXPECT_EQ(logged_count("mssntp restrict bit ignored"), 1u);
}

TEST_F(ConfigApply, RateLimitsAndRecentlySeenLimits)
{
    // Kept so the last line can put it back. The file sets the depth to its maximum, which would
    // carry over into later tests.
    const u_int depth = mru_maxdepth;
    apply_file(
        "discard average 256 minimum 3\n"
        "discard average 0\n"
        "mru mindepth -1 maxdepth -1 initalloc 50 incmem 4\n"
        "mru initmem 2147483647 incalloc -5\n");
    EXPECT_TRUE(cap::logged("discard average 256 out of range, ignored."));
    // The value 0 is accepted where 256 was not, and minimum 3 took effect although the average on
    // its own line was refused.
    EXPECT_EQ(ntp_minpoll, 0);
    EXPECT_EQ(ntp_minpkt, 3);
    EXPECT_TRUE(cap::logged("mru mindepth -1 out of range, ignored."));
    EXPECT_TRUE(cap::logged("mru incalloc -5 out of range, ignored."));
    // For maxdepth, -1 means the largest unsigned 32-bit value, while the same -1 is refused for
    // mindepth.
    EXPECT_EQ(mru_maxdepth, 4294967295u);
    EXPECT_EQ(mru_initalloc, 50u);  // initmem that overflows is refused
    EXPECT_TRUE(cap::logged("mru initmem 2147483647 out of range, ignored."));
    // The size is in kilobytes: 4 * 1024 = 4096 bytes, divided by the entry size and rounded down.
    // The refused incalloc -5 that follows must leave this result alone.
    EXPECT_EQ(mru_incalloc, 4u * 1024 / sizeof(mon_entry));
    mru_maxdepth = depth;
}

TEST_F(ConfigApply, KeysCryptoAndTrustedKeys)
{
    apply_file(
        "keys \"/etc/tempus.keys\"\ncontrolkey 7\nrequestkey 9\n"
        "trustedkey 0 3 (10 ... 5) (20 ... 22) 65535 65536\n"
        "crypto host alpha randfile /dev/urandom\nrevoke 40\n");
    EXPECT_EQ(key_files, std::vector<std::string>{"/etc/tempus.keys"});
    EXPECT_EQ(ctl_auth_keyid, 7u);
    EXPECT_EQ(info_auth_keyid, 9u);
    EXPECT_TRUE(cap::logged("Ignoring invalid trustedkey 0, min 1 max 65535."));
    EXPECT_TRUE(cap::logged("Ignoring invalid trustedkey 65536, min 1 max 65535."));
    // A range that runs backwards is dropped as a whole. The single limits are tested from both
    // sides: 0 and 65536 are refused, 65535 is taken.
    EXPECT_TRUE(cap::logged("Ignoring invalid trustedkey range 10 ... 5, min 1 max 65535."));
    EXPECT_TRUE(authistrusted(3));
    // The middle of 20 ... 22, so the range is filled in and not just its two ends.
    EXPECT_TRUE(authistrusted(21));
    EXPECT_TRUE(authistrusted(65535));
    EXPECT_EQ(crypto_items,
              (std::vector<std::pair<int, std::string>>{{1, "alpha"}, {4, "/dev/urandom"}}));
    EXPECT_EQ(crypto_setups, 1);
    // A revocation interval beyond the word is refused, not wrapped.
    EXPECT_TRUE(cap::logged("revoke 40 out of range, ignored."));
}

TEST_F(ConfigApply, TosCeilingIsCapped)
{
    apply_file("tos ceiling 16 minclock 4 orphan 10\n");
    // One more than the maximum is lowered to 15 instead of being refused, and the other options
    // on the line still apply.
    EXPECT_TRUE(cap::logged("Using maximum tos ceiling 15, 16 requested"));
    EXPECT_EQ(sys_ceiling, 15);
    EXPECT_EQ(sys_minclock, 4);
    EXPECT_EQ(sys_orphan, 10);
}

// The counts given as numbers refuse a value whose whole part fits no
// int; the distances stay doubles and take anything.
TEST_F(ConfigApply, TosValuesBeyondAnIntAreRefused)
{
    // Known starting values, so that a refused option can be told from one that was applied.
    sys_minclock = 3;
    sys_maxclock = 10;
    // 1e999 is too large even for a double and becomes infinity, so the range check has to cope
    // with that as well. Both minclock values are judged separately.
    apply_file("tos minclock 1e10 maxclock -1e10 minclock 1e999 maxdist 1e10\n");
    EXPECT_TRUE(cap::logged("tos minclock 10000000000 out of range, ignored."));
    EXPECT_TRUE(cap::logged("tos maxclock -10000000000 out of range, ignored."));
    EXPECT_TRUE(cap::logged("tos minclock inf out of range, ignored."));
    EXPECT_EQ(sys_minclock, 3);
    EXPECT_EQ(sys_maxclock, 10);
    EXPECT_EQ(sys_maxdist, 1e10);

    // Just inside: the whole part fits.
    cap::clear();
    apply_file("tos minclock 2147483647.9 maxclock -2147483648.5\n");
    EXPECT_FALSE(cap::logged("out of range"));
    // The fraction is cut off towards zero: 2147483647.9 becomes 2147483647 and -2147483648.5
    // becomes -2147483648, the two ends of an int.
    EXPECT_EQ(sys_minclock, INT_MAX);
    EXPECT_EQ(sys_maxclock, INT_MIN);
}

// The tinker options reach the discipline: the step threshold as the
// discipline then compares against it, just below and just above.
TEST_F(ConfigApply, TinkerStepSetsTheThresholdTheDisciplineUses)
{
    apply_file("tinker step 0.3 stepout 600 panic 0\n");
    EXPECT_EQ(clock_max, 0.3);
    EXPECT_EQ(clock_minstep, 600.0);
    EXPECT_EQ(clock_panic, 0.0);

    // A zeroed peer outside peer_list, so TearDown does not have to remove it. Only the poll
    // limits are given values.
    struct peer p {};
    p.minpoll = NTP_MINDPOLL;
    p.maxpoll = NTP_MAXDPOLL;
    mode_clockstep = 0;
    ntp_enable = 1;
    // Puts the discipline into the synchronised state first, since what it does with a large
    // offset depends on the state it is in. The two calls below build on each other for the same
    // reason.
    rstclock(EVNT_SYNC, 0);
    EXPECT_EQ(local_clock(&p, 0.2999), 1) << "within the threshold: the loop takes it";
    EXPECT_EQ(state, EVNT_SYNC);
    EXPECT_EQ(local_clock(&p, 0.3001), 0) << "beyond it: a spike, held until the stepout";
    EXPECT_EQ(state, EVNT_SPIK);
}

// ---- system options ----

TEST_F(ConfigApply, InterfaceRulesWithPrefixLengths)
{
    apply_file(
        "interface listen 192.0.2.1/24\ninterface ignore 192.0.2.1/99\n"
        "interface drop 192.0.2.1/\ninterface listen eth0\ninterface ignore ipv6\n");
    struct Want {
        nic_rule_match match;
        nic_rule_action action;
        int prefixlen;
    };
    // nic_rule_list holds the newest first.
    const Want want[] = {{MATCH_IPV6, ACTION_IGNORE, -1},
                         {MATCH_IFNAME, ACTION_LISTEN, -1},
                         {MATCH_IFADDR, ACTION_DROP, -1},
                         {MATCH_IFADDR, ACTION_IGNORE, 32},
                         {MATCH_IFADDR, ACTION_LISTEN, 24}};
    // Only the five newest rules are compared, so older entries further down the list do not
    // matter.
    nic_rule *r = nic_rule_list;
    for (const auto &w : want) {
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->match_type, w.match);
        EXPECT_EQ(r->action, w.action);
        EXPECT_EQ(r->prefixlen, w.prefixlen);
        r = r->next;
    }
    EXPECT_STREQ(nic_rule_list->next->if_name, "eth0");
}

TEST_F(ConfigApply, LogConfigurationMasks)
{
    struct Case {
        const char *word;
        u_int32 mask;
    } cases[] = {{"syncstatus", 0x4000}, {"sysevents", 0x0002},      {"clockall", 0x0f00},
                 {"allinfo", 0x1111},    {"peerstatistics", 0x0080}, {"bogus", 0}};
    for (const auto &c : cases) {
        // An unknown word gives an empty mask and a message, so adding or removing it would change
        // no bits.
        EXPECT_EQ(get_logmask(c.word), c.mask) << c.word;
    }
    EXPECT_TRUE(cap::logged("logconfig: 'bogus' not recognized - ignored"));
    apply_file("logconfig =syncall +sysevents -allinfo\n");
    // The three prefixes set, add and remove bits in turn: 0xf000, then 0xf002 with 0x0002 added,
    // then 0xe002 once the bits of 0x1111 are taken away.
    EXPECT_EQ(ntp_syslogmask, 0xe002u);
}

TEST_F(ConfigApply, TtlTableVariablesAndSaveDirectory)
{
    u_char before[8];
    std::memcpy(before, sys_ttl, sizeof(before));
    apply_file("setvar modemsetup = \"ATZ\" default\nsetvar site = north\n");
    // A file without a ttl statement must leave the table as it was.
    EXPECT_EQ(std::memcmp(before, sys_ttl, sizeof(before)), 0);
    // Name and value are joined by an equals sign without the quotes or spaces of the file. The
    // word default shows up as 32 in the last argument, and without it the argument is 0.
    EXPECT_EQ(sys_vars, (std::vector<std::string>{"modemsetup=ATZ 32", "site=north 0"}));

    apply_file("ttl 1 2 3 4 5 6 7 8 9 10\nsaveconfigdir /var/tmp\n");
    EXPECT_EQ(sys_ttl[0], 1);
    EXPECT_EQ(sys_ttl[7], 8);
    // This is the index of the last entry, not the count: ten values are given, eight are kept in
    // places 0 to 7, and each of the other two logs a message.
    EXPECT_EQ(sys_ttlmax, 7);
    EXPECT_EQ(logged_count("ttl: Number of TTL entries exceeds 8. Ignoring TTL"), 2u);
    ASSERT_NE(saveconfigdir, nullptr);
    // A slash is added to the directory, so a file name can be appended directly.
    EXPECT_STREQ(saveconfigdir, "/var/tmp/");
    // An empty text (which only a tree built in memory can carry) removes it.
    config_tree tree{};
    // The text is allocated because the tree owns it and it is released with the list at the end
    // of the test.
    APPEND_G_FIFO(tree.vars, create_attr_sval(T_Saveconfigdir, estrdup("")));
    config_vars(&tree);
    EXPECT_EQ(saveconfigdir, nullptr);
    destroy_attr_val_fifo(tree.vars);
}

TEST_F(ConfigApply, TrapsPortsAndNames)
{
    apply_file(
        "trap 192.0.2.5 port 0\ntrap 192.0.2.6\ntrap 192.0.2.7 port 4000\n"
        "trap traps.example port 5000\n");
    EXPECT_TRUE(cap::logged("invalid port number 0, trap ignored"));
    // Port 0 stops the first trap, a missing port becomes 18447, and 4000 is kept. The named trap
    // is not here yet because it waits for its lookup.
    EXPECT_EQ(trap_calls, (std::vector<std::string>{"192.0.2.6:18447 0 4", "192.0.2.7:4000 0 4"}));
    ASSERT_EQ(cap::lookups().size(), 1u);
    const auto lookup = cap::lookups()[0];
    EXPECT_EQ(lookup.name, "traps.example");
    EXPECT_EQ(lookup.service, "5000");
    Answer answer({"192.0.2.8"});
    lookup.callback(0, 0, lookup.context, "traps.example", "5000", nullptr, answer.get());
    // The port comes from the resolver's answer, which here holds 123. The 5000 of the statement
    // was passed on as the service name, so a real lookup would put it into the address.
    EXPECT_EQ(trap_calls.back(), "192.0.2.8:123 0 4");
}

TEST_F(ConfigApply, FudgeValuesReachTheClockFramework)
{
    apply_file(
        "fudge 192.0.2.1 time1 0.5\nfudge clock.example stratum 3\n"
        "fudge 127.127.20.1 time1 0.25 stratum 2 refid GPSX1 flag1 1 flag3 0 abbrev NMEA\n");
    EXPECT_TRUE(cap::logged("inappropriate address 192.0.2.1 for the fudge command, line ignored"));
    EXPECT_TRUE(
        cap::logged("unrecognized fudge reference clock address clock.example, line ignored"));
    ASSERT_EQ(fudges.size(), 1u);
    const refclockstat &f = fudges[0];
    // Records which options were given, apart from their values. flag3 0 sets its bit here but not
    // in flags, so the clock code can tell "set to 0" from "not mentioned".
    EXPECT_EQ(f.haveflags,
              CLK_HAVETIME1 | CLK_HAVEVAL1 | CLK_HAVEVAL2 | CLK_HAVEFLAG1 | CLK_HAVEFLAG3);
    EXPECT_DOUBLE_EQ(f.fudgetime1, 0.25);
    EXPECT_EQ(f.fudgeval1, 2);
    // Only four characters fit, so GPSX1 loses its last one. There is no terminator, hence the
    // comparison by bytes.
    EXPECT_EQ(std::memcmp(&f.fudgeval2, "GPSX", 4), 0);
    EXPECT_EQ(f.flags, 0x01);
    EXPECT_STREQ(f.clockdesc, "NMEA");
}

TEST_F(ConfigApply, StackLimitInPagesAndOutOfRangeSizes)
{
    // The limit belongs to the whole test process, so it is saved here and restored at the end.
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_STACK, &saved), 0);
    apply_file("rlimit stacksize 100\nrlimit stacksize -1\n");
    struct rlimit now {};
    ASSERT_EQ(getrlimit(RLIMIT_STACK, &now), 0);
    // 100 pages of 4096 bytes make 409600. If the hard limit is lower than that, the hard limit is
    // what the soft one becomes.
    const rlim_t want = saved.rlim_max < 409600 ? saved.rlim_max : 409600;
    EXPECT_EQ(now.rlim_cur, want);
    // The hard limit must stay as it was, because an ordinary process could not raise it again and
    // the restore below would fail.
    EXPECT_EQ(now.rlim_max, saved.rlim_max);
    EXPECT_TRUE(cap::logged("rlimit stacksize -1 out of range, ignored."));
    setrlimit(RLIMIT_STACK, &saved);
}

// ---- run-time text ----

TEST_F(ConfigApply, RunTimeTextNamesNoFilesOrDevices)
{
    apply_remote(
        "driftfile /tmp/drift\npidfile /tmp/pid\nleapfile /tmp/leap\nkeys /tmp/keys\n"
        "keysdir /tmp\nphone 555-1234\ncrypto host beta randfile /tmp/rand\n"
        "server 192.0.2.44\n");
    EXPECT_TRUE(stats_items.empty());
    EXPECT_TRUE(key_files.empty());
    EXPECT_EQ(sys_phone[0], nullptr);
    // Still the default, so the keysdir /tmp in the text had no effect.
    EXPECT_STREQ(keysdir, "/usr/local/etc");
    // Autokey starts only from the configuration file: set-up at run time
    // would end the daemon whenever a key file is missing.
    EXPECT_TRUE(crypto_items.empty());
    EXPECT_EQ(crypto_setups, 0);
    const std::string reply = remote_config.err_msg;
    // Each refusal must appear in the log and also in the reply, so the person who sent the text
    // learns of it too.
    for (const char *kw :
         {"driftfile", "pidfile", "leapfile", "keys", "keysdir", "phone", "crypto"}) {
        EXPECT_TRUE(cap::logged(std::string(kw) + " remote config ignored")) << kw;
        EXPECT_NE(reply.find(std::string(kw) + " remote config ignored"), std::string::npos) << kw;
    }
    // What may be applied still is.
    EXPECT_EQ(association_addresses(), std::vector<std::string>{"192.0.2.44"});

    // The same kinds of statement take effect when they come from the file, which shows that the
    // source of the text decides and not the keyword.
    apply_file("driftfile /var/lib/tempus/drift\nphone 555-1234 555-9876\n");
    EXPECT_EQ(stats_items,
              (std::vector<std::pair<int, std::string>>{{1, "/var/lib/tempus/drift"}}));
    EXPECT_STREQ(sys_phone[1], "555-9876");
    // The list of numbers ends with a null pointer after the two entries.
    EXPECT_EQ(sys_phone[2], nullptr);
}

}  // namespace

// Each substitute has the type of the function it stands in for.
TEMPUS_SEAM_OF(io_open_sockets);
TEMPUS_SEAM_OF(refclock_control);
TEMPUS_SEAM_OF(crypto_config);
TEMPUS_SEAM_OF(crypto_setup);
TEMPUS_SEAM_OF(ctlsettrap);
TEMPUS_SEAM_OF(stats_config);
TEMPUS_SEAM_OF(getauthkeys);
TEMPUS_SEAM_OF(set_sys_var);
TEMPUS_SEAM_OF(intres_getaddrinfo);
