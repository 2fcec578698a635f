// Arbitrary datagrams through process_private: drop tests, dispatch, the
// authentication of changes, every handler and the reply builder. The first
// octet of an input chooses the circumstances (authentication on or off,
// whether the source may modify, whether the harness signs the datagram
// with the request key and how far its time stamp is off); the rest is the
// datagram. Replies are caught, not sent. After every input the target
// checks: no datagram over 508 octets, at most 128 per request, and no
// change handler reached unless the request carried a MAC of the request
// key that verifies, inside the time window, from a source that may modify.
// The process runs in a network namespace of its own, so that the interface
// rescan of request 45 sees no host interface; the clock is the simulated
// one.
#include <openssl/obj_mac.h>
#include <sched.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ntp.h"
#include "ntp_io.h"
#include "ntp_keys.h"
#include "ntp_monitor.h"
#include "ntp_control_server.h"
#include "ntp_peer.h"
#include "ntp_proto.h"
#include "ntp_request_internal.h"
#include "ntp_request_server.h"
#include "ntp_restrict.h"
#include "ntp_syslog.h"
#include "ntp_systime.h"
#include "ntp_timer.h"
#include "request_support.h"

namespace {

constexpr keyid_t kKey = 5;
const l_fp kNow = lfp_from_u64(0xe8a1b2c300000000ull);

endpt ep;
sockaddr_u source;
req_handler original[256];
bool change_reached;

sockaddr_u v4(u_int32 host_order, u_short port)
{
    sockaddr_u a{};
    a.sa4.sin_family = AF_INET;
    a.sa4.sin_addr.s_addr = htonl(host_order);
    a.sa4.sin_port = htons(port);
    return a;
}

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "fuzz_request: %s\n", what);
    std::abort();
}

// Stands in front of every handler that changes something.
void change_shim(sockaddr_u *src, endpt *inter, const req_in *in)
{
    change_reached = true;
    original[in->hdr.request](src, inter, in);
}

u_int32 be32(const uint8_t *p)
{
    return (static_cast<u_int32>(p[0]) << 24) | (static_cast<u_int32>(p[1]) << 16) |
           (static_cast<u_int32>(p[2]) << 8) | p[3];
}

// Whether the datagram is a change the server may serve, judged from its
// octets alone: the authenticated bit, at most 216 octets, room for the
// items and the MAC, the request key's id where the MAC goes, a digest
// that matches, and a time stamp inside 10 s of the receive time.
bool may_change(const std::vector<uint8_t> &d, int mod_okay)
{
    if (!mod_okay || info_auth_keyid == 0 || d.size() < REQ_LEN_HDR || d.size() > REQ_LEN_MAC)
        return false;
    const req_hdr h = decode<req_hdr>(d.data(), d.size());
    if (!INFO_IS_AUTH(h.auth_seq))
        return false;
    const long items = static_cast<long>(INFO_ITEMSIZE(h.mbz_itemsize)) * INFO_NITEMS(h.err_nitems);
    const long len = static_cast<long>(d.size());
    if (len < items + 36)
        return false;
    const long n = (static_cast<long>(REQ_LEN_HDR) + items + 8 + 3) & ~3L;
    const long mac_off = len > n + 24 ? len - 20 : n;
    if (be32(d.data() + mac_off) != info_auth_keyid)
        return false;
    const std::vector<uint8_t> digest =
        reqtest::md5_mac(reqtest::secret(), d.data(), static_cast<size_t>(mac_off));
    if (static_cast<size_t>(len - mac_off - 4) != digest.size() ||
        std::memcmp(d.data() + mac_off + 4, digest.data(), digest.size()) != 0)
        return false;
    l_fp ts = lfp_from_u64((static_cast<u_int64>(be32(d.data() + mac_off - 8)) << 32) |
                           be32(d.data() + mac_off - 4));
    L_SUB(&ts, &kNow);
    return std::fabs(lfp_to_double(ts)) <= 10.0;
}

void fresh_state()
{
    while (peer_list)
        unpeer(peer_list);
    // Restriction entries the previous input added go again.
    for (int fam = 0; fam < 2; fam++) {
        restrict_u *list = fam ? restrictlist6 : restrictlist4;
        while (list && list->link) {
            sockaddr_u a{}, m{};
            if (fam) {
                a.sa6.sin6_family = m.sa6.sin6_family = AF_INET6;
                a.sa6.sin6_addr = list->u.v6.addr;
                m.sa6.sin6_addr = list->u.v6.mask;
            } else {
                a = v4(list->u.v4.addr, 0);
                m = v4(list->u.v4.mask, 0);
            }
            hack_restrict(RESOP_REMOVE_IFACE, &a, &m, list->mflags, 0, 0);
            list = fam ? restrictlist6 : restrictlist4;
        }
    }
    MD5auth_setkey(kKey, NID_md5, reinterpret_cast<const u_char *>(reqtest::secret().data()),
                   static_cast<int>(reqtest::secret().size()));
    authtrust(kKey, 1);
    info_auth_keyid = kKey;
    ctl_auth_keyid = 0;
    // Three associations: two IPv4 and one IPv6.
    for (u_int32 i = 0; i < 2; i++) {
        sockaddr_u a = v4(0xc0000210u + i, NTP_PORT);
        newpeer(&a, nullptr, &ep, MODE_CLIENT, 4, 6, 10, FLAG_CONFIG, MDF_UCAST, 0, 0, nullptr);
    }
    sockaddr_u a6{};
    a6.sa6.sin6_family = AF_INET6;
    a6.sa6.sin6_addr.s6_addr[0] = 0x20;
    a6.sa6.sin6_addr.s6_addr[15] = 0x11;
    a6.sa6.sin6_port = htons(NTP_PORT);
    newpeer(&a6, nullptr, nullptr, MODE_CLIENT, 4, 6, 10, FLAG_CONFIG, MDF_UCAST, 0, 0, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (unshare(CLONE_NEWNET) != 0)
        fail("cannot enter a network namespace of its own");
    change_logfile("/dev/null", 0);
    init_systime();
    init_auth();
    init_restrict();
    init_mon();
    init_peer();
    init_request();
    ep.fd = -1;
    ep.bfd = -1;
    ep.family = AF_INET;
    ep.sin = v4(0xc0000201u, NTP_PORT);
    ep.flags = ENDPT_UP;
    std::strcpy(ep.name, "fuzz0");
    source = v4(0xc6336407u, 40000);
    for (req_proc *p = ntp_codes; p->request_code != NO_REQUEST; p++)
        if (p->needs_auth) {
            original[p->request_code] = p->handler;
            p->handler = change_shim;
        }
    current_time = 5000;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t ctl = data[0];
    std::vector<uint8_t> dgram(data + 1, data + size);
    fresh_state();
    sys_authenticate = ctl & 0x01;
    const int mod_okay = (ctl & 0x02) ? 0 : 1;
    if (ctl & 0x80)
        info_auth_keyid = 0;
    if (ctl & 0x04) {
        // Sign the datagram's header and items as a client would.
        static const double offsets[] = {0.0, 9.5, -10.5, 3600.0};
        l_fp ts = kNow;
        l_fp d = lfp_from_double(offsets[(ctl >> 4) & 3]);
        L_ADD(&ts, &d);
        reqtest::Request r;
        if (dgram.size() >= REQ_LEN_HDR) {
            const req_hdr h = decode<req_hdr>(dgram.data(), dgram.size());
            r.impl = h.implementation;
            r.code = h.request;
            r.version = INFO_VERSION(h.rm_vn_mode);
            r.nitems = INFO_NITEMS(h.err_nitems);
            r.itemsize = INFO_ITEMSIZE(h.mbz_itemsize);
            r.items.assign(dgram.begin() + REQ_LEN_HDR,
                           dgram.begin() + std::min<size_t>(dgram.size(), REQ_LEN_NOMAC - 8));
            if (r.version < 1 || r.version > 4)
                r.version = 2;
        }
        if (r.items.size() > REQ_LEN_ITEMS)
            r.items.resize(REQ_LEN_ITEMS);
        dgram = (ctl & 0x08) ? r.signed_short(kKey, ts) : r.signed_full(kKey, ts);
    }
    const bool allowed = may_change(dgram, mod_okay);
    reqtest::sent().clear();
    change_reached = false;
    reqtest::deliver(dgram, source, &ep, kNow, mod_okay);

    if (change_reached && !allowed)
        fail("a change handler ran without a verified MAC");
    if (reqtest::sent().size() > static_cast<size_t>(MAX_RESP_DATAGRAMS))
        fail("more than 128 datagrams for one request");
    for (const auto &s : reqtest::sent()) {
        if (s.octets.size() > RESP_MAX_SIZE)
            fail("a datagram over 508 octets");
        if (s.octets.size() != RESP_HEADER_SIZE + static_cast<size_t>(s.nitems()) * s.itemsize())
            fail("a datagram whose length is not its items");
    }
    return 0;
}
