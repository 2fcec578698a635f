// Consistency checks, error reports, the message catalogue, error texts,
// mutex creation and the back-trace service.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <pthread.h>
#include <string>
#include <thread>

#include "isc/backtrace.h"
#include "isc/error.h"
#include "isc/msgcat.h"
#include "isc/mutex.h"
#include "isc/result.h"
#include "isc/strerror.h"
#include "ntp_assert.h"

// Mutex creation cannot be made to fail for real; this stand-in fails the
// next call with a chosen error and hands every other call to the C
// library.
namespace {
// Checks that end in an abort run in the child process of a death test, whose stderr is matched
// against a regular expression; callbacks installed there vanish with the child. The other tests
// share callbacks, counters and the forced mutex error within one process, so they reset the
// counters they use and put the default callback back by passing null. Expected source positions
// come from __LINE__ plus a fixed distance, so adding or removing lines between the two breaks the
// match.
std::atomic<int> next_mutex_error{0};
}  // namespace

// The exchange makes a forced error one-shot: after ENOMEM is stored, the next call returns it
// without touching the mutex, and the one after that reaches the library. Any caller in the
// process can use it up, so a test stores it right before the call it is meant for.
extern "C" int pthread_mutex_init(pthread_mutex_t *mutex, const pthread_mutexattr_t *attr) noexcept
{
    using init_fn = int (*)(pthread_mutex_t *, const pthread_mutexattr_t *);
    // RTLD_NEXT searches the objects after this one; a plain lookup could find this very function
    // and recurse without end.
    static const auto real = reinterpret_cast<init_fn>(dlsym(RTLD_NEXT, "pthread_mutex_init"));
    const int forced = next_mutex_error.exchange(0);
    return forced != 0 ? forced : real(mutex, attr);
}

namespace {

// Stays 0 throughout, so zero != 0 and zero == 1 are failing conditions and zero == 0 is a passing
// one.
int zero = 0;

// POSIX extended regular expression matching `text` literally.
std::string literal(const std::string &text)
{
    std::string out;
    for (char c : text) {
        // Turns "a.c" into "a\.c", so that the dot in a file name does not match any character.
        if (std::strchr(".[]()*+?{}|^$\\", c) != nullptr)
            out += '\\';
        out += c;
    }
    return out;
}

// The anchors matter because a death test accepts a match anywhere in the output; with them, a
// second line before or after the report fails the test. The kind is plain letters and needs no
// escaping.
std::string report_of(int line, const std::string &kind, const std::string &cond)
{
    return "^" + literal(__FILE__) + ":" + std::to_string(line) + ": " + kind + "\\(" +
           literal(cond) + "\\) failed\\.\n$";
}

// Returns on purpose, so that the abort has to come from the assertion code and not from the
// callback.
void returning_callback(const char *file, int line, isc_assertiontype_t type, const char *cond)
{
    std::fprintf(stderr, "custom %s:%d %d %s\n", file, line, static_cast<int>(type), cond);
}

// ---- consistency checks ----

TEST(AssertionDeathTest, DefaultReportIsOneLineThenAbort)
{
    // Each __LINE__ must share a line with its check, since the report names the line of the
    // check. The lambdas capture nothing, which lets them convert to plain function pointers.
    struct Case {
        const char *kind;
        int line;
        void (*check)();
    } cases[] = {
        {"REQUIRE", __LINE__, [] { REQUIRE(zero != 0); }},
        {"ENSURE", __LINE__, [] { ENSURE(zero != 0); }},
        {"INSIST", __LINE__, [] { INSIST(zero != 0); }},
        {"INVARIANT", __LINE__, [] { INVARIANT(zero != 0); }},
    };
    for (const auto &c : cases)
        EXPECT_DEATH(c.check(), report_of(c.line, c.kind, "zero != 0")) << c.kind;
}

int callback_calls = 0;

void counting_callback(const char *, int, isc_assertiontype_t, const char *) { ++callback_calls; }

// A passing check evaluates its condition once, reaches no callback,
// writes nothing and lets the caller go on.
TEST(AssertionDeathTest, PassingChecksDoNothing)
{
    callback_calls = 0;
    int evaluated = 0;
    isc_assertion_setcallback(counting_callback);
    ::testing::internal::CaptureStderr();
    // Each condition counts its own evaluation. Were REQUIRE to evaluate twice, evaluated would be
    // 2 already and the ENSURE below would see 3 and fail.
    REQUIRE(++evaluated == 1);
    ENSURE(++evaluated == 2);
    INSIST(++evaluated == 3);
    INVARIANT(++evaluated == 4);
    const std::string written = ::testing::internal::GetCapturedStderr();
    // Restored before the expectations, because this callback was installed in the test process
    // itself and would otherwise stay for later tests.
    isc_assertion_setcallback(nullptr);
    EXPECT_EQ(evaluated, 4);
    EXPECT_EQ(callback_calls, 0);
    EXPECT_EQ(written, "");
}

TEST(AssertionDeathTest, CustomCallbackThatReturnsStillAborts)
{
    // INSIST stands four lines below this one.
    const int line = __LINE__ + 4;
    // The 2 in the expected text is the numeric value of the INSIST type as the callback prints
    // it. The closing anchor shows that nothing is written after the callback returns.
    EXPECT_DEATH(
        {
            isc_assertion_setcallback(returning_callback);
            INSIST(zero == 1);
        },
        "^custom " + literal(__FILE__) + ":" + std::to_string(line) + " 2 zero == 1\n$");
}

TEST(AssertionDeathTest, NullCallbackRestoresTheDefault)
{
    // REQUIRE stands five lines below this one. The default report shows that the second call
    // undid the first.
    const int line = __LINE__ + 5;
    EXPECT_DEATH(
        {
            isc_assertion_setcallback(returning_callback);
            isc_assertion_setcallback(nullptr);
            REQUIRE(zero == 1);
        },
        report_of(line, "REQUIRE", "zero == 1"));
}

TEST(Assertion, TypeTexts)
{
    EXPECT_STREQ(isc_assertion_typetotext(isc_assertiontype_require), "REQUIRE");
    EXPECT_STREQ(isc_assertion_typetotext(isc_assertiontype_ensure), "ENSURE");
    EXPECT_STREQ(isc_assertion_typetotext(isc_assertiontype_insist), "INSIST");
    EXPECT_STREQ(isc_assertion_typetotext(isc_assertiontype_invariant), "INVARIANT");
    // Numbers that belong to no assertion type give null instead of a text.
    EXPECT_EQ(isc_assertion_typetotext(static_cast<isc_assertiontype_t>(4)), nullptr);
    EXPECT_EQ(isc_assertion_typetotext(static_cast<isc_assertiontype_t>(-1)), nullptr);
}

// ---- error reports ----

std::string last_report;
std::string last_report_file;
int last_report_line = 0;
int reports = 0;

// The arguments are formatted at once, as a va_list is usable only during the call. Messages
// beyond 255 characters are cut.
void recording_callback(const char *file, int line, const char *format, va_list args)
{
    char buf[256];
    std::vsnprintf(buf, sizeof buf, format, args);
    last_report = buf;
    last_report_file = file;
    last_report_line = line;
    ++reports;
}

TEST(ErrorReport, DefaultUnexpectedWritesOneLineAndReturns)
{
    ::testing::internal::CaptureStderr();
    UNEXPECTED_ERROR("netaddr.c", 12, "bad %s %d", "thing", 5);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "netaddr.c:12: bad thing 5\n");
}

TEST(ErrorReport, CustomUnexpectedAndBackToDefault)
{
    reports = 0;
    isc_error_setunexpected(recording_callback);
    isc_error_unexpected("x.c", 3, "value %d", 42);
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(last_report, "value 42");
    EXPECT_EQ(last_report_file, "x.c");
    EXPECT_EQ(last_report_line, 3);

    isc_error_setunexpected(nullptr);
    ::testing::internal::CaptureStderr();
    isc_error_unexpected("x.c", 4, "again");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "x.c:4: again\n");
    // Still 1, so the second report did not reach the removed callback as well.
    EXPECT_EQ(reports, 1);
}

TEST(ErrorReportDeathTest, FatalReportsThenAborts)
{
    EXPECT_DEATH(FATAL_ERROR("f.c", 7, "boom %d", 3), "^f\\.c:7: fatal error: boom 3\n$");
    // The recording callback prints nothing and returns, so the output must be empty while the
    // process still dies. What it recorded is lost with the child and cannot be checked here.
    EXPECT_DEATH(
        {
            isc_error_setfatal(recording_callback);
            isc_error_fatal("f.c", 8, "quiet");
        },
        "^$");
    EXPECT_DEATH(
        {
            isc_error_setfatal(recording_callback);
            isc_error_setfatal(nullptr);
            isc_error_fatal("f.c", 9, "loud");
        },
        "^f\\.c:9: fatal error: loud\n$");
}

TEST(ErrorReportDeathTest, RuntimeCheck)
{
    // Runs in the test process itself, so a passing check that aborted would end the whole run.
    RUNTIME_CHECK(zero == 0);
    const int line = __LINE__ + 1;
    EXPECT_DEATH(RUNTIME_CHECK(zero != 0),
                 "^" + literal(__FILE__) + ":" + std::to_string(line) +
                     ": fatal error: RUNTIME_CHECK\\(zero != 0\\) failed\n$");
}

// ---- message catalogue ----

TEST(MessageCatalogue, YieldsTheDefaultText)
{
    EXPECT_EQ(isc_msgcat, nullptr);
    const char *failed = "failed";
    // Compares pointers, not characters: the caller's own default text has to come back.
    EXPECT_EQ(isc_msgcat_get(isc_msgcat, ISC_MSGSET_GENERAL, ISC_MSG_FAILED, failed), failed);
    // The right magic number is enough to pass the precondition; the default text is still what
    // comes back.
    isc_msgcat_t valid{ISC_MSGCAT_MAGIC};
    EXPECT_STREQ(isc_msgcat_get(&valid, 1, 110, "fatal error"), "fatal error");
}

TEST(MessageCatalogueDeathTest, BadArgumentsFailTheirPrecondition)
{
    isc_msgcat_t forged{0x12345678};
    // The bracket expression accepts whatever spelling the report gives the magic value.
    EXPECT_DEATH(isc_msgcat_get(&forged, 1, 101, "x"),
                 "REQUIRE\\(msgcat == nullptr \\|\\| msgcat->magic == [^)]*\\) failed\\.");
    EXPECT_DEATH(isc_msgcat_get(nullptr, 0, 101, "x"), "REQUIRE\\(set > 0\\) failed\\.");
    EXPECT_DEATH(isc_msgcat_get(nullptr, 1, 0, "x"), "REQUIRE\\(message > 0\\) failed\\.");
    EXPECT_DEATH(isc_msgcat_get(nullptr, 1, 101, nullptr),
                 "REQUIRE\\(default_text != nullptr\\) failed\\.");
}

// ---- error texts ----

TEST(ErrorText, KnownUnknownAndCut)
{
    // The size includes the terminator: 5 leaves four characters of the text, and 8 leaves
    // "Unknown". The number is printed as unsigned, so -1 becomes 4294967295 with a 32-bit int.
    struct Case {
        int num;
        size_t size;
        std::string want;
    } cases[] = {
        {EACCES, 128, std::strerror(EACCES)},
        {EACCES, 5, std::string(std::strerror(EACCES)).substr(0, 4)},
        {99999, 128, "Unknown error: 99999"},
        {99999, 8, "Unknown"},
        {-1, 128, "Unknown error: 4294967295"},
    };
    for (const auto &c : cases) {
        char buf[128];
        // Filled with a visible letter, so that a missing terminator shows up as trailing Zs
        // instead of passing by luck.
        std::memset(buf, 'Z', sizeof buf);
        isc__strerror(c.num, buf, c.size);
        EXPECT_EQ(std::string(buf), c.want) << c.num << " into " << c.size;
    }
}

TEST(ErrorText, TwoThreadsAtOnce)
{
    // Fetched before the threads start, since strerror may hand out a shared buffer.
    const std::string known = std::strerror(ENOENT);
    std::atomic<int> wrong{0};
    // Each round has a buffer of its own, so a wrong text would point to state shared inside
    // isc__strerror. Mismatches are counted atomically and judged after both joins.
    auto worker = [&](int num, const std::string &want) {
        for (int i = 0; i < 2000; ++i) {
            char buf[ISC_STRERRORSIZE];
            isc__strerror(num, buf, sizeof buf);
            if (want != buf)
                ++wrong;
        }
    };
    std::thread a(worker, ENOENT, known);
    std::thread b(worker, 70000, "Unknown error: 70000");
    a.join();
    b.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(ErrorTextDeathTest, NullBufferFailsItsPrecondition)
{
    EXPECT_DEATH(isc__strerror(EPERM, nullptr, 16), "REQUIRE\\(buf != nullptr\\) failed\\.");
}

// ---- mutexes ----

TEST(Mutex, InitResults)
{
    // Running out of memory has its own result and is not reported; another error yields the
    // unexpected result and one report that carries the caller's file and line.
    reports = 0;
    isc_error_setunexpected(recording_callback);

    isc_mutex_t m;
    EXPECT_EQ(isc__mutex_init(&m, "caller.c", 42), ISC_R_SUCCESS);
    EXPECT_EQ(isc_mutex_lock(&m), ISC_R_SUCCESS);
    EXPECT_EQ(isc_mutex_unlock(&m), ISC_R_SUCCESS);
    EXPECT_EQ(isc_mutex_destroy(&m), ISC_R_SUCCESS);
    EXPECT_EQ(reports, 0);

    // The mutex was destroyed above, so it may be initialised again. The forced failures never
    // create it, hence no destroy follows them.
    next_mutex_error = ENOMEM;
    EXPECT_EQ(isc__mutex_init(&m, "caller.c", 42), ISC_R_NOMEMORY);
    EXPECT_EQ(reports, 0);

    next_mutex_error = EAGAIN;
    EXPECT_EQ(isc__mutex_init(&m, "caller.c", 42), ISC_R_UNEXPECTED);
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(last_report_file, "caller.c");
    EXPECT_EQ(last_report_line, 42);
    EXPECT_EQ(last_report, std::string("isc_mutex_init() failed: ") + std::strerror(EAGAIN));

    isc_error_setunexpected(nullptr);
}

// ---- back traces ----

TEST(Backtrace, NothingToCollectOrFind)
{
    void *frames[4];
    int n = 0;
    EXPECT_EQ(isc_backtrace_gettrace(frames, 4, &n), ISC_R_NOTIMPLEMENTED);
    // Bad arguments give a plain failure even though valid ones only give "not implemented".
    EXPECT_EQ(isc_backtrace_gettrace(nullptr, 4, &n), ISC_R_FAILURE);
    EXPECT_EQ(isc_backtrace_gettrace(frames, 4, nullptr), ISC_R_FAILURE);

    const char *sym = nullptr;
    // An output pointer that already holds something is refused, so callers must set it to null
    // first.
    const char *taken = "main";
    unsigned long off = 0;
    EXPECT_EQ(isc_backtrace_getsymbol(frames, &sym, &off), ISC_R_NOTFOUND);
    EXPECT_EQ(isc_backtrace_getsymbol(frames, nullptr, &off), ISC_R_FAILURE);
    EXPECT_EQ(isc_backtrace_getsymbol(frames, &taken, &off), ISC_R_FAILURE);
    EXPECT_EQ(isc_backtrace_getsymbol(frames, &sym, nullptr), ISC_R_FAILURE);
}

}  // namespace
