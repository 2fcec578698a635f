// What the files of the private-request server share among themselves and
// with its tests: the request as the handlers see it, the dispatch table,
// the response builder and the conversions of the reply records.
#ifndef NTP_REQUEST_INTERNAL_H
#define NTP_REQUEST_INTERNAL_H

#include <cmath>
#include <cstring>

#include "ntp_io.h"
#include "ntp_net.h"
#include "ntp_request.h"
#include "ntp_stdlib.h"
#include "ntp_syslog.h"
#include "ntp_types.h"

// Debug output goes to standard output, like the daemon's other debug lines.
#define REQ_DPRINTF(lvl, ...)     \
    do {                          \
        if (debug >= (lvl))       \
            mprintf(__VA_ARGS__); \
    } while (0)

struct peer;

// A validated request. Items are read only inside the octets the
// dispatcher checked (item size x item count <= length - 8); an item past
// them, or a short one, reads as zeros.
struct req_in {
    req_hdr hdr;
    const u_char *items;  // first octet after the header
    size_t avail;         // octets received after the header
    int nitems;
    int itemsize;
    int impl;

    // Item i decoded into a record of its own kind.
    template <class R>
    R item(int i) const
    {
        if (i < 0 || i >= nitems || itemsize <= 0)
            return R{};
        const size_t off = static_cast<size_t>(i) * static_cast<size_t>(itemsize);
        if (off >= avail)
            return R{};
        size_t len = static_cast<size_t>(itemsize);
        if (len > avail - off)
            len = avail - off;
        return decode<R>(items + off, len);
    }
    // The first item, or a zero one when the request carries none (the
    // single-item requests read the start of the cleared item area).
    template <class R>
    R first() const
    {
        return nitems > 0 ? item<R>(0) : R{};
    }
};

typedef void (*req_handler)(sockaddr_u *srcadr, endpt *inter, const req_in *inpkt);

// One row of the dispatch table.
struct req_proc {
    short request_code;  // -1 ends the table
    short needs_auth;
    short sizeofitem;     // item size for implementation 2
    short v6_sizeofitem;  // item size for implementation 3
    req_handler handler;
};

inline constexpr short NO_REQUEST = -1;

// Implementations 2 and 3, and implementation 0 (the end row only).
extern req_proc ntp_codes[];
extern req_proc univ_codes[];

// 1 while answering an implementation 3 client (IPv6 record forms).
extern int client_v6_capable;

// ---- response builder ----

// An 8-octet response carrying only the error code (0 acknowledges).
void req_ack(sockaddr_u *srcadr, endpt *inter, const req_hdr *inpkt, int errcode);
// Starts a response of items of structsize octets; the first item slot.
u_char *prepare_pkt(sockaddr_u *srcadr, endpt *inter, const req_hdr *inpkt, size_t structsize);
// Accounts the item just filled; the next slot, or none when the reply is
// cut (after the datagram with sequence number 127).
u_char *more_pkt(void);
// Sends the last datagram, or error 4 when the reply holds no item.
void flush_pkt(void);
// The mode bits of a request header (kept beside the other header
// helpers; no handler needs them today).
inline int get_packet_mode(const req_hdr *inpkt) { return INFO_MODE(inpkt->rm_vn_mode); }

// ---- handlers (ntp_request_query.cpp, ntp_request_change.cpp) ----

void list_peers(sockaddr_u *, endpt *, const req_in *);
void list_peers_sum(sockaddr_u *, endpt *, const req_in *);
void peer_info(sockaddr_u *, endpt *, const req_in *);
void peer_stats(sockaddr_u *, endpt *, const req_in *);
void sys_info(sockaddr_u *, endpt *, const req_in *);
void sys_stats(sockaddr_u *, endpt *, const req_in *);
void io_stats(sockaddr_u *, endpt *, const req_in *);
void mem_stats(sockaddr_u *, endpt *, const req_in *);
void loop_info(sockaddr_u *, endpt *, const req_in *);
void timer_stats(sockaddr_u *, endpt *, const req_in *);
void list_restrict(sockaddr_u *, endpt *, const req_in *);
void mon_getlist(sockaddr_u *, endpt *, const req_in *);
void get_auth_info(sockaddr_u *, endpt *, const req_in *);
void req_get_traps(sockaddr_u *, endpt *, const req_in *);
void get_ctl_stats(sockaddr_u *, endpt *, const req_in *);
void get_kernel_info(sockaddr_u *, endpt *, const req_in *);
void get_clock_info(sockaddr_u *, endpt *, const req_in *);
void get_clkbug_info(sockaddr_u *, endpt *, const req_in *);
void get_if_stats(sockaddr_u *, endpt *, const req_in *);
// The receiver of the endpoint walks: fills one info_if_stats into the slot
// *(u_char **)data and moves it to the next slot.
void fill_info_if_stats(void *data, interface_info_t *info);

void do_conf(sockaddr_u *, endpt *, const req_in *);
void do_unconf(sockaddr_u *, endpt *, const req_in *);
void set_sys_flag(sockaddr_u *, endpt *, const req_in *);
void clr_sys_flag(sockaddr_u *, endpt *, const req_in *);
void do_resaddflags(sockaddr_u *, endpt *, const req_in *);
void do_ressubflags(sockaddr_u *, endpt *, const req_in *);
void do_unrestrict(sockaddr_u *, endpt *, const req_in *);
void reset_stats(sockaddr_u *, endpt *, const req_in *);
void reset_peer(sockaddr_u *, endpt *, const req_in *);
void do_key_reread(sockaddr_u *, endpt *, const req_in *);
void trust_key(sockaddr_u *, endpt *, const req_in *);
void untrust_key(sockaddr_u *, endpt *, const req_in *);
void req_set_trap(sockaddr_u *, endpt *, const req_in *);
void req_clr_trap(sockaddr_u *, endpt *, const req_in *);
void set_request_keyid(sockaddr_u *, endpt *, const req_in *);
void set_control_keyid(sockaddr_u *, endpt *, const req_in *);
void set_clock_fudge(sockaddr_u *, endpt *, const req_in *);
void do_if_reload(sockaddr_u *, endpt *, const req_in *);

// Statistics groups of reset_stats, in the order they are cleared.
struct reset_entry {
    u_int32 flag;
    void (*handler)(void);
};
extern const reset_entry reset_entries[];

// ---- record conversions ----

// Seconds as signed 16.16, saturated at the ends of the range; NaN is 0.
inline s_fp req_sfp(double d)
{
    if (std::isnan(d))
        return 0;
    const double v = d * 65536.0;
    if (v >= 2147483647.0)
        return 2147483647;
    if (v <= -2147483648.0)
        return static_cast<s_fp>(-2147483647 - 1);
    return static_cast<s_fp>(v);
}

// Seconds as unsigned 16.16, saturated; negative and NaN are 0.
inline u_fp req_ufp(double d)
{
    if (std::isnan(d) || d <= 0.0)
        return 0;
    const double v = d * 65536.0;
    if (v >= 4294967295.0)
        return 0xffffffffu;
    return static_cast<u_fp>(v);
}

// An interval in seconds as l_fp, saturated at +-2^31 s; NaN is 0.
inline l_fp req_lfp(double d)
{
    if (std::isnan(d))
        return l_fp{};
    if (d >= 2147483648.0)
        return lfp_from_u64(0x7fffffffffffffffull);
    if (d <= -2147483648.0)
        return lfp_from_u64(0x8000000000000000ull);
    return lfp_from_double(d);
}

// An IPv4 socket address (host-order address) with port 123.
sockaddr_u req_addr4(u_int32 addr);
// An IPv6 socket address from 16 octets with port 123.
sockaddr_u req_addr6(const u_char *addr6);

// The association's local address as the records carry it: IPv4 form
// (host order) and IPv6 form (16 octets into out).
u_int32 peer_local_addr4(const struct peer *p);
void peer_local_addr6(const struct peer *p, u_char *out);
// The record flag bits of an association; iburst (0x100) only when asked.
u_int16 peer_record_flags(const struct peer *p, bool with_iburst);
// The filter's order entry i as info_peer reports it, given the next slot.
inline u_int8 filter_order_column(int nextpt, int order_entry)
{
    int v = nextpt + 7 - order_entry;
    if (v > 7)
        v -= 8;
    return static_cast<u_int8>(v);
}

#endif
