// The Oncore clock's antenna position (given, read back or surveyed by the
// receiver or by averaging fixes), the read-backs of its settings, and the
// coming leap second as the receiver reports it (Gj, or Bj and the
// satellites' broadcast data through Bl).
#include <syslog.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "ntp.h"
#include "ntp_refclock.h"
#include "ntp_stdlib.h"
#include "refclock_oncore.h"

namespace {

// At one fix a second this takes 2 hours, 46 minutes and 40 seconds. Sums of this many coordinates
// stay far below 2^53, so a double holds them exactly.
constexpr int kSurveyFixes = 10000;

// Works on a copy, so the shared command image is unchanged. Each pair is a byte offset and a
// value written there as 32 bits, high byte first. n may be at most 20, and each offset must leave
// four bytes before n.
void send_filled(struct instance *instance, const u_char *image, size_t n,
                 std::initializer_list<std::pair<int, long>> fields)
{
    u_char cmd[20];
    std::memcpy(cmd, image, n);
    for (const auto &[at, v] : fields)
        oncore_put_s32(cmd + at, v);
    oncore_sendmsg(instance, cmd, n);
}

// The text is in a static buffer that the next call overwrites, so it must be used at once. Any
// value other than the two leap codes reads as LEAP_NOWARNING.
const char *leap_text(int leap, const char *who)
{
    static char text[40];
    const char *kind = leap == LEAP_ADDSECOND   ? "LEAP_ADDSECOND"
                       : leap == LEAP_DELSECOND ? "LEAP_DELSECOND"
                                                : "LEAP_NOWARNING";
    std::snprintf(text, sizeof(text), "Set %s.leap to %s", who, kind);
    return text;
}

void start_sw_survey(struct instance *instance)
{
    if (instance->chan != 12)
        oncore_log_f(instance, LOG_INFO, "Initiating software 3D site survey (%d samples)",
                     kSurveyFixes);
    oncore_log(instance, LOG_NOTICE, "SSstate = ONCORE_SS_SW");
    instance->site_survey = ONCORE_SS_SW;
    // During the survey these three fields hold running sums, which oncore_ss divides at the end,
    // so an earlier position must not remain in them.
    instance->ss_lat = instance->ss_long = instance->ss_ht = 0;
    // Hold is switched off here because oncore_ss counts only 3D fixes.
    if (instance->chan == 12) {
        ONCORE_SEND(instance, oncore_cmd_Gd0);
    } else {
        ONCORE_SEND(instance, oncore_cmd_At0);
        ONCORE_SEND(instance, oncore_cmd_Av0);
    }
}

// Sends nothing: it is called once the receiver has shown that it is surveying, and only records
// that. oncore_ss then waits for the end.
void start_hw_survey(struct instance *instance)
{
    oncore_log(instance, LOG_NOTICE, "Initiating hardware 3D site survey");
    oncore_log(instance, LOG_NOTICE, "SSstate = ONCORE_SS_HW");
    instance->site_survey = ONCORE_SS_HW;
}

void send_leap_queries(struct instance *instance)
{
    // Bj is asked only in June and December, Bl in any month. The month comes from the latest
    // status message.
    const int month = instance->BEHa[4];
    if (month == 6 || month == 12)
        ONCORE_SEND(instance, oncore_cmd_Bj);
    ONCORE_SEND(instance, oncore_cmd_Bl);
}

}  // namespace

// Releases hold, loads the coordinates and then requests hold, so that the receiver does not hold
// an old position while the new one arrives. It reads ss_lat and ss_long in milliarcseconds and
// ss_ht in centimetres.
void oncore_set_posn(struct instance *instance)
{
    if (instance->chan == 12) {
        ONCORE_SEND(instance, oncore_cmd_Gd0);
    } else {
        ONCORE_SEND(instance, oncore_cmd_At0);
        ONCORE_SEND(instance, oncore_cmd_Av0);
    }
    // In mode 0 no position is imposed, and the receiver stays out of hold.
    if (instance->init_type == 0)
        return;
    // The cast drops fractions toward zero; an averaged survey result loses less than one unit.
    const long lat = static_cast<long>(instance->ss_lat);
    const long lon = static_cast<long>(instance->ss_long);
    const long ht = static_cast<long>(instance->ss_ht);
    // Three 32-bit values at 2, 6 and 10 fill bytes 2 to 13 of the 15; the last byte stays as in
    // the image.
    send_filled(instance, oncore_cmd_As, sizeof(oncore_cmd_As), {{2, lat}, {6, lon}, {10, ht}});
    send_filled(instance, oncore_cmd_Au, sizeof(oncore_cmd_Au), {{2, ht}});
    if (instance->chan == 12) {
        send_filled(instance, oncore_cmd_Ga, sizeof(oncore_cmd_Ga), {{2, lat}, {6, lon}, {10, ht}});
        ONCORE_SEND(instance, oncore_cmd_Gd1);
    } else {
        // Receivers without Ga take latitude, longitude and height in three separate messages.
        send_filled(instance, oncore_cmd_Ad, sizeof(oncore_cmd_Ad), {{2, lat}});
        send_filled(instance, oncore_cmd_Ae, sizeof(oncore_cmd_Ae), {{2, lon}});
        send_filled(instance, oncore_cmd_Af, sizeof(oncore_cmd_Af), {{2, ht}});
        ONCORE_SEND(instance, oncore_cmd_At1);
    }
}

void oncore_print_posn(struct instance *instance)
{
    oncore_log(instance, LOG_INFO, "Posn:");
    // The sign becomes a letter, and the arithmetic below uses magnitudes, so that division and
    // remainder are not done on negative numbers.
    const char ns = instance->ss_lat < 0 ? 'S' : 'N';
    const char ew = instance->ss_long < 0 ? 'W' : 'E';
    const long imlat = static_cast<long>(std::fabs(instance->ss_lat));
    const long imlon = static_cast<long>(std::fabs(instance->ss_long));
    const double hm = instance->ss_ht / 100.0;
    const double hft = hm / 0.3048;

    oncore_log_f(instance, LOG_INFO,
                 "Lat = %c %11.7fdeg,    Long = %c %11.7fdeg,    Alt = %5.2fm (%5.2fft) GPS", ns,
                 imlat / 3600000.0, ew, imlon / 3600000.0, hm, hft);

    // A degree is 3600000 milliarcseconds and a minute 60000. 152415500 gives 42 degrees with
    // 1215500 left over, printed as 20.2583 minutes here and as 20 minutes 15.50 seconds below.
    const int idx = static_cast<int>(imlat / 3600000), idy = static_cast<int>(imlon / 3600000);
    oncore_log_f(instance, LOG_INFO,
                 "Lat = %c %3ddeg %7.4fm,   Long = %c %3ddeg %8.5fm,  Alt = %7.2fm (%7.2fft) GPS",
                 ns, idx, (imlat % 3600000) / 60000.0, ew, idy, (imlon % 3600000) / 60000.0, hm,
                 hft);

    const long rlat = imlat % 3600000, rlon = imlon % 3600000;
    oncore_log_f(
        instance, LOG_INFO,
        "Lat = %c %3ddeg %2dm %5.2fs, Long = %c %3ddeg %2dm %5.2fs, Alt = %7.2fm (%7.2fft) GPS", ns,
        idx, static_cast<int>(rlat / 60000), (rlat % 60000) / 1000.0, ew, idy,
        static_cast<int>(rlon / 60000), (rlon % 60000) / 1000.0, hm, hft);
}

// Finds the difference between the GPS height and the height above mean sea level. The two lie
// side by side in the status message, at other offsets for 12 channels.
void oncore_compute_dH(struct instance *instance)
{
    instance->have_dH = 1;
    const u_char *b = instance->BEHa;
    long h_ell, h_msl;
    if (instance->chan == 12) {
        h_ell = oncore_s32(b + 39);
        h_msl = oncore_s32(b + 43);
    } else {
        h_ell = oncore_s32(b + 23);
        h_msl = oncore_s32(b + 27);
    }
    // Centimetres become metres: heights of 5000 and 8300 give -33.00.
    instance->dH = static_cast<double>(h_ell - h_msl) / 100.0;
    // A sea level height of zero suppresses only the log line; dH is stored either way.
    if (h_msl != 0)
        oncore_log_f(instance, LOG_INFO, "dH = (GPS - MSL) = %.2fm", instance->dH);
}

// The receiver's own copy of the position replaces the record's. Frame offsets are two more than
// in a command because of the leading "@@": 4 here is 2 in oncore_set_posn.
void oncore_msg_As(struct instance *instance, u_char *buf, size_t)
{
    instance->ss_lat = static_cast<double>(oncore_s32(buf + 4));
    instance->ss_long = static_cast<double>(oncore_s32(buf + 8));
    instance->ss_ht = static_cast<double>(oncore_s32(buf + 12));
    oncore_print_posn(instance);
}

void oncore_msg_Ga(struct instance *instance, u_char *buf, size_t)
{
    const long lat = oncore_s32(buf + 4), lon = oncore_s32(buf + 8), ht = oncore_s32(buf + 12);
    oncore_log_f(instance, LOG_NOTICE, "Ga Posn Lat = %.7f, Lon = %.7f, Ht  = %.2f",
                 lat / 3600000.0, lon / 3600000.0, ht / 100.0);
    instance->ss_lat = static_cast<double>(lat);
    instance->ss_long = static_cast<double>(lon);
    instance->ss_ht = static_cast<double>(ht);
    oncore_print_posn(instance);
}

// Modes 2 and 4 ask the receiver to survey its position. The outcome is then settled by
// oncore_msg_At or oncore_ss_test.
void oncore_ss_decision(struct instance *instance)
{
    if (instance->init_type == 2 || instance->init_type == 4) {
        oncore_log(instance, LOG_NOTICE, "SSstate = ONCORE_SS_TESTING");
        instance->site_survey = ONCORE_SS_TESTING;
        // Starts the count of tries in oncore_ss_test, where 0 means that no test is pending.
        instance->count1 = 1;
        if (instance->chan == 12)
            ONCORE_SEND(instance, oncore_cmd_Gd3);
        else
            ONCORE_SEND(instance, oncore_cmd_At2);
    } else {
        instance->site_survey = ONCORE_SS_DONE;
        oncore_log(instance, LOG_NOTICE, "SSstate = ONCORE_SS_DONE");
    }
}

// An answer of 2 confirms the survey request. It counts only while testing, so a later answer
// cannot restart a survey.
void oncore_msg_At(struct instance *instance, u_char *buf, size_t)
{
    instance->saw_At = 1;
    if (instance->site_survey == ONCORE_SS_TESTING && buf[4] == 2)
        start_hw_survey(instance);
}

void oncore_ss_test(struct instance *instance)
{
    if (instance->site_survey != ONCORE_SS_TESTING || !instance->count1)
        return;
    // The value before the increment is compared: from 1, five calls pass and the sixth, seeing 6,
    // gives up waiting.
    const bool over = instance->count1++ > 5;
    if (instance->chan == 12) {
        // This bit of the 12-channel status message is set while the receiver surveys. It is also
        // honoured on the last try, ahead of the software survey.
        const bool surveying = (instance->BEHa[130] & 0x10) != 0;
        if (over || surveying) {
            instance->count1 = 0;
            if (surveying)
                start_hw_survey(instance);
            else
                start_sw_survey(instance);
        }
    } else if (over) {
        // No At answer of 2 has come by now, since that would have left the testing state, so the
        // position is averaged here instead.
        instance->count1 = 0;
        start_sw_survey(instance);
    }
}

// Called with fresh status data in BEHa. It watches for the end of a hardware survey or adds one
// fix to a software one; in other states it does nothing.
void oncore_ss(struct instance *instance)
{
    const u_char *b = instance->BEHa;
    if (instance->site_survey == ONCORE_SS_HW) {
        // Each of these two receiver types has its own survey bit, and the survey is over when it
        // clears.
        const bool done =
            (instance->chan == 8 && !(b[37] & 0x20)) || (instance->chan == 12 && !(b[130] & 0x10));
        if (!done)
            return;
        oncore_log(instance, LOG_INFO, "Now in 0D mode");
        if (instance->chan == 12)
            ONCORE_SEND(instance, oncore_cmd_Gax);
        else
            ONCORE_SEND(instance, oncore_cmd_Asx);
        oncore_log(instance, LOG_NOTICE, "SSstate = ONCORE_SS_DONE");
        instance->site_survey = ONCORE_SS_DONE;
        return;
    }
    if (instance->site_survey != ONCORE_SS_SW)
        return;
    // Bad fixes and those that are not 3D are not counted, so the survey may take longer than its
    // number of fixes suggests.
    if (instance->rsm.bad_fix || instance->mode != MODE_3D)
        return;
    instance->ss_lat += static_cast<double>(oncore_s32(b + 15));
    instance->ss_long += static_cast<double>(oncore_s32(b + 19));
    instance->ss_ht += static_cast<double>(oncore_s32(b + 23));
    // Until the last fix is in, the fields hold sums and must not be read as a position.
    if (++instance->ss_count != kSurveyFixes)
        return;
    instance->ss_lat /= kSurveyFixes;
    instance->ss_long /= kSurveyFixes;
    instance->ss_ht /= kSurveyFixes;
    oncore_log_f(instance, LOG_NOTICE, "Surveyed posn: lat %.3f (mas) long %.3f (mas) ht %.3f (cm)",
                 instance->ss_lat, instance->ss_long, instance->ss_ht);
    oncore_log_f(instance, LOG_NOTICE, "Surveyed posn: lat %.7f (deg) long %.7f (deg) ht %.2f (m)",
                 instance->ss_lat / 3600000.0, instance->ss_long / 3600000.0,
                 instance->ss_ht / 100.0);
    // Must follow the division, because it sends these same fields and then requests hold.
    oncore_set_posn(instance);
    oncore_log(instance, LOG_INFO, "Now in 0D mode");
    oncore_log(instance, LOG_NOTICE, "SSstate = ONCORE_SS_DONE");
    instance->site_survey = ONCORE_SS_DONE;
}

// ---- read-backs ----

void oncore_msg_Ag(struct instance *instance, u_char *buf, size_t)
{
    instance->Ag = buf[4];
    // The same reply comes during setup and in normal running, so the wording follows the state.
    oncore_log_f(instance, LOG_INFO, "Satellite mask angle %s %d degrees",
                 instance->o_state == ONCORE_RUN ? "is" : "set to", instance->Ag);
}

void oncore_msg_Ay(struct instance *instance, u_char *buf, size_t)
{
    // Only the first reply counts. It replaces the configured offset with the value the receiver
    // reports, and later replies change nothing.
    if (instance->saw_Ay)
        return;
    instance->saw_Ay = 1;
    instance->offset = oncore_s32(buf + 4);
    oncore_log_f(instance, LOG_INFO, "PPS Offset is set to %ld ns", instance->offset);
}

void oncore_msg_Az(struct instance *instance, u_char *buf, size_t)
{
    // As with the offset, the first reply alone sets the delay.
    if (instance->saw_Az)
        return;
    instance->saw_Az = 1;
    instance->delay = static_cast<u_long>(oncore_s32(buf + 4));
    oncore_log_f(instance, LOG_INFO, "Cable delay is set to %ld ns",
                 static_cast<long>(instance->delay));
}

void oncore_msg_Bd(struct instance *instance, u_char *buf, size_t)
{
    // The last field is a 32-bit satellite mask printed in hexadecimal; the cast matches %x, as
    // oncore_u32 returns an unsigned long.
    oncore_log_f(instance, LOG_NOTICE, "Bd: Almanac %s, week = %d, t = %d, %d SVs: %x",
                 buf[4] ? "LOADED" : "(NONE)", buf[5], buf[6], buf[7],
                 static_cast<u_int>(oncore_u32(buf + 8)));
}

void oncore_msg_Gb(struct instance *instance, u_char *buf, size_t)
{
    // A month the receiver should never send prints as its number.
    char month[8];
    // The range check protects the table lookup. The largest byte prints as "?255?", which fits
    // the eight characters.
    if (buf[4] >= 1 && buf[4] <= 12)
        std::snprintf(month, sizeof(month), "%s", months[buf[4] - 1]);
    else
        std::snprintf(month, sizeof(month), "?%d?", buf[4]);
    oncore_log_f(instance, LOG_NOTICE,
                 "Date/Time set to: %d%s%d %2d:%02d:%02d GMT (GMT offset is %s%02d:%02d)", buf[5],
                 month, oncore_u16(buf + 6), buf[8], buf[9], buf[10], buf[11] ? "-" : "+", buf[12],
                 buf[13]);
}

void oncore_msg_Gc(struct instance *instance, u_char *buf, size_t)
{
    static const char *const texts[] = {"OFF", "ON", "SATELLITE", "TRAIM"};
    // Records that the receiver answered at all, whatever the value.
    instance->pps_control_msg_seen = 1;
    // Keeps the index within the four texts; a higher value is logged as a number.
    if (buf[4] < 4) {
        oncore_log_f(instance, LOG_INFO, "PPS Control set to %s", texts[buf[4]]);
    } else {
        oncore_log_f(instance, LOG_INFO, "PPS Control set to %d", buf[4]);
    }
}

// ---- leap seconds ----

void oncore_check_leap_sec(struct instance *instance)
{
    // Restored on each call because oncore_msg_Bl also changes this byte, and the command image is
    // shared by all units.
    oncore_cmd_Bl[2] = 1;
    const int day = instance->BEHa[5];
    // A new day of the month triggers one round of questions; later calls that day only follow up
    // on it.
    if (instance->Bj_day != day) {
        instance->Bj_day = day;
        // saw_Gj is 1 once Gj has been answered, 0 while that is unknown and -1 when the receiver
        // was found not to answer it. In the last case Bj and Bl are used directly.
        if (instance->saw_Gj < 0) {
            send_leap_queries(instance);
            return;
        }
        if (instance->saw_Gj == 0)
            instance->count4 = 1;
        ONCORE_SEND(instance, oncore_cmd_Gj);
        return;
    }
    if (instance->count4) {
        if (instance->saw_Gj == 1) {
            // From 1, the sixth follow-up without an answer settles that there is no Gj, and the
            // other questions are sent the same day.
            instance->count4 = 0;
        } else if (instance->count4++ > 5) {
            instance->saw_Gj = -1;
            instance->count4 = 0;
            send_leap_queries(instance);
        }
    }
}

void oncore_msg_Gj(struct instance *instance, u_char *buf, size_t)
{
    instance->saw_Gj = 1;
    // The difference between the coming and the present leap second count: 17 and 18 give 1, an
    // insertion; equal counts mean that none is due.
    const int dt = static_cast<int>(buf[5]) - static_cast<int>(buf[4]);
    oncore_log_f(instance, LOG_INFO, "Leap Sec Msg: %d %d %d %d %d %d %d %d %d %d", buf[4], buf[5],
                 oncore_u16(buf + 6), buf[8], buf[9], buf[10],
                 static_cast<u_int>(oncore_u32(buf + 11)), buf[15], buf[16], buf[17]);
    if (dt)
        oncore_log_f(instance, LOG_NOTICE,
                     "Leap second %s (%d) before %04u-%02u-%02u/%02u:%02u:%02u",
                     dt > 0 ? "inserted" : "removed", dt, oncore_u16(buf + 6), buf[8], buf[9],
                     buf[15], buf[16], buf[17]);
    struct refclockproc *pp = instance->pp;
    // Cleared first, so that a warning from an earlier message does not outlive its month.
    pp->leap = LEAP_NOWARNING;
    // Only in the month of the leap second itself.
    if (dt && oncore_u16(buf + 6) == oncore_u16(instance->BEHa + 6) && buf[8] == instance->BEHa[4])
        pp->leap = dt < 0 ? LEAP_DELSECOND : LEAP_ADDSECOND;
    oncore_log(instance, LOG_INFO, leap_text(pp->leap, "pp"));
}

// Sets the same field as oncore_msg_Gj, but the answer holds only the kind of leap second and no
// date to check.
void oncore_msg_Bj(struct instance *instance, u_char *buf, size_t)
{
    struct refclockproc *pp = instance->pp;
    switch (buf[4]) {
    case 1: pp->leap = LEAP_ADDSECOND; break;
    case 2: pp->leap = LEAP_DELSECOND; break;
    default: pp->leap = LEAP_NOWARNING; break;
    }
    oncore_log(instance, LOG_NOTICE, leap_text(pp->leap, "pp"));
}

// Collects two pieces of the broadcast data over several calls: first the leap second data
// (subframe 4, page 18), then the current week and day (subframe 1). Both are needed to tell how
// far off the event is. The flags in Bl keep the progress between calls.
void oncore_msg_Bl(struct instance *instance, u_char *buf, size_t)
{
    struct Bl &bl = instance->Bl;
    // One byte carries both numbers: 0xA4 is subframe 4 with the value 10, which both tests below
    // require.
    const int subframe = buf[6] & 0x0f;
    const int valid = (buf[6] >> 4) & 0x0f;
    const int page = buf[7];

    if (!bl.lsf_flg && !bl.wn_flg && subframe == 4 && page == 18 && valid == 10) {
        // The leap second counts are signed bytes, so the cast keeps a negative one negative.
        bl.dt_ls = static_cast<s_char>(buf[32]);
        bl.WN_lsf = buf[33];
        bl.DN_lsf = buf[34];
        bl.dt_lsf = static_cast<s_char>(buf[35]);
        bl.lsf_flg++;
    }
    if (bl.lsf_flg && !bl.wn_flg && subframe == 1 && valid == 10) {
        // The week number is the top 10 bits of these two bytes: 0x25C0 >> 6 is 151.
        bl.WN = (buf[14] * 256 + buf[15]) >> 6;
        // The time of week is the top 17 bits of three bytes, counted in 6-second steps. Times 4
        // it is in units of 1.5 seconds, 57600 to the day. A count of 50400 gives 201600, and so
        // day 4 of days numbered from 1.
        long tow = ((static_cast<long>(buf[11]) << 16) | (buf[12] << 8) | buf[13]) >> 7;
        tow = (tow & 0x1ffff) * 4;
        bl.DN = static_cast<int>(tow / 57600 + 1);
        bl.wn_flg++;
    }
    if (!(bl.wn_flg && bl.lsf_flg))
        return;
    // The flags are cleared so that the next round gathers both pieces afresh.
    bl.lsf_flg = bl.wn_flg = 0;
    // Sent once with 0 in this byte now that the data are complete, then set back to 1 for the
    // next query.
    oncore_cmd_Bl[2] = 0;
    ONCORE_SEND(instance, oncore_cmd_Bl);
    oncore_cmd_Bl[2] = 1;

    // The leap week is broadcast as its low 8 bits and lies within 127
    // weeks of the current week: the difference is taken modulo 256, so
    // that a leap second across a 256-week boundary is still seen.
    bl.WN_lsf |= bl.WN & 0x300;
    // In week 255 a leap week of 2 gives 3 weeks ahead. In week 10 a leap week of 250 gives 240,
    // taken as 16 weeks ago.
    int i = (bl.WN_lsf - bl.WN) & 0xff;
    if (i > 127)
        i -= 256;
    const int day_now = bl.DN;
    // Both days count from the start of the current week. Three weeks ahead on day 7 is 28; seen
    // from day 4 that is 24 days off.
    const int day_lsf = 7 * i + bl.DN_lsf;
    int leap = LEAP_NOWARNING;
    const int diff = day_lsf - day_now;
    // Past events are left out. A distance of 28 to 31 days is accepted only before the 20th,
    // because later in the month it would fall in the next one: 30 days is right on the 1st but
    // not on the 25th.
    if (day_lsf >= day_now && diff < 32 && (diff < 28 || instance->BEHa[5] < 20)) {
        const int step = bl.dt_lsf - bl.dt_ls;
        if (step == 1)
            leap = LEAP_ADDSECOND;
        else if (step == -1)
            leap = LEAP_DELSECOND;
    }
    // Written in each completed round, so an earlier warning is withdrawn when it no longer
    // applies. This goes to the peer, while Gj and Bj set the leap field of pp.
    instance->peer->leap = static_cast<u_char>(leap);
    oncore_log(instance, LOG_NOTICE, leap_text(leap, "peer"));
    // Logged even when the event is too far off to set the warning.
    const int step = bl.dt_lsf - bl.dt_ls;
    if (step)
        oncore_log_f(instance, LOG_NOTICE, "see Leap_Second (%c%d) in %d days",
                     step < 0 ? '-' : '+', step < 0 ? -step : step, diff);
}
