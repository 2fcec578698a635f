// The written-back configuration: every filed tree as configuration text,
// section by section in a fixed order.
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/socket.h>

#include "lib_strbuf.h"
#include "ntp_assert.h"
#include "ntp_config.h"
#include "ntp_parser.h"
#include "ntp_scanner.h"
#include "ntp_syslog.h"

namespace {

// Turns parsed configuration trees back into text that can be read in again as configuration.
// dump_all_config_trees walks the history list and hands each tree to dump_config_tree, which
// calls one helper per section in a fixed order, each of them printing straight to the same
// stream. The helpers read the tree's lists through is_empty and head, skip what was not
// configured, and turn tokens back into words with keyword(). Where a helper meets an unexpected
// type or token it writes a "# dump error" comment into the text and carries on. Write failures
// are not checked print by print but once per tree, from the stream's error flag.
template <typename T>
bool is_empty(const fifo_anchor<T> *fifo)
{
    // An anchor that was never allocated and one without nodes count the same, so a statement's
    // leading word is printed only when at least one item follows it.
    return fifo == nullptr || fifo->phead == nullptr;
}

// Gives the first node, or null for a missing anchor, so a loop that starts from it simply runs
// zero times and needs no check of its own.
template <typename T>
T *head(fifo_anchor<T> *fifo)
{
    return fifo == nullptr ? nullptr : fifo->phead;
}

// Writes one "#" line telling when and from where the tree came. dump_config_tree calls it only
// when asked for comments; --saveconfigquit passes 0 and gets none.
void dump_header(const config_tree *ptree, FILE *df)
{
    char timestamp[80] = "";
    struct tm tm_buf;
    const time_t t = ptree->timestamp;
    // localtime_r fails for a time whose year does not fit, and strftime returning 0 leaves the
    // buffer's contents unspecified. Either way the stamp becomes empty, so the line is still
    // printed from a valid string.
    if (localtime_r(&t, &tm_buf) == nullptr ||
        std::strftime(timestamp, sizeof(timestamp), "%Y-%m-%d %H:%M:%S", &tm_buf) == 0) {
        timestamp[0] = '\0';
    }
    std::fprintf(df, "# %s %s %s\n", timestamp,
                 ptree->source.attr == CONF_SOURCE_FILE ? "startup configuration file"
                                                        : "peerquery remote config from",
                 ptree->source.value.s != nullptr ? ptree->source.value.s : "");
}

// Writes the simple one-value settings, one line each. The node's type says which member of value
// holds the data, so a new type needs its own case here before its value may be read.
void dump_vars(config_tree *ptree, FILE *df)
{
    for (attr_val *atrv = head(ptree->vars); atrv != nullptr; atrv = atrv->link) {
        switch (atrv->type) {
        case T_Double:
            std::fprintf(df, "%s %s\n", keyword(atrv->attr), normal_dtoa(atrv->value.d));
            break;
        case T_Integer: std::fprintf(df, "%s %d\n", keyword(atrv->attr), atrv->value.i); break;
        case T_String:
            // The newline is held back because a drift file may take a second value on the same
            // line.
            std::fprintf(df, "%s \"%s\"", keyword(atrv->attr), atrv->value.s);
            if (atrv->attr == T_Driftfile && atrv->link != nullptr &&
                atrv->link->attr == T_WanderThreshold) {
                // Stepping atrv here consumes the threshold node, so the loop does not print it
                // again as a line of its own. A drift file "/d" followed by a threshold of 0.5
                // gives one line ending in "/d" 0.5; without the threshold node the line ends
                // after the path.
                atrv = atrv->link;
                std::fprintf(df, " %s\n", normal_dtoa(atrv->value.d));
            } else {
                std::fprintf(df, "\n");
            }
            break;
        default:
            std::fprintf(df, "\n# dump error:\n# unknown vars type %d (%s) for %s\n", atrv->type,
                         token_name(atrv->type), token_name(atrv->attr));
            break;
        }
    }
}

void dump_logconfig(config_tree *ptree, FILE *df)
{
    if (is_empty(ptree->logconfig)) {
        return;
    }
    std::fprintf(df, "logconfig");
    for (attr_val *atrv = head(ptree->logconfig); atrv != nullptr; atrv = atrv->link) {
        // Here attr is not a token but the prefix character itself, printed with %c directly
        // before the text: '+' with "abc" gives " +abc".
        std::fprintf(df, " %c%s", atrv->attr, atrv->value.s);
    }
    std::fprintf(df, "\n");
}

void dump_monitor(config_tree *ptree, FILE *df)
{
    if (ptree->stats_dir != nullptr) {
        std::fprintf(df, "statsdir \"%s\"\n", ptree->stats_dir);
    }
    if (!is_empty(ptree->stats_list)) {
        std::fprintf(df, "statistics");
        for (int_node *in = head(ptree->stats_list); in != nullptr; in = in->link) {
            std::fprintf(df, " %s", keyword(in->i));
        }
        std::fprintf(df, "\n");
    }
    for (filegen_node *fgn = head(ptree->filegen_opts); fgn != nullptr; fgn = fgn->link) {
        // A filegen entry without options has nothing to say, so not even its leading words are
        // written.
        if (is_empty(fgn->options)) {
            continue;
        }
        std::fprintf(df, "filegen %s", keyword(fgn->filegen_token));
        for (attr_val *atrv = head(fgn->options); atrv != nullptr; atrv = atrv->link) {
            switch (atrv->attr) {
            case T_File: std::fprintf(df, " file %s", atrv->value.s); break;
            case T_Type: std::fprintf(df, " type %s", keyword(atrv->value.i)); break;
            case T_Flag: std::fprintf(df, " %s", keyword(atrv->value.i)); break;
            default:
                // The error text begins on a new line to end the half-written statement, then
                // "filegen" and its name are printed again so that the options still to come
                // belong to a complete statement. The other list helpers that restart their word
                // after an error do it for the same reason.
                std::fprintf(df, "\n# dump error:\n# unknown filegen option token %s\nfilegen %s",
                             token_name(atrv->attr), keyword(fgn->filegen_token));
                break;
            }
        }
        std::fprintf(df, "\n");
    }
}

void dump_auth(config_tree *ptree, FILE *df)
{
    if (!is_empty(ptree->auth.crypto_cmd_list)) {
        std::fprintf(df, "crypto");
        for (attr_val *atrv = head(ptree->auth.crypto_cmd_list); atrv != nullptr;
             atrv = atrv->link) {
            // The key password is a secret: it is never written back.
            if (atrv->attr == T_Pw) {
                continue;
            }
            std::fprintf(df, " %s %s", keyword(atrv->attr), atrv->value.s);
        }
        std::fprintf(df, "\n");
    }
    // Zero stands for "not set" here and for the two key numbers below, so no line is written for
    // it.
    if (ptree->auth.revoke != 0) {
        std::fprintf(df, "revoke %d\n", ptree->auth.revoke);
    }
    if (ptree->auth.keysdir != nullptr) {
        std::fprintf(df, "keysdir \"%s\"\n", ptree->auth.keysdir);
    }
    if (ptree->auth.keys != nullptr) {
        std::fprintf(df, "keys \"%s\"\n", ptree->auth.keys);
    }
    if (!is_empty(ptree->auth.trusted_key_list)) {
        std::fprintf(df, "trustedkey");
        for (attr_val *atrv = head(ptree->auth.trusted_key_list); atrv != nullptr;
             atrv = atrv->link) {
            if (atrv->type == T_Integer) {
                std::fprintf(df, " %d", atrv->value.i);
            } else if (atrv->type == T_Intrange) {
                // The blanks around the dots matter: the scanner ends a lexeme at white space but
                // not at a dot, so "1...5" would come back as one lexeme, while "(1 ... 5)" yields
                // the two numbers separately.
                std::fprintf(df, " (%d ... %d)", atrv->value.r.first, atrv->value.r.last);
            } else {
                std::fprintf(df, "\n# dump error:\n# unknown trustedkey attr type %d\ntrustedkey",
                             atrv->type);
            }
        }
        std::fprintf(df, "\n");
    }
    if (ptree->auth.control_key != 0) {
        std::fprintf(df, "controlkey %d\n", ptree->auth.control_key);
    }
    if (ptree->auth.request_key != 0) {
        std::fprintf(df, "requestkey %d\n", ptree->auth.request_key);
    }
}

// Writes a list whose items are bare keywords: the token sits in value.i and attr is not looked
// at. dump_int_options is the counterpart for lists of keyword and number pairs.
void dump_flags(const char *word, attr_val_fifo *fifo, FILE *df)
{
    if (is_empty(fifo)) {
        return;
    }
    std::fprintf(df, "%s", word);
    for (attr_val *atrv = head(fifo); atrv != nullptr; atrv = atrv->link) {
        std::fprintf(df, " %s", keyword(atrv->value.i));
    }
    std::fprintf(df, "\n");
}

void dump_system(config_tree *ptree, FILE *df)
{
    dump_flags("enable", ptree->enable_opts, df);
    dump_flags("disable", ptree->disable_opts, df);

    if (!is_empty(ptree->orphan_cmds)) {
        std::fprintf(df, "tos");
        for (attr_val *atrv = head(ptree->orphan_cmds); atrv != nullptr; atrv = atrv->link) {
            if (atrv->type == T_Double) {
                std::fprintf(df, " %s %s", keyword(atrv->attr), normal_dtoa(atrv->value.d));
            } else {
                std::fprintf(df, "\n# dump error:\n# unknown tos attr type %d %s\ntos", atrv->type,
                             token_name(atrv->type));
            }
        }
        std::fprintf(df, "\n");
    }
    if (!is_empty(ptree->rlimit)) {
        std::fprintf(df, "rlimit");
        for (attr_val *atrv = head(ptree->rlimit); atrv != nullptr; atrv = atrv->link) {
            // The number is read from value.i, which is meaningful only for an integer node; the
            // check stops the dump before a wrong member is printed as a setting.
            INSIST(atrv->type == T_Integer);
            std::fprintf(df, " %s %d", keyword(atrv->attr), atrv->value.i);
        }
        std::fprintf(df, "\n");
    }
    if (!is_empty(ptree->tinker)) {
        std::fprintf(df, "tinker");
        for (attr_val *atrv = head(ptree->tinker); atrv != nullptr; atrv = atrv->link) {
            INSIST(atrv->type == T_Double);
            std::fprintf(df, " %s %s", keyword(atrv->attr), normal_dtoa(atrv->value.d));
        }
        std::fprintf(df, "\n");
    }
    if (ptree->broadcastclient) {
        std::fprintf(df, "broadcastclient\n");
    }
}

// A reference clock's address is 127.127.t.u: its ttl field is the mode.
bool is_refclock_text(const char *address)
{
    return std::strlen(address) > 8 && std::strncmp(address, "127.127.", 8) == 0;
}

// Writes the fudge lines that belong to one address. The whole list is scanned without stopping at
// the first match, so several fudge entries for the same address all come out, in list order.
void dump_fudges_of(config_tree *ptree, const char *address, FILE *df)
{
    for (addr_opts_node *addr_opts = head(ptree->fudge); addr_opts != nullptr;
         addr_opts = addr_opts->link) {
        // Addresses are matched as configured text, so two spellings of one address count as
        // different.
        if (std::strcmp(address, addr_opts->addr->address) != 0) {
            continue;
        }
        std::fprintf(df, "fudge %s", addr_opts->addr->address);
        for (attr_val *atrv = head(addr_opts->options); atrv != nullptr; atrv = atrv->link) {
            switch (atrv->type) {
            case T_Double:
                std::fprintf(df, " %s %s", keyword(atrv->attr), normal_dtoa(atrv->value.d));
                break;
            case T_Integer: std::fprintf(df, " %s %d", keyword(atrv->attr), atrv->value.i); break;
            case T_String: std::fprintf(df, " %s %s", keyword(atrv->attr), atrv->value.s); break;
            default:
                std::fprintf(df, "\n# dump error:\n# unknown fudge atrv->type %d\nfudge %s",
                             atrv->type, addr_opts->addr->address);
                break;
            }
        }
        std::fprintf(df, "\n");
    }
}

// Writes one line per association, leaving out options whose field is zero or null, and puts the
// matching fudge lines directly below it.
void dump_peers(config_tree *ptree, FILE *df)
{
    for (peer_node *peern = head(ptree->peers); peern != nullptr; peern = peern->link) {
        std::fprintf(df, "%s", keyword(peern->host_mode));
        switch (peern->addr->type) {
        // With no family asked for, no flag is written and the address stands alone after the mode
        // word.
        case AF_UNSPEC: break;
        case AF_INET: std::fprintf(df, " -4"); break;
        case AF_INET6: std::fprintf(df, " -6"); break;
        default:
            std::fprintf(df, "# dump error:\n# unknown peer family %d for:\n%s", peern->addr->type,
                         keyword(peern->host_mode));
            break;
        }
        std::fprintf(df, " %s", peern->addr->address);
        if (peern->minpoll != 0) {
            std::fprintf(df, " minpoll %u", peern->minpoll);
        }
        if (peern->maxpoll != 0) {
            std::fprintf(df, " maxpoll %u", peern->maxpoll);
        }
        if (peern->ttl != 0) {
            std::fprintf(df, is_refclock_text(peern->addr->address) ? " mode %u" : " ttl %u",
                         peern->ttl);
        }
        // Version 4 is taken as the default and left unsaid; any other number, zero included, is
        // written.
        if (peern->peerversion != 4) {
            std::fprintf(df, " version %u", peern->peerversion);
        }
        if (peern->peerkey != 0) {
            std::fprintf(df, " key %u", peern->peerkey);
        }
        if (peern->group != nullptr) {
            std::fprintf(df, " ident \"%s\"", peern->group);
        }
        // Each flag node carries its keyword's token in value.i; the two checks make sure of that
        // before it is looked up.
        for (attr_val *atrv = head(peern->peerflags); atrv != nullptr; atrv = atrv->link) {
            INSIST(atrv->attr == T_Flag);
            INSIST(atrv->type == T_Integer);
            std::fprintf(df, " %s", keyword(atrv->value.i));
        }
        std::fprintf(df, "\n");

        dump_fudges_of(ptree, peern->addr->address, df);
    }
}

void dump_addresses(const char *word, address_fifo *fifo, FILE *df)
{
    if (is_empty(fifo)) {
        return;
    }
    std::fprintf(df, "%s", word);
    for (address_node *addr = head(fifo); addr != nullptr; addr = addr->link) {
        std::fprintf(df, " %s", addr->address);
    }
    std::fprintf(df, "\n");
}

// Writes one line of keyword and number pairs, the keyword from attr and the number from value.i,
// or nothing for an empty list.
void dump_int_options(const char *word, attr_val_fifo *fifo, FILE *df)
{
    if (is_empty(fifo)) {
        return;
    }
    std::fprintf(df, "%s", word);
    for (attr_val *atrv = head(fifo); atrv != nullptr; atrv = atrv->link) {
        std::fprintf(df, " %s %d", keyword(atrv->attr), atrv->value.i);
    }
    std::fprintf(df, "\n");
}

void dump_access(config_tree *ptree, FILE *df)
{
    for (unpeer_node *unpeern = head(ptree->unpeers); unpeern != nullptr; unpeern = unpeern->link) {
        if (unpeern->addr != nullptr) {
            std::fprintf(df, "unpeer %s\n", unpeern->addr->address);
        } else {
            // An association identifier reads back as the same node.
            std::fprintf(df, "unpeer %u\n", unpeern->assocID);
        }
    }

    dump_int_options("mru", ptree->mru_opts, df);
    dump_int_options("discard", ptree->discard_opts, df);

    for (restrict_node *rest_node = head(ptree->restrict_opts); rest_node != nullptr;
         rest_node = rest_node->link) {
        // The flags are gone through twice. This first pass only looks for T_Source, because that
        // flag decides the word after "restrict" and may stand anywhere in the list.
        bool is_source = false;
        for (int_node *flag = head(rest_node->flags); flag != nullptr; flag = flag->link) {
            if (flag->i == T_Source) {
                is_source = true;
            }
        }
        if (rest_node->addr != nullptr) {
            std::fprintf(df, "restrict %s", rest_node->addr->address);
        } else {
            // Without an address the rule is either the one for sources or the default one; the
            // flag found above tells them apart.
            std::fprintf(df, "restrict %s", is_source ? "source" : "default");
        }
        if (rest_node->mask != nullptr) {
            std::fprintf(df, " mask %s", rest_node->mask->address);
        }
        for (int_node *flag = head(rest_node->flags); flag != nullptr; flag = flag->link) {
            // T_Source has already served as the line's subject, so it is not repeated among the
            // flags.
            if (flag->i != T_Source) {
                std::fprintf(df, " %s", keyword(flag->i));
            }
        }
        std::fprintf(df, "\n");
    }

    for (nic_rule_node *rule_node = head(ptree->nic_rules); rule_node != nullptr;
         rule_node = rule_node->link) {
        // A rule names either a class of interfaces, held as a keyword token, or one interface by
        // name; a class of zero means the name is the one to print.
        std::fprintf(
            df, "interface %s %s\n", keyword(rule_node->action),
            rule_node->match_class != 0 ? keyword(rule_node->match_class) : rule_node->if_name);
    }
}

void dump_misc(config_tree *ptree, FILE *df)
{
    if (!is_empty(ptree->phone)) {
        std::fprintf(df, "phone");
        for (string_node *str_node = head(ptree->phone); str_node != nullptr;
             str_node = str_node->link) {
            std::fprintf(df, " \"%s\"", str_node->s);
        }
        std::fprintf(df, "\n");
    }

    for (setvar_node *setv_node = head(ptree->setvar); setv_node != nullptr;
         setv_node = setv_node->link) {
        // quote_if_needed returns a fresh allocation even when it adds no quotes, so both results
        // must be freed. A value such as a b becomes "a b", since the scanner would otherwise end
        // it at the blank; text that already begins with a quote is copied unchanged.
        char *s1 = quote_if_needed(setv_node->var);
        char *s2 = quote_if_needed(setv_node->val);
        std::fprintf(df, "setvar %s = %s", s1, s2);
        std::free(s1);
        std::free(s2);
        if (setv_node->isdefault) {
            std::fprintf(df, " default");
        }
        std::fprintf(df, "\n");
    }

    if (!is_empty(ptree->ttl)) {
        std::fprintf(df, "ttl");
        for (int_node *i_n = head(ptree->ttl); i_n != nullptr; i_n = i_n->link) {
            std::fprintf(df, " %d", i_n->i);
        }
        std::fprintf(df, "\n");
    }

    for (addr_opts_node *addr_opts = head(ptree->trap); addr_opts != nullptr;
         addr_opts = addr_opts->link) {
        std::fprintf(df, "trap %s", addr_opts->addr->address);
        for (attr_val *atrv = head(addr_opts->options); atrv != nullptr; atrv = atrv->link) {
            // The token in attr, not the type, selects how value is read here: a number for the
            // port, a string for the interface.
            switch (atrv->attr) {
            case T_Port: std::fprintf(df, " port %d", atrv->value.i); break;
            case T_Interface: std::fprintf(df, " interface %s", atrv->value.s); break;
            default:
                std::fprintf(df, "\n# dump error:\n# unknown trap token %d\ntrap %s", atrv->attr,
                             addr_opts->addr->address);
                break;
            }
        }
        std::fprintf(df, "\n");
    }

    if (!is_empty(ptree->reset_counters)) {
        std::fprintf(df, "reset");
        for (int_node *i_n = head(ptree->reset_counters); i_n != nullptr; i_n = i_n->link) {
            std::fprintf(df, " %s", keyword(i_n->i));
        }
        std::fprintf(df, "\n");
    }
}

}  // namespace

// Writes one tree and returns 0, or 1 when the stream is in error. The flag is sticky, so a
// failure before this call counts too. Output may still sit in the stream's buffer on return, so
// the caller must also check the result of closing it, as save_and_quit does.
int dump_config_tree(config_tree *ptree, FILE *df, int comment)
{
    if (debug >= 1) {
        mprintf("dump_config_tree(%p)\n", static_cast<void *>(ptree));
    }
    if (comment) {
        dump_header(ptree, df);
    }
    dump_vars(ptree, df);
    dump_logconfig(ptree, df);
    dump_monitor(ptree, df);
    dump_auth(ptree, df);
    dump_system(ptree, df);
    dump_peers(ptree, df);
    dump_addresses("manycastserver", ptree->manycastserver, df);
    dump_addresses("multicastclient", ptree->multicastclient, df);
    dump_access(ptree, df);
    dump_misc(ptree, df);
    // A text that did not reach the stream was not written back.
    return std::ferror(df) ? 1 : 0;
}

// Writes every tree in the history. New trees are appended at the tail, so the text comes out in
// the order the configurations were applied. A failure in one tree does not stop the rest; the
// results are or-ed, giving 1 if any failed and 0 for an empty history.
int dump_all_config_trees(FILE *df, int comment)
{
    int return_value = 0;
    for (config_tree *cfg_ptr = cfg_tree_history; cfg_ptr != nullptr; cfg_ptr = cfg_ptr->link) {
        return_value |= dump_config_tree(cfg_ptr, df, comment);
    }
    return return_value;
}

// Formats a number with six significant digits and trims leading zeros from a negative exponent:
// 0.00001 is first "1e-05" and is returned as "1e-5". The result lives in a buffer from
// lib_getbuf, which the callers here print at once and do not free.
const char *normal_dtoa(double d)
{
    // to_chars writes no terminator, so the range given to it stops one byte short of the buffer
    // to leave room for the zero byte added after it.
    char *buf = lib_getbuf();
    // "%g" as in the C locale, whatever the process's locale.
    const auto res = std::to_chars(buf, buf + LIB_BUFLENGTH - 1, d, std::chars_format::general, 6);
    *res.ptr = '\0';

    char *pch_e = std::strchr(buf, 'e');
    if (pch_e == nullptr) {
        pch_e = std::strchr(buf, 'E');
        if (pch_e == nullptr) {
            return buf;
        }
        *pch_e = 'e';
    }
    char *pch_nz = pch_e + 1;
    if (*pch_nz == '-') {
        ++pch_nz;
    }
    // Marks where the exponent's digits start, behind a minus sign if there is one, so the sign
    // stays in place when the digits are moved.
    char *digits = pch_nz;
    while (*pch_nz == '0') {
        ++pch_nz;
    }
    if (pch_nz != digits) {
        // Source and target overlap, which memmove allows and memcpy does not. The extra byte
        // carries the terminator along: for "05" the two bytes '5' and zero move one place left.
        std::memmove(digits, pch_nz, std::strlen(pch_nz) + 1);
    }
    return buf;
}
