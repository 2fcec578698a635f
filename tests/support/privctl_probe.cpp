// Sends mode 7 requests through privctl's client as its commands do (the
// fallbacks included) and prints each result with the connection's level:
//   privctl_probe HOST KEYID KEYTYPE PASSWORD [a]CODE...
// A code written with a leading 'a' goes out authenticated; key id 0
// sends it unauthenticated all the same, as the keyid command with 0 does.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ntp_keys.h"
#include "ntp_ssl.h"
#include "ntp_stdlib.h"
#include "privctl.h"

int main(int argc, char **argv)
{
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s HOST KEYID KEYTYPE PASSWORD [a]CODE...\n", argv[0]);
        return 2;
    }
    using namespace privctl;
    init_lib();
    init_auth();
    pktdata.assign(INITDATASIZE, 0);
    tvout = {1, 0};
    tvsout = {1, 0};
    info_auth_keyid = static_cast<keyid_t>(std::strtoul(argv[2], nullptr, 10));
    size_t len = 0;
    info_auth_keytype = keytype_from_text(argv[3], &len);
    info_auth_hashlen = len;
    if (info_auth_keytype == 0)
        return 2;
    if (info_auth_keyid == 0) {
        // As after the keyid command with 0: signed requests go out unsigned.
        keyid_entered = 1;
    } else {
        if (!authusekey(info_auth_keyid, info_auth_keytype,
                        reinterpret_cast<const u_char *>(argv[4])))
            return 2;
        authtrust(info_auth_keyid, 1);
    }
    if (!openhost(argv[1]))
        return 2;
    for (int i = 5; i < argc; i++) {
        const bool auth = argv[i][0] == 'a';
        const int code = std::atoi(argv[i] + (auth ? 1 : 0));
        size_t items = 0, size = 0;
        const char *data = nullptr;
        const int res = query(code, auth, nullptr, nullptr, &items, &size, &data, 0, 0);
        std::printf("request %d result %d impl %d size %d items %zu\n", code, res, impl_ver,
                    req_pkt_size, items);
        std::fflush(stdout);
    }
    return 0;
}
