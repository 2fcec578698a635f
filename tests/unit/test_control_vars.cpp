// What mode 6 reports: the status words, the variables of a fixture of
// daemon state through operations 0 to 5, the user-variable lists, the
// kernel read, and the event sink's run limit and event lines.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "control_capture.h"
#include "log_capture.h"
#include "ntp_control.h"
#include "ntp_control_internal.h"
#include "ntp_control_server.h"
#include "ntp_peer.h"
#include "ntp_proto.h"
#include "ntp_refclock.h"
#include "ntp_status.h"
#include "ntp_syslog.h"
#include "ntp_systime.h"
#include "ntp_timer.h"

using ctlcap::deliver;
using ctlcap::request;
using ctlcap::Sent;
using ctlcap::with_mac;

namespace {

// The names of a reply's items, in order (values may hold quoted commas).
std::vector<std::string> names(const std::string &text)
{
    // Commas split the text only outside double quotes, so a value such as "leap,stratum" stays
    // within its item. The quote marks are kept in the item, which does no harm because the value
    // is cut off below.
    std::vector<std::string> out;
    std::string cur;
    bool quoted = false;
    for (char ch : text) {
        if (ch == '"')
            quoted = !quoted;
        if (ch == ',' && !quoted) {
            out.push_back(cur);
            cur.clear();
        } else if (ch != '\r' && ch != '\n') {
            // Line ends are dropped, so a reply of only "\r\n" yields no item at all.
            cur += ch;
        }
    }
    // The last item has no comma behind it and is added here. An empty reply gives an empty list.
    if (!cur.empty())
        out.push_back(cur);
    for (std::string &s : out) {
        s.erase(0, s.find_first_not_of(' '));
        // An item without "=" keeps its whole text, since find then returns npos and substr takes
        // everything.
        s = s.substr(0, s.find('='));
    }
    return out;
}

// Returns the text after "name=" up to the next comma or carriage return, or "<absent>". A quoted
// list is therefore cut at its first inner comma.
std::string value_of(const std::string &text, const std::string &name)
{
    const std::string key = name + "=";
    size_t at = text.find(key);
    // A hit counts only at the start of the text or behind a blank or newline. Looking for
    // "offset" in "koffset=1.5, offset=2" skips the hit at index 1 and finds "2". The test for at
    // != 0 must come before text[at - 1] is read.
    while (at != std::string::npos && at != 0 && text[at - 1] != ' ' && text[at - 1] != '\n')
        at = text.find(key, at + 1);
    if (at == std::string::npos)
        return "<absent>";
    const size_t from = at + key.size();
    // Without a comma or carriage return, npos - from is a huge count, which substr limits to the
    // rest of the text.
    return text.substr(from, text.find_first_of(",\r", from) - from);
}

// Puts the daemon's globals into a known state: a synchronized system at stratum 3 and one
// configured stratum 1 association with ID 4242. Tests change single fields and then compare what
// a request returns.
class ControlVars : public ::testing::Test {
protected:
    struct peer server {};

    void SetUp() override
    {
        ctlcap::fresh_server();
        init_systime();
        // Variables that an earlier test added with set_sys_var live in this global list.
        // Releasing them first keeps them out of the default lists compared here.
        free_varlist(ext_sys_var);
        ext_sys_var = nullptr;
        current_time = 1000;
        sys_stratum = 3;
        sys_leap = LEAP_NOWARNING;
        sys_refid = htonl(0x0a000001);
        sys_poll = 6;
        server = peer{};
        server.associd = 4242;
        server.srcadr.sa4.sin_family = AF_INET;
        server.srcadr.sa4.sin_addr.s_addr = htonl(0x0a000001);
        server.srcadr.sa4.sin_port = htons(NTP_PORT);
        server.flags = FLAG_CONFIG;
        server.stratum = 1;
        server.refid = htonl(0x47505300);  // "GPS"
        server.reach = 0xff;
        server.status = CTL_PST_SEL_SYSPEER;
        server.hmode = MODE_CLIENT;
        // The association is entered in the capture's table as well as in peer_list. The list
        // alone feeds the answer to operation 1 without an association, as the fragment test below
        // shows by replacing it.
        ctlcap::peers.push_back(&server);
        peer_list = &server;
    }
    void TearDown() override
    {
        free_varlist(ext_sys_var);
        ext_sys_var = nullptr;
        // Both pointers may refer to the server member, which dies with the fixture, so they must
        // not outlive the test.
        peer_list = nullptr;
        sys_peer = nullptr;
    }

    // Sends one request, by default a read of variables, and returns the data of its fragments
    // joined. EXPECT is used because the fatal ASSERT forms cannot stand in a function that
    // returns a value; hence the second check for an empty result before out[0].
    static std::string read(const std::string &items, u_short assoc = 0, u_char op = 2)
    {
        const auto out = deliver(request(op, 7, items, 2, assoc));
        EXPECT_FALSE(out.empty());
        if (!out.empty()) {
            EXPECT_FALSE(out[0].op() & CTL_ERROR) << "error " << (out[0].status() >> 8);
        }
        return ctlcap::joined(out);
    }
    // Gives the error code from the high octet of the status word. Anything but a single error
    // reply yields -1, which the write table uses for success.
    static int error_of(const std::vector<u_char> &req)
    {
        const auto out = deliver(req);
        if (out.size() != 1 || !(out[0].op() & CTL_ERROR))
            return -1;
        return out[0].status() >> 8;
    }
    // Takes no association argument; tests that need one call with_mac themselves.
    static std::vector<u_char> authed(u_char op, const std::string &data)
    {
        return with_mac(request(op, 7, data), ctlcap::kControlKey, ctlcap::kControlSecret);
    }
};

TEST_F(ControlVars, StatusWordsCarryTheirFields)
{
    sys_peer = &server;
    ctl_sys_num_events = 2;
    ctl_sys_last_event = EVNT_SYNC;
    EXPECT_EQ(ctlsysstatus(), CTL_SYS_STATUS(LEAP_NOWARNING, CTL_SST_TS_NTP, 2, EVNT_SYNC));
    // With no clock type set, the system peer counted as an NTP source above. A type set on the
    // peer takes that place in the status word.
    server.sstclktype = CTL_SST_TS_UHF_RADIO;
    EXPECT_EQ(CTL_SYS_SOURCE(ctlsysstatus()), CTL_SST_TS_UHF_RADIO);
    server.keyid = 5;
    server.cast_flags = MDF_BCAST;
    server.num_events = 3;
    server.last_event = PEVNT_REACH & 0xf;
    // The bits come from separate fields: FLAG_CONFIG, a nonzero key ID, a nonzero reach register,
    // the broadcast cast flag and the selection status. Count 3 and event 4 fill the two low
    // groups of four bits.
    EXPECT_EQ(ctlpeerstatus(&server),
              CTL_PEER_STATUS(CTL_PST_CONFIG | CTL_PST_AUTHENABLE | CTL_PST_REACH | CTL_PST_BCAST |
                                  CTL_PST_SEL_SYSPEER,
                              3, 4));
    refclockstat cs{};
    cs.lastevent = CEVNT_FAULT;
    cs.currentstatus = CEVNT_BADTIME;
    // The last event, 3, goes into the upper four bits and the current status, 6, into the lower
    // four.
    EXPECT_EQ(ctlclkstatus(&cs), 0x36);
}

TEST_F(ControlVars, DefaultListsComeWithoutItems)
{
    // The length includes the closing NUL: "shown=1" has 7 characters, so 8. Only variables
    // flagged DEF join a read that names no items, so "hidden" must not appear below.
    set_sys_var("shown=1", 8, RO | DEF);
    set_sys_var("hidden=1", 9, RO);
    const auto sys = names(read(""));
    const std::vector<std::string> want = {
        "version",  "processor", "system",     "leap",       "stratum",    "precision", "rootdelay",
        "rootdisp", "refid",     "reftime",    "clock",      "peer",       "tc",        "mintc",
        "offset",   "frequency", "sys_jitter", "clk_jitter", "clk_wander", "shown"};
    EXPECT_EQ(sys, want);
    const auto peer = names(read("", server.associd));
    // Host name, rates, interleave, bias, time-to-live and the Autokey
    // values are sent only when the association has them.
    const std::vector<std::string> want_peer = {
        "srcadr",    "srcport",  "dstadr",     "dstport", "leap",      "stratum",    "precision",
        "rootdelay", "rootdisp", "refid",      "reftime", "rec",       "reach",      "unreach",
        "hmode",     "pmode",    "hpoll",      "ppoll",   "headway",   "flash",      "keyid",
        "offset",    "delay",    "dispersion", "jitter",  "filtdelay", "filtoffset", "filtdisp"};
    EXPECT_EQ(peer, want_peer);
}

TEST_F(ControlVars, AskedItemsComeInCodeOrderOnce)
{
    // The reply follows the order of the variable table, not of the request, and a name asked for
    // twice is sent once.
    EXPECT_EQ(read("stratum, leap, stratum"), "leap=0, stratum=3\r\n");
    // A known name with nothing to report gives an empty reply without an error, unlike the
    // unknown name further down.
    EXPECT_EQ(read("until"), "") << "nothing by itself";
    EXPECT_EQ(read("valid,initkey,timestamp", server.associd), "");
    EXPECT_EQ(error_of(request(2, 7, "leap,nosuch")), CERR_UNKNOWNVAR);
    EXPECT_EQ(error_of(request(2, 7, "leap", 2, 999)), CERR_BADASSOC);
}

TEST_F(ControlVars, ReferenceIdentifiersByStratum)
{
    // At stratum 3 the identifier is an address, 0x0a000001 or 10.0.0.1. The association is at
    // stratum 1, where the same kind of word is read as text and its trailing zero octet is
    // dropped.
    EXPECT_EQ(value_of(read("refid"), "refid"), "10.0.0.1");
    EXPECT_EQ(value_of(read("refid", server.associd), "refid"), "GPS");
    server.stratum = 3;
    server.refid = htonl(0xc0000201);
    EXPECT_EQ(value_of(read("refid", server.associd), "refid"), "192.0.2.1");
    // An unspecified stratum also selects text, so a kiss code stays readable instead of turning
    // into an address.
    server.stratum = STRATUM_UNSPEC;
    server.refid = htonl(0x52415445);  // "RATE"
    EXPECT_EQ(value_of(read("refid", server.associd), "refid"), "RATE");
}

TEST_F(ControlVars, AddressesWithoutEndpointOrSystemPeer)
{
    // The fixture gives the association no local endpoint and the system no peer. The items are
    // still sent, with a zero address and port.
    const std::string p = read("dstadr,dstport", server.associd);
    EXPECT_EQ(p, "dstadr=0.0.0.0, dstport=0\r\n");
    EXPECT_EQ(read("peeradr"), "peeradr=0.0.0.0:0\r\n");
}

TEST_F(ControlVars, NameLists)
{
    const std::string sys = read("sys_var_list");
    // The prefix sys_var_list="leap, is 19 characters long, and the ending compared next is 13
    // with the closing quote and line end.
    EXPECT_EQ(sys.substr(0, 19), "sys_var_list=\"leap,");
    EXPECT_EQ(sys.substr(sys.size() - 13), ",authdelay\"\r\n");
    set_sys_var("abc=1", 6, RO);
    // 466 octets: no room for the closing line end.
    EXPECT_EQ(read("sys_var_list").substr(sys.size() - 13), ",authdelay,abc\"");
    const std::string peer = read("peer_var_list", server.associd);
    EXPECT_NE(peer.find("\"config,authenable,"), std::string::npos);
    EXPECT_NE(peer.find(",signature,ident\""), std::string::npos);
}

TEST_F(ControlVars, AuthenticatedReadClearsTheEventCounter)
{
    ctl_sys_num_events = 3;
    server.num_events = 2;
    // Reads without a MAC, of the system status and of the association's variables, leave both
    // counters alone. Otherwise anyone who asks could hide events from the operator.
    deliver(request(1));
    deliver(request(2, 7, "", 2, server.associd));
    EXPECT_EQ(ctl_sys_num_events, 3);
    EXPECT_EQ(server.num_events, 2);
    deliver(authed(2, ""));
    EXPECT_EQ(ctl_sys_num_events, 0);
    deliver(with_mac(request(1, 7, "", 2, server.associd), ctlcap::kControlKey,
                     ctlcap::kControlSecret));
    EXPECT_EQ(server.num_events, 0);
}

TEST_F(ControlVars, AssociationListContinuesPastOneFragment)
{
    // The vector gets its full size first, because the links point into it and growth would move
    // the elements.
    std::vector<struct peer> many(130);
    for (size_t i = 0; i < many.size(); i++) {
        many[i].associd = static_cast<associd_t>(i + 1);
        many[i].p_link = i + 1 < many.size() ? &many[i + 1] : nullptr;
    }
    peer_list = &many[0];
    const auto out = deliver(request(1));
    ASSERT_EQ(out.size(), 2u);
    // Each association takes 4 octets, 520 for 130 of them. The first fragment carries 468, which
    // is 117 entries, and the second the remaining 52, which is 13.
    EXPECT_EQ(out[0].count(), 468u);
    EXPECT_EQ(out[1].count(), 130u * 4 - 468);
    EXPECT_EQ(out[1].offset(), 468u);
    const std::string all = ctlcap::joined(out);
    // The last entry starts at octet 4 * 129 = 516 and must hold ID 130, so no entry was lost or
    // repeated at the fragment border.
    EXPECT_EQ(ctl_get_be16(reinterpret_cast<const u_char *>(all.data()) + 4 * 129), 130u);
    // The vector dies at the end of this body, before TearDown runs.
    peer_list = nullptr;
}

TEST_F(ControlVars, WritesOfVariables)
{
    set_sys_var("rovar=1", 8, RO);
    set_sys_var("rwvar=1", 8, RW);
    struct Case {
        const char *items;
        int error;  // -1: success
    };
    // The rows separate the reasons for refusal: a value out of range, one that is no number, a
    // missing value, a variable that may only be read and a name that does not exist. A blank
    // inside a value is accepted.
    const Case table[] = {
        {"leap=2", CERR_UNSPEC},      {"leap=4", CERR_BADVALUE},      {"leap=x", CERR_BADFMT},
        {"leap", CERR_BADFMT},        {"stratum=1", CERR_PERMISSION}, {"nosuch=1", CERR_UNKNOWNVAR},
        {"rovar=2", CERR_PERMISSION}, {"rwvar=two words", -1},
    };
    for (const Case &c : table) {
        SCOPED_TRACE(c.items);
        EXPECT_EQ(error_of(authed(3, c.items)), c.error);
    }
    EXPECT_STREQ(get_ext_sys_var("rwvar"), "two words");
    EXPECT_EQ(read("rwvar"), "rwvar=two words\r\n");
    // Naming an association is refused for lack of permission, even with a valid MAC and a
    // writable variable.
    EXPECT_EQ(error_of(with_mac(request(3, 7, "rwvar=3", 2, 1), ctlcap::kControlKey,
                                ctlcap::kControlSecret)),
              CERR_PERMISSION);
    EXPECT_EQ(error_of(authed(5, "")), CERR_PERMISSION);
    EXPECT_EQ(error_of(request(4)), CERR_BADASSOC) << "no reference clock";
}

TEST_F(ControlVars, UserVariableLists)
{
    ctl_var *list = nullptr;
    EXPECT_EQ(count_var(list), 0u);
    set_var(&list, "a=1", 4, RO);
    set_var(&list, "ab=2", 5, RO);
    // A second "a" replaces text and flags in place, so the count stays 2. "ab" is left alone
    // because the whole name up to "=" must match.
    set_var(&list, "a=3", 4, RW);
    ASSERT_EQ(count_var(list), 2u);
    EXPECT_STREQ(list[0].text, "a=3");
    EXPECT_EQ(list[0].flags, RW);
    // The entry behind the last variable carries EOV and ends the list.
    EXPECT_EQ(list[2].flags, EOV);
    // The caller fills the returned buffer; 6 octets hold "flag" and its NUL. The new entry takes
    // the place of the old end mark, so its code is 2.
    char *buf = add_var(&list, 6, RO | DEF);
    std::strcpy(buf, "flag");
    EXPECT_EQ(list[2].code, 2u);
    set_sys_var("x=1", 4, RO);
    set_sys_var("flag", 5, RO);
    EXPECT_STREQ(get_ext_sys_var("x"), "1");
    // A variable without "=" exists with an empty value, while a mere prefix of its name finds
    // nothing.
    EXPECT_STREQ(get_ext_sys_var("flag"), "");
    EXPECT_EQ(get_ext_sys_var("fla"), nullptr);
    free_varlist(list);
}

TEST_F(ControlVars, KernelIsReadOncePerSecondAndKeepsItsUnits)
{
    ctlcap::kernel.offset = 1500;  // microseconds
    ctlcap::kernel.status = STA_PLL;
    read("koffset,kfreq");
    read("kstflags");
    // Several reads within one value of current_time share a single kernel call.
    EXPECT_EQ(ctlcap::kernel_calls, 1);
    EXPECT_EQ(value_of(read("koffset"), "koffset"), "1.5");
    EXPECT_EQ(value_of(read("kppsjitter,kppscalibdur"), "kppscalibdur"), "0") << "shift 0";
    current_time++;
    // STA_NANO changes the unit: 1500 microseconds and 1500000 nanoseconds both have to come out
    // as 1.5 milliseconds.
    ctlcap::kernel.offset = 1500000;  // nanoseconds now
    ctlcap::kernel.status = STA_PLL | STA_NANO;
    ctlcap::kernel.shift = 2;
    ctlcap::kernel.jitter = 250000;
    const std::string t = read("koffset,kppsjitter,kppscalibdur");
    EXPECT_EQ(ctlcap::kernel_calls, 2);
    EXPECT_EQ(value_of(t, "koffset"), "1.5");
    EXPECT_EQ(value_of(t, "kppsjitter"), "0.250");
    // The calibration interval is 1 << shift, so shift 2 gives 4. Shift 0 was reported above as 0,
    // not as 1.
    EXPECT_EQ(value_of(t, "kppscalibdur"), "4");
    // A failed read is tried again at the next variable, even this second.
    ctlcap::kernel_rc = -1;
    current_time++;
    read("koffset");
    read("kfreq");
    // Two calls succeeded before; the two failed reads in the same second add one each.
    EXPECT_EQ(ctlcap::kernel_calls, 4);
}

// ---- the event sink ----

class EventSink : public ControlVars {
protected:
    log_capture log;
    void SetUp() override
    {
        // The override hides the base version, so the daemon state must be set up by this call
        // before the log mask is chosen.
        ControlVars::SetUp();
        ntp_syslogmask = NLOG_SYSEVENT | NLOG_PEEREVENT;
    }
};

TEST_F(EventSink, FifteenReportsOfOneEventThenSilence)
{
    // The counter has four bits and stops at 15, so the sixteenth report of the same event leaves
    // no log or statistics line.
    for (int i = 0; i < 16; i++)
        report_event(EVNT_SYNC, nullptr, nullptr);
    EXPECT_EQ(log.count(" 05 clock_sync"), 15);
    EXPECT_EQ(ctlcap::proto_lines.size(), 15u);
    EXPECT_EQ(ctl_sys_num_events, 15);
    report_event(EVNT_CLOCKRESET, nullptr, "+0.500000 s");
    // A different event starts a new run at 1 and is reported again.
    EXPECT_EQ(ctl_sys_num_events, 1);
    EXPECT_EQ(
        ctlcap::proto_lines.back(), "0.0.0.0 " + [] {
            char b[8];
            std::snprintf(b, sizeof b, "%04x", ctlsysstatus());
            return std::string(b);
        }() + " 0c clock_step +0.500000 s");
    // Count 1 in the upper four bits and event 0xc in the lower four give 0x1c.
    EXPECT_EQ(ctlsysstatus() & 0xff, 0x1c) << "counted before the line was built";
}

TEST_F(EventSink, AssociationEventsCountInTheirStatusWord)
{
    for (int i = 0; i < 20; i++)
        report_event(PEVNT_REACH, &server, nullptr);
    EXPECT_EQ(log.count("10.0.0.1 "), 15);
    EXPECT_EQ(server.num_events, 15);
    EXPECT_EQ(server.last_event, PEVNT_REACH & 0xf);
    report_event(PEVNT_UNREACH, &server, "detail");
    EXPECT_EQ(server.num_events, 1);
    char want[64];
    // The line shows the full event code 83, while the status word keeps only its low four bits,
    // 3.
    std::snprintf(want, sizeof want, "10.0.0.1 %04x 83 unreachable detail", ctlpeerstatus(&server));
    EXPECT_EQ(ctlcap::proto_lines.back(), want);
    // An authenticated read of its status starts the count again.
    deliver(with_mac(request(1, 7, "", 2, server.associd), ctlcap::kControlKey,
                     ctlcap::kControlSecret));
    // This is the same event as the last one, so without the clearing read the count would be 2.
    report_event(PEVNT_UNREACH, &server, nullptr);
    EXPECT_EQ(server.num_events, 1);
}

TEST_F(EventSink, LogClassesChooseTheLogNotTheStatistics)
{
    ntp_syslogmask = NLOG_PEEREVENT;
    report_event(EVNT_SYSRESTART, nullptr, nullptr);
    EXPECT_EQ(log.count("restart"), 0);
    ntp_syslogmask = NLOG_SYSEVENT;
    report_event(PEVNT_MOBIL, &server, nullptr);
    EXPECT_EQ(log.count("mobilize"), 0);
    // Both events reach the statistics although the mask kept each out of the log.
    EXPECT_EQ(ctlcap::proto_lines.size(), 2u);
}

TEST_F(EventSink, LongDetailIsCutAtTheLine)
{
    const std::string detail(600, 'd');
    const int n = mprintf_event(EVNT_KERN, nullptr, "%s", detail.c_str());
    // The result is the full length of the formatted detail, as with snprintf, although the line
    // stops at 255 characters.
    EXPECT_EQ(n, 600);
    ASSERT_EQ(ctlcap::proto_lines.size(), 1u);
    EXPECT_EQ(ctlcap::proto_lines[0].size(), 255u);
    EXPECT_EQ(ctlcap::proto_lines[0].substr(12, 8), " 0d kern");
}

TEST_F(EventSink, ClockAddressesShowAsClockNames)
{
    server.srcadr.sa4.sin_addr.s_addr = htonl(0x7f7f0101);
    report_event(PEVNT_CLOCK, &server, "clk_no_reply");
    ASSERT_EQ(ctlcap::proto_lines.size(), 1u);
    EXPECT_EQ(ctlcap::proto_lines[0].substr(0, 4), "LOCA") << ctlcap::proto_lines[0];
}

}  // namespace
