// The mode 6 server's neighbours for its unit tests: every datagram it
// sends is captured instead, associations are found in the test's own
// list, the kernel's discipline values are the test's, and protocol
// statistics lines are kept. Include it in one file per test binary
// (it defines the wrapped functions) and link with tests/unit/control.cmake.
#ifndef TESTS_SUPPORT_CONTROL_CAPTURE_H
#define TESTS_SUPPORT_CONTROL_CAPTURE_H

#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <sys/timex.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "ntp.h"
#include "ntp_control.h"
#include "ntp_control_internal.h"
#include "ntp_control_server.h"
#include "ntp_io.h"
#include "ntp_keys.h"
#include "ntp_peer.h"
#include "ntp_proto.h"
#include "ntp_sysclock.h"
#include "ntp_systime.h"
#include "ntp_util.h"
#include "recvbuff.h"
#include "seam.h"

namespace ctlcap {

struct Sent {
    sockaddr_u dest;
    int ttl;
    std::vector<u_char> octets;
    u_char op() const { return octets[1]; }
    u_short field(size_t off) const { return ctl_get_be16(&octets[off]); }
    u_short status() const { return field(4); }
    u_short offset() const { return field(8); }
    u_short count() const { return field(10); }
    std::string data() const
    {
        if (octets.size() <= 12)
            return "";
        const size_t n = std::min<size_t>(count(), octets.size() - 12);
        return std::string(reinterpret_cast<const char *>(octets.data() + 12), n);
    }
};

inline std::vector<Sent> sent;
inline std::vector<struct peer *> peers;  // found by findpeerbyassoc
inline struct timex kernel {
};                         // what the kernel read returns
inline int kernel_rc = 0;  // its result
inline int kernel_calls = 0;
inline std::vector<std::string> proto_lines;

inline constexpr keyid_t kControlKey = 1;
inline constexpr keyid_t kOtherKey = 2;
inline const std::string kControlSecret = "ctlsecret";
inline const std::string kOtherSecret = "othersecret";

// Key store with the control key and another trusted key; counters and
// captures cleared.
inline void fresh_server()
{
    init_systime();
    free_auth_mem();
    init_auth();
    MD5auth_setkey(kControlKey, NID_md5, reinterpret_cast<const u_char *>(kControlSecret.data()),
                   static_cast<int>(kControlSecret.size()));
    MD5auth_setkey(kOtherKey, NID_md5, reinterpret_cast<const u_char *>(kOtherSecret.data()),
                   static_cast<int>(kOtherSecret.size()));
    authtrust(kControlKey, 1);
    authtrust(kOtherKey, 1);
    init_control();
    ctl_auth_keyid = kControlKey;
    sys_authenticate = 1;
    sys_leap = LEAP_NOTINSYNC;
    sys_peer = nullptr;
    peer_list = nullptr;
    sent.clear();
    peers.clear();
    proto_lines.clear();
    kernel = timex{};
    kernel_rc = 0;
    kernel_calls = 0;
}

// A request: header, data, zero padding to 4 octets.
inline std::vector<u_char> request(u_char op, u_short seq = 7, const std::string &data = "",
                                   int version = 2, u_short assoc = 0)
{
    std::vector<u_char> m(CTL_HEADER_LEN);
    m[0] = static_cast<u_char>((version << 3) | MODE_CONTROL);
    m[1] = op;
    ctl_put_be16(&m[2], seq);
    ctl_put_be16(&m[6], assoc);
    ctl_put_be16(&m[10], static_cast<u_short>(data.size()));
    m.resize((CTL_HEADER_LEN + data.size() + 3) & ~static_cast<size_t>(3));
    if (!data.empty())
        std::memcpy(m.data() + CTL_HEADER_LEN, data.data(), data.size());
    return m;
}

// The request padded to 8 octets with the MAC of keyid: the MD5 digest of
// secret and the padded message, or (digest false) the key identifier alone.
inline std::vector<u_char> with_mac(std::vector<u_char> m, keyid_t keyid, const std::string &secret,
                                    bool digest = true)
{
    m.resize(ctl_mac_offset(ctl_get_be16(&m[10])));
    std::vector<u_char> in(secret.begin(), secret.end());
    in.insert(in.end(), m.begin(), m.end());
    const size_t at = m.size();
    m.resize(at + 4);
    ctl_put_be32(&m[at], keyid);
    if (digest) {
        u_char md[EVP_MAX_MD_SIZE];
        u_int len = 0;
        EVP_Digest(in.data(), in.size(), md, &len, EVP_md5(), nullptr);
        m.insert(m.end(), md, md + len);
    }
    return m;
}

// The MD5 digest a reply's MAC must carry over its first len octets.
inline std::vector<u_char> md5_of(const std::string &secret, const u_char *msg, size_t len)
{
    std::vector<u_char> in(secret.begin(), secret.end());
    in.insert(in.end(), msg, msg + len);
    u_char md[EVP_MAX_MD_SIZE];
    u_int n = 0;
    EVP_Digest(in.data(), in.size(), md, &n, EVP_md5(), nullptr);
    return std::vector<u_char>(md, md + n);
}

inline endpt &endpoint()
{
    static endpt ep = [] {
        endpt e{};
        e.fd = -1;
        e.bfd = -1;
        e.family = AF_INET;
        e.sin.sa4.sin_family = AF_INET;
        e.sin.sa4.sin_addr.s_addr = htonl(0xc0000201u);
        e.sin.sa4.sin_port = htons(NTP_PORT);
        return e;
    }();
    return ep;
}

// Hands the octets to process_control as a datagram from 198.51.100.9
// (port 5050 unless another is given), received now.
inline std::vector<Sent> deliver(const std::vector<u_char> &octets, int mask = 0,
                                 u_short port = 5050)
{
    static recvbuf rb;
    std::memset(&rb, 0, sizeof rb);
    rb.recv_srcadr.sa4.sin_family = AF_INET;
    rb.recv_srcadr.sa4.sin_addr.s_addr = htonl(0xc6336409u);
    rb.recv_srcadr.sa4.sin_port = htons(port);
    get_systime(&rb.recv_time);
    rb.dstadr = &endpoint();
    std::memcpy(rb.recv_space.X_recv_octets, octets.data(), octets.size());
    rb.recv_length = static_cast<int>(octets.size());
    sent.clear();
    process_control(&rb, mask);
    return sent;
}

// The reply's text, its fragments joined by offset.
inline std::string joined(const std::vector<Sent> &frags)
{
    std::string all;
    for (const Sent &s : frags) {
        if (s.offset() != all.size())
            return "<offset " + std::to_string(s.offset()) + " after " +
                   std::to_string(all.size()) + " octets>";
        all += s.data();
    }
    return all;
}

}  // namespace ctlcap

extern "C" {
void TEMPUS_WRAP(sendpkt)(sockaddr_u *dest, endpt *, int ttl, struct pkt *pkt, int len)
{
    const u_char *o = reinterpret_cast<const u_char *>(pkt);
    ctlcap::sent.push_back({*dest, ttl, std::vector<u_char>(o, o + len)});
}

struct peer *TEMPUS_WRAP(findpeerbyassoc)(associd_t assoc)
{
    for (struct peer *p : ctlcap::peers)
        if (p->associd == assoc)
            return p;
    return nullptr;
}

int TEMPUS_WRAP(sysclock_ntp_adjtime)(struct timex *tx)
{
    ctlcap::kernel_calls++;
    if (ctlcap::kernel_rc < 0) {
        errno = EPERM;
        return -1;
    }
    *tx = ctlcap::kernel;
    return ctlcap::kernel_rc;
}

void TEMPUS_WRAP(record_proto_stats)(char *str) { ctlcap::proto_lines.emplace_back(str); }
}
TEMPUS_SEAM_OF(sendpkt);
TEMPUS_SEAM_OF(findpeerbyassoc);
TEMPUS_SEAM_OF(sysclock_ntp_adjtime);
TEMPUS_SEAM_OF(record_proto_stats);

#endif
