// The interface iterator over this host's own interfaces. The end-to-end
// test compares it with a namespace of known addresses; here the loopback
// interface, present everywhere, anchors the checks.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>

#include <string>
#include <vector>

#include "isc/interfaceiter.h"
#include "isc/net.h"

namespace {

// Supplies a distinct non-null address and no real memory context. There is one byte behind it, so
// it works only while the iterator does not look inside.
isc_mem_t *token()
{
    static char dummy;
    return reinterpret_cast<isc_mem_t *>(&dummy);
}

// The family selects how inet_ntop reads the bytes, and the buffer is sized for the longer IPv6
// form.
std::string addr_text(const isc_netaddr_t &a)
{
    char buf[INET6_ADDRSTRLEN] = "";
    inet_ntop(static_cast<int>(a.family), &a.type, buf, sizeof(buf));
    return buf;
}

// Collects the entries by value, so the list outlives the iterator. If creation fails, the failure
// is recorded and the list is empty.
std::vector<isc_interface_t> walk()
{
    std::vector<isc_interface_t> out;
    isc_interfaceiter_t *iter = nullptr;
    EXPECT_EQ(isc_interfaceiter_create(token(), &iter), ISC_R_SUCCESS);
    if (iter == nullptr)
        return out;
    // Any result other than success ends the loop, so an error midway looks like the end of the
    // list.
    for (isc_result_t r = isc_interfaceiter_first(iter); r == ISC_R_SUCCESS;
         r = isc_interfaceiter_next(iter)) {
        isc_interface_t ifd;
        EXPECT_EQ(isc_interfaceiter_current(iter, &ifd), ISC_R_SUCCESS);
        out.push_back(ifd);
    }
    isc_interfaceiter_destroy(&iter);
    EXPECT_EQ(iter, nullptr);
    return out;
}

TEST(InterfaceIter, LoopbackEntries)
{
    // lo4 and lo6 point into this vector, so it must stay alive and unchanged while they are used.
    const auto list = walk();
    const isc_interface_t *lo4 = nullptr;
    const isc_interface_t *lo6 = nullptr;
    for (const auto &e : list) {
        if (e.af == AF_INET && addr_text(e.address) == "127.0.0.1")
            lo4 = &e;
        if (e.af == AF_INET6 && addr_text(e.address) == "::1")
            lo6 = &e;
    }
    // Fatal, because the checks below dereference the pointer.
    ASSERT_NE(lo4, nullptr);
    EXPECT_STREQ(lo4->name, "lo");
    // Masked, since the interface may carry other flags as well.
    EXPECT_EQ(lo4->flags & (INTERFACE_F_UP | INTERFACE_F_LOOPBACK),
              INTERFACE_F_UP | INTERFACE_F_LOOPBACK);
    EXPECT_EQ(addr_text(lo4->netmask), "255.0.0.0");
    EXPECT_EQ(lo4->netmask.family, static_cast<unsigned>(AF_INET));
    EXPECT_EQ(lo4->ifindex, 0U) << "IPv4 entries carry no index";
    EXPECT_EQ(lo4->address.zone, 0U);

    // A host without IPv6, or without ::1, skips this part and passes on the IPv4 checks alone.
    if (isc_net_probeipv6() == ISC_R_SUCCESS && lo6 != nullptr) {
        EXPECT_EQ(lo6->ifindex, if_nametoindex("lo"));
        EXPECT_EQ(addr_text(lo6->netmask), "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
        EXPECT_EQ(lo6->address.zone, 0U) << "::1 is not link-local";
    }
}

TEST(InterfaceIter, OrderFlagsAndZones)
{
    const auto list = walk();
    ASSERT_FALSE(list.empty());
    // Stays true from the first IPv4 entry on, so an IPv6 entry after it fails the order check.
    bool seen4 = false;
    for (const auto &e : list) {
        ASSERT_TRUE(e.af == AF_INET || e.af == AF_INET6);
        if (e.af == AF_INET)
            seen4 = true;
        else
            EXPECT_FALSE(seen4) << "IPv6 entries come first: " << e.name;
        // Only the low five bits may be set in the flags.
        EXPECT_EQ(e.flags & ~0x1FU, 0U) << e.name;
        EXPECT_NE(addr_text(e.address), e.af == AF_INET ? "0.0.0.0" : "::");
        EXPECT_EQ(e.address.family, e.af);
        // The last byte must be the terminator, so even a name that fills the array can be read as
        // a string.
        EXPECT_EQ(e.name[sizeof(e.name) - 1], '\0');
        const isc_netaddr_t &a = e.address;
        if (e.af == AF_INET6 && isc_netaddr_islinklocal(&a)) {
            EXPECT_EQ(a.zone, e.ifindex) << e.name << " link-local zone";
        }
        // Family 0 marks an address that is not filled in. The check runs one way: an interface
        // with the flag is not required to have the address.
        if ((e.flags & INTERFACE_F_BROADCAST) == 0) {
            EXPECT_EQ(e.broadcast.family, 0U) << e.name;
        }
        if ((e.flags & INTERFACE_F_POINTTOPOINT) == 0) {
            EXPECT_EQ(e.dstaddress.family, 0U) << e.name;
        }
    }
    EXPECT_TRUE(seen4);
}

TEST(InterfaceIter, WalkIsRepeatable)
{
    isc_interfaceiter_t *iter = nullptr;
    ASSERT_EQ(isc_interfaceiter_create(token(), &iter), ISC_R_SUCCESS);
    // Captures the pointer's value, so it has to come after the create call.
    auto count = [iter]() {
        int n = 0;
        for (isc_result_t r = isc_interfaceiter_first(iter); r == ISC_R_SUCCESS;
             r = isc_interfaceiter_next(iter))
            n++;
        return n;
    };
    const int n1 = count();
    EXPECT_GT(n1, 0);
    // The first count ran to the end, so this shows that isc_interfaceiter_first rewinds a
    // finished iterator.
    EXPECT_EQ(count(), n1);
    isc_interfaceiter_destroy(&iter);
}

// EXPECT_DEATH runs its statement in a child process, so the iterator here is untouched by the
// aborted calls and can be used again. The empty pattern accepts any message.
TEST(InterfaceIterDeathTest, CallingOrderIsChecked)
{
    isc_interfaceiter_t *iter = nullptr;
    ASSERT_EQ(isc_interfaceiter_create(token(), &iter), ISC_R_SUCCESS);
    isc_interface_t ifd;
    // No current entry before first.
    EXPECT_DEATH(isc_interfaceiter_current(iter, &ifd), "");
    EXPECT_DEATH(isc_interfaceiter_next(iter), "");
    // A second create into a set pointer is refused.
    EXPECT_DEATH(isc_interfaceiter_create(token(), &iter), "");
    // This clears the pointer, so the destroy that follows is tested with null.
    isc_interfaceiter_destroy(&iter);
    EXPECT_DEATH(isc_interfaceiter_destroy(&iter), "");
}

}  // namespace
