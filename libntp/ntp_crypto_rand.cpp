// Strong random octets from the cryptographic library's generator.
#include "ntp_crypto_rand.h"

#include <climits>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "ntp_ssl.h"

int ntp_crypto_random_buf(void *buf, size_t nbytes)
{
    if (!ssl_init_done)
        ssl_init();
    auto *out = static_cast<unsigned char *>(buf);
    size_t left = nbytes;
    while (left > 0) {
        const int chunk = left > INT_MAX ? INT_MAX : static_cast<int>(left);
        if (RAND_bytes(out, chunk) != 1) {
            // Never hand out a partly random secret.
            OPENSSL_cleanse(buf, nbytes);
            return -1;
        }
        out += chunk;
        left -= static_cast<size_t>(chunk);
    }
    return 0;
}
