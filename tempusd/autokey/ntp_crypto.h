// Autokey: the records, host state and helpers its modules share. The
// protocol engine, the key and certificate set-up and the identity
// schemes each add their own declarations here as they are built; what
// stands here now is what the identity schemes and the value signing need.
#ifndef NTP_CRYPTO_H
#define NTP_CRYPTO_H

#include <openssl/evp.h>

#include "ntp.h"
#include "ntp_types.h"

// Message codes of the identity fields and the null request.
#define CRYPTO_NULL 0x02000000u // no identity scheme: answered with an error
#define CRYPTO_IFF 0x02070000u  // IFF challenge
#define CRYPTO_GQ 0x02080000u   // GQ challenge
#define CRYPTO_MV 0x02090000u   // MV challenge

// Identity-scheme bits of a host status word: this host holds that
// scheme's server key (can answer its challenge).
#define AK_IFF 0x20u
#define AK_GQ 0x40u
#define AK_MV 0x80u
#define AK_IDENT_MASK 0xf0u

// One key or parameter file read: its key and file stamp.
struct pkey_info {
    pkey_info *link; // next file read
    EVP_PKEY *pkey;  // the private key or parameter structure
    char *name;      // the file name as asked for
    tstamp_t fstamp; // file stamp of its first line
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

#endif
