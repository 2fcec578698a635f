// Clock type 40: receivers of the Japanese standard time signal JJY (and
// one GPS clock) that tell the date and time in Japan Standard Time over a
// serial line. The mode picks the receiver model and with it the dialogue:
// Tristate JJY01 and GPSCLOCK01 command sequences, the CDEX JST2000 poll,
// the Echo Keisokuki LT2000 continuous code, or the Citizen TIC JJY200's
// line every second. Each poll yields at most one sample.
#include "refclock_jjy.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ntp.h"
#include "ntp_calendar.h"
#include "ntp_fp.h"
#include "ntp_io.h"
#include "ntp_refclock.h"
#include "ntp_refclock_driver.h"
#include "ntp_status.h"
#include "ntp_stdlib.h"
#include "ntp_syslog.h"
#include "ntp_util.h"
#include "recvbuff.h"

namespace {

constexpr const char kDevice[] = "/dev/jjy%d";
constexpr const char kDescription[] = "JJY Receiver";
constexpr int kPrecision = -3;
constexpr int kRawMax = 62;  // characters rawbuf holds
constexpr int kMaxMode = 5;

// The numbers are the mode values from the configuration and also the indices into kModels, so
// both must change together.
enum {
    UNITTYPE_TRISTATE_JJY01 = 1,
    UNITTYPE_CDEX_JST2000 = 2,
    UNITTYPE_ECHOKEISOKUKI_LT2000 = 3,
    UNITTYPE_CITIZENTIC_JJY200 = 4,
    UNITTYPE_TRISTATE_GPSCLOCK01 = 5,
};

// One dialogue's state. jjy_poll resets the counters and the error mark, jjy_receive counts
// replies, and the model's function fills in the date and time, which for the Tristate models come
// from separate replies.
struct jjyunit {
    char unittype;
    short operationmode;
    short version;
    short linediscipline;
    char bPollFlag;
    // Replies seen since the poll, offset by the command row the dialogue started from.
    int linecount;
    // Once set, further replies are ignored until the next poll clears it.
    int lineerror;
    int year, month, day, hour, minute, second, msecond;
    // Replies expected per poll and the length of each. Framing by length applies in raw mode
    // only.
    int lineexpect;
    int charexpect[8];
    int charcount;
    // Two bytes more than gather_raw fills, which leaves room for the terminating NUL.
    char rawbuf[kRawMax + 2];
    // The line count a poll starts from: a dialogue that got no line
    // since its poll still shows this value at the next poll.
    int firstline;
};

struct command_row {
    char commandNumber;
    const char *commandLog;
    const char *command;
    int commandLength;
};

// The dialogue walks the rows in order, each reply releasing the next command, and the END row
// stops it. jjy_poll enters at fixed indices (0 or 2 here, 0 or 1 in the next table), so moving
// rows means changing it too.
constexpr command_row tristate_jjy01_command_sequence[] = {
    {JJY_CMD_DCST, "dcst", "dcst\r\n", 6},
    {JJY_CMD_STUS, "stus", "stus\r\n", 6},
    {JJY_CMD_DATE, "date", "date\r\n", 6},
    {JJY_CMD_STIM, "stim", "stim\r\n", 6},
    {JJY_CMD_END, "", "", 0},
};

constexpr command_row tristate_gpsclock01_command_sequence[] = {
    {JJY_CMD_STUS, "stus", "stus\r\n", 6},
    {JJY_CMD_DATE, "date", "date\r\n", 6},
    {JJY_CMD_TIME, "time", "time\r\n", 6},
    {JJY_CMD_END, "", "", 0},
};

template <size_t N>
constexpr int last_row(const command_row (&)[N])
{
    // Index of the END row, which has to stay last.
    return static_cast<int>(N) - 1;
}

struct model {
    // lflags is also stored as the unit's line discipline, and LINE_RAW there selects the path
    // that gathers characters.
    u_int speed;
    u_int lflags;
};

// Line settings by unit type (index 0 unused).
constexpr model kModels[] = {
    {0, 0},
    {9600, LINE_CLOCK},
    {9600, LINE_RAW},
    {9600, LINE_CLOCK},
    {4800, LINE_CLOCK},
    {38400, LINE_CLOCK},
};

constexpr const char *kControlNames[32] = {
    "<NUL>", "<SOH>", "<STX>", "<ETX>", "<EOT>", "<ENQ>", "<ACK>", "<BEL>",
    "<BS>",  "<HT>",  "<LF>",  "<VT>",  "<FF>",  "<CR>",  "<SO>",  "<SI>",
    "<DLE>", "<DC1>", "<DC2>", "<DC3>", "<DC4>", "<NAK>", "<SYN>", "<ETB>",
    "<CAN>", "<EM>",  "<SUB>", "<ESC>", "<FS>",  "<GS>",  "<RS>",  "<US>",
};

jjyunit *unit_of(struct peer *peer) { return static_cast<jjyunit *>(peer->procptr->unitptr); }

// A NUL-terminated copy of at most len characters of a reply.
void copy_line(char *out, size_t room, const char *line, int len)
{
    // A negative length copies nothing, and a long reply is cut to leave room for the NUL.
    size_t n = len < 0 ? 0 : static_cast<size_t>(len);
    if (n >= room)
        n = room - 1;
    std::memcpy(out, line, n);
    out[n] = '\0';
}

bool date_ok(const jjy_time &t)
{
    return t.year >= 2000 && t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31;
}

bool time_ok(const jjy_time &t)
{
    // Second 60 is let through for a leap second.
    return t.hour >= 0 && t.hour <= 23 && t.minute >= 0 && t.minute <= 59 && t.second >= 0 &&
           t.second <= 60;
}

bool two_digit_date_ok(const jjy_time &t)
{
    // For codes with a two-digit year, checked before the decoders add 2000.
    return t.year >= 0 && t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31;
}

void write_command(struct peer *peer, const char *bytes, int len)
{
    struct refclockproc *pp = peer->procptr;
    // A failed command is only reported. If no reply follows, the next poll finds the line count
    // unchanged and reports a timeout.
    if (write(pp->io.fd, bytes, static_cast<size_t>(len)) != len)
        refclock_report(peer, CEVNT_FAULT);
}

void clockstats(struct peer *peer, const char *text) { record_clock_stats(&peer->srcadr, text); }

void store_time(jjyunit *up, const jjy_time &t)
{
    up->year = t.year;
    up->month = t.month;
    up->day = t.day;
    up->hour = t.hour;
    up->minute = t.minute;
    up->second = t.second;
    up->msecond = t.msecond;
}

void store_date(jjyunit *up, const jjy_time &t)
{
    // The time fields stay as they are, because the date reply comes first and the clock reply
    // fills them in later.
    up->year = t.year;
    up->month = t.month;
    up->day = t.day;
}

void store_clock(jjyunit *up, const jjy_time &t)
{
    up->hour = t.hour;
    up->minute = t.minute;
    up->second = t.second;
    up->msecond = t.msecond;
}

// The reply text of this reading: rawbuf in raw mode, else the line.
const char *reply_text(struct refclockproc *pp, jjyunit *up, int *len)
{
    // In raw mode the buffer may hold more than one reply; jjy_receive cuts the length afterwards.
    if (up->linediscipline == LINE_RAW) {
        *len = up->charcount;
        return up->rawbuf;
    }
    *len = pp->lencode;
    return pp->a_lastcode;
}

// Tristate models: judges the reply to the command in progress, logs it,
// and sends the next command; 1 when the dialogue gave its sample.
template <size_t N>
int receive_tristate(struct peer *peer, jjyunit *up, const command_row (&table)[N], bool gps,
                     const char *line, int len)
{
    const int end = last_row(table);
    // jjy_receive has already counted this reply, so the row judged is one less and
    // table[linecount] is the next command. A JJY01 dialogue starting at 2 sends "date"; its reply
    // makes the count 3, judges row 2 and sends "stim"; the next makes it 4, judges row 3 and
    // meets END.
    int row = up->linecount - 1;
    // A reply beyond the table is judged against the END row, which jjy_judge_tristate refuses.
    if (row < 0 || row > end)
        row = end;
    jjy_time t{};
    const char result = jjy_judge_tristate(table[row].commandNumber, gps, line, len, &t);
    if (result == 'X') {
        up->lineerror = 1;
    } else if (table[row].commandNumber == JJY_CMD_DATE) {
        store_date(up, t);
    } else if (table[row].commandNumber == JJY_CMD_TIME ||
               table[row].commandNumber == JJY_CMD_STIM) {
        store_clock(up, t);
    }

    char shown[64];
    // The reply is made printable first, so control characters from the line do not reach
    // clockstats.
    printableString(shown, sizeof(shown), line, len);
    char text[128];
    snprintf(text, sizeof(text), "%d: %s -> %c: %s", up->linecount, table[row].commandLog, result,
             shown);
    clockstats(peer, text);

    // Both 'X' and 'S' stop the dialogue here: no further command goes out and this poll gives no
    // sample.
    if (result != 'O')
        return 0;
    if (up->linecount > end || table[up->linecount].commandNumber == JJY_CMD_END)
        return 1;
    write_command(peer, table[up->linecount].command, table[up->linecount].commandLength);
    return 0;
}

int jjy_receive_tristate_jjy01(struct peer *peer, const char *line, int len)
{
    return receive_tristate(peer, unit_of(peer), tristate_jjy01_command_sequence, false, line, len);
}

int jjy_receive_tristate_gpsclock01(struct peer *peer, const char *line, int len)
{
    // The filter can move line and len past a prompt, so the reply is judged without it. Undoing
    // the count for a skipped line also means that a receiver sending nothing but such lines still
    // counts as silent.
    if (jjy_gps_filter(&line, &len)) {
        // NMEA sentences and bare prompts come between the replies at any
        // time: they do not advance the dialogue.
        unit_of(peer)->linecount--;
        return 0;
    }
    return receive_tristate(peer, unit_of(peer), tristate_gpsclock01_command_sequence, true, line,
                            len);
}

int jjy_receive_cdex_jst2000(struct peer *peer, const char *line, int len)
{
    jjyunit *up = unit_of(peer);
    jjy_time t{};
    // A single reply is due per poll, so a second one is an error even if it decodes.
    if (up->linecount != 1 || !jjy_decode_jst2000(line, len, &t))
        up->lineerror = 1;
    else
        store_time(up, t);
    return 1;
}

int jjy_receive_echokeisokuki_lt2000(struct peer *peer, const char *line, int len)
{
    jjyunit *up = unit_of(peer);
    if (up->linecount != 1) {
        // A second code before the receiver stopped: stop it again.
        write_command(peer, "#", 1);
        up->lineerror = 1;
        return 1;
    }
    jjy_time t{};
    if (!jjy_decode_lt2000(line, len, &t)) {
        up->lineerror = 1;
        return 1;
    }
    store_time(up, t);
    // The receiver goes on sending after "C", so one good code is enough and the stop is sent at
    // once.
    write_command(peer, "#", 1);
    return 1;
}

int jjy_receive_citizentic_jjy200(struct peer *peer, const char *line, int len)
{
    jjyunit *up = unit_of(peer);
    // This receiver sends unasked, so lines between polls are passed over. The flag is cleared
    // once a line has been judged, which keeps it to one sample per poll.
    if (!up->bPollFlag)
        return 0;
    jjy_time t{};
    if (!jjy_decode_jjy200(line, len, &t))
        up->lineerror = 1;
    else
        store_time(up, t);
    return 1;
}

int model_receive(struct peer *peer, const char *line, int len)
{
    // The result is 1 when the dialogue has ended, with a time stored or lineerror set, and 0 when
    // there is nothing to finish yet.
    switch (unit_of(peer)->unittype) {
    case UNITTYPE_TRISTATE_JJY01: return jjy_receive_tristate_jjy01(peer, line, len);
    case UNITTYPE_CDEX_JST2000: return jjy_receive_cdex_jst2000(peer, line, len);
    case UNITTYPE_ECHOKEISOKUKI_LT2000: return jjy_receive_echokeisokuki_lt2000(peer, line, len);
    case UNITTYPE_CITIZENTIC_JJY200: return jjy_receive_citizentic_jjy200(peer, line, len);
    case UNITTYPE_TRISTATE_GPSCLOCK01: return jjy_receive_tristate_gpsclock01(peer, line, len);
    default: return 0;
    }
}

// Raw mode: gathers the reading into rawbuf; true when a reply is ready.
bool gather_raw(jjyunit *up, const char *text, int len)
{
    // Characters beyond the 62 that fit are dropped.
    for (int i = 0; i < len && up->charcount < kRawMax; i++)
        up->rawbuf[up->charcount++] = text[i];
    // Control characters in front, such as the line end left from an earlier reply, would
    // otherwise count towards the expected length.
    int lead = 0;
    while (lead < up->charcount && static_cast<unsigned char>(up->rawbuf[lead]) < 0x20)
        lead++;
    if (lead > 0) {
        std::memmove(up->rawbuf, up->rawbuf + lead, static_cast<size_t>(up->charcount - lead));
        up->charcount -= lead;
    }
    bool control = false;
    for (int i = 0; i < up->charcount; i++)
        control = control || static_cast<unsigned char>(up->rawbuf[i]) < 0x20;
    // linecount has not been raised for this reply yet, so it is the index of the reply being
    // gathered.
    const int expect = up->linecount >= 0 && up->linecount < 8 ? up->charexpect[up->linecount] : 0;
    up->rawbuf[up->charcount] = '\0';
    // The reply is held back only while more replies are due, no control character has come and it
    // is still too short. With 15 expected, readings of 6 and 9 characters give false, then true.
    // An empty reading ends the reply at whatever length it has.
    return !(len > 0 && up->linecount < up->lineexpect && !control && up->charcount < expect);
}

// Raw mode, after a reply: the characters beyond its expected length
// start the next reply.
void carry_raw(jjyunit *up)
{
    // linecount has been raised by now, hence the index one lower than in gather_raw. With 15
    // expected and 20 gathered, the last 5 move to the front; otherwise the buffer is emptied.
    const int i = up->linecount - 1;
    if (up->linecount <= up->lineexpect && i >= 0 && i < 8 && up->charcount > up->charexpect[i]) {
        const int keep = up->charcount - up->charexpect[i];
        // Source and target can overlap, which memmove allows.
        std::memmove(up->rawbuf, up->rawbuf + up->charexpect[i], static_cast<size_t>(keep));
        up->charcount = keep;
        up->rawbuf[keep] = '\0';
    } else {
        up->charcount = 0;
    }
}

void take_sample(struct peer *peer, jjyunit *up)
{
    struct refclockproc *pp = peer->procptr;
    jjy_jst_to_utc(up->year, up->month, up->day, up->hour, &pp->year, &pp->day, &pp->hour);
    // Japan Standard Time is a whole nine hours ahead of UTC, so minutes and seconds pass
    // unchanged.
    pp->minute = up->minute;
    pp->second = up->second;
    pp->nsec = static_cast<long>(up->msecond) * 1000000L;

    char text[64];
    snprintf(text, sizeof(text), "%04d/%02d/%02d %02d:%02d:%02d.%1d JST", up->year, up->month,
             up->day, up->hour, up->minute, up->second, up->msecond / 100);
    clockstats(peer, text);

    // The sample goes to the ring and, when accepted, refclock_receive hands it on at once instead
    // of leaving it for a later poll.
    if (!refclock_process(pp)) {
        refclock_report(peer, CEVNT_BADTIME);
        return;
    }
    pp->lastref = pp->lastrec;
    refclock_receive(peer);
}

void jjy_receive(struct recvbuf *rbufp)
{
    struct peer *peer = rbufp->recv_peer;
    struct refclockproc *pp = peer->procptr;
    jjyunit *up = unit_of(peer);
    // jjy_start attaches this function before it creates the unit, so there may be no state yet.
    if (up == nullptr)
        return;

    l_fp tstmp;
    pp->lencode = refclock_gtlin(rbufp, pp->a_lastcode, BMAX, &tstmp);
    if (pp->lencode <= 0)
        pp->lencode = 0;
    if (pp->lencode == 0)
        pp->a_lastcode[0] = '\0';

    if (up->linediscipline == LINE_RAW) {
        // An empty reading means something in raw mode only when characters are waiting, as it
        // then completes them.
        if (pp->lencode == 0 && up->charcount == 0)
            return;
        if (!gather_raw(up, pp->a_lastcode, pp->lencode))
            return;
    } else if (pp->lencode == 0) {
        return;
    }

    // The stamp is that of the reading that completed the reply; earlier pieces of a raw reply
    // leave lastrec alone.
    pp->lastrec = tstmp;
    // Raised before the model functions run: they take 1 to mean the first reply after a poll that
    // started at 0.
    up->linecount++;
    if (up->lineerror)
        return;

    // The reply as judged, kept before raw mode carries its surplus over
    // (the carry overwrites rawbuf, and a bad reply must log what came).
    int len = 0;
    const char *text = reply_text(pp, up, &len);
    // A raw reading may hold more than one reply: the reply is framed by
    // its expected length and the rest is carried over below.
    if (up->linediscipline == LINE_RAW && up->linecount <= up->lineexpect && up->linecount >= 1 &&
        up->linecount <= 8 && up->charexpect[up->linecount - 1] > 0 &&
        len > up->charexpect[up->linecount - 1])
        len = up->charexpect[up->linecount - 1];
    char reply[BMAX];
    copy_line(reply, sizeof(reply), text, len);
    const int rc = model_receive(peer, reply, len < BMAX ? len : BMAX - 1);

    // Done before the result is looked at, so that surplus characters are kept whether or not the
    // dialogue goes on.
    if (up->linediscipline == LINE_RAW)
        carry_raw(up);
    if (rc == 0)
        return;
    // The dialogue has ended, well or badly; jjy_receive_citizentic_jjy200 ignores lines from here
    // until the next poll.
    up->bPollFlag = 0;

    if (up->lineerror) {
        refclock_report(peer, CEVNT_BADREPLY);
        char line[64];
        jjy_bad_reply_text(line, sizeof(line), reply);
        clockstats(peer, line);
        return;
    }
    take_sample(peer, up);
}

int jjy_start(int unit, struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    char device[32];
    snprintf(device, sizeof(device), kDevice, unit);
    const int mode = peer->ttl;
    char text[96];
    snprintf(text, sizeof(text), "*Initialze*  %s  mode=%d", device, mode);
    clockstats(peer, text);

    // The mode indexes kModels below, so larger values have to stop here, before the port is
    // opened.
    if (mode > kMaxMode) {
        msyslog(LOG_ERR, "JJY receiver [ %s mode %d ] : Unsupported mode", refnumtoa(&peer->srcadr),
                mode);
        return 0;
    }
    // Mode 0 is the default and means the same as mode 1.
    const int unittype = mode == 0 ? UNITTYPE_TRISTATE_JJY01 : mode;
    const model &m = kModels[unittype];
    if (!refclock_open_attach(peer, device, m.speed, m.lflags, jjy_receive))
        return 0;

    jjyunit *up = refclock_unit_give(pp, refclock_unit_new<jjyunit>());
    up->unittype = static_cast<char>(unittype);
    up->linediscipline = static_cast<short>(m.lflags);
    switch (unittype) {
    case UNITTYPE_TRISTATE_JJY01: up->version = 100; break;
    case UNITTYPE_CDEX_JST2000:
        up->lineexpect = 1;
        // The same length that jjy_decode_jst2000 demands. As this is the one raw-mode model, the
        // number also decides where its replies are cut.
        up->charexpect[0] = 15;
        break;
    case UNITTYPE_ECHOKEISOKUKI_LT2000:
        up->operationmode = 2;
        up->lineexpect = 1;
        up->charexpect[0] = 17;
        break;
    case UNITTYPE_CITIZENTIC_JJY200:
        up->lineexpect = 1;
        up->charexpect[0] = 23;
        break;
    default: break;
    }
    peer->precision = kPrecision;
    pp->clockdesc = kDescription;
    std::memcpy(&pp->refid, "JJY", 3);
    return 1;
}

void jjy_poll(int, struct peer *peer)
{
    struct refclockproc *pp = peer->procptr;
    jjyunit *up = unit_of(peer);
    if (up == nullptr)
        return;
    // Silence is judged against where the last dialogue started, so that
    // a Tristate receiver that starts past its status commands is also
    // reported when it never answers.
    if (pp->polls > 0 && up->linecount == up->firstline)
        refclock_report(peer, CEVNT_TIMEOUT);

    // From here the new dialogue starts clean: an error, a count or a half-gathered raw reply left
    // from the last poll must not affect it.
    pp->polls++;
    up->bPollFlag = 1;
    up->linecount = 0;
    up->lineerror = 0;
    up->charcount = 0;
    const bool flag1 = (pp->sloppyclockflag & CLK_FLAG1) != 0;

    switch (up->unittype) {
    case UNITTYPE_TRISTATE_JJY01:
        // Without flag1 the status commands are skipped and the dialogue begins with "date".
        // linecount has to match the row sent, since the reply is judged by it.
        if (!flag1)
            up->linecount = 2;
        write_command(peer, tristate_jjy01_command_sequence[up->linecount].command,
                      tristate_jjy01_command_sequence[up->linecount].commandLength);
        break;
    case UNITTYPE_TRISTATE_GPSCLOCK01:
        if (!flag1)
            up->linecount = 1;
        write_command(peer, tristate_gpsclock01_command_sequence[up->linecount].command,
                      tristate_gpsclock01_command_sequence[up->linecount].commandLength);
        break;
    // The request is ENQ, the characters "1J" and ETX, given by length and not as text.
    case UNITTYPE_CDEX_JST2000: write_command(peer, "\x05\x31\x4A\x03", 4); break;
    case UNITTYPE_ECHOKEISOKUKI_LT2000: write_command(peer, "C", 1); break;
    // The JJY200 needs no command, because it sends a line every second.
    default: break;
    }
    // Taken after the switch, so that it holds the row the dialogue really began with.
    up->firstline = up->linecount;
}

}  // namespace

extern const struct refclock refclock_jjy;
const struct refclock refclock_jjy = {
    jjy_start, refclock_shutdown_unit<jjyunit>, jjy_poll, nullptr, nullptr, nullptr, nullptr,
};

char *printableString(char *sOutput, int iOutputLen, const char *sInput, int iInputLen)
{
    if (iOutputLen <= 0)
        return sOutput;
    int at = 0;
    for (int i = 0; i < iInputLen; i++) {
        const unsigned char c = static_cast<unsigned char>(sInput[i]);
        char piece[8];
        // Three cases: printable ASCII as it is, codes below 0x20 by name, and the rest, 0x7F
        // included, as hex like "<x7F>". The longest piece is five characters.
        if (c >= 0x20 && c <= 0x7E) {
            piece[0] = static_cast<char>(c);
            piece[1] = '\0';
        } else if (c < 0x20) {
            snprintf(piece, sizeof(piece), "%s", kControlNames[c]);
        } else {
            snprintf(piece, sizeof(piece), "<x%02X>", c);
        }
        const int n = static_cast<int>(std::strlen(piece));
        // A piece goes in whole or not at all, and one byte is kept for the NUL. "A" and a
        // carriage return need 6 bytes, 1 + 4 + 1; with 5 the result is "A".
        if (at + n + 1 > iOutputLen)
            break;
        std::memcpy(sOutput + at, piece, static_cast<size_t>(n));
        at += n;
    }
    sOutput[at] = '\0';
    return sOutput;
}

void jjy_bad_reply_text(char *out, int outlen, const char *reply)
{
    if (outlen <= 0)
        return;
    // The whole line is cut to 63 characters; the bracket closes only a
    // reply that left room for it.
    const int room = outlen < 64 ? outlen : 64;
    snprintf(out, static_cast<size_t>(room), "BAD REPLY [%s", reply);
    const size_t n = std::strlen(out);
    // The opening text takes 11 characters, so the bracket closes replies of up to 50. The second
    // test leaves room for the bracket and the NUL in a smaller buffer.
    if (n < 62 && static_cast<int>(n) + 1 < outlen)
        std::strcat(out, "]");
}

void jjy_jst_to_utc(int year, int month, int day, int hour, int *uyear, int *uyday, int *uhour)
{
    int y = year;
    int yd = ymd2yd(year, month, day);
    // 08:30 on 1 January 2024 gives hour -1, so 23 on day 0, which becomes the last day of 2023,
    // day 365. Asking ymd2yd for 31 December yields 366 after a leap year.
    int h = hour - 9;
    if (h < 0) {
        h += 24;
        yd--;
        if (yd < 1) {
            y--;
            yd = ymd2yd(y, 12, 31);
        }
    }
    *uyear = y;
    *uyday = yd;
    *uhour = h;
}

void jjy_second_back(jjy_time *t)
{
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Each field borrows from the next only when it runs below its lowest value, so most calls end
    // here. 2024/03/01 00:00:00 goes through the whole chain to 2024/02/29 23:59:59.
    if (--t->second >= 0)
        return;
    t->second = 59;
    if (--t->minute >= 0)
        return;
    t->minute = 59;
    if (--t->hour >= 0)
        return;
    t->hour = 23;
    if (--t->day >= 1)
        return;
    if (--t->month < 1) {
        t->month = 12;
        t->year--;
    }
    // Year and month have already been stepped back, so the length is that of the month just
    // entered.
    const bool leap = (t->year % 4 == 0 && t->year % 100 != 0) || t->year % 400 == 0;
    t->day = kDays[t->month - 1] + (t->month == 2 && leap ? 1 : 0);
}

// Returns 'O' for a good reply, 'X' for a wrong one and 'S' for a good time that must not be used.
// Lengths are compared exactly, so a cut or joined reply fails.
char jjy_judge_tristate(int cmd, bool gps, const char *line, int len, jjy_time *t)
{
    char buf[BMAX];
    copy_line(buf, sizeof(buf), line, len);
    switch (cmd) {
    case JJY_CMD_DATE:
        // The date itself takes 10 characters; the JJY01 sends 4 more, which are counted but not
        // read.
        if (len != (gps ? 10 : 14))
            return 'X';
        if (sscanf(buf, "%4d/%2d/%2d", &t->year, &t->month, &t->day) != 3 || !date_ok(*t))
            return 'X';
        return 'O';
    case JJY_CMD_TIME:
    case JJY_CMD_STIM:
        // Each model has its own time command: JJY_CMD_TIME is valid for the GPS clock only and
        // JJY_CMD_STIM for the JJY01 only.
        if ((cmd == JJY_CMD_TIME) != gps)
            return 'X';
        if (len != 8)
            return 'X';
        if (sscanf(buf, "%2d:%2d:%2d", &t->hour, &t->minute, &t->second) != 3 || !time_ok(*t))
            return 'X';
        t->msecond = 0;
        // The receiver's first seconds of a day may still carry the old date.
        if (t->hour == 0 && t->minute == 0 && t->second <= 2)
            return 'S';
        return 'O';
    case JJY_CMD_STUS:
        if (gps) {
            if (len == 2 && (std::strncmp(buf, "*R", 2) == 0 || std::strncmp(buf, "*G", 2) == 0 ||
                             std::strncmp(buf, "*U", 2) == 0 || std::strncmp(buf, "+U", 2) == 0))
                return 'O';
            return 'X';
        }
        // An unadjusted clock passes as well. The status is logged by receive_tristate and does
        // not keep the dialogue from going on to the time.
        if ((len == 8 && std::strncmp(buf, "adjusted", 8) == 0) ||
            (len == 10 && std::strncmp(buf, "unadjusted", 10) == 0))
            return 'O';
        return 'X';
    case JJY_CMD_DCST:
        if (gps)
            return 'X';
        if ((len == 5 && std::strncmp(buf, "valid", 5) == 0) ||
            (len == 7 && std::strncmp(buf, "invalid", 7) == 0))
            return 'O';
        return 'X';
    default: return 'X';
    }
}

// Returns 1 for a line to be skipped and 0 for one to be judged. After a prompt, line and len are
// moved past it: "$Cmd>12:34:56" with length 13 becomes "12:34:56" with 8, the length the judge
// requires.
int jjy_gps_filter(const char **line, int *len)
{
    auto nmea = [](const char *s, int n) {
        return n > 5 && (std::strncmp(s, "$GP", 3) == 0 || std::strncmp(s, "$PFEC", 5) == 0);
    };
    if (nmea(*line, *len))
        return 1;
    if (*len >= 5 && std::strncmp(*line, "$Cmd>", 5) == 0) {
        if (*len == 5)
            return 1;
        *line += 5;
        *len -= 5;
        if (nmea(*line, *len))
            return 1;
    }
    return 0;
}

bool jjy_decode_jst2000(const char *line, int len, jjy_time *t)
{
    // The letter J, six date digits, the weekday, six time digits and the tenths make 15. The
    // weekday is skipped, so seven values are counted.
    if (len != 15)
        return false;
    char buf[BMAX];
    copy_line(buf, sizeof(buf), line, len);
    int tenths = 0;
    if (sscanf(buf, "J%2d%2d%2d%*1d%2d%2d%2d%1d", &t->year, &t->month, &t->day, &t->hour,
               &t->minute, &t->second, &tenths) != 7)
        return false;
    if (!two_digit_date_ok(*t) || !time_ok(*t) || tenths < 0)
        return false;
    t->year += 2000;
    t->msecond = tenths * 100;
    return true;
}

bool jjy_decode_lt2000(const char *line, int len, jjy_time *t)
{
    // Only the first 13 characters are read; the other four matter for the length alone.
    if (len != 17)
        return false;
    char buf[BMAX];
    copy_line(buf, sizeof(buf), line, len);
    if (sscanf(buf, "%2d%2d%2d%*1d%2d%2d%2d", &t->year, &t->month, &t->day, &t->hour, &t->minute,
               &t->second) != 6)
        return false;
    if (!two_digit_date_ok(*t) || !time_ok(*t))
        return false;
    t->year += 2000;
    // The code is sent half a second after the second it names.
    jjy_second_back(t);
    // Together with the step back, this puts the time half a second before the one in the code:
    // 12:00:00 gives 11:59:59 and 500 ms.
    t->msecond = 500;
    return true;
}

bool jjy_decode_jjy200(const char *line, int len, jjy_time *t)
{
    // An apostrophe, two status letters, the date, a one-digit weekday and the time, with three
    // spaces between them, make 23.
    if (len != 23)
        return false;
    char buf[BMAX];
    copy_line(buf, sizeof(buf), line, len);
    char apostrophe = 0;
    char status[3] = {};
    int weekday = 0;
    if (sscanf(buf, "%c%2s %2d/%2d/%2d %1d %2d:%2d:%2d", &apostrophe, status, &t->year, &t->month,
               &t->day, &weekday, &t->hour, &t->minute, &t->second) != 9)
        return false;
    // Any status other than "OK" fails the decode, so jjy_receive reports the line as a bad reply
    // and gives no sample.
    if (apostrophe != '\'' || std::strcmp(status, "OK") != 0 || weekday < 0 || weekday > 6)
        return false;
    if (!two_digit_date_ok(*t) || !time_ok(*t))
        return false;
    t->year += 2000;
    t->msecond = 0;
    return true;
}
