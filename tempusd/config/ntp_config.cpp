// The configuration tree: node constructors with their checks, release of
// nodes, lists and trees, and the history of parsed trees.
#include "ntp_config.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>

#include "ntp_assert.h"
#include "ntp_parser.h"
#include "ntp_scanner.h"
#include "ntp_syslog.h"

// Builds the nodes that make up a parsed configuration and releases them again, singly, by list or
// as a whole tree. Constructors store the strings, addresses and lists they are given without
// copying, so ownership passes to the node and the matching destroy function frees them. Lists are
// emptied through one shared template, and each section of a tree has a small release function
// that also clears its pointer. The static tree cfgt is reset for reuse when it is freed, while
// other trees are returned to the heap.
config_tree cfgt;
// Head of a chain of trees joined through their link fields; null means that there is no history.
config_tree *cfg_tree_history;

namespace {

constexpr int NTP_MINPOLL = 3;
constexpr int NTP_MAXPOLL = 17;
// Upper bound for minpoll, which is cast to u_char when stored; 255 is the largest value an
// eight-bit field can hold.
constexpr int NTP_MAXPOLL_LIMIT = 255;
constexpr int MAX_TTL_OPTION = 8;
constexpr int MAX_VERSION_OPTION = 255;

// Gives a zeroed node with its type set. The caller must then fill the member of value that
// matches the type, because reading and release both choose the member by that type.
attr_val *new_attr_val(int attr, int type)
{
    auto *my_val = static_cast<attr_val *>(emalloc_zero(sizeof(attr_val)));
    my_val->attr = attr;
    my_val->type = type;
    return my_val;
}

// The value of an integer or unsigned option node, wide enough for both.
long long option_value(const attr_val *option)
{
    // Widening keeps the sign and size of both kinds: an int of -1 stays negative and an unsigned
    // 4294967295 stays positive, so one range check can serve either.
    return option->type == T_U_int ? static_cast<long long>(option->value.u)
                                   : static_cast<long long>(option->value.i);
}

// Only a T_String node owns further memory. Code that takes the string out of a node must null the
// pointer first, or it is freed here as well.
void destroy_attr_val(attr_val *av)
{
    if (av->type == T_String) {
        std::free(av->value.s);
    }
    std::free(av);
}

// Releases a whole list, header included; a null list is accepted, so sections that were never
// filled need no test by the caller. The function passed in must free the node itself as well as
// what it owns.
template <typename T, typename F>
void destroy_fifo(fifo_anchor<T> *fifo, F destroy_node)
{
    if (fifo == nullptr) {
        return;
    }
    // Each node is unlinked before it is destroyed, so the list never points at freed memory.
    while (T *node = fifo_unlink_head(*fifo)) {
        destroy_node(node);
    }
    std::free(fifo);
}

// A peer node owns its address, its flag list and its group string, so these go before the node
// that points to them.
void destroy_peer_fifo(peer_fifo *fifo)
{
    destroy_fifo(fifo, [](peer_node *pn) {
        destroy_address_node(pn->addr);
        destroy_attr_val_fifo(pn->peerflags);
        std::free(pn->group);
        std::free(pn);
    });
}

void destroy_unpeer_fifo(unpeer_fifo *fifo)
{
    destroy_fifo(fifo, [](unpeer_node *un) {
        destroy_address_node(un->addr);
        std::free(un);
    });
}

void destroy_nic_rule_fifo(nic_rule_fifo *fifo)
{
    destroy_fifo(fifo, [](nic_rule_node *rn) {
        std::free(rn->if_name);
        std::free(rn);
    });
}

// The server lists are nested inside the simulation nodes, so each is emptied before its parent
// node is freed.
void destroy_sim_fifo(sim_fifo *fifo)
{
    destroy_fifo(fifo, [](sim_node *sn) {
        destroy_attr_val_fifo(sn->init_opts);
        destroy_fifo(sn->servers, [](sim_server_node *s) { std::free(s); });
        std::free(sn);
    });
}

// Release of one section each, clearing the section's field.
void free_config_other_modes(config_tree *ptree)
{
    destroy_address_fifo(ptree->manycastserver);
    // Clearing the field makes a second release harmless, because the list functions return at
    // once on null. The other section functions keep to the same rule.
    ptree->manycastserver = nullptr;
    destroy_address_fifo(ptree->multicastclient);
    ptree->multicastclient = nullptr;
}

void free_config_tos(config_tree *ptree)
{
    destroy_attr_val_fifo(ptree->orphan_cmds);
    ptree->orphan_cmds = nullptr;
}

void free_config_monitor(config_tree *ptree)
{
    // stats_dir is a plain string rather than a list; free accepts null, so an unset directory
    // needs no test.
    std::free(ptree->stats_dir);
    ptree->stats_dir = nullptr;
    destroy_int_fifo(ptree->stats_list);
    ptree->stats_list = nullptr;
    destroy_filegen_fifo(ptree->filegen_opts);
    ptree->filegen_opts = nullptr;
}

void free_config_access(config_tree *ptree)
{
    destroy_attr_val_fifo(ptree->discard_opts);
    ptree->discard_opts = nullptr;
    destroy_attr_val_fifo(ptree->mru_opts);
    ptree->mru_opts = nullptr;
    destroy_restrict_fifo(ptree->restrict_opts);
    ptree->restrict_opts = nullptr;
}

void free_config_rlimit(config_tree *ptree)
{
    destroy_attr_val_fifo(ptree->rlimit);
    ptree->rlimit = nullptr;
}

void free_config_tinker(config_tree *ptree)
{
    destroy_attr_val_fifo(ptree->tinker);
    ptree->tinker = nullptr;
}

void free_config_nic_rules(config_tree *ptree)
{
    destroy_nic_rule_fifo(ptree->nic_rules);
    ptree->nic_rules = nullptr;
}

void free_config_system_opts(config_tree *ptree)
{
    destroy_attr_val_fifo(ptree->enable_opts);
    ptree->enable_opts = nullptr;
    destroy_attr_val_fifo(ptree->disable_opts);
    ptree->disable_opts = nullptr;
}

void free_config_logconfig(config_tree *ptree)
{
    destroy_attr_val_fifo(ptree->logconfig);
    ptree->logconfig = nullptr;
}

void free_config_phone(config_tree *ptree)
{
    destroy_string_fifo(ptree->phone);
    ptree->phone = nullptr;
}

void free_config_setvar(config_tree *ptree)
{
    destroy_setvar_fifo(ptree->setvar);
    ptree->setvar = nullptr;
}

void free_config_ttl(config_tree *ptree)
{
    destroy_int_fifo(ptree->ttl);
    ptree->ttl = nullptr;
}

void free_config_trap(config_tree *ptree)
{
    destroy_addr_opts_fifo(ptree->trap);
    ptree->trap = nullptr;
}

void free_config_fudge(config_tree *ptree)
{
    destroy_addr_opts_fifo(ptree->fudge);
    ptree->fudge = nullptr;
}

void free_config_vars(config_tree *ptree)
{
    destroy_attr_val_fifo(ptree->vars);
    ptree->vars = nullptr;
}

void free_config_peers(config_tree *ptree)
{
    destroy_peer_fifo(ptree->peers);
    ptree->peers = nullptr;
}

void free_config_unpeers(config_tree *ptree)
{
    destroy_unpeer_fifo(ptree->unpeers);
    ptree->unpeers = nullptr;
}

void free_config_reset_counters(config_tree *ptree)
{
    destroy_int_fifo(ptree->reset_counters);
    ptree->reset_counters = nullptr;
}

void free_config_sim(config_tree *ptree)
{
    destroy_sim_fifo(ptree->sim_details);
    ptree->sim_details = nullptr;
}

}  // namespace

// ---- constructors ----

attr_val *create_attr_ival(int attr, int i)
{
    attr_val *my_val = new_attr_val(attr, T_Integer);
    my_val->value.i = i;
    return my_val;
}

attr_val *create_attr_uval(int attr, u_int u)
{
    attr_val *my_val = new_attr_val(attr, T_U_int);
    my_val->value.u = u;
    return my_val;
}

attr_val *create_attr_dval(int attr, double d)
{
    attr_val *my_val = new_attr_val(attr, T_Double);
    my_val->value.d = d;
    return my_val;
}

attr_val *create_attr_rangeval(int attr, int first, int last)
{
    attr_val *my_val = new_attr_val(attr, T_Intrange);
    my_val->value.r.first = first;
    my_val->value.r.last = last;
    return my_val;
}

// Takes over the string, which must come from the heap. A null becomes an allocated empty string,
// so readers find a valid string and destroy_attr_val can free it like the others.
attr_val *create_attr_sval(int attr, char *s)
{
    attr_val *my_val = new_attr_val(attr, T_String);
    my_val->value.s = s != nullptr ? s : estrdup("");
    return my_val;
}

int_node *create_int_node(int i)
{
    auto *i_n = static_cast<int_node *>(emalloc_zero(sizeof(int_node)));
    i_n->i = i;
    return i_n;
}

// The string is taken over, not copied, and is freed with the node by destroy_string_fifo.
string_node *create_string_node(char *s)
{
    auto *sn = static_cast<string_node *>(emalloc_zero(sizeof(string_node)));
    sn->s = s;
    return sn;
}

// Takes over the address text, which must not be null since destroy_address_node insists on it
// too. The family may be left open with AF_UNSPEC.
address_node *create_address_node(char *address, int family)
{
    REQUIRE(address != nullptr);
    REQUIRE(family == AF_UNSPEC || family == AF_INET || family == AF_INET6);
    auto *my_node = static_cast<address_node *>(emalloc_zero(sizeof(address_node)));
    my_node->address = address;
    my_node->type = static_cast<u_short>(family);
    return my_node;
}

// Consumes addr and the options list whether it succeeds or not, so the caller must not use or
// free either afterwards. Each option is unlinked, checked and copied into the node. Returns null
// if an option was refused, after freeing what had been built.
peer_node *create_peer_node(int host_mode, address_node *addr, attr_val_fifo *options)
{
    auto *my_node = static_cast<peer_node *>(emalloc_zero(sizeof(peer_node)));
    // Version used unless a T_Version option replaces it.
    my_node->peerversion = 4;
    my_node->host_mode = host_mode;
    my_node->addr = addr;
    bool errflag = false;

    while (options != nullptr) {
        attr_val *option = fifo_unlink_head(*options);
        if (option == nullptr) {
            break;
        }
        // A flag node moves to the peer's own list instead of being read and freed, so the loop
        // must skip the destroy_attr_val at its end.
        if (option->attr == T_Flag) {
            APPEND_G_FIFO(my_node->peerflags, option);
            continue;
        }
        // For a string option the value member holds a pointer, not a number, so a neutral 0
        // stands in and the string case reads the pointer itself.
        const long long value = option->type == T_String ? 0 : option_value(option);
        switch (option->attr) {
        case T_Ident:
            // A repeated option replaces the earlier group, which is freed first. The string then
            // changes owner, and nulling it in the option keeps destroy_attr_val from freeing what
            // the peer now holds.
            std::free(my_node->group);
            my_node->group = option->value.s;
            option->value.s = nullptr;
            break;
        case T_Key:
            // A key identifier is 32 bits wide, and all ones is no key.
            if (value < 0 || value >= 0xffffffffLL) {
                msyslog(LOG_ERR, "key: invalid argument");
                errflag = true;
            } else {
                my_node->peerkey = static_cast<keyid_t>(value);
            }
            break;
        case T_Minpoll:
            // An out-of-range poll value is logged and replaced rather than refused, so the peer
            // is still created. Both 2 and 300 end up as 3 here.
            if (value < NTP_MINPOLL || value > NTP_MAXPOLL_LIMIT) {
                msyslog(LOG_INFO, "minpoll: provided value (%lld) is out of range [%d-%d])", value,
                        NTP_MINPOLL, NTP_MAXPOLL_LIMIT);
                my_node->minpoll = NTP_MINPOLL;
            } else {
                my_node->minpoll = static_cast<u_char>(value);
            }
            break;
        case T_Maxpoll:
            // Zero is allowed, and both a negative value and one above the limit become the limit:
            // 20 is stored as 17.
            if (value < 0 || value > NTP_MAXPOLL) {
                msyslog(LOG_INFO, "maxpoll: provided value (%lld) is out of range [0-%d])", value,
                        NTP_MAXPOLL);
                my_node->maxpoll = NTP_MAXPOLL;
            } else {
                my_node->maxpoll = static_cast<u_char>(value);
            }
            break;
        case T_Mode:
            // The mode shares the ttl field; a negative one fits nowhere.
            if (value < 0) {
                msyslog(LOG_ERR, "mode: invalid argument");
                errflag = true;
            } else {
                my_node->ttl = static_cast<u_int32>(value);
            }
            break;
        case T_Ttl:
            // The limit itself is excluded, so 0 to 7 are accepted. Since mode writes the same
            // field, whichever of the two options comes later in the list decides its value.
            if (value < 0 || value >= MAX_TTL_OPTION) {
                msyslog(LOG_ERR, "ttl: invalid argument");
                errflag = true;
            } else {
                my_node->ttl = static_cast<u_int32>(value);
            }
            break;
        case T_Version:
            // Accepts 0 to 254; the limit of 255 is refused.
            if (value < 0 || value >= MAX_VERSION_OPTION) {
                msyslog(LOG_ERR, "version: invalid argument");
                errflag = true;
            } else {
                my_node->peerversion = static_cast<u_char>(value);
            }
            break;
        default:
            // An unknown option fails the whole peer, but the loop goes on so that later faults
            // are logged too and the list is fully emptied.
            msyslog(LOG_ERR, "Unknown peer/server option token %s", token_name(option->attr));
            errflag = true;
            break;
        }
        destroy_attr_val(option);
    }
    // The nodes are gone by now, leaving just the list header; free also accepts the null of a
    // peer without options.
    std::free(options);

    // The address was handed over at the start, so it is released here along with the flags and
    // group gathered so far.
    if (errflag) {
        destroy_address_node(my_node->addr);
        destroy_attr_val_fifo(my_node->peerflags);
        std::free(my_node->group);
        std::free(my_node);
        return nullptr;
    }
    return my_node;
}

// Accepts either an association number or an address. "123" gives assocID 123 and no address,
// while "ntp1" or "70000" is kept as an address with assocID 0. Takes ownership of addr in both
// cases.
unpeer_node *create_unpeer_node(address_node *addr)
{
    auto *my_node = static_cast<unpeer_node *>(emalloc_zero(sizeof(unpeer_node)));
    // Decimal digits alone that fit an association identifier name one.
    const char *p = addr->address;
    unsigned long u = 0;
    // An empty text has no digits and must not pass as association 0.
    bool digits_only = *p != '\0';
    for (; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            digits_only = false;
            break;
        }
        u = u * 10 + static_cast<unsigned long>(*p - '0');
        // Stopping at the first value above 65535 also keeps a long run of digits from overflowing
        // u. For "65536", u goes from 6553 to 65536 on the last digit and the text is treated as
        // an address.
        if (u > USHRT_MAX) {
            digits_only = false;
            break;
        }
    }
    if (digits_only) {
        my_node->assocID = static_cast<associd_t>(u);
        // The number now says everything, so the text is freed and addr stays null, which
        // destroy_address_node accepts later.
        destroy_address_node(addr);
        my_node->addr = nullptr;
    } else {
        my_node->assocID = 0;
        my_node->addr = addr;
    }
    return my_node;
}

filegen_node *create_filegen_node(int filegen_token, attr_val_fifo *options)
{
    auto *my_node = static_cast<filegen_node *>(emalloc_zero(sizeof(filegen_node)));
    my_node->filegen_token = filegen_token;
    my_node->options = options;
    return my_node;
}

// The address, mask and flag list pass to the node. Either address may be null as far as release
// is concerned, since destroy_address_node tolerates it.
restrict_node *create_restrict_node(address_node *addr, address_node *mask, int_fifo *flags,
                                    int line_no)
{
    auto *my_node = static_cast<restrict_node *>(emalloc_zero(sizeof(restrict_node)));
    my_node->addr = addr;
    my_node->mask = mask;
    my_node->flags = flags;
    my_node->line_no = line_no;
    return my_node;
}

addr_opts_node *create_addr_opts_node(address_node *addr, attr_val_fifo *options)
{
    auto *my_node = static_cast<addr_opts_node *>(emalloc_zero(sizeof(addr_opts_node)));
    my_node->addr = addr;
    my_node->options = options;
    return my_node;
}

// Cuts var in place at its first equals sign, so "a=b" becomes the name "a"; var must therefore be
// writable. Both strings then belong to the node, and the value comes only from val.
setvar_node *create_setvar_node(char *var, char *val, int isdefault)
{
    char *pch = std::strchr(var, '=');
    if (pch != nullptr) {
        *pch = '\0';
    }
    auto *my_node = static_cast<setvar_node *>(emalloc_zero(sizeof(setvar_node)));
    my_node->var = var;
    my_node->val = val;
    my_node->isdefault = isdefault;
    return my_node;
}

nic_rule_node *create_nic_rule_node(int match_class, char *if_name, int action)
{
    // A rule must say what it matches, either by class or by interface name.
    REQUIRE(match_class != 0 || if_name != nullptr);
    auto *my_node = static_cast<nic_rule_node *>(emalloc_zero(sizeof(nic_rule_node)));
    my_node->match_class = match_class;
    my_node->if_name = if_name;
    my_node->action = action;
    return my_node;
}

sim_node *create_sim_node(attr_val_fifo *init_opts, sim_server_fifo *servers)
{
    auto *my_node = static_cast<sim_node *>(emalloc_zero(sizeof(sim_node)));
    my_node->init_opts = init_opts;
    my_node->servers = servers;
    return my_node;
}

sim_server_node *create_sim_server(address_node *addr, double, void *)
{
    destroy_address_node(addr);
    return nullptr;
}

void *create_sim_script_info(double, attr_val_fifo *script_queue)
{
    destroy_attr_val_fifo(script_queue);
    return nullptr;
}

// ---- release ----

void destroy_address_node(address_node *my_node)
{
    if (my_node == nullptr) {
        return;
    }
    REQUIRE(my_node->address != nullptr);
    std::free(my_node->address);
    std::free(my_node);
}

// Unlike destroy_address_node, this needs a node that is not null; its address, mask and flags may
// each be null.
void destroy_restrict_node(restrict_node *my_node)
{
    destroy_address_node(my_node->addr);
    destroy_address_node(my_node->mask);
    destroy_int_fifo(my_node->flags);
    std::free(my_node);
}

void destroy_int_fifo(int_fifo *fifo)
{
    destroy_fifo(fifo, [](int_node *n) { std::free(n); });
}

void destroy_string_fifo(string_fifo *fifo)
{
    destroy_fifo(fifo, [](string_node *n) {
        std::free(n->s);
        std::free(n);
    });
}

void destroy_attr_val_fifo(attr_val_fifo *fifo) { destroy_fifo(fifo, destroy_attr_val); }

void destroy_address_fifo(address_fifo *fifo) { destroy_fifo(fifo, destroy_address_node); }

void destroy_filegen_fifo(filegen_fifo *fifo)
{
    destroy_fifo(fifo, [](filegen_node *n) {
        destroy_attr_val_fifo(n->options);
        std::free(n);
    });
}

void destroy_restrict_fifo(restrict_fifo *fifo) { destroy_fifo(fifo, destroy_restrict_node); }

void destroy_setvar_fifo(setvar_fifo *fifo)
{
    destroy_fifo(fifo, [](setvar_node *n) {
        std::free(n->var);
        std::free(n->val);
        std::free(n);
    });
}

void destroy_addr_opts_fifo(addr_opts_fifo *fifo)
{
    destroy_fifo(fifo, [](addr_opts_node *n) {
        destroy_address_node(n->addr);
        destroy_attr_val_fifo(n->options);
        std::free(n);
    });
}

// Frees just the three strings of the auth section. The command and trusted key lists are left to
// free_config_auth, and both are needed to empty the section.
void free_auth_node(config_tree *ptree)
{
    std::free(ptree->auth.keys);
    ptree->auth.keys = nullptr;
    std::free(ptree->auth.keysdir);
    ptree->auth.keysdir = nullptr;
    std::free(ptree->auth.ntp_signd_socket);
    ptree->auth.ntp_signd_socket = nullptr;
}

namespace {

void free_config_auth(config_tree *ptree)
{
    destroy_attr_val_fifo(ptree->auth.crypto_cmd_list);
    ptree->auth.crypto_cmd_list = nullptr;
    destroy_attr_val_fifo(ptree->auth.trusted_key_list);
    ptree->auth.trusted_key_list = nullptr;
}

}  // namespace

// Frees every section of a tree but its source name and the record.
static void free_config_sections(config_tree *ptree)
{
    // Each call clears the fields it frees, so the order of the calls does not matter. A new
    // section in the tree needs its own call here, or its memory is lost when the tree goes.
    free_config_other_modes(ptree);
    free_config_auth(ptree);
    free_auth_node(ptree);
    free_config_tos(ptree);
    free_config_monitor(ptree);
    free_config_access(ptree);
    free_config_rlimit(ptree);
    free_config_tinker(ptree);
    free_config_nic_rules(ptree);
    free_config_system_opts(ptree);
    free_config_logconfig(ptree);
    free_config_phone(ptree);
    free_config_setvar(ptree);
    free_config_ttl(ptree);
    free_config_trap(ptree);
    free_config_fudge(ptree);
    free_config_vars(ptree);
    free_config_peers(ptree);
    free_config_unpeers(ptree);
    free_config_reset_counters(ptree);
    free_config_sim(ptree);
}

// Releases the source name and all the sections, then the record itself if it came from the heap.
void free_config_tree(config_tree *ptree)
{
    if (ptree->source.value.s != nullptr) {
        std::free(ptree->source.value.s);
    }
    free_config_sections(ptree);
    // The tree being parsed is a static record, not a heap one.
    if (ptree != &cfgt) {
        std::free(ptree);
    } else {
        // Resetting the static record also clears the source pointer freed above, which the
        // section functions do not touch, and leaves it ready for another parse.
        init_syntax_tree(ptree);
    }
}

void free_all_config_trees(void)
{
    config_tree *ptree = cfg_tree_history;
    while (ptree != nullptr) {
        // The link must be read first, because the record holding it is released by the next call.
        config_tree *pnext = ptree->link;
        free_config_tree(ptree);
        ptree = pnext;
    }
    cfg_tree_history = nullptr;
}

// Overwrites every field with its default without freeing anything, so a tree that still owns
// memory must have it released first, as free_config_tree does.
void init_syntax_tree(config_tree *ptree) { *ptree = config_tree{}; }
