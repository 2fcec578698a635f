// The mode 7 (private request) wire format, shared by the daemon's server
// and by privctl: the header, the codes, and one record per request item
// and reply item, with serialisers.
//
// The records are plain host-order structs. Nothing here is packed or cast
// onto the wire: each record lists its fields once, in wire order, in
// fields(), and that one list drives the encoder, the decoder and the
// compile-time size checks. Every multi-byte field travels big-endian;
// addresses and ports are held as host-order numbers (127.0.0.1 is
// 0x7f000001), so that encoding them gives the network order on the wire.
// IPv6 addresses and interface names are byte arrays, copied as they are.
//
// Records with IPv6 variants have a legacy form, used with implementation 2:
// the record cut just before v6_flag. legacy_size<R>() is that offset.
#ifndef NTP_REQUEST_H
#define NTP_REQUEST_H

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "ntp_fp.h"
#include "ntp_types.h"

// ---- header, codes and limits ----

inline constexpr size_t REQ_LEN_HDR = 8;      // request and response header
// The request layout is fixed: the header's 8 octets plus 176 for items put the time stamp at
// offset 184. Items therefore share 176 octets: one conf_peer of 168 fits, or three conf_restrict
// of 48.
inline constexpr size_t REQ_LEN_ITEMS = 176;  // item area of a full request
inline constexpr size_t REQ_LEN_NOMAC = 192;  // header, items and time stamp
// Counted with the 20-octet digest: 192 + 4 for the key id + 20 = 216.
inline constexpr size_t REQ_LEN_MAC = 216;    // the whole request with its MAC
inline constexpr size_t REQ_LEN_TAIL = 32;    // time stamp, key id, 20-octet digest
// The three offsets count from the start of a full-length request: 184 + 8 = 192 for the key id,
// 192 + 4 = 196 for the digest. The asserts at the end of the header tie them to the lengths
// above.
inline constexpr size_t REQ_OFF_TSTAMP = 184;
inline constexpr size_t REQ_OFF_KEYID = 192;
inline constexpr size_t REQ_OFF_MAC = 196;
inline constexpr size_t REQ_MAX_DIGEST = 20;
inline constexpr size_t RESP_HEADER_SIZE = 8;
// Divide this by the record size to get the items per datagram: 500 / 32 = 15 for info_peer_list,
// 500 / 280 = 1 for info_peer.
inline constexpr size_t RESP_DATA_SIZE = 500;  // item octets in one response datagram
inline constexpr size_t RESP_MAX_SIZE = RESP_HEADER_SIZE + RESP_DATA_SIZE;
// The sequence number has the low 7 bits of auth_seq, so 127 is the largest that fits beside
// AUTH_BIT.
inline constexpr int MAXSEQ = 127;  // last sequence number of a reply
// Numbers 0 to 127 make 128 datagrams, which caps one reply at 128 * 500 = 64000 item octets.
inline constexpr int MAX_RESP_DATAGRAMS = MAXSEQ + 1;
inline constexpr int MODE_PRIVATE_CODE = 7;

// rm_vn_mode and auth_seq
inline constexpr u_int8 RESP_BIT = 0x80;
inline constexpr u_int8 MORE_BIT = 0x40;
inline constexpr u_int8 AUTH_BIT = 0x80;
constexpr int INFO_IS_RESPONSE(u_int8 rm_vn_mode) { return (rm_vn_mode & RESP_BIT) != 0; }
constexpr int INFO_IS_MORE(u_int8 rm_vn_mode) { return (rm_vn_mode & MORE_BIT) != 0; }
// The version sits in bits 3 to 5, between the two flag bits and the mode: 0x97 >> 3 is 0x12, and
// masking with 7 leaves 2.
constexpr int INFO_VERSION(u_int8 rm_vn_mode) { return (rm_vn_mode >> 3) & 0x7; }
constexpr int INFO_MODE(u_int8 rm_vn_mode) { return rm_vn_mode & 0x7; }
// Builds the first header octet, with the mode fixed at 7. RM_VN_MODE(true, false, 2) is 0x80 |
// 0x10 | 0x07 = 0x97. A version above 7 loses its high bits instead of spilling into the flags.
constexpr u_int8 RM_VN_MODE(bool resp, bool more, int version)
{
    return static_cast<u_int8>((resp ? RESP_BIT : 0) | (more ? MORE_BIT : 0) |
                               ((version & 0x7) << 3) | MODE_PRIVATE_CODE);
}
constexpr int INFO_IS_AUTH(u_int8 auth_seq) { return (auth_seq & AUTH_BIT) != 0; }
constexpr int INFO_SEQ(u_int8 auth_seq) { return auth_seq & 0x7f; }
// Packs the authentication bit over a 7-bit sequence number: AUTH_SEQ(true, 5) is 0x85. The mask
// makes 128 wrap to 0, so a sender has to stop at MAXSEQ itself.
constexpr u_int8 AUTH_SEQ(bool auth, int seq)
{
    return static_cast<u_int8>((auth ? AUTH_BIT : 0) | (seq & 0x7f));
}

// err_nitems and mbz_itemsize
constexpr int INFO_ERR(u_int16 err_nitems) { return (err_nitems >> 12) & 0xf; }
constexpr int INFO_NITEMS(u_int16 err_nitems) { return err_nitems & 0xfff; }
// Error code in the top 4 bits, item count in the low 12: ERR_NITEMS(3, 5) is 0x3005. A count of
// 4096 would be stored as 0, so counts must stay at or below 4095.
constexpr u_int16 ERR_NITEMS(int err, int nitems)
{
    return static_cast<u_int16>(((err & 0xf) << 12) | (nitems & 0xfff));
}
constexpr int INFO_MBZ(u_int16 mbz_itemsize) { return (mbz_itemsize >> 12) & 0xf; }
constexpr int INFO_ITEMSIZE(u_int16 mbz_itemsize) { return mbz_itemsize & 0xfff; }
// The top 4 bits come out as zero, which is what INFO_MBZ reads back. Sizes share the 12-bit limit
// of the item count.
constexpr u_int16 MBZ_ITEMSIZE(int itemsize) { return static_cast<u_int16>(itemsize & 0xfff); }

// implementation codes
inline constexpr int PRIV_IMPL_GENERIC = 0;
// The implementation number decides the record form: here each record with a v6_flag ends just
// before that field, as legacy_size() computes.
inline constexpr int PRIV_IMPL_LEGACY = 2;   // IPv4-only record forms
inline constexpr int PRIV_IMPL_CURRENT = 3;  // records with their IPv6 fields

// error codes
inline constexpr int INFO_OKAY = 0;
inline constexpr int INFO_ERR_IMPL = 1;    // implementation not served
inline constexpr int INFO_ERR_REQ = 2;     // request not served
inline constexpr int INFO_ERR_FMT = 3;     // bad format: size, length or item
inline constexpr int INFO_ERR_NODATA = 4;  // nothing to report, or no such object
inline constexpr int INFO_ERR_AUTH = 7;    // authentication failed, or not allowed

// request codes
inline constexpr int REQ_PEER_LIST = 0;
// These numbers are wire values, so a code keeps its number even where the list has gaps, such as
// 14 and 15.
inline constexpr int REQ_PEER_LIST_SUM = 1;
inline constexpr int REQ_PEER_INFO = 2;
inline constexpr int REQ_PEER_STATS = 3;
inline constexpr int REQ_SYS_INFO = 4;
inline constexpr int REQ_SYS_STATS = 5;
inline constexpr int REQ_IO_STATS = 6;
inline constexpr int REQ_MEM_STATS = 7;
inline constexpr int REQ_LOOP_INFO = 8;
inline constexpr int REQ_TIMER_STATS = 9;
inline constexpr int REQ_CONFIG = 10;
inline constexpr int REQ_UNCONFIG = 11;
inline constexpr int REQ_SET_SYS_FLAG = 12;
inline constexpr int REQ_CLR_SYS_FLAG = 13;
inline constexpr int REQ_GET_RESTRICT = 16;
inline constexpr int REQ_RESADDFLAGS = 17;
inline constexpr int REQ_RESSUBFLAGS = 18;
inline constexpr int REQ_UNRESTRICT = 19;
inline constexpr int REQ_MON_GETLIST = 20;
inline constexpr int REQ_RESET_STATS = 21;
inline constexpr int REQ_RESET_PEER = 22;
inline constexpr int REQ_REREAD_KEYS = 23;
inline constexpr int REQ_TRUSTKEY = 26;
inline constexpr int REQ_UNTRUSTKEY = 27;
inline constexpr int REQ_AUTHINFO = 28;
inline constexpr int REQ_TRAPS = 29;
inline constexpr int REQ_ADD_TRAP = 30;
inline constexpr int REQ_CLR_TRAP = 31;
inline constexpr int REQ_REQUEST_KEY = 32;
inline constexpr int REQ_CONTROL_KEY = 33;
inline constexpr int REQ_GET_CTLSTATS = 34;
inline constexpr int REQ_GET_CLOCKINFO = 36;
inline constexpr int REQ_SET_CLKFUDGE = 37;
inline constexpr int REQ_GET_KERNEL = 38;
inline constexpr int REQ_GET_CLKBUGINFO = 39;
inline constexpr int REQ_MON_GETLIST_1 = 42;
inline constexpr int REQ_IF_STATS = 44;
inline constexpr int REQ_IF_RELOAD = 45;

// association flag bits of the association records
inline constexpr u_int16 INFO_FLAG_CONFIG = 0x01;
inline constexpr u_int16 INFO_FLAG_SYSPEER = 0x02;
inline constexpr u_int16 INFO_FLAG_BURST = 0x04;
inline constexpr u_int16 INFO_FLAG_REFCLOCK = 0x08;
inline constexpr u_int16 INFO_FLAG_PREFER = 0x10;
inline constexpr u_int16 INFO_FLAG_AUTHENABLE = 0x20;
inline constexpr u_int16 INFO_FLAG_SEL_CANDIDATE = 0x40;
inline constexpr u_int16 INFO_FLAG_SHORTLIST = 0x80;
// The ninth bit needs a field wider than an octet. The 16-bit flags of info_peer_stats hold it; a
// u_int8 flags field, as in info_peer, keeps only the low eight bits.
inline constexpr u_int16 INFO_FLAG_IBURST = 0x100;

// system flag bits of info_sys
inline constexpr u_int8 INFO_FLAG_BCLIENT = 0x01;
inline constexpr u_int8 INFO_FLAG_AUTHENTICATE = 0x02;
inline constexpr u_int8 INFO_FLAG_NTP = 0x04;
inline constexpr u_int8 INFO_FLAG_KERNEL = 0x08;
inline constexpr u_int8 INFO_FLAG_CAL = 0x10;
inline constexpr u_int8 INFO_FLAG_PPS_SYNC = 0x20;
inline constexpr u_int8 INFO_FLAG_MONITOR = 0x40;
// With this bit all eight bits of the u_int8 flags field in info_sys are taken.
inline constexpr u_int8 INFO_FLAG_FILEGEN = 0x80;

// request flag bits of conf_peer
inline constexpr u_int8 CONF_FLAG_AUTHENABLE = 0x01;
// These bits are numbered apart from the association flags above: prefer is 0x02 in a request but
// 0x10 in a report. Flags have to be translated one by one, not copied across.
inline constexpr u_int8 CONF_FLAG_PREFER = 0x02;
inline constexpr u_int8 CONF_FLAG_BURST = 0x04;
inline constexpr u_int8 CONF_FLAG_IBURST = 0x08;
inline constexpr u_int8 CONF_FLAG_SKEY = 0x20;

// system flag bits of conf_sys_flags (not the map of info_sys)
inline constexpr u_int32 SYS_FLAG_BCLIENT = 0x01;
inline constexpr u_int32 SYS_FLAG_PPS = 0x02;
inline constexpr u_int32 SYS_FLAG_NTP = 0x04;
inline constexpr u_int32 SYS_FLAG_KERNEL = 0x08;
// Monitor is 0x10 here but 0x40 in info_sys, where 0x10 means CAL. Passing a value from one map to
// the other would switch the wrong flags.
inline constexpr u_int32 SYS_FLAG_MONITOR = 0x10;
inline constexpr u_int32 SYS_FLAG_FILEGEN = 0x20;
inline constexpr u_int32 SYS_FLAG_AUTH = 0x40;
inline constexpr u_int32 SYS_FLAG_CAL = 0x80;

// statistics groups of reset_flags
inline constexpr u_int32 RESET_FLAG_ALLPEERS = 0x01;
inline constexpr u_int32 RESET_FLAG_IO = 0x02;
inline constexpr u_int32 RESET_FLAG_SYS = 0x04;
inline constexpr u_int32 RESET_FLAG_MEM = 0x08;
inline constexpr u_int32 RESET_FLAG_TIMER = 0x10;
inline constexpr u_int32 RESET_FLAG_AUTH = 0x20;
inline constexpr u_int32 RESET_FLAG_CTL = 0x40;
// The union of the seven groups above: 1 + 2 + 4 + 8 + 16 + 32 + 64 = 127 = 0x7f. A new group has
// to be added to this value as well.
inline constexpr u_int32 RESET_ALLFLAGS = 0x7f;

// restriction access bits as implementation-2 servers number them; the
// current servers use the daemon's own bits (ntp_restrict_flags.h)
inline constexpr u_int16 LEGACY_RES_IGNORE = 0x001;
inline constexpr u_int16 LEGACY_RES_DONTSERVE = 0x002;
inline constexpr u_int16 LEGACY_RES_DONTTRUST = 0x004;
inline constexpr u_int16 LEGACY_RES_NOQUERY = 0x008;
inline constexpr u_int16 LEGACY_RES_NOMODIFY = 0x010;
inline constexpr u_int16 LEGACY_RES_NOPEER = 0x020;
inline constexpr u_int16 LEGACY_RES_NOTRAP = 0x040;
inline constexpr u_int16 LEGACY_RES_LPTRAP = 0x080;
inline constexpr u_int16 LEGACY_RES_LIMITED = 0x100;

// info_trap flags
inline constexpr u_int32 TRAP_INFO_LOWPRIO = 0x2;
inline constexpr u_int32 TRAP_INFO_CONFIGURED = 0x4;

// conf_fudge which
inline constexpr u_int32 FUDGE_TIME1 = 1;
// The codes are selectors, not bits: 3 means FUDGE_VAL1, not TIME1 and TIME2 together. One
// conf_fudge item thus names one setting.
inline constexpr u_int32 FUDGE_TIME2 = 2;
inline constexpr u_int32 FUDGE_VAL1 = 3;
inline constexpr u_int32 FUDGE_VAL2 = 4;
inline constexpr u_int32 FUDGE_FLAGS = 5;

inline constexpr u_int16 TRAPPORT = 18447;  // trap port when an item gives 0
// The two limits size the arrays of info_clkbug and match refclockbug's 16 values and 32 times.
// They also equal the widths of the bit sets svalues (16 bits) and stimes (32 bits), so raising
// one calls for a wider bit set too.
inline constexpr int NTP_MAXCLKBUGVALUES = 16;
inline constexpr int NTP_MAXCLKBUGTIMES = 32;
inline constexpr int REQ_HASH_SIZE = 128;  // buckets reported in info_mem_stats

// ---- the field walk behind every serialiser ----

namespace reqwire {

// The closed list of types that may travel as one field. A double, a bool or a nested struct is
// not on it, so using one in fields() stops the build in field_size() rather than sending
// host-dependent octets.
template <class T>
struct is_scalar_field
    : std::bool_constant<
          std::is_same_v<T, u_int8> || std::is_same_v<T, int8> || std::is_same_v<T, char> ||
          std::is_same_v<T, u_int16> || std::is_same_v<T, int16> || std::is_same_v<T, u_int32> ||
          std::is_same_v<T, int32> || std::is_same_v<T, u_int64> || std::is_same_v<T, l_fp>> {
};

// Works out a field's wire width from its type alone, so host padding between struct members never
// enters a record's size. An array multiplies its length by its element's width: l_fp[8] gives 8 *
// 8 = 64.
template <class T>
constexpr size_t field_size()
{
    if constexpr (std::is_array_v<T>)
        return std::extent_v<T> * field_size<std::remove_extent_t<T>>();
    else if constexpr (std::is_same_v<T, l_fp>)
        return 8;
    else {
        static_assert(is_scalar_field<T>::value, "a wire field is an integer, an l_fp or an array");
        // The listed integers have the same width in memory and on the wire, so sizeof can stand
        // for the wire width here.
        return sizeof(T);
    }
}

// Counts octets; remembers where v6_flag starts.
struct Sizer {
    // Running total, and so also the wire offset of the next field.
    size_t n = 0;
    size_t v6 = 0;
    // Tells a record without a v6_flag apart from one whose v6_flag would start at offset 0;
    // legacy_size() chooses by it.
    bool has_v6 = false;
    // Looks only at the field's type and never at its value, which lets measure() run the walk at
    // compile time.
    template <class F>
    constexpr void operator()(const F &)
    {
        n += field_size<F>();
    }
    template <class F>
    constexpr void v6_flag(const F &f)
    {
        // The offset must be taken before the field is counted. For info_peer_list n is 4 + 2 + 1
        // + 1 = 8 at this point and becomes 12 after the call.
        v6 = n;
        has_v6 = true;
        (*this)(f);
    }
};

// Writes big-endian into out, never past limit octets.
struct Writer {
    // Borrowed from the caller, who must provide room for at least limit octets.
    u_char *out;
    size_t limit;
    // Octets offered so far, including those dropped beyond limit, so it can end up larger than
    // the number written.
    size_t n = 0;
    // Drops an octet at or past limit but still counts it. This is how a legacy record is cut:
    // fields() walks the whole record, and what lies beyond the limit goes nowhere.
    void byte(u_int8 b)
    {
        if (n < limit)
            out[n] = b;
        ++n;
    }
    // Sends the lowest `octets` octets of v, highest first, whatever the host's byte order:
    // be(0x0102, 2) writes 0x01, then 0x02.
    void be(u_int64 v, size_t octets)
    {
        // The test sees i before the decrement, so the body runs from octets - 1 down to 0. A
        // plain i >= 0 test would never end with an unsigned index.
        for (size_t i = octets; i-- > 0;)
            byte(static_cast<u_int8>(v >> (8 * i)));
    }
    template <class F>
    void operator()(const F &f)
    {
        // The branches are chosen at compile time, and those not taken are not instantiated.
        // Without that, f.l_ui would fail to compile for an integer field.
        if constexpr (std::is_array_v<F>) {
            // Each element goes back through this operator, so an array of l_fp takes the l_fp
            // branch and an array of octets is written in index order.
            for (const auto &e : f)
                (*this)(e);
        } else if constexpr (std::is_same_v<F, l_fp>) {
            // An l_fp goes out as two 32-bit words, integer part first, 8 octets in all as
            // field_size() counts it.
            be(f.l_ui, 4);
            be(f.l_uf, 4);
        } else {
            // The value turns into the unsigned type of its own width before it is widened, so a
            // negative number keeps just its own bits: int8 -6 becomes 0xfa and leaves as one
            // octet.
            be(static_cast<u_int64>(static_cast<std::make_unsigned_t<F>>(f)), sizeof(F));
        }
    }
    // The flag is written like any other field; the cut for a legacy client comes from limit. The
    // method exists because fields() calls v6_flag() on whichever visitor it is given.
    template <class F>
    void v6_flag(const F &f)
    {
        (*this)(f);
    }
};

// Reads big-endian from in; octets at or past len read as zero.
struct Reader {
    const u_char *in;
    // The number of octets that may be read at in. The caller vouches for it; nothing at or past
    // this index is touched.
    size_t len;
    size_t n = 0;
    // Past the end it returns zero and keeps counting, so a short item fills the remaining fields
    // with zeros. A legacy info_peer_list of 8 octets therefore decodes with v6_flag 0.
    u_int8 byte()
    {
        const u_int8 b = n < len ? in[n] : 0;
        ++n;
        return b;
    }
    u_int64 be(size_t octets)
    {
        u_int64 v = 0;
        // Shifts the earlier octets up and puts the next one below: 0x01 then 0x02 gives 0x0102.
        // Eight octets fill v exactly.
        for (size_t i = 0; i < octets; ++i)
            v = (v << 8) | byte();
        return v;
    }
    // The mirror of Writer's operator. It takes the field by non-const reference because it stores
    // into the record, and its branches must match Writer's or the two ends would drift apart.
    template <class F>
    void operator()(F &f)
    {
        if constexpr (std::is_array_v<F>) {
            // The reference matters: a copy of the element would be filled and thrown away.
            for (auto &e : f)
                (*this)(e);
        } else if constexpr (std::is_same_v<F, l_fp>) {
            // The two reads are separate statements because their order is the wire order, integer
            // part before fraction.
            f.l_ui = static_cast<u_int32>(be(4));
            f.l_uf = static_cast<u_int32>(be(4));
        } else {
            // The reverse of Writer's casts: the octets narrow to the unsigned type of the field's
            // width first, then to the field's type, so 0xfa read into an int8 is -6 again.
            f = static_cast<F>(static_cast<std::make_unsigned_t<F>>(be(sizeof(F))));
        }
    }
    template <class F>
    void v6_flag(F &f)
    {
        (*this)(f);
    }
};

// Runs a Sizer over a value-initialised R. For this to work at compile time, R must be
// default-constructible in a constant expression and its fields() must be constexpr and static.
template <class R>
constexpr Sizer measure()
{
    Sizer s;
    R r{};
    R::fields(s, r);
    return s;
}

}  // namespace reqwire

// Octets of record R on the wire (its current form).
template <class R>
constexpr size_t wire_size()
{
    // The sum of the field widths, not sizeof(R), which may include padding. Buffers and item
    // sizes have to be computed from this.
    return reqwire::measure<R>().n;
}

// Octets of its legacy form: the offset of v6_flag, or the whole record.
template <class R>
constexpr size_t legacy_size()
{
    // Forced to compile time, so a record that cannot be measured there fails to build instead of
    // being measured on each call.
    constexpr reqwire::Sizer s = reqwire::measure<R>();
    // info_peer has its v6_flag at 240 of 280 octets and gives 240; info_loop has none and gives
    // its full 24.
    return s.has_v6 ? s.v6 : s.n;
}

// The octets of R for a client: the legacy cut or the whole record.
template <class R>
constexpr size_t wire_size_for(bool v6_capable)
{
    // For info_peer_summary this is 72 or 32, so a datagram holds 6 items for a current client and
    // 15 for a legacy one.
    return v6_capable ? wire_size<R>() : legacy_size<R>();
}

// Writes r into out as its first `limit` octets (wire_size<R>() for the
// current form, legacy_size<R>() for the legacy one); returns octets written.
template <class R>
size_t encode(const R &r, u_char *out, size_t limit)
{
    // The clamp makes the return value equal the octets really written, even when a caller passes
    // the size of a larger buffer. A limit of 0 writes nothing and returns 0.
    if (limit > wire_size<R>())
        limit = wire_size<R>();
    // Writer's n keeps its default of 0, so each call starts a new record at out.
    reqwire::Writer w{out, limit};
    R::fields(w, r);
    return limit;
}

// Reads r from the len octets at in; a shorter item reads as zeros beyond its
// end, and octets past the record are not looked at. Returns r.
template <class R>
R decode(const u_char *in, size_t len)
{
    // Starts from zeros, so a member left out of fields() would still have a defined value.
    R r{};
    reqwire::Reader rd{in, len};
    R::fields(rd, r);
    return r;
}

// ---- header ----

struct req_hdr {
    // Read and built with the INFO_* and RM_VN_MODE helpers: response bit, more bit, version and
    // mode share the octet. Likewise auth_seq, err_nitems and mbz_itemsize each pack two values.
    u_int8 rm_vn_mode;
    u_int8 auth_seq;
    u_int8 implementation;
    u_int8 request;
    u_int16 err_nitems;
    u_int16 mbz_itemsize;
    // S is a template parameter so that the same list accepts a const record from encode() and a
    // writable one from decode(). The visitor comes by reference because it carries the position
    // from one field to the next.
    template <class V, class S>
    static constexpr void fields(V &v, S &s)
    {
        // The order of these calls is the wire format. Swapping two fields of equal width keeps
        // the size and passes the asserts, yet breaks the exchange with the other end.
        v(s.rm_vn_mode);
        v(s.auth_seq);
        v(s.implementation);
        v(s.request);
        v(s.err_nitems);
        v(s.mbz_itemsize);
    }
};

// The authenticated request's tail: the time stamp, then the MAC (key id
// and digest). It ends the datagram; with a 16-octet digest the last 4
// octets of mac are not sent.
struct req_pkt_tail {
    // With a 16-octet digest the tail is 8 + 4 + 16 = 28 octets. Decoding it with that length
    // leaves the last 4 octets of mac zero.
    l_fp tstamp;
    u_int32 keyid;
    u_char mac[REQ_MAX_DIGEST];
    template <class V, class S>
    static constexpr void fields(V &v, S &s)
    {
        v(s.tstamp);
        v(s.keyid);
        v(s.mac);
    }
};

// ---- association records ----

struct info_peer_list {
    u_int32 addr;
    u_int16 port;
    u_int8 hmode;
    u_int8 flags;
    // The legacy form stops here, after 8 octets, and a record decoded from it has 0 in this field
    // and in those below.
    u_int32 v6_flag;
    // Carries no value but occupies 4 octets, putting addr6 at offset 16. It has to stay in the
    // walk, or addr6 would shift.
    u_int32 unused1;
    u_char addr6[16];
    template <class V, class S>
    static constexpr void fields(V &v, S &s)
    {
        v(s.addr);
        v(s.port);
        v(s.hmode);
        v(s.flags);
        v.v6_flag(s.v6_flag);
        v(s.unused1);
        v(s.addr6);
    }
};

// The fields before v6_flag take 32 octets. The two IPv6 addresses come after it together, not
// beside their IPv4 counterparts, so that the legacy form is a plain prefix.
struct info_peer_summary {
    u_int32 dstadr;
    u_int32 srcadr;
    u_int16 srcport;
    u_int8 stratum;
    // Both poll fields are signed here but u_int8 in info_peer. The octet on the wire is the same;
    // only the reading of a value from 0x80 up differs.
    int8 hpoll;
    int8 ppoll;
    u_int8 reach;
    u_int8 flags;
    u_int8 hmode;
    s_fp delay;
    l_fp offset;
    u_fp dispersion;
    u_int32 v6_flag;
    u_int32 unused1;
    u_char dstadr6[16];
    u_char srcadr6[16];
    template <class V, class S>
    static constexpr void fields(V &v, S &s)
    {
        v(s.dstadr);
        v(s.srcadr);
        v(s.srcport);
        v(s.stratum);
        v(s.hpoll);
        v(s.ppoll);
        v(s.reach);
        v(s.flags);
        v(s.hmode);
        v(s.delay);
        v(s.offset);
        v(s.dispersion);
        v.v6_flag(s.v6_flag);
        v(s.unused1);
        v(s.dstadr6);
        v(s.srcadr6);
    }
};

// The longest of the association records: 280 octets, one per datagram, or 240 in legacy form, two
// per datagram.
struct info_peer {
    u_int32 dstadr;
    u_int32 srcadr;
    u_int16 srcport;
    u_int8 flags;
    u_int8 leap;
    u_int8 hmode;
    u_int8 pmode;
    u_int8 stratum;
    u_int8 ppoll;
    u_int8 hpoll;
    int8 precision;
    u_int8 version;
    // An octet nobody reads a value from, kept so that reach and the fields after it hold their
    // offsets.
    u_int8 unused8;
    u_int8 reach;
    u_int8 unreach;
    u_int8 flash;
    u_int8 ttl;
    // Sixteen bits wide, while flash above carries only eight.
    u_int16 flash2;
    u_int16 associd;
    u_int32 keyid;
    u_int32 pkeyid;
    u_int32 refid;
    u_int32 timer;
    s_fp rootdelay;
    u_fp rootdispersion;
    l_fp reftime;
    l_fp org;
    l_fp rec;
    l_fp xmt;
    s_fp filtdelay[8];
    // Eight l_fp of 8 octets, 64 in all, after the 8 * 4 = 32 octets of filtdelay. Each array
    // travels whole before the next begins; the elements are not interleaved.
    l_fp filtoffset[8];
    u_int8 order[8];
    s_fp delay;
    u_fp dispersion;
    l_fp offset;
    u_fp selectdisp;
    // Seven words, 28 octets from offset 208, that keep estbdelay at 236 and so v6_flag at 240.
    int32 unused[7];
    s_fp estbdelay;
    u_int32 v6_flag;
    u_int32 unused9;
    u_char dstadr6[16];
    u_char srcadr6[16];
    template <class V, class S>
    static constexpr void fields(V &v, S &s)
    {
        v(s.dstadr);
        v(s.srcadr);
        v(s.srcport);
        v(s.flags);
        v(s.leap);
        v(s.hmode);
        v(s.pmode);
        v(s.stratum);
        v(s.ppoll);
        v(s.hpoll);
        v(s.precision);
        v(s.version);
        v(s.unused8);
        v(s.reach);
        v(s.unreach);
        v(s.flash);
        v(s.ttl);
        v(s.flash2);
        v(s.associd);
        v(s.keyid);
        v(s.pkeyid);
        v(s.refid);
        v(s.timer);
        v(s.rootdelay);
        v(s.rootdispersion);
        v(s.reftime);
        v(s.org);
        v(s.rec);
        v(s.xmt);
        v(s.filtdelay);
        v(s.filtoffset);
        v(s.order);
        v(s.delay);
        v(s.dispersion);
        v(s.offset);
        v(s.selectdisp);
        v(s.unused);
        v(s.estbdelay);
        v.v6_flag(s.v6_flag);
        v(s.unused9);
        v(s.dstadr6);
        v(s.srcadr6);
    }
};

// Four current records (480 octets) or six legacy ones (also 480) fit one datagram. The unused
// words between the counters are part of the layout and are encoded like the rest.
struct info_peer_stats {
    u_int32 dstadr;
    u_int32 srcadr;
    u_int16 srcport;
    // Sixteen bits here, against eight in the other association records, so INFO_FLAG_IBURST fits.
    u_int16 flags;
    u_int32 timereset;
    u_int32 timereceived;
    u_int32 timetosend;
    u_int32 timereachable;
    u_int32 sent;
    u_int32 unused1;
    u_int32 processed;
    u_int32 unused2;
    u_int32 badauth;
    u_int32 bogusorg;
    u_int32 oldpkt;
    u_int32 unused3;
    u_int32 unused4;
    u_int32 seldisp;
    u_int32 selbroken;
    u_int32 unused5;
    u_int8 candidate;
    u_int8 unused6;
    u_int8 unused7;
    u_int8 unused8;
    u_int32 v6_flag;
    u_int32 unused9;
    u_char dstadr6[16];
    u_char srcadr6[16];
    template <class V, class S>
    static constexpr void fields(V &v, S &s)
    {
        v(s.dstadr);
        v(s.srcadr);
        v(s.srcport);
        v(s.flags);
        v(s.timereset);
        v(s.timereceived);
        v(s.timetosend);
        v(s.timereachable);
        v(s.sent);
        v(s.unused1);
        v(s.processed);
        v(s.unused2);
        v(s.badauth);
        v(s.bogusorg);
        v(s.oldpkt);
        v(s.unused3);
        v(s.unused4);
        v(s.seldisp);
        v(s.selbroken);
        v(s.unused5);
        v(s.candidate);
        v(s.unused6);
        v(s.unused7);
        v(s.unused8);
        v.v6_flag(s.v6_flag);
        v(s.unused9);
        v(s.dstadr6);
        v(s.srcadr6);
    }
};

// ---- system records ----

struct info_loop {
    // Without a v6_flag the record has a single form: 8 + 8 + 4 + 4 = 24 octets for both
    // implementations.
    l_fp last_offset;
    l_fp drift_comp;
    u_int32 compliance;
    u_int32 watchdog_timer;
    template <class V, class S>
    static constexpr void fields(V &v, S &s)
    {
        v(s.last_offset);
        v(s.drift_comp);
        v(s.compliance);
        v(s.watchdog_timer);
    }
};

struct info_sys {
    u_int32 peer;
    u_int8 peer_mode;
    u_int8 leap;
    u_int8 stratum;
    int8 precision;
    s_fp rootdelay;
    u_fp rootdispersion;
    u_int32 refid;
    l_fp reftime;
    u_int32 poll;
    // Holds the INFO_FLAG_* system bits, not the SYS_FLAG_* numbering that conf_sys_flags uses for
    // changes. The three unused octets after it bring bdelay to offset 36.
    u_int8 flags;
    u_int8 unused1;
    u_int8 unused2;
    u_int8 unused3;
    s_fp bdelay;
    s_fp frequency;
    l_fp authdelay;
    u_fp stability;
    u_int32 v6_flag;
    u_int32 unused4;
    u_char peer6[16];
    template <class V, class S>
    static constexpr void fields(V &v, S &s)
    {
        v(s.peer);
        v(s.peer_mode);
        v(s.leap);
        v(s.stratum);
        v(s.precision);
        v(s.rootdelay);
        v(s.rootdispersion);
        v(s.refid);
        v(s.reftime);
        v(s.poll);
        v(s.flags);
        v(s.unused1);
        v(s.unused2);
        v(s.unused3);
        v(s.bdelay);
        v(s.frequency);
        v(s.authdelay);
        v(s.stability);
        v.v6_flag(s.v6_flag);
        v(s.unused4);
        v(s.peer6);
    }
};

// Older servers send 40 octets, without limitrejected.
inline constexpr size_t INFO_SYS_STATS_OLD_SIZE = 40;

struct info_sys_stats {
    u_int32 timeup;
    u_int32 timereset;
    u_int32 denied;
    u_int32 oldversionpkt;
    u_int32 newversionpkt;
    u_int32 unknownversion;
    u_int32 badlength;
    u_int32 processed;
    u_int32 badauth;
    u_int32 received;
    // Has to stay last: the ten counters before it are the 40 octets of the older form, and
    // decoding such a reply leaves this one at 0.
    u_int32 limitrejected;
    template <class V, class S>
    static constexpr void fields(V &v, S &s)
    {
        v(s.timeup);
        v(s.timereset);
        v(s.denied);
        v(s.oldversionpkt);
        v(s.newversionpkt);
        v(s.unknownversion);
        v(s.badlength);
        v(s.processed);
        v(s.badauth);
        v(s.received);
        v(s.limitrejected);
    }
};

struct info_io_stats {
    u_int32 timereset;
    // The four buffer counts are 16-bit, so a larger host counter must be reduced to at most 65535
    // before it is stored here.
    u_int16 totalrecvbufs;
    u_int16 freerecvbufs;
    u_int16 fullrecvbufs;
    u_int16 lowwater;
    u_int32 dropped;
    u_int32 ignored;
    u_int32 received;
    u_int32 sent;
    u_int32 notsent;
    u_int32 interrupts;
    u_int32 int_received;
    template <class V, class S>
    static constexpr void fields(V &v, S &s)
    {
        v(s.timereset);
        v(s.totalrecvbufs);
        v(s.freerecvbufs);
        v(s.fullrecvbufs);
        v(s.lowwater);
        v(s.dropped);
        v(s.ignored);
        v(s.received);
        v(s.sent);
        v(s.notsent);
        v(s.interrupts);
        v(s.int_received);
    }
};

struct info_mem_stats {
    u_int32 timereset;
    u_int16 totalpeermem;
    u_int16 freepeermem;
    u_int32 findpeer_calls;
    u_int32 allocations;
    u_int32 demobilizations;
    // One octet per bucket, so a bucket can report at most 255. The 128 octets follow 20 octets of
    // counters, giving 148.
    u_int8 hashcount[REQ_HASH_SIZE];
    template <class V, class S>
    static constexpr void fields(V &v, S &s)
    {
        v(s.timereset);
        v(s.totalpeermem);
        v(s.freepeermem);
        v(s.findpeer_calls);
        v(s.allocations);
        v(s.demobilizations);
        v(s.hashcount);
    }
};

struct info_timer_stats {
    u_int32 timereset;
    u_int32 alarms;
    u_int32 overflows;
    u_int32 xmtcalls;
    template <class V, class S>
    static constexpr void fields(V &v, S &s)
    {
        v(s.timereset);
        v(s.alarms);
        v(s.overflows);
        v(s.xmtcalls);
    }
};

// ---- change items ----

struct conf_peer {
    // An item is 168 octets, or 144 in legacy form, so a request's 176-octet item area holds one
    // of either.
    u_int32 peeraddr;
    u_int8 hmode;
    u_int8 version;
    u_int8 minpoll;
    u_int8 maxpoll;
    // Takes the CONF_FLAG_* bits, which differ from the association flags reported by info_peer.
    u_int8 flags;
    u_int8 ttl;
    u_int16 unused1;
    u_int32 keyid;
    // Sits between keyid, which ends at octet 16, and v6_flag at 144. It is part of the legacy
    // form but not of the oldest 16-octet one.
    u_int8 keystr[128];
    u_int32 v6_flag;
    u_int32 unused2;
    u_char peeraddr6[16];
    template <class V, class S>
    static constexpr void fields(V &v, S &s)
    {
        v(s.peeraddr);
        v(s.hmode);
        v(s.version);
        v(s.minpoll);
        v(s.maxpoll);
        v(s.flags);
        v(s.ttl);
        v(s.unused1);
        v(s.keyid);
        v(s.keystr);
        v.v6_flag(s.v6_flag);
        v(s.unused2);
        v(s.peeraddr6);
    }
};

// The oldest servers take conf_peer's first 16 octets, peeraddr to keyid.
inline constexpr size_t CONF_PEER_OLD_SIZE = 16;

struct conf_unpeer {
    u_int32 peeraddr;
    // No filler follows this flag, so peeraddr6 starts at offset 8. The legacy item is the bare
    // 4-octet IPv4 address.
    u_int32 v6_flag;
    u_char peeraddr6[16];
    template <class V, class S>
    static constexpr void fields(V &v, S &s)
    {
        v(s.peeraddr);
        v.v6_flag(s.v6_flag);
        v(s.peeraddr6);
    }
};

struct conf_sys_flags {
    u_int32 flags;
    template <class V, class S>
    static constexpr void fields(V &v, S &s)
    {
        v(s.flags);
    }
};

struct reset_flags {
    // RESET_FLAG_* bits may be combined: 0x02 | 0x10 = 0x12 names the IO and timer groups.
    u_int32 flags;
    template <class V, class S>
    static constexpr void fields(V &v, S &s)
    {
        v(s.flags);
    }
};

// Items of requests 26 and 27: a key id as a 64-bit number.
struct key_item {
    // Eight octets, big-endian: key 5 travels as seven zero octets and then 5. A 4-octet
    // keyid_item decoded as this type would land in the upper half and read as 5 * 2^32, so the
    // two are not interchangeable.
    u_int64 keyid;
    template <class V, class S>
    static constexpr void fields(V &v, S &s)
    {
        v(s.keyid);
    }
};

// The item of requests 32 and 33.
struct keyid_item {
    u_int32 keyid;
    template <class V, class S>
    static constexpr void fields(V &v, S &s)
    {
        v(s.keyid);
    }
};

// Items of requests 36 and 39: a reference clock's 127.127.t.u address.
struct clock_item {
    u_int32 clockadr;
    template <class V, class S>
    static constexpr void fields(V &v, S &s)
    {
        v(s.clockadr);
    }
};

// ---- restrictions ----

struct info_restrict {
    u_int32 addr;
    u_int32 mask;
    u_int32 count;
    // The meaning of the bits depends on the server's implementation number: the LEGACY_RES_*
    // values for implementation 2, the daemon's own bits for current servers.
    u_int16 flags;
    u_int16 mflags;
    u_int32 v6_flag;
    u_int32 unused1;
    u_char addr6[16];
    u_char mask6[16];
    template <class V, class S>
    static constexpr void fields(V &v, S &s)
    {
        v(s.addr);
        v(s.mask);
        v(s.count);
        v(s.flags);
        v(s.mflags);
        v.v6_flag(s.v6_flag);
        v(s.unused1);
        v(s.addr6);
        v(s.mask6);
    }
};

// Not a prefix of info_restrict: it has no count and no filler, so flags are at offset 8 instead
// of 12 and addr6 at 16 instead of 24. A listed entry must be copied field by field to be sent
// back as a change.
struct conf_restrict {
    u_int32 addr;
    u_int32 mask;
    u_int16 flags;
    u_int16 mflags;
    u_int32 v6_flag;
    u_char addr6[16];
    u_char mask6[16];
    template <class V, class S>
    static constexpr void fields(V &v, S &s)
    {
        v(s.addr);
        v(s.mask);
        v(s.flags);
        v(s.mflags);
        v.v6_flag(s.v6_flag);
        v(s.addr6);
        v(s.mask6);
    }
};

// ---- recently-seen list (read by privctl from other servers; this daemon
// answers requests 20 and 42 with no data) ----

struct info_monitor_1 {
    u_int32 avg_int;
    u_int32 last_int;
    u_int32 restr;
    u_int32 count;
    u_int32 addr;
    u_int32 daddr;
    // This and daddr are the words that info_monitor lacks, which makes the legacy form 32 octets
    // here and 24 there. A client can thus tell the two apart by item size.
    u_int32 flags;
    u_int16 port;
    u_int8 mode;
    u_int8 version;
    u_int32 v6_flag;
    u_int32 unused1;
    u_char addr6[16];
    u_char daddr6[16];
    template <class V, class S>
    static constexpr void fields(V &v, S &s)
    {
        v(s.avg_int);
        v(s.last_int);
        v(s.restr);
        v(s.count);
        v(s.addr);
        v(s.daddr);
        v(s.flags);
        v(s.port);
        v(s.mode);
        v(s.version);
        v.v6_flag(s.v6_flag);
        v(s.unused1);
        v(s.addr6);
        v(s.daddr6);
    }
};

// Current items are 48 octets, ten to a datagram. It has no local address in either family, unlike
// info_monitor_1.
struct info_monitor {
    u_int32 avg_int;
    u_int32 last_int;
    u_int32 restr;
    u_int32 count;
    u_int32 addr;
    u_int16 port;
    u_int8 mode;
    u_int8 version;
    u_int32 v6_flag;
    u_int32 unused1;
    u_char addr6[16];
    template <class V, class S>
    static constexpr void fields(V &v, S &s)
    {
        v(s.avg_int);
        v(s.last_int);
        v(s.restr);
        v(s.count);
        v(s.addr);
        v(s.port);
        v(s.mode);
        v(s.version);
        v.v6_flag(s.v6_flag);
        v(s.unused1);
        v(s.addr6);
    }
};

struct old_info_monitor {
    u_int32 lasttime;
    u_int32 firsttime;
    u_int32 count;
    u_int32 addr;
    u_int16 port;
    u_int8 mode;
    u_int8 version;
    // Starts at offset 20, and addr6 follows directly at 24, without the filler word of the two
    // newer records.
    u_int32 v6_flag;
    u_char addr6[16];
    template <class V, class S>
    static constexpr void fields(V &v, S &s)
    {
        v(s.lasttime);
        v(s.firsttime);
        v(s.count);
        v(s.addr);
        v(s.port);
        v(s.mode);
        v(s.version);
        v.v6_flag(s.v6_flag);
        v(s.addr6);
    }
};

// ---- keys, traps, mode 6 counters ----

struct info_auth {
    // Nine 32-bit words, 36 octets, with no IPv6 part, so both implementations get the same
    // record.
    u_int32 timereset;
    u_int32 numkeys;
    u_int32 numfreekeys;
    u_int32 keylookups;
    u_int32 keynotfound;
    u_int32 encryptions;
    u_int32 decryptions;
    u_int32 expired;
    u_int32 keyuncached;
    template <class V, class S>
    static constexpr void fields(V &v, S &s)
    {
        v(s.timereset);
        v(s.numkeys);
        v(s.numfreekeys);
        v(s.keylookups);
        v(s.keynotfound);
        v(s.encryptions);
        v(s.decryptions);
        v(s.expired);
        v(s.keyuncached);
    }
};

struct info_trap {
    u_int32 local_address;
    u_int32 trap_address;
    u_int16 trap_port;
    u_int16 sequence;
    u_int32 settime;
    u_int32 origtime;
    u_int32 resets;
    // Carries TRAP_INFO_* bits. It is the last field of the 28-octet legacy form.
    u_int32 flags;
    u_int32 v6_flag;
    u_char local_address6[16];
    u_char trap_address6[16];
    template <class V, class S>
    static constexpr void fields(V &v, S &s)
    {
        v(s.local_address);
        v(s.trap_address);
        v(s.trap_port);
        v(s.sequence);
        v(s.settime);
        v(s.origtime);
        v(s.resets);
        v(s.flags);
        v.v6_flag(s.v6_flag);
        v(s.local_address6);
        v(s.trap_address6);
    }
};

struct conf_trap {
    u_int32 local_address;
    u_int32 trap_address;
    // A value of 0 stands for TRAPPORT.
    u_int16 trap_port;
    // Two octets that keep v6_flag at offset 12, right behind the legacy part.
    u_int16 unused;
    u_int32 v6_flag;
    u_char local_address6[16];
    u_char trap_address6[16];
    template <class V, class S>
    static constexpr void fields(V &v, S &s)
    {
        v(s.local_address);
        v(s.trap_address);
        v(s.trap_port);
        v(s.unused);
        v.v6_flag(s.v6_flag);
        v(s.local_address6);
        v(s.trap_address6);
    }
};

struct info_control {
    // Fifteen 32-bit words, 60 octets. As they all have the same width, a swapped pair in fields()
    // would not change the size and would only show as exchanged counters.
    u_int32 ctltimereset;
    u_int32 numctlreq;
    u_int32 numctlbadpkts;
    u_int32 numctlresponses;
    u_int32 numctlfrags;
    u_int32 numctlerrors;
    u_int32 numctltooshort;
    u_int32 numctlinputresp;
    u_int32 numctlinputfrag;
    u_int32 numctlinputerr;
    u_int32 numctlbadoffset;
    u_int32 numctlbadversion;
    u_int32 numctldatatooshort;
    u_int32 numctlbadop;
    u_int32 numasyncmsgs;
    template <class V, class S>
    static constexpr void fields(V &v, S &s)
    {
        v(s.ctltimereset);
        v(s.numctlreq);
        v(s.numctlbadpkts);
        v(s.numctlresponses);
        v(s.numctlfrags);
        v(s.numctlerrors);
        v(s.numctltooshort);
        v(s.numctlinputresp);
        v(s.numctlinputfrag);
        v(s.numctlinputerr);
        v(s.numctlbadoffset);
        v(s.numctlbadversion);
        v(s.numctldatatooshort);
        v(s.numctlbadop);
        v(s.numasyncmsgs);
    }
};

// ---- reference clocks ----

struct info_clock {
    u_int32 clockadr;
    u_int8 type;
    u_int8 flags;
    // Comes before currentstatus, the reverse of their order in refclockstat, so the two must be
    // assigned by name.
    u_int8 lastevent;
    u_int8 currentstatus;
    u_int32 polls;
    u_int32 noresponse;
    u_int32 badformat;
    u_int32 baddata;
    u_int32 timestarted;
    // The fudge times are l_fp here but double in refclockstat. A double is not a wire type, so
    // they have to be converted on the way in and out.
    l_fp fudgetime1;
    l_fp fudgetime2;
    int32 fudgeval1;
    u_int32 fudgeval2;
    template <class V, class S>
    static constexpr void fields(V &v, S &s)
    {
        v(s.clockadr);
        v(s.type);
        v(s.flags);
        v(s.lastevent);
        v(s.currentstatus);
        v(s.polls);
        v(s.noresponse);
        v(s.badformat);
        v(s.baddata);
        v(s.timestarted);
        v(s.fudgetime1);
        v(s.fudgetime2);
        v(s.fudgeval1);
        v(s.fudgeval2);
    }
};

struct conf_fudge {
    u_int32 clockadr;
    // Holds one FUDGE_* code. Both fudgetime and fudgeval_flags travel in each item whatever the
    // code, so the item stays at 20 octets.
    u_int32 which;
    l_fp fudgetime;
    u_int32 fudgeval_flags;
    template <class V, class S>
    static constexpr void fields(V &v, S &s)
    {
        v(s.clockadr);
        v(s.which);
        v(s.fudgetime);
        v(s.fudgeval_flags);
    }
};

struct info_clkbug {
    u_int32 clockadr;
    // An octet can say up to 255 while values has 16 slots, and decode() does not check it. Code
    // that loops over the values must bound the count first; the same goes for ntimes and its 32
    // slots.
    u_int8 nvalues;
    u_int8 ntimes;
    u_int16 svalues;
    u_int32 stimes;
    // All 16 slots and all 32 times travel, used or not: 12 + 64 + 256 = 332 octets.
    u_int32 values[NTP_MAXCLKBUGVALUES];
    l_fp times[NTP_MAXCLKBUGTIMES];
    template <class V, class S>
    static constexpr void fields(V &v, S &s)
    {
        v(s.clockadr);
        v(s.nvalues);
        v(s.ntimes);
        v(s.svalues);
        v(s.stimes);
        v(s.values);
        v(s.times);
    }
};

// ---- kernel discipline (times in microseconds) ----

struct info_kernel {
    int32 offset;
    int32 freq;
    int32 maxerror;
    int32 esterror;
    // The two 16-bit fields share one word between the signed 32-bit ones, giving 16 + 4 + 40 = 60
    // octets.
    u_int16 status;
    u_int16 shift;
    int32 constant;
    int32 precision;
    int32 tolerance;
    int32 ppsfreq;
    int32 jitter;
    int32 stabil;
    int32 jitcnt;
    int32 calcnt;
    int32 errcnt;
    int32 stbcnt;
    template <class V, class S>
    static constexpr void fields(V &v, S &s)
    {
        v(s.offset);
        v(s.freq);
        v(s.maxerror);
        v(s.esterror);
        v(s.status);
        v(s.shift);
        v(s.constant);
        v(s.precision);
        v(s.tolerance);
        v(s.ppsfreq);
        v(s.jitter);
        v(s.stabil);
        v(s.jitcnt);
        v(s.calcnt);
        v(s.errcnt);
        v(s.stbcnt);
    }
};

// ---- local endpoints ----

inline constexpr size_t IF_STATS_NAME_SIZE = 32;

struct info_if_stats {
    // Byte arrays are copied in index order with no swapping, so an IPv4 address has to be stored
    // here already in network order, unlike the host-order u_int32 addresses of the other records.
    u_char unaddr[16];  // IPv4 in the first 4 octets, or IPv6
    u_char unbcast[16];
    u_char unmask[16];
    // Stands after the three addresses rather than near the end, so the legacy size is only 48
    // octets and would leave out the name and all the counters.
    u_int32 v6_flag;
    // All 32 octets are sent, including any after the terminator, so the array should be zeroed
    // before the name is copied. A name that fills it has no terminator, and a reader must limit
    // the length.
    char name[IF_STATS_NAME_SIZE];
    int32 flags;
    int32 last_ttl;
    int32 num_mcast;
    int32 received;
    int32 sent;
    int32 notsent;
    int32 uptime;
    u_int32 scopeid;
    u_int32 ifindex;
    u_int32 ifnum;
    u_int32 peercnt;
    u_int16 family;
    u_int8 ignore_packets;
    u_int8 action;
    // Encoded like a real field; it takes the record from 132 to 136 octets.
    int32 _filler0;
    template <class V, class S>
    static constexpr void fields(V &v, S &s)
    {
        v(s.unaddr);
        v(s.unbcast);
        v(s.unmask);
        v.v6_flag(s.v6_flag);
        v(s.name);
        v(s.flags);
        v(s.last_ttl);
        v(s.num_mcast);
        v(s.received);
        v(s.sent);
        v(s.notsent);
        v(s.uptime);
        v(s.scopeid);
        v(s.ifindex);
        v(s.ifnum);
        v(s.peercnt);
        v(s.family);
        v(s.ignore_packets);
        v(s.action);
        v(s._filler0);
    }
};

// info_if_stats action (the daemon's IFS_* values, ntp_io.h)
inline constexpr u_int8 INFO_IF_EXISTS = 1;
inline constexpr u_int8 INFO_IF_CREATED = 2;
inline constexpr u_int8 INFO_IF_DELETED = 3;

// ---- the sizes both ends rely on ----

static_assert(wire_size<req_hdr>() == REQ_LEN_HDR);
// These checks run at build time, so adding, dropping or resizing a field in one record stops the
// compilation until the expected number is changed on purpose.
static_assert(wire_size<req_pkt_tail>() == REQ_LEN_TAIL);
// 8 + 176 + 8 = 192 and 184 + 8 = 192: the time stamp lies directly between the items and the key
// id.
static_assert(REQ_LEN_HDR + REQ_LEN_ITEMS + 8 == REQ_OFF_KEYID &&
              REQ_OFF_TSTAMP + 8 == REQ_OFF_KEYID);
// 196 + 20 = 216, and 216 - 32 = 184: a tail taken from the end of a full request starts at the
// time stamp.
static_assert(REQ_OFF_MAC + REQ_MAX_DIGEST == REQ_LEN_MAC &&
              REQ_LEN_MAC - REQ_LEN_TAIL == REQ_OFF_TSTAMP);
// The second number pins the place of v6_flag: a field added before it would shift the legacy cut
// and fail here.
static_assert(wire_size<info_peer_list>() == 32 && legacy_size<info_peer_list>() == 8);
static_assert(wire_size<info_peer_summary>() == 72 && legacy_size<info_peer_summary>() == 32);
static_assert(wire_size<info_peer>() == 280 && legacy_size<info_peer>() == 240);
static_assert(wire_size<info_peer_stats>() == 120 && legacy_size<info_peer_stats>() == 80);
static_assert(wire_size<info_loop>() == 24);
static_assert(wire_size<info_sys>() == 80 && legacy_size<info_sys>() == 56);
static_assert(wire_size<info_sys_stats>() == 44);
static_assert(wire_size<info_io_stats>() == 40);
static_assert(wire_size<info_mem_stats>() == 148);
static_assert(wire_size<info_timer_stats>() == 16);
static_assert(wire_size<conf_peer>() == 168 && legacy_size<conf_peer>() == 144);
static_assert(wire_size<conf_unpeer>() == 24 && legacy_size<conf_unpeer>() == 4);
static_assert(wire_size<conf_sys_flags>() == 4 && wire_size<reset_flags>() == 4);
static_assert(wire_size<key_item>() == 8 && wire_size<keyid_item>() == 4 &&
              wire_size<clock_item>() == 4);
static_assert(wire_size<info_restrict>() == 56 && legacy_size<info_restrict>() == 16);
static_assert(wire_size<conf_restrict>() == 48 && legacy_size<conf_restrict>() == 12);
static_assert(wire_size<info_monitor_1>() == 72 && legacy_size<info_monitor_1>() == 32);
static_assert(wire_size<info_monitor>() == 48 && legacy_size<info_monitor>() == 24);
static_assert(wire_size<old_info_monitor>() == 40);
static_assert(wire_size<info_auth>() == 36);
static_assert(wire_size<info_trap>() == 64 && legacy_size<info_trap>() == 28);
static_assert(wire_size<conf_trap>() == 48 && legacy_size<conf_trap>() == 12);
static_assert(wire_size<info_control>() == 60);
static_assert(wire_size<info_clock>() == 52);
static_assert(wire_size<conf_fudge>() == 20);
static_assert(wire_size<info_clkbug>() == 332);
static_assert(wire_size<info_kernel>() == 60);
static_assert(wire_size<info_if_stats>() == 136 && legacy_size<info_if_stats>() == 48);
// Integer division gives the items per datagram: 500 / 280 = 1. A record grown past 500 octets
// would give 0 and stop the build. The larger info_clkbug, at 332, also comes to 1.
static_assert(RESP_DATA_SIZE / wire_size<info_peer>() >= 1, "every record fits one datagram");

#endif
