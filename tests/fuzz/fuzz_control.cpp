// Arbitrary datagrams through process_control and every handler it calls.
// The first octet of an input chooses the circumstances (authentication,
// user variables, the log classes, the requester's access flags, a valid
// nonce put in front of a recently-seen list request's parameters so that
// the parameters and resume pairs behind it are reached); the rest is the
// datagram as it arrived. Sending is captured, and every request
// must get at most one reply: one error, or one run of fragments with
// consecutive offsets and the more bit on all but the last, none of them
// over 516 octets.
#include <openssl/obj_mac.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ntp.h"
#include "ntp_control.h"
#include "ntp_control_internal.h"
#include "ntp_control_server.h"
#include "ntp_monitor.h"
#include "ntp_io.h"
#include "ntp_keys.h"
#include "ntp_peer.h"
#include "ntp_proto.h"
#include "ntp_restrict.h"
#include "ntp_syslog.h"
#include "ntp_systime.h"
#include "ntp_timer.h"
#include "recvbuff.h"
#include "ntp_util.h"
#include "seam.h"

namespace {

struct datagram {
    std::vector<uint8_t> octets;
};
std::vector<datagram> sent;

endpt ep;
sockaddr_u source;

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
    init_systime();
    init_auth();
    init_peer();
    init_control();
    MD5auth_setkey(1, NID_md5, reinterpret_cast<const u_char *>("fuzz"), 4);
    authtrust(1, 1);
    ctl_auth_keyid = 1;
    ep.fd = -1;
    ep.bfd = -1;
    ep.family = AF_INET;
    ep.sin = v4(0xc0000201u, NTP_PORT);
    ep.flags = ENDPT_UP;
    source = v4(0xc6336409u, 5050);
    sys_leap = LEAP_NOWARNING;
    sys_stratum = 3;
    for (u_int32 i = 0; i < 4; i++) {
        sockaddr_u a = v4(0x0a000001u + i, NTP_PORT);
        newpeer(&a, nullptr, &ep, MODE_CLIENT, 4, 6, 10, i == 0 ? FLAG_CONFIG : 0, MDF_UCAST, 0,
                i == 1 ? 1 : 0, nullptr);
    }
    // A recently-seen list to page through.
    init_mon();
    mon_start(MON_ON);
    for (u_int32 i = 0; i < 40; i++) {
        recvbuf rb{};
        rb.recv_srcadr = v4(0x0a010000u + i, static_cast<u_short>(123 + i % 3));
        rb.dstadr = &ep;
        get_systime(&rb.recv_time);
        rb.recv_pkt.li_vn_mode = PKT_LI_VN_MODE(0, 4, MODE_CLIENT);
        for (u_int32 k = 0; k <= i % 4; k++)
            ntp_monitor(&rb, 0);
    }
}

// The datagram with "nonce=<valid>, " in front of its data.
size_t with_nonce(recvbuf &rb, size_t len)
{
    if (len < CTL_HEADER_LEN)
        return len;
    char nonce[64];
    if (!generate_nonce(&rb, nonce, sizeof nonce))
        return len;
    const std::string prefix = std::string("nonce=") + nonce + ", ";
    u_char *o = rb.recv_space.X_recv_octets;
    const size_t room = sizeof rb.recv_space.X_recv_octets;
    if (len + prefix.size() > room)
        return len;
    std::memmove(o + CTL_HEADER_LEN + prefix.size(), o + CTL_HEADER_LEN, len - CTL_HEADER_LEN);
    std::memcpy(o + CTL_HEADER_LEN, prefix.data(), prefix.size());
    ctl_put_be16(o + 10, static_cast<u_short>(ctl_get_be16(o + 10) + prefix.size()));
    len += prefix.size();
    return len + ((4 - len % 4) % 4);
}

void set_user_vars(bool on)
{
    free_varlist(ext_sys_var);
    ext_sys_var = nullptr;
    if (!on)
        return;
    set_sys_var("rw=1", 5, RW | DEF);
    set_sys_var("ro=\"fixed\"", 11, RO);
    set_sys_var("abc", 4, RO | DEF);
}

void check_one_reply()
{
    // Event messages to trap holders (a configuration that mobilises an
    // association) are bounded like everything else but are no reply.
    std::vector<datagram> replies;
    for (const datagram &d : sent) {
        if (d.octets.size() > CTL_MAX_MSG_LEN)
            std::abort();
        if (d.octets.size() >= 2 && CTL_OP(d.octets[1]) == CTL_OP_ASYNCMSG)
            continue;
        replies.push_back(d);
    }
    sent.swap(replies);
    if (sent.empty())
        return;
    size_t offset = 0;
    for (size_t i = 0; i < sent.size(); i++) {
        const std::vector<uint8_t> &d = sent[i].octets;
        if (d.size() > CTL_MAX_MSG_LEN || d.size() < CTL_HEADER_LEN)
            std::abort();
        const bool last = i + 1 == sent.size();
        const u_char op = d[1];
        if (!(op & CTL_RESPONSE))
            std::abort();
        if ((op & CTL_ERROR) && sent.size() != 1)
            std::abort();  // an error is the whole reply
        if (!!(op & CTL_MORE) == last)
            std::abort();  // the more bit on all but the last fragment
        if (ctl_get_be16(&d[8]) != offset)
            std::abort();  // fragments follow each other
        const size_t count = ctl_get_be16(&d[10]);
        if (count > CTL_MAX_DATA_LEN || CTL_HEADER_LEN + count > d.size())
            std::abort();
        offset += count;
    }
}

}  // namespace

extern "C" void TEMPUS_WRAP(sendpkt)(sockaddr_u *, endpt *, int, struct pkt *pkt, int len)
{
    const uint8_t *o = reinterpret_cast<const uint8_t *>(pkt);
    sent.push_back({std::vector<uint8_t>(o, o + len)});
}
TEMPUS_SEAM_OF(sendpkt);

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
    sys_authenticate = ctl & 1;
    set_user_vars((ctl >> 1) & 1);
    ntp_syslogmask = (ctl & 4) ? ~0u : 0u;
    const int mask = (ctl & 8) ? RES_NOTRAP : 0;
    current_time += (ctl >> 5);

    recvbuf rb{};
    rb.recv_srcadr = source;
    rb.dstadr = &ep;
    rb.fd = -1;
    get_systime(&rb.recv_time);
    size_t len = std::min(size - 1, sizeof rb.recv_space.X_recv_octets);
    std::memcpy(rb.recv_space.X_recv_octets, data + 1, len);
    if ((ctl & 0x10) && len >= CTL_HEADER_LEN && len <= 600)
        len = with_nonce(rb, len);
    rb.recv_length = static_cast<int>(len);
    sent.clear();
    process_control(&rb, mask);
    check_one_reply();
    return 0;
}
