// Asynchronous name resolution against a scripted resolver: results in
// the resolver's order, the retry schedule and its shared time slot, the
// temporary-error rules, interrupted sleeps, the resolver reload throttle
// and the deep copy of an address list.
#include <arpa/inet.h>
#include <netdb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "fresh_process.h"
#include "ntp_intres.h"
#include "ntp_syslog.h"
#include "ntp_worker.h"
#include "worker_host.h"

namespace {

// The host's idle hook: records every request.
void record_idle_timeout(u_int seconds) { worker_host::timeout_calls().push_back(seconds); }

// The scripted resolver: per name, the result codes of the next calls
// (an exhausted script answers with the name's addresses).
std::mutex resolver_lock;
// Both the worker, through intres_getaddrinfo, and the tests touch these maps and res_init_calls,
// so each access here takes resolver_lock. The maps are keyed by host name.
std::map<std::string, std::deque<int>> scripts;
std::map<std::string, std::vector<std::string>> addresses;
std::map<std::string, std::vector<double>> call_times;
int res_init_calls;

// Codes and addresses change under one lock, so a call in progress never sees new failures with
// old addresses. Call it before the lookup of the same name: an unscripted name has no addresses
// and answers EAI_NONAME.
void script(const std::string &name, std::deque<int> failures, std::vector<std::string> addrs)
{
    std::lock_guard<std::mutex> g(resolver_lock);
    scripts[name] = std::move(failures);
    addresses[name] = std::move(addrs);
}

// Returns a copy taken under the lock, so a test can index it while the worker adds more calls. A
// name not looked up yet gives an empty vector.
std::vector<double> calls_of(const std::string &name)
{
    std::lock_guard<std::mutex> g(resolver_lock);
    return call_times[name];
}

// One callback invocation. The strings and addresses are copied out of the arguments, so an entry
// stays readable after the callback has returned.
struct result {
    int rescode;
    int gai_errno;
    std::string name;
    std::string service;
    std::vector<std::string> addrs;
    std::string canonname;
    void *context;
    double when;
};
// Not covered by resolver_lock, so callback has to run on the thread that reads this vector.
// Entries pile up during a test, in the order of the callbacks.
std::vector<result> results;

// A failed lookup passes no list, which leaves addrs empty. The cast to sockaddr_in holds because
// lookup asks for AF_INET and the scripted resolver builds nothing else.
void callback(int rescode, int gai_errno, void *context, const char *name, const char *service,
              const struct addrinfo *, const struct addrinfo *res)
{
    result r{rescode, gai_errno, name, service, {}, "", context, worker_host::monotonic_now()};
    for (const struct addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
        char text[INET6_ADDRSTRLEN] = "";
        const auto *sin = reinterpret_cast<const sockaddr_in *>(ai->ai_addr);
        inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
        r.addrs.push_back(text);
        // The scripted resolver puts the canonical name on the first entry alone, so only that one
        // is read.
        if (ai == res && ai->ai_canonname != nullptr) {
            r.canonname = ai->ai_canonname;
        }
    }
    results.push_back(r);
}

// A return of 0 means that the request was taken; the outcome arrives later through callback. The
// argument retry is the first delay in seconds, and 0 asks for a single attempt.
int lookup(const char *name, int retry)
{
    struct addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    return getaddrinfo_sometime(name, "ntp", &hints, retry, callback, nullptr);
}

// Waits for at least n results since the start of the test, not n new ones: a test with three
// lookups in turn waits for 1, 2 and 3. Where an exact number matters, check results.size()
// afterwards.
bool wait_results(size_t n, double seconds)
{
    return worker_host::pump_until([n] { return results.size() >= n; }, seconds);
}

// Call this before the first lookup, so that the hooks are in place when the worker starts. The
// full syslog mask keeps messages from being filtered out before log_capture can count them.
void setup_host()
{
    addremove_io_fd = worker_host::record_addremove;
    intres_timeout_hook = record_idle_timeout;
    ntp_syslogmask = ~0u;
}

}  // namespace

// Outside the unnamed namespace, so that the resolver client can link to it. Each call takes one
// code off the front of the script: with {EAI_AGAIN, EAI_AGAIN}, calls one and two fail and call
// three returns the addresses. The time is noted before the script is read, so failed attempts
// count as calls too.
int intres_getaddrinfo(const char *node, const char *, const struct addrinfo *hints,
                       struct addrinfo **res)
{
    std::vector<std::string> addrs;
    {
        std::lock_guard<std::mutex> g(resolver_lock);
        call_times[node].push_back(worker_host::monotonic_now());
        auto &s = scripts[node];
        if (!s.empty()) {
            const int rc = s.front();
            s.pop_front();
            return rc;
        }
        // Copied under the lock, so that the list below can be built without holding it.
        addrs = addresses[node];
    }
    if (addrs.empty()) {
        return EAI_NONAME;
    }
    struct addrinfo *head = nullptr;
    // tail points at the link to fill next, so entries are appended and keep the scripted order.
    struct addrinfo **tail = &head;
    for (const auto &a : addrs) {
        // Entry and address are separate zeroed blocks, which intres_freeaddrinfo releases one by
        // one. Zeroing also ends the list at the last entry and leaves ai_canonname null on all
        // but the first.
        auto *ai = static_cast<struct addrinfo *>(std::calloc(1, sizeof(struct addrinfo)));
        auto *sin = static_cast<sockaddr_in *>(std::calloc(1, sizeof(sockaddr_in)));
        sin->sin_family = AF_INET;
        sin->sin_port = htons(123);
        inet_pton(AF_INET, a.c_str(), &sin->sin_addr);
        ai->ai_family = AF_INET;
        ai->ai_socktype = hints->ai_socktype;
        ai->ai_protocol = hints->ai_protocol;
        ai->ai_addrlen = sizeof(sockaddr_in);
        ai->ai_addr = reinterpret_cast<sockaddr *>(sin);
        if (head == nullptr) {
            ai->ai_canonname = strdup((std::string("canon.") + node).c_str());
        }
        *tail = ai;
        tail = &ai->ai_next;
    }
    *res = head;
    return 0;
}

// Counterpart of intres_getaddrinfo: the successor is read before its entry is freed. The null
// canonical names of later entries are fine for free, and so is an empty list.
void intres_freeaddrinfo(struct addrinfo *res)
{
    while (res != nullptr) {
        struct addrinfo *next = res->ai_next;
        std::free(res->ai_addr);
        std::free(res->ai_canonname);
        std::free(res);
        res = next;
    }
}

// Counts the reloads instead of doing one, so tests can compare the number before and after an
// event.
void intres_res_init(void)
{
    std::lock_guard<std::mutex> g(resolver_lock);
    res_init_calls++;
}

TEST(Intres, NameThatResolvesAtOnceDeliversEveryAddressInOrder)
{
    // The body runs only where in_fresh_copy returns true. Results, call times, the retry slot,
    // the remembered EAI_AGAIN and the reload time are process-wide, so one test would otherwise
    // change the timing and outcome of the next.
    if (!fresh_process::in_fresh_copy())
        return;
    setup_host();
    log_capture logs;
    script("one.test", {}, {"192.0.2.3", "192.0.2.1", "192.0.2.2"});
    ASSERT_EQ(lookup("one.test", 2), 0);
    ASSERT_TRUE(wait_results(1, 5));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].rescode, 0);
    EXPECT_EQ(results[0].name, "one.test");
    EXPECT_EQ(results[0].service, "ntp");
    EXPECT_EQ(results[0].addrs, (std::vector<std::string>{"192.0.2.3", "192.0.2.1", "192.0.2.2"}));
    EXPECT_EQ(results[0].canonname, "canon.one.test");
    EXPECT_EQ(calls_of("one.test").size(), 1u);
    EXPECT_EQ(logs.text(), "");
    // The request no longer counts as pending once its callback has run.
    EXPECT_EQ(intres_req_pending, 0);
}

TEST(Intres, TemporaryFailuresAreRetriedOnTheGrowingScheduleWithOneLogLine)
{
    if (!fresh_process::in_fresh_copy())
        return;
    setup_host();
    log_capture logs;
    script("again.test", {EAI_AGAIN, EAI_AGAIN}, {"192.0.2.9"});
    ASSERT_EQ(lookup("again.test", 2), 0);
    ASSERT_TRUE(wait_results(1, 15));
    const auto calls = calls_of("again.test");
    ASSERT_EQ(calls.size(), 3u);
    // The delay starts at the retry value of 2 s and doubles to 4 s. The tolerance of 1 s allows
    // for whole-second scheduling and a slow machine.
    EXPECT_NEAR(calls[1] - calls[0], 2.0, 1.0);
    EXPECT_NEAR(calls[2] - calls[1], 4.0, 1.0);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].rescode, 0);
    EXPECT_EQ(results[0].addrs, (std::vector<std::string>{"192.0.2.9"}));
    // Two failures, yet one line: the second retry of the same request is not logged.
    EXPECT_EQ(logs.count("retrying DNS again.test (A): "), 1);
    // No second callback turns up later.
    worker_host::pump_until([] { return false; }, 0.3);
    EXPECT_EQ(results.size(), 1u);
}

TEST(Intres, NoNameIsTemporaryOnlyUntilSomeLookupSawAgain)
{
    if (!fresh_process::in_fresh_copy())
        return;
    setup_host();
    // No lookup has seen EAI_AGAIN yet, so this EAI_NONAME counts as temporary and the second call
    // finds the address. The three lookups of this test depend on their order.
    script("noname.test", {EAI_NONAME}, {"192.0.2.5"});
    ASSERT_EQ(lookup("noname.test", 2), 0);
    ASSERT_TRUE(wait_results(1, 10));
    EXPECT_EQ(results[0].rescode, 0);
    EXPECT_EQ(calls_of("noname.test").size(), 2u);

    // A pool lookup (retry 0) fails temporarily: straight to the callback,
    // and the EAI_AGAIN is remembered.
    script("pool.test", {EAI_AGAIN}, {"192.0.2.6"});
    ASSERT_EQ(lookup("pool.test", 0), 0);
    ASSERT_TRUE(wait_results(2, 5));
    EXPECT_EQ(results[1].rescode, EAI_AGAIN);
    EXPECT_TRUE(results[1].addrs.empty());
    EXPECT_EQ(calls_of("pool.test").size(), 1u);

    // The same script as for noname.test, but now the error is final: the address stays unused and
    // the resolver is called once.
    script("gone.test", {EAI_NONAME}, {"192.0.2.7"});
    ASSERT_EQ(lookup("gone.test", 2), 0);
    ASSERT_TRUE(wait_results(3, 5));
    EXPECT_EQ(results[2].rescode, EAI_NONAME);
    EXPECT_EQ(calls_of("gone.test").size(), 1u);
}

TEST(Intres, FinalErrorsReachTheCallbackAtOnce)
{
    if (!fresh_process::in_fresh_copy())
        return;
    setup_host();
    script("bad.test", {EAI_SERVICE}, {});
    ASSERT_EQ(lookup("bad.test", 2), 0);
    ASSERT_TRUE(wait_results(1, 5));
    EXPECT_EQ(results[0].rescode, EAI_SERVICE);
    EXPECT_EQ(calls_of("bad.test").size(), 1u);
}

TEST(Intres, TwoFailingNamesAreSpreadByTheSharedTimeSlot)
{
    if (!fresh_process::in_fresh_copy())
        return;
    setup_host();
    // Both names fail once and ask for the same 2 s delay, so only the shared slot decides how
    // their retries are placed.
    script("a.test", {EAI_AGAIN}, {"192.0.2.10"});
    script("b.test", {EAI_AGAIN}, {"192.0.2.11"});
    ASSERT_EQ(lookup("a.test", 2), 0);
    ASSERT_EQ(lookup("b.test", 2), 0);
    ASSERT_TRUE(wait_results(2, 15));
    const auto a = calls_of("a.test");
    const auto b = calls_of("b.test");
    ASSERT_EQ(a.size(), 2u);
    ASSERT_EQ(b.size(), 2u);
    // The second retry runs no earlier than the first.
    EXPECT_GE(b[1], a[1]);
    // The nominal delay is 2 s; half of it is enough to show that the retry was not immediate.
    EXPECT_GE(a[1] - a[0], 1.0);
    EXPECT_EQ(results[0].name, "a.test");
    EXPECT_EQ(results[1].name, "b.test");
}

TEST(Intres, InterfaceChangeEndsTheSleepReloadsAndSkipsEarlierSleeps)
{
    if (!fresh_process::in_fresh_copy())
        return;
    setup_host();
    // The first failure moves the shared slot 2 s ahead; retries of 4 s
    // then 8 s would follow.
    script("slow.test", {EAI_AGAIN, EAI_AGAIN}, {"192.0.2.20"});
    ASSERT_EQ(lookup("slow.test", 2), 0);
    // The second call marks the end of the first sleep. Only the pause before the third call,
    // nominally 4 s, is to be interrupted.
    ASSERT_TRUE(worker_host::pump_until([] { return calls_of("slow.test").size() == 2; }, 10));
    int reloads_before;
    {
        std::lock_guard<std::mutex> g(resolver_lock);
        reloads_before = res_init_calls;
    }
    // The worker now sleeps 4 s before the third try: cut it short.
    worker_host::pump_until([] { return false; }, 0.3);
    // The 0.3 s of pumping before this gives the worker time to get from its second failure into
    // the sleep that is to be ended.
    interrupt_worker_sleep();
    ASSERT_TRUE(wait_results(1, 10));
    const auto calls = calls_of("slow.test");
    ASSERT_EQ(calls.size(), 3u);
    // Undisturbed, this gap would be about 4 s, so less than 2 s shows that the sleep was cut
    // short.
    EXPECT_LT(calls[2] - calls[1], 2.0);
    {
        std::lock_guard<std::mutex> g(resolver_lock);
        // Exactly one reload more, although the process is far younger than the minute that
        // normally has to pass between reloads.
        EXPECT_EQ(res_init_calls, reloads_before + 1);
    }
}

TEST(Intres, ResolverConfigurationIsNotReloadedMoreThanOnceAMinute)
{
    if (!fresh_process::in_fresh_copy())
        return;
    setup_host();
    // Ten different names make ten separate requests, each a chance to reload. They finish well
    // within the minute.
    for (int i = 0; i < 10; i++) {
        const std::string name = "many" + std::to_string(i) + ".test";
        script(name, {}, {"192.0.2.30"});
        ASSERT_EQ(lookup(name.c_str(), 2), 0);
    }
    ASSERT_TRUE(wait_results(10, 10));
    std::lock_guard<std::mutex> g(resolver_lock);
    // The first lookup only starts the minute; none of the rest is due.
    EXPECT_EQ(res_init_calls, 0);
}

TEST(Intres, AbsentHostNameIsAProgrammingError)
{
    // The threadsafe style runs the test binary again for each death test instead of continuing in
    // a bare fork, which matters in a program that may have worker threads. The parent never
    // executes the dying call, so no fresh copy is needed.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(getaddrinfo_sometime(nullptr, "ntp", nullptr, 2, callback, nullptr), "name");
    struct addrinfo hints = {};
    // Hints may not carry an address length; any nonzero value trips the check.
    hints.ai_addrlen = 4;
    EXPECT_DEATH(getaddrinfo_sometime("x.test", "ntp", &hints, 2, callback, nullptr), "ai_addrlen");
}

TEST(IntresCopy, DeepCopyIsOneBlockInOrderWithNames)
{
    sockaddr_in a{}, b{};
    a.sin_family = b.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0xc0000201);
    b.sin_addr.s_addr = htonl(0xc0000202);
    char name[] = "first.test";
    struct addrinfo second = {};
    second.ai_family = AF_INET;
    second.ai_addrlen = sizeof b;
    second.ai_addr = reinterpret_cast<sockaddr *>(&b);
    struct addrinfo first = {};
    first.ai_family = AF_INET;
    first.ai_addrlen = sizeof a;
    first.ai_addr = reinterpret_cast<sockaddr *>(&a);
    first.ai_canonname = name;
    first.ai_next = &second;

    struct addrinfo *copy = copy_addrinfo_list(&first);
    ASSERT_NE(copy, nullptr);
    std::memset(&a, 0, sizeof a);  // the copy must not point into the original
    std::memset(name, 0, sizeof name);
    ASSERT_NE(copy->ai_next, nullptr);
    EXPECT_EQ(copy->ai_next->ai_next, nullptr);
    EXPECT_STREQ(copy->ai_canonname, "first.test");
    // An entry without a canonical name keeps a null pointer and does not get an empty string.
    EXPECT_EQ(copy->ai_next->ai_canonname, nullptr);
    EXPECT_EQ(reinterpret_cast<sockaddr_in *>(copy->ai_addr)->sin_addr.s_addr, htonl(0xc0000201));
    EXPECT_EQ(reinterpret_cast<sockaddr_in *>(copy->ai_next->ai_addr)->sin_addr.s_addr,
              htonl(0xc0000202));
    // Everything lies inside the one block.
    const char *lo = reinterpret_cast<const char *>(copy);
    EXPECT_GT(reinterpret_cast<const char *>(copy->ai_canonname), lo);
    EXPECT_GT(reinterpret_cast<const char *>(copy->ai_next->ai_addr), lo);
    // One free releases entries, addresses and name together. Freeing the entries singly, as
    // intres_freeaddrinfo does, would be wrong for such a copy.
    std::free(copy);
    EXPECT_EQ(copy_addrinfo_list(nullptr), nullptr);
}
