// The private-request (mode 7) server: the checks a request must pass, its
// authentication, the dispatch table, and the building of responses that
// span several datagrams.
#include <cmath>
#include <cstring>

#include "ntp.h"
#include "ntp_io.h"
#include "ntp_keys.h"
#include "ntp_proto.h"
#include "ntp_request_internal.h"
#include "ntp_request_server.h"
#include "ntp_stdlib.h"
#include "ntp_syslog.h"
#include "ntp_syslog_limit.h"
#include "ntp_timer.h"
#include "recvbuff.h"

// Turns one received mode 7 datagram into a handler call and the handler's items into reply
// datagrams. process_private checks the header, finds the table row, checks item sizes and, where
// the row asks for it, runs check_auth before the handler. A handler either answers with req_ack
// or calls prepare_pkt once, fills an item, calls more_pkt to count it and get the next slot, and
// ends with flush_pkt. The reply under construction lives in file-wide variables, so only one
// request can be answered at a time.
keyid_t info_auth_keyid;
u_long auth_timereset;
int client_v6_capable;

// Columns: request code, whether check_auth must pass, the two item sizes accepted, and the
// handler. The NO_REQUEST row ends the search in find_row and has to stay last.
req_proc ntp_codes[] = {
    {REQ_PEER_LIST, 0, 0, 0, list_peers},
    {REQ_PEER_LIST_SUM, 0, 0, 0, list_peers_sum},
    {REQ_PEER_INFO, 0, 8, 32, peer_info},
    {REQ_PEER_STATS, 0, 8, 32, peer_stats},
    {REQ_SYS_INFO, 0, 0, 0, sys_info},
    {REQ_SYS_STATS, 0, 0, 0, sys_stats},
    {REQ_IO_STATS, 0, 0, 0, io_stats},
    {REQ_MEM_STATS, 0, 0, 0, mem_stats},
    {REQ_LOOP_INFO, 0, 0, 0, loop_info},
    {REQ_TIMER_STATS, 0, 0, 0, timer_stats},
    {REQ_CONFIG, 1, 144, 168, do_conf},
    {REQ_UNCONFIG, 1, 4, 24, do_unconf},
    {REQ_SET_SYS_FLAG, 1, 4, 4, set_sys_flag},
    {REQ_CLR_SYS_FLAG, 1, 4, 4, clr_sys_flag},
    {REQ_GET_RESTRICT, 0, 0, 0, list_restrict},
    {REQ_RESADDFLAGS, 1, 12, 48, do_resaddflags},
    {REQ_RESSUBFLAGS, 1, 12, 48, do_ressubflags},
    {REQ_UNRESTRICT, 1, 12, 48, do_unrestrict},
    {REQ_MON_GETLIST, 0, 0, 0, mon_getlist},
    {REQ_MON_GETLIST_1, 0, 0, 0, mon_getlist},
    {REQ_RESET_STATS, 1, 4, 0, reset_stats},
    {REQ_RESET_PEER, 1, 4, 24, reset_peer},
    {REQ_REREAD_KEYS, 1, 0, 0, do_key_reread},
    {REQ_TRUSTKEY, 1, 8, 8, trust_key},
    {REQ_UNTRUSTKEY, 1, 8, 8, untrust_key},
    {REQ_AUTHINFO, 0, 0, 0, get_auth_info},
    {REQ_TRAPS, 0, 0, 0, req_get_traps},
    {REQ_ADD_TRAP, 1, 12, 48, req_set_trap},
    {REQ_CLR_TRAP, 1, 12, 48, req_clr_trap},
    {REQ_REQUEST_KEY, 1, 4, 4, set_request_keyid},
    {REQ_CONTROL_KEY, 1, 4, 4, set_control_keyid},
    {REQ_GET_CTLSTATS, 0, 0, 0, get_ctl_stats},
    {REQ_GET_KERNEL, 0, 0, 0, get_kernel_info},
    {REQ_GET_CLOCKINFO, 0, 4, 4, get_clock_info},
    {REQ_SET_CLKFUDGE, 1, 20, 20, set_clock_fudge},
    {REQ_GET_CLKBUGINFO, 0, 4, 4, get_clkbug_info},
    {REQ_IF_STATS, 1, 0, 0, get_if_stats},
    {REQ_IF_RELOAD, 1, 0, 0, do_if_reload},
    {NO_REQUEST, 0, 0, 0, nullptr},
};

// Holding only the end marker, this table makes find_row return null, so a PRIV_IMPL_GENERIC
// request is answered with INFO_ERR_REQ.
req_proc univ_codes[] = {
    {NO_REQUEST, 0, 0, 0, nullptr},
};

namespace {

constexpr u_int32 SYSEVENT_LOG_CLASS = 0x2;  // ntp_syslogmask: system events
constexpr int DROP_LOG_QUIET = 60;           // seconds between drop-test lines
constexpr double TSTAMP_WINDOW = 10.0;       // seconds a request's time stamp may be off

// ---- the response being built ----
pkt rpkt_store;  // sendpkt takes a packet record; the response is its first 508 octets
u_char *const rpkt = pkt_octets(&rpkt_store);
int reqver;
int seqno;
int nitems;
size_t itemsize;
size_t databytes;
// Holds the one item that might not fit in the current datagram until more_pkt knows it is real
// and a further datagram is needed.
u_char exbuf[RESP_DATA_SIZE];
bool usingexbuf;
sockaddr_u *toaddr;
endpt *frominter;

// Value of current_time before which failed drop tests are not logged, whatever their source or
// test number.
u_long drop_quiet_until;

// Octets 2 and 3 of rpkt must already hold the implementation and request codes, because they are
// read back here before the whole header is encoded over them. Version 2 is used while no request
// has set reqver.
void put_header(bool more, int seq, int err, int count, size_t size)
{
    req_hdr h{};
    h.rm_vn_mode = RM_VN_MODE(true, more, reqver != 0 ? reqver : 2);
    h.auth_seq = AUTH_SEQ(false, seq);
    h.implementation = rpkt[2];
    h.request = rpkt[3];
    h.err_nitems = ERR_NITEMS(err, count);
    h.mbz_itemsize = MBZ_ITEMSIZE(static_cast<int>(size));
    encode(h, rpkt, RESP_HEADER_SIZE);
}

void send_rpkt(size_t len) { sendpkt(toaddr, frominter, 0, &rpkt_store, static_cast<int>(len)); }

// A line logged at current_time 100 silences further ones until 160; the one at 159 is dropped
// without being counted here.
void drop_test_failed(int test, const sockaddr_u *src)
{
    static msyslog_limit site = MSYSLOG_LIMIT("process_private: drop test");
    if (!(ntp_syslogmask & SYSEVENT_LOG_CLASS) || current_time < drop_quiet_until)
        return;
    msyslog_limited(&site, LOG_ERR, "process_private: drop test %d failed, pkt from %s", test,
                    stoa(src));
    drop_quiet_until = current_time + DROP_LOG_QUIET;
}

// The number of the first drop test the header fails, 0 when none does.
int drop_test(const req_hdr &h, int len)
{
    // Responses are refused first and get no reply, so two servers cannot keep answering each
    // other's packets.
    if (INFO_IS_RESPONSE(h.rm_vn_mode))
        return 1;
    if (INFO_IS_MORE(h.rm_vn_mode))
        return 2;
    if (INFO_VERSION(h.rm_vn_mode) > NTP_VERSION)
        return 3;
    if (INFO_VERSION(h.rm_vn_mode) < NTP_OLDVERSION)
        return 4;
    if (INFO_SEQ(h.auth_seq) != 0)
        return 5;
    if (INFO_ERR(h.err_nitems) != 0)
        return 6;
    if (INFO_MBZ(h.mbz_itemsize) != 0)
        return 7;
    // Passing this test is what lets process_private subtract REQ_LEN_HDR from the length as an
    // unsigned value without wrapping.
    if (len < static_cast<int>(REQ_LEN_HDR))
        return 8;
    return 0;
}

const req_proc *find_row(const req_proc *table, int code)
{
    for (const req_proc *p = table; p->request_code != NO_REQUEST; ++p)
        if (p->request_code == code)
            return p;
    return nullptr;
}

// Reads octet by octet, so the offset need not be aligned and host byte order does not matter: 0,
// 0, 1, 2 gives 258. The casts keep a first octet of 128 or more from shifting into a sign bit.
u_int32 get_be32(const u_char *p)
{
    return (static_cast<u_int32>(p[0]) << 24) | (static_cast<u_int32>(p[1]) << 16) |
           (static_cast<u_int32>(p[2]) << 8) | p[3];
}

// The checks of a row that needs authentication; INFO_OKAY or the error.
// Such a row is served only with a MAC of the request key that verifies
// and a time stamp inside the window, whether or not authentication is
// switched on: without it any host allowed to modify could reconfigure the
// daemon. Switched off, the may-modify test comes first, as it always did.
int check_auth(struct recvbuf *rbufp, const u_char *octets, int len, const req_in &in, int mod_okay)
{
    static msyslog_limit bad_length = MSYSLOG_LIMIT("process_private: bad pkt length");
    auto refuse_modify = [&]() {
        REQ_DPRINTF(1, "process_private: failed auth mod_okay %d\n", mod_okay);
        if (!mod_okay)
            sys_restricted++;
        return INFO_ERR_AUTH;
    };
    if (!sys_authenticate && !mod_okay)
        return refuse_modify();

    const long items = static_cast<long>(in.itemsize) * in.nitems;
    if (len < items + 36)
        return INFO_ERR_FMT;
    // n is where the MAC starts when it directly follows the items and the 8-octet time stamp,
    // rounded up to a multiple of 4: 21 becomes 24.
    long n = static_cast<long>(REQ_LEN_HDR) + items + 8;
    n = (n + 3) & ~3L;
    long maclen;
    long mac_off;
    // More than 24 octets beyond n means padding after the items, so the MAC is taken from the
    // end. With n = 24, a length of 48 gives a 24-octet MAC at 24 and the time stamp at 16; a
    // length of 200 gives a 20-octet MAC at 180 and the time stamp at 172.
    if (len > n + 24) {
        maclen = 20;
        mac_off = len - 20;
    } else {
        maclen = len - n;
        mac_off = n;
    }
    const long ts_off = mac_off - 8;
    const keyid_t pkt_keyid = get_be32(octets + mac_off);
    // The MAC begins with its key number. An info_auth_keyid of 0 means no key is set and refuses
    // the request even if the packet also names key 0.
    if (!INFO_IS_AUTH(in.hdr.auth_seq) || info_auth_keyid == 0 || pkt_keyid != info_auth_keyid) {
        REQ_DPRINTF(
            1, "process_private: failed auth %d info_auth_keyid %u pkt keyid %u maclen %lu\n",
            INFO_IS_AUTH(in.hdr.auth_seq), info_auth_keyid, pkt_keyid, static_cast<u_long>(maclen));
        return INFO_ERR_AUTH;
    }
    if (len > static_cast<int>(REQ_LEN_MAC)) {
        msyslog_limited(&bad_length, LOG_ERR, "process_private: bad pkt length %lu",
                        static_cast<u_long>(len));
        return INFO_ERR_FMT;
    }
    // Both causes return the same error, but sys_restricted rises only when the sender may not
    // modify.
    if (!mod_okay || !authhavekey(info_auth_keyid))
        return refuse_modify();
    l_fp ts;
    ts.l_ui = get_be32(octets + ts_off);
    ts.l_uf = get_be32(octets + ts_off + 4);
    l_fp diff = ts;
    L_SUB(&diff, &rbufp->recv_time);
    // The window runs both ways, so a stamp up to 10 seconds ahead or behind passes, and one
    // outside it is refused before the MAC is computed.
    if (std::fabs(lfp_to_double(diff)) > TSTAMP_WINDOW)
        return INFO_ERR_AUTH;
    u_int32 *words = reinterpret_cast<u_int32 *>(rbufp->recv_space.X_recv_octets);
    // The MAC is checked over everything before it, from the header through any padding to the
    // time stamp, so none of these can be changed without the key.
    if (!authdecrypt(info_auth_keyid, words, static_cast<int>(mac_off), static_cast<int>(maclen)))
        return INFO_ERR_AUTH;
    return INFO_OKAY;
}

}  // namespace

// Leaves the key at 0, so requests whose row needs authentication are refused until a key number
// is assigned.
void init_request(void)
{
    info_auth_keyid = 0;
    auth_timereset = 0;
    client_v6_capable = 0;
    reqver = 0;
    drop_quiet_until = 0;
}

// Sends a bare header with no items. It sets the destination and codes itself, so it works without
// prepare_pkt, but it overwrites those of a reply in progress.
void req_ack(sockaddr_u *srcadr, endpt *inter, const req_hdr *inpkt, int errcode)
{
    toaddr = srcadr;
    frominter = inter;
    rpkt[2] = inpkt->implementation;
    rpkt[3] = inpkt->request;
    put_header(false, 0, errcode, 0, 0);
    send_rpkt(RESP_HEADER_SIZE);
}

// Returns the slot for the first item, which is not counted until more_pkt is called. structsize
// must not exceed RESP_DATA_SIZE, as an item is not split between datagrams.
u_char *prepare_pkt(sockaddr_u *srcadr, endpt *inter, const req_hdr *inpkt, size_t structsize)
{
    REQ_DPRINTF(4, "request: preparing pkt\n");
    rpkt[2] = inpkt->implementation;
    rpkt[3] = inpkt->request;
    itemsize = structsize;
    toaddr = srcadr;
    frominter = inter;
    seqno = 0;
    nitems = 0;
    databytes = 0;
    usingexbuf = false;
    std::memset(rpkt + RESP_HEADER_SIZE, 0, RESP_DATA_SIZE);
    return rpkt + RESP_HEADER_SIZE;
}

// Counts the item just filled and returns the next slot, or null when the handler must stop and
// flush. If the data area held 500 octets and items took 72, the sixth call would reach 432, and
// since 504 does not fit it would return exbuf. The seventh call then sends six items with the
// more bit set, moves the spare item to the front and returns the slot after it.
u_char *more_pkt(void)
{
    if (usingexbuf) {
        // The previous item went to the spare buffer: this datagram is full.
        REQ_DPRINTF(3, "request: sending pkt\n");
        put_header(true, seqno % MAX_RESP_DATAGRAMS, 0, nitems, itemsize);
        send_rpkt(RESP_HEADER_SIZE + databytes);
        std::memcpy(rpkt + RESP_HEADER_SIZE, exbuf, itemsize);
        seqno++;
        databytes = 0;
        nitems = 0;
        usingexbuf = false;
    }
    databytes += itemsize;
    nitems++;
    if (databytes + itemsize > RESP_DATA_SIZE) {
        // The item just counted is still in rpkt, so flush_pkt sends it as part of the last
        // datagram.
        if (seqno == MAXSEQ) {
            REQ_DPRINTF(3, "request: reply cut after sequence %d\n", seqno);
            return nullptr;
        }
        usingexbuf = true;
        std::memset(exbuf, 0, sizeof exbuf);
        return exbuf;
    }
    return rpkt + RESP_HEADER_SIZE + databytes;
}

// Sends the counted items with the more bit clear, which ends the reply. A slot handed out by
// more_pkt but not confirmed by another call is left out, so handlers can flush straight after
// their last item.
void flush_pkt(void)
{
    REQ_DPRINTF(3, "request: flushing pkt\n");
    if (seqno != 0 || nitems != 0) {
        put_header(false, seqno, 0, nitems, itemsize);
        send_rpkt(RESP_HEADER_SIZE + databytes);
    } else {
        // The original request is not at hand here, so its two codes are recovered from where
        // prepare_pkt stored them.
        req_hdr h{};
        h.implementation = rpkt[2];
        h.request = rpkt[3];
        req_ack(toaddr, frominter, &h, INFO_ERR_NODATA);
    }
}

void process_private(struct recvbuf *rbufp, int mod_okay)
{
    int len = rbufp->recv_length;
    // The length is clamped to the receive buffer because later offsets, including that of the
    // MAC, are worked out from it.
    if (len < 0)
        len = 0;
    if (len > static_cast<int>(RX_BUFF_SIZE))
        len = static_cast<int>(RX_BUFF_SIZE);
    const u_char *octets = rbufp->recv_space.X_recv_octets;
    sockaddr_u *srcadr = &rbufp->recv_srcadr;
    endpt *inter = rbufp->dstadr;

    req_in in{};
    in.hdr = decode<req_hdr>(octets, static_cast<size_t>(len));
    REQ_DPRINTF(3, "process_private: impl %d req %d\n", in.hdr.implementation, in.hdr.request);
    if (const int test = drop_test(in.hdr, len); test != 0) {
        drop_test_failed(test, srcadr);
        return;
    }
    // Set before the first possible reply, so that error answers also carry the client's version.
    reqver = INFO_VERSION(in.hdr.rm_vn_mode);
    in.items = octets + REQ_LEN_HDR;
    in.avail = static_cast<size_t>(len) - REQ_LEN_HDR;
    in.nitems = INFO_NITEMS(in.hdr.err_nitems);
    in.itemsize = INFO_ITEMSIZE(in.hdr.mbz_itemsize);
    in.impl = in.hdr.implementation;

    const req_proc *table;
    if (in.impl == PRIV_IMPL_GENERIC)
        table = univ_codes;
    else if (in.impl == PRIV_IMPL_LEGACY || in.impl == PRIV_IMPL_CURRENT)
        table = ntp_codes;
    else {
        req_ack(srcadr, inter, &in.hdr, INFO_ERR_IMPL);
        return;
    }
    const req_proc *proc = find_row(table, in.hdr.request);
    if (!proc) {
        req_ack(srcadr, inter, &in.hdr, INFO_ERR_REQ);
        return;
    }
    // An implementation 3 client may still send the 16-octet association
    // item of the oldest servers.
    const bool old_conf = in.impl == PRIV_IMPL_CURRENT && proc->request_code == REQ_CONFIG &&
                          in.itemsize == static_cast<int>(CONF_PEER_OLD_SIZE);
    // Either listed size will do: REQ_PEER_INFO takes 8 or 32 and refuses 16, while
    // REQ_RESET_STATS takes 4 or 0.
    if (in.itemsize != proc->sizeofitem && in.itemsize != proc->v6_sizeofitem && !old_conf) {
        REQ_DPRINTF(3, "process_private: wrong item size, received %d, should be %d or %d\n",
                    in.itemsize, proc->sizeofitem, proc->v6_sizeofitem);
        req_ack(srcadr, inter, &in.hdr, INFO_ERR_FMT);
        return;
    }
    // Handlers can rely on nitems whole items lying inside the packet. Rows listing size 0 accept
    // only empty items, so they have nothing to measure.
    if (proc->sizeofitem != 0 &&
        static_cast<long>(in.itemsize) * in.nitems > static_cast<long>(in.avail)) {
        REQ_DPRINTF(3, "process_private: not enough data\n");
        req_ack(srcadr, inter, &in.hdr, INFO_ERR_FMT);
        return;
    }
    // Set anew before the handler runs, since the value left by the previous client may differ.
    if (in.impl == PRIV_IMPL_LEGACY)
        client_v6_capable = 0;
    else if (in.impl == PRIV_IMPL_CURRENT)
        client_v6_capable = 1;
    else {
        req_ack(srcadr, inter, &in.hdr, INFO_ERR_FMT);
        return;
    }
    if (proc->needs_auth) {
        const int err = check_auth(rbufp, octets, len, in, mod_okay);
        if (err != INFO_OKAY) {
            req_ack(srcadr, inter, &in.hdr, err);
            return;
        }
    }
    REQ_DPRINTF(3, "process_private: calling handler for request %d\n", proc->request_code);
    (proc->handler)(srcadr, inter, &in);
}
