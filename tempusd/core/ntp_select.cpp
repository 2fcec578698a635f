// Clock selection: the intersection of the candidates' correctness
// intervals, clustering of the truechimers, the system peer and the
// combined offset of the survivors.
#include <algorithm>
#include <cmath>
#include <cstddef>

#include "ntp.h"
#include "ntp_control_server.h"
#include "ntp_io.h"
#include "ntp_keys.h"
#include "ntp_loopfilter.h"
#include "ntp_malloc.h"
#include "ntp_peer.h"
#include "ntp_proto.h"
#include "ntp_select.h"
#include "ntp_status.h"
#include "ntp_syslog.h"
#include "ntp_sysupdate.h"
#include "ntp_timer.h"

int leap_vote_ins = 0;
int leap_vote_del = 0;

namespace {

// Reference-clock types that selection singles out.
constexpr u_char REFCLK_LOCALCLOCK = 1;  // the undisciplined local clock
constexpr u_char REFCLK_ACTS = 18;       // the modem time service
constexpr u_char REFCLK_ATOM_PPS = 22;   // the PPS clock discipline

// The PPS source takes over only while the combined offset is within this.
constexpr double PPS_MAXOFFSET = 0.4;

struct endpoint {
    double val;  // an interval end, s
    int type;    // -1 lower end, +1 upper end
};

// The working arrays: one block, kept between calls, grown to the table.
void *sel_block = nullptr;
size_t sel_block_size = 0;
peer_select *peers = nullptr;
endpoint *endpoints = nullptr;
int *indx = nullptr;

// The clock-hop threshold: keeps the system peer from flapping between
// two servers that agree within the minimum dispersion.
double sys_clockhop = 0.0;

double pow2(int exponent) { return std::ldexp(1.0, exponent); }

size_t round8(size_t octets) { return (octets + 7) & ~static_cast<size_t>(7); }

// Sizes the block for n associations on the list (plus one for a fallback).
void size_working_arrays(size_t n)
{
    const size_t slots = n + 1;
    const size_t endpoint_size = round8(2 * slots * sizeof(endpoint));
    const size_t peers_size = round8(slots * sizeof(peer_select));
    const size_t indx_size = round8(2 * slots * sizeof(int));
    const size_t octets = endpoint_size + peers_size + indx_size;
    sel_block = ereallocz(sel_block, octets, sel_block_size, 0);
    sel_block_size = octets;
    auto *base = static_cast<char *>(sel_block);
    endpoints = reinterpret_cast<endpoint *>(base);
    peers = reinterpret_cast<peer_select *>(base + endpoint_size);
    indx = reinterpret_cast<int *>(base + endpoint_size + peers_size);
}

// The fallbacks and preferences found while selecting.
struct choice {
    struct peer *orphan = nullptr;  // the orphan parent
    double orphmet = 2.0 * 4294967295.0;
    struct peer *acts = nullptr;    // the first modem clock
    struct peer *local = nullptr;   // the first local clock
    struct peer *pps = nullptr;     // the first PPS truechimer
    struct peer *prefer = nullptr;  // the last prefer survivor
};

// Step 2: candidates and their interval ends; the number of candidates.
int gather_candidates(choice &c)
{
    int nlist = 0;
    for (struct peer *peer = peer_list; peer != nullptr; peer = peer->p_link) {
        peer->new_status = CTL_PST_SEL_REJECT;
        if (peer_unfit(peer))
            continue;

        // An orphan parent wins by the lowest address-derived metric, and
        // only against this host's own on the same endpoint.
        if (peer->stratum == sys_orphan) {
            const u_int32 localmet = peer->dstadr ? peer->dstadr->addr_refid : 0xFFFFFFFFu;
            const u_int32 peermet = addr2refid(&peer->srcadr);
            if (peermet < localmet && peermet < c.orphmet) {
                c.orphan = peer;
                c.orphmet = peermet;
            }
            continue;
        }
        if (peer->stratum > sys_orphan)
            continue;

        if (!(peer->flags & FLAG_PREFER) && (peer->flags & FLAG_REFCLOCK) &&
            (peer->refclktype == REFCLK_LOCALCLOCK || peer->refclktype == REFCLK_ACTS)) {
            if (current_time > orphwait) {
                struct peer *&slot = peer->refclktype == REFCLK_LOCALCLOCK ? c.local : c.acts;
                if (slot == nullptr)
                    slot = peer;
            }
            continue;
        }

        peer->new_status = CTL_PST_SEL_FALSETICK;
        const double h = root_distance(peer);
        peers[nlist].peer = peer;
        peers[nlist].error = peer->jitter;
        peers[nlist].synch = h;
        peers[nlist].seljit = 0.0;
        endpoints[2 * nlist] = endpoint{peer->offset - h, -1};
        endpoints[2 * nlist + 1] = endpoint{peer->offset + h, 1};
        nlist++;
    }
    return nlist;
}

// Step 3: the endpoint index in ascending order of value.
void sort_endpoints(int nl2)
{
    for (int i = 0; i < nl2; i++)
        indx[i] = i;
    for (int i = 0; i < nl2; i++) {
        int k = i;
        for (int j = i + 1; j < nl2; j++) {
            if (endpoints[indx[j]].val < endpoints[indx[k]].val)
                k = j;
        }
        std::swap(indx[i], indx[k]);
    }
    if (debug > 2) {
        for (int i = 0; i < nl2; i++)
            mprintf("select: endpoint %2d %.6f\n", endpoints[indx[i]].type, endpoints[indx[i]].val);
    }
}

// Step 4: the intersection interval of the most candidates that agree.
void intersect(int nlist, double &low, double &high)
{
    const int nl2 = 2 * nlist;
    low = 1e9;
    high = -1e9;
    for (int allow = 0; 2 * allow < nlist; allow++) {
        int n = 0;
        for (int i = 0; i < nl2; i++) {
            low = endpoints[indx[i]].val;
            n -= endpoints[indx[i]].type;
            if (n >= nlist - allow)
                break;
        }
        n = 0;
        for (int j = nl2 - 1; j >= 0; j--) {
            high = endpoints[indx[j]].val;
            n += endpoints[indx[j]].type;
            if (n >= nlist - allow)
                break;
        }
        if (high > low)
            break;
    }
}

// Step 5: keeps the truechimers in order, taking PPS sources aside.
int keep_truechimers(int nlist, double low, double high, choice &c)
{
    int j = 0;
    for (int i = 0; i < nlist; i++) {
        struct peer *peer = peers[i].peer;
        const double h = peers[i].synch;
        const bool falseticker = high <= low || peer->offset + h < low || peer->offset - h > high;
        if (falseticker && !(peer->flags & FLAG_TRUE))
            continue;
        if (peer->flags & FLAG_PPS) {
            if (c.pps == nullptr)
                c.pps = peer;
            continue;
        }
        peers[j++] = peers[i];
    }
    return j;
}

// Step 8: drops the worst outlier until the survivors agree within their
// own jitter or too few remain; the number left.
int cluster(int nlist)
{
    for (;;) {
        double d = 1e9;
        double e = -1e9;
        double g = 0.0;
        int k = 0;
        for (int i = 0; i < nlist; i++) {
            if (peers[i].error < d)
                d = peers[i].error;
            peers[i].seljit = 0.0;
            if (nlist > 1) {
                double f = 0.0;
                for (int j = 0; j < nlist; j++) {
                    const double diff = peers[j].peer->offset - peers[i].peer->offset;
                    f += diff * diff;
                }
                peers[i].seljit = std::sqrt(f / (nlist - 1));
            }
            if (peers[i].seljit * peers[i].synch > e) {
                g = peers[i].seljit;
                e = peers[i].seljit * peers[i].synch;
                k = i;
            }
        }
        g = std::max(g, pow2(sys_precision));
        if (nlist <= std::max(1, sys_minclock) || g <= d ||
            (peers[k].peer->flags & (FLAG_TRUE | FLAG_PREFER)))
            return nlist;
        if (debug > 2)
            mprintf("select: drop %s seljit %.6f jit %.6f\n", stoa(&peers[k].peer->srcadr), g, d);
        if (nlist > sys_maxclock)
            peers[k].peer->new_status = CTL_PST_SEL_BACKUP;
        for (int j = k + 1; j < nlist; j++)
            peers[j - 1] = peers[j];
        nlist--;
    }
}

// Step 9: marks the survivors, counts their leap votes; the index of the
// survivor with the least metric.
int tally_survivors(int nlist, choice &c)
{
    leap_vote_ins = 0;
    leap_vote_del = 0;
    int speer = 0;
    double smaxmet = 0.0;
    for (int i = 0; i < nlist; i++) {
        struct peer *peer = peers[i].peer;
        peer->unreach = 0;
        peer->new_status = CTL_PST_SEL_CANDIDATE;
        sys_survivors++;
        // A reference clock's word on a leap second is everyone's.
        if (peer->leap == LEAP_ADDSECOND) {
            if (peer->flags & FLAG_REFCLOCK)
                leap_vote_ins = nlist;
            else if (leap_vote_ins < nlist)
                leap_vote_ins++;
        }
        if (peer->leap == LEAP_DELSECOND) {
            if (peer->flags & FLAG_REFCLOCK)
                leap_vote_del = nlist;
            else if (leap_vote_del < nlist)
                leap_vote_del++;
        }
        if (peer->flags & FLAG_PREFER)
            c.prefer = peer;
        const double metric = peers[i].seljit * peers[i].synch + peer->stratum * sys_mindisp;
        if (i == 0 || metric < smaxmet) {
            smaxmet = metric;
            speer = i;
        }
    }
    return speer;
}

// Step 10: the metric's candidate, or the old system peer while the two
// agree within the shrinking clock-hop threshold.
struct peer *with_hysteresis(struct peer *candidate, struct peer *osys_peer, int speer)
{
    if (osys_peer == nullptr || osys_peer == candidate) {
        sys_clockhop = 0.0;
        return candidate;
    }
    // Only a survivor may stay: an old system peer that failed or was
    // clustered away has lost its claim.
    if (osys_peer->new_status != CTL_PST_SEL_CANDIDATE) {
        sys_clockhop = 0.0;
        return candidate;
    }
    const double x = std::fabs(candidate->offset - osys_peer->offset);
    if (x < sys_mindisp) {
        if (sys_clockhop == 0.0)
            sys_clockhop = sys_mindisp;
        else
            sys_clockhop *= 0.5;
        if (debug)
            mprintf("select: clockhop %d %.6f %.6f\n", speer, x, sys_clockhop);
        if (x < sys_clockhop)
            return osys_peer;
        sys_clockhop = 0.0;
        return candidate;
    }
    sys_clockhop = 0.0;
    return candidate;
}

void copy_status()
{
    for (struct peer *peer = peer_list; peer != nullptr; peer = peer->p_link)
        peer->status = peer->new_status;
}

}  // namespace

double root_distance(struct peer *peer)
{
    const double dtemp = (peer->delay + peer->rootdelay) / 2 + pow2(peer->precision) +
                         pow2(sys_precision) +
                         clock_phi * static_cast<double>(current_time - peer->update) +
                         peer->rootdisp + peer->jitter;
    return std::max(dtemp, sys_mindisp);
}

void clock_combine(peer_select *list, int npeers, int syspeer)
{
    double y = 0.0;
    double z = 0.0;
    double w = 0.0;
    for (int i = 0; i < npeers; i++) {
        const double x = 1.0 / list[i].synch;
        const double off = list[i].peer->offset;
        const double d = off - list[syspeer].peer->offset;
        y += x;
        z += x * off;
        w += x * d * d;
    }
    sys_offset = z / y;
    sys_jitter = std::sqrt(w / y + list[syspeer].seljit * list[syspeer].seljit);
}

void clock_select(void)
{
    struct peer *const osys_peer = sys_peer;
    sys_survivors = 0;
    size_t n = 0;
    for (struct peer *peer = peer_list; peer != nullptr; peer = peer->p_link)
        n++;
    size_working_arrays(n);

    choice c;
    int nlist = gather_candidates(c);
    sort_endpoints(2 * nlist);
    double low = 0.0;
    double high = 0.0;
    intersect(nlist, low, high);
    nlist = keep_truechimers(nlist, low, high, c);

    // Without a truechimer a fallback stands in: modem, local clock, orphan parent.
    if (nlist == 0) {
        peers[0].error = 0.0;
        peers[0].synch = sys_mindisp;
        peers[0].seljit = 0.0;
        struct peer *fallback = c.acts ? c.acts : c.local ? c.local : c.orphan;
        if (fallback != nullptr) {
            peers[0].peer = fallback;
            nlist = 1;
        }
    }

    for (int i = 0; i < nlist; i++) {
        peers[i].peer->new_status = CTL_PST_SEL_OUTLYER;
        if (debug > 1)
            mprintf("select: survivor %s %f\n", stoa(&peers[i].peer->srcadr), peers[i].synch);
    }

    nlist = cluster(nlist);
    const int speer = tally_survivors(nlist, c);

    struct peer *typesystem = nullptr;
    if (nlist > 0 && nlist >= sys_minsane)
        typesystem = with_hysteresis(peers[speer].peer, osys_peer, speer);

    if (typesystem != nullptr) {
        if (c.prefer == nullptr) {
            typesystem->new_status = CTL_PST_SEL_SYSPEER;
            clock_combine(peers, sys_survivors, speer);
        } else {
            typesystem = c.prefer;
            sys_clockhop = 0.0;
            typesystem->new_status = CTL_PST_SEL_SYSPEER;
            sys_offset = typesystem->offset;
            sys_jitter = typesystem->jitter;
        }
        if (debug)
            mprintf("select: combine offset %.9f jitter %.9f\n", sys_offset, sys_jitter);
    }

    if (c.pps != nullptr && std::fabs(sys_offset) < PPS_MAXOFFSET) {
        const bool pps_discipline = c.pps->refclktype == REFCLK_ATOM_PPS;
        if (!pps_discipline || c.prefer != nullptr || (typesystem == nullptr && sys_minsane == 0)) {
            typesystem = c.pps;
            sys_clockhop = 0.0;
            typesystem->new_status = CTL_PST_SEL_PPS;
            sys_offset = typesystem->offset;
            sys_jitter = typesystem->jitter;
            if (debug)
                mprintf("select: pps offset %.9f jitter %.9f\n", sys_offset, sys_jitter);
        }
    }

    if (typesystem == nullptr) {
        if (osys_peer != nullptr) {
            if (sys_orphwait > 0)
                orphwait = current_time + static_cast<u_long>(sys_orphwait);
            report_event(EVNT_NOPEER, nullptr, nullptr);
        }
        sys_peer = nullptr;
        copy_status();
        return;
    }

    // Nothing new from the system peer since the last update.
    if (typesystem->epoch <= sys_epoch)
        return;

    if (typesystem != osys_peer)
        report_event(PEVNT_NEWPEER, typesystem, nullptr);
    copy_status();
    clock_update(typesystem);
}
