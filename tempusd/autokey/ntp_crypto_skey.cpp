// Autokey session keys and the key lists spent as hash chains.
#include "ntp_crypto.h"

#include <algorithm>
#include <cstring>

#include "ntp_crypto_rand.h"
#include "ntp_io.h"
#include "ntp_keys.h"
#include "ntp_ssl.h"
#include "ntp_status.h"
#include "ntp_malloc.h"
#include "ntp_stdlib.h"
#include "ntp_syslog.h"
#include "ntp_syslog_limit.h"
#include "ntp_timer.h"

// Hashes two addresses, a key id and a private value into a digest whose first four octets become
// the next key id, so feeding each result back in forms a chain. With a non-zero lifetime the
// digest is also installed and trusted as the key for keyno; with zero only the id is worked out.
// make_keylist starts such a chain at a random id, stores its ids in the peer's list, and
// publishes the id that follows the last one, with that one's index, as the signed value in
// sndval. A return of 0 means that no key was made.
keyid_t session_key(sockaddr_u *srcadr, sockaddr_u *dstadr, keyid_t keyno, keyid_t private_value,
                    u_long lifetime)
{
    static msyslog_limit site = MSYSLOG_LIMIT("session_key");
    if (dstadr == nullptr)
        return 0;
    u_char hdlbuf[40];
    size_t hdlen = 0;
    // Both words go in as network order, so the two ends hash the same octets: 4 + 4 + 8 = 16 for
    // IPv4, 16 + 16 + 8 = 40 for IPv6.
    const u_int32 words[2] = {htonl(keyno), htonl(private_value)};
    switch (AF(srcadr)) {
    case AF_INET:
        std::memcpy(hdlbuf, &NSRCADR(srcadr), 4);
        std::memcpy(hdlbuf + 4, &NSRCADR(dstadr), 4);
        std::memcpy(hdlbuf + 8, words, 8);
        hdlen = 16;
        break;
    case AF_INET6:
        std::memcpy(hdlbuf, PSOCK_ADDR6(srcadr), 16);
        std::memcpy(hdlbuf + 16, PSOCK_ADDR6(dstadr), 16);
        std::memcpy(hdlbuf + 32, words, 8);
        hdlen = 40;
        break;
    default: break;
    }
    u_char dgst[EVP_MAX_MD_SIZE];
    u_int len = 0;
    // Without the digest there is no key: never bytes nobody computed.
    if (!ntp_digest_parts(crypto_nid, hdlbuf, hdlen, nullptr, 0, dgst, &len) || len < 4) {
        msyslog_limited(&site, LOG_ERR, "session_key: digest %s not available",
                        keytype_name(crypto_nid));
        return 0;
    }
    keyid_t keyid;
    std::memcpy(&keyid, dgst, 4);
    // Digest octets 01 02 03 04 give the id 0x01020304 on a host of either byte order.
    keyid = ntohl(keyid);
    if (lifetime != 0) {
        MD5auth_setkey(keyno, crypto_nid, dgst, static_cast<int>(len));
        authtrust(keyno, lifetime);
    }
    if (debug > 1)
        mprintf("session_key: %s > %s %08x %08x hash %08x life %lu\n", stoa(srcadr), stoa(dstadr),
                keyno, private_value, keyid, lifetime);
    return keyid;
}

// The list is allocated on first use and overwritten by later calls; keynumber ends as the index
// of the last id stored.
int make_keylist(struct peer *peer, endpt *dstadr)
{
    if (dstadr == nullptr)
        return XEVNT_ERR;
    const tstamp_t tstamp = crypto_time();
    if (peer->keylist == nullptr)
        peer->keylist = static_cast<keyid_t *>(emalloc_zero(NTP_MAXSESSION * sizeof(keyid_t)));

    // The start of the chain is a secret: strong random, above the
    // symmetric key range and not a key in use.
    keyid_t keyid = 0;
    do {
        u_int32 r = 0;
        ntp_crypto_random_buf(&r, sizeof r);
        keyid = r & 0x7fffffffu;
    } while (keyid <= NTP_MAXKEY || authhavekey(keyid));

    const int poll = std::min(peer->ppoll, peer->hpoll);
    const long interval = 1L << poll;
    // Earlier ids live longer. With poll 6 and a limit of 4096 seconds, the first key is trusted
    // for 4160, the next for 4096, and index 64, if reached, for 64. The added interval keeps the
    // argument above zero, without which session_key would install nothing.
    long lifetime = std::min(1L << sys_automax, NTP_MAXSESSION * interval);
    const keyid_t cookie = peer->hmode == MODE_BROADCAST ? 0 : peer->pcookie;
    for (int i = 0; i < NTP_MAXSESSION; i++) {
        peer->keylist[i] = keyid;
        peer->keynumber = i;
        keyid = session_key(&dstadr->sin, &peer->srcadr, keyid, cookie,
                            static_cast<u_long>(lifetime + interval));
        lifetime -= interval;
        // The id just computed is not in the list yet, so stopping here keeps one that is in use
        // or in the symmetric range out of it. A failed session_key returns 0 and stops the chain
        // the same way.
        if (auth_havekey(keyid) || keyid <= NTP_MAXKEY || lifetime < 0 || tstamp == 0)
            break;
    }

    struct value *vp = &peer->sndval;
    if (vp->ptr == nullptr)
        vp->ptr = static_cast<u_char *>(emalloc_zero(sizeof(struct autokey)));
    auto *ap = static_cast<struct autokey *>(static_cast<void *>(vp->ptr));
    ap->key = htonl(keyid);
    ap->seq = static_cast<int32>(htonl(static_cast<u_int32>(peer->keynumber)));
    vp->tstamp = htonl(tstamp);
    vp->fstamp = hostval.tstamp;
    vp->vallen = htonl(sizeof(struct autokey));
    vp->siglen = 0;
    // siglen tells whether signing worked. Only a signed value raises FLAG_ASSOC, which
    // crypto_xmit clears when it sends the value for this peer.
    if (tstamp != 0) {
        crypto_sign_value(vp);
        if (vp->siglen != 0)
            peer->flags |= FLAG_ASSOC;
    }
    if (debug)
        mprintf("make_keys: %d %08x %08x ts %u fs %u poll %d\n", peer->keynumber, keyid, cookie,
                ntohl(vp->tstamp), ntohl(vp->fstamp), peer->hpoll);
    return XEVNT_OK;
}
