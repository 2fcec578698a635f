// Shared by the private-request tests and the fuzz target: the datagrams
// the server sends (sendpkt is redirected to a capture by the link), and
// requests built octet by octet, with a MAC computed here by OpenSSL
// directly rather than by the key store the server checks it with.
#ifndef REQUEST_SUPPORT_H
#define REQUEST_SUPPORT_H

#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ntp.h"
#include "ntp_fp.h"
#include "ntp_io.h"
#include "ntp_request.h"
#include "ntp_request_server.h"
#include "recvbuff.h"

namespace reqtest {

struct Sent {
    sockaddr_u dest;
    endpt *ep;
    std::string ep_name;  // read while sending: the endpoint must be alive
    std::vector<uint8_t> octets;

    req_hdr hdr() const { return decode<req_hdr>(octets.data(), octets.size()); }
    int err() const { return INFO_ERR(hdr().err_nitems); }
    int nitems() const { return INFO_NITEMS(hdr().err_nitems); }
    int itemsize() const { return INFO_ITEMSIZE(hdr().mbz_itemsize); }
    int seq() const { return INFO_SEQ(hdr().auth_seq); }
    bool more() const { return INFO_IS_MORE(hdr().rm_vn_mode) != 0; }
    // Item i of the reply as a record.
    template <class R>
    R item(int i) const
    {
        const size_t off = RESP_HEADER_SIZE + static_cast<size_t>(i) * itemsize();
        return decode<R>(octets.data() + off, static_cast<size_t>(itemsize()));
    }
};

inline std::vector<Sent> &sent()
{
    static std::vector<Sent> *s = new std::vector<Sent>;
    return *s;
}

// The MD5 secret of the request key the tests configure.
inline const std::string &secret()
{
    static const std::string s = "request-secret";
    return s;
}

// MD5(secret || data), as the key file's MD5 keys digest.
inline std::vector<uint8_t> md5_mac(const std::string &key, const uint8_t *data, size_t len)
{
    std::vector<uint8_t> d(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    EVP_DigestUpdate(ctx, key.data(), key.size());
    EVP_DigestUpdate(ctx, data, len);
    EVP_DigestFinal_ex(ctx, d.data(), &n);
    EVP_MD_CTX_free(ctx);
    d.resize(n);
    return d;
}

inline void put32(std::vector<uint8_t> &v, size_t off, uint32_t x)
{
    v[off] = static_cast<uint8_t>(x >> 24);
    v[off + 1] = static_cast<uint8_t>(x >> 16);
    v[off + 2] = static_cast<uint8_t>(x >> 8);
    v[off + 3] = static_cast<uint8_t>(x);
}

// A request as a client sends it.
struct Request {
    int impl = PRIV_IMPL_CURRENT;
    int code = REQ_SYS_INFO;
    int version = 2;
    int nitems = 0;
    int itemsize = 0;
    std::vector<uint8_t> items;  // item octets as sent

    template <class R>
    Request &add(const R &r, size_t size = wire_size<R>())
    {
        std::vector<uint8_t> b(size);
        encode(r, b.data(), size);
        items.insert(items.end(), b.begin(), b.end());
        nitems++;
        itemsize = static_cast<int>(size);
        return *this;
    }

    // The header and items, padded with zeros to pad octets (0: no padding).
    std::vector<uint8_t> plain(size_t pad = 0, bool auth_bit = false) const
    {
        req_hdr h{};
        h.rm_vn_mode = RM_VN_MODE(false, false, version);
        h.auth_seq = AUTH_SEQ(auth_bit, 0);
        h.implementation = static_cast<u_int8>(impl);
        h.request = static_cast<u_int8>(code);
        h.err_nitems = ERR_NITEMS(0, nitems);
        h.mbz_itemsize = MBZ_ITEMSIZE(itemsize);
        std::vector<uint8_t> v(REQ_LEN_HDR);
        encode(h, v.data(), REQ_LEN_HDR);
        v.insert(v.end(), items.begin(), items.end());
        if (v.size() < pad)
            v.resize(pad, 0);
        return v;
    }

    // The full authenticated form: time stamp at 184, key id at 192, the
    // digest at 196 (212 octets with MD5), the MAC over the first 192.
    std::vector<uint8_t> signed_full(keyid_t keyid, l_fp ts,
                                     const std::string &key = secret()) const
    {
        std::vector<uint8_t> v = plain(REQ_LEN_NOMAC, true);
        v.resize(REQ_LEN_NOMAC);
        put32(v, REQ_OFF_TSTAMP, ts.l_ui);
        put32(v, REQ_OFF_TSTAMP + 4, ts.l_uf);
        v.resize(REQ_OFF_MAC);
        put32(v, REQ_OFF_KEYID, keyid);
        const std::vector<uint8_t> d = md5_mac(key, v.data(), REQ_OFF_KEYID);
        v.insert(v.end(), d.begin(), d.end());
        return v;
    }

    // The short authenticated form: the time stamp right after the items
    // (rounded up to 4 octets), then the key id and digest.
    std::vector<uint8_t> signed_short(keyid_t keyid, l_fp ts,
                                      const std::string &key = secret()) const
    {
        std::vector<uint8_t> v = plain(0, true);
        size_t n = (v.size() + 8 + 3) & ~size_t{3};
        v.resize(n);
        put32(v, n - 8, ts.l_ui);
        put32(v, n - 4, ts.l_uf);
        v.resize(n + 4);
        put32(v, n, keyid);
        const std::vector<uint8_t> d = md5_mac(key, v.data(), n);
        v.insert(v.end(), d.begin(), d.end());
        return v;
    }
};

// Hands octets to the server as a datagram from src arriving on ep at time rx.
inline void deliver(const std::vector<uint8_t> &octets, const sockaddr_u &src, endpt *ep, l_fp rx,
                    int mod_okay)
{
    static recvbuf rb;
    std::memset(&rb, 0, sizeof rb);
    rb.recv_srcadr = src;
    rb.dstadr = ep;
    rb.recv_time = rx;
    const size_t n = octets.size() < RX_BUFF_SIZE ? octets.size() : RX_BUFF_SIZE;
    if (n > 0)
        std::memcpy(rb.recv_space.X_recv_octets, octets.data(), n);
    rb.recv_length = static_cast<int>(n);
    process_private(&rb, mod_okay);
}

}  // namespace reqtest

#endif
