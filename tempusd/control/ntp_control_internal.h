// Inside the mode 6 server: the response context the checks, the handlers
// and the reply builder share, the builder and its value formatters, the
// request item reader, the variable tables and the handlers. Only the
// control module's files and its tests include this.
#ifndef NTP_CONTROL_INTERNAL_H
#define NTP_CONTROL_INTERNAL_H

#include <cstddef>
#include <string>

#include "ntp_control.h"
#include "ntp_control_server.h"
#include "ntp_fp.h"
#include "ntp_net.h"
#include "ntp_types.h"

struct peer;
struct recvbuf;
struct interface;
typedef struct interface endpt;

// Room behind the largest message for a digest the key store may produce,
// so that building a MAC never writes outside the buffer.
#define CTL_MAC_SPARE 64

// One exchange: the request being answered and the fragment being built.
// A request gets one; an asynchronous event message needs one of its own,
// so that an event raised while a reply is being built cannot disturb it.
struct ctl_response {
    union {
        ntp_control rpkt;  // the fragment being built
        u_int32 words[(CTL_MAX_MSG_LEN + CTL_MAC_SPARE) / 4];
    };
    sockaddr_u *rmt_addr;   // the requester
    endpt *lcl_inter;       // the endpoint every reply goes out of
    u_char res_version;     // the request's version, echoed
    u_char res_opcode;      // the request's operation code
    associd_t res_associd;  // the request's association identifier
    int res_offset;         // data offset of the fragment being built
    u_short res_frags;      // number of the fragment being built, from 1
    bool res_async;         // an asynchronous event message
    bool res_authenticate;  // the request carried a MAC: replies get one
    bool res_authokay;      // the MAC verified
    keyid_t res_keyid;      // the request's key (0 after a failed check)
    u_char *datapt;         // next free data octet of the fragment
    u_char *dataend;        // end of its 468 data octets
    bool datanotbinflag;    // text items were put into the fragment
    int datalinelen;        // length of the current text line
    const u_char *reqpt;    // next unread octet of the request's data
    const u_char *reqend;   // end of the request's data
    bool res_done;          // an error reply ended the exchange

    // Empties the fragment's data.
    void start_data() noexcept
    {
        datapt = rpkt.u.data;
        dataend = rpkt.u.data + CTL_MAX_DATA_LEN;
    }
};

// The exchange the builders and handlers work on.
extern ctl_response *ctl_ctx;

// Makes ctx the current exchange for the scope's life (an asynchronous
// message is built inside one while a request's stays untouched).
class ctl_context_scope {
public:
    explicit ctl_context_scope(ctl_response *ctx) noexcept : saved_(ctl_ctx) { ctl_ctx = ctx; }
    ~ctl_context_scope() { ctl_ctx = saved_; }
    ctl_context_scope(const ctl_context_scope &) = delete;
    ctl_context_scope &operator=(const ctl_context_scope &) = delete;

private:
    ctl_response *saved_;
};

// ---- replies ----

// Sends an error reply with code errcode; the exchange ends with it.
void ctl_error(u_char errcode);
// Appends one item of dlen octets (bin: binary, no separators).
void ctl_putdata(const char *dp, unsigned dlen, int bin);
// Completes and sends the fragment; more is 0 for the last, CTL_MORE otherwise.
void ctl_flushpkt(u_char more);

// Value formatters: each appends one "tag=value" item.
void ctl_putstr(const char *tag, const char *data, size_t len);
void ctl_putunqstr(const char *tag, const char *data, size_t len);
void ctl_putdblf(const char *tag, const char *fmt, double d);
void ctl_putuint(const char *tag, u_long uval);
void ctl_putint(const char *tag, long ival);
void ctl_puthex(const char *tag, u_long uval);
void ctl_putts(const char *tag, const l_fp *ts);
void ctl_putfs(const char *tag, tstamp_t uval);
void ctl_putadr(const char *tag, u_int32 addr32, const sockaddr_u *addr);
void ctl_putrefid(const char *tag, u_int32 refid);
void ctl_putarray(const char *tag, const double *arr, int start);

#define ctl_def_dbl_fmt "%.3f"
#define ctl_def_dbl6_fmt "%.6f"
#define ctl_def_sfp_fmt "%g"

// ---- request items ----

// The next request item matched against var_list: its row (*data gets the
// value text), the table's end row when no row has that name (the item is
// left for a second table), none at the end of the items, or &ctl_item_bad
// after an over-long value was answered with an error (the handler stops).
const ctl_var *ctl_getitem(const ctl_var *var_list, char **data);
extern const ctl_var ctl_item_bad;

// ---- variables ----

extern const ctl_var sys_var[];
extern const ctl_var peer_var[];
extern const ctl_var clock_var[];
extern const u_char def_sys_var[];
extern const u_char def_peer_var[];
extern const u_char def_clock_var[];

#define CS_MAXCODE 96  // the highest system variable code
#define CP_MAXCODE 58  // the highest association variable code
#define CC_MAXCODE 13  // the highest clock variable code

// Append one system, association or clock variable; unknown codes append nothing.
void ctl_putsys(int varid);
void ctl_putpeer(int id, struct peer *p);
void ctl_putclock(int id, struct refclockstat *pcs, int mustput);

// Reads the operating system's identification for "system" and "processor".
void ctl_read_utsname(void);
// Forgets the kernel values read for this second (tests; a new start).
void ctl_forget_kernel_read(void);

// ---- handlers (the dispatch table's rows) ----

void control_unspec(struct recvbuf *rbufp, int restrict_mask);
void read_status(struct recvbuf *rbufp, int restrict_mask);
void read_variables(struct recvbuf *rbufp, int restrict_mask);
void write_variables(struct recvbuf *rbufp, int restrict_mask);
void read_clockstatus(struct recvbuf *rbufp, int restrict_mask);
void write_clockstatus(struct recvbuf *rbufp, int restrict_mask);

void set_trap(struct recvbuf *rbufp, int restrict_mask);
void unset_trap(struct recvbuf *rbufp, int restrict_mask);
void configure(struct recvbuf *rbufp, int restrict_mask);
void save_config(struct recvbuf *rbufp, int restrict_mask);
void read_mru_list(struct recvbuf *rbufp, int restrict_mask);
void read_ordlist(struct recvbuf *rbufp, int restrict_mask);
void req_nonce(struct recvbuf *rbufp, int restrict_mask);

// ---- traps and event messages ----

#define CS_MAXCODE_ASYNC 19  // system variables of an event message ("leap" to "sys_var_list")
#define CP_MAXCODE_ASYNC 50  // association variables of one (no Autokey values)

// Frees every trap slot (start-up).
void ctl_clear_traps(void);
// Sends the asynchronous fragment c (sendlen octets) to every trap holder.
void ctl_send_async(ctl_response &c, size_t sendlen, u_char more);
// The event message of event err to the trap holders, when there are any.
void ctl_report_to_traps(int err, struct peer *peer);

// ---- nonces and the long lists ----

struct mon_data;
struct restrict_u_tag;

// The 32-bit value a nonce carries for addr and the time stamp; *ok is
// false when no strong salt could be had.
u_int32 derive_nonce(sockaddr_u *addr, u_int32 ts_i, u_int32 ts_f, bool *ok);
// The nonce text for the request's source and receive time; false: none.
bool generate_nonce(struct recvbuf *rbufp, char *nonce, size_t nonce_octets);
// 1 when the nonce was made for this source less than 16 s ago.
int validate_nonce(const char *pnonce, struct recvbuf *rbufp);
// Appends one decoy item with index indx.
void send_random_tag_value(int indx);
// One recently-seen entry's six items in a random order.
void send_mru_entry(struct mon_data *mon, int count);
// One endpoint's twelve items in a random order, then a decoy.
void send_ifstats_entry(endpt *la, u_int ifnum);
// One restriction entry's four items in a random order, then a decoy.
void send_restrict_entry(struct restrict_u_tag *pres, int ipv6, u_int idx);
void send_restrict_list(struct restrict_u_tag *pres, int ipv6, u_int *pidx);
void sockaddrs_from_restrict_u(sockaddr_u *psaA, sockaddr_u *psaM, struct restrict_u_tag *pres,
                               int ipv6);
void read_ifstats(struct recvbuf *rbufp);
void read_addr_restrictions(struct recvbuf *rbufp);

// The logged copy of run-time configuration text: the Autokey password
// masked, control characters escaped.
std::string remote_config_log_text(const char *text, size_t len);

// One row of the dispatch table; code -1 ends it.
struct ctl_proc {
    short control_code;
    u_short flags;  // AUTH: only for requests verified with the control key
    void (*handler)(struct recvbuf *rbufp, int restrict_mask);
};
#define NOAUTH 0
#define AUTH 1
extern const ctl_proc control_codes[];

#endif
