// The Rockwell Jupiter receiver's unit record, message framer and checksum:
// the driver's internals, shown to its unit tests.
#ifndef TEMPUSD_REFCLOCK_JUPITER_H
#define TEMPUSD_REFCLOCK_JUPITER_H

#include <ctime>

#include "ntp_fp.h"
#include "ntp_timepps.h"
#include "ntp_types.h"

struct peer;

namespace jupiter {

constexpr int kBufBytes = 1024;                                // the input buffer
constexpr int kHeaderBytes = 10;                               // sync, id, len, reqid/flags, hsum
constexpr u_int kMaxLen = (kBufBytes - kHeaderBytes - 2) / 2;  // 506 payload words
constexpr u_int32 kNoSweek = 1209600;                          // two weeks: no previous time mark
constexpr u_int32 kWeekSecs = 604800;
constexpr time_t kGpsEpoch = 315964800;  // 1980-01-06 00:00 UTC, Unix seconds

// Message identifiers.
constexpr u_short kPulse = 1108;  // time mark
constexpr u_short kGpos = 1000;   // position
constexpr u_short kId = 1011;     // receiver identification
constexpr u_short kPlatform = 1220;
constexpr u_short kAll = 0xFFFF;

struct instance {
    struct peer *peer;
    u_int pollcnt;
    u_int polled;
    pps_params_t pps_params;
    pps_info_t pps_info;
    pps_handle_t pps_handle;
    u_int assert;
    struct timespec ts;
    l_fp limit;
    u_int gpos_gweek;
    u_int gpos_sweek;
    u_int gweek;
    u_int32 lastsweek;
    time_t timecode;
    u_int32 stime;
    int wantid;
    u_int moving;
    u_char sloppyclockflag;
    u_short sbuf[kBufBytes / 2];
    int ssize;
};

// The 16-bit sum of count words, negated: the words and it sum to zero.
u_short jupiter_cksum(const u_short *words, int count);
// The length of the complete, checked message at the front of sbuf, or 0;
// framing errors drop held bytes as they are found.
int jupiter_recv(instance *up);

}  // namespace jupiter

#endif
