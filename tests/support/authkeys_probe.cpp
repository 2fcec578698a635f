// Reads a symmetric key file with the support library's key-file reader
// and prints one line for each key found among the identifiers given:
// "<id> <digest name> <secret octets> <MAC octets> <MAC checks>". Exit 0
// when the file was read, 1 when it could not be, 2 for a usage error.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ntp_keys.h"
#include "ntp_stdlib.h"

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s keyfile id...\n", argv[0]);
        return 2;
    }
    init_auth();
    if (!authreadkeys(argv[1]))
        return 1;
    for (int i = 2; i < argc; i++) {
        const auto id = static_cast<keyid_t>(std::strtoul(argv[i], nullptr, 10));
        const symkey *key = auth_findkey(id);
        if (key == nullptr || key->secret == nullptr)
            continue;
        authtrust(id, 1);
        // A packet of 48 octets and room for its MAC.
        u_int32 pkt[32] = {};
        std::memset(pkt, 0x5a, 48);
        const int maclen = authencrypt(id, pkt, 48);
        const int ok = maclen > 4 && authdecrypt(id, pkt, 48, maclen);
        std::printf("%u %s %u %d %s\n", static_cast<unsigned>(id), keytype_name(key->type),
                    static_cast<unsigned>(key->secretsize), maclen, ok ? "ok" : "bad");
    }
    return 0;
}
