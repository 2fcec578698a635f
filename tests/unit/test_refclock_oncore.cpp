// The Oncore clock's routines fed directly: the frame reader over byte
// streams, the unit stopping inside a handler, the configuration keywords,
// the monitoring file's layout, merge and safe opening, the identification
// of models, the software survey and the three leap-second messages. A
// unit record sits on a test association; what the driver writes goes to
// a pipe and is read back as frames.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ntp_io.h"
#include "ntp_proto.h"
#include "ntp_refclock.h"
#include "ntp_refclock_driver.h"
#include "ntp_status.h"
#include "ntp_stdlib.h"
#include "recvbuff.h"
#include "refclock_fakes.h"
#include "refclock_oncore.h"
#include "seam.h"

// The descriptors closed, in order.
std::vector<int> closed_fds;
// Under the seam this is the C library's own close. The wrapper below calls it, so a recorded
// descriptor really is closed.
extern "C" int TEMPUS_REAL(close)(int fd);
// Records the number before closing it, so a second close of the same descriptor shows up as a
// second entry even when the real call fails.
extern "C" int TEMPUS_WRAP(close)(int fd)
{
    closed_fds.push_back(fd);
    return TEMPUS_REAL(close)(fd);
}
TEMPUS_SEAM_OF(close);

// Takes the place of the driver's statistics writer and keeps the formatted text in
// rcfake::clockstats, where logged() and logged_prefix() look. The address argument is dropped.
// Text past 511 characters is cut, while the returned length is that of the whole text, as
// vsnprintf gives it.
extern "C" int TEMPUS_WRAP(mprintf_clock_stats)(sockaddr_u *, const char *fmt, ...)
{
    char msg[512];
    va_list ap;
    va_start(ap, fmt);
    const int rc = std::vsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    rcfake::clockstats.emplace_back(msg);
    return rc;
}
TEMPUS_SEAM_OF(mprintf_clock_stats);

namespace {

using Bytes = std::vector<u_char>;

// Builds a whole frame: "@@", the two identifier bytes, the payload, the checksum, CR and LF,
// which is 7 bytes more than the payload. The checksum is the XOR of identifier and payload. An
// empty "Cj" gives 0x43 ^ 0x6a = 0x29, the value WriterFramesCommands expects from the driver.
Bytes frame(const char *id, Bytes payload)
{
    Bytes f = {'@', '@', static_cast<u_char>(id[0]), static_cast<u_char>(id[1])};
    f.insert(f.end(), payload.begin(), payload.end());
    u_char cs = 0;
    // Starts behind the two '@' bytes. The trailer is appended after the loop, so neither the
    // checksum itself nor CR LF enters the sum.
    for (size_t i = 2; i < f.size(); i++)
        cs ^= f[i];
    f.push_back(cs);
    f.push_back('\r');
    f.push_back('\n');
    return f;
}

// The length covers the whole frame, its 7 framing bytes included. An identifier missing from the
// table gives 0, which sized() can't use: its subtraction of 7 would turn into a huge size.
int table_len(const char *id)
{
    for (int i = 0; i < ONCORE_NMSG; i++) {
        if (std::strcmp(oncore_messages[i].flag, id) == 0)
            return oncore_messages[i].len;
    }
    return 0;
}

// A frame of the table's length, zero payload but for fields at frame offsets.
Bytes sized(const char *id, std::vector<std::pair<int, Bytes>> fields = {})
{
    // Offsets in the fields count from the first '@', so the 4 bytes in front of the payload are
    // taken off when copying: offset 160 lands at payload index 156. Nothing checks the bounds, so
    // offset plus data must stay inside the payload.
    Bytes p(static_cast<size_t>(table_len(id) - 7));
    for (auto &[off, data] : fields)
        std::copy(data.begin(), data.end(), p.begin() + (off - 4));
    return frame(id, p);
}

// High byte first, negative values as two's complement: -150 becomes ff ff ff 6a.
Bytes be32(long v)
{
    const auto u = static_cast<u_int32>(v);
    return {static_cast<u_char>(u >> 24), static_cast<u_char>(u >> 16), static_cast<u_char>(u >> 8),
            static_cast<u_char>(u)};
}

// Takes the left side by value, so chains such as junk + kBd + kBd build new readings and leave
// the shared constants as they were.
Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Compares the whole line, so the expected text must hold every character the driver printed,
// padding blanks included.
bool logged(const std::string &text)
{
    for (const auto &l : rcfake::clockstats) {
        if (l == text)
            return true;
    }
    return false;
}

// Counts the lines that begin with the text. Searching backwards from position 0 can match at the
// start alone. The count lets a test tell a frame handled once from one handled twice.
int logged_prefix(const std::string &text)
{
    int n = 0;
    for (const auto &l : rcfake::clockstats)
        n += l.rfind(text, 0) == 0;
    return n;
}

// A unit record on a test association; commands go to a pipe.
struct Unit {
    rcfake::Assoc a{30, 0};
    int rd = -1;
    struct instance *in = nullptr;

    // Resets the fakes first, so each Unit starts with an empty log, and a second Unit in a test
    // wipes what the first one logged. A chan of 0 leaves the channel count for the channel test
    // to find.
    explicit Unit(int chan = 8)
    {
        rcfake::reset();
        a->procptr = static_cast<refclockproc *>(std::calloc(1, sizeof(refclockproc)));
        a->procptr->io.fd = -1;
        int fds[2];
        // Non-blocking, because commands() reads until nothing is left; on a blocking pipe that
        // last read would hang the test.
        EXPECT_EQ(pipe2(fds, O_NONBLOCK), 0);
        rd = fds[0];
        in = oncore_new_instance(0, a.get());
        // The unit record takes over the write end as its serial line, and oncore_stop closes it.
        // This struct keeps and closes the read end.
        in->ttyfd = fds[1];
        in->chan = static_cast<u_char>(chan);
        a->procptr->unitptr = in;
        rcfake::peers.push_back(a.get());
    }
    // A handler may have stopped the unit already. The record is gone then and unitptr is null, so
    // `in` must not be passed to oncore_stop a second time.
    ~Unit()
    {
        if (a->procptr != nullptr && a->procptr->unitptr != nullptr)
            oncore_stop(in);
        close(rd);
    }
    // Asks the association instead of `in`, which still holds the old address after the unit has
    // been stopped.
    bool alive() const { return a->procptr->unitptr != nullptr; }

    // Puts the bytes straight into the unit's buffer and runs the frame reader, without going
    // through oncore_receive. After ONCORE_STOPPED the record no longer exists, so a test may look
    // at alive() and the log but not at `in`.
    enum oncore_consume_result feed(const Bytes &b)
    {
        recvbuf rb{};
        std::memcpy(rb.recv_space.X_recv_octets, b.data(), b.size());
        rb.recv_length = static_cast<int>(b.size());
        rb.recv_peer = a.get();
        const int before = in->Rcvptr;
        (void)before;
        // Bytes beyond the free part of the buffer are dropped, so a test that depends on overflow
        // uses receive() instead, where the driver does the cutting.
        const int room = ONCORE_RCVBUF - in->Rcvptr;
        const size_t n = std::min(b.size(), static_cast<size_t>(room));
        std::memcpy(in->Rcvbuf + in->Rcvptr, b.data(), n);
        in->Rcvptr += static_cast<int>(n);
        return oncore_consume(in);
    }

    // The identifiers (and payloads) of every command written so far.
    std::vector<std::pair<std::string, Bytes>> commands()
    {
        // Reading empties the pipe, so a call returns what was written since the previous call.
        // Tests use this to throw away the commands of an earlier step.
        std::vector<std::pair<std::string, Bytes>> out;
        Bytes all;
        u_char buf[4096];
        ssize_t n;
        while ((n = read(rd, buf, sizeof(buf))) > 0)
            all.insert(all.end(), buf, buf + n);
        size_t i = 0;
        while (i + 7 <= all.size()) {
            EXPECT_EQ(all[i], '@');
            size_t j = i + 4;
            // Looks for CR LF from the first byte behind the identifier. The byte before CR is the
            // checksum and is left out of the payload. For a 7-byte command at i = 0, j stops at
            // 5, the payload is empty and the next frame starts at 7.
            while (j + 1 < all.size() && !(all[j] == '\r' && all[j + 1] == '\n'))
                j++;
            out.emplace_back(std::string(all.begin() + i + 2, all.begin() + i + 4),
                             Bytes(all.begin() + i + 4, all.begin() + j - 1));
            i = j + 2;
        }
        return out;
    }
    // Goes through commands() and so empties the pipe as well; a test that needs the payloads must
    // call commands() instead and take the identifiers from there.
    std::vector<std::string> ids()
    {
        std::vector<std::string> v;
        for (auto &c : commands())
            v.push_back(c.first);
        return v;
    }
};

// Reads as almanac loaded, week 7, t 9 and 3 satellites, 23 bytes in all. The reader tests count
// its log line to see how many frames got through.
const Bytes kBd = sized("Bd", {{4, {1, 7, 9, 3}}});

// ---- the reader ----

TEST(OncoreReader, ByteStreams)
{
    Bytes junk10(10, 'x');
    Bytes bad_cs = kBd;
    // Third from the end is the checksum. CR LF stay intact, so this frame fails on the checksum
    // alone.
    bad_cs[bad_cs.size() - 3] ^= 0xff;
    // Here the checksum stays right and the final LF is replaced, so this frame fails on its
    // ending alone.
    Bytes no_crlf = kBd;
    no_crlf[no_crlf.size() - 1] = 'x';
    const Bytes cf = frame("Cf", {});
    // The bytes left over matter as much as the frames found. After junk one byte stays, since it
    // could be the first '@' of a frame whose rest is still to come. A frame with a bad checksum
    // or ending is taken out whole, so the good frame behind it is still found.
    struct Case {
        const char *name;
        Bytes in;
        int bd_lines;  // Bd frames dispatched
        int left;      // bytes held afterwards
    } cases[] = {
        {"junk keeps its last byte", junk10, 0, 1},
        {"junk ending in @ keeps it", Bytes(9, 'x') + Bytes{'@'}, 0, 1},
        {"two stray bytes before a frame", Bytes{'z', 'q'} + kBd, 1, 0},
        // A stray "@" makes "@@@": the identifier is then "@B" and the
        // frame is lost with the four bytes dropped.
        {"a stray @ before a frame", Bytes{'z', '@'} + kBd, 0, 1},
        {"unknown identifier drops four bytes", Bytes{'@', '@', 'Z', 'z'} + kBd, 1, 0},
        {"bad checksum is consumed silently", bad_cs + kBd, 1, 0},
        {"missing CR LF is consumed silently", no_crlf, 0, 0},
        {"six bytes wait", Bytes(cf.begin(), cf.begin() + 6), 0, 6},
        {"a partial frame waits", Bytes(kBd.begin(), kBd.begin() + 20), 0, 20},
        {"two frames in one reading", kBd + kBd, 2, 0},
    };
    // A new unit per case, so neither the log lines nor the held bytes of one case reach the next.
    for (const auto &c : cases) {
        Unit u;
        u.feed(c.in);
        EXPECT_EQ(logged_prefix("Bd: Almanac LOADED, week = 7, t = 9, 3 SVs"), c.bd_lines)
            << c.name;
        EXPECT_EQ(u.in->Rcvptr, c.left) << c.name;
    }
}

// "Cf" without payload is 7 bytes, the shortest frame there is. With 6 of them just the LF is
// missing and the state must not move. The seventh byte completes the frame, which advances the
// state and sends "Cg" and "Cj".
TEST(OncoreReader, SixBytesThenTheSeventhCompletesAFrame)
{
    Unit u;
    u.in->o_state = ONCORE_RESET_SENT;
    const Bytes cf = frame("Cf", {});
    u.feed(Bytes(cf.begin(), cf.begin() + 6));
    EXPECT_EQ(u.in->o_state, ONCORE_RESET_SENT);
    u.feed(Bytes(cf.begin() + 6, cf.end()));
    EXPECT_EQ(u.in->o_state, ONCORE_TEST_SENT);
    EXPECT_EQ(u.in->Rcvptr, 0);
    EXPECT_EQ(u.ids(), (std::vector<std::string>{"Cg", "Cj"}));
}

TEST(OncoreReader, SplitIdentificationIsDispatchedOnceWhenComplete)
{
    Unit u;
    // Works as a marker: handling the Cj sets timeout to 0, so a value still at 3 proves that no
    // part of the frame was handled early.
    u.in->timeout = 3;
    Bytes cj = sized("Cj", {{160, {'X', '1'}}});
    ASSERT_EQ(cj.size(), 294u);
    // Six readings: five of 50 bytes and a last one of 44, together 294. The check stands before
    // the feed, so it covers the state after each incomplete part, and the final result is looked
    // at after the loop.
    for (size_t at = 0; at < cj.size(); at += 50) {
        EXPECT_EQ(u.in->timeout, 3) << at;  // not yet dispatched
        u.feed(Bytes(cj.begin() + at, cj.begin() + std::min(cj.size(), at + 50)));
    }
    EXPECT_EQ(u.in->timeout, 0);
    EXPECT_EQ(std::memcmp(u.in->Cj, cj.data(), cj.size()), 0);
}

// Sends the bytes through oncore_receive, as arriving input would go, so the driver's own cut at
// the end of its buffer is part of what is tested.
void receive(Unit &u, const Bytes &in)
{
    static recvbuf rb;
    rb = recvbuf{};
    std::memcpy(rb.recv_space.X_recv_octets, in.data(), in.size());
    rb.recv_length = static_cast<int>(in.size());
    rb.recv_peer = u.a.get();
    oncore_receive(&rb);
}

TEST(OncoreReader, FrameAtTheBufferLimitAndOverflow)
{
    {
        Unit u;  // the frame ends exactly at the 500th byte
        // 477 bytes of filler and the 23 of the frame make 500, the size of the buffer.
        receive(u, Bytes(ONCORE_RCVBUF - kBd.size(), 'x') + kBd);
        EXPECT_EQ(logged_prefix("Bd: "), 1);
        EXPECT_EQ(u.in->Rcvptr, 0);
    }
    {
        Unit u;  // one byte further: the frame's last byte is dropped
        // 478 bytes of filler and 23 of the frame make 501, so the LF finds no room. Once the
        // filler is dropped, 22 bytes of the frame stay held.
        receive(u, Bytes(ONCORE_RCVBUF + 1 - kBd.size(), 'x') + kBd);
        EXPECT_EQ(logged_prefix("Bd: "), 0);
        EXPECT_EQ(u.in->Rcvptr, static_cast<int>(kBd.size()) - 1);
        // The torn frame is dropped whole on the next reading's "@@".
        receive(u, Bytes{'\r'} + kBd);
        // The CR arrives where the torn frame lacked its LF. That makes 23 bytes with a wrong
        // ending, which are dropped together, and the complete frame behind them is the one that
        // gets counted.
        EXPECT_EQ(logged_prefix("Bd: "), 1);
        EXPECT_EQ(u.in->Rcvptr, 0);
    }
}

TEST(OncoreReader, WriterFramesCommands)
{
    Unit u;
    const u_char cj[] = {'C', 'j'};
    // The caller passes identifier and payload; the routine adds "@@", the checksum and CR LF,
    // turning 2 bytes into 7.
    oncore_sendmsg(u.in, cj, sizeof(cj));
    u_char buf[16];
    ASSERT_EQ(read(u.rd, buf, sizeof(buf)), 7);
    const u_char want[] = {0x40, 0x40, 0x43, 0x6a, 0x29, 0x0d, 0x0a};
    EXPECT_EQ(std::memcmp(buf, want, 7), 0);
    EXPECT_EQ(oncore_checksum_ok(want, 7), 1);
    // Differs from the right frame in a single bit of the checksum, 0x28 for 0x29.
    u_char bad[] = {0x40, 0x40, 0x43, 0x6a, 0x28, 0x0d, 0x0a};
    EXPECT_EQ(oncore_checksum_ok(bad, 7), 0);
}

// ---- a handler stopping the unit ----

TEST(OncoreStop, HandlersThatStopTheUnitEndTheReading)
{
    // These replies make the driver shut itself down while the reader is still in the middle of
    // its buffer. The self-test results sit at frame offset 5 for "Fa" and 6 for "Ia"; "Sz" needs
    // no payload to count as a failure.
    struct Case {
        const char *name;
        Bytes first;
    } cases[] = {
        {"failed self test", sized("Fa", {{5, {0x01}}})},
        {"failed 12-channel self test", sized("Ia", {{6, {0x02}}})},
        {"system failure", sized("Sz")},
    };
    for (const auto &c : cases) {
        // Byte 2 of a frame is the first letter of its identifier. "Ia" is the 12-channel self
        // test, so that case needs a 12-channel unit.
        Unit u(c.first[2] == 'I' ? 12 : 8);
        u.in->o_state = ONCORE_TEST_SENT;
        // A Bd frame in the same reading must never be looked at: the
        // buffer holding it went with the unit record.
        EXPECT_EQ(u.feed(c.first + kBd + kBd), ONCORE_STOPPED) << c.name;
        EXPECT_FALSE(u.alive()) << c.name;
        EXPECT_EQ(logged_prefix("Bd: "), 0) << c.name;
        // Later input finds no unit and does nothing.
        recvbuf rb{};
        // The association outlives its unit, so input can still arrive for it. oncore_receive has
        // to notice the null unitptr before it touches any unit data.
        std::memcpy(rb.recv_space.X_recv_octets, kBd.data(), kBd.size());
        rb.recv_length = static_cast<int>(kBd.size());
        rb.recv_peer = u.a.get();
        oncore_receive(&rb);
        EXPECT_EQ(logged_prefix("Bd: "), 0) << c.name;
    }
    // Runs the first case once more on its own to check the log texts and the fault status. Bytes
    // 4 and 5 of the frame, 00 and 01, are the two numbers of the result line.
    Unit u;
    u.in->o_state = ONCORE_TEST_SENT;
    u.feed(sized("Fa", {{5, {0x01}}}));
    EXPECT_TRUE(logged("self test failed: result 00 01"));
    EXPECT_TRUE(logged("ONCORE: self test failed, shutting down driver"));
    EXPECT_EQ(u.a->procptr->currentstatus, CEVNT_FAULT);
}

// Serial and pulse devices may be one file (the pulse on the serial line's
// carrier): the descriptor that unregistering closed is not closed again,
// where by then it may be another thread's.
TEST(OncoreStop, OneFileForSerialAndPulseIsClosedOnce)
{
    for (const bool registered : {true, false}) {
        SCOPED_TRACE(registered ? "registered as the clock's input" : "not registered");
        Unit u;
        const int fd = u.in->ttyfd;
        // Both fields now name one descriptor, while oncore_stop has to give it up once.
        u.in->ppsfd = fd;
        if (registered) {
            // When registered, unregistering closes the descriptor; when not, oncore_stop has to
            // close it itself. Both ways must end in exactly one close.
            ASSERT_EQ(refclock_attach(u.a.get(), fd, oncore_receive), 1);
        }
        // Emptied right before the stop, since earlier tests and the setup may have closed a
        // descriptor with the same number.
        closed_fds.clear();
        oncore_stop(u.in);
        EXPECT_FALSE(u.alive());
        EXPECT_EQ(std::count(closed_fds.begin(), closed_fds.end(), fd), 1);
        EXPECT_EQ(u.a->procptr->io.fd, -1);
    }
}

TEST(OncoreStop, PassedSelfTestGoesOnToInitialisation)
{
    Unit u;
    u.in->o_state = ONCORE_TEST_SENT;
    // The 0x80 in byte 4 reports the antenna and is not a failure: the unit goes on, and the Bd
    // frame in the same reading is handled too. This is the counterpart to the stopping replies
    // above.
    EXPECT_EQ(u.feed(sized("Fa", {{4, {0x80}}}) + kBd), ONCORE_CONSUMED);
    EXPECT_EQ(u.in->o_state, ONCORE_INIT);
    EXPECT_TRUE(logged("GPS antenna: open (not connected)"));
    EXPECT_EQ(logged_prefix("Bd: "), 1);
    EXPECT_EQ(u.ids(), std::vector<std::string>{"Cj"});
}

// ---- identification ----

TEST(OncoreIdentification, ModelTexts)
{
    // The model is told from the text at offset 160 of the Cj reply. Leading blanks are skipped,
    // as "  P273T12T12" shows. A text too short to decide, such as "R5", or one that fits no model
    // gives Unknown with 8 channels.
    struct Case {
        const char *text;
        enum oncore_model model;
        const char *name;
        int chan;
    } cases[] = {
        {"R5122U1111", ONCORE_UT, "UT", 8},   {"  P273T12T12", ONCORE_M12, "M12", 12},
        {"PVT6XXX", ONCORE_PVT6, "PVT6", 6},  {"A1234", ONCORE_BASIC, "Basic", 6},
        {"B123", ONCORE_VP, "VP", 8},         {"T8XXX", ONCORE_VP, "VP", 8},
        {"R1234A", ONCORE_UT, "UT", 8},       {"R5122G", ONCORE_UTPLUS, "UT+", 8},
        {"D3122G", ONCORE_GTPLUS, "GT+", 8},  {"S6122G", ONCORE_SL, "SL", 8},
        {"R0000N", ONCORE_GT, "GT", 8},       {"R9999Z", ONCORE_UNKNOWN, "Unknown", 8},
        {"R5", ONCORE_UNKNOWN, "Unknown", 8}, {"Q", ONCORE_UNKNOWN, "Unknown", 8},
    };
    for (const auto &c : cases) {
        Unit u;
        u.in->o_state = ONCORE_CHECK_ID;
        Bytes model(c.text, c.text + std::strlen(c.text));
        // The digits at 83 and 111 make up "version 10.2". The rest of the payload is zero, which
        // also ends the model text, as strlen left out its own terminator.
        u.feed(sized("Cj", {{83, {'1', '0'}}, {111, {'2'}}, {160, model}}));
        EXPECT_EQ(u.in->model, c.model) << c.text;
        EXPECT_EQ(u.in->chan_id, c.chan) << c.text;
        EXPECT_TRUE(logged(std::string("This looks like an Oncore ") + c.name +
                           " with version 10.2 firmware."))
            << c.text;
        EXPECT_EQ(u.in->o_state, ONCORE_CHECK_CHAN);
        // Whatever the model suggests, the position message of each channel count is asked for,
        // and the replies decide in the channel test.
        EXPECT_EQ(u.ids(), (std::vector<std::string>{"Ba", "Ea", "Ha"}));
    }
}

// The replies Ba, Ea and Ha stand for 6, 8 and 12 channels. Four of them leave the state alone and
// the fifth decides. The one Ha among them outweighs both the last reply, Ea, and the 8 guessed
// from the model.
TEST(OncoreIdentification, ChannelTestTakesTheLargestAnswerOnTheFifthReply)
{
    Unit u(0);
    u.in->o_state = ONCORE_CHECK_CHAN;
    u.in->count3 = 1;
    u.in->chan_id = 8;
    const Bytes ba = sized("Ba"), ea = sized("Ea"), ha = sized("Ha");
    u.feed(ba + ea + ha);
    u.feed(ba);
    EXPECT_EQ(u.in->o_state, ONCORE_CHECK_CHAN);
    u.feed(ea);
    EXPECT_EQ(u.in->o_state, ONCORE_HAVE_CHAN);
    EXPECT_EQ(u.in->chan, 12);
    EXPECT_TRUE(logged("Using        chan = 12"));

    Unit v(0);  // a configured count wins
    v.in->o_state = ONCORE_CHECK_CHAN;
    v.in->count3 = 1;
    // The five Ha replies alone would give 12, so the resulting 8 can come from the configured
    // count only.
    v.in->chan_in = 8;
    for (int k = 0; k < 5; k++)
        v.feed(ha);
    EXPECT_EQ(v.in->chan, 8);
}

// ---- configuration ----

struct ConfigResult {
    // A copy taken while the unit still existed. Its plain values may be read; pointers inside it
    // lead to memory that went with the unit.
    struct instance in;
    std::vector<std::string> lines;
};

ConfigResult parse_config(const std::string &text)
{
    Unit u;
    // The stream is opened for reading, so the text behind the const_cast isn't written to. The
    // length is passed along, and a last line without a newline is accepted.
    std::FILE *fp = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    oncore_parse_config(u.in, fp, "/etc/ntp/ntp.oncore.0");
    std::fclose(fp);
    // Both copies are made before u goes out of scope, because the destructor stops the unit and
    // frees the record.
    ConfigResult r{*u.in, rcfake::clockstats};
    // The copied pointer would point at a name belonging to the stopped unit; null keeps a check
    // from reading it.
    r.in.shmem_fname = nullptr;
    // The parser ends with the mode line whatever the text was. Taking it off leaves the warnings
    // alone, so a case without warnings can expect an empty list.
    r.lines.erase(r.lines.end() - 1);  // "Input mode = N"
    return r;
}

TEST(OncoreConfig, KeywordLines)
{
    // A complete position goes in front of most cases, since without one the parser adds its
    // "incomplete data" line and may change the mode.
    const std::string pos = "LAT 10\nLON 20\nHT 30\n";
    const std::string incomplete = "ONCORE: incomplete data on /etc/ntp/ntp.oncore.0";
    // The warnings must match the whole remaining log, in order. Cases with an empty list
    // therefore also prove that a bad keyword or value, such as "bogus 1" or "MASK 90", is passed
    // over without a message.
    struct Case {
        std::string text;
        std::function<void(const struct instance &)> check;
        std::vector<std::string> warnings;
    };
    // Angles are kept in thousandths of an arc second: -51 30 30 gives -(183600000 + 1800000 +
    // 30000) = -185430000. Heights are in centimetres, so 100 F is 3048. Delay and offset are in
    // nanoseconds, so 50 u is 50000. A rejected value leaves the earlier one standing: after DELAY
    // 200 N, the 2 M is refused and 200 remains.
    const std::vector<Case> cases = {
        {pos + "LAT -0 30 0", [](auto &i) { EXPECT_DOUBLE_EQ(i.ss_lat, 1800000); }, {}},
        {pos + "LATITUDE -51 30 30", [](auto &i) { EXPECT_DOUBLE_EQ(i.ss_lat, -185430000); }, {}},
        {pos + "LON 1 -30 -6.5", [](auto &i) { EXPECT_DOUBLE_EQ(i.ss_long, 5406500); }, {}},
        {pos + "HT 100 F", [](auto &i) { EXPECT_NEAR(i.ss_ht, 3048, 1e-9); }, {}},
        {pos + "ht=12.5 m", [](auto &i) { EXPECT_DOUBLE_EQ(i.ss_ht, 1250); }, {}},
        {pos + "delay=50 u", [](auto &i) { EXPECT_EQ(i.delay, 50000u); }, {}},
        {pos + "DELAY 2", [](auto &i) { EXPECT_EQ(i.delay, 0u); }, {}},
        {pos + "DELAY 200 N\nDELAY 2 M",
         [](auto &i) { EXPECT_EQ(i.delay, 200u); },
         {"PPS Cable delay of 2000000.000000ns out of Range, ignored"}},
        {pos + "OFFSET 500 M", [](auto &i) { EXPECT_EQ(i.offset, 500000000); }, {}},
        {pos + "OFFSET 999999999.5 n",
         [](auto &i) { EXPECT_EQ(i.offset, 0); },
         {"PPS Offset of 999999999.500000ns out of Range, ignored"}},
        {pos + "MODE 7", [](auto &i) { EXPECT_EQ(i.init_type, 4); }, {}},
        {pos + "MODE -1", [](auto &i) { EXPECT_EQ(i.init_type, 4); }, {}},
        {pos + "MODE 3\nMODE three", [](auto &i) { EXPECT_EQ(i.init_type, 3); }, {}},
        {"LAT 1\nLON 2\nMODE 1",
         [](auto &i) {
             // The height is missing, so the position doesn't count as set and mode 1, which needs
             // it, falls back to 2. In the same way mode 3 becomes 4, while modes 2 and 4 can do
             // without a position.
             EXPECT_EQ(i.init_type, 2);
             EXPECT_EQ(i.posn_set, 0);
         },
         {incomplete, "Input Mode = 1, but no/incomplete position, mode set to 2"}},
        {"MODE 3",
         [](auto &i) { EXPECT_EQ(i.init_type, 4); },
         {incomplete, "Input Mode = 3, but no/incomplete position, mode set to 4"}},
        {"MODE 2", [](auto &i) { EXPECT_EQ(i.init_type, 2); }, {incomplete}},
        {pos,
         [](auto &i) {
             // A position without a MODE line leaves init_type at 0, and PositionSetAndPrinted
             // shows that no position is sent then.
             EXPECT_EQ(i.init_type, 0);
             EXPECT_EQ(i.posn_set, 1);
         },
         {}},
        {pos + "CLEAR\nHARDPPS\nPOSN2D",
         [](auto &i) {
             EXPECT_EQ(i.assert, 0);
             EXPECT_EQ(i.hardpps, 1);
             EXPECT_EQ(i.shmem_Posn, 2);
         },
         {}},
        {pos + "CLEAR\nASSERT\nPOSN3D",
         [](auto &i) {
             // CLEAR comes first and ASSERT second: the later line decides.
             EXPECT_EQ(i.assert, 1);
             EXPECT_EQ(i.shmem_Posn, 3);
         },
         {}},
        {pos + "CHAN 12", [](auto &i) { EXPECT_EQ(i.chan_in, 12); }, {}},
        {pos + "CHAN 7\nCHAN x", [](auto &i) { EXPECT_EQ(i.chan_in, -1); }, {}},
        {pos + "TRAIM off", [](auto &i) { EXPECT_EQ(i.traim_in, 0); }, {}},
        {pos + "TRAIM no", [](auto &i) { EXPECT_EQ(i.traim_in, 0); }, {}},
        {pos + "TRAIM yes", [](auto &i) { EXPECT_EQ(i.traim_in, 1); }, {}},
        {pos + "MASK 45\nMASK 90\nMASK ten", [](auto &i) { EXPECT_EQ(i.Ag, 45); }, {}},
        {pos + "PPSCONTROL continuous", [](auto &i) { EXPECT_EQ(i.pps_control, 1); }, {}},
        {pos + "PPSCONTROL satellite", [](auto &i) { EXPECT_EQ(i.pps_control, 2); }, {}},
        {pos + "PPSCONTROL Traim", [](auto &i) { EXPECT_EQ(i.pps_control, 3); }, {}},
        {pos + "PPSCONTROL sometimes",
         [](auto &i) { EXPECT_EQ(i.pps_control, -1); },
         {"Unknown value \"SOMETIMES\" for PPSCONTROL, ignored"}},
        {pos + "   # only a comment\n\n\t\nbogus 1\nMODE 1 # trailing",
         [](auto &i) { EXPECT_EQ(i.init_type, 1); },
         {}},
        {pos + "MODE 1\n" + std::string(150, 'x') + " MODE 2\n",
         [](auto &i) { EXPECT_EQ(i.init_type, 1); },
         {"ONCORE: over-long line in /etc/ntp/ntp.oncore.0, ignored"}},
    };
    for (const auto &c : cases) {
        ConfigResult r = parse_config(c.text);
        // Puts the configuration text into the failure message, as the cases have no names.
        SCOPED_TRACE(c.text);
        c.check(r.in);
        EXPECT_EQ(r.lines, c.warnings);
    }
}

// Keywords are matched without regard to case, and the value of PPSCONTROL even shows up in
// capitals, but a file name has to come through untouched. STATUS and SHMEM set the same field;
// the second line replaces the first.
TEST(OncoreConfig, MonitoringFileNameKeepsItsCase)
{
    Unit u;
    const std::string text = "STATUS /var/Log/first\nshmem = /var/Log/Oncore.Shm\n";
    std::FILE *fp = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    oncore_parse_config(u.in, fp, "f");
    std::fclose(fp);
    ASSERT_NE(u.in->shmem_fname, nullptr);
    EXPECT_STREQ(u.in->shmem_fname, "/var/Log/Oncore.Shm");
}

// ---- the monitoring file ----

TEST(OncoreShmem, LayoutOffsets)
{
    Unit u;
    EXPECT_EQ(oncore_shmem_layout(u.in), 3628u);
    // A record is a 2-byte length, a 1-byte counter and the frame. Bd at 1733 takes 3 + 23 bytes,
    // which puts Bj at 1759. Cb has 35 records of 36 bytes, 1260 in all, from 1826 up to Cf at
    // 3086. Changing a frame length or the table order moves all that follows.
    const std::pair<const char *, int> want[] = {
        {"Ea", 1},    {"Ba", 317},  {"Ha", 601},  {"Bn", 1229}, {"En", 1291}, {"Hn", 1363},
        {"Ab", 1444}, {"Ac", 1457}, {"Ad", 1471}, {"Ae", 1485}, {"Af", 1499}, {"Ag", 1517},
        {"As", 1528}, {"At", 1551}, {"Au", 1562}, {"Av", 1577}, {"Aw", 1588}, {"Ay", 1599},
        {"Az", 1613}, {"AB", 1627}, {"Bb", 1638}, {"Bd", 1733}, {"Bj", 1759}, {"Bl", 1770},
        {"Ca", 1814}, {"Cb", 1826}, {"Cf", 3086}, {"Cg", 3096}, {"Ch", 3107}, {"Cj", 3119},
        {"Ek", 3416}, {"Fa", 3490}, {"Ga", 3502}, {"Gb", 3525}, {"Gc", 3545}, {"Gd", 3556},
        {"Ge", 3567}, {"Gj", 3578}, {"Ia", 3602}, {"Sz", 3615},
    };
    // Compares by position, so the order of the message table is fixed here along with the
    // offsets.
    for (int i = 0; i < ONCORE_NMSG; i++) {
        EXPECT_STREQ(oncore_messages[i].flag, want[i].first);
        EXPECT_EQ(oncore_messages[i].shmem, want[i].second) << want[i].first;
    }
    EXPECT_EQ(u.in->shmem_Cb, 1826u);
    EXPECT_EQ(u.in->shmem_Ba, 317u);
    EXPECT_EQ(u.in->shmem_Ea, 1u);
    EXPECT_EQ(u.in->shmem_Ha, 601u);
}

TEST(OncoreShmem, MergeWithAnOldCopy)
{
    Unit u;
    const size_t len = oncore_shmem_layout(u.in);
    Bytes fresh(len);
    // Without an old copy the image holds the empty records: lengths and identifiers, zero
    // payloads. It is the yardstick for the refused merges below.
    oncore_shmem_image(fresh.data(), len, nullptr, 0);
    // Every record, extra ones too, carries its length and identifier.
    EXPECT_EQ(fresh[1826 + 36 * 34 + 5], 'C');
    EXPECT_EQ(fresh[1826 + 36 * 34 + 6], 'b');
    EXPECT_EQ(fresh[len - 1], 0);

    Bytes old = fresh;
    const Bytes ea = sized("Ea", {{15, be32(123456)}});
    // The first record starts at 1, its counter is at 1 + 2 and its frame at 1 + 3, which is why
    // the checks below look at out[3] and out + 4.
    std::copy(ea.begin(), ea.end(), old.begin() + 1 + 3);
    old[1 + 2] = 77;
    const Bytes cj = sized("Cj", {{160, {'R', '5'}}});
    std::copy(cj.begin(), cj.end(), old.begin() + 3119 + 3);

    Bytes out(len);
    oncore_shmem_image(out.data(), len, old.data(), old.size());
    EXPECT_TRUE(std::equal(ea.begin(), ea.end(), out.begin() + 4));
    EXPECT_EQ(out[3], 0);  // counters start again
    EXPECT_TRUE(std::equal(cj.begin(), cj.end(), out.begin() + 3122));

    // A copy whose size differs by one byte is not used at all. `out` still holds the previous
    // merge here, so equality with the fresh image also shows that the old contents are
    // overwritten.
    Bytes shorter(old.begin(), old.end() - 1);
    oncore_shmem_image(out.data(), len, shorter.data(), shorter.size());
    EXPECT_EQ(out, fresh);

    Bytes first_differs = old;
    // Offset 1 + 6 is the second letter of the first record's identifier. A difference there ends
    // the merge before anything has been taken over.
    first_differs[1 + 6] = 'x';
    oncore_shmem_image(out.data(), len, first_differs.data(), first_differs.size());
    EXPECT_EQ(out, fresh);

    // A record in the middle that differs ends the merge there.
    Bytes middle = old;
    // Offset 5 of the first Cb record is the 'C' of its identifier. Ea lies before it and is kept;
    // Cj at 3119 lies behind it and stays empty.
    middle[1826 + 5] = 'X';
    oncore_shmem_image(out.data(), len, middle.data(), middle.size());
    EXPECT_TRUE(std::equal(ea.begin(), ea.end(), out.begin() + 4));
    EXPECT_FALSE(std::equal(cj.begin(), cj.end(), out.begin() + 3122));
}

// Tests declare it before their Unit, so the unit is stopped first and the directory with the
// monitoring file is removed afterwards.
struct TempDir {
    std::filesystem::path p;
    TempDir()
    {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/oncore-unit-XXXXXX";
        p = mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(p); }
};

TEST(OncoreShmem, OpensOnlyARegularFileAndNeverFollowsALink)
{
    TempDir dir;
    const auto target = dir.p / "precious";
    {
        std::FILE *f = std::fopen(target.c_str(), "w");
        std::fputs("keep me", f);
        std::fclose(f);
    }
    const auto link = dir.p / "link";
    std::filesystem::create_symlink(target, link);
    const auto fifo = dir.p / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The name can come to lead to something other than a plain file. A link, a pipe and a
    // directory must each be refused, leaving no mapping and no open descriptor.
    for (const auto &name : {link, fifo, dir.p}) {
        Unit u;
        u.in->shmem_fname = strdup(name.c_str());
        oncore_init_shmem(u.in);
        EXPECT_EQ(u.in->shmem, nullptr) << name;
        EXPECT_EQ(u.in->shmemfd, -1) << name;
        EXPECT_TRUE(logged("ONCORE: Can't open shmem")) << name;
    }
    // The link's target still has the 7 bytes of "keep me": it was neither emptied nor stretched
    // to the size of the layout.
    EXPECT_EQ(std::filesystem::file_size(target), 7u);

    Unit u;
    const auto good = dir.p / "oncore.shm";
    u.in->shmem_fname = strdup(good.c_str());
    oncore_init_shmem(u.in);
    ASSERT_NE(u.in->shmem, nullptr);
    EXPECT_TRUE(logged("SHMEM (size = 3628) is CONFIGURED and available as " + good.string()));
    EXPECT_EQ(std::filesystem::file_size(good), 3628u);
    // Frames are mirrored into their records with a rising counter.
    u.feed(kBd + kBd);
    // The counter is the third byte of the record and stands at 2 after two Bd frames; the newest
    // frame follows it.
    EXPECT_EQ(u.in->shmem[1733 + 2], 2);
    EXPECT_EQ(std::memcmp(u.in->shmem + 1733 + 3, kBd.data(), kBd.size()), 0);
    // Almanac pages by subframe and page.
    const struct {
        // Pages of subframe 5 use their number as the slot. Those of subframe 4 are packed behind:
        // page 5 goes to 29, 10 to 33 and 25 to 34, the last slot. Slots can be shared between the
        // subframes, so each page is compared right after it was fed.
        int subframe, page, slot;
    } pages[] = {{5, 1, 1}, {5, 25, 25}, {4, 0, 24}, {4, 5, 29}, {4, 10, 33}, {4, 25, 34}};
    for (const auto &p : pages) {
        const Bytes cb =
            sized("Cb", {{4, {static_cast<u_char>(p.subframe), static_cast<u_char>(p.page)}}});
        u.feed(cb);
        // Compares the 33 bytes of the frame; the other 3 of the 36 are the record's length and
        // counter.
        EXPECT_EQ(std::memcmp(u.in->shmem + 1826 + p.slot * 36 + 3, cb.data(), 33), 0) << p.slot;
    }
    // Page 11 of subframe 4 holds no almanac, so it is reported in the log.
    u.feed(sized("Cb", {{4, {4, 11}}}));
    EXPECT_TRUE(logged("Cb: Response is NO ALMANAC"));
}

TEST(OncoreShmem, AlmanacLoadWritesStoredPagesAndTakesTheStoredPosition)
{
    TempDir dir;
    Unit u(8);
    u.in->init_type = 1;
    const auto name = dir.p / "oncore.shm";
    u.in->shmem_fname = strdup(name.c_str());
    oncore_init_shmem(u.in);
    ASSERT_NE(u.in->shmem, nullptr);
    const Bytes page = sized("Cb", {{4, {5, 7}}, {6, {'A', 'L'}}});
    const Bytes ea = sized("Ea", {{15, be32(1000)}, {19, be32(-2000)}, {23, be32(3000)}});
    u.feed(page + ea);
    // Throws away whatever the two frames caused to be written, so the list below starts with the
    // almanac load.
    u.commands();
    // A record chain cut short: lengths beyond the mapping stop the walk.
    u.in->shmem[3615] = 0xff;
    oncore_load_almanac(u.in);
    auto cmds = u.commands();
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ(cmds[0].first, "Cb");
    // The command carries the stored frame without its 4 leading and 3 trailing bytes; the writer
    // puts new ones around it.
    EXPECT_EQ(cmds[0].second, Bytes(page.begin() + 4, page.end() - 3));
    // The unit had no position of its own. These are the three values of the stored Ea frame, at
    // offsets 15, 19 and 23.
    EXPECT_DOUBLE_EQ(u.in->ss_lat, 1000);
    EXPECT_DOUBLE_EQ(u.in->ss_long, -2000);
    EXPECT_DOUBLE_EQ(u.in->ss_ht, 3000);
    EXPECT_TRUE(logged("Loading Posn from SHMEM"));
    EXPECT_TRUE(logged("Setting Posn and Time after Loading Almanac"));
    std::vector<std::string> ids;
    for (auto &c : cmds)
        ids.push_back(c.first);
    // The page is in its own slot and, as the latest Cb frame, in the first.
    const std::vector<std::string> want = {"Cb", "Cb", "At", "Av", "As", "Au", "Ad",
                                           "Ae", "Af", "At", "Ab", "Ac", "Aa"};
    EXPECT_EQ(ids, want);
}

// ---- position and survey ----

TEST(OncoreSurvey, SoftwareSurveyAveragesTenThousand3DFixes)
{
    // With site_survey set by hand, oncore_ss can be called directly, one call per position frame,
    // without the negotiation that comes first.
    Unit u(8);
    u.in->init_type = 2;
    u.in->site_survey = ONCORE_SS_SW;
    long want_lat = 0;
    // Three of every ten frames are ignored, so 15000 frames hold 10500 usable ones. The survey
    // finishes at 10000, and the remaining calls show that a finished survey no longer changes its
    // average or its count.
    for (int k = 0; k < 15000; k++) {
        // Latitudes run from 100000 to 100060, so the average equals none of the samples unless
        // the counting is right.
        const long lat = 100000 + (k % 7) * 10;
        std::memset(u.in->BEHa, 0, sizeof(u.in->BEHa));
        oncore_put_s32(u.in->BEHa + 15, lat);
        oncore_put_s32(u.in->BEHa + 19, -lat);
        oncore_put_s32(u.in->BEHa + 23, 5000);
        // The flag and the mode are set anew in each round, since the branches below leave theirs
        // behind.
        u.in->rsm.bad_fix = 0;
        u.in->mode = MODE_3D;
        if (k % 10 == 3)
            u.in->mode = MODE_2D;  // ignored
        else if (k % 10 == 5)
            u.in->mode = MODE_0D;  // ignored
        else if (k % 10 == 7)
            u.in->rsm.bad_fix = 1;  // ignored
        // Repeats the driver's rule to get the expected sum. It has to run before oncore_ss,
        // because ss_count must still be the number of samples taken so far.
        const bool counted = u.in->mode == MODE_3D && !u.in->rsm.bad_fix;
        if (counted && u.in->ss_count < 10000)
            want_lat += lat;
        oncore_ss(u.in);
    }
    EXPECT_EQ(u.in->site_survey, ONCORE_SS_DONE);
    EXPECT_EQ(u.in->ss_count, 10000);
    EXPECT_NEAR(u.in->ss_lat, want_lat / 10000.0, 1e-6);
    EXPECT_NEAR(u.in->ss_long, -want_lat / 10000.0, 1e-6);
    EXPECT_DOUBLE_EQ(u.in->ss_ht, 5000);
    EXPECT_EQ(logged_prefix("Surveyed posn: lat "), 2);
    EXPECT_TRUE(logged("SSstate = ONCORE_SS_DONE"));
    const std::vector<std::string> want = {"At", "Av", "As", "Au", "Ad", "Ae", "Af", "At"};
    // The same commands as after an almanac load: position hold goes off, the position is sent,
    // and the last At with a 1 switches the hold on.
    auto cmds = u.commands();
    ASSERT_EQ(cmds.size(), want.size());
    EXPECT_EQ(cmds.back().second, Bytes{1});  // position hold on
}

TEST(OncoreSurvey, HardwareSurveyStartsOnAtAndEndsWhenTheFlagClears)
{
    // Where the receiver shows its running survey depends on the channel count: bit 0x20 of byte
    // 37 with 6 or 8 channels, bit 0x10 of byte 130 with 12.
    struct Case {
        int chan;
        const char *frame;
        int flag_at;
        u_char flag;
        const char *ask;  // the surveyed position asked for at the end
    } cases[] = {
        {8, "Ea", 37, 0x20, "As"}, {12, "Ha", 130, 0x10, "Ga"}, {6, "Ba", 37, 0x20, nullptr}};
    for (const auto &c : cases) {
        Unit u(c.chan);
        u.in->init_type = 4;
        oncore_ss_decision(u.in);
        EXPECT_EQ(u.in->site_survey, ONCORE_SS_TESTING);
        // This also empties the pipe, so the check at the end sees only the request for the
        // surveyed position.
        EXPECT_EQ(u.ids(), std::vector<std::string>{c.chan == 12 ? "Gd" : "At"});
        // With 12 channels the start is confirmed by the flag in the position frame; the others
        // confirm it with an At reply holding 2.
        if (c.chan == 12) {
            u.in->BEHa[130] = 0x10;  // the receiver reports its survey
            oncore_ss_test(u.in);
        } else {
            u.feed(sized("At", {{4, {2}}}));
        }
        EXPECT_EQ(u.in->site_survey, ONCORE_SS_HW) << c.chan;
        std::memset(u.in->BEHa, 0, sizeof(u.in->BEHa));
        // While the flag is set the survey goes on. Clearing it is the sign that the receiver is
        // done, and the driver then asks for the position.
        u.in->BEHa[c.flag_at] = c.flag;
        oncore_ss(u.in);
        EXPECT_EQ(u.in->site_survey, ONCORE_SS_HW) << c.chan;
        u.in->BEHa[c.flag_at] = 0;
        oncore_ss(u.in);
        if (c.ask == nullptr) {  // 6 channels never finish by themselves
            EXPECT_EQ(u.in->site_survey, ONCORE_SS_HW);
            continue;
        }
        EXPECT_EQ(u.in->site_survey, ONCORE_SS_DONE) << c.chan;
        EXPECT_EQ(u.ids(), std::vector<std::string>{c.ask});
        EXPECT_TRUE(logged("Now in 0D mode"));
    }
    // Without an answer in six frames the driver averages by itself.
    Unit u(8);
    u.in->init_type = 2;
    oncore_ss_decision(u.in);
    // No reply and no flag: six frames are the patience of the test state, after which the unit
    // changes to ONCORE_SS_SW.
    for (int k = 0; k < 6; k++)
        oncore_ss_test(u.in);
    EXPECT_EQ(u.in->site_survey, ONCORE_SS_SW);
    EXPECT_TRUE(logged("Initiating software 3D site survey (10000 samples)"));
}

TEST(OncoreSurvey, FramesOfAnotherChannelCountAreNotRead)
{
    // A 6-channel frame is shorter than the fields of the 12-channel run path.
    Unit u(12);
    u.in->o_state = ONCORE_RUN;
    u.in->once = 0;
    u.in->site_survey = ONCORE_SS_DONE;
    // Month 12 and day 26 would show up in BEHa and Bj_day if the frame were read. Both must keep
    // their starting values, and nothing may be sent.
    u.feed(sized("Ba", {{4, {12, 26}}}) + sized("Bn"));
    EXPECT_EQ(u.in->BEHa[4], 0);
    EXPECT_EQ(u.in->Bj_day, -1);
    EXPECT_TRUE(u.ids().empty());
    // The same date in the 12-channel message, with 0x07ea for 2026, is accepted. This shows that
    // the channel count made the difference.
    u.feed(sized("Ha", {{4, {12, 26}}, {6, {0x07, 0xea}}}));
    EXPECT_EQ(u.in->BEHa[4], 12);
    EXPECT_EQ(u.in->Bj_day, 26);
}

TEST(OncoreSurvey, PositionSetAndPrinted)
{
    {
        Unit u(12);
        u.in->init_type = 0;  // hold off, no position sent
        oncore_set_posn(u.in);
        EXPECT_EQ(u.ids(), std::vector<std::string>{"Gd"});
    }
    Unit u(12);
    u.in->init_type = 1;
    // 51 degrees, 30 minutes and 15.5 seconds south in thousandths of a second: 183600000 +
    // 1800000 + 15500 = 185415500, with a minus sign.
    u.in->ss_lat = -(51 * 3600000.0 + 30 * 60000 + 15500);
    u.in->ss_long = 2 * 3600000.0;
    u.in->ss_ht = 10000;
    oncore_set_posn(u.in);
    auto cmds = u.commands();
    // The fourth command carries latitude, longitude and height as three 4-byte numbers and a zero
    // byte; the fifth switches position hold on.
    ASSERT_EQ(cmds.size(), 5u);
    EXPECT_EQ(cmds[3].first, "Ga");
    EXPECT_EQ(cmds[3].second, be32(-185415500) + be32(7200000) + be32(10000) + Bytes{0});
    EXPECT_EQ(cmds[4].second, Bytes{1});
    // The receiver's reply in the same units is printed in three styles. The 15.5 seconds are
    // 0.2583 minutes, hence 30.2583m, and 10000 cm are 100.00m.
    u.feed(sized("Ga", {{4, be32(-185415500)}, {8, be32(7200000)}, {12, be32(10000)}}));
    EXPECT_TRUE(logged("Ga Posn Lat = -51.5043056, Lon = 2.0000000, Ht  = 100.00"));
    EXPECT_TRUE(logged(
        "Lat = S  51.5043056deg,    Long = E   2.0000000deg,    Alt = 100.00m (328.08ft) GPS"));
    EXPECT_TRUE(logged(
        "Lat = S  51deg 30.2583m,   Long = E   2deg  0.00000m,  Alt =  100.00m ( 328.08ft) GPS"));
    EXPECT_TRUE(logged(
        "Lat = S  51deg 30m 15.50s, Long = E   2deg  0m  0.00s, Alt =  100.00m ( 328.08ft) GPS"));
}

// ---- read-backs ----

TEST(OncoreReadBacks, InformationalReplies)
{
    Unit u;
    // The bytes are month, day, year high byte first, time, then the sign, hours and minutes of
    // the offset. A sign byte of 1 means minus, so 1, 2, 30 prints as -02:30.
    u.feed(sized("Gb", {{4, {12, 26}}, {6, {0x07, 0xea}}, {8, {23, 5, 9}}, {11, {1, 2, 30}}}));
    EXPECT_TRUE(logged("Date/Time set to: 26Dec2026 23:05:09 GMT (GMT offset is -02:30)"));
    // Month 13 has no name, so the number is printed between question marks; it must not be used
    // to index the names.
    u.feed(sized("Gb", {{4, {13, 1}}, {6, {0x07, 0xea}}}));
    EXPECT_TRUE(logged("Date/Time set to: 1?13?2026  0:00:00 GMT (GMT offset is +00:00)"));
    // 2 has a name and 200 lies beyond the known ones, so it is shown as a number.
    u.feed(sized("Gc", {{4, {2}}}) + sized("Gc", {{4, {200}}}));
    EXPECT_TRUE(logged("PPS Control set to SATELLITE"));
    EXPECT_TRUE(logged("PPS Control set to 200"));
    u.feed(sized("Ay", {{4, be32(-150)}}) + sized("Ay", {{4, be32(99)}}));
    EXPECT_EQ(u.in->offset, -150);  // only the first reply counts
    u.feed(sized("Az", {{4, be32(420)}}));
    EXPECT_TRUE(logged("Cable delay is set to 420 ns"));
    u.feed(sized("Ag", {{4, {15}}}));
    EXPECT_TRUE(logged("Satellite mask angle set to 15 degrees"));
    // The first payload byte is 0, which prints as NONE, and the satellite bits at offset 8 follow
    // in hex.
    u.feed(sized("Bd", {{8, be32(0xdeadbeef)}}));
    EXPECT_TRUE(logged("Bd: Almanac (NONE), week = 0, t = 0, 0 SVs: deadbeef"));
}

// ---- leap seconds ----

// A position frame of the given date as the latest one.
void latest_frame(struct instance *in, int year, int month, int day)
{
    // Writes into the record directly, so the date changes without a handler running or a command
    // being sent.
    std::memset(in->BEHa, 0, sizeof(in->BEHa));
    in->BEHa[4] = static_cast<u_char>(month);
    in->BEHa[5] = static_cast<u_char>(day);
    in->BEHa[6] = static_cast<u_char>(year >> 8);
    in->BEHa[7] = static_cast<u_char>(year);
}

Bytes gj(int cur, int fut, int year, int month, int day)
{
    // Current and future leap count come first, then the date of the change and its time. 18
    // followed by 19 means a second is added, 18 followed by 17 that one is taken away.
    return sized(
        "Gj", {{4,
                {static_cast<u_char>(cur), static_cast<u_char>(fut), static_cast<u_char>(year >> 8),
                 static_cast<u_char>(year), static_cast<u_char>(month), static_cast<u_char>(day)}},
               {15, {23, 59, 60}}});
}

TEST(OncoreLeap, GjWarnsOnlyInTheMonthOfTheLeapSecond)
{
    struct Case {
        int cur, fut, year, month;  // of the Gj
        int frame_year, frame_month;
        int leap;
    } cases[] = {
        {18, 19, 2027, 6, 2027, 6, LEAP_ADDSECOND}, {18, 19, 2027, 6, 2027, 5, LEAP_NOWARNING},
        {18, 19, 2027, 6, 2026, 6, LEAP_NOWARNING}, {18, 17, 2027, 12, 2027, 12, LEAP_DELSECOND},
        {18, 18, 2027, 6, 2027, 6, LEAP_NOWARNING},
    };
    for (const auto &c : cases) {
        Unit u;
        latest_frame(u.in, c.frame_year, c.frame_month, 3);
        // Preset to a value none of the cases expects, so LEAP_NOWARNING must have been written by
        // the handler and can't be a leftover. The warning needs both year and month of the latest
        // position frame to match.
        u.in->pp->leap = 3;
        u.feed(gj(c.cur, c.fut, c.year, c.month, 30));
        EXPECT_EQ(u.in->pp->leap, c.leap) << c.month << " " << c.frame_month;
        EXPECT_EQ(u.in->saw_Gj, 1);
    }
    Unit u;
    latest_frame(u.in, 2027, 6, 1);
    u.feed(gj(18, 19, 2027, 6, 30));
    EXPECT_TRUE(logged("Leap second inserted (1) before 2027-06-30/23:59:60"));
    EXPECT_TRUE(logged("Set pp.leap to LEAP_ADDSECOND"));
}

TEST(OncoreLeap, WithoutGjBjAndBlAreAskedDaily)
{
    Unit u;
    latest_frame(u.in, 2026, 12, 26);
    oncore_check_leap_sec(u.in);
    EXPECT_EQ(u.ids(), std::vector<std::string>{"Gj"});
    // The first call sent the question; these five count frames without an answer and must not ask
    // again.
    for (int k = 0; k < 5; k++)
        oncore_check_leap_sec(u.in);
    EXPECT_TRUE(u.ids().empty());
    oncore_check_leap_sec(u.in);  // the sixth frame without a reply
    EXPECT_EQ(u.in->saw_Gj, -1);
    EXPECT_EQ(u.ids(), (std::vector<std::string>{"Bj", "Bl"}));
    // Bj is sent in June and December alone, so a new day in January brings just Bl.
    latest_frame(u.in, 2027, 1, 27);  // the next day, not June or December
    oncore_check_leap_sec(u.in);
    EXPECT_EQ(u.ids(), std::vector<std::string>{"Bl"});
    u.feed(sized("Bj", {{4, {2}}}));
    EXPECT_EQ(u.in->pp->leap, LEAP_DELSECOND);
    EXPECT_TRUE(logged("Set pp.leap to LEAP_DELSECOND"));
}

// Broadcast data: page 18 of subframe 4, then subframe 1 of "now".
Bytes bl_pair(int wn, int dn, int days_ahead, int dt_ls, int dt_lsf)
{
    // Days since the start of week 0. For week 1023, day 6 and 5 days ahead: 7161 + 5 + 5 = 7171,
    // which is week 1024, day 4. Only the low 8 bits of the week are sent, here 0, so the reader
    // has to restore the upper ones.
    const int target = wn * 7 + dn - 1 + days_ahead;
    const Bytes p18 =
        sized("Bl", {{6, {0xa4, 18}},
                     {32,
                      {static_cast<u_char>(dt_ls), static_cast<u_char>((target / 7) & 0xff),
                       static_cast<u_char>(target % 7 + 1), static_cast<u_char>(dt_lsf)}}});
    // A day has 86400 / 6 = 14400 counts; the extra 100 put the time ten minutes into the day. Day
    // 6 gives 72100.
    const long tow6 = (dn - 1) * 14400L + 100;  // 6-second counts into the week
    // The count is 17 bits long and sits at the top of its 24-bit field, hence the shift by 7. In
    // the same way the 10-bit week is shifted by 6 within 16 bits.
    const long bits = tow6 << 7;
    const int w = wn << 6;
    const Bytes sf1 = sized("Bl", {{6, {0xa1, 0}},
                                   {11,
                                    {static_cast<u_char>(bits >> 16),
                                     static_cast<u_char>(bits >> 8), static_cast<u_char>(bits)}},
                                   {14, {static_cast<u_char>(w >> 8), static_cast<u_char>(w)}}});
    return p18 + sf1;
}

TEST(OncoreLeap, BroadcastDataDecoding)
{
    // The distance alone doesn't decide: 30 days ahead warns on the 10th but not on the 25th, and
    // 32 days doesn't warn on the 10th either. A change of +2 is logged without a warning, and an
    // unchanged count isn't logged at all.
    struct Case {
        int days_ahead, dt_lsf, day_of_month;
        int leap;
        const char *see;
    } cases[] = {
        {5, 19, 26, LEAP_ADDSECOND, "see Leap_Second (+1) in 5 days"},
        {30, 19, 25, LEAP_NOWARNING, "see Leap_Second (+1) in 30 days"},
        {30, 19, 10, LEAP_ADDSECOND, "see Leap_Second (+1) in 30 days"},
        {32, 19, 10, LEAP_NOWARNING, "see Leap_Second (+1) in 32 days"},
        {3, 17, 28, LEAP_DELSECOND, "see Leap_Second (-1) in 3 days"},
        {3, 20, 28, LEAP_NOWARNING, "see Leap_Second (+2) in 3 days"},
        {3, 18, 28, LEAP_NOWARNING, nullptr},
    };
    for (const auto &c : cases) {
        Unit u;
        latest_frame(u.in, 2026, 12, c.day_of_month);
        // The broadcast path stores its result in the association's leap, whereas the Gj and Bj
        // tests look at pp->leap.
        u.a->leap = 3;
        // A week number near the 1024 wrap: the upper bits come from WN.
        u.feed(bl_pair(1023, 6, c.days_ahead, 18, c.dt_lsf));
        EXPECT_EQ(u.a->leap, c.leap) << c.days_ahead << " " << c.day_of_month;
        if (c.see)
            EXPECT_TRUE(logged(c.see)) << c.see;
        else
            EXPECT_EQ(logged_prefix("see Leap_Second"), 0);
        const auto cmds = u.commands();
        ASSERT_EQ(cmds.size(), 1u);
        // Once decided, a single Bl with 0 is sent, the shared command array is back at 1 for the
        // next request, and both flags are cleared so that old data can't be combined with new.
        EXPECT_EQ(cmds[0], (std::pair<std::string, Bytes>{"Bl", {0}}));
        EXPECT_EQ(oncore_cmd_Bl[2], 1);
        EXPECT_EQ(u.in->Bl.lsf_flg + u.in->Bl.wn_flg, 0);
    }
    Unit u;  // subframe 1 alone, or invalid pages, decide nothing
    latest_frame(u.in, 2026, 12, 1);
    u.a->leap = 3;
    Bytes pair = bl_pair(100, 2, 3, 18, 19);
    // The page's frame is 41 bytes long, so this is the second frame alone.
    Bytes sf1(pair.begin() + 41, pair.end());
    Bytes invalid = sized("Bl", {{6, {0x94, 18}}, {32, {18, 100, 5, 19}}});  // validity 9
    // The valid subframe arrives both before and after the invalid page, so the missing result
    // isn't a matter of order.
    u.feed(sf1 + invalid + sf1);
    EXPECT_EQ(u.a->leap, 3);
    EXPECT_TRUE(u.commands().empty());
}

// ---- time stamps ----

unsigned long fake_seq;
// What the fake interface reports as the latest pulse. These are globals because the lambdas below
// become plain function pointers and can't capture anything.
struct timespec fake_ts;

// Hands out the sequence number and time set by the test. As long as fake_seq stays the same, the
// driver sees the same pulse again.
const pps_backend kFakePps = {
    [](int filedes, int *eventfd, bool *owned) {
        *eventfd = filedes;
        *owned = false;
        return 0;
    },
    [](int, unsigned long *seq, struct timespec *ts) {
        *seq = fake_seq;
        *ts = fake_ts;
        return 0;
    },
};

// A unit in a state where oncore_get_timestamp yields a sample: survey done, position hold, pulse
// interface ready and a receiver time that fits the pulse. Tests change one thing from here.
struct Stamped : Unit {
    time_t t = 0;
    Stamped() : Unit(8)
    {
        init_lib();
        // Has to be set before time_pps_create, so that the handle is made on the fake. The test
        // opens no file as 99.
        pps_backend_in_use = &kFakePps;
        EXPECT_EQ(time_pps_create(99, &in->pps_h), 0);
        in->pps_p.api_version = 1;
        // PPS_OFFSETASSERT makes the interface apply the offset that the driver stores after each
        // pulse.
        in->pps_p.mode = PPS_CAPTUREASSERT | PPS_OFFSETASSERT | PPS_TSFMT_TSPEC;
        EXPECT_EQ(time_pps_setparams(in->pps_h, &in->pps_p), 0);
        in->traim = 0;
        in->site_survey = ONCORE_SS_DONE;
        in->mode = MODE_0D;
        struct tm tm {};
        tm.tm_year = 2026 - 1900;
        tm.tm_mon = 11;
        tm.tm_mday = 26;
        tm.tm_hour = 12;
        tm.tm_min = 34;
        tm.tm_sec = 56;
        t = timegm(&tm);
        // The status bytes show up in the sample line: 15 tenths as dop 1.5, 9 and 8 as nsat, 0x08
        // as rstat, and the eight values from byte 41 on, four bytes apart, as 01234567.
        u_char *b = in->BEHa;
        b[35] = 0;
        b[36] = 15;
        b[38] = 9;
        b[39] = 8;
        for (int k = 0; k < 8; k++)
            b[41 + 4 * k] = static_cast<u_char>(k);
        b[72] = 0x08;
        refclockproc *pp = in->pp;
        pp->year = 2026;
        // 26 December is day 334 + 26 = 360 of 2026. These fields must name the same second as t.
        pp->day = 360;
        pp->hour = 12;
        pp->minute = 34;
        pp->second = 56;
        // The pulse came a quarter second late by the host's clock.
        fake_seq = 7;
        fake_ts = {t, 250000000};
    }
    // The backend pointer is global; left on the fake it would reach the tests that run later.
    ~Stamped() { pps_backend_in_use = &pps_linux_backend; }
};

TEST(OncoreTimestamp, SampleLineOffsetFeedbackAndRepeatedPulse)
{
    Stamped u;
    u.in->polled = 1;
    u.in->pollcnt = 0;
    oncore_get_timestamp(u.in, 120);
    // 2208988800 is the number of seconds from 1900, where NTP time starts, to 1970, where time_t
    // starts. The fraction is the quarter second from fake_ts.
    const std::string line = std::to_string(static_cast<unsigned long>(u.t) + 2208988800UL) +
                             ".250000000 2026 360 12 34 56 56 rstat   08 dop  1.5 nsat  9,8 traim "
                             "0,x,x sigma xx neg-sawtooth xxx sat 01234567";
    EXPECT_TRUE(logged(line)) << (rcfake::clockstats.empty() ? "" : rcfake::clockstats.back());
    EXPECT_TRUE(u.a->flags & FLAG_PPS);
    EXPECT_EQ(u.in->pollcnt, 2);
    EXPECT_EQ(u.in->polled, 0);
    EXPECT_EQ(u.in->pp->lastref.l_ui, u.in->pp->lastrec.l_ui);
    EXPECT_EQ(u.in->pp->lastrec.l_ui, static_cast<u_int32>(u.t + 2208988800UL));
    // The correction goes to the interface as the next pulse's offset.
    pps_params_t now{};
    ASSERT_EQ(time_pps_getparams(u.in->pps_h, &now), 0);
    EXPECT_EQ(now.assert_offset.tv_sec, 0);
    // The receiver's correction of 120 ns is stored with its sign turned, so that the interface
    // takes it off the next pulse.
    EXPECT_EQ(now.assert_offset.tv_nsec, -120);
    EXPECT_TRUE(now.mode & PPS_OFFSETASSERT);

    // The same pulse again: no second sample.
    const size_t lines = rcfake::clockstats.size();
    // fake_seq is still 7, so this is no new pulse. One error line is logged, no sample line, and
    // FLAG_PPS is withdrawn.
    oncore_get_timestamp(u.in, 120);
    EXPECT_TRUE(logged("ONCORE: oncore_get_timestamp, error serial pps"));
    EXPECT_EQ(rcfake::clockstats.size(), lines + 1);
    EXPECT_FALSE(u.a->flags & FLAG_PPS);
}

TEST(OncoreTimestamp, NoSampleOutsidePositionHoldOrWithoutAlmanac)
{
    // A 3D fix is good enough while the survey runs but not once it is done, since the unit should
    // then be in position hold. The last case holds back the stamp because count5 isn't used up
    // yet.
    struct Case {
        const char *name;
        std::function<void(struct instance *)> set;
        bool sample;
    } cases[] = {
        {"position hold", [](struct instance *) {}, true},
        {"survey done, 3D fix", [](struct instance *i) { i->mode = MODE_3D; }, false},
        {"survey running, 3D fix",
         [](struct instance *i) {
             i->mode = MODE_3D;
             i->site_survey = ONCORE_SS_SW;
         },
         true},
        {"almanac missing", [](struct instance *i) { i->rsm.bad_almanac = 1; }, false},
        {"four stamps skipped", [](struct instance *i) { i->count5 = 4; }, false},
    };
    for (const auto &c : cases) {
        Stamped u;
        c.set(u.in);
        // Set beforehand, so the cases without a sample show that the flag is taken away and not
        // just left unset.
        u.a->flags |= FLAG_PPS;
        oncore_get_timestamp(u.in, 0);
        // A sample line starts with the pulse's seconds in NTP time, which tells it apart from
        // other log lines.
        EXPECT_EQ(logged_prefix(std::to_string(static_cast<unsigned long>(u.t) + 2208988800UL)),
                  c.sample ? 1 : 0)
            << c.name;
        EXPECT_EQ((u.a->flags & FLAG_PPS) != 0, c.sample) << c.name;
    }
}

}  // namespace
