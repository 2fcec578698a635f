// Arbitrary reply datagrams through privctl's reply assembly and, once a
// reply is complete, through the display of the request it answers. The
// first octet chooses the request (the peer and system displays, the
// counters, reslist, the monlist layouts, traps, clockstat, clkbug,
// kerninfo and ifstats) and so the expected item size and the decoding; the rest is a run of
// datagrams, each led by a 2-octet length. After every input the target checks that the assembled
// items lie inside the reply buffer and that the buffer stays within its bound.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ntp_keys.h"
#include "ntp_stdlib.h"
#include "privctl.h"

namespace {

struct Request {
    int code;
    int esize;
};
const Request kRequests[] = {
    {REQ_PEER_LIST, 32},    {REQ_PEER_LIST_SUM, 72}, {REQ_PEER_INFO, 280},
    {REQ_PEER_STATS, 120},  {REQ_LOOP_INFO, 24},     {REQ_SYS_INFO, 80},
    {REQ_SYS_STATS, 40},    {REQ_IO_STATS, 40},      {REQ_MEM_STATS, 148},
    {REQ_TIMER_STATS, 16},  {REQ_AUTHINFO, 36},      {REQ_GET_CTLSTATS, 60},
    {REQ_GET_RESTRICT, 56}, {REQ_MON_GETLIST_1, 0},  {REQ_MON_GETLIST, 0},
    {REQ_TRAPS, 64},        {REQ_GET_CLOCKINFO, 52}, {REQ_GET_CLKBUGINFO, 332},
    {REQ_GET_KERNEL, 60},   {REQ_IF_STATS, 136},
};

FILE *sink()
{
    static FILE *f = std::fopen("/dev/null", "w");
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace privctl;
    if (size < 1)
        return 0;
    static bool once = false;
    if (!once) {
        init_lib();
        showhostnames = 0;  // no name lookups from the fuzzer
        once = true;
    }
    // The low four bits and 0x80 choose the request; 0x80 alone with the
    // peers display asks for dmpeers.
    size_t idx = data[0] & 0x0f;
    const bool dm = (data[0] & 0x80) != 0 && idx == 1;
    if ((data[0] & 0x80) != 0 && idx != 1)
        idx += 16;
    const Request &rq = kRequests[idx % (sizeof kRequests / sizeof kRequests[0])];
    pktdata.assign(INITDATASIZE, 0);
    reply_state st;
    st.implcode = (data[0] & 0x40) ? PRIV_IMPL_LEGACY : PRIV_IMPL_CURRENT;
    st.reqcode = rq.code;
    st.esize = rq.esize;

    size_t at = 1;
    while (at + 2 <= size) {
        size_t len = (size_t(data[at]) << 8) | data[at + 1];
        at += 2;
        if (len > size - at)
            len = size - at;
        if (len > RESP_MAX_SIZE)
            len = RESP_MAX_SIZE;
        int err = 0;
        const pkt_verdict v = reply_packet(st, data + at, len, &err);
        at += len;
        if (v == pkt_verdict::error || v == pkt_verdict::overflow)
            return 0;
        if (v == pkt_verdict::complete) {
            if (st.items * st.size > pktdata.size() || pktdata.size() > MAXDATASIZE + INCDATASIZE)
                std::abort();
            parse pcmd{};
            pcmd.keyword = "fuzz";
            if (data[0] & 0x20) {
                pcmd.nargs = 1;
                pcmd.argval[0].type = IP_VERSION;
                pcmd.argval[0].string = (data[0] & 0x10) ? "-6" : "-4";
                pcmd.argval[0].ival = (data[0] & 0x10) ? 6 : 4;
            }
            show_reply(rq.code, &pcmd, sink(), st.items, st.size, pktdata.data(), dm);
            return 0;
        }
    }
    return 0;
}
