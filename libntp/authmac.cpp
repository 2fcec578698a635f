// Message authentication codes over packets and control messages, and the
// reference identifier of an address.
#include "ntp_keys.h"

#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "ntp_syslog.h"
#include "ntp_syslog_limit.h"

namespace {

// Builds and checks the MAC that follows a message: a four-octet key identifier, then a digest
// over the key's secret and the message. authencrypt and authdecrypt look the key up by number and
// pass its cached type and secret to MD5authencrypt and MD5authdecrypt, which share mac_digest.
// Lengths are in octets, though the packet is addressed as 32-bit words. addr2refid stands apart
// and reduces an address to 32 bits.
constexpr int kKeyIdOctets = 4;

u_char *octets(u_int32 *pkt) { return reinterpret_cast<u_char *>(pkt); }

// The digest of (the cached key's secret, then the first length octets).
bool mac_digest(int type, const u_char *key, const u_int32 *pkt, int length, u_char *digest,
                u_int *digest_len)
{
    // The secret's length comes from cache_secretsize, not from the caller, so a non-null key must
    // be as long as the cached one.
    return ntp_digest_parts(type, key, key != nullptr ? cache_secretsize : 0, pkt,
                            static_cast<size_t>(length), digest, digest_len);
}

}  // namespace

int authencrypt(keyid_t keyno, u_int32 *pkt, int length)
{
    authencryptions++;
    if (length < 0)
        return 0;
    const u_int32 keyid_word = htonl(keyno);
    // Written before the key is looked up, so the buffer changes even when an unknown key makes
    // the result 0. Key 0 sends this identifier alone, a MAC of 4 octets.
    std::memcpy(octets(pkt) + length, &keyid_word, sizeof keyid_word);
    if (keyno == 0)
        return kKeyIdOctets;
    if (!authhavekey(keyno))
        return 0;
    return MD5authencrypt(cache_type, cache_secret, pkt, length);
}

int authdecrypt(keyid_t keyno, u_int32 *pkt, int length, int size)
{
    authdecryptions++;
    if (keyno == 0 || !authhavekey(keyno) || size < kKeyIdOctets || length < 0)
        return 0;
    return MD5authdecrypt(cache_type, cache_secret, pkt, length, size);
}

int MD5authencrypt(int type, const u_char *key, u_int32 *pkt, int length)
{
    u_char digest[EVP_MAX_MD_SIZE];
    u_int digest_len = 0;
    if (length < 0 || !mac_digest(type, key, pkt, length, digest, &digest_len)) {
        msyslog(LOG_ERR, "MAC encrypt: digest init failed");
        return 0;
    }
    // With length 48 and a 20-octet digest, the identifier fills octets 48 to 51, the digest 52 to
    // 71, and the result is 24. The caller's buffer must have that room.
    std::memcpy(octets(pkt) + length + kKeyIdOctets, digest, digest_len);
    return kKeyIdOctets + static_cast<int>(digest_len);
}

int MD5authdecrypt(int type, const u_char *key, u_int32 *pkt, int length, int size)
{
    u_char digest[EVP_MAX_MD_SIZE];
    u_int digest_len = 0;
    if (length < 0 || !mac_digest(type, key, pkt, length, digest, &digest_len)) {
        static msyslog_limit site = MSYSLOG_LIMIT("MAC decrypt: digest init failed");
        msyslog_limited(&site, LOG_ERR, "MAC decrypt: digest init failed");
        return 0;
    }
    // This must precede the comparison, which reads digest_len octets of the received MAC.
    if (size != kKeyIdOctets + static_cast<int>(digest_len)) {
        // Any sender can make this one a datagram.
        static msyslog_limit site = MSYSLOG_LIMIT("MAC decrypt: MAC length error");
        msyslog_limited(&site, LOG_ERR, "MAC decrypt: MAC length error");
        return 0;
    }
    // Constant time, so that a forger learns nothing from how long a
    // wrong guess takes to be refused.
    return CRYPTO_memcmp(digest, octets(pkt) + length + kKeyIdOctets, digest_len) == 0;
}

u_int32 addr2refid(sockaddr_u *addr)
{
    if (IS_IPV4(addr))
        return NSRCADR(addr);

    u_char digest[16];
    if (!ntp_md5_nonfips(NSRCADR6(addr), sizeof(NSRCADR6(addr)), digest)) {
        msyslog(LOG_ERR, "MD5 init failed");
        std::exit(1);
    }
    u_int32 refid;
    std::memcpy(&refid, digest, sizeof refid);
    return refid;
}
