// What the association table's test doubles recorded.
#ifndef PEER_DOUBLES_H
#define PEER_DOUBLES_H

#include <string>
#include <utility>
#include <vector>

#include "ntp_net.h"

namespace peer_doubles {
extern std::vector<std::string> cleared;                    // peer_clear identifiers
extern std::vector<std::pair<sockaddr_u, int>> restricted;  // restrict_source calls
}  // namespace peer_doubles

#endif
