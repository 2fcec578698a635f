// Clock type 5: the Kinemetrics/TrueTime receivers (GOES, TM/TMD/XL,
// TCU-800, OMEGA, TL3). They share one time code, "ddd:hh:mm:ssQ", but are
// identified and started differently, so the driver runs a state machine:
// it asks one model's question after another until a reply names the
// model, then sends that model's start-up commands and takes time codes.
// A GOES receiver also reports which satellite it hears; the driver keeps
// the station's fudge offset in time1 by swapping time1 and time2.
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ntp.h"
#include "ntp_fp.h"
#include "ntp_io.h"
#include "ntp_refclock.h"
#include "ntp_refclock_driver.h"
#include "ntp_status.h"
#include "ntp_stdlib.h"
#include "ntp_syslog.h"
#include "ntp_timer.h"
#include "ntp_util.h"
#include "recvbuff.h"

namespace {

constexpr u_int32 kClockStatusClass = 0x400;  // the log mask's clock status class
constexpr int kPrecision = -10;
constexpr u_int kSpeed = 9600;
constexpr int kLineMax = 128;
constexpr char kDescription[] = "Kinemetrics/TrueTime Receiver";

enum true_type { t_unknown, t_goes, t_tm, t_tcu, t_omega, t_tl3 };
// The inquiry states name the question last sent, and their order here is not the order of asking,
// which is GOES, TL3, Omega, TM, TCU and back to s_Base. s_Init, s_F18 and s_F50 are steps of the
// TM start-up; s_Start means the start-up commands are out, s_Auto that time codes are arriving.
enum true_state {
    s_Base,
    s_InqTM,
    s_InqTCU,
    s_InqOmega,
    s_InqGOES,
    s_InqTL3,
    s_Init,
    s_F18,
    s_F50,
    s_Start,
    s_Auto
};
// Most events stand for a kind of received line. e_Init comes from a silent poll, from the end of
// the opening pause, or from unknown_event once it has named the model; e_Poll comes from
// time_code.
enum true_event {
    e_Init,
    e_Huh,
    e_F18,
    e_F50,
    e_F51,
    e_Satellite,
    e_TL3,
    e_Poll,
    e_Location,
    e_TS
};

// The three tables are indexed by the enum values, so each must keep its enum's order: s_InqGOES
// is 4 and states[4] is "InqGOES". A new enumerator needs its text at the same place.
constexpr const char *types[] = {"unknown", "goes", "tm", "tcu", "omega", "tl3"};
constexpr const char *states[] = {"Base", "InqTM", "InqTCU", "InqOmega", "InqGOES", "InqTL3",
                                  "Init", "F18",   "F50",    "Start",    "Auto"};
constexpr const char *events[] = {"Init",      "Huh", "F18",  "F50",      "F51",
                                  "Satellite", "TL3", "Poll", "Location", "TS"};

// N is deduced from the table itself, so the range check follows the table's size and a value
// without a text prints as "?".
template <size_t N>
const char *name_of(const char *const (&table)[N], int i)
{
    return i >= 0 && static_cast<size_t>(i) < N ? table[i] : "?";
}

// What the identification does after one of its one-second pauses.
enum true_resume { r_None, r_SendQV, r_Nothing, r_Begin };

// One receiver's progress. pollcnt is how many more polls may pass without a line before e_Init is
// raised; polled is 1 from a poll until a sample has been delivered for it. While waiting is not
// r_None, true_doevent drops events.
struct true_unit {
    unsigned pollcnt;
    unsigned station;  // GOES satellite: 1 east, 0 west
    unsigned polled;
    true_state state;
    true_type type;
    int unit;
    FILE *debug;
    // The pause is a timed action of the framework, not a sleep: the main
    // loop keeps running, and events that arrive meanwhile are not acted on.
    true_resume waiting;
};

true_unit *unit_of(struct peer *peer) { return static_cast<true_unit *>(peer->procptr->unitptr); }

// Declared ahead because the pause handler and unknown_event call it, while it calls unknown_event
// in turn.
void true_doevent(struct peer *peer, true_event event);

void true_debug(struct peer *peer, const char *fmt, ...) NTP_PRINTF(2, 3);
void true_debug(struct peer *peer, const char *fmt, ...)
{
    struct refclockproc *pp = peer->procptr;
    // The flag is looked at on each call, so the trace can be switched on and off while the driver
    // runs. As the file must not exist yet, one left from an earlier trace has to be removed
    // before a new trace can start.
    true_unit *up = unit_of(peer);
    const bool want = (pp->sloppyclockflag & CLK_FLAG2) != 0;
    if (want && up->debug == nullptr) {
        char name[40];
        std::snprintf(name, sizeof(name), "/tmp/true%d.debug", up->unit);
        // Exclusive creation: a file planted under the name only suppresses
        // the trace, it is never written through.
        const int fd = open(name, O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            up->debug = fdopen(fd, "w");
            if (up->debug == nullptr)
                close(fd);
            else
                setvbuf(up->debug, nullptr, _IOLBF, 1024);
        }
    } else if (!want && up->debug != nullptr) {
        std::fclose(up->debug);
        up->debug = nullptr;
    }
    if (up->debug == nullptr)
        return;
    std::fprintf(up->debug, "true%d: ", up->unit);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(up->debug, fmt, ap);
    va_end(ap);
}

void true_send(struct peer *peer, const char *cmd)
{
    struct refclockproc *pp = peer->procptr;
    // In listen-only mode nothing is written, but callers still change state as if it had been, so
    // a receiver that sends time codes unasked can still be followed.
    if (pp->sloppyclockflag & CLK_FLAG1)
        return;
    true_debug(peer, "Send '%s'\n", cmd);
    const size_t len = std::strlen(cmd);
    if (write(pp->io.fd, cmd, len) != static_cast<ssize_t>(len))
        refclock_report(peer, CEVNT_FAULT);
    else
        pp->polls++;
}

// Runs from the timer when a pause ends. The action and the waiting mark are cleared before
// anything else: with waiting still set, true_doevent would drop the e_Init raised here and the
// identification would never begin.
void true_resume_action(struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    true_unit *up = unit_of(peer);
    pp->action = nullptr;
    const true_resume what = up->waiting;
    up->waiting = r_None;
    if (what == r_Begin) {
        // Stops whatever the receiver was doing before the identification.
        true_send(peer, "\03\r");
        true_doevent(peer, e_Init);
        return;
    }
    true_debug(peer, "wait over, state %s\n", name_of(states, up->state));
    if (what == r_SendQV)
        true_send(peer, "QV");
}

// Pauses the identification for at least one second, then does `then`.
void true_wait(struct peer *peer, true_resume then)
{
    struct refclockproc *pp = peer->procptr;
    unit_of(peer)->waiting = then;
    pp->action = true_resume_action;
    // The timer runs once a second: two ticks are at least one second.
    pp->nextaction = current_time + 2;
}

void log_status(const char *fmt, const char *text)
{
    if (ntp_syslogmask & kClockStatusClass)
        msyslog(LOG_INFO, fmt, text);
}

// The start and time-code handling shared by several models: GOES passes its events here too, TM
// and TCU their time codes. A time code is accepted in s_Start or s_Auto and leads to s_Auto; in
// another state, such as s_F18 halfway through the TM start-up, it is answered with a control-C
// and the state stays.
void omega_event(struct peer *peer, true_event event)
{
    true_unit *up = unit_of(peer);
    switch (event) {
    case e_Init:
        true_send(peer, "C");
        up->state = s_Start;
        break;
    case e_TS:
        if (up->state != s_Start && up->state != s_Auto) {
            true_send(peer, "\03\r");
            break;
        }
        up->state = s_Auto;
        break;
    default: break;
    }
}

// Identifies the model by asking one question per state. A reply that fits the question sets the
// type; e_Huh, or e_Init after a silence, moves on to the next question. For GOES, TM and TCU the
// e_Init is then raised again, and since the type has changed, true_doevent now sends it to that
// model's own start-up.
void unknown_event(struct peer *peer, true_event event)
{
    true_unit *up = unit_of(peer);
    if (event == e_Poll)
        return;
    switch (up->state) {
    case s_Base:
        if (event == e_Init) {
            true_send(peer, "P\r");
            up->state = s_InqGOES;
        }
        break;
    case s_InqGOES:
        switch (event) {
        case e_Init:
        case e_Huh:
        // A time code does not tell a GOES receiver from the others, so it counts as a failed
        // guess here; the position reply is what names a GOES.
        case e_TS:
            true_send(peer, "ST0");
            up->state = s_InqTL3;
            // The state is already s_InqTL3 during the pause, but replies to ST0 are dropped; QV
            // goes out when the pause ends, and its "VER" reply raises e_TL3.
            true_wait(peer, r_SendQV);
            break;
        case e_Satellite:
            up->type = t_goes;
            true_doevent(peer, e_Init);
            break;
        default: break;
        }
        break;
    case s_InqTL3:
        switch (event) {
        case e_Init:
        case e_Huh:
            up->state = s_InqOmega;
            true_send(peer, "C\r");
            break;
        case e_TL3:
            up->type = t_tl3;
            up->state = s_Auto;
            true_send(peer, "ST1");
            break;
        // Time codes that arrive after the pause also settle the type, with no ST1 needed because
        // the receiver is already sending.
        case e_TS:
            up->type = t_tl3;
            up->state = s_Auto;
            break;
        default: msyslog(LOG_INFO, "TRUE: TL3 init fellthrough!"); break;
        }
        break;
    case s_InqOmega:
        switch (event) {
        case e_Init:
        case e_Huh:
            up->state = s_InqTM;
            true_send(peer, "F18\r");
            break;
        case e_TS:
            up->type = t_omega;
            up->state = s_Auto;
            break;
        default: break;
        }
        break;
    case s_InqTM:
        switch (event) {
        case e_Init:
        case e_Huh:
            true_send(peer, "PO\r");
            up->state = s_InqTCU;
            break;
        case e_F18:
            up->type = t_tm;
            true_doevent(peer, e_Init);
            break;
        default: msyslog(LOG_INFO, "TRUE: TM/TMD init fellthrough!"); break;
        }
        break;
    case s_InqTCU:
        switch (event) {
        case e_Init:
        case e_Huh:
            // The last question failed, so the round starts over. Nothing is sent after this
            // pause: s_Base reacts to e_Init alone, which true_poll raises once its count has run
            // out.
            up->state = s_Base;
            true_wait(peer, r_Nothing);
            break;
        case e_Location:
            up->type = t_tcu;
            true_doevent(peer, e_Init);
            break;
        default: msyslog(LOG_INFO, "TRUE: TCU init fellthrough!"); break;
        }
        break;
    default: msyslog(LOG_INFO, "TRUE: state %s is unexpected!", name_of(states, up->state)); break;
    }
}

// The single entry for events: it logs, drops the event during a pause, then dispatches on the
// model. The handlers may call it again after setting the type, so the type is read afresh on each
// call.
void true_doevent(struct peer *peer, true_event event)
{
    true_unit *up = unit_of(peer);
    // Time codes are kept out of the system log because they arrive continually; the debug trace
    // below still shows them.
    if (event != e_TS && (ntp_syslogmask & kClockStatusClass))
        msyslog(LOG_INFO, "TRUE: clock %s, state %s, event %s", name_of(types, up->type),
                name_of(states, up->state), name_of(events, event));
    true_debug(peer, "clock %s, state %s, event %s\n", name_of(types, up->type),
               name_of(states, up->state), name_of(events, event));
    if (up->waiting != r_None) {
        // A reply during a pause must not re-enter the state just left.
        true_debug(peer, "waiting: event %s not acted on\n", name_of(events, event));
        return;
    }
    switch (up->type) {
    case t_goes:
        if (event == e_Init || event == e_Satellite) {
            true_send(peer, "C");
            up->state = s_Start;
        } else if (event == e_Poll) {
            true_send(peer, "P");
        }
        omega_event(peer, event);
        break;
    case t_omega: omega_event(peer, event); break;
    // The TM start-up is a chain in which each reply releases the next command: F18, F50, F51,
    // then F08 and s_Start. The first time code after that leads to s_Auto.
    case t_tm:
        switch (event) {
        case e_Init:
            true_send(peer, "F18\r");
            up->state = s_Init;
            break;
        case e_F18:
            // The receiver's F50 reply then advances the start-up; a
            // repeated identification text only repeats this step.
            true_send(peer, "F50\r");
            up->state = s_F18;
            break;
        case e_F50:
            true_send(peer, "F51\r");
            up->state = s_F50;
            break;
        case e_F51:
            true_send(peer, "F08\r");
            up->state = s_Start;
            break;
        case e_TS: omega_event(peer, event); break;
        default: break;
        }
        break;
    case t_tcu:
        if (event == e_Init) {
            true_send(peer, "MD3\r");
            true_send(peer, "TSU\r");
            true_send(peer, "AU\r");
            up->state = s_Start;
        } else if (event == e_TS) {
            omega_event(peer, event);
        }
        break;
    case t_tl3:
        if (event == e_Init)
            true_send(peer, "ST1");
        else if (event == e_TS)
            up->state = s_Auto;
        break;
    case t_unknown: unknown_event(peer, event); break;
    }
}

bool is_sign(char c) { return c == '+' || c == '-'; }

// b. A GOES position "sddddsddd..." with three numbers.
bool goes_position(struct peer *peer, const char *line, int len)
{
    // The length is tested first so that both sign positions exist. For "13500+000+358" the signs
    // are at 5 and 9, and the scan gives 13500, 0 and 358, the first in hundredths of a degree.
    if (len < 10 || !is_sign(line[5]) || !is_sign(line[9]))
        return false;
    int lon = 0, lat = 0, alt = 0;
    if (std::sscanf(line, "%5d%*c%3d%*c%3d", &lon, &lat, &alt) != 3)
        return false;
    struct refclockproc *pp = peer->procptr;
    true_unit *up = unit_of(peer);
    const char *name = "UNKNOWN";
    if (lon >= 7001 && lon <= 13999) {
        const unsigned station = lon > 9999 ? 0 : 1;  // west above 99.99 degrees
        name = station ? "EAST" : "WEST";
        // The swap happens on a change of station only, so time1 holds the current station's
        // offset and time2 the other's; a second change puts both back. With 0.01 and 0.02 set,
        // one change makes time1 0.02. Swapping on every report would alternate the offsets.
        if (station != up->station) {
            const double t = pp->fudgetime1;
            pp->fudgetime1 = pp->fudgetime2;
            pp->fudgetime2 = t;
            up->station = station;
        }
    }
    true_debug(peer, "GOES: station %s\n", name);
    return true;
}

// Called with the date and time fields already filled in. The event goes first, since this very
// line may settle the type or state; a sample is then taken only if a poll is outstanding. When
// refclock_process refuses it, polled stays set and the next time code is tried instead.
void time_code(struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    true_unit *up = unit_of(peer);
    true_doevent(peer, e_TS);
    if (!up->polled)
        return;
    // For a GOES this sends "P", whose position reply comes back as e_Satellite, updates the
    // station and restarts the time codes with "C". For an unknown type the event is ignored.
    if (up->type == t_goes || up->type == t_unknown)
        true_doevent(peer, e_Poll);
    if (!refclock_process(pp)) {
        refclock_report(peer, CEVNT_BADTIME);
        return;
    }
    pp->lastref = pp->lastrec;
    refclock_receive(peer);
    refclock_report(peer, CEVNT_NOMINAL);
    up->polled = 0;
}

// Turns each line into at most one kind of event, by tests made in order; the first match ends the
// search. A line that matches none is reported as a bad reply.
void true_receive(struct recvbuf *rbufp)
{
    struct peer *peer = rbufp->recv_peer;
    struct refclockproc *pp = peer->procptr;
    true_unit *up = unit_of(peer);

    char line[kLineMax];
    l_fp stamp{};
    const int len = refclock_gtlin(rbufp, line, kLineMax, &stamp);
    if (len <= 0)
        return;
    pp->lencode = len;
    // One byte more than the length, to take the terminating NUL along.
    std::memcpy(pp->a_lastcode, line, static_cast<size_t>(len) + 1);
    pp->lastrec = stamp;
    true_debug(peer, "receive(%s) [%d]\n", line, len);
    // Any line, even an error reply, proves the receiver is alive and restarts the count of silent
    // polls.
    up->pollcnt = 2;
    record_clock_stats(&peer->srcadr, pp->a_lastcode);

    // Every position read below is checked against the length first, so a
    // short line never matches on what an earlier line left behind.
    if (line[0] == '?' || std::strcmp(line, "ERROR 05 NO SUCH FUNCTION") == 0) {
        true_doevent(peer, e_Huh);
        return;
    }
    if (goes_position(peer, line, len)) {
        true_doevent(peer, e_Satellite);
        return;
    }
    int fn = 0;
    if (line[0] == 'F' && std::sscanf(line, "F%2d", &fn) == 1 && fn >= 1 && fn <= 79) {
        if (fn == 50)
            true_doevent(peer, e_F50);
        else if (fn == 51)
            true_doevent(peer, e_F51);
        else
            true_debug(peer, "got F%02d - ignoring\n", fn);
        return;
    }
    if (len > 6 && std::strncmp(line, "VER", 3) == 0 && line[6] == '.') {
        log_status("TL3: %s", line);
        true_doevent(peer, e_TL3);
        return;
    }
    if (std::strcmp(line, " TRUETIME Mk III") == 0 || std::strncmp(line, " TRUETIME XL", 12) == 0) {
        true_doevent(peer, e_F18);
        log_status("TM/TMD/XL: %s", line);
        return;
    }
    if (len > 18 && (line[0] == 'N' || line[0] == 'S') && (line[9] == 'W' || line[9] == 'E') &&
        line[18] == '+') {
        true_doevent(peer, e_Location);
        log_status("TCU-800: %s", line);
        return;
    }
    char q = 0;
    // All five conversions must succeed, so a code without its quality character is refused.
    // "123:04:05:06?" gives day 123, 04:05:06 and q '?', which marks the clock as not
    // synchronized; a blank there is read as q too and gives no warning.
    if (len > 9 && line[3] == ':' && line[6] == ':' && line[9] == ':' &&
        std::sscanf(line, "%3d:%2d:%2d:%2d%c", &pp->day, &pp->hour, &pp->minute, &pp->second, &q) ==
            5) {
        pp->leap = (q == '>' || q == '#' || q == '?' || q == 'X') ? LEAP_NOTINSYNC : LEAP_NOWARNING;
        time_code(peer);
        return;
    }
    refclock_report(peer, CEVNT_BADREPLY);
}

int true_start(int unit, struct peer *peer)
{
    char device[40];
    std::snprintf(device, sizeof(device), "/dev/true%d", unit);
    if (!refclock_open_attach(peer, device, kSpeed, LINE_CLOCK, true_receive))
        return 0;
    struct refclockproc *pp = peer->procptr;
    true_unit *up = refclock_unit_give(pp, refclock_unit_new<true_unit>());
    up->unit = unit;
    peer->precision = kPrecision;
    pp->clockdesc = kDescription;
    std::memcpy(&pp->refid, "TRUE", 4);
    up->pollcnt = 2;
    up->type = t_unknown;
    up->state = s_Base;
    // The first commands go out at the next timer second, once the clock's
    // fudge settings (listen only among them) have been applied.
    up->waiting = r_Begin;
    pp->action = true_resume_action;
    pp->nextaction = current_time;
    return 1;
}

void true_shutdown(int, struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    refclock_unit<true_unit> up = refclock_unit_take<true_unit>(pp);
    // The unit has just been taken from pp, so a pending pause must not fire any more:
    // true_resume_action would reach for a unit that is gone.
    pp->action = nullptr;
    refclock_detach(pp);
    if (up != nullptr && up->debug != nullptr)
        std::fclose(up->debug);
}

// Polling sends no question of its own; it marks that a sample is wanted and watches for silence.
// With pollcnt at 2, two polls without a line count it down to 0 and the third raises e_Init,
// which moves the identification on or restarts a known model. Further silent polls repeat this
// until a line arrives.
void true_poll(int, struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    true_unit *up = unit_of(peer);
    if (up->pollcnt > 0) {
        up->pollcnt--;
    } else {
        true_doevent(peer, e_Init);
        refclock_report(peer, CEVNT_TIMEOUT);
    }
    up->polled = 1;
    pp->polls++;
}

}  // namespace

extern const struct refclock refclock_true;
const struct refclock refclock_true = {
    true_start, true_shutdown, true_poll, nullptr, nullptr, nullptr, nullptr,
};
