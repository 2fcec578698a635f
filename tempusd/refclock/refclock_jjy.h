// The JJY receivers' reply decoders and log helpers, shared by the driver
// and its unit tests.
#ifndef REFCLOCK_JJY_H
#define REFCLOCK_JJY_H

// Date and time of one reply, Japan Standard Time.
struct jjy_time {
    int year, month, day, hour, minute, second, msecond;
};

// Tristate command numbers.
enum {
    JJY_CMD_END = 0,
    JJY_CMD_DATE = 1,
    JJY_CMD_TIME = 2,
    JJY_CMD_STIM = 3,
    JJY_CMD_STUS = 4,
    JJY_CMD_DCST = 5,
};

// Renders bytes for a log line: printable ones as they are, control
// characters by name ("<CR>"), the rest as "<xHH>"; always terminated.
char *printableString(char *sOutput, int iOutputLen, const char *sInput, int iInputLen);

// The "BAD REPLY [..." clockstats text of a reply, at most 63 characters.
void jjy_bad_reply_text(char *out, int outlen, const char *reply);

// Japan Standard Time to the UTC year, day of year and hour.
void jjy_jst_to_utc(int year, int month, int day, int hour, int *uyear, int *uyday, int *uhour);

// One second earlier, borrowing through minute, hour, day, month and year.
void jjy_second_back(jjy_time *t);

// Judges a Tristate reply to command cmd: 'O' accepted, 'S' accepted but
// not to be used (the first seconds of a day), 'X' refused. gps selects
// the GPSCLOCK01 forms; t receives the date or the time.
char jjy_judge_tristate(int cmd, bool gps, const char *line, int len, jjy_time *t);

// GPSCLOCK01 line filter: 1 when the line is to be skipped (an NMEA
// sentence or a bare prompt); otherwise a leading prompt is removed.
int jjy_gps_filter(const char **line, int *len);

// Model replies; true for a valid one (date and time into t).
bool jjy_decode_jst2000(const char *line, int len, jjy_time *t);
bool jjy_decode_lt2000(const char *line, int len, jjy_time *t);
bool jjy_decode_jjy200(const char *line, int len, jjy_time *t);

#endif
