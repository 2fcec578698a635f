// The WWV/WWVH audio clock's records and steps: the signal path, the
// minute and second synchronisation, the station choice and the minute's
// decoding program, shown to the driver's unit tests and benchmark.
#ifndef TEMPUSD_REFCLOCK_WWV_H
#define TEMPUSD_REFCLOCK_WWV_H

#include "ntp_fp.h"
#include "ntp_types.h"

struct peer;
struct recvbuf;

namespace wwv {

constexpr int SECOND = 8000;       // samples per second
constexpr long MINUTE = 480000;    // samples per minute
constexpr int NCHAN = 5;           // broadcast frequencies
constexpr double MAXAMP = 6000.0;  // sample clip level

// status bits
constexpr int MSYNC = 0x0001;   // minute synchronised
constexpr int SSYNC = 0x0002;   // second synchronised
constexpr int INSYNC = 0x0004;  // a digit confirmed
constexpr int SET = 0x0008;     // clock set
constexpr int FGATE = 0x0010;   // frequency loop running
constexpr int DGATE = 0x0020;   // data pulse amplitude error
constexpr int BGATE = 0x0040;   // data bit or digit unreliable
constexpr int METRIC = 0x0080;  // a station is heard
constexpr int SELV = 0x0100;    // WWV selected
constexpr int SELH = 0x0200;    // WWVH selected
constexpr int LEPSEC = 0x1000;  // leap second armed

// alarm bits
constexpr int CMPERR = 0x1;  // digit or bit disagreed
constexpr int LOWERR = 0x2;  // too many data-pulse errors
constexpr int NINERR = 0x4;  // fewer than nine digits confirmed
constexpr int SYNERR = 0x8;  // no second sync

// miscellaneous bits
constexpr int DUTS = 0x08;  // DUT1 sign, set: positive
constexpr int DST1 = 0x10;
constexpr int DST2 = 0x20;
constexpr int SECWAR = 0x40;  // leap second warning

// digit decoder indexes
constexpr int MN = 0, HR = 2, DA = 4, YR = 7;

// One station on one channel.
struct sync {
    double maxeng;  // largest minute-pulse amplitude this minute
    double noieng;  // sum of the amplitudes this minute
    long pos;       // minute-sample position of maxeng
    long lastpos;
    long mepoch;    // minute epoch
    double amp;     // current 800-ms pulse amplitude
    double syneng;  // largest amp of the current second
    double synmax;  // minute-pulse amplitude
    double synsnr;  // its signal-to-noise ratio, dB
    double metric;  // 0..100
    int reach;      // one bit per minute
    int count;      // reached minutes among the last six
    int select;     // SELV or SELH
    char refid[5];
};

struct chan {
    int gain;  // record gain last used on this channel
    struct sync wwv;
    struct sync wwvh;
};

struct decvec {
    int radix;
    int digit;
    int count;      // agreement counter 0..3
    double digprb;  // likelihood of the best digit
    double digsnr;  // its margin over the runner-up, dB
    double like[10];
};

struct wwvunit {
    l_fp timestamp;
    l_fp tick;
    double phase;
    double freq;    // samples per second, +-1.5
    double pdelay;  // the selected station's propagation delay, s
    int fd_icom;    // radio control line; <= 0 none
    int errflg;     // event for the next poll
    int watch;      // minutes since minute sync or the last sample
    double comp[256];
    int port, gain, mongain;
    int clipcnt;
    int avgint;  // 8..1024 s
    int yepoch;
    int repoch;
    double epomax;
    double eposnr;
    double irig;
    double qrig;
    int datapt;
    double datpha;
    int rphase;
    long mphase;
    struct chan mitig[NCHAN];
    struct sync *sptr;
    int dchan;
    int schan;
    int achan;
    struct decvec decvec[9];
    int rsec;
    int digcnt;
    double datsig;
    double datsnr;
    int status;
    int alarm;
    int misc;
    int errcnt;
};

// 20 log10(signal / noise), 0 without signal, 40 without noise, at most 40.
double wwv_snr(double signal, double noise);
// A station's score 0..100 from its reach count and pulse amplitude.
double wwv_metric(const struct sync *sp);

// Makes the unit record of a clock association whose refclockproc exists
// (the mu-law table, the tick, the radices) without touching any device;
// the start adds the audio and the radio, then restarts the decoder
// (wwv_newgame). Also clears the shared signal path.
wwvunit *attach(struct peer *peer);
// Frees what attach made.
void detach(struct peer *peer);
// Zeroes the signal-path, synchronisation and decoder state shared by
// the process.
void reset_shared();

// One block of mu-law samples (the receive routine).
void wwv_receive(struct recvbuf *rbufp);
// One linear sample through the filters and detectors.
void wwv_rf(struct peer *peer, double isig);
// The minute-pulse search of one station, once a sample before minute sync.
void wwv_qrz(struct peer *peer, struct sync *sp, int pdelay);
// One second of the minute's program with its data value.
void wwv_rsec(struct peer *peer, double value);
// Decodes one digit against a template; see the driver.
void wwv_corr4(struct peer *peer, struct decvec *vp, const double data[4], const double tab[][4]);
// Advances a digit by one; the new digit.
int carry(struct decvec *dp);
// Advances the digit predictions by one minute.
void wwv_tsec(struct peer *peer);
// The restart.
void wwv_newgame(struct peer *peer);
// Chooses the best station; true when one qualifies.
bool wwv_newchan(struct peer *peer);
// Tunes the radio to a channel; 0 without a radio or when tuned.
int wwv_qsy(struct peer *peer, int chan);
// The last-code text; its length.
int timecode(const wwvunit *up, char *buf, int size);

// True when the two-digit year (2000 + year) has 366 days.
bool leap_year(int year2);

}  // namespace wwv

#endif
