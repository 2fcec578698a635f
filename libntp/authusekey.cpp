// A key typed by the operator (or given on the command line) installed as
// a key's secret.
#include "ntp_keys.h"

#include <cstdio>
#include <cstring>

#include "ntp_syslog.h"

int authusekey(keyid_t keyno, int keytype, const u_char *str)
{
    const auto *text = reinterpret_cast<const char *>(str);
    const size_t len = std::strlen(text);
    if (len == 0)
        return 0;

    int installed = 0;
    if (len > MAX_SECRET_LEN) {
        // The operator typed it: a message, not the store's consistency check.
        std::fprintf(stderr, "key %u: a secret of %zu octets is too long, max %d\n",
                     static_cast<u_int>(keyno), len, MAX_SECRET_LEN);
        msyslog(LOG_ERR, "key %u: a secret of %zu octets is too long, max %d",
                static_cast<u_int>(keyno), len, MAX_SECRET_LEN);
    } else {
        MD5auth_setkey(keyno, keytype, str, static_cast<int>(len));
        installed = 1;
    }
    // The store has its own copy; the typed one goes at once either way.
    if (getpass_is_typed(str))
        getpass_wipe();
    return installed;
}
