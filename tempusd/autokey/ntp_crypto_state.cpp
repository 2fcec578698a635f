// Autokey's host state on its own, so that modules reading it (the mode 6
// server, association set-up) link without the protocol engine.
#include "ntp_crypto.h"

#include "ntp_ssl.h"

namespace {
char default_keysdir[] = "/usr/local/etc";
}  // namespace

struct value hostval = {};
struct value pubkey = {};
struct value tai_leap = {};
cert_info *cinfo = nullptr;
cert_info *cert_host = nullptr;
u_int32 crypto_flags = 0;
int crypto_nid = KEY_TYPE_MD5;
char *sys_hostname = nullptr;
char *sys_groupname = nullptr;
u_int32 sys_private = 0;

EVP_PKEY *host_pkey = nullptr;
EVP_PKEY *sign_pkey = nullptr;
const EVP_MD *sign_digest = nullptr;
u_int sign_siglen = 0;
pkey_info *iffkey_info = nullptr;
pkey_info *gqkey_info = nullptr;
pkey_info *mvkey_info = nullptr;
pkey_info *pkinfo = nullptr;
char *keysdir = default_keysdir;
