// The shared-memory clock: segment keys, sizes and permissions, samples of
// both modes, the nanosecond refinement, torn and malformed samples, the
// poll and its statistics line. Each test process runs in an IPC namespace
// of its own, so the host's segments are never seen or made.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>

#include "log_capture.h"
#include "ntp_proto.h"
#include "ntp_refclock.h"
#include "ntp_status.h"
#include "ntp_stdlib.h"
#include "ntp_timer.h"
#include "refclock_fakes.h"

using rcfake::Assoc;

namespace {

// The segment as a writer sees it (the same layout the driver checks).
struct Seg {
    int mode;
    // Guards mode 1: a count that changes while the sample is being read means the reader may hold
    // parts of two samples.
    volatile int count;
    time_t clockTimeStampSec;
    int clockTimeStampUSec;
    time_t receiveTimeStampSec;
    int receiveTimeStampUSec;
    int leap;
    int precision;
    int nsamples;
    // The handshake: the writer sets 1 when a sample is ready, and the reader sets 0 once it has
    // taken or refused it.
    volatile int valid;
    // Refines the microsecond field and is used only when it agrees with it: 500000123 / 1000 is
    // 500000.
    unsigned clockTimeStampNSec;
    unsigned receiveTimeStampNSec;
    // TornModeOneSampleIsAClash borrows the first two entries as flags shared between two
    // processes.
    int dummy[8];
};
// The driver compares the segment's size with its own layout, so a platform where the fields pack
// differently must fail at compile time.
static_assert(sizeof(Seg) == 96);

// The unit number is added to this key, so unit 5 uses 0x4e545035.
constexpr key_t kKey = 0x4E545030;
constexpr int kShm = 28;

// The static makes the process leave the host's namespace once and remember the result. Segments
// therefore last from test to test within a process, which is why most tests take a unit of their
// own.
bool own_ipc_namespace()
{
    static const bool done = unshare(CLONE_NEWIPC) == 0;
    return done;
}

Seg *writer_view(int unit)
{
    // Finds the segment the driver has made, and creates it if there is none. Callers test the
    // result for null and detach it with shmdt().
    const int id = shmget(kKey + unit, sizeof(Seg), IPC_CREAT | 0600);
    if (id < 0)
        return nullptr;
    void *p = shmat(id, nullptr, 0);
    // shmat() reports failure as -1 cast to a pointer, not as null.
    return p == reinterpret_cast<void *>(-1) ? nullptr : static_cast<Seg *>(p);
}

class Shm : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!own_ipc_namespace())
            GTEST_SKIP() << "no IPC namespace of our own (needs CAP_SYS_ADMIN)";
        init_lib();
        rcfake::reset();
        current_time = 500;
        sys_precision = -20;
        sys_peer = nullptr;
    }
    // Starts unit u; its segment and the writer's view of it.
    Seg *start(Assoc &a)
    {
        // An EXPECT, because a fatal assertion cannot be used in a function that returns a value.
        EXPECT_EQ(refclock_newpeer(a.get()), 1);
        return writer_view(a->refclkunit);
    }
    static void timer(Assoc &a) { refclock_timer(a.get()); }
    static int shm_perms(int unit)
    {
        // Size 0 without IPC_CREAT only looks a segment up, so a missing one gives -1 instead of
        // being made by the check itself.
        const int id = shmget(kKey + unit, 0, 0);
        struct shmid_ds ds {};
        if (id < 0 || shmctl(id, IPC_STAT, &ds) != 0)
            return -1;
        return ds.shm_perm.mode & 0777;
    }
};

// Fills in one sample and marks it valid last. count is left alone, so in mode 1 the sample looks
// settled.
void put(Seg *s, int mode, time_t csec, int cusec, unsigned cns, time_t rsec, int rusec,
         unsigned rns)
{
    s->mode = mode;
    s->clockTimeStampSec = csec;
    s->clockTimeStampUSec = cusec;
    s->clockTimeStampNSec = cns;
    s->receiveTimeStampSec = rsec;
    s->receiveTimeStampUSec = rusec;
    s->receiveTimeStampNSec = rns;
    s->leap = 0;
    s->precision = -20;
    s->valid = 1;
}

TEST_F(Shm, StartMakesTheSegmentWithTheUnitsKeyAndPermissions)
{
    Assoc a1(kShm, 1), a2(kShm, 2);
    Seg *s1 = start(a1);
    Seg *s2 = start(a2);
    ASSERT_NE(s1, nullptr);
    ASSERT_NE(s2, nullptr);
    // Unit 1 gets a private segment and unit 2 one open to all users.
    EXPECT_EQ(shm_perms(1), 0600);
    EXPECT_EQ(shm_perms(2), 0666);
    EXPECT_EQ(s2->nsamples, 3);
    EXPECT_EQ(s2->precision, -1);
    EXPECT_EQ(s2->valid, 0);
    EXPECT_EQ(a2->precision, -1);
    u_int32 shm_id = 0;
    // Three letters are copied into a zeroed word, so the fourth byte of the reference id is 0.
    std::memcpy(&shm_id, "SHM", 3);
    EXPECT_EQ(a2->refid, shm_id);
    EXPECT_STREQ(a2->procptr->clockdesc, "SHM/Shared memory interface");
    refclock_unpeer(a2.get());
    EXPECT_EQ(shm_perms(2), 0666);  // the segment outlives the clock
}

TEST_F(Shm, ForeignSizedSegmentIsRefusedWithUnitKeyAndSize)
{
    // The segment exists at the wrong size before the clock starts, so the driver has to notice it
    // rather than make its own.
    ASSERT_GE(shmget(kKey + 5, 80, IPC_CREAT | 0666), 0);
    log_capture log;
    Assoc a(kShm, 5);
    EXPECT_EQ(refclock_newpeer(a.get()), 0);
    EXPECT_EQ(log.count("SHM: segment of unit 5 (key 0x4e545035) has 80 bytes, not 96: refused"), 1)
        << log.text();
    EXPECT_EQ(a->procptr, nullptr);
}

TEST_F(Shm, SamplesOfBothModesWithAndWithoutNanoseconds)
{
    // The offset is clock time less receive time: 0.5 - 0.4 = 0.1, or 0.500000123 - 0.400000456 =
    // 0.099999667 with nanoseconds. In the last row 400999999 / 1000 is 400999 and not 400000, so
    // both nanosecond fields are dropped, the matching one too.
    struct Case {
        int mode;
        unsigned cns, rns;
        double offset;
        const char *text;
    } cases[] = {
        {0, 0, 0, 0.1, "2001-09-09T01:46:40.500000000Z"},
        {1, 0, 0, 0.1, "2001-09-09T01:46:40.500000000Z"},
        {0, 500000123, 400000456, 0.099999667, "2001-09-09T01:46:40.500000123Z"},
        // Nanoseconds that do not refine their microseconds are ignored.
        {0, 500000123, 400999999, 0.1, "2001-09-09T01:46:40.500000000Z"},
    };
    for (const auto &c : cases) {
        rcfake::reset();
        Assoc a(kShm, 3);
        Seg *s = start(a);
        ASSERT_NE(s, nullptr);
        a->procptr->fudgetime1 = 0.005;
        put(s, c.mode, 1000000000, 500000, c.cns, 1000000000, 400000, c.rns);
        s->precision = -17;
        timer(a);
        struct refclockproc *pp = a->procptr;
        EXPECT_EQ(s->valid, 0);
        // A new association starts with an empty ring, so the first sample lands in slot 1.
        ASSERT_EQ(pp->coderecv, 1) << c.text;
        EXPECT_NEAR(pp->filter[1], c.offset + 0.005, 1e-8) << c.text;
        EXPECT_STREQ(pp->a_lastcode, c.text);
        EXPECT_EQ(pp->lencode, 30);
        EXPECT_EQ(a->precision, -17);
        // The months before September 2001 have 243 days, so 9 September is day 252.
        EXPECT_EQ(pp->day, 252);
        EXPECT_EQ(pp->hour, 1);
        EXPECT_EQ(pp->minute, 46);
        EXPECT_EQ(pp->second, 40);

        // At the poll the sample goes to the clock filter.
        pp->leap = LEAP_NOWARNING;
        refclock_transmit(a.get());
        ASSERT_FALSE(rcfake::samples.empty());
        EXPECT_NEAR(rcfake::samples.back().offset, c.offset + 0.005, 1e-8);
        refclock_unpeer(a.get());
        shmdt(s);
    }
}

TEST_F(Shm, MalformedSamplesAreRefusedAsBadTime)
{
    // Each row spoils one field of an otherwise good sample. The last is well formed, but its
    // clock time is 18000 s ahead of the receive time.
    struct Case {
        const char *what;
        time_t csec;
        int cusec;
        int rusec;
        int leap;
    } cases[] = {
        {"clock microseconds 1000000", 1000000000, 1000000, 400000, 0},
        {"negative clock microseconds", 1000000000, -1, 400000, 0},
        {"receive microseconds 2000000", 1000000000, 500000, 2000000, 0},
        {"leap 4", 1000000000, 500000, 400000, 4},
        {"negative leap", 1000000000, 500000, 400000, -1},
        {"a time gmtime cannot convert", LLONG_MAX, 500000, 400000, 0},
        {"a clock five hours away", 1000000000 + 5 * 3600, 500000, 400000, 0},
    };
    for (const auto &c : cases) {
        rcfake::reset();
        Assoc a(kShm, 4);
        Seg *s = start(a);
        ASSERT_NE(s, nullptr);
        put(s, 0, c.csec, c.cusec, 0, 1000000000, c.rusec, 0);
        s->leap = c.leap;
        timer(a);
        struct refclockproc *pp = a->procptr;
        EXPECT_EQ(pp->coderecv, 0) << c.what;
        // A refused sample is released as well; otherwise the writer could not hand over the next
        // one.
        EXPECT_EQ(s->valid, 0) << c.what;
        EXPECT_EQ(pp->currentstatus, CEVNT_BADTIME) << c.what;
        EXPECT_EQ(pp->baddata, 1u) << c.what;
        // The text must stay within its buffer even for a year that gmtime cannot represent.
        EXPECT_LT(pp->lencode, static_cast<int>(sizeof(pp->a_lastcode)));
        refclock_unpeer(a.get());
        shmdt(s);
    }
}

TEST_F(Shm, PrecisionIsClamped)
{
    // The value used stays between -30 and 0. INT_MIN shows that the limit is applied before the
    // number is narrowed to the association's smaller field.
    const struct {
        int written, used;
    } rows[] = {{-200, -30}, {5, 0}, {INT_MIN, -30}, {-10, -10}};
    for (const auto &r : rows) {
        Assoc a(kShm, 6);
        Seg *s = start(a);
        ASSERT_NE(s, nullptr);
        put(s, 0, 1000000000, 500000, 0, 1000000000, 400000, 0);
        s->precision = r.written;
        timer(a);
        EXPECT_EQ(a->precision, r.used) << r.written;
        refclock_unpeer(a.get());
        shmdt(s);
    }
}

TEST_F(Shm, BadModeIsLoggedAndLeavesTheSampleValid)
{
    Assoc a(kShm, 7);
    Seg *s = start(a);
    ASSERT_NE(s, nullptr);
    log_capture log;
    put(s, 2, 1000000000, 500000, 0, 1000000000, 400000, 0);
    timer(a);
    timer(a);
    // The sample stays valid, so the second tick meets the same bad mode and logs it again.
    EXPECT_EQ(log.count("SHM: bad mode found in shared memory: 2"), 2) << log.text();
    EXPECT_EQ(s->valid, 1);
    EXPECT_EQ(a->procptr->coderecv, 0);
    shmdt(s);
}

TEST_F(Shm, TornModeOneSampleIsAClash)
{
    Assoc a(kShm, 8);
    Seg *s = start(a);
    ASSERT_NE(s, nullptr);
    log_capture log;
    // Another process that never settles: count changes all the time. On a
    // loaded host the writer may wait a while for a processor, so the reader
    // waits until it runs and then tries for as long as it needs, within a
    // generous bound.
    volatile int *stop = &s->dummy[0];
    // Both flags live in the segment because after fork() ordinary variables are separate copies,
    // and neither process would see the other's change.
    volatile int *running = &s->dummy[1];
    *stop = 0;  // the segment may outlive an earlier run
    *running = 0;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        *running = 1;
        // The bound lets the child end by itself should the parent die before setting stop.
        for (long i = 0; i < 40000000000L && !*stop; i++)
            s->count = s->count + 1;
        // _exit() leaves at once, without running the parent's exit handlers or test teardown a
        // second time.
        _exit(0);
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!*running && std::chrono::steady_clock::now() < give_up)
        sched_yield();
    long tries = 0;
    const auto *up = a->procptr;
    while (up->currentstatus != CEVNT_FAULT && std::chrono::steady_clock::now() < give_up) {
        // Each try needs a new sample, since the tick before it cleared valid whether the read was
        // clean or torn.
        put(s, 1, 1000000000, 500000, 0, 1000000000, 400000, 0);
        timer(a);
        tries++;
    }
    *stop = 1;
    // The child is stopped and reaped before the assertion below, which could otherwise return
    // with it still running.
    waitpid(child, nullptr, 0);
    ASSERT_EQ(up->currentstatus, CEVNT_FAULT) << "no torn read in " << tries << " tries";
    EXPECT_GE(log.count("SHM: access clash in shared memory"), 1);
    EXPECT_EQ(s->valid, 0);
    shmdt(s);
}

TEST_F(Shm, SilentWriterAndTheStatisticsLine)
{
    Assoc a(kShm, 9);
    Seg *s = start(a);
    ASSERT_NE(s, nullptr);
    refclockstat in{};
    in.haveflags = CLK_HAVEFLAG4;
    in.flags = CLK_FLAG4;
    refclock_control(&a->srcadr, &in, nullptr);
    put(s, 0, 1000000000, 500000, 0, 1000000000, 400000, 0);
    timer(a);  // one good sample
    for (int i = 0; i < 4; i++)
        timer(a);
    a->procptr->leap = LEAP_NOWARNING;
    refclock_transmit(a.get());
    ASSERT_EQ(rcfake::clockstats.size(), 1u);
    // Five ticks, one good sample and four that found nothing new; the last two counters stay at
    // 0.
    EXPECT_EQ(rcfake::clockstats[0], "  5   1   4   0   0");
    // One good sample in the interval does not hide the silence after it: the status is still a
    // timeout.
    EXPECT_EQ(a->procptr->currentstatus, CEVNT_TIMEOUT);

    // A whole silent interval: no sample at the poll is a no-reply too.
    for (int i = 0; i < 3; i++)
        timer(a);
    const u_long noreply = a->procptr->noreply;
    refclock_transmit(a.get());
    EXPECT_EQ(a->procptr->noreply, noreply + 1);
    ASSERT_EQ(rcfake::clockstats.size(), 2u);
    // Three ticks and no sample: the counters began again at 0 after the previous line was
    // written.
    EXPECT_EQ(rcfake::clockstats[1], "  3   0   3   0   0");

    // Without flag4 no line is written.
    in.flags = 0;
    refclock_control(&a->srcadr, &in, nullptr);
    refclock_transmit(a.get());
    EXPECT_EQ(rcfake::clockstats.size(), 2u);
    shmdt(s);
}

}  // namespace
