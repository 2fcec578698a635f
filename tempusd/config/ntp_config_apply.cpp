// Applying one configuration tree: the sections in their fixed order, the
// counter resets, and the helpers every section applier shares.
#include "ntp_config_apply.h"

#include <cstdio>
#include <cstring>

#include "isc/net.h"
#include "ntp.h"
#include "ntp_control_server.h"
#include "ntp_io.h"
#include "ntp_parser.h"
#include "ntp_peer.h"
#include "ntp_proto.h"
#include "ntp_request_server.h"
#include "ntp_scanner.h"
#include "ntp_assert.h"
#include "ntp_stdlib.h"
#include "ntp_syslog.h"
#include "ntp_timer.h"

namespace {

// Adds a refusal to the reply the requester of run-time text gets.
void report_to_requester(const char *msg)
{
    // err_pos does not count the closing zero byte, so space includes room for it; with one octet
    // or less left, nothing more can be stored.
    const int space = static_cast<int>(sizeof(remote_config.err_msg)) - remote_config.err_pos;
    if (space > 1) {
        const int n = std::snprintf(remote_config.err_msg + remote_config.err_pos,
                                    static_cast<size_t>(space), "%s", msg);
        if (n > 0) {
            // snprintf returns the length it wanted to write, not what it stored. With 10 octets
            // left, a 25-character message stores 9 and a zero byte, so err_pos moves by 9 and
            // never passes the last octet of err_msg.
            remote_config.err_pos += n < space ? n : space - 1;
        }
    }
    // Counted even when the text was cut or did not fit, so a refusal still shows in the error
    // count.
    remote_config.no_errors++;
}

}  // namespace

bool config_item_allowed_remotely(int token)
{
    if (input_from_file) {
        return true;
    }
    // Text that arrives over the network never names a file or a device
    // of this host.
    char msg[64];
    std::snprintf(msg, sizeof(msg), "%s remote config ignored", keyword(token));
    msyslog(LOG_ERR, "%s", msg);
    report_to_requester(msg);
    return false;
}

bool config_value_in_range(const char *what, long long value, long long lo, long long hi)
{
    // Both bounds are allowed values.
    if (value >= lo && value <= hi) {
        return true;
    }
    msyslog(LOG_ERR, "%s %lld out of range, ignored.", what, value);
    return false;
}

// The third argument is accepted but ignored. On 0 or -1 the port is not set, so callers use *addr
// only after a result of 1.
int getnetnum(const char *num, sockaddr_u *addr, int, int a_type)
{
    REQUIRE(a_type == AF_UNSPEC || a_type == AF_INET || a_type == AF_INET6);
    if (num == nullptr || !is_ip_address(num, static_cast<u_short>(a_type), addr)) {
        return 0;
    }
    if (IS_IPV6(addr) && !ipv6_works) {
        return -1;
    }
    SET_PORT(addr, NTP_PORT);
    if (debug >= 2) {
        mprintf("getnetnum given %s, got %s\n", num, stoa(addr));
    }
    return 1;
}

void config_reset_counters(config_tree *ptree)
{
    // A counter set named twice is simply reset twice, and an unknown token is skipped without
    // stopping the rest.
    for (int_node *counter_set = first_node(ptree->reset_counters); counter_set != nullptr;
         counter_set = counter_set->link) {
        switch (counter_set->i) {
        case T_Allpeers: peer_all_reset(); break;
        case T_Auth: reset_auth_stats(); break;
        case T_Ctl: ctl_clr_stats(); break;
        case T_Io: io_clr_stats(); break;
        case T_Mem: peer_clr_stats(); break;
        case T_Sys: proto_clr_stats(); break;
        case T_Timer: timer_clr_stats(); break;
        default:
            if (debug >= 1) {
                mprintf("config_reset_counters %s (%d) invalid\n", keyword(counter_set->i),
                        counter_set->i);
            }
            break;
        }
    }
}

// The interface rules are taken in before the sockets are opened. The counter resets come last, so
// whatever the earlier sections added to those counters is cleared as well.
void config_tempusd(config_tree *ptree)
{
    config_nic_rules(ptree);
    io_open_sockets();
    config_monitor(ptree);
    config_auth(ptree);
    config_tos(ptree);
    config_access(ptree);
    config_tinker(ptree);
    config_rlimit(ptree);
    config_system_opts(ptree);
    config_logconfig(ptree);
    config_phone(ptree);
    config_setvar(ptree);
    config_ttl(ptree);
    config_trap(ptree);
    config_vars(ptree);
    config_other_modes(ptree);
    config_peers(ptree);
    config_unpeers(ptree);
    config_fudge(ptree);
    config_reset_counters(ptree);
}
