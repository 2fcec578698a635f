// The cryptographic library's set-up, version check and digests by name.
// Every call into the library's initialisation and digest lookup goes
// through here, so the rest of the suite never depends on which of the
// library's interfaces (or providers) a digest comes from.
#ifndef NTP_SSL_H
#define NTP_SSL_H

#include <cstddef>

#include <openssl/types.h>

#include "ntp_types.h"

// The key type of MD5 (its NID), which every unknown "M..." name means.
#define KEY_TYPE_MD5 4

extern int ssl_init_done;  // the library has been set up in this process

// Sets the library up once: the support library, error texts, every
// digest and cipher, and the release at exit. Later calls do nothing.
void ssl_init(void);
// Releases what ssl_init and the digest lookups hold and clears ssl_init_done.
void atexit_ssl_cleanup(void);
// Warns when the library in use differs from the one built against in more
// than the patch number, then makes sure the library is set up.
void ssl_check_version(void);

// The digest identifier (NID) named by text, 0 when unknown; with
// pdigest_len, also its length, and 0 for a digest longer than 20 octets.
int keytype_from_text(const char *text, size_t *pdigest_len);
// The short name of a digest identifier, or "(unknown key type)".
const char *keytype_name(int nid);

// The usable digest for a key type (NID), or null when no provider offers
// it (the legacy provider is loaded on first need). Owned here.
const EVP_MD *ntp_digest_bytype(int type);
// The same by name (any name or alias the library knows).
const EVP_MD *ntp_digest_byname(const char *name);
// The octets of a key type's digest, 0 when it is not available.
size_t ntp_digest_length(int type);
// Digests part1 then part2 (either may be empty) with a key type's digest
// into md (room for EVP_MAX_MD_SIZE); true with *mdlen set, false when the
// digest cannot be set up or computed.
bool ntp_digest_parts(int type, const void *part1, size_t len1, const void *part2, size_t len2,
                      u_char *md, u_int *mdlen);
// The 16-octet MD5 digest of data into md, also where the library's default
// properties allow only FIPS digests; false when it cannot be computed.
bool ntp_md5_nonfips(const void *data, size_t len, u_char *md);

#endif
