// The one-second timer: the signal handler only records a tick; the main
// loop runs timer(), which does the daemon's periodic work in a fixed order.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <sys/random.h>
#include <unistd.h>

#include "iosignal.h"
#include "ntp.h"
#include "ntp_control_server.h"
#include "ntp_crypto.h"
#include "ntp_io.h"
#include "ntp_keys.h"
#include "ntp_leapsec.h"
#include "ntp_loopfilter.h"
#include "ntp_peer.h"
#include "ntp_proto.h"
#include "ntp_refclock.h"
#include "ntp_status.h"
#include "ntp_stdlib.h"
#include "ntp_syslog.h"
#include "ntp_syslog_limit.h"
#include "ntp_systime.h"
#include "ntp_timer.h"
#include "ntp_util.h"
#include "ntp_worker.h"
#include "tempusd.h"

// Each call of timer() moves current_time on by one second, then runs the jobs whose deadlines
// that count has reached. A POSIX timer raises SIGALRM every second, and the handler does no more
// than set alarm_flag or count an overflow. init_timer() has to come first, since it zeroes the
// count, resets deadlines and arms the signal. check_leapsec() keeps leapsec and leapdif, from
// which leap_indicator() then derives sys_leap.
volatile int alarm_flag = 0;
// Ticks that came while alarm_flag was still set; the handler never clears that flag, so whoever
// consumes a tick must.
volatile u_long alarm_overflow = 0;
u_long timer_timereset = 0;
u_long timer_xmtcalls = 0;
int interface_interval = 300;
u_long leapsec = 0;
int leapdif = 0;
u_long sys_tai = 0;
// A power-of-two exponent: 12 spaces the key ageing 4096 s apart. sys_revoke works the same way,
// 17 giving 131072 s.
u_long sys_automax = 12;
u_long sys_revoke = 17;

namespace {

timer_t timer_id;
bool timer_created = false;
struct itimerspec itimer;

// Deadlines in current_time seconds.
u_long adjust_timer = 1;
// Deadlines that start at 0 are due on the first tick, except revoke_timer and worker_idle_timer,
// where 0 means off.
u_long stats_timer = 3600;
u_long huffpuff_timer = 0;
u_long keys_timer = 0;
u_long revoke_timer = 0;
u_long interface_timer = 0;
u_long worker_idle_timer = 0;
u_long check_leapfile = 0;

constexpr u_long kHuffpuffInterval = 900;
constexpr u_long kStatsInterval = 3600;
constexpr u_long kLeapfileWarnInterval = 86400;
constexpr int kLeapfileWarnDays = 30;

// Debug lines from the handler go out with one direct write: no stdio in
// signal context.
void handler_note(const char *text)
{
    const ssize_t rc = write(STDOUT_FILENO, text, std::strlen(text));
    (void)rc;
}

// The reference identifier orphan mode claims: the loopback address above
// stratum 1, the text "LOOP" at stratum 1.
u_int32 orphan_refid(int stratum)
{
    if (stratum > 1)
        return htonl(0x7f000001);
    u_int32 refid;
    // Copies the four characters without the terminating null, so they keep their order in memory
    // whatever the host's byte order.
    std::memcpy(&refid, "LOOP", sizeof refid);
    return refid;
}

void poll_due_associations()
{
    for (struct peer *p = peer_list, *next = nullptr; p != nullptr; p = next) {
        // The poll may remove the association.
        next = p->p_link;
        // Counts down once a second for every association, whether or not its poll is due.
        if (p->throttle > 0)
            p->throttle--;
        if (p->nextdate <= current_time) {
            if (p->flags & FLAG_REFCLOCK)
                refclock_transmit(p);
            else
                transmit(p);
        }
    }
}

void orphan_mode()
{
    // Needs an orphan stratum below STRATUM_UNSPEC, no system peer and an expired orphwait.
    // clock_select() pushes orphwait forward when it loses the system peer, so a short loss does
    // not start orphan mode at once.
    if (sys_orphan >= STRATUM_UNSPEC || sys_peer != nullptr || current_time <= orphwait)
        return;
    if (sys_leap == LEAP_NOTINSYNC) {
        sys_leap = LEAP_NOWARNING;
        if (crypto_flags)
            crypto_update();
    }
    sys_stratum = static_cast<u_char>(sys_orphan);
    sys_refid = orphan_refid(sys_stratum);
    sys_offset = 0;
    sys_rootdelay = 0;
    sys_rootdisp = 0;
}

void leap_indicator()
{
    // An unsynchronised host keeps that indicator; a pending leap second must not make it look
    // synchronised.
    if (sys_leap == LEAP_NOTINSYNC)
        return;
    if (leapsec >= LSPROX_ANNOUNCE && leapdif > 0)
        sys_leap = LEAP_ADDSECOND;
    else if (leapsec >= LSPROX_ANNOUNCE && leapdif < 0)
        sys_leap = LEAP_DELSECOND;
    else
        sys_leap = LEAP_NOWARNING;
}

void hourly_leapfile_check()
{
    l_fp now;
    get_systime(&now);
    if (sys_tai == 0 || !leapsec_expired(now.l_ui, nullptr))
        return;
    const int days = check_leap_file();
    // The file has been examined by now; this gate holds back only the reports. Starting from 0, a
    // report at 3600 moves it to 86400, so the check at 86400 stays quiet and the one at 90000 may
    // report again.
    if (check_leapfile >= current_time)
        return;
    check_leapfile += kLeapfileWarnInterval;
    if (days == 0) {
        report_event(EVNT_LEAPVAL, nullptr, nullptr);
        msyslog(LOG_WARNING, "timer: leapseconds data file <%s> has expired!",
                leapseconds_file ? leapseconds_file : "");
    } else if (days > 0 && days <= kLeapfileWarnDays) {
        msyslog(LOG_WARNING,
                "timer: leapseconds data file <%s> will expire in less than %d days' time.",
                leapseconds_file ? leapseconds_file : "", days);
    }
}

// Autokey's server seed is a secret: it comes from the kernel's strong
// source, never from the reproducible generator.
void refresh_server_seed()
{
    u_int32 seed;
    // A failed or short read leaves the old seed in place.
    if (getrandom(&seed, sizeof seed, 0) == static_cast<ssize_t>(sizeof seed))
        sys_private = seed;
}

// The worker library's idle hook: arms (seconds > 0) or cancels the
// shared child's idle deadline.
void arm_worker_idle_timer(u_int seconds)
{
    worker_idle_timer = seconds ? current_time + seconds : 0;
}

}  // namespace

void set_timer_or_die(const struct itimerspec *ptimer)
{
    if (timer_settime(timer_id, 0, ptimer, nullptr) == -1) {
        msyslog(LOG_ERR, "interval timer %s failed, %m", "timer_settime");
        std::exit(1);
    }
}

void init_timer(void)
{
    alarm_flag = 0;
    alarm_overflow = 0;
    adjust_timer = 1;
    stats_timer = kStatsInterval;
    huffpuff_timer = 0;
    interface_timer = 0;
    check_leapfile = 0;
    current_time = 0;
    timer_xmtcalls = 0;
    timer_timereset = 0;
    intres_timeout_hook = arm_worker_idle_timer;

    // Created once per process; a repeated init_timer() rearms the same timer.
    if (!timer_created) {
        struct sigevent sev {};
        sev.sigev_notify = SIGEV_SIGNAL;
        sev.sigev_signo = SIGALRM;
        if (timer_create(CLOCK_REALTIME, &sev, &timer_id) == -1) {
            msyslog(LOG_ERR, "timer_create failed, %m");
            std::exit(1);
        }
        timer_created = true;
    }
    // The handler goes in before the timer is armed, because an unhandled SIGALRM ends the
    // process.
    signal_no_reset(SIGALRM, alarming);
    itimer.it_interval.tv_sec = itimer.it_value.tv_sec = 1;
    itimer.it_interval.tv_nsec = itimer.it_value.tv_nsec = 0;
    set_timer_or_die(&itimer);
}

void reinit_timer(void)
{
    if (!timer_created)
        return;
    // Keeps the time left to the next tick: with 0.4 s remaining, that tick still comes in 0.4 s.
    timer_gettime(timer_id, &itimer);
    if (itimer.it_value.tv_sec < 0 || itimer.it_value.tv_sec > 1)
        itimer.it_value.tv_sec = 1;
    if (itimer.it_value.tv_nsec < 0)
        itimer.it_value.tv_nsec = 0;
    // A zero it_value would disarm the timer instead of firing it at once.
    if (itimer.it_value.tv_sec == 0 && itimer.it_value.tv_nsec == 0)
        itimer.it_value.tv_sec = 1;
    itimer.it_interval.tv_sec = 1;
    itimer.it_interval.tv_nsec = 0;
    set_timer_or_die(&itimer);
}

void alarming(int sig)
{
    (void)sig;
    // write() may change errno, and the interrupted code may be about to read it.
    const int saved_errno = errno;
    // Ticks during start-up are dropped: they set no flag and count as no overflow.
    if (initializing) {
        if (debug > 3)
            handler_note("alarming: initializing TRUE\n");
    } else if (alarm_flag) {
        alarm_overflow = alarm_overflow + 1;
        if (debug > 3)
            handler_note("alarming: overflow\n");
    } else {
        alarm_flag = 1;
        if (debug > 3)
            handler_note("alarming: normal\n");
    }
    errno = saved_errno;
}

// The argument is an absolute time in current_time seconds, not a delay.
void timer_interfacetimeout(u_long timeout) { interface_timer = timeout; }

void timer_clr_stats(void)
{
    timer_xmtcalls = 0;
    timer_timereset = current_time;
}

void check_leapsec(u_int32 now, const time_t *tpiv, int reset)
{
    leap_result_t lsdata{};
    u_int32 lsprox = LSPROX_NOWARN;

    leapsec_electric(pll_control && kern_enable);
    // On reset lsprox and lsdata keep their empty values, so the code below withdraws any pending
    // warning and zeroes leapdif; sys_tai is left alone.
    if (reset) {
        leapsec_reset_frame();
    } else if (leapsec_query(&lsdata, now, tpiv)) {
        // The leap second has just passed.
        if (lsdata.warped != 0) {
            step_systime(lsdata.warped);
            msyslog(LOG_NOTICE, "%s",
                    lsdata.warped < 0 ? "Inserting positive leap second."
                                      : "Inserting negative leap second.");
        }
        report_event(EVNT_LEAP, nullptr, nullptr);
        // Levels old and new are now equal, so a leap second that took place is not also reported
        // as disarmed.
        leapsec = LSPROX_NOWARN;
        sys_tai = lsdata.tai_offs;
    } else {
        lsprox = lsdata.proximity;
        sys_tai = lsdata.tai_offs;
    }

    // Going from nothing straight to the alert level is no edge.
    if ((leapsec > 0 || lsprox < LSPROX_ALERT) && leapsec < lsprox) {
        // Only the step up from zero is reported; a later rise from schedule to announce just
        // updates leapsec.
        if (leapsec == 0 && lsprox >= LSPROX_SCHEDULE) {
            if (lsdata.dynamic)
                report_event(PEVNT_ARMED, sys_peer, nullptr);
            else
                report_event(EVNT_ARMED, nullptr, nullptr);
        }
        leapsec = lsprox;
    }
    if (leapsec > lsprox) {
        if (leapsec >= LSPROX_SCHEDULE && lsprox == LSPROX_NOWARN)
            report_event(EVNT_DISARMED, nullptr, nullptr);
        leapsec = lsprox;
    }
    leapdif = leapsec >= LSPROX_SCHEDULE ? lsdata.tai_diff : 0;
}

void timer(void)
{
    current_time = current_time + 1;

    // Adding to the deadline itself, not to current_time, keeps a fixed grid: huffpuff_timer below
    // fires at 1, then at 900 and 1800.
    if (adjust_timer <= current_time) {
        adjust_timer += 1;
        adj_host_clock();
        for (struct peer *p = peer_list, *next = nullptr; p != nullptr; p = next) {
            next = p->p_link;
            if (p->flags & FLAG_REFCLOCK)
                refclock_timer(p);
        }
    }

    poll_due_associations();
    orphan_mode();
    msyslog_limit_tick();

    l_fp now;
    get_systime(&now);
    const time_t tnow = time(nullptr);
    // Checks every second while a leap second is pending, otherwise every eighth. It must precede
    // leap_indicator(), which reads the results.
    if (leapsec > LSPROX_NOWARN || current_time % 8 == 0)
        check_leapsec(now.l_ui, &tnow, sys_leap == LEAP_NOTINSYNC);
    leap_indicator();

    if (huffpuff_timer <= current_time) {
        huffpuff_timer += kHuffpuffInterval;
        huffpuff();
    }

    if (keys_timer <= current_time) {
        keys_timer += 1UL << sys_automax;
        auth_agekeys();
    }

    if (revoke_timer && revoke_timer <= current_time) {
        revoke_timer += 1UL << sys_revoke;
        refresh_server_seed();
    }

    if (interface_interval && interface_timer <= current_time) {
        // Counted from now, unlike the fixed grids: with 300 s the scans fall at 1, 301 and 601.
        // An interval of 0 turns them off.
        timer_interfacetimeout(current_time + static_cast<u_long>(interface_interval));
        if (debug > 1)
            mprintf("timer: interface update\n");
        interface_update(nullptr, nullptr);
    }

    // The deadline is not cleared here, so the call repeats each second until
    // arm_worker_idle_timer() changes it.
    if (worker_idle_timer && worker_idle_timer <= current_time)
        worker_idle_timer_fired();

    if (stats_timer <= current_time) {
        stats_timer += kStatsInterval;
        write_stats();
        hourly_leapfile_check();
    }
}
