// privctl's mode 7 client: one request, its reply collected in sequence
// order into the reply buffer, the fallbacks for older servers and the
// item checks of the displays.
#include "privctl.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ntp_keys.h"
#include "ntp_syslog.h"
#include "ntp_systime.h"

namespace privctl {

// Carries one request to the server and brings its reply back as an array of equal-sized items.
// query wraps a command's item builder and query_with runs it for the current level; doquery then
// sends through sendrequest and waits in getresponse, which feeds datagrams to reply_packet until
// the set is complete. The finished array lies in pktdata, so a pointer handed out earlier holds
// just until the next reply is assembled. impl_ver, req_pkt_size and level_confirmed outlive a
// command, and settle_fallback decides whether a lowering begun by a format error stays.
std::vector<char> pktdata;
// Becomes 1 once an authenticated exchange has succeeded; from then on a format error is reported
// as it is instead of shrinking the request. query_with clears it when it drops to the legacy
// level.
int level_confirmed = 0;

namespace {

// A fallback that error 3 set off, not yet settled: where it started.
bool fallback_pending = false;
// Filled at the first step of a fallback and left alone at the second, so that settle_fallback
// returns to where it began.
int saved_impl = PRIV_IMPL_CURRENT;
int saved_size = REQ_LEN_NOMAC;
// Whether the last request went out with a MAC.
bool last_authenticated = false;

// The items of each datagram of the reply being collected, by sequence
// number, until the reply is complete.
std::vector<u_char> pending_items[MAX_RESP_DATAGRAMS];

// Fractions of a millisecond are cut off: 1 s and 500900 us give 1500. The sum is formed in long
// long and capped at INT_MAX, because poll takes an int and reads a negative one as no time limit.
int timeval_ms(const struct timeval &tv)
{
    const long long ms = (long long)tv.tv_sec * 1000 + tv.tv_usec / 1000;
    return ms > INT_MAX ? INT_MAX : int(ms);
}

}  // namespace

// ---- the reply buffer and the checks ----

void growpktdata(void) { pktdata.resize(pktdata.size() + INCDATASIZE, 0); }

bool checkitems(size_t items, FILE *fp)
{
    if (items == 0) {
        std::fprintf(fp, "No data returned in response to query\n");
        return false;
    }
    return true;
}

bool check1item(size_t items, FILE *fp)
{
    if (items == 0) {
        std::fprintf(fp, "No data returned in response to query\n");
        return false;
    }
    if (items > 1) {
        std::fprintf(fp, "Expected one item in response, got %d\n", int(items));
        return false;
    }
    return true;
}

// The sizes that getresponse hands out are already padded to esize, so a shorter item from an
// older server passes when expected equals esize, while a longer one is refused.
bool checkitemsize(size_t itemsize, size_t expected)
{
    if (itemsize != expected) {
        std::fprintf(stderr, "***Incorrect item size returned by remote host (%d should be %d)\n",
                     int(itemsize), int(expected));
        return false;
    }
    return true;
}

// ---- sending ----

int sendpkt(const void *xdata, size_t xdatalen)
{
    // The -1 is kept apart from the positive INFO_ERR codes: doquery prints nothing more for it,
    // as the warning is already out.
    if (send(sockfd, xdata, xdatalen, 0) < 0) {
        warning("write to %s failed", currenthost);
        return -1;
    }
    return 0;
}

// Returns 0 once the datagram is handed to the socket, -1 when send fails, and INFO_ERR_LOCAL when
// the request could not be built or signed, in which case nothing was sent.
int sendrequest(int implcode, int reqcode, int auth, size_t qitems, size_t qsize, const char *qdata)
{
    // Room for the whole record and the longest digest after its key id.
    u_int32 buf[(REQ_LEN_NOMAC + 4 + MAX_MDG_LEN) / 4 + 1] = {};
    // The buffer is made of 32-bit words so that authencrypt gets an aligned packet. It starts
    // zeroed, so the octets between the items and the end of the record go out as zeros.
    u_char *const pkt = reinterpret_cast<u_char *>(buf);
    const size_t ibytes = (qdata != nullptr && qitems > 0) ? qitems * qsize : 0;
    // The item size has a 12-bit field in the header, and the items must fit the record's data
    // area; both are checked before the copy into pkt.
    if (ibytes > REQ_LEN_ITEMS || qsize > 0xfff)
        return INFO_ERR_LOCAL;

    req_hdr hdr{};
    hdr.rm_vn_mode = RM_VN_MODE(false, false, 2);
    hdr.implementation = static_cast<u_int8>(implcode);
    hdr.request = static_cast<u_int8>(reqcode);
    // Without item octets the count is sent as 0, so the header does not announce data that was
    // not copied.
    hdr.err_nitems = ERR_NITEMS(0, ibytes > 0 ? int(qitems) : 0);
    hdr.mbz_itemsize = MBZ_ITEMSIZE(int(qsize));
    if (ibytes > 0)
        std::memcpy(pkt + REQ_LEN_HDR, qdata, ibytes);

    // Cleared before the first way out, so a request that fails on the way to its MAC cannot pass
    // for an authenticated one in settle_fallback.
    last_authenticated = false;
    // A key id of 0 together with keyid_entered sends the request without a MAC and without a
    // prompt, even when the caller asked for authentication.
    if (!auth || (keyid_entered && info_auth_keyid == 0)) {
        hdr.auth_seq = AUTH_SEQ(false, 0);
        encode(hdr, pkt, REQ_LEN_HDR);
        return sendpkt(pkt, size_t(req_pkt_size));
    }

    if (info_auth_keyid == 0) {
        const keyid_t id = getkeyid("Keyid: ");
        if (id == 0) {
            if (!abort_pending)
                std::fprintf(stderr, "Invalid key identifier\n");
            return INFO_ERR_LOCAL;
        }
        // Kept for the rest of the run, so later requests do not prompt for the id again.
        info_auth_keyid = id;
    }
    // The password is asked for once per key: authtrust marks the key after authusekey has
    // accepted it, and the next request skips this block. A refused password leaves the key
    // unmarked, so the next request asks again.
    if (!authistrusted(info_auth_keyid)) {
        char *pass = getpass_keytype(info_auth_keytype);
        if (abort_pending) {
            getpass_wipe();
            return INFO_ERR_LOCAL;
        }
        if (*pass == '\0') {
            std::fprintf(stderr, "Invalid password\n");
            return INFO_ERR_LOCAL;
        }
        if (!authusekey(info_auth_keyid, info_auth_keytype, reinterpret_cast<u_char *>(pass)))
            return INFO_ERR_LOCAL;
        authtrust(info_auth_keyid, 1);
    }

    // The header with its auth bit has to be in place before authencrypt runs, since the MAC
    // covers it.
    hdr.auth_seq = AUTH_SEQ(true, 0);
    encode(hdr, pkt, REQ_LEN_HDR);
    size_t reqsize;
    // A long digest leaves no room for the padded record, so the length follows the items: header,
    // items and 8 octets of timestamp, rounded up to a multiple of 4. A sum of 26 becomes (26 + 3)
    // & ~3 = 28. This works at the full record size alone, not at a fallback size.
    if (info_auth_hashlen > 16) {
        // The long-digest form: only the request's own octets, 4-aligned.
        if (req_pkt_size != int(REQ_LEN_NOMAC))
            return INFO_ERR_LOCAL;
        reqsize = (REQ_LEN_HDR + ibytes + 8 + 3) & ~size_t(3);
    } else {
        reqsize = size_t(req_pkt_size);
    }

    // The timestamp, moved by delay_time, fills the last 8 octets before the MAC. It must be
    // written before authencrypt, or the digest would not match what is sent.
    l_fp ts;
    get_systime(&ts);
    L_ADD(&ts, &delay_time);
    reqwire::Writer w{pkt + reqsize - 8, 8};
    w(ts);

    const int maclen = authencrypt(info_auth_keyid, buf, int(reqsize));
    if (maclen == 0) {
        std::fprintf(stderr, "Key not found\n");
        return INFO_ERR_LOCAL;
    }
    // authencrypt counts the 4-octet key id too, so a 16-octet digest must give 20. On another
    // length the request is not sent.
    if (size_t(maclen) != info_auth_hashlen + 4) {
        std::fprintf(stderr, "%d octet MAC, %lu expected with %lu octet digest\n", maclen,
                     u_long(info_auth_hashlen + 4), u_long(info_auth_hashlen));
        return INFO_ERR_LOCAL;
    }
    // Set before the send has succeeded, which does no harm: settle_fallback also requires a
    // result of 0.
    last_authenticated = true;
    return sendpkt(pkt, reqsize + size_t(maclen));
}

// ---- collecting a reply ----

bool reply_state::complete() const
{
    // Until the packet without the more bit has come, lastseq is negative and the length of the
    // reply is unknown. With lastseq 2, numbers 0, 1 and 2 must all be marked, in whatever order
    // they came.
    if (lastseq < 0)
        return false;
    for (int i = 0; i <= lastseq; i++)
        if (!seen[i])
            return false;
    return true;
}

namespace {

// The octets the reply occupies once assembled: every item padded.
size_t assembled_size(const reply_state &st) { return st.items * st.size; }

// Copies the items in sequence order, each followed by its padding.
void assemble(reply_state &st)
{
    const size_t need = assembled_size(st);
    // Growing may move the buffer, which is why getresponse fetches pktdata.data() again after
    // completion.
    while (pktdata.size() < need)
        growpktdata();
    size_t at = 0;
    // With 48-octet items and an esize of 72, pad is 24: the second item starts at 72 and octets
    // 48 to 71 are zero. Displays can thus read fields that an older server did not send as zeros.
    const size_t pad = st.size - st.first_size;
    for (int seq = 0; seq <= st.lastseq; seq++) {
        const std::vector<u_char> &items = pending_items[seq];
        // The test for a size above 0 keeps an empty reply from looping without end, as off would
        // not advance.
        for (size_t off = 0; off + st.first_size <= items.size() && st.first_size > 0;
             off += st.first_size) {
            std::memcpy(&pktdata[at], &items[off], st.first_size);
            std::memset(&pktdata[at + st.first_size], 0, pad);
            at += st.size;
        }
    }
    st.used = at;
}

}  // namespace

// Judges one datagram. The dropped verdicts are all given before st is touched, so a stray packet
// leaves the collection as it was and the caller simply waits on; error and overflow end it.
pkt_verdict reply_packet(reply_state &st, const u_char *pkt, size_t len, int *errcode)
{
    *errcode = 0;
    // The header must be whole before it is decoded, and the later subtraction for datalen relies
    // on this test too.
    if (len < RESP_HEADER_SIZE) {
        if (debug)
            std::printf("Short (%d byte) packet received\n", int(len));
        return pkt_verdict::dropped;
    }
    const req_hdr h = decode<req_hdr>(pkt, RESP_HEADER_SIZE);
    const int version = INFO_VERSION(h.rm_vn_mode);
    if (version == 0 || version > 4) {
        if (debug)
            std::printf("Packet received with version %d\n", version);
        return pkt_verdict::dropped;
    }
    if (INFO_MODE(h.rm_vn_mode) != MODE_PRIVATE_CODE) {
        if (debug)
            std::printf("Packet received with mode %d\n", INFO_MODE(h.rm_vn_mode));
        return pkt_verdict::dropped;
    }
    // A reply with the auth bit set is dropped, even when the request itself was authenticated.
    if (INFO_IS_AUTH(h.auth_seq)) {
        if (debug)
            std::printf("Encrypted packet received\n");
        return pkt_verdict::dropped;
    }
    if (!INFO_IS_RESPONSE(h.rm_vn_mode)) {
        if (debug)
            std::printf("Received request packet, wanted response\n");
        return pkt_verdict::dropped;
    }
    if (INFO_MBZ(h.mbz_itemsize) != 0) {
        if (debug)
            std::printf("Received packet with nonzero MBZ field!\n");
        return pkt_verdict::dropped;
    }
    // Late answers to a different request end here, as do those of the other implementation level.
    if (h.implementation != st.implcode || h.request != st.reqcode) {
        if (debug)
            std::printf("Received implementation/request of %d/%d, wanted %d/%d", h.implementation,
                        h.request, st.implcode, st.reqcode);
        return pkt_verdict::dropped;
    }
    // An error ends the collection even if data packets were taken before. It is handled ahead of
    // the size and sequence checks, so those fields play no part in it.
    if (INFO_ERR(h.err_nitems) != 0) {
        if (debug && INFO_IS_MORE(h.rm_vn_mode))
            std::printf("Error code %d received on not-final packet\n", INFO_ERR(h.err_nitems));
        *errcode = INFO_ERR(h.err_nitems);
        return pkt_verdict::error;
    }

    const size_t items = size_t(INFO_NITEMS(h.err_nitems));
    const size_t size = size_t(INFO_ITEMSIZE(h.mbz_itemsize));
    // An esize of 0 asks for no padding, and items larger than esize keep their own size.
    const size_t pad = (st.esize > 0 && size < size_t(st.esize)) ? size_t(st.esize) - size : 0;
    const size_t datalen = len - RESP_HEADER_SIZE;
    // The header's claim is measured against what arrived: 5 items of 100 need 500 octets, so a
    // packet with 492 is dropped. Extra octets after the items are tolerated and not copied.
    if (items * size > datalen) {
        if (debug)
            std::printf("Received items %d, size %d (total %d), data in packet is %lu\n",
                        int(items), int(size), int(items * size), u_long(datalen));
        return pkt_verdict::dropped;
    }
    // Items of no size carry nothing but would be padded out of nothing.
    if (items > 0 && size == 0) {
        if (debug)
            std::printf("Received items %d of size 0\n", int(items));
        return pkt_verdict::dropped;
    }
    // assemble steps through the stored packets by first_size, so one reply cannot mix item sizes.
    if (!st.first && size != st.first_size) {
        if (debug)
            std::printf("Received itemsize %d, previous %d\n", int(size), int(st.first_size));
        return pkt_verdict::dropped;
    }

    // The number indexes seen and pending_items directly, so MAX_RESP_DATAGRAMS must cover the
    // field's whole range.
    const int seq = INFO_SEQ(h.auth_seq);
    if (st.seen[seq]) {
        if (debug)
            std::printf("Received duplicate sequence number %d\n", seq);
        return pkt_verdict::dropped;
    }
    // Past the last packet nothing belongs to the reply.
    if (st.lastseq >= 0 && seq > st.lastseq) {
        if (debug)
            std::printf("Received sequence number %d after the last, %d\n", seq, st.lastseq);
        return pkt_verdict::dropped;
    }
    if (!INFO_IS_MORE(h.rm_vn_mode)) {
        if (st.lastseq >= 0) {
            std::printf("Received second end sequence packet\n");
            return pkt_verdict::dropped;
        }
        // Packets already taken with higher numbers were bogus: forget them.
        for (int i = seq + 1; i < MAX_RESP_DATAGRAMS; i++) {
            if (!st.seen[i])
                continue;
            // If 0 and 5 were taken and 3 now turns out to be the last, 5 is forgotten. Its item
            // count is recovered from the stored octets; size equals first_size here, because an
            // earlier packet was accepted.
            st.seen[i] = false;
            st.numrecv--;
            if (size > 0)
                st.items -= pending_items[i].size() / size;
            pending_items[i].clear();
        }
        st.lastseq = seq;
    }

    // The limit applies to the padded total, which is what assemble will write, and is tested
    // before the packet is stored.
    const size_t padded = size + pad;
    if ((st.items + items) * padded > MAXDATASIZE)
        return pkt_verdict::overflow;

    st.seen[seq] = true;
    pending_items[seq].assign(pkt + RESP_HEADER_SIZE, pkt + RESP_HEADER_SIZE + items * size);
    // The first accepted packet fixes the item size for the whole reply, whatever its sequence
    // number.
    if (st.first) {
        st.first = false;
        st.first_size = size;
        st.size = padded;
    }
    st.items += items;
    st.numrecv++;
    // The completing packet need not be the last in sequence: when 1 ends the reply and arrives
    // first, 0 completes it.
    if (st.complete()) {
        assemble(st);
        return pkt_verdict::complete;
    }
    return pkt_verdict::accepted;
}

// Returns 0 with the three outputs set, a positive INFO_ERR or server code, or -1 on a socket
// error or an abort. On failure the count and size stay 0, so partial data is not handed out.
int getresponse(int implcode, int reqcode, size_t *ritems, size_t *rsize, const char **rdata,
                int esize)
{
    *ritems = 0;
    *rsize = 0;
    *rdata = pktdata.data();
    reply_state st;
    st.implcode = implcode;
    st.reqcode = reqcode;
    st.esize = esize;
    // pending_items outlives the call, so what an abandoned reply left behind is emptied first.
    for (auto &p : pending_items)
        p.clear();

    for (;;) {
        struct pollfd pfd = {sockfd, POLLIN, 0};
        // Before the first accepted packet the wait is tvout, afterwards tvsout. It starts afresh
        // on each pass, also after a dropped datagram or an interrupted poll.
        const int n = poll(&pfd, 1, timeval_ms(st.numrecv == 0 ? tvout : tvsout));
        if (n < 0) {
            if (errno == EINTR) {
                if (abort_pending)
                    return -1;
                continue;
            }
            warning("select fails");
            return -1;
        }
        if (n == 0) {
            if (st.numrecv == 0) {
                std::fprintf(stderr, "%s: timed out, nothing received\n", currenthost);
                return INFO_ERR_TIMEOUT;
            }
            std::fprintf(stderr, "%s: timed out with incomplete data\n", currenthost);
            if (debug) {
                std::printf("Received sequence numbers");
                for (int i = 0; i < MAX_RESP_DATAGRAMS; i++)
                    if (st.seen[i])
                        std::printf(" %d,", i);
                std::printf(st.lastseq >= 0 ? " last frame received\n"
                                            : " last frame not received\n");
            }
            return INFO_ERR_INCOMPLETE;
        }

        u_char pkt[RESP_MAX_SIZE];
        const ssize_t got = recv(sockfd, pkt, sizeof pkt, 0);
        if (got < 0) {
            if (errno == EINTR) {
                if (abort_pending)
                    return -1;
                continue;
            }
            warning("read");
            return -1;
        }
        int err = 0;
        switch (reply_packet(st, pkt, size_t(got), &err)) {
        case pkt_verdict::error: return err;
        case pkt_verdict::overflow: return INFO_ERR_INCOMPLETE;
        case pkt_verdict::complete:
            *ritems = st.items;
            *rsize = st.size;
            *rdata = pktdata.data();
            return 0;
        // This break leaves the switch alone; the loop goes on to the next datagram.
        case pkt_verdict::accepted:
        case pkt_verdict::dropped: break;
        }
    }
}

// ---- one exchange ----

namespace {

// Empties the socket without waiting, so that old answers to the same request code are not taken
// for the new reply. The contents do not matter, and a datagram longer than the buffer is still
// removed whole.
void drain(void)
{
    for (;;) {
        struct pollfd pfd = {sockfd, POLLIN, 0};
        const int n = poll(&pfd, 1, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        char junk[512];
        if (recv(sockfd, junk, sizeof junk, 0) < 0 && errno != EINTR)
            return;
    }
}

// Ends a fallback: the lowered level stays only after an authenticated
// exchange succeeded at it.
void settle_fallback(int res)
{
    // An authenticated success confirms the level even when no fallback was under way.
    if (res == 0 && last_authenticated)
        level_confirmed = 1;
    if (!fallback_pending)
        return;
    fallback_pending = false;
    if (res == 0 && last_authenticated)
        return;
    // After an unauthenticated success or a failure the old level and size come back, so the next
    // command starts at the higher level again.
    impl_ver = saved_impl;
    req_pkt_size = saved_size;
}

}  // namespace

// Returns what sendrequest or getresponse gave, after printing a message for positive codes. Bit
// res of quiet_mask silences code res: a mask of 16 silences code 4.
int doquery(int implcode, int reqcode, int auth, size_t qitems, size_t qsize, const char *qdata,
            size_t *ritems, size_t *rsize, const char **rdata, int quiet_mask, int esize)
{
    if (!havehost) {
        std::fprintf(stderr, "***No host open, use `host' command\n");
        return -1;
    }
    for (;;) {
        // Leftovers of an earlier, abandoned exchange.
        struct pollfd pfd = {sockfd, POLLIN, 0};
        // This poll serves to report a broken socket, since drain gives up on errors without a
        // word.
        if (poll(&pfd, 1, 0) < 0 && errno != EINTR) {
            warning("polling select");
            return -1;
        }
        drain();

        int res = sendrequest(implcode, reqcode, auth, qitems, qsize, qdata);
        if (res != 0) {
            settle_fallback(res);
            return res;
        }
        res = getresponse(implcode, reqcode, ritems, rsize, rdata, esize);

        // Error 3 from a server that has not yet taken an authenticated
        // request at this level may mean the request is too long for it.
        if (res == INFO_ERR_FMT && req_pkt_size != 48 && !level_confirmed) {
            if (!fallback_pending) {
                fallback_pending = true;
                saved_impl = impl_ver;
                saved_size = req_pkt_size;
            }
            const int oldsize = req_pkt_size;
            // The size goes from REQ_LEN_NOMAC to 160 and then to 48, where the condition above
            // stops matching, so there are at most two steps.
            req_pkt_size = oldsize == int(REQ_LEN_NOMAC) ? 160 : 48;
            if (implcode == PRIV_IMPL_CURRENT) {
                std::fprintf(stderr, "***Warning changing to older implementation\n");
                // Returns without settling: query_with is expected to rebuild the items for the
                // legacy level and call again, and that exchange settles the fallback. If it meets
                // a format error too, the size drops to 48 and the request is repeated here.
                return INFO_ERR_IMPL;
            }
            std::fprintf(stderr, "***Warning changing the request packet size from %d to %d\n",
                         oldsize, req_pkt_size);
            continue;
        }
        settle_fallback(res);

        if (res > 0 && res != INFO_ERR_LOCAL && !(quiet_mask & (1 << res))) {
            switch (res) {
            case INFO_ERR_IMPL:
                // At the current level this error is no final answer, as query_with retries at the
                // legacy one; hence the silence.
                if (implcode == PRIV_IMPL_LEGACY)
                    std::fprintf(stderr, "***Server implementation incompatible with our own\n");
                break;
            case INFO_ERR_REQ:
                std::fprintf(stderr, "***Server doesn't implement this request\n");
                break;
            case INFO_ERR_FMT:
                std::fprintf(
                    stderr,
                    "***Server reports a format error in the received packet (shouldn't happen)\n");
                break;
            case INFO_ERR_NODATA: std::fprintf(stderr, "***Server reports data not found\n"); break;
            case INFO_ERR_AUTH: std::fprintf(stderr, "***Permission denied\n"); break;
            case INFO_ERR_TIMEOUT: std::fprintf(stderr, "***Request timed out\n"); break;
            case INFO_ERR_INCOMPLETE:
                std::fprintf(stderr, "***Response from server was incomplete\n");
                break;
            default: std::fprintf(stderr, "***Server returns unknown error code %d\n", res); break;
            }
        }
        return res;
    }
}

// Makes at most two passes. The builder runs anew on each, because item layout and size depend on
// the level; when it refuses, the result is -1 and nothing is sent.
int query_with(int reqcode, int auth, const item_builder_fn &build, size_t *ritems, size_t *rsize,
               const char **rdata, int esize_current, int esize_legacy, int quiet_mask)
{
    for (;;) {
        query_items q;
        if (build && !build(impl_ver, &q))
            return -1;
        // Copied because doquery may put impl_ver back while settling; the test below must see the
        // level this request was sent with.
        const int impl = impl_ver;
        const int res = doquery(
            impl, reqcode, auth, q.count, q.size,
            q.count > 0 ? reinterpret_cast<const char *>(q.data.data()) : nullptr, ritems, rsize,
            rdata, quiet_mask, impl == PRIV_IMPL_CURRENT ? esize_current : esize_legacy);
        if (res == INFO_ERR_IMPL && impl == PRIV_IMPL_CURRENT) {
            // A new level: what was proven at the old one says nothing here.
            impl_ver = PRIV_IMPL_LEGACY;
            level_confirmed = 0;
            continue;
        }
        return res;
    }
}

int query(int reqcode, int auth, const parse *pcmd, item_builder build, size_t *ritems,
          size_t *rsize, const char **rdata, int esize_current, int esize_legacy, int quiet_mask)
{
    // Without a builder fn stays empty, which query_with takes as a request without items.
    item_builder_fn fn;
    if (build != nullptr)
        fn = [build, pcmd](int impl, query_items *q) { return build(pcmd, impl, q); };
    return query_with(reqcode, auth, fn, ritems, rsize, rdata, esize_current, esize_legacy,
                      quiet_mask);
}

}  // namespace privctl
