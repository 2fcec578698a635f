// Arbitrary datagrams through receive and everything it calls: admission,
// the length walk, MACs, the stateless replies, new associations and the
// processing of an existing one. The first octet of an input chooses the
// circumstances (source, access flags, system switches); the rest is the
// datagram as it arrived. Replies go to an endpoint without a socket, so
// nothing leaves the process.
#include <openssl/obj_mac.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ntp.h"
#include "ntp_io.h"
#include "ntp_keys.h"
#include "ntp_monitor.h"
#include "ntp_peer.h"
#include "ntp_proto.h"
#include "ntp_restrict.h"
#include "ntp_syslog.h"
#include "recvbuff.h"

namespace {

constexpr keyid_t kKey = 1;
constexpr int kSources = 8;

endpt ep;
sockaddr_u sources[kSources];
struct peer *client_of[kSources];

sockaddr_u v4(u_int32 host_order, u_short port)
{
    sockaddr_u a{};
    a.sa4.sin_family = AF_INET;
    a.sa4.sin_addr.s_addr = htonl(host_order);
    a.sa4.sin_port = htons(port);
    return a;
}

void setup()
{
    init_auth();
    init_restrict();
    init_mon();
    init_peer();
    mon_start(MON_ON);
    MD5auth_setkey(kKey, NID_md5, reinterpret_cast<const u_char *>("fuzz"), 4);
    authtrust(kKey, 1);
    ep.fd = -1;
    ep.bfd = -1;
    ep.family = AF_INET;
    ep.sin = v4(0xc0000201u, NTP_PORT);
    ep.flags = ENDPT_UP;
    sys_leap = LEAP_NOWARNING;
    sys_stratum = 3;
    static const u_short flags[kSources] = {0,          RES_NOTRUST, RES_LIMITED | RES_KOD,
                                            RES_NOPEER, RES_VERSION, RES_NOQUERY,
                                            RES_FLAKE,  RES_LIMITED};
    sockaddr_u mask = v4(0xffffffffu, 0);
    for (int i = 0; i < kSources; i++) {
        sources[i] = v4(0xc6336400u + static_cast<u_int32>(i), static_cast<u_short>(i ? 123 : 0));
        if (flags[i] != 0) {
            sockaddr_u net = v4(0xc6336400u + static_cast<u_int32>(i), 0);
            hack_restrict(RESOP_ADD_FLAGS, &net, &mask, 0, flags[i], 0);
        }
        // Half the sources are servers of a client association.
        if (i % 2 == 1)
            client_of[i] = newpeer(&sources[i], nullptr, &ep, MODE_CLIENT, 4, 6, 10, 0, MDF_UCAST,
                                   0, i == 3 ? kKey : 0, nullptr);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    change_logfile("/dev/null", 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool once = (setup(), true);
    (void)once;
    if (size < 1)
        return 0;
    const uint8_t ctl = data[0];
    const int src = ctl & 7;
    sys_authenticate = (ctl >> 3) & 1;
    sys_bclient = (ctl >> 4) & 1;
    sys_manycastserver = (ctl >> 5) & 1;
    ntp_mode7 = (ctl >> 6) & 1;
    ep.flags = (ctl & 0x80) ? (ENDPT_UP | ENDPT_MCAST_JOINED) : ENDPT_UP;

    recvbuf rb{};
    rb.recv_srcadr = sources[src];
    rb.dstadr = &ep;
    rb.fd = -1;
    rb.recv_time.l_ui = 3900000000u + static_cast<u_int32>(size);
    const size_t len = std::min(size - 1, sizeof rb.recv_space.X_recv_octets);
    std::memcpy(rb.recv_space.X_recv_octets, data + 1, len);
    rb.recv_length = static_cast<int>(len);
    rb.receiver = receive;
    rb.used = 1;

    // Let a reply answer what the association sent, so that the paths
    // after the origin check are reached too.
    struct peer *p = client_of[src];
    if (p != nullptr && findexistingpeer(&sources[src], nullptr, nullptr, MODE_CLIENT, 0) == p &&
        len >= LEN_PKT_NOMAC)
        NTOHL_FP(&rb.recv_pkt.org, &p->aorg);
    receive(&rb);
    return 0;
}
