// Arbitrary datagrams through the query program's reply path: fragment
// acceptance and reassembly in the one reply buffer, then the split into
// name=value items and the raw and cooked displays of the reassembled
// data. The first octet chooses the circumstances (authenticated request,
// operation, raw or cooked, status kind); the rest is a series of
// datagrams, each preceded by its length in two octets. The reassembled
// text also goes through the recently-seen list's reply items (twice, as
// two replies of one retrieval, so that resume checks meet held entries),
// the interface and restriction tables and a summary. Host names are never
// looked up, so nothing leaves the process.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ntp_keys.h"
#include "pq_commands.h"
#include "peerquery.h"

namespace {

constexpr keyid_t kKey = 1;

FILE *sink()
{
    static FILE *f = std::fopen("/dev/null", "w");
    return f;
}

void list_parsers(const char *text, size_t rsize, u_char ctl)
{
    mru_count = 0;
    mru_dupes = 0;
    mru_begin();
    mru_reply_state st;
    st.recent = static_cast<mru *>(std::calloc(1, sizeof(mru)));
    for (int pass = 0; pass < 2; ++pass) {
        if (!mru_take_reply(&st, rsize, text))
            break;
        char req[CTL_MAX_DATA_LEN] = "nonce=x, frags=32";
        st.priors = mru_resume_pairs(req, sizeof req);
        if (std::strlen(req) >= sizeof req)
            __builtin_trap();
    }
    const l_fp now = st.now;
    (void)mru_display(ctl % MRUSORT_MAX, &now, sink());
    std::free(st.recent);
    mru_free();
    (void)ifstats_display(rsize, text, sink());
    (void)reslist_display(rsize, text, sink());
    summary_display((ctl >> 2) % 8, 0, ctl & 1, 0x0615, rsize, text, sink());
}
constexpr u_short kSeq = 0x1234;

void setup_once()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    // The client's own reports of odd replies would drown libFuzzer's.
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        __builtin_trap();
    init_auth();
    const u_char secret[] = "fuzzing";
    MD5auth_setkey(kKey, KEY_TYPE_MD5, secret, sizeof secret - 1);
    authtrust(kKey, 1);
    info_auth_keyid = kKey;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setup_once();
    if (size < 1)
        return 0;
    const u_char ctl = data[0];
    const int opcodes[] = {CTL_OP_READVAR, CTL_OP_READSTAT, CTL_OP_WRITEVAR, CTL_OP_READCLOCK};
    const int opcode = opcodes[(ctl >> 1) & 3];
    showhostnames = 0;
    rawmode = (ctl >> 3) & 1;
    const int kind = 1 + ((ctl >> 4) % 3);

    frag_table ft;
    ft.req_keyid = (ctl & 1) ? kKey : 0;
    size_t pos = 1;
    size_t rsize = 0;
    int res = FRAG_CONTINUE;
    while (res == FRAG_CONTINUE && pos + 2 <= size) {
        size_t len = (static_cast<size_t>(data[pos]) << 8) | data[pos + 1];
        pos += 2;
        if (len > size - pos)
            len = size - pos;
        u_char dgram[CTL_MAX_MSG_LEN];
        const size_t n = len < sizeof dgram ? len : sizeof dgram;
        std::memcpy(dgram, data + pos, n);
        pos += len;
        res = take_fragment(&ft, dgram, n, opcode, 0, kSeq, &rsize);
    }
    if (res == 0) {
        if (rsize > DATASIZE)
            __builtin_trap();
        const char *text = reinterpret_cast<const char *>(pktdata);
        printvars(rsize, text, ft.status, kind, (ctl >> 6) & 1, sink());
        size_t left = rsize;
        const char *cp = text;
        char *name;
        char *value;
        while (nextvar(&left, &cp, &name, &value))
            if (std::strlen(name) >= MAXVARLEN ||
                (value != nullptr && std::strlen(value) >= MAXVALLEN))
                __builtin_trap();
        list_parsers(text, rsize, ctl);
    }
    return 0;
}
