// The endpoint requests of the private-request server against the real
// endpoint list: the listing's legacy form, and the rescan that deletes the
// endpoint its own request arrived on. The process moves into a network
// namespace of its own first, so that a rescan sees no host interface and
// opens no socket.
#include <gtest/gtest.h>

#include <openssl/obj_mac.h>
#include <sched.h>

#include <cstring>

#include "ntp_io.h"
#include "ntp_io_internal.h"
#include "ntp_keys.h"
#include "ntp_proto.h"
#include "ntp_request_internal.h"
#include "ntp_request_server.h"
#include "request_support.h"
#include "test_addr.h"

using reqtest::Request;
using reqtest::sent;

namespace {

constexpr keyid_t kKey = 3;

endpt *listed_endpoint(const char *name, const sockaddr_u &a)
{
    endpt proto;
    init_interface(&proto);
    std::snprintf(proto.name, sizeof proto.name, "%s", name);
    proto.sin = a;
    proto.family = AF(&a);
    proto.bcast = a;
    proto.flags = ENDPT_UP;
    endpt *ep = new_interface(&proto);
    add_addr_to_list(&ep->sin, ep);
    add_interface(ep);
    return ep;
}

bool on_ep_list(const endpt *ep)
{
    for (const endpt *e = ep_list; e; e = e->elink)
        if (e == ep)
            return true;
    return false;
}

class Mode7Endpoints : public ::testing::Test {
protected:
    sockaddr_u client = addr4("198.51.100.7", 40000);
    l_fp rx{};

    static void SetUpTestSuite()
    {
        ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "needs its own namespace";
    }

    void SetUp() override
    {
        io_endpt_reset();
        free_auth_mem();
        init_auth();
        init_request();
        MD5auth_setkey(kKey, NID_md5, reinterpret_cast<const u_char *>(reqtest::secret().data()),
                       static_cast<int>(reqtest::secret().size()));
        authtrust(kKey, 1);
        info_auth_keyid = kKey;
        sys_authenticate = 1;
        rx.l_ui = 0xe8a1b2c3u;
        sent().clear();
    }
    void TearDown() override { io_endpt_reset(); }

    void ask(int impl, int code, endpt *arrival)
    {
        Request r;
        r.impl = impl;
        r.code = code;
        reqtest::deliver(r.signed_full(kKey, rx), client, arrival, rx, 1);
    }
};

TEST_F(Mode7Endpoints, LegacyListingHasOnlyIPv4Endpoints)
{
    endpt *v4 = listed_endpoint("eth9", addr4("192.0.2.1"));
    listed_endpoint("eth9", addr6("2001:db8::1"));
    endpt *v4b = listed_endpoint("a-name-longer-than-thirty-one-chars", addr4("192.0.2.2"));

    ask(PRIV_IMPL_CURRENT, REQ_IF_STATS, v4);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].nitems(), 3);
    EXPECT_EQ(sent()[0].itemsize(), 136);
    const info_if_stats six = sent()[0].item<info_if_stats>(1);
    EXPECT_EQ(six.v6_flag, 1u);
    EXPECT_EQ(six.family, AF_INET6);
    EXPECT_EQ(six.action, IFS_EXISTS);
    const info_if_stats cut = sent()[0].item<info_if_stats>(2);
    EXPECT_EQ(std::string(cut.name), std::string(v4b->name).substr(0, 31));

    sent().clear();
    ask(PRIV_IMPL_LEGACY, REQ_IF_STATS, v4);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].nitems(), 2) << "no record for the IPv6 endpoint";
    EXPECT_EQ(sent()[0].itemsize(), 48);
    EXPECT_EQ(sent()[0].octets.size(), 8u + 2 * 48);
    const info_if_stats second = sent()[0].item<info_if_stats>(1);
    EXPECT_EQ(second.unaddr[3], 2);
    EXPECT_EQ(second.v6_flag, 0u);
}

TEST_F(Mode7Endpoints, RescanThatChangesNothingIsNoData)
{
    FakeEndpoint arrival("192.0.2.1");  // not on the list: nothing to delete
    ask(PRIV_IMPL_CURRENT, REQ_IF_RELOAD, &arrival.ep);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].err(), INFO_ERR_NODATA);
}

// The rescan deletes the endpoint the request came in on; the reply still
// goes out on it, so it must not be freed before the reply is sent (the
// capture reads its name while sending; the sanitizer builds catch a read
// of freed memory).
TEST_F(Mode7Endpoints, ReloadReplyOutlivesTheEndpointItDeletes)
{
    endpt *doomed = listed_endpoint("gone0", addr4("192.0.2.9"));
    ask(PRIV_IMPL_CURRENT, REQ_IF_RELOAD, doomed);
    ASSERT_EQ(sent().size(), 1u);
    const reqtest::Sent &reply = sent()[0];
    EXPECT_EQ(reply.ep, doomed);
    EXPECT_EQ(reply.ep_name, "gone0");
    ASSERT_EQ(reply.nitems(), 1);
    const info_if_stats r = reply.item<info_if_stats>(0);
    EXPECT_EQ(r.action, IFS_DELETED);
    EXPECT_STREQ(r.name, "gone0");
    EXPECT_FALSE(on_ep_list(doomed)) << "deleted all the same";
}

}  // namespace
