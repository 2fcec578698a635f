// The NTP message as it travels and as it is held in memory, the
// association record, and the protocol constants and flag words that the
// daemon, clockprobe and clockstep share.
#ifndef NTP_H
#define NTP_H

#include <arpa/inet.h>
#include <openssl/types.h>

#include <cstddef>
#include <cstring>

#include "ntp_fp.h"
#include "ntp_net.h"
#include "ntp_types.h"

typedef signed char s_char;

struct addrinfo;
struct refclockproc;
struct cert_info;
struct pkey_info;
struct interface;
typedef struct interface endpt;

// ---- protocol constants ----

#define NTP_PORT 123          // UDP port of the protocol
#define NTP_VERSION 4         // the version this host speaks
#define NTP_OLDVERSION 1      // the oldest version still accepted
#define NTP_MINPOLL 3         // smallest poll exponent anyone may use (8 s)
#define NTP_MAXPOLL 17        // largest poll exponent (36.4 h)
#define NTP_MINDPOLL 6        // default minimum poll exponent (64 s)
#define NTP_MAXDPOLL 10       // default maximum poll exponent (1024 s)
#define NTP_RETRY 3           // polls at minpoll spacing granted to a burst attempt
#define NTP_BURST 8           // most packets in a burst
#define NTP_UNREACH 10        // polls without reply before an association times out
#define NTP_SHIFT 8           // stages of the clock filter
#define NTP_MAXKEY 65535      // highest symmetric key identifier; above: Autokey
#define NTP_MAXSTRATUM 16     // the unspecified stratum inside the daemon
#define STRATUM_UNSPEC 16     // stratum of a host that has no time (in memory)
#define STRATUM_PKT_UNSPEC 0  // the same on the wire
#define STRATUM_REFCLOCK 0    // stratum a reference clock itself is given
#define MAXDISPERSE 16.0      // dispersion ceiling, seconds
#define MAXDISTANCE 1.5       // default selection threshold on root distance, s
#define MINDISPERSE 0.001     // default minimum dispersion increment, s
#define NTP_HASH_SIZE 128     // buckets of the association hashes
#define NTP_HASH_MASK 127     // a hash value AND this picks the bucket
#define INIT_PEER_ALLOC 8     // association records in static storage
#define INC_PEER_ALLOC 4      // records added each time the free list runs dry

// ---- leap indicator ----

#define LEAP_NOWARNING 0  // no warning
#define LEAP_ADDSECOND 1  // the last minute of the day has 61 seconds
#define LEAP_DELSECOND 2  // the last minute of the day has 59 seconds
#define LEAP_NOTINSYNC 3  // alarm: the sender is not synchronised

// ---- modes: packet modes 0-7; host mode 6 is the broadcast client ----

#define MODE_UNSPEC 0     // unspecified (version 1: a client request)
#define MODE_ACTIVE 1     // symmetric active
#define MODE_PASSIVE 2    // symmetric passive
#define MODE_CLIENT 3     // client
#define MODE_SERVER 4     // server
#define MODE_BROADCAST 5  // broadcast server
#define MODE_CONTROL 6    // control message (packet mode only)
#define MODE_PRIVATE 7    // private request (packet mode only)
#define MODE_BCLIENT 6    // broadcast client (host mode only)

// ---- actions of the association-mode matrix AM (what reception does) ----

#define AM_ERR -1      // error: drop the packet
#define AM_NOMATCH 0   // no match for this association
#define AM_PROCPKT 1   // process the packet
#define AM_FXMIT 3     // answer at once, statelessly
#define AM_MANYCAST 4  // a response to a manycast or pool solicitation
#define AM_NEWPASS 5   // make a symmetric passive association
#define AM_NEWBCL 6    // make a broadcast client association
#define AM_MODES 7     // rows and columns of AM (modes 0-6)

// ---- association flags (peer.flags) ----

#define FLAG_CONFIG 0x0001     // configured
#define FLAG_PREEMPT 0x0002    // may be demobilised
#define FLAG_AUTHENTIC 0x0004  // the latest packet was authenticated
#define FLAG_REFCLOCK 0x0008   // reference clock
#define FLAG_BC_VOL 0x0010     // broadcast client still measuring the delay
#define FLAG_PREFER 0x0020     // prefer
#define FLAG_BURST 0x0040      // burst
#define FLAG_PPS 0x0080        // disciplined by a pulse-per-second signal
#define FLAG_IBURST 0x0100     // iburst
#define FLAG_NOSELECT 0x0200   // noselect
#define FLAG_TRUE 0x0400       // true
#define FLAG_SKEY 0x0800       // autokey
#define FLAG_XLEAVE 0x1000     // xleave
#define FLAG_XB 0x2000         // interleaved broadcast server
#define FLAG_XBOGUS 0x4000     // interleave error
#define FLAG_ASSOC 0x8000      // Autokey values signed and ready to send

// ---- cast flags (peer.cast_flags) ----

#define MDF_UCAST 0x01  // unicast
#define MDF_MCAST 0x02  // multicast (broadcast mode to a multicast address)
#define MDF_BCAST 0x04  // broadcast
#define MDF_POOL 0x08   // pool prototype
#define MDF_ACAST 0x10  // manycast prototype
#define MDF_BCLNT 0x20  // broadcast client
#define MDF_UCLNT 0x40  // client made from a manycast or pool response
// Associations that only send (their replies make other associations).
#define MDF_TXONLY_MASK (MDF_ACAST | MDF_POOL | MDF_BCAST | MDF_MCAST)

// ---- header and distance test bits (peer.flash) ----

inline constexpr int pkt_dup = 0x0001;       // duplicate transmit time stamp
inline constexpr int pkt_bogus = 0x0002;     // origin matches no packet sent
inline constexpr int pkt_unsync = 0x0004;    // a required time stamp is zero
inline constexpr int pkt_denied = 0x0008;    // access denied (display only)
inline constexpr int pkt_auth = 0x0010;      // authentication failed, or crypto-NAK
inline constexpr int pkt_stratum = 0x0020;   // server unsynchronised or stratum out of range
inline constexpr int pkt_header = 0x0040;    // root delay / 2 + root dispersion too large
inline constexpr int pkt_autokey = 0x0080;   // Autokey key sequence not verified
inline constexpr int pkt_crypto = 0x0100;    // Autokey protocol error
inline constexpr int peer_stratum = 0x0200;  // stratum or synchronisation test failed
inline constexpr int peer_dist = 0x0400;     // distance too large
inline constexpr int peer_loop = 0x0800;     // synchronisation loop
inline constexpr int peer_unreach = 0x1000;  // unreachable or noselect

// ---- the packet ----

#define LEN_PKT_NOMAC 48  // header octets
#define MAX_MAC_LEN 24    // key identifier and the longest digest (20)
#define MIN_MAC_LEN 4     // key identifier alone: a crypto-NAK
#define MAX_MD5_LEN 20    // key identifier and an MD5 digest
#define NTP_MAXEXTEN 512  // 32-bit words of the extension area
#define LEN_PKT_MAX 2120  // the largest message the record holds

// One NTP message in wire order. The header fields are kept in network
// byte order. Extension fields begin at exten[0]; the key identifier and
// digest follow the last extension field directly, as on the wire, so
// they sit inside exten when the extensions are short and reach into mac
// only when the extension area is full. Their place is therefore always
// the message length minus the MAC length, reached with the pkt_* octet
// helpers below, never through a fixed member.
struct pkt {
    u_char li_vn_mode;            // leap (bits 7-6), version (5-3), mode (2-0)
    u_char stratum;               // 0 on the wire means unspecified
    u_char ppoll;                 // poll exponent, log2 s
    s_char precision;             // clock precision, log2 s
    s_fp rootdelay;               // 16.16 seconds, signed
    u_fp rootdisp;                // 16.16 seconds, unsigned
    u_int32 refid;                // reference identifier
    l_fp reftime;                 // last set or corrected
    l_fp org;                     // origin time stamp
    l_fp rec;                     // receive time stamp
    l_fp xmt;                     // transmit time stamp
    u_int32 exten[NTP_MAXEXTEN];  // extension fields, then key identifier
    u_char mac[MAX_MAC_LEN];      // room for the key identifier and digest
};

static_assert(sizeof(pkt) == LEN_PKT_MAX, "the packet record is 2120 octets");
static_assert(offsetof(pkt, rootdelay) == 4 && offsetof(pkt, refid) == 12 &&
                  offsetof(pkt, reftime) == 16 && offsetof(pkt, org) == 24 &&
                  offsetof(pkt, rec) == 32 && offsetof(pkt, xmt) == 40,
              "header fields at their wire offsets");
static_assert(offsetof(pkt, exten) == LEN_PKT_NOMAC, "extensions follow the header");
static_assert(offsetof(pkt, mac) == LEN_PKT_NOMAC + 4 * NTP_MAXEXTEN, "mac closes the record");

// Fields of the first octet.
#define PKT_LEAP(li_vn_mode) (((li_vn_mode) >> 6) & 0x3)
#define PKT_VERSION(li_vn_mode) (((li_vn_mode) >> 3) & 0x7)
#define PKT_MODE(li_vn_mode) ((li_vn_mode)&0x7)
// The first octet made of leap indicator, version and mode.
#define PKT_LI_VN_MODE(li, vn, md) \
    (static_cast<u_char>((((li)&0x3) << 6) | (((vn)&0x7) << 3) | ((md)&0x7)))

// Stratum between memory (16 unspecified) and wire (0 unspecified).
#define STRATUM_TO_PKT(s) (static_cast<u_char>(((s) == STRATUM_UNSPEC) ? STRATUM_PKT_UNSPEC : (s)))
#define PKT_TO_STRATUM(s) (static_cast<u_char>(((s) == STRATUM_PKT_UNSPEC) ? STRATUM_UNSPEC : (s)))

// Time stamps between host l_fp (h) and wire order (n), word by word.
#define HTONL_FP(h, n)                \
    do {                              \
        (n)->l_ui = htonl((h)->l_ui); \
        (n)->l_uf = htonl((h)->l_uf); \
    } while (0)
#define NTOHL_FP(n, h)                \
    do {                              \
        (h)->l_ui = ntohl((n)->l_ui); \
        (h)->l_uf = ntohl((n)->l_uf); \
    } while (0)

// 16.16 values between host and wire order.
#define HTONS_FP(x) (htonl(x))
#define NTOHS_FP(x) (ntohl(x))

// A double of seconds as the wire's signed 16.16 (root delay).
inline s_fp pkt_sfp_from_double(double d) noexcept
{
    return static_cast<s_fp>(htonl(static_cast<u_int32>(DTOFP(d))));
}

// A double of seconds as the wire's unsigned 16.16 (root dispersion).
inline u_fp pkt_ufp_from_double(double d) noexcept { return htonl(DTOUFP(d)); }

// The wire's signed 16.16 as a double of seconds.
inline double pkt_sfp_to_double(s_fp n) noexcept
{
    return FPTOD(static_cast<s_fp>(ntohl(static_cast<u_int32>(n))));
}

// The wire's unsigned 16.16 as a double of seconds.
inline double pkt_ufp_to_double(u_fp n) noexcept { return UFPTOD(ntohl(n)); }

// The message's octets (what is sent and what a receive buffer holds).
inline u_char *pkt_octets(pkt *p) noexcept { return reinterpret_cast<u_char *>(p); }
inline const u_char *pkt_octets(const pkt *p) noexcept
{
    return reinterpret_cast<const u_char *>(p);
}

// The 32-bit word at octet offset off, network order read as host value;
// the caller keeps off + 4 within LEN_PKT_MAX.
inline u_int32 pkt_get_u32(const pkt *p, size_t off) noexcept
{
    u_int32 n;
    std::memcpy(&n, pkt_octets(p) + off, sizeof n);
    return ntohl(n);
}

// Stores v in network order at octet offset off (within LEN_PKT_MAX).
inline void pkt_put_u32(pkt *p, size_t off, u_int32 v) noexcept
{
    const u_int32 n = htonl(v);
    std::memcpy(pkt_octets(p) + off, &n, sizeof n);
}

// The key identifier of a MAC that starts at octet offset mac_off.
inline keyid_t pkt_keyid_at(const pkt *p, size_t mac_off) noexcept
{
    return pkt_get_u32(p, mac_off);
}

// Writes the key identifier of a MAC starting at octet offset mac_off.
inline void pkt_set_keyid_at(pkt *p, size_t mac_off, keyid_t keyid) noexcept
{
    pkt_put_u32(p, mac_off, keyid);
}

// ---- Autokey records the association carries ----

// A signed Autokey value; the fields are kept in network order.
struct value {
    u_int32 tstamp;  // time stamp of the value
    u_int32 fstamp;  // file stamp
    u_int32 vallen;  // octets of the value
    u_char *ptr;     // the value, on the heap
    u_int32 siglen;  // octets of the signature
    u_char *sig;     // the signature, on the heap
};

// Head of an Autokey extension field as the receive path reads it; the
// value follows vallen.
struct exten {
    u_int32 opcode;   // response, error, version, message code, length
    u_int32 associd;  // association identifier
    u_int32 tstamp;   // time stamp
    u_int32 fstamp;   // file stamp
    u_int32 vallen;   // octets of the value
};

// The autokey values of a server's key list.
struct autokey {
    keyid_t key;  // last key identifier of the list
    int32 seq;    // its sequence number
};

// ---- the association ----

struct peer {
    // links and identity
    struct peer *p_link;           // next in peer_list or in the free list
    struct peer *adr_link;         // next in its address bucket
    struct peer *aid_link;         // next in its identifier bucket
    struct peer *ilink;            // next on the same local endpoint
    sockaddr_u srcadr;             // remote address and port
    char *hostname;                // pool name (pool associations only)
    struct addrinfo *addrs;        // addresses the pool name resolved to
    struct addrinfo *ai;           // the next of them to use
    endpt *dstadr;                 // local endpoint, or none
    associd_t associd;             // association identifier, never 0
    u_char version;                // protocol version sent
    u_char hmode;                  // host mode
    u_char hpoll;                  // current poll exponent
    u_char minpoll;                // its lower bound
    u_char maxpoll;                // its upper bound
    u_int flags;                   // FLAG_*
    u_char cast_flags;             // MDF_*
    u_char last_event;             // last association event
    u_char num_events;             // events since the status word was read
    u_int32 ttl;                   // time-to-live index; a clock's mode
    char *ident;                   // Autokey group name
    struct refclockproc *procptr;  // reference-clock state
    u_char refclktype;             // clock type
    u_char refclkunit;             // clock unit
    u_char sstclktype;             // clock type shown to the control server

    // values of the latest packet or clock sample
    u_char leap;
    u_char pmode;
    u_char stratum;
    u_char ppoll;
    s_char precision;
    double rootdelay;
    double rootdisp;
    u_int32 refid;
    l_fp reftime;
    keyid_t keyid;  // key used to send

    // protocol state, cleared as one block by peer_clear (opcode up to update)
    u_int32 opcode;        // last Autokey request sent
    associd_t assoc;       // the remote's association identifier
    u_int32 crypto;        // Autokey status word
    EVP_PKEY *pkey;        // the remote's public key
    const EVP_MD *digest;  // its signature digest
    char *subject;         // certificate subject
    char *issuer;          // certificate issuer
    struct cert_info *xinfo;
    keyid_t pkeyid;  // last verified session key
    keyid_t hcookie;
    keyid_t pcookie;  // cookie shared with the server
    struct pkey_info *ident_pkey;
    BIGNUM *iffval;
    BIGNUM *grpkey;
    struct value cookval;
    struct value recval;  // its data is a struct autokey
    struct exten *cmmd;   // response owed to the remote
    u_long refresh;       // when the Autokey values must be refreshed
    keyid_t *keylist;     // session keys of the coming polls
    int keynumber;
    struct value encrypt;
    struct value sndval;
    u_char status;  // selection state 0-7
    u_char new_status;
    u_char reach;  // reachability shift register
    int flash;     // header and distance test bits
    u_long epoch;  // time of the latest accepted sample
    int burst;     // packets left in the burst
    int retry;     // retries left
    int flip;      // interleave state
    int filter_nextpt;
    double filter_delay[NTP_SHIFT];
    double filter_offset[NTP_SHIFT];
    double filter_disp[NTP_SHIFT];
    u_long filter_epoch[NTP_SHIFT];
    u_char filter_order[NTP_SHIFT];
    l_fp rec;
    l_fp xmt;
    l_fp dst;
    l_fp aorg;
    l_fp borg;
    double offset;
    double delay;
    double jitter;
    double disp;
    double xleave;
    double bias;
    double t21;
    int t21_bytes;
    int t21_last;
    double r21;
    double t34;
    int t34_bytes;
    double r34;

    // timers and counters, kept across peer_clear
    u_long update;    // time of the latest clock update
    int unreach;      // polls since last reachable
    int throttle;     // packet-rate throttle, seconds
    u_long outdate;   // last poll
    u_long nextdate;  // next poll
    u_long timereset;
    u_long timereceived;
    u_long timereachable;
    u_long sent;
    u_long received;
    u_long processed;
    u_long badauth;
    u_long bogusorg;
    u_long oldpkt;
    u_long seldisptoolarge;
    u_long selbroken;
};

// The block of the association that peer_clear zeroes: [CLEAR_TO_ZERO,
// END_CLEAR_TO_ZERO) in octets from the start of the record.
#define CLEAR_TO_ZERO(p) (reinterpret_cast<char *>(&(p)->opcode))
#define END_CLEAR_TO_ZERO(p) (reinterpret_cast<char *>(&(p)->update))
#define LEN_CLEAR_TO_ZERO(p) (END_CLEAR_TO_ZERO(p) - CLEAR_TO_ZERO(p))

// A reference-clock pseudo address (IPv4 127.127.0.0/16).
#define ISREFCLOCKADR(srcadr) (IS_IPV4(srcadr) && (SRCADR(srcadr) & 0xffff0000u) == 0x7f7f0000u)

#endif
