// Arbitrary replies through clockprobe's reply check and what it does with
// the result: the extension walk, the MAC trailer, the kiss codes, the
// offset and the result line. The first octet of an input chooses whether
// replies must authenticate and the debug level; the rest is the datagram,
// copied into a buffer of exactly its length so that any read beyond it is
// caught. The clock is never set (neither stepping nor slewing is allowed).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <arpa/inet.h>

#include "clockprobe.h"
#include "clockprobe_crypto.h"
#include "networking.h"
#include "ntp_stdlib.h"
#include "ntp_syslog.h"

namespace {

key md5_key{nullptr, 1, 10, "MD5", "0123456789"};
key sha1_key{nullptr, 2, 20, "SHA1", "abcdefghijklmnopqrst"};
pkt request;
sockaddr_u sender;

void setup()
{
    init_lib();
    syslogit = 0;
    msyslog_term = 0;
    md5_key.next = &sha1_key;
    key_ptr = &md5_key;
    request.xmt.l_ui = htonl(0xe8a1b2cu);
    request.xmt.l_uf = htonl(0x12345678u);
    sender.sa4.sin_family = AF_INET;
    sender.sa4.sin_addr.s_addr = htonl(0xc0000207u);
    sender.sa4.sin_port = htons(123);
    // The dumps of the higher debug levels go nowhere.
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        std::perror("freopen");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (setup(), true);
    (void)ready;
    if (size < 1)
        return 0;
    const uint8_t ctl = data[0];
    const size_t len = size - 1 > CP_RECV_MAX ? CP_RECV_MAX : size - 1;
    probe_settings.authenticate = (ctl & 1) != 0;
    probe_settings.step = false;
    probe_settings.slew = false;
    debug = (ctl >> 1) & 7;
    time_adjusted = (ctl & 0x10) != 0;

    std::vector<uint8_t> datagram(data + 1, data + 1 + len);
    const auto *rpkt = reinterpret_cast<const pkt *>(datagram.data());
    const int rc =
        process_pkt(rpkt, &sender, static_cast<int>(len), MODE_SERVER, &request, "sock_cb");
    // Only a usable reply or a kiss gets this far in the program; anything
    // else handle_pkt refuses without reading the packet.
    if (rc > 0 || rc == RC_KOD_DENY || rc == RC_KOD_RATE || rc == RC_SERVER_UNUSABLE)
        handle_pkt(rc, rpkt, &sender, "fuzz.example");
    return 0;
}
