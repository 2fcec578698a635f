// The NMEA receiver's sentence parsing, date repairs, pulse relation and
// stream line assembly: the driver's own pieces, shown to its unit tests.
#ifndef TEMPUSD_REFCLOCK_NMEA_H
#define TEMPUSD_REFCLOCK_NMEA_H

#include <ctime>
#include <string>

#include "ntp_calendar.h"
#include "ntp_fp.h"
#include "ntp_timepps.h"
#include "ntp_types.h"

struct peer;
struct refclockproc;

namespace nmea {

constexpr int kLineMax = 128;  // a sentence line's room, NUL included

// Sentence kinds, indexes into the checksum states and selection bits.
enum { NMEA_GPRMC = 0, NMEA_GPGGA, NMEA_GPGLL, NMEA_GPZDA, NMEA_GPZDG, NMEA_PGRMF, NMEA_ARRSIZE };

// Checksum states, ranked: a kind never falls back to a lower one.
enum { CHECK_INVALID = 0, CHECK_EMPTY = 1, CHECK_VALID = 2 };

enum date_fmt : int { DATE_1_DDMMYY = 0, DATE_3_DDMMYYYY = 1 };  // any other value is refused

enum { PPS_RELATE_NONE = 0, PPS_RELATE_EDGE = 1, PPS_RELATE_PHASE = 2 };

// A field cursor over one sentence (text after the "$").
struct nmea_data {
    char *base;
    char *cptr;
    int blen;
    int cidx;
};

struct gps_weektm {
    u_int32 wt_time;  // seconds into the week
    u_short wt_week;  // week modulo 1024
    short wt_leap;    // GPS minus UTC, s
};

struct nmea_tally {
    u_int total, accepted, rejected, malformed, filtered, pps_used;
};

// The newest pulse as the capture interface gives it.
struct pps_pulse {
    int mode;  // capture mode bits (0x01 assert, 0x02 clear)
    struct timespec assert_ts;
    struct timespec clear_ts;
};

// How the receive path reaches the newest pulse: fetch is the capture
// interface's fetch on handle (false: none); the tests put in their own.
struct pps_source {
    unsigned long handle;
    bool (*fetch)(unsigned long handle, pps_pulse *out);
};

// Splits a byte stream into lines: CR and LF end a line; a partial line
// waits for the next read; a line longer than the room is dropped whole.
class line_assembler {
public:
    // Appends data; for every complete non-empty line calls emit(line, len).
    template <typename F>
    void feed(const char *data, int len, F &&emit)
    {
        for (int i = 0; i < len; i++) {
            const char c = data[i];
            if (c == '\r' || c == '\n') {
                if (!overlong_ && !part_.empty())
                    emit(part_.c_str(), static_cast<int>(part_.size()));
                part_.clear();
                overlong_ = false;
                continue;
            }
            if (overlong_)
                continue;
            if (static_cast<int>(part_.size()) >= kLineMax - 1) {
                part_.clear();
                overlong_ = true;
                continue;
            }
            part_.push_back(c);
        }
    }
    size_t pending() const { return part_.size(); }

private:
    std::string part_;
    bool overlong_ = false;
};

struct nmeaunit {
    refclock_atom atom;  // pulse capture state
    pps_source pps;      // how the receive path fetches pulses
    int ppsapi_fd;       // descriptor of the pulse source, -1 when none
    u_char ppsapi_tried;
    u_char ppsapi_lit;
    u_char ppsapi_gate;
    u_char gps_time;
    u_short century_cache;
    l_fp last_reftime;
    short epoch_warp;
    nmea_tally tally;
    u_char cksum_type[NMEA_ARRSIZE];
    bool stream;  // a TCP source: reads are not lines
    line_assembler lines;
};

// Process-wide unfolding base, set by the initialiser.
extern int32 g_gpsMinBase;  // day number from 1900-01-01
extern int32 g_gpsMinYear;

// Sets the unfolding base from a build date (none: the GPS epoch).
void set_unfolding_base(const struct calendar *build_date);

int field_init(nmea_data *data, char *line, int len);
char *field_parse(nmea_data *data, int fn);
void field_wipe(nmea_data *data, const int *fields, int nfields);
bool parse_qual(nmea_data *rd, int idx, char tag, bool inverted);
bool parse_time(struct calendar *jd, long *ns, nmea_data *rd, int idx);
bool parse_date(struct calendar *jd, nmea_data *rd, int idx, date_fmt fmt);
bool parse_weekdata(gps_weektm *wd, nmea_data *rd, int weekidx, int timeidx, int leapidx);
bool unfold_century(struct calendar *jd, u_int32 rec_ui);
bool unfold_day(struct calendar *jd, u_int32 rec_ui);
bool gpsfix_century(struct calendar *jd, const gps_weektm *wd, u_short *century);
// The reference time of a date and time plus an offset (ns, whole seconds).
l_fp eval_gps_time(struct peer *peer, const struct calendar *gpst, long ns_off, int sec_off,
                   const l_fp *xrecv);
int refclock_ppsrelate(const struct refclockproc *pp, const pps_source *src, const l_fp *reftime,
                       l_fp *rd_stamp, double pp_fudge, double *rd_fudge);
// The TCP source a device name's "host:port" link target names: a
// connected descriptor, or -1.
int nmead_open(const char *device);
// One sentence line with its arrival stamp, as the receive path takes it.
void process_line(struct peer *peer, char *line, int len, l_fp stamp);

}  // namespace nmea

#endif
