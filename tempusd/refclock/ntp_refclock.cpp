// Reference clock associations: the driver table, starting and stopping a
// clock, fudge values and status, the debug record and clock events.
#include "ntp_refclock.h"
#include "ntp_refclock_driver.h"

#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <new>

#include "ntp.h"
#include "ntp_assert.h"
#include "ntp_control_server.h"
#include "ntp_io.h"
#include "ntp_malloc.h"
#include "ntp_peer.h"
#include "ntp_status.h"
#include "ntp_stdlib.h"
#include "ntp_syslog.h"
#include "ntp_timer.h"

// The drivers built so far; every other type stays refclock_none.
extern const struct refclock refclock_local;
extern const struct refclock refclock_shm;
extern const struct refclock refclock_pst;
extern const struct refclock refclock_wwvb;
extern const struct refclock refclock_atom;
extern const struct refclock refclock_ulink;
extern const struct refclock refclock_nmea;
extern const struct refclock refclock_arc;
extern const struct refclock refclock_jjy;
extern const struct refclock refclock_neoclock4x;
extern const struct refclock refclock_true;
extern const struct refclock refclock_arbiter;
extern const struct refclock refclock_leitch;
extern const struct refclock refclock_hpgps;
extern const struct refclock refclock_palisade;
extern const struct refclock refclock_chronolog;
extern const struct refclock refclock_dumbclock;
extern const struct refclock refclock_zyfer;
extern const struct refclock refclock_acts;
extern const struct refclock refclock_jupiter;
extern const struct refclock refclock_as2201;
extern const struct refclock refclock_heath;
extern const struct refclock refclock_hopfser;
extern const struct refclock refclock_hopfpci;
extern const struct refclock refclock_datum;
extern const struct refclock refclock_pcf;
extern const struct refclock refclock_fg;
extern const struct refclock refclock_irig;
extern const struct refclock refclock_chu;
extern const struct refclock refclock_oncore;
extern const struct refclock refclock_wwv;

// Every slot is null, so refclock_newpeer refuses a type with this row for want of a clock_start,
// and the other callers skip its empty slots.
const struct refclock refclock_none = {};

namespace {

// Valid types are 0 to 45. The count is also kept in a u_char, so it cannot grow past 255.
constexpr int kTypes = 46;

}  // namespace

// Not const: the unit tests install fake rows in unbuilt slots.
const struct refclock *refclock_conf[kTypes] = {
    &refclock_none,        // 0 reserved
    &refclock_local,       // 1 undisciplined local clock
    &refclock_none,        // 2
    &refclock_pst,         // 3 PSTI
    &refclock_wwvb,        // 4 Spectracom
    &refclock_true,        // 5 TrueTime
    &refclock_irig,        // 6 IRIG audio
    &refclock_chu,         // 7 CHU
    &refclock_none,        // 8
    &refclock_none,        // 9
    &refclock_as2201,      // 10 Austron 2201
    &refclock_arbiter,     // 11 Arbiter
    &refclock_none,        // 12
    &refclock_leitch,      // 13 Leitch
    &refclock_none,        // 14
    &refclock_none,        // 15
    &refclock_none,        // 16
    &refclock_datum,       // 17 Datum
    &refclock_acts,        // 18 ACTS modem
    &refclock_heath,       // 19 Heath
    &refclock_nmea,        // 20 NMEA
    &refclock_none,        // 21
    &refclock_atom,        // 22 PPS
    &refclock_none,        // 23
    &refclock_none,        // 24
    &refclock_none,        // 25
    &refclock_hpgps,       // 26 HP GPS
    &refclock_arc,         // 27 Arcron
    &refclock_shm,         // 28 shared memory
    &refclock_palisade,    // 29 Palisade
    &refclock_oncore,      // 30 Oncore
    &refclock_jupiter,     // 31 Jupiter
    &refclock_chronolog,   // 32 Chrono-log
    &refclock_dumbclock,   // 33 dumb clock
    &refclock_ulink,       // 34 Ultralink
    &refclock_pcf,         // 35 PCF
    &refclock_wwv,         // 36 WWV audio
    &refclock_fg,          // 37 Forum Graphic
    &refclock_hopfser,     // 38 hopf serial
    &refclock_hopfpci,     // 39 hopf PCI
    &refclock_jjy,         // 40 JJY
    &refclock_none,        // 41
    &refclock_zyfer,       // 42 Zyfer
    &refclock_none,        // 43
    &refclock_neoclock4x,  // 44 NeoClock4X
    &refclock_none,        // 45
};

const u_char num_refclock_conf = kTypes;

// An empty entry ends the list, so at most nine numbers leave room for that end inside the array.
const char *sys_phone[10] = {};

namespace {

bool is_refclock_address(const sockaddr_u *srcadr)
{
    return srcadr != nullptr && ISREFCLOCKADR(srcadr);
}

// The running clock association of a pseudo address, or none.
struct peer *clock_peer(sockaddr_u *srcadr)
{
    if (!is_refclock_address(srcadr))
        return nullptr;
    return findexistingpeer(srcadr, nullptr, nullptr, -1, 0);
}

// The type comes from one address byte and can be as large as 255. Types from 46 up get the empty
// row, so callers need to test only the slot and never the index.
const struct refclock *row_of(unsigned type)
{
    return type < num_refclock_conf ? refclock_conf[type] : &refclock_none;
}

// Only settings whose CLK_HAVE* bit is set are changed; the rest keep their values. Stratum and
// reference identifier are written to both the clock and the association, which each hold a copy.
void apply_fudge(struct peer *peer, struct refclockproc *pp, const struct refclockstat *in)
{
    if (in->haveflags & CLK_HAVETIME1)
        pp->fudgetime1 = in->fudgetime1;
    if (in->haveflags & CLK_HAVETIME2)
        pp->fudgetime2 = in->fudgetime2;
    // Only the low byte survives: a fudgeval1 of 259 (0x103) sets stratum 3.
    if (in->haveflags & CLK_HAVEVAL1)
        peer->stratum = pp->stratum = static_cast<u_char>(in->fudgeval1 & 0xff);
    if (in->haveflags & CLK_HAVEVAL2)
        peer->refid = pp->refid = in->fudgeval2;
    static constexpr struct {
        u_char have, flag;
    } kFlags[] = {{CLK_HAVEFLAG1, CLK_FLAG1},
                  {CLK_HAVEFLAG2, CLK_FLAG2},
                  {CLK_HAVEFLAG3, CLK_FLAG3},
                  {CLK_HAVEFLAG4, CLK_FLAG4}};
    for (const auto &f : kFlags) {
        if (!(in->haveflags & f.have))
            continue;
        // Each flag named in haveflags is replaced, so a present flag with a zero bit is switched
        // off. With 0x05 stored, CLK_HAVEFLAG2 and CLK_HAVEFLAG3 present and flags 0x02, flag 2
        // goes on (0x07), then flag 3 goes off (0x03), and flag 1 is untouched.
        pp->sloppyclockflag =
            static_cast<u_char>((pp->sloppyclockflag & ~f.flag) | (in->flags & f.flag));
    }
}

// Stratum and identifier are always marked present, but a fudge time only when it is not zero and
// a flag only when it is on. A missing bit therefore means zero or off. The leap and kv_list
// members are not written here.
void fill_status(const struct refclockproc *pp, struct refclockstat *out)
{
    out->fudgeval1 = pp->stratum;
    out->fudgeval2 = pp->refid;
    // This assignment discards the bits the record held before, so it has to come ahead of the |=
    // steps below.
    out->haveflags = CLK_HAVEVAL1 | CLK_HAVEVAL2;
    out->fudgetime1 = pp->fudgetime1;
    if (out->fudgetime1 != 0.0)
        out->haveflags |= CLK_HAVETIME1;
    out->fudgetime2 = pp->fudgetime2;
    if (out->fudgetime2 != 0.0)
        out->haveflags |= CLK_HAVETIME2;
    out->flags = pp->sloppyclockflag;
    if (out->flags & CLK_FLAG1)
        out->haveflags |= CLK_HAVEFLAG1;
    if (out->flags & CLK_FLAG2)
        out->haveflags |= CLK_HAVEFLAG2;
    if (out->flags & CLK_FLAG3)
        out->haveflags |= CLK_HAVEFLAG3;
    if (out->flags & CLK_FLAG4)
        out->haveflags |= CLK_HAVEFLAG4;
    out->timereset = static_cast<u_int32>(current_time - pp->timestarted);
    out->polls = static_cast<u_int32>(pp->polls);
    out->noresponse = static_cast<u_int32>(pp->noreply);
    out->badformat = static_cast<u_int32>(pp->badformat);
    out->baddata = static_cast<u_int32>(pp->baddata);
    out->lastevent = pp->lastevent;
    out->currentstatus = pp->currentstatus;
    out->type = pp->type;
    out->clockdesc = pp->clockdesc;
    out->lencode = static_cast<u_short>(pp->lencode);
    // This points into the clock's own buffer and is no copy: the text changes with the next time
    // code and is gone once refclock_unpeer frees the clock.
    out->p_lastcode = pp->a_lastcode;
}

}  // namespace

void init_refclock(void)
{
    for (int i = 0; i < num_refclock_conf; i++) {
        if (refclock_conf[i]->clock_init != nullptr)
            refclock_conf[i]->clock_init();
    }
}

// The clock state is built completely before clock_start runs, because the driver reaches it
// through peer->procptr, for instance in refclock_attach. On a refusal nothing stays allocated and
// procptr is null or as the caller left it.
int refclock_newpeer(struct peer *peer)
{
    if (!is_refclock_address(&peer->srcadr)) {
        msyslog(LOG_ERR, "refclock_newpeer: clock address %s invalid", stoa(&peer->srcadr));
        return 0;
    }
    const unsigned clktype = REFCLOCKTYPE(&peer->srcadr);
    const int unit = static_cast<int>(REFCLOCKUNIT(&peer->srcadr));
    if (clktype >= num_refclock_conf || refclock_conf[clktype]->clock_start == nullptr) {
        msyslog(LOG_ERR, "refclock_newpeer: clock type %d invalid\n", static_cast<int>(clktype));
        return 0;
    }
    // The holder gives up ownership here, and from now on the raw pointer in procptr is the owner.
    struct refclockproc *pp = refclock_unit_new<struct refclockproc>().release();
    peer->procptr = pp;  // until refclock_unpeer takes it back
    peer->refclktype = static_cast<u_char>(clktype);
    peer->refclkunit = static_cast<u_char>(unit);
    peer->flags |= FLAG_REFCLOCK;
    peer->leap = LEAP_NOTINSYNC;
    // These are starting values, set before clock_start so that a driver can replace them.
    peer->stratum = STRATUM_REFCLOCK;
    peer->ppoll = peer->maxpoll;
    pp->type = static_cast<u_char>(clktype);
    pp->conf = refclock_conf[clktype];
    pp->timestarted = current_time;
    // The zero-filled record would say descriptor 0, which refclock_detach would take for an open
    // device. The value has to be -1 before the driver can fail.
    pp->io.fd = -1;
    peer->pmode = peer->hmode == MODE_ACTIVE ? MODE_PASSIVE : MODE_SERVER;

    // A failed start goes through the normal shutdown, so a driver's clock_shutdown must cope with
    // a half-made clock: no device (io.fd is -1) or no unit record (unitptr is null).
    if (!pp->conf->clock_start(unit, peer)) {
        refclock_unpeer(peer);
        return 0;
    }
    // The identifier is copied only now because clock_start may have set it in the clock state.
    peer->refid = pp->refid;
    return 1;
}

// The holder takes the clock state over and frees it on return, after the driver's shutdown has
// run. An association without clock state is left alone, so a second call does nothing.
void refclock_unpeer(struct peer *peer)
{
    // The driver's shutdown still finds the clock state behind procptr.
    refclock_unit<struct refclockproc> pp(peer->procptr);
    if (pp == nullptr)
        return;
    // The row noted at the start is preferred to the table, whose entries can be replaced while a
    // clock runs.
    const struct refclock *row = pp->conf != nullptr ? pp->conf : row_of(peer->refclktype);
    if (row->clock_shutdown != nullptr)
        row->clock_shutdown(peer->refclkunit, peer);
    // The pointer is cleared just before the holder frees the state, so the association is not
    // left with a dangling one.
    peer->procptr = nullptr;
}

void refclock_control(sockaddr_u *srcadr, const struct refclockstat *in, struct refclockstat *out)
{
    struct peer *peer = clock_peer(srcadr);
    if (peer == nullptr)
        return;
    // An association found under a clock address must have its state; a missing one counts as a
    // broken program here, while refclock_buginfo just returns.
    INSIST(peer->procptr != 0L);
    struct refclockproc *pp = peer->procptr;
    // Settings go in before the status is read, so a call with both records reports the new
    // values.
    if (in != nullptr)
        apply_fudge(peer, pp, in);
    if (out != nullptr)
        fill_status(pp, out);
    // The driver comes last: it sees the fudge values already applied and can change or extend the
    // status. Either record may be null when it is called.
    const struct refclock *row = row_of(REFCLOCKTYPE(srcadr));
    if (row->clock_control != nullptr)
        row->clock_control(static_cast<int>(REFCLOCKUNIT(srcadr)), in, out, peer);
}

void refclock_buginfo(sockaddr_u *srcadr, struct refclockbug *bug)
{
    struct peer *peer = clock_peer(srcadr);
    if (peer == nullptr || peer->procptr == nullptr)
        return;
    struct refclockproc *pp = peer->procptr;
    bug->nvalues = 8;
    // Bits 0 to 5 mark year, day, hour, minute, second and nsec as signed. The start of the year
    // and coderecv, values 6 and 7, are unsigned.
    bug->svalues = 0x3F;
    bug->values[0] = static_cast<u_int32>(pp->year);
    bug->values[1] = static_cast<u_int32>(pp->day);
    bug->values[2] = static_cast<u_int32>(pp->hour);
    bug->values[3] = static_cast<u_int32>(pp->minute);
    bug->values[4] = static_cast<u_int32>(pp->second);
    bug->values[5] = static_cast<u_int32>(pp->nsec);
    bug->values[6] = static_cast<u_int32>(pp->yearstart);
    bug->values[7] = static_cast<u_int32>(pp->coderecv);
    // Bits 2 to 31 are set because the ring slots are offsets that can be negative; times 0 and 1
    // are time stamps and stay unsigned.
    bug->stimes = 0xfffffffcu;
    bug->times[0] = pp->lastref;
    bug->times[1] = pp->lastrec;
    // The record holds 32 times: the two stamps and the first 30 ring slots.
    bug->ntimes = 32;
    for (int u = 2; u < bug->ntimes; u++)
        DTOLFP(pp->filter[u - 2], &bug->times[u]);
    const struct refclock *row = row_of(REFCLOCKTYPE(srcadr));
    if (row->clock_buginfo != nullptr)
        row->clock_buginfo(static_cast<int>(REFCLOCKUNIT(srcadr)), bug, peer);
}

// Counting and reporting are separate: each call counts, but only a code that differs from the
// last one raises an event. Starting from status 0, the codes 1, 1, 0 leave noreply at 2 and
// lastevent at 3, and raise two events, for the first 1 and for the 0.
void refclock_report(struct peer *peer, int code)
{
    struct refclockproc *pp = peer ? peer->procptr : nullptr;
    if (pp == nullptr)
        return;
    switch (code) {
    case CEVNT_TIMEOUT: pp->noreply++; break;
    case CEVNT_BADREPLY: pp->badformat++; break;
    case CEVNT_BADDATE:
    case CEVNT_BADTIME: pp->baddata++; break;
    default: break;
    }
    // The count stops at 15 and does not wrap, so a clock with many events never looks like one
    // with none.
    if (pp->lastevent < 15)
        pp->lastevent++;
    if (pp->currentstatus != code) {
        // The new status is stored before report_event runs, so code reached from there finds the
        // current one.
        pp->currentstatus = static_cast<u_char>(code);
        report_event(PEVNT_CLOCK, peer, ceventstr(code));
    }
}
