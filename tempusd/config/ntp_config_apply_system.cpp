// Applying interface rules, tinker options, resource limits, enable and
// disable, the log configuration, phone numbers, user variables, the ttl
// table, traps, the single-value settings and reference-clock fudge values.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>

#include "ntp.h"
#include "ntp_assert.h"
#include "ntp_config.h"
#include "ntp_config_apply.h"
#include "ntp_control_server.h"
#include "ntp_intres.h"
#include "ntp_io.h"
#include "ntp_loopfilter.h"
#include "ntp_loopfilter_codes.h"
#include "ntp_malloc.h"
#include "ntp_parser.h"
#include "ntp_proto.h"
#include "ntp_proto_codes.h"
#include "ntp_refclock.h"
#include "ntp_scanner.h"
#include "ntp_stdlib.h"
#include "ntp_syslog.h"
#include "ntp_timer.h"
#include "ntp_util.h"
#include "tempusd.h"
#include "tempusd-opts.h"

namespace {

// The list in sys_phone ends with a null pointer, so that array needs one slot more than this, ten
// in all.
constexpr int MAX_PHONE = 9;              // phone numbers kept
// Entries use indexes 0 to 7, so sys_ttl must hold at least this many.
constexpr int MAX_TTL = 8;                // entries of the ttl table
constexpr int TRAP_PORT_DEFAULT = 18447;  // where configured traps are sent
constexpr u_short DEF_LIST_FLAG = 0x20;   // the variable is listed by default
constexpr int MAX_SHIFT = 31;             // largest power of two kept as seconds
constexpr int STACK_PAGE = 4096;          // the unit of the stacksize option
constexpr int FIRST_RETRY = 2;            // seconds before a trap lookup is retried

// What a pending trap lookup must remember.
struct settrap_parms {
    // The address is kept instead of the endpoint pointer. trap_name_resolved searches for the
    // endpoint again, so an interface that vanished during the lookup is not reached through a
    // stale pointer.
    sockaddr_u ifaddr;
    // Zero means that no interface option was given, and ifaddr is then not to be read.
    int ifaddr_nonnull;
};

struct masks {
    // Tables of this type end with a null name, which is what stops the loops in get_match and
    // get_pfxmatch.
    const char *name;
    // Holds bits to set in the item tables, but a shift count in logcfg_class.
    u_int32 mask;
};

// Each hexadecimal digit is one class, from the right sys, peer, clock and sync, and each bit in a
// digit is one kind of message. So "allevents" sets bit 0x2 in all four digits, while "allpeer"
// fills one digit.
const masks logcfg_noclass_items[] = {
    {"allall", 0xffff},        {"allinfo", 0x1111},  {"allevents", 0x2222}, {"allstatus", 0x4444},
    {"allstatistics", 0x8888}, {"allclock", 0x0f00}, {"allpeer", 0x00f0},   {"allsys", 0x000f},
    {"allsync", 0xf000},       {nullptr, 0}};

// Class prefixes with the shift of their four bits; sync before sys.
const masks logcfg_class[] = {{"clock", 8}, {"peer", 4}, {"sync", 12}, {"sys", 0}, {nullptr, 0}};

// These bits are for a class at shift 0; get_logmask moves them to the digit of the class that was
// named.
const masks logcfg_class_items[] = {{"all", 0xf},    {"info", 0x1},       {"events", 0x2},
                                    {"status", 0x4}, {"statistics", 0x8}, {nullptr, 0}};

// Where the text owned by the last phone statement lives.
std::string phone_numbers[MAX_PHONE];

// The wildcard endpoint of an address's family.
endpt *wildcard_of(const sockaddr_u *addr)
{
    // Sender and target must share a family, so the choice follows the target. Whatever is not
    // IPv4 is taken as IPv6.
    return IS_IPV4(addr) ? any_interface : any6_interface;
}

// Sets the trap and reports a refusal.
void set_trap(sockaddr_u *peeraddr, endpt *localaddr)
{
    if (!ctlsettrap(peeraddr, localaddr, TRAP_TYPE_CONFIG, TRAP_VERSION)) {
        msyslog(LOG_ERR, "set trap %s -> %s failed.", localaddrtoa(localaddr), stoa(peeraddr));
    }
}

// The options are read before the target because the interface decides which family the target is
// looked up in. A bad port, or an interface that cannot be found, drops the whole trap and not
// just that option.
void config_trap_node(addr_opts_node *curr_trap)
{
    // Zero can stand for "no port given" because the loop refuses values outside 1 to 65535.
    int port = 0;
    endpt *localaddr = nullptr;
    sockaddr_u addr_sock{};

    for (attr_val *curr_opt = first_node(curr_trap->options); curr_opt != nullptr;
         curr_opt = curr_opt->link) {
        if (curr_opt->attr == T_Port) {
            if (curr_opt->value.i < 1 || curr_opt->value.i > 65535) {
                msyslog(LOG_ERR, "invalid port number %d, trap ignored", curr_opt->value.i);
                return;
            }
            port = curr_opt->value.i;
        } else if (curr_opt->attr == T_Interface) {
            // Cleared so that a repeated interface option starts without remains of the earlier
            // one; the last one given wins.
            addr_sock = sockaddr_u{};
            if (getnetnum(curr_opt->value.s, &addr_sock, 1, AF_UNSPEC) != 1) {
                return;
            }
            localaddr = findinterface(&addr_sock);
            if (localaddr == nullptr) {
                msyslog(LOG_ERR, "can't find interface with address %s", stoa(&addr_sock));
                return;
            }
        }
    }
    if (port == 0) {
        port = TRAP_PORT_DEFAULT;
    }

    sockaddr_u peeraddr{};
    if (getnetnum(curr_trap->addr->address, &peeraddr, 1, AF_UNSPEC) == 1) {
        SET_PORT(&peeraddr, port);
        if (localaddr != nullptr) {
            AF(&peeraddr) = AF(&localaddr->sin);
        } else {
            // Without an interface option the trap leaves from the wildcard endpoint of the
            // target's own family.
            localaddr = wildcard_of(&peeraddr);
        }
        set_trap(&peeraddr, localaddr);
        return;
    }

    addrinfo hints{};
    // An endpoint of one family cannot send to the other, so a chosen interface narrows the lookup
    // to its own family.
    hints.ai_family = localaddr != nullptr ? AF(&localaddr->sin) : AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    // The port is handed over as digits, so no service name needs looking up. The result already
    // carries it, which is why trap_name_resolved sets no port.
    hints.ai_flags = AI_NUMERICSERV;
    auto *pstp = static_cast<settrap_parms *>(emalloc_zero(sizeof(settrap_parms)));
    if (localaddr != nullptr) {
        pstp->ifaddr = localaddr->sin;
        pstp->ifaddr_nonnull = 1;
    }
    const std::string port_text = std::to_string(port);
    // On success the callback takes over pstp and frees it; on failure nothing else will, so it is
    // freed here.
    if (getaddrinfo_sometime(curr_trap->addr->address, port_text.c_str(), &hints, FIRST_RETRY,
                             trap_name_resolved, pstp) != 0) {
        // %m prints errno, so the message comes before the free, which could change it.
        msyslog(LOG_ERR, "config_trap: getaddrinfo_sometime(%s,%s): %m", curr_trap->addr->address,
                port_text.c_str());
        std::free(pstp);
    }
}

// Needs the whole string to match. Since 0 reports "not found", an entry with mask 0 could not be
// told from a miss.
u_int32 get_match(const char *str, const masks *m)
{
    for (; m->name != nullptr; m++) {
        if (std::strcmp(str, m->name) == 0) {
            return m->mask;
        }
    }
    return 0;
}

// The table entry whose name begins *s, advancing *s past it; 0 for none.
u_int32 get_pfxmatch(const char **s, const masks *m)
{
    // The first entry that fits wins, so a name that is the beginning of another must stand after
    // it. Without a match *s stays where it was.
    for (; m->name != nullptr; m++) {
        const size_t len = std::strlen(m->name);
        if (std::strncmp(*s, m->name, len) == 0) {
            *s += len;
            return m->mask;
        }
    }
    return 0;
}

// Gathers the options of one line into a single refclockstat and hands it over in one
// refclock_control call. The haveflags bits tell that call which fields were given, so a zero
// value differs from an absent one.
void config_fudge_node(addr_opts_node *curr_fudge)
{
    sockaddr_u addr_sock{};
    if (getnetnum(curr_fudge->addr->address, &addr_sock, 1, AF_UNSPEC) != 1) {
        msyslog(LOG_ERR, "unrecognized fudge reference clock address %s, line ignored",
                curr_fudge->addr->address);
        return;
    }
    // Only addresses of the form 127.127.x.y name reference clocks.
    if (!ISREFCLOCKADR(&addr_sock)) {
        msyslog(LOG_ERR, "inappropriate address %s for the fudge command, line ignored",
                stoa(&addr_sock));
        return;
    }

    refclockstat clock_stat{};
    for (attr_val *curr_opt = first_node(curr_fudge->options); curr_opt != nullptr;
         curr_opt = curr_opt->link) {
        // Only the flag options set these two and leave the switch by break. The value options use
        // continue, which goes to the next list entry and passes over the flag handling after the
        // switch.
        u_char flag_bit = 0;
        u_char have_bit = 0;
        switch (curr_opt->attr) {
        case T_Time1:
            clock_stat.haveflags |= CLK_HAVETIME1;
            clock_stat.fudgetime1 = curr_opt->value.d;
            continue;
        case T_Time2:
            clock_stat.haveflags |= CLK_HAVETIME2;
            clock_stat.fudgetime2 = curr_opt->value.d;
            continue;
        case T_Stratum:
            clock_stat.haveflags |= CLK_HAVEVAL1;
            clock_stat.fudgeval1 = curr_opt->value.i;
            continue;
        case T_Refid: {
            clock_stat.haveflags |= CLK_HAVEVAL2;
            u_int32 refid = 0;
            // The identifier is at most four characters, copied in the order written with no byte
            // swapping. "GPS" fills three bytes and the fourth stays zero; a longer text is cut
            // after four.
            std::memcpy(&refid, curr_opt->value.s,
                        std::min<size_t>(sizeof(refid), std::strlen(curr_opt->value.s)));
            clock_stat.fudgeval2 = refid;
            continue;
        }
        case T_Abbrev:
            // The clock's short name; the text lives as long as the tree.
            clock_stat.clockdesc = curr_opt->value.s;
            continue;
        case T_Flag1:
            have_bit = CLK_HAVEFLAG1;
            flag_bit = 0x01;
            break;
        case T_Flag2:
            have_bit = CLK_HAVEFLAG2;
            flag_bit = 0x02;
            break;
        case T_Flag3:
            have_bit = CLK_HAVEFLAG3;
            flag_bit = 0x04;
            break;
        case T_Flag4:
            have_bit = CLK_HAVEFLAG4;
            flag_bit = 0x08;
            break;
        default:
            msyslog(LOG_ERR, "Unexpected fudge flag %s (%d) for %s", token_name(curr_opt->attr),
                    curr_opt->attr, stoa(&addr_sock));
            std::exit(1);
        }
        // The have bit is set for a value of 0 too, so "flag2 0" actively clears the flag:
        // haveflags gains CLK_HAVEFLAG2 and flags loses 0x02. If a flag is repeated, the last
        // value counts.
        clock_stat.haveflags |= have_bit;
        if (curr_opt->value.i) {
            clock_stat.flags |= flag_bit;
        } else {
            clock_stat.flags &= static_cast<u_char>(~flag_bit);
        }
    }
    refclock_control(&addr_sock, &clock_stat, nullptr);
}

void config_var(attr_val *curr_var)
{
    switch (curr_var->attr) {
    case T_Automax:
        // A value out of range leaves sys_automax as it was.
        if (config_value_in_range("automax", curr_var->value.i, 0, MAX_SHIFT)) {
            sys_automax = static_cast<u_long>(curr_var->value.i);
        }
        break;
    case T_Broadcastdelay: proto_config(PROTOOPT_BDELAY, 0, curr_var->value.d, nullptr); break;
    case T_Driftfile:
        // When the option is refused the current drift file stays in use.
        if (!config_item_allowed_remotely(T_Driftfile)) {
            break;
        }
        if (curr_var->value.s[0] == '\0') {
            std::free(stats_drift_file);
            // Nulling the pointer lets an empty driftfile be applied twice, as freeing null does
            // nothing. The name must therefore be heap memory whenever it is set.
            stats_drift_file = nullptr;
            msyslog(LOG_INFO, "config: driftfile disabled");
        } else {
            stats_config(STATS_FREQ_FILE, curr_var->value.s);
        }
        break;
    case T_Ident: sys_ident = curr_var->value.s; break;
    case T_Leapfile:
        if (config_item_allowed_remotely(T_Leapfile)) {
            stats_config(STATS_LEAP_FILE, curr_var->value.s);
        }
        break;
    case T_Pidfile:
        if (config_item_allowed_remotely(T_Pidfile)) {
            stats_config(STATS_PID_FILE, curr_var->value.s);
        }
        break;
    case T_Logfile:
        if (change_logfile(curr_var->value.s, 1) != 0) {
            msyslog(LOG_ERR, "Cannot open logfile %s: %m", curr_var->value.s);
        }
        break;
    // Both tokens write the same variable, so the later of the two in the tree wins.
    case T_WanderThreshold:
    case T_Nonvolatile: wander_threshold = curr_var->value.d; break;
    case T_Saveconfigdir: {
        // The old directory is dropped first, so an empty value leaves saveconfigdir null.
        std::free(saveconfigdir);
        saveconfigdir = nullptr;
        const char *dir = curr_var->value.s;
        const size_t len = std::strlen(dir);
        if (len > 0) {
            const bool slash = dir[len - 1] == '/';
            // Room for the text, a slash if it lacks one, and the terminator. "/var/ntp" has 8
            // characters and gets 10 bytes, with the slash at index 8 and the terminator at 9.
            // "/var/ntp/" has 9 and also gets 10, with the terminator at 9.
            saveconfigdir = static_cast<char *>(emalloc(len + (slash ? 1 : 2)));
            std::memcpy(saveconfigdir, dir, len);
            if (!slash) {
                saveconfigdir[len] = '/';
            }
            saveconfigdir[len + (slash ? 0 : 1)] = '\0';
        }
        break;
    }
    case T_Tick: loop_config(DISC_TICK, curr_var->value.d); break;
    default: msyslog(LOG_ERR, "config_vars(): unexpected token %d", curr_var->attr); break;
    }
}

}  // namespace

void config_nic_rules(config_tree *ptree)
{
    nic_rule_node *curr_node = first_node(ptree->nic_rules);
    // Returning here first means that a tree without rules never draws the complaint about the
    // command-line options.
    if (curr_node == nullptr) {
        return;
    }
    // Rules and these options exclude each other. When the configuration comes from a file the
    // daemon exits; otherwise the rules are dropped and it runs on.
    if (HAVE_OPT(INTERFACE) || HAVE_OPT(NOVIRTUALIPS)) {
        msyslog(
            LOG_ERR,
            "interface/nic rules are not allowed with --interface (-I) or --novirtualips (-L)%s",
            input_from_file ? ", exiting" : "");
        if (input_from_file) {
            std::exit(1);
        }
        return;
    }

    for (; curr_node != nullptr; curr_node = curr_node->link) {
        nic_rule_match match_type = MATCH_ALL;
        // -1 stands for "no prefix length", and the keyword classes leave it so.
        int prefixlen = -1;
        std::string if_name = curr_node->if_name != nullptr ? curr_node->if_name : "";

        switch (curr_node->match_class) {
        // Class 0 means the rule carries text instead of a keyword, and the text itself decides
        // between address and interface name.
        case 0: {
            // A numeric address with an optional prefix length, or a name.
            const size_t slash = if_name.find('/');
            // Without a slash, find returns npos and substr yields the whole text.
            const std::string before = if_name.substr(0, slash);
            sockaddr_u addr{};
            if (is_ip_address(before.c_str(), AF_UNSPEC, &addr)) {
                match_type = MATCH_IFADDR;
                if (slash != std::string::npos) {
                    const char *digits = if_name.c_str() + slash + 1;
                    char *end = nullptr;
                    // strtol sets errno on overflow but does not clear it on success, so an old
                    // error would look like a failure.
                    errno = 0;
                    const long n = std::strtol(digits, &end, 10);
                    if (end != digits && errno == 0) {
                        const long max = IS_IPV4(&addr) ? 32 : 128;
                        // The length is held between -1 and the width of the family: /40 on an
                        // IPv4 address becomes 32, and -5 becomes -1.
                        prefixlen = static_cast<int>(n < -1 ? -1 : n > max ? max : n);
                    } else if (end != digits) {
                        // Digits were present but did not fit a long. The sign of the saturated
                        // result picks the same limits as above. With no digits at all the length
                        // stays -1.
                        prefixlen = n < 0 ? -1 : (IS_IPV4(&addr) ? 32 : 128);
                    }
                }
                if_name = before;
            } else {
                // Here if_name keeps its full text, including any slash, because only a numeric
                // address is split.
                match_type = MATCH_IFNAME;
            }
            break;
        }
        case T_All: match_type = MATCH_ALL; break;
        case T_Ipv4: match_type = MATCH_IPV4; break;
        case T_Ipv6: match_type = MATCH_IPV6; break;
        case T_Wildcard: match_type = MATCH_WILDCARD; break;
        default: INSIST(!"unexpected interface rule class");
        }

        nic_rule_action action = ACTION_LISTEN;
        switch (curr_node->action) {
        case T_Listen: action = ACTION_LISTEN; break;
        case T_Ignore: action = ACTION_IGNORE; break;
        case T_Drop: action = ACTION_DROP; break;
        default: INSIST(!"unexpected interface rule action");
        }

        // The keyword classes normally carry no name, and an empty one is passed as null.
        add_nic_rule(match_type, if_name.empty() ? nullptr : if_name.c_str(), prefixlen, action);
        // Schedules an interface scan two seconds ahead so that the new rules take effect. Each
        // rule sets the same timer again, so a list of rules does not need a scan apiece.
        timer_interfacetimeout(current_time + 2);
    }
}

void config_tinker(config_tree *ptree)
{
    for (attr_val *tinker = first_node(ptree->tinker); tinker != nullptr; tinker = tinker->link) {
        int item = 0;
        switch (tinker->attr) {
        case T_Allan: item = DISC_ALLAN_INTERCEPT; break;
        case T_Dispersion: item = DISC_DISPERSION_RATE; break;
        case T_Freq: item = DISC_INITIAL_FREQUENCY; break;
        case T_Huffpuff: item = DISC_HUFFPUFF_WINDOW; break;
        case T_Panic: item = DISC_PANIC_THRESHOLD; break;
        case T_Step: item = DISC_STEP_THRESHOLD; break;
        case T_Stepout: item = DISC_STEPOUT; break;
        case T_Tick: item = DISC_TICK; break;
        default:
            msyslog(LOG_ERR, "config_tinker: unexpected tinker option %d", tinker->attr);
            // Goes on with the next option, so loop_config is not called with the placeholder item
            // 0.
            continue;
        }
        loop_config(item, tinker->value.d);
    }
}

void config_rlimit(config_tree *ptree)
{
    for (attr_val *rlimit_av = first_node(ptree->rlimit); rlimit_av != nullptr;
         rlimit_av = rlimit_av->link) {
        switch (rlimit_av->attr) {
        case T_Filenum:
            if (config_value_in_range("rlimit filenum", rlimit_av->value.i, 0, INT_MAX)) {
                ntp_rlimit(RLIMIT_NOFILE, static_cast<rlim_t>(rlimit_av->value.i), 1, "");
            }
            break;
        case T_Memlock:
            // Only 0 is carried out, by clearing do_memlock; another value draws the warning and
            // changes nothing.
            if (rlimit_av->value.i != 0) {
                msyslog(LOG_WARNING,
                        "'rlimit memlock' specified but is not available on this system.");
            } else {
                do_memlock = 0;
            }
            break;
        case T_Stacksize:
            // The option counts pages of 4096 bytes. The upper bound is 524287 pages, so the byte
            // count stays within an int: 524287 * 4096 is 2147479552.
            if (config_value_in_range("rlimit stacksize", rlimit_av->value.i, 0,
                                      INT_MAX / STACK_PAGE)) {
                // The cast comes before the multiplication, which is therefore done in rlim_t. A
                // value of 50 asks for 204800 bytes.
                ntp_rlimit(RLIMIT_STACK, static_cast<rlim_t>(rlimit_av->value.i) * STACK_PAGE,
                           STACK_PAGE, "4k");
            }
            break;
        default: msyslog(LOG_ERR, "config_rlimit: unexpected option %d", rlimit_av->attr); break;
        }
    }
}

// rl_value is already in the unit setrlimit expects. The scale and its label only shape the debug
// text, but the scale must not be 0 because it divides. Failures are logged and the daemon carries
// on with its old limit.
void ntp_rlimit(int rl_what, rlim_t rl_value, int rl_scale, const char *rl_sstr)
{
    struct rlimit rl {};
    switch (rl_what) {
    case RLIMIT_NOFILE:
        if (debug >= 2) {
            mprintf("ntp_rlimit: NOFILE: %d %s\n", static_cast<int>(rl_value / rl_scale), rl_sstr);
        }
        // Sets the soft and hard limits alike. A hard limit, once lowered, cannot be raised again
        // without privilege.
        rl.rlim_cur = rl.rlim_max = rl_value;
        if (setrlimit(RLIMIT_NOFILE, &rl) == -1) {
            msyslog(LOG_ERR, "Cannot set RLIMIT_NOFILE: %m");
        }
        break;
    case RLIMIT_STACK:
        if (debug >= 2) {
            mprintf("ntp_rlimit: STACK: %d %s pages\n", static_cast<int>(rl_value / rl_scale),
                    rl_sstr);
        }
        // Read first so that the hard limit is known and written back unchanged; only the soft
        // limit moves.
        if (getrlimit(RLIMIT_STACK, &rl) == -1) {
            msyslog(LOG_ERR, "getrlimit() failed: %m");
            break;
        }
        // setrlimit refuses a soft limit above the hard one, so the request is cut down. Asking
        // for 204800 bytes under a hard limit of 131072 sets 131072.
        if (rl_value > rl.rlim_max) {
            msyslog(LOG_WARNING,
                    "ntp_rlimit: using maximum allowed stack limit %lu instead of %lu.",
                    static_cast<unsigned long>(rl.rlim_max), static_cast<unsigned long>(rl_value));
            rl_value = rl.rlim_max;
        }
        rl.rlim_cur = rl_value;
        if (setrlimit(RLIMIT_STACK, &rl) == -1) {
            msyslog(LOG_ERR, "ntp_rlimit: Cannot adjust stack limit: %m");
        }
        break;
    default: INSIST(!"unexpected resource limit");
    }
}

namespace {

// Both lists go through this one switch, so a new option needs only one case here to work with
// enable and disable.
void apply_enable_disable(attr_val_fifo *fifo, int enable)
{
    for (attr_val *curr_flag = first_node(fifo); curr_flag != nullptr;
         curr_flag = curr_flag->link) {
        int option = 0;
        switch (curr_flag->value.i) {
        case T_Auth: option = PROTOOPT_AUTH; break;
        case T_Bclient: option = PROTOOPT_BCLIENT; break;
        case T_Calibrate: option = PROTOOPT_CALIBRATE; break;
        case T_Kernel: option = PROTOOPT_KERNEL_ENABLE; break;
        case T_Mode7: option = PROTOOPT_MODE7; break;
        case T_Monitor: option = PROTOOPT_MONITOR_ENABLE; break;
        case T_Ntp: option = PROTOOPT_NTP_ENABLE; break;
        case T_Stats: option = PROTOOPT_STATS_ENABLE; break;
        default:
            msyslog(LOG_ERR, "can not apply enable/disable token %d, unknown", curr_flag->value.i);
            // Skips the proto_config call, which would otherwise run with option 0.
            continue;
        }
        proto_config(option, static_cast<u_long>(enable), 0., nullptr);
    }
}

}  // namespace

void config_system_opts(config_tree *ptree)
{
    apply_enable_disable(ptree->enable_opts, 1);
    // Disable runs last, so an option named in both lists of one tree ends up off, whatever order
    // the statements had.
    apply_enable_disable(ptree->disable_opts, 0);
}

// Tries the whole word first, then splits it into class and item. "syncstatus" is not in the first
// table; the prefix "sync" gives shift 12, the rest "status" gives 0x4, and the result is 0x4000.
u_int32 get_logmask(const char *str)
{
    const u_int32 noclass = get_match(str, logcfg_noclass_items);
    if (noclass != 0) {
        return noclass;
    }
    const char *t = str;
    // No known prefix also gives 0, which is the shift of sys, so "events" alone means the same as
    // "sysevents".
    const u_int32 offset = get_pfxmatch(&t, logcfg_class);
    const u_int32 mask = get_match(t, logcfg_class_items);
    if (mask != 0) {
        return mask << offset;
    }
    msyslog(LOG_ERR, "logconfig: '%s' not recognized - ignored", str);
    return 0;
}

void config_logconfig(config_tree *ptree)
{
    // Items are applied in list order, so '=' discards what came before it in the same list. With
    // a mask of 0x1111, '-' and "sysinfo" clear bit 0x1 and leave 0x1110.
    for (attr_val *my_lc = first_node(ptree->logconfig); my_lc != nullptr; my_lc = my_lc->link) {
        switch (my_lc->attr) {
        case '+': ntp_syslogmask |= get_logmask(my_lc->value.s); break;
        case '-': ntp_syslogmask &= ~get_logmask(my_lc->value.s); break;
        case '=': ntp_syslogmask = get_logmask(my_lc->value.s); break;
        default:
            msyslog(LOG_ERR, "config-logconfig: modifier '%c' not recognized", my_lc->attr);
            break;
        }
    }
}

void config_phone(config_tree *ptree)
{
    string_node *sn = first_node(ptree->phone);
    // An empty list or a refused statement leaves the earlier numbers in place.
    if (sn == nullptr || !config_item_allowed_remotely(T_Phone)) {
        return;
    }
    int i = 0;
    for (; sn != nullptr; sn = sn->link) {
        if (i < MAX_PHONE) {
            // The text is copied so that it outlives the tree. The pointer is taken after the
            // assignment, because assigning may move the string's buffer.
            phone_numbers[i] = sn->s;
            sys_phone[i] = phone_numbers[i].c_str();
            i++;
        } else {
            // The loop goes on past the limit so that each dropped number is reported.
            msyslog(LOG_INFO, "phone: Number of phone entries exceeds %lu. Ignoring phone %s...",
                    static_cast<unsigned long>(MAX_PHONE), sn->s);
        }
    }
    // Also cuts off the rest of a longer earlier list: after five numbers, a new list of two puts
    // the null at index 2. The index is at most 9.
    sys_phone[i] = nullptr;
}

void config_setvar(config_tree *ptree)
{
    for (setvar_node *my_node = first_node(ptree->setvar); my_node != nullptr;
         my_node = my_node->link) {
        const std::string text = std::string(my_node->var) + "=" + my_node->val;
        // The length passed includes the terminating null, hence the + 1.
        set_sys_var(text.c_str(), text.size() + 1,
                    my_node->isdefault ? DEF_LIST_FLAG : static_cast<u_short>(0));
    }
}

void config_ttl(config_tree *ptree)
{
    int_node *curr_ttl = first_node(ptree->ttl);
    // A tree without ttl values keeps the present table.
    if (curr_ttl == nullptr) {
        return;
    }
    int i = 0;
    for (; curr_ttl != nullptr; curr_ttl = curr_ttl->link) {
        if (i < MAX_TTL) {
            sys_ttl[i++] = static_cast<u_char>(curr_ttl->i);
        } else {
            msyslog(LOG_INFO, "ttl: Number of TTL entries exceeds %lu. Ignoring TTL %d...",
                    static_cast<unsigned long>(MAX_TTL), curr_ttl->i);
        }
    }
    // This is the highest index in use and not a count: three values give 2. The early return
    // guarantees at least one entry, so it cannot become -1.
    sys_ttlmax = i - 1;
}

void config_trap(config_tree *ptree)
{
    for (addr_opts_node *curr_trap = first_node(ptree->trap); curr_trap != nullptr;
         curr_trap = curr_trap->link) {
        config_trap_node(curr_trap);
    }
}

// Second half of config_trap_node for targets given by name. It uses only the first result and
// frees the stored interface data on each way out.
void trap_name_resolved(int rescode, int, void *context, const char *name, const char *,
                        const struct addrinfo *, const struct addrinfo *res)
{
    auto *pstp = static_cast<settrap_parms *>(context);
    if (rescode != 0) {
        msyslog(LOG_ERR, "giving up resolving trap host %s: %s (%d)", name, gai_strerror(rescode),
                rescode);
        std::free(pstp);
        return;
    }
    // An oversized address would overrun peeraddr in the copy below, so it is dropped along with
    // empty results.
    if (res == nullptr || res->ai_addr == nullptr || res->ai_addrlen > sizeof(sockaddr_u)) {
        std::free(pstp);
        return;
    }
    sockaddr_u peeraddr{};
    std::memcpy(&peeraddr, res->ai_addr, res->ai_addrlen);
    endpt *localaddr = nullptr;
    if (pstp != nullptr && pstp->ifaddr_nonnull) {
        localaddr = findinterface(&pstp->ifaddr);
    }
    // Covers both a trap without an interface option and one whose interface was not found again.
    if (localaddr == nullptr) {
        localaddr = wildcard_of(&peeraddr);
    }
    set_trap(&peeraddr, localaddr);
    std::free(pstp);
}

void config_vars(config_tree *ptree)
{
    for (attr_val *curr_var = first_node(ptree->vars); curr_var != nullptr;
         curr_var = curr_var->link) {
        config_var(curr_var);
    }
}

void config_fudge(config_tree *ptree)
{
    // A line rejected for its address is skipped, and the lines after it are still applied.
    for (addr_opts_node *curr_fudge = first_node(ptree->fudge); curr_fudge != nullptr;
         curr_fudge = curr_fudge->link) {
        config_fudge_node(curr_fudge);
    }
}
