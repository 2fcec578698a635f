// The mode 6 client: the current host's connected socket, building and
// sending one control request (authenticated on demand), collecting and
// reassembling the reply's fragments, and the texts of the result codes.
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ntp.h"
#include "ntp_keys.h"
#include "peerquery.h"

// Carries out one control transaction at a time over the UDP socket that openhost connected.
// doqueryex numbers the request, sendrequest builds it and adds a MAC when one is wanted, and
// getresponse waits on the socket and passes each datagram to take_fragment, which fills a
// fragment table until the reply is whole. They share the socket and host name, the sequence
// number, the key of the request in flight and the buffer pktdata. So the order is fixed: open a
// host, send, then collect, and the caller must finish with the returned data before the next
// query overwrites it.
int currenthostisnum;
// Ties replies to requests: sendrequest puts it in the packet and getresponse accepts only replies
// that echo it. doqueryex advances it before each query; as an unsigned 16-bit count it goes from
// 65535 back to 0.
u_short sequence;
// Fragments are copied here straight to their own offsets, so no second pass is needed to join
// them. The text is not terminated; its length is the size that getresponse reports.
u_char pktdata[DATASIZE];

namespace {

// Eight groups of four hexadecimal digits and seven colons: 8 * 4 + 7 = 39.
constexpr size_t kMaxBracketed = 39;  // the longest IPv6 text in brackets

// The key the request in flight was authenticated with, 0 for none.
keyid_t request_keyid;

// Converts to the milliseconds poll expects, dropping any remainder: 5 s and 500000 us give 5500,
// while 999 us alone gives 0, which makes poll return at once.
int timeval_ms(const struct timeval &tv)
{
    return static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
}

const char *family_name(int fam)
{
    return fam == AF_INET ? "AF_INET" : fam == AF_INET6 ? "AF_INET6" : "AF-???";
}

// The debug report of a packet that seems to carry a MAC, and whether it
// is a MAC of the request's key that verifies.
bool check_reply_mac(const u_char *pkt, size_t n, size_t count, keyid_t req_keyid)
{
    const size_t macoff = ctl_mac_offset(count);
    // Four octets are the least that can hold a key number; the read of the key below depends on
    // this test.
    if (n < macoff + 4)
        return false;
    const size_t maclen = n - macoff;
    const keyid_t key = ctl_get_be32(pkt + macoff);
    if (debug >= 3) {
        std::printf("Packet shows signs of authentication (total %d, data %d, mac %d)\n",
                    static_cast<int>(n), static_cast<int>(macoff), static_cast<int>(maclen));
        // The three words before the MAC can be read because the header alone puts 12 octets in
        // front of it.
        const u_char *w = pkt + macoff - 12;
        std::printf("%08lx %08lx %08lx %08lx %08lx %08lx\n", static_cast<u_long>(ctl_get_be32(w)),
                    static_cast<u_long>(ctl_get_be32(w + 4)),
                    static_cast<u_long>(ctl_get_be32(w + 8)), static_cast<u_long>(key),
                    static_cast<u_long>(maclen >= 8 ? ctl_get_be32(pkt + macoff + 4) : 0),
                    static_cast<u_long>(maclen >= 12 ? ctl_get_be32(pkt + macoff + 8) : 0));
        std::printf("Authenticated with keyid %lu\n", static_cast<u_long>(key));
        if (key != 0 && key != info_auth_keyid)
            std::printf("We don't know that key\n");
    }
    // Key 0 stands for no key here, so it can never count as proof, even when the request had no
    // key either.
    if (key == 0 || key != req_keyid)
        return false;
    // A MAC of another length is no MAC of this key; the key store is not
    // asked, so that a sender cannot fill the log with length complaints.
    bool ok = false;
    // The MAC is a 4-octet key number plus the digest, so a 16-octet digest needs exactly 20
    // octets. The bound on n keeps the copy below inside the aligned buffer.
    if (maclen == info_auth_hashlen + 4 && n <= CTL_MAX_MSG_LEN) {
        // authdecrypt works on 32-bit words, while the received packet is a plain octet array with
        // no promised alignment, hence the copy.
        u_int32 aligned[CTL_MAX_MSG_LEN / 4];
        std::memcpy(aligned, pkt, n);
        ok = authdecrypt(key, aligned, static_cast<int>(macoff), static_cast<int>(maclen)) != 0;
    }
    if (debug >= 3)
        std::printf(ok ? "Auth okay!\n" : "Auth failed!\n");
    return ok;
}

}  // namespace

// take_fragment asks this only for replies that are not errors and whose request carried a key.
// For the other operations a reply without a MAC is still accepted, even if the request was
// authenticated.
bool op_needs_auth(int opcode)
{
    return opcode == CTL_OP_WRITEVAR || opcode == CTL_OP_CONFIGURE || opcode == CTL_OP_SAVECONFIG ||
           opcode == CTL_OP_READ_ORDLIST_A;
}

// The tests run from cheap to costly: is it a reply to this request, does its MAC hold, is it an
// error, is its layout sound, does it fit the table. The table's entries and pktdata stay
// untouched until all of them pass, so a dropped datagram cannot spoil fragments already stored.
// Only refused_unverified may be set earlier.
int take_fragment(frag_table *ft, const u_char *pkt, size_t n, int opcode, associd_t associd,
                  u_short seq, size_t *rsize)
{
    // All header fields are read at fixed offsets up to octet 11, so this must come before any of
    // them.
    if (n < CTL_HEADER_LEN) {
        if (debug)
            std::printf("Short (%d byte) packet received\n", static_cast<int>(n));
        return FRAG_CONTINUE;
    }
    const int version = PKT_VERSION(pkt[0]);
    const int mode = PKT_MODE(pkt[0]);
    const u_char r_m_e_op = pkt[1];
    const u_short rseq = ctl_get_be16(pkt + 2);
    const u_short rstatus = ctl_get_be16(pkt + 4);
    const u_short rassoc = ctl_get_be16(pkt + 6);
    const u_short offset = ctl_get_be16(pkt + 8);
    const u_short count = ctl_get_be16(pkt + 10);

    if (version > NTP_VERSION || version < NTP_OLDVERSION) {
        if (debug)
            std::printf("Packet received with version %d\n", version);
        return FRAG_CONTINUE;
    }
    if (mode != MODE_CONTROL) {
        if (debug)
            std::printf("Packet received with mode %d\n", mode);
        return FRAG_CONTINUE;
    }
    if (!CTL_ISRESPONSE(r_m_e_op)) {
        if (debug)
            std::printf("Received request packet, wanted response\n");
        return FRAG_CONTINUE;
    }
    // Catches late replies to earlier queries, which still arrive on the same socket.
    if (rseq != seq) {
        if (debug)
            std::printf("Received sequnce number %d, wanted %d\n", rseq, seq);
        return FRAG_CONTINUE;
    }
    if (CTL_OP(r_m_e_op) != opcode) {
        if (debug)
            std::printf("Received opcode %d, wanted %d (sequence number okay)\n", CTL_OP(r_m_e_op),
                        opcode);
        return FRAG_CONTINUE;
    }
    if (debug >= 2)
        std::printf("Packet okay\n");

    // A reply to an authenticated request that carries a MAC of our key
    // must verify, or it is not the server's.
    bool verified = false;
    // Only a MAC that names the request's key is judged here. A reply with no MAC, or with another
    // key number, goes on with verified still false and is dealt with further down.
    if (ft->req_keyid != 0 && n % 4 == 0) {
        const size_t macoff = ctl_mac_offset(count);
        if (n >= macoff + 4 && ctl_get_be32(pkt + macoff) == ft->req_keyid) {
            verified = check_reply_mac(pkt, n, count, ft->req_keyid);
            if (!verified) {
                if (debug)
                    std::printf("Reply with a MAC that fails key %lu dropped\n",
                                static_cast<u_long>(ft->req_keyid));
                ft->refused_unverified = true;
                return FRAG_CONTINUE;
            }
        }
    }

    // An error ends the transaction at once, whatever fragments are already stored. It comes after
    // the MAC test, so an error whose MAC fails under our key is dropped instead.
    if (CTL_ISERROR(r_m_e_op)) {
        const int errcode = CTL_ERR_CODE(rstatus);
        if (debug && CTL_ISMORE(r_m_e_op))
            std::printf("Error code %d received on not-final packet\n", errcode);
        // 0 is the result for a complete reply, so the unspecified error gets a number of its own,
        // 256, outside the server's range.
        return errcode == CERR_UNSPEC ? ERR_UNSPEC : errcode;
    }

    if (rassoc != associd && debug)
        std::printf("Association ID %d doesn't match expected %d\n", rassoc, associd);

    if (n % 4 != 0) {
        if (debug)
            std::printf("Response packet not padded, size = %d\n", static_cast<int>(n));
        return FRAG_CONTINUE;
    }
    // The header's count is the sender's claim; the copy into pktdata further down reads that many
    // octets, so the datagram must really hold them. The result makes doqueryex ask once more.
    if (n < ctl_padded_len(count)) {
        std::printf("Response packet claims %u octets payload, above %ld received\n", count,
                    static_cast<long>(n) - CTL_HEADER_LEN);
        return ERR_INCOMPLETE;
    }
    if (!verified && debug >= 3)
        (void)check_reply_mac(pkt, n, count, info_auth_keyid);

    // A success the request needed authority for is believed only with the
    // server's proof.
    if (ft->req_keyid != 0 && op_needs_auth(opcode) && !verified) {
        if (debug)
            std::printf("Reply without a MAC of key %lu dropped\n",
                        static_cast<u_long>(ft->req_keyid));
        ft->refused_unverified = true;
        return FRAG_CONTINUE;
    }

    // An empty fragment is sensible only as the last one, where it can also be an entire empty
    // reply; with more to follow it adds nothing.
    if (count == 0 && CTL_ISMORE(r_m_e_op)) {
        if (debug)
            std::printf("Received count of 0 in non-final fragment\n");
        return FRAG_CONTINUE;
    }
    if (!CTL_ISMORE(r_m_e_op) && ft->seenlastfrag) {
        if (debug)
            std::printf("Received second last fragment packet\n");
        return FRAG_CONTINUE;
    }
    // Offset and count are 16-bit values from the packet and their sum can pass 65535, so it is
    // formed in size_t. With 15360 octets of room, offset 15000 and count 400 are refused.
    if (static_cast<size_t>(offset) + count > DATASIZE) {
        if (debug)
            std::printf("Offset %u, count %u, too big for buffer\n", offset, count);
        return ERR_TOOMUCH;
    }
    if (ft->numfrags == MAXFRAGS) {
        if (debug)
            std::printf("Number of fragments exceeds maximum %d\n", MAXFRAGS - 1);
        return ERR_TOOMUCH;
    }

    // The table is kept sorted by offset, so f is where the new fragment belongs and only its two
    // neighbours need checking for overlap.
    u_int f = 0;
    while (f < ft->numfrags && ft->offsets[f] < offset)
        ++f;
    if (f < ft->numfrags && ft->offsets[f] == offset) {
        if (debug)
            std::printf("duplicate %u octets at %u ignored, prior %u at %u\n", count, offset,
                        ft->counts[f], ft->offsets[f]);
        return FRAG_CONTINUE;
    }
    // The fragment before must end at or before this offset. With 0 to 467 stored, offset 468
    // passes and offset 460 is dropped.
    if (f > 0 && ft->offsets[f - 1] + ft->counts[f - 1] > offset) {
        if (debug)
            std::printf("received frag at %u overlaps with %u octet frag at %u\n", offset,
                        ft->counts[f - 1], ft->offsets[f - 1]);
        return FRAG_CONTINUE;
    }
    // The same test against the fragment after it: 468 octets at 468 end at 936 and just fit
    // before one stored at 936.
    if (f < ft->numfrags && offset + count > ft->offsets[f]) {
        if (debug)
            std::printf("received %u octet frag at %u overlaps with frag at %u\n", count, offset,
                        ft->offsets[f]);
        return FRAG_CONTINUE;
    }
    // Moves the later entries up from the top down, so that none is overwritten before it has been
    // copied.
    for (u_int k = ft->numfrags; k > f; --k) {
        ft->offsets[k] = ft->offsets[k - 1];
        ft->counts[k] = ft->counts[k - 1];
    }
    ft->offsets[f] = offset;
    ft->counts[f] = count;
    ++ft->numfrags;
    std::memcpy(pktdata + offset, pkt + CTL_HEADER_LEN, count);

    // The status handed to the caller is that of the final fragment, whichever order the fragments
    // arrive in.
    if (!CTL_ISMORE(r_m_e_op)) {
        ft->seenlastfrag = true;
        ft->status = rstatus;
    }
    // Complete means the last fragment is in, the first starts at 0 and each begins where the one
    // before ends. Say 0 and 936 (the last) are stored with 468 octets each: 468 is not 936, so
    // the wait goes on. When 468 arrives it takes slot 1, the gap closes and the size is 936 + 468
    // = 1404.
    if (!ft->seenlastfrag || ft->offsets[0] != 0)
        return FRAG_CONTINUE;
    for (u_int k = 1; k < ft->numfrags; ++k)
        if (ft->offsets[k - 1] + ft->counts[k - 1] != ft->offsets[k])
            return FRAG_CONTINUE;
    const u_int last = ft->numfrags - 1;
    *rsize = static_cast<size_t>(ft->offsets[last]) + ft->counts[last];
    if (debug)
        std::printf("%lu packets reassembled into response\n", static_cast<u_long>(ft->numfrags));
    return 0;
}

// The lookup is finished before the old socket is touched, which is why a name that fails to
// resolve leaves the previous host in use. Once the old one is closed there is no way back: a
// failing socket or connect call ends the program through error().
int openhost(const char *hname, int fam)
{
    char name[LENHOSTNAME];
    const char *cp = hname;
    // Brackets are stripped because getaddrinfo does not take them; text after the closing bracket
    // is ignored.
    if (*cp == '[') {
        ++cp;
        const char *end = std::strchr(cp, ']');
        if (end == nullptr || static_cast<size_t>(end - cp) > kMaxBracketed)
            return 0;
        std::memcpy(name, cp, static_cast<size_t>(end - cp));
        name[end - cp] = '\0';
    } else {
        std::snprintf(name, sizeof name, "%s", cp);
    }

    addrinfo hints{};
    hints.ai_family = fam;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    // A literal address is tried first, which needs no name service. Only if the text is not one
    // does the second lookup go to the resolver.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo *ai = nullptr;
    int a_info = getaddrinfo(name, "ntp", &hints, &ai);
    if (a_info == EAI_NONAME || a_info == EAI_NODATA) {
        hints.ai_flags = AI_CANONNAME | AI_ADDRCONFIG;
        a_info = getaddrinfo(name, "ntp", &hints, &ai);
        // Some resolvers reject AI_ADDRCONFIG, so the lookup is repeated without it.
        if (a_info == EAI_BADFLAGS) {
            hints.ai_flags = AI_CANONNAME;
            a_info = getaddrinfo(name, "ntp", &hints, &ai);
        }
    }
    if (a_info != 0) {
        std::fprintf(stderr, "%s\n", gai_strerror(a_info));
        return 0;
    }

    char temphost[LENHOSTNAME];
    // The canonical name was asked for only in the name lookup, so its presence tells a host given
    // by name from one given by address.
    if (ai->ai_canonname != nullptr) {
        std::snprintf(temphost, sizeof temphost, "%s", ai->ai_canonname);
        currenthostisnum = 0;
    } else {
        if (getnameinfo(ai->ai_addr, ai->ai_addrlen, temphost, sizeof temphost, nullptr, 0,
                        NI_NUMERICHOST) != 0)
            temphost[0] = '\0';
        currenthostisnum = 1;
    }
    if (debug > 2)
        std::printf("Opening host %s (%s)\n", temphost, family_name(ai->ai_family));

    if (havehost) {
        if (debug > 2)
            std::printf("Closing old host %s\n", currenthost);
        close(sockfd);
        sockfd = -1;
        havehost = 0;
    }
    std::snprintf(currenthost, sizeof currenthost, "%s", temphost);

    sockfd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (sockfd < 0)
        error("socket");
    // Connecting a UDP socket sends nothing; it fixes the peer, so send needs no address and
    // datagrams from other addresses are not delivered.
    if (connect(sockfd, ai->ai_addr, ai->ai_addrlen) < 0)
        error("connect");
    freeaddrinfo(ai);
    havehost = 1;
    // Association numbers belong to one server, so the list read from the previous host must not
    // be used with this one.
    clear_assoc_cache();
    return 1;
}

// A short last row is padded with three blanks for each missing octet to keep the text column
// aligned: 20 octets give a full row, then 4 octets and 36 blanks.
void dump_hex_printable(const void *data, size_t len)
{
    const u_char *cdata = static_cast<const u_char *>(data);
    while (len > 0) {
        const size_t rowlen = len < 16 ? len : 16;
        for (size_t i = 0; i < rowlen; ++i)
            std::printf("%02x ", cdata[i]);
        for (size_t i = rowlen; i < 16; ++i)
            std::printf("   ");
        for (size_t i = 0; i < rowlen; ++i)
            std::putchar(std::isprint(cdata[i]) ? cdata[i] : '.');
        std::putchar('\n');
        cdata += rowlen;
        len -= rowlen;
    }
}

int sendpkt(void *xdata, size_t xdatalen)
{
    if (debug >= 3)
        std::printf("Sending %lu octets\n", static_cast<u_long>(xdatalen));
    if (send(sockfd, xdata, xdatalen, 0) == -1) {
        warning("write to %s failed", currenthost);
        return -1;
    }
    if (debug >= 4) {
        std::printf("Request packet:\n");
        dump_hex_printable(xdata, xdatalen);
    }
    return 0;
}

// Without authentication the packet ends after the padded data. With it, the key number and
// password are asked for if not yet known, the MAC is appended, and the key is noted for
// getresponse. Each refusal returns 1 before anything is sent.
int sendrequest(int opcode, associd_t associd, int auth, size_t qsize, const char *qdata)
{
    if (qsize > CTL_MAX_DATA_LEN) {
        std::fprintf(stderr, "***Internal error!  qsize (%d) too large\n", static_cast<int>(qsize));
        return 1;
    }
    // Room for the largest request and a MAC of the longest digest.
    union {
        ntp_control pkt;
        u_int32 words[(CTL_MAX_MSG_LEN + 4 + MAX_MDG_LEN) / 4];
    } q{};
    q.pkt.li_vn_mode = PKT_LI_VN_MODE(0, pktversion, MODE_CONTROL);
    // The mask leaves only the operation code, so the response, error and more bits are clear, as
    // a request requires.
    q.pkt.r_m_e_op = static_cast<u_char>(opcode & CTL_OP_MASK);
    q.pkt.sequence = ctl_put16(sequence);
    q.pkt.status = 0;
    q.pkt.associd = ctl_put16(associd);
    q.pkt.offset = 0;
    q.pkt.count = ctl_put16(static_cast<unsigned>(qsize));
    if (qsize > 0)
        std::memcpy(q.pkt.u.data, qdata, qsize);

    // Cleared first, so that a plain request, or one refused below, does not leave the previous
    // request's key to be demanded of the next reply.
    request_keyid = 0;
    if (!auth && !always_auth)
        return sendpkt(&q, ctl_padded_len(qsize));

    const size_t pktsize = ctl_mac_offset(qsize);
    if (info_auth_keyid == 0) {
        const keyid_t id = getkeyid("Keyid: ");
        if (interrupted())
            return 1;
        if (id == 0 || id > NTP_MAXKEY) {
            std::fprintf(stderr, "Invalid key identifier\n");
            return 1;
        }
        // Kept for the rest of the run, so later authenticated requests do not ask again.
        info_auth_keyid = id;
    }
    // A key already trusted needs no password. One entered here is marked trusted after it is
    // stored, so the question comes once for each key.
    if (!authistrusted(info_auth_keyid)) {
        char *pass = getpass_keytype(info_auth_keytype);
        if (interrupted()) {
            getpass_wipe();
            return 1;
        }
        if (*pass == '\0') {
            std::fprintf(stderr, "Invalid password\n");
            return 1;
        }
        authusekey(info_auth_keyid, info_auth_keytype, reinterpret_cast<u_char *>(pass));
        authtrust(info_auth_keyid, 1);
    }
    // The MAC is computed over the header and padded data and written directly behind them, which
    // is why the union has spare room beyond the packet.
    const int maclen = authencrypt(info_auth_keyid, q.words, static_cast<int>(pktsize));
    if (maclen == 0) {
        std::fprintf(stderr, "Key not found\n");
        return 1;
    }
    // Replies are checked against this same digest length, so a request with a MAC of another size
    // is not sent.
    if (static_cast<u_int>(maclen) != info_auth_hashlen + sizeof(keyid_t)) {
        std::fprintf(stderr, "%d octet MAC, %lu expected with %lu octet digest\n", maclen,
                     static_cast<u_long>(info_auth_hashlen + sizeof(keyid_t)),
                     static_cast<u_long>(info_auth_hashlen));
        return 1;
    }
    request_keyid = info_auth_keyid;
    return sendpkt(&q, pktsize + static_cast<size_t>(maclen));
}

// Returns 0 for a whole reply, a positive result code, or -1 when interrupted or when poll or recv
// fails. timeo only decides whether a timeout is reported; the result is the same.
int getresponse(int opcode, associd_t associd, u_short *rstatus, size_t *rsize, const char **rdata,
                int timeo)
{
    frag_table ft;
    ft.req_keyid = request_keyid;
    *rsize = 0;
    if (rstatus != nullptr)
        *rstatus = 0;
    *rdata = reinterpret_cast<const char *>(pktdata);

    u_char rpkt[CTL_MAX_MSG_LEN];
    for (;;) {
        pollfd pfd{sockfd, POLLIN, 0};
        // Before the first accepted fragment the wait is tvout, afterwards tvsout. It starts
        // afresh on each pass, so it limits the gap between datagrams and not the whole
        // transaction.
        const int wait_ms = timeval_ms(ft.numfrags == 0 ? tvout : tvsout);
        const int n = poll(&pfd, 1, wait_ms);
        if (n < 0) {
            // A signal can break off the wait; unless it was an interrupt for the running command,
            // waiting simply resumes.
            if (errno == EINTR) {
                if (interrupted())
                    return -1;
                continue;
            }
            warning("select fails");
            return -1;
        }
        if (n == 0) {
            // Not silence: the replies that came could not be believed.
            if (ft.numfrags == 0 && ft.refused_unverified)
                return ERR_NOTBELIEVED;
            if (ft.numfrags == 0) {
                if (timeo)
                    std::fprintf(stderr, "%s: timed out, nothing received\n", currenthost);
                return ERR_TIMEOUT;
            }
            if (timeo)
                std::fprintf(stderr, "%s: timed out with incomplete data\n", currenthost);
            if (debug) {
                std::fprintf(stderr, "ERR_INCOMPLETE: Received fragments:\n");
                for (u_int f = 0; f < ft.numfrags; ++f)
                    std::fprintf(stderr, "%2u: %5d %5d\t%3d octets\n", f, ft.offsets[f],
                                 ft.offsets[f] + ft.counts[f], ft.counts[f]);
                std::fprintf(stderr, "last fragment %sreceived\n", ft.seenlastfrag ? "" : "not ");
            }
            return ERR_INCOMPLETE;
        }
        const ssize_t got = recv(sockfd, rpkt, sizeof rpkt, 0);
        if (got < 0) {
            if (errno == EINTR) {
                if (interrupted())
                    return -1;
                continue;
            }
            // A refusal from the host's stack (nothing listening) is a
            // failed read like any other.
            warning("read");
            return -1;
        }
        if (debug >= 2)
            std::printf("Got packet, size = %d\n", static_cast<int>(got));
        if (debug >= 4) {
            std::printf("Response packet:\n");
            dump_hex_printable(rpkt, static_cast<size_t>(got));
        }
        const int res =
            take_fragment(&ft, rpkt, static_cast<size_t>(got), opcode, associd, sequence, rsize);
        if (res == FRAG_CONTINUE)
            continue;
        // Set only for a complete reply; after an error code the caller finds the 0 stored at the
        // start.
        if (res == 0 && rstatus != nullptr)
            *rstatus = ft.status;
        return res;
    }
}

// Takes both the server's own codes and the client's, which start at 256 so that the two cannot
// collide. The host is named only when several were given, since the output would otherwise not
// show which one failed.
void show_error_msg(int m6resp, associd_t associd)
{
    if (numhosts > 1)
        std::fprintf(stderr, "server=%s ", currenthost);
    switch (m6resp) {
    case CERR_PERMISSION:
        std::fprintf(stderr, "***Server disallowed request (authentication?)\n");
        break;
    case CERR_BADFMT:
        std::fprintf(stderr, "***Server reports a bad format request packet\n");
        break;
    case CERR_BADOP: std::fprintf(stderr, "***Server reports a bad opcode in request\n"); break;
    case CERR_BADASSOC:
        std::fprintf(stderr, "***Association ID %d unknown to server\n", associd);
        break;
    case CERR_UNKNOWNVAR:
        std::fprintf(stderr, "***A request variable unknown to the server\n");
        break;
    case CERR_BADVALUE:
        std::fprintf(stderr, "***Server indicates a request variable was bad\n");
        break;
    case ERR_UNSPEC: std::fprintf(stderr, "***Server returned an unspecified error\n"); break;
    case ERR_INCOMPLETE: std::fprintf(stderr, "***Response from server was incomplete\n"); break;
    case ERR_TIMEOUT: std::fprintf(stderr, "***Request timed out\n"); break;
    case ERR_TOOMUCH: std::fprintf(stderr, "***Buffer size exceeded for returned data\n"); break;
    case ERR_NOTBELIEVED:
        std::fprintf(stderr,
                     "***Reply without a valid MAC to an authenticated request; not believed\n");
        break;
    default: std::fprintf(stderr, "***Server returns unknown error code %d\n", m6resp); break;
    }
}

// Makes at most two attempts. Only a timeout or an incomplete reply is worth a second one; server
// errors, an oversized reply and one not believed are returned at once.
int doqueryex(int opcode, associd_t associd, int auth, size_t qsize, const char *qdata,
              u_short *rstatus, size_t *rsize, const char **rdata, int quiet)
{
    if (!havehost) {
        std::fprintf(stderr, "***No host open, use `host' command\n");
        return -1;
    }
    bool resent = false;
    ++sequence;
    int res;
    for (;;) {
        res = sendrequest(opcode, associd, auth, qsize, qdata);
        if (res != 0)
            return res;
        // Passing resent as the timeout flag keeps the first timeout quiet, since a retry follows;
        // only the second is reported.
        res = getresponse(opcode, associd, rstatus, rsize, rdata, resent);
        if (!resent && (res == ERR_INCOMPLETE || res == ERR_TIMEOUT)) {
            // After a partial reply its late fragments must not mix with
            // the new one's.
            if (res == ERR_INCOMPLETE)
                ++sequence;
            resent = true;
            continue;
        }
        break;
    }
    // Results below 0 are left out: the failure was already reported where it happened, or the
    // operator interrupted the command.
    if (!quiet && res > 0)
        show_error_msg(res, associd);
    return res;
}

int doquery(int opcode, associd_t associd, int auth, size_t qsize, const char *qdata,
            u_short *rstatus, size_t *rsize, const char **rdata)
{
    return doqueryex(opcode, associd, auth, qsize, qdata, rstatus, rsize, rdata, 0);
}
