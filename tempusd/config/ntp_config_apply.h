// The section appliers of a configuration tree, called in their fixed
// order by config_tempusd, and the helpers they share.
#ifndef NTP_CONFIG_APPLY_H
#define NTP_CONFIG_APPLY_H

#include <netdb.h>

#include "ntp_config.h"
#include "ntp_net.h"

// ---- shared helpers ----

// The first node of a section's list, or none for a list not there.
template <typename T>
inline T *first_node(fifo_anchor<T> *fifo)
{
    return fifo != nullptr ? fifo->phead : nullptr;
}

// Reads a numeric address of family af (0 either) into *addr with port 123:
// 1 done, 0 not a numeric address of that family, -1 IPv6 while unusable.
int getnetnum(const char *num, sockaddr_u *addr, int complain, int a_type);
// Whether run-time text may name this keyword's file or device; when not,
// logs and reports "%s remote config ignored" and returns false.
bool config_item_allowed_remotely(int token);
// Whether value lies in lo..hi; when not, logs "%s %d out of range, ignored."
// with what as the setting's name and returns false.
bool config_value_in_range(const char *what, long long value, long long lo, long long hi);

// ---- associations ----

// broadcastclient, manycastserver and multicastclient.
void config_other_modes(config_tree *ptree);
// Command-line servers, then server, pool, peer, broadcast, manycastclient.
void config_peers(config_tree *ptree);
// unpeer statements.
void config_unpeers(config_tree *ptree);
// Whether the address may be configured for the statement token host_mode.
bool is_sane_resolved_address(sockaddr_u *peeraddr, int hmode);
// Completion of an association's name lookup.
void peer_name_resolved(int rescode, int gai_errno, void *context, const char *name,
                        const char *service, const struct addrinfo *hints,
                        const struct addrinfo *res);
// Completion of an unpeer statement's name lookup.
void unpeer_name_resolved(int rescode, int gai_errno, void *context, const char *name,
                          const char *service, const struct addrinfo *hints,
                          const struct addrinfo *res);

// ---- access, monitoring and authentication ----

// statsdir, statistics and filegen.
void config_monitor(config_tree *ptree);
// crypto, keysdir, keys, controlkey, requestkey, trustedkey, revoke.
void config_auth(config_tree *ptree);
// Path of the signing socket (ntpsigndsocket), "" until configured.
extern char *ntp_signd_socket;
// Autokey has been started by a crypto statement.
extern int cryptosw;
// tos options.
void config_tos(config_tree *ptree);
// discard, mru and restrict.
void config_access(config_tree *ptree);

// ---- system options, limits, logging, variables, traps, fudge, rules ----

void config_nic_rules(config_tree *ptree);
void config_tinker(config_tree *ptree);
void config_rlimit(config_tree *ptree);
void config_system_opts(config_tree *ptree);
void config_logconfig(config_tree *ptree);
void config_phone(config_tree *ptree);
void config_setvar(config_tree *ptree);
void config_ttl(config_tree *ptree);
void config_trap(config_tree *ptree);
void config_vars(config_tree *ptree);
void config_fudge(config_tree *ptree);
// The reset statements' counter resets.
void config_reset_counters(config_tree *ptree);
// The mask of one logconfig word; 0 after a message when it is unknown.
u_int32 get_logmask(const char *str);
// Completion of a trap's name lookup.
void trap_name_resolved(int rescode, int gai_errno, void *context, const char *name,
                        const char *service, const struct addrinfo *hints,
                        const struct addrinfo *res);

#endif
