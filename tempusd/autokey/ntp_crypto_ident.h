// The Autokey identity schemes IFF, GQ and MV: the client's challenge,
// the server's response and the client's check. The engine calls them
// for the identity fields; each returns an Autokey result code (256 on
// success). Responses come from the network: every length is checked
// before a byte of the value is read. A result value is filled afresh
// (what it held before is not freed) and signed with the sign key; the
// caller sends it and frees it with value_free.
#ifndef NTP_CRYPTO_IDENT_H
#define NTP_CRYPTO_IDENT_H

#include <cstddef>
#include <vector>

#include <openssl/bn.h>

#include "ntp.h"
#include "ntp_crypto.h"

// Challenges: IFF (crypto_alice), GQ (crypto_alice2), MV (crypto_alice3)
// for the association's client parameters (ident_pkey); the challenge is
// kept in iffval until its response is checked.
int crypto_alice(struct peer *peer, struct value *vp);
int crypto_alice2(struct peer *peer, struct value *vp);
int crypto_alice3(struct peer *peer, struct value *vp);
// Responses with this host's server keys to the request field ep (its
// value octets follow the header, inside the length of its opcode).
int crypto_bob(struct exten *ep, struct value *vp);
int crypto_bob2(struct exten *ep, struct value *vp);
int crypto_bob3(struct exten *ep, struct value *vp);
// Checks of the response field ep against the association's challenge.
int crypto_iff(struct exten *ep, struct peer *peer);
int crypto_gq(struct exten *ep, struct peer *peer);
int crypto_mv(struct exten *ep, struct peer *peer);

// The random numbers of the schemes, BN_rand's form; a test puts its own
// here. The default draws from the library's private generator.
using crypto_rand_fn = int (*)(BIGNUM *rnd, int bits, int top, int bottom);
extern crypto_rand_fn crypto_ident_rand;

// MD5 of the number's big-endian octets (no leading zeros) read back as a
// 128-bit number; null on failure.
BIGNUM *bighash(const BIGNUM *bn);

// DER of a SEQUENCE of non-negative INTEGERs (the MV response); empty on
// failure.
std::vector<u_char> der_write_ints(const BIGNUM *const *nums, size_t count);
// Reads exactly count INTEGERs of a DER SEQUENCE filling all len octets:
// definite minimal lengths, minimal non-negative integers, nothing after.
// False (and nothing kept) on anything else.
bool der_read_ints(const u_char *der, size_t len, BIGNUM **nums, size_t count);

#endif
