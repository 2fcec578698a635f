// Applying the statistics settings, authentication, the tos options and
// access control: rate limits, the recently-seen list and restrictions.
#include <climits>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "ntp.h"
#include "ntp_assert.h"
#include "ntp_config_apply.h"
#include "ntp_control_server.h"
#include "ntp_crypto.h"
#include "ntp_filegen.h"
#include "ntp_intres.h"
#include "ntp_keys.h"
#include "ntp_malloc.h"
#include "ntp_monitor.h"
#include "ntp_parser.h"
#include "ntp_proto.h"
#include "ntp_proto_codes.h"
#include "ntp_request_server.h"
#include "ntp_restrict.h"
#include "ntp_scanner.h"
#include "ntp_stdlib.h"
#include "ntp_syslog.h"
#include "ntp_timer.h"
#include "ntp_util.h"

namespace {
// A named array rather than a literal, because ntp_signd_socket is a plain char * and a string
// literal does not convert to that.
char default_ntp_signd_socket[] = "";
}  // namespace

char *ntp_signd_socket = default_ntp_signd_socket;
// Set by config_auth right after crypto_setup and not cleared here, which keeps the set-up to one
// run per process however many trees are applied.
int cryptosw = 0;

namespace {

constexpr int MAX_CEILING = 15;  // strata above it are never served
// Shifting 1UL by 31 gives 2147483648, which still fits an unsigned long of 32 bits.
constexpr int MAX_SHIFT = 31;    // largest power of two kept as seconds

// Whether keysdir and ntp_signd_socket hold heap copies of our own; the
// static defaults are never freed.
bool keysdir_owned = false;
// Turns true with the first replacement. While it is false the pointer still aims at the static
// array, and passing that to free would be undefined.
bool signd_socket_owned = false;
// Limits the mssntp warning to once per process, across all restrict statements and trees.
bool warned_signd = false;

// Replaces a text setting by a copy of value, freeing only our own copy.
void replace_text(char **setting, bool *owned, const char *value)
{
    // The old copy is released before the new one is made, so value must not point into the
    // current setting. config_auth passes strings owned by the tree.
    if (*owned) {
        std::free(*setting);
    }
    *setting = estrdup(value);
    *owned = true;
}

// Returns -1 for a token that is no file generation type, which config_filegen_node treats as
// fatal.
int filegen_type_of(int token)
{
    switch (token) {
    case T_Age: return FILEGEN_BY_AGE;
    case T_Day: return FILEGEN_BY_DAY;
    case T_Month: return FILEGEN_BY_MONTH;
    case T_None: return FILEGEN_NONE;
    case T_Pid: return FILEGEN_BY_PID;
    case T_Week: return FILEGEN_BY_WEEK;
    case T_Year: return FILEGEN_BY_YEAR;
    default: return -1;
    }
}

// Starts from the generator's current type and flags, so options that are not given keep their
// earlier setting. The file name is different: without a file option it goes back to the keyword
// of the statistics kind. Naming a kind also enables it unless a disable flag follows.
void config_filegen_node(filegen_node *my_node)
{
    const char *filegen_string = keyword(my_node->filegen_token);
    FILEGEN *filegen = filegen_get(filegen_string);
    if (filegen == nullptr) {
        msyslog(LOG_ERR, "filegen category '%s' unrecognized", filegen_string);
        return;
    }
    const char *filegen_file = filegen_string;
    u_int filegen_type = filegen->type;
    u_int filegen_flag = filegen->flag | FILEGEN_FLAG_ENABLED;

    // Options take effect in list order and the last one wins: "disable enable" leaves the
    // generator enabled. Nothing reaches the generator until the single filegen_config call at the
    // end.
    for (attr_val *my_opts = first_node(my_node->options); my_opts != nullptr;
         my_opts = my_opts->link) {
        switch (my_opts->attr) {
        // Borrowed from the option node, which keeps ownership of the string.
        case T_File: filegen_file = my_opts->value.s; break;
        case T_Type: {
            const int type = filegen_type_of(my_opts->value.i);
            if (type < 0) {
                msyslog(LOG_ERR, "Unknown filegen type token %d", my_opts->value.i);
                std::exit(1);
            }
            filegen_type = static_cast<u_int>(type);
            break;
        }
        case T_Flag:
            switch (my_opts->value.i) {
            case T_Link: filegen_flag |= FILEGEN_FLAG_LINK; break;
            case T_Nolink: filegen_flag &= ~static_cast<u_int>(FILEGEN_FLAG_LINK); break;
            case T_Enable: filegen_flag |= FILEGEN_FLAG_ENABLED; break;
            case T_Disable: filegen_flag &= ~static_cast<u_int>(FILEGEN_FLAG_ENABLED); break;
            default:
                msyslog(LOG_ERR, "Unknown filegen flag token %d", my_opts->value.i);
                std::exit(1);
            }
            break;
        default: msyslog(LOG_ERR, "Unknown filegen option token %d", my_opts->attr); std::exit(1);
        }
    }
    filegen_config(filegen, statsdir, filegen_file, filegen_type, filegen_flag);
}

// Maps a crypto keyword to the item number crypto_config expects. 0 is kept for an unknown token,
// which config_auth logs and skips.
int crypto_item_of(int token)
{
    switch (token) {
    case T_Digest: return 9;
    case T_Host: return 1;
    case T_Ident: return 2;
    case T_Pw: return 8;
    case T_Randfile: return 4;
    default: return 0;
    }
}

void mark_trusted_keys(config_tree *ptree)
{
    for (attr_val *my_val = first_node(ptree->auth.trusted_key_list); my_val != nullptr;
         my_val = my_val->link) {
        // An attr of 'i' marks a single key; any other node is read as a range, so the union
        // member used must match attr.
        if (my_val->attr == 'i') {
            const int key = my_val->value.i;
            if (key < 1 || key > NTP_MAXKEY) {
                msyslog(LOG_NOTICE, "Ignoring invalid trustedkey %d, min 1 max %d.", key,
                        NTP_MAXKEY);
            } else {
                authtrust(static_cast<keyid_t>(key), 1);
            }
            continue;
        }
        const int first = my_val->value.r.first;
        const int last = my_val->value.r.last;
        // A range is refused as a whole when either end is wrong: 0 ... 3 and 10 ... 5 mark no key
        // at all. The check also bounds the loop below to NTP_MAXKEY keys.
        if (last < first || first < 1 || last > NTP_MAXKEY) {
            msyslog(LOG_NOTICE, "Ignoring invalid trustedkey range %d ... %d, min 1 max %d.", first,
                    last, NTP_MAXKEY);
            continue;
        }
        for (int key = first; key <= last; key++) {
            authtrust(static_cast<keyid_t>(key), 1);
        }
    }
}

// Keys about to be marked trusted, so the store can make room at once.
int trusted_key_count(config_tree *ptree)
{
    // An upper estimate, not an exact count: duplicates, overlapping ranges and keys that
    // mark_trusted_keys will refuse are counted too.
    int count = 0;
    for (attr_val *my_val = first_node(ptree->auth.trusted_key_list); my_val != nullptr;
         my_val = my_val->link) {
        if (my_val->attr == 'i') {
            count++;
        } else if (my_val->value.r.first <= my_val->value.r.last) {
            // Worked out in long because the span of extreme ends does not fit an int. The range 5
            // ... 9 gives 5.
            const long span = static_cast<long>(my_val->value.r.last) - my_val->value.r.first + 1;
            // Each span is capped before it is added and the sum is capped after, so a list of
            // huge ranges cannot overflow count.
            count += span > NTP_MAXKEY ? NTP_MAXKEY : static_cast<int>(span);
            if (count > NTP_MAXKEY) {
                count = NTP_MAXKEY;
            }
        }
    }
    return count;
}

// Maps a tos keyword to its protocol option, with 0 for an unknown token. T_Mindist becomes
// PROTOOPT_MINDISP, which is why config_tos tests that name when it singles out the two distances.
int tos_code_of(int token)
{
    switch (token) {
    case T_Beacon: return PROTOOPT_BEACON;
    case T_Ceiling: return PROTOOPT_CEILING;
    case T_Cohort: return PROTOOPT_COHORT;
    case T_Floor: return PROTOOPT_FLOOR;
    case T_Maxclock: return PROTOOPT_MAXCLOCK;
    case T_Maxdist: return PROTOOPT_MAXDIST;
    case T_Minclock: return PROTOOPT_MINCLOCK;
    case T_Mindist: return PROTOOPT_MINDISP;
    case T_Minsane: return PROTOOPT_MINSANE;
    case T_Orphan: return PROTOOPT_ORPHAN;
    case T_Orphanwait: return PROTOOPT_ORPHWAIT;
    default: return 0;
    }
}

// A count of entries from a size in KiB; false when it does not fit.
bool mru_entries_of_kib(long long kib, u_int *entries)
{
    // Multiplied in long long, since an int number of KiB times 1024 can exceed 32 bits. The
    // division rounds down: if an entry took 100 octets, 1 KiB would give 10 entries.
    const long long n = kib * 1024 / static_cast<long long>(sizeof(mon_entry));
    if (n > static_cast<long long>(UINT_MAX)) {
        return false;
    }
    *entries = static_cast<u_int>(n);
    return true;
}

void mru_out_of_range(const attr_val *my_opt)
{
    msyslog(LOG_ERR, "mru %s %d out of range, ignored.", keyword(my_opt->attr), my_opt->value.i);
}

// Works in two steps. The first switch checks the value and turns counts or KiB into entries,
// while the maximum settings are stored there and return at once. The second switch stores entries
// in its setting. A refused value returns before anything is changed.
void config_mru_option(attr_val *my_opt)
{
    const int value = my_opt->value.i;
    u_int entries = 0;
    switch (my_opt->attr) {
    case T_Incalloc:
    case T_Initalloc:
    case T_Mindepth:
        if (value < 0) {
            mru_out_of_range(my_opt);
            return;
        }
        entries = static_cast<u_int>(value);
        break;
    case T_Incmem:
    case T_Initmem:
        if (value < 0 || !mru_entries_of_kib(value, &entries)) {
            mru_out_of_range(my_opt);
            return;
        }
        break;
    case T_Maxage: mru_maxage = value; return;
    // A negative depth means no limit and is passed on as the largest unsigned value.
    case T_Maxdepth: mon_setmaxdepth(value < 0 ? UINT_MAX : static_cast<u_int>(value)); return;
    case T_Maxmem:
        // As with maxdepth, a negative size lifts the limit. A positive size whose entry count
        // does not fit is refused instead, leaving the old limit in place.
        if (value < 0) {
            mon_setmaxdepth(UINT_MAX);
        } else if (mru_entries_of_kib(value, &entries)) {
            mon_setmaxdepth(entries);
        } else {
            mru_out_of_range(my_opt);
        }
        return;
    default:
        msyslog(LOG_ERR, "Unknown mru option %s (%d)", keyword(my_opt->attr), my_opt->attr);
        std::exit(1);
    }
    // Only the five allocation and depth options get this far, so the default case is T_Mindepth.
    // A count and a memory size write the same variable, so the later of the two in the list wins.
    switch (my_opt->attr) {
    case T_Incalloc:
    case T_Incmem: mru_incalloc = entries; break;
    case T_Initalloc:
    case T_Initmem: mru_initalloc = entries; break;
    default: mru_mindepth = entries; break;
    }
}

void config_discard_option(attr_val *my_opt)
{
    switch (my_opt->attr) {
    case T_Average:
        // ntp_minpoll is an unsigned octet; without this check 256 would be stored as 0.
        if (my_opt->value.i < 0 || my_opt->value.i > 255) {
            msyslog(LOG_ERR, "discard average %d out of range, ignored.", my_opt->value.i);
            break;
        }
        ntp_minpoll = static_cast<u_char>(my_opt->value.i);
        break;
    case T_Minimum: ntp_minpkt = my_opt->value.i; break;
    case T_Monitor: mon_age = my_opt->value.i; break;
    default:
        msyslog(LOG_ERR, "Unknown discard option %s (%d)", keyword(my_opt->attr), my_opt->attr);
        std::exit(1);
    }
}

// The access (RES_*) and match (RESM_*) flags of a restrict statement.
void restrict_flags_of(const restrict_node *my_node, u_short *flags, u_short *mflags)
{
    *flags = 0;
    *mflags = 0;
    // Flags are combined with OR, so their order and repetition do not matter. ntpport and source
    // describe what the entry matches and go to mflags; the others describe the treatment and go
    // to flags.
    for (int_node *curr_flag = first_node(my_node->flags); curr_flag != nullptr;
         curr_flag = curr_flag->link) {
        switch (curr_flag->i) {
        case T_Ntpport: *mflags |= RESM_NTPPORT; break;
        case T_Source: *mflags |= RESM_SOURCE; break;
        case T_Flake: *flags |= RES_FLAKE; break;
        case T_Ignore: *flags |= RES_IGNORE; break;
        case T_Kod: *flags |= RES_KOD; break;
        case T_Mssntp: *flags |= RES_MSSNTP; break;
        case T_Limited: *flags |= RES_LIMITED; break;
        case T_Lowpriotrap: *flags |= RES_LPTRAP; break;
        case T_Nomodify: *flags |= RES_NOMODIFY; break;
        case T_Nomrulist: *flags |= RES_NOMRULIST; break;
        case T_Nopeer: *flags |= RES_NOPEER; break;
        case T_Noquery: *flags |= RES_NOQUERY; break;
        case T_Noserve: *flags |= RES_NOSERVE; break;
        case T_Notrap: *flags |= RES_NOTRAP; break;
        case T_Notrust: *flags |= RES_NOTRUST; break;
        case T_Version: *flags |= RES_VERSION; break;
        // The negated string literal is false, so reaching this case fails the assertion and the
        // text appears as its condition.
        default: INSIST(!"unexpected restrict flag");
        }
    }
}

// The host mask of an address's family.
sockaddr_u host_mask(const sockaddr_u *addr)
{
    // The mask starts zeroed and takes the address's family, so that address and mask agree. All
    // address bits are then set, 32 for IPv4 or 128 for IPv6, which makes the entry cover exactly
    // one host.
    sockaddr_u mask{};
    AF(&mask) = AF(addr);
    if (IS_IPV4(addr)) {
        SET_ADDR4N(&mask, 0xffffffffu);
    } else {
        std::memset(NSRCADR6(&mask), 0xff, sizeof(NSRCADR6(&mask)));
    }
    return mask;
}

// Owns a resolver's answer list and frees it when it goes out of scope, which covers the early
// returns of config_restrict_node. Copying is disabled because two owners would free the same list
// twice.
class AddrinfoList {
public:
    AddrinfoList() = default;
    ~AddrinfoList()
    {
        if (list_ != nullptr) {
            intres_freeaddrinfo(list_);
        }
    }
    AddrinfoList(const AddrinfoList &) = delete;
    AddrinfoList &operator=(const AddrinfoList &) = delete;
    // Lets the resolver store its list directly in the owner. Use it once per object: a second
    // answer would overwrite the pointer to the first list without freeing it.
    addrinfo **out() { return &list_; }
    const addrinfo *get() const { return list_; }

private:
    addrinfo *list_ = nullptr;
};

// A resolver answer as an address; false when it does not fit.
bool address_of(const addrinfo *ai, sockaddr_u *addr)
{
    // The length comes from the resolver entry, so it is checked against the destination before
    // the copy. A shorter IPv4 answer leaves the rest of *addr zero.
    if (ai->ai_addr == nullptr || ai->ai_addrlen > sizeof(*addr)) {
        return false;
    }
    *addr = sockaddr_u{};
    std::memcpy(addr, ai->ai_addr, ai->ai_addrlen);
    return true;
}

// Handles three forms of the statement: the template for sources, the default entry without an
// address, and an entry for an address or host name. A host name can yield several entries, one
// for each usable resolver answer.
void config_restrict_node(restrict_node *my_node)
{
    u_short flags = 0;
    u_short mflags = 0;
    restrict_flags_of(my_node, &flags, &mflags);

    if ((flags & RES_MSSNTP) && !warned_signd) {
        warned_signd = true;
        const char *signd_warning =
            "mssntp restrict bit ignored, this tempusd was configured without --enable-ntp-signd.";
        std::fprintf(stderr, "%s\n", signd_warning);
        msyslog(LOG_WARNING, "%s", signd_warning);
    }
    // Looks only at the flags of this statement; limited given in another statement does not
    // silence the warning. Both flags are still passed on as written.
    if ((flags & RES_KOD) && !(flags & RES_LIMITED)) {
        const char *kod_warning = "KOD does nothing without LIMITED.";
        // The label follows the same choice as the branches below: the address text if there is
        // one, then "source", then "default".
        const char *shown = my_node->addr != nullptr ? my_node->addr->address
                            : (mflags & RESM_SOURCE) ? "source"
                                                     : "default";
        std::fprintf(stderr, "restrict %s: %s\n", shown, kod_warning);
        msyslog(LOG_WARNING, "restrict %s: %s", shown, kod_warning);
    }

    // The template entry has neither address nor mask, so null pointers are passed. With an
    // address present, the source flag just travels along in mflags.
    if (my_node->addr == nullptr && (mflags & RESM_SOURCE)) {
        if (debug >= 1) {
            mprintf("restrict source template mflags %x flags %x\n", mflags, flags);
        }
        hack_restrict(RESOP_ADD_FLAGS, nullptr, nullptr, mflags, flags, 0);
        return;
    }
    // No address means the default entry. It is added once per family, with an all-zero address
    // and an all-zero mask, so no address bit is compared.
    if (my_node->addr == nullptr) {
        sockaddr_u addr4{};
        AF(&addr4) = AF_INET;
        sockaddr_u mask4 = addr4;
        hack_restrict(RESOP_ADD_FLAGS, &addr4, &mask4, mflags, flags, 0);
        sockaddr_u addr6{};
        AF(&addr6) = AF_INET6;
        sockaddr_u mask6 = addr6;
        hack_restrict(RESOP_ADD_FLAGS, &addr6, &mask6, mflags, flags, 0);
        return;
    }

    // Declared outside the lookup block because more points into this list and is still walked at
    // the end of the function.
    AddrinfoList resolved;
    const addrinfo *more = nullptr;
    sockaddr_u addr{};
    // Anything but 1 leads to the lookup, including -1 for a numeric IPv6 address while IPv6 is
    // unusable.
    if (getnetnum(my_node->addr->address, &addr, 1, my_node->addr->type) != 1) {
        addrinfo hints{};
        // A type of 0 asks for both families. Fixing the socket type keeps the resolver from
        // listing each address once per type.
        hints.ai_family = my_node->addr->type;
        hints.ai_socktype = SOCK_DGRAM;
        hints.ai_protocol = IPPROTO_UDP;
        if (intres_getaddrinfo(my_node->addr->address, "ntp", &hints, resolved.out()) != 0 ||
            resolved.get() == nullptr || !address_of(resolved.get(), &addr)) {
            msyslog(LOG_ERR, "restrict: ignoring line %d, address/host '%s' unusable.",
                    my_node->line_no, my_node->addr->address);
            return;
        }
        // The first answer is already in addr and goes through the mask handling below; the
        // remaining ones are added after it.
        more = resolved.get()->ai_next;
    }

    sockaddr_u mask = host_mask(&addr);
    if (my_node->mask != nullptr) {
        // Cleared so that no bit of the host mask survives under the given one. A mask must be
        // numeric; names are not looked up for it.
        mask = sockaddr_u{};
        if (getnetnum(my_node->mask->address, &mask, 1, my_node->mask->type) != 1) {
            // This comes before any hack_restrict call, so an unusable mask drops the whole
            // statement instead of falling back to a single-host entry.
            msyslog(LOG_ERR, "restrict: ignoring line %d, mask '%s' unusable.", my_node->line_no,
                    my_node->mask->address);
            return;
        }
    }
    hack_restrict(RESOP_ADD_FLAGS, &addr, &mask, mflags, flags, 0);

    // The further answers each get the host mask of their own family, since one name can have both
    // IPv4 and IPv6 addresses. A mask in the statement applies to the first answer only.
    for (; more != nullptr; more = more->ai_next) {
        if (!address_of(more, &addr)) {
            continue;
        }
        mask = host_mask(&addr);
        hack_restrict(RESOP_ADD_FLAGS, &addr, &mask, mflags, flags, 0);
    }
}

}  // namespace

// The statistics directory is handled first because both loops pass statsdir to filegen_config.
// The statistics list comes before the filegen statements, so "filegen ... disable" turns off a
// kind that statistics enabled, whatever their order in the text.
void config_monitor(config_tree *ptree)
{
    if (ptree->stats_dir != nullptr) {
        stats_config(STATS_STATSDIR, ptree->stats_dir);
    }

    for (int_node *pfilegen_token = first_node(ptree->stats_list); pfilegen_token != nullptr;
         pfilegen_token = pfilegen_token->link) {
        const char *filegen_string = keyword(pfilegen_token->i);
        FILEGEN *filegen = filegen_get(filegen_string);
        // An unknown kind is logged and skipped; the remaining names are still enabled.
        if (filegen == nullptr) {
            msyslog(LOG_ERR, "stats %s unrecognized", filegen_string);
            continue;
        }
        if (debug >= 4) {
            mprintf("enabling filegen for %s statistics '%s%s'\n", filegen_string,
                    filegen->dir != nullptr ? filegen->dir : "",
                    filegen->fname != nullptr ? filegen->fname : "");
        }
        // Keeps the generator's type and other flags, adds the enabled flag and uses the keyword
        // as file name.
        filegen_config(filegen, statsdir, filegen_string, filegen->type,
                       filegen->flag | FILEGEN_FLAG_ENABLED);
    }

    for (filegen_node *my_node = first_node(ptree->filegen_opts); my_node != nullptr;
         my_node = my_node->link) {
        config_filegen_node(my_node);
    }
}

// Order matters here: the crypto items and the key directory are set before the Autokey set-up
// runs, and room for the trusted keys is made before the key file is read and the keys are marked.
void config_auth(config_tree *ptree)
{
    // Autokey reads its key files once, at start-up; run-time text naming
    // them could only end the daemon (set-up ends it when they are missing).
    const bool crypto_here = ptree->auth.cryptosw && config_item_allowed_remotely(T_Crypto);
    // Starts with no node when there is no crypto statement or it was refused, so the loop is
    // skipped and the refusal is reported once, not once per item.
    for (attr_val *my_val = crypto_here ? first_node(ptree->auth.crypto_cmd_list) : nullptr;
         my_val != nullptr; my_val = my_val->link) {
        const int item = crypto_item_of(my_val->attr);
        if (item == 0) {
            msyslog(LOG_ERR, "config_auth: unexpected crypto item %d", my_val->attr);
            continue;
        }
        crypto_config(item, my_val->value.s);
    }

    // The presence test comes first on purpose: config_item_allowed_remotely logs and reports a
    // refusal, which must not happen for a statement that was not given.
    if (ptree->auth.keysdir != nullptr && config_item_allowed_remotely(T_Keysdir)) {
        replace_text(&keysdir, &keysdir_owned, ptree->auth.keysdir);
    }
    if (ptree->auth.ntp_signd_socket != nullptr && config_item_allowed_remotely(T_NtpSignDsocket)) {
        replace_text(&ntp_signd_socket, &signd_socket_owned, ptree->auth.ntp_signd_socket);
    }

    // Runs for the first accepted crypto statement only. A later tree from a file still passes its
    // items to crypto_config but does not repeat the set-up.
    if (crypto_here && !cryptosw) {
        crypto_setup();
        cryptosw = 1;
    }

    auth_prealloc_symkeys(trusted_key_count(ptree));

    if (ptree->auth.keys != nullptr && config_item_allowed_remotely(T_Keys)) {
        getauthkeys(ptree->auth.keys);
    }

    // 0 means the statement was not given, so the key identifier set by an earlier tree stays in
    // force. The request key follows the same rule.
    if (ptree->auth.control_key != 0) {
        ctl_auth_keyid = static_cast<keyid_t>(ptree->auth.control_key);
    }
    if (ptree->auth.request_key != 0) {
        if (debug >= 4) {
            mprintf("set info_auth_keyid to %08lx\n",
                    static_cast<unsigned long>(static_cast<keyid_t>(ptree->auth.request_key)));
        }
        info_auth_keyid = static_cast<keyid_t>(ptree->auth.request_key);
    }

    mark_trusted_keys(ptree);

    // A shift beyond the word is no interval at all.
    if (ptree->auth.revoke != 0 &&
        config_value_in_range("revoke", ptree->auth.revoke, 0, MAX_SHIFT)) {
        // The configured value is a power of two: 10 gives 1024 seconds. 0 counts as not given and
        // leaves sys_revoke alone.
        sys_revoke = 1UL << ptree->auth.revoke;
    }
}

void config_tos(config_tree *ptree)
{
    for (attr_val *tos = first_node(ptree->orphan_cmds); tos != nullptr; tos = tos->link) {
        double val = tos->value.d;
        const int item = tos_code_of(tos->attr);
        if (item == 0) {
            msyslog(LOG_ERR, "config_tos: unexpected tos option %d", tos->attr);
            continue;
        }
        // Comes before the integer check, so an oversized ceiling is lowered and not refused: 20
        // and 1e12 both become 15.
        if (item == PROTOOPT_CEILING && val > MAX_CEILING) {
            msyslog(LOG_WARNING, "Using maximum tos ceiling %d, %g requested", MAX_CEILING, val);
            val = MAX_CEILING;
        }
        // All but the two distances become integers: a value whose whole
        // part does not fit one is refused rather than converted.
        if (item != PROTOOPT_MINDISP && item != PROTOOPT_MAXDIST &&
            !(val > static_cast<double>(INT_MIN) - 1.0 &&
              val < static_cast<double>(INT_MAX) + 1.0)) {
            // The bounds are open and one beyond the int range, because conversion drops the
            // fraction: 2147483647.9 passes as 2147483647, while 2147483648 is refused. The test
            // is written as a negated "inside", so a NaN, for which every comparison is false, is
            // refused too.
            msyslog(LOG_ERR, "tos %s %.15g out of range, ignored.", keyword(tos->attr), val);
            continue;
        }
        proto_config(item, 0, val, nullptr);
    }
}

// Applies the list settings, then the rate limits, then the restrictions, regardless of how these
// statements were mixed in the text. Within each kind the order of the text is kept, so a later
// option overrides an earlier one.
void config_access(config_tree *ptree)
{
    for (attr_val *my_opt = first_node(ptree->mru_opts); my_opt != nullptr; my_opt = my_opt->link) {
        config_mru_option(my_opt);
    }
    for (attr_val *my_opt = first_node(ptree->discard_opts); my_opt != nullptr;
         my_opt = my_opt->link) {
        config_discard_option(my_opt);
    }
    for (restrict_node *my_node = first_node(ptree->restrict_opts); my_node != nullptr;
         my_node = my_node->link) {
        config_restrict_node(my_node);
    }
}
