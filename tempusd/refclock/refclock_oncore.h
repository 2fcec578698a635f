// Clock type 30, the Motorola Oncore GPS timing receivers: the unit
// record, the message table and the functions the driver's three source
// files (protocol and state machine, configuration and monitoring files,
// position and leap seconds) and its tests share.
#ifndef REFCLOCK_ONCORE_H
#define REFCLOCK_ONCORE_H

#include <cstddef>
#include <cstdio>

#include "ntp_timepps.h"
#include "ntp.h"
#include "ntp_types.h"

struct peer;
struct recvbuf;
struct refclockproc;

enum receive_state {
    ONCORE_NO_IDEA = 0,
    ONCORE_CHECK_ID,
    ONCORE_CHECK_CHAN,
    ONCORE_HAVE_CHAN,
    ONCORE_RESET_SENT,
    ONCORE_TEST_SENT,
    ONCORE_INIT,
    ONCORE_ALMANAC,
    ONCORE_RUN
};

enum posn_mode { MODE_UNKNOWN = 0, MODE_0D, MODE_2D, MODE_3D };

enum site_survey_state {
    ONCORE_SS_UNKNOWN = 0,
    ONCORE_SS_TESTING,
    ONCORE_SS_HW,
    ONCORE_SS_SW,
    ONCORE_SS_DONE
};

enum antenna_state {
    ONCORE_ANTENNA_UNKNOWN = -1,
    ONCORE_ANTENNA_OK = 0,
    ONCORE_ANTENNA_OC,
    ONCORE_ANTENNA_UC,
    ONCORE_ANTENNA_NV
};

enum oncore_model {
    ONCORE_BASIC = 0,
    ONCORE_PVT6,
    ONCORE_VP,
    ONCORE_UT,
    ONCORE_UTPLUS,
    ONCORE_GT,
    ONCORE_GTPLUS,
    ONCORE_SL,
    ONCORE_M12,
    ONCORE_UNKNOWN
};

struct RSM {
    u_char bad_almanac;
    u_char bad_fix;
};

// What the satellite broadcast data tell of a coming leap second.
struct Bl {
    int dt_ls, dt_lsf;
    int WN, DN;
    int WN_lsf, DN_lsf;
    int wn_flg, lsf_flg;
};

constexpr int ONCORE_RCVBUF = 500;

struct instance {
    int unit;
    struct refclockproc *pp;
    struct peer *peer;
    int ttyfd;
    int ppsfd;
    int shmemfd;
    pps_handle_t pps_h;
    pps_params_t pps_p;
    enum receive_state o_state;
    enum posn_mode mode;
    enum site_survey_state site_survey;
    enum antenna_state ant_state;
    int Bj_day;
    u_long delay;
    long offset;
    u_char *shmem;
    char *shmem_fname;
    u_int shmem_Cb, shmem_Ba, shmem_Ea, shmem_Ha;
    u_char shmem_reset;
    u_char shmem_Posn;
    u_char shmem_bad_Ea;
    u_char almanac_from_shmem;
    double ss_lat, ss_long, ss_ht;
    double dH;
    int ss_count;
    u_char posn_set;
    enum oncore_model model;
    u_int version, revision;
    u_char chan;
    s_char traim;
    u_char traim_delay;
    u_char count, count1, count2, count3, count4, count5;
    u_char count5_set;
    u_char counta;
    u_char pollcnt;
    u_char timeout;
    struct RSM rsm;
    struct Bl Bl;
    u_char polled;
    u_long ev_serial;
    int Rcvptr;
    u_char Rcvbuf[ONCORE_RCVBUF];
    u_char BEHa[160];
    u_char BEHn[80];
    u_char Cj[300];
    u_char Ag;
    u_char saw_At, saw_Ay, saw_Az;
    s_char saw_Gj;
    u_char have_dH;
    u_char init_type;
    s_char saw_tooth;
    s_char chan_in;
    u_char chan_id, chan_ck;
    s_char traim_in, traim_id;
    u_char traim_ck;
    u_char once;
    s_char assert;
    u_char hardpps;
    s_char pps_control;
    s_char pps_control_msg_seen;
    // The length of the mapped monitoring file (0: none).
    size_t shmem_length;
};

typedef void (*oncore_handler)(struct instance *, u_char *, size_t);

struct msg_desc {
    const char flag[3];
    const int len;
    oncore_handler handler;
    const char *fmt;
    int shmem;
};

constexpr int ONCORE_NMSG = 40;  // rows before the end row
extern struct msg_desc oncore_messages[ONCORE_NMSG + 1];

// ---- protocol (refclock_oncore.cpp) ----
// What the reader reports: the buffer was worked through, or a handler
// stopped the unit and the record (with its buffer) is gone.
enum oncore_consume_result { ONCORE_CONSUMED = 0, ONCORE_STOPPED = 1 };
int oncore_checksum_ok(const u_char *buf, int len);
enum oncore_consume_result oncore_consume(struct instance *instance);
void oncore_receive(struct recvbuf *rbufp);
void oncore_sendmsg(struct instance *instance, const u_char *ptr, size_t n);
void oncore_log(struct instance *instance, int level, const char *text);
int oncore_log_f(struct instance *instance, int level, const char *fmt, ...)
    __attribute__((__format__(__printf__, 3, 4)));
// Releases the unit (as the shutdown does); the record is freed.
void oncore_stop(struct instance *instance);
// A zeroed record with the start's defaults, for a clock association
// whose framework state exists; devices are not opened.
struct instance *oncore_new_instance(int unit, struct peer *peer);
void oncore_set_state(struct instance *instance, enum receive_state state);
// One sample from the latest pulse; correction in ns.
void oncore_get_timestamp(struct instance *instance, long correction);

#define ONCORE_SEND(inst, cmd) oncore_sendmsg((inst), (cmd), sizeof(cmd))

// Command images the other files send.
extern const u_char oncore_cmd_Aa[5], oncore_cmd_Ab[5], oncore_cmd_Ac[6], oncore_cmd_Ad[6],
    oncore_cmd_Ae[6], oncore_cmd_Af[7], oncore_cmd_As[15], oncore_cmd_Asx[15], oncore_cmd_At0[3],
    oncore_cmd_At1[3], oncore_cmd_At2[3], oncore_cmd_Au[7], oncore_cmd_Av0[3], oncore_cmd_Av1[3],
    oncore_cmd_Ga[15], oncore_cmd_Gax[15], oncore_cmd_Gb[12], oncore_cmd_Gd0[3], oncore_cmd_Gd1[3],
    oncore_cmd_Gd2[3], oncore_cmd_Gd3[3], oncore_cmd_Bj[3], oncore_cmd_Gj[2];
extern u_char oncore_cmd_Bl[3];

// ---- configuration and monitoring files (refclock_oncore_files.cpp) ----
void oncore_read_config(struct instance *instance);
// Reads one configuration file already opened as name.
void oncore_parse_config(struct instance *instance, std::FILE *fp, const char *name);
// Lays out the records in the message table; the file's length.
size_t oncore_shmem_layout(struct instance *instance);
void oncore_init_shmem(struct instance *instance);
// Unmaps and closes the monitoring file, if any.
void oncore_close_shmem(struct instance *instance);
void oncore_msg_Cb(struct instance *instance, u_char *buf, size_t len);
void oncore_load_almanac(struct instance *instance);
void oncore_shmem_get_3D(struct instance *instance);
// The monitoring file's image of the given length, an old copy merged.
void oncore_shmem_image(u_char *image, size_t length, const u_char *old, size_t oldlen);

// ---- position, survey and leap seconds (refclock_oncore_posn.cpp) ----
void oncore_set_posn(struct instance *instance);
void oncore_print_posn(struct instance *instance);
void oncore_compute_dH(struct instance *instance);
void oncore_ss_decision(struct instance *instance);
void oncore_ss_test(struct instance *instance);
void oncore_ss(struct instance *instance);
void oncore_check_leap_sec(struct instance *instance);
void oncore_msg_Ag(struct instance *, u_char *, size_t);
void oncore_msg_As(struct instance *, u_char *, size_t);
void oncore_msg_At(struct instance *, u_char *, size_t);
void oncore_msg_Ay(struct instance *, u_char *, size_t);
void oncore_msg_Az(struct instance *, u_char *, size_t);
void oncore_msg_Bd(struct instance *, u_char *, size_t);
void oncore_msg_Bj(struct instance *, u_char *, size_t);
void oncore_msg_Bl(struct instance *, u_char *, size_t);
void oncore_msg_Ga(struct instance *, u_char *, size_t);
void oncore_msg_Gb(struct instance *, u_char *, size_t);
void oncore_msg_Gc(struct instance *, u_char *, size_t);
void oncore_msg_Gj(struct instance *, u_char *, size_t);

// Big-endian fields of a frame.
inline long oncore_s32(const u_char *p)
{
    const u_int32 v = (static_cast<u_int32>(p[0]) << 24) | (static_cast<u_int32>(p[1]) << 16) |
                      (static_cast<u_int32>(p[2]) << 8) | p[3];
    return static_cast<long>(static_cast<int32>(v));
}
inline u_long oncore_u32(const u_char *p)
{
    return (static_cast<u_long>(p[0]) << 24) | (static_cast<u_long>(p[1]) << 16) |
           (static_cast<u_long>(p[2]) << 8) | p[3];
}
inline u_int oncore_u16(const u_char *p) { return (static_cast<u_int>(p[0]) << 8) | p[1]; }
inline void oncore_put_s32(u_char *p, long v)
{
    const u_int32 u = static_cast<u_int32>(v);
    p[0] = static_cast<u_char>(u >> 24);
    p[1] = static_cast<u_char>(u >> 16);
    p[2] = static_cast<u_char>(u >> 8);
    p[3] = static_cast<u_char>(u);
}

#endif
