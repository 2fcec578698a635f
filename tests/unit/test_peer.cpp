// The association table: creation and the poll bounds, the indexes by
// address and identifier, removal from the middle of a bucket, identifier
// wrap-around, the free list's growth, the mode matrix as reception sees
// it, the preemption score and endpoint moves.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ntp_crypto.h"
#include "ntp_loopfilter.h"
#include "ntp_peer.h"
#include "ntp_proto.h"
#include "test_addr.h"
#include "ntp.h"
#include "ntp_io.h"
#include "ntp_status.h"
#include "recvbuff.h"

#include "peer/peer_doubles.h"

namespace {

// Runs the association table through its public calls and checks the globals behind it: the list
// of associations, the address and identifier buckets, the counters and the free list. Tests
// create records with newpeer or peer_config on a FakeEndpoint, look them up, and remove them with
// unpeer. The table belongs to the process, so counters, the identifier counter and the pool size
// carry over between tests; tests therefore compare with a value read beforehand or set the global
// themselves. After each test the fixture removes what is left and checks that every count is back
// at zero. A derived fixture adds a hand-filled receive buffer for findpeer.
class PeerTable : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // PeerLookup inherits this function, so it runs once for each of the two suites; the
        // static flag is shared by both and keeps init_peer from running a second time on a table
        // already in use.
        static bool once = false;
        if (!once) {
            init_peer();
            once = true;
        }
    }

    void TearDown() override
    {
        // Reads the head afresh each time because unpeer takes the record off the list; following
        // a link out of a removed record would read one that is back on the free list. It also
        // runs after a failed ASSERT, so a broken test does not leave its associations to the next
        // one.
        while (peer_list != nullptr)
            unpeer(peer_list);
        EXPECT_EQ(peer_associations, 0);
        EXPECT_EQ(peer_preempt, 0);
        // The totals alone could hide a record left in one bucket and counted off in another, so
        // each bucket of both tables is checked.
        for (int i = 0; i < NTP_HASH_SIZE; ++i) {
            EXPECT_EQ(peer_hash_count[i], 0) << "address bucket " << i;
            EXPECT_EQ(assoc_hash_count[i], 0) << "identifier bucket " << i;
        }
        // The endpoint dies with the fixture while the table lives on, so no association may still
        // be linked to it.
        EXPECT_EQ(local.ep.peers, nullptr);
        EXPECT_EQ(local.ep.peercnt, 0u);
    }

    // Creates a plain unicast association on the local endpoint. Poll values of 0 ask newpeer for
    // its defaults, and the result is null when newpeer refuses. The address comes by value so
    // that callers can pass a temporary although newpeer wants a pointer.
    peer *client(sockaddr_u a, u_int flags = 0, u_char hmode = MODE_CLIENT, u_char minpoll = 0,
                 u_char maxpoll = 0)
    {
        return newpeer(&a, nullptr, &local.ep, hmode, NTP_VERSION, minpoll, maxpoll, flags,
                       MDF_UCAST, 0, 0, nullptr);
    }

    FakeEndpoint local{"192.0.2.10"};
};

TEST_F(PeerTable, CreatesAndFindsByAddressAndIdentifier)
{
    sockaddr_u a = addr4("192.0.2.1");
    sockaddr_u b = addr6("2001:db8::1");
    peer *pa = client(a);
    peer *pb = client(b, FLAG_PREEMPT);
    ASSERT_NE(pa, nullptr);
    ASSERT_NE(pb, nullptr);
    EXPECT_NE(pa->associd, 0);
    EXPECT_NE(pa->associd, pb->associd);
    EXPECT_EQ(peer_associations, 2);
    EXPECT_EQ(peer_preempt, 1);
    EXPECT_EQ(peer_list, pb);  // newest first
    EXPECT_EQ(pa->dstadr, &local.ep);
    EXPECT_EQ(local.ep.peercnt, 2u);

    // Mode -1 accepts an association of whatever mode, while a real mode must equal the
    // association's own: a client association is found for MODE_CLIENT and not for MODE_ACTIVE.
    // The port is part of the comparison too.
    EXPECT_EQ(findexistingpeer(&a, nullptr, nullptr, -1, 0), pa);
    EXPECT_EQ(findexistingpeer(&a, nullptr, nullptr, MODE_CLIENT, 0), pa);
    EXPECT_EQ(findexistingpeer(&a, nullptr, nullptr, MODE_ACTIVE, 0), nullptr);
    EXPECT_EQ(findexistingpeer(&b, nullptr, nullptr, -1, 0), pb);
    sockaddr_u other_port = addr4("192.0.2.1", 1123);
    EXPECT_EQ(findexistingpeer(&other_port, nullptr, nullptr, -1, 0), nullptr);

    // The call counter runs on through the whole process, so only the difference counts. A failed
    // lookup is counted like a successful one, hence 3 for two hits and one miss.
    const u_long before = assocpeer_calls;
    EXPECT_EQ(findpeerbyassoc(pa->associd), pa);
    EXPECT_EQ(findpeerbyassoc(pb->associd), pb);
    // The sum is computed as an int; the cast brings it back into the identifier's range when it
    // passes the top.
    EXPECT_EQ(findpeerbyassoc(static_cast<associd_t>(pa->associd + 1000)), nullptr);
    EXPECT_EQ(assocpeer_calls, before + 3);
}

TEST_F(PeerTable, RefusesDuplicatesOfAddressAndMode)
{
    sockaddr_u a = addr4("192.0.2.2");
    ASSERT_NE(client(a), nullptr);
    EXPECT_EQ(client(a), nullptr) << "the same server line twice";
    EXPECT_NE(client(a, 0, MODE_ACTIVE), nullptr) << "same address, another mode";
    EXPECT_EQ(peer_associations, 2);

    // On another endpoint the same address and mode is a new association.
    FakeEndpoint second("198.51.100.10");
    peer *p = newpeer(&a, nullptr, &second.ep, MODE_CLIENT, NTP_VERSION, 0, 0, 0, MDF_UCAST, 0, 0,
                      nullptr);
    ASSERT_NE(p, nullptr);
    // Must happen inside the test: the second endpoint is destroyed at the end of this body,
    // before TearDown, and the record would be left pointing to it.
    unpeer(p);
}

TEST_F(PeerTable, PollBounds)
{
    // The rows fit these rules: maxpoll 0 means 10 and is at least 3; minpoll 0 means 6 and is
    // then cut to maxpoll and to 17. So 0,2 gives maxpoll 3 and cuts the default 6 to 3; 20,0
    // gives 10,10; 18,18 gives 17,18.
    struct Case {
        u_char minpoll, maxpoll, want_min, want_max;
    } cases[] = {
        {0, 0, 6, 10}, {2, 2, 2, 3},     {20, 0, 10, 10}, {4, 0, 4, 10},
        {0, 2, 3, 3},  {18, 18, 17, 18}, {8, 6, 6, 6},    {17, 17, 17, 17},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.minpoll) << "," << int(c.maxpoll));
        char text[32];
        std::snprintf(text, sizeof text, "192.0.2.%d", 100 + n++);
        peer *p = client(addr4(text), 0, MODE_CLIENT, c.minpoll, c.maxpoll);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->minpoll, c.want_min);
        EXPECT_EQ(p->maxpoll, c.want_max);
        // The host poll interval starts at the lower bound after clamping, not at the value asked
        // for.
        EXPECT_EQ(p->hpoll, c.want_min);
    }
}

TEST_F(PeerTable, IdentifiersWrapPastZeroAndSkipThoseInUse)
{
    // With the counter at the top of the 16-bit range, the first creation takes 65535 and the
    // second has to step over 0 to reach 1.
    current_association_ID = 65535;
    peer *last = client(addr4("192.0.2.3"));
    peer *first = client(addr4("192.0.2.4"));
    ASSERT_NE(last, nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(last->associd, 65535);
    EXPECT_EQ(first->associd, 1) << "0 is never an identifier";

    // Identifiers 1 and 3 are held: after the counter comes round again
    // the new associations get 2 and 4, never a second 1 or 3.
    current_association_ID = 3;
    peer *three = client(addr4("192.0.2.5"));
    ASSERT_NE(three, nullptr);
    EXPECT_EQ(three->associd, 3);
    // Setting the counter back stands in for a full round through the identifiers. From 1, which
    // is held, the search goes on to 2; the next creation finds 3 held and takes 4.
    current_association_ID = 1;
    peer *p2 = client(addr4("192.0.2.6"));
    peer *p4 = client(addr4("192.0.2.7"));
    ASSERT_NE(p2, nullptr);
    ASSERT_NE(p4, nullptr);
    EXPECT_EQ(p2->associd, 2);
    EXPECT_EQ(p4->associd, 4);
    // The older holders must still be the ones found; a second record with the same identifier
    // could hide them in their bucket.
    EXPECT_EQ(findpeerbyassoc(1), first);
    EXPECT_EQ(findpeerbyassoc(3), three);
}

TEST_F(PeerTable, RemovingTheSystemPeerLeavesNoSystemPeer)
{
    peer *p = client(addr4("203.0.113.200"));
    peer *other = client(addr4("203.0.113.201"));
    ASSERT_NE(p, nullptr);
    ASSERT_NE(other, nullptr);
    // Set by hand, since no clock selection runs in this test. The pointer has to be cleared on
    // removal because the record returns to the free list and may be handed out again as another
    // association.
    sys_peer = other;
    unpeer(p);
    EXPECT_EQ(sys_peer, other) << "another association's removal leaves the system peer";
    unpeer(other);
    EXPECT_EQ(sys_peer, nullptr) << "a removed record must not stay the system peer";
}

TEST_F(PeerTable, FreeListGrowsInBlocksAndNeverShrinks)
{
    const int total0 = total_peer_structs;
    ASSERT_GE(total0, INIT_PEER_ALLOC);
    // Holds because every earlier test gave its records back. The pool itself may already be
    // larger than at the start, which is why the test works from total0 and not from
    // INIT_PEER_ALLOC.
    ASSERT_EQ(peer_free_count, total0);
    std::vector<peer *> made;
    // One more than the pool holds: the last creation finds the free list empty, a block of
    // INC_PEER_ALLOC records is added, and one of them is used at once, leaving INC_PEER_ALLOC - 1
    // free. The number goes into the last octet of the address, so the pool must stay below 255
    // records here.
    for (int i = 0; i < total0 + 1; ++i) {
        char text[32];
        std::snprintf(text, sizeof text, "203.0.113.%d", i + 1);
        peer *p = client(addr4(text));
        ASSERT_NE(p, nullptr);
        made.push_back(p);
    }
    EXPECT_EQ(total_peer_structs, total0 + INC_PEER_ALLOC);
    EXPECT_EQ(peer_free_count, INC_PEER_ALLOC - 1);
    const u_long demob = peer_demobilizations;
    for (peer *p : made)
        unpeer(p);
    EXPECT_EQ(peer_demobilizations, demob + made.size());
    // Removal returns records to the free list only; the added block stays in the total, so free
    // and total end up equal.
    EXPECT_EQ(total_peer_structs, total0 + INC_PEER_ALLOC);
    EXPECT_EQ(peer_free_count, total_peer_structs);
}

TEST_F(PeerTable, RemovingFromTheMiddleOfABucketKeepsItConsistent)
{
    // The address hash ignores the port: three ports of one host share a bucket.
    sockaddr_u a1 = addr4("192.0.2.8", 1001), a2 = addr4("192.0.2.8", 1002),
               a3 = addr4("192.0.2.8", 1003);
    peer *p1 = client(a1), *p2 = client(a2), *p3 = client(a3);
    ASSERT_TRUE(p1 && p2 && p3);
    const int bucket = sock_hash(&a1) & NTP_HASH_MASK;
    ASSERT_EQ(peer_hash_count[bucket], 3);
    // New records go in front, so creating p1, p2, p3 gives the chain p3, p2, p1. Removing p2 has
    // to relink p3 to p1, a different path from removing the head.
    ASSERT_EQ(peer_hash[bucket], p3);
    ASSERT_EQ(p3->adr_link, p2);  // p2 is the middle one

    // Saved first, because after unpeer the record is on the free list and its fields no longer
    // belong to this association.
    const associd_t id2 = p2->associd;
    unpeer(p2);
    EXPECT_EQ(peer_hash_count[bucket], 2);
    EXPECT_EQ(peer_hash[bucket], p3);
    EXPECT_EQ(p3->adr_link, p1);
    EXPECT_EQ(findexistingpeer(&a2, nullptr, nullptr, -1, 0), nullptr);
    EXPECT_EQ(findexistingpeer(&a1, nullptr, nullptr, -1, 0), p1);
    EXPECT_EQ(findexistingpeer(&a3, nullptr, nullptr, -1, 0), p3);
    EXPECT_EQ(findpeerbyassoc(id2), nullptr);
    // The same record sits on further chains with links of their own: p_link for the whole table
    // and ilink for the endpoint. Each must have been closed over the gap.
    EXPECT_EQ(peer_list, p3);
    EXPECT_EQ(p3->p_link, p1);
    EXPECT_EQ(local.ep.peercnt, 2u);
    // The list is walked as well, since peercnt could be right while the chain is broken.
    int on_endpoint = 0;
    for (peer *p = local.ep.peers; p; p = p->ilink)
        on_endpoint++;
    EXPECT_EQ(on_endpoint, 2);
}

TEST_F(PeerTable, ModeMatrix)
{
    // Rows are the association's mode, with row 0 for no association, and columns are the packet's
    // mode. The numbers are written out so that a change to the matrix or to the action constants
    // shows up. For example row 3, column 4, a server packet for a client association, is 1, the
    // value of AM_PROCPKT.
    const int want[AM_MODES][AM_MODES] = {
        {-1, 5, 0, 3, 4, 6, 0}, {-1, 1, 1, 0, 0, 0, 0}, {-1, 1, -1, 0, 0, 0, 0},
        {-1, 0, 0, 0, 1, 0, 0}, {-1, 0, 0, 0, 0, 0, 0}, {-1, 0, 0, 0, 0, 0, 0},
        {-1, 0, 0, 0, 0, 1, 0},
    };
    for (int r = 0; r < AM_MODES; ++r)
        for (int c = 0; c < AM_MODES; ++c)
            EXPECT_EQ(AM[r][c], want[r][c]) << "row " << r << " column " << c;
}

// Adds one receive buffer, refilled by packet_from, that stands for the packet findpeer is asked
// about.
class PeerLookup : public PeerTable {
protected:
    recvbuf rb{};
    void packet_from(sockaddr_u src, endpt *on, u_int32 org_seconds = 0)
    {
        // Wipes what the previous packet left, so that only the source, the endpoint and the
        // origin stamp differ from zero.
        std::memset(&rb, 0, sizeof rb);
        rb.recv_srcadr = src;
        rb.dstadr = on;
        l_fp org{};
        // Only whole seconds are set. The stamp is stored in network order, as it would arrive,
        // while the tests write an association's aorg in host order.
        org.l_ui = org_seconds;
        HTONL_FP(&org, &rb.recv_pkt.org);
    }
};

TEST_F(PeerLookup, ActionsForPacketsWithoutAssociation)
{
    // With no association the answer comes from row 0 of the matrix. MODE_PRIVATE is 7, beyond the
    // last column, and must come back as an error without a look into the matrix.
    struct Case {
        int mode, action;
    } cases[] = {
        {MODE_UNSPEC, AM_ERR},      {MODE_ACTIVE, AM_NEWPASS},  {MODE_PASSIVE, AM_NOMATCH},
        {MODE_CLIENT, AM_FXMIT},    {MODE_SERVER, AM_MANYCAST}, {MODE_BROADCAST, AM_NEWBCL},
        {MODE_CONTROL, AM_NOMATCH}, {MODE_PRIVATE, AM_ERR},
    };
    packet_from(addr4("192.0.2.20"), &local.ep);
    for (const Case &c : cases) {
        // 99 is no action value, so a findpeer that returned without setting the action would be
        // noticed.
        int action = 99;
        EXPECT_EQ(findpeer(&rb, c.mode, &action), nullptr);
        EXPECT_EQ(action, c.action) << "packet mode " << c.mode;
    }
}

TEST_F(PeerLookup, ActionsForPacketsOfAnAssociation)
{
    sockaddr_u srv = addr4("192.0.2.21");
    peer *p = client(srv);
    ASSERT_NE(p, nullptr);
    // aorg is matched with the packet's origin stamp: both are 1000 seconds with no fraction, so
    // the server packet counts as the answer to this association's request.
    p->aorg.l_ui = 1000;
    packet_from(srv, &local.ep, 1000);

    int action = 99;
    EXPECT_EQ(findpeer(&rb, MODE_SERVER, &action), p);
    EXPECT_EQ(action, AM_PROCPKT);
    EXPECT_EQ(findpeer(&rb, MODE_UNSPEC, &action), nullptr);
    EXPECT_EQ(action, AM_ERR);
    // A client packet from our own server: no match, the row-0 answer.
    EXPECT_EQ(findpeer(&rb, MODE_CLIENT, &action), nullptr);
    EXPECT_EQ(action, AM_FXMIT);

    // A symmetric passive association and a passive packet: error.
    sockaddr_u sym = addr4("192.0.2.22");
    peer *ps = client(sym, 0, MODE_PASSIVE);
    ASSERT_NE(ps, nullptr);
    packet_from(sym, &local.ep);
    EXPECT_EQ(findpeer(&rb, MODE_PASSIVE, &action), nullptr);
    EXPECT_EQ(action, AM_ERR);
    EXPECT_EQ(findpeer(&rb, MODE_ACTIVE, &action), ps);
    EXPECT_EQ(action, AM_PROCPKT);
}

TEST_F(PeerLookup, LateAnswerToASolicitationIsAnError)
{
    sockaddr_u srv = addr4("192.0.2.23");
    peer *p = client(srv);
    ASSERT_NE(p, nullptr);
    p->aorg.l_ui = 2000;
    // A prototype whose latest solicitation carried origin 3000.
    sockaddr_u group = addr4("239.1.1.1");
    peer *proto = newpeer(&group, nullptr, &local.ep, MODE_CLIENT, NTP_VERSION, 0, 0, 0, MDF_ACAST,
                          0, 0, nullptr);
    ASSERT_NE(proto, nullptr);
    proto->aorg.l_ui = 3000;

    int action = 99;
    // Address and mode fit p, but origin 3000 belongs to the prototype and p has 2000. findpeer
    // must therefore refuse the packet for p, while findmanycastpeer, which goes by the origin,
    // still finds the prototype. With origin 2000 the same server's packet is processed as usual.
    packet_from(srv, &local.ep, 3000);
    EXPECT_EQ(findpeer(&rb, MODE_SERVER, &action), nullptr);
    EXPECT_EQ(action, AM_ERR);
    EXPECT_EQ(findmanycastpeer(&rb), proto);
    packet_from(srv, &local.ep, 2000);
    EXPECT_EQ(findpeer(&rb, MODE_SERVER, &action), p);
    EXPECT_EQ(action, AM_PROCPKT);
}

TEST_F(PeerLookup, AssociationFollowsTheEndpointItsAnswerArrivedOn)
{
    FakeEndpoint other("198.51.100.20");
    sockaddr_u srv = addr4("192.0.2.24");
    peer *p = client(srv);
    ASSERT_NE(p, nullptr);
    packet_from(srv, &other.ep, 0);
    const u_long calls = findpeer_calls;
    int action = 99;
    EXPECT_EQ(findpeer(&rb, MODE_SERVER, &action), p);
    EXPECT_EQ(action, AM_PROCPKT);
    EXPECT_EQ(p->dstadr, &other.ep);
    EXPECT_EQ(findpeer_calls, calls + 2) << "the lookup is repeated after the move";
    EXPECT_EQ(other.ep.peercnt, 1u);
    EXPECT_EQ(local.ep.peercnt, 0u);
    // Moves the association back before the other endpoint goes out of scope, and shows that
    // leaving an endpoint clears both its count and its list.
    set_peerdstadr(p, &local.ep);
    EXPECT_EQ(other.ep.peercnt, 0u);
    EXPECT_EQ(other.ep.peers, nullptr);
}

TEST_F(PeerTable, EndpointMoves)
{
    FakeEndpoint group("239.2.2.2", ENDPT_MCAST_GROUP);
    FakeEndpoint other("198.51.100.30");
    peer *p = client(addr4("192.0.2.25"), FLAG_BC_VOL | FLAG_PREEMPT);
    ASSERT_NE(p, nullptr);
    // Still measuring its delay: not moved to a group-only endpoint.
    set_peerdstadr(p, &group.ep);
    EXPECT_EQ(p->dstadr, &local.ep);
    EXPECT_EQ(group.ep.peercnt, 0u);
    set_peerdstadr(p, &other.ep);
    EXPECT_EQ(p->dstadr, &other.ep);
    EXPECT_EQ(other.ep.peers, p);
    // A null endpoint only detaches: the association stays in the table but on no endpoint's list.
    // TearDown then also covers the removal of such a record.
    set_peerdstadr(p, nullptr);
    EXPECT_EQ(p->dstadr, nullptr);
    EXPECT_EQ(other.ep.peercnt, 0u);
    EXPECT_EQ(other.ep.peers, nullptr);
}

TEST_F(PeerTable, Score)
{
    // The wanted numbers fit a start of 1, plus 1 for each of the four peer tests passed, plus 1
    // for a status of system peer, candidate or outlyer. Unreachable and rejected gives 1 + 3 + 0
    // = 4; clean flags with backup give 1 + 4 + 0 = 5.
    struct Case {
        int flash;
        u_char status;
        int want;
    } cases[] = {
        {0, CTL_PST_SEL_SYSPEER, 6},
        {0, CTL_PST_SEL_BACKUP, 5},
        {0, CTL_PST_SEL_CANDIDATE, 6},
        {0, CTL_PST_SEL_OUTLYER, 6},
        {0, CTL_PST_SEL_EXCESS, 5},
        {peer_unreach, CTL_PST_SEL_REJECT, 4},
        {peer_unreach | peer_stratum | peer_loop | peer_dist, CTL_PST_SEL_REJECT, 1},
        {peer_unreach | peer_stratum | peer_loop | peer_dist, CTL_PST_SEL_BACKUP, 1},
        {pkt_dup | pkt_bogus | pkt_auth, CTL_PST_SEL_SYSPEER, 6},  // packet tests do not count
    };
    // A loose record that never enters the table, so it needs no unpeer; the test sets just the
    // two fields that vary.
    peer p{};
    for (const Case &c : cases) {
        p.flash = c.flash;
        p.status = c.status;
        EXPECT_EQ(score(&p), c.want)
            << "flash 0x" << std::hex << c.flash << " status " << std::dec << int(c.status);
    }
}

TEST_F(PeerTable, ScoreAllPicksTheLeastUsefulPreemptible)
{
    peer *good = client(addr4("192.0.2.30"), FLAG_PREEMPT);
    peer *poor = client(addr4("192.0.2.31"), FLAG_PREEMPT);
    peer *tied = client(addr4("192.0.2.32"), FLAG_PREEMPT);
    peer *fixed = client(addr4("192.0.2.33"));  // not preemptible: never the minimum
    ASSERT_TRUE(good && poor && tied && fixed);
    // By the sums of the Score test, good gets 6, poor and tied get 4 each with one failed test,
    // and fixed would get 1. If fixed were counted, the minimum would be 1 and neither poor nor
    // tied would be reported.
    good->status = CTL_PST_SEL_SYSPEER;
    poor->status = CTL_PST_SEL_REJECT;
    poor->flash = peer_unreach;
    tied->status = CTL_PST_SEL_REJECT;
    tied->flash = peer_dist;
    fixed->status = CTL_PST_SEL_REJECT;
    fixed->flash = peer_unreach | peer_dist | peer_loop | peer_stratum;

    // The result is the association's own score when it equals the minimum over the preemptible
    // ones, and 0 otherwise.
    EXPECT_EQ(score_all(good), 0);
    EXPECT_EQ(score_all(poor), 4);
    EXPECT_EQ(score_all(tied), 4) << "ties count";
    EXPECT_EQ(score_all(fixed), 0);
}

TEST_F(PeerTable, ConfigChoosesCastFlags)
{
    struct Case {
        const char *addr;
        bool v6;
        const char *hostname;
        u_char hmode;
        u_char want_cast;
    } cases[] = {
        {"192.0.2.40", false, nullptr, MODE_CLIENT, MDF_UCAST},
        {"239.1.1.2", false, nullptr, MODE_CLIENT, MDF_ACAST},
        {"ff05::101", true, nullptr, MODE_CLIENT, MDF_ACAST},
        {"0.0.0.0", false, "pool.example", MODE_CLIENT, MDF_POOL},
        {"192.0.2.41", false, nullptr, MODE_ACTIVE, MDF_UCAST},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.addr);
        sockaddr_u a = c.v6 ? addr6(c.addr) : addr4(c.addr);
        peer *p = peer_config(&a, c.hostname, &local.ep, c.hmode, NTP_VERSION, 0, 0, FLAG_PREEMPT,
                              0, 0, nullptr);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->cast_flags, c.want_cast);
        EXPECT_TRUE(p->flags & FLAG_CONFIG);
        // FLAG_PREEMPT is passed in for every row, but pool and manycast prototypes must lose it,
        // while FLAG_CONFIG is set by peer_config itself.
        const bool prototype = c.want_cast & (MDF_POOL | MDF_ACAST);
        EXPECT_EQ((p->flags & FLAG_PREEMPT) != 0, !prototype);
        if (c.hostname) {
            EXPECT_STREQ(p->hostname, c.hostname);
        }
    }
    // A second pool line for the same name is a duplicate, whatever its case.
    sockaddr_u none = addr4("0.0.0.0");
    EXPECT_EQ(peer_config(&none, "POOL.example", &local.ep, MODE_CLIENT, NTP_VERSION, 0, 0, 0, 0, 0,
                          nullptr),
              nullptr);
}

TEST_F(PeerTable, AutokeyRefusedWithoutAutokey)
{
    // The refusals below hold only while Autokey is off, so this is a precondition and not a
    // result.
    ASSERT_EQ(crypto_flags, 0u);
    sockaddr_u a = addr4("192.0.2.50");
    // A key identifier above NTP_MAXKEY asks for Autokey even without FLAG_SKEY; NTP_MAXKEY
    // itself, used further down, is still a symmetric key.
    EXPECT_EQ(newpeer(&a, nullptr, &local.ep, MODE_CLIENT, NTP_VERSION, 0, 0, 0, MDF_UCAST, 0,
                      NTP_MAXKEY + 1, nullptr),
              nullptr);
    EXPECT_EQ(newpeer(&a, nullptr, &local.ep, MODE_CLIENT, NTP_VERSION, 0, 0, FLAG_SKEY, MDF_UCAST,
                      0, 0, nullptr),
              nullptr);
    EXPECT_EQ(peer_associations, 0);
    // A symmetric key is fine.
    peer *p = newpeer(&a, nullptr, &local.ep, MODE_CLIENT, NTP_VERSION, 0, 0, 0, MDF_UCAST, 0,
                      NTP_MAXKEY, "group");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->keyid, static_cast<keyid_t>(NTP_MAXKEY));
    EXPECT_FALSE(p->flags & FLAG_SKEY);
    EXPECT_STREQ(p->ident, "group");
}

TEST_F(PeerTable, CountersReset)
{
    peer *p = client(addr4("192.0.2.60"));
    ASSERT_NE(p, nullptr);
    p->sent = p->received = p->processed = p->badauth = 5;
    p->bogusorg = p->oldpkt = p->seldisptoolarge = p->selbroken = 5;
    peer_all_reset();
    EXPECT_EQ(p->sent + p->received + p->processed + p->badauth + p->bogusorg + p->oldpkt +
                  p->seldisptoolarge + p->selbroken,
              0u);
    // Called only to make the lookup counter nonzero, so that clearing it can be seen.
    findpeerbyassoc(p->associd);
    peer_clr_stats();
    EXPECT_EQ(assocpeer_calls, 0u);
    EXPECT_EQ(findpeer_calls, 0u);
    EXPECT_EQ(peer_demobilizations, 0u);
}

}  // namespace

namespace {

// Whether the clock framework takes the clock or refuses it, the table
// stays right: a taken clock without maxpoll polls at its minpoll; a
// refused one leaves no trace in the counts.
TEST_F(PeerTable, ReferenceClockAddress)
{
    sockaddr_u clk = addr4("127.127.1.0");
    const int free0 = peer_free_count;
    // minpoll is 4 and maxpoll is left at 0. An ordinary association would get a maxpoll of 10
    // from that; a clock gets 4.
    peer *p = newpeer(&clk, nullptr, &local.ep, MODE_CLIENT, NTP_VERSION, 4, 0, 0, MDF_UCAST, 0, 0,
                      nullptr);
    if (p != nullptr) {
        EXPECT_EQ(p->minpoll, 4);
        EXPECT_EQ(p->maxpoll, 4);
        EXPECT_EQ(peer_associations, 1);
        return;
    }
    // By the time a clock is refused its record may have been partly entered, so each count, the
    // list, the endpoint and the free list are compared with the state before the call.
    EXPECT_EQ(peer_associations, 0);
    EXPECT_EQ(peer_preempt, 0);
    EXPECT_EQ(peer_clockstep, 0);
    EXPECT_EQ(peer_free_count, free0);
    EXPECT_EQ(peer_list, nullptr);
    EXPECT_EQ(local.ep.peercnt, 0u);
}

}  // namespace

namespace {

TEST_F(PeerTable, CreationRestartsTheProtocolAndAddsTheSourceRestriction)
{
    struct Case {
        const char *addr;
        const char *hostname;
        u_char hmode;
        const char *ident;
    } cases[] = {
        {"192.0.2.70", nullptr, MODE_CLIENT, "INIT"},
        {"239.1.1.3", nullptr, MODE_CLIENT, "ACST"},
        {"0.0.0.0", "pool.example.org", MODE_CLIENT, "POOL"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.addr);
        // The doubles collect calls across rows and tests; emptying them lets the size checks
        // count this row's calls alone.
        peer_doubles::cleared.clear();
        peer_doubles::restricted.clear();
        sockaddr_u a = addr4(c.addr);
        peer *p =
            peer_config(&a, c.hostname, &local.ep, c.hmode, NTP_VERSION, 0, 0, 0, 0, 0, nullptr);
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(peer_doubles::cleared.size(), 1u);
        EXPECT_EQ(peer_doubles::cleared[0], c.ident);
        ASSERT_EQ(peer_doubles::restricted.size(), 1u);
        EXPECT_TRUE(SOCK_EQ(&peer_doubles::restricted[0].first, &a));
        // The second member tells the two calls apart: 0 when the association is made, 1 when it
        // is removed.
        EXPECT_EQ(peer_doubles::restricted[0].second, 0);
        unpeer(p);
        ASSERT_EQ(peer_doubles::restricted.size(), 2u);
        EXPECT_EQ(peer_doubles::restricted[1].second, 1) << "removal says farewell";
    }
}

TEST_F(PeerTable, OneShotModeForcesIburstAndCountsAssociations)
{
    mode_clockstep = 1;
    const int before = peer_clockstep;
    sockaddr_u a = addr4("192.0.2.80");
    peer *p = peer_config(&a, nullptr, &local.ep, MODE_CLIENT, NTP_VERSION, 0, 0, 0, 0, 0, nullptr);
    // Switched off before the first ASSERT, so that a failure cannot leave one-shot mode on for
    // later tests.
    mode_clockstep = 0;
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->flags & FLAG_IBURST);
    EXPECT_EQ(peer_clockstep, before + 1);
    // Restored by hand because TearDown does not look at this counter and the reference clock test
    // expects it to be 0.
    peer_clockstep = before;
}

}  // namespace
