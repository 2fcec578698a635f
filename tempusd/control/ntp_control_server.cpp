// The mode 6 control server's front: every request's checks in a fixed
// order, its MAC against the control key, the dispatch by operation code,
// the error reply, the counters and the start-up.
#include <cstring>

#include "ntp.h"
#include "ntp_control_internal.h"
#include "ntp_control_server.h"
#include "ntp_io.h"
#include "ntp_keys.h"
#include "ntp_proto.h"
#include "ntp_stdlib.h"
#include "ntp_syslog.h"
#include "ntp_timer.h"
#include "recvbuff.h"

// A request for an AUTH handler must carry a MAC made with exactly this key; one verified under
// another trusted key is still refused with CERR_PERMISSION.
keyid_t ctl_auth_keyid;

u_long ctltimereset;
u_long numctlreq;
u_long numctlbadpkts;
u_long numctlresponses;
u_long numctlfrags;
u_long numctlerrors;
u_long numctltooshort;
u_long numctlinputresp;
u_long numctlinputfrag;
u_long numctlinputerr;
u_long numctlbadoffset;
u_long numctlbadversion;
u_long numctldatatooshort;
u_long numctlbadop;
u_long numasyncmsgs;

namespace {

// The exchange of the request being answered.
ctl_response request_ctx;

}  // namespace

// The exchange that ctl_putdata, ctl_flushpkt, ctl_error and ctl_getitem work on. They take no
// context argument, so whoever builds a message must first point this at its own exchange, as
// process_control and ctl_report_to_traps do with a ctl_context_scope.
ctl_response *ctl_ctx = &request_ctx;

// Searched from the top until code -1, so the end row must stay last. AUTH rows are gated in
// process_control before the handler runs; a NOAUTH handler has to apply any limit itself, as
// set_trap does with restrict_mask.
const ctl_proc control_codes[] = {
    {CTL_OP_UNSPEC, NOAUTH, control_unspec},      {CTL_OP_READSTAT, NOAUTH, read_status},
    {CTL_OP_READVAR, NOAUTH, read_variables},     {CTL_OP_WRITEVAR, AUTH, write_variables},
    {CTL_OP_READCLOCK, NOAUTH, read_clockstatus}, {CTL_OP_WRITECLOCK, NOAUTH, write_clockstatus},
    {CTL_OP_SETTRAP, NOAUTH, set_trap},           {CTL_OP_CONFIGURE, AUTH, configure},
    {CTL_OP_SAVECONFIG, AUTH, save_config},       {CTL_OP_READ_MRU, NOAUTH, read_mru_list},
    {CTL_OP_READ_ORDLIST_A, AUTH, read_ordlist},  {CTL_OP_REQ_NONCE, NOAUTH, req_nonce},
    {CTL_OP_UNSETTRAP, NOAUTH, unset_trap},       {-1, 0, nullptr},
};

void init_control(void)
{
    ctl_read_utsname();
    ctl_clr_stats();
    ctl_auth_keyid = 0;
    ctl_sys_last_event = EVNT_UNSPEC;
    ctl_sys_num_events = 0;
    ctl_clear_traps();
    ctl_forget_kernel_read();
    // Without this hook a trap would keep a pointer to an endpoint that has gone, and the next
    // event would be sent through it.
    io_endpoint_gone_hook = ctl_endpoint_gone;
}

void ctl_clr_stats(void)
{
    // Stamped together with the zeroing, so a reader can relate the counts to the time they cover,
    // current_time - ctltimereset.
    ctltimereset = current_time;
    numctlreq = 0;
    numctlbadpkts = 0;
    numctlresponses = 0;
    numctlfrags = 0;
    numctlerrors = 0;
    numctltooshort = 0;
    numctlinputresp = 0;
    numctlinputfrag = 0;
    numctlinputerr = 0;
    numctlbadoffset = 0;
    numctlbadversion = 0;
    numctldatatooshort = 0;
    numctlbadop = 0;
    numasyncmsgs = 0;
}

void ctl_error(u_char errcode)
{
    ctl_response &c = *ctl_ctx;
    if (c.res_done)
        return;  // one reply per request, whatever a handler does after
    // ctl_flushpkt tests the same flag, so no normal reply can follow the error. start_response
    // clears it for the next request.
    c.res_done = true;
    if (debug > 2)
        mprintf("sending control error %u\n", errcode);
    // Only the operation octet, status, offset and count are rewritten; version, sequence and
    // association id are still those start_response took from the request, which lets the
    // requester match the error to it.
    c.rpkt.r_m_e_op = static_cast<u_char>(CTL_RESPONSE | CTL_ERROR | (c.res_opcode & CTL_OP_MASK));
    c.rpkt.status = ctl_put16(CTL_ERR_STATUS(errcode));
    c.rpkt.offset = 0;
    // Text a handler had already put into the fragment is dropped: count is 0 and only the header
    // is sent.
    c.rpkt.count = 0;
    if (c.res_authenticate && sys_authenticate) {
        // The MAC goes right behind the header: count is 0 and nothing
        // is padded.
        const int maclen = authencrypt(c.res_keyid, c.words, CTL_HEADER_LEN);
        sendpkt(c.rmt_addr, c.lcl_inter, -2, reinterpret_cast<struct pkt *>(&c.rpkt),
                CTL_HEADER_LEN + maclen);
    } else {
        sendpkt(c.rmt_addr, c.lcl_inter, -3, reinterpret_cast<struct pkt *>(&c.rpkt),
                CTL_HEADER_LEN);
    }
    numctlerrors++;
}

namespace {

// Step 2: a response, a fragment, an error or an offset can never provoke
// a reply, or two servers could answer each other for ever.
bool bad_header(const u_char *octets, int len)
{
    // The tests do not stop at the first failure, so one datagram can raise several counters: one
    // with both the response and the more bit adds to numctlinputresp and numctlinputfrag.
    bool bad = false;
    if (len < CTL_HEADER_LEN) {
        numctltooshort++;
        bad = true;
    }
    // The flag bits are in octet 1, so even a datagram too short for the header is classified by
    // them once it has two octets.
    if (len >= 2) {
        const u_char op = octets[1];
        if (op & CTL_RESPONSE) {
            numctlinputresp++;
            bad = true;
        }
        if (op & CTL_MORE) {
            numctlinputfrag++;
            bad = true;
        }
        if (op & CTL_ERROR) {
            numctlinputerr++;
            bad = true;
        }
    }
    if (len >= CTL_HEADER_LEN && ctl_get_be16(octets + 8) != 0) {
        numctlbadoffset++;
        bad = true;
    }
    return bad;
}

// Step 4: the reply's header from the request's.
void start_response(ctl_response &c, const u_char *octets, int version)
{
    // The exchange is reused for every request; clearing it keeps octets of the previous reply out
    // of this one.
    std::memset(c.words, 0, sizeof c.words);
    c.rpkt.li_vn_mode = PKT_LI_VN_MODE(sys_leap, version, MODE_CONTROL);
    c.res_version = static_cast<u_char>(version);
    // bad_header has refused the response, error and more bits, so this octet is the bare
    // operation code that process_control compares with the table.
    c.res_opcode = octets[1];
    // Sequence and association id are copied as raw octets, already in network order; res_associd
    // below is the host-order copy.
    std::memcpy(&c.rpkt.sequence, octets + 2, 2);
    std::memcpy(&c.rpkt.associd, octets + 6, 2);
    c.rpkt.status = 0;
    c.res_frags = 1;
    c.res_offset = 0;
    c.res_associd = ctl_get_be16(octets + 6);
    c.res_async = false;
    c.res_authenticate = false;
    c.res_keyid = 0;
    c.res_authokay = false;
    c.datanotbinflag = false;
    c.datalinelen = 0;
    c.res_done = false;
    c.start_data();
    c.reqpt = c.reqend = nullptr;
}

// Steps 6 and 7: a MAC is looked at only with authentication enabled and
// a length between 4 and 24 behind the padded data.
void check_mac(ctl_response &c, struct recvbuf *rbufp, int len, int count)
{
    const int properlen = static_cast<int>(ctl_mac_offset(static_cast<size_t>(count)));
    const int maclen = len - properlen;
    // A request without a MAC, or with a tail of another length, is not rejected here. It goes on
    // unauthenticated, which is enough for the NOAUTH operations.
    if (!sys_authenticate || maclen < CTL_MIN_MAC_LEN || maclen > CTL_MAX_MAC_LEN)
        return;
    // Set before the key is examined, so the reply takes the MAC branch even when the check below
    // fails; only res_authokay says that the request was verified.
    c.res_authenticate = true;
    const u_char *octets = rbufp->recv_space.X_recv_octets;
    c.res_keyid = ctl_get_be32(octets + properlen);
    if (debug > 2)
        mprintf("recv_len %d, properlen %d, wants auth with keyid %08x, MAC length=%d\n", len,
                properlen, c.res_keyid, maclen);
    if (!authistrusted(c.res_keyid)) {
        if (debug > 2)
            mprintf("invalid keyid %08x\n", c.res_keyid);
        return;
    }
    // The digest covers everything in front of the MAC, header and padded data alike, which is len
    // - maclen octets.
    if (authdecrypt(c.res_keyid, reinterpret_cast<u_int32 *>(&rbufp->recv_pkt), len - maclen,
                    maclen)) {
        c.res_authokay = true;
        if (debug > 2)
            mprintf("authenticated okay\n");
    } else {
        // The sender did not prove that it holds this key, so the reply must not be made with it.
        c.res_keyid = 0;
        if (debug > 2)
            mprintf("authentication failed\n");
    }
}

}  // namespace

void process_control(struct recvbuf *rbufp, int restrict_mask)
{
    numctlreq++;
    if (debug > 2)
        mprintf("in process_control()\n");
    // Every reply of this request is built in the request's own exchange.
    ctl_context_scope scope(&request_ctx);
    ctl_response &c = request_ctx;
    c.rmt_addr = &rbufp->recv_srcadr;
    c.lcl_inter = rbufp->dstadr;

    const u_char *octets = rbufp->recv_space.X_recv_octets;
    int len = rbufp->recv_length;
    // A negative length counts as an empty datagram, which bad_header then records as too short.
    if (len < 0)
        len = 0;
    // Later offsets are derived from len, so it may not exceed the receive buffer.
    if (len > RX_BUFF_SIZE)
        len = RX_BUFF_SIZE;
    // A bad header or version is dropped without an answer. From start_response on, failures are
    // answered by ctl_error, which needs the reply header filled in.
    if (bad_header(octets, len)) {
        if (debug > 0)
            mprintf("invalid format in control packet\n");
        return;
    }
    const int version = PKT_VERSION(octets[0]);
    if (version == 0 || version > NTP_VERSION) {
        if (debug > 0)
            mprintf("unknown version %d in control packet\n", version);
        numctlbadversion++;
        return;
    }

    start_response(c, octets, version);

    const int count = ctl_get_be16(octets + 10);
    // Must precede check_mac and the item pointers, which rely on count. With the 12-octet header,
    // count 5 needs at least 17 octets, and the multiple of 4 makes that 20.
    if (len - CTL_HEADER_LEN < count || (len & 0x3) != 0) {
        if ((len & 0x3) != 0 && debug > 2)
            mprintf("Control packet length %d unrounded\n", len);
        numctldatatooshort++;
        ctl_error(CERR_BADFMT);
        return;
    }

    check_mac(c, rbufp, len, count);

    c.reqpt = octets + CTL_HEADER_LEN;
    // The end comes from count, not from len, so that padding and MAC are never read as items.
    c.reqend = c.reqpt + count;

    for (const ctl_proc *cc = control_codes; cc->control_code != -1; cc++) {
        if (cc->control_code != c.res_opcode)
            continue;
        if (debug > 2)
            mprintf("opcode %d, found command handler\n", c.res_opcode);
        // Both halves are needed: the MAC must have verified, and under the control key rather
        // than just a trusted one.
        if (cc->flags == AUTH && (!c.res_authokay || c.res_keyid != ctl_auth_keyid)) {
            ctl_error(CERR_PERMISSION);
            return;
        }
        cc->handler(rbufp, restrict_mask);
        return;
    }
    numctlbadop++;
    ctl_error(CERR_BADOP);
}
