// The long lists of mode 6: the recently-seen addresses (operation 10,
// only against a nonce the requester received at its own address less
// than 16 s earlier, so that a forged source gets nothing), the local
// endpoints and the restriction lists (operation 11), and the nonces
// themselves (operation 12). Entries go out as items in a random order
// with decoys mixed in, so that clients parse by name.
#include <openssl/evp.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ntp.h"
#include "ntp_control_internal.h"
#include "ntp_crypto_rand.h"
#include "ntp_io.h"
#include "ntp_monitor.h"
#include "ntp_proto.h"
#include "ntp_restrict.h"
#include "ntp_status.h"
#include "ntp_stdlib.h"
#include "ntp_syslog.h"
#include "ntp_syslog_limit.h"
#include "ntp_systime.h"
#include "ntp_timer.h"
#include "recvbuff.h"

namespace {

constexpr int kMaxResume = 16;      // resume pairs a request may carry
constexpr u_int kMaxFrags = 128;    // fragments of one reply
constexpr u_int kMaxLimit = 256;    // entries when no fragment count is given
// derive_nonce hashes with the salt in force at the time, so nonces handed out before a renewal
// stop validating at once, even if they are younger than 16 s.
constexpr u_long kSaltLife = 3600;  // seconds

u_int32 salt[4];
u_long last_salt_update;
bool salt_ok;

// A strong salt drawn at first use and renewed hourly; false when the
// generator fails (then no nonce is handed out or accepted).
bool renew_salt()
{
    if (salt_ok && salt[0] != 0 && current_time - last_salt_update < kSaltLife)
        return true;
    // Cleared before the draw, so that a failing generator leaves no half-written salt marked as
    // usable and the next call tries again.
    salt_ok = false;
    for (int tries = 0; tries < 8; tries++) {
        if (ntp_crypto_random_buf(salt, sizeof salt) != 0)
            return false;
        // A zero first word is refused here and by the test at the top, so such a draw is
        // repeated, at most 8 times in all.
        if (salt[0] != 0) {
            salt_ok = true;
            last_salt_update = current_time;
            return true;
        }
    }
    return false;
}

// Random bits: the item order and the decoys need no secret, but their
// arithmetic stays unsigned.
u_int32 noise()
{
    // The standard promises only 15 bits from rand(), so a second call fills the upper half.
    // Casting before the shift keeps a large value from overflowing a signed int.
    return static_cast<u_int32>(std::rand()) ^ (static_cast<u_int32>(std::rand()) << 16);
}

// fmt must hold exactly one %ld; "addr.%ld" with 3 gives "addr.3". The result is returned by
// value, so a caller's c_str() stays valid until its full statement ends.
std::string tag(const char *fmt, long idx)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, fmt, idx);
    return buf;
}

std::string utag(const char *fmt, u_int idx)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, fmt, idx);
    return buf;
}

// value must not be null, because its length is measured here.
void put_unq(const std::string &name, const char *value)
{
    ctl_putunqstr(name.c_str(), value, std::strlen(value));
}

// Sends the n items in a random order: each draws bits of a random supply
// (refilled when it runs short) and takes the next unsent item from there.
template <typename Send>
void send_in_random_order(int n, int bits, Send send_item)
{
    // Sized for the largest caller, the 12 interface items; n must not exceed it.
    bool sent[12] = {};
    u_int32 supply = 0;
    int left = 0;
    for (int k = 0; k < n; k++) {
        // One supply of 31 bits serves 7 draws of 4 bits and leaves 3, so the 12 interface items
        // need a second one.
        if (left < bits) {
            supply = noise() & 0x7fffffffu;
            left = 31;
        }
        // bits must be wide enough to reach every item. With n = 6 and 3 bits, a drawn 7 becomes
        // item 1; if 1 and 2 have gone out already, the loop below moves on to 3.
        int which = static_cast<int>(supply & ((1u << bits) - 1)) % n;
        supply >>= bits;
        left -= bits;
        // This ends because only k of the n items are marked in round k, so a free one remains.
        while (sent[which])
            which = (which + 1) % n;
        sent[which] = true;
        send_item(which);
    }
}

}  // namespace

// Computes the check word of a nonce as the first 32 bits of an MD5 over salt, timestamp, address,
// port and salt again. generate_nonce and validate_nonce both call it, so nothing is stored per
// requester. Since 0 is a possible result, failure is told by *ok alone.
u_int32 derive_nonce(sockaddr_u *addr, u_int32 ts_i, u_int32 ts_f, bool *ok)
{
    *ok = false;
    if (!renew_salt())
        return 0;
    const EVP_MD *md5 = EVP_get_digestbyname("MD5");
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    // Either pointer may be null here; EVP_MD_CTX_free accepts a null context.
    if (md5 == nullptr || ctx == nullptr) {
        EVP_MD_CTX_free(ctx);
        return 0;
    }
    u_char digest[EVP_MAX_MD_SIZE];
    u_int dlen = 0;
    const u_int32 ni = htonl(ts_i);
    const u_int32 nf = htonl(ts_f);
    const u_short port = NSRCPORT(addr);
    bool good = EVP_DigestInit_ex(ctx, md5, nullptr) == 1 &&
                EVP_DigestUpdate(ctx, salt, sizeof salt) == 1 &&
                EVP_DigestUpdate(ctx, &ni, sizeof ni) == 1 &&
                EVP_DigestUpdate(ctx, &nf, sizeof nf) == 1;
    // Only the address octets are hashed, 4 or 16 of them, rather than the whole socket address
    // structure, whose other fields could differ between two requests from one host.
    if (good && IS_IPV4(addr))
        good = EVP_DigestUpdate(ctx, &addr->sa4.sin_addr, 4) == 1;
    else if (good)
        good = EVP_DigestUpdate(ctx, &addr->sa6.sin6_addr, 16) == 1;
    // The port is part of the hash, so a nonce fails when it is used from another port of the same
    // host. The length test guarantees that the four octets copied below were written.
    good = good && EVP_DigestUpdate(ctx, &port, sizeof port) == 1 &&
           EVP_DigestUpdate(ctx, salt, sizeof salt) == 1 &&
           EVP_DigestFinal_ex(ctx, digest, &dlen) == 1 && dlen >= 4;
    EVP_MD_CTX_free(ctx);
    if (!good)
        return 0;
    u_int32 v;
    std::memcpy(&v, digest, 4);
    *ok = true;
    return ntohl(v);
}

// Writes 24 hex digits: seconds, fraction and check word, 8 each. The buffer therefore needs 25
// octets with the terminator. When no check word can be made, the buffer is left untouched.
bool generate_nonce(struct recvbuf *rbufp, char *nonce, size_t nonce_octets)
{
    bool ok = false;
    const u_int32 derived =
        derive_nonce(&rbufp->recv_srcadr, rbufp->recv_time.l_ui, rbufp->recv_time.l_uf, &ok);
    if (!ok)
        return false;
    std::snprintf(nonce, nonce_octets, "%08x%08x%08x", static_cast<u_int>(rbufp->recv_time.l_ui),
                  static_cast<u_int>(rbufp->recv_time.l_uf), static_cast<u_int>(derived));
    return true;
}

int validate_nonce(const char *pnonce, struct recvbuf *rbufp)
{
    u_int ts_i = 0, ts_f = 0, supposed = 0;
    // Each field takes at most 8 digits, so the string splits back into the three words
    // generate_nonce wrote; one that ends early yields fewer than three and is refused.
    if (std::sscanf(pnonce, "%08x%08x%08x", &ts_i, &ts_f, &supposed) != 3)
        return 0;
    bool ok = false;
    // Recomputed with the source address of the present request and the timestamp the nonce
    // claims, so altering either one changes the expected check word.
    const u_int32 derived = derive_nonce(&rbufp->recv_srcadr, ts_i, ts_f, &ok);
    if (!ok || derived != supposed)
        return 0;
    l_fp now;
    get_systime(&now);
    l_fp then;
    then.l_ui = ts_i;
    then.l_uf = ts_f;
    L_SUB(&now, &then);
    // The subtraction is unsigned: an age of 15.9 s has 15 in l_ui and passes, 16.0 s fails, and a
    // timestamp in the future wraps to a huge number and fails too.
    return static_cast<u_int32>(now.l_ui) < 16;
}

// Sends a decoy: three random letters, a dot and the index, such as "qzk.3", with the bits left
// over as its value. Three shifts by 5 leave 17 bits, so the value stays below 131072.
void send_random_tag_value(int indx)
{
    u_int32 n = noise();
    char buf[32];
    buf[0] = static_cast<char>('a' + n % 26);
    n >>= 5;
    buf[1] = static_cast<char>('a' + n % 26);
    n >>= 5;
    buf[2] = static_cast<char>('a' + n % 26);
    n >>= 5;
    std::snprintf(buf + 3, sizeof buf - 3, ".%d", indx);
    ctl_putuint(buf, n);
}

// count is the position in this reply, not a lasting identifier of the entry; it ties the six
// items together once they are shuffled.
void send_mru_entry(mon_entry *mon, int count)
{
    send_in_random_order(6, 3, [&](int which) {
        switch (which) {
        case 0: put_unq(tag("addr.%ld", count), sockporttoa(&mon->rmtadr)); break;
        case 1: ctl_putts(tag("last.%ld", count).c_str(), &mon->last); break;
        case 2: ctl_putts(tag("first.%ld", count).c_str(), &mon->first); break;
        case 3: ctl_putint(tag("ct.%ld", count).c_str(), mon->count); break;
        case 4: ctl_putuint(tag("mv.%ld", count).c_str(), mon->vn_mode); break;
        default: ctl_puthex(tag("rs.%ld", count).c_str(), mon->flags); break;
        }
    });
}

void send_ifstats_entry(endpt *la, u_int ifnum)
{
    send_in_random_order(12, 4, [&](int which) {
        switch (which) {
        case 0: put_unq(utag("addr.%u", ifnum), sockporttoa(&la->sin)); break;
        // Without a broadcast address the item still goes out, with an empty value. It calls
        // ctl_putunqstr directly because put_unq would take the length of a null pointer.
        case 1:
            if (la->flags & ENDPT_BCAST_RECV)
                put_unq(utag("bcast.%u", ifnum), sockporttoa(&la->bcast));
            else
                ctl_putunqstr(utag("bcast.%u", ifnum).c_str(), nullptr, 0);
            break;
        case 2: ctl_putint(utag("en.%u", ifnum).c_str(), !la->ignore_packets); break;
        case 3:
            // strnlen stops at the size of the array, in case the name fills it without a
            // terminator.
            ctl_putstr(utag("name.%u", ifnum).c_str(), la->name,
                       strnlen(la->name, sizeof la->name));
            break;
        case 4: ctl_puthex(utag("flags.%u", ifnum).c_str(), la->flags); break;
        case 5: ctl_putint(utag("tl.%u", ifnum).c_str(), la->last_ttl); break;
        case 6: ctl_putint(utag("mc.%u", ifnum).c_str(), la->num_mcast); break;
        case 7: ctl_putint(utag("rx.%u", ifnum).c_str(), la->received); break;
        case 8: ctl_putint(utag("tx.%u", ifnum).c_str(), la->sent); break;
        case 9: ctl_putint(utag("txerr.%u", ifnum).c_str(), la->notsent); break;
        case 10: ctl_putuint(utag("pc.%u", ifnum).c_str(), la->peercnt); break;
        default: ctl_putuint(utag("up.%u", ifnum).c_str(), current_time - la->starttime); break;
        }
    });
    send_random_tag_value(static_cast<int>(ifnum));
}

// Turns a restriction entry into two socket addresses that socktoa can print. IPv4 values are kept
// in host order in the entry and need htonl, while IPv6 ones are copied as they are.
void sockaddrs_from_restrict_u(sockaddr_u *psaA, sockaddr_u *psaM, restrict_u *pres, int ipv6)
{
    std::memset(psaA, 0, sizeof *psaA);
    std::memset(psaM, 0, sizeof *psaM);
    if (!ipv6) {
        psaA->sa4.sin_family = psaM->sa4.sin_family = AF_INET;
        psaA->sa4.sin_addr.s_addr = htonl(pres->u.v4.addr);
        psaM->sa4.sin_addr.s_addr = htonl(pres->u.v4.mask);
    } else {
        psaA->sa6.sin6_family = psaM->sa6.sin6_family = AF_INET6;
        psaA->sa6.sin6_addr = pres->u.v6.addr;
        psaM->sa6.sin6_addr = pres->u.v6.mask;
    }
}

void send_restrict_entry(restrict_u *pres, int ipv6, u_int idx)
{
    sockaddr_u addr, mask;
    sockaddrs_from_restrict_u(&addr, &mask, pres, ipv6);
    send_in_random_order(4, 2, [&](int which) {
        switch (which) {
        case 0: put_unq(utag("addr.%u", idx), socktoa(&addr)); break;
        case 1: put_unq(utag("mask.%u", idx), socktoa(&mask)); break;
        case 2: ctl_putuint(utag("hits.%u", idx).c_str(), pres->count); break;
        default: {
            // Copied into a string before res_match_flags runs, so the text does not depend on
            // whatever buffer that call uses.
            const std::string access = res_access_flags(pres->flags);
            std::string text = access;
            if (pres->mflags != 0)
                text = std::string(res_match_flags(pres->mflags)) + " " + access;
            put_unq(utag("flags.%u", idx), text.c_str());
            break;
        }
        }
    });
    send_random_tag_value(static_cast<int>(idx));
}

// The caller owns the index and passes it on from list to list: after three IPv4 entries, numbered
// 0 to 2, the first IPv6 entry is number 3.
void send_restrict_list(restrict_u *pres, int ipv6, u_int *pidx)
{
    for (; pres != nullptr; pres = pres->link) {
        send_restrict_entry(pres, ipv6, *pidx);
        (*pidx)++;
    }
}

// ---- operation 10 ----

namespace {

msyslog_limit nomrulist_site = MSYSLOG_LIMIT("mrulist rejected due to nomrulist");

// The parameter names as a variable table for ctl_getitem.
struct mru_params {
    std::string names[8 + 2 * kMaxResume];
    // The rows point into the strings of names in the same object, so an mru_params must not be
    // copied or moved, nor its names changed once the rows are filled.
    ctl_var rows[8 + 2 * kMaxResume + 1];
    mru_params()
    {
        // The position in this list becomes the code that store_param switches on: 0 to 7 here,
        // then 8 to 23 for last.N and 24 to 39 for addr.N. Reordering it means changing
        // store_param as well.
        static const char *fixed[] = {"nonce",  "frags",  "limit",     "mincount",
                                      "resall", "resany", "maxlstint", "laddr"};
        int i = 0;
        for (const char *f : fixed)
            names[i++] = f;
        for (int k = 0; k < kMaxResume; k++)
            names[i++] = "last." + std::to_string(k);
        for (int k = 0; k < kMaxResume; k++)
            names[i++] = "addr." + std::to_string(k);
        for (int k = 0; k < i; k++)
            rows[k] = ctl_var{static_cast<u_short>(k), RO, names[k].c_str()};
        rows[i] = ctl_var{0, EOV, nullptr};
    }
};

// The zero and null defaults mean "not given", and skip_entry applies no filter for them.
struct mru_request {
    std::string nonce;
    bool have_nonce = false;
    u_int frags = 0;
    u_int limit = 0;
    int mincount = 0;
    u_short resall = 0;
    u_short resany = 0;
    u_int maxlstint = 0;
    endpt *laddr = nullptr;
    sockaddr_u addr[kMaxResume] = {};
    bool have_addr[kMaxResume] = {};
    l_fp last[kMaxResume] = {};
    // Number of leading pairs that can be used. Only the pair just touched is tested, so if pair 1
    // is completed before pair 0 the count stays at 1.
    int priors = 0;
};

bool decode_address(const char *val, sockaddr_u *out)
{
    if (std::strlen(val) >= 80)
        return false;
    return decodenetnum(val, out);
}

// Values that do not parse become 0 or leave the field at its default, so a malformed filter acts
// as if it were absent. A repeated parameter overwrites the earlier one.
void store_param(mru_request &r, int code, const char *val)
{
    if (code == 0) {
        r.nonce = val;
        r.have_nonce = true;
    } else if (code == 1) {
        unsigned short f = 0;
        r.frags = std::sscanf(val, "%hu", &f) == 1 ? f : 0;
    } else if (code == 2) {
        u_int l = 0;
        r.limit = std::sscanf(val, "%u", &l) == 1 ? l : 0;
    } else if (code == 3) {
        int m = 0;
        r.mincount = (std::sscanf(val, "%d", &m) == 1 && m > 0) ? m : 0;
    } else if (code == 4 || code == 5) {
        unsigned short b = 0;
        // The 0x prefix is required: "0x10" gives 16, while plain "10" gives 0 and hence no
        // filter.
        const u_short v = std::sscanf(val, "0x%hx", &b) == 1 ? b : 0;
        (code == 4 ? r.resall : r.resany) = v;
    } else if (code == 6) {
        u_int m = 0;
        r.maxlstint = std::sscanf(val, "%u", &m) == 1 ? m : 0;
    } else if (code == 7) {
        sockaddr_u a;
        if (decode_address(val, &a))
            r.laddr = getinterface(&a, 0);
    } else {
        // Code 10 is last.2 (10 - 8) and code 26 is addr.2 (26 - 24).
        const bool is_last = code < 8 + kMaxResume;
        const int idx = code - (is_last ? 8 : 8 + kMaxResume);
        if (is_last) {
            u_int hi = 0, lo = 0;
            if (std::sscanf(val, "0x%08x.%08x", &hi, &lo) == 2) {
                r.last[idx].l_ui = hi;
                r.last[idx].l_uf = lo;
            }
        } else {
            r.have_addr[idx] = decode_address(val, &r.addr[idx]);
        }
        // Pairs count only complete and in order 0, 1, 2 ...
        if (idx == r.priors && r.have_addr[idx] && !L_ISZERO(&r.last[idx]))
            r.priors++;
    }
}

// Finds the entry whose family, port and address all agree, and for IPv6 the scope as well, since
// one link-local address can occur on several links.
mon_entry *find_mon(const sockaddr_u *addr)
{
    if (mon_hash == nullptr)
        return nullptr;
    for (mon_entry *m = mon_hash[mon_hash_index(addr)]; m != nullptr; m = m->hash_next) {
        if (AF(&m->rmtadr) != AF(addr) || NSRCPORT(&m->rmtadr) != NSRCPORT(addr))
            continue;
        if (IS_IPV4(addr) && m->rmtadr.sa4.sin_addr.s_addr == addr->sa4.sin_addr.s_addr)
            return m;
        if (IS_IPV6(addr) && std::memcmp(&m->rmtadr.sa6.sin6_addr, &addr->sa6.sin6_addr, 16) == 0 &&
            m->rmtadr.sa6.sin6_scope_id == addr->sa6.sin6_scope_id)
            return m;
    }
    return nullptr;
}

// An entry has to pass all the filters given. With flags 0x4, a resall of 0x5 drops it because one
// bit is lacking, whereas a resany of 0x5 keeps it.
bool skip_entry(const mru_request &r, const mon_entry *m, const l_fp &now)
{
    if (m->count < r.mincount)
        return true;
    if (r.resall != 0 && (m->flags & r.resall) != r.resall)
        return true;
    if (r.resany != 0 && (m->flags & r.resany) == 0)
        return true;
    // The unsigned difference stays right when the 32-bit seconds roll over. An age equal to
    // maxlstint still passes.
    if (r.maxlstint != 0 && static_cast<u_int32>(now.l_ui - m->last.l_ui) > r.maxlstint)
        return true;
    return r.laddr != nullptr && m->lcladr != r.laddr;
}

}  // namespace

void read_mru_list(struct recvbuf *rbufp, int restrict_mask)
{
    if (restrict_mask & RES_NOMRULIST) {
        ctl_error(CERR_PERMISSION);
        if (ntp_syslogmask & NLOG_SYSINFO)
            msyslog_limited(&nomrulist_site, LOG_NOTICE,
                            "mrulist from %s rejected due to nomrulist restriction",
                            stoa(&rbufp->recv_srcadr));
        sys_restricted++;
        return;
    }
    // Built once, at the first request, and shared by later ones; it is only read after that.
    static const mru_params params;
    mru_request r;
    for (;;) {
        char *val = nullptr;
        const ctl_var *v = ctl_getitem(params.rows, &val);
        if (v == &ctl_item_bad)
            return;
        if (v == nullptr || (v->flags & EOV))
            break;  // the end, or an unknown name: the rest is ignored
        store_param(r, v->code, val);
    }
    if (!r.have_nonce || !validate_nonce(r.nonce.c_str(), rbufp))
        return;  // silence: only a requester that got a nonce gets a list
    // Either frags is 1 to 128, or it is absent and limit is 1 to 256. So limit=300 alone is
    // refused, but limit=300 with frags=10 is accepted.
    if ((r.frags == 0 && !(r.limit >= 1 && r.limit <= kMaxLimit)) || r.frags > kMaxFrags) {
        ctl_error(CERR_BADVALUE);
        return;
    }
    // Fills in the bound that was left out, so that the sending loop can test both.
    if (r.frags != 0 && r.limit == 0)
        r.limit = UINT_MAX;
    else if (r.limit != 0 && r.frags == 0)
        r.frags = kMaxFrags;

    mon_entry *mon = nullptr;
    for (int i = 0; i < r.priors; i++) {
        mon_entry *m = find_mon(&r.addr[i]);
        // An equal timestamp shows that the entry has not been heard from since the client saw it,
        // so its place is still a sound point to resume from. The further pairs are fallbacks for
        // entries that have changed or gone.
        if (m != nullptr && (m->last.l_ui == r.last[i].l_ui && m->last.l_uf == r.last[i].l_uf)) {
            mon = m;
            break;
        }
    }
    if (r.priors > 0 && mon == nullptr) {
        ctl_error(CERR_UNKNOWNVAR);
        return;
    }
    if (mon != nullptr) {
        ctl_putts("last.older", &mon->last);
        put_unq("addr.older", sockporttoa(&mon->rmtadr));
        // Normally the walk goes on after the entry the client already has; with a limit of 1 it
        // starts at that entry itself.
        if (r.limit != 1)
            mon = mon->mru.b;
    } else {
        mon = mon_mru_list.mru.b;
    }

    l_fp now;
    get_systime(&now);
    char nonce[64];
    // The reply carries a fresh nonce, so the client can ask for the next part without a separate
    // operation 12.
    if (!generate_nonce(rbufp, nonce, sizeof nonce))
        return;
    put_unq("nonce", nonce);

    int count = 0;
    mon_entry *newest = nullptr;
    // mon_mru_list is the list head and holds no address, so reaching it means the end. The bounds
    // are tested between entries only, so an entry once begun is sent whole.
    for (; mon != nullptr && mon != &mon_mru_list && ctl_ctx->res_frags < r.frags &&
           static_cast<u_int>(count) < r.limit;
         mon = mon->mru.b) {
        // Skipped entries use up neither the limit nor a number, so the indexes in a reply have no
        // gaps.
        if (skip_entry(r, mon, now))
            continue;
        send_mru_entry(mon, count);
        if (count == 0)
            send_random_tag_value(0);
        count++;
        newest = mon;
    }
    // "now" and "last.newest" go out only when the walk reached the end of the list. Their absence
    // tells the client that a bound stopped the reply and that it should resume.
    if (mon == nullptr || mon == &mon_mru_list) {
        // With a single entry the decoy for index 0 has already been sent in the loop.
        if (count > 1)
            send_random_tag_value(count - 1);
        ctl_putts("now", &now);
        if (newest != nullptr)
            ctl_putts("last.newest", &newest->last);
    }
    ctl_flushpkt(0);
}

// ---- operation 11 ----

void read_ifstats(struct recvbuf *)
{
    // Searching the list once per number sends the endpoints in ascending ifnum, whatever the list
    // order; a number without an endpoint is passed over.
    for (u_int ifidx = 0; ifidx < sys_ifnum; ifidx++) {
        for (endpt *la = ep_list; la != nullptr; la = la->elink) {
            if (la->ifnum == ifidx) {
                send_ifstats_entry(la, ifidx);
                break;
            }
        }
    }
    ctl_flushpkt(0);
}

void read_addr_restrictions(struct recvbuf *)
{
    u_int idx = 0;
    send_restrict_list(restrictlist4, 0, &idx);
    send_restrict_list(restrictlist6, 1, &idx);
    ctl_flushpkt(0);
}

void read_ordlist(struct recvbuf *rbufp, int)
{
    // The name is matched by exact length and octets, without relying on a terminator. An empty
    // request means ifstats.
    const size_t n = static_cast<size_t>(ctl_ctx->reqend - ctl_ctx->reqpt);
    const char *p = reinterpret_cast<const char *>(ctl_ctx->reqpt);
    if (n == 0 || (n == 7 && std::memcmp(p, "ifstats", 7) == 0))
        read_ifstats(rbufp);
    else if (n == 17 && std::memcmp(p, "addr_restrictions", 17) == 0)
        read_addr_restrictions(rbufp);
    else
        ctl_error(CERR_UNKNOWNVAR);
}

// ---- operation 12 ----

void req_nonce(struct recvbuf *rbufp, int)
{
    char nonce[64];
    // If no nonce can be made, the request gets no answer.
    if (!generate_nonce(rbufp, nonce, sizeof nonce))
        return;
    put_unq("nonce", nonce);
    ctl_flushpkt(0);
}
