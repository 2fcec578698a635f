// Autokey receive side: every extension field of an arriving packet is
// checked against what arrived before a byte of it is used, then acted on.
#include "ntp_crypto.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>

#include "ntp_control_server.h"
#include "ntp_crypto_ident.h"
#include "ntp_crypto_rand.h"
#include "ntp_leapsec.h"
#include "ntp_proto.h"
#include "ntp_status.h"
#include "ntp_malloc.h"
#include "ntp_stdlib.h"
#include "ntp_syslog.h"
#include "ntp_util.h"
#include "recvbuff.h"

namespace {

// Reads a big-endian 32-bit word at octet off and returns it in host order. It goes through memcpy
// because a field inside a packet need not be aligned for a direct load. Nothing is bounds-checked
// here, so the caller must already know that off + 4 octets are present.
u_int32 get32(const u_char *p, size_t off)
{
    u_int32 n;
    std::memcpy(&n, p + off, sizeof n);
    return ntohl(n);
}

// Rounds up to a multiple of four: 5 gives 8 and 8 stays 8. The 64-bit type matters: a vallen of
// 0xffffffff becomes 0x100000000 here, while in 32 bits it would wrap to 0 and slip through the
// length tests in crypto_verify.
constexpr uint64_t pad4(uint64_t n) { return (n + 3) & ~uint64_t{3}; }

// The failure line of a field: its opcode word, association ID, result.
void record_failure(sockaddr_u *addr, u_int32 opcode, u_int32 associd, int rval)
{
    char line[160];
    std::snprintf(line, sizeof line, "%04x %d %02x %s", opcode, static_cast<int>(associd), rval,
                  eventstr(rval));
    record_crypto_stats(addr, line);
}

void record_step(struct peer *peer, const char *line)
{
    record_crypto_stats(&peer->srcadr, line);
    if (debug)
        mprintf("crypto_recv: %s\n", line);
}

// An association message's host name: exactly vallen octets of printable
// text (it lands in the statistics file and in later requests).
bool good_hostname(const u_char *p, u_int32 vallen)
{
    // Zero is below 0x20, so an embedded NUL is refused too, and the C string recv_assoc makes
    // from these octets has exactly vallen characters. Octets from 0x80 up pass.
    for (u_int32 i = 0; i < vallen; i++)
        if (p[i] < 0x20 || p[i] == 0x7f)
            return false;
    return true;
}

// The ASSOC message: the other side's host name, status word and digest.
int recv_assoc(struct peer *peer, const u_char *fp, u_int32 len, u_int32 associd, u_int32 fstamp,
               u_int32 vallen, int pmode)
{
    // A non-zero status word means an earlier ASSOC message was accepted. A repeat changes nothing
    // and is only tested for the same association ID.
    if (peer->crypto != 0)
        return associd != peer->assoc ? XEVNT_ERR : XEVNT_OK;
    // vallen is capped by CRYPTO_MAXNAME before VALUE_LEN is added to it, so the sum cannot wrap
    // around and pass the comparison with len.
    if (len < VALUE_LEN || vallen == 0 || vallen > CRYPTO_MAXNAME || vallen + VALUE_LEN > len)
        return XEVNT_LEN;
    const u_char *name = fp + 20;
    if (!good_hostname(name, vallen))
        return XEVNT_LEN;
    // With AK_PC set on this host the other side must show the bit as well. The certificate,
    // identity and signature bits are then set at once, without waiting for those exchanges.
    if (crypto_flags & AK_PC) {
        if (!(fstamp & AK_PC))
            return XEVNT_KEY;
        fstamp |= AK_CERT | AK_VERIFIED | AK_SIGNED;
    } else if (pmode == MODE_ACTIVE || pmode == MODE_PASSIVE) {
        // Compares whether each side has an identity scheme, not which one: two peers with
        // different schemes pass, one with and one without are refused.
        if (((crypto_flags & AK_IDENT_MASK) == 0) != ((fstamp & AK_IDENT_MASK) == 0))
            return XEVNT_KEY;
    }
    // The upper half of the status word is the signature digest's NID, placed there by
    // crypto_setup: 0x00410001 gives 65. The peer is not touched until this lookup has succeeded,
    // so a refused message leaves the association as it was.
    const int nid = static_cast<int>(fstamp >> 16);
    const EVP_MD *dp = crypto_sig_digest(nid);
    if (dp == nullptr)
        return XEVNT_MD;
    peer->assoc = static_cast<associd_t>(associd);
    if (pmode == MODE_SERVER)
        fstamp |= AK_AUTOKEY;
    // A peer that does not offer TAI gets the leap bit now, since otherwise it would be set only
    // by a leap response in recv_leap.
    if (!(fstamp & AK_TAI))
        fstamp |= AK_LEAP;
    // This host's random half of the cookie; recv_cookie combines it with the other side's half in
    // the symmetric modes.
    ntp_crypto_random_buf(&peer->hcookie, sizeof peer->hcookie);
    peer->crypto = fstamp;
    peer->digest = dp;
    std::free(peer->subject);
    // The name arrives without a terminator; the extra zeroed octet supplies it. Subject and
    // issuer are separate heap copies because each is freed on its own.
    peer->subject = static_cast<char *>(std::calloc(1, vallen + 1));
    std::memcpy(peer->subject, name, vallen);
    std::free(peer->issuer);
    peer->issuer = estrdup(peer->subject);
    char line[CRYPTO_MAXNAME + 100];
    std::snprintf(line, sizeof line, "assoc %d %d host %s %s", peer->associd, peer->assoc,
                  peer->subject, OBJ_nid2ln(nid) != nullptr ? OBJ_nid2ln(nid) : "unknown");
    record_step(peer, line);
    return XEVNT_OK;
}

// The cookie: exactly 4 octets under the host key, OAEP padding.
int recv_cookie(struct peer *peer, const u_char *fp, u_int32 vallen, int pmode, u_int32 tstamp,
                u_int32 fstamp)
{
    // An RSA ciphertext is as long as the modulus, so a 2048-bit host key requires vallen 256. The
    // plaintext is shorter than that, which makes a buffer of vallen octets large enough.
    if (host_pkey == nullptr || vallen != static_cast<u_int32>(EVP_PKEY_get_size(host_pkey)))
        return XEVNT_CKY;
    std::vector<u_char> out(vallen);
    size_t outlen = out.size();
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(host_pkey, nullptr);
    const bool ok = ctx != nullptr && EVP_PKEY_decrypt_init(ctx) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
                    EVP_PKEY_decrypt(ctx, out.data(), &outlen, fp + 20, vallen) == 1 && outlen == 4;
    EVP_PKEY_CTX_free(ctx);
    // A failed decryption leaves entries in the library's error queue; they are dropped so that a
    // later error report does not pick them up.
    ERR_clear_error();
    if (!ok)
        return XEVNT_CKY;
    const keyid_t cookie = get32(out.data(), 0);
    key_expire(peer);
    // In the symmetric modes each side contributes a half, and XOR gives the same result in either
    // order: 0x11 ^ 0x22 and 0x22 ^ 0x11 are both 0x33. In the other modes the decrypted value is
    // the cookie itself.
    if (pmode == MODE_ACTIVE || pmode == MODE_PASSIVE)
        peer->pcookie = peer->hcookie ^ cookie;
    else
        peer->pcookie = cookie;
    peer->crypto |= AK_COOKIE;
    peer->flash &= ~pkt_autokey;
    char line[100];
    std::snprintf(line, sizeof line, "cook %x ts %u fs %u", peer->pcookie, tstamp, fstamp);
    record_step(peer, line);
    return XEVNT_OK;
}

int recv_auto(struct peer *peer, struct exten *ep, const u_char *fp, u_int32 associd,
              u_int32 vallen, u_int32 tstamp, u_int32 fstamp)
{
    // Passing recval makes crypto_verify compare this message with the timestamps of the last
    // accepted one, so an older set of autokey values is refused.
    int rval = crypto_verify(ep, &peer->recval, peer);
    if (rval != XEVNT_OK)
        return rval;
    if ((peer->cast_flags & MDF_BCLNT) && associd != peer->assoc)
        return XEVNT_OK;
    // Two words: a shorter value would be read past its end.
    if (vallen < 8)
        return XEVNT_LEN;
    // The buffer is allocated once and overwritten by later messages. The vallen stored below is
    // the size of this structure, not the length the peer sent.
    if (peer->recval.ptr == nullptr)
        peer->recval.ptr = static_cast<u_char *>(emalloc_zero(sizeof(struct autokey)));
    auto *ap = static_cast<struct autokey *>(static_cast<void *>(peer->recval.ptr));
    // These stamps are the lower bounds for the next AUTO response. They are written only after
    // the signature and length checks, so a refused message cannot move them forward.
    peer->recval.tstamp = htonl(tstamp);
    peer->recval.fstamp = htonl(fstamp);
    peer->recval.vallen = htonl(sizeof(struct autokey));
    ap->key = get32(fp, 20);
    ap->seq = static_cast<int32>(get32(fp, 24));
    peer->pkeyid = ap->key;
    peer->crypto |= AK_AUTOKEY;
    peer->flash &= ~pkt_autokey;
    char line[100];
    std::snprintf(line, sizeof line, "auto seq %d key %x ts %u fs %u", ap->seq, ap->key, tstamp,
                  fstamp);
    record_step(peer, line);
    return XEVNT_OK;
}

int recv_leap(struct peer *peer, struct exten *ep, const u_char *fp, u_int32 vallen, u_int32 tstamp,
              u_int32 fstamp)
{
    int rval = crypto_verify(ep, nullptr, peer);
    if (rval != XEVNT_OK)
        return rval;
    // Three words are read below: the TAI offset, the time it takes effect and the expiry time.
    // crypto_verify has only established that the value is not empty and lies inside the field.
    if (vallen < 12)
        return XEVNT_LEN;
    const int tai = static_cast<int32>(get32(fp, 20));
    const u_int32 ttime = get32(fp, 24);
    const u_int32 etime = get32(fp, 28);
    // The host's own leap value takes the new stamps only if the table accepts the entry. The
    // association gets its leap bit below in either case, so values the table declines do not hold
    // the exchange up.
    if (leapsec_add_fix(tai, ttime, etime, nullptr)) {
        tai_leap.tstamp = htonl(tstamp);
        tai_leap.fstamp = htonl(fstamp);
        tai_leap.vallen = htonl(vallen);
        crypto_update();
        leap_signature_t sig;
        leapsec_getsig(&sig);
        mprintf_event(EVNT_TAI, peer, "%d leap %s expire %s", tai, fstostr(sig.ttime),
                      fstostr(sig.etime));
    }
    peer->crypto |= AK_LEAP;
    peer->flash &= ~pkt_autokey;
    char line[120];
    std::snprintf(line, sizeof line, "leap TAI offset %d at %u expire %u fs %u", tai, ttime, etime,
                  fstamp);
    record_step(peer, line);
    return XEVNT_OK;
}

void cert_line(char *line, size_t size, const char *what, const cert_info *xinfo, u_int32 fstamp)
{
    const char *ln = OBJ_nid2ln(xinfo->nid);
    std::snprintf(line, size, "%s %s %s 0x%x %s (%u) fs %u", what, xinfo->subject, xinfo->issuer,
                  xinfo->flags, ln != nullptr ? ln : "unknown", static_cast<u_int>(xinfo->nid),
                  fstamp);
}

int recv_cert(struct peer *peer, struct exten *ep, u_int32 len, u_int32 fstamp)
{
    // A response too short for a value header carries no certificate and is passed over without an
    // error; crypto_verify would refuse it with XEVNT_LEN.
    if (len < VALUE_LEN)
        return XEVNT_OK;
    int rval = crypto_verify(ep, nullptr, peer);
    if (rval != XEVNT_OK)
        return rval;
    cert_info *xinfo = cert_install(ep, peer);
    if (xinfo == nullptr)
        return XEVNT_CRT;
    // The flash bit is cleared and the public key taken only if cert_hike accepts the certificate,
    // although cert_install has already run by then.
    rval = cert_hike(peer, xinfo);
    if (rval != XEVNT_OK)
        return rval;
    // The first usable certificate supplies the key with which crypto_verify checks later
    // responses; further certificates do not replace it. The extra reference lets the association
    // keep the key independently of the certificate entry.
    if (peer->pkey == nullptr && xinfo->pkey != nullptr && EVP_PKEY_up_ref(xinfo->pkey) == 1)
        peer->pkey = xinfo->pkey;
    peer->flash &= ~pkt_autokey;
    char line[2 * CRYPTO_MAXNAME + 100];
    cert_line(line, sizeof line, "cert", xinfo, fstamp);
    record_step(peer, line);
    return XEVNT_OK;
}

int recv_sign(struct peer *peer, struct exten *ep, u_int32 fstamp)
{
    int rval = crypto_verify(ep, nullptr, peer);
    if (rval != XEVNT_OK)
        return rval;
    cert_info *xinfo = cert_install(ep, peer);
    if (xinfo == nullptr)
        return XEVNT_CRT;
    peer->crypto |= AK_SIGNED;
    peer->flash &= ~pkt_autokey;
    char line[2 * CRYPTO_MAXNAME + 100];
    cert_line(line, sizeof line, "sign", xinfo, fstamp);
    record_step(peer, line);
    return XEVNT_OK;
}

int recv_ident(struct peer *peer, struct exten *ep, u_int32 code, u_int32 fstamp)
{
    // The signature is checked before the scheme's own arithmetic. AK_VERIFIED is set only when
    // both succeed, and crypto_verify turns that into AK_PROVEN on a later signed message.
    int rval = crypto_verify(ep, nullptr, peer);
    if (rval != XEVNT_OK)
        return rval;
    const char *what = "iff";
    if (code == CRYPTO_IFF) {
        rval = crypto_iff(ep, peer);
    } else if (code == CRYPTO_GQ) {
        what = "gq";
        rval = crypto_gq(ep, peer);
    } else {
        what = "mv";
        rval = crypto_mv(ep, peer);
    }
    if (rval != XEVNT_OK)
        return rval;
    peer->crypto |= AK_VERIFIED;
    peer->flash &= ~pkt_autokey;
    char line[CRYPTO_MAXNAME + 60];
    std::snprintf(line, sizeof line, "%s %s fs %u", what,
                  peer->issuer != nullptr ? peer->issuer : "", fstamp);
    record_step(peer, line);
    return XEVNT_OK;
}

// Keeps a request to answer with the next packet. The copy is at least
// a value header long, so that reading its vallen never leaves it.
void store_request(struct peer *peer, const u_char *fp, u_int32 len)
{
    const size_t size = std::max<size_t>(len, VALUE_LEN);
    auto *copy = static_cast<u_char *>(emalloc_zero(size));
    std::memcpy(copy, fp, len);
    // The previous request is released only after the new copy is complete. The association owns
    // the copy, so it stays valid once the receive buffer is reused.
    std::free(peer->cmmd);
    peer->cmmd = static_cast<struct exten *>(static_cast<void *>(copy));
}

}  // namespace

// Walks the extension fields between the packet header and the MAC, dispatching each on its
// opcode. The first failure ends the walk and its code is returned; what earlier fields of the
// same packet changed stays changed. XEVNT_OK is also the result when there are no fields.
int crypto_recv(struct peer *peer, struct recvbuf *rbufp)
{
    if (peer == nullptr || rbufp == nullptr)
        return XEVNT_ERR;
    const u_char *pkt = pkt_octets(&rbufp->recv_pkt);
    const int rlen = std::min(rbufp->recv_length, static_cast<int>(LEN_PKT_MAX));
    const int pmode = pkt[0] & 0x7;
    int authlen = LEN_PKT_NOMAC;
    int rval = XEVNT_OK;
    // What remains once no more than MAX_MAC_LEN octets are left is taken as the MAC, not as a
    // field. The test also keeps the difference positive, so the cast to unsigned in the length
    // check below is sound.
    while (rlen - authlen > MAX_MAC_LEN) {
        const u_char *fp = pkt + authlen;
        auto *ep = const_cast<struct exten *>(
            static_cast<const struct exten *>(static_cast<const void *>(fp)));
        const u_int32 opcode = get32(fp, 0);
        u_int32 code = opcode & CRYPTO_CODE_MASK;
        const u_int32 len = opcode & 0xffff;
        const u_int32 associd = get32(fp, 4);
        if (debug)
            mprintf("crypto_recv: flags 0x%x ext offset %d len %u code 0x%x associd %d\n",
                    peer->crypto, authlen, len, code >> 16, static_cast<int>(associd));
        // A field that claims more than arrived is never read.
        if (len > static_cast<u_int32>(rlen - authlen)) {
            rval = XEVNT_LEN;
            sys_badlength++;
            record_failure(&peer->srcadr, opcode, associd, rval);
            return rval;
        }
        if ((code & CRYPTO_VERSION_MASK) != CRYPTO_VN || len < CRYPTO_HDR_LEN) {
            // The error bit makes the code match none of the named cases, so the field ends in the
            // default branch with XEVNT_ERR. That matters for a length of 0, with which authlen
            // would never advance.
            sys_badlength++;
            code |= CRYPTO_ERROR;
        }
        // These stay zero for a field without a full value header, and the handlers rely on that:
        // a zero vallen fails their length checks instead of being read from beyond the field.
        u_int32 tstamp = 0, fstamp = 0, vallen = 0;
        if (len >= VALUE_LEN) {
            tstamp = get32(fp, 8);
            fstamp = get32(fp, 12);
            vallen = get32(fp, 16);
        }
        switch (code) {
        case CRYPTO_ASSOC:
            if (peer->crypto & AK_CERT) {
                rval = XEVNT_ERR;
                break;
            }
            if (peer->cmmd != nullptr && associd != peer->assoc) {
                rval = XEVNT_ERR;
                break;
            }
            // Answered with this association's ID.
            store_request(peer, fp, len);
            {
                // The ID is overwritten in the stored copy, not in the packet, so recv_assoc still
                // sees the sender's ID. store_request has made the copy long enough for this word
                // even when the field was short.
                const u_int32 own = htonl(peer->associd);
                std::memcpy(reinterpret_cast<u_char *>(peer->cmmd) + 4, &own, 4);
            }
            rval = recv_assoc(peer, fp, len, associd, fstamp, vallen, pmode);
            break;
        case CRYPTO_ASSOC | CRYPTO_RESP:
            rval = recv_assoc(peer, fp, len, associd, fstamp, vallen, pmode);
            break;
        case CRYPTO_CERT | CRYPTO_RESP: rval = recv_cert(peer, ep, len, fstamp); break;
        case CRYPTO_COOK | CRYPTO_RESP:
            // recv_cookie has no signature check of its own, so it must run only after this one.
            // The check also proves that vallen octets lie inside the field.
            rval = crypto_verify(ep, nullptr, peer);
            if (rval == XEVNT_OK)
                rval = recv_cookie(peer, fp, vallen, pmode, tstamp, fstamp);
            break;
        case CRYPTO_AUTO | CRYPTO_RESP:
            rval = recv_auto(peer, ep, fp, associd, vallen, tstamp, fstamp);
            break;
        case CRYPTO_LEAP | CRYPTO_RESP:
            rval = recv_leap(peer, ep, fp, vallen, tstamp, fstamp);
            break;
        case CRYPTO_SIGN | CRYPTO_RESP: rval = recv_sign(peer, ep, fstamp); break;
        case CRYPTO_IFF | CRYPTO_RESP:
        case CRYPTO_GQ | CRYPTO_RESP:
        case CRYPTO_MV | CRYPTO_RESP:
            rval = recv_ident(peer, ep, code & ~CRYPTO_RESP, fstamp);
            break;
        case CRYPTO_CERT:
        case CRYPTO_COOK:
        case CRYPTO_SIGN:
        case CRYPTO_IFF:
        case CRYPTO_GQ:
        case CRYPTO_MV:
            if (len < VALUE_LEN) {
                rval = XEVNT_LEN;
                break;
            }
            // A request that has room for a value header is stored by the default branch like any
            // other and is not acted on here.
            [[fallthrough]];
        default:
            // Responses and errors that no case has taken are refused. A request is kept only if
            // none is pending; a second one is dropped without an error, so the first is still
            // answered.
            if (code & (CRYPTO_RESP | CRYPTO_ERROR)) {
                rval = XEVNT_ERR;
            } else if (peer->cmmd == nullptr) {
                store_request(peer, fp, len);
            }
            break;
        }
        if (rval != XEVNT_OK) {
            record_failure(&peer->srcadr, opcode, associd, rval);
            return rval;
        }
        // Fields start on four-octet boundaries: a length of 21 moves on by 24. The padding can
        // carry authlen past rlen; both are signed, so the difference turns negative and the loop
        // ends.
        authlen += static_cast<int>(pad4(len));
    }
    return rval;
}

namespace {

// The octets of a DSA signature that its DER says it has: a peer may pad
// it to the key size. 0 when the DER head does not fit.
size_t dsa_der_length(const u_char *sig, size_t siglen)
{
    if (siglen < 2 || sig[0] != 0x30)
        return 0;
    // Total size from the DER length octets, header included: a second octet of 0x2c gives 2 + 44
    // = 46, and 0x81 0x80 gives 3 + 128 = 131. Longer length forms are refused.
    size_t n;
    if (sig[1] < 0x80)
        n = 2 + sig[1];
    else if (sig[1] == 0x81 && siglen >= 3)
        n = 3 + sig[2];
    else if (sig[1] == 0x82 && siglen >= 4)
        n = 4 + ((static_cast<size_t>(sig[2]) << 8) | sig[3]);
    else
        return 0;
    return n <= siglen ? n : 0;
}

}  // namespace

// Checks a response in order of cost: association ID, lengths, timestamps, then the signature. The
// opcode's length is taken as it stands, so the caller must have compared it with the octets
// received. vp, if given, holds the last accepted value in network order.
int crypto_verify(struct exten *ep, struct value *vp, struct peer *peer)
{
    const auto *fp = static_cast<const u_char *>(static_cast<const void *>(ep));
    const u_int32 opcode = get32(fp, 0);
    const u_int32 code = opcode & CRYPTO_CODE_MASK;
    const u_int32 len = opcode & 0xffff;
    if (opcode & CRYPTO_ERROR)
        return XEVNT_ERR;
    if (len < VALUE_LEN)
        return XEVNT_LEN;
    const u_int32 associd = get32(fp, 4);
    // An autokey message that was broadcast carries the sender's association ID, which recv_assoc
    // kept in assoc. Other responses must name this host's own association.
    if (code == (CRYPTO_AUTO | CRYPTO_RESP) &&
        (peer->pmode == MODE_BROADCAST || (peer->cast_flags & MDF_BCLNT))) {
        if (associd != peer->assoc)
            return XEVNT_ERR;
    } else if (associd != peer->associd) {
        return XEVNT_ERR;
    }
    const u_int32 vallen = get32(fp, 16);
    if (vallen == 0)
        return XEVNT_LEN;
    // Layout: 20 octets of header, the padded value, the signature length, the padded signature.
    // With vallen 5 the signature length is at 28, and a 256-octet signature then needs a field of
    // at least 288.
    const uint64_t sigoff = 20 + pad4(vallen);
    if (sigoff + 4 > len)
        return XEVNT_LEN;
    const u_int32 siglen = get32(fp, sigoff);
    if (sigoff + 4 + pad4(siglen) > len)
        return XEVNT_LEN;
    const u_int32 tstamp = get32(fp, 8);
    const u_int32 fstamp = get32(fp, 12);
    // A zero timestamp is refused, as is a value signed before the file stamp it depends on.
    if (tstamp == 0 || tstamp < fstamp)
        return XEVNT_TSP;
    if (vp != nullptr && vp->tstamp != 0 && vp->fstamp != 0) {
        // Only older stamps are refused. An equal timestamp passes, so the same value may arrive
        // twice.
        if (tstamp < ntohl(vp->tstamp))
            return XEVNT_TSP;
        if (tstamp < ntohl(vp->fstamp) || fstamp < ntohl(vp->fstamp))
            return XEVNT_FSP;
    }
    // A certificate response stops here, without a signature check, because the key for such a
    // check may itself first arrive in that certificate.
    if (code == (CRYPTO_CERT | CRYPTO_RESP))
        return XEVNT_OK;
    EVP_PKEY *pkey = ((crypto_flags & AK_PC) && (peer->crypto & AK_PC)) ? sign_pkey : peer->pkey;
    if (siglen == 0 || pkey == nullptr || peer->digest == nullptr)
        return XEVNT_ERR;
    const u_int32 keysize = static_cast<u_int32>(EVP_PKEY_get_size(pkey));
    const u_char *sig = fp + sigoff + 4;
    size_t use = siglen;
    if (EVP_PKEY_get_base_id(pkey) == EVP_PKEY_DSA) {
        // A DER signature is often shorter than the key size.
        if (siglen > keysize)
            return XEVNT_SGL;
        use = dsa_der_length(sig, siglen);
        if (use == 0)
            return XEVNT_SIG;
    } else if (siglen != keysize) {
        return XEVNT_SGL;
    }
    // The signature covers both timestamps, the value length and the value without its padding:
    // octets 8 to 19 and then vallen more, so 20 octets for a vallen of 8.
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    const bool ok = ctx != nullptr &&
                    EVP_DigestVerifyInit(ctx, nullptr, peer->digest, nullptr, pkey) == 1 &&
                    EVP_DigestVerify(ctx, sig, use, fp + 8, 12 + vallen) == 1;
    EVP_MD_CTX_free(ctx);
    ERR_clear_error();
    if (!ok)
        return XEVNT_SIG;
    // The identity response itself is checked before recv_ident sets AK_VERIFIED, so AK_PROVEN
    // needs a further signed message after it.
    if (peer->crypto & AK_VERIFIED)
        peer->crypto |= AK_PROVEN;
    return XEVNT_OK;
}
