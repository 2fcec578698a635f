// The mode 6 operations that read and write status words and variables:
// 0 status only, 1 read status, 2 read variables, 3 write variables, 4
// read clock variables, 5 write clock variables (always refused).
#include <cstring>
#include <vector>

#include "ntp.h"
#include "ntp_control_internal.h"
#include "ntp_control_server.h"
#include "ntp_peer.h"
#include "ntp_proto.h"
#include "ntp_refclock.h"
#include "ntp_stdlib.h"
#include "ntp_syslog.h"

namespace {

// The association the request names, or none after error 4.
struct peer *requested_peer()
{
    // The callers return at once on null, as the error reply has then been made.
    struct peer *p = findpeerbyassoc(ctl_ctx->res_associd);
    if (p == nullptr)
        ctl_error(CERR_BADASSOC);
    return p;
}

// The operations set the status before they put out data, so that the header is right whenever a
// fragment is sent.
void set_status(u_short status) { ctl_ctx->rpkt.status = ctl_put16(status); }

// An item looked up in a fixed table and, failing that, in a list.
enum class lookup { found_fixed, found_list, end, bad, unknown };

// row is set only for the two found kinds. Callers use its code for a fixed row and its distance
// from the start of the list for the other.
struct item {
    lookup kind;
    const ctl_var *row;
};

item next_item(const ctl_var *fixed, const ctl_var *list)
{
    char *val = nullptr;
    const ctl_var *v = ctl_getitem(fixed, &val);
    if (v == nullptr)
        return {lookup::end, nullptr};
    if (v == &ctl_item_bad)
        return {lookup::bad, nullptr};
    // An EOV row means that the name is not in the fixed table. The second lookup relies on the
    // first having left that name unread in the request.
    if (!(v->flags & EOV))
        return {lookup::found_fixed, v};
    v = ctl_getitem(list, &val);
    if (v == nullptr)
        return {lookup::end, nullptr};
    if (v == &ctl_item_bad)
        return {lookup::bad, nullptr};
    if (v->flags & EOV)
        return {lookup::unknown, nullptr};
    return {lookup::found_list, v};
}

void read_peervars()
{
    struct peer *p = requested_peer();
    if (p == nullptr)
        return;
    set_status(ctlpeerstatus(p));
    // The count is cleared only after the status word was taken, so this reply still shows it, and
    // only for an authenticated request, so that others cannot wipe events the operator has not
    // seen.
    if (ctl_ctx->res_authokay)
        p->num_events = 0;
    // Indexed by variable code. Names are collected first and sent afterwards, so an unknown name
    // yields an error without partial data, a name given twice is sent once, and the order is that
    // of the codes.
    bool wants[CP_MAXCODE + 1] = {};
    bool gotvar = false;
    for (;;) {
        char *val = nullptr;
        const ctl_var *v = ctl_getitem(peer_var, &val);
        if (v == nullptr)
            break;
        if (v == &ctl_item_bad)
            return;
        if (v->flags & EOV) {
            ctl_error(CERR_UNKNOWNVAR);
            return;
        }
        wants[v->code] = true;
        gotvar = true;
    }
    if (gotvar) {
        for (int i = 1; i <= CP_MAXCODE; i++)
            if (wants[i])
                ctl_putpeer(i, p);
    } else {
        // The default list is a string of codes ended by 0, which is why 0 cannot serve as a code.
        for (const u_char *cp = def_peer_var; *cp != 0; cp++)
            ctl_putpeer(*cp, p);
    }
    ctl_flushpkt(0);
}

void read_sysvars()
{
    set_status(ctlsysstatus());
    if (ctl_ctx->res_authokay)
        ctl_sys_num_events = 0;
    const size_t ext_count = count_var(ext_sys_var);
    bool wants[CS_MAXCODE + 1] = {};
    // The number of extra variables is known only at run time, hence a vector beside the fixed
    // array.
    std::vector<bool> wants_ext(ext_count, false);
    bool gotvar = false;
    for (;;) {
        const item it = next_item(sys_var, ext_sys_var);
        if (it.kind == lookup::end)
            break;
        if (it.kind == lookup::bad)
            return;
        if (it.kind == lookup::unknown) {
            ctl_error(CERR_UNKNOWNVAR);
            return;
        }
        // A system variable is remembered by its code, an extra one by its index in ext_sys_var.
        if (it.kind == lookup::found_fixed)
            wants[it.row->code] = true;
        else
            wants_ext[static_cast<size_t>(it.row - ext_sys_var)] = true;
        gotvar = true;
    }
    if (gotvar) {
        for (int i = 1; i <= CS_MAXCODE; i++)
            if (wants[i])
                ctl_putsys(i);
        for (size_t i = 0; i < ext_count; i++)
            if (wants_ext[i] && ext_sys_var[i].text != nullptr)
                ctl_putdata(ext_sys_var[i].text,
                            static_cast<unsigned>(std::strlen(ext_sys_var[i].text)), 0);
    } else {
        for (const u_char *cp = def_sys_var; *cp != 0; cp++)
            ctl_putsys(*cp);
        for (size_t i = 0; i < ext_count; i++) {
            // Without names in the request, only the extra variables flagged DEF are sent; the
            // others must be asked for by name.
            const ctl_var &k = ext_sys_var[i];
            if (k.text != nullptr && (k.flags & DEF))
                ctl_putdata(k.text, static_cast<unsigned>(std::strlen(k.text)), 0);
        }
    }
    ctl_flushpkt(0);
}

// The association read_clockstatus is about: the one named, else the
// system peer when it is a clock, else the first clock association.
struct peer *clock_peer()
{
    struct peer *p = nullptr;
    if (ctl_ctx->res_associd != 0) {
        p = findpeerbyassoc(ctl_ctx->res_associd);
    } else if (sys_peer != nullptr && (sys_peer->flags & FLAG_REFCLOCK)) {
        p = sys_peer;
    } else {
        for (struct peer *q = peer_list; q != nullptr; q = q->p_link) {
            if (q->flags & FLAG_REFCLOCK) {
                p = q;
                break;
            }
        }
    }
    // This also refuses an association that was named explicitly but is not a clock.
    if (p == nullptr || !(p->flags & FLAG_REFCLOCK)) {
        ctl_error(CERR_BADASSOC);
        return nullptr;
    }
    return p;
}

}  // namespace

// Answers with the status word and no data. Unlike read_status it leaves the event count alone,
// even for an authenticated request.
void control_unspec(struct recvbuf *, int)
{
    if (ctl_ctx->res_associd != 0) {
        struct peer *p = requested_peer();
        if (p == nullptr)
            return;
        set_status(ctlpeerstatus(p));
    } else {
        set_status(ctlsysstatus());
    }
    ctl_flushpkt(0);
}

void read_status(struct recvbuf *, int)
{
    if (debug > 2)
        mprintf("read_status: ID %d\n", ctl_ctx->res_associd);
    if (ctl_ctx->res_associd != 0) {
        struct peer *p = requested_peer();
        if (p == nullptr)
            return;
        set_status(ctlpeerstatus(p));
        if (ctl_ctx->res_authokay)
            p->num_events = 0;
        for (const u_char *cp = def_peer_var; *cp != 0; cp++)
            ctl_putpeer(*cp, p);
        ctl_flushpkt(0);
        return;
    }
    set_status(ctlsysstatus());
    // Pairs of association identifier and status word, 468 octets at a time.
    constexpr size_t kWords = CTL_MAX_DATA_LEN / 2;
    u_char pairs[kWords * 2];
    size_t n = 0;
    for (struct peer *p = peer_list; p != nullptr; p = p->p_link) {
        // A pair takes 4 octets, identifier first, both in network order.
        ctl_put_be16(pairs + n, p->associd);
        ctl_put_be16(pairs + n + 2, ctlpeerstatus(p));
        n += 4;
        // Sends the block as soon as another pair would not fit: 117 pairs fill 468 octets, and
        // the buffer starts again at 0.
        if (n + 4 > sizeof pairs) {
            // The last argument is 1 for these binary words, where the calls that send text pass
            // 0.
            ctl_putdata(reinterpret_cast<const char *>(pairs), static_cast<unsigned>(n), 1);
            n = 0;
        }
    }
    // The remainder goes out here; without associations the reply is the system status alone.
    if (n != 0)
        ctl_putdata(reinterpret_cast<const char *>(pairs), static_cast<unsigned>(n), 1);
    ctl_flushpkt(0);
}

void read_variables(struct recvbuf *, int)
{
    if (ctl_ctx->res_associd != 0)
        read_peervars();
    else
        read_sysvars();
}

void write_variables(struct recvbuf *, int)
{
    if (ctl_ctx->res_associd != 0) {
        ctl_error(CERR_PERMISSION);
        return;
    }
    set_status(ctlsysstatus());
    for (;;) {
        char *valuep = nullptr;
        const ctl_var *v = ctl_getitem(sys_var, &valuep);
        if (v == &ctl_item_bad)
            return;
        bool ext = false;
        // Not a system variable, so the same name is looked up among the extra ones; ext then
        // selects the branch that really writes.
        if (v != nullptr && (v->flags & EOV)) {
            v = ctl_getitem(ext_sys_var, &valuep);
            if (v == &ctl_item_bad)
                return;
            if (v != nullptr && (v->flags & EOV)) {
                ctl_error(CERR_UNKNOWNVAR);
                return;
            }
            ext = true;
        }
        if (v == nullptr)
            break;
        // Items are handled one at a time, so a refusal here does not undo assignments made
        // earlier in the same request.
        if (!(v->flags & CAN_WRITE)) {
            ctl_error(CERR_PERMISSION);
            return;
        }
        if (!ext) {
            long val = 0;
            // Every path through this branch ends in an error: "leap=x" gives a format error,
            // "leap=7" a bad value and "leap=2" the unspecified one.
            if (*valuep == '\0' || !atoint(valuep, &val)) {
                ctl_error(CERR_BADFMT);
                return;
            }
            if (val > 3) {
                ctl_error(CERR_BADVALUE);
                return;
            }
            // "leap" is accepted by the table but never changed from here.
            ctl_error(CERR_UNSPEC);
            return;
        }
        // A writable user variable: "name=value" with the row's name.
        const char *t = v->text;
        // The row's text is "name=value", so the name runs up to the first "=".
        const size_t nl = std::strcspn(t, "=");
        const size_t vl = std::strlen(valuep);
        // Room for name, "=", value and terminator: setting "foo=1" to 25 takes 3 + 2 + 2 = 7
        // octets for "foo=25".
        std::vector<char> s(nl + vl + 2);
        std::memcpy(s.data(), t, nl);
        s[nl] = '=';
        std::memcpy(s.data() + nl + 1, valuep, vl);
        s[nl + 1 + vl] = '\0';
        // Passing the old flags on keeps the variable writable. v is not used after this call; the
        // next round looks its row up afresh.
        set_sys_var(s.data(), s.size(), v->flags);
    }
    ctl_flushpkt(0);
}

void read_clockstatus(struct recvbuf *, int)
{
    struct peer *p = clock_peer();
    if (p == nullptr)
        return;
    refclockstat cs{};
    cs.kv_list = nullptr;
    // Fills cs, including a list of extra variables that this function then owns, so each return
    // below has to free it.
    refclock_control(&p->srcadr, nullptr, &cs);
    set_status(ctlclkstatus(&cs));

    const size_t kv_count = count_var(cs.kv_list);
    bool wants[CC_MAXCODE + 1] = {};
    std::vector<bool> wants_kv(kv_count, false);
    bool gotvar = false;
    for (;;) {
        // Same scheme as read_sysvars, with the clock's own list in place of ext_sys_var.
        const item it = next_item(clock_var, cs.kv_list);
        if (it.kind == lookup::end)
            break;
        if (it.kind == lookup::bad) {
            free_varlist(cs.kv_list);
            return;
        }
        if (it.kind == lookup::unknown) {
            free_varlist(cs.kv_list);
            ctl_error(CERR_UNKNOWNVAR);
            return;
        }
        if (it.kind == lookup::found_fixed)
            wants[it.row->code] = true;
        else
            wants_kv[static_cast<size_t>(it.row - cs.kv_list)] = true;
        gotvar = true;
    }
    if (gotvar) {
        // The third argument of ctl_putclock tells variables asked for by name (1) from those of
        // the default set (0).
        for (int i = 1; i <= CC_MAXCODE; i++)
            if (wants[i])
                ctl_putclock(i, &cs, 1);
        for (size_t i = 0; i < kv_count; i++)
            if (wants_kv[i] && cs.kv_list[i].text != nullptr)
                ctl_putdata(cs.kv_list[i].text,
                            static_cast<unsigned>(std::strlen(cs.kv_list[i].text)), 0);
    } else {
        for (const u_char *cp = def_clock_var; *cp != 0; cp++)
            ctl_putclock(*cp, &cs, 0);
        for (size_t i = 0; i < kv_count; i++) {
            const ctl_var &k = cs.kv_list[i];
            if (k.text != nullptr && (k.flags & DEF))
                ctl_putdata(k.text, static_cast<unsigned>(std::strlen(k.text)), 0);
        }
    }
    // Freed only now, because the texts sent above are read straight from the list.
    free_varlist(cs.kv_list);
    ctl_flushpkt(0);
}

void write_clockstatus(struct recvbuf *, int) { ctl_error(CERR_PERMISSION); }
