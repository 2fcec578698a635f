// Reading a numeric address with an optional port.
#include <netdb.h>

#include <cctype>
#include <cstring>
#include <string>

#include "ntp_assert.h"
#include "ntp_net.h"

namespace {

constexpr u_short NTP_PORT = 123;
constexpr size_t MAX_NUMERIC_TEXT = 80;

enum class port_text { none, read, bad };

// Reads the port as an unsigned decimal (leading white space and a '+'
// allowed, anything after the digits ignored). Text without digits means
// "no port"; a value beyond 65535 or a negative one is refused rather
// than wrapped into some other port.
port_text read_port(const char *p, u_short *port)
{
    while (std::isspace(static_cast<unsigned char>(*p)))
        p++;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    if (!std::isdigit(static_cast<unsigned char>(*p)))
        return port_text::none;
    unsigned long v = 0;
    for (; std::isdigit(static_cast<unsigned char>(*p)); p++) {
        v = v * 10 + static_cast<unsigned long>(*p - '0');
        if (v > 65535)
            return port_text::bad;
    }
    if (negative && v != 0)
        return port_text::bad;
    *port = static_cast<u_short>(v);
    return port_text::read;
}

}  // namespace

bool decodenetnum(const char *num, sockaddr_u *addr)
{
    REQUIRE(num != nullptr);

    const size_t len = std::strlen(num);
    if (len >= MAX_NUMERIC_TEXT)
        return false;

    std::string host;
    const char *porttext = nullptr;
    if (num[0] == '[') {
        const char *close = std::strchr(num + 1, ']');
        if (close == nullptr) {
            host.assign(num + 1);
        } else {
            host.assign(num + 1, close);
            if (close[1] == ':' && close[2] != '\0')
                porttext = close + 2;
        }
    } else {
        const char *colon = std::strchr(num, ':');
        if (colon != nullptr && std::strchr(colon + 1, ':') == nullptr) {
            host.assign(num, colon);
            porttext = colon + 1;
        } else {
            host.assign(num);
        }
    }

    u_short port = NTP_PORT;
    if (porttext != nullptr && read_port(porttext, &port) == port_text::bad)
        return false;

    // Numeric text only and no service: the port is set below, and naming
    // a service would read the services database on every call (a long
    // recently-seen list decodes one address per entry).
    struct addrinfo hints {};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_family = AF_UNSPEC;
    struct addrinfo *ai = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &ai) != 0)
        return false;
    INSIST(ai != nullptr);

    ZERO_SOCK(addr);
    const size_t copylen = ai->ai_addrlen < sizeof(*addr) ? ai->ai_addrlen : sizeof(*addr);
    std::memcpy(addr, ai->ai_addr, copylen);
    freeaddrinfo(ai);
    SET_PORT(addr, port);
    return true;
}
