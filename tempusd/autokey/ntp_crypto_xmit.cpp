// Autokey transmit side: the request and response fields this host sends,
// the cookie encryption, and the periodic re-signing of its values.
#include "ntp_crypto.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "ntp_crypto_ident.h"
#include "ntp_keyfile.h"
#include "ntp_leapsec.h"
#include "ntp_peer.h"
#include "ntp_proto.h"
#include "ntp_ssl.h"
#include "ntp_status.h"
#include "ntp_malloc.h"
#include "ntp_stdlib.h"
#include "ntp_syslog.h"
#include "ntp_syslog_limit.h"
#include "ntp_systime.h"
#include "ntp_util.h"
#include "recvbuff.h"

namespace {

// Writes outgoing extension fields straight into packet octets. crypto_xmit picks the answer by
// opcode, either a stored value or one built for the occasion by encryption, signing or an
// identity scheme, and crypto_send lays it out with its signature and padding. crypto_args
// prepares a request field for the caller. The stored values are shared globals that crypto_update
// stamps and signs again; until the clock is synchronized crypto_time gives 0, and a value stamped
// 0 gets no signature.
u_int32 get32(const u_char *p, size_t off)
{
    u_int32 n;
    std::memcpy(&n, p + off, sizeof n);
    return ntohl(n);
}

// Goes through memcpy because field offsets need not be aligned for a direct store.
void put32(u_char *p, size_t off, u_int32 v)
{
    const u_int32 n = htonl(v);
    std::memcpy(p + off, &n, sizeof n);
}

// Rounds up to whole 32-bit words: 0 stays 0, 5 becomes 8, 8 stays 8. In 64 bits even 0xffffffff
// rounds up without wrapping to 0.
constexpr uint64_t pad4(uint64_t n) { return (n + 3) & ~uint64_t{3}; }

constexpr uint64_t NTP_ERA = uint64_t{1} << 32;

}  // namespace

// NTP seconds in host byte order, modulo 2^32. Callers take 0 to mean that there is no usable
// time.
tstamp_t crypto_time(void)
{
    if (sys_leap == LEAP_NOTINSYNC)
        return 0;
    l_fp now;
    get_systime(&now);
    return now.l_ui;
}

// Reads the operating system's clock whether or not it is synchronized; crypto_unfold needs it
// just to tell which era a stamp belongs to.
uint64_t crypto_now64(void)
{
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(static_cast<int64_t>(ts.tv_sec) + JAN_1970);
}

// Picks the time nearest to pivot whose low 32 bits are ts. With pivot 2^32 + 10 and ts
// 0xfffffff0, the first guess lies nearly an era ahead, so one era is taken off and the result is
// 26 seconds before pivot. The test against NTP_ERA keeps the subtraction from going below zero.
uint64_t crypto_unfold(tstamp_t ts, uint64_t pivot)
{
    uint64_t v = (pivot & ~(NTP_ERA - 1)) | ts;
    if (v > pivot + NTP_ERA / 2 && v >= NTP_ERA)
        v -= NTP_ERA;
    else if (v + NTP_ERA / 2 < pivot)
        v += NTP_ERA;
    return v;
}

// Returns the field's length, or 0 with nothing written when it would end past CRYPTO_MAX_END. The
// field's first word must already hold the opcode, because only its length part is replaced here.
int crypto_send(struct exten *ep, struct value *vp, int start)
{
    const u_int32 vallen = ntohl(vp->vallen);
    const u_int32 siglen = ntohl(vp->siglen);
    const uint64_t len = VALUE_LEN + pad4(vallen) + pad4(siglen);
    if (start < 0 || static_cast<uint64_t>(start) + len > CRYPTO_MAX_END)
        return 0;
    auto *fp = static_cast<u_char *>(static_cast<void *>(ep));
    std::memcpy(fp + 8, &vp->tstamp, 4);
    std::memcpy(fp + 12, &vp->fstamp, 4);
    std::memcpy(fp + 16, &vp->vallen, 4);
    size_t off = 20;
    if (vallen > 0) {
        // Clearing the last word before the copy zeroes the padding. For 5 octets, offsets 24 to
        // 27 are cleared, the value then fills 20 to 24, and 25 to 27 stay zero.
        std::memset(fp + off + pad4(vallen) - 4, 0, 4);
        if (vp->ptr != nullptr)
            std::memcpy(fp + off, vp->ptr, vallen);
        off += pad4(vallen);
    }
    std::memcpy(fp + off, &vp->siglen, 4);
    off += 4;
    if (siglen > 0) {
        std::memset(fp + off + pad4(siglen) - 4, 0, 4);
        if (vp->sig != nullptr)
            std::memcpy(fp + off, vp->sig, siglen);
    }
    // The length sent includes the padding, while the vallen and siglen words keep the true sizes.
    const u_int32 opcode = (get32(fp, 0) & CRYPTO_CODE_MASK) | static_cast<u_int32>(len);
    put32(fp, 0, opcode);
    return static_cast<int>(len);
}

// The caller owns the returned block. Opcode 0 yields a zeroed one with no header filled in.
struct exten *crypto_args(struct peer *peer, u_int opcode, associd_t associd, char *str)
{
    (void)peer;
    const size_t slen = str != nullptr ? std::strlen(str) : 0;
    const size_t len = VALUE_LEN + slen;
    // The allocation is rounded up to a whole word, but the length word below counts just the
    // string, without a terminating null.
    auto *fp = static_cast<u_char *>(emalloc_zero(VALUE_LEN + pad4(slen)));
    auto *ep = static_cast<struct exten *>(static_cast<void *>(fp));
    if (opcode == 0)
        return ep;
    put32(fp, 0, opcode + static_cast<u_int32>(len));
    put32(fp, 4, associd);
    put32(fp, 8, crypto_time());
    // hostval.tstamp is already in network order, so it is copied as it stands instead of passing
    // through put32.
    std::memcpy(fp + 12, &hostval.tstamp, 4);
    put32(fp, 16, static_cast<u_int32>(slen));
    if (slen > 0)
        std::memcpy(fp + 20, str, slen);
    return ep;
}

namespace {

// An RSA public key of a COOK request: PKCS#1 RSAPublicKey or
// SubjectPublicKeyInfo DER; another key type counts as none.
EVP_PKEY *decode_rsa_public(const u_char *der, long len)
{
    const u_char *p = der;
    EVP_PKEY *pkey = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, len);
    if (pkey == nullptr) {
        // Starts again from the first octet for the second format, as the first attempt may have
        // moved the pointer.
        p = der;
        pkey = d2i_PUBKEY(nullptr, &p, len);
    }
    if (pkey != nullptr && EVP_PKEY_get_base_id(pkey) != EVP_PKEY_RSA) {
        EVP_PKEY_free(pkey);
        pkey = nullptr;
    }
    return pkey;
}

}  // namespace

// Leaves vp untouched on XEVNT_LEN and XEVNT_PUB and empty on XEVNT_CKY, so only XEVNT_OK leaves
// memory for the caller to free. The length comes from the field itself; crypto_xmit first checks
// it against what arrived.
int crypto_encrypt(const struct exten *ep, struct value *vp, keyid_t cookie)
{
    static msyslog_limit site = MSYSLOG_LIMIT("crypto_encrypt");
    const auto *fp = static_cast<const u_char *>(static_cast<const void *>(ep));
    const u_int32 len = get32(fp, 0) & 0xffff;
    const u_int32 vallen = len >= VALUE_LEN ? get32(fp, 16) : 0;
    if (vallen == 0 || VALUE_LEN + pad4(vallen) > len)
        return XEVNT_LEN;
    pkey_ptr pkey(decode_rsa_public(fp + 20, static_cast<long>(vallen)));
    if (!pkey) {
        msyslog_limited(&site, LOG_ERR, "crypto_encrypt: %s", keyfile_error_text().c_str());
        return XEVNT_PUB;
    }
    std::memset(vp, 0, sizeof *vp);
    vp->tstamp = htonl(crypto_time());
    vp->fstamp = hostval.tstamp;
    // The key size bounds the ciphertext, for example 256 octets for a 2048-bit key. outlen goes
    // in as the room available and comes back as the length used.
    const size_t size = static_cast<size_t>(EVP_PKEY_get_size(pkey.get()));
    vp->ptr = static_cast<u_char *>(emalloc_zero(size));
    // The plaintext is the cookie's four octets in network order, so the receiver recovers the
    // same number on any host.
    const u_int32 temp = htonl(cookie);
    size_t outlen = size;
    pkey_ctx_ptr ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), vp->ptr, &outlen, reinterpret_cast<const u_char *>(&temp),
                         sizeof temp) != 1) {
        msyslog_limited(&site, LOG_ERR, "crypto_encrypt: %s", keyfile_error_text().c_str());
        value_free(vp);
        return XEVNT_CKY;
    }
    vp->vallen = htonl(static_cast<u_int32>(outlen));
    crypto_sign_value(vp);
    return XEVNT_OK;
}

namespace {

// The certificate to answer a CERT request for name with: among those
// neither private nor bad, the last trusted self-signed one, else the
// last one signed by another.
cert_info *cert_for(const char *name)
{
    cert_info *xp = nullptr, *yp = nullptr;
    // The walk goes on after a match, so the last match wins. cert_install adds at the front,
    // which means an entry already in the list takes precedence over a later arrival of the same
    // kind. Self-signed certificates without CERT_TRUSTED are passed over.
    for (cert_info *cp = cinfo; cp != nullptr; cp = cp->link) {
        if (cp->flags & (CERT_PRIVATE | CERT_BAD))
            continue;
        if (std::strcmp(name, cp->subject) != 0)
            continue;
        if (std::strcmp(cp->subject, cp->issuer) == 0) {
            if (cp->flags & CERT_TRUSTED)
                xp = cp;
        } else {
            yp = cp;
        }
    }
    return xp != nullptr ? xp : yp;
}

// The value of a request field, when it lies inside its length.
bool request_value(const u_char *fp, u_int32 reqlen, u_int32 *vallen)
{
    // vallen is written only if the field is long enough to contain it, and callers use it only
    // after a true result.
    if (reqlen < VALUE_LEN)
        return false;
    *vallen = get32(fp, 16);
    return VALUE_LEN + pad4(*vallen) <= reqlen;
}

}  // namespace

// Returns the octets written at start, or 0 when nothing is to be sent. A non-null rbufp means
// that ep points into that received packet; otherwise ep was built locally and its own length is
// used. peer may be null, in which case the cookie argument and the associd in the field stand in
// for its state.
int crypto_xmit(struct peer *peer, struct pkt *xpkt, struct recvbuf *rbufp, int start,
                struct exten *ep, keyid_t cookie)
{
    if (xpkt == nullptr || ep == nullptr || start < LEN_PKT_NOMAC ||
        start + CRYPTO_HDR_LEN > CRYPTO_MAX_END)
        return 0;
    u_char *fp = pkt_octets(xpkt) + start;
    auto *xp = static_cast<struct exten *>(static_cast<void *>(fp));
    const auto *rp = static_cast<const u_char *>(static_cast<const void *>(ep));
    u_int32 opcode = get32(rp, 0);
    const u_int32 associd = get32(rp, 4);
    u_int32 reqlen = opcode & 0xffff;
    // A request from the network is read only as far as it arrived.
    if (rbufp != nullptr) {
        const u_char *base = pkt_octets(&rbufp->recv_pkt);
        const ptrdiff_t at = rp - base;
        const int avail = std::min(rbufp->recv_length, static_cast<int>(LEN_PKT_MAX));
        if (at < 0 || at + CRYPTO_HDR_LEN > avail)
            return 0;
        // A field at offset 48 that claims 400 octets in a packet of 100 is cut to 52, so
        // request_value refuses a value that runs past the data.
        reqlen = std::min<u_int32>(reqlen, static_cast<u_int32>(avail - at));
        reqlen = std::min<u_int32>(reqlen, static_cast<u_int32>(LEN_PKT_MAX - at));
    }
    if (peer != nullptr && !(opcode & CRYPTO_RESP))
        peer->opcode = opcode;
    sockaddr_u *addr =
        peer != nullptr ? &peer->srcadr : (rbufp != nullptr ? &rbufp->recv_srcadr : nullptr);
    // Starts as a bare header. Branches that send no value leave it so, and crypto_send keeps the
    // opcode while replacing the length.
    put32(fp, 0, (opcode & CRYPTO_CODE_MASK) + CRYPTO_HDR_LEN);
    put32(fp, 4, associd);
    int len = CRYPTO_HDR_LEN;
    int rval = XEVNT_OK;
    const tstamp_t tstamp = crypto_time();
    struct value vtemp = {};
    u_int32 vallen = 0;
    // Tells a field that did not fit, which is dropped silently, from an error, which is reported.
    bool nofit = false;

    // Sends a value built here and frees it.
    auto send_built = [&](struct value *vp) {
        len = crypto_send(xp, vp, start);
        nofit = len == 0;
        value_free(vp);
    };

    switch (opcode & CRYPTO_CODE_MASK) {
    case CRYPTO_ASSOC:
    case CRYPTO_ASSOC | CRYPTO_RESP:
        len = crypto_send(xp, &hostval, start);
        nofit = len == 0;
        // The flags overwrite the file stamp word, so this has to follow crypto_send, which writes
        // hostval.fstamp there.
        if (!nofit)
            put32(fp, 12, crypto_flags);
        break;
    case CRYPTO_CERT: {
        // vtemp only borrows the octets of ep here, so it goes to crypto_send directly; send_built
        // would free memory it does not own.
        vtemp.tstamp = ep->tstamp;
        vtemp.fstamp = ep->fstamp;
        vtemp.vallen = ep->vallen;
        vtemp.ptr = const_cast<u_char *>(rp + 20);
        len = crypto_send(xp, &vtemp, start);
        nofit = len == 0;
        break;
    }
    // Sends this host's public key, with which the other side encrypts the cookie.
    case CRYPTO_COOK:
        len = crypto_send(xp, &pubkey, start);
        nofit = len == 0;
        break;
    case CRYPTO_SIGN: {
        // The stamp is widened first because the validity limits are 64-bit. An expired or absent
        // host certificate turns the request into XEVNT_PER.
        const uint64_t now = crypto_unfold(tstamp, crypto_now64());
        if (cert_host == nullptr || tstamp == 0 || now < cert_host->first64 ||
            now > cert_host->last64) {
            rval = XEVNT_PER;
        } else {
            len = crypto_send(xp, &cert_host->cert, start);
            nofit = len == 0;
        }
        break;
    }
    case CRYPTO_IFF:
    case CRYPTO_GQ:
    case CRYPTO_MV: {
        if (peer == nullptr)
            break;
        const u_int32 code = opcode & CRYPTO_CODE_MASK;
        rval = code == CRYPTO_IFF  ? crypto_alice(peer, &vtemp)
               : code == CRYPTO_GQ ? crypto_alice2(peer, &vtemp)
                                   : crypto_alice3(peer, &vtemp);
        if (rval == XEVNT_OK)
            send_built(&vtemp);
        else
            value_free(&vtemp);
        break;
    }
    case CRYPTO_CERT | CRYPTO_RESP: {
        if (!request_value(rp, reqlen, &vallen) || vallen == 0 || vallen > CRYPTO_MAXNAME) {
            rval = XEVNT_LEN;
            break;
        }
        // The value has no guaranteed terminator, so it is copied by length and then cut at the
        // first null: the octets "host", null, "x" become "host". If no certificate matches, the
        // reply is a bare header and not an error.
        std::string name(reinterpret_cast<const char *>(rp + 20), vallen);
        name.resize(std::strlen(name.c_str()));
        cert_info *cp = cert_for(name.c_str());
        if (cp != nullptr && tstamp != 0) {
            len = crypto_send(xp, &cp->cert, start);
            nofit = len == 0;
        }
        break;
    }
    case CRYPTO_COOK | CRYPTO_RESP:
        if (!request_value(rp, reqlen, &vallen)) {
            rval = XEVNT_LEN;
            break;
        }
        // An existing association supplies its own hcookie; without one the caller's cookie is
        // used. No value_free is needed on failure, as crypto_encrypt cleans up after itself.
        rval = crypto_encrypt(ep, &vtemp, peer != nullptr ? peer->hcookie : cookie);
        if (rval == XEVNT_OK)
            send_built(&vtemp);
        break;
    case CRYPTO_AUTO | CRYPTO_RESP: {
        // Without a peer the association is looked up by the id in the request, and an unknown id
        // gives XEVNT_ERR.
        struct peer *target =
            peer != nullptr ? peer : findpeerbyassoc(static_cast<associd_t>(associd));
        if (target == nullptr) {
            rval = XEVNT_ERR;
            break;
        }
        // Only the association's own transmit path spends the offer.
        if (peer != nullptr)
            peer->flags &= ~FLAG_ASSOC;
        len = crypto_send(xp, &target->sndval, start);
        nofit = len == 0;
        break;
    }
    case CRYPTO_LEAP | CRYPTO_RESP:
        len = crypto_send(xp, &tai_leap, start);
        nofit = len == 0;
        break;
    case CRYPTO_SIGN | CRYPTO_RESP:
        if (!request_value(rp, reqlen, &vallen)) {
            rval = XEVNT_LEN;
            break;
        }
        rval = cert_sign(ep, &vtemp);
        if (rval == XEVNT_OK)
            send_built(&vtemp);
        else
            value_free(&vtemp);
        break;
    case CRYPTO_IFF | CRYPTO_RESP:
    case CRYPTO_GQ | CRYPTO_RESP:
    case CRYPTO_MV | CRYPTO_RESP: {
        if (!request_value(rp, reqlen, &vallen)) {
            rval = XEVNT_LEN;
            break;
        }
        const u_int32 code = opcode & CRYPTO_CODE_MASK & ~CRYPTO_RESP;
        rval = code == CRYPTO_IFF  ? crypto_bob(ep, &vtemp)
               : code == CRYPTO_GQ ? crypto_bob2(ep, &vtemp)
                                   : crypto_bob3(ep, &vtemp);
        if (rval == XEVNT_OK)
            send_built(&vtemp);
        else
            value_free(&vtemp);
        break;
    }
    // These requests have no value to send, so the bare header is the whole field.
    case CRYPTO_AUTO:
    case CRYPTO_LEAP:
    case CRYPTO_NULL: break;
    default:
        // An unknown response code is an error, while an unknown request goes out as a bare
        // header.
        if (opcode & CRYPTO_RESP)
            rval = XEVNT_ERR;
        break;
    }

    // A field that would end past the extension area is left out.
    if (nofit)
        return 0;
    // The error bit is merged into the opcode and the length already written is kept. A failed
    // response is still sent, so the requester learns of it; a failed request is only logged and 0
    // is returned.
    if (rval != XEVNT_OK) {
        opcode |= CRYPTO_ERROR;
        put32(fp, 0, (get32(fp, 0) & 0xffff) | (opcode & CRYPTO_CODE_MASK));
        char line[100];
        std::snprintf(line, sizeof line, "%04x %d %02x %s", opcode, static_cast<int>(associd), rval,
                      eventstr(rval));
        record_crypto_stats(addr, line);
        if (debug)
            mprintf("crypto_xmit: %s\n", line);
        if (!(opcode & CRYPTO_RESP))
            return 0;
    }
    if (debug)
        mprintf("crypto_xmit: flags 0x%x offset %d len %d code 0x%x associd %d\n", crypto_flags,
                start, len, opcode >> 16, static_cast<int>(associd));
    return len;
}

// hostval is stamped even when the time is 0, so it shows the unsynchronized state, and the other
// values then keep their former stamps and signatures.
void crypto_update(void)
{
    const tstamp_t tstamp = crypto_time();
    hostval.tstamp = htonl(tstamp);
    if (tstamp == 0)
        return;
    if (pubkey.vallen != 0) {
        pubkey.tstamp = hostval.tstamp;
        crypto_sign_value(&pubkey);
    }
    // Every certificate in the list is signed again, so the cost of an update grows with the
    // number held.
    for (cert_info *cp = cinfo; cp != nullptr; cp = cp->link) {
        cp->cert.tstamp = hostval.tstamp;
        crypto_sign_value(&cp->cert);
    }
    leap_signature_t lsig{};
    leapsec_getsig(&lsig);
    tai_leap.tstamp = hostval.tstamp;
    tai_leap.fstamp = hostval.fstamp;
    // Three words follow: the offset, ttime and etime. The buffer is allocated once and reused by
    // later updates.
    tai_leap.vallen = htonl(12);
    if (tai_leap.ptr == nullptr)
        tai_leap.ptr = static_cast<u_char *>(emalloc_zero(12));
    put32(tai_leap.ptr, 0, static_cast<u_int32>(static_cast<int32>(lsig.taiof)));
    put32(tai_leap.ptr, 4, lsig.ttime);
    put32(tai_leap.ptr, 8, lsig.etime);
    // Signed last, once the stamps, the length and all three words are in place, since the
    // signature covers them.
    crypto_sign_value(&tai_leap);
    if (lsig.ttime != 0)
        crypto_flags |= AK_TAI;
    char line[60];
    std::snprintf(line, sizeof line, "signature update ts %u", tstamp);
    record_crypto_stats(nullptr, line);
    if (debug)
        mprintf("crypto_update: %s\n", line);
}
