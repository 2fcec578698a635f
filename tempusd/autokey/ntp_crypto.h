// Autokey: the records, host state and helpers its modules share: the
// value signing, the protocol engine (fields received and sent), session
// keys and key lists, key files, certificates and set-up. The identity
// schemes declare theirs in ntp_crypto_ident.h.
#ifndef NTP_CRYPTO_H
#define NTP_CRYPTO_H

#include <cstdint>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include "ntp.h"
#include "ntp_net.h"
#include "ntp_types.h"

struct recvbuf;

// Message codes of the identity fields and the null request.
#define CRYPTO_NULL 0x02000000u  // no identity scheme: answered with an error
#define CRYPTO_IFF 0x02070000u   // IFF challenge
#define CRYPTO_GQ 0x02080000u    // GQ challenge
#define CRYPTO_MV 0x02090000u    // MV challenge

// Identity-scheme bits of a host status word: this host holds that
// scheme's server key (can answer its challenge).
#define AK_IFF 0x20u
#define AK_GQ 0x40u
#define AK_MV 0x80u
#define AK_IDENT_MASK 0xf0u

// One key or parameter file read: its key and file stamp.
struct pkey_info {
    pkey_info *link;  // next file read
    EVP_PKEY *pkey;   // the private key or parameter structure
    char *name;       // the file name as asked for
    tstamp_t fstamp;  // file stamp of its first line
};

// Host key state of the key and certificate set-up: the sign key, the
// digest of its signatures and its size in octets, and the server keys
// of the identity schemes this host holds (or none).
extern EVP_PKEY *sign_pkey;
extern const EVP_MD *sign_digest;
extern u_int sign_siglen;
extern pkey_info *iffkey_info;
extern pkey_info *gqkey_info;
extern pkey_info *mvkey_info;

// NTP seconds now, or 0 while this host is unsynchronised (leap 3).
tstamp_t crypto_time(void);

// Signs a value with the sign key when its time stamp is non-zero: over
// the 12 octets tstamp, fstamp, vallen as they stand (network order) and
// the value octets. The signature buffer is the sign key's size, made once
// per value; siglen becomes that size on success and stays 0 otherwise.
void crypto_sign_value(struct value *vp);
// Frees a value's value and signature and clears the record.
void value_free(struct value *vp);
// ---- the protocol engine, session keys and set-up ----

// Field opcodes: response and error bits, version 2 and the message codes.
#define CRYPTO_RESP 0x80000000u   // response
#define CRYPTO_ERROR 0x40000000u  // error response
#define CRYPTO_CODE_MASK 0xffff0000u
#define CRYPTO_VERSION_MASK 0x3f000000u
#define CRYPTO_VN 0x02000000u     // version 2
#define CRYPTO_ASSOC 0x02010000u  // association
#define CRYPTO_CERT 0x02020000u   // certificate
#define CRYPTO_COOK 0x02030000u   // cookie
#define CRYPTO_AUTO 0x02040000u   // autokey values
#define CRYPTO_LEAP 0x02050000u   // leap-second values
#define CRYPTO_SIGN 0x02060000u   // certificate signing

// Octets of a field's header before the value, and of one with a value.
#define CRYPTO_HDR_LEN 8
#define VALUE_LEN 24
// Fields end at or before this octet of the packet.
#define CRYPTO_MAX_END 2096
// Longest host name of an association message and certificate subject.
#define CRYPTO_MAXNAME 512
// Entries of a session key list.
#define NTP_MAXSESSION 100

// Host status word bits besides the scheme bits.
#define AK_ENABLED 0x01u  // set-up done
#define AK_TAI 0x02u      // a leap-second table with a leap time is known
#define AK_PC 0x10u       // the host certificate is private

// Association status word bits.
#define AK_CERT 0x0100u      // certificate trail complete
#define AK_VERIFIED 0x0200u  // identity proved
#define AK_PROVEN 0x0400u    // a signature verified after the identity
#define AK_COOKIE 0x0800u    // cookie received
#define AK_AUTOKEY 0x1000u   // autokey values received
#define AK_SIGNED 0x2000u    // this host's certificate signed
#define AK_LEAP 0x4000u      // leap-second values received

// Certificate flags.
#define CERT_TRUSTED 0x01u
#define CERT_SIGNED 0x02u
#define CERT_INSTALLED 0x04u
#define CERT_PRIVATE 0x08u
#define CERT_BAD 0x80u

// Items of the crypto statement.
#define CRYPTO_CONF_PRIV 1   // host name
#define CRYPTO_CONF_IDENT 2  // identity group name
#define CRYPTO_CONF_RAND 4   // random seed file
#define CRYPTO_CONF_PW 8     // key file password
#define CRYPTO_CONF_NID 9    // session key digest

// One certificate held. Validity is kept as 64-bit NTP seconds (past
// 2036) beside the 32-bit values that go on the wire and into lines.
struct cert_info {
    cert_info *link;       // next in cinfo
    u_int32 flags;         // CERT_*
    EVP_PKEY *pkey;        // its public key
    long version;          // X.509 version
    int nid;               // signature algorithm
    const EVP_MD *digest;  // that algorithm's digest, or none
    u_long serial;
    tstamp_t first;  // validity, NTP seconds without era
    tstamp_t last;
    uint64_t first64;  // the same unfolded
    uint64_t last64;
    char *subject;      // the common name of the subject
    char *issuer;       // and of the issuer
    BIGNUM *grpkey;     // GQ public key, or none
    struct value cert;  // DER octets
    // Associations whose trail points here (xinfo): a certificate taken
    // out of cinfo is freed only once the last of them lets go.
    u_int refs;
    bool received;  // installed from the network, not this host's files
};

// Host values and state.
extern struct value hostval;   // host name; tstamp of the last signature update
extern struct value pubkey;    // host public key, PKCS#1 DER
extern struct value tai_leap;  // TAI offset, last leap, expiry
extern cert_info *cinfo;       // every certificate held, newest first
extern cert_info *cert_host;   // the host's own certificate
extern int crypto_nid;         // session key digest
extern char *sys_hostname;     // host name (certificate subject)
extern char *sys_groupname;    // group name after its "@", or none
extern EVP_PKEY *host_pkey;    // RSA host key
extern pkey_info *pkinfo;      // key files read
extern char *keysdir;          // directory of the key files
// This host's Autokey flags; 0 while Autokey is not set up.
extern u_int32 crypto_flags;
extern u_int32 sys_private;  // the Autokey server seed
// Re-stamps and re-signs this host's Autokey values.
void crypto_update(void);

// NTP seconds now unfolded to 64 bits (for validity checks).
uint64_t crypto_now64(void);
// The 32-bit NTP seconds ts unfolded to the era nearest pivot.
uint64_t crypto_unfold(tstamp_t ts, uint64_t pivot);

int crypto_recv(struct peer *peer, struct recvbuf *rbufp);
int crypto_verify(struct exten *ep, struct value *vp, struct peer *peer);
int crypto_xmit(struct peer *peer, struct pkt *xpkt, struct recvbuf *rbufp, int start,
                struct exten *ep, keyid_t cookie);
int crypto_send(struct exten *ep, struct value *vp, int start);
struct exten *crypto_args(struct peer *peer, u_int opcode, associd_t associd, char *str);
// The request field ep (its length already within what arrived).
int crypto_encrypt(const struct exten *ep, struct value *vp, keyid_t cookie);
void crypto_update(void);

keyid_t session_key(sockaddr_u *srcadr, sockaddr_u *dstadr, keyid_t keyno, keyid_t private_value,
                    u_long lifetime);
int make_keylist(struct peer *peer, endpt *dstadr);

void crypto_config(int item, const char *text);
void crypto_setup(void);
pkey_info *crypto_key(const char *cp, const char *passwd, sockaddr_u *addr);
cert_info *crypto_cert(const char *cp);
cert_info *cert_parse(const u_char *asn1cert, long len, tstamp_t fstamp);
void cert_free(cert_info *cinf);
// NTP seconds of a certificate time (UTCTime or GeneralizedTime); 0 when
// it is malformed.
uint64_t asn2ntp(const ASN1_TIME *asn1time);
// The digest of a signature algorithm (NID), or none.
const EVP_MD *crypto_sig_digest(int sig_nid);

// Certificates on the trail and identity requests (their own module).
// At most this many certificates received from the network are held.
#define CERT_MAX_RECEIVED 64
cert_info *cert_install(struct exten *xp, struct peer *peer);
// An association takes and lets go of its trail's current certificate.
void cert_hold(cert_info *cp);
void cert_release(cert_info *cp);
int cert_hike(struct peer *peer, cert_info *yp);
int cert_sign(struct exten *ep, struct value *vp);
u_int crypto_ident(struct peer *peer);

// Set-up and its state, for tests: forgets every setting and key read.
void crypto_reset_for_test(void);

#endif
