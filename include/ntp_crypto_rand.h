// Cryptographically strong random octets, for everything secret: generated
// keys, nonce salts, Autokey values, cookies. The reproducible generator
// (ntp_random.h) serves the rest.
#ifndef NTP_CRYPTO_RAND_H
#define NTP_CRYPTO_RAND_H

#include <cstddef>

// Fills buf with nbytes strong random octets; 0 on success, -1 (buf
// cleared) when the generator cannot supply them.
int ntp_crypto_random_buf(void *buf, size_t nbytes);

#endif
