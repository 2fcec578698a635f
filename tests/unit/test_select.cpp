// Clock selection (intersection, clustering, the system peer and its
// fallbacks, combining) and the system variable update that follows it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <unistd.h>
#include <vector>

#include "ntp.h"
#include "ntp_control_server.h"
#include "ntp_crypto.h"
#include "ntp_io.h"
#include "ntp_keys.h"
#include "ntp_leapsec.h"
#include "ntp_loopfilter.h"
#include "ntp_peer.h"
#include "ntp_proto.h"
#include "ntp_select.h"
#include "ntp_status.h"
#include "ntp_systime.h"
#include "ntp_sysupdate.h"
#include "ntp_timer.h"
#include "tempusd.h"
#include "test_addr.h"
#include "seam.h"

namespace {

// One call of the report_event substitute. The message text is not kept, and reported() looks only
// at the code.
struct Event {
    int code;
    struct peer *peer;
};

// An association without an entry counts as fit, so a test names only the ones it wants refused.
// The keys are addresses, which a later test's peers may get again, so the map has to be emptied
// for each test.
std::map<const struct peer *, int> unfit;  // fitness bits by association
std::vector<Event> events;
std::vector<struct peer *> updates;  // clock_update calls
// The Update tests use 1 for a slew, 2 for a step, 0 for an ignored offset and -1 for a panic.
int verdict = 1;                     // what local_clock answers
std::vector<double> offsets_disciplined;
int clear_all_calls = 0;
int reset_frame_calls = 0;
int crypto_updates = 0;
std::vector<int> leaps_added;  // insert argument of leapsec_add_dyn
std::vector<int> polls_updated;

}  // namespace

extern "C" {
int TEMPUS_WRAP(peer_unfit)(struct peer *p)
{
    auto it = unfit.find(p);
    return it == unfit.end() ? 0 : it->second;
}
void TEMPUS_WRAP(report_event)(int code, struct peer *p, const char *)
{
    events.push_back({code, p});
}
// Selection alone: the update only installs the system peer.
void TEMPUS_WRAP(clock_update)(struct peer *p)
{
    updates.push_back(p);
    // sys_epoch has to follow the installed peer: without it a second selection could not tell an
    // old sample from a newer one, which the test of repeated updates depends on.
    sys_peer = p;
    sys_epoch = p->epoch;
}
// The function itself, called directly by the Update tests, while the calls made by clock_select()
// land in the substitute above.
void TEMPUS_REAL(clock_update)(struct peer *p);
int TEMPUS_WRAP(local_clock)(struct peer *, double offset)
{
    offsets_disciplined.push_back(offset);
    return verdict;
}
void TEMPUS_WRAP(clear_all)() { ++clear_all_calls; }
void TEMPUS_WRAP(poll_update)(struct peer *, u_char mpoll) { polls_updated.push_back(mpoll); }
bool TEMPUS_WRAP(leapsec_add_dyn)(int insert, u_int32, const time_t *)
{
    leaps_added.push_back(insert);
    return true;
}
void TEMPUS_WRAP(leapsec_reset_frame)() { ++reset_frame_calls; }
void TEMPUS_WRAP(crypto_update)() { ++crypto_updates; }
}

namespace {

// Copies the four bytes in memory order, so the result compares equal to an identifier stored as
// bytes, whatever the byte order of the host. The argument must have at least four readable bytes;
// a terminating zero may be one of them.
u_int32 refid_of(const char *four)
{
    u_int32 id;
    std::memcpy(&id, four, sizeof id);
    return id;
}

// Fixture for code that works on global variables. SetUp() gives these known values, add() builds
// the association list, and select() runs one round of selection on it. The globals hold plain
// pointers to the peers, while the fixture owns them.
class Selection : public ::testing::Test {
protected:
    // Each peer is allocated on its own, so its address stays the same when the vector grows. The
    // list links, sys_peer and the keys of unfit rely on that.
    std::vector<std::unique_ptr<struct peer>> owned;
    // The local endpoint shared by the associations that add() makes. Its addr_refid is zero until
    // the orphan test sets it.
    endpt ep{};

    // One test also calls this in a loop, so it must reset whatever a previous round changed. It
    // unlinks the peers but does not free them.
    void SetUp() override
    {
        unfit.clear();
        events.clear();
        updates.clear();
        offsets_disciplined.clear();
        polls_updated.clear();
        leaps_added.clear();
        clear_all_calls = reset_frame_calls = crypto_updates = 0;
        verdict = 1;
        peer_list = nullptr;
        sys_peer = nullptr;
        // Lower than the epoch of any association made by add(), so the first selection finds a
        // newer sample.
        sys_epoch = 0;
        sys_offset = sys_jitter = 0;
        sys_survivors = 0;
        current_time = 10000;
        orphwait = 0;
        // Above the usual strata of these tests, so their associations are ordinary servers. Only
        // the orphan test lowers it, to the stratum of its own associations.
        sys_orphan = 17;
        sys_orphwait = 300;
        // With this minimum a set of three survivors is not clustered further. The clustering test
        // lowers it to 1.
        sys_minclock = 3;
        sys_maxclock = 10;
        sys_minsane = 1;
        // One millisecond: the floor of the root distance and also the first clock hop threshold.
        sys_mindisp = 0.001;
        // 2^-30 s is about a nanosecond, so precision adds next to nothing to the distances that
        // tests choose.
        sys_precision = -30;
        clock_phi = 15e-6;
        sys_leap = LEAP_NOTINSYNC;
        sys_stratum = STRATUM_UNSPEC;
        sys_poll = 6;
        waitsync_fd_to_close = -1;
        crypto_flags = 0;
        leapsec = 0;
    }

    // Runs before the members are destroyed, so the globals never point at freed peers.
    void TearDown() override
    {
        peer_list = nullptr;
        sys_peer = nullptr;
    }

    // An association on the list whose root distance is about synch and
    // whose correctness interval is offset +- synch. Appended at the end.
    struct peer *add(const char *addr, double offset, double synch, u_char stratum = 2,
                     u_int flags = 0)
    {
        owned.push_back(std::make_unique<struct peer>());
        struct peer *p = owned.back().get();
        *p = peer{};
        p->srcadr = addr4(addr);
        p->offset = offset;
        // The delays are zero and the sample is fresh, so the root distance is synch plus about 3
        // ns: 1 ns of jitter and twice 2^-30 s.
        p->rootdisp = synch;
        p->jitter = 1e-9;
        p->precision = -30;
        p->stratum = stratum;
        p->flags = flags;
        p->update = current_time;
        p->epoch = 1;
        p->minpoll = 6;
        p->maxpoll = 10;
        p->dstadr = &ep;
        // Walks the links themselves rather than the peers, so an empty list needs no special
        // case. Appending keeps the order of the add() calls, which decides between equals in the
        // clustering test.
        struct peer **tail = &peer_list;
        while (*tail)
            tail = &(*tail)->p_link;
        *tail = p;
        return p;
    }

    // A second later, the next selection sees a newer sample of every association.
    void select()
    {
        // The time must advance before it is copied into the epochs; otherwise they would equal
        // the sys_epoch of the previous round and no update would follow.
        current_time++;
        for (struct peer *p = peer_list; p; p = p->p_link)
            p->epoch = p->update = current_time;
        clock_select();
    }

    static bool reported(int code)
    {
        for (const auto &e : events)
            if (e.code == code)
                return true;
        return false;
    }
};

TEST_F(Selection, RootDistance)
{
    struct peer *p = add("192.0.2.1", 0, 0.0);
    p->delay = 0.020;
    p->rootdelay = 0.030;
    p->rootdisp = 0.005;
    p->jitter = 0.002;
    p->precision = -10;
    p->update = current_time - 100;
    p->disp = 5.0;  // not part of it
    // Half of 50 ms, 2^-10 and 2^-30 s, 15 ppm over 100 s, 5 ms and 2 ms.
    EXPECT_DOUBLE_EQ(root_distance(p), 0.03447656343132258);

    *p = peer{};
    // A precision of zero would stand for 2^0, a whole second, and hide the minimum being tested.
    p->precision = -30;
    // Left at zero, the sample would be 10000 s old and add 0.15 s at 15 ppm, again above the
    // minimum.
    p->update = current_time;
    EXPECT_EQ(root_distance(p), sys_mindisp) << "raised to the minimum dispersion";
}

TEST_F(Selection, CombineWeighsByInverseDistance)
{
    struct peer a {
    }, b{};
    a.offset = 0.010;
    b.offset = 0.040;
    peer_select list[2] = {{&a, 0.1, 0, 0.003}, {&b, 0.2, 0, 0.004}};
    // The last argument is the index of the reference entry. With 0, the jitter is built from the
    // distance of b's offset to a's and from a's own 0.003; b's 0.004 plays no part.
    clock_combine(list, 2, 0);
    // Weights 10 and 5: (0.1 + 0.2) / 15. Jitter: sqrt(5 x 0.03^2 / 15 + 0.003^2).
    EXPECT_NEAR(sys_offset, 0.02, 1e-15);
    EXPECT_NEAR(sys_jitter, 0.017578395831246946, 1e-15);
}

TEST_F(Selection, FalsetickerOutsideTheIntersection)
{
    // The intervals are 0 to 2, 1 to 3 and 10 to 12. The first two share 1 to 2, a majority of
    // three, and the last one does not touch it.
    struct peer *a = add("192.0.2.1", 1.0, 1.0);
    struct peer *b = add("192.0.2.2", 2.0, 1.0);
    struct peer *c = add("192.0.2.3", 11.0, 1.0);
    select();
    EXPECT_EQ(c->status, CTL_PST_SEL_FALSETICK);
    EXPECT_EQ(sys_survivors, 2);
    // Both have the same stratum and distance, so the test does not fix which of them wins.
    EXPECT_EQ(a->status == CTL_PST_SEL_SYSPEER || b->status == CTL_PST_SEL_SYSPEER, true);
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_NEAR(sys_offset, 1.5, 1e-6) << "the two truechimers combined";

    // The same with the third marked true: everyone survives.
    c->flags |= FLAG_TRUE;
    // Forgets the earlier choice, so that this round is not influenced by an old system peer.
    sys_peer = nullptr;
    select();
    EXPECT_EQ(c->status, CTL_PST_SEL_CANDIDATE);
    EXPECT_EQ(sys_survivors, 3);
}

TEST_F(Selection, UnfitAndTooHighStrataAreRejected)
{
    struct peer *a = add("192.0.2.1", 0.001, 0.01);
    // Differs from a only in its stratum, 18 against a sys_orphan of 17. The peer_unfit substitute
    // finds it fit, so clock_select() itself must turn it away.
    struct peer *b = add("192.0.2.2", 0.001, 0.01, 18);
    struct peer *c = add("192.0.2.3", 0.001, 0.01);
    unfit[c] = peer_unreach;
    select();
    EXPECT_EQ(a->status, CTL_PST_SEL_SYSPEER);
    EXPECT_EQ(b->status, CTL_PST_SEL_REJECT);
    EXPECT_EQ(c->status, CTL_PST_SEL_REJECT);
}

TEST_F(Selection, TooFewSaneSurvivorsLoseTheSystemPeer)
{
    struct peer *a = add("192.0.2.1", 0.001, 0.01);
    select();
    ASSERT_EQ(sys_peer, a);
    EXPECT_EQ(a->status, CTL_PST_SEL_SYSPEER) << "one truechimer, not clustered away";
    EXPECT_FALSE(reported(EVNT_NOPEER));

    // The single survivor is still a truechimer but no longer enough, which is why it ends as a
    // candidate and not as a reject.
    sys_minsane = 2;
    select();
    EXPECT_EQ(sys_peer, nullptr);
    EXPECT_EQ(a->status, CTL_PST_SEL_CANDIDATE);
    EXPECT_TRUE(reported(EVNT_NOPEER));
    EXPECT_EQ(orphwait, current_time + 300);

    // Reported once, on the transition only.
    events.clear();
    select();
    EXPECT_FALSE(reported(EVNT_NOPEER));
}

TEST_F(Selection, NewSystemPeerReportedAndUpdatedOnlyWithANewSample)
{
    struct peer *a = add("192.0.2.1", 0.001, 0.01);
    select();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_TRUE(reported(PEVNT_NEWPEER));
    events.clear();
    // Called directly, because select() would renew the epochs. The peer's epoch still equals
    // sys_epoch here.
    clock_select();  // no newer sample
    EXPECT_EQ(updates.size(), 1u);
    select();
    EXPECT_EQ(updates.size(), 2u);
    EXPECT_FALSE(reported(PEVNT_NEWPEER)) << "the same system peer";
    EXPECT_EQ(sys_peer, a);
}

TEST_F(Selection, PreferPeerIsTheSystemPeerWithItsOwnOffset)
{
    add("192.0.2.1", 0.0010, 0.01, 1);
    // Worse than the others in stratum and distance, so only the flag can make it win. Combining
    // with weights 100, 20 and 100 would give about 1.27 ms instead of its own 3 ms.
    struct peer *b = add("192.0.2.2", 0.0030, 0.05, 3, FLAG_PREFER);
    b->jitter = 0.0004;
    add("192.0.2.3", 0.0012, 0.01, 1);
    select();
    EXPECT_EQ(sys_peer, b);
    EXPECT_EQ(b->status, CTL_PST_SEL_SYSPEER);
    EXPECT_EQ(sys_offset, 0.0030);
    EXPECT_EQ(sys_jitter, 0.0004);
}

TEST_F(Selection, ClusteringDropsTheWorstOutlier)
{
    sys_minclock = 1;
    struct peer *a = add("192.0.2.1", 0.0010, 0.05);
    struct peer *b = add("192.0.2.2", 0.0011, 0.05);
    struct peer *c = add("192.0.2.3", 0.0400, 0.05);
    // The 0.1 ms between a and b is ten times this jitter, so even those two do not agree, and
    // clustering continues down to one. The third, about 39 ms away, goes first.
    for (struct peer *p : {a, b, c})
        p->jitter = 1e-5;
    select();
    EXPECT_EQ(c->status, CTL_PST_SEL_OUTLYER);
    EXPECT_EQ(sys_survivors, 1) << "clustered until one is left or they agree";
    EXPECT_EQ(b->status, CTL_PST_SEL_SYSPEER) << "of equals the first is dropped";

    // More truechimers than wanted: the clustered-away become backups.
    sys_maxclock = 1;
    select();
    EXPECT_EQ(c->status, CTL_PST_SEL_BACKUP);
}

TEST_F(Selection, PpsSourceTakesOverNearTheRightTime)
{
    add("192.0.2.1", 0.100, 0.05);
    struct peer *pps = add("127.127.20.0", 0.101, 0.01, 0, FLAG_PPS | FLAG_REFCLOCK);
    pps->refclktype = 20;
    select();
    EXPECT_EQ(sys_peer, pps);
    EXPECT_EQ(pps->status, CTL_PST_SEL_PPS);
    EXPECT_EQ(sys_offset, 0.101);

    // Far off, the other server stays the system peer.
    sys_peer = nullptr;
    sys_epoch = 0;
    // Moves the server to 0.5 s and the PPS source to 0.501 s. They still agree with each other,
    // but both are now too far from zero.
    for (struct peer *p = peer_list; p; p = p->p_link)
        p->offset += 0.4;
    select();
    EXPECT_NE(sys_peer, pps);
    EXPECT_EQ(pps->status, CTL_PST_SEL_REJECT + 1) << "a truechimer, set aside";
}

TEST_F(Selection, PpsSourceOnlyWithinFourTenthsOfASecond)
{
    // The server's offset becomes 0.3999, 0.4001, -0.3999 and -0.4001 s, just inside and just
    // outside the limit on both sides. In the first case the PPS source itself is at 0.4009 s, so
    // its own offset is not what is measured.
    for (const double shift : {0.2999, 0.3001, -0.4999, -0.5001}) {
        // Resetting first takes the old peers off the list, so nothing global points at them when
        // they are freed next.
        SetUp();
        owned.clear();
        add("192.0.2.1", 0.100 + shift, 0.05);
        struct peer *pps = add("127.127.20.0", 0.101 + shift, 0.01, 0, FLAG_PPS | FLAG_REFCLOCK);
        pps->refclktype = 20;
        select();
        const bool near = std::fabs(0.100 + shift) < 0.4;
        EXPECT_EQ(sys_peer == pps, near) << "the combined offset is " << 0.100 + shift;
    }
}

TEST_F(Selection, LocalClockOnlyAsALastResortAfterTheWait)
{
    struct peer *local = add("127.127.1.0", 0.0, 0.01, 10, FLAG_REFCLOCK);
    local->refclktype = 1;
    orphwait = current_time + 100;
    select();
    EXPECT_EQ(sys_peer, nullptr) << "held back while orphwait runs";
    // The wait ends at 10100. The first selection ran at 10001, so this one runs at 10103.
    current_time += 101;
    select();
    EXPECT_EQ(sys_peer, local);
    EXPECT_EQ(sys_offset, 0.0);

    // A real server beats it.
    struct peer *srv = add("192.0.2.1", 0.002, 0.01);
    select();
    EXPECT_EQ(sys_peer, srv);
    EXPECT_EQ(local->status, CTL_PST_SEL_REJECT);
}

TEST_F(Selection, ClockHopThresholdHalvesUntilTheHop)
{
    // a is the system peer; b wins the metric by its lower stratum, within
    // the minimum dispersion of a.
    struct peer *a = add("192.0.2.1", 0.0010, 0.01, 3);
    select();
    ASSERT_EQ(sys_peer, a);
    // The offsets are 0.3 ms apart, which is less than 1 ms and 0.5 ms but more than 0.25 ms, so
    // the third selection hops.
    struct peer *b = add("192.0.2.2", 0.0013, 0.01, 1);
    select();
    EXPECT_EQ(sys_peer, a) << "threshold 1 ms: no hop";
    select();
    EXPECT_EQ(sys_peer, a) << "threshold 0.5 ms: no hop";
    select();
    EXPECT_EQ(sys_peer, b) << "threshold 0.25 ms: the hop";
    EXPECT_EQ(b->status, CTL_PST_SEL_SYSPEER);

    // A far-off winner hops at once.
    struct peer *c = add("192.0.2.3", 0.0030, 0.01, 0);
    c->jitter = 1e-9;
    select();
    EXPECT_EQ(sys_peer, c);
}

TEST_F(Selection, NoHysteresisForAnOldSystemPeerThatNoLongerSurvives)
{
    struct peer *a = add("192.0.2.1", 0.0010, 0.01, 3);
    select();
    ASSERT_EQ(sys_peer, a);
    struct peer *b = add("192.0.2.2", 0.0013, 0.01, 1);
    // Within the minimum dispersion of b, but no longer fit: b at once.
    unfit[a] = peer_unreach;
    // The offsets are those of the previous test, where the first selection kept a. Hysteresis
    // protects an old system peer only while it is among the survivors.
    select();
    EXPECT_EQ(sys_peer, b);
    EXPECT_EQ(a->status, CTL_PST_SEL_REJECT);
    EXPECT_EQ(b->status, CTL_PST_SEL_SYSPEER);
}

TEST_F(Selection, OrphanParentByAddressMetric)
{
    sockaddr_u own = addr4("10.0.0.5");
    // The associations use ep as their local endpoint, so this is the address that theirs are
    // compared with.
    ep.addr_refid = addr2refid(&own);
    // Equal to the stratum of the associations below, which makes them possible orphan parents
    // instead of ordinary servers.
    sys_orphan = 5;
    struct peer *high = add("10.0.0.9", 0.0, 0.01, 5);
    select();
    EXPECT_EQ(sys_peer, nullptr) << "a higher address is no parent";
    EXPECT_EQ(high->status, CTL_PST_SEL_REJECT);

    struct peer *low = add("10.0.0.2", 0.0, 0.01, 5);
    select();
    EXPECT_EQ(sys_peer, low);
    EXPECT_EQ(low->status, CTL_PST_SEL_SYSPEER);
}

TEST_F(Selection, LeapVotesOfTheSurvivors)
{
    struct peer *a = add("192.0.2.1", 0.001, 0.01);
    add("192.0.2.2", 0.001, 0.01);
    struct peer *c = add("192.0.2.3", 0.001, 0.01);
    a->leap = LEAP_ADDSECOND;
    c->leap = LEAP_ADDSECOND;
    select();
    EXPECT_EQ(leap_vote_ins, 2);
    EXPECT_EQ(leap_vote_del, 0);

    // A reference clock speaks for everyone.
    c->flags |= FLAG_REFCLOCK;
    c->leap = LEAP_DELSECOND;
    select();
    // The vote of a still counts once, while the reference clock sets the other count to the
    // number of survivors, three.
    EXPECT_EQ(leap_vote_ins, 1);
    EXPECT_EQ(leap_vote_del, 3);
}

// ---- the system variable update ----

class Update : public Selection {
protected:
    struct peer *p = nullptr;

    void SetUp() override
    {
        // Must come first: it empties the list and resets the offsets that are set below.
        Selection::SetUp();
        init_systime();
        p = add("192.0.2.7", 0.002, 0.01, 2);
        p->refid = refid_of("GPS\0");
        p->rootdelay = 0.010;
        p->delay = 0.004;
        p->rootdisp = 0.003;
        p->disp = 0.001;
        // Overrides the fresh time from add(). A sample 10 s old contributes 0.15 ms to the root
        // dispersion at 15 ppm.
        p->update = current_time - 10;
        p->epoch = 777;
        p->dst.l_ui = 3900000000u;
        sys_offset = 0.002;
        sys_jitter = 0.0005;
    }
};

TEST_F(Update, SystemVariablesFollowTheSystemPeer)
{
    sys_poll = 4;
    TEMPUS_REAL(clock_update)(p);
    EXPECT_EQ(sys_peer, p);
    EXPECT_EQ(sys_epoch, 777u);
    EXPECT_EQ(sys_poll, 6) << "raised into minpoll..maxpoll";
    ASSERT_EQ(polls_updated.size(), 1u);
    EXPECT_EQ(polls_updated[0], 6);
    EXPECT_EQ(sys_stratum, 3);
    // At stratum 2 the identifier comes from the peer's address, not from the refid the peer
    // itself reports.
    EXPECT_EQ(sys_refid, addr2refid(&p->srcadr));
    // Peer dispersions, system jitter, ageing and the size of the offset add up to 6.65 ms, well
    // above the minimum.
    EXPECT_DOUBLE_EQ(sys_rootdisp, 0.003 + 0.001 + 0.0005 + 10 * 15e-6 + 0.002);
    EXPECT_DOUBLE_EQ(sys_rootdelay, 0.014);
    EXPECT_EQ(sys_reftime.l_ui, 3900000000u);
    ASSERT_EQ(offsets_disciplined.size(), 1u);
    EXPECT_EQ(offsets_disciplined[0], 0.002);
}

TEST_F(Update, StrataAndReferenceIdentifiers)
{
    // The new stratum is one more than the peer's, but stops at 16: both 15 and 16 give 16. For
    // strata 0 and 16 the peer's own refid is passed on instead of its address.
    struct Case {
        u_char stratum;
        u_char expect;
        bool own_refid;
    } cases[] = {{15, 16, false}, {0, 1, true}, {16, 16, true}, {1, 2, false}};
    for (const auto &c : cases) {
        p->stratum = c.stratum;
        TEMPUS_REAL(clock_update)(p);
        EXPECT_EQ(sys_stratum, c.expect) << int(c.stratum);
        EXPECT_EQ(sys_refid, c.own_refid ? p->refid : addr2refid(&p->srcadr)) << int(c.stratum);
    }
}

TEST_F(Update, RootDispersionAtLeastTheMinimum)
{
    p->rootdisp = p->disp = 0;
    p->update = current_time;
    sys_jitter = sys_offset = 0;
    TEMPUS_REAL(clock_update)(p);
    EXPECT_EQ(sys_rootdisp, sys_mindisp);
}

TEST_F(Update, StepStartsEveryAssociationAfresh)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The write end stands for the descriptor that keeps a waiting parent blocked.
    waitsync_fd_to_close = fds[1];
    verdict = 2;
    TEMPUS_REAL(clock_update)(p);
    EXPECT_EQ(clear_all_calls, 1);
    EXPECT_EQ(sys_leap, LEAP_NOTINSYNC);
    EXPECT_EQ(sys_stratum, STRATUM_UNSPEC);
    EXPECT_EQ(sys_refid, refid_of("STEP"));
    EXPECT_EQ(sys_rootdelay, 0.0);
    EXPECT_EQ(sys_rootdisp, 0.0);
    EXPECT_EQ(sys_reftime.l_ui, 0u);
    EXPECT_EQ(sys_jitter, std::ldexp(1.0, sys_precision));
    EXPECT_EQ(reset_frame_calls, 1) << "no leap second stays armed";
    EXPECT_EQ(waitsync_fd_to_close, fds[1]) << "a step releases no waiting parent";
    close(fds[0]);
    close(fds[1]);
    // Both ends are closed by now, so the global must not keep a number that another file could
    // get.
    waitsync_fd_to_close = -1;
}

TEST_F(Update, FirstSlewSynchronisesAndReleasesTheParent)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    waitsync_fd_to_close = fds[1];
    crypto_flags = 1;
    TEMPUS_REAL(clock_update)(p);
    EXPECT_EQ(sys_leap, LEAP_NOWARNING);
    EXPECT_EQ(waitsync_fd_to_close, -1);
    char c;
    // A read returns 0 only once the last write end is closed, and the test never closes fds[1]
    // itself, so this proves that the update did.
    EXPECT_EQ(read(fds[0], &c, 1), 0) << "the parent sees end of file";
    close(fds[0]);
    EXPECT_EQ(crypto_updates, 1);

    // Later slews change nothing of that.
    TEMPUS_REAL(clock_update)(p);
    EXPECT_EQ(crypto_updates, 1);
    crypto_flags = 0;
}

TEST_F(Update, IgnoredVerdictChangesNothingMore)
{
    verdict = 0;
    TEMPUS_REAL(clock_update)(p);
    EXPECT_EQ(sys_leap, LEAP_NOTINSYNC);
    EXPECT_EQ(clear_all_calls, 0);
}

TEST_F(Update, LeapSecondByMajorityOfSurvivors)
{
    // More than half is needed: 3 of 5 and 1 of 1 pass, 2 of 4 does not. When insertion and
    // deletion both have 3 of 5, they cancel out. In added, 1 is an insertion, 0 a deletion, and
    // an empty list means that nothing was scheduled.
    struct Case {
        int survivors, ins, del;
        u_long pending;
        std::vector<int> added;
    } cases[] = {
        {5, 3, 0, 0, {1}}, {4, 2, 0, 0, {}}, {5, 0, 3, 0, {0}},
        {5, 3, 3, 0, {}},  {5, 3, 0, 1, {}},  // one is already pending
        {1, 1, 0, 0, {1}},
    };
    for (const auto &c : cases) {
        leaps_added.clear();
        sys_survivors = c.survivors;
        leap_vote_ins = c.ins;
        leap_vote_del = c.del;
        leapsec = c.pending;
        TEMPUS_REAL(clock_update)(p);
        EXPECT_EQ(leaps_added, c.added) << c.survivors << " " << c.ins << " " << c.del;
    }
    leapsec = 0;
}

TEST_F(Update, PanicEndsTheDaemon)
{
    // The exit happens in the child process of the death test, so the test program goes on. An
    // exit status keeps only its low eight bits, and -1 would show as 255.
    verdict = -1;
    EXPECT_EXIT(TEMPUS_REAL(clock_update)(p), ::testing::ExitedWithCode(255), "");
}

}  // namespace

// Each substitute has the type of the function it stands in for.
TEMPUS_SEAM_OF(peer_unfit);
TEMPUS_SEAM_OF(report_event);
TEMPUS_SEAM_OF(clock_update);
TEMPUS_SEAM_OF(local_clock);
TEMPUS_SEAM_OF(clear_all);
TEMPUS_SEAM_OF(poll_update);
TEMPUS_SEAM_OF(leapsec_add_dyn);
TEMPUS_SEAM_OF(leapsec_reset_frame);
TEMPUS_SEAM_OF(crypto_update);
