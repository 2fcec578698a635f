// The pulse-per-second interface over a fake kernel, and the framework's
// helpers that turn its pulses into samples.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include <functional>

#include "ntp_loopfilter.h"
#include "ntp_proto.h"
#include "ntp_refclock.h"
#include "ntp_status.h"
#include "ntp_timepps.h"
#include "refclock_fakes.h"

namespace {

// The tests set these fields and the two backend functions below read them. An error number takes
// precedence over the pulse data, and zero means the call succeeds.
struct FakeKernel {
    int capture_errno = 0;  // capture_on fails with this when nonzero
    int fetch_errno = 0;    // last_event fails with this when nonzero
    unsigned long seq = 0;
    struct timespec ts {};
    int captured_fd = -1;
};
// The backend consists of plain functions without a context argument, so the state they share with
// the tests has to be global. Both fixtures reset it before each test.
FakeKernel fake;

int fake_capture_on(int filedes, int *eventfd, bool *owned)
{
    if (fake.capture_errno) {
        errno = fake.capture_errno;
        return -1;
    }
    // Nothing is opened here. The caller's own descriptor is handed back as the event descriptor
    // and reported as not owned, and it is noted so that a test can check which one arrived.
    fake.captured_fd = filedes;
    *eventfd = filedes;
    *owned = false;
    return 0;
}

// The same pulse is reported again until a test changes the sequence number or stamp. On failure
// the outputs are left alone.
int fake_last_event(int, unsigned long *seq, struct timespec *ts)
{
    if (fake.fetch_errno) {
        errno = fake.fetch_errno;
        return -1;
    }
    *seq = fake.seq;
    *ts = fake.ts;
    return 0;
}

const pps_backend kFake = {fake_capture_on, fake_last_event};

class Pps : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The fake must be reset and installed before the handle is created, because creation
        // switches capture on and so already calls the backend.
        fake = FakeKernel{};
        pps_backend_in_use = &kFake;
        ASSERT_EQ(time_pps_create(7, &h), 0);
    }
    void TearDown() override
    {
        // The handle is still 0 when creation failed in SetUp, and destroying 0 is an error,
        // EBADF.
        if (h != 0)
            time_pps_destroy(h);
        pps_backend_in_use = &pps_linux_backend;
    }
    int setmode(int mode, long off_s = 0, long off_ns = 0)
    {
        pps_params_t p{};
        // The version must be set: a record with version 2, for example, is refused with EINVAL
        // before its mode can take effect.
        p.api_version = 1;
        p.mode = mode;
        p.assert_offset.tv_sec = off_s;
        p.assert_offset.tv_nsec = off_ns;
        return time_pps_setparams(h, &p);
    }
    int stored_mode()
    {
        pps_params_t p{};
        EXPECT_EQ(time_pps_getparams(h, &p), 0);
        return p.mode;
    }
    pps_handle_t h = 0;
};

TEST_F(Pps, CreateSwitchesCaptureOnAndStartsAtAssertTimespec)
{
    EXPECT_EQ(fake.captured_fd, 7);
    pps_params_t p{};
    ASSERT_EQ(time_pps_getparams(h, &p), 0);
    EXPECT_EQ(p.api_version, 1);
    EXPECT_EQ(p.mode, 0x1001);
    int caps = 0;
    ASSERT_EQ(time_pps_getcap(h, &caps), 0);
    // The value is the starting mode 0x1001 plus the NTP format, 0x2000, and the assert offset,
    // 0x0010.
    EXPECT_EQ(caps, 0x3011);  // the clear edge is never offered
}

TEST_F(Pps, CreateFailureKeepsTheKernelsErrorAndSaysSo)
{
    fake.capture_errno = ENOTTY;
    pps_handle_t other = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(time_pps_create(3, &other), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("refclock_ioctl: TIOCSPPS failed:"),
              std::string::npos);
    EXPECT_EQ(other, 0u);
    // The fake is still set to fail with ENOTTY, so getting EFAULT shows that the missing handle
    // pointer takes precedence over the kernel's error.
    EXPECT_EQ(time_pps_create(3, nullptr), -1);
    EXPECT_EQ(errno, EFAULT);
}

TEST_F(Pps, SetparamsAccumulatesAndRefuses)
{
    struct Case {
        const char *what;
        int mode;
        long off_ns;
        int rc, err;
        int stored;  // the stored mode afterwards
    };
    // Each row runs on a fresh handle (mode 0x1001 to start).
    const Case cases[] = {
        {"both formats, no offset: NTP dropped", 0x3001, 0, 0, 0, 0x1001},
        {"read-only bits dropped", 0x1301, 0, 0, 0, 0x1001},
        {"offset assert added", 0x1011, 0, 0, 0, 0x1011},
        {"NTP format alone", 0x2001, 0, 0, 0, 0x3001},
        {"capture clear refused", 0x1002, 0, -1, EOPNOTSUPP, 0x1001},
        {"offset clear refused", 0x1021, 0, -1, EOPNOTSUPP, 0x1001},
        {"echo refused", 0x1041, 0, -1, EOPNOTSUPP, 0x1001},
        {"mode 0 keeps the bits set before", 0, 0, 0, 0, 0x1001},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh handle is needed because accepted modes are ORed into the stored one. That is
        // why 0x2001 alone ends as 0x3001, while asking for both formats at once ends as 0x1001.
        time_pps_destroy(h);
        ASSERT_EQ(time_pps_create(7, &h), 0);
        errno = 0;
        EXPECT_EQ(setmode(c.mode, 0, c.off_ns), c.rc);
        if (c.rc < 0) {
            EXPECT_EQ(errno, c.err);
        }
        // Checked after refusals too: a rejected request must leave the stored mode as it was.
        EXPECT_EQ(stored_mode(), c.stored);
    }
}

TEST_F(Pps, BothFormatsWithAStoredOffsetIsInvalid)
{
    ASSERT_EQ(setmode(0x1011, 0, 250000), 0);
    // This call passes a zero offset itself. The conflict is with the 250000 ns that the first
    // call left in the handle.
    EXPECT_EQ(setmode(0x3011), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(Pps, ErrorNumbers)
{
    pps_params_t v2{};
    v2.api_version = 2;
    pps_params_t p{};
    pps_info_t info{};
    int mode = 0;
    struct Case {
        const char *what;
        // Some of the lambdas capture locals and others do not, so each has its own type.
        // std::function lets them share one table.
        std::function<int()> call;
        int err;
    };
    const Case cases[] = {
        {"destroy 0", [] { return time_pps_destroy(0); }, EBADF},
        {"setparams 0", [&] { return time_pps_setparams(0, &p); }, EBADF},
        {"setparams no record", [&] { return time_pps_setparams(h, nullptr); }, EFAULT},
        {"setparams version 2", [&] { return time_pps_setparams(h, &v2); }, EINVAL},
        {"getparams 0", [&] { return time_pps_getparams(0, &p); }, EBADF},
        {"getparams no record", [&] { return time_pps_getparams(h, nullptr); }, EFAULT},
        {"getcap 0", [&] { return time_pps_getcap(0, &mode); }, EBADF},
        {"getcap no mode", [&] { return time_pps_getcap(h, nullptr); }, EFAULT},
        {"fetch 0", [&] { return time_pps_fetch(0, PPS_TSFMT_TSPEC, &info, nullptr); }, EBADF},
        {"fetch no record", [&] { return time_pps_fetch(h, PPS_TSFMT_TSPEC, nullptr, nullptr); },
         EFAULT},
        {"fetch bad format", [&] { return time_pps_fetch(h, 0x4000, &info, nullptr); }, EINVAL},
        {"kcbind 0", [] { return time_pps_kcbind(0, 0, 1, PPS_TSFMT_TSPEC); }, EBADF},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Successful calls do not clear errno, so without this a value left by the previous row
        // could satisfy the check.
        errno = 0;
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(errno, c.err);
    }
}

TEST_F(Pps, FetchFormatsCarryAndBorrow)
{
    struct Case {
        const char *what;
        long sec, nsec;      // the kernel's stamp (1970 based)
        long off_s, off_ns;  // stored assert offset with offset assert, or none
        int format;
        long want_sec, want_nsec;      // timespec result
        unsigned want_int, want_frac;  // NTP result
    };
    // The NTP rows add 2208988800, the seconds from 1900 to 1970. In the carry row 0.75 + 0.5
    // wraps the fraction to 0x40000000 and moves one second up; in the borrow row 0.25 - 0.5
    // leaves 0xC0000000 of the second before.
    const Case cases[] = {
        {"timespec as stamped", 1000, 123456789, 0, 0, PPS_TSFMT_TSPEC, 1000, 123456789, 0, 0},
        {"offset carries a second", 1000, 900000000, 0, 200000000, PPS_TSFMT_TSPEC, 1001, 100000000,
         0, 0},
        {"negative offset borrows", 1000, 100000000, 0, -300000000, PPS_TSFMT_TSPEC, 999, 800000000,
         0, 0},
        {"NTP half second", 1000000000, 500000000, 0, 0, PPS_TSFMT_NTPFP, 0, 0,
         1000000000u + 2208988800u, 0x80000000u},
        {"NTP offset carries from the fraction", 1000000000, 750000000, 0, 500000000,
         PPS_TSFMT_NTPFP, 0, 0, 1000000001u + 2208988800u, 0x40000000u},
        {"NTP negative offset borrows", 1000000000, 250000000, 0, -500000000, PPS_TSFMT_NTPFP, 0, 0,
         999999999u + 2208988800u, 0xC0000000u},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        time_pps_destroy(h);
        ASSERT_EQ(time_pps_create(7, &h), 0);
        // The offset takes part when the offset-assert bit is set, so rows with an offset set
        // 0x1011 and the others keep the mode from creation.
        if (c.off_s != 0 || c.off_ns != 0) {
            ASSERT_EQ(setmode(0x1011, c.off_s, c.off_ns), 0);
        }
        fake.seq = 42;
        fake.ts = {c.sec, c.nsec};
        pps_info_t info{};
        ASSERT_EQ(time_pps_fetch(h, c.format, &info, nullptr), 0);
        EXPECT_EQ(info.assert_sequence, 42u);
        EXPECT_EQ(info.current_mode, stored_mode());
        if (c.format == PPS_TSFMT_TSPEC) {
            EXPECT_EQ(info.assert_timestamp.tv_sec, c.want_sec);
            EXPECT_EQ(info.assert_timestamp.tv_nsec, c.want_nsec);
        } else {
            EXPECT_EQ(info.assert_tu.ntpfp.integral, c.want_int);
            EXPECT_EQ(info.assert_tu.ntpfp.fractional, c.want_frac);
        }
    }
}

TEST_F(Pps, FetchFailureIsUnsupported)
{
    fake.fetch_errno = EIO;
    pps_info_t info{};
    testing::internal::CaptureStderr();
    EXPECT_EQ(time_pps_fetch(h, PPS_TSFMT_TSPEC, &info, nullptr), -1);
    // Unlike creation, a fetch does not pass on the kernel's EIO. The caller sees EOPNOTSUPP
    // whatever the backend reported, and a message goes to stderr.
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("time_pps_fetch:"), std::string::npos);
}

TEST_F(Pps, KernelBindingIsNeverAvailable)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs the super-user to take both sides";
    EXPECT_EQ(time_pps_kcbind(h, PPS_KC_HARDPPS, PPS_CAPTUREASSERT, PPS_TSFMT_TSPEC), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    ASSERT_EQ(seteuid(65534), 0);
    const int rc = time_pps_kcbind(h, PPS_KC_HARDPPS, PPS_CAPTUREASSERT, PPS_TSFMT_TSPEC);
    // Result and errno are saved before the privileges are restored, since seteuid may overwrite
    // errno. The checks wait until after that, so the process is the super-user again even if they
    // fail.
    const int err = errno;
    ASSERT_EQ(seteuid(0), 0);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, EPERM);
}

// ---- the framework's helpers ----

class PpsSamples : public ::testing::Test {
protected:
    void SetUp() override
    {
        rcfake::reset();
        fake = FakeKernel{};
        pps_backend_in_use = &kFake;
        p = std::make_unique<rcfake::Assoc>(1, 0);  // any running clock will do
        ASSERT_TRUE(refclock_newpeer(p->get()));
        pp = (*p)->procptr;
        saved_leap = sys_leap;
        // The parameters are set just while the host counts as synchronised, so this has to
        // precede the first pulse. The old value is put back in TearDown.
        sys_leap = LEAP_NOWARNING;
        ASSERT_EQ(refclock_ppsapi(5, &atom), 1);
    }
    void TearDown() override
    {
        // The handle goes first, while the association and the fake backend it was created with
        // are still in place.
        if (atom.handle != 0)
            time_pps_destroy(atom.handle);
        p.reset();
        sys_leap = saved_leap;
        pps_enable = 0;
        pps_backend_in_use = &pps_linux_backend;
    }
    int pulse(long sec, long nsec)
    {
        // A new sequence number and stamp make this a fresh pulse. Calling refclock_pps directly
        // instead presents the previous one again.
        fake.seq++;
        fake.ts = {sec, nsec};
        return refclock_pps(p->get(), &atom, pp->sloppyclockflag);
    }
    // coderecv is the index of the sample stored last, not of the next free slot, and it wraps at
    // MAXSTAGE.
    double newest() const { return pp->filter[pp->coderecv]; }

    std::unique_ptr<rcfake::Assoc> p;
    struct refclockproc *pp = nullptr;
    struct refclock_atom atom {};
    u_char saved_leap = 0;
};

TEST_F(PpsSamples, NearestSecondRule)
{
    pp->fudgetime1 = 0.000250;
    struct Case {
        long nsec;
        double sample;
    };
    // A pulse up to and including half a second counts as late, giving fudge minus fraction;
    // beyond that it is early for the next second. So 0.2 s gives -0.19975 and 0.8 s gives
    // +0.20025, and the sign flips between 500000000 and 500000001 ns.
    const Case cases[] = {{200000000, 0.000250 - 0.2},
                          {800000000, 0.000250 + 0.2},
                          {100000, 0.00015},
                          {500000000, 0.000250 - 0.5},
                          {500000001, 0.000250 + 0.499999999}};
    long sec = 1000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.nsec);
        const int before = pp->coderecv;
        ASSERT_EQ(pulse(++sec, c.nsec), 1);
        EXPECT_EQ(pp->coderecv, (before + 1) % MAXSTAGE);
        EXPECT_NEAR(newest(), c.sample, 1e-9);
        // The receive stamp keeps the second in which the pulse was captured, even when the sample
        // is measured against the next one.
        EXPECT_EQ(pp->lastrec.l_ui, static_cast<u_int32>(sec + 2208988800L));
    }
    pps_params_t set{};
    time_pps_getparams(atom.handle, &set);
    EXPECT_EQ(set.mode, 0x1001);
}

TEST_F(PpsSamples, RepeatedStampAddsNothing)
{
    ASSERT_EQ(pulse(2000, 1000), 1);
    const int at = pp->coderecv;
    // Called without pulse(), so the fake still reports the same sequence number and stamp.
    EXPECT_EQ(refclock_pps(p->get(), &atom, 0), 0);
    EXPECT_EQ(pp->coderecv, at);
}

TEST_F(PpsSamples, FetchFailureIsClockFault)
{
    fake.fetch_errno = EIO;
    testing::internal::CaptureStderr();
    EXPECT_EQ(refclock_pps(p->get(), &atom, 0), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(pp->currentstatus, CEVNT_FAULT);
}

TEST_F(PpsSamples, UnsynchronisedSetsNoParameters)
{
    sys_leap = LEAP_NOTINSYNC;
    // Fetched with the handle's own settings, but no edge chosen: no sample.
    EXPECT_EQ(pulse(3000, 5000), 0);
    EXPECT_EQ(atom.pps_params.mode, 0);
    EXPECT_EQ(pp->coderecv, 0);
    sys_leap = LEAP_NOWARNING;
    ASSERT_EQ(pulse(3001, 5000), 1);
    EXPECT_EQ(atom.pps_params.mode, 0x1001);
}

TEST_F(PpsSamples, ClearEdgeIsRefusedAtEachAttempt)
{
    pp->sloppyclockflag = CLK_FLAG2;
    EXPECT_EQ(pulse(4000, 0), 0);
    // The second attempt fails like the first, although the record already holds the requested
    // mode. A refused setting must not pass for one that was made.
    EXPECT_EQ(pulse(4001, 0), 0);
    EXPECT_EQ(pp->coderecv, 0);
    EXPECT_EQ(atom.pps_params.mode, 0x1002);  // the record asked for
}

TEST_F(PpsSamples, KernelBindingAsSuperUserAndOtherwise)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs the super-user to take both sides";
    // The super-user gets success here although the binding itself fails with EOPNOTSUPP. Just the
    // lack of privilege, EPERM, makes refclock_params report failure and leave pps_enable at 0.
    EXPECT_EQ(refclock_params(CLK_FLAG3, &atom), 1);
    EXPECT_EQ(pps_enable, 1);
    pps_enable = 0;
    ASSERT_EQ(seteuid(65534), 0);
    const int rc = refclock_params(CLK_FLAG3, &atom);
    ASSERT_EQ(seteuid(0), 0);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(pps_enable, 0);
    // The parameters were set before the binding failed: pulses still flow.
    EXPECT_EQ(pulse(5000, 1000), 1);
}

}  // namespace
