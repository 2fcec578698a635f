// The mode 6 control message as it travels: the record, its limits, the
// operation codes, error codes and status-word layouts. The daemon's
// control server and the query program both build and read messages
// through these names, so the two sides cannot drift apart. Everything
// multi-octet on the wire is big-endian; the record keeps its fields in
// network order and the accessors below convert.
#ifndef NTP_CONTROL_H
#define NTP_CONTROL_H

#include <arpa/inet.h>

#include <cstddef>
#include <cstring>

#include "ntp_status.h"
#include "ntp_types.h"

// ---- sizes ----

#define CTL_HEADER_LEN 12     // octets before the data
#define CTL_MAX_DATA_LEN 468  // data octets one fragment may carry
#define CTL_BODY_LEN 504      // data, padding and the MAC of the largest message
#define CTL_MAX_MSG_LEN (CTL_HEADER_LEN + CTL_BODY_LEN)  // 516: the largest datagram
#define CTL_MAX_VALUE_LEN 127                            // characters of one request value
#define CTL_MIN_MAC_LEN 4                                // a MAC of the key identifier alone
#define CTL_MAX_MAC_LEN 24  // key identifier and the longest digest (20)

// One control message. sequence, status, associd, offset and count are
// kept in network order: read them with ctl_get16, store with ctl_put16.
struct ntp_control {
    u_char li_vn_mode;  // leap (bits 7-6), version (5-3), mode 6 (2-0)
    u_char r_m_e_op;    // response, error and more bits, operation code
    u_short sequence;   // chosen by the requester, echoed in replies
    u_short status;     // status word, or error code in the high octet
    u_short associd;    // association the message is about, 0 the system
    u_short offset;     // octet offset of this fragment's data in the reply
    u_short count;      // data octets in this message (no padding, no MAC)
    union {
        u_char data[CTL_BODY_LEN];
        u_int32 u32[CTL_BODY_LEN / 4];
    } u;
};

static_assert(sizeof(ntp_control) == CTL_MAX_MSG_LEN, "a control message is at most 516 octets");
static_assert(offsetof(ntp_control, sequence) == 2 && offsetof(ntp_control, status) == 4 &&
                  offsetof(ntp_control, associd) == 6 && offsetof(ntp_control, offset) == 8 &&
                  offsetof(ntp_control, count) == 10 && offsetof(ntp_control, u) == CTL_HEADER_LEN,
              "header fields at their wire offsets");

// ---- big-endian accessors ----

// A 16-bit header field as the host value.
inline u_short ctl_get16(u_short wire) noexcept { return ntohs(wire); }
// A host value as the 16-bit header field.
inline u_short ctl_put16(unsigned host) noexcept { return htons(static_cast<u_short>(host)); }
// The 16-bit big-endian number at p.
inline u_short ctl_get_be16(const u_char *p) noexcept
{
    return static_cast<u_short>((p[0] << 8) | p[1]);
}
// Stores v big-endian at p.
inline void ctl_put_be16(u_char *p, u_short v) noexcept
{
    p[0] = static_cast<u_char>(v >> 8);
    p[1] = static_cast<u_char>(v);
}
// The 32-bit big-endian number at p (key identifiers of MACs).
inline u_int32 ctl_get_be32(const u_char *p) noexcept
{
    return (static_cast<u_int32>(p[0]) << 24) | (static_cast<u_int32>(p[1]) << 16) |
           (static_cast<u_int32>(p[2]) << 8) | p[3];
}
// Stores v big-endian at p.
inline void ctl_put_be32(u_char *p, u_int32 v) noexcept
{
    p[0] = static_cast<u_char>(v >> 24);
    p[1] = static_cast<u_char>(v >> 16);
    p[2] = static_cast<u_char>(v >> 8);
    p[3] = static_cast<u_char>(v);
}
// The message's octets.
inline u_char *ctl_octets(ntp_control *m) noexcept { return reinterpret_cast<u_char *>(m); }
inline const u_char *ctl_octets(const ntp_control *m) noexcept
{
    return reinterpret_cast<const u_char *>(m);
}

// ---- the second octet ----

#define CTL_RESPONSE 0x80  // a reply (or asynchronous message)
#define CTL_ERROR 0x40     // an error reply: the code is in the status word
#define CTL_MORE 0x20      // more fragments of this reply follow
#define CTL_OP_MASK 0x1f   // the operation code

#define CTL_ISRESPONSE(r_m_e_op) (((r_m_e_op)&CTL_RESPONSE) != 0)
#define CTL_ISMORE(r_m_e_op) (((r_m_e_op)&CTL_MORE) != 0)
#define CTL_ISERROR(r_m_e_op) (((r_m_e_op)&CTL_ERROR) != 0)
#define CTL_OP(r_m_e_op) ((r_m_e_op)&CTL_OP_MASK)

// ---- operation codes ----

#define CTL_OP_UNSPEC 0           // status word only
#define CTL_OP_READSTAT 1         // status, or the association list with id 0
#define CTL_OP_READVAR 2          // system (id 0) or association variables
#define CTL_OP_WRITEVAR 3         // write system variables (authenticated)
#define CTL_OP_READCLOCK 4        // reference-clock variables
#define CTL_OP_WRITECLOCK 5       // write reference-clock variables (always refused)
#define CTL_OP_SETTRAP 6          // register for asynchronous event messages
#define CTL_OP_ASYNCMSG 7         // an asynchronous event message (never a request)
#define CTL_OP_CONFIGURE 8        // one line of run-time configuration (authenticated)
#define CTL_OP_SAVECONFIG 9       // save the running configuration (authenticated)
#define CTL_OP_READ_MRU 10        // page through the recently-seen list
#define CTL_OP_READ_ORDLIST_A 11  // interface or restriction table (authenticated)
#define CTL_OP_REQ_NONCE 12       // a nonce for reading the recently-seen list
#define CTL_OP_UNSETTRAP 31       // cancel the requester's trap

// ---- error codes (high octet of the status word of an error reply) ----

#define CERR_UNSPEC 0      // unspecified
#define CERR_PERMISSION 1  // permission denied
#define CERR_BADFMT 2      // bad format
#define CERR_BADOP 3       // bad operation code
#define CERR_BADASSOC 4    // unknown association
#define CERR_UNKNOWNVAR 5  // unknown variable
#define CERR_BADVALUE 6    // bad value
#define CERR_RESTRICT CERR_PERMISSION

// The status word of an error reply for code err, and the code of one.
#define CTL_ERR_STATUS(err) (static_cast<u_short>(((err)&0xff) << 8))
#define CTL_ERR_CODE(status) (((status) >> 8) & 0xff)

// ---- status words (host order; the bit names are in ntp_status.h) ----

// System: leap indicator (15-14), clock source (13-8), event count (7-4),
// last event (3-0).
#define CTL_SYS_STATUS(li, source, nevnt, evnt)                                                \
    (static_cast<u_short>((((li)&0x3) << 14) | (((source)&0x3f) << 8) | (((nevnt)&0xf) << 4) | \
                          ((evnt)&0xf)))
#define CTL_SYS_LI(status) (((status) >> 14) & 0x3)
#define CTL_SYS_SOURCE(status) (((status) >> 8) & 0x3f)
#define CTL_SYS_NEVNT(status) (((status) >> 4) & 0xf)
#define CTL_SYS_EVENT(status) ((status)&0xf)

// Association: status byte (15-8: CTL_PST_* bits and the selection code in
// 10-8), event count (7-4), last event without its association bit (3-0).
#define CTL_PEER_STATUS(pst, nevnt, evnt) \
    (static_cast<u_short>((((pst)&0xff) << 8) | (((nevnt)&0xf) << 4) | ((evnt)&0xf)))
#define CTL_PEER_STATVAL(status) (((status) >> 8) & 0xff)
#define CTL_PEER_SEL(status) (((status) >> 8) & 0x7)
#define CTL_PEER_NEVNT(status) (((status) >> 4) & 0xf)
#define CTL_PEER_EVENT(status) ((status)&0xf)

// Reference clock: last event (7-4) and current status (3-0); the high
// octet is 0.
#define CTL_CLK_STATUS(lastevent, current) \
    (static_cast<u_short>((((lastevent)&0xf) << 4) | ((current)&0xf)))
#define CTL_CLK_LASTEVENT(status) (((status) >> 4) & 0xf)
#define CTL_CLK_CURRENT(status) ((status)&0xf)

// ---- where the MAC goes ----

// The header and count data octets padded to a multiple of 8: where the
// key identifier of a MAC begins, in requests and in replies.
inline size_t ctl_mac_offset(size_t count) noexcept
{
    return (CTL_HEADER_LEN + count + 7) & ~static_cast<size_t>(7);
}
// The header and count data octets padded to a multiple of 4: the length
// of a message without MAC.
inline size_t ctl_padded_len(size_t count) noexcept
{
    return (CTL_HEADER_LEN + count + 3) & ~static_cast<size_t>(3);
}

#endif
