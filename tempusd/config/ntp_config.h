// The configuration: the tree that one configuration source is parsed
// into, its node constructors and lists, the history of parsed trees, the
// written-back configuration text, the start-up entry point and the
// settings the command line and the configuration share.
#ifndef NTP_CONFIG_H
#define NTP_CONFIG_H

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/resource.h>

#include "ntp_lists.h"
#include "ntp_malloc.h"
#include "ntp_net.h"
#include "ntp_types.h"

// ---- nodes ----

struct int_range {
    int first;
    int last;
};

// One value with the keyword (token number) or character it belongs to.
struct attr_val {
    attr_val *link;
    int attr;  // keyword token, or '+', '-', '=' (logconfig), 'i', '-' (trustedkey)
    int type;  // T_Integer, T_U_int, T_Double, T_String or T_Intrange
    union val {
        int i;
        u_int u;
        int_range r;
        double d;
        char *s;  // owned
    } value;
};
typedef fifo_anchor<attr_val> attr_val_fifo;

struct int_node {
    int_node *link;
    int i;
};
typedef fifo_anchor<int_node> int_fifo;

struct string_node {
    string_node *link;
    char *s;  // owned
};
typedef fifo_anchor<string_node> string_fifo;

struct address_node {
    address_node *link;
    char *address;  // owned: numeric address or host name
    u_short type;   // address family: 0 (either), AF_INET or AF_INET6
};
typedef fifo_anchor<address_node> address_fifo;

struct peer_node {
    peer_node *link;
    int host_mode;  // token of server, pool, peer, broadcast, manycastclient
    address_node *addr;
    attr_val_fifo *peerflags;  // flag nodes (attr T_Flag)
    u_char minpoll;            // 0 when not given
    u_char maxpoll;            // 0 when not given
    u_int32 ttl;               // ttl option, or mode option for a reference clock
    u_char peerversion;        // 4 when not given
    keyid_t peerkey;           // 0 when not given
    char *group;               // ident option, owned, or none
};
typedef fifo_anchor<peer_node> peer_fifo;

struct unpeer_node {
    unpeer_node *link;
    associd_t assocID;   // 0 when an address is given
    address_node *addr;  // none when an association identifier is given
};
typedef fifo_anchor<unpeer_node> unpeer_fifo;

struct filegen_node {
    filegen_node *link;
    int filegen_token;  // token of the statistics kind
    attr_val_fifo *options;
};
typedef fifo_anchor<filegen_node> filegen_fifo;

struct restrict_node {
    restrict_node *link;
    address_node *addr;  // may be none
    address_node *mask;  // may be none
    int_fifo *flags;     // flag token numbers
    int line_no;         // line of the statement in its input
};
typedef fifo_anchor<restrict_node> restrict_fifo;

struct setvar_node {
    setvar_node *link;
    char *var;  // owned
    char *val;  // owned
    int isdefault;
};
typedef fifo_anchor<setvar_node> setvar_fifo;

struct nic_rule_node {
    nic_rule_node *link;
    int match_class;  // token of all, ipv4, ipv6 or wildcard, or 0
    char *if_name;    // owned interface name or address text, or none
    int action;       // token of listen, ignore or drop
};
typedef fifo_anchor<nic_rule_node> nic_rule_fifo;

// A fudge or trap statement: an address with its options.
struct addr_opts_node {
    addr_opts_node *link;
    address_node *addr;
    attr_val_fifo *options;
};
typedef fifo_anchor<addr_opts_node> addr_opts_fifo;

// A server block of the simulator section; never built.
struct sim_server_node {
    sim_server_node *link;
};
typedef fifo_anchor<sim_server_node> sim_server_fifo;

struct sim_node {
    sim_node *link;
    attr_val_fifo *init_opts;
    sim_server_fifo *servers;  // stays empty
};
typedef fifo_anchor<sim_node> sim_fifo;

struct auth_node {
    int control_key;
    int cryptosw;  // number of crypto statements
    attr_val_fifo *crypto_cmd_list;
    char *keys;     // owned
    char *keysdir;  // owned
    int request_key;
    int revoke;
    attr_val_fifo *trusted_key_list;
    char *ntp_signd_socket;  // owned
};

// Source kinds of a tree (attr of its source).
#define CONF_SOURCE_FILE 0
#define CONF_SOURCE_NTPQ 1

// One parsed configuration source, one list per kind of statement in the
// order of the text. A list is none until its first statement.
struct config_tree {
    config_tree *link;  // next tree of the history
    attr_val source;    // attr: CONF_SOURCE_*; value.s: file name or requester address
    time_t timestamp;
    peer_fifo *peers;
    unpeer_fifo *unpeers;
    int broadcastclient;
    address_fifo *manycastserver;
    address_fifo *multicastclient;
    attr_val_fifo *orphan_cmds;  // tos options
    int_fifo *stats_list;
    char *stats_dir;
    filegen_fifo *filegen_opts;
    attr_val_fifo *discard_opts;
    attr_val_fifo *mru_opts;
    restrict_fifo *restrict_opts;
    addr_opts_fifo *fudge;
    attr_val_fifo *rlimit;
    attr_val_fifo *tinker;
    attr_val_fifo *enable_opts;
    attr_val_fifo *disable_opts;
    auth_node auth;
    attr_val_fifo *logconfig;
    string_fifo *phone;
    setvar_fifo *setvar;
    int_fifo *ttl;
    addr_opts_fifo *trap;
    attr_val_fifo *vars;  // single-value statements
    nic_rule_fifo *nic_rules;
    int_fifo *reset_counters;
    sim_fifo *sim_details;  // never applied or written
};

// The run-time configuration text and its error reply, shared by the
// control server, the scanner and the grammar's error reporter.
constexpr int CONFIG_TEXT_SIZE = 1024;
struct REMOTE_CONFIG_INFO {
    char buffer[CONFIG_TEXT_SIZE];   // the text, ended by a newline and a zero byte
    char err_msg[CONFIG_TEXT_SIZE];  // errors and refusals, or the success text
    int pos;                         // scanner's read position in buffer
    int err_pos;                     // octets stored in err_msg
    int no_errors;                   // errors reported while parsing
};

extern REMOTE_CONFIG_INFO remote_config;  // the text being applied
extern config_tree cfgt;                  // the tree being parsed
extern config_tree *cfg_tree_history;     // every filed tree, oldest first

// ---- lists ----

// Appends node (when not none) to list, allocating the list when it is
// none; returns the list (an empty one for a none node and a none list).
template <typename T>
fifo_anchor<T> *append_gen_fifo(fifo_anchor<T> *list, T *node)
{
    if (list == nullptr) {
        list = static_cast<fifo_anchor<T> *>(emalloc_zero(sizeof(*list)));
    }
    check_gen_fifo_consistency(list);
    if (node != nullptr) {
        fifo_link_tail(*list, node);
    }
    check_gen_fifo_consistency(list);
    return list;
}

// Moves every node of second to the end of first and frees second's
// header; returns first, or second when first is none.
template <typename T>
fifo_anchor<T> *concat_gen_fifos(fifo_anchor<T> *first, fifo_anchor<T> *second)
{
    if (first == nullptr) {
        return second;
    }
    if (second == nullptr) {
        return first;
    }
    check_gen_fifo_consistency(first);
    check_gen_fifo_consistency(second);
    fifo_concat(*first, *second);
    std::free(second);
    check_gen_fifo_consistency(first);
    return first;
}

#define APPEND_G_FIFO(pf, pe) ((pf) = append_gen_fifo((pf), (pe)))
#define CONCAT_G_FIFOS(first, second) ((first) = concat_gen_fifos((first), (second)))

// ---- constructors (strings and lists passed in become the node's) ----

// An integer value of attribute attr.
attr_val *create_attr_ival(int attr, int i);
// An unsigned value of attribute attr.
attr_val *create_attr_uval(int attr, u_int u);
// A double value of attribute attr.
attr_val *create_attr_dval(int attr, double d);
// A range value first..last of attribute attr.
attr_val *create_attr_rangeval(int attr, int first, int last);
// A string value of attribute attr; a none s becomes the empty string.
attr_val *create_attr_sval(int attr, char *s);
// An integer list node.
int_node *create_int_node(int i);
// A string list node.
string_node *create_string_node(char *s);
// An address of family 0, AF_INET or AF_INET6 (anything else, or a none
// text, is a consistency failure).
address_node *create_address_node(char *address, int family);
// An association statement; options are consumed. None, after the log
// line, when an option is invalid.
peer_node *create_peer_node(int host_mode, address_node *addr, attr_val_fifo *options);
// An unpeer statement: an association identifier when the text is one.
unpeer_node *create_unpeer_node(address_node *addr);
// A filegen statement.
filegen_node *create_filegen_node(int filegen_token, attr_val_fifo *options);
// A restrict statement.
restrict_node *create_restrict_node(address_node *addr, address_node *mask, int_fifo *flags,
                                    int line_no);
// A fudge or trap statement.
addr_opts_node *create_addr_opts_node(address_node *addr, attr_val_fifo *options);
// A setvar statement; the name is cut at its first '='.
setvar_node *create_setvar_node(char *var, char *val, int isdefault);
// An interface rule; a class or a name is required.
nic_rule_node *create_nic_rule_node(int match_class, char *if_name, int action);
// The simulator section.
sim_node *create_sim_node(attr_val_fifo *init_opts, sim_server_fifo *servers);
// A simulator server block: not built (its parts are freed); none.
sim_server_node *create_sim_server(address_node *addr, double server_offset, void *script);
// A simulator script block: not built (its options are freed); none.
void *create_sim_script_info(double duration, attr_val_fifo *script_queue);

// ---- release ----

// Frees an address node and its text (none does nothing).
void destroy_address_node(address_node *my_node);
// Frees a restrict node with its addresses and flags.
void destroy_restrict_node(restrict_node *my_node);
// Frees a list with its nodes and everything they own (none does nothing).
void destroy_int_fifo(int_fifo *fifo);
void destroy_string_fifo(string_fifo *fifo);
void destroy_attr_val_fifo(attr_val_fifo *fifo);
void destroy_address_fifo(address_fifo *fifo);
void destroy_filegen_fifo(filegen_fifo *fifo);
void destroy_restrict_fifo(restrict_fifo *fifo);
void destroy_setvar_fifo(setvar_fifo *fifo);
void destroy_addr_opts_fifo(addr_opts_fifo *fifo);
// Frees the strings and lists of a tree's auth section.
void free_auth_node(config_tree *ptree);
// Frees a tree's source name and every section, then the tree itself.
void free_config_tree(config_tree *ptree);
// Frees every tree of the history (run at process exit).
void free_all_config_trees(void);
// Clears a tree record before a parse.
void init_syntax_tree(config_tree *ptree);

// ---- written-back configuration ----

// Writes one tree as configuration text, with a header line when comment
// is non-zero; 0, or 1 when the stream reported a write error.
int dump_config_tree(config_tree *ptree, FILE *df, int comment);
// Writes every tree of the history, oldest first; the OR of the results.
int dump_all_config_trees(FILE *df, int comment);
// A double as the shortest "%g" text with the exponent's leading zeros
// removed, in a string-ring buffer ("1.5e-5", "2.5", "1e+06").
const char *normal_dtoa(double d);

// ---- entry points ----

// Start-up: applies the command line, parses the configuration file and
// files (and applies, or with --saveconfigquit writes out) its tree.
void getconfig(int argc, char *argv[]);
// Parses the run-time text in remote_config, sent by remote_addr, and
// files and applies its tree (whatever parsed, errors or not).
void config_remotely(sockaddr_u *remote_addr);
// Files the freshly parsed cfgt in the history and applies it; with
// --saveconfigquit writes the history to the named file and ends the process.
void save_and_apply_config_tree(void);
// Applies one tree, section by section, in the fixed order.
void config_tempusd(config_tree *ptree);

// ---- shared settings ----

extern const char *config_file;   // the configuration file; "/etc/ntp.conf" unless -c names one
extern int cmdline_server_count;  // server names given as operands
extern char **cmdline_servers;
// Sets a resource limit (RLIMIT_STACK or RLIMIT_NOFILE) given in units of unit_size.
void ntp_rlimit(int rl_what, rlim_t rl_value, int rl_scale, const char *rl_sstr);

// The clock-setting hook: publishes the method that first set the clock.
void tempusd_set_tod_using(const char *which);

#endif
