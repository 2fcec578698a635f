// Clock type 30: the Motorola Oncore GPS timing receivers (Basic, PVT6, VP,
// UT, UT+, GT, GT+, SL, M12) over a 9600 bit/s serial line plus a pulse
// per second. This file holds the binary "@@" protocol (frames, checksum,
// message table, reader and writer, logging), the start-up with the PPS
// capture, the state machine that walks the receiver from identification
// to the running state, and the time stamps taken at each pulse.
#include "refclock_oncore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ntp.h"
#include "ntp_calendar.h"
#include "ntp_fp.h"
#include "ntp_io.h"
#include "ntp_loopfilter.h"
#include "ntp_refclock.h"
#include "ntp_refclock_driver.h"
#include "ntp_status.h"
#include "ntp_stdlib.h"
#include "ntp_syslog.h"
#include "ntp_util.h"
#include "recvbuff.h"

namespace {

// Exponent of two in seconds: 2^-26 is about 15 ns.
constexpr int kPrecision = -26;
constexpr int kPoll = 4;  // 16 s
constexpr char kDescription[] = "Motorola Oncore GPS Receiver";
constexpr char kRefid[] = "GPS";
constexpr u_int kSpeed = 9600;

}  // namespace

// ---- command images ----
const u_char oncore_cmd_Aa[5] = {'A', 'a', 0, 0, 0};
// These images hold the two command letters and the argument bytes and nothing else.
// oncore_sendmsg adds the leading "@@", the checksum and the CR LF, so none of them belongs in an
// array here.
const u_char oncore_cmd_Ab[5] = {'A', 'b', 0, 0, 0};
const u_char oncore_cmd_AB[3] = {'A', 'B', 4};
const u_char oncore_cmd_Ac[6] = {'A', 'c', 0, 0, 0, 0};
const u_char oncore_cmd_Ad[6] = {'A', 'd', 0, 0, 0, 0};
const u_char oncore_cmd_Ae[6] = {'A', 'e', 0, 0, 0, 0};
const u_char oncore_cmd_Af[7] = {'A', 'f', 0, 0, 0, 0, 0};
const u_char oncore_cmd_Ag[3] = {'A', 'g', 0};
const u_char oncore_cmd_Agx[3] = {'A', 'g', 0xff};
const u_char oncore_cmd_As[15] = {'A', 's', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const u_char oncore_cmd_Asx[15] = {'A',  's',  0x7f, 0xff, 0xff, 0xff, 0x7f, 0xff,
                                   0xff, 0xff, 0x7f, 0xff, 0xff, 0xff, 0xff};
const u_char oncore_cmd_At0[3] = {'A', 't', 0};
const u_char oncore_cmd_At1[3] = {'A', 't', 1};
const u_char oncore_cmd_At2[3] = {'A', 't', 2};
// Sent during initialisation when no position was configured and the receiver is not a 12-channel
// one. The first frame that gets past the almanac wait then tests saw_At to tell whether the
// receiver knows the command.
const u_char oncore_cmd_Atx[3] = {'A', 't', 0xff};
const u_char oncore_cmd_Au[7] = {'A', 'u', 0, 0, 0, 0, 0};
const u_char oncore_cmd_Av0[3] = {'A', 'v', 0};
const u_char oncore_cmd_Av1[3] = {'A', 'v', 1};
const u_char oncore_cmd_Aw[3] = {'A', 'w', 1};
const u_char oncore_cmd_Ay[6] = {'A', 'y', 0, 0, 0, 0};
const u_char oncore_cmd_Ayx[6] = {'A', 'y', 0xff, 0xff, 0xff, 0xff};
const u_char oncore_cmd_Az[6] = {'A', 'z', 0, 0, 0, 0};
const u_char oncore_cmd_Azx[6] = {'A', 'z', 0xff, 0xff, 0xff, 0xff};
const u_char oncore_cmd_Ba0[3] = {'B', 'a', 0};
const u_char oncore_cmd_Ba[3] = {'B', 'a', 1};
const u_char oncore_cmd_Bb[3] = {'B', 'b', 1};
const u_char oncore_cmd_Bd[3] = {'B', 'd', 1};
const u_char oncore_cmd_Be[3] = {'B', 'e', 1};
const u_char oncore_cmd_Bj[3] = {'B', 'j', 0};
u_char oncore_cmd_Bl[3] = {'B', 'l', 1};
// The three variants differ in their first two argument bytes. This one quiets the message during
// initialisation of an 8- or 12-channel receiver, oncore_cmd_Bn starts it once an almanac is
// there, and oncore_cmd_Bnx goes out when the configuration overrules a detected TRAIM.
const u_char oncore_cmd_Bn0[17] = {'B', 'n', 0, 1, 0, 10, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const u_char oncore_cmd_Bn[17] = {'B', 'n', 1, 1, 0, 10, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const u_char oncore_cmd_Bnx[17] = {'B', 'n', 0, 0, 0, 10, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const u_char oncore_cmd_Ca[2] = {'C', 'a'};
const u_char oncore_cmd_Cf[2] = {'C', 'f'};
const u_char oncore_cmd_Cg[3] = {'C', 'g', 1};
const u_char oncore_cmd_Cj[2] = {'C', 'j'};
const u_char oncore_cmd_Ea0[3] = {'E', 'a', 0};
const u_char oncore_cmd_Ea[3] = {'E', 'a', 1};
const u_char oncore_cmd_Ek[3] = {'E', 'k', 0};
// Same scheme as the three Bn images, for the 8-channel receiver: this one silences the message on
// the other receivers, oncore_cmd_En starts it, and oncore_cmd_Enx is sent when TRAIM was detected
// but is not to be used.
const u_char oncore_cmd_En0[17] = {'E', 'n', 0, 1, 0, 10, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const u_char oncore_cmd_En[17] = {'E', 'n', 1, 1, 0, 10, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const u_char oncore_cmd_Enx[17] = {'E', 'n', 0, 0, 0, 10, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const u_char oncore_cmd_Fa[2] = {'F', 'a'};
const u_char oncore_cmd_Ga[15] = {'G', 'a', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const u_char oncore_cmd_Gax[15] = {'G',  'a',  0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                   0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const u_char oncore_cmd_Gb[12] = {'G', 'b', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// Not const, because oncore_msg_Cj_init writes the argument byte from pps_control before sending
// (1 when it is unset). oncore_wait_almanac sends the array again and relies on that byte still
// being there.
u_char oncore_cmd_Gc[3] = {'G', 'c', 0};
const u_char oncore_cmd_Gd0[3] = {'G', 'd', 0};
const u_char oncore_cmd_Gd1[3] = {'G', 'd', 1};
const u_char oncore_cmd_Gd2[3] = {'G', 'd', 2};
const u_char oncore_cmd_Gd3[3] = {'G', 'd', 3};
const u_char oncore_cmd_Ge0[3] = {'G', 'e', 0};
const u_char oncore_cmd_Ge[3] = {'G', 'e', 1};
const u_char oncore_cmd_Gj[2] = {'G', 'j'};
const u_char oncore_cmd_Ha0[3] = {'H', 'a', 0};
const u_char oncore_cmd_Ha[3] = {'H', 'a', 1};
const u_char oncore_cmd_Hn0[3] = {'H', 'n', 0};
const u_char oncore_cmd_Hn[3] = {'H', 'n', 1};
const u_char oncore_cmd_Ia[2] = {'I', 'a'};

namespace {

int oncore_start(int unit, struct peer *peer);
void oncore_shutdown(int unit, struct peer *peer);
void oncore_poll(int unit, struct peer *peer);

// Gives these table entries a handler that ignores the frame, so their answers are recognised and
// consumed at their full length.
void oncore_msg_Adef(struct instance *, u_char *, size_t) {}
// Hook that oncore_consume calls for each frame with a good trailer and checksum, ahead of the
// frame's own handler and also when the table has none.
void oncore_msg_any(struct instance *, u_char *, size_t, int) {}
void oncore_msg_BaEaHa(struct instance *, u_char *, size_t);
void oncore_msg_BnEnHn(struct instance *, u_char *, size_t);
void oncore_msg_CaFaIa(struct instance *, u_char *, size_t);
void oncore_msg_Cf(struct instance *, u_char *, size_t);
void oncore_msg_Cj(struct instance *, u_char *, size_t);
void oncore_msg_Sz(struct instance *, u_char *, size_t);

// oncore_set_state indexes this with the enum value itself, so the order must match enum
// receive_state; a state added there needs its name at the same place here.
const char *const state_names[] = {"ONCORE_NO_IDEA",   "ONCORE_CHECK_ID",   "ONCORE_CHECK_CHAN",
                                   "ONCORE_HAVE_CHAN", "ONCORE_RESET_SENT", "ONCORE_TEST_SENT",
                                   "ONCORE_INIT",      "ONCORE_ALMANAC",    "ONCORE_RUN"};

}  // namespace

// A const object at namespace scope has internal linkage in C++. This declaration gives the
// definition below external linkage, so that other translation units can refer to it.
extern const struct refclock refclock_oncore;
// The receive routine is not among these entries: oncore_start hands oncore_receive to
// refclock_attach together with the serial descriptor.
const struct refclock refclock_oncore = {
    oncore_start, oncore_shutdown, oncore_poll, nullptr, nullptr, nullptr, nullptr,
};

// clang-format off
struct msg_desc oncore_messages[ONCORE_NMSG + 1] = {
    {"Ea", 76, oncore_msg_BaEaHa, "mdyyhmsffffaaaaoooohhhhmmmmvvhhddtntimsdimsdimsdimsdimsdimsdimsdimsdsC", 0},
    {"Ba", 68, oncore_msg_BaEaHa, "mdyyhmsffffaaaaoooohhhhmmmmvvhhddtntimsdimsdimsdimsdimsdimsdsC", 0},
    {"Ha", 154, oncore_msg_BaEaHa, "mdyyhmsffffaaaaoooohhhhmmmmaaaaoooohhhhmmmmVVvvhhddntimsiddimsiddimsiddimsiddimsiddimsiddimsiddimsiddimsiddimsiddimsiddimsiddssrrccooooTTushmvvvvvvC", 0},
    {"Bn", 59, oncore_msg_BnEnHn, "otaapxxxxxxxxxxpysreensffffsffffsffffsffffsffffsffffC", 0},
    {"En", 69, oncore_msg_BnEnHn, "otaapxxxxxxxxxxpysreensffffsffffsffffsffffsffffsffffsffffsffffC", 0},
    {"Hn", 78, oncore_msg_BnEnHn, "", 0},
    {"Ab", 10, nullptr, "", 0},
    {"Ac", 11, nullptr, "", 0},
    {"Ad", 11, oncore_msg_Adef, "", 0},
    {"Ae", 11, oncore_msg_Adef, "", 0},
    {"Af", 15, oncore_msg_Adef, "", 0},
    {"Ag", 8, oncore_msg_Ag, "", 0},
    {"As", 20, oncore_msg_As, "", 0},
    {"At", 8, oncore_msg_At, "", 0},
    {"Au", 12, nullptr, "", 0},
    {"Av", 8, nullptr, "", 0},
    {"Aw", 8, nullptr, "", 0},
    {"Ay", 11, oncore_msg_Ay, "", 0},
    {"Az", 11, oncore_msg_Az, "", 0},
    {"AB", 8, nullptr, "", 0},
    {"Bb", 92, nullptr, "", 0},
    {"Bd", 23, oncore_msg_Bd, "", 0},
    {"Bj", 8, oncore_msg_Bj, "", 0},
    {"Bl", 41, oncore_msg_Bl, "", 0},
    {"Ca", 9, oncore_msg_CaFaIa, "", 0},
    {"Cb", 33, oncore_msg_Cb, "", 0},
    {"Cf", 7, oncore_msg_Cf, "", 0},
    {"Cg", 8, nullptr, "", 0},
    {"Ch", 9, nullptr, "", 0},
    {"Cj", 294, oncore_msg_Cj, "", 0},
    {"Ek", 71, nullptr, "", 0},
    {"Fa", 9, oncore_msg_CaFaIa, "", 0},
    {"Ga", 20, oncore_msg_Ga, "", 0},
    {"Gb", 17, oncore_msg_Gb, "", 0},
    {"Gc", 8, oncore_msg_Gc, "", 0},
    {"Gd", 8, nullptr, "", 0},
    {"Ge", 8, nullptr, "", 0},
    {"Gj", 21, oncore_msg_Gj, "", 0},
    {"Ia", 10, oncore_msg_CaFaIa, "", 0},
    {"Sz", 8, oncore_msg_Sz, "", 0},
    {"", 7, nullptr, "", 0},
};
// clang-format on

// ---- logging ----

void oncore_log(struct instance *instance, int level, const char *text)
{
    // One text goes to two places, the system log with the unit number in front and the clock
    // statistics under the peer's address. It is passed as an argument to "%s", so percent signs
    // in receiver text are not taken as conversions.
    msyslog(level, "ONCORE[%d]: %s", instance->unit, text);
    mprintf_clock_stats(&instance->peer->srcadr, "%s", text);
}

// Formats into 512 bytes, cutting longer text, then passes the result to oncore_log. A "%m" in the
// format depends on errno, so call this directly after the failing call, before anything can
// change errno.
int oncore_log_f(struct instance *instance, int level, const char *fmt, ...)
{
    char msg[512];
    va_list ap;
    va_start(ap, fmt);
    const int rc = mvsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    oncore_log(instance, level, msg);
    return rc;
}

// ---- frames ----

int oncore_checksum_ok(const u_char *buf, int len)
{
    // Seven bytes is the shortest frame: "@@", two letters, the checksum, CR and LF. Below that,
    // the index of the checksum byte would fall into the header or before the buffer.
    if (len < 7)
        return 0;
    // The sum is the XOR of everything between "@@" and the checksum byte, letters included. For a
    // 7-byte @@Cf frame that is 0x43 ^ 0x66 = 0x25, expected at index 4.
    u_char sum = 0;
    for (int i = 2; i < len - 3; i++)
        sum ^= buf[i];
    return sum == buf[len - 3];
}

// Wraps a bare command image into a frame. For the two bytes "Cj" the line carries "@@Cj", then
// 0x43 ^ 0x6a = 0x29, then CR LF, seven bytes in all. The image must not contain the "@@", since
// the checksum does not cover it.
void oncore_sendmsg(struct instance *instance, const u_char *ptr, size_t n)
{
    const int fd = instance->ttyfd;
    u_char cs = 0;
    for (size_t i = 0; i < n; i++)
        cs ^= ptr[i];
    // Lost commands are recovered by the state machine's time-outs.
    ssize_t rc = write(fd, "@@", 2);
    rc = write(fd, ptr, n);
    rc = write(fd, &cs, 1);
    rc = write(fd, "\r\n", 2);
    (void)rc;
}

namespace {

// Drops the first bytes of the receive buffer and moves the rest to its start, so that a frame
// under inspection begins at index 0. The count is capped at what is buffered, which keeps Rcvptr
// from going negative.
void shift_down(struct instance *instance, int by)
{
    by = std::min(by, instance->Rcvptr);
    // The two ranges overlap whenever more bytes remain than are dropped, hence memmove and not
    // memcpy.
    std::memmove(instance->Rcvbuf, instance->Rcvbuf + by,
                 static_cast<size_t>(instance->Rcvptr - by));
    instance->Rcvptr -= by;
}

}  // namespace

// Takes as many complete frames from the buffer as it holds and leaves an unfinished one for the
// next read. Each pass either removes at least one byte or leaves the loop, so it ends on any
// input. After ONCORE_STOPPED the instance no longer exists and the caller must not use it.
enum oncore_consume_result oncore_consume(struct instance *instance)
{
    // Fetched before any handler runs: after a handler has stopped the unit, pp is still there to
    // be asked, while instance->pp would be a read from freed memory.
    struct refclockproc *pp = instance->pp;
    // With seven bytes present, the two marker bytes and the two letters can be read without a
    // further length test.
    while (instance->Rcvptr >= 7) {
        u_char *buf = instance->Rcvbuf;
        const int count = instance->Rcvptr;
        if (buf[0] != '@' || buf[1] != '@') {
            int i = 1;
            // Looks for the next "@@" and stops at the last byte at the latest. That byte stays in
            // the buffer because it may be the first "@" of a marker whose second half has not
            // arrived.
            while (i < count - 1 && !(buf[i] == '@' && buf[i + 1] == '@'))
                i++;
            shift_down(instance, i);
            continue;
        }
        int m = 0;
        while (m < ONCORE_NMSG && !(buf[2] == static_cast<u_char>(oncore_messages[m].flag[0]) &&
                                    buf[3] == static_cast<u_char>(oncore_messages[m].flag[1])))
            m++;
        if (m == ONCORE_NMSG) {
            // Without a table entry the frame's length is unknown, so just the marker and the
            // letters are dropped; the next pass searches the following bytes for a new "@@".
            shift_down(instance, 4);
            continue;
        }
        // Lengths are fixed per message and count the whole frame. With 40 bytes of a 76-byte @@Ea
        // buffered, the loop stops here and resumes when more has been received.
        const int l = oncore_messages[m].len;
        if (count < l)
            break;
        // Both the trailer and the checksum must fit before anyone sees the frame. On a mismatch
        // all l bytes are still removed below, without a report.
        if (buf[l - 2] == '\r' && buf[l - 1] == '\n' && oncore_checksum_ok(buf, l)) {
            // A table offset of 0 means the message has no place in shared memory. In a record,
            // byte 2 is an update counter that wraps after 255, and the frame follows from byte 3.
            if (instance->shmem != nullptr && oncore_messages[m].shmem != 0) {
                u_char *rec = instance->shmem + oncore_messages[m].shmem;
                rec[2]++;
                std::memcpy(rec + 3, buf, static_cast<size_t>(l));
            }
            oncore_msg_any(instance, buf, static_cast<size_t>(l - 3), m);
            if (oncore_messages[m].handler != nullptr) {
                // Handlers get the length without checksum, CR and LF, though these three bytes
                // still follow in the buffer. That is why several of them copy len + 3 bytes to
                // keep the whole frame.
                oncore_messages[m].handler(instance, buf, static_cast<size_t>(l - 3));
                // A handler that stopped the unit freed this record and
                // the buffer with it: touch nothing more.
                if (pp == nullptr || pp->unitptr != instance)
                    return ONCORE_STOPPED;
            }
        }
        shift_down(instance, l);
    }
    return ONCORE_CONSUMED;
}

void oncore_receive(struct recvbuf *rbufp)
{
    struct peer *peer = rbufp->recv_peer;
    if (peer == nullptr || peer->procptr == nullptr)
        return;
    // unitptr is empty between the attach in oncore_start and the handover of the record, and
    // again after a shutdown; input arriving then is ignored.
    auto *instance = static_cast<struct instance *>(peer->procptr->unitptr);
    if (instance == nullptr)
        return;
    // Input is appended behind what oncore_consume left over. Bytes beyond the free room are
    // discarded, and the frame they belonged to then has to be found unfit or skipped by the
    // search for "@@".
    const int room = ONCORE_RCVBUF - instance->Rcvptr;
    const int n = std::clamp(rbufp->recv_length, 0, room);
    std::memcpy(instance->Rcvbuf + instance->Rcvptr, rbufp->recv_space.X_recv_octets,
                static_cast<size_t>(n));
    instance->Rcvptr += n;
    oncore_consume(instance);
}

// ---- the unit record ----

struct instance *oncore_new_instance(int unit, struct peer *peer)
{
    // The caller takes the record over: into a holder, or behind unitptr.
    struct instance *instance = refclock_unit_new<struct instance>().release();
    instance->pp = peer->procptr;
    instance->unit = unit;
    instance->peer = peer;
    // Zero is a valid descriptor, so -1 marks "not open"; release tests for this before closing.
    // In the fields below, -1 likewise stands for "not configured" or "not known yet".
    instance->ttyfd = -1;
    instance->ppsfd = -1;
    instance->shmemfd = -1;
    instance->assert = 1;
    // Makes the first frame handled in the running state do the one-time set-up in
    // oncore_msg_BaEaHa.
    instance->once = 1;
    instance->Bj_day = -1;
    instance->traim = -1;
    instance->traim_in = -1;
    instance->chan_in = -1;
    instance->pps_control = -1;
    instance->pps_control_msg_seen = -1;
    instance->model = ONCORE_UNKNOWN;
    instance->mode = MODE_UNKNOWN;
    instance->site_survey = ONCORE_SS_UNKNOWN;
    // 0xff stands for "no value configured": oncore_msg_Cj_init sends the @@Ag command for any
    // other value.
    instance->Ag = 0xff;
    // Starts as unknown so that the first real antenna state differs from it and is logged.
    instance->ant_state = ONCORE_ANTENNA_UNKNOWN;
    return instance;
}

// Changes and logs the state, nothing more. Sending the command that belongs to the new state and
// setting a time-out are left to the caller.
void oncore_set_state(struct instance *instance, enum receive_state state)
{
    instance->o_state = state;
    oncore_log_f(instance, LOG_NOTICE, "state = %s", state_names[state]);
}

// Frees the instance through oncore_shutdown. A handler that calls this must return at once
// without touching the instance; oncore_consume notices the stop by unitptr no longer pointing to
// it.
void oncore_stop(struct instance *instance)
{
    struct peer *peer = instance->peer;
    oncore_shutdown(instance->unit, peer);
}

namespace {

// Sets the capture to the edge chosen by instance->assert and, if asked for, binds the kernel's
// own discipline to the same edge. Returns 1 on success and 0 when the unit cannot run; the caller
// then releases everything, so nothing is undone here.
int oncore_ppsapi(struct instance *instance)
{
    int cap = 0;
    if (time_pps_getcap(instance->pps_h, &cap) < 0) {
        oncore_log_f(instance, LOG_ERR, "time_pps_getcap failed: %m");
        return 0;
    }
    if (time_pps_getparams(instance->pps_h, &instance->pps_p) < 0) {
        oncore_log_f(instance, LOG_ERR, "time_pps_getparams failed: %m");
        return 0;
    }
    const char *edge = instance->assert ? "Assert" : "Clear";
    int mode = instance->assert ? PPS_CAPTUREASSERT : PPS_CAPTURECLEAR;
    int mode1 = instance->assert ? PPS_OFFSETASSERT : PPS_OFFSETCLEAR;
    oncore_log_f(instance, LOG_INFO, "Initializing timing to %s.", edge);
    // Without capture on the chosen edge there would be no time stamps at all, so this ends the
    // start. The missing offset capability tested next is tolerated, at the price of sawtooth and
    // offset corrections not being applied.
    if (!(mode & cap)) {
        oncore_log_f(instance, LOG_ERR, "Can't set timing to %s, exiting...", edge);
        return 0;
    }
    if (!(mode1 & cap)) {
        oncore_log_f(instance, LOG_NOTICE, "Can't set %s, this will increase jitter.", edge);
        mode1 = 0;
    }
    // Masked with the capabilities so that no bit the source does not offer is requested.
    instance->pps_p.mode = (mode | mode1 | PPS_TSFMT_TSPEC) & cap;
    if (time_pps_setparams(instance->pps_h, &instance->pps_p) < 0) {
        oncore_log_f(instance, LOG_ERR, "ONCORE: time_pps_setparams fails %m");
        return 0;
    }
    if (instance->hardpps) {
        oncore_log(instance, LOG_INFO, "HARDPPS Set.");
        const int i = instance->assert ? PPS_CAPTUREASSERT : PPS_CAPTURECLEAR;
        if (time_pps_kcbind(instance->pps_h, PPS_KC_HARDPPS, i, PPS_TSFMT_TSPEC) < 0) {
            oncore_log_f(instance, LOG_ERR, "time_pps_kcbind failed: %m");
            oncore_log(instance, LOG_ERR, "HARDPPS failed, abort...");
            return 0;
        }
        // Set after the bind succeeded, so the rest of the daemon does not count on a kernel pulse
        // that was never bound.
        pps_enable = 1;
    }
    return 1;
}

// The serial descriptor was closed with the clock's registration: it is
// not closed again, also not as the pulse device when that is the same
// file (its number may be another thread's by now).
void tty_closed(struct instance *instance)
{
    if (instance->ppsfd == instance->ttyfd)
        instance->ppsfd = -1;
    instance->ttyfd = -1;
}

// Everything the start made, released; the record goes with its holder.
void release(refclock_unit<struct instance> instance)
{
    // The capture handle was created on a descriptor, so it is given up before the descriptors are
    // closed.
    if (instance->pps_h != 0)
        time_pps_destroy(instance->pps_h);
    if (instance->ttyfd >= 0)
        close(instance->ttyfd);
    // Serial line and pulse may share one descriptor. The comparison prevents a second close of
    // the same number.
    if (instance->ppsfd >= 0 && instance->ppsfd != instance->ttyfd)
        close(instance->ppsfd);
    oncore_close_shmem(instance.get());
    std::free(instance->shmem_fname);
}

// Opens the serial and pulse devices, sets up the capture, registers for input and sends the first
// identification request. Until refclock_unit_give the record belongs to held, and each failure
// passes it to release and returns 0. From then on it is reached through unitptr and ends in
// oncore_shutdown.
int oncore_start(int unit, struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    refclock_unit<struct instance> held(oncore_new_instance(unit, peer));
    struct instance *instance = held.get();
    peer->precision = kPrecision;
    peer->minpoll = peer->maxpoll = kPoll;
    // The flag is raised by oncore_get_timestamp after an accepted sample, so it has to start
    // cleared.
    peer->flags &= ~static_cast<u_int>(FLAG_PPS);
    pp->clockdesc = kDescription;
    // Copies the three letters and the terminating NUL, which together fill the four bytes.
    std::memcpy(&pp->refid, kRefid, 4);

    oncore_log(instance, LOG_NOTICE, "ONCORE DRIVER -- CONFIGURING");
    oncore_set_state(instance, ONCORE_NO_IDEA);

    char device1[32], device2[32];
    std::snprintf(device1, sizeof(device1), "/dev/oncore.serial.%d", unit);
    std::snprintf(device2, sizeof(device2), "/dev/oncore.pps.%d", unit);
    struct stat st1 {
    }, st2{};
    if (stat(device1, &st1) < 0) {
        oncore_log_f(instance, LOG_ERR, "Can't stat fd1 (%s)", device1);
        release(std::move(held));
        return 0;
    }
    // Values meant to match no real file. If the pulse device cannot be examined, the comparison
    // below fails and its open is tried, which then decides whether the start goes on.
    dev_t dev2 = static_cast<dev_t>(-2);
    ino_t ino2 = static_cast<ino_t>(-2);
    if (stat(device2, &st2) < 0) {
        oncore_log_f(instance, LOG_ERR, "Can't stat fd2 (%s) %d %m", device2, errno);
    } else {
        dev2 = st2.st_dev;
        ino2 = st2.st_ino;
    }
    const int fd1 = refclock_open(device1, kSpeed, LINE_RAW);
    if (fd1 <= 0) {
        oncore_log_f(instance, LOG_ERR, "Can't open fd1 (%s)", device1);
        release(std::move(held));
        return 0;
    }
    instance->ttyfd = fd1;
    int fd2 = fd1;
    // Device and inode numbers are compared instead of names, since both names may be links to one
    // port. In that case the pulse is captured on the serial descriptor and nothing is opened
    // twice.
    if (!(st1.st_dev == dev2 && st1.st_ino == ino2)) {
        fd2 = open(device2, O_RDWR | O_NOCTTY);
        if (fd2 < 0) {
            oncore_log_f(instance, LOG_ERR, "Can't open fd2 (%s)", device2);
            release(std::move(held));
            return 0;
        }
    }
    instance->ppsfd = fd2;
    if (time_pps_create(fd2, &instance->pps_h) < 0) {
        // Resets the handle after a failed create, so that release does not destroy one that never
        // came to be.
        instance->pps_h = 0;
        oncore_log(instance, LOG_ERR, "exit, PPSAPI not found in kernel");
        release(std::move(held));
        return 0;
    }

    // oncore_ppsapi reads the edge and the hardpps setting from the instance, so the configuration
    // has to be read before it is called.
    oncore_read_config(instance);
    if (!oncore_ppsapi(instance)) {
        release(std::move(held));
        return 0;
    }

    if (!refclock_attach(peer, fd1, oncore_receive)) {
        oncore_log(instance, LOG_ERR, "can't do io_addclock");
        tty_closed(instance);  // with the failed registration
        release(std::move(held));
        return 0;
    }
    refclock_unit_give(pp, std::move(held));
    // The raw pointer stays usable after the handover, because the record merely changed its
    // holder.
    oncore_init_shmem(instance);

    oncore_set_state(instance, ONCORE_CHECK_ID);
    // Counted down by oncore_poll, one per 16 s poll. Three polls repeat the @@Cj request and the
    // fourth shuts the unit down, roughly a minute without an answer.
    instance->timeout = 4;
    ONCORE_SEND(instance, oncore_cmd_Cg);
    ONCORE_SEND(instance, oncore_cmd_Cj);
    instance->pollcnt = 2;
    return 1;
}

void oncore_shutdown(int, struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    if (pp == nullptr)
        return;
    // Has to be read before the detach, as it tells whether the clock was registered and hence
    // whether detaching closes the serial descriptor.
    const bool closed = pp->io.fd != -1;
    refclock_detach(pp);
    // Takes the record out of unitptr. That ends its use by oncore_receive and oncore_poll, and
    // lets oncore_consume see that the unit has stopped.
    refclock_unit<struct instance> instance = refclock_unit_take<struct instance>(pp);
    if (instance == nullptr)
        return;
    if (closed)
        tty_closed(instance.get());  // unregistering closed it
    release(std::move(instance));
}

// Has two roles. While a @@Cj answer is awaited it drives the time-out and does nothing else;
// otherwise it counts polls without a sample and asks for one. It sends no time request, since the
// receiver reports by itself.
void oncore_poll(int, struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    auto *instance = static_cast<struct instance *>(pp->unitptr);
    if (instance == nullptr)
        return;
    if (instance->timeout) {
        instance->timeout--;
        if (instance->timeout) {
            ONCORE_SEND(instance, oncore_cmd_Cj);
            oncore_log(instance, LOG_WARNING, "Oncore: Resend @@Cj");
        } else {
            oncore_log(instance, LOG_ERR, "Oncore: No response from @@Cj, shutting down driver");
            // The instance is gone after this call, so the function returns without touching it
            // again.
            oncore_stop(instance);
        }
        return;
    }
    // oncore_get_timestamp sets pollcnt back to 2 on each accepted sample. Without samples two
    // polls pass quietly, and the third and later ones report a time-out.
    if (!instance->pollcnt)
        refclock_report(peer, CEVNT_TIMEOUT);
    else
        instance->pollcnt--;
    pp->polls++;
    // Consumed by the next accepted pulse in oncore_get_timestamp, which then passes the collected
    // samples on.
    instance->polled = 1;
}

// ---- identification and the state machine ----

int digits_at(const u_char *p, size_t n)
{
    int v = 0;
    for (size_t i = 0; i < n && p[i] >= '0' && p[i] <= '9'; i++)
        v = v * 10 + (p[i] - '0');
    return v;
}

// Logs the identification text, then takes version, revision and model from fixed offsets in it.
// The offsets are within bounds because @@Cj is delivered at its full table length of 294 bytes.
// The model yields an expected channel count and TRAIM ability, which are later logged next to the
// tested values.
void oncore_msg_Cj_id(struct instance *instance, u_char *buf, size_t len)
{
    // The identification text, line by line (the checksum is not text).
    const u_char *end = buf + len;
    const u_char *cp = buf + 4;
    while (cp < end) {
        const u_char *cr = cp;
        while (cr < end && *cr != '\r')
            cr++;
        char line[300];
        const size_t n = std::min(static_cast<size_t>(cr - cp), sizeof(line) - 1);
        std::memcpy(line, cp, n);
        line[n] = '\0';
        for (size_t i = 0; i < n; i++) {
            // Replaces control and non-ASCII bytes by dots before the line reaches the logs.
            if (static_cast<u_char>(line[i]) < 0x20 || static_cast<u_char>(line[i]) > 0x7e)
                line[i] = '.';
        }
        if (n > 0)
            oncore_log(instance, LOG_NOTICE, line);
        cp = cr + 2;  // the CR and the LF after it
    }

    // Text that is not a number at these offsets yields 0 and is not treated as an error.
    instance->version = static_cast<u_int>(digits_at(buf + 83, 3));
    instance->revision = static_cast<u_int>(digits_at(buf + 111, 3));

    char model[21];
    const u_char *mp = buf + 160;
    while (mp < end && *mp == ' ')
        mp++;
    size_t k = 0;
    // The model ends at the first blank, line end or NUL, or after 20 characters, which leaves
    // room for the terminator in model.
    while (k < 20 && mp + k < end && mp[k] != ' ' && mp[k] != '\t' && mp[k] != '\r' &&
           mp[k] != '\n' && mp[k] != '\0') {
        model[k] = static_cast<char>(mp[k]);
        k++;
    }
    model[k] = '\0';

    const char *cp1 = model;
    const char *name = "Unknown";
    instance->model = ONCORE_UNKNOWN;
    // Must come before the test for a leading 'P' further down, which would otherwise take a PVT6
    // for an M12.
    if (std::strncmp(cp1, "PVT6", 4) == 0) {
        instance->model = ONCORE_PVT6;
        name = "PVT6";
    } else if (cp1[0] == 'A') {
        instance->model = ONCORE_BASIC;
        name = "Basic";
    } else if (cp1[0] == 'B' || std::strncmp(cp1, "T8", 2) == 0) {
        instance->model = ONCORE_VP;
        name = "VP";
    } else if (cp1[0] == 'P') {
        instance->model = ONCORE_M12;
        // These families are told apart by the second and sixth characters, so at least six must
        // be present. "R5xxxU", for instance, has '5' at index 1 and 'U' at index 5 and becomes a
        // UT. A combination that fits none stays ONCORE_UNKNOWN.
        name = "M12";
    } else if ((cp1[0] == 'R' || cp1[0] == 'D' || cp1[0] == 'S') && k >= 6) {
        if (cp1[5] == 'N') {
            instance->model = ONCORE_GT;
            name = "GT";
        } else if ((cp1[1] == '3' || cp1[1] == '4') && cp1[5] == 'G') {
            instance->model = ONCORE_GTPLUS;
            name = "GT+";
        } else if ((cp1[1] == '5' && cp1[5] == 'U') || (cp1[1] == '1' && cp1[5] == 'A')) {
            instance->model = ONCORE_UT;
            name = "UT";
        } else if (cp1[1] == '5' && cp1[5] == 'G') {
            instance->model = ONCORE_UTPLUS;
            name = "UT+";
        } else if (cp1[1] == '6' && cp1[5] == 'G') {
            instance->model = ONCORE_SL;
            name = "SL";
        }
    }
    oncore_log_f(instance, LOG_INFO, "This looks like an Oncore %s with version %d.%d firmware.",
                 name, instance->version, instance->revision);

    switch (instance->model) {
    case ONCORE_BASIC:
    case ONCORE_PVT6:
        instance->chan_id = 6;
        instance->traim_id = 0;
        break;
    case ONCORE_M12:
        instance->chan_id = 12;
        // Minus one means the model does not tell; the tests in the running state find out.
        instance->traim_id = -1;
        break;
    case ONCORE_VP:
    case ONCORE_UT:
    case ONCORE_UTPLUS:
        instance->chan_id = 8;
        instance->traim_id = 1;
        break;
    default:
        instance->chan_id = 8;
        instance->traim_id = 0;
        break;
    }
    oncore_log_f(instance, LOG_INFO, "Channels = %d, TRAIM = %s", instance->chan_id,
                 instance->traim_id < 0   ? "UNKNOWN"
                 : instance->traim_id > 0 ? "ON"
                                          : "OFF");
}

// Asks for the 6-, 8- and 12-channel position message at once and lets the receiver show which it
// can send. The answers are collected in oncore_msg_BaEaHa while the state is ONCORE_CHECK_CHAN.
void oncore_chan_test(struct instance *instance)
{
    oncore_set_state(instance, ONCORE_CHECK_CHAN);
    // Counter for the probe: position frames 1 to 4 raise it to 5, and the fifth one decides.
    instance->count3 = 1;
    ONCORE_SEND(instance, oncore_cmd_Ba);
    ONCORE_SEND(instance, oncore_cmd_Ea);
    ONCORE_SEND(instance, oncore_cmd_Ha);
}

// Each channel count has its own self-test command. The answer, whichever letter it has, arrives
// in oncore_msg_CaFaIa.
void send_self_test(struct instance *instance)
{
    if (instance->chan == 6)
        ONCORE_SEND(instance, oncore_cmd_Ca);
    else if (instance->chan == 8)
        ONCORE_SEND(instance, oncore_cmd_Fa);
    else
        ONCORE_SEND(instance, oncore_cmd_Ia);
}

// Configures the receiver after a passed self test: general settings first, then position, delays
// and the position message. Needs instance->chan to be settled, since that selects the message
// set. It leaves the state at ONCORE_ALMANAC, where position frames begin to be evaluated.
void oncore_msg_Cj_init(struct instance *instance, u_char *, size_t)
{
    if (instance->chan == 12) {
        instance->shmem_bad_Ea = 1;
        oncore_log_f(instance, LOG_NOTICE,
                     "*** SHMEM partially enabled for ONCORE M12 s/w v%d.%d ***", instance->version,
                     instance->revision);
    }
    ONCORE_SEND(instance, oncore_cmd_Cg);
    ONCORE_SEND(instance, oncore_cmd_Bb);
    ONCORE_SEND(instance, oncore_cmd_Ek);
    ONCORE_SEND(instance, oncore_cmd_Aw);
    ONCORE_SEND(instance, oncore_cmd_AB);
    ONCORE_SEND(instance, oncore_cmd_Be);
    ONCORE_SEND(instance, oncore_cmd_Bd);

    if (instance->posn_set) {
        oncore_log(instance, LOG_INFO, "Setting Posn from input data");
        oncore_set_posn(instance);
    } else if (instance->chan != 12) {
        ONCORE_SEND(instance, oncore_cmd_Atx);
    }

    // With init_type 0 the receiver keeps the delay, offset and mask it already has. The other
    // types write them, each into a copy, because the command images are constant.
    if (instance->init_type != 0) {
        u_char cmd[20];
        std::memcpy(cmd, oncore_cmd_Az, sizeof(oncore_cmd_Az));
        oncore_put_s32(cmd + 2, static_cast<long>(instance->delay));
        oncore_sendmsg(instance, cmd, sizeof(oncore_cmd_Az));
        std::memcpy(cmd, oncore_cmd_Ay, sizeof(oncore_cmd_Ay));
        oncore_put_s32(cmd + 2, instance->offset);
        oncore_sendmsg(instance, cmd, sizeof(oncore_cmd_Ay));
        if (instance->Ag != 0xff) {
            std::memcpy(cmd, oncore_cmd_Ag, sizeof(oncore_cmd_Ag));
            cmd[2] = instance->Ag;
            oncore_sendmsg(instance, cmd, sizeof(oncore_cmd_Ag));
        }
    }

    // Silences the messages of the other channel counts, which the probe may have started, then
    // turns on the one for this receiver.
    if (instance->chan == 6) {
        ONCORE_SEND(instance, oncore_cmd_Ea0);
        ONCORE_SEND(instance, oncore_cmd_En0);
        ONCORE_SEND(instance, oncore_cmd_Ha0);
        ONCORE_SEND(instance, oncore_cmd_Hn0);
        ONCORE_SEND(instance, oncore_cmd_Ba);
    } else if (instance->chan == 8) {
        ONCORE_SEND(instance, oncore_cmd_Ba0);
        ONCORE_SEND(instance, oncore_cmd_Bn0);
        ONCORE_SEND(instance, oncore_cmd_Ha0);
        ONCORE_SEND(instance, oncore_cmd_Hn0);
        ONCORE_SEND(instance, oncore_cmd_Ea);
    } else {
        ONCORE_SEND(instance, oncore_cmd_Ba0);
        ONCORE_SEND(instance, oncore_cmd_Bn0);
        ONCORE_SEND(instance, oncore_cmd_Ea0);
        ONCORE_SEND(instance, oncore_cmd_En0);
        ONCORE_SEND(instance, oncore_cmd_Ha);
        oncore_cmd_Gc[2] =
            static_cast<u_char>(instance->pps_control < 0 ? 1 : instance->pps_control);
        ONCORE_SEND(instance, oncore_cmd_Gc);
    }
    // Starts a settling count: the next four matching position frames are ignored and the fifth is
    // the first one used.
    instance->count = 1;
    oncore_set_state(instance, ONCORE_ALMANAC);
}

// The same request is used as a step signal throughout the start-up, so what an answer causes
// depends on the state it arrives in: identify, reset or test, repeat the test, or initialise. In
// the other states the text is just stored.
void oncore_msg_Cj(struct instance *instance, u_char *buf, size_t len)
{
    // Adds back the three trailer bytes that the length leaves out, so the stored copy is a
    // complete frame.
    std::memcpy(instance->Cj, buf, std::min(len + 3, sizeof(instance->Cj)));
    // Any @@Cj answer ends the wait, or the next polls would go on resending and finally stop the
    // unit.
    instance->timeout = 0;
    switch (instance->o_state) {
    case ONCORE_CHECK_ID:
        oncore_msg_Cj_id(instance, buf, len);
        oncore_chan_test(instance);
        break;
    case ONCORE_HAVE_CHAN:
        // These two types reset the receiver before the self test. The answer to the reset
        // continues in oncore_msg_Cf.
        if (instance->init_type == 3 || instance->init_type == 4) {
            oncore_set_state(instance, ONCORE_RESET_SENT);
            ONCORE_SEND(instance, oncore_cmd_Cf);
            break;
        }
        oncore_set_state(instance, ONCORE_TEST_SENT);
        send_self_test(instance);
        break;
    case ONCORE_TEST_SENT: send_self_test(instance); break;
    case ONCORE_INIT: oncore_msg_Cj_init(instance, buf, len); break;
    default: break;
    }
}

// After a reset the identification is requested again. Its answer finds the state ONCORE_TEST_SENT
// and triggers the self test, so both paths out of ONCORE_HAVE_CHAN meet there.
void oncore_msg_Cf(struct instance *instance, u_char *, size_t)
{
    if (instance->o_state != ONCORE_RESET_SENT)
        return;
    ONCORE_SEND(instance, oncore_cmd_Cg);
    oncore_set_state(instance, ONCORE_TEST_SENT);
    ONCORE_SEND(instance, oncore_cmd_Cj);
}

void oncore_antenna_report(struct instance *instance, enum antenna_state state)
{
    // The state comes with each position frame, so just a change is logged.
    if (instance->ant_state == state)
        return;
    const char *text = "GPS antenna: ?";
    switch (state) {
    case ONCORE_ANTENNA_OK: text = "GPS antenna: OK"; break;
    case ONCORE_ANTENNA_OC: text = "GPS antenna: short (overcurrent)"; break;
    case ONCORE_ANTENNA_UC: text = "GPS antenna: open (not connected)"; break;
    case ONCORE_ANTENNA_NV: text = "GPS antenna: short (no voltage)"; break;
    default: break;
    }
    instance->ant_state = state;
    oncore_log(instance, LOG_NOTICE, text);
}

void oncore_msg_CaFaIa(struct instance *instance, u_char *buf, size_t)
{
    if (instance->o_state != ONCORE_TEST_SENT)
        return;
    instance->timeout = 0;
    // The top two bits carry the antenna state and the rest belongs to the test result. They are
    // split first, or an antenna fault would count as a failed test: 0x40 gives antenna value 1
    // and a result of 0, which passes, while 0xc1 gives 3 and a failure of 01.
    const auto antenna = static_cast<enum antenna_state>((buf[4] & 0xc0) >> 6);
    buf[4] &= ~0xc0;
    const bool ia = buf[0 + 2] == 'I';
    // The 12-channel answer has a third result byte. In the shorter frames index 6 already is the
    // checksum and must not be tested.
    const bool failed = buf[4] || buf[5] || (ia && buf[6]);
    if (failed) {
        if (ia)
            oncore_log_f(instance, LOG_ERR, "self test failed: result %02x %02x %02x", buf[4],
                         buf[5], buf[6]);
        else
            oncore_log_f(instance, LOG_ERR, "self test failed: result %02x %02x", buf[4], buf[5]);
        oncore_log(instance, LOG_ERR, "ONCORE: self test failed, shutting down driver");
        // The report uses the instance's peer, so it has to come before the stop, which frees the
        // instance.
        refclock_report(instance->peer, CEVNT_FAULT);
        oncore_stop(instance);
        return;
    }
    oncore_antenna_report(instance, antenna);
    oncore_set_state(instance, ONCORE_INIT);
    instance->timeout = 4;
    ONCORE_SEND(instance, oncore_cmd_Cj);
}

void oncore_msg_Sz(struct instance *instance, u_char *, size_t)
{
    oncore_log(instance, LOG_ERR, "Oncore: System Failure at Power On");
    oncore_stop(instance);
}

// Settles whether TRAIM is used: a configured value wins, otherwise the test result counts. The
// value derived from the model is logged for comparison and does not enter the choice.
void oncore_set_traim(struct instance *instance)
{
    instance->traim =
        instance->traim_in != -1 ? instance->traim_in : static_cast<s_char>(instance->traim_ck);
    oncore_log_f(instance, LOG_INFO, "Input   says TRAIM = %d", instance->traim_in);
    oncore_log_f(instance, LOG_INFO, "Model # says TRAIM = %d", instance->traim_id);
    oncore_log_f(instance, LOG_INFO, "Testing says TRAIM = %d", instance->traim_ck);
    oncore_log_f(instance, LOG_INFO, "Using        TRAIM = %d", instance->traim);
    // The receiver sends TRAIM messages but the configuration does not want them, so they are
    // switched off again.
    if (instance->traim_ck == 1 && instance->traim == 0) {
        if (instance->chan == 6)
            ONCORE_SEND(instance, oncore_cmd_Bnx);
        else if (instance->chan == 8)
            ONCORE_SEND(instance, oncore_cmd_Enx);
        else
            ONCORE_SEND(instance, oncore_cmd_Ge0);
        ONCORE_SEND(instance, oncore_cmd_Hn0);
    }
}

// A text field of the sample line: at most four characters.
void field(char out[5], const char *fmt, int v)
{
    char tmp[16];
    std::snprintf(tmp, sizeof(tmp), fmt, v);
    std::memcpy(out, tmp, 4);
    out[4] = '\0';
}

// The first message letter tells the channel count for both the position and the TRAIM messages;
// other letters than 'B' and 'E' count as 12.
int frame_channels(const u_char *buf)
{
    switch (buf[2]) {
    case 'B': return 6;
    case 'E': return 8;
    default: return 12;
    }
}

// Reads the status bits from the stored position frame, so BEHa must be filled before the call.
// The status sits at a different place for each channel count.
void oncore_check_almanac(struct instance *instance)
{
    const u_char *b = instance->BEHa;
    if (instance->chan == 6) {
        instance->rsm.bad_almanac = b[64] & 0x01;
        instance->rsm.bad_fix = b[64] & 0x52;
    } else if (instance->chan == 8) {
        instance->rsm.bad_almanac = b[72] & 0x01;
        instance->rsm.bad_fix = b[72] & 0x52;
    } else {
        instance->rsm.bad_almanac = b[130] & 0x80;
        const int fix = (b[129] >> 5) & 0x7;
        instance->rsm.bad_fix = ((b[130] & 0x08) || fix == 2) ? 1 : 0;
        // The first time either bit is set, the next four otherwise usable pulses are passed over
        // by oncore_get_timestamp. count5_set keeps this from being armed again.
        if (!instance->count5_set && (b[141] & 0xc0)) {
            instance->count5 = 4;
            instance->count5_set = 1;
        }
    }
}

void oncore_check_antenna(struct instance *instance)
{
    const u_char *b = instance->BEHa;
    // Two bits in either case, at different places: bits 1 and 2 of byte 130 for 12 channels, the
    // top two bits of byte 37 for the others.
    const int state = instance->chan == 12 ? (b[130] & 0x06) >> 1 : (b[37] & 0xc0) >> 6;
    oncore_antenna_report(instance, static_cast<enum antenna_state>(state));
}

// Returns 1 while the receiver lacks an almanac, which ends the handling of that frame. Once it
// has one, this turns on the TRAIM messages, moves to ONCORE_RUN and returns 0, and the same frame
// is handled further.
int oncore_wait_almanac(struct instance *instance)
{
    if (instance->rsm.bad_almanac) {
        instance->counta++;
        if (instance->counta % 5 == 0)
            oncore_log(instance, LOG_INFO, "Waiting for Almanac");
        // A stored almanac is offered to the receiver a single time, on the first frame that
        // reports none; after that the driver just waits.
        if (!instance->almanac_from_shmem) {
            instance->almanac_from_shmem = 1;
            oncore_load_almanac(instance);
        }
        return 1;
    }
    if (instance->chan == 6) {
        ONCORE_SEND(instance, oncore_cmd_Bn);
    } else if (instance->chan == 8) {
        ONCORE_SEND(instance, oncore_cmd_En);
    } else {
        ONCORE_SEND(instance, oncore_cmd_Gc);
        ONCORE_SEND(instance, oncore_cmd_Ge);
        ONCORE_SEND(instance, oncore_cmd_Hn);
    }
    // Opens the window in which a TRAIM message must show up; oncore_msg_BaEaHa counts it and
    // oncore_msg_BnEnHn closes it.
    instance->traim_delay = 1;
    oncore_log(instance, LOG_NOTICE, "Have now loaded an ALMANAC");
    oncore_set_state(instance, ONCORE_RUN);
    return 0;
}

// Keeps the latest position frame separately for each fix mode, behind the base record of the
// channel count in use. Nothing is written while the mode is unknown.
void copy_fix_record(struct instance *instance, const u_char *buf, size_t len)
{
    if (instance->shmem == nullptr)
        return;
    u_int base = instance->chan == 6   ? instance->shmem_Ba
                 : instance->chan == 8 ? instance->shmem_Ea
                                       : instance->shmem_Ha;
    int slot = 0;
    switch (instance->mode) {
    case MODE_0D: slot = 1; break;
    case MODE_2D: slot = 2; break;
    case MODE_3D: slot = 3; break;
    default: return;
    }
    if (base == 0)
        return;
    // The base record counts as slot 0. For @@Ba, len is 65, so the stride is 71 and the 3D copy
    // begins 213 bytes after the base.
    const size_t stride = len + 3 + 3;  // the frame and the record's header
    u_char *rec = instance->shmem + base + slot * stride;
    // Rejects a record that would reach past the end of the mapping.
    if (rec + 3 + len + 3 > instance->shmem + instance->shmem_length)
        return;
    rec[2]++;
    std::memcpy(rec + 3, buf, len + 3);
}

// The driver's main step, run for each position frame. During the channel probe it picks the
// channel count. Later it tracks almanac, antenna, survey and fix mode, stores the receiver's time
// in pp, and takes the time stamp itself when TRAIM is off. The order matters, because later steps
// read what earlier ones stored.
void oncore_msg_BaEaHa(struct instance *instance, u_char *buf, size_t len)
{
    const int chan = frame_channels(buf);
    if (instance->o_state == ONCORE_CHECK_CHAN) {
        // Several message types may answer, and the largest channel count seen is the receiver's.
        instance->chan_ck = std::max<u_char>(instance->chan_ck, static_cast<u_char>(chan));
        if (instance->count3 < 5) {
            instance->count3++;
            return;
        }
        instance->count3 = 0;
        // A configured count wins over the tested one; the count expected from the model is merely
        // logged.
        instance->chan =
            instance->chan_in != -1 ? static_cast<u_char>(instance->chan_in) : instance->chan_ck;
        oncore_log_f(instance, LOG_INFO, "Input   says chan = %d", instance->chan_in);
        oncore_log_f(instance, LOG_INFO, "Model # says chan = %d", instance->chan_id);
        oncore_log_f(instance, LOG_INFO, "Testing says chan = %d", instance->chan_ck);
        oncore_log_f(instance, LOG_INFO, "Using        chan = %d", instance->chan);
        oncore_set_state(instance, ONCORE_HAVE_CHAN);
        instance->timeout = 4;
        ONCORE_SEND(instance, oncore_cmd_Cj);
        return;
    }
    if (instance->o_state != ONCORE_ALMANAC && instance->o_state != ONCORE_RUN)
        return;
    // Only the frame of the channel count in use carries the fields read below.
    if (chan != instance->chan)
        return;

    if (instance->count) {
        // Counts 1 to 4 return here. The fifth frame finds 5, clears the counter and is used.
        if (instance->count++ < 5)
            return;
        instance->count = 0;
    }
    std::memcpy(instance->BEHa, buf, len + 3);

    // Warns at most once that the setting has no effect, then parks the marker at -2 so that later
    // frames skip the test.
    if (instance->pps_control_msg_seen != -2) {
        if (instance->pps_control_msg_seen == -1 && instance->pps_control != -1)
            oncore_log(instance, LOG_INFO, "PPSCONTROL set, but not implemented (not M12)");
        instance->pps_control_msg_seen = -2;
    }

    oncore_check_almanac(instance);
    oncore_check_antenna(instance);

    if (instance->o_state == ONCORE_ALMANAC && oncore_wait_almanac(instance))
        return;

    // One-time work on the first frame in the running state. It starts count2, which gives the
    // receiver time to answer the @@Ay request sent below before its silence is taken as a missing
    // command.
    if (instance->once) {
        instance->once = 0;
        instance->count2 = 1;
        if (instance->chan != 12 && !instance->saw_At) {
            oncore_log(instance, LOG_NOTICE,
                       "Not Good, no @@At command (no Position Hold), must be a GT/GT+");
            ONCORE_SEND(instance, oncore_cmd_Av1);
        }
        oncore_ss_decision(instance);
        ONCORE_SEND(instance, oncore_cmd_Ayx);
        ONCORE_SEND(instance, oncore_cmd_Azx);
        ONCORE_SEND(instance, oncore_cmd_Agx);
    }

    oncore_ss_test(instance);

    // The fix mode is read anew from each frame. For 12 channels the top three bits of byte 129
    // count: 0x80 gives 4 and 0D, 0xe0 gives 7 and 3D. If no known value is found, the previous
    // mode stays.
    if (instance->chan == 12) {
        switch ((buf[129] >> 5) & 0x7) {
        case 4: instance->mode = MODE_0D; break;
        case 6: instance->mode = MODE_2D; break;
        case 7: instance->mode = MODE_3D; break;
        default: break;
        }
    } else {
        const u_char st = buf[instance->chan == 6 ? 64 : 72];
        if (st & 0x08)
            instance->mode = MODE_0D;
        else if (st & 0x10)
            instance->mode = MODE_2D;
        else if (st & 0x20)
            instance->mode = MODE_3D;
    }

    copy_fix_record(instance, buf, len);

    if (instance->traim_delay) {
        // Five position frames return here, the one that ended the almanac wait included. If no
        // TRAIM message has cleared the counter by the sixth, the receiver is taken to have none.
        if (instance->traim_delay++ < 6)
            return;
        instance->traim = 0;
        instance->traim_delay = 0;
        oncore_log(instance, LOG_INFO, "ONCORE: Did not detect TRAIM response, TRAIM = OFF");
        // Runs after the 0 was stored above, and may replace it with a configured value.
        oncore_set_traim(instance);
    }
    if (!instance->have_dH && !instance->traim_delay)
        oncore_compute_dH(instance);

    struct refclockproc *pp = instance->pp;
    pp->year = static_cast<int>(oncore_u16(buf + 6));
    pp->day = ymd2yd(pp->year, buf[4], buf[5]);
    pp->hour = buf[8];
    pp->minute = buf[9];
    pp->second = buf[10];
    // The pulse marks the full second, so the receiver's time has no fraction; the fraction is in
    // the captured stamp.
    pp->nsec = 0;

    if (instance->site_survey == ONCORE_SS_HW || instance->site_survey == ONCORE_SS_SW)
        oncore_ss(instance);

    if (instance->count2) {
        // The sixth frame to get this far makes the decision. Without an @@Ay answer the receiver
        // cannot shift its pulse, and keeping the offset would correct for a shift that never
        // happened.
        if (instance->count2++ > 5) {
            instance->count2 = 0;
            if (!instance->saw_Ay && instance->offset) {
                oncore_log(instance, LOG_INFO, "No @@Ay command, PPS OFFSET ignored");
                instance->offset = 0;
            }
        }
    }

    oncore_check_leap_sec(instance);

    if (instance->shmem != nullptr && !instance->shmem_bad_Ea && instance->shmem_Posn &&
        instance->site_survey == ONCORE_SS_DONE)
        oncore_shmem_get_3D(instance);

    // With TRAIM on, oncore_msg_BnEnHn takes the stamp instead, as it also knows the sawtooth.
    // Taking it in both places would hit the same pulse twice.
    if (instance->traim == 0)
        oncore_get_timestamp(instance, instance->offset);
}

// Handles the integrity message. Its arrival within the waiting window proves the receiver has
// TRAIM. Afterwards a clean status leads to a time stamp corrected by offset and sawtooth, using
// the date and time the last position frame left in pp.
void oncore_msg_BnEnHn(struct instance *instance, u_char *buf, size_t len)
{
    if (instance->o_state != ONCORE_RUN)
        return;
    if (frame_channels(buf) != instance->chan)
        return;
    if (instance->traim_delay) {
        instance->traim_ck = 1;
        instance->traim_delay = 0;
        oncore_log(instance, LOG_NOTICE, "ONCORE: Detected TRAIM, TRAIM = ON");
        oncore_set_traim(instance);
    }
    // Stored before the status tests, because the sample line in oncore_get_timestamp reads its
    // TRAIM fields from this copy.
    std::memcpy(instance->BEHn, buf, std::min(len, sizeof(instance->BEHn)));
    if (instance->traim != 1)
        return;
    int saw;
    // The 12-channel message has its status at byte 6 and the sawtooth at byte 14, the shorter
    // ones at bytes 21 and 25. A nonzero status drops this second's sample.
    if (buf[2] == 'H') {
        if (buf[6]) {
            oncore_log(instance, LOG_WARNING, "BAD TRAIM");
            return;
        }
        // The byte is a signed count of nanoseconds, so 0xf4 has to become -12 and not 244.
        saw = static_cast<s_char>(buf[14]);
    } else {
        if (buf[21])
            return;
        saw = static_cast<s_char>(buf[25]);
    }
    instance->saw_tooth = static_cast<s_char>(saw);
    oncore_get_timestamp(instance, instance->offset + instance->saw_tooth);
}

}  // namespace

// Pairs the newest captured pulse with the receiver time in pp and passes both on as a sample. The
// correction in nanoseconds is programmed into the capture. FLAG_PPS is cleared first and set
// again at the very end, so any early return leaves the peer without it.
void oncore_get_timestamp(struct instance *instance, long correction)
{
    struct peer *peer = instance->peer;
    struct refclockproc *pp = instance->pp;
    peer->flags &= ~static_cast<u_int>(FLAG_PPS);
    // Once the position is settled, samples are taken in position-hold mode and not while the
    // receiver still solves for its position.
    if (instance->site_survey == ONCORE_SS_DONE && instance->mode != MODE_0D)
        return;
    // Without an almanac the receiver's UTC cannot be relied on, so the pulse could be given a
    // wrong second.
    if (instance->rsm.bad_almanac)
        return;
    if (instance->count5) {
        instance->count5--;
        return;
    }
    pps_info_t pps_i{};
    // A zero timeout makes the fetch return the latest captured pulse at once, without waiting for
    // the next.
    const struct timespec timeout = {0, 0};
    if (time_pps_fetch(instance->pps_h, PPS_TSFMT_TSPEC, &pps_i, &timeout) < 0) {
        oncore_log_f(instance, LOG_ERR, "time_pps_fetch failed %m");
        return;
    }
    struct timespec *tsp;
    u_long seq;
    if (instance->assert) {
        tsp = &pps_i.assert_timestamp;
        seq = pps_i.assert_sequence;
        // An unchanged sequence number means no pulse arrived since the last call. Using the old
        // stamp with the new receiver time would give an error of about a second.
        if (seq == instance->ev_serial) {
            oncore_log(instance, LOG_NOTICE, "ONCORE: oncore_get_timestamp, error serial pps");
            return;
        }
    } else {
        tsp = &pps_i.clear_timestamp;
        seq = pps_i.clear_sequence;
        if (seq == instance->ev_serial) {
            oncore_log(instance, LOG_ERR, "oncore_get_timestamp, error serial pps");
            return;
        }
    }
    instance->ev_serial = seq;
    const struct timespec ts = *tsp;

    l_fp stamp;
    stamp.l_ui = static_cast<u_int32>(ts.tv_sec);
    // Turns nanoseconds into a 32-bit binary fraction: 500000000 becomes 2147483648, one half of
    // 2^32.
    stamp.l_uf = static_cast<u_int32>(static_cast<double>(ts.tv_nsec) / 1e9 * 4294967296.0);

    // The correction applies from the next pulse on.
    if (instance->assert) {
        instance->pps_p.assert_offset.tv_sec = 0;
        // Capture offsets are added to the stamps, hence the reversed sign: a sawtooth of -12 with
        // no other offset moves the following stamps 12 ns later.
        instance->pps_p.assert_offset.tv_nsec = -correction;
    } else {
        instance->pps_p.clear_offset.tv_sec = 0;
        instance->pps_p.clear_offset.tv_nsec = -correction;
    }
    int cap = 0;
    if (time_pps_getcap(instance->pps_h, &cap) < 0) {
        oncore_log_f(instance, LOG_ERR, "time_pps_getcap failed: %m");
        return;
    }
    pps_params_t current{};
    if (time_pps_getparams(instance->pps_h, &current) < 0) {
        oncore_log_f(instance, LOG_ERR, "time_pps_getparams failed: %m");
        return;
    }
    // Starts from the parameters now in force, so mode bits set elsewhere survive, and adds the
    // driver's own within the capabilities.
    current.mode = (current.mode | instance->pps_p.mode) & cap;
    current.assert_offset.tv_sec = 0;
    current.assert_offset.tv_nsec = -correction;
    current.clear_offset.tv_sec = 0;
    current.clear_offset.tv_nsec = -correction;
    if (time_pps_setparams(instance->pps_h, &current) < 0)
        oncore_log(instance, LOG_ERR, "ONCORE: Error doing time_pps_setparams");

    // The capture counts from 1970 and l_fp stamps from 1900; this adds the difference.
    stamp.l_ui += JAN_1970;
    pp->lastrec = stamp;

    char f1[5], f2[5], f3[5], f4[5];
    // The sample line draws on the stored frames, because this function is called from both
    // message handlers and just one of the two messages is at hand.
    const u_char *b = instance->BEHa;
    const u_char *n = instance->BEHn;
    char line[160];
    const u_long nsec = static_cast<u_long>(static_cast<double>(stamp.l_uf) / 4294967296.0 * 1e9);
    if (instance->chan != 12) {
        if (instance->traim) {
            field(f1, "%d", n[21]);
            field(f2, "%d", n[22]);
            field(f3, "%2d", static_cast<int>(oncore_u16(n + 23)));
            field(f4, "%3d", static_cast<s_char>(n[25]));
        } else {
            std::strcpy(f1, "x");
            std::strcpy(f2, "x");
            std::strcpy(f3, "xx");
            std::strcpy(f4, "xxx");
        }
        // Place of the receiver status byte, which moves with the channel count just as in
        // oncore_check_almanac.
        const int st = instance->chan == 6 ? 64 : 72;
        std::snprintf(line, sizeof(line),
                      "%u.%09lu %d %d %2d %2d %2d %2ld rstat   %02x dop %4.1f nsat %2d,%d traim "
                      "%d,%s,%s sigma %s neg-sawtooth %s sat %d%d%d%d%d%d%d%d",
                      stamp.l_ui, nsec, pp->year, pp->day, pp->hour, pp->minute, pp->second,
                      static_cast<long>(ts.tv_sec % 60), b[st], oncore_u16(b + 35) / 10.0, b[38],
                      b[39], instance->traim, f1, f2, f3, f4, b[41], b[45], b[49], b[53], b[57],
                      b[61], b[65], b[69]);
    } else {
        if (instance->traim) {
            field(f1, "%d", n[6]);
            field(f2, "%d", n[7]);
            field(f3, "%d", static_cast<int>(oncore_u16(n + 12)));
            field(f4, "%3d", static_cast<s_char>(n[14]));
        } else {
            std::strcpy(f1, "x");
            std::strcpy(f2, "x");
            std::strcpy(f3, "xx");
            std::strcpy(f4, "xxx");
        }
        std::snprintf(line, sizeof(line),
                      "%u.%09lu %d %d %2d %2d %2d %2ld rstat %02x dop %4.1f nsat %2d,%d traim "
                      "%d,%s,%s sigma %s neg-sawtooth %s sat %d%d%d%d%d%d%d%d%d%d%d%d",
                      stamp.l_ui, nsec, pp->year, pp->day, pp->hour, pp->minute, pp->second,
                      static_cast<long>(ts.tv_sec % 60), oncore_u16(b + 129),
                      oncore_u16(b + 53) / 10.0, b[55], b[56], instance->traim, f1, f2, f3, f4,
                      b[58], b[64], b[70], b[76], b[82], b[88], b[94], b[100], b[106], b[112],
                      b[118], b[124]);
    }

    // Checks the receiver time in pp against the stamp in lastrec, so both must be set by now. The
    // sample line is logged after this has accepted the pair.
    if (!refclock_process(pp)) {
        refclock_report(peer, CEVNT_BADTIME);
        return;
    }
    oncore_log(instance, LOG_INFO, line);
    instance->pollcnt = 2;
    // Samples are collected on each accepted pulse but passed on once per poll; the flag from
    // oncore_poll marks the pulse that does so.
    if (instance->polled) {
        instance->polled = 0;
        pp->lastref = pp->lastrec;
        refclock_receive(peer);
    }
    peer->flags |= FLAG_PPS;
}
